// The connect's reading and check of the called side's answer (accept
// block, refusal in band, or disconnect data): one session-connect attempt
// over an in-memory row whose stream is the answer. Byte 6: level (bit 0),
// terminal class (bit 1), disconnect data at the end (bit 2, the data in
// bytes 7-8); the setting bytes are those of the framing target.
#include "fuzz_memrow.h"

#include "vys_ipc.h"
#include "vys_session.h"

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 9) return 0;
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    const uint8_t how = Data[6];
    fuzz::MemIn.Pos += 3;
    if (how & 4) {
        memcpy(fuzz::MemIn.Disc, Data + 7, 2);
        fuzz::MemIn.DiscLen = 2;
    }
    VYS_SREF h = fuzz::MemSession(set.Tsdu);

    int rc = fuzz::MemAttempt(h, (how & 1) ? 1 : 0, (how & 2) != 0);
    FUZZ_CHECK(rc >= 0);
    if (rc != VYS_OK) FUZZ_CHECK(ConTable[h].FileDesc == -1);
    FUZZ_CHECK(fuzz::MemIn.Pos <= fuzz::MemIn.End);

    // The accept block as the server writes it passes the same check.
    uchar block[VYS_ACCEPT_LEN];
    VysBuildAcceptBlock(block);
    FUZZ_CHECK(VysValidateSessionAccept(block, VYS_ACCEPT_LEN) == VYS_OK);
    // And the check over the raw answer bytes, in a buffer of their size.
    size_t n = static_cast<size_t>(fuzz::MemIn.End - (Data + 9));
    std::unique_ptr<uchar[]> raw(new uchar[n ? n : 1]);
    memcpy(raw.get(), Data + 9, n);
    rc = VysValidateSessionAccept(raw.get(), static_cast<int>(n));
    FUZZ_CHECK(rc == VYS_EBADACCEPT || rc == -1 || rc == VYS_OK || rc > 0);

    ConTable[h].FileDesc = 1000;
    VysFreeConnRef(h);
    return 0;
}
