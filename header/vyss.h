// Session layer: an optional protocol that two library users run inside a
// session, unseen by the applications. When both ends run it, the caller
// learns the called system's type, the two agree on features (bit 0:
// notification), and a disconnect carries its reason to the peer through a
// flush exchange. A process runs it when QUANVYSS holds a non-zero decimal
// number; the caller offers it in the session connect (connect flags, data
// byte 1, bit 0x02) and the server confirms it in the accept block (data byte
// 6, bit 0x02). Without QUANVYSS every entry point returns 0 and changes
// nothing, also towards a peer that runs the layer.
//
// Messages of the layer (ordinary messages, reference 0, no data; qualifier
// integers big-endian):
//   0x6001  caller, after the accept   1 byte: its system type
//   0x4001  called side's answer       1 byte: its system type
//   0x6002  caller                     4 bytes: features offered
//   0x4002  called side's answer       4 bytes: offer AND its own features
//   0x6000  caller, at its disconnect  4 bytes: the disconnect reason
//   0x4000  answer to a flush          none
//   0x7003  either side, notify agreed as the application gave it
// Primitives an application sends to its own layer (function & 0xE800 ==
// 0x6800): 0x6801 asks for the peer's system type (answered locally by a
// message 0x4801 with a 1-byte qualifier, read by the next receive); 0x7803
// goes to the peer as 0x7003 when notify was agreed, else 14005; any other
// primitive is dropped and its send returns 0. On a session the layer does
// not run, primitives go to the peer unchanged.
#pragma once

#include "vys_types.h"

enum : int {
    VYSS_LOCAL_SYSTEM_TYPE = 16,   // this library's system type
    VYSS_FEATURE_NOTIFY = 0x01,
    VYSS_CF_BIT = 0x02,            // connect flags and accept data byte 6
    VYSS_FLUSH_WAIT_MS = 20000,    // each wait of the flush and of the exchanges
};

enum : VYS_FUNCTION {
    VYSS_FLUSH_CONFIRM = 0x4000,
    VYSS_SYSINFO_RSP = 0x4001,
    VYSS_NEGOTIATE_RSP = 0x4002,
    VYSS_FLUSH_REQ = 0x6000,
    VYSS_SYSINFO_REQ = 0x6001,
    VYSS_NEGOTIATE_REQ = 0x6002,
    VYSS_NOTIFY = 0x7003,
    VYSS_P_SYSTYPE = 0x6801,       // primitive: remote system type
    VYSS_P_SYSTYPE_RSP = 0x4801,   // its local answer
    VYSS_P_NOTIFY = 0x7803,        // primitive: notify the peer
    VYSS_PRIM_MASK = 0xE800,
    VYSS_PRIM_BITS = 0x6800,
};

// Send, queue, drop and notify functions of the layer.
typedef int (*VYSS_QFUNC)(VYS_SREF Shandle, VYS_PMCB Message);
// Hands out the process's control block: zero-filled, Size bytes, the same
// block on every call; null when it cannot be had.
typedef void *(*VYSS_GETUCB)(int Size);

struct VYSS_SCB;

// Process control block.
struct VYSS_UCB {
    int LocalSystemType;
    int AwaitedConfirms;         // calling circuits whose accept has not come yet
    uint32_t AvailableFeatures;  // bit 0 while a notify function is installed
    VYSS_QFUNC QSnd;             // sends a message (VysSendMsg)
    VYSS_QFUNC QRcv;             // queues a local message for the application (VycQRcv)
    VYSS_QFUNC QDrop;            // disposes of a consumed message (VycQDrop)
    VYSS_QFUNC QNotify;          // the application's notify function, or null
    VYSS_SCB *ScbList;           // sorted by handle, ascending
    mcb RcvMsg;                  // receive block of VyssAsync (255 + 1024 bytes, made at start)
};

// Delivery state of a message the layer holds for the application (the
// circuit's RcvMsg or KeptMsg, whose DataLength is the whole data length);
// VyssMsgCpy delivers it before anything is read from the transport.
struct vyss_queued {
    int Begun;       // 1 once its first part went to the application
    int Offset;      // data bytes delivered so far
    int Expedited;   // it came as expedited data
};

// Circuit control block: one per session that runs the layer.
struct VYSS_SCB {
    VYSS_SCB *Link;
    VYS_SREF SRef;
    int AmClient;          // 1 on the calling side
    int Confirmed;         // 1 once the accept was seen (calling side)
    int HadFlush;          // 1 once the peer's flush was answered
    int Flushing;          // flushes started on this circuit
    int DisconnectReason;  // own reason, or the one the peer's flush carried
    int RemoteSystemType;
    uint32_t Features;     // agreed for this circuit
    mcb SndMsg;            // the layer's own sends
    uchar SndQualBuffer[20];
    uchar SndDataBuffer[20];
    mcb RcvMsg;            // the 0x4801 answer
    uchar RcvQualBuffer[20];
    uchar RcvDataBuffer[1000];
    // Beyond the exchange itself: what keeps application messages whole.
    vyss_queued RcvState;
    VYS_FUNCTION Owed;     // answer the peer still owes (consumed when it comes), or 0
    mcb KeptMsg;           // a message that came instead of an awaited answer
    vyss_queued KeptState;
    uchar KeptQual[255];
    int KeptRoom;          // bytes at KeptMsg.DataBuffer, grown as needed
    int AnswerAfterKept;   // a 0x4801 answer waits until the kept message is read
};

// Result codes of the layer (header/vys_codes.h): 14001 consumed, 14002
// handled, 14003 no control block, 14004 no circuit block, 14005 notify not
// agreed, 14006 no memory, 14007 circuit block exists, 14009 unexpected
// answer, 14010 flush under way.

// Process state: 1 once VyssInit switched the layer on; where its control
// block came from.
extern int VyssActive;
extern VYSS_GETUCB VyssGetUcbH;

// Switches the layer on when QUANVYSS holds a non-zero decimal number: stores
// the functions, installs QNotify and makes VyssAsync's receive block. 0 also
// when QUANVYSS is unset, 0 or not a number (the layer stays off); 14003 when
// GetUcbH gives no block. Called once by VysInitSS, which also hooks the
// layer into the session services.
int VyssInit(int LocalSystemType, VYSS_QFUNC QSnd, VYSS_QFUNC QRcv, VYSS_QFUNC QDrop, VYSS_QFUNC QNotify,
             VYSS_GETUCB GetUcbH);
// 1 when the layer is on, else 0.
int VyssCapable();
// Installs (or with null removes) the notify function, which receives the
// notifications 0x7003 that VyssAsync takes; sets or clears feature bit 0.
// The old function goes to *Old when Old is not null. 0; 14003 when the
// layer is off or not started yet (VysInitSS starts it; to be offered, the
// function must be installed before the connect).
int VyssSetNotify(VYSS_QFUNC New, VYSS_QFUNC *Old);

// ---- entry points of the session services (0 when the layer is off or the
// session has no circuit block) ----------------------------------------------

// Calling side, before the session connect goes out: makes the calling
// circuit and sets bit 0x02 in data byte 1. 14007 or 14006 leave it unmarked.
int VyssSndConnectReq(VYS_SREF Shandle, VYS_PMCB ConnectMsg);
// Called side: the caller's connect flags as hubd passed them; bit 0x02
// makes the called circuit.
int VyssRcvConnectFlags(VYS_SREF Shandle, int ConnectFlags);
// Called side: sets bit 0x02 in data byte 6 of the accept block when the
// session has a circuit block.
int VyssSndConnectRsp(VYS_SREF Shandle, VYS_PMCB AcceptMsg);
// Calling side, after a successful connect: system information and then
// features, each answer awaited 20 seconds at most. A message that comes
// instead of the answer is kept whole for the application's next receives
// and ends the exchange (14009); the answer still owed is consumed when it
// comes. The connect does not look at the result.
int VyssConnectSucceeded(VYS_SREF Shandle);
// Every message a receive completed (and the accept the connect read): the
// accept's confirmation bit is taken out of data byte 6; the layer's own
// requests are answered and, like an owed answer, consumed (14001: read the
// next message); anything else is delivered (0).
int VyssRcv(VYS_SREF Shandle, VYS_PMCB Message);
// Every send: 14001 when the layer answered or dropped the primitive (the
// send returns 0 without sending), 14005, a send failure, or 0 to send.
int VyssSnd(VYS_SREF Shandle, VYS_PMCB Message);
// Delivers the message *Queued points to into Dest as a receive of it from
// the transport would: Function, Reference and the qualifier (cut: 11008) on
// the first part, data from where the last part ended (11005 while some is
// left, 11009 with a cut qualifier; then MaxDataLength holds the whole
// length). *Queued moves on (or to null) once all data went.
int VyssMsgCpy(VYS_PMCB Dest, mcb **Queued);
// Disconnect, before the transport goes: 14010 when a flush of the circuit
// is under way. A calling circuit that was confirmed sends 0x6000 with the
// reason (not for 11100, the peer gone) and reads, 20 seconds per message at
// most, until 0x4000 comes or a read fails; messages read meanwhile are lost.
// After the peer's own flush it waits once, 20 seconds at most, for the
// peer to go.
int VyssFlushCircuit(VYS_SREF Shandle, int Reason);
// After the transport disconnect: releases the circuit and returns the
// recorded reason (the peer's, when its flush came first).
int VyssDisconnected(VYS_SREF Shandle);
// Releases the circuit of a connect or accept that failed, and the awaited
// confirm of a calling circuit that saw no accept; returns the recorded reason.
int VyssRelease(VYS_SREF Shandle);

// Waits at most Ms milliseconds (-1: no limit) for input, then receives
// without waiting.
int VyssRecWaitMsg(VYS_SREF Shandle, VYS_PMCB Message, int Ms);

// For applications that react to arrivals themselves (a SIGIO handler that
// peeked the first byte of a message): on a calling circuit, when FirstByte
// & 0xE8 is 0x60, receives that message without waiting and passes a
// notification 0x7003 to the notify function; any other message read here
// is dropped. 14002 after doing so, 0 when not applicable. Safe in a signal
// handler: allocates nothing, and the library's traces are held meanwhile.
int VyssAsync(VYS_SREF Shandle, int FirstByte);
