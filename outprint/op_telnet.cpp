// outprint: the Telnet handler (row 1). Binary transmission is offered after
// the connect and left at each job end, where the peer's answer confirms the
// job; 0xFF in the data is doubled.
#include "op_state.h"

#include "vys_codes.h"

namespace {

// ECHO and BINARY are Telnet option numbers, the others commands; on the wire each request is IAC,
// a command, then an option.
constexpr uchar IAC = 0xFF, DONT = 0xFE, DO = 0xFD, WONT = 0xFC, WILL = 0xFB;
constexpr uchar BINARY = 0x00, ECHO = 0x01, SGA = 0x03;

const uchar OpeningRequests[] = {IAC, DO, SGA, IAC, DONT, ECHO};
const uchar BinaryOffer[] = {IAC, WILL, BINARY};
const uchar DoBinMode[] = {IAC, DO, BINARY};
const uchar BinaryEnd[] = {IAC, WONT, BINARY};

} // namespace

// Pos holds how many bytes of DoBinMode have matched so far and lives with the caller, so an
// answer split over two receives is still found: FF at the end of one buffer leaves 1, then FD 00
// in the next completes it. It must be 0 at the first call and set back to 0 after a true result,
// which leaves it at 3, past the pattern.
bool TelnetBinScan(const uchar *Buf, int Len, int *Pos)
{
    for (int i = 0; i < Len; ++i) {
        VYS_DBG_DTL2('.', "Received: %02X\n", Buf[i]);
        if (Buf[i] == DoBinMode[*Pos]) {
            if (++*Pos == 3) return true;
        } else {
            *Pos = 0;   // not tried again as a first byte
        }
    }
    return false;
}

// Returns 0 once the peer's DO BINARY is seen and -1 for every failure. Whatever else arrives
// meanwhile is dropped, and each further wait gets its own 60 seconds.
int EnterBinaryMode()
{
    VYS_DBG_ENTER('.');
    if (OpSendRule(__func__, '.', BinaryOffer, sizeof BinaryOffer) != 0) VYS_DBG_RETURN('.', -1);
    // Set outside the loop so that a partly matched answer survives into the next receive.
    int pos = 0;
    for (;;) {
        if (WaitForReply(60) != 0) {
            VYS_DBG_ERR('.', "No response from 'DO BINMODE' message\n");
            VYS_DBG_RETURN('.', -1);
        }
        // Receive replaces the room in len by the count received, so it is set anew each round.
        int len = OP_RECVBUF, flags = 0;
        int rc = Tpi->Receive(Outprint.TpiFd, Outprint.RecvBuf, &len, &flags, &DiscDesc);
        if (rc != VYS_OK) {
            VYS_DBG_ERR('.', "Receive failed\n");
            if (rc == VYS_EPEERGONE) DiscRcvd = True;
            VYS_DBG_RETURN('.', -1);
        }
        VYS_DBG_DTL('.', "Data length received: %d\n", len);
        if (TelnetBinScan(Outprint.RecvBuf, len, &pos)) {
            VYS_DBG_DTL('.', "Do Binary Mode received\n");
            VYS_DBG_RETURN('.', 0);
        }
    }
}

int TelnetPostConnect()
{
    VYS_DBG_ENTER('b');
    if (Outprint.Flags & OPF_GOAHEAD)
        if (int rc = WaitForSignal(); rc != 0) VYS_DBG_RETURN('b', rc);
    if (OpSendRule(__func__, 'b', OpeningRequests, sizeof OpeningRequests) != 0) VYS_DBG_RETURN('b', -1);
    if (int rc = EnterBinaryMode(); rc != 0) VYS_DBG_RETURN('b', rc);
    // Telnet puts no prefix before a block, hence length 0 and no fill function.
    VYS_DBG_RETURN('b', OpPostConnectLoop(__func__, 'b', 0, OP_BLOCK, nullptr));
}

// The order matters: old input is dropped before BinaryEnd goes out, so that earlier bytes are
// less likely to be counted as the peer's answer to it.
int TelnetEOJSync(int OnTheFly)
{
    VYS_DBG_ENTER('h');
    // Drop whatever the peer has sent.
    int len = OP_RECVBUF, flags = 0;
    int rc = Tpi->Receive(Outprint.TpiFd, Outprint.RecvBuf, &len, &flags, &DiscDesc);
    // VYS_NODATA is the normal case here: nothing was pending.
    if (rc != VYS_OK && rc != VYS_NODATA) {
        VYS_DBG_ERR('h', "Receive failed: %d\n", rc);
        VYS_DBG_RETURN('h', OP_LOST('h', rc));
    }
    if (OpSendRule(__func__, 'h', BinaryEnd, sizeof BinaryEnd) != 0) VYS_DBG_RETURN('h', -1);
    VYS_DBG_DTL('h', "Waiting for end-of-job handshake\n");
    len = 3;   // any three bytes complete the handshake
    rc = Tpi->RecWait(Outprint.TpiFd, Outprint.RecvBuf, &len, &flags, &DiscDesc);
    if (rc != VYS_OK) {
        VYS_DBG_ERR('h', "RecWait failed\n");
        VYS_DBG_RETURN('h', OP_LOST('h', rc));
    }
    rc = EOJSync();
    // BinaryEnd has withdrawn binary mode, so it is offered again; the code returned stays that of
    // EOJSync.
    if (OnTheFly == 1) (void)EnterBinaryMode();   // the next job of the stream
    VYS_DBG_RETURN('h', rc);
}

int TelnetPreDiscon()
{
    VYS_DBG_ENTER('e');
    VYS_DBG_RETURN('e', OpPreDisconRule(__func__, 'e', 0, nullptr, TelnetEOJSync));
}

void TelnetCharMap(uchar Char, int *Offset)
{
    const int n = Char == IAC ? 2 : 1;
    // Room for both bytes is checked first, so a doubled IAC is never half written: with one byte
    // left a plain character is stored, while 0xFF leaves buffer and Offset unchanged.
    if (*Offset < 0 || *Offset + n > OP_SENDBUF) return;   // never beyond the buffer
    Outprint.SendBuf[(*Offset)++] = Char;
    if (n == 2) Outprint.SendBuf[(*Offset)++] = IAC;
    VYS_DBG_DTL2('g', "Char:'%c' Offset:%d Length:%d\n", Char, *Offset, n);
}
