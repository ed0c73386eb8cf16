// iox on the in-memory row for the fuzz targets of its calls: a fresh
// session with iox's state reset, the header check after each call, and the
// end of the run.
#pragma once

#include "fuzz_memrow.h"

#include "../iox/iox_state.h"
#include "iox.h"

namespace fuzz {

inline VYS_SREF IoxSession(int Tsdu)
{
    VYS_SREF h = MemSession(Tsdu);
    Iox.Shandle = iox_handle{h, IOX_CONNECTED};
    Iox.ReadRestRetCode = 0;
    Iox.DropRest = 0;
    Iox.ReadFlagsDateLen = 0;
    return h;
}

// The stored header of the last item read always gives a known type.
inline void IoxHeaderChecked()
{
    short type = -1, date = -1;
    RfcGetHeader(&type, &date);
    FUZZ_CHECK(type == 0 || type == 2 || type == 4);
}

inline void IoxEnd(VYS_SREF H)
{
    FUZZ_CHECK(MemIn.Pos <= MemIn.End);
    Iox.Shandle = iox_handle{0, IOX_NOSESSION};
    VysFreeConnRef(H);
}

}   // namespace fuzz
