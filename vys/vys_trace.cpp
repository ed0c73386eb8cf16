// Tracing to standard error, fault injection and the debug hold.
#include "vys_trace.h"
#include "vys_settings.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Writes diagnostics to standard error under separate switches, and can hold the process or make a
// named wrapper fail on request from the environment. VysSetTrc splits a level into the switches,
// which the output routines test before they format anything. VysEETrc also drives the trap, so a
// hold works with entry and exit tracing off. Switches, indent and cached environment choices are
// process-wide and have no lock.
static int TrcEE, TrcTxt, TrcBuf, TrcSys, TrcPerf, TrcSoc;
int VysX25EventTrace;
int VysIpcTraceOn;

static int TrcIndent;
static int TrapState = -1;           // -1 not yet known, 0 off, 1 on
static volatile int VysTrapHold = 1; // cleared from a debugger to release a hold
static char FailName[28];   // a wrapper name of at most 27 characters

// Also turns IPC tracing off, so VysSetIpcTrc has to be called after this, not before.
void VysSetTrc(int TraceLevel)
{
    TrcEE = (TraceLevel & VYS_TRC_EE) != 0;
    TrcTxt = (TraceLevel & VYS_TRC_TXT) != 0;
    TrcBuf = (TraceLevel & VYS_TRC_BUF) != 0;
    TrcSys = (TraceLevel & VYS_TRC_SYS) != 0;
    VysX25EventTrace = (TraceLevel & VYS_TRC_X25) != 0;
    TrcPerf = (TraceLevel & VYS_TRC_PERF) != 0;
    TrcSoc = (TraceLevel & VYS_TRC_SOC) != 0;
    VysIpcTraceOn = 0;
}

void VysSetIpcTrc(int On) { VysIpcTraceOn = On != 0; }

int VysGetTrc()
{
    return (TrcEE ? VYS_TRC_EE : 0) | (TrcTxt ? VYS_TRC_TXT : 0) | (TrcBuf ? VYS_TRC_BUF : 0) |
           (TrcSys ? VYS_TRC_SYS : 0) | (VysX25EventTrace ? VYS_TRC_X25 : 0) | (TrcPerf ? VYS_TRC_PERF : 0) |
           (TrcSoc ? VYS_TRC_SOC : 0);
}

void VysInitTrace()
{
    // Without the variable the switches stay as they are; a level of 0 would clear them.
    if (getenv("JX_TRACE") == nullptr) return;
    VysSetTrc(VysEnvInt("JX_TRACE", INT_MIN, INT_MAX, 0));
}

int VysTrap(const char *Name)
{
    if (TrapState < 0) TrapState = getenv("JX_TRAPPING") != nullptr;
    // With trapping on, a function is held when an environment variable of its own name exists; a
    // null name holds unconditionally.
    if (TrapState == 1 && (Name == nullptr || getenv(Name) != nullptr)) {
        VysTrapHold = 1;
        while (VysTrapHold) sleep(2);
    }
    return TrapState;
}

static void Blanks(int n)
{
    for (int i = 0; i < n; i++) fputc(' ', stderr);
}

void VysEETrc(const char *FuncName, ulong Flag)
{
    // Once the state is 0 the environment is no longer searched. The trap is tested on exit as
    // well as on entry.
    if (TrapState != 0) TrapState = VysTrap(FuncName);
    if (!TrcEE) return;
    if ((Flag & 0xff) == 0) {
        Blanks(TrcIndent);
        fprintf(stderr, "ENTRY : %s.\r\n", FuncName);
        fflush(stderr);
        TrcIndent += 5;
    } else {
        // Taken back before printing, so EXIT lines up with its ENTRY: a nested call prints both
        // at 5, the outer one both at 0. Blanks prints nothing for a negative indent.
        TrcIndent -= 5;
        Blanks(TrcIndent);
        fprintf(stderr, "EXIT  : %s.\r\n", FuncName);
        fflush(stderr);
    }
}

void VysTxtTrc(const char *FuncName, const char *Text)
{
    if (!TrcTxt) return;
    if (Text == nullptr)
        fprintf(stderr, "%s : NULL.\r\n", FuncName);
    else
        fprintf(stderr, "%s : %s.\r\n", FuncName, Text);
    fflush(stderr);
}

void VysTxtTrcF(const char *FuncName, const char *Fmt, ...)
{
    if (!TrcTxt) return;
    char text[512];
    va_list ap;
    va_start(ap, Fmt);
    // Cuts the text at 511 characters.
    vsnprintf(text, sizeof text, Fmt, ap);
    va_end(ap);
    VysTxtTrc(FuncName, text);
}

// One dump line: the hex column in 40 characters, a blank, the character column, CR LF.
enum { DUMP_LINE = 53 };
// Takes 0 to 8 bytes and writes exactly 40 + 1 + 1 + 8 + 1 + 2 = 53 characters, without a
// terminating zero.
static void DumpLine(const uchar *p, int count, char *out)
{
    int h = 0;
    for (int i = 0; i < count; i++) {
        static const char hexd[] = "0123456789abcdef";
        out[h++] = '0';
        out[h++] = 'x';
        out[h++] = hexd[p[i] >> 4];
        out[h++] = hexd[p[i] & 15];
        out[h++] = ' ';
    }
    while (h < 40) out[h++] = ' ';
    out[h++] = ' ';
    out[h++] = ':';
    for (int i = 0; i < 8; i++)
        out[h++] = i >= count ? ' ' : (p[i] < 0x20 || p[i] > 0x7f) ? '.' : static_cast<char>(p[i]);
    out[h++] = ':';
    out[h++] = '\r';
    out[h++] = '\n';
}

size_t VysFormatDump(const uchar *DataPtr, int Length, char *Out, size_t OutSize)
{
    size_t n = 0;
    char line[DUMP_LINE];
    if (Length < 0) Length = 0;
    for (int i = 0;; i += 8) {
        int count = Length - i >= 8 ? 8 : Length - i;
        DumpLine(DataPtr + i, count, line);
        for (int k = 0; k < DUMP_LINE && n + 1 < OutSize; k++) Out[n++] = line[k];
        // A line of fewer than 8 bytes ends the dump, so 20 bytes give three lines, and 16 give
        // two full lines and an empty one. Out then needs 3 * 53 + 1 = 160 bytes.
        if (count < 8) break;
    }
    if (OutSize) Out[n] = 0;
    return n;
}

void VysBufTrc(const char *FuncName, const char *Text, const uchar *DataPtr, int Length)
{
    if (!TrcBuf) return;
    // The heading follows the text switch, so it is missing when buffer tracing alone is on.
    VysTxtTrc(FuncName, Text);
    if (Length < 0) Length = 0;
    char line[DUMP_LINE];
    for (int i = 0;; i += 8) {
        int count = Length - i >= 8 ? 8 : Length - i;
        DumpLine(DataPtr + i, count, line);
        fwrite(line, 1, DUMP_LINE, stderr);
        if (count < 8) break;
    }
    fflush(stderr);
}

void VysSSTrc(const char *FuncName, const char *Text)
{
    if (!TrcSys) return;
    char prefix[256];
    snprintf(prefix, sizeof prefix, "%s : %s", FuncName, Text ? Text : "");
    // Prints the text for the current errno, so call this before anything that may change it.
    perror(prefix);
    fflush(stderr);
}

void VysPerfTrace(const char *FuncName, const char *Text, int Time)
{
    if (!TrcPerf) return;
    time_t now = time(nullptr);
    char tbuf[32];
    ctime_r(&now, tbuf);
    // Cuts off the newline that ctime_r puts at index 24.
    tbuf[24] = 0;
    fprintf(stderr, "%s %s: %s %d\n", tbuf, FuncName, Text, Time);
}

void VysSocTrc(const char *FName, const char *Text)
{
    if (!TrcSoc) return;
    fprintf(stderr, "%s : %s.\r\n", FName, Text);
}

int VysTliTrc(const char *FuncName, const char *Text)
{
    if (!VysX25EventTrace) return 0;
    fprintf(stderr, "%s : %s.\r\n", FuncName, Text);
    fflush(stderr);
    return 0;
}

int VysFailFName(const char *FName)
{
    if (FailName[0] == 0) {
        const char *v = getenv("JX_FAILFNAME");
        if (v == nullptr || *v == 0) {
            // The asterisk records that no failure is wanted, so the environment is read on the
            // first call and not again.
            strcpy(FailName, "*");
        } else {
            strncpy(FailName, v, sizeof FailName - 1);
            FailName[sizeof FailName - 1] = 0;
        }
    }
    if (strcmp(FailName, "*") != 0 && FName != nullptr && strcmp(FName, FailName) == 0) {
        // Set so that the wrapper seems to fail as a system call does.
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Uses a stack buffer and write() instead of stdio, so it takes no stream lock, and it keeps
// errno.
void VysTxtTrcSafe(const char *FuncName, const char *Text)
{
    if (!TrcTxt) return;
    char buf[256];
    size_t n = 0;
    // Stops at 252 characters, which leaves room for the full stop, CR and LF.
    auto add = [&](const char *s) {
        while (s && *s && n < sizeof buf - 4) buf[n++] = *s++;
    };
    add(FuncName);
    add(" : ");
    add(Text ? Text : "NULL");
    buf[n++] = '.';
    buf[n++] = '\r';
    buf[n++] = '\n';
    int e = errno;
    ssize_t w = write(2, buf, n);
    (void)w;
    errno = e;
}

const char *VysSecretCut(const char *Text, char *Out, size_t OutSize)
{
    // With no room at all, Out isn't even terminated. Otherwise "abc,def" gives "abc", and a null
    // Text gives an empty string.
    if (OutSize == 0) return Out;
    size_t n = 0;
    if (Text != nullptr)
        while (Text[n] && Text[n] != ',' && n + 1 < OutSize) {
            Out[n] = Text[n];
            n++;
        }
    Out[n] = 0;
    return Out;
}
