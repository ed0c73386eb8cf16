// Tracing to standard error, switched per kind by the JX_TRACE bit mask.
// Every trace call tests its switch before formatting and never fails.
#pragma once

#include "vys_types.h"

enum {
    VYS_TRC_EE = 0x01,    // entry and exit
    VYS_TRC_TXT = 0x02,   // text lines
    VYS_TRC_BUF = 0x04,   // buffer dumps
    VYS_TRC_SYS = 0x10,   // system-call failures
    VYS_TRC_X25 = 0x20,   // X.25 events (also gates VysTliTrc)
    VYS_TRC_PERF = 0x40,  // performance lines
    VYS_TRC_SOC = 0x80,   // socket layer
};

// Flag of VysEETrc: low byte 0 is entry, anything else exit.
enum { VYS_ENTRY = 0, VYS_EXIT = 1 };

extern int VysX25EventTrace;
extern int VysIpcTraceOn;   // IPC trace switch; cleared by VysSetTrc, set only by VysSetIpcTrc

void VysInitTrace();
void VysSetTrc(int TraceLevel);
void VysSetIpcTrc(int On);
int VysGetTrc();           // current mask of the switches
void VysEETrc(const char *FuncName, ulong Flag);
void VysTxtTrc(const char *FuncName, const char *Text);
void VysTxtTrcF(const char *FuncName, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));
void VysBufTrc(const char *FuncName, const char *Text, const uchar *DataPtr, int Length);
void VysSSTrc(const char *FuncName, const char *Text);
void VysPerfTrace(const char *FuncName, const char *Text, int Time);
void VysSocTrc(const char *FName, const char *Text);
void VysIpcTrc(const char *FName, const void *IpcMsg);
int VysTliTrc(const char *FuncName, const char *Text);
int VysFailFName(const char *FName);
// Debug hold: with JX_TRAPPING set, sleeps while a variable named Name is set
// (or Name is null) until a debugger clears VysTrapHold. Returns the trapping state.
int VysTrap(const char *Name);
int VysHDDiags(int TraceLevel, int Client, int Resource, int Server);
int VysStartHDTrace(int TraceLevel);

// Formats one dump of Length bytes into Out (lines end in CR LF); returns the bytes written.
size_t VysFormatDump(const uchar *DataPtr, int Length, char *Out, size_t OutSize);

// Async-signal-safe text line: formats into a local buffer and write(2)s it.
void VysTxtTrcSafe(const char *FuncName, const char *Text);

// Cuts a user id or account at its first ',' (the password part) into Out;
// Out may be Text itself, to cut it in place.
const char *VysSecretCut(const char *Text, char *Out, size_t OutSize);

// Entry/exit pair for a scope: traces entry now and exit when the scope ends.
struct VysTraceScope {
    const char *Name;
    explicit VysTraceScope(const char *n) : Name(n) { VysEETrc(Name, VYS_ENTRY); }
    ~VysTraceScope() { VysEETrc(Name, VYS_EXIT); }
    VysTraceScope(const VysTraceScope &) = delete;
    VysTraceScope &operator=(const VysTraceScope &) = delete;
};
