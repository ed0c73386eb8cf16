// Session connect: Client Announce to hubd, transport connect, the
// session-connect message at level 1 (level 0 for older peers) and the wait
// for the accept; retries with the alternative hosts that hubd names.
#include "vys_session.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_fopen.h"
#include "vys_frame.h"
#include "vys_servs.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"
#include "vys_wire.h"
#include "vyss.h"

#include <climits>
#include <cstring>
#include <grp.h>
#include <unistd.h>

namespace {

// Opens a session from the client side. ConnectClass gathers the arguments into an announce,
// VysGeneralConnect exchanges it with hubd for a route, and VysAttemptConnection tries that route
// once: connect, send the session-connect message, wait, check the answer. A failed attempt
// releases its endpoint but keeps the row, so the same handle serves the level 0 retry and the
// alternative hosts. The row and hubd's resource number are given back when no route is left.
// Static message buffers mean that connects must not overlap in one process.
enum { TEXT_MAX = VYS_SC_TEXT, CUD_ROOM = 80, MAX_ROUNDS = 256 };

// Copies Length bytes of Text into a 51-byte field; false when Length is out of 0..50.
template <size_t N> bool PutText(char (&Field)[N], const char *Text, int Length)
{
    // Ties the field size to the limit tested below, so a field of another size fails to compile
    // instead of overflowing.
    static_assert(N == TEXT_MAX + 1);
    if (Length < 0 || Length > TEXT_MAX || (Length > 0 && Text == nullptr)) return false;
    if (Length > 0) memcpy(Field, Text, static_cast<size_t>(Length));
    Field[Length] = 0;
    return true;
}

// Fills the announce fields from the caller's arguments.
int VysBuildSessionConnect(ipc_client_msg *S, char *System, int SystemLength, char *Userid, int UseridLength,
                           char *Account, int AccountLength, char *Server, int ServerLength)
{
    static const char Name[] = "VysBuildSessionConnect";
    VysTraceScope trace(Name);
    if (!PutText(S->Userid, Userid, UseridLength)) return VYS_EUSERID;
    passwd *pw = VysGetPwUid();
    if (pw == nullptr || pw->pw_name == nullptr) return VYS_EUSERID;
    // strnlen cuts a longer login name to its first 50 characters, so the length test cannot fail
    // here.
    if (!PutText(S->ThisUserid, pw->pw_name, static_cast<int>(strnlen(pw->pw_name, TEXT_MAX)))) return VYS_EUSERID;
    if (AccountLength != 0 && !PutText(S->Account, Account, AccountLength)) return VYS_EUSERID;
    // Only the program class must name a server. A terminal's optional name was already stored by
    // ConnectClass.
    if (S->Class == IPC_CLASS_PROGRAM && (ServerLength < 1 || !PutText(S->ServerName, Server, ServerLength)))
        return VYS_ESERVERNAME;
    if (!PutText(S->System, System, SystemLength)) return VYS_ENOTFOUND;
    // Without a system from the caller the default database name stands in; if that is empty too,
    // the field stays empty and hubd gets no name.
    if (SystemLength == 0 && VysDBaseName[0] != 0)
        (void)PutText(S->System, VysDBaseName, static_cast<int>(strnlen(VysDBaseName, TEXT_MAX)));
    if ((S->Flags & VYS_CF_RELAYED) && VysRewireClientId != nullptr)
        (void)PutText(S->ClientId, VysRewireClientId, static_cast<int>(strnlen(VysRewireClientId, TEXT_MAX)));
    int len = TEXT_MAX + 1;
    int rc = VysGetLineid(S->Lineid, &len, VYS_LINEID_BUILD);
    if (rc != VYS_OK) S->Lineid[0] = 0;
    return rc;
}

// The message record of a session's fields at Level 1 or 0; Reference is the
// hop count at level 1.
vys_sconnect Record(const ipc_client_msg *S, int Level)
{
    vys_sconnect r;
    memset(&r, 0, sizeof r);
    (void)VysIpcText(r.System, sizeof r.System, S->System);
    (void)VysIpcText(r.Userid, sizeof r.Userid, S->Userid);
    (void)VysIpcText(r.Account, sizeof r.Account, S->Account);
    (void)VysIpcText(r.ServerName, sizeof r.ServerName, S->ServerName);
    (void)VysIpcText(r.ClientId, sizeof r.ClientId, S->ClientId);
    (void)VysIpcText(r.Lineid, sizeof r.Lineid, S->Lineid);
    r.Protocol = static_cast<unsigned char>(Level == 1 ? 1 : 0);
    r.Reference = VysRewireHopCount;
    r.Class = S->Class;
    r.Flags = S->Flags;
    r.Timeout = S->Timeout;
    return r;
}

// The message as traced: user id and account cut at their first ",".
void TraceConnect(const uchar *Buffer, const vys_sconnect *S)
{
    // Leaves early because the masked copy has to be encoded a second time, which is wasted work
    // without buffer tracing.
    if ((VysGetTrc() & VYS_TRC_BUF) == 0) return;
    vys_sconnect masked = *S;
    (void)VysUserPart(S->Userid, masked.Userid, sizeof masked.Userid);
    (void)VysUserPart(S->Account, masked.Account, sizeof masked.Account);
    static uchar copy[VYS_CONNECT_BUF];
    int size = 0;
    if (VysScEncode(&masked, copy, sizeof copy, &size) != VYS_OK) return;
    // Taken from the real buffer, since the session layer was given that buffer after the record
    // was encoded and the record does not show its changes.
    copy[VYS_HDR_LEN + 1] = Buffer[VYS_HDR_LEN + 1];   // flags as the session layer left them
    VysBufTrc("VysAttemptConnection", "ZDX CONNECT", copy, size);
}

// Releases the transport of a failed attempt: with the failure's diagnostic
// while the peer is there, else telling the provider that it has gone.
int Refuse(conn_blk *Cb, int Code)
{
    (void)VyssRelease(static_cast<VYS_SREF>(Cb - ConTable));
    // A negative code is no diagnostic to put on the wire, so the peer gets VYS_EBADACCEPT while
    // the caller still gets the original code.
    if (Cb->FileDesc >= 0) (void)VysDisconnectDiag(Cb, Code < 0 ? VYS_EBADACCEPT : Code, Code == VYS_EPEERGONE);
    Cb->FileDesc = -1;
    return Code;
}

// Field as a terminated text into Out (one byte larger than the field).
template <size_t N> void Terminated(uchar (&Out)[N + 1], const uchar (&Field)[N])
{
    // A host field may use all N bytes without a terminator, and the providers take plain texts.
    memcpy(Out, Field, N);
    Out[N] = 0;
}

// Tp's Connect from Local's address to Dest's on Dest's device, with CudLen
// bytes of call user data.
int ConnectHosts(const host_descriptor *Dest, const host_descriptor *Local, const transport_funcs *Tp, GETADDR GetAddr,
                 int CudLen, uchar *Cud, int *Fd, int *TsduSize, int *ServiceType)
{
    uchar device[sizeof Dest->Device + 1], called[sizeof Dest->NetworkAddr + 1], calling[sizeof Local->NetworkAddr + 1];
    Terminated(device, Dest->Device);
    Terminated(called, Dest->NetworkAddr);
    Terminated(calling, Local->NetworkAddr);
    return Tp->Connect(device, called, calling, Fd, TsduSize, ServiceType, GetAddr, CudLen, Cud);
}

} // namespace

int VysBexTransportConnect(const host_descriptor *Dest, const host_descriptor *Local, const transport_funcs *Tp,
                           GETADDR GetAddr, int *Fd, int *TsduSize, int *ServiceType)
{
    static const char Name[] = "VysBexTransportConnect";
    VysTraceScope trace(Name);
    *Fd = -1;
    uchar info[sizeof Dest->NetworkInfo + 1];
    Terminated(info, Dest->NetworkInfo);
    uchar cud[CUD_ROOM];
    int cudLen = sizeof cud;
    const char *after = reinterpret_cast<const char *>(info);
    // Skips the first three characters of the network information: "abcxyz" gives "xyz", while
    // "abc" or less gives an empty text. VysAttemptConnection passes the whole text instead.
    int rc = VysGetCud(strlen(after) > 3 ? after + 3 : "", &cudLen, cud);
    // Here bad call user data ends the connect, unlike in VysAttemptConnection, which goes on
    // without any.
    if (rc != VYS_OK) return rc;
    return ConnectHosts(Dest, Local, Tp, GetAddr, cudLen, cud, Fd, TsduSize, ServiceType);
}

int VysAcceptWaitLimit(int Timeout)
{
    // Each unit of Timeout counts 60000, and zero or less counts as one unit. With the tenth
    // added, 2 gives 132000 and 0 gives 66000.
    long long limit = Timeout > 0 ? static_cast<long long>(Timeout) * 60000 : 60000;
    limit += limit / 10;
    // The sum is a long long so that it can pass INT_MAX and be capped, which happens from a
    // Timeout of 32538 on.
    return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

int VysAttemptConnection(conn_blk *ConEntry, ipc_client_msg *SessionMsg, VYS_SREF Shandle, host_descriptor *LocalHost,
                         host_descriptor *DestHost, int Level)
{
    static const char Name[] = "VysAttemptConnection";
    VysTraceScope trace(Name);
    // The row may come from a failed attempt, so its old descriptor and disconnect data are
    // cleared before anything can read them.
    ConEntry->FileDesc = -1;
    memset(&ConEntry->DiscInfo, 0, sizeof ConEntry->DiscInfo);
    const vys_sconnect msg = Record(SessionMsg, Level);
    // Checked before the connect, so a text that cannot be sent costs no connection and needs no
    // release.
    int rc = VysScCheckTexts(&msg);
    if (rc != VYS_OK) return rc;

    // Call user data from the destination's network information.
    uchar info[sizeof DestHost->NetworkInfo + 1];
    Terminated(info, DestHost->NetworkInfo);
    uchar cud[CUD_ROOM];
    int cudLen = CUD_ROOM;
    rc = VysGetCud(reinterpret_cast<const char *>(info), &cudLen, cud);
    // VYS_EBADVALUE is taken as no user data to send, and the connect goes ahead with length 0.
    if (rc == VYS_EBADVALUE)
        cudLen = 0;
    else if (rc != VYS_OK)
        return rc;

    rc = ConnectHosts(DestHost, LocalHost, ConEntry->Tp, ConEntry->Hw->GetAddr, cudLen, cud, &ConEntry->FileDesc,
                      &ConEntry->TsduSize, &ConEntry->ServiceType);
    if (rc != VYS_OK) {
        ConEntry->FileDesc = -1;
        return rc;
    }

    static uchar buf[VYS_CONNECT_BUF];
    int length = 0;
    rc = VysScEncode(&msg, buf, sizeof buf, &length);
    // An endpoint exists from here on, so each failure below must release it and not just return.
    if (rc != VYS_OK) return Refuse(ConEntry, rc);
    const int size = length - VYS_HDR_LEN;
    // Byte 2 of the encoded header is the reference, after the two bytes of function. DataBuffer
    // points into buf, so what the layer changes there is what gets sent.
    mcb req = {.Function = VYS_CONNECT_REQUEST, .Reference = buf[2], .QualLength = 0, .DataLength = size,
               .QualBuffer = nullptr, .DataBuffer = buf + VYS_HDR_LEN, .MaxQualLength = 0, .MaxDataLength = size};
    (void)VyssSndConnectReq(Shandle, &req);
    TraceConnect(buf, &msg);

    rc = ConEntry->Tp->Send(ConEntry->FileDesc, buf, length, 0, ConEntry->TsduSize, &ConEntry->DiscInfo);
    if (rc != VYS_OK) return Refuse(ConEntry, rc);

    rc = VysWaitEvent(Shandle, 1, VysAcceptWaitLimit(SessionMsg->Timeout));
    // Only the timeout ends the attempt here. After any other wait failure the read below runs and
    // reports the state of the connection.
    if (rc == VYS_ETIMEOUT) return Refuse(ConEntry, VYS_ETIMEOUT);

    // The answer: header, then qualifier and data when they fit.
    ConEntry->DiscInfo.Length = 0;
    vys_frame answer;
    VysFrameInit(&answer);
    rc = VysFrameRead(&answer, buf, sizeof buf, ConEntry, VYS_FRAME_WAIT);
    // An answer too long for buf is not a transport failure: its header may still hold a
    // diagnostic, so it goes on to the checks below.
    const bool oversize = rc == VYS_EANSWERLONG;
    if (oversize) rc = VYS_OK;
    const int total = answer.Have;
    // With fewer bytes than a header, h is all zero and no field is taken from the leftover
    // connect message in buf.
    const vys_hdr h = VysFrameHasHeader(&answer) ? VysGetHdr(buf) : vys_hdr{};
    if (rc != VYS_OK) {
        // Two bytes are the least that can hold the 16-bit diagnostic. With less, Refuse below
        // reports plain VYS_EPEERGONE.
        if (rc == VYS_EPEERGONE && ConEntry->DiscInfo.Length >= 2) {
            int diag = GetN16(ConEntry->DiscInfo.Data);
            int code = VysSetError(diag);
            // A number below the diagnostic range, or one that VysSetError does not map to a
            // positive code, counts as a plain disconnect.
            if (diag < VYS_DIAG_BASE || code <= 0) {
                VysTxtTrcF(Name, "Unrecognised disconnnect user data - %d", diag);
                code = VYS_EPEERGONE;
            }
            (void)ConEntry->Tp->Disconnect(ConEntry->FileDesc, ConEntry->ServiceType, 1, &ConEntry->DiscInfo, 0);
            ConEntry->FileDesc = -1;
            (void)VyssRelease(Shandle);
            return code;
        }
        return Refuse(ConEntry, rc);
    }

    // An oversize answer is kept from the layer, because its qualifier and data are not all in
    // buf.
    if (!oversize) {
        mcb ans = {.Function = h.Function, .Reference = h.Reference, .QualLength = h.QualLength,
                   .DataLength = static_cast<int>(h.DataLength), .QualBuffer = buf + VYS_HDR_LEN,
                   .DataBuffer = buf + VYS_HDR_LEN + h.QualLength, .MaxQualLength = h.QualLength,
                   .MaxDataLength = static_cast<int>(h.DataLength)};
        (void)VyssRcv(Shandle, &ans);
    }
    rc = oversize ? VYS_EBADACCEPT : VysValidateSessionAccept(buf, total);
    // The choice decides the retry: VYS_EPEERGONE ends work on this host, while VYS_EBADACCEPT
    // makes VysGeneralConnect try it again at level 0.
    if (rc < 0 && h.Function >= VYS_DIAG_BASE && h.Function <= VYS_DIAG_LAST) {
        // A refusal in band stands for disconnect data: unknown ones read as a plain disconnect.
        VysTxtTrcF(Name, "Unrecognised disconnnect user data - %d", h.Function);
        rc = VYS_EPEERGONE;
    } else if (rc < 0) {
        rc = VYS_EBADACCEPT;   // a function that is neither an accept nor a diagnostic
    }
    if (rc != VYS_OK) return Refuse(ConEntry, rc);

    // The length test proves that the flag byte was received. It lies right behind the header
    // because the validation refused any qualifier.
    if (SessionMsg->Class == IPC_CLASS_TERMINAL && h.DataLength > VYS_ACCEPT_FLAGBYTE &&
        buf[int{VYS_HDR_LEN} + VYS_ACCEPT_FLAGBYTE] != 0) {
        VysTxtTrc(Name, "ZDX Logon Dropped to Character Mode");
        VysTxtTrc(Name, "NOT SUPPORTED");
        (void)Refuse(ConEntry, VYS_ENOTALLOWED);
        // The peer is told VYS_ENOTALLOWED, but the caller gets its own code for this case.
        return VYS_ECHARMODE;
    }
    (void)VyssConnectSucceeded(Shandle);
    return VYS_OK;
}

int VysGeneralConnect(VYS_PSREF Shandle, ipc_client_msg *SessionMsg)
{
    static const char Name[] = "VysGeneralConnect";
    VysTraceScope trace(Name);
    VYS_SREF h = 0;
    int rc = VysGetConnRef(&h);
    *Shandle = 0;
    if (rc != VYS_OK) return rc;
    conn_blk *cb = &ConTable[h];   // fresh: no endpoint, resource or disconnect data

    static ipc_msgs ann, ans;
    memset(&ann, 0, sizeof ann);
    ann.Client = *SessionMsg;
    ann.Client.MsgType = IPC_CLIENT_ANNOUNCE;
    if (group *gr = getgrgid(getgid()); gr != nullptr && gr->gr_name != nullptr)
        (void)VysIpcPut(ann.Client.ThisGroupid, gr->gr_name);
    else
        VysTxtTrc(Name, "no group name for the process's group");
    ann.Client.AltHost = 0;
    // -1 says that hubd holds no resource for this connect yet; the error path below tests for it
    // before sending a free message.
    ann.Client.ResourceNumber = -1;

    host_descriptor local, dest;
    for (int round = 0;; ++round) {
        memset(&ans, 0, sizeof ans);
        rc = VysAnnounceMsg(&ann, sizeof(ipc_client_msg), &ans);
        if (rc == IPC_MANAGER_NAK) {
            VysFreeConnRef(h);
            return ans.Ack.MsgInfo;
        }
        if (rc != IPC_CLIENT_ANNOUNCE_ACK) {
            if (rc > 0 && rc <= IPC_MAX_TYPE) rc = VYS_EIPCTYPE;   // an answer of a type the connect does not take
            // True from the second round on: the number of the failed route is still held and must
            // go back although the new announce failed.
            if (ann.Client.ResourceNumber != -1) (void)VysSendFreeMsg(ann.Client.ResourceNumber);
            VysFreeConnRef(h);
            return rc;
        }
        const ipc_client_ack_msg &ack = ans.ClientAck;
        cb->ResourceNumber = ack.MsgInfo;
        // Built anew from the announce in each round, so the names and flags changed below for one
        // route do not reach the next announce.
        ipc_client_msg sess = ann.Client;
        (void)VysIpcText(sess.Userid, sizeof sess.Userid, ack.Userid);
        (void)VysIpcText(sess.Account, sizeof sess.Account, ack.Account);
        (void)VysIpcText(sess.ClientId, sizeof sess.ClientId, ack.ClientId);
        local = ack.Local;
        dest = ack.Dest;
        // Only a QEntry route passes a system name to the peer; on other routes the field is
        // emptied.
        if (ack.EntryType == QEntry)
            (void)VysIpcText(sess.System, sizeof sess.System, ack.QSystem);
        else
            sess.System[0] = 0;
        sess.Flags &= ~(VYS_CF_ACCOUNTPW | VYS_CF_RELAYED);

        if (dest.SwType < 0 || dest.SwType > MaxTpProviders || dest.HwType < 0 || dest.HwType > MaxHwProviders) {
            VysTxtTrcF(Name, "route names provider %d/%d", dest.SwType, dest.HwType);
            // Handled as a failed attempt, so an alternative host is still asked for.
            rc = VYS_EBADVALUE;
        } else {
            VysInitTransProvider(h, dest.SwType, dest.HwType);
            rc = VysAttemptConnection(cb, &sess, h, &local, &dest, 1);
            // Older peers do not accept level 1. The first attempt released its endpoint, so this
            // one connects afresh to the same host.
            if (rc == VYS_EBADACCEPT) rc = VysAttemptConnection(cb, &sess, h, &local, &dest, 0);
        }
        if (rc == VYS_OK) {
            cb->Status = VYS_ST_OPEN;
            *Shandle = h;
            return VYS_OK;
        }
        // The next announce carries these two, which tell hubd the alternative wanted and the
        // resource it belongs to.
        ann.Client.AltHost = ack.AltHost;
        ann.Client.ResourceNumber = ack.MsgInfo;
        VysTxtTrcF(Name, "Failed - alternative host num = %d", ack.AltHost);
        // AltHost 0 means no further host. The round limit ends the loop after 256 announces even
        // if hubd keeps naming alternatives.
        if (ack.AltHost == 0 || round + 1 >= MAX_ROUNDS) break;
    }
    (void)VysSendFreeMsg(cb->ResourceNumber);
    VysFreeConnRef(h);
    // The code is that of the last attempt; earlier hosts' failures show only in the trace.
    return rc;
}

static int ConnectClass(uchar Class, VYS_PSREF Shandle, char *System, int SystemLength, char *Userid,
                        int UseridLength, char *Account, int AccountLength, char *Server, int ServerLength,
                        VYS_FLAGS Flags, int Timeout)
{
    *Shandle = 0;
    VysInitSS();
    ipc_client_msg s;
    memset(&s, 0, sizeof s);
    // Class and flags are set before VysBuildSessionConnect, which reads both to choose the fields
    // it fills.
    s.Class = Class;
    s.Flags = Flags;
    s.Timeout = Timeout;
    if (Class == IPC_CLASS_TERMINAL && ServerLength != 0 && !PutText(s.ServerName, Server, ServerLength))
        return VYS_ESERVERNAME;
    int rc = VysBuildSessionConnect(&s, System, SystemLength, Userid, UseridLength, Account, AccountLength, Server,
                                    ServerLength);
    // Nothing has been announced or reserved yet, so a bad argument needs no cleanup.
    if (rc != VYS_OK) return rc;
    return VysGeneralConnect(Shandle, &s);
}

int VysConnect(VYS_PSREF Shandle, char *System, int SystemLength, char *Userid, int UseridLength, char *Account,
               int AccountLength, char *Server, int ServerLength, VYS_FLAGS Flags, int Timeout)
{
    // Tracing is set up before the scope object, which already traces when it is constructed.
    VysInitTrace();
    VysTraceScope trace("VysConnect");
    return ConnectClass(IPC_CLASS_PROGRAM, Shandle, System, SystemLength, Userid, UseridLength, Account,
                        AccountLength, Server, ServerLength, Flags, Timeout);
}

int VysTerminalConnect(VYS_PSREF Shandle, char *System, int SystemLength, char *Userid, int UseridLength,
                       char *Account, int AccountLength, char *Server, int ServerLength, VYS_FLAGS Flags,
                       int Timeout)
{
    VysInitTrace();
    VysTraceScope trace("VysTerminalConnect");
    return ConnectClass(IPC_CLASS_TERMINAL, Shandle, System, SystemLength, Userid, UseridLength, Account,
                        AccountLength, Server, ServerLength, Flags, Timeout);
}
