// What printers answer outprint: the go-ahead string, Telnet's binary-mode
// negotiation and job end, the FF handshake, the ZDX accept block and sync
// confirm, the Y13 end of the call, and the LPR server's acknowledgements.
// Byte 0 picks the exchange; the rest is what the printer sends, cut into
// receives at each 0xF5 byte pair "F5 F5" (a receive of the bytes between),
// and after the last one the printer has gone.
#include "fuzz_common.h"

#include "op_state.h"

#include "vys_codes.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> Replies;
size_t Next;
long SentBytes;

int Connect(uchar *, uchar *, uchar *, int *Fd, int *Tsdu, int *St, GETADDR, int, uchar *)
{
    *Fd = 900;
    *Tsdu = 4096;
    *St = 0;
    return VYS_OK;
}
int Disconnect(int, int, int, disc_descriptor *, int) { return VYS_OK; }
int Send(int, uchar *, int Len, int, int, disc_descriptor *)
{
    FUZZ_CHECK(Len >= 0 && Len <= OP_SENDBUF);
    SentBytes += Len;
    return VYS_OK;
}
// Each receive gives the next reply (cut to the room); after the last one
// the printer is gone.
int Receive(int, uchar *Buf, int *Len, int *Flags, disc_descriptor *)
{
    FUZZ_CHECK(*Len > 0 && *Len <= OP_RECVBUF);
    if (Flags != nullptr) *Flags = 0;
    if (Next >= Replies.size()) {
        *Len = 0;
        return VYS_EPEERGONE;
    }
    std::string &r = Replies[Next];
    const size_t n = r.size() < static_cast<size_t>(*Len) ? r.size() : static_cast<size_t>(*Len);
    memcpy(Buf, r.data(), n);
    r.erase(0, n);
    if (r.empty()) ++Next;
    *Len = static_cast<int>(n);
    return n == 0 ? VYS_NODATA : VYS_OK;
}
int WaitEvent(event_table *E, int N, int)
{
    for (int i = 0; i < N; ++i) E[i].RcvEvents = E[i].ReqEvents;
    return N;
}

constinit const transport_funcs Row = {
    .Connect = Connect, .Disconnect = Disconnect, .ListenInit = nullptr, .Listen = nullptr, .Accept = nullptr,
    .Open = nullptr, .Close = nullptr, .Send = Send, .Sendx = nullptr, .Receive = Receive, .RecWait = Receive,
    .WaitEvent = WaitEvent, .FdControl = nullptr, .IOControl = nullptr, .Sync = nullptr, .Supported = 0,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();   // a private /tmp for the LPR spool file
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1) return 0;
    const std::string in(reinterpret_cast<const char *>(Data + 1), Size - 1);
    Replies.clear();
    for (size_t from = 0;;) {
        const size_t cut = in.find("\xF5\xF5", from);
        Replies.push_back(in.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
        if (cut == std::string::npos) break;
        from = cut + 2;
    }
    Next = 0;
    SentBytes = 0;

    OutprintReset();
    Tpi = &Row;
    Outprint.TpiFd = 900;
    Outprint.Timeout = 0;   // no pause between the connect retries
    Outprint.Attempts = 3;
    static char w0[] = "ZDX", w1[] = "1", w2[] = "PRT1";
    Outprint.NetInfoPtr[0] = w0;
    Outprint.NetInfoPtr[1] = w1;
    Outprint.NetInfoPtr[2] = w2;
    int rc = 0;
    switch (Data[0] % 8) {
    case 0: Prot = &OutprintFuncs[OPT_GENERIC]; rc = WaitForSignal(); break;
    case 1: Prot = &OutprintFuncs[OPT_TNET]; rc = EnterBinaryMode(); break;
    case 2: Prot = &OutprintFuncs[OPT_TNET]; rc = TelnetEOJSync(Data[0] >> 3 & 1); break;
    case 3: Prot = &OutprintFuncs[OPT_FF]; rc = FFEOJSync(0); break;
    case 4: Prot = &OutprintFuncs[OPT_ZDX]; rc = ZDXPostConnect(); break;
    case 5: Prot = &OutprintFuncs[OPT_ZDX]; rc = ZDXEOJSync(0); break;
    case 6: Prot = &OutprintFuncs[OPT_Y13]; rc = Y13EOJSync(0); break;
    case 7: {
        Prot = &OutprintFuncs[OPT_LPR];
        LprServer = &Row;
        FILE *f = fopen("/tmp/dfA000fuzz", "w");
        FUZZ_CHECK(f != nullptr);
        fputs("spooled bytes", f);
        fclose(f);
        rc = TransmitFile(900, "/tmp/dfA000fuzz", 3);
        unlink("/tmp/dfA000fuzz");
        break;
    }
    }
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(Next <= Replies.size());
    FUZZ_CHECK(SentBytes >= 0);
    return 0;
}
