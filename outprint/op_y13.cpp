// outprint: the Y13 handler (row 3), for a printer on an X.25 call. The
// printer's address goes into the call user data of the connect, every
// block begins with a three-byte prefix, and the run ends with the end
// message (ITC) and a wait until the printer clears the call.
#include "op_state.h"

#include "vys_codes.h"

#include <cstring>

namespace {

enum { Y13_ADDR_MAX = 15, Y13_PREFIX = 3 };

uchar Y13TConnect[5 + (Y13_ADDR_MAX + 1) / 2];
const uchar Y13TData[Y13_PREFIX] = {0x82, 0x01, 0x00};
const uchar Y13TDiscon[] = {0x82, 0x01, 0x40, 0x01};

} // namespace

// Call user data for the printer's address (at most 15 hex digits):
// 82 03 00, the digit count, the digits packed in pairs, 00. Its length, or
// -1 for an address too long or not made of hex digits.
int Y13CallData(const char *Address, uchar *Out)
{
    const size_t n = strlen(Address);
    if (n > Y13_ADDR_MAX) {
        VYS_DBG_ERR('a', "X121 address to long: %s\n", Address);
        return -1;
    }
    Out[0] = 0x82;
    Out[1] = 0x03;
    Out[2] = 0x00;
    Out[3] = static_cast<uchar>(n);
    const int packed = OpHexPack(Address, n, Out + 4);
    if (packed < 0) {
        VYS_DBG_ERR('a', "Incorrect X121 address format: %s\n", Address);
        return -1;
    }
    const int len = packed + 5;
    Out[len - 1] = 0x00;
    return len;
}

static void Y13FillPrefix(int) { memcpy(Outprint.SendBuf, Y13TData, sizeof Y13TData); }

int Y13PreConnect(uchar **HeaderPtr, int *HeaderLen)
{
    VYS_DBG_ENTER('a');
    VYS_DBG_DTL('a', "Hdr: 0x%p Len: %#x\n", static_cast<void *>(*HeaderPtr), static_cast<unsigned>(*HeaderLen));
    *HeaderPtr = nullptr;
    *HeaderLen = 0;
    if (int rc = PreConnect(); rc != 0) VYS_DBG_RETURN('a', rc);
    // No address word (or call user data in its place): an empty address.
    const char *addr = Outprint.NetInfoPtr[1];
    if (addr == nullptr || addr[0] == '/') addr = "";
    const int len = Y13CallData(addr, Y13TConnect);
    if (len < 0) VYS_DBG_RETURN('a', -1);
    *HeaderPtr = Y13TConnect;
    *HeaderLen = len;
    VYS_DBG_DTL('a', "Hdr: 0x%p Len: %d\n", static_cast<void *>(*HeaderPtr), *HeaderLen);
    VYS_DBG_RETURN('a', 0);
}

int Y13PostConnect()
{
    VYS_DBG_ENTER('b');
    VYS_DBG_RETURN('b', OpPostConnectLoop(__func__, 'b', Y13_PREFIX, OP_BLOCK, Y13FillPrefix));
}

int Y13PreSend(int *DataLength, int *Flags)
{
    VYS_DBG_ENTER('c');
    *DataLength = Y13_PREFIX;
    *Flags = 0;
    int rc = PreSend(DataLength, OP_BLOCK, Prot->OutprintCharMap, DefaultEOJSync, Flags);
    if (rc == 0 && !(static_cast<unsigned>(*Flags) & OP_ENDMARK)) Y13FillPrefix(*DataLength);
    VYS_DBG_DTL('c', "Len: %d Flags: %#x\n", *DataLength, static_cast<unsigned>(*Flags));
    VYS_DBG_RETURN('c', rc);
}

int Y13EOJSync(int)
{
    VYS_DBG_ENTER('h');
    if (OpSendRule(__func__, 'h', Y13TDiscon, sizeof Y13TDiscon, "Send of ITC failed") != 0) VYS_DBG_RETURN('h', -1);
    VYS_DBG_DTL('h', "Waiting for end-of-job handshake\n");
    for (;;) {
        int len = OP_RECVBUF, flags = 0;
        int rc = VysRecvUpTo(Tpi, Outprint.TpiFd, Outprint.RecvBuf, &len, &flags, &DiscDesc);
        if (rc == VYS_EPEERGONE) {   // the printer cleared the call
            DiscRcvd = True;
            VYS_DBG_RETURN('h', EOJSync());
        }
        VYS_DBG_ERR('h', "Unwanted event received: %d\n", rc);
        if (rc != VYS_OK) VYS_DBG_RETURN('h', -1);
        VYS_DBG_DTL('h', "Data length received: %d\n", len);
        for (int i = 0; i < len && VysDbgOn('h', 2); ++i) VYS_DBG_DTL2('h', "Received: %02X\n", Outprint.RecvBuf[i]);
    }
}

int Y13PreDiscon()
{
    VYS_DBG_ENTER('e');
    VYS_DBG_RETURN('e', OpPreDisconRule(__func__, 'e', Y13_PREFIX, Y13FillPrefix, Y13EOJSync));
}
