// termhost's pseudo-terminal: set-up, the login side, the network side's
// loop and the end of the login side.
#include "termhost.h"

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_servs.h"
#include "vys_signal.h"
#include "vys_trace.h"
#include "vys_utils.h"
#include "vys_utmp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Starts the login on a pseudo-terminal and then carries traffic between it and the network.
// RrsPseudoTerminal opens the master and forks: the child goes through LoginSide, which ends in an
// exec or _exit, and the parent stays in NetworkLoop. Signal handlers only set flags, and the loop
// tests these before each wait. When the child ends, the loop passes control to RrsPing, which
// sends the last output and releases the connection. Held and WaitMask must be set before the fork
// and the loop, as both sides and the wait depend on them.
static sigset_t Held;       // SIGIO, SIGCHLD, SIGUSR1, SIGUSR2
static sigset_t WaitMask;   // the mask inside the loop's wait
static int ResourceNum;
static char ServerName[64];   // background-process mode: the program's base name

// The work these signals ask for needs calls that a handler may not make, such as snprintf and
// exit, so it is left to the loop.
static void OnPoll(int) { GotPoll = 1; }
static void OnChld(int) { GotChld = 1; }
static void OnUsr1(int) { GotUsr1 = 1; }
static void OnUsr2(int) { GotUsr2 = 1; }

static void LogMessage43()
{
    char msg[VYS_RECORD_LEN + 1] = "";
    VysMessage(43, msg);
    VysEventF(0, "%s", msg);
}

// ---- the end of the login side ------------------------------------------------

[[noreturn]] static void RrsPing()
{
    // Ends the session once the child is dead, in a fixed order: drop waiting input, send what the
    // login last wrote, reap the child, then synchronise with the terminal. The reaping comes
    // before RrsStartOrderlyRelease, which sets SIGCHLD to ignored.
    VysTraceScope trace("RrsPing");
    GotChld = 0;
    if (VysSigSet(SIGIO, SIG_IGN) != 0) VysEventF(errno, "sigset of SIGPOLL to ignore failed");
    // Input that is already waiting has no reader any more.
    for (int rounds = 0; Ref != 0 && rounds < 10000; ++rounds) {
        uchar buf[TH_BUF];
        int got = 0;
        // Any result but VYS_OK ends the drain, and the bound of 10000 rounds keeps a peer that
        // never stops sending from holding up the end.
        if (VysReceive(Ref, buf, sizeof buf, &got) != VYS_OK) break;
    }
    ScoopPseudo(TtyBuff, ThOutRead());
    int st;
    while (waitpid(BpPid, &st, 0) < 0 && errno == EINTR) {
    }
    RrsStartOrderlyRelease();
    RrsCleanUp();
}

// ---- login side ----------------------------------------------------------------

[[noreturn]] static void LoginSide(char *User, const char *LoginString, const char *Program, const char *ProgArgs,
                                   TERM_TYPE Type, const char *Argument)
{
    // A signal mask survives both fork and exec, so the signals held by the parent would otherwise
    // stay blocked in the login program.
    VysSigSetMask(nullptr);
    VysSetTrc(0);
    setsid();
    UtmpPid = getpid();
    // The login side keeps no descriptor of the network side.
    if (FileDesc >= 0) close(FileDesc);

    if (SlaveOpen(User, LoginString) != 0) {
        close(Master);
        ThLogText(0, VYS_EPTYSLAVE);
        LogMessage43();
        _exit(0);
    }
    SlaveOnStdio();
    // Pids was set before the fork and still names the network side, while getpgrp gives the
    // child's own pid because setsid made it a group leader.
    if (!Bp) RegisterGid(ResourceNum, Pids, getpgrp());

    if (strcmp(LoginString, "VORN") == 0 && User[0] != '\0') {
        // Gets Master still open, because grantpt is called on it only after the change to the
        // user; the other logins close it below. A return means that the start failed.
        int rc = StartVornLogin(User, Type, Argument, Master);
        VysEventF(rc, "RrsPseudoTerminal,StartQuandelLogin");
        _exit(0);
    }
    close(Master);
    User[strcspn(User, ",")] = '\0';
    if (Bp) {
        int rc = StartBgp(Program, ProgArgs, User);
        VysEventF(rc, "RrsPseudoTerminal,StartBgp");
        _exit(0);
    }
    // Without an accepted name the list stays "login -p" and login asks for the name itself. At
    // most four of the six slots are filled, so the list always ends in a null.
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
    ThLogText(errno, VYS_ELOGINEXEC);
    LogMessage43();
    _exit(0);
}

// ---- network side --------------------------------------------------------------

[[noreturn]] static void NetworkLoop()
{
    static const char Name[] = "NetworkLoop";
    VysEETrc(Name, VYS_ENTRY);
    RrsFromNetwork();
    for (;;) {
        if (GotUsr2 && Bp) RrsBpDie();
        if (GotChld) RrsPing();
        if (BackToAccept) {
            // The client went: wait for the next one, then serve it.
            BackToAccept = 0;
            BpAcceptLoop(LoginUser, ServerName);
            if (!GotChld && !GotUsr2) RrsFromNetwork();
            continue;
        }
        if (GotUsr1) {
            GotUsr1 = 0;
            TCPDied();
        }
        if (GotPoll) {
            GotPoll = 0;
            RrsFromNetwork();
            continue;
        }
        pollfd p[2] = {{.fd = Master, .events = POLLIN, .revents = 0},
                       {.fd = FileDesc, .events = POLLIN, .revents = 0}};
        // While attached the program in the login owns the connection.
        nfds_t n = TermControlState == AAttached || FileDesc < 0 ? 1 : 2;
        // ppoll puts WaitMask in place and waits in one step. A signal that came after the flag
        // tests above is still pending and interrupts the wait, so it is not slept through.
        int r = ppoll(p, n, nullptr, &WaitMask);
        if (r < 0) {
            if (errno != EINTR) {
                VysEventF(errno, "NetworkLoop,ppoll");
                RrsCleanUp();
            }
            continue;
        }
        if (n == 2 && p[1].revents != 0) RrsFromNetwork();
        // The call above may have sent the client away, so the flag is looked at again before
        // output is read.
        if (p[0].revents != 0 && !GotChld && !BackToAccept) ReadPseudo(TtyBuff, ThOutRead());
    }
}

void RrsPseudoTerminal(char *User, const char *LoginString, const char *Program, const char *ProgArgs,
                       TERM_TYPE Type, const char *Argument, int ResourceNumber)
{
    static const char Name[] = "RrsPseudoTerminal";
    VysEETrc(Name, VYS_ENTRY);
    ResourceNum = ResourceNumber;
    VysSigDefaultRange(1, 29);
    Pids = getpid();

    Held = VysSigList({SIGIO, SIGCHLD, SIGUSR1, SIGUSR2});
    VysSigHoldSet(Held);
    WaitMask = VysSigWaitMask(Held);

    if (MasterOpen() != 0) RrsCleanUp();
    if (VysSigSet(SIGIO, OnPoll) != 0) {
        ThLogText(0, VYS_ENOTFOUND);
        RrsCleanUp();
    }
    if (!Bp) SetPollOnFd(FileDesc);

    pid_t child = fork();
    if (child < 0) {
        ThLogText(errno, VYS_EFORK);
        RrsCleanUp();
    }
    if (child == 0) LoginSide(User, LoginString, Program, ProgArgs, Type, Argument);

    setpgid(0, 0);
    // The child sets its own UtmpPid from getpid, so both sides hold the same number.
    UtmpPid = BpPid = child;
    if (!Bp) InitPortServices();
    snprintf(LoginUser, sizeof LoginUser, "%.*s", static_cast<int>(strcspn(User, ",")), User);
    // Repeats the test in LoginSide and must agree with it: 1 is the database login, 2 the
    // background program, 0 /bin/login. Only 0 gets the banner.
    int selector = strcmp(LoginString, "VORN") == 0 && User[0] != '\0' ? 1 : Bp ? 2 : 0;
    VornLogin = selector == 1;
    // SIGCHLD has been held since before the fork, so a child that dies before this line is still
    // noticed.
    if (VysSigSet(SIGCHLD, OnChld) != 0) VysEventF(errno, "sigset of SIGCHLD failed");
    if (Bp) {
        if (VysSigSet(SIGUSR2, OnUsr2) != 0) VysEventF(errno, "sigset of SIGUSR2 failed");
        const char *slash = strrchr(Program, '/');
        snprintf(ServerName, sizeof ServerName, "%s", slash != nullptr ? slash + 1 : Program);
    }
    if (selector == 0) ThBanner(RrsToNetwork);
    // The login side gets its terminal ready before output is read.
    timespec pause = {2, 0};
    // An interrupted sleep leaves the remaining time in pause, so the two seconds are neither cut
    // short nor started again.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (Bp) {
        BpAcceptLoop(LoginUser, ServerName);
        if (GotUsr2) RrsBpDie();
        if (GotChld) RrsPing();
    }
    if (VysSigSet(SIGUSR1, OnUsr1) != 0) {
        VysEventF(static_cast<int>(Pids), "sigset of SIGUSR1, errno = %d", errno);
        RrsCleanUp();
    }
    VysEETrc(Name, VYS_EXIT);
    NetworkLoop();
}
