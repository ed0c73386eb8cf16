// Sender checks of queue requests.
//
// The queue itself is open to root and the installation's group only. On
// top of that a request that names a process is judged by that process as
// /proc shows it: a request that names a user is served only for a running
// process whose real uid is 0 or that user's; administrative requests only
// for uid 0; relayed announces (flag 0x10) only for uid 0.
#include "hub_daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/msg.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_fd.h"
#include "vys_sconnect.h"
#include "vys_trace.h"

// /proc/<pid>/<File> into Buf (terminated): its length, or -1.
static int ReadProc(pid_t Pid, const char *File, char *Buf, size_t Size)
{
    if (Pid <= 1) return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(Pid), File);
    int raw;
    do {
        raw = open(path, O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    unique_fd fd(raw);
    if (!fd) return -1;
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd.get(), Buf + have, Size - 1 - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have == Size - 1) break;
    }
    Buf[have] = '\0';
    return static_cast<int>(have);
}

// Real uid from /proc/<pid>/status; Zombie: an ended process that is not
// yet reaped counts (its pid cannot be taken by another process yet).
static int ProcUid(pid_t Pid, uid_t *Uid, bool Zombie)
{
    *Uid = static_cast<uid_t>(-1);
    char buf[4096];
    if (ReadProc(Pid, "status", buf, sizeof buf) < 0) return -1;
    // A process that has ended but is not yet reaped is gone for hubd.
    const char *st = strstr(buf, "\nState:\t");
    if (st != nullptr && !Zombie && (st[8] == 'Z' || st[8] == 'X')) return -1;
    const char *u = strstr(buf, "\nUid:\t");
    if (u == nullptr) return -1;
    unsigned long real = 0;
    if (sscanf(u + 6, "%lu", &real) != 1) return -1;
    *Uid = static_cast<uid_t>(real);
    return 0;
}

int HubProcUid(pid_t Pid, uid_t *Uid) { return ProcUid(Pid, Uid, false); }

int HubProcAlive(pid_t Pid)
{
    uid_t u;
    return HubProcUid(Pid, &u) == 0 ? 1 : 0;
}

int HubTrustAny(const ipc_msgs *) { return VYS_OK; }

static int RootPid(pid_t Pid)
{
    uid_t u;
    return HubProcUid(Pid, &u) == 0 && u == 0;
}

int HubTrustRootReq(const ipc_msgs *Msg)
{
    if (RootPid(Msg->Req.ReturnKey)) return VYS_OK;
    HubEvent(Msg->Req.ReturnKey, "Request type %d refused: sender is not root, see pid", Msg->Hdr.MsgType);
    return VYS_EUSERID;
}

// The message carries no process id. The queue's last sender is taken for
// its sender only when nothing else can have been sent since (the queue is
// empty and the last sender is not hubd itself) and it is still there to be
// looked at. Otherwise it is refused.
int HubTrustRootUnnamed(const ipc_msgs *Msg)
{
    msqid_ds ds;
    memset(&ds, 0, sizeof ds);
    uid_t u;
    if (msgctl(VysIpcQid, IPC_STAT, &ds) == 0 && ds.msg_qnum == 0 && ds.msg_lspid != getpid() &&
        ProcUid(ds.msg_lspid, &u, true) == 0 && u == 0)
        return VYS_OK;
    HubEvent(static_cast<int>(ds.msg_lspid), "Request type %d refused: sender not known to be root, see pid",
             Msg->Hdr.MsgType);
    return VYS_EUSERID;
}

int HubSenderIsUser(pid_t Pid, const char *User, const char *What)
{
    uid_t uid;
    if (HubProcUid(Pid, &uid) != 0) {
        HubEvent(Pid, "%s refused: no such process, see pid", What);
        return VYS_EUSERID;
    }
    if (uid == 0) return VYS_OK;
    passwd pw, *res = nullptr;
    char pwbuf[4096];
    if (getpwnam_r(User, &pw, pwbuf, sizeof pwbuf, &res) != 0 || res == nullptr || res->pw_uid != uid) {
        HubEvent(Pid, "%s refused: sender is not user %.50s, see pid", What, User);
        return VYS_EUSERID;
    }
    return VYS_OK;
}

int HubTrustClient(const ipc_msgs *Msg)
{
    const ipc_client_msg &m = Msg->Client;
    char user[51];
    VysIpcText(user, sizeof user, m.ThisUserid);
    int rc = HubSenderIsUser(m.ReturnKey, user, "Client Announce");
    if (rc != VYS_OK) return rc;
    // A relayed announce comes from rewire, which runs as root.
    uid_t uid;
    if ((m.Flags & VYS_CF_RELAYED) && (HubProcUid(m.ReturnKey, &uid) != 0 || uid != 0)) {
        HubEvent(m.ReturnKey, "Client Announce refused: relayed announce from a user, see pid");
        return VYS_EUSERID;
    }
    // A repeated announce names its session: it must be allocated and the sender's.
    if (m.ResourceNumber != -1) {
        if (!ResourceAllocated(m.ResourceNumber) || VysResources.Table[m.ResourceNumber].Pid != m.ReturnKey) {
            HubEvent(m.ReturnKey, "Client Announce refused: session %d is not the sender's, see pid",
                     m.ResourceNumber);
            return VYS_EUSERID;
        }
    }
    return VYS_OK;
}

// ---- Terminal sessions ---------------------------------------------------------------

int HubProcStat(pid_t Pid, hub_proc_stat *St)
{
    char buf[1024];
    if (ReadProc(Pid, "stat", buf, sizeof buf) <= 0) return -1;
    // "pid (comm) state ppid pgrp session ...": comm may hold anything, so
    // the fields start after its last ')'.
    const char *close = strrchr(buf, ')');
    if (close == nullptr) return -1;
    char state = 0;
    int ppid = 0, pgrp = 0, sid = 0;
    if (sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4) return -1;
    if (state == 'Z' || state == 'X') return -1;
    *St = {.State = state, .Parent = ppid, .Group = pgrp, .Session = sid};
    return 0;
}

int HubProcParent(pid_t Pid, pid_t *Parent)
{
    hub_proc_stat st;
    if (HubProcStat(Pid, &st) != 0) return -1;
    *Parent = st.Parent;
    return 0;
}

int HubProcSession(pid_t Pid, pid_t *Session)
{
    hub_proc_stat st;
    if (HubProcStat(Pid, &st) != 0) return -1;
    *Session = st.Session;
    return 0;
}

int HubIsOwnTermhost(pid_t Pid)
{
    pid_t parent = 0;
    if (HubProcParent(Pid, &parent) != 0 || parent != getpid()) return 0;
    char comm[32];
    if (ReadProc(Pid, "comm", comm, sizeof comm) <= 0) return 0;
    comm[strcspn(comm, "\n")] = '\0';
    return strcmp(comm, "TERMHOST") == 0 ? 1 : 0;
}

// REGISTER GROUPID names the owner (the terminal server) and its login's
// group: the login leads that group, and its parent must be the owner.
int HubTrustRegGid(const ipc_msgs *Msg)
{
    const ipc_reg_gid &m = Msg->RegGid;
    pid_t parent = 0;
    if (m.GroupId > 1 && m.Pid > 1 && HubProcParent(m.GroupId, &parent) == 0 && parent == m.Pid) return VYS_OK;
    HubEvent(m.Pid, "HdRegisterGid: group %d is no login of this server, see pid", m.GroupId);
    return VYS_EUSERID;
}

// The terminal-control process runs inside the session's login.
int HubTrustRegTermCtl(const ipc_msgs *Msg)
{
    const ipc_alloc_term_msg &m = Msg->AllocTerm;
    if (m.Lineidnum == 0) return VYS_OK;
    for (int i = VysResources.AllocHead, n = 0; i != -1 && n < VysResources.Count;
         i = VysResources.Table[i].Next, ++n) {
        const ResourceEntry &e = VysResources.Table[i];
        if (e.Lineidnum != m.Lineidnum) continue;
        pid_t sid = 0;
        if (e.LoginPid > 1 && HubProcSession(m.ReturnKey, &sid) == 0 && sid == e.LoginPid) return VYS_OK;
        HubEvent(m.ReturnKey, "RegTerminalPid: sender is not in the login of LINEIDNUM = %d, see pid", m.Lineidnum);
        return VYS_EUSERID;
    }
    return VYS_OK;   // no such session: the handler logs it
}

// Only the registered process or the session's owner, root included.
int HubTrustDeregTermCtl(const ipc_msgs *Msg)
{
    const ipc_dereg_pid_msg &m = Msg->DeregPid;
    if (!ResourceAllocated(m.ResourceNumber)) return VYS_OK;   // the handler logs it
    const ResourceEntry &e = VysResources.Table[m.ResourceNumber];
    if (m.ReturnKey > 1 && (m.ReturnKey == e.TermPid || m.ReturnKey == e.Pid) && HubProcAlive(m.ReturnKey))
        return VYS_OK;
    HubEvent(m.ReturnKey, "DeRegTerminalPid: sender is not the session's, Resource = %d, see pid", m.ResourceNumber);
    return VYS_EUSERID;
}
