// The main loop over hubd's own queue: drain, garbage-collect, wait; the
// sender that never blocks and its recovery of a full queue; the version check.
#include "hub_daemon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/msg.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_event.h"
#include "vys_trace.h"

volatile sig_atomic_t ProcessTimer = 0;
volatile sig_atomic_t PollPending = 0;
int IpcQNotEmptyCount = 0;

namespace {

// A message that did not fit into the full queue, re-sent after 2 seconds.
struct recover_rec {
    void *Msg;
    int Size;
    timer_request Timer;
};

int CmpltnRecoverIpcQ(void *Service, int, const char *)
{
    auto *rec = static_cast<recover_rec *>(Service);
    SendIpc(rec->Msg, rec->Size);   // may queue a new record when still full
    free(rec->Msg);
    free(rec);
    return VYS_OK;
}

void RecoverIpcQ(const void *Msg, int Size)
{
    const auto *h = static_cast<const ipc_msg *>(Msg);
    HubEvent(0, "%s:To %ld type = %d size = %d", "RecoverIpcQ", h->MsgDest, h->MsgType, Size);
    VysTxtTrcF("RecoverIpcQ", "To %ld type = %d size = %d", h->MsgDest, h->MsgType, Size);
    void *copy = malloc(static_cast<size_t>(Size));
    auto *rec = static_cast<recover_rec *>(calloc(1, sizeof(recover_rec)));
    if (copy == nullptr || rec == nullptr) {
        HubEvent(errno, "malloc failed");
        VysWrapUpSessionManager(0);
    }
    memcpy(copy, Msg, static_cast<size_t>(Size));
    rec->Msg = copy;
    rec->Size = Size;
    rec->Timer.Service = rec;
    rec->Timer.Timeout = 2;
    rec->Timer.CompletionRoutine = CmpltnRecoverIpcQ;
    HubTQueue(&rec->Timer);
}

// Runs the work that a full queue or an interrupted wait left pending.
void RunPending(const char *From)
{
    if (ProcessTimer) {
        ProcessTimer = 0;
        HubEvent(0, "Failed to send TIMER IPC msg");
        HubEvent(0, "ProcessTimerEvent from %s", From);
        VysProcessTimerEvent();
    }
    if (PollPending) {
        PollPending = 0;
        int rc = HubPollEvent();
        if (rc != 0) HubEvent(rc, "%s", From);
    }
}

void CheckWrapUp()
{
    if (HubWrapUpSignal != 0) VysWrapUpSessionManager(HubWrapUpSignal);
}

// A failed receive: the version check, else the end of hubd.
int ReceiveFailed(int Rc, ipc_msgs *Buffer, const char *What)
{
    CheckWrapUp();
    if (Rc == VYS_EIPCVERSION) {
        IncompatIpc(Buffer);
        return VYS_OK;
    }
    HubEvent(Rc, "%s", What);
    VysWrapUpSessionManager(0);
}

void Dispatch(ipc_msgs *Buffer, int Length)
{
    int rc = VysProcessIpcMsg(Buffer, Length);
    if (rc != 0) HubEvent(rc, "ProcessIpc");
    CheckWrapUp();
    RunPending("ProcessIpc");
}

// The blocking wait. An interrupted wait is repeated unless work is pending:
// then 0 comes back with *Length 0 and nothing received.
int WaitMsg(ipc_msgs *Buffer, int *Length)
{
    *Length = 0;
    ipc_msgs in;
    ssize_t n;
    for (;;) {
        n = msgrcv(VysIpcQid, &in, sizeof in - sizeof(long), VYS_IPC_TO_HUBD, MSG_NOERROR);
        if (n >= 0) break;
        if (errno != EINTR) {
            VysSSTrc("ProcessIpc", "Msgrcv() error on IPC Message Queue");
            return VYS_EMSGRCV;
        }
        if (ProcessTimer || PollPending || HubWrapUpSignal) return VYS_OK;
    }
    size_t whole = static_cast<size_t>(n) + sizeof(long);
    memset(Buffer, 0, sizeof *Buffer);
    memcpy(Buffer, &in, whole);
    *Length = static_cast<int>(whole);
    return Buffer->Hdr.MsgVersion == VYS_IPC_VERSION ? VYS_OK : VYS_EIPCVERSION;
}

sigset_t PollSet()
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGIO);
    return s;
}

} // namespace

void SendIpc(void *Msg, int Size)
{
    auto *h = static_cast<ipc_msg *>(Msg);
    h->MsgVersion = VYS_IPC_VERSION;
    bool own = h->MsgType == IPC_POLL_SIGNAL || h->MsgType == IPC_TIMER_SIGNAL;
    if (h->MsgDest <= 0 || (h->MsgDest == VYS_IPC_TO_HUBD && !own) || Size < static_cast<int>(sizeof(ipc_msg)) ||
        Size > VYS_IPC_MAX_MSG) {
        HubEvent(static_cast<int>(h->MsgDest), "SendIpc: message type %d size %d to no process dropped, see dest",
                 h->MsgType, Size);
        return;
    }
    if (VysIpcTraceOn) {
        ipc_msgs copy;
        memset(&copy, 0, sizeof copy);
        memcpy(&copy, Msg, static_cast<size_t>(Size));
        VysIpcTrc("SendIpc", &copy);
    }
    int r;
    do {
        r = msgsnd(VysIpcQid, Msg, static_cast<size_t>(Size) - sizeof(long), IPC_NOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    if (errno != EAGAIN) {
        CheckWrapUp();
        VysSSTrc("SendIpc", "msgsnd failed");
        HubEvent(0, "%s: msgsnd failed,see errno", "SendIpc");
        VysWrapUpSessionManager(0);
    }
    // Full: the next wait collects garbage at once.
    IpcQNotEmptyCount = IpcQNotEmptyRetries + 1;
    if (h->MsgType == IPC_TIMER_SIGNAL) {
        ProcessTimer = 1;
        VysRePrimeTimer();
        return;
    }
    RecoverIpcQ(Msg, Size);
}

void HubSignalSelf(int Type, volatile sig_atomic_t *Pending)
{
    ipc_msg m;
    memset(&m, 0, sizeof m);
    m.MsgDest = VYS_IPC_TO_HUBD;
    m.MsgType = Type;
    m.MsgVersion = VYS_IPC_VERSION;
    int r;
    do {
        r = msgsnd(VysIpcQid, &m, sizeof m - sizeof(long), IPC_NOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EAGAIN) {
        *Pending = 1;
        alarm(1);   // wakes the main loop's wait
    }
}

void VysCatchTpEvent(int)
{
    int saved = errno;
    if (HubPid != getpid()) {
        errno = saved;
        return;
    }
    // A full queue: the main loop looks at the endpoints itself.
    HubSignalSelf(IPC_POLL_SIGNAL, &PollPending);
    errno = saved;
}

const char *HubIncompatName(int Type)
{
    const char *n = VysIpcType(Type).EventName;
    return n != nullptr ? n : "None";
}

const char *HubGcName(int Type)
{
    const char *n = VysIpcType(Type).GcName;
    return n != nullptr ? n : "Unknown";
}

void IncompatIpc(const ipc_msgs *Msg)
{
    VysTraceScope t("IncompatIpc");
    int type = Msg->Hdr.MsgType;
    if (VysIpcType(type).Flags & IPC_T_VERSIONREPLY) {
        pid_t from = Msg->Req.ReturnKey;
        HubEvent(VYS_EIPCVERSION, "IPC Message type %d %s, from %d", type, HubIncompatName(type), from);
        ipc_msg m;
        memset(&m, 0, sizeof m);
        m.MsgDest = from;
        m.MsgType = IPC_INCOMPATIBLE;
        SendIpc(&m, sizeof m);
    } else {
        HubEvent(VYS_EIPCVERSION, "IPC message type %d %s", type, HubIncompatName(type));
    }
}

int IpcGarbageCollect(int IpcQid, ipc_msgs *Buffer, int *Length, int *TookHubdMsg)
{
    VysTraceScope t("IpcGarbageCollect");
    *TookHubdMsg = 0;
    *Length = 0;
    msqid_ds ds;
    memset(&ds, 0, sizeof ds);
    if (msgctl(IpcQid, IPC_STAT, &ds) != 0) {
        HubEvent(errno, "msgctl IPC_STAT failure,see errno");
        return VYS_OK;
    }
    long qnum = static_cast<long>(ds.msg_qnum);
    if (qnum <= ResidualIpcQNum) {
        IpcQNotEmptyCount = 0;
        return VYS_OK;
    }
    if (IpcQNotEmptyCount++ <= IpcQNotEmptyRetries) return VYS_OK;
    VysTxtTrc("IpcGarbageCollect", "IPC has jammed msgs");
    HubEvent(static_cast<int>(qnum), "IPC q garbage collection, see qnum");
    int rc = VYS_OK;
    for (long left = qnum; left > 0; --left) {
        int len = 0;
        memset(Buffer, 0, sizeof *Buffer);
        rc = VysIpcRcvMsg(IpcQid, 0, Buffer, &len);
        if (rc == ENOMSG) {
            VysTxtTrc("IpcGarbageCollect", "IPC preamaturely empty");
            HubEvent(static_cast<int>(left), "IPC prematurely empty");
            rc = VYS_OK;
            break;
        }
        if (rc != VYS_OK) break;
        if (Buffer->Hdr.MsgDest == VYS_IPC_TO_HUBD) {
            VysTxtTrc("IpcGarbageCollect", "HUBD msg");
            HubEvent(Buffer->Hdr.MsgType, "Garbage collection found HUBD msg");
            *TookHubdMsg = 1;
            *Length = len;
            break;
        }
        const char *name = HubGcName(Buffer->Hdr.MsgType);
        VysTxtTrcF("IpcGarbageCollect", "non HUBD msg %s", name);
        if (!HubProcAlive(static_cast<pid_t>(Buffer->Hdr.MsgDest))) {
            VysTxtTrc("IpcGarbageCollect", "Receiving process died");
            HubEvent(Buffer->Hdr.MsgType, "%s:discarding msg, pid = %ld, type = %s, Length = %d", "IpcGarbageCollect",
                     Buffer->Hdr.MsgDest, name, len);
        } else {
            VysTxtTrc("IpcGarbageCollect", "Receiving process still alive");
            HubEvent(Buffer->Hdr.MsgType, "%s:re-sending msg, pid = %ld, type = %s, Length = %d", "IpcGarbageCollect",
                     Buffer->Hdr.MsgDest, name, len);
            SendIpc(Buffer, len);
        }
    }
    IpcQNotEmptyCount = 0;
    return rc;
}

int ProcessIpc(int Mode)
{
    ipc_msgs buf;
    int len = 0;
    if (Mode == 1) {
        for (;;) {
            CheckWrapUp();
            memset(&buf, 0, sizeof buf);
            int rc = VysIpcRcvMsg(VysIpcQid, VYS_IPC_TO_HUBD, &buf, &len);
            if (rc == ENOMSG) return ENOMSG;
            if (rc != VYS_OK) {
                ReceiveFailed(rc, &buf, "VysIpcRcvMsg");
                continue;
            }
            Dispatch(&buf, len);
        }
    }
    memset(&buf, 0, sizeof buf);
    int took = 0;
    int rc = IpcGarbageCollect(VysIpcQid, &buf, &len, &took);
    if (rc != VYS_OK) return ReceiveFailed(rc, &buf, "IpcGarbageCollect");
    if (took) {
        Dispatch(&buf, len);
        return VYS_OK;
    }
    sigset_t poll = PollSet();
    if (sigprocmask(SIG_UNBLOCK, &poll, nullptr) != 0) {
        HubEvent(errno, "sigrelse fail,see errno");
        VysWrapUpSessionManager(0);
    }
    rc = WaitMsg(&buf, &len);
    if (sigprocmask(SIG_BLOCK, &poll, nullptr) != 0) {
        HubEvent(errno, "sighold fail,see errno");
        VysWrapUpSessionManager(0);
    }
    if (rc != VYS_OK) return ReceiveFailed(rc, &buf, "VysIpcRcvWaitMsg");
    if (len == 0) {
        CheckWrapUp();
        RunPending("ProcessIpc");
        return VYS_OK;
    }
    Dispatch(&buf, len);
    return VYS_OK;
}

void HubMainLoop()
{
    for (;;) {
        int rc = ProcessIpc(1);
        if (rc == ENOMSG) rc = ProcessIpc(0);
        if (rc != VYS_OK) HubEvent(rc, "Ipc msg handling");
    }
}
