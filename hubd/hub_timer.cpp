// hubd's timer queue: requests ordered by expiry, driven by the process
// alarm. SIGALRM only posts a TIMER SIGNAL message; the completion routines
// run from the main loop.
#include "hub_daemon.h"
#include "hub_net.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/msg.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_drain.h"
#include "vys_event.h"
#include "vys_trace.h"

// Sorted by Time, earliest first, so the head alone decides the alarm. The pointer is volatile
// because VysTimerSignal reads it from a signal handler; the links are changed only outside the
// handler.
timer_request *volatile TQHead = nullptr;
int VysTimerActive = 0;
// Static storage: it must not be given to StopTimer or CompleteTimer, which free their argument.
timer_request HousekeepingTimer;

time_t HubNow()
{
    timespec ts;
    // The monotonic clock does not jump when the date is set, so timeouts keep their length.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Sets the alarm for the head. A process has one alarm, so each call replaces the one before. With
// an empty queue an alarm still running is left, and VysTimerSignal ignores it.
void VysRePrimeTimer()
{
    VysTraceScope t("VysRePrimeTimer");
    timer_request *head = TQHead;
    if (head == nullptr) {
        VysTxtTrc("VysRePrimeTimer", "Nothing on the timer queue");
        return;
    }
    time_t now = HubNow();
    if (now >= head->Time) {
        VysTxtTrc("VysRePrimeTimer", "Time now is after the top timeout");
        // Not alarm(0), which would cancel the alarm instead of ringing at once.
        alarm(1);
        return;
    }
    // With the head due at 105 and now at 100, secs is 6, so the alarm does not ring before second
    // 105.
    unsigned secs = static_cast<unsigned>(head->Time - now + 1);
    VysTxtTrcF("VysRePrimeTimer", "Alarm timeout is %u", secs);
    alarm(secs);
}

// The request stays the caller's and must not be queued already, since its Next is overwritten. A
// negative timeout counts as 0.
void HubTQueue(timer_request *Request)
{
    VysTraceScope t("VysTQueue");
    if (Request == nullptr) return;
    Request->Time = HubNow() + (Request->Timeout > 0 ? Request->Timeout : 0);
    // After every request whose time is not later: equal times keep their order.
    timer_request *prev = nullptr;
    timer_request *cur = TQHead;
    while (cur != nullptr && cur->Time <= Request->Time) {
        prev = cur;
        cur = cur->Next;
    }
    Request->Next = cur;
    if (prev == nullptr) {
        TQHead = Request;
        // Only a new head changes the next expiry, so inserts further back leave the alarm alone.
        VysRePrimeTimer();
    } else {
        prev->Next = Request;
    }
}

// Finds the request by address and frees nothing. The alarm is not changed: if it rings early,
// VysProcessTimerEvent finds nothing due and sets it afresh.
int HubTDeQueue(timer_request *Request)
{
    VysTraceScope t("VysTDeQueue");
    if (TQHead == nullptr) {
        HubEvent(VYS_ETIMERQ, "VysTDeQueue - 1");
        return VYS_ETIMERQ;
    }
    timer_request *prev = nullptr;
    for (timer_request *cur = TQHead; cur != nullptr; prev = cur, cur = cur->Next) {
        if (cur != Request) continue;
        if (prev == nullptr)
            TQHead = cur->Next;
        else
            prev->Next = cur->Next;
        cur->Next = nullptr;
        return VYS_OK;
    }
    HubEvent(VYS_ETIMERQ, "VysTDeQueue - 2");
    return VYS_ETIMERQ;
}

// SIGALRM. Reads only whether the queue is empty and posts one message; a
// full queue leaves the run to the main loop and a 1-second alarm wakes its wait.
void VysTimerSignal(int)
{
    int saved = errno;
    if (HubPid != getpid()) {
        errno = saved;
        return;
    }
    VysTxtTrcSafe("VysTimerSignal", "****************************************");
    if (TQHead == nullptr) {
        VysTxtTrcSafe("VysTimerSignal", "Timer Signalled - no requests on TimerQ");
        errno = saved;
        return;
    }
    HubSignalSelf(IPC_TIMER_SIGNAL, &ProcessTimer);
    errno = saved;
}

int VysProcessTimerEvent()
{
    VysTraceScope t("VysProcessTimerEvent");
    time_t now = HubNow();
    // Only requests that were due when the run began: a completion routine
    // that queues again with time-out 0 waits for the next run.
    int due = 0;
    // If three are due and the first queues itself again with timeout 0, due stays 3. The loop
    // ends after three completions instead of running that routine without end.
    for (timer_request *r = TQHead; r != nullptr && r->Time <= now; r = r->Next) ++due;
    while (due-- > 0 && TQHead != nullptr && TQHead->Time <= now) {
        timer_request *head = TQHead;
        VysTxtTrc("VysProcessTimerEvent", "Have a matured timer");
        // Taken off before its routine runs, because the routine may queue the request again or
        // free it. For the same reason head must not be read after the call.
        if (HubTDeQueue(head) != VYS_OK) {
            HubEvent(VYS_ETIMERQ, "VysProcessTimerEvent,VysTDeQueue");
            return VYS_ETIMERQ;
        }
        if (head->CompletionRoutine != nullptr) {
            int rc = head->CompletionRoutine(head->Service, VYS_ETIMEOUT, "");
            if (rc != 0) HubEvent(rc, "VysProcessTimerEvent: CompletionHandler:");
        }
    }
    // An alarm rings only once, so what remains in the queue needs a new one.
    VysRePrimeTimer();
    return VYS_OK;
}

// On success *Out is the queued request, on failure null. End it with StopTimer while it is still
// queued, or with CompleteTimer once it has fired.
int AddTimer(int Timeout, int (*Routine)(void *, int, const char *), void *Service, timer_request **Out)
{
    VysTraceScope t("AddTimer");
    *Out = nullptr;
    auto *r = static_cast<timer_request *>(calloc(1, sizeof(timer_request)));
    if (r == nullptr) {
        HubEvent(VYS_ENOMEM, "AddTimer, malloc");
        return VYS_ENOMEM;
    }
    r->Timeout = Timeout;
    r->Service = Service;
    r->CompletionRoutine = Routine;
    HubTQueue(r);
    *Out = r;
    return VYS_OK;
}

int StopTimer(timer_request *Request)
{
    VysTraceScope t("StopTimer");
    int rc = HubTDeQueue(Request);
    // A request that is not in the queue is not freed here.
    if (rc != VYS_OK) {
        HubEvent(rc, "StopTimer");
        return rc;
    }
    free(Request);
    return VYS_OK;
}

void CompleteTimer(timer_request *Request) { free(Request); }

// Starts housekeeping only if a request is waiting or a resource is in use. VysTimerActive keeps
// the single HousekeepingTimer from being linked twice.
void VysEnableTimer()
{
    VysTraceScope t("VysEnableTimer");
    if (VysTimerActive) {
        VysTxtTrc("VysEnableTimer", "Timer already active");
        return;
    }
    if (TQHead != nullptr || VysResourceInUse > 0) {
        VysTxtTrc("VysEnableTimer", "Timer started");
        VysTimerActive = 1;
        HousekeepingTimer.Next = nullptr;
        HousekeepingTimer.Service = nullptr;
        HousekeepingTimer.Timeout = HousekeepingInterval;
        HousekeepingTimer.CompletionRoutine = HubHousekeeping;
        HubTQueue(&HousekeepingTimer);
        return;
    }
    VysTxtTrc("VysEnableTimer", "Timer not required");
}

// Clears the flag only. HousekeepingTimer must be off the queue by then, or the next
// VysEnableTimer would insert it again and damage the list.
void VysDisableTimer() { VysTimerActive = 0; }

void HubInstallHooks()
{
    const vys_hub_hooks hooks = {.TQueue = HubTQueue, .TDeQueue = HubTDeQueue, .HdLogEvent = VysHdLogEventFile};
    VysSetHubHooks(&hooks);
    VysSetDrainTaker(HubDrainLater);
}
