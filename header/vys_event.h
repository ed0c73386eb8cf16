// Event lines, the event-log and session-log writers, and the Kvl audit file.
//
// Every process formats event lines with VysLogEvent. Without the log writer
// they go to standard error (hub_stub); hubd, termhost, bytehost, bytemod
// and rewire call VysEnableHubLog() at start so that they are appended to
// the event log. Only hubd (ThisIsHubd 1) rotates a full log to old.* and
// keeps the event log open between lines.
#pragma once

#include "vys_ipc.h"

#include <cstdarg>
#include <cstdio>

#define VYS_ADM_DIR "/usr/adm/VYS"
#define VYS_EVENT_LOG VYS_ADM_DIR "/VYS_EVENT_LOG"
#define VYS_SESS_LOG VYS_ADM_DIR "/VYS_SESS_LOG"
#define VYS_KVL_AUDIT "/etc/KVL-AUDIT"

enum {
    VYS_LOGNAME_LEN = 101,
    VYS_EVENT_LINE_LEN = 400,   // longer event lines are cut
    VYS_LOG_SIZE = 1048576,
    VYS_SESSLOG_MSG = 45,       // message logged when the session log cannot be opened
};

extern char VysEventLogFile[VYS_LOGNAME_LEN];
extern char VysSessionLogFile[VYS_LOGNAME_LEN];
extern int VysEventLogSize;     // hubd rotates the event log at this size
extern int VysSessionLogSize;   // and the session log and the audit file at this one
extern int ThisIsHubd;          // 1 in hubd only: rotation, event log kept open
extern const char *ServName;    // two-letter service name; null is written as ""

extern const char *const KvlServiceList[7];

// Event formatting -----------------------------------------------------------

typedef void (*vys_event_hook)(const char *Line);

// Installs a function that receives every formatted event line in place of
// the writer; null restores the writer.
void VysEventHook(vys_event_hook Hook);

// The ctime form of now, without its newline, into Out (Size bytes).
void VysNowText(char *Out, size_t Size);

// "%s>%s, %d, %s\n": service name, ctime without its newline, code, text.
void VysLogEvent(const char *ServiceName, int Code, const char *Text);

// Event line with Code under ServName, its text made as printf makes it
// (cut to fit the line). The one call for a program's own event lines.
void VysEventF(int Code, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));
// The same under another service name, with the arguments as a va_list.
void VysEventV(const char *ServiceName, int Code, const char *Fmt, va_list Ap)
    __attribute__((format(printf, 3, 0)));

// Logs "Text, <error-file text of Code>" with Code under ServName; a null
// Text logs the error-file text alone. errno is the same after the call.
void VysCreateLogEvent(int Code, const char *Text);

// The log writer ---------------------------------------------------------------

// Installs the event-log writer behind VysHdLogEvent (header/vys_timer.h).
void VysEnableHubLog();

// Creates /usr/adm/VYS (mode 0755) when missing: 0, or 11046.
int VysMakeLogDir();

// Sets the default log names, with "-%03d" of Instance when it is not 0.
void VysSetLogNames(int Instance);
// The same with the session manager's instance (VysHdInstance).
void VysSetLogNames();

// The writer itself (what VysHdLogEvent calls once VysEnableHubLog ran).
// A process that is not root writes "Event, <line>" on standard error
// instead: the logs belong to root.
void VysHdLogEventFile(const char *Line);

// The event-log stream after the size check; null when it cannot be opened,
// standard error in a process that is not root.
FILE *VysGetEventFp();

// Session log: "SessId:%-6d%s, %s\n" (id, time, text), or "%s, %s\n" for -1.
void VysLogSession(const char *Text, int SessId);
// Logs message MsgNum of the message file and a line feed.
void VysLogSessionMsgNum(int MsgNum, int SessId);

// Fields of a connect entry; user id, account and server are logged only up
// to their first ',' (a password may follow it).
struct vys_connect_log {
    const char *System;
    const char *Userid;
    const char *Account;
    const char *Server;
    const char *ClientId;
    const char *Lineid;
    int Class;
    int Flags;
    int Timeout;
};

// Incoming session connect ("IC").
void VysLogInSessConnect(const vys_connect_log *Msg, int SessionId);
// Outgoing connect from a Client Announce: "RC" when Flags has 0x10, else "OC".
void VysLogOutSessConnect(const vys_connect_log *Msg, int SessionId);
void VysLogOutSessConnect(const ipc_client_msg *Msg, int SessionId);
void VysLogNetLogonSess(const char *Lineid, int SessionId);
void VysLogInChar(const char *Lineid, int SessionId);
void VysLogInTel(const char *Lineid, int SessionId);

// Audit line "%s-%s-%ld-%s-%s-%s\n" of a Kvl request or release.
void VysKvlAudit(int KVLService, long MsgDest, const char *Source, const char *Destination,
                 const char *ErrorString);
void VysKvlAudit(const ipc_kvl_msg *Msg);

// Hex dump into the event log, 16 bytes a line; not flushed.
void LogBuffer(const unsigned char *Buf, int Length);

// For tests: how often an open is tried (default 10) and the pause between
// tries in milliseconds (default 1000).
void VysSetLogOpenRetry(int Tries, int PauseMs);
