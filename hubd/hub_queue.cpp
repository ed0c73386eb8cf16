// Client and server queues: waiting clients and announced servers, their
// matching, the replies to the server, time-outs, server rejects, clean-up
// of dead processes and the dumps.
#include "hub_serv.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_sconnect.h"
#include "vys_session.h"
#include "vys_trace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <pwd.h>
#include <strings.h>
#include <sys/msg.h>

// Clients whose session connect found no fitting server, linked both ways. VysQueueClient adds an
// entry, and a match, a fired timer, a dropped channel or a reset takes it out.
queue_head VysClientList = {nullptr, nullptr};
// Servers that announced themselves before a fitting client came, the counterpart of the list
// above. At most one side of a fitting pair needs to wait, since each arrival searches the other
// list first.
queue_head VysServerList = {nullptr, nullptr};

namespace {

// N is taken from the array, so a text that is too long is cut at N - 1 characters and the result
// is terminated. A null In gives an empty text.
template <size_t N> void Copy(char (&Out)[N], const char *In) { snprintf(Out, N, "%s", In ? In : ""); }

// A user id or account without its password part, in place; the password
// is wiped, not just cut off.
void CutAtComma(char *S)
{
    size_t cut = VysSplitUserPw(S).UserLength, len = strlen(S);
    // Without a password part cut equals len and nothing is wiped. Otherwise the zero bytes also
    // terminate the text at the cut.
    explicit_bzero(S + cut, len - cut);
}

// Returns a pointer into Name, not a copy: "/usr/bin/srv" gives "srv", and a name that ends in '/'
// gives an empty text.
const char *Base(const char *Name)
{
    const char *s = strrchr(Name, '/');
    if (s != nullptr) {
        VysTxtTrc("VysMatch", "ServerName cut down to lose path");
        return s + 1;
    }
    VysTxtTrc("VysMatch", "ServerName contains no path");
    return Name;
}

// Client side of a pair (entry or session connect).
struct client_view {
    // Neither view owns its texts. They point into the queue entry or message they were built from
    // and must not outlive it.
    const char *System;
    const char *Kind;
    char *Userid;   // cut in place at its first ','
    const char *ServerName;
    const char *Account;
    // 0 leaves the account out of the comparison altogether.
    int Protocol;
};

// Server side (entry or announce).
struct server_view {
    const char *DBaseName;
    const char *Userid;
    const char *ServerName;
    const char *Account;
    // The server side alone decides with these flags whether user ids, server names and accounts
    // are compared without regard to case.
    int Flags;
};

// PAIR_FALLBACK is a weaker match: the callers remember the first such entry and go on searching
// for a PAIR_MATCH.
enum { PAIR_MATCH = 0, PAIR_NO = 1, PAIR_FALLBACK = 2 };

// Steps 2 to 4; step 1 (database) is checked by the callers.
int MatchRest(client_view &C, const server_view &S)
{
    static const char Name[] = "VysMatch";
    // This changes the caller's own text: a session connect passed to VysMatchServer has lost the
    // password part of its Userid after the first comparison. Anything that needs that password
    // must have used it before.
    CutAtComma(C.Userid);
    if (VysStrCmp(S.Flags & IPC_SRV_NOCASE_USERID, C.Userid, S.Userid) != 0) {
        VysTxtTrcF(Name, "Userids do not match: %s %s", C.Userid, S.Userid);
        return PAIR_NO;
    }
    VysTxtTrc(Name, "Userids Match");
    const char *cs = Base(C.ServerName);
    int nc = S.Flags & IPC_SRV_NOCASE_SERVER;
    bool names = VysStrCmp(nc, cs, S.ServerName) == 0;
    if (!names) {
        const vys_userpw split = VysSplitUserPw(cs);
        // A client's server name may carry a password part too, which the announced name does not
        // have. The second try therefore compares only the first UserLength characters.
        if (split.HasPassword) names = VysStrnCmp(nc, S.ServerName, cs, split.UserLength) == 0;
    }
    if (!names) {
        VysTxtTrcF(Name, "Server names do not match: %s %s", cs, S.ServerName);
        return PAIR_NO;
    }
    VysTxtTrc(Name, "ServerNames Match");
    if (C.Protocol != 0) {
        char acc[51];
        // The account is cut in a copy because the view holds it as const. Unlike the user id, the
        // client's own text stays as it was.
        Copy(acc, C.Account);
        CutAtComma(acc);
        if (VysStrCmp(S.Flags & IPC_SRV_NOCASE_ACCOUNT, acc, S.Account) != 0) {
            VysTxtTrcF(Name, "Accounts do not match: %s %s", acc, S.Account);
            // A client without an account, or a server that announced none
            // (filehost), is taken when nothing matches exactly.
            return acc[0] == '\0' || S.Account[0] == '\0' ? PAIR_FALLBACK : PAIR_NO;
        }
        VysTxtTrc(Name, "Accounts Match");
    }
    return PAIR_MATCH;
}

// Does not unlink the entry, so it must be off its queue before this call. VysDeQueue or Take
// comes first on every path here.
void FreeEntry(service_request *E)
{
    if (E->Timer != nullptr) {
        if (StopTimer(E->Timer) != VYS_OK) return;   // still queued: leaking is safer than a dangling timer
        E->Timer = nullptr;
    }
    free(E);
}

// Takes a matched entry out: unlinked and its timer stopped.
int Take(queue_head *Q, service_request *E, const char *Name)
{
    // Unlinking comes first, so the entry is off the queue even when the timer cannot be stopped.
    // In that case it is not freed either, because the timer still refers to it.
    VysDeQueue(Q, E);
    if (E->Timer != nullptr) {
        if (StopTimer(E->Timer) != VYS_OK) {
            char t[64];
            snprintf(t, sizeof t, "%s,VysTDeQueue", Name);
            VysCreateLogEvent(VYS_ETIMERQ, t);
            return VYS_ETIMERQ;
        }
        // The null pointer tells FreeEntry and VysClientComplete that no timer is left to stop or
        // complete.
        E->Timer = nullptr;
    }
    return VYS_OK;
}

// Tells a server process that its announce failed, with the error code in MsgInfo. The result of
// the send is not looked at.
void SendNak(pid_t Pid, int Code)
{
    ipc_ack_msg m;
    memset(&m, 0, sizeof m);
    m.MsgDest = Pid;
    m.MsgType = IPC_MANAGER_NAK;
    m.MsgInfo = Code;
    SendIpc(&m, sizeof m);
}

// Tells a server that no client came for it, either at once (an announce with time-out 0) or when
// its timer fires.
void SendTimeout(pid_t Pid)
{
    ipc_ack_msg m;
    memset(&m, 0, sizeof m);
    m.MsgDest = Pid;
    m.MsgType = IPC_MANAGER_TIMEOUT;
    SendIpc(&m, sizeof m);
}

// MANAGER ACK to Pid; the hand-over is recorded first.
int SendAck(pid_t Pid, const conn_blk *Cb, int Session, int Channel, int EndPoint, int Flags, const char *ClientId,
            const char *Lineid)
{
    // Zeroed as a whole, so fields not set below and the tails of the texts do not carry stack
    // contents to another process.
    ipc_daemon_ack_msg a;
    memset(&a, 0, sizeof a);
    a.MsgDest = Pid;
    a.MsgType = IPC_MANAGER_ACK;
    a.MsgInfo = Session;
    a.TransportChannel = static_cast<short>(Channel);
    a.SoftwareIndex = Cb->SoftwareIndex;
    a.HardwareIndex = Cb->HardwareIndex;
    a.EndPoint = EndPoint;
    a.ConnectFlags = Flags;
    Copy(a.ClientId, ClientId);
    Copy(a.Lineid, Lineid);
    const char *dev = "";
    char listen[51] = "";
    if (ChannelInRange(Channel) && Channels[Channel].InUse) {
        // The precision bounds the read to the Device field, so the field needs no terminating
        // null of its own.
        snprintf(listen, sizeof listen, "%.*s", static_cast<int>(sizeof Channels[Channel].EndPoint.Host.Device),
                 reinterpret_cast<const char *>(Channels[Channel].EndPoint.Host.Device));
        dev = listen;
    }
    int passfd = Cb->Tp != nullptr && (Cb->Tp->Supported & VYS_TP_PASSFD) != 0;
    int rc = HubHandoverStart(Channel, Pid, Session, passfd, dev, &a);
    // Nothing has been sent to Pid at this point. Both callers answer the server with a NAK
    // instead.
    if (rc != VYS_OK) return rc;
    SendIpc(&a, sizeof a);
    return VYS_OK;
}

} // namespace

// With Fifo_ set the entry goes to the tail, else to the head. Searches start at First, so A, B, C
// are tried in that order with Fifo_ and as C, B, A without. An entry that is already queued is
// left where it is.
void VysQueue(queue_head *Q, int Fifo_, service_request *E)
{
    if (E->Queued) return;
    E->Next = E->Prev = nullptr;
    if (Q->First == nullptr) {
        Q->First = Q->Last = E;
    } else if (Fifo_) {
        E->Prev = Q->Last;
        Q->Last->Next = E;
        Q->Last = E;
    } else {
        E->Next = Q->First;
        Q->First->Prev = E;
        Q->First = E;
    }
    E->Queued = 1;
}

// Does nothing for an entry that is not queued. VysClientComplete relies on this, as it is called
// both for entries still in the list and for ones that Take has already removed.
void VysDeQueue(queue_head *Q, service_request *E)
{
    if (!E->Queued) return;
    if (E->Prev) E->Prev->Next = E->Next;
    else Q->First = E->Next;
    if (E->Next) E->Next->Prev = E->Prev;
    else Q->Last = E->Prev;
    E->Next = E->Prev = nullptr;
    E->Queued = 0;
}

// Returns 0 with *Client unlinked and its timer stopped, so the caller now owns the entry and must
// free it or complete it. 1 means that no client fits, and any other value that the timer could
// not be stopped.
int VysMatchClient(ipc_server_msg *A, service_request **Client)
{
    static const char Name[] = "VysMatchClient";
    VysTraceScope t(Name);
    *Client = nullptr;
    if (VysClientList.First == nullptr) {
        VysTxtTrc(Name, "No waiting Clients");
        return 1;
    }
    // The view reads the message texts directly, so the caller has to terminate them first, as
    // both message handlers do.
    server_view s = {A->DBaseName, A->Userid, A->ServerName, A->Account, A->Flags};
    service_request *fallback = nullptr;
    for (service_request *c = VysClientList.First; c != nullptr; c = c->Next) {
        if (c->SystemType[0] == 'L') {
            VysTxtTrc(Name, "client is for QuandelX");
            // The two kinds never mix: an 'L' client needs a server that announced the same,
            // non-empty database, and any other client needs a server that announced none.
            if (s.DBaseName[0] == '\0' || strcmp(c->DBaseName, s.DBaseName) != 0) continue;
            VysTxtTrc(Name, "DataBaseNames Match");
        } else {
            VysTxtTrc(Name, "client is for UNIX");
            if (s.DBaseName[0] != '\0') continue;
        }
        client_view cv = {c->DBaseName, c->SystemType, c->Userid, c->ServerName, c->Account, c->Protocol};
        int r = MatchRest(cv, s);
        if (r == PAIR_MATCH) {
            *Client = c;
            break;
        }
        // Only the first fallback is kept, so queue order decides among several. Take a server for
        // account "A1" and two waiting clients that compare accounts, the first without one and
        // the second with "A1". The first becomes the fallback, but the second matches exactly,
        // ends the loop and is chosen.
        if (r == PAIR_FALLBACK && fallback == nullptr) fallback = c;
    }
    if (*Client == nullptr && fallback != nullptr) {
        VysTxtTrc(Name, "Null account match");
        *Client = fallback;
    }
    if (*Client == nullptr) {
        VysTxtTrc(Name, "NO client match with waiting servers");
        return 1;
    }
    return Take(&VysClientList, *Client, Name);
}

// The same search from the other side, with the same results: 0 with *Server taken out and owned
// by the caller, 1 for no match, else the timer error.
int VysMatchServer(session_connect *Sc, service_request **Server)
{
    static const char Name[] = "VysMatchServer";
    VysTraceScope t(Name);
    *Server = nullptr;
    if (VysServerList.First == nullptr) {
        VysTxtTrc(Name, "No waiting servers");
        return 1;
    }
    client_view cv = {Sc->System, Sc->SystemType, Sc->Userid, Sc->ServerName, Sc->Account, Sc->Protocol};
    service_request *fallback = nullptr;
    for (service_request *s = VysServerList.First; s != nullptr; s = s->Next) {
        if (s->DBaseName[0] != '\0') {
            VysTxtTrc(Name, "server is QuandelX");
            // Here the kind of server is checked first: one with a database takes only 'L' clients
            // for that database, one without takes only clients of type '*'.
            if (Sc->SystemType[0] != 'L' || strcmp(Sc->System, s->DBaseName) != 0) {
                VysTxtTrcF(Name, "%s %s", Sc->System, s->DBaseName);
                VysTxtTrc(Name, "Database names do not match");
                continue;
            }
        } else {
            VysTxtTrc(Name, "server is UNIX");
            if (Sc->SystemType[0] != '*') {
                VysTxtTrc(Name, "client request is not for UNIX");
                continue;
            }
        }
        // For a waiting server ConnectFlags holds the flags of its announce, stored there by
        // VysQueueServer, so the case rules are those the server asked for.
        server_view sv = {s->DBaseName, s->Userid, s->ServerName, s->Account, s->ConnectFlags};
        int r = MatchRest(cv, sv);
        if (r == PAIR_MATCH) {
            *Server = s;
            break;
        }
        if (r == PAIR_FALLBACK && fallback == nullptr) fallback = s;
    }
    if (*Server == nullptr && fallback != nullptr) {
        VysTxtTrc(Name, "Null account match");
        *Server = fallback;
    }
    if (*Server == nullptr) {
        VysTxtTrc(Name, "NO server match with waiting Clients");
        return 1;
    }
    return Take(&VysServerList, *Server, Name);
}

int VysQueueClient(conn_blk *Cb, session_connect *Sc, int Channel, int EndPoint, service_request **Out)
{
    VysTraceScope t("VysQueueClient");
    *Out = nullptr;
    auto *e = static_cast<service_request *>(calloc(1, sizeof(service_request)));
    if (e == nullptr) {
        VysCreateLogEvent(VYS_ENOMEM, "VysQueueClient,malloc");
        return VYS_ENOMEM;
    }
    e->Type = HUB_SR_CLIENT;
    // A copy of the connection block, so the later reply or refusal works from the entry alone.
    e->ConEntry = *Cb;
    Copy(e->DBaseName, Sc->System);
    Copy(e->Userid, Sc->Userid);
    CutAtComma(e->Userid);   // no password rests in a queue entry
    Copy(e->Account, Sc->Account);
    CutAtComma(e->Account);
    Copy(e->ServerName, Sc->ServerName);
    Copy(e->ClientId, Sc->ClientId);
    Copy(e->Lineid, Sc->Lineid);
    e->SystemType[0] = Sc->SystemType[0];
    e->Protocol = Sc->Protocol;
    e->ConnectFlags = Sc->Flags;
    e->TransportChannel = Channel;
    e->EndPoint = EndPoint;
    // Minutes to seconds: 5 becomes 300.
    e->Timeout = Sc->Timeout * 60;
    // The timer is started before the entry is linked, so a failure here has only the memory to
    // give back. When it fires, VysClientComplete receives the entry and frees it.
    int rc = AddTimer(e->Timeout, VysClientComplete, e, &e->Timer);
    if (rc != VYS_OK) {
        free(e);
        VysCreateLogEvent(rc, "VysQueueClient,malloc");
        return rc;
    }
    VysQueue(&VysClientList, VysClientQ.Fifo, e);
    *Out = e;
    return VYS_OK;
}

int VysQueueServer(ipc_server_msg *A, service_request **Out)
{
    static const char Name[] = "VysQueueServer";
    VysTraceScope t(Name);
    *Out = nullptr;
    auto *e = static_cast<service_request *>(calloc(1, sizeof(service_request)));
    if (e == nullptr) {
        VysCreateLogEvent(VYS_ENOMEM, "VysQueueServer,malloc");
        return VYS_ENOMEM;
    }
    e->Type = HUB_SR_SERVER;
    // Serves as the server's process id: the replies are addressed to it and VysTidyServerQ probes
    // it with kill.
    e->ReturnKey = A->ReturnKey;
    e->ConnectFlags = A->Flags;
    VysIpcText(e->DBaseName, sizeof e->DBaseName, A->DBaseName);
    VysIpcText(e->Userid, sizeof e->Userid, A->Userid);
    VysIpcText(e->Account, sizeof e->Account, A->Account);
    VysIpcText(e->ServerName, sizeof e->ServerName, A->ServerName);
    if (A->Flags & IPC_SRV_SECONDS) {
        VysTxtTrc(Name, "Timeout in seconds");
        e->Timeout = A->Timeout;
    } else {
        VysTxtTrc(Name, "Timeout in minutes");
        // The minutes come from the queue: a count whose seconds an int cannot hold waits the longest it can.
        long long s = static_cast<long long>(A->Timeout) * 60;
        // 40,000,000 minutes are 2,400,000,000 seconds, more than the 2,147,483,647 of a 32-bit
        // int, so the entry gets INT_MAX. The product is formed in long long so that it cannot
        // overflow before the comparison.
        e->Timeout = s > INT_MAX ? INT_MAX : s < INT_MIN ? INT_MIN : static_cast<int>(s);
    }
    int rc = AddTimer(e->Timeout, VysServerComplete, e, &e->Timer);
    if (rc != VYS_OK) {
        free(e);
        VysCreateLogEvent(rc, "VysQueueServer,malloc");
        return rc;
    }
    VysQueue(&VysServerList, VysServerQ.Fifo, e);
    *Out = e;
    return VYS_OK;
}

// Hands a waiting client's call to the server that has just announced itself. C must already be
// taken off the queue. It is used up on every path, success or failure, so the caller must not
// touch it afterwards.
int VysReplyServer(ipc_server_msg *A, service_request *C)
{
    static const char Name[] = "VysReplyServer";
    VysTraceScope t(Name);
    pid_t pid = A->ReturnKey;
    int index = C->ConEntry.ResourceNumber;
    int rc = VYS_OK;
    // The Pid of the call's resource entry decides what follows: the announcing server itself, the
    // placeholder 1, or some other process that was started for the call but was overtaken by this
    // server.
    if (!ResourceAllocated(index)) {
        rc = VYS_ENOTFOUND;
    } else if (VysResources.Table[index].Pid == pid) {
        // The server's own FREE RESOURCE is the only release that comes for
        // this entry, so it takes no second reference.
        VysTxtTrc(Name, "server started by HUBD for this connection");
    } else if (VysResources.Table[index].Pid == 1) {
        VysTxtTrc(Name, "SERVER_NOSTART or fork failure for this connection");
        // 1 stands for "no server yet", set by VysServer or by VysTidyClientQ after a started
        // server died. The announcing server simply takes the entry over.
        VysResources.Table[index].Pid = pid;
    } else {
        VysTxtTrc(Name, "server NOT started by HUBD for this connection");
        int second = -1;
        // The other process keeps the old entry, so this server gets one of its own and each can
        // be released separately.
        rc = Vys2AllocResource(&second);
        if (rc == VYS_OK) {
            ResourceEntry &n = VysResources.Table[second];
            ResourceEntry &o = VysResources.Table[index];
            n.Pid = pid;
            n.SessId = o.SessId;
            // The session moves, it is not shared. When the other process dies later,
            // VysTidyClientQ finds 0 in its entry and does not log an end for a session that is
            // running elsewhere.
            o.SessId = 0;
            Copy(n.Lineid, C->Lineid);
            index = second;
        } else {
            SendNak(pid, rc);
            // Ends the call and frees C. The entry is already unlinked and has no timer, so those
            // steps do nothing here.
            VysClientComplete(C, rc, "");
            return rc;
        }
    }
    if (rc == VYS_OK)
        rc = SendAck(pid, &C->ConEntry, index, C->TransportChannel, C->EndPoint, C->ConnectFlags, C->ClientId,
                     C->Lineid);
    if (rc != VYS_OK) {
        // Reached for a missing resource entry as well as for a failed hand-over: the server gets
        // the code, the client's call is refused and the entry is freed.
        SendNak(pid, rc);
        if (ResourceAllocated(index) && VysResources.Table[index].SessId != 0)
            VysLogSessionMsgNum(368, VysResources.Table[index].SessId);
        C->ConEntry.ResourceNumber = index;   // the entry the call holds by now
        HubEndCall(C->TransportChannel, &C->ConEntry, HUB_CALL_REFUSED, rc);
        FreeEntry(C);
        return rc;
    }
    FreeEntry(C);
    return VYS_OK;
}

// Hands a new call to a server that was already waiting. S is freed on both paths. A failure does
// not end the call here, it is only returned to the caller.
int VysReplyClient(conn_blk *Cb, session_connect *Sc, service_request *S, int Channel, int EndPoint)
{
    VysTraceScope t("VysReplyClient");
    int rc = SendAck(S->ReturnKey, Cb, Cb->ResourceNumber, Channel, EndPoint, Sc->Flags, Sc->ClientId, Sc->Lineid);
    if (rc != VYS_OK) {
        SendNak(S->ReturnKey, rc);
        FreeEntry(S);
        return rc;
    }
    if (ResourceAllocated(Cb->ResourceNumber)) {
        ResourceEntry &r = VysResources.Table[Cb->ResourceNumber];
        // Set only once the ACK is on its way, so a failed hand-over leaves the entry as it was.
        r.Pid = S->ReturnKey;
        r.Lineid[0] = '\0';
        r.Lineidnum = 0;
    }
    FreeEntry(S);
    return VYS_OK;
}

void VysTimeoutServer(ipc_server_msg *A)
{
    VysTraceScope t("VysTimeoutServer");
    SendTimeout(A->ReturnKey);
}

// Timer callback for a waiting server, registered by VysQueueServer. It frees the entry, so no
// pointer to it may be kept.
int VysServerComplete(void *Service, int, const char *)
{
    VysTraceScope t("VysServerComplete");
    auto *e = static_cast<service_request *>(Service);
    VysDeQueue(&VysServerList, e);
    // Must come before the free below, as the address of the server is in the entry.
    SendTimeout(e->ReturnKey);
    char text[VYS_EVENT_LINE_LEN];
    snprintf(text, sizeof text,
             "VysServerComplete: Accept failed -\nDataBaseName %s; Userid %s; Account %s; Server %s; Timeout %ds;\n",
             e->DBaseName, e->Userid, e->Account, e->ServerName, e->Timeout);
    VysLogEvent(HubServName, VYS_ETIMEOUT, text);
    if (e->Timer != nullptr) CompleteTimer(e->Timer);   // fired: off the queue already
    e->Timer = nullptr;
    free(e);
    return VYS_OK;
}

// Ends a waiting client's call without a server: when its timer fires, when a server rejects it,
// or when VysReplyServer gets no second resource entry. The entry is freed. Text is used only for
// a reject and may be null.
int VysClientComplete(void *Service, int Reason, const char *Text)
{
    VysTraceScope t("VysClientComplete");
    auto *e = static_cast<service_request *>(Service);
    VysDeQueue(&VysClientList, e);
    if (e->Timer != nullptr) CompleteTimer(e->Timer);   // only a fired timer is left here
    e->Timer = nullptr;
    int index = e->ConEntry.ResourceNumber;
    // Read before HubEndCall, while the resource entry still belongs to this call. Without a
    // session nothing is written to a session log.
    int sess = ResourceAllocated(index) ? VysResources.Table[index].SessId : 0;
    if (Reason == VYS_ESERVERREJ) {
        if (sess != 0) {
            VysLogSessionMsgNum(363, sess);
            char line[VYS_EVENT_LINE_LEN];
            snprintf(line, sizeof line, "\t\t   %s\n", Text ? Text : "");
            VysLogSession(line, sess);
        }
    } else if (sess != 0) {
        VysLogSessionMsgNum(362, sess);
    }
    HubEndCall(e->TransportChannel, &e->ConEntry, HUB_CALL_REFUSED, Reason);
    free(e);
    return VYS_OK;
}

// Forgets the client waiting on Channel without ending the call or logging anything, unlike
// VysClientComplete. No entry for the channel is not an error.
void HubDropQueuedClient(int Channel)
{
    for (service_request *c = VysClientList.First; c != nullptr; c = c->Next) {
        if (c->TransportChannel != Channel) continue;
        VysDeQueue(&VysClientList, c);
        FreeEntry(c);
        // The loop cannot go on, since c has been freed and its Next may no longer be read. At
        // most one entry is dropped for each call.
        return;
    }
}

// ---- Queue handlers ----------------------------------------------------------------

int VysProcessServerMsg(ipc_msgs *Msg, int)
{
    VysTraceScope t("VysProcessServerMsg");
    ipc_server_msg &a = Msg->Server;
    // Texts from outside: terminated within their fields.
    a.DBaseName[50] = a.Userid[50] = a.Account[50] = a.ServerName[50] = '\0';
    service_request *c = nullptr;
    int rc = VysMatchClient(&a, &c);
    // 1 is the ordinary "nobody waits yet" and not an error, so it is handled before the real
    // failures.
    if (rc == 1) {
        // Time-out 0 means that the server does not want to wait, so it is answered at once and
        // never queued.
        if (a.Timeout == 0) {
            VysTimeoutServer(&a);
            return VYS_OK;
        }
        service_request *s = nullptr;
        rc = VysQueueServer(&a, &s);
        if (rc != VYS_OK) {
            VysCreateLogEvent(rc, "VysProcessIpcMsg,VysQueueServer");
            SendNak(a.ReturnKey, rc);
        }
        return rc;
    }
    if (rc != VYS_OK) {
        SendNak(a.ReturnKey, rc);
        return rc;
    }
    rc = VysReplyServer(&a, c);
    if (rc != VYS_OK) VysCreateLogEvent(rc, "VysProcessIpcMsg,VysReplyServer");
    return rc;
}

int VysProcessServerRej(ipc_msgs *Msg, int)
{
    VysTraceScope t("VysProcessServerRej");
    ipc_serverrej_msg &r = Msg->ServerRej;
    r.DBaseName[50] = r.Userid[50] = r.Account[50] = r.ServerName[50] = '\0';
    r.RejectText[40] = '\0';
    ipc_server_msg a;
    // Builds an announce from the reject so that the same search finds the client. Flags stays 0,
    // so user id, server name and account are compared with regard to case.
    memset(&a, 0, sizeof a);
    a.ReturnKey = r.ReturnKey;
    Copy(a.DBaseName, r.DBaseName);
    Copy(a.Userid, r.Userid);
    Copy(a.Account, r.Account);
    CutAtComma(a.Account);
    Copy(a.ServerName, r.ServerName);
    service_request *c = nullptr;
    int rc = VysMatchClient(&a, &c);
    ipc_serverrej_res_msg res;
    memset(&res, 0, sizeof res);
    res.MsgDest = r.ReturnKey;
    res.MsgType = IPC_SERVER_REJECT_RES;
    if (rc != VYS_OK) {
        char text[VYS_EVENT_LINE_LEN];
        snprintf(text, sizeof text,
                 "Server reject failed : %s -\nDataBaseName %s; Userid %s; Account %s; Server %s;\n", r.RejectText,
                 a.DBaseName, a.Userid, a.Account, a.ServerName);
        VysLogEvent(HubServName, r.ReturnKey, text);
        // The server gets a result message in either case. This code tells it that no waiting
        // client could be rejected, for instance because the client's own timer fired first.
        res.Reason = VYS_ETIMEOUT;
    } else {
        // VysClientComplete refuses the call, logs the reject text when there is a session, frees
        // c and returns 0.
        res.Reason = VysClientComplete(c, VYS_ESERVERREJ, r.RejectText);
    }
    SendIpc(&res, sizeof res);
    return VYS_OK;
}

int HubTrustServer(const ipc_msgs *Msg)
{
    char user[51];
    // The message is const here, so its user id is copied into a terminated buffer instead of
    // being terminated in place. HubSenderIsUser then compares the claimed user with the sender's
    // process.
    VysIpcText(user, sizeof user, Msg->Server.Userid);
    return HubSenderIsUser(Msg->Server.ReturnKey, user, "Server Announce");
}

int HubTrustServerRej(const ipc_msgs *Msg)
{
    char user[51];
    VysIpcText(user, sizeof user, Msg->ServerRej.Userid);
    return HubSenderIsUser(Msg->ServerRej.ReturnKey, user, "Server Reject");
}

// ---- Dead processes ------------------------------------------------------------------

void VysTidyClientQ(pid_t Pid, int SessNumber)
{
    static const char Name[] = "VysTidyClientQ";
    VysTraceScope t(Name);
    VysTxtTrc(Name, "Discard Old Messages");
    struct {
        long Type;
        char Data[8192];
    } buf;
    // The bound keeps the daemon from being held here for as long as new messages for this process
    // arrive. Interrupted calls count towards the 1000 too.
    for (int i = 0; i < 1000; ++i) {
        // A positive type makes msgrcv take only messages of that type, here those addressed to
        // the dead process. IPC_NOWAIT makes an empty queue end the loop with ENOMSG.
        ssize_t n = msgrcv(VysIpcQid, &buf, sizeof buf.Data, Pid, IPC_NOWAIT);
        if (n >= 0) {
            VysTxtTrc(Name, "Msg removed from Q");
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != ENOMSG) VysCreateLogEvent(VYS_ERECEIVE, "VysTidyClientQ,VysIpcRcvMsg");
        break;
    }
    for (service_request *c = VysClientList.First; c != nullptr; c = c->Next) {
        // Despite its name SessNumber is an index into the resource table. The session itself is
        // the SessId of that entry.
        if (c->ConEntry.ResourceNumber != SessNumber) continue;
        HubEvent(Pid, "Process died started for sessid %d", SessNumber);
        if (ResourceAllocated(SessNumber)) {
            // The client still waits, so its resource entry is kept and marked as having no
            // server. The next fitting announce then takes the entry over in VysReplyServer.
            VysResources.Table[SessNumber].Pid = 1;
            VysResources.Table[SessNumber].PendingDeath = 0;   // the next server is looked at afresh
        }
        return;
    }
    // From here on no client waits on the entry, so the dead process was its last user and the
    // entry can be released.
    if (!ResourceAllocated(SessNumber)) return;
    const int sess = VysResources.Table[SessNumber].SessId;
    if (sess != 0)
        VysLogSessionMsgNum(60, sess);
    else
        HubEvent(Pid, "Process with no session has died");
    VysTxtTrc(Name, "Free off resource");
    VysDeAllocResource(SessNumber);
}

void VysTidyServerQ()
{
    static const char Name[] = "VysTidyServerQ";
    VysTraceScope t(Name);
    if (VysServerList.First == nullptr) {
        VysTxtTrc(Name, "No Entries");
        return;
    }
    for (service_request *s = VysServerList.First, *next; s != nullptr; s = next) {
        // Fetched now because s may be freed below.
        next = s->Next;
        // Signal 0 delivers nothing and only tests whether the process exists. EPERM also proves
        // that it does, under another user, so only ESRCH counts as dead.
        if (kill(s->ReturnKey, 0) == 0 || errno == EPERM) {
            VysTxtTrcF(Name, "Server still alive PID = %d", static_cast<int>(s->ReturnKey));
            continue;
        }
        if (errno != ESRCH) {
            VysTxtTrc(Name, "Kill Failure");
            VysCreateLogEvent(VYS_EKILL, Name);
            continue;
        }
        char text[VYS_EVENT_LINE_LEN];
        snprintf(text, sizeof text,
                 "VysTidyServerQ: Accepting server process died-\nDataBaseName %s; Userid %s; Account %s; Server %s; "
                 "Timeout %ds;\n",
                 s->DBaseName, s->Userid, s->Account, s->ServerName, s->Timeout);
        VysLogEvent(HubServName, s->ReturnKey, text);
        VysTxtTrc(Name, "Server has died");
        if (Take(&VysServerList, s, Name) != VYS_OK) return;
        // Take has already stopped the timer and unlinked the entry, so a plain free is enough.
        free(s);
    }
}

void PrintClientServer(const char *Title, queue_head *Q)
{
    VysLogEvent(HubServName, 0, Title);
    FILE *fp = VysGetEventFp();
    if (fp == nullptr) return;
    fprintf(fp, "t/o,left  pid  Server\tuserid\taccount\tclientid\tlineid\tdbase\n");
    int n = 0;
    time_t now = HubNow();
    for (service_request *e = Q->First; e != nullptr; e = e->Next, ++n) {
        // Seconds until the timer is due, 0 for an entry without one. A timer that is overdue
        // shows as a negative number.
        int left = e->Timer != nullptr ? static_cast<int>(e->Timer->Time - now) : 0;
        char user[51], acc[51];
        // The passwords are cut from copies, so a dump shows none and leaves the entries
        // unchanged.
        Copy(user, e->Userid);
        CutAtComma(user);
        Copy(acc, e->Account);
        CutAtComma(acc);
        fprintf(fp, "%3d,%3d %6d %s,\t%s,\t%s,\t%s,\t%s,\t%s,\n", e->Timeout, left, static_cast<int>(e->ReturnKey),
                e->ServerName, user, acc, e->ClientId, e->Lineid, e->DBaseName);
    }
    fprintf(fp, "%d %ss waiting\n", n, Title);
    // The stream belongs to the event log, so it is flushed and not closed here.
    fflush(fp);
}

void HubResetQueues()
{
    for (queue_head *q : {&VysClientList, &VysServerList}) {
        // Starts again at First each time, so no pointer into a freed entry is needed. Nobody is
        // told: neither the servers nor the clients in the queues get a message.
        while (q->First != nullptr) {
            service_request *e = q->First;
            VysDeQueue(q, e);
            FreeEntry(e);
        }
    }
}

// ---- Sessions to a named server ----------------------------------------------------

int VysServer(conn_blk *Conn, session_connect *Sc, int Channel, int EndPoint)
{
    static const char Name[] = "VysServer";
    VysTraceScope t(Name);
    conn_blk *cb = Conn;
    service_request *s = nullptr;
    // A server that already waits is used at once. Only the result 1 leads on to queueing the
    // client and starting a server for it.
    int rc = VysMatchServer(Sc, &s);
    if (rc == VYS_OK) {
        rc = VysReplyClient(cb, Sc, s, Channel, EndPoint);
        if (rc != VYS_OK) VysCreateLogEvent(rc, "VysServer,VysReplyClient");
        return rc;
    }
    if (rc != 1) return rc;
    service_request *c = nullptr;
    rc = VysQueueClient(cb, Sc, Channel, EndPoint, &c);
    if (rc != VYS_OK) {
        VysCreateLogEvent(rc, "VysServer,VysQueueClient");
        return rc;
    }
    int index = cb->ResourceNumber;
    // Without a resource entry there is nowhere to record a started server, so the client just
    // waits for an announce or its time-out.
    if (!ResourceAllocated(index)) return VYS_OK;
    ResourceEntry &r = VysResources.Table[index];
    r.Pid = 1;   // no server of its own yet: the next fitting announce takes it
    // The client stays queued with Pid 1 and depends on a server that announces itself.
    if ((Sc->Flags & SERVER_NOSTART) || Sc->Timeout == 0) return VYS_OK;
    // Must be set before the start, as the number is handed to the new server.
    VysGenerateLineidnum(&r.Lineidnum);
    Copy(r.Lineid, Sc->Lineid);
    bool vorn = Sc->SystemType[0] == 'L';
    // The start writes the server's process id over the placeholder 1. When that server announces
    // itself, VysReplyServer recognises it by this id and keeps the single resource entry.
    rc = vorn ? VysStartVornServer(Sc, r.Lineidnum, r.TermType, cb->FileDesc, &r.Pid)
              : VysStartServer(Sc, r.Lineidnum, r.TermType, cb->FileDesc, &r.Pid);
    if (rc != VYS_OK) {
        VysCreateLogEvent(rc, vorn ? "VysServer,VysStartVornServer" : "VysServer,VysStartServer");
        // The client entry is not taken out of the queue here, so another server can still match
        // it until its timer fires.
        return rc;
    }
    return VYS_OK;
}
