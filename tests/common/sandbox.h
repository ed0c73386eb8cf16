// Test sandbox: a forked child in private namespaces, so a test can use the
// fixed paths (/etc, /usr, /tmp, /dev/vys) and System V IPC without touching
// the machine. The suites' own runners (ns_child.h, texts_sandbox.h,
// auth_ns.h, hubq_client.h, the route tests) are thin users of this one.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vys_sandbox {

// What the child gets. Any mount asked adds a private mount namespace.
struct Layout {
    int flags;         // further namespaces to unshare (CLONE_NEWIPC, ...)
    bool tmp;          // fresh tmpfs on /tmp (always there under an overlay: it holds the changes)
    bool etcTmpfs;     // empty tmpfs on /etc
    bool etcOverlay;   // /etc as an overlay: the real files show, changes stay in the child
    bool usrOverlay;   // the same for /usr
    bool devVys;       // /dev as an overlay, with a fresh tmpfs /dev/vys and its sock dir (01770)
};

// Setup steps; a child whose setup fails exits with the step's code.
enum Step : int {
    SB_OK = 0,
    SB_UNSHARE = 90,   // namespaces refused (no privilege)
    SB_PRIVATE,        // / not made private
    SB_TMP,
    SB_ETC,
    SB_USR,
    SB_DEV,
    SB_DEVVYS,
};

inline const char *StepText(int Step)
{
    switch (Step) {
    case SB_OK: return "ok";
    case SB_UNSHARE: return "unshare";
    case SB_PRIVATE: return "private mounts";
    case SB_TMP: return "tmpfs on /tmp";
    case SB_ETC: return "/etc";
    case SB_USR: return "overlay on /usr";
    case SB_DEV: return "overlay on /dev";
    case SB_DEVVYS: return "/dev/vys";
    default: return "?";
    }
}

// Mounts an overlay on Dir whose upper layer lives in /tmp/.sandbox.
inline bool Overlay(const char *Dir, const char *Name)
{
    std::string up = std::string("/tmp/.sandbox/") + Name + "-up";
    std::string work = std::string("/tmp/.sandbox/") + Name + "-work";
    if (mkdir(up.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
    std::string opts = std::string("lowerdir=") + Dir + ",upperdir=" + up + ",workdir=" + work;
    return mount("overlay", Dir, "overlay", 0, opts.c_str()) == 0;
}

// A fresh tmpfs on /tmp that keeps the tree the test runs from: when the
// test program or its working directory lives under /tmp (a clone checked
// out there), that top-level directory is bound back at the same path.
inline bool MountTmpKeepingTree(const char *Options)
{
    std::string keep[2];
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) keep[0].assign(buf, static_cast<size_t>(n));
    if (getcwd(buf, sizeof buf) != nullptr) keep[1] = buf;
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
        if (keep[i].compare(0, 5, "/tmp/") != 0) { keep[i].clear(); continue; }
        size_t slash = keep[i].find('/', 5);
        keep[i] = keep[i].substr(0, slash);
        if (i == 1 && keep[1] == keep[0]) { keep[1].clear(); continue; }
        fds[i] = open(keep[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    bool ok = mount("tmpfs", "/tmp", "tmpfs", 0, Options) == 0;
    for (int i = 0; i < 2; i++) {
        if (fds[i] < 0) continue;
        std::string from = "/proc/self/fd/" + std::to_string(fds[i]);
        if (ok && (mkdir(keep[i].c_str(), 0755) != 0 ||
                   mount(from.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
            ok = false;
        close(fds[i]);
    }
    return ok;
}

// Sets the sandbox up in the calling process; SB_OK or the failed step
// (errno tells why).
inline int Enter(const Layout &S)
{
    bool layers = S.etcOverlay || S.usrOverlay || S.devVys;
    bool mounts = layers || S.tmp || S.etcTmpfs;
    int flags = S.flags | (mounts ? CLONE_NEWNS : 0);
    if (flags != 0 && unshare(flags) != 0) return SB_UNSHARE;
    if (!mounts) return SB_OK;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SB_PRIVATE;
    if (S.tmp || layers) {
        if (!MountTmpKeepingTree("mode=1777")) return SB_TMP;
        if (layers && mkdir("/tmp/.sandbox", 0755) != 0) return SB_TMP;
    }
    if (S.etcTmpfs && mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) return SB_ETC;
    if (S.etcOverlay && !Overlay("/etc", "etc")) return SB_ETC;
    if (S.usrOverlay && !Overlay("/usr", "usr")) return SB_USR;
    if (S.devVys) {
        if (!Overlay("/dev", "dev")) return SB_DEV;
        if (mkdir("/dev/vys", 0755) != 0 && errno != EEXIST) return SB_DEVVYS;
        if (mount("tmpfs", "/dev/vys", "tmpfs", 0, "mode=0755") != 0) return SB_DEVVYS;
        if (mkdir("/dev/vys/sock", 01770) != 0 || chmod("/dev/vys/sock", 01770) != 0) return SB_DEVVYS;
    }
    return SB_OK;
}

// Brings the loopback interface of the process's network namespace up
// (a fresh namespace has it down): true when it is up.
inline bool LoopbackUp()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    if (s >= 0) close(s);
    return ok;
}

// How a child ended: its exit status, or the signal that ended it.
struct Result {
    bool exited;   // false: ended by a signal (or never started: signal 0)
    int code;      // exit status, or the signal
};

inline Result Reap(pid_t Pid)
{
    int st = 0;
    while (waitpid(Pid, &st, 0) < 0) {
        if (errno != EINTR) return Result{.exited = false, .code = 0};
    }
    if (WIFEXITED(st)) return Result{.exited = true, .code = WEXITSTATUS(st)};
    return Result{.exited = false, .code = WIFSIGNALED(st) ? WTERMSIG(st) : 0};
}

// Waits (Ms at most) for child *Pid to end by itself; then *Pid is -1 and
// *Status its wait status. True when it has ended.
inline bool WaitEnded(pid_t *Pid, int *Status, int Ms)
{
    for (int i = 0; i < Ms && *Pid > 0; ++i) {
        if (waitpid(*Pid, Status, WNOHANG) == *Pid) {
            *Pid = -1;
            return true;
        }
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return *Pid <= 0;
}

// Waits (Ms at most) until process Pid sits in system call Nr, and, with
// Arg >= 0, with that argument (from 0) equal to Value in its low 32 bits
// (an int argument, -1 as 0xffffffff). True once it does.
inline bool WaitInSyscall(pid_t Pid, long Nr, int Ms = 5000, int Arg = -1, unsigned long Value = 0)
{
    std::string path = "/proc/" + std::to_string(Pid) + "/syscall";
    for (int i = 0; i < Ms; ++i) {
        FILE *f = fopen(path.c_str(), "re");
        char line[256] = "";
        bool got = f != nullptr && fgets(line, sizeof line, f) != nullptr;
        if (f != nullptr) fclose(f);
        char *p = line, *end = nullptr;
        long nr = got ? strtol(p, &end, 10) : -1;
        bool match = got && end != p && nr == Nr;
        for (int a = 0; match && a <= Arg; ++a) {
            p = end;
            unsigned long v = strtoul(p, &end, 16);
            if (end == p) match = false;
            if (a == Arg) match = match && (v & 0xffffffffUL) == (Value & 0xffffffffUL);
        }
        if (match) return true;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// Runs Body in a forked child inside the sandbox; the child exits with
// Body's result, or with the failed step's code. TimeoutS (0: none) ends the
// child by SIGALRM.
inline Result Run(const Layout &S, const std::function<int()> &Body, unsigned TimeoutS = 0)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return Result{.exited = false, .code = 0};
    if (pid == 0) {
        if (TimeoutS != 0) alarm(TimeoutS);
        int step = Enter(S);
        if (step != SB_OK) {
            fprintf(stderr, "sandbox: %s: %s\n", StepText(step), strerror(errno));
            _exit(step);
        }
        int rc = Body();
        fflush(nullptr);
        _exit(rc);
    }
    return Reap(pid);
}

// Runs Body in the sandbox; Body returns "" on success or what went wrong,
// and that text comes back here. A failed setup gives "<step>: <reason>", a
// child that ends badly or outlives TimeoutS seconds a text saying so.
inline std::string RunText(const Layout &S, const std::function<std::string()> &Body, unsigned TimeoutS = 60)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(p[0]);
        std::string r;
        int step = Enter(S);
        if (step != SB_OK)
            r = std::string(StepText(step)) + ": " + strerror(errno);
        else
            r = Body();
        fflush(nullptr);
        if (!r.empty() && write(p[1], r.data(), r.size()) < 0) {
        }
        _exit(step != SB_OK ? step : r.empty() ? 0 : 1);
    }
    close(p[1]);
    std::string out;
    bool late = false;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = static_cast<long>(TimeoutS) * 1000 -
                    ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0) {
            kill(pid, SIGKILL);
            late = true;
            break;
        }
        pollfd pf{p[0], POLLIN, 0};
        int n = poll(&pf, 1, static_cast<int>(left));
        if (n <= 0) continue;   // EINTR, or the time check above ends it
        char buf[512];
        ssize_t got = read(p[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    close(p[0]);
    Result r = Reap(pid);
    if (late) return "child timed out after " + std::to_string(TimeoutS) + " s " + out;
    if (!r.exited) return "child ended by signal " + std::to_string(r.code) + " " + out;
    if (r.code != 0 && out.empty()) return "child exit " + std::to_string(r.code);
    return out;
}

} // namespace vys_sandbox
