// START LOCAL PROCESS: a local program asks hubd for a terminal session to
// a destination with a terminal server on this host's end of it. hubd makes
// the session entry and forks; the child checks the user, classifies the
// database, connects, answers the requester and becomes the terminal server.
#include "hub_slp.h"

#include "hub_daemon.h"
#include "hub_net.h"
#include "hub_pass.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_session.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"

namespace {

enum { SCRATCH = 1, CUD_ROOM = 80, CONNECT_TIMEOUT = 1 };

// A message from hubd goes through its non-blocking send; the child has no
// timers to retry with, so it waits while the queue is full.
void Send(void *Msg, int Size)
{
    if (getpid() == HubPid) {
        SendIpc(Msg, Size);
        return;
    }
    if (static_cast<ipc_msg *>(Msg)->MsgDest == HubPid) return;   // hubd is sent no replies
    int rc = VysIpcSndMsg(VysIpcQid, Msg, Size);
    if (rc != VYS_OK) HubEvent(rc, "VysStartLocalChild: message to hubd's queue not sent");
}

// The child gives its session entry back at once rather than leave it to
// housekeeping: hubd frees it for the pid it recorded, which is this one.
void FreeEntry(int Index)
{
    ipc_free_msg m;
    memset(&m, 0, sizeof m);
    m.MsgDest = VYS_IPC_TO_HUBD;
    m.MsgType = IPC_FREE_RESOURCE;
    m.MsgResourceNumber = Index;
    m.Pid = getpid();
    Send(&m, sizeof m);
}

// hubd's endpoints (listening, incoming channels, hand-overs) are all
// sockets. The child lets go of its copies at once: its connect may take a
// minute, and a connection that hubd ends meanwhile must end for the peer.
void DropHubdSockets()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = atoi(e->d_name);
        struct stat st;
        if (fd > 2 && fd != own && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) close(fd);
    }
    closedir(d);
}

// A route-file field as text.
template <size_t N> void FieldText(char *Out, const uchar (&Field)[N])
{
    size_t n = strnlen(reinterpret_cast<const char *>(Field), N);
    memcpy(Out, Field, n);
    Out[n] = '\0';
}

// Checks the user of the request into User (51 bytes, no password part):
// 0, or 11014.
int CheckUser(const ipc_start_quan *Msg, char *User)
{
    static const char Name[] = "VysStartLocalChild";
    char userid[51], cut[51];
    VysIpcText(userid, sizeof userid, Msg->Userid);
    User[0] = '\0';
    if (userid[0] == '\0') {
        char own[51];
        VysIpcText(own, sizeof own, Msg->ThisUserid);
        if (own[0] == '\0' || HubSenderIsUser(Msg->ReturnKey, own, "Start Local Process") != VYS_OK)
            return VYS_EUSERID;
        memcpy(User, own, sizeof own);
        return VYS_OK;
    }
    const vys_userpw split = VysSplitUserPw(userid);
    (void)VysUserPart(userid, User, sizeof userid);
    // A user who does not exist is checked like one who does; a refusal
    // comes after the same delay as one from the network (this is the
    // request's own child, not hubd's loop).
    int known = 1;
    if (!split.HasPassword || HubCheckLogin(User, split.Password, nullptr, &known) != VYS_OK) {
        if (!known)
            HubEvent(VYS_EUSERID, "%s: user %s is not known", Name, VysSecretCut(userid, cut, sizeof cut));
        else
            HubEvent(VYS_EUSERID, "%s: password of %s not accepted", Name, User);
        sleep(HUB_PASS_DELAY);
        return VYS_EUSERID;
    }
    return VYS_OK;
}

} // namespace

void VysGenClientId(char *Out, size_t Size, const char *ThisSystem, const char *User)
{
    char id[104];
    snprintf(id, sizeof id, "%s*%s", ThisSystem, User);
    id[50] = '\0';   // the field's 50 characters
    snprintf(Out, Size, "%s", id);
}

void VysUpdateSessionMsg(session_connect *Sc, const quandel_descriptor *Q)
{
    memcpy(&Sc->Quandel, Q, sizeof Sc->Quandel);
}

void VysSendSLPAck(pid_t ReturnKey, int Code)
{
    VysTraceScope t("VysSendSLPAck");
    ipc_start_quan_ack ack;
    memset(&ack, 0, sizeof ack);
    ack.MsgDest = ReturnKey;
    ack.MsgType = IPC_START_LOCAL_ACK;
    ack.ErrCode = Code;
    Send(&ack, sizeof ack);
}

void VysExitChild(pid_t ReturnKey, int Index, int Code)
{
    VysEETrc("VysExitChild", VYS_ENTRY);
    VysSendSLPAck(ReturnKey, Code);
    if (Code != VYS_OK) {
        VysCreateLogEvent(Code, "VysExitChild");
        FreeEntry(Index);
    }
    VysEETrc("VysExitChild", VYS_EXIT);
    _exit(1);
}

int VysBexConnect(host_descriptor *Dest, host_descriptor *Local, conn_blk *Cb)
{
    static const char Name[] = "VysBexConnect";
    VysTraceScope t(Name);
    VysInitTransProvider(SCRATCH, Dest->SwType, Dest->HwType);
    VysModifySupport(Dest, HwFuncs);
    int fd = -1, tsdu = 0, service = 0;
    int rc = VysBexTransportConnect(Dest, Local, Cb->Tp, Cb->Hw->GetAddr, &fd, &tsdu, &service);
    if (rc != VYS_OK) return rc;
    Cb->FileDesc = fd;
    Cb->TsduSize = tsdu;
    Cb->ServiceType = service;
    return VYS_OK;
}

int MakeZDXTConnectHD(const char *Dest, const char *User, int Index, int *Mode)
{
    static const char Name[] = "MakeZDXTConnectHD";
    VysTraceScope t(Name);
    *Mode = 1;
    if (!ResourceAllocated(Index)) return VYS_ENOPROCESS;
    const ResourceEntry &r = VysResources.Table[Index];

    char system[51], thissys[51] = "";
    snprintf(system, sizeof system, "%s", Dest);
    host_descriptor dest, local;
    memset(&dest, 0, sizeof dest);
    memset(&local, 0, sizeof local);
    ROUTE_FILE_TYPE type = DEntry;
    int unum = 0;
    int lookup = VysGetConnectInfo(system, &dest, &type, &unum, &local, thissys);
    if (lookup != VYS_OK && lookup != VYS_EBEXROUTE) return lookup;
    if (dest.SwType < 0 || dest.SwType > MaxTpProviders || dest.HwType < 0 || dest.HwType > MaxHwProviders) {
        VysTxtTrcF(Name, "route names provider %d/%d", dest.SwType, dest.HwType);
        return VYS_EBADVALUE;
    }

    ipc_client_msg s;
    memset(&s, 0, sizeof s);
    s.Class = IPC_CLASS_TERMINAL;
    s.Timeout = CONNECT_TIMEOUT;
    s.Flags = 0;
    s.ResourceNumber = Index;
    (void)VysIpcPut(s.System, Dest);
    (void)VysIpcPut(s.Lineid, r.Lineid);
    (void)VysIpcPut(s.ThisUserid, User);
    char clientid[51];
    VysGenClientId(clientid, sizeof clientid, thissys, User);
    (void)VysIpcPut(s.ClientId, clientid);
    VysLogOutSessConnect(&s, r.SessId);

    conn_blk *cb = &ConTable[SCRATCH];
    cb->FileDesc = -1;
    cb->ResourceNumber = Index;
    cb->Status = VYS_ST_OPEN;
    cb->RcvMoreData = 0;
    memset(&cb->DiscInfo, 0, sizeof cb->DiscInfo);
    if (lookup == VYS_EBEXROUTE) {
        *Mode = 2;
        int rc = VysBexConnect(&dest, &local, cb);
        if (rc != VYS_OK) cb->FileDesc = -1;
        return rc;
    }
    VysInitTransProvider(SCRATCH, dest.SwType, dest.HwType);
    // As the library's connect: the called host is named on the wire only
    // for a database on it; otherwise its own name stays empty.
    if (type == QEntry)
        (void)VysIpcPut(s.System, system);
    else
        s.System[0] = '\0';
    return VysAttemptConnection(cb, &s, SCRATCH, &local, &dest, 1);
}

void VysStartLocalChild(const ipc_start_quan *Msg, int Index)
{
    static const char Name[] = "VysStartLocalChild";
    VysEETrc(Name, VYS_ENTRY);
    pid_t requester = Msg->ReturnKey;
    DropHubdSockets();
    char user[51];
    int rc = CheckUser(Msg, user);
    if (rc != VYS_OK) VysExitChild(requester, Index, VYS_EUSERID);

    char dbase[51], dest[51], account[51], arg[81];
    VysIpcText(dbase, sizeof dbase, Msg->Dbase);
    VysIpcText(dest, sizeof dest, Msg->Dest);
    VysIpcText(account, sizeof account, Msg->Account);
    VysIpcText(arg, sizeof arg, Msg->Arg);

    static session_connect sc;
    memset(&sc, 0, sizeof sc);
    quandel_descriptor q;
    memset(&q, 0, sizeof q);
    rc = Vys2GetIncomingSysInfo(dbase, sc.SystemType, &q);
    if (rc != VYS_OK) VysExitChild(requester, Index, rc);

    int mode = 1;
    rc = MakeZDXTConnectHD(dest, user, Index, &mode);
    if (rc != VYS_OK) VysExitChild(requester, Index, rc);
    conn_blk *cb = &ConTable[SCRATCH];

    snprintf(sc.System, sizeof sc.System, "%s", dbase);
    snprintf(sc.Account, sizeof sc.Account, "%s", account);
    snprintf(sc.Lineid, sizeof sc.Lineid, "%s", VysResources.Table[Index].Lineid);
    sc.Class = IPC_CLASS_TERMINAL;
    if (sc.SystemType[0] == 'L') {
        VysUpdateSessionMsg(&sc, &q);
        snprintf(sc.Userid, sizeof sc.Userid, "%s", user);
    }

    VysSendSLPAck(requester, VYS_OK);
    rc = VysStartTerminalServer(&sc, cb, mode, arg);
    // Only a failure comes back. The requester was told of success already,
    // so the session must not stay half open: it is ended towards the peer
    // with the failure as diagnostic and its entry is given back.
    if (cb->FileDesc >= 0) (void)VysDisconnectDiag(cb, rc, 0);
    FreeEntry(Index);
    HubEvent(rc, "%s: terminal server not started, outgoing session %s to %s torn down", Name, sc.Lineid, dest);
    VysEETrc(Name, VYS_EXIT);
    _exit(2);
}

int VysStartLocalProcess(ipc_msgs *Msg, int)
{
    static const char Name[] = "VysStartLocalProcess";
    VysTraceScope t(Name);
    const ipc_start_quan &m = Msg->StartQuan;
    char dest[51], serial[16];
    VysIpcText(dest, sizeof dest, m.Dest);
    VysGetSysSerial(serial);

    int index = -1;
    int rc = VysAllocResource(&index);
    if (rc != VYS_OK) {
        HubEvent(rc, "%s,VysAllocResource", Name);
        VysSendSLPAck(m.ReturnKey, rc);
        return VYS_OK;
    }
    ResourceEntry &r = VysResources.Table[index];
    char line[80];
    snprintf(line, sizeof line, "UNET-%s-%s", serial, dest);
    snprintf(r.Lineid, sizeof r.Lineid, "%.50s", line);
    VysGenerateLineidnum(&r.Lineidnum);

    pid_t pid = VysFork();
    if (pid < 0) {
        VysDeAllocResource(index);
        VysSendSLPAck(m.ReturnKey, VYS_ENOPROCESS);
        VysCreateLogEvent(VYS_ENOPROCESS, Name);
        return VYS_OK;
    }
    if (pid == 0) VysStartLocalChild(&m, index);
    r.Pid = pid;
    r.GroupId = 0;
    r.TermServer = 1;   // a termhost, unless the route makes it a character server
    VysLogNetLogonSess(r.Lineid, r.SessId);
    VysEnableTimer();
    return VYS_OK;
}

int HubTrustStartLocal(const ipc_msgs *Msg)
{
    const ipc_start_quan &m = Msg->StartQuan;
    char user[51];
    VysIpcText(user, sizeof user, m.ThisUserid);
    return HubSenderIsUser(m.ReturnKey, user, "Start Local Process");
}
