// Session services: sending, receiving, waiting and disconnecting on an open
// session handle. Every call returns 0 or a result code; a failed transport
// send or receive is also stored in the session's Status.
//
// Message on the wire (integers big-endian):
//   offset 0  size 2  Function
//   offset 2  size 1  Reference
//   offset 3  size 1  qualifier length Q (0..255)
//   offset 4  size 4  data length D
//   offset 8  size Q  qualifier
//   offset 8+Q size D data
// A message longer than the session's TsduSize goes out in one call of the
// row's SendV (header, qualifier and data as they are) when the row has one
// and the data is at most VYS_SENDV_MAX bytes; otherwise in two sends: the
// first exactly TsduSize bytes with the "more" flag, the second the rest of
// the data. A receive reads qualifier and data with one RecWaitV call where
// the row has one, and never past the current message.
#pragma once

#include "vys_types.h"

enum { VYS_SENDV_MAX = 256 * 1024 };

// Sends one message. 11001 bad handle (-2 for handle 0 with the session layer
// on), 11100 peer gone, 11003 qualifier above 255 or more than the TSDU can
// carry, 11018 negative data length or a missing buffer; transport codes.
int VysSendMsg(VYS_SREF Shandle, VYS_PMCB Message);
// Length data bytes as function 0, reference 0, no qualifier.
int VysSend(VYS_SREF Shandle, unsigned char *Buffer, int Length);
// Short message (header, qualifier and data at most 16 bytes, else 11004) in
// one transport send, without the session layer.
int VysSendMsgX(VYS_SREF Shandle, VYS_PMCB Message);

// Receives one message or the next part of one into the caller's buffers
// (room: MaxQualLength, at most 255, and MaxDataLength; set both before every
// call). Mode 1 returns 11006 when no message has begun to arrive; Mode 0
// waits. Never reads beyond the end of the current message. Results:
//   0      complete          11005 data waiting; MaxDataLength = whole length
//   11008  qualifier cut     11009 qualifier cut and data waiting
//   11007  expedited         11010 qualifier cut, expedited
//   11003  MaxQualLength above 255; transport codes (stored in Status).
int VysGeneralReceive(VYS_SREF Shandle, VYS_PMCB Message, int Mode);
int VysReceiveMsg(VYS_SREF Shandle, VYS_PMCB Message);   // Mode 1
int VysRecWaitMsg(VYS_SREF Shandle, VYS_PMCB Message);   // Mode 0
// Data only (any qualifier is dropped); *RcvLength = data bytes delivered.
// 11008 becomes 0 and 11009 becomes 11005.
int VysReceive(VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength);
int VysRecWait(VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength);

// Waits up to Timeout ms (-1 no limit) for the poll events Event (1 = input)
// on the session's descriptor. 0 event (or a locally queued message), 11020
// time-out, 11023 wait failed, 11075 interrupted (InterruptAction 2), 11001.
int VysWaitEvent(VYS_SREF Shandle, int Event, int Timeout);

// Ends the session: transport disconnect (orderly with JX_USE_ORDERLY_REL set
// and not 0, else abortive; nothing sent when the peer is already gone), then
// FREE RESOURCE to hubd. Once the transport is released the handle is freed,
// also when FREE RESOURCE fails; that failure is then the result. Otherwise the
// reason the session layer recorded (0 without it). 11001; 14010 a flush of
// the circuit is already under way (nothing done).
int VysDisconnectEx(VYS_SREF Shandle, int Reason);
int VysDisconnect(VYS_SREF Shandle);

// Asks the local hubd to start a local database process. 11013 Dest not 1..50,
// 11074 Dbase not 1..50, 11014 Userid or Account above 50 or no passwd entry,
// 11089 Arg above 80; else hubd's answer (11039 for another reply type).
int VysStartLocalQuandel(char *Dest, char *Dbase, char *Userid, char *Account, char *Arg);

// Session-layer entry points used by the calls above. Until the session layer
// installs its own, the layer counts as off: nothing is intercepted.
struct vys_ss_hooks {
    int (*Capable)();                                // 1 when the layer is on
    int (*Snd)(VYS_SREF Shandle, VYS_PMCB Message);  // 14001: consumed, do not send
    int (*Rcv)(VYS_SREF Shandle, VYS_PMCB Message);  // non-zero: one of the layer's own
    int (*MsgCpy)(VYS_PMCB Dest, mcb **Queued);      // delivers a locally queued message
    int (*FlushCircuit)(VYS_SREF Shandle, int Reason);  // 14010: flush under way
    int (*Disconnected)(VYS_SREF Shandle);           // the recorded disconnect reason
};
// Installs the layer's hooks; null members keep the "layer off" behaviour.
void VysSetSsHooks(const vys_ss_hooks *Hooks);
