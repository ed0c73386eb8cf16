// hubd's transport side: the listening endpoints, the incoming channels that
// read a caller's session-connect message, and the processing of that
// message. Runs only from the main loop (POLL SIGNAL, type 37, timers).
#pragma once

#include <ctime>

#include "vys_ipc.h"
#include "vys_route.h"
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
    time_t ListenTime;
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

enum {
    HUB_SC_TEXT = 50,         // characters of one text of a session connect
    HUB_SC_DATA_MAX = 309,    // data of the largest legal message (level 1, six full texts)
    HUB_SC_DATA_MIN = 3,      // class, flags and time-out
};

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
    unsigned char HeaderBuf[8];
    int HeaderLen;
    unsigned char DataBuf[HUB_SC_DATA_MAX];
    int DataLen;
    int SPipe[2];
    int PollChannel;
    time_t Made;
};

extern ChannelEntry *Channels;
extern int NumberChannelsAllocated;
extern event_table *ZDXPolls;
extern int NumberPollAllocated;
extern int NFds;

struct session_connect {
    char System[51];
    char Userid[51];
    char Account[51];
    char ServerName[51];
    char ClientId[51];
    char Lineid[51];
    unsigned char Reference;
    unsigned char Protocol;
    unsigned char Class;
    int Flags;
    int Timeout;
    char SystemType[2];
    quandel_descriptor Quandel;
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
// One non-blocking step of reading the message of channel Chan on block Shandle.
int VysRcvSessionMsg(VYS_SREF Shandle, session_connect *SessConn, ChannelEntry *Chan);
int CmpltnChannel(void *Service, int Reason, const char *Text);
int GetAcceptFdAndSPipe(int Channel, int *AcceptFd, int **SPipe);
int VysBreakConnection(conn_blk *ConEntry, int Code, int DiscPend);

// ---- Session-connect processing (hub_sconnect.cpp) -----------------------------

int VysProcessSessionMsg(VYS_SREF Shandle, session_connect *SessConn, int Channel, int EndPointIndex);
// Data points at data byte 3; DataLength is the whole data length.
int VysProcessConnectRev0(session_connect *SessConn, const unsigned char *Data, int DataLength);
int VysProcessConnectRev1(session_connect *SessConn, const unsigned char *Data, int DataLength);
int VysResolveServerPath(char *Dest, const char *Name);
int VysValidateTerminalSession(session_connect *SessConn);
int VysValidateServerSession(session_connect *SessConn);
int ValidateUseridPassword(const char *Userid, int Protocol);

// Starts that come with the server starts; until then each logs and refuses.
int VysStartRewire(session_connect *SessConn, conn_blk *ConEntry);
int VysStartTerminalServer(session_connect *SessConn, conn_blk *ConEntry, int Mode);
int VysServer(VYS_SREF Shandle, session_connect *SessConn, int Channel, int EndPointIndex);
int StartBytehost(ListenEndPoint *EndPoint, int AcceptFd, const address *Calling);
int StartKVLServer(ListenEndPoint *EndPoint, int AcceptFd, const address *Calling);
