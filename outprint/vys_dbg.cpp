// Debug counters, their trace lines, and the receive of what has arrived.
#include "vys_dbg.h"

#include "vys_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>

// Indexed by the counter character itself; slot 0 counts for every function.
char Debug[VYS_DBG_COUNTERS];

// Printed between "returned:" and the number; a longer label is cut to 31 characters.
static char ExitLabel[32] = "";

// Has to run before other code reads the arguments, since it removes the switch from them. For
// "----" the loop sees the last two dashes, and each raises both Debug['-'] and Debug[0], giving
// 2.
void VysDbgSwitch(int *Argc, char **Argv)
{
    memset(Debug, 0, sizeof Debug);
    if (*Argc < 2 || Argv[1] == nullptr || strncmp(Argv[1], "--", 2) != 0) return;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(Argv[1]) + 2;
    // A bare "--" has no letters for the loop to count.
    if (*p == '\0') Debug[0] = 1;
    for (; *p != '\0'; ++p) {
        if (*p >= VYS_DBG_COUNTERS) continue;
        // Stops at 127, the most a signed char holds, so that a long run of one letter can't turn
        // the counter negative.
        if (Debug[*p] < 127) ++Debug[*p];
        if (*p == '-' && Debug[0] < 127) ++Debug[0];
    }
    // With three arguments, Argv[2] moves to 1 and the closing null to 2; the program name stays.
    for (int i = 1; i < *Argc; ++i) Argv[i] = Argv[i + 1];   // Argv[*Argc] is null
    --*Argc;
}

void VysDbgSetExitLabel(const char *Label)
{
    snprintf(ExitLabel, sizeof ExitLabel, "%s", Label != nullptr ? Label : "");
}

bool VysDbgOn(char Counter, int Level)
{
    // Where plain char is signed, a byte above 127 would otherwise become a negative index.
    const unsigned char c = static_cast<unsigned char>(Counter);
    return Debug[0] > Level || (c < VYS_DBG_COUNTERS && Debug[c] > Level);
}

// The file name without directories and extension.
static void BaseName(const char *File, char *Out, size_t Size)
{
    const char *slash = strrchr(File, '/');
    const char *b = slash != nullptr ? slash + 1 : File;
    // Searched from the base name on, so a dot in a directory doesn't count: "a.b/op_y13.cpp"
    // gives "op_y13".
    const char *dot = strrchr(b, '.');
    size_t n = dot != nullptr ? static_cast<size_t>(dot - b) : strlen(b);
    if (n >= Size) n = Size - 1;
    memcpy(Out, b, n);
    Out[n] = '\0';
}

void VysDbgLineV(const char *File, int Line, const char *Func, char Counter, bool Timed, const char *Fmt,
                 va_list Ap)
{
    // Tracing may change errno, so it is put back for a caller that traces before looking at it.
    int saved = errno;
    char base[64];
    BaseName(File, base, sizeof base);
    char text[2048];
    // Text beyond 2047 characters is cut.
    vsnprintf(text, sizeof text, Fmt, Ap);
    if (Counter == 0) Counter = '0';   // the lines of Debug[0] alone
    if (Timed) {
        time_t now = time(nullptr);
        struct tm tm{};
        localtime_r(&now, &tm);
        fprintf(stderr, "%d:%d:%d %s (%d): %s (%c): %s", tm.tm_hour, tm.tm_min, tm.tm_sec, base, Line, Func,
                Counter, text);
    } else {
        fprintf(stderr, "%s (%d): %s (%c): %s", base, Line, Func, Counter, text);
    }
    fflush(stderr);
    errno = saved;
}

void VysDbgLine(const char *File, int Line, const char *Func, char Counter, bool Timed, const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    VysDbgLineV(File, Line, Func, Counter, Timed, Fmt, ap);
    va_end(ap);
}

void VysDbgEnter(const char *File, int Line, const char *Func, char Counter)
{
    if (VysDbgOn(Counter, 1)) VysDbgLine(File, Line, Func, Counter, false, "Procedure entered.\n");
}

// Result is an argument, so a call written there, as in VYS_DBG_RETURN('h', EOJSync()), runs
// before the exit line is printed, and runs with tracing off too.
int VysDbgReturn(const char *File, int Line, const char *Func, char Counter, int Result)
{
    if (VysDbgOn(Counter, 1))
        VysDbgLine(File, Line, Func, Counter, false, "Procedure returned:%s%d.\n", ExitLabel, Result);
    return Result;
}

void VysDbgReturnVoid(const char *File, int Line, const char *Func, char Counter)
{
    if (VysDbgOn(Counter, 1)) VysDbgLine(File, Line, Func, Counter, false, "Procedure returned.\n");
}

int VysRecvUpTo(const transport_funcs *Tp, int Fd, uchar *Buffer, int *Length, int *Flags,
                disc_descriptor *DiscDesc)
{
    // Kept apart because every Receive needs the full room again, while *Length is changed only on
    // the way out.
    const int room = *Length;
    for (;;) {
        event_table ev{Fd, POLLIN, 0};
        int n = Tp->WaitEvent(&ev, 1, -1);
        // One entry is watched, so only 0 or 1 is a valid count. An interrupted wait keeps its own
        // code, and *Length is left as it was.
        if (n < 0 || n > 1) return n == VYS_EINTR ? VYS_EINTR : VYS_EWAIT;
        if (n == 0) continue;   // no time-out was asked: spurious
        int len = room;
        int flags = 0;
        int rc = Tp->Receive(Fd, Buffer, &len, &flags, DiscDesc);
        // The wait reported input but none was there; wait again rather than return an empty
        // success.
        if (rc == VYS_NODATA) continue;
        if (rc != VYS_OK) {
            *Length = 0;
            return rc;
        }
        // With this, VYS_OK always means at least one byte, and callers see the end of the stream
        // as a code.
        if (len <= 0) {   // a row that reports nothing as success: the end of the stream
            *Length = 0;
            return VYS_EPEERGONE;
        }
        *Length = len;
        // Flags may be null, and is written only on success.
        if (Flags != nullptr) *Flags = flags;
        return VYS_OK;
    }
}
