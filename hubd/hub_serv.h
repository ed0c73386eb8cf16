// hubd's server side: the client and server queues and their matching, the
// hand-over of an accepted endpoint to a matched server, and the programs
// hubd starts for sessions.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include "hub_daemon.h"
#include "hub_net.h"
#include "vys_ipc.h"
#include "vys_timer.h"
#include "vys_types.h"

// ---- Starting servers (hub_spawn.cpp) -------------------------------------------

enum { HUB_EXEC_SLOTS = 16, HUB_EXEC_LEN = 1024 };

// A program to run: its path, argument vector and environment, built before
// the exec so that tests can read them.
struct hub_exec {
    char Path[HUB_EXEC_LEN];
    int Argc;
    int Envc;
    char Argv[HUB_EXEC_SLOTS][HUB_EXEC_LEN];
    char Env[HUB_EXEC_SLOTS][HUB_EXEC_LEN];
    char *ArgvP[HUB_EXEC_SLOTS + 1];
    char *EnvP[HUB_EXEC_SLOTS + 1];
};

// Values of the session entry that the starters read.
struct hub_spawn_sess {
    int Lineidnum;
    int TermType;
};

// Builders: 0, or 11051 when a value does not fit.
int HubTermExec(hub_exec *E, const session_connect *Sc, const conn_blk *Cb, int Mode, const char *Arg,
                const hub_spawn_sess *Sess);
int HubBytehostExec(hub_exec *E, const conn_blk *Cb, int Lineidnum);
// KvlHost: the calling Kvl host's name (VysGetKvlHostName), "" when unknown.
int HubKvlExec(hub_exec *E, int Service, const conn_blk *Cb, int Lineidnum, const char *CallingTsap,
               const char *ListenTsap, const char *KvlHost);
// The relay's environment: JX_REWIREIN, JX_REWIREOUT (vys_rewire.h), HUBDQ,
// JX_EVENTLOG and, when hubd has one from 1 to 255, JX_HOP_LIMIT.
int HubRewireExec(hub_exec *E, const session_connect *Sc, const conn_blk *Cb);
// Command and environment of a server started as the user (Vorn: database server).
int HubServerExec(hub_exec *E, const session_connect *Sc, const passwd *Pw, int Lineidnum, int TermType, int Vorn);
// The server program a name stands for: programs of the install root by name.
void HubServerPath(char *Out, size_t Size, const char *Name);
// The name stands for the remote command server of the install root: it is
// started with the installation group as effective and saved group only.
bool HubIsKeshServer(const char *ServerName);

// Profile paths ("/etc/vysprofile", "/etc/profile"); tests point them elsewhere.
void HubSetProfilePaths(const char *VysProfile, const char *Profile);

int VysStartServer(session_connect *Sc, int Lineidnum, int TermType, int Fd, int *Pid);
int VysStartVornServer(session_connect *Sc, int Lineidnum, int TermType, int Fd, int *Pid);

// ---- Queues and matching (hub_queue.cpp) -------------------------------------------

struct service_request {
    service_request *Next;
    service_request *Prev;
    timer_request *Timer;
    short Type;   // 2 client, 1 server
    short Info;
    int Timeout;  // s
    pid_t ReturnKey;
    conn_blk ConEntry;
    char DBaseName[51];
    char Userid[51];
    char Account[51];
    char ServerName[51];
    char ClientId[51];
    char Lineid[51];
    char RejectText[41];
    char SystemType[2];
    int Protocol;
    int TransportChannel;
    int EndPoint;
    int ConnectFlags;
    int Queued;   // 1 while linked into a queue
};

enum { HUB_SR_SERVER = 1, HUB_SR_CLIENT = 2 };

struct queue_head {
    service_request *First;
    service_request *Last;
};
extern queue_head VysClientList;
extern queue_head VysServerList;

void VysQueue(queue_head *Q, int Fifo, service_request *E);
// Unlinks E when it is queued; a second call does nothing.
void VysDeQueue(queue_head *Q, service_request *E);

int VysMatchClient(ipc_server_msg *Announce, service_request **Client);
int VysMatchServer(session_connect *Sc, service_request **Server);
int VysQueueClient(conn_blk *Cb, session_connect *Sc, int Channel, int EndPoint, service_request **Out);
int VysQueueServer(ipc_server_msg *Announce, service_request **Out);
int VysReplyServer(ipc_server_msg *Announce, service_request *Client);
int VysReplyClient(conn_blk *Cb, session_connect *Sc, service_request *Server, int Channel, int EndPoint);
void VysTimeoutServer(ipc_server_msg *Announce);
int VysServerComplete(void *Service, int Reason, const char *Text);
int VysClientComplete(void *Service, int Reason, const char *Text);
void VysTidyClientQ(pid_t Pid, int SessNumber);
void VysTidyServerQ();
void PrintClientServer(const char *Title, queue_head *Q);

// Queue handlers: SERVER ANNOUNCE (2), SERVER REJECT (19).
int VysProcessServerMsg(ipc_msgs *Msg, int Length);
int VysProcessServerRej(ipc_msgs *Msg, int Length);
// Trust of SERVER ANNOUNCE and SERVER REJECT: a running sender that is root
// or the user it names.
int HubTrustServer(const ipc_msgs *Msg);
int HubTrustServerRej(const ipc_msgs *Msg);

// For tests: frees every entry of both queues.
void HubResetQueues();

// ---- Hand-over (hub_handover.cpp) ------------------------------------------------------

// Seconds a matched server has to confirm before hubd closes its copy.
enum { HUB_HANDOVER_TIMEOUT = 120 };

// Records a hand-over in progress for the server Pid on Channel; fills the
// ack's Device and StrPipeChannel. 0 or a code.
// On a time-out or the server's death its session entry Session is freed too.
int HubHandoverStart(int Channel, pid_t Pid, int Session, int PassFd, const char *ListenDevice, ipc_daemon_ack_msg *Ack);
// SERVER ACK (3) and SERVER NAK (4).
int VysProcessServerAck(ipc_msgs *Msg, int Length);
// Trust of SERVER ACK/NAK: only the pid that was sent the MANAGER ACK.
int HubTrustServerAck(const ipc_msgs *Msg);
// Housekeeping: hand-overs whose server is gone are closed.
void HubTidyHandovers();
// Number of hand-overs in progress (tests and dumps).
int HubHandoversPending();
void HubResetHandovers();
