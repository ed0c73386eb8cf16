// hubd's session-connect decoding at both levels: the channel's reading of
// the message (setting bytes as in the framing target, then the caller's
// bytes, read step by step as the channel's poll events come), and the two
// decoders on their own over the input's data (first byte: the level).
// Private /etc, /tmp and /usr (the event log).
#include "fuzz_memrow.h"

#include "hub_net.h"
#include "vys_codes.h"

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox(0, true);   // refusals are logged with the message header
    fuzz::QuietHooks();
    return 0;
}

static void Terminated(const session_connect &S)
{
    for (const char *t : {S.System, S.Userid, S.Account, S.ServerName, S.ClientId, S.Lineid})
        FUZZ_CHECK(memchr(t, 0, 51) != nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 6) return 0;
    // The decoders alone, the data in a buffer of its own size.
    {
        const size_t n = Size - 1;
        std::unique_ptr<uint8_t[]> d(new uint8_t[n ? n : 1]);
        memcpy(d.get(), Data + 1, n);
        session_connect sc;
        memset(&sc, 0x5A, sizeof sc);
        for (char *t : {sc.System, sc.Userid, sc.Account, sc.ServerName, sc.ClientId, sc.Lineid}) t[0] = 0;
        int rc = (Data[0] & 1) ? VysProcessConnectRev1(&sc, d.get(), static_cast<int>(n) + HUB_SC_DATA_MIN)
                               : VysProcessConnectRev0(&sc, d.get(), static_cast<int>(n) + HUB_SC_DATA_MIN);
        if (rc == VYS_OK) Terminated(sc);
    }

    // The channel, over the row.
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    VYS_SREF h = fuzz::MemSession(set.Tsdu);
    std::unique_ptr<ChannelEntry> chan(new ChannelEntry{});
    session_connect sc{};
    int rc = VYS_ENOMSG;
    for (int step = 0; step < 64 && rc == VYS_ENOMSG; ++step) {
        const uint8_t *before = fuzz::MemIn.Pos;
        rc = VysRcvSessionMsg(h, &sc, chan.get());
        FUZZ_CHECK(chan->HeaderLen >= 0 && chan->HeaderLen <= 8);
        FUZZ_CHECK(chan->DataLen >= 0 && chan->DataLen <= HUB_SC_DATA_MAX);
        if (rc == VYS_ENOMSG && fuzz::MemIn.Pos == before) break;   // nothing more will come
    }
    if (rc == VYS_OK) Terminated(sc);
    FUZZ_CHECK(fuzz::MemIn.Pos <= fuzz::MemIn.End);
    VysFreeConnRef(h);
    return 0;
}
