// Timer and event-writer calls for programs without hubd's own: a queued
// timer only prints a line and never expires, event lines go to standard
// error. hubd and the log-writing programs install theirs with VysSetHubHooks.
#include "vys_timer.h"

#include "vys_trace.h"

#include <cstdio>

static void StubTQueue(timer_request *)
{
    fprintf(stderr, "Event, %s\n", "VysTQueue");
}

static int StubTDeQueue(timer_request *) { return 0; }

static void StubHdLogEvent(const char *Line)
{
    VysEETrc("VysHdLogEvent", VYS_ENTRY);
    fprintf(stderr, "Event, %s\n", Line);
    if (VysGetTrc() & VYS_TRC_SYS) VysSSTrc("VysHdLogEvent", Line);
    VysEETrc("VysHdLogEvent", VYS_EXIT);
}

static constinit vys_hub_hooks Hooks = {
    .TQueue = StubTQueue,
    .TDeQueue = StubTDeQueue,
    .HdLogEvent = StubHdLogEvent,
};

void VysTQueue(timer_request *Request) { Hooks.TQueue(Request); }
int VysTDeQueue(timer_request *Request) { return Hooks.TDeQueue(Request); }
void VysHdLogEvent(const char *Line) { Hooks.HdLogEvent(Line); }

void VysSetHubHooks(const vys_hub_hooks *New)
{
    if (New == nullptr) {
        Hooks = {.TQueue = StubTQueue, .TDeQueue = StubTDeQueue, .HdLogEvent = StubHdLogEvent};
        return;
    }
    if (New->TQueue != nullptr) Hooks.TQueue = New->TQueue;
    if (New->TDeQueue != nullptr) Hooks.TDeQueue = New->TDeQueue;
    if (New->HdLogEvent != nullptr) Hooks.HdLogEvent = New->HdLogEvent;
}
