// The registrations of a terminal session, sent to hubd from the calling
// process through the library (inside a test host), and a wait until hubd
// has taken everything sent before.
#pragma once

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "vys_ipc.h"
#include "vys_utils.h"

namespace vys_fixture {

// A question hubd answers after the messages sent before it.
inline void HubSync()
{
    char name[51];
    (void)VysGetThisSysName(name);
}

// REGISTER GROUPID with this process as the session's owner.
inline void SendRegGid(int Resource, pid_t Group)
{
    ipc_reg_gid g;
    memset(&g, 0, sizeof g);
    g.MsgType = IPC_REGISTER_GROUPID;
    g.MsgResourceRef = Resource;
    g.GroupId = Group;
    (void)VysHubdRequest(&g, sizeof g, nullptr);
}

// REGISTER TERMINAL CONTROL PID for this process.
inline void SendRegTermCtl(int Lineidnum)
{
    ipc_alloc_term_msg a;
    memset(&a, 0, sizeof a);
    a.MsgType = IPC_REGISTER_TERMCTL;
    a.Lineidnum = Lineidnum;
    (void)VysHubdRequest(&a, sizeof a, nullptr);
}

// DEREGISTER TERMINAL CONTROL PID from this process.
inline void SendDeregTermCtl(int Resource)
{
    ipc_dereg_pid_msg r;
    memset(&r, 0, sizeof r);
    r.MsgType = IPC_DEREGISTER_TERMCTL;
    r.ResourceNumber = Resource;
    (void)VysHubdRequest(&r, sizeof r, nullptr);
}

// REGISTER LINEID from this process: the session number, or -1.
inline int RegisterLineid(const char *Lineid)
{
    ipc_msgs m;
    memset(&m, 0, sizeof m);
    m.RegLineid.MsgType = IPC_REGISTER_LINEID;
    snprintf(m.RegLineid.Lineid, sizeof m.RegLineid.Lineid, "%s", Lineid);
    // hubd takes it only from a sender it confirms as root: tried again when refused so.
    int rc = VysHubdRequestConfirmed(&m, sizeof m.RegLineid, &m, [](const ipc_msgs *A) {
        return A->Hdr.MsgType == IPC_REGISTER_LINEID_NAK && A->RegLineidAck.Reason == 11014;
    });
    if (rc != 0 || m.Hdr.MsgType != IPC_REGISTER_LINEID_ACK) return -1;
    return m.RegLineidAck.ResourceNumber;
}

// GET LINEIDNUM for a group: the answer's RetCode, the number into *Number.
inline int GetLineidnum(pid_t Group, int *Number)
{
    ipc_msgs q;
    memset(&q, 0, sizeof q);
    q.GetLineidnum.MsgType = IPC_GET_LINEIDNUM;
    q.GetLineidnum.GroupId = Group;
    *Number = 0;
    if (VysHubdRequest(&q, sizeof q.GetLineidnum, &q) != 0) return -1;
    *Number = q.GetLineidnumAck.Lineidnum;
    return q.GetLineidnumAck.RetCode;
}

// The login of session Resource, owned by this process: a child that leads
// a session of its own is registered as its group, registers itself as the
// session's terminal-control process and ends. The child's pid once it
// ended so, or -1.
inline pid_t RegisterDyingTermCtl(int Resource)
{
    int ready[2], go[2];
    if (pipe(ready) != 0) return -1;
    if (pipe(go) != 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    pid_t c = fork();
    if (c == 0) {
        setsid();
        char b = 'r';
        if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) _exit(1);
        int number = 0;
        if (GetLineidnum(getpid(), &number) != 0) _exit(1);
        SendRegTermCtl(number);
        HubSync();
        _exit(0);
    }
    char b = 0;
    bool ok = c > 0 && read(ready[0], &b, 1) == 1;
    if (ok) {
        SendRegGid(Resource, c);
        HubSync();
        ok = write(go[1], "g", 1) == 1;
    }
    int st = 0;
    if (c > 0) waitpid(c, &st, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    return ok && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? c : -1;
}

} // namespace vys_fixture
