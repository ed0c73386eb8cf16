// outprint: the FF handler (row 4). The printer confirms the end of a job by
// answering the byte 0xFF with 0xFF; the data goes out as with the generic
// handler, unescaped.
#include "op_state.h"

#include "vys_codes.h"

bool FFScan(const uchar *Buf, int Len)
{
    for (int i = 0; i < Len; ++i) {
        VYS_DBG_DTL2('h', "Received: %02X\n", Buf[i]);
        if (Buf[i] == 0xFF) return true;
    }
    return false;
}

int FFEOJSync(int)
{
    VYS_DBG_ENTER('h');
    // A stale 0xFF must never complete this handshake: drop what has come.
    for (int i = 0; i < 64; ++i) {
        int len = OP_RECVBUF, flags = 0;
        int rc = Tpi->Receive(Outprint.TpiFd, Outprint.RecvBuf, &len, &flags, &DiscDesc);
        if (rc == VYS_NODATA) break;
        if (rc != VYS_OK) {
            VYS_DBG_ERR('h', "Receive failed: %d\n", rc);
            VYS_DBG_RETURN('h', OP_LOST('h', rc));
        }
    }
    static const uchar ff = 0xFF;
    if (OpSendRule(__func__, 'h', &ff, 1, "Send of x'ff' failed") != 0) VYS_DBG_RETURN('h', -1);
    VYS_DBG_DTL('h', "Waiting for end-of-job handshake\n");
    for (;;) {
        int len = OP_RECVBUF, flags = 0;
        int rc = VysRecvUpTo(Tpi, Outprint.TpiFd, Outprint.RecvBuf, &len, &flags, &DiscDesc);
        if (rc != VYS_OK) {
            VYS_DBG_ERR('h', "Wait for x'ff' failed\n");
            VYS_DBG_RETURN('h', OP_LOST('h', rc));
        }
        VYS_DBG_DTL('h', "Data length received: %d\n", len);
        if (FFScan(Outprint.RecvBuf, len)) VYS_DBG_RETURN('h', EOJSync());
    }
}

int FFPreDiscon()
{
    VYS_DBG_ENTER('e');
    VYS_DBG_RETURN('e', OpPreDisconRule(__func__, 'e', 0, nullptr, FFEOJSync));
}
