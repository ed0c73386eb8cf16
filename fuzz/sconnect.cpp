// The session-connect codec and hubd's channel read of it. Input: six
// setting bytes (as in the framing target), then the caller's bytes.
//   - The codec over the data after the caller's first 8 bytes (its header):
//     what it decodes is terminated, encodes again within the largest
//     message and decodes to the same record; the texts alone at either level.
//   - hubd's channel reading the bytes step by step, as its poll events come.
// Private /etc, /tmp and /usr (the event log).
#include "fuzz_memrow.h"

#include "hub_net.h"
#include "vys_codes.h"
#include "vys_sconnect.h"

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox(0, true);   // refusals are logged with the message header
    fuzz::QuietHooks();
    return 0;
}

static void Terminated(const vys_sconnect &S)
{
    for (const char *t : {S.System, S.Userid, S.Account, S.ServerName, S.ClientId, S.Lineid})
        FUZZ_CHECK(memchr(t, 0, VYS_SC_TEXT + 1) != nullptr);
}

static bool Same(const vys_sconnect &A, const vys_sconnect &B)
{
    return strcmp(A.System, B.System) == 0 && strcmp(A.Userid, B.Userid) == 0 &&
           strcmp(A.Account, B.Account) == 0 && strcmp(A.ServerName, B.ServerName) == 0 &&
           strcmp(A.ClientId, B.ClientId) == 0 && strcmp(A.Lineid, B.Lineid) == 0 && A.Protocol == B.Protocol &&
           A.Class == B.Class && A.Flags == B.Flags && A.Timeout == B.Timeout;
}

static void Codec(const uint8_t *Msg, size_t Size)
{
    // The data after the message header, in a buffer of its own size so that
    // a read past it is seen; the header's reference goes with it.
    const size_t skip = Size >= VYS_HDR_LEN ? VYS_HDR_LEN : 0;
    const uint8_t ref = Size >= 3 ? Msg[2] : 0;
    const size_t n = Size - skip;
    std::unique_ptr<uint8_t[]> d(new uint8_t[n ? n : 1]);
    memcpy(d.get(), Msg + skip, n);
    vys_sconnect s;
    int rc = VysScDecode(d.get(), static_cast<int>(n), ref, &s);
    if (rc == VYS_OK) {
        Terminated(s);
        FUZZ_CHECK(s.Protocol <= 1 && s.Class <= 0x0F && s.Flags <= 0xFF && s.Timeout <= 0xFF);
        uint8_t msg[VYS_SC_MSG_MAX];
        int len = 0;
        FUZZ_CHECK(VysScEncode(&s, msg, sizeof msg, &len) == VYS_OK);
        const vys_hdr h = VysGetHdr(msg);
        FUZZ_CHECK(len == VYS_HDR_LEN + static_cast<int>(h.DataLength));
        FUZZ_CHECK(VysScCheckHeader(&h) == VYS_OK);
        FUZZ_CHECK(h.Reference == (s.Protocol == 1 ? s.Reference : 0));
        vys_sconnect again;
        FUZZ_CHECK(VysScDecode(msg + VYS_HDR_LEN, len - VYS_HDR_LEN, h.Reference, &again) == VYS_OK);
        FUZZ_CHECK(Same(s, again));
    }
    for (int level = 0; level <= 1; ++level) {
        memset(&s, 0x5A, sizeof s);
        if (VysScDecodeTexts(d.get(), static_cast<int>(n), level, &s) == VYS_OK) {
            Terminated(s);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 6) return 0;
    Codec(Data + 6, Size - 6);

    // The channel, over the row.
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    VYS_SREF h = fuzz::MemSession(set.Tsdu);
    std::unique_ptr<ChannelEntry> chan(new ChannelEntry{});
    session_connect sc{};
    int rc = VYS_ENOMSG;
    for (int step = 0; step < 64 && rc == VYS_ENOMSG; ++step) {
        const uint8_t *before = fuzz::MemIn.Pos;
        rc = VysRcvSessionMsg(&ConTable[h], &sc, chan.get());
        FUZZ_CHECK(chan->Frame.Have >= 0 && chan->Frame.Have <= VYS_SC_MSG_MAX);
        if (rc == VYS_ENOMSG && fuzz::MemIn.Pos == before) break;   // nothing more will come
    }
    if (rc == VYS_OK) {
        Terminated(sc);
        FUZZ_CHECK(sc.Protocol != 0 || sc.Account[0] == '\0');   // level 0: the second text is the user id
    }
    FUZZ_CHECK(fuzz::MemIn.Pos <= fuzz::MemIn.End);
    VysFreeConnRef(h);
    return 0;
}
