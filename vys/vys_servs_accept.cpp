// Session accept: SERVER ANNOUNCE to hubd, pick-up of the caller's endpoint
// passed by hubd, SERVER ACK, and the accept block to the caller; refusal of
// a waiting caller through hubd; the caller's check of the accept.
#include "vys_session.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_fdpass.h"
#include "vys_tli.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"
#include "vys_wire.h"
#include "vyss.h"

#include <cstring>

namespace {

// Runs the server's side of a session start as one fixed exchange: announce, wait for the
// manager's answer, open the pick-up device, reply, receive the caller's descriptor, sync it and
// send the accept block. Up to the manager's ACK an error just frees the handle; after it, errors
// go through Fail, which also gives the resource number back. VysBuildAcceptBlock and
// VysValidateSessionAccept are the two ends of the same block, one writing it and the other
// checking it for the connecting side. VysAcceptRejected needs no handle, since hubd does the
// refusing.
enum { TEXT_MAX = 50, REJECT_MAX = 40 };

template <size_t N> bool PutText(char (&Field)[N], const char *Text, int Length, int Min, int Max)
{
    // Everything is checked before the first byte is written. N - 1 keeps room for the terminator
    // even if Max is larger than the field, and a null Text is accepted only with length 0.
    if (Length < Min || Length > Max || Length > static_cast<int>(N) - 1 || (Length > 0 && Text == nullptr))
        return false;
    if (Length > 0) memcpy(Field, Text, static_cast<size_t>(Length));
    Field[Length] = 0;
    return true;
}

// The account as hubd sees it: without what follows its first ",".
template <size_t N> void CutAccount(char (&Field)[N]) { (void)VysSecretCut(Field, Field, N); }

// Every failure after MANAGER ACK: the session number goes back to hubd and
// the handle is freed; a received endpoint is released with the diagnostic.
int Fail(VYS_SREF H, int Code, bool HaveEndpoint)
{
    conn_blk *cb = &ConTable[H];
    (void)VyssRelease(H);
    // HaveEndpoint is true only once FdRecv has delivered the caller's descriptor; before that
    // there is no caller to send a diagnostic to, only a rendezvous to give up.
    if (HaveEndpoint && cb->FileDesc >= 0)
        (void)VysDisconnectDiag(cb, Code, 0);
    else
        FdRecvAbandon();   // rendezvous socket closed and its name removed
    cb->FileDesc = -1;
    (void)VysSendFreeMsg(cb->ResourceNumber);
    // Freed last, because the steps above still read the row's descriptor and resource number.
    VysFreeConnRef(H);
    return Code;
}

} // namespace

void VysBuildAcceptBlock(uchar *Buffer)
{
    // The data bytes stay zero, among them the flag byte that a terminal connect tests for
    // character mode.
    memset(Buffer, 0, VYS_ACCEPT_LEN);
    VysPutHdr(Buffer, vys_hdr{0, 0, 0, VYS_ACCEPT_DATA});
}

int VysValidateSessionAccept(unsigned char *Buffer, int Size)
{
    static const char Name[] = "VysValidateSessionAccept";
    VysTraceScope trace(Name);
    VysBufTrc(Name, "ZDX ACCEPT", Buffer, Size < 0 ? 0 : Size);
    if (Buffer == nullptr || Size < VYS_HDR_LEN) return VYS_EBADACCEPT;
    msg_cur c = CurInit(Buffer, static_cast<size_t>(Size));
    uint16_t function = 0;
    uint8_t ref = 0, qual = 0;
    uint32_t data = 0;
    // Two bytes of function, one of reference, one of qualifier length and four of data length
    // make up the 8 header bytes.
    if (CurGetN16(&c, &function) || CurGetN8(&c, &ref) || CurGetN8(&c, &qual) || CurGetN32(&c, &data))
        return VYS_EBADACCEPT;
    // The sum is taken in 64 bits because the length comes from the peer: in 32 bits 0xFFFFFFFF +
    // 8 would wrap to 7. The block must fill Size exactly, with no bytes left over.
    if (qual != 0 || static_cast<unsigned long long>(data) + VYS_HDR_LEN != static_cast<unsigned long long>(Size))
        return VYS_EBADACCEPT;
    // A refusal sent in the same format has its diagnostic in the function field, so this gives
    // the caller the matching code.
    return VysSetError(function);
}

int VysAccept(VYS_PSREF Shandle, char *Userid, int UseridLength, char *Account, int AccountLength, char *ServerName,
              int ServerLength, VYS_FLAGS AcceptFlags, int AcceptTimeout, char *ClientId, int *ClientIdLength,
              char *Lineid, int *LineidLength)
{
    static const char Name[] = "VysAccept";
    VysInitTrace();
    VysTraceScope trace(Name);
    VysInitSS();
    *Shandle = 0;
    VYS_SREF h = 0;
    int rc = VysGetConnRef(&h);
    if (rc != VYS_OK) return rc;
    conn_blk *cb = &ConTable[h];   // fresh: no endpoint, resource or disconnect data

    // Static storage is shared by all calls, so two accepts must not overlap in one process.
    static ipc_msgs ann, ans;
    memset(&ann, 0, sizeof ann);
    ipc_server_msg &s = ann.Server;
    s.MsgType = IPC_SERVER_ANNOUNCE;
    s.Timeout = AcceptTimeout;
    s.Flags = AcceptFlags;
    (void)VysIpcPut(s.DBaseName, VysDBaseName);
    if (!PutText(s.Userid, Userid, UseridLength, 1, TEXT_MAX) ||
        !PutText(s.Account, Account, AccountLength, 0, TEXT_MAX)) {
        VysFreeConnRef(h);
        return VYS_EUSERID;
    }
    if (!PutText(s.ServerName, ServerName, ServerLength, 1, TEXT_MAX)) {
        VysFreeConnRef(h);
        return VYS_ESERVERNAME;
    }
    // Cut before the announce is sent, so that what follows the comma does not go to hubd.
    CutAccount(s.Account);

    memset(&ans, 0, sizeof ans);
    rc = VysAnnounceMsg(&ann, sizeof(ipc_server_msg), &ans);
    if (rc != IPC_MANAGER_ACK) {
        VysFreeConnRef(h);
        if (rc == IPC_MANAGER_NAK) return ans.Ack.MsgInfo;
        if (rc == IPC_MANAGER_TIMEOUT) return VYS_ETIMEOUT;
        // A positive value up to IPC_MAX_TYPE is an answer of the wrong type; any other value is
        // already a failure code and passes through.
        return rc > 0 && rc <= IPC_MAX_TYPE ? VYS_EIPCTYPE : rc;
    }
    const ipc_daemon_ack_msg &ack = ans.DaemonAck;
    if (ClientId != nullptr) {
        // The caller's buffer must hold 51 bytes, TEXT_MAX and the terminator; no size is passed
        // in to check. Lineid has the same rule.
        int n = VysIpcText(ClientId, TEXT_MAX + 1, ack.ClientId);
        if (ClientIdLength) *ClientIdLength = n < 0 ? 0 : n;
    }
    if (Lineid != nullptr) {
        int n = VysIpcText(Lineid, TEXT_MAX + 1, ack.Lineid);
        if (LineidLength) *LineidLength = n < 0 ? 0 : n;
    }
    // Set before the first use of Fail, which returns this number to hubd.
    cb->ResourceNumber = ack.MsgInfo;
    if (ack.SoftwareIndex < 0 || ack.SoftwareIndex > MaxTpProviders || ack.HardwareIndex < 0 ||
        ack.HardwareIndex > MaxHwProviders) {
        VysTxtTrcF(Name, "hubd names provider %d/%d", ack.SoftwareIndex, ack.HardwareIndex);
        return Fail(h, VYS_EBADVALUE, false);
    }
    VysInitTransProvider(h, ack.SoftwareIndex, ack.HardwareIndex);
    (void)VyssRcvConnectFlags(h, ack.ConnectFlags);

    // Pick-up name: the device hubd named, "-" and the channel, two digits at least.
    char device[sizeof ack.Device + 1];
    (void)VysIpcText(device, sizeof device, ack.Device);
    // sizeof device already counts the terminator; 13 more bytes hold the "-" and the longest int
    // text, 11 characters.
    char pickup[sizeof device + 13];
    VysBldDevName(pickup, device, ack.StrPipeChannel);
    // The result is kept rather than returned at once, because hubd must get its ACK or NAK either
    // way.
    int openRc = cb->Tp->Open(&cb->FileDesc, pickup, &cb->TsduSize, &cb->ServiceType);

    ipc_msgs reply;
    memset(&reply, 0, sizeof reply);
    reply.ServerAck.MsgType = openRc == VYS_OK ? IPC_SERVER_ACK : IPC_SERVER_NAK;
    reply.ServerAck.TransportChannel = ack.TransportChannel;
    reply.ServerAck.SoftwareIndex = static_cast<uchar>(ack.SoftwareIndex);
    reply.ServerAck.EndPoint = ack.EndPoint;
    rc = VysSendReplyMsg(&reply, sizeof(ipc_server_ack_msg));
    if (rc != VYS_OK) return Fail(h, rc, false);
    if (openRc != VYS_OK) return Fail(h, openRc, false);

    int fd = -1;
    rc = FdRecv(&fd);
    if (rc != VYS_OK) return Fail(h, rc, false);
    // From here the row owns the received descriptor, and failures pass true to Fail so that it is
    // disconnected.
    cb->FileDesc = fd;
    // An endpoint from another process: the row makes it usable here, and a
    // TLI endpoint brings its own TSDU size and service type.
    rc = cb->Tp->Sync(fd);
    if (rc == VYS_OK && cb->SoftwareIndex == VYS_SW_TLI) rc = TliEndpointInfo(fd, &cb->TsduSize, &cb->ServiceType);
    if (rc != VYS_OK) return Fail(h, rc, true);

    uchar block[VYS_ACCEPT_LEN];
    VysBuildAcceptBlock(block);
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = VYS_ACCEPT_DATA, .QualBuffer = nullptr,
             .DataBuffer = block + VYS_HDR_LEN, .MaxQualLength = 0, .MaxDataLength = VYS_ACCEPT_DATA};
    (void)VyssSndConnectRsp(h, &m);
    rc = cb->Tp->Send(cb->FileDesc, block, VYS_ACCEPT_LEN, 0, cb->TsduSize, &cb->DiscInfo);
    if (rc != VYS_OK) return Fail(h, rc, true);
    // Open only after the accept block went out; on every earlier return *Shandle is still 0.
    cb->Status = VYS_ST_OPEN;
    *Shandle = h;
    return VYS_OK;
}

int VysAcceptRejected(char *Userid, int UseridLength, char *Account, int AccountLength, char *ServerName,
                      int ServerLength, char *RejectText, int RejectTextLength)
{
    VysTraceScope trace("VysAcceptRejected");
    static ipc_msgs req, ans;
    memset(&req, 0, sizeof req);
    ipc_serverrej_msg &r = req.ServerRej;
    r.MsgType = IPC_SERVER_REJECT;
    (void)VysIpcPut(r.DBaseName, VysDBaseName);
    if (!PutText(r.Userid, Userid, UseridLength, 1, TEXT_MAX) ||
        !PutText(r.Account, Account, AccountLength, 0, TEXT_MAX))
        return VYS_EUSERID;
    // The reject text must have 1 to 40 bytes; a bad length shares the server name's error code.
    if (!PutText(r.ServerName, ServerName, ServerLength, 1, TEXT_MAX) ||
        !PutText(r.RejectText, RejectText, RejectTextLength, 1, REJECT_MAX))
        return VYS_ESERVERNAME;
    CutAccount(r.Account);
    memset(&ans, 0, sizeof ans);
    return VysServerReject(&r, sizeof(ipc_serverrej_msg), &ans);
}
