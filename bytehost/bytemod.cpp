// bytemod: the character server that makes the transport endpoint itself
// the login's terminal. Where STREAMS would push terminal modules onto the
// endpoint, a pseudo-terminal pair stands in for them: a relay process copies
// bytes between endpoint and master, and the slave is attached in the file
// system as /dev/vys/t/tK (a symbolic link), where the login opens it.
//
//   BYTEMOD fd tsdu service resource swtype hwtype user eventlog login [arg [args]]
//
// Exit status: 0 after a normal end; 1 the terminal modes or the fork; 2 the
// signal handling; 3 the login side cannot open the attached path; 4 the
// endpoint cannot be made a terminal.
#include "th_core.h"

#include "vys_codes.h"
#include "vys_event.h"
#include "vys_settings.h"
#include "vys_signal.h"
#include "vys_trace.h"
#include "vys_utils.h"
#include "vys_utmp.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char AttachBase[] = "/dev/vys/t/t";

pid_t RelayPid = -1;
int SlaveFd = -1;

void Nothing(int) {}

// Copies between the endpoint and the master until one of them ends: the
// endpoint's end closes the master (the login gets a hang-up), the login's
// end (EIO on the master) closes the endpoint.
[[noreturn]] void Relay(int Endpoint, int MasterFd)
{
    char buf[4096];
    pollfd p[2] = {{.fd = Endpoint, .events = POLLIN, .revents = 0}, {.fd = MasterFd, .events = POLLIN, .revents = 0}};
    auto copy = [&](int From, int To) {
        ssize_t n;
        while ((n = read(From, buf, sizeof buf)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(To, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
        return true;
    };
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (p[0].revents != 0 && !copy(Endpoint, MasterFd)) {
            close(MasterFd);
            _exit(0);
        }
        if (p[1].revents != 0 && !copy(MasterFd, Endpoint)) {
            close(Endpoint);
            _exit(0);
        }
    }
}

// Makes the endpoint a terminal: 0, 11054 (no pseudo-terminal), 11024
// (status flags), 11094 (no attach name).
int Maketty(int Fd)
{
    static const char Name[] = "Maketty";
    VysTraceScope trace(Name);
    int master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[64];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0 ||
        (SlaveFd = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        VysEventF(errno, "Failed to push");
        if (master >= 0) close(master);
        return VYS_ECLOEXEC;
    }
    int fl = fcntl(Fd, F_GETFL);
    if (fl < 0 || fcntl(Fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        VysEventF(errno, "fcntl failed for get/set flags");
        close(master);
        return VYS_EROUTESTAT;
    }
    // The next free name: one that exists is taken (EBUSY).
    for (int k = 0; k < 10000; ++k) {
        snprintf(UtmpLine, sizeof UtmpLine, "%s%d", AttachBase, k);
        if (symlink(slave, UtmpLine) == 0) break;
        if (errno == EEXIST) continue;
        VysEventF(errno, "fattach failed fd = %d path = %s", Fd, UtmpLine);
        UtmpLine[0] = '\0';
        close(master);
        return VYS_ETERMALLOC;
    }
    RelayPid = fork();
    if (RelayPid < 0) {
        VysEventF(errno, "Failed to push");
        unlink(UtmpLine);
        close(master);
        return VYS_ECLOEXEC;
    }
    if (RelayPid == 0) {
        close(SlaveFd);
        Relay(Fd, master);
    }
    close(master);
    return VYS_OK;
}

// Closes the utmp entry, detaches the path, ends the relay and closes the endpoint.
void TidyTty(const char *Path, int Fd)
{
    VysTraceScope trace("TidyTty");
    NoUtmp();
    bool failed = Path[0] != '\0' && unlink(Path) != 0;
    if (RelayPid > 0) {
        kill(RelayPid, SIGTERM);
        while (waitpid(RelayPid, nullptr, 0) < 0 && errno == EINTR) {
        }
        RelayPid = -1;
    }
    if (SlaveFd >= 0) close(SlaveFd);
    SlaveFd = -1;
    failed = close(Fd) != 0 || failed;
    if (failed) VysEventF(errno, "fdetach or close failed for %s in pid %d", Path, static_cast<int>(getpid()));
}

void FreeResource(int Resource)
{
    int rc = VysSendFreeMsg(Resource);
    if (rc != VYS_OK) VysEventF(rc, "Send free resource msg failed");
}

[[noreturn]] void LoginSide(int Fd, char *User, const char *Login, const char *Argument, int Resource)
{
    // The utmp entry exists once the parent's SIGUSR1 comes.
    sigset_t wait = VysSigWaitMask(VysSigList({SIGUSR1}));
    sigsuspend(&wait);
    if (VysSigSet(SIGUSR1, SIG_DFL) != 0 || VysSigSet(SIGCHLD, SIG_DFL) != 0) {
        VysEventF(errno, "sigset to default failed");
        _exit(2);
    }
    VysSigSetMask(nullptr);
    setsid();
    // The attached path becomes the controlling terminal.
    int t = open(UtmpLine, O_RDWR);
    if (t < 0) {
        VysEventF(errno, "reopen of transport %s device failed", UtmpLine);
        _exit(3);
    }
    ioctl(t, TIOCSCTTY, 0);
    for (int i = 0; i <= 2; ++i) dup2(t, i);
    close(Fd);
    if (t > 2) close(t);
    if (SlaveFd > 2) close(SlaveFd);
    RegisterGid(Resource, getppid(), getpgrp());
    if (strcmp(Login, "VORN") == 0 && User[0] != '\0') {
        int rc = StartVornLogin(User, TermType, Argument, -1);
        VysEventF(rc, "Reached unreachable after exec");
    } else {
        execl("/bin/login", "login", static_cast<char *>(nullptr));
        VysEventF(errno, "Reached unreachable after exec");
    }
    _exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    char login[16];
    bool local = false;
    if (!ThStartArgs(argc, argv, "BM", login, sizeof login, &local)) return 1;
    if (local) TermType = LocalBEX;
    int fd = -1, resource = -1;
    if (!VysParseInt(argv[1], 0, INT_MAX, &fd) || !VysParseInt(argv[4], 0, INT_MAX, &resource)) {
        VysEventF(0, "Main,arguments not valid");
        return 4;
    }

    VysSigDefaultRange(1, 29);
    const sigset_t held = VysSigList({SIGCHLD, SIGUSR1});
    if (VysSigSet(SIGCHLD, Nothing) != 0 || VysSigSet(SIGUSR1, Nothing) != 0 || VysSigHoldSet(held) != 0) {
        VysEventF(errno, "sigset failed");
        return 2;
    }
    int rc = Maketty(fd);
    if (rc != VYS_OK) {
        VysCreateLogEvent(rc, "Maketty");
        return 4;
    }
    // The modes termhost gives its slave.
    if (ThSlaveModes(SlaveFd) != 0) {
        VysEventF(errno, "TCGETA/TCSETAF ioctl failed");
        FreeResource(resource);
        TidyTty(UtmpLine, fd);
        return 1;
    }

    pid_t child = fork();
    if (child < 0) {
        VysEventF(static_cast<int>(getpid()), "fork failed");
        TidyTty(UtmpLine, fd);
        FreeResource(resource);
        return 1;
    }
    if (child == 0) LoginSide(fd, argv[7], login, argc > 10 ? argv[10] : "", resource);

    UtmpPid = child;
    setpgid(0, 0);
    const char *line = strrchr(UtmpLine, '/');
    MakeUtmpEntry(line != nullptr ? line + 1 : UtmpLine, argv[7], login);
    kill(child, SIGUSR1);
    // Only the login's end counts: the relay may end first (the caller went).
    const sigset_t wait = VysSigWaitMask(held);
    for (;;) {
        int st;
        pid_t r = waitpid(child, &st, WNOHANG);
        if (r == child || (r < 0 && errno == ECHILD)) break;
        sigsuspend(&wait);
    }
    FreeResource(resource);
    TidyTty(UtmpLine, fd);
    return 0;
}
