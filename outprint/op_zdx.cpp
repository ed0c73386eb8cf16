// outprint: the ZDX handler (row 2). outprint opens a terminal session on the
// connection itself (the session-connect message at level 0 or 1, answered
// by the accept block), writes the data as ZDX write-data messages and
// confirms each job end with the sync request and its confirm.
#include "op_state.h"

#include "vys_codes.h"
#include "vys_frame.h"
#include "vys_ipc.h"
#include "vys_sconnect.h"
#include "vys_wire.h"
#include "vys_zdx.h"

#include <cstring>

namespace {

// The connection as the frame reader sees it.
conn_blk Conn()
{
    conn_blk cb{};
    cb.FileDesc = Outprint.TpiFd;
    cb.Tp = Tpi;
    return cb;
}

// Reads one message whole into the receive buffer; Timed: each piece within
// 60 seconds (the connect confirm), else no time-out. 0, -2 for a wait that
// ran out, or the reader's code.
int ReadReply(bool Timed, vys_hdr *Hdr)
{
    conn_blk cb = Conn();
    vys_frame f;
    VysFrameInit(&f);
    int rc;
    for (;;) {
        rc = VysFrameRead(&f, Outprint.RecvBuf, OP_RECVBUF, &cb, Timed ? VYS_FRAME_NOWAIT : VYS_FRAME_WAIT);
        if (rc != VYS_ENOMSG) break;
        if (WaitForReply(60) != 0) return -2;
    }
    DiscDesc = cb.DiscInfo;
    if (rc == VYS_OK) *Hdr = VysGetHdr(Outprint.RecvBuf);
    return rc;
}

} // namespace

void ZDXFillHeader(int Length)
{
    VysPutHdr(Outprint.SendBuf, vys_hdr{ZDX_WRITE_DATA, 0, 0, static_cast<uint32_t>(Length - VYS_HDR_LEN)});
}

// The session-connect message of this destination into the send buffer: its
// length, or -1.
int ZDXConnectMessage()
{
    vys_sconnect s{};
    s.Protocol = static_cast<unsigned char>(Outprint.NetInfoPtr[1] != nullptr && strcmp(Outprint.NetInfoPtr[1], "1") == 0);
    s.Class = IPC_CLASS_TERMINAL;
    // The next word is the system name, unless it is call user data.
    if (const char *w = Outprint.NetInfoPtr[2]; w != nullptr && w[0] != '/') {
        if (strlen(w) > VYS_SC_TEXT) return -1;
        snprintf(s.System, sizeof s.System, "%s", w);
    }
    int len = 0;
    return VysScEncode(&s, Outprint.SendBuf, OP_SENDBUF, &len) == VYS_OK ? len : -1;
}

int ZDXPostConnect()
{
    VYS_DBG_ENTER('b');
    const int len = ZDXConnectMessage();
    if (len < 0) {
        VYS_DBG_ERR('b', "Incorrect system name for CONNECT_REQUEST\n");
        VYS_DBG_RETURN('b', -1);
    }
    uchar msg[VYS_SC_MSG_MAX];
    memcpy(msg, Outprint.SendBuf, static_cast<size_t>(len));
    ConnectRetry(-999);
    for (;;) {
        if (OpSendRule(__func__, 'b', msg, len, "Send of CONNECT_REQUEST failed") != 0) VYS_DBG_RETURN('b', -1);
        if (WaitForReply(60) != 0) {
            VYS_DBG_ERR('b', "Error waiting for CONNECT_CONFIRM\n");
            VYS_DBG_RETURN('b', -1);
        }
        vys_hdr h{};
        int rc = ReadReply(true, &h);
        if (rc == -2) {
            VYS_DBG_ERR('b', "Error waiting for CONNECT_CONFIRM\n");
            VYS_DBG_RETURN('b', -1);
        }
        if (rc != VYS_OK) {
            VYS_DBG_ERR('b', "Receipt of CONNECT_CONFIRM failed\n");
            VYS_DBG_RETURN('b', OP_LOST('b', rc));
        }
        if (h.Function == 0) {
            // The accept block: its data byte 6 says whether the host would
            // take the session only in character mode.
            if (h.QualLength != 0 || h.DataLength < 7) {
                VYS_DBG_ERR('b', "Receipt of CONNECT_CONFIRM failed\n");
                VYS_DBG_RETURN('b', -1);
            }
            if (Outprint.RecvBuf[VYS_HDR_LEN + 6] != 0) {
                VYS_DBG_ERR('b', "BEX Connection only\n");
                VYS_DBG_RETURN('b', -1);
            }
            break;
        }
        VYS_DBG_DTL('b', "connect confirm function code = %x\n", h.Function);
        if (ConnectRetry(VYS_ECONNECT) != Retry) {
            VYS_DBG_ERR('b', "NOT retrying ZDX connect\n");
            VYS_DBG_RETURN('b', -1);
        }
        VYS_DBG_DTL('b', "retrying ZDX connect\n");
    }
    VYS_DBG_RETURN('b', OpPostConnectLoop(__func__, 'b', VYS_HDR_LEN, OP_ZDX_BLOCK, ZDXFillHeader));
}

int ZDXPreSend(int *DataLength, int *Flags)
{
    VYS_DBG_ENTER('c');
    *DataLength = VYS_HDR_LEN;
    *Flags = 0;
    VYS_DBG_DTL('c', "Len: %#x Flags: %#x\n", static_cast<unsigned>(*DataLength), static_cast<unsigned>(*Flags));
    int rc = PreSend(DataLength, OP_ZDX_BLOCK, Prot->OutprintCharMap, ZDXEOJSync, Flags);
    if (rc == 0 && !(static_cast<unsigned>(*Flags) & OP_ENDMARK)) ZDXFillHeader(*DataLength);
    VYS_DBG_DTL('c', "Len: %d Flags: %#x\n", *DataLength, static_cast<unsigned>(*Flags));
    VYS_DBG_RETURN('c', rc);
}

int ZDXPreDiscon()
{
    VYS_DBG_ENTER('e');
    VYS_DBG_RETURN('e', OpPreDisconRule(__func__, 'e', VYS_HDR_LEN, ZDXFillHeader, ZDXEOJSync));
}

int ZDXEOJSync(int)
{
    VYS_DBG_ENTER('h');
    int len = OP_RECVBUF, flags = 0;
    int rc = Tpi->Receive(Outprint.TpiFd, Outprint.RecvBuf, &len, &flags, &DiscDesc);   // dropped
    if (rc != VYS_OK && rc != VYS_NODATA) {
        VYS_DBG_ERR('h', "Receive failed: %d\n", rc);
        VYS_DBG_RETURN('h', OP_LOST('h', rc));
    }
    uchar req[VYS_HDR_LEN];
    VysPutHdr(req, vys_hdr{ZDX_SYNC_REQUEST, 0, 0, 0});
    if (OpSendRule(__func__, 'h', req, sizeof req, "Send of SYNC_REQUEST failed") != 0) VYS_DBG_RETURN('h', -1);
    VYS_DBG_DTL('h', "Waiting for end-of-job handshake\n");
    vys_hdr h{};
    rc = ReadReply(false, &h);
    if (rc != VYS_OK) {
        VYS_DBG_ERR('h', "Receipt of SYNC_CONFIRM failed\n");
        VYS_DBG_RETURN('h', OP_LOST('h', rc));
    }
    const int got = VYS_HDR_LEN + h.QualLength + static_cast<int>(h.DataLength);
    VYS_DBG_DTL('h', "Data length received: %d\n", got);
    for (int i = 0; i < got && VysDbgOn('h', 2); ++i) VYS_DBG_DTL2('h', "Received: %02X\n", Outprint.RecvBuf[i]);
    if (h.Function == ZDX_SYNC_CONFIRM) VYS_DBG_RETURN('h', EOJSync());
    VYS_DBG_ERR('h', "Unwanted data received\n");
    VYS_DBG_RETURN('h', -1);
}
