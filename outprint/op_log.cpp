// outprint: the fault report, the error log and the diagnostic lines.
#include "op_state.h"

#include "vys_event.h"
#include "vys_trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// The path is joined from adjacent string literals, so VYS_ADM_DIR must itself be a literal.
// LogError and LogDiag both append to this file.
#define OP_ERROR_LOG VYS_ADM_DIR "/OUTPRINT_ERROR_LOG"

// Adds one entry with the time of day to FaultReport, which LogError writes out later as the extra
// info. Null or empty text, or a full report, adds nothing.
void LogReport(const char *Report)
{
    if (LogExtraInfo != 1 || Report == nullptr) return;
    const int saved = errno;
    size_t len = strlen(Report);
    // Each entry begins with its own newline, so one at the end of the text would leave a blank
    // line.
    if (len > 0 && Report[len - 1] == '\n') --len;
    const size_t cur = strlen(FaultReport);
    // Room for the text, less one byte for the terminator: with a limit of 100 and 90 characters
    // present, 9 more are taken. The time prefix is not counted, which is why the write below is
    // bounded by the size of the array as well.
    const long room = static_cast<long>(OP_FAULTLIMIT) - static_cast<long>(cur) - 1;
    if (room <= 0) return;
    if (len > static_cast<size_t>(room)) len = static_cast<size_t>(room);
    if (len == 0) return;
    time_t now = time(nullptr);
    struct tm tm{};
    localtime_r(&now, &tm);
    snprintf(FaultReport + cur, sizeof FaultReport - cur, "\n%02d:%02d:%02d: %.*s", tm.tm_hour, tm.tm_min,
             tm.tm_sec, static_cast<int>(len), Report);
    errno = saved;
}

// A printf text handed to Sink; errno is the same afterwards.
template <typename F> static void WithText(F Sink, const char *Fmt, va_list Ap)
{
    const int saved = errno;
    // Longer text is cut to 1023 characters.
    char text[1024];
    vsnprintf(text, sizeof text, Fmt, Ap);
    Sink(text);
    errno = saved;
}

void LogReportF(const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    WithText(LogReport, Fmt, ap);
    va_end(ap);
}

// The error log of this host, opened for each record. outprint's own file:
// a set-id install writes it with its own ids, and never through a link.
static FILE *OpenErrorLog()
{
    int fd = open(OP_ERROR_LOG, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE *fp = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (fp == nullptr) {
        // No stream took over the descriptor, so it must be closed here; after success the
        // caller's fclose closes both.
        if (fd >= 0) close(fd);
        VYS_DBG_ERR('9', "Could not open log file for update\n");
    }
    return fp;
}

void LogError(int Error)
{
    VYS_DBG_ENTER('9');
    if (!(Outprint.Flags & OPF_ERRLOG)) VYS_DBG_RETURN_VOID('9');
    const int saved = errno;
    VYS_DBG_DTL('9', "Updating OUTPRINT error log\n");
    if (FILE *fp = OpenErrorLog(); fp != nullptr) {
        char now[32], user[OP_NAME];
        VysNowText(now, sizeof now);
        // Reasons is indexed only for codes 0 to 15; -1 or 16 gives the fixed text instead.
        fprintf(fp,
                "OUTPRINT>%s, ExitCode=%d, %s\nDevice: %s, User id: %s,\nPrint file: %s, Unix printer: %s,\n"
                "Mapping: %s, Prologue: %s\n",
                now, Error, Error >= 0 && Error < 16 ? Reasons[Error] : "unknown exit code", Outprint.Device,
                VysSecretCut(Outprint.UserId, user, sizeof user), Outprint.PrintFile, Outprint.Printer,
                Outprint.MapFile, Outprint.ProlFile);
        if (FaultReport[0] != '\0') fprintf(fp, "Extra info:%s\n", FaultReport);
        fputs("\n\n", fp);
        fclose(fp);
    }
    errno = saved;
    VYS_DBG_RETURN_VOID('9');
}

// Writes a line with time and process id, if OUTPRINT_DIAG is in the environment and OPF_ERRLOG is
// set. Its value does not matter, and setting it after the first call has no effect.
void LogDiag(const char *Diag)
{
    static int diagOn = -1;   // decided at the first call, for the whole run
    if (diagOn < 0) diagOn = getenv("OUTPRINT_DIAG") != nullptr;
    if (!diagOn || !(Outprint.Flags & OPF_ERRLOG)) return;
    VYS_DBG_ENTER('9');
    const int saved = errno;
    if (FILE *fp = OpenErrorLog(); fp != nullptr) {
        char now[32];
        VysNowText(now, sizeof now);
        fprintf(fp, "OUTPRINT>%s:%d:%s\n", now, static_cast<int>(getpid()), Diag);
        fclose(fp);
    }
    errno = saved;
    VYS_DBG_RETURN_VOID('9');
}

void LogDiagF(const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    WithText(LogDiag, Fmt, ap);
    va_end(ap);
}

void OpReportAt(const char *File, int Line, const char *Func, char Counter, const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    // The text is formatted once for both the debug line and the fault report. As errno is
    // restored, a caller can report it again afterwards, as TransmitFile does.
    WithText(
        [&](const char *Text) {
            if (VysDbgOn(Counter, 0)) VysDbgLine(File, Line, Func, Counter, false, "%s\n", Text);
            LogReport(Text);
        },
        Fmt, ap);
    va_end(ap);
}
