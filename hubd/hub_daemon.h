// hubd, the session manager daemon: settings, the main loop and queue
// service, timers, the session table and the line-id registry.
//
// Everything runs in one loop over hubd's own System V queue; signal
// handlers only post a message (or set a pending flag) and never touch the
// timer queue, the session table or stdio.
#pragma once

#include <csignal>
#include <ctime>
#include <sys/types.h>

#include "vys_ipc.h"
#include "vys_timer.h"
#include "vys_types.h"

// ---- Settings (command line) ----------------------------------------------

extern int VysForeGround;           // -f: stay attached, no trace log
extern int VysIpcKey;               // key of hubd's queue (-q, -y)
extern int VysIpcQid;               // the created queue, -1 before
extern char VysTraceLogFile[101];   // -u
extern int EventTimeout;            // -d, ms
extern int HousekeepingInterval;    // -h, s (at least 1)
extern int ResidualIpcQNum;         // -i
extern int IpcQNotEmptyRetries;     // -j
extern int LineidByClient;          // -c
extern int LineidHostsCheck;        // -x
extern char VysBinPath[101];        // install root + "/bin/"

// Queue order of the client and server queues (-r). The queues themselves
// come with the matching of clients and servers.
struct hub_service_q {
    int Fifo;   // 1 first in first out, 0 last in first out
};
extern hub_service_q VysClientQ;
extern hub_service_q VysServerQ;

// Takes Item out of the singly linked list at *Head (linked by Next):
// true when it was in it.
template <class T> bool HubUnlink(T **Head, T *Item)
{
    for (T **p = Head; *p != nullptr; p = &(*p)->Next)
        if (*p == Item) {
            *p = Item->Next;
            return true;
        }
    return false;
}

// Service name of hubd's event lines.
inline constexpr char HubServName[] = "HD";

// Event line under "HD" with Code and a formatted text (VysEventV).
void HubEvent(int Code, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Start-up and wrap-up (hub_start.cpp) -----------------------------------

// Parses the command line: 0, or 1 after a usage or a log that cannot be
// created (the caller prints message 55). -y anywhere but first ends the
// process with status 1.
int VysGetOptions(int argc, char **argv, const char *OptString);

// Leaves the terminal: the parent exits 0; the child returns 0, 11025 or 11027.
int VysSessionDetach();

// Installs the signal dispositions of the daemon; 0 or 11026. SIGPOLL is
// held when it returns.
int HubSetSignals();

// Removes the queue, logs the wrap-up and exits 1. Called from the main
// loop (for a signal, once its handler has removed the queue) and for every
// fatal error after the queue exists.
[[noreturn]] void VysWrapUpSessionManager(int Signal);

// Signal of a wrap-up that its handler started (0 none). The handler only
// records it and removes the queue, so that every blocking call returns.
extern volatile sig_atomic_t HubWrapUpSignal;
// Process id of hubd itself: the handlers act only there.
extern volatile pid_t HubPid;

// Creates hubd's queue under VysIpcKey. A lock on a file of the key under
// /var/run (taken without following a link, held for hubd's life, let go by
// every child that hubd forks) tells a running hubd from an ended one: with
// the lock, a queue left under the key is removed and the queue created
// afresh; without it (another hubd runs) 11031 as for an existing queue;
// 11069 when the lock file cannot be used. 0 with VysIpcQid set.
int HubCreateQueue();
// The lock's descriptor (-1 none), and its directory (tests).
extern int HubLockFd;
void HubSetLockDir(const char *Dir);

// Restores the default handling of the signals hubd sets, in a child: 0 or 11026.
int ResetSignals();

// fork() for hubd. The child resets SIGINT, SIGQUIT, SIGTERM, SIGALRM and
// SIGPOLL to default at once and no longer rotates logs. -1 on failure.
pid_t VysFork();

// Makes /dev/vys/t (root, 0755) when it is missing, as the installation step does.
void HubMakeAttachDir();

// 1 when Name is listed in /etc/CLIENTS (read again when the file changed).
int VysClientIsOK(const char *Name);
// For tests and the daemon's own use: the clients file path.
void HubSetClientsPath(const char *Path);

// strcmp/strncmp, or without regard to case when Flag is non-zero.
int VysStrCmp(int Flag, const char *A, const char *B);
int VysStrnCmp(int Flag, const char *A, const char *B, size_t Length);

// ---- Listening endpoints (hub_listen.cpp) -------------------------------------

extern int VysConfiguredEndPoints;

// Starts every listening entry. No endpoints exist yet: the table is empty.
int HubStartListeners();

// Endpoint events of a POLL SIGNAL message; nothing to look at yet.
int HubPollEvent();

// ---- Main loop and queue service (hub_loop.cpp) -------------------------------

extern volatile sig_atomic_t ProcessTimer;   // a TIMER SIGNAL did not fit: run timers after the next message
extern volatile sig_atomic_t PollPending;    // a POLL SIGNAL did not fit: look at the endpoints
extern int IpcQNotEmptyCount;

// Serves the queue for ever.
[[noreturn]] void HubMainLoop();

// Mode 1: drains without waiting (ENOMSG when empty). Mode 0: one
// garbage-collection round and one wait. 0 or a code.
int ProcessIpc(int Mode);

// Stamps version 14, traces and sends without blocking; a full queue makes a
// recovery record that re-sends after 2 seconds. A message to no process
// (MsgDest 0 or below, or 1 for anything but hubd's own signals) is dropped
// with an event.
void SendIpc(void *Msg, int Size);

// Replies and event lines are bounded under a flood: a reply takes the place
// of the unread replies to the same process; one that does not fit is tried
// again every 2 seconds, at most HUB_REPLY_TRIES times and while its process
// lives, with at most HUB_MAX_RECOVER waiting at once; the collection drops
// a reply that HUB_REPLY_TRIES of its runs in a row found unread. A long drain lets
// SIGPOLL through every HUB_DRAIN_POLL_EVERY messages.
enum {
    HUB_REPLY_TRIES = 5,
    HUB_MAX_RECOVER = 256,
    HUB_GC_REMEMBER = 1024,
    HUB_DRAIN_POLL_EVERY = 32,
};

// Event lines of one kind: at most HUB_EVENT_BURST in HUB_EVENT_WINDOW
// seconds; the rest are counted and the count is written as one line when
// the window ends.
enum { HUB_EVENT_BURST = 5, HUB_EVENT_WINDOW = 10 };
struct hub_event_kind {
    const char *What;       // named in the summary line
    time_t Start;           // of the window
    int Written;            // lines of the window written
    int Suppressed;         // and counted
    int Queued;             // Timer waits for the window's end
    timer_request Timer;
};
inline hub_event_kind HubEventKind(const char *What)
{
    return {.What = What, .Start = 0, .Written = 0, .Suppressed = 0, .Queued = 0, .Timer = {}};
}
void HubEventOf(hub_event_kind *K, int Code, const char *Fmt, ...) __attribute__((format(printf, 3, 4)));
// Forgets the window (tests).
void HubResetEventKind(hub_event_kind *K);

// Garbage collection of the queue (see hub_loop.cpp). *TookHubdMsg is set
// when a message for hubd was taken into Buffer; *Length its size.
int IpcGarbageCollect(int IpcQid, ipc_msgs *Buffer, int *Length, int *TookHubdMsg);

// Answers a request of another IPC version.
void IncompatIpc(const ipc_msgs *Msg);

// Signal handlers.
// From a signal handler: a message of Type on hubd's own queue, without
// waiting; where the queue is full, *Pending is set and an alarm wakes the loop.
void HubSignalSelf(int Type, volatile sig_atomic_t *Pending);
void VysCatchTpEvent(int Signal);
void VysTimerSignal(int Signal);

// Type names of the version check and of the garbage collection.
const char *HubIncompatName(int Type);
const char *HubGcName(int Type);

// ---- Dispatch (hub_dispatch.cpp) -------------------------------------------------

// One row of the dispatch table: what hubd adds to a type's row of the
// catalogue (vys_ipc.h), which gives the smallest acceptable message and
// whether the sender waits for an answer.
struct hub_msg_row {
    int Type;
    int SenderAt;                                    // offset of the pid that names the sender, 0 none
    int (*Trust)(const ipc_msgs *Msg);               // 0, or 11014 to refuse
    int (*Handle)(ipc_msgs *Msg, int Length);        // 0 or a code
    void (*Refuse)(const ipc_msgs *Msg, int Code);   // answers with Code: exactly the answered types
};

// Dispatches one message taken from the queue: 0 or a code (11039 for a
// type without a row).
int VysProcessIpcMsg(ipc_msgs *Msg, int Length);

// The row of a type, or the error row.
const hub_msg_row *HubFindRow(int Type);

// ---- Sender checks (hub_trust.cpp) -------------------------------------------------

// The sender of the message in hand as the kernel tells it: Known when the
// queue held no other request for hubd right after the receive
// (VysRequestWaits) and its last sender was neither hubd nor a copy of
// hubd; Pid is then that process.
struct hub_sender {
    int Known;
    pid_t Pid;
};
extern hub_sender HubMsgSender;

// Notes the sender of the message just received from queue IpcQid.
void HubNoteSender(int IpcQid);

// Real uid of a running process from /proc/<pid>/status: 0 with *Uid, or -1
// when no such process exists (or pid is not above 1).
int HubProcUid(pid_t Pid, uid_t *Uid);
// 1 when the process exists.
int HubProcAlive(pid_t Pid);

// 0 when process Pid runs with the uid of User (cut at its first ','), or
// when it is root and the confirmed sender; else 11014 with an event naming
// What. For the rows of requests that name a user.
int HubSenderIsUser(pid_t Pid, const char *User, const char *What);

// 0 unless the sender is confirmed and the pid at offset SenderAt of Msg
// (0: none) names another process: then 11014 with an event.
int HubTrustNamed(const ipc_msgs *Msg, int SenderAt);

// What /proc/<pid>/stat shows of a process: 0, or -1 when there is no
// such process or it has ended (a zombie).
struct hub_proc_stat {
    char State;
    pid_t Parent;
    pid_t Group;
    pid_t Session;
};
int HubProcStat(pid_t Pid, hub_proc_stat *St);
// Parent and session id of a running process: 0, or -1.
int HubProcParent(pid_t Pid, pid_t *Parent);
int HubProcSession(pid_t Pid, pid_t *Session);
// 1 when Pid is a running termhost whose parent is this hubd.
int HubIsOwnTermhost(pid_t Pid);

// Trust functions of the rows.
int HubTrustAny(const ipc_msgs *Msg);
int HubTrustRegGid(const ipc_msgs *Msg);       // 28: the login exists and is the owner's child
int HubTrustRegTermCtl(const ipc_msgs *Msg);   // 34: the sender runs in the session's login
int HubTrustDeregTermCtl(const ipc_msgs *Msg); // 35: the registered process or the owner
int HubTrustRoot(const ipc_msgs *Msg);         // the confirmed sender runs as root
int HubTrustClient(const ipc_msgs *Msg);       // CLIENT ANNOUNCE

// ---- Timers (hub_timer.cpp) ---------------------------------------------------------

extern timer_request *volatile TQHead;
extern int VysTimerActive;

// Seconds of the monotonic clock.
time_t HubNow();

void HubTQueue(timer_request *Request);
int HubTDeQueue(timer_request *Request);
void VysRePrimeTimer();
int VysProcessTimerEvent();
int AddTimer(int Timeout, int (*Routine)(void *, int, const char *), void *Service, timer_request **Out);
int StopTimer(timer_request *Request);
void CompleteTimer(timer_request *Request);
void VysEnableTimer();
void VysDisableTimer();

// Installs hubd's timer queue, event writer and taker of connection endings
// behind the library's calls.
void HubInstallHooks();

// Housekeeping run (hub_house.cpp); the timer calls it every
// HousekeepingInterval while sessions, hand-overs or waiting servers exist.
int HubHousekeeping(void *Service, int Reason, const char *Text);
// Queues the next run when there is something to look after, else marks
// the timer inactive. 0.
int VysStartHouseTimer();
extern timer_request HousekeepingTimer;

// ---- Session table and line-id registry (hub_sess.cpp) -----------------------------

struct ResourceEntry {
    int Next;
    int Pid;
    char Lineid[51];
    int PendingDeath;
    int Lineidnum;
    int SessId;
    int GroupId;
    int TermPid;
    int RefCount;
    VYS_TERMTYPE TermType;
    VYS_FLAGS ZdxFlags;
    // The login registered with REGISTER GROUPID (the pid of its utmp
    // entry and its session id); kept when GET LINEIDNUM answers. 0 none.
    int LoginPid;
    // 1 when Pid is a termhost that hubd forked: the only owner that
    // housekeeping signals when the terminal-control process died.
    int TermServer;
};

// The table. Its counters are kept apart from the connection table's
// (which the library names VysSystemResourceCount and so on).
struct hub_resources {
    ResourceEntry *Table;
    int Count;       // entries in Table
    int AllocHead;   // -1 empty
    int FreeHead;    // -1 empty
};
extern hub_resources VysResources;
extern int VysResourceInUse;
extern int SessCount;
extern int LineidnumCount;

int VysAllocResource(int *Index);
int Vys2AllocResource(int *Index);
void VysDeAllocResource(int Index);
int ResourceInRange(int Index);
// 1 when Index is in range and allocated.
int ResourceAllocated(int Index);
int GetNextAlloc(int First);
void PrintResource();
int VysInitGenerateLineidnum();
int VysGenerateLineidnum(int *Number);

// Queue handlers of the registry.
int VysProcessLineidDecrypt(ipc_msgs *Msg, int Length);   // 14
int HdRegisterGid(ipc_msgs *Msg, int Length);             // 28
int ExtractLineidnum(ipc_msgs *Msg, int Length);          // 29
int HdRegisterLineid(ipc_msgs *Msg, int Length);          // 31
int RegTerminalPid(ipc_msgs *Msg, int Length);            // 34
int DeRegTerminalPid(ipc_msgs *Msg, int Length);          // 35
int HubLineidToNumber(ipc_msgs *Msg, int Length);         // 36

// For tests linked with the table: drops every entry.
void HubResetResources();
