// Client wrappers: the session services with C strings, process-wide
// connect and accept defaults, accept for the process's login name, the
// transport descriptor of a session, and receives of data only.
#pragma once

#include "vys_types.h"

// Defaults (connect flags, connect time-out in minutes, accept flags, accept time-out).
extern VYS_FLAGS DefaultConnectFlags;    // 0
extern int DefaultConnectTimeout;        // 1
extern VYS_FLAGS DefaultAcceptFlags;     // 0
extern int DefaultAcceptTimeout;         // 0

// Null strings count as empty. All return 0 or a result code.
int VycConnect(VYS_PSREF Shandle, const char *System, const char *Userid, const char *Account, const char *Server);
int VycTerminalConnect(VYS_PSREF Shandle, const char *System, const char *Userid, const char *Account);
// Time-outs keep their low 8 bits.
int VycSetConnectOptions(VYS_FLAGS Flags, int Timeout);
int VycSetAcceptOptions(VYS_FLAGS Flags, int Timeout);

// Accepts a session for the login name of this process. ClientId and Lineid
// hold at least 51 bytes; Lineid is empty after a failure. 11014 when the
// process has no passwd entry. A failure never leaves a session open.
int VycAccept(VYS_PSREF Shandle, const char *Account, const char *Server, char *ClientId, char *Lineid);

int VycDisconnect(VYS_SREF Shandle);
int VycDisconnectEx(VYS_SREF Shandle, int Reason);
// Data only: function 0, reference 0, no qualifier.
int VycSend(VYS_SREF Shandle, unsigned char *Buffer, int Length);
int VycSendMsg(VYS_SREF Shandle, VYS_PMCB Message);
int VycSendMsgX(VYS_SREF Shandle, VYS_PMCB Message);
// Data only, without and with waiting: a dropped qualifier is no error
// (11008 becomes 0, 11009 becomes 11005).
int VycReceive(VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength);
int VycRecWait(VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength);
int VycReceiveMsg(VYS_SREF Shandle, VYS_PMCB Message);
int VycRecWaitMsg(VYS_SREF Shandle, VYS_PMCB Message);
int VycWaitEvent(VYS_SREF Shandle, int Event, int Timeout);
int VycSetInterruptAction(VYS_SREF Shandle, int Action);
// The session's transport descriptor: 11001 bad handle, 11066 when the
// transport's endpoints cannot be handed to other processes.
int VycGetFd(VYS_SREF Shandle, int *Fd);
