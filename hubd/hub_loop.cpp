// The main loop over hubd's own queue: drain, garbage-collect, wait; the
// sender that never blocks and its recovery of a full queue; the version check.
#include "hub_daemon.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/msg.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_event.h"
#include "vys_signal.h"
#include "vys_trace.h"

volatile sig_atomic_t ProcessTimer = 0;
volatile sig_atomic_t PollPending = 0;
int IpcQNotEmptyCount = 0;

// ---- Event lines of one kind, summarised ---------------------------------------------

namespace {

int Flush(void *Service, int, const char *)
{
    auto *k = static_cast<hub_event_kind *>(Service);
    k->Queued = 0;
    if (k->Suppressed > 0)
        HubEvent(k->Suppressed, "%d more lines like \"%.60s\" in %d s, see count", k->Suppressed, k->What,
                 HUB_EVENT_WINDOW);
    k->Suppressed = 0;
    k->Written = 0;
    k->Start = HubNow();
    return VYS_OK;
}

} // namespace

void HubEventOf(hub_event_kind *K, int Code, const char *Fmt, ...)
{
    time_t now = HubNow();
    if (K->Written > 0 && now - K->Start >= HUB_EVENT_WINDOW && !K->Queued) {
        K->Written = 0;
        K->Start = now;
    }
    if (K->Written == 0) K->Start = now;
    if (K->Written < HUB_EVENT_BURST) {
        ++K->Written;
        va_list ap;
        va_start(ap, Fmt);
        VysEventV(HubServName, Code, Fmt, ap);
        va_end(ap);
        return;
    }
    // The rest of the window is counted; its count is written when it ends.
    ++K->Suppressed;
    if (!K->Queued) {
        memset(&K->Timer, 0, sizeof K->Timer);
        K->Timer.Service = K;
        K->Timer.Timeout = static_cast<int>(K->Start + HUB_EVENT_WINDOW - now);
        K->Timer.CompletionRoutine = Flush;
        HubTQueue(&K->Timer);
        K->Queued = 1;
    }
}

void HubResetEventKind(hub_event_kind *K)
{
    if (K->Queued) HubTDeQueue(&K->Timer);
    *K = HubEventKind(K->What);
}

namespace {

void CheckWrapUp();

hub_event_kind RecoverKind = HubEventKind("RecoverIpcQ:To");
hub_event_kind DroppedKind = HubEventKind("reply dropped");
hub_event_kind CollectKind = HubEventKind("IPC q garbage collection");
hub_event_kind GcMsgKind = HubEventKind("IpcGarbageCollect: a message");
hub_event_kind TimerKind = HubEventKind("Failed to send TIMER IPC msg");

// A message that did not fit into the full queue, re-sent every 2 seconds
// at most HUB_REPLY_TRIES times. A process has at most one: a newer reply
// takes the place of the one that waits.
struct recover_rec {
    recover_rec *Next;
    void *Msg;
    int Size;
    int Tries;
    timer_request Timer;
};
recover_rec *Recovery = nullptr;
int Recovering = 0;   // records now

recover_rec *RecoveryFor(long Dest)
{
    for (recover_rec *r = Recovery; r != nullptr; r = r->Next)
        if (static_cast<const ipc_msg *>(r->Msg)->MsgDest == Dest) return r;
    return nullptr;
}

void Unlink(recover_rec *R)
{
    if (HubUnlink(&Recovery, R)) --Recovering;
}

void Dropped(const ipc_msg *H, const char *Why)
{
    HubEventOf(&DroppedKind, static_cast<int>(H->MsgDest), "SendIpc: reply type %d to pid %ld dropped: %s, see pid",
               H->MsgType, H->MsgDest, Why);
}

int CmpltnRecoverIpcQ(void *Service, int, const char *);

void QueueRecovery(recover_rec *Rec)
{
    memset(&Rec->Timer, 0, sizeof Rec->Timer);
    Rec->Timer.Service = Rec;
    Rec->Timer.Timeout = 2;
    Rec->Timer.CompletionRoutine = CmpltnRecoverIpcQ;
    HubTQueue(&Rec->Timer);
}

int SendNow(void *Msg, int Size);

void DropUnread(long Dest);

int CmpltnRecoverIpcQ(void *Service, int, const char *)
{
    auto *rec = static_cast<recover_rec *>(Service);
    const auto *h = static_cast<const ipc_msg *>(rec->Msg);
    bool toHubd = h->MsgDest == VYS_IPC_TO_HUBD;
    if (!toHubd && !HubProcAlive(static_cast<pid_t>(h->MsgDest))) {
        Dropped(h, "the process is gone");
    } else {
        if (!toHubd) DropUnread(h->MsgDest);
        if (SendNow(rec->Msg, rec->Size) == EAGAIN) {
            if (++rec->Tries < HUB_REPLY_TRIES) {
                HubEventOf(&RecoverKind, 0, "%s:To %ld type = %d size = %d, try %d", "RecoverIpcQ", h->MsgDest,
                           h->MsgType, rec->Size, rec->Tries + 1);
                QueueRecovery(rec);
                return VYS_OK;
            }
            Dropped(h, "the queue stayed full");
        }
    }
    Unlink(rec);
    free(rec->Msg);
    free(rec);
    return VYS_OK;
}

void RecoverIpcQ(const void *Msg, int Size)
{
    const auto *h = static_cast<const ipc_msg *>(Msg);
    if (h->MsgDest != VYS_IPC_TO_HUBD)
        if (recover_rec *r = RecoveryFor(h->MsgDest); r != nullptr) {
            // The newer reply waits in its place, with its tries afresh.
            void *copy = malloc(static_cast<size_t>(Size));
            if (copy == nullptr) {
                HubEvent(errno, "malloc failed");
                VysWrapUpSessionManager(0);
            }
            memcpy(copy, Msg, static_cast<size_t>(Size));
            Dropped(static_cast<const ipc_msg *>(r->Msg), "a newer reply takes its place");
            free(r->Msg);
            r->Msg = copy;
            r->Size = Size;
            r->Tries = 0;
            return;
        }
    if (Recovering >= HUB_MAX_RECOVER) {
        Dropped(h, "too many replies wait for room");
        return;
    }
    if (h->MsgDest != VYS_IPC_TO_HUBD && !HubProcAlive(static_cast<pid_t>(h->MsgDest))) {
        Dropped(h, "the process is gone");
        return;
    }
    HubEventOf(&RecoverKind, 0, "%s:To %ld type = %d size = %d", "RecoverIpcQ", h->MsgDest, h->MsgType, Size);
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
    rec->Next = Recovery;
    Recovery = rec;
    ++Recovering;
    QueueRecovery(rec);
}

// A reply takes the place of the replies to the same process that are still
// unread: a requester waits for one answer at a time, so an older one is no
// longer awaited, and a process that never reads holds at most one message
// of the queue.
void DropUnread(long Dest)
{
    ipc_msgs junk;
    int n = 0;
    while (msgrcv(VysIpcQid, &junk, sizeof junk - sizeof(long), Dest, IPC_NOWAIT | MSG_NOERROR) >= 0) ++n;
    if (n > 0)
        HubEventOf(&DroppedKind, static_cast<int>(Dest), "SendIpc: %d unread replies to pid %ld dropped, see pid", n,
                   Dest);
}

// msgsnd without waiting: 0, or EAGAIN for a full queue (any other failure
// ends hubd).
int SendNow(void *Msg, int Size)
{
    int r;
    do {
        r = msgsnd(VysIpcQid, Msg, static_cast<size_t>(Size) - sizeof(long), IPC_NOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    if (errno != EAGAIN) {
        CheckWrapUp();
        VysSSTrc("SendIpc", "msgsnd failed");
        HubEvent(0, "%s: msgsnd failed,see errno", "SendIpc");
        VysWrapUpSessionManager(0);
    }
    return EAGAIN;
}

// Runs the work that a full queue or an interrupted wait left pending.
void RunPending(const char *From)
{
    if (ProcessTimer) {
        ProcessTimer = 0;
        HubEventOf(&TimerKind, 0, "Failed to send TIMER IPC msg");
        HubEventOf(&TimerKind, 0, "ProcessTimerEvent from %s", From);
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

// A long drain lets a pending SIGPOLL through now and then, so that
// callers are accepted while the queue never empties.
void LetPollIn(int Served)
{
    if (Served % HUB_DRAIN_POLL_EVERY != 0) return;
    (void)VysSigRelse(SIGIO);
    (void)VysSigHold(SIGIO);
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
    // A request may carry a password (a user id or account with one): it
    // is not kept once served.
    explicit_bzero(Buffer, sizeof *Buffer);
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
    explicit_bzero(&in, whole);
    *Length = static_cast<int>(whole);
    return Buffer->Hdr.MsgVersion == VYS_IPC_VERSION ? VYS_OK : VYS_EIPCVERSION;
}

} // namespace

void SendIpc(void *Msg, int Size)
{
    auto *h = static_cast<ipc_msg *>(Msg);
    h->MsgVersion = VYS_IPC_VERSION;
    bool own = h->MsgType == IPC_POLL_SIGNAL || h->MsgType == IPC_TIMER_SIGNAL;
    if (h->MsgDest <= 0 || (h->MsgDest == VYS_IPC_TO_HUBD && !own) || h->MsgDest == HubPid ||
        Size < static_cast<int>(sizeof(ipc_msg)) || Size > VYS_IPC_MAX_MSG) {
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
    if (!own) DropUnread(h->MsgDest);
    if (SendNow(Msg, Size) == 0) return;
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

namespace {

// Replies the collection re-sent, by destination and type, with the number
// of runs in a row that found each unread: one found in HUB_REPLY_TRIES runs
// is not read, and is dropped.
struct resent_rec {
    long Dest;
    int Type;
    int Runs;
};
resent_rec Resent[2][HUB_GC_REMEMBER];
int ResentCount[2];
int ResentRun = 0;   // the run in progress writes Resent[ResentRun]

// Runs before this one that found M unread.
int EarlierRuns(const ipc_msgs *M)
{
    const int last = 1 - ResentRun;
    for (int i = 0; i < ResentCount[last]; ++i)
        if (Resent[last][i].Dest == M->Hdr.MsgDest && Resent[last][i].Type == M->Hdr.MsgType) return Resent[last][i].Runs;
    return 0;
}

bool Stale(const ipc_msgs *M) { return EarlierRuns(M) + 1 >= HUB_REPLY_TRIES; }

void NoteResent(const ipc_msgs *M)
{
    if (ResentCount[ResentRun] < HUB_GC_REMEMBER)
        Resent[ResentRun][ResentCount[ResentRun]++] = {M->Hdr.MsgDest, M->Hdr.MsgType, EarlierRuns(M) + 1};
}

} // namespace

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
    ResentRun = 1 - ResentRun;
    ResentCount[ResentRun] = 0;
    VysTxtTrc("IpcGarbageCollect", "IPC has jammed msgs");
    HubEventOf(&CollectKind, static_cast<int>(qnum), "IPC q garbage collection, see qnum");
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
            HubEventOf(&GcMsgKind, Buffer->Hdr.MsgType, "%s:discarding msg, pid = %ld, type = %s, Length = %d",
                       "IpcGarbageCollect", Buffer->Hdr.MsgDest, name, len);
        } else if (Stale(Buffer)) {
            // Re-sent by the collection before and still not read.
            VysTxtTrc("IpcGarbageCollect", "Receiving process does not read");
            HubEventOf(&GcMsgKind, Buffer->Hdr.MsgType, "%s:dropping unread msg, pid = %ld, type = %s, Length = %d",
                       "IpcGarbageCollect", Buffer->Hdr.MsgDest, name, len);
        } else {
            VysTxtTrc("IpcGarbageCollect", "Receiving process still alive");
            HubEventOf(&GcMsgKind, Buffer->Hdr.MsgType, "%s:re-sending msg, pid = %ld, type = %s, Length = %d",
                       "IpcGarbageCollect", Buffer->Hdr.MsgDest, name, len);
            NoteResent(Buffer);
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
        for (int served = 1;; ++served) {
            CheckWrapUp();
            LetPollIn(served);
            memset(&buf, 0, sizeof buf);
            int rc = VysIpcRcvMsg(VysIpcQid, VYS_IPC_TO_HUBD, &buf, &len);
            if (rc == ENOMSG) return ENOMSG;
            HubNoteSender(VysIpcQid);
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
        HubNoteSender(VysIpcQid);
        Dispatch(&buf, len);
        return VYS_OK;
    }
    if (VysSigRelse(SIGIO) != 0) {
        HubEvent(errno, "sigrelse fail,see errno");
        VysWrapUpSessionManager(0);
    }
    rc = WaitMsg(&buf, &len);
    if (len > 0) HubNoteSender(VysIpcQid);
    if (VysSigHold(SIGIO) != 0) {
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
