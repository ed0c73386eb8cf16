// Debug counters switched by a first argument "--letters", shared by outprint
// and the ADI gateways, and the "whatever has arrived" receive that both use.
//
//   outprint --AAb -d PRT ...       Debug['A'] = 2, Debug['b'] = 1
//   outprint -- ...                 Debug[0] = 1: error lines of every function
//   outprint ---- ...               each "-" also raises Debug[0]: 2, entry and exit everywhere
//
// A function traces when Debug[0] or the counter of its own character is
// above the level of the line: errors above 0, entry and exit above 1,
// details above 1 or 2. Lines go to standard error and begin with
// "file (line): function (c): ", the file without directories and extension;
// the timed form puts "h:m:s " first. A function that follows Debug[0]
// alone uses the counter 0, shown as '0'.
#pragma once

#include "vys_types.h"

#include <cstdarg>

enum { VYS_DBG_COUNTERS = 128 };

extern char Debug[VYS_DBG_COUNTERS];

// Clears the counters; when Argv[1] begins with "--" it is taken as the
// switch and removed from the arguments (*Argc goes down by one). Bytes
// above 127 are ignored.
void VysDbgSwitch(int *Argc, char **Argv);

// The form of the exit line's result: "Procedure returned:" Label "%d".
// outprint uses "" (the default), the gateways "RetCode = ".
void VysDbgSetExitLabel(const char *Label);

// True when Debug[0] or Debug[Counter] is above Level.
bool VysDbgOn(char Counter, int Level);

// One trace line (the text as printf makes it), no test of the counters.
void VysDbgLine(const char *File, int Line, const char *Func, char Counter, bool Timed, const char *Fmt, ...)
    __attribute__((format(printf, 6, 7)));
void VysDbgLineV(const char *File, int Line, const char *Func, char Counter, bool Timed, const char *Fmt,
                 va_list Ap) __attribute__((format(printf, 6, 0)));

// Entry and exit lines, when the counters are above 1. VysDbgReturn gives
// Result back, so that "return VysDbgReturn(..., rc);" traces and returns.
void VysDbgEnter(const char *File, int Line, const char *Func, char Counter);
int VysDbgReturn(const char *File, int Line, const char *Func, char Counter, int Result);
void VysDbgReturnVoid(const char *File, int Line, const char *Func, char Counter);

// Receives what has arrived on Fd through the row Tp, at most *Length bytes:
// waits with the row's WaitEvent (no time-out) for input, then one Receive.
// 0 with *Length the bytes received (at least 1); 11100 when the peer has
// gone (closed or reset); a failed wait gives 11023; other codes of the row
// as they come. A Receive that finds nothing (13) waits again.
[[nodiscard]] int VysRecvUpTo(const transport_funcs *Tp, int Fd, uchar *Buffer, int *Length, int *Flags,
                              disc_descriptor *DiscDesc);

// Short forms for code that defines its counter letter per function.
#define VYS_DBG_ON(c, lvl) VysDbgOn((c), (lvl))
#define VYS_DBG_IF(c, lvl, ...)                                                                              \
    do {                                                                                                     \
        if (VysDbgOn((c), (lvl))) VysDbgLine(__FILE__, __LINE__, __func__, (c), false, __VA_ARGS__);         \
    } while (0)
#define VYS_DBG_TIMED(c, lvl, ...)                                                                           \
    do {                                                                                                     \
        if (VysDbgOn((c), (lvl))) VysDbgLine(__FILE__, __LINE__, __func__, (c), true, __VA_ARGS__);          \
    } while (0)
#define VYS_DBG_ERR(c, ...) VYS_DBG_IF(c, 0, __VA_ARGS__)
#define VYS_DBG_DTL(c, ...) VYS_DBG_IF(c, 1, __VA_ARGS__)
#define VYS_DBG_DTL2(c, ...) VYS_DBG_IF(c, 2, __VA_ARGS__)
#define VYS_DBG_ENTER(c) VysDbgEnter(__FILE__, __LINE__, __func__, (c))
#define VYS_DBG_RETURN(c, v) return VysDbgReturn(__FILE__, __LINE__, __func__, (c), (v))
#define VYS_DBG_RETURN_VOID(c)                                                                               \
    do {                                                                                                     \
        VysDbgReturnVoid(__FILE__, __LINE__, __func__, (c));                                                 \
        return;                                                                                              \
    } while (0)
