// The servers' settings at start: trace settings file and output delay.
#include "th_core.h"

#include "vys_errors.h"
#include "vys_event.h"
#include "vys_settings.h"
#include "vys_trace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

VYS_SREF Ref;
int FileDesc = -1;
TERM_TYPE TermType = Remote;
int Delay = 40;
int Master = -1, Slave = -1;
pid_t Pids;
int TtyProcessDied;
volatile sig_atomic_t GotPoll, GotChld;
th_hooks ThHooks;

static const char DelayFile[] = "/usr/VYS/chardelay";

void ThEnd()
{
    if (ThHooks.End != nullptr) ThHooks.End();
    _exit(0);
}

void ThLogText(int Code, int Msg)
{
    char text[VYS_RECORD_LEN + 1] = "";
    VycError(Msg, text);
    VysEventF(Code, "%s", text);
}

// Reads at most Max bytes of a small settings file and drops the last byte
// read (the line end). Empty text when the file is missing or empty.
static bool ReadSmallFile(const char *Path, char *Out, size_t Max)
{
    Out[0] = '\0';
    int fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    while ((n = read(fd, Out, Max)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n <= 0) return true;
    Out[n - 1] = '\0';
    return true;
}

// A non-zero mask sends standard error to "<argv0>.<pid>", created 0600
// without following a link (it can hold keys).
void ThTraceSettings(const char *Argv0)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s.cfg", Argv0) >= static_cast<int>(sizeof path)) return;
    char text[81];
    if (!ReadSmallFile(path, text, 80)) return;
    int mask = 0;
    if (!VysParseInt(text, 0, INT_MAX, &mask) || mask == 0) return;
    if (snprintf(path, sizeof path, "%s.%d", Argv0, static_cast<int>(getpid())) >= static_cast<int>(sizeof path))
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (fd != 2) {
        dup2(fd, 2);
        close(fd);
    }
    VysSetTrc(mask);
}

void ThReadDelay()
{
    char text[9];
    if (!ReadSmallFile(DelayFile, text, 8)) return;
    int v = 0;
    if (!VysParseInt(text, 0, 60000, &v)) {
        VysEventF(0, "Delay after write to Net, value not understood");
        return;
    }
    Delay = v;
    VysEventF(Delay, "Delay after write to Net");
}
