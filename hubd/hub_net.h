// hubd's transport side: the listening endpoints, the incoming channels that
// read a caller's session-connect message, and the processing of that
// message. Runs only from the main loop (POLL SIGNAL, type 37, timers).
#pragma once

#include <ctime>

#include "vys_frame.h"
#include "vys_ipc.h"
#include "vys_route.h"
#include "vys_sconnect.h"
#include "vys_timer.h"
#include "vys_types.h"

// ---- Listening endpoints (hub_listen.cpp) -----------------------------------

struct ListenEndPoint {
    int ListenFd;
    conn_blk ConEntry;
    int IsBex;
    int KvlService;              // 1 RSA, 2 ADI, 3 FTF, 4 RPRINT, else 0
    host_descriptor *HostDesc;   // points at Host below
    int Listening;               // LSTN_STATUS
    vys_file_id ListenId;        // route file at this entry's last reload; zero at first
    host_descriptor Host;        // own copy: a route-file re-read never frees it
    int Backoff;                 // accept keeps failing: skipped until the retry timer
};

extern ListenEndPoint *TpEndPoints;
extern event_table *EventTable;
extern int VysConfiguredEndPoints;
// Counts table replacements: an index held across a queue drain is checked with it.
extern int HubListenGeneration;

int ProcessListenControl(int Command, const char *Name, int *Status);
int VysListenStart(host_descriptor *Host, int Index);
void VysListenStop(int Index);
void VysRestartListening(int Index);
void VysModifySupport(host_descriptor *Host, hardware_funcs *Rows);
int AllocListenSpace(int Count, event_table **Events, ListenEndPoint **EndPoints);
// Re-arms data notification on every listening endpoint (after a failed fork).
void HubRearmListeners();

// Queue type 37: answers type 38 with the result and the status.
int VysProcessListenCtl(ipc_msgs *Msg, int Length);

// ---- Incoming channels (hub_channel.cpp) --------------------------------------

// The caller's transport address as the accept gave it: kept from the accept
// to the user checks of its session.
struct hub_peer {
    unsigned char Addr[128];   // the row's calling address (the socket row: a sockaddr)
    int Length;                // bytes of Addr; 0: none
    int SwType;                // the row it came from
};

// The peer as an IP address: true when the socket row gave an IPv4 or IPv6
// address (an IPv4 address mapped into IPv6 counts as IPv4). *Family gets
// AF_INET or AF_INET6, Raw (16 bytes, may be null) the address, Text (may
// be null; 46 bytes) its numeric form.
bool HubPeerAddr(const hub_peer *Peer, int *Family, unsigned char *Raw, char *Text, size_t TextSize);

// Copy of what a channel needs of its endpoint: a reload of the listening
// table may free the endpoint while the channel lives.
struct hub_chan_ep {
    conn_blk ConEntry;
    host_descriptor Host;
    int ListenFd;
};

struct ChannelEntry {
    int InUse;
    int PollIndex;
    timer_request *ConnectTimer;
    int AcceptFd;
    int EndPointIndex;
    hub_chan_ep EndPoint;
    vys_frame Frame;                        // how far the session connect has come
    unsigned char MsgBuf[VYS_SC_MSG_MAX];   // its header and data
    int SPipe[2];
    int PollChannel;
    time_t Made;
    hub_peer Peer;                          // the caller's address
};

extern ChannelEntry *Channels;
extern int NumberChannelsAllocated;
extern event_table *ZDXPolls;
extern int NumberPollAllocated;
extern int NFds;

// hubd's decoded form of a session connect: the message as the codec reads
// it, with a level-0 message's second text taken for the user id (its
// account stays empty) and the route entry of its system.
struct session_connect : vys_sconnect {
    char SystemType[2];           // "L" local database, "*" this host, or a listening entry's kind
    quandel_descriptor Quandel;   // database settings of an "L" system
    hub_peer Peer;                // the caller's address (from its channel)
};

int VysProcessTpEvent();
int VysReturnEvent(int *Index);
int AddChannel(int *Channel, int AcceptFd, int EndPointIndex);
int AllocChannel(int *Channel);
void RemoveChannel(int Channel);
void DeAllocPoll(int PollIndex);
int ExtendArray(void **Array, int ElementSize, int Count);
inline int InRange(int A, int B) { return A >= 0 && A < B; }
inline int ChannelInRange(int C) { return InRange(C, NumberChannelsAllocated); }
inline int PollInRange(int P) { return InRange(P, NumberPollAllocated); }
void PollChannel();
// One non-blocking step of reading the message of channel Chan on its
// connection Conn: 0 with SessConn filled, 11006 not whole yet, or a code.
int VysRcvSessionMsg(conn_blk *Conn, session_connect *SessConn, ChannelEntry *Chan);
int CmpltnChannel(void *Service, int Reason, const char *Text);
int GetAcceptFdAndSPipe(int Channel, int *AcceptFd, int **SPipe);
int VysBreakConnection(conn_blk *ConEntry, int Code, int DiscPend);

// The endings of refused connections (vys_drain.h) that go on in hubd's
// loop. HubDrainLater takes one (installed as the library's drain taker;
// false in a child of hubd, which waits for its own); HubServeEndings, run at every
// POLL SIGNAL and by its own timer, releases those that are done.
struct vys_drain_rec;
bool HubDrainLater(const vys_drain_rec *Rec);
void HubServeEndings();

// ---- The incoming call: its one owner (hub_channel.cpp) -----------------------
//
// An incoming call is its channel (-1 once it has none), its connection (the
// endpoint's rows with the accepted descriptor; FileDesc -1 once the
// descriptor has left hubd) and its session entry (the connection's
// ResourceNumber, -1 while it has none). Whoever holds the call (the
// channel while the message is read and processed, the client queue while
// the caller waits for a server, the hand-over to a matched server) ends it
// here, and nowhere else are its channel and entry freed.

// The connection of a channel: the endpoint's block with the accepted descriptor.
conn_blk HubCallConn(const ChannelEntry &Chan);

// Gives the call a session entry (Conn->ResourceNumber): 0 or 11022.
int HubCallSession(conn_blk *Conn);
// Gives the call's session entry back at once (a relayed call keeps none).
void HubCallDropSession(conn_blk *Conn);

enum hub_call_end {
    HUB_CALL_REFUSED,   // the caller is refused with Code as diagnostic; the session entry is freed
    HUB_CALL_LOST,      // the caller has gone (a read said so): released as gone; the entry is freed
    HUB_CALL_STARTED,   // a program hubd started took the descriptor (and the session entry)
    HUB_CALL_PASSED,    // handed to a matched server, which now holds the session entry: hubd closes its copy
};
// Ends the call: the descriptor as End says, the session entry on a refusal,
// a client entry still queued for the channel, and the channel itself.
void HubEndCall(int Channel, conn_blk *Conn, hub_call_end End, int Code);

// Serves the read session connect of Channel: the password guard first
// (a caller that failed a check moments ago waits), then its processing;
// a failure refuses the caller, a failed password check after a delay.
void HubServeCall(int Channel, conn_blk *Conn, session_connect *SessConn);

// ---- The password guard (hub_guard.cpp) ----------------------------------------
//
// A failed password check is answered after HUB_PASS_DELAY seconds, and the
// same caller (network address) gets no further check before then: its
// session connects wait (by hubd's timers, never by sleeping).

enum { HUB_PASS_DELAY = 2 };

// Starts the call of Channel: notes its caller's address, clears the verdict.
void HubGuardBegin(int Channel);
// The password check of the current call failed.
void HubGuardCheckFailed();
// true when the current caller must wait: the call is held (and served
// again when the wait is over) or, when too many are held, refused.
bool HubGuardHold(int Channel, const session_connect *SessConn);
// true when the current call's password check failed: its refusal with Code
// goes out after the delay (its session entry is freed now).
bool HubGuardRefuseLater(int Channel, conn_blk *Conn, int Code);
// Calls held now.
int HubGuardHeld();
// Drops every held call and caller (tests).
void HubResetGuard();

// ---- Session-connect processing (hub_sconnect.cpp) -----------------------------

// Processes the session connect of Channel on its connection Conn: 0 when
// the session is served or queued; a code, with which the channel refuses the caller.
int VysProcessSessionMsg(conn_blk *Conn, session_connect *SessConn, int Channel, int EndPointIndex);
// hubd's reading of a decoded session connect: at level 0 the second text
// (the caller's account) is the user id it checks and the account stays
// empty; a server name under "/usr/bin/" that names one of the old servers
// is redirected into the install root. 0 or 11051.
int HubAdoptSessionConnect(session_connect *SessConn);
int VysResolveServerPath(char *Dest, const char *Name);
int VysValidateTerminalSession(session_connect *SessConn);
int VysValidateServerSession(session_connect *SessConn);
// RHost: the caller's numeric address for PAM_RHOST, or null.
int ValidateUseridPassword(const char *Userid, int Protocol, const char *RHost);

// Starts that come with the server starts; until then each logs and refuses.
int VysStartRewire(session_connect *SessConn, conn_blk *ConEntry);
int VysStartTerminalServer(session_connect *SessConn, conn_blk *ConEntry, int Mode);
int VysServer(conn_blk *Conn, session_connect *SessConn, int Channel, int EndPointIndex);
// Drops the client entry still queued for Channel, without touching its call.
void HubDropQueuedClient(int Channel);
int StartBytehost(ListenEndPoint *EndPoint, int AcceptFd, const address *Calling);
// KvlHost: the calling host's name for the program's KVLHOST ("" unknown).
int StartKVLServer(ListenEndPoint *EndPoint, int AcceptFd, const address *Calling, const char *KvlHost);
