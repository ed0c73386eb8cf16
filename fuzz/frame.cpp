// Message framing receive: the input's first six bytes set the session and
// the caller (TSDU size, qualifier and data room, how many bytes each
// transport read delivers, receive mode); the rest is the byte stream from
// the peer, delivered through an in-memory transport row. The receive is
// called until the stream is used up or the session fails.
#include "fuzz_memrow.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"

#include <cstdint>
#include <memory>

namespace {

bool Delivered(int Rc)
{
    return Rc == VYS_OK || Rc == VYS_EMOREDATA || Rc == VYS_EQUALCUT || Rc == VYS_EQUALCUTMORE ||
           Rc == VYS_EEXPEDITED || Rc == VYS_EQUALCUTEXP;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 6) return 0;
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    const int qroom = set.QualRoom, droom = set.DataRoom, modes = set.Modes;   // mode bit i: call i does not wait
    fuzz::mem_stream &In = fuzz::MemIn;
    VYS_SREF h = fuzz::MemSession(set.Tsdu);

    // Buffers of exactly the room given, so a write past it is seen.
    std::unique_ptr<uchar[]> qual(new uchar[qroom ? qroom : 1]);
    std::unique_ptr<uchar[]> data(new uchar[droom ? droom : 1]);
    for (int call = 0; call < 200; ++call) {
        mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = -1, .QualBuffer = qual.get(),
                 .DataBuffer = data.get(), .MaxQualLength = qroom, .MaxDataLength = droom};
        // A continuation leaves Function, Reference and the qualifier as the
        // first part set them.
        const uint8_t *before = In.Pos;
        int rc = VysGeneralReceive(h, &m, (modes >> (call % 7)) & 1);
        if (Delivered(rc)) {
            FUZZ_CHECK(m.QualLength >= 0 && m.QualLength <= qroom);
            FUZZ_CHECK(m.DataLength >= 0 && m.DataLength <= droom);
            if (rc == VYS_EMOREDATA || rc == VYS_EQUALCUTMORE) FUZZ_CHECK(ConTable[h].Status == VYS_ST_MORE);
            if (rc == VYS_OK && In.Pos == before) FUZZ_CHECK(m.DataLength == 0 && m.QualLength == 0);
            continue;
        }
        if (rc == VYS_ENOMSG) {
            FUZZ_CHECK(m.QualLength == 0 && m.DataLength == 0);
            if (In.Pos == In.End) break;
            continue;
        }
        break;   // the session failed; later calls are refused
    }
    FUZZ_CHECK(In.Pos <= In.End);
    VysFreeConnRef(h);
    return 0;
}
