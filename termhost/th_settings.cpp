// The servers' settings at start: trace settings file and output delay.
#include "th_core.h"

#include "vys_errors.h"
#include "vys_event.h"
#include "vys_settings.h"
#include "vys_trace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

// Holds the state that the servers share and the steps they run at start. The connection, the two
// terminal ends and the signal flags are plain globals, which the terminal and protocol code read
// and change directly. The settings come from small text files read through ReadSmallFile, and a
// missing file leaves the default in force. ThHooks lets each server add its own action to the
// common code.
VYS_SREF Ref;
int FileDesc = -1;
TERM_TYPE TermType = Remote;
// Milliseconds to pause after output is sent; 0 means no pause.
int Delay = 40;
int Master = -1, Slave = -1;
pid_t Pids;
int TtyProcessDied;
volatile sig_atomic_t GotPoll, GotChld;
th_hooks ThHooks;

static const char DelayFile[] = "/usr/VYS/chardelay";

void ThEnd()
{
    // The hook is the last chance to clean up, since _exit runs no atexit handlers and flushes no
    // stdio buffers.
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
    // Only a failed open gives false; a file that yields no bytes gives true with empty text.
    if (n <= 0) return true;
    // The file "40" with a line end gives n = 3, and byte 2 becomes the terminator, leaving "40".
    Out[n - 1] = '\0';
    return true;
}

// A non-zero mask sends standard error to "<argv0>.<pid>", created 0600
// without following a link (it can hold keys).
void ThTraceSettings(const char *Argv0)
{
    char path[PATH_MAX];
    // A path that does not fit is given up, since a shortened one would name another file.
    if (snprintf(path, sizeof path, "%s.cfg", Argv0) >= static_cast<int>(sizeof path)) return;
    char text[81];
    if (!ReadSmallFile(path, text, 80)) return;
    int mask = 0;
    if (!VysParseInt(text, 0, INT_MAX, &mask) || mask == 0) return;
    if (snprintf(path, sizeof path, "%s.%d", Argv0, static_cast<int>(getpid())) >= static_cast<int>(sizeof path))
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // If descriptor 2 was closed at start, open may return 2 itself, and closing it would lose the
    // trace.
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

bool ThStartArgs(int Argc, char **Argv, const char *Service, char *Login, size_t Size, bool *Local)
{
    ServName = Service;
    umask(022);
    *Local = false;
    // Argv[9], the login, is the last one needed, so ten entries with the program name are the
    // least.
    if (Argc < 10) {
        fprintf(stderr, "usage: %s fd tsdu service resource swtype hwtype user eventlog login [arg [args]]\n",
                Argc > 0 ? Argv[0] : "server");
        return false;
    }
    snprintf(VysEventLogFile, sizeof VysEventLogFile, "%.100s", Argv[8]);
    VysEnableHubLog();
    snprintf(Login, Size, "%s", Argv[9]);
    size_t n = strlen(Login);
    // "VORN*" gives the login "VORN" and sets Local.
    if (n > 0 && Login[n - 1] == '*') {
        *Local = true;
        Login[n - 1] = '\0';
    }
    return true;
}

int ThSlaveModes(int Fd)
{
    termios t;
    if (tcgetattr(Fd, &t) != 0) return -1;
    // The flags are replaced as a whole, but the control characters stay as tcgetattr read them.
    t.c_iflag = ISTRIP | ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    t.c_lflag = ISIG | ICANON | ECHO | ECHOK;
    return tcsetattr(Fd, TCSAFLUSH, &t);
}

void ThBanner(void (*Out)(const uchar *Bytes, size_t Count))
{
    char msg[VYS_RECORD_LEN + 1] = "";
    VysMessage(44, msg);
    utsname u;
    if (uname(&u) != 0) u.nodename[0] = '\0';
    char banner[VYS_RECORD_LEN + sizeof u.nodename + 16];
    int n = snprintf(banner, sizeof banner, "\r\n\r\n%s (%s)\r\n\r\n", msg, u.nodename);
    // snprintf returns the length it wanted, so a cut banner is sent as the bytes really stored,
    // without the terminator.
    if (n > 0)
        Out(reinterpret_cast<uchar *>(banner),
            static_cast<size_t>(n) < sizeof banner ? static_cast<size_t>(n) : sizeof banner - 1);
}
