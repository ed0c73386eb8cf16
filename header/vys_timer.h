// Timer requests and the hooks through which hubd installs its own timer
// queue and event-log writer. Without hubd the stub versions are used:
// a queued timer only prints a line, and event lines go to standard error.
#pragma once

#include <ctime>

struct timer_request {
    timer_request *Next;
    void *Service;    // record the completion routine works on; passed back unchanged
    int Timeout;      // seconds, relative
    time_t Time;      // absolute expiry, set when queued
    int (*CompletionRoutine)(void *Service, int Reason, const char *Text);
};

// Queue and dequeue through the installed timer implementation.
void VysTQueue(timer_request *Request);
int VysTDeQueue(timer_request *Request);

// Writes one formatted event line through the installed writer.
void VysHdLogEvent(const char *Line);

struct vys_hub_hooks {
    void (*TQueue)(timer_request *Request);
    int (*TDeQueue)(timer_request *Request);
    void (*HdLogEvent)(const char *Line);
};
// Installs hubd's (or a log-writing program's) implementations; null members
// keep what is installed, and a null Hooks restores every stub.
void VysSetHubHooks(const vys_hub_hooks *Hooks);
