// The ADI gateways' reading of session messages (MsgForKvl) over an
// in-memory row: setting bytes as in the framing target, then the messages
// a session peer sends. Each whole message reaches the Kvl side as its data
// bytes only, however its length compares with the transfer buffer, which
// grows to the longest; a cut message, the end of the stream or a failed
// read ends the loop with nothing of it sent.
#include "fuzz_memrow.h"

#include "adi_xfer.h"

#include <cstdint>

namespace {

// The data a whole message of the stream carries, message by message, as
// far as the messages are whole; the longest in *Longest. False when one
// announces more than the target lets the buffer grow to.
bool Expected(const uint8_t *P, const uint8_t *End, long *Sent, long *Longest)
{
    *Sent = 0;
    *Longest = 0;
    while (End - P >= 8) {
        const uint32_t q = P[3];
        const uint32_t d = static_cast<uint32_t>(P[4]) << 24 | P[5] << 16 | P[6] << 8 | P[7];
        // An announced length only reserves memory: the target keeps to 1 MiB.
        if (d > (1u << 20)) return false;
        if (static_cast<size_t>(End - P) < 8 + q + d) break;
        *Sent += d;
        if (d > *Longest) *Longest = d;
        P += 8 + q + d;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 6) return 0;
    long sent = 0, longest = 0;
    if (!Expected(Data + 6, Data + Size, &sent, &longest)) return 0;
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    fuzz::MemIn.Expedited = 0;   // an expedited message ends the transfer: not what is read here
    VYS_SREF h = fuzz::MemSession(set.Tsdu);
    // The Kvl side's sends go to the same row, which counts them.
    int rc = VYS_OK;
    for (int i = 0; i < 100000 && rc == VYS_OK; ++i) rc = MsgForKvl(h, 1001, VYS_SW_SOCKET, set.Tsdu);
    FUZZ_CHECK(rc != VYS_OK);
    FUZZ_CHECK(fuzz::MemIn.Pos <= fuzz::MemIn.End);
    // A row whose every read is empty delivers nothing at all.
    FUZZ_CHECK(fuzz::MemIn.Sent == (fuzz::MemIn.EmptyEvery == 1 ? 0 : sent));
    FUZZ_CHECK(fuzz::MemIn.EmptyEvery == 1 || SizeOfData >= longest);
    VysFreeConnRef(h);
    return 0;
}
