// Sender checks of queue requests.
//
// The queue itself is open to root and the installation's group only; a
// process that holds the group can send any request. Within that, the
// kernel tells hubd who sent a message only through the queue's last
// sender (msg_lspid): read right after the receive while no other request
// waits, it is the message's sender (the confirmed sender). Replies that
// wait for their readers do not count: only hubd (and the forked copies of
// hubd, which are never taken for a sender) sends them. Then:
//   - a request that names a process (its return key, or the pid it is
//     about) is served only when that process is the confirmed sender;
//   - requests that only root may make, and a root process acting for
//     another user, need a confirmed sender that runs as root.
// Where the sender cannot be confirmed, a request that names a process is
// judged by that process as /proc shows it: one that names a user is served
// only for a running process whose real uid is that user's (or root's, see
// above); requests for root alone are refused, and their senders try again.
#include "hub_daemon.h"

#include <cerrno>
#include <climits>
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

hub_sender HubMsgSender = {.Known = 0, .Pid = 0};

namespace {

// Reads /proc/<pid>/<File> into Buf (terminated); the length, or -1.
ssize_t ReadProc(pid_t Pid, const char *File, char *Buf, size_t Size)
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
    return static_cast<ssize_t>(have);
}

// Real uid (and parent) from /proc/<pid>/status; Zombie: an ended process
// that is not yet reaped counts (its pid cannot be taken by another
// process yet).
int ProcStatus(pid_t Pid, uid_t *Uid, pid_t *Parent, bool Zombie)
{
    *Uid = static_cast<uid_t>(-1);
    if (Parent != nullptr) *Parent = 0;
    if (Pid <= 1) return -1;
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
    const char *pp = strstr(buf, "\nPPid:\t");
    long parent = 0;
    if (Parent != nullptr && pp != nullptr && sscanf(pp + 7, "%ld", &parent) == 1) *Parent = static_cast<pid_t>(parent);
    return 0;
}

// A copy of hubd that has not started another program (the child of a
// local process start): it sends on the queue as root, also messages that
// others take from it, so its being the last sender proves nothing.
bool HubdCopy(pid_t Pid, pid_t Parent)
{
    if (Parent != getpid()) return false;
    char self[PATH_MAX], other[PATH_MAX], path[64];
    ssize_t a = readlink("/proc/self/exe", self, sizeof self - 1);
    snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(Pid));
    ssize_t b = readlink(path, other, sizeof other - 1);
    if (a <= 0 || b <= 0) return true;   // cannot tell: not taken as proof
    self[a] = other[b] = '\0';
    return strcmp(self, other) == 0;
}

bool ConfirmedRoot()
{
    uid_t u;
    return HubMsgSender.Known && ProcStatus(HubMsgSender.Pid, &u, nullptr, true) == 0 && u == 0;
}

} // namespace

void HubNoteSender(int IpcQid)
{
    HubMsgSender = {.Known = 0, .Pid = 0};
    msqid_ds ds;
    memset(&ds, 0, sizeof ds);
    if (msgctl(IpcQid, IPC_STAT, &ds) != 0 || VysRequestWaits(IpcQid, ds.msg_qnum)) return;
    pid_t pid = ds.msg_lspid;
    uid_t uid;
    pid_t parent = 0;
    if (pid <= 1 || pid == getpid() || ProcStatus(pid, &uid, &parent, true) != 0 || HubdCopy(pid, parent)) return;
    HubMsgSender = {.Known = 1, .Pid = pid};
}

int HubProcUid(pid_t Pid, uid_t *Uid) { return ProcStatus(Pid, Uid, nullptr, false); }

int HubProcAlive(pid_t Pid)
{
    uid_t u;
    return HubProcUid(Pid, &u) == 0 ? 1 : 0;
}

int HubTrustAny(const ipc_msgs *) { return VYS_OK; }

int HubTrustNamed(const ipc_msgs *Msg, int SenderAt)
{
    if (SenderAt == 0) return VYS_OK;
    pid_t named;
    memcpy(&named, reinterpret_cast<const char *>(Msg) + SenderAt, sizeof named);
    // hubd sends itself nothing but its own signal messages.
    if (named == getpid()) {
        HubEvent(named, "Request type %d refused: it names hubd itself, see pid", Msg->Hdr.MsgType);
        return VYS_EUSERID;
    }
    if (!HubMsgSender.Known || named == HubMsgSender.Pid) return VYS_OK;
    HubEvent(named, "Request type %d refused: it names pid %d but was sent by %d, see pid", Msg->Hdr.MsgType,
             static_cast<int>(named), static_cast<int>(HubMsgSender.Pid));
    return VYS_EUSERID;
}

int HubTrustRoot(const ipc_msgs *Msg)
{
    if (ConfirmedRoot()) return VYS_OK;
    HubEvent(HubMsgSender.Known ? HubMsgSender.Pid : 0, "Request type %d refused: sender not confirmed as root, see pid",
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
    char user[51];
    snprintf(user, sizeof user, "%.50s", User);
    user[VysSplitUserPw(user).UserLength] = '\0';
    passwd pw, *res = nullptr;
    char pwbuf[4096];
    bool found = getpwnam_r(user, &pw, pwbuf, sizeof pwbuf, &res) == 0 && res != nullptr;
    if (found && res->pw_uid == uid) return VYS_OK;
    // Root acts for another user only when the kernel confirms it sent this.
    if (uid == 0 && ConfirmedRoot() && HubMsgSender.Pid == Pid) return VYS_OK;
    HubEvent(Pid, uid == 0 ? "%s refused: a root process for user %s, sender not confirmed, see pid"
                           : "%s refused: sender is not user %s, see pid",
             What, user);
    return VYS_EUSERID;
}

int HubTrustClient(const ipc_msgs *Msg)
{
    const ipc_client_msg &m = Msg->Client;
    char user[51];
    VysIpcText(user, sizeof user, m.ThisUserid);
    int rc = HubSenderIsUser(m.ReturnKey, user, "Client Announce");
    if (rc != VYS_OK) return rc;
    // A relayed announce comes from rewire, which runs as root.
    if ((m.Flags & VYS_CF_RELAYED) && !ConfirmedRoot()) {
        HubEvent(m.ReturnKey, "Client Announce refused: relayed announce, sender not confirmed as root, see pid");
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
// group: the login leads that group, and its parent must be the owner; the
// message comes from one of the two.
int HubTrustRegGid(const ipc_msgs *Msg)
{
    const ipc_reg_gid &m = Msg->RegGid;
    // Where the kernel tells the sender, it is the owner or that login.
    if (HubMsgSender.Known && HubMsgSender.Pid != m.Pid && HubMsgSender.Pid != m.GroupId) {
        HubEvent(m.Pid, "Request type %d refused: sent by %d, neither the owner nor its login, see pid",
                 Msg->Hdr.MsgType, static_cast<int>(HubMsgSender.Pid));
        return VYS_EUSERID;
    }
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
