// termhost's pseudo-terminal: set-up, the two sides, master I/O, the end of
// the login side.
#include "termhost.h"

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_ipc.h"
#include "vys_servs.h"
#include "vys_signal.h"
#include "vys_trace.h"
#include "vys_utils.h"
#include "vys_utmp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static sigset_t Held;       // SIGIO, SIGCHLD, SIGUSR1
static sigset_t WaitMask;   // the mask inside the loop's wait
static int ResourceNum;

static void OnPoll(int)
{
    GotPoll = 1;
}
static void OnChld(int)
{
    GotChld = 1;
}
static void OnUsr1(int)
{
    GotUsr1 = 1;
}

static void LogText(int Code, int Msg)
{
    char text[VYS_RECORD_LEN + 1] = "";
    VycError(Msg, text);
    VysEventF(Code, "%s", text);
}

// ---- master I/O ---------------------------------------------------------------

static int EagainCount;

int ReadPseudo(uchar *Buffer, size_t Size, int KeepPollHeld)
{
    static const char Name[] = "ReadPseudo";
    VysEETrc(Name, VYS_ENTRY);
    (void)KeepPollHeld;   // the loop's wait decides what is released
    ssize_t n = read(Master, Buffer, Size);
    if (n < 0) {
        int e = errno;
        if ((e == EINTR || e == EAGAIN) && !TtyProcessDied && !GotChld) {
            if (e == EAGAIN && ++EagainCount > 99) {
                VysEventF(static_cast<int>(Pids), "EAGAINs on master read, see pid");
                EagainCount = 0;
            }
            VysEETrc(Name, VYS_EXIT);
            return 0;
        }
        if (e != EIO) {
            char text[VYS_RECORD_LEN + 1] = "";
            VycError(VYS_ESTDIN, text);
            VysEventF(e, "%s rval = %d", text, static_cast<int>(n));
        }
        RrsStartOrderlyRelease();
        RrsCleanUp();
    }
    if (n == 0) {
        if (TtyProcessDied) RrsCleanUp();
        VysEventF(errno, "Pseudo tty read unknown return, rval = %d pid = %d", 0, static_cast<int>(Pids));
        VysEETrc(Name, VYS_EXIT);
        return 0;
    }
    RrsToNetwork(Buffer, static_cast<size_t>(n));
    VysEETrc(Name, VYS_EXIT);
    return static_cast<int>(n);
}

void WritePseudo(const uchar *Bytes, size_t Count)
{
    VysTraceScope trace("WritePseudo");
    size_t done = 0;
    while (done < Count && !TtyProcessDied) {
        // While the login's input is full its output is read: a login that
        // writes then would otherwise wait for termhost as termhost waits for it.
        pollfd p = {.fd = Master, .events = POLLOUT | POLLIN, .revents = 0};
        int r = poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && (p.revents & POLLOUT)) {
            // Room for one byte is all that the wait tells.
            ssize_t n = write(Master, Bytes + done, 1);
            if (n == 1) {
                done++;
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        } else if (r > 0 && (p.revents & POLLIN)) {
            ReadPseudo(TtyBuff, sizeof TtyBuff, 0);
            continue;
        } else if (r > 0) {
            return;   // the login side has gone: the loop sees its end
        }
        char text[VYS_RECORD_LEN + 1] = "";
        VycError(VYS_EPTYWRITE, text);
        VysEventF(errno, "%s", text);
        RrsCleanUp();
    }
}

static void ScoopPseudo(uchar *Buffer, size_t Size)
{
    VysTraceScope trace("ScoopPseudo");
    int fl = fcntl(Master, F_GETFL);
    if (fl < 0 || fcntl(Master, F_SETFL, fl | O_NONBLOCK) != 0) VysEventF(errno, "ScoopPseudo,fcntl O_NONBLOCK");
    for (int rounds = 0; rounds < 10000; ++rounds) {
        ssize_t n;
        while ((n = read(Master, Buffer, Size)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            if (n < 0 && errno != EIO && errno != EAGAIN) {
                char text[VYS_RECORD_LEN + 1] = "";
                VycError(VYS_ESTDIN, text);
                VysEventF(errno, "%s", text);
            }
            return;
        }
        SendWriteData(Buffer, static_cast<size_t>(n));
    }
}

// Raw: none of the input, output or local flags that process characters.
static bool IsRaw(const termios &t)
{
    const tcflag_t in = PARMRK | INPCK | ISTRIP | INLCR | IGNCR | IUCLC | IXON | IXOFF;
    const tcflag_t out = OLCUC | OFILL | TABDLY;
    const tcflag_t loc = ISIG | ICANON;
    return (t.c_iflag & in) == 0 && (t.c_oflag & out) == 0 && (t.c_lflag & loc) == 0;
}

void RrsInterrupt()
{
    VysTraceScope trace("RrsInterrupt");
    termios t;
    uchar c;
    if (tcgetattr(Master, &t) != 0) {
        char text[VYS_RECORD_LEN + 1] = "";
        VycError(VYS_ETERMGET, text);
        VysEventF(errno, "%s", text);
        c = 0x03;   // modes unknown: the usual interrupt character
    } else if (IsRaw(t)) {
        c = 0x00;
    } else {
        c = t.c_cc[VINTR];
        if (c >= 0x80) c = 0x7F;
    }
    WritePseudo(&c, 1);
}

// ---- the end of the login side ------------------------------------------------

[[noreturn]] static void RrsPing()
{
    VysTraceScope trace("RrsPing");
    GotChld = 0;
    if (VysSigSet(SIGIO, SIG_IGN) != 0) VysEventF(errno, "sigset of SIGPOLL to ignore failed");
    // Input that is already waiting has no reader any more.
    for (int rounds = 0; rounds < 10000; ++rounds) {
        uchar buf[TH_BUF];
        int got = 0;
        if (VysReceive(Ref, buf, sizeof buf, &got) != VYS_OK) break;
    }
    ScoopPseudo(TtyBuff, sizeof TtyBuff);
    int st;
    while (waitpid(BpPid, &st, 0) < 0 && errno == EINTR) {
    }
    RrsStartOrderlyRelease();
    RrsCleanUp();
}

// ---- hubd --------------------------------------------------------------------

static void RegisterGid(int ResourceNumber, pid_t Pid, pid_t GroupId)
{
    VysTraceScope trace("RegisterGid");
    ipc_reg_gid m;
    memset(&m, 0, sizeof m);
    m.MsgType = IPC_REGISTER_GROUPID;
    m.MsgVersion = VYS_IPC_VERSION;
    m.Pid = Pid;
    m.MsgResourceRef = ResourceNumber;
    m.GroupId = static_cast<int>(GroupId);
    int rc = VysHubdSend(&m, sizeof m);
    if (rc != VYS_OK) VysCreateLogEvent(rc, "RegisterGid:Failed to get HD Qid");
}

// ---- login side ----------------------------------------------------------------

static int SlaveOpen(char *User, const char *LoginString)
{
    VysTraceScope trace("SlaveOpen");
    if (unlockpt(Master) != 0) {
        VysEventF(errno, "unlockpt failed - see errno");
        return -1;
    }
    char name[VYS_UTMP_LINE_MAX];
    if (ptsname_r(Master, name, sizeof name) != 0) {
        VysEventF(errno, "ptsname failed - see errno");
        return -1;
    }
    Slave = open(name, O_RDWR | O_CLOEXEC);
    if (Slave < 0) {
        VysEventF(errno, "Slave open for %s failed", name);
        return -1;
    }
    // After setsid the first terminal opened is the controlling one; make sure.
    ioctl(Slave, TIOCSCTTY, 0);
    snprintf(UtmpLine, sizeof UtmpLine, "%s", name);
    const char *line = strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
    MakeUtmpEntry(line, User, LoginString);
    return 0;
}

[[noreturn]] static void LoginSide(char *User, const char *LoginString, TERM_TYPE Type, const char *Argument)
{
    VysSigSetMask(nullptr);
    VysSetTrc(0);
    setsid();
    UtmpPid = getpid();
    // The login side keeps no descriptor of the network side.
    if (FileDesc >= 0) close(FileDesc);

    if (SlaveOpen(User, LoginString) != 0) {
        close(Master);
        LogText(0, VYS_EPTYSLAVE);
        char msg[VYS_RECORD_LEN + 1] = "";
        VysMessage(43, msg);
        VysEventF(0, "%s", msg);
        _exit(0);
    }
    termios t;
    if (tcgetattr(Slave, &t) == 0) {
        t.c_iflag = ISTRIP | ICRNL | IXON;
        t.c_oflag = OPOST | ONLCR;
        t.c_cflag = CS8 | CREAD;
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        t.c_lflag = ISIG | ICANON | ECHO | ECHOK;
        tcsetattr(Slave, TCSAFLUSH, &t);
    }
    if (Slave <= 2) {
        int up = fcntl(Slave, F_DUPFD_CLOEXEC, 3);
        if (up >= 0) Slave = up;
    }
    // dup2 replaces descriptor 0, which held the transport on this side.
    for (int fd = 0; fd <= 2; ++fd) dup2(Slave, fd);
    close(Slave);

    RegisterGid(ResourceNum, Pids, getpgrp());

    if (strcmp(LoginString, "VORN") == 0 && User[0] != '\0') {
        int rc = StartVornLogin(User, Type, Argument, Master);
        VysEventF(rc, "RrsPseudoTerminal,StartQuandelLogin");
        _exit(0);
    }
    close(Master);
    User[strcspn(User, ",")] = '\0';
    const char *av[6] = {"login", "-p", nullptr, nullptr, nullptr, nullptr};
    if (User[0] != '\0') {
        if (ThValidUserName(User)) {
            av[2] = "--";   // a name can never become an option
            av[3] = User;
        } else {
            VysEventF(0, "RrsPseudoTerminal,user name not valid for login");
        }
    }
    execv("/bin/login", const_cast<char *const *>(av));
    LogText(errno, VYS_ELOGINEXEC);
    char msg[VYS_RECORD_LEN + 1] = "";
    VysMessage(43, msg);
    VysEventF(0, "%s", msg);
    _exit(0);
}

// ---- network side --------------------------------------------------------------

[[noreturn]] static void NetworkLoop()
{
    static const char Name[] = "NetworkLoop";
    VysEETrc(Name, VYS_ENTRY);
    RrsFromNetwork();
    for (;;) {
        if (GotChld) RrsPing();
        if (GotUsr1) {
            GotUsr1 = 0;
            TCPDied();
        }
        if (GotPoll) {
            GotPoll = 0;
            RrsFromNetwork();
        }
        pollfd p[2] = {{.fd = Master, .events = POLLIN, .revents = 0},
                       {.fd = FileDesc, .events = POLLIN, .revents = 0}};
        // While attached the program in the login owns the connection.
        nfds_t n = TermControlState == AAttached ? 1 : 2;
        int r = ppoll(p, n, nullptr, &WaitMask);
        if (r < 0) {
            if (errno != EINTR) {
                VysEventF(errno, "NetworkLoop,ppoll");
                RrsCleanUp();
            }
            continue;
        }
        if (n == 2 && p[1].revents != 0) RrsFromNetwork();
        if (p[0].revents != 0 && !GotChld) ReadPseudo(TtyBuff, sizeof TtyBuff, TermControlState == AAttached);
    }
}

void RrsPseudoTerminal(char *User, const char *LoginString, const char *Program, const char *ProgArgs,
                       TERM_TYPE Type, const char *Argument, int ResourceNumber)
{
    static const char Name[] = "RrsPseudoTerminal";
    VysEETrc(Name, VYS_ENTRY);
    (void)Program;
    (void)ProgArgs;
    ResourceNum = ResourceNumber;
    VysSigDefaultRange(1, 29);
    Pids = getpid();

    Held = VysSigList({SIGIO, SIGCHLD, SIGUSR1});
    VysSigHoldSet(Held);
    WaitMask = VysSigWaitMask(Held);

    Master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0) {
        VysEventF(errno, "open of pseudo master failed - see errno");
        LogText(static_cast<int>(Pids), VYS_EPTYMASTER);
        RrsCleanUp();
    }
    if (VysSigSet(SIGIO, OnPoll) != 0) {
        LogText(0, VYS_ENOTFOUND);
        RrsCleanUp();
    }
    SetPollOnFd(FileDesc);

    pid_t child = fork();
    if (child < 0) {
        LogText(errno, VYS_EFORK);
        RrsCleanUp();
    }
    if (child == 0) LoginSide(User, LoginString, Type, Argument);

    setpgid(0, 0);
    UtmpPid = BpPid = child;
    InitPortServices();
    int selector = strcmp(LoginString, "VORN") == 0 && User[0] != '\0' ? 1 : 0;
    snprintf(LoginUser, sizeof LoginUser, "%.*s", static_cast<int>(strcspn(User, ",")), User);
    VornLogin = selector == 1;
    if (VysSigSet(SIGCHLD, OnChld) != 0) VysEventF(errno, "sigset of SIGCHLD failed");
    if (selector == 0) {
        char msg[VYS_RECORD_LEN + 1] = "";
        VysMessage(44, msg);
        utsname u;
        if (uname(&u) != 0) u.nodename[0] = '\0';
        char banner[VYS_RECORD_LEN + sizeof u.nodename + 16];
        int n = snprintf(banner, sizeof banner, "\r\n\r\n%s (%s)\r\n\r\n", msg, u.nodename);
        if (n > 0) RrsToNetwork(reinterpret_cast<uchar *>(banner), static_cast<size_t>(n) < sizeof banner
                                                                           ? static_cast<size_t>(n)
                                                                           : sizeof banner - 1);
    }
    // The login side gets its terminal ready before output is read.
    timespec pause = {2, 0};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (VysSigSet(SIGUSR1, OnUsr1) != 0) {
        VysEventF(static_cast<int>(Pids), "sigset of SIGUSR1, errno = %d", errno);
        RrsCleanUp();
    }
    VysEETrc(Name, VYS_EXIT);
    NetworkLoop();
}
