// Dispatch of the queue messages: one row per served type with its sender
// check, its handler and, for types with an answer, how a refusal is
// answered. The smallest message a type accepts, and whether it is answered,
// are the catalogue's (vys_ipc.h). Types without a row reach the error row.
#include "hub_daemon.h"
#include "hub_net.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "hub_kvl.h"
#include "hub_serv.h"
#include "hub_slp.h"
#include "hub_users.h"
#include "vys_codes.h"
#include "vys_event.h"
#include "vys_errors.h"
#include "vys_route.h"
#include "vys_sconnect.h"
#include "vys_trace.h"

namespace {

// Only the destination and type are set here, so a caller clears the whole message and fills its
// own fields first. SendIpc returns nothing: a full queue is dealt with there by a later re-send,
// and a handler cannot learn whether its answer went out.
void Reply(void *Msg, int Size, long Dest, int Type)
{
    auto *h = static_cast<ipc_msg *>(Msg);
    h->MsgDest = Dest;
    h->MsgType = Type;
    SendIpc(Msg, Size);
}

// ---- Refusals ------------------------------------------------------------

// The answer of layout T and type Type with Code in its result field, to the
// pid at offset 16 (the return key; REGISTER LINEID's Pid sits there too).
template <typename T, int T::*Result, int Type> void RefuseAs(const ipc_msgs *Msg, int Code)
{
    // The result field is a template argument because the layouts keep their code in different
    // members: MsgInfo, Reason, RetCode or ErrCode.
    T a;
    // The whole structure is sent, so it is cleared first; otherwise old stack contents in unset
    // fields and padding would reach the requester.
    memset(&a, 0, sizeof a);
    a.*Result = Code;
    Reply(&a, sizeof a, Msg->Req.ReturnKey, Type);
}

// Named, so that the rows' soundness check can compare them.
void RefuseNak(const ipc_msgs *Msg, int Code)
{
    RefuseAs<ipc_ack_msg, &ipc_ack_msg::MsgInfo, IPC_MANAGER_NAK>(Msg, Code);
}
// Shared by the rows of LINEID REQUEST and INIT LEVEL, so both requesters get the same negative
// answer.
void RefuseLineid(const ipc_msgs *Msg, int Code)
{
    RefuseAs<ipc_lineid_res_msg, &ipc_lineid_res_msg::Reason, IPC_LINEID_NAK>(Msg, Code);
}
// The refusal has the same type as the normal answer of VysProcessDbPath, so a requester tells
// them apart by RetCode alone: 0 comes with a path.
void RefuseDbPath(const ipc_msgs *Msg, int Code)
{
    RefuseAs<ipc_getdbasepath_ack, &ipc_getdbasepath_ack::RetCode, IPC_GET_DBASE_PATH_ACK>(Msg, Code);
}
void RefuseLineidnum(const ipc_msgs *Msg, int Code)
{
    RefuseAs<ipc_get_lineidnum_ack, &ipc_get_lineidnum_ack::RetCode, IPC_GET_LINEIDNUM_ACK>(Msg, Code);
}
void RefuseRegLineid(const ipc_msgs *Msg, int Code)
{
    RefuseAs<ipc_reg_lineid_ack, &ipc_reg_lineid_ack::Reason, IPC_REGISTER_LINEID_NAK>(Msg, Code);
}
// Same type as the answer of VysProcessSysName, which sets Reason to 0; a refusal differs by its
// non-zero Reason.
void RefuseSysname(const ipc_msgs *Msg, int Code)
{
    RefuseAs<ipc_sysname_res_msg, &ipc_sysname_res_msg::Reason, IPC_SYSNAME_RESPONSE>(Msg, Code);
}
void RefuseListenCtl(const ipc_msgs *Msg, int Code)
{
    RefuseAs<ipc_ctrl_listen_ack, &ipc_ctrl_listen_ack::RetCode, IPC_LISTEN_CTRL_ACK>(Msg, Code);
}
void RefuseServerRej(const ipc_msgs *Msg, int Code)
{
    RefuseAs<ipc_serverrej_res_msg, &ipc_serverrej_res_msg::Reason, IPC_SERVER_REJECT_RES>(Msg, Code);
}
void RefuseStartLocal(const ipc_msgs *Msg, int Code)
{
    RefuseAs<ipc_start_quan_ack, &ipc_start_quan_ack::ErrCode, IPC_START_LOCAL_ACK>(Msg, Code);
}
// A Kvl request that cannot be served: type 24 with the request's names.
void RefuseKvl(const ipc_msgs *Msg, int)
{
    // This layout reports failure as text, so the code is not passed on. The service and both
    // names are copied back from the request; the names are copied as whole fields, so they need
    // no terminator.
    ipc_kvl_msg a;
    memset(&a, 0, sizeof a);
    a.KVLService = Msg->Kvl.KVLService;
    memcpy(a.Source, Msg->Kvl.Source, sizeof a.Source);
    memcpy(a.Destination, Msg->Kvl.Destination, sizeof a.Destination);
    snprintf(a.ErrorString, sizeof a.ErrorString, "%s", "request refused");
    Reply(&a, sizeof a, Msg->Req.ReturnKey, IPC_KVL_SESSION_NAK);
}
// RefuseAs and the live-process test in VysProcessIpcMsg read the pid through Req.ReturnKey for
// every answered type. If this layout moved its Pid, the refusal would go to a wrong process.
static_assert(offsetof(ipc_reg_lineid, Pid) == offsetof(ipc_msg_req, ReturnKey));

// ---- Handlers of this module ------------------------------------------------

// Clears a buffer that held a password when it goes out of scope.
struct wipe_on_exit {
    void *P;
    size_t N;
    // explicit_bzero is used because an ordinary memset on an object about to go out of scope may
    // be optimised away.
    ~wipe_on_exit() { explicit_bzero(P, N); }
};

// Takes or reuses a table entry, maps the user, looks up the route, then builds the client id and
// the account field. The acknowledgement goes out only when all of these succeeded. A failure is
// answered with a NAK and still returns VYS_OK, since the requester has its answer.
int VysProcessClientMsg(ipc_msgs *Msg, int)
{
    VysTraceScope t("VysProcessClientMsg");
    ipc_client_msg &m = Msg->Client;
    char system[51], userid[51], account[51], server[51], thisuser[51], thisgroup[51];
    // Declared before the first copy is made, so the early returns below clear both buffers too.
    const wipe_on_exit wipeUser{userid, sizeof userid}, wipeAccount{account, sizeof account};
    VysIpcText(system, sizeof system, m.System);
    VysIpcText(userid, sizeof userid, m.Userid);
    VysIpcText(account, sizeof account, m.Account);
    VysIpcText(server, sizeof server, m.ServerName);
    VysIpcText(thisuser, sizeof thisuser, m.ThisUserid);
    VysIpcText(thisgroup, sizeof thisgroup, m.ThisGroupid);

    ipc_client_ack_msg ack;
    memset(&ack, 0, sizeof ack);
    const wipe_on_exit wipeAck{&ack, sizeof ack};   // the mapped user id carries the scrambled password
    // An announced number of -1 asks for a new entry; another value is kept as the entry's index.
    int index = m.ResourceNumber;
    // Each step runs only while rc is still VYS_OK, so the first failure skips the rest and one
    // place below undoes the work.
    int rc = VYS_OK;
    if (index == -1) rc = VysAllocResource(&index);
    if (rc == VYS_OK)
        rc = VysGetNetid(thisuser, thisgroup, userid, system, m.Class, m.Flags, ack.Userid, sizeof ack.Userid);
    char thissys[51] = "";
    char dbname[51];
    // The lookup may overwrite this buffer with a database name, so it gets a copy; system keeps
    // the announced name for the connect log.
    snprintf(dbname, sizeof dbname, "%s", system);
    if (rc == VYS_OK) {
        // Set before the call because the lookup receives the address of this field and may change
        // it.
        ack.AltHost = m.AltHost;
        ROUTE_FILE_TYPE type = DEntry;
        rc = VysGetConnectInfo(dbname, &ack.Dest, &type, &ack.AltHost, &ack.Local, thissys);
        ack.EntryType = type;
    }
    // The entry is given back whether it was taken here or came with the message. The index test
    // covers a failed allocation, where index can still be -1 and there is nothing to free.
    if (rc != VYS_OK) {
        if (index >= 0) VysDeAllocResource(index);
        RefuseNak(Msg, rc);
        return VYS_OK;
    }
    char clientid[104];
    if (m.Flags & VYS_CF_RELAYED) {
        VysIpcText(clientid, sizeof clientid, m.ClientId);
    } else {
        // System "alpha" and user "bob" give "alpha*bob". Two names of 50 characters make 101 with
        // the star, which fits the buffer but not the field.
        snprintf(clientid, sizeof clientid, "%s*%s", thissys, thisuser);
        // With a system name of 20 characters and a user of 40, the cut keeps the star and the
        // first 29 characters of the user; a system name of 50 leaves neither star nor user.
        clientid[50] = '\0';   // the field's 50 characters
        VysIpcPut(m.ClientId, clientid);
    }
    VysIpcPut(ack.ClientId, clientid);
    const vys_userpw accpw = VysSplitUserPw(account);
    // The account is split and encoded only when the flag is set and it really holds a password;
    // otherwise it is passed on as received.
    if ((m.Flags & VYS_CF_ACCOUNTPW) && accpw.HasPassword) {
        // Cuts the server name to its user part before it goes to EncAccPwd. The connect log below
        // then shows the cut name too.
        server[VysSplitUserPw(server).UserLength] = '\0';
        char acc[51];
        (void)VysUserPart(account, acc, sizeof acc);
        rc = EncAccPwd(acc, accpw.Password, ack.Account, sizeof ack.Account, server);
        if (rc != VYS_OK) {
            VysDeAllocResource(index);
            RefuseNak(Msg, rc);
            return VYS_OK;
        }
    } else {
        VysIpcPut(ack.Account, account);
    }
    if (ack.EntryType == QEntry) VysIpcPut(ack.QSystem, dbname);   // the lookup put the database name there
    // In the acknowledgement MsgInfo is the table index, in a NAK it is the error code; the
    // message type tells which.
    ack.MsgInfo = index;
    Reply(&ack, sizeof ack, m.ReturnKey, IPC_CLIENT_ANNOUNCE_ACK);

    // Filling the entry after the reply is sound because hubd handles one message at a time: a
    // FREE RESOURCE from this client is served only after this handler has returned. Pid is what
    // that request is compared with.
    ResourceEntry &e = VysResources.Table[index];
    e.Pid = m.ReturnKey;
    e.Lineid[0] = '\0';
    e.Lineidnum = 0;
    char lineid[51];
    VysIpcText(lineid, sizeof lineid, m.Lineid);
    const vys_connect_log log = {.System = system, .Userid = userid, .Account = account, .Server = server,
                                 .ClientId = clientid, .Lineid = lineid, .Class = m.Class, .Flags = m.Flags,
                                 .Timeout = m.Timeout};
    VysLogOutSessConnect(&log, e.SessId);
    VysEnableTimer();
    return VYS_OK;
}

// Frees an entry only for the pid that holds it. If entry 3 belongs to pid 500, a request naming 3
// and pid 501 changes nothing and is logged with message 59. The type has no answer, so the sender
// is not told.
int VysProcessFreeMsg(ipc_msgs *Msg, int)
{
    VysTraceScope t("VysProcessFreeMsg");
    const ipc_free_msg &m = Msg->Free;
    int i = m.MsgResourceNumber;
    // ResourceAllocated must come first: it checks the range before the index is used on the
    // table.
    if (ResourceAllocated(i) && VysResources.Table[i].Pid == m.Pid && VysResources.Table[i].SessId != 0) {
        // Read before the entry is released, because the log line needs the number afterwards.
        int sess = VysResources.Table[i].SessId;
        VysDeAllocResource(i);
        VysLogSessionMsgNum(58, sess);
        return VYS_OK;
    }
    char text[VYS_RECORD_LEN];
    VysMessage(59, text);
    VysLogEvent(HubServName, m.Pid, text);
    return VYS_OK;
}

int HubPollMsg(ipc_msgs *, int) { return HubPollEvent(); }

// A timer failure is reported as an event here and not returned, so the caller sees the message as
// handled.
int HubTimerMsg(ipc_msgs *, int)
{
    int rc = VysProcessTimerEvent();
    if (rc != VYS_OK) HubEvent(rc, "VysProcessIpcMsg,VysProcessTimerEvent");
    return VYS_OK;
}

// Only an entry of kind L yields a path. Another kind found by the lookup gives VYS_EBADVALUE, a D
// entry reported with VYS_ERELAY gives VYS_ETOOLONG, and other failures pass their own code. All
// branches meet at the single Reply, so the requester is not left waiting.
int VysProcessDbPath(ipc_msgs *Msg, int)
{
    VysTraceScope t("VysProcessDbPath");
    char system[51];
    VysIpcText(system, sizeof system, Msg->GetDbPath.System);
    ipc_getdbasepath_ack ack;
    memset(&ack, 0, sizeof ack);
    // Starts empty so that the tests on kind[0] are well defined even if the lookup fails without
    // setting it.
    char kind[2] = "";
    quandel_descriptor q;
    memset(&q, 0, sizeof q);
    int rc = Vys2GetIncomingSysInfo(system, kind, &q);
    if (rc == VYS_OK && kind[0] == 'L') {
        VysTxtTrc("VysProcessDbPath", "System is a :L:");
        ack.RetCode = 0;
        // The precision limits the read to the size of the field, so a path that fills it without
        // a terminator is not read past its end.
        snprintf(ack.Path, sizeof ack.Path, "%.*s", static_cast<int>(sizeof q.DataBasePath),
                 reinterpret_cast<const char *>(q.DataBasePath));
    } else if (rc == VYS_OK) {
        VysTxtTrcF("VysProcessDbPath", "ROUTE-FILE entry type = %c for system name %s", kind[0], system);
        ack.RetCode = VYS_EBADVALUE;
    } else if (rc == VYS_ERELAY && kind[0] == 'D') {
        VysTxtTrc("VysProcessDbPath", "System is a :D:");
        ack.RetCode = VYS_ETOOLONG;
    } else {
        ack.RetCode = rc;
    }
    Reply(&ack, sizeof ack, Msg->GetDbPath.ReturnKey, IPC_GET_DBASE_PATH_ACK);
    return VYS_OK;
}

int VysProcessHdTrace(ipc_msgs *Msg, int)
{
    const ipc_hd_trace_msg &m = Msg->HdTrace;
    // Text tracing is switched on first so that the change itself is traced even when it was off.
    // The requested level then replaces the whole setting, including this bit: with level 0 the
    // line comes out and tracing ends after it.
    VysSetTrc(VysGetTrc() | VYS_TRC_TXT);
    VysTxtTrcF("VysProcessHdTrace", "TRACING LEVEL changed to %d", m.Level);
    VysSetTrc(m.Level);
    if (m.Client) PrintClientServer("client", &VysClientList);
    if (m.Resource) PrintResource();
    if (m.Server) PrintClientServer("server", &VysServerList);
    return VYS_OK;
}

int VysProcessSysName(ipc_msgs *Msg, int)
{
    ipc_sysname_res_msg res;
    memset(&res, 0, sizeof res);
    char name[51] = "";
    VysThisSystemName(name);
    VysIpcPut(res.SysName, name);
    res.Reason = 0;
    Reply(&res, sizeof res, Msg->SysnameReq.ReturnKey, IPC_SYSNAME_RESPONSE);
    return VYS_OK;
}

// ---- The table ------------------------------------------------------------

int Invalid(ipc_msgs *Msg, int)
{
    // The unknown type number is passed as the event's code, which is why the text itself does not
    // show it.
    HubEvent(Msg->Hdr.MsgType, "VysProcessIpcMsg: See invalid message type");
    return VYS_EIPCTYPE;
}

// Type 0 marks this row, and RowsSound keeps 0 out of the table. Its trust function and missing
// Refuse lead an unknown type to Invalid without an answer.
constexpr hub_msg_row ErrorRow = {.Type = 0, .SenderAt = 0, .Trust = HubTrustAny, .Handle = Invalid, .Refuse = nullptr};

// Offsets of the pid that names a request's sender: the return key, or the
// pid the request is about.
constexpr int RK = offsetof(ipc_msg_req, ReturnKey);
constexpr int FREEPID = offsetof(ipc_free_msg, Pid);

// A type is served by adding its row; each type has at most one.
constexpr hub_msg_row Rows[] = {
    {.Type = IPC_CLIENT_ANNOUNCE, .SenderAt = RK, .Trust = HubTrustClient, .Handle = VysProcessClientMsg,
     .Refuse = RefuseNak},
    {.Type = IPC_SERVER_ANNOUNCE, .SenderAt = RK, .Trust = HubTrustServer, .Handle = VysProcessServerMsg,
     .Refuse = RefuseNak},
    {.Type = IPC_SERVER_ACK, .SenderAt = RK, .Trust = HubTrustServerAck, .Handle = VysProcessServerAck,
     .Refuse = nullptr},
    {.Type = IPC_SERVER_NAK, .SenderAt = RK, .Trust = HubTrustServerAck, .Handle = VysProcessServerAck,
     .Refuse = nullptr},
    {.Type = IPC_FREE_RESOURCE, .SenderAt = FREEPID, .Trust = HubTrustAny, .Handle = VysProcessFreeMsg,
     .Refuse = nullptr},
    {.Type = IPC_POLL_SIGNAL, .SenderAt = 0, .Trust = HubTrustAny, .Handle = HubPollMsg, .Refuse = nullptr},
    {.Type = IPC_TIMER_SIGNAL, .SenderAt = 0, .Trust = HubTrustAny, .Handle = HubTimerMsg, .Refuse = nullptr},
    {.Type = IPC_LINEID_REQUEST, .SenderAt = RK, .Trust = HubTrustAny, .Handle = VysProcessLineidDecrypt,
     .Refuse = RefuseLineid},
    {.Type = IPC_GET_DBASE_PATH, .SenderAt = RK, .Trust = HubTrustAny, .Handle = VysProcessDbPath,
     .Refuse = RefuseDbPath},
    {.Type = IPC_SERVER_REJECT, .SenderAt = RK, .Trust = HubTrustServerRej, .Handle = VysProcessServerRej,
     .Refuse = RefuseServerRej},
    {.Type = IPC_KVL_SESSION_REQ, .SenderAt = RK, .Trust = HubTrustAny, .Handle = VysKvlUpdateSessions,
     .Refuse = RefuseKvl},
    {.Type = IPC_KVL_SESSION_REL, .SenderAt = RK, .Trust = HubTrustAny, .Handle = VysKvlUpdateSessions,
     .Refuse = RefuseKvl},
    {.Type = IPC_START_LOCAL, .SenderAt = RK, .Trust = HubTrustStartLocal, .Handle = VysStartLocalProcess,
     .Refuse = RefuseStartLocal},
    {.Type = IPC_HD_TRACE, .SenderAt = 0, .Trust = HubTrustRoot, .Handle = VysProcessHdTrace, .Refuse = nullptr},
    // Sent by the login (its own group) in the name of its parent, the owner:
    // its trust function checks the sender.
    {.Type = IPC_REGISTER_GROUPID, .SenderAt = 0, .Trust = HubTrustRegGid, .Handle = HdRegisterGid,
     .Refuse = nullptr},
    {.Type = IPC_GET_LINEIDNUM, .SenderAt = RK, .Trust = HubTrustAny, .Handle = ExtractLineidnum,
     .Refuse = RefuseLineidnum},
    {.Type = IPC_REGISTER_LINEID, .SenderAt = RK, .Trust = HubTrustRoot, .Handle = HdRegisterLineid,
     .Refuse = RefuseRegLineid},
    {.Type = IPC_REGISTER_TERMCTL, .SenderAt = RK, .Trust = HubTrustRegTermCtl, .Handle = RegTerminalPid,
     .Refuse = nullptr},
    {.Type = IPC_DEREGISTER_TERMCTL, .SenderAt = RK, .Trust = HubTrustDeregTermCtl, .Handle = DeRegTerminalPid,
     .Refuse = nullptr},
    {.Type = IPC_INIT_LEVEL, .SenderAt = RK, .Trust = HubTrustAny, .Handle = HubLineidToNumber, .Refuse = RefuseLineid},
    {.Type = IPC_LISTEN_CTRL, .SenderAt = RK, .Trust = HubTrustRoot, .Handle = VysProcessListenCtl,
     .Refuse = RefuseListenCtl},
    {.Type = IPC_SYSNAME_REQUEST, .SenderAt = RK, .Trust = HubTrustAny, .Handle = VysProcessSysName,
     .Refuse = RefuseSysname},
};

// Only types sent to hubd have a row; a row refuses exactly when its type is
// answered (a requester waits without a time-out, so a refused request is
// never dropped in silence); no type has two rows.
constexpr bool RowsSound()
{
    // Evaluated at compile time through the static_assert below, so a row that breaks a rule stops
    // the build.
    for (const hub_msg_row &r : Rows) {
        const ipc_type_row &t = VysIpcType(r.Type);
        if (t.Type != r.Type || r.Type == 0 || !(t.Flags & IPC_T_TO_HUBD)) return false;
        // Compares two truth values, so it fails both for an answered type without a Refuse and
        // for an unanswered type with one.
        if ((r.Refuse != nullptr) != ((t.Flags & IPC_T_ANSWERED) != 0)) return false;
        // A return key names the sender; a named pid lies within the layout.
        if ((t.Flags & IPC_T_RETURNKEY) && r.SenderAt != RK) return false;
        // The pid must start at the return key or later and end within the layout: with a 4-byte
        // pid at offset 16, the layout needs at least 20 bytes.
        if (r.SenderAt != 0 && (r.SenderAt < RK || r.SenderAt + static_cast<int>(sizeof(pid_t)) > t.Size))
            return false;
        int same = 0;
        // The row also counts itself, so a unique type gives exactly 1.
        for (const hub_msg_row &o : Rows) same += o.Type == r.Type;
        if (same != 1) return false;
    }
    return true;
}
static_assert(RowsSound());

} // namespace

// The result is never null, so callers can use the row without a test.
const hub_msg_row *HubFindRow(int Type)
{
    for (const hub_msg_row &r : Rows)
        if (r.Type == Type) return &r;
    return &ErrorRow;
}

// The order matters: the length is checked before the trust functions and the handler read fields
// of the layout, and the handler runs only after both sender checks pass.
int VysProcessIpcMsg(ipc_msgs *Msg, int Length)
{
    VysTraceScope t("VysProcessIpcMsg");
    VysIpcTrc("VysProcessIpcMsg", Msg);
    const hub_msg_row *row = HubFindRow(Msg->Hdr.MsgType);
    // Taken from the row and not from the message, so an unknown type has size 0, passes the
    // length test and reaches the error row's handler.
    const int size = VysIpcLayoutSize(row->Type);   // 0 for the error row
    if (Length < size) {
        HubEvent(Length, "VysProcessIpcMsg: type %d shorter than its layout, see length", Msg->Hdr.MsgType);
        // A short message can be answered only if it still holds the return key. One of 12 bytes
        // ends before offset 16 and gets no reply, only the event.
        if (row->Refuse != nullptr && Length >= static_cast<int>(sizeof(ipc_msg_req))) row->Refuse(Msg, VYS_EBADMSG);
        return VYS_EBADMSG;
    }
    // The general check of the named pid comes first; the row's own trust function runs only when
    // that one has passed.
    int rc = HubTrustNamed(Msg, row->SenderAt);
    if (rc == VYS_OK) rc = row->Trust(Msg);
    // A refused request returns VYS_OK to the caller, whereas a short message or an unserved type
    // returns its code.
    if (rc != VYS_OK) {
        // Answered unless nobody can be waiting for it.
        if (row->Refuse != nullptr && HubProcAlive(Msg->Req.ReturnKey)) row->Refuse(Msg, rc);
        return VYS_OK;
    }
    return row->Handle(Msg, Length);
}
