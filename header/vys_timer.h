// Timer requests and the hooks through which hubd installs its own timer
// queue, event-log writer and taker of connection endings. Without hubd the
// stub versions are used: a queued timer only prints a line, event lines go
// to standard error, and an ending is waited for where it began.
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

struct vys_drain_rec;

// Hands an ending of a connection (vys_drain.h) to the program's own loop:
// true when taken there; false, and the caller waits for it itself.
bool VysDrainLater(const vys_drain_rec *Rec);

struct vys_hub_hooks {
    void (*TQueue)(timer_request *Request);
    int (*TDeQueue)(timer_request *Request);
    void (*HdLogEvent)(const char *Line);
    bool (*DrainLater)(const vys_drain_rec *Rec);
};
// Installs hubd's (or a log-writing program's) implementations; null members
// keep what is installed, and a null Hooks restores every stub.
void VysSetHubHooks(const vys_hub_hooks *Hooks);
