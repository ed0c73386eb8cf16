// conterm's terminal: keyboard modes, signals, remote mode, the texts and
// the common leave routine.
#include "ct_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "con_screen.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_servs.h"
#include "vys_signal.h"
#include "vys_utils.h"

struct termios CtSavedModes;
struct termios CtRemoteModes;
volatile sig_atomic_t CtGotBreak, CtGotPoll;

static int ModesSaved;
static int StdinFlags = -1;
static sigset_t WaitMask;   // the mask during the one blocking wait
static sigset_t FoundMask;  // the mask conterm was started with

const char *CtMsg(int Number, char *Out)
{
    (void)VysMessage(Number, Out);   // a failed lookup leaves its failure text
    return Out;
}

void CtErrText(int Code, char *Out) { (void)VycError(Code, Out); }

static void ErrExit(int Code, int Status)
{
    char text[100];
    CtErrText(Code, text);
    fprintf(stderr, "%s\n", text);
    CtLeave(Status);
}

void CtInitModes()
{
    StdinFlags = fcntl(STDIN_FILENO, F_GETFL);
    if (tcgetattr(STDIN_FILENO, &CtSavedModes) != 0) ErrExit(VYS_ETERMGET, 16);
    ModesSaved = 1;
    CtSet.BACKSPACE_I = CtSavedModes.c_cc[VERASE];
    struct termios t = CtSavedModes;
    t.c_iflag |= BRKINT;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | ISTRIP | ICRNL);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VQUIT] = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const char *brk = getenv("QUANBREAK");
    if (brk == nullptr) {
        if (CtSet.ContermMode == CT_SCRIPTED) t.c_cc[VINTR] = 0;
    } else if (brk[0] == 0) {
        t.c_cc[VINTR] = 0;
    } else if (brk[0] == '^' && brk[1] != 0) {
        t.c_cc[VINTR] = static_cast<cc_t>(brk[1] & 0x1F);
    } else {
        t.c_cc[VINTR] = static_cast<cc_t>(brk[0]);
    }
    CtRemoteModes = t;
}

static int SetModes(const struct termios *t)
{
    int rc;
    while ((rc = tcsetattr(STDIN_FILENO, TCSADRAIN, t)) != 0 && errno == EINTR) {
    }
    return rc;
}

void CtSetKeyboardModes()
{
    if (SetModes(&CtRemoteModes) != 0) ErrExit(VYS_ETERMRAW, 17);
}

int CtRestoreModes() { return ModesSaved ? SetModes(&CtSavedModes) : 0; }

static void OnBreak(int)
{
    CtGotBreak = 1;
}

static void OnPoll(int)
{
    CtGotPoll = 1;
}

static void OnAlarm(int) {}

void CtInstallSignals()
{
    (void)VysSigSet(SIGINT, OnBreak);
    (void)VysSigSet(SIGQUIT, OnBreak);
    (void)VysSigSet(SIGALRM, OnAlarm);
    // The signals are taken only inside the waits, so a flag set just before
    // a wait is seen when the wait starts.
    const sigset_t hold = VysSigList({SIGINT, SIGQUIT, SIGALRM, SIGPOLL});
    (void)VysSigHoldSet(hold, &FoundMask);
    WaitMask = VysSigWaitMask(hold);
}

int CtInstallPoll() { return VysSigSet(SIGPOLL, OnPoll); }

int CtWait(pollfd *Fds, int N, int TimeoutMs)
{
    timespec ts = {.tv_sec = TimeoutMs / 1000, .tv_nsec = static_cast<long>(TimeoutMs % 1000) * 1000000L};
    return ppoll(Fds, static_cast<nfds_t>(N), TimeoutMs < 0 ? nullptr : &ts, &WaitMask);
}

// The interrupt key empties the terminal's input queue, so a key the wait
// saw may be gone by the read that follows; a read that blocked would then
// hold the break back (its signal is taken only in the wait) until the next
// key. The flag is set for the one read only: standard output and a shell
// command mostly share the same open terminal.
ssize_t CtReadKey(uchar *Key)
{
    int fl = fcntl(STDIN_FILENO, F_GETFL);
    bool set = fl >= 0 && (fl & O_NONBLOCK) == 0 && fcntl(STDIN_FILENO, F_SETFL, fl | O_NONBLOCK) == 0;
    ssize_t n = read(STDIN_FILENO, Key, 1);
    if (set) {
        int e = errno;
        (void)fcntl(STDIN_FILENO, F_SETFL, fl);
        errno = e;
    }
    return n;
}

void CtPrintEscape()
{
    int k = CtSet.GO_LOCAL_MODE;
    if (k >= 0x20 && k < 0x7F)
        printf("%c\n", k);
    else if (k >= 0 && k < 0x20)
        printf("CTRL %c\n", k + 64);
    else
        printf("\n");
}

[[noreturn]] void CtLeave(int Status)
{
    if (CtConn.connection) {
        CtConn.connection = 0;
        (void)VysDisconnect(CtConn.streamfd);
    }
    (void)fflush(stdout);
    if (CtRestoreModes() != 0) {
        CtShell("stty sane");
        char text[100];
        CtErrText(VYS_ETERMRESTORE, text);
        fprintf(stderr, "%s\n", text);
        Status = 18;
    }
    if (StdinFlags >= 0) (void)fcntl(STDIN_FILENO, F_SETFL, StdinFlags);
    printf("\n");
    (void)fflush(stdout);
    exit(Status);
}

void CtUnblockForExec() { (void)VysSigSetMask(&FoundMask); }

void CtShell(const char *Command)
{
    (void)fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        (void)VysSigSet(SIGINT, SIG_DFL);
        (void)VysSigSet(SIGQUIT, SIG_DFL);
        CtUnblockForExec();
        if (VysDropInstallGroup() != VYS_OK) _exit(127);
        execl("/bin/sh", "sh", "-c", Command, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) return;
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    CtGotBreak = 0;   // the interrupt key belonged to the command
}

// ---- Remote mode ----------------------------------------------------------------------

static long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The effective read time-out in milliseconds.
static long ReadTimeoutMs()
{
    if (CtRd.MsTOut == 0) return CtRd.LsTOut * 100L;
    return (CtRd.MsTOut + 1L) * 25500L;
}

// One remote-mode keyboard byte; 1 when it is the escape key.
static int OnKey(uchar b)
{
    if (b == CtSet.GO_LOCAL_MODE && CtSet.ContermMode == CT_INTERACTIVE) return 1;
    if (CtSet.ClientMode == CT_BGCLIENT && b == CtSet.BGNDPROC_DISKEY) CtLeave(21);
    if (!CtRd.TYPE_AHEAD && !CtRd.OutReads) {
        CtCap("bel");
        return 0;
    }
    (void)PutAhead(b);   // the keyboard is read only while the ring has room
    if (CtRd.OutReads) CtSatisfyRead();
    return 0;
}

void CtRemoteMode()
{
    char text[100];
    CtRd.rrc_mode = CT_REMOTEMODE;
    if (CtSet.ContermMode == CT_INTERACTIVE) {
        printf("%s ", CtMsg(26, text));
        CtPrintEscape();
    }
    (void)fflush(stdout);
    CtRd.length = 0;
    ClearAhead();
    struct termios raw = CtRemoteModes;
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (SetModes(&raw) != 0) ErrExit(VYS_ETERMRAW, 17);
    if (kill(getpid(), SIGPOLL) != 0) {
        CtErrText(VYS_EKILL, text);
        fprintf(stderr, "%s %d\n", text, errno);
        CtLeave(30);
    }
    int sfd = ConTable[CtConn.streamfd].FileDesc;
    long deadline = -1;   // of the running read time-out
    unsigned readNo = CtRd.ReadNo - 1;
    for (;;) {
        if (CtGotPoll) {
            CtGotPoll = 0;
            RrcFromNetwork();
        }
        // The terminal raises the interrupt key as a signal when it arrives,
        // keyboard read or not: a full ring does not hold it back.
        if (CtGotBreak) {
            CtGotBreak = 0;
            CtSendBreak();
        }
        // A read that has just begun starts its time-out.
        int timing = CtRd.OutReads && CtRd.TimeoutSet;
        if (!timing)
            deadline = -1;
        else if (deadline < 0 || readNo != CtRd.ReadNo)
            deadline = NowMs() + ReadTimeoutMs();
        readNo = CtRd.ReadNo;
        int tmo = -1;
        if (timing) {
            long left = deadline - NowMs();
            tmo = left < 0 ? 0 : static_cast<int>(left);
        }
        // A full ring leaves the keys in the terminal's input queue, which
        // holds the writer back, until the host has taken one.
        pollfd fds[2] = {{.fd = sfd, .events = POLLIN, .revents = 0},
                         {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0}};
        int r = CtWait(fds, RoomAhead() ? 2 : 1, tmo);
        if (r < 0) {
            if (errno == EINTR) continue;
            CtErrText(VYS_EKEYBOARD, text);
            fprintf(stderr, "%s %d\n", text, errno);
            CtLeave(13);
        }
        if (r == 0) {
            if (timing && NowMs() >= deadline) {
                deadline = -1;
                CtEndField(ZDX_RSN_TIMEOUT);
            }
            continue;
        }
        if (fds[0].revents != 0) {
            RrcFromNetwork();
            continue;   // the host may have ended or started a read
        }
        if (fds[1].revents == 0) continue;
        uchar b;
        ssize_t n = CtReadKey(&b);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            CtErrText(VYS_EKEYBOARD, text);
            fprintf(stderr, "%s %d\n", text, errno);
            CtLeave(13);
        }
        if (n == 0) CtLeave(22);
        if (CtRd.OutReads) deadline = NowMs() + ReadTimeoutMs();
        if (OnKey(b)) break;
    }
    CtRd.rrc_mode = CT_CMDMODE;
    CtSetKeyboardModes();
}
