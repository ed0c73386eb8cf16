// Test hosts in Linux namespaces.  See hostkit.h.
//
// Process tree of a host:
//   test ── keeper (unshared mnt/ipc/uts/net, pid namespace for its children)
//              └── init (pid 1 of the host: mounts /proc, reaps orphans)
//                     └── ... everything run in the host
// Programs are run by a helper forked from the test that joins the host's
// namespaces with setns(), forks the program (which lands in the host's pid
// namespace) and reports its wait status through a pipe.
#include "hostkit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <tuple>
#include <unistd.h>

// Builds throw-away hosts from namespaces and overlay mounts, runs programs inside them and
// removes them again. Host::Start forks the keeper, reads the init's pid and its readiness from a
// pipe, and opens the init's five namespaces. Launch later joins them through Host::Enter. Run and
// Call consume the resulting helper, child and status pipe on the spot, while Spawn and Fork hand
// them to a Proc. File, user and port helpers sit on top of these, and Net and Lan wire started
// hosts together. Stop kills the init, which takes the host's other processes with it, and then
// deletes the directory.
extern char **environ;

namespace hostkit {
namespace {

constexpr int kNsNet = 3;   // index in the tables below and in Host::ns_
// The names under /proc/PID/ns and the clone flags are parallel: entry i of both belongs to
// descriptor i of a host. Their order is also the order in which Enter joins, so a change to one
// table must be made in the other.
constexpr const char *kNsNames[5] = {"pid", "ipc", "uts", "net", "mnt"};
constexpr int kNsFlags[5] = {CLONE_NEWPID, CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWNET, CLONE_NEWNS};

// Deadlines in this code are absolute values of this clock. It is monotonic, so setting the time
// of day does not move them. 12 s and 345678901 ns give 12345.
long long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// nanosleep writes the time still left back into ts, so an interrupted sleep goes on with the
// remainder instead of starting anew. 1500 ms becomes 1 s and 500000000 ns.
void SleepMs(int ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string Errno(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// Keeps errno across the close, so a caller may clean up before it reports an error. Setting the
// variable to -1 makes a second call do nothing, and the poll loop in Run reads that value as
// "this stream is finished".
void CloseFd(int &fd)
{
    if (fd >= 0) {
        int e = errno;
        close(fd);
        errno = e;
        fd = -1;
    }
}

// A pipe or file may take only part of the data, so the rest is offered again. On false, some of
// the bytes may already be written.
bool WriteAll(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes before the deadline; false on EOF, error or time-out.
bool ReadFull(int fd, void *p, size_t n, long long deadline)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        int left = static_cast<int>(deadline - NowMs());
        // An expired deadline becomes a poll of 0 ms, so data that is already waiting is still
        // read. Wait(0), and with it Running, depends on this to pick up a status without
        // blocking.
        if (left < 0) left = 0;
        pollfd pf = {fd, POLLIN, 0};
        int r = poll(&pf, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = read(fd, c, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        c += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Retries when a signal interrupts the wait. With WNOHANG a result of 0 means that the child still
// runs, which ReapBounded tells apart from -1, no such child.
pid_t WaitPid(pid_t pid, int *status, int flags)
{
    pid_t r;
    do {
        r = waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Reaps a child, polling until the deadline; SIGKILLs it after that.
int ReapBounded(pid_t pid, int timeoutMs)
{
    int st = -1;
    long long deadline = NowMs() + timeoutMs;
    for (int i = 0; i < 100000; ++i) {
        pid_t r = WaitPid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0) return -1;
        if (NowMs() > deadline) break;
        SleepMs(2);
    }
    kill(pid, SIGKILL);
    WaitPid(pid, &st, 0);
    return st;
}

// Child side of a failure: message to the pipe, then out.
[[noreturn]] void ChildFail(int fd, const std::string &what)
{
    std::string m = "E" + Errno(what) + "\n";
    (void)!write(fd, m.data(), m.size());
    _exit(1);
}

// Returns 0 even when the removal failed, since another value would end the walk and leave the
// rest of the tree behind.
int RemoveEntry(const char *path, const struct stat *, int, FTW *)
{
    remove(path);
    return 0;
}

// FTW_DEPTH visits contents before their directory, which remove needs empty. FTW_PHYS removes a
// symbolic link itself rather than walking into its target, and FTW_MOUNT keeps the walk on one
// file system. An empty name is ignored, as with a host that got no directory.
void RemoveTree(const std::string &dir)
{
    if (!dir.empty()) nftw(dir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Removes host directories left by test processes that were killed.
void SweepStale()
{
    static std::atomic<bool> done{false};
    // The exchange lets one call per process through, even if several threads start hosts at once.
    if (done.exchange(true)) return;
    DIR *d = opendir("/tmp");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    for (int i = 0; i < 100000; ++i) {
        dirent *e = readdir(d);
        if (e == nullptr) break;
        long pid = 0;
        // The owner's pid is part of the name that Host::Start chooses:
        // hostkit-4711-relayhost-Ab12Cd gives 4711. Names that do not fit this pattern are left
        // alone.
        if (sscanf(e->d_name, "hostkit-%ld-", &pid) != 1 || pid <= 0) continue;
        // Signal 0 only asks whether the process exists. Other errors, such as EPERM, mean that it
        // does, so ESRCH alone marks a directory as stale. Removal waits until the scan of /tmp is
        // closed.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(std::string("/tmp/") + e->d_name);
    }
    closedir(d);
    for (const auto &s : stale) RemoveTree(s);
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged until
// exec. The closing null is what exec takes as the end of the list.
std::vector<char *> CStrings(const std::vector<std::string> &v)
{
    std::vector<char *> r;
    r.reserve(v.size() + 1);
    for (const auto &s : v) r.push_back(const_cast<char *>(s.c_str()));
    r.push_back(nullptr);
    return r;
}

// Adds "NAME=value" entries over a base; an entry without "=" removes NAME.
std::vector<std::string> MergeEnv(std::vector<std::string> base, const std::vector<std::string> &add)
{
    // The key is compared together with its "=", so A does not hit AB. From {A=1, AB=2}, adding
    // A=3 gives {AB=2, A=3}, while adding a bare A gives {AB=2}. Without "=", find returns npos
    // and substr yields the whole entry as the key.
    for (const auto &e : add) {
        size_t eq = e.find('=');
        std::string key = e.substr(0, eq);
        for (size_t i = 0; i < base.size(); ++i) {
            if (base[i].compare(0, key.size() + 1, key + "=") == 0) {
                base.erase(base.begin() + static_cast<long>(i));
                break;
            }
        }
        if (eq != std::string::npos) base.push_back(e);
    }
    return base;
}

// Runs a program here (outside any host), output captured; used for cmake and ip.
RunResult RunHere(const std::vector<std::string> &argv, const std::vector<std::string> &env, int timeoutMs)
{
    RunResult r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.failure = Errno("pipe");
        return r;
    }
    std::vector<std::string> envv;
    for (char **e = environ; *e != nullptr; ++e) envv.emplace_back(*e);
    envv = MergeEnv(envv, env);
    auto av = CStrings(argv);
    auto ev = CStrings(envv);
    pid_t pid = fork();
    if (pid < 0) {
        r.failure = Errno("fork");
        close(out[0]);
        close(out[1]);
        return r;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Descriptors that were opened without close-on-exec would otherwise leak into the
        // program. 0 to 2 are already in place at this point.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        execvpe(av[0], av.data(), ev.data());
        _exit(127);
    }
    // As long as this process held the write end, the read below would not see end of file after
    // the program's end.
    close(out[1]);
    long long deadline = NowMs() + timeoutMs;
    char buf[4096];
    for (int i = 0; i < 1000000; ++i) {
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd pf = {out[0], POLLIN, 0};
        int pr = poll(&pf, 1, left);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        ssize_t got = read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // The loop ends at end of file, not at the program's exit. A descendant that still holds
        // the pipe therefore keeps it going until it closes the pipe or the time is up.
        if (got <= 0) break;
        r.out.append(buf, static_cast<size_t>(got));
    }
    close(out[0]);
    WaitPid(pid, &r.status, 0);
    return r;
}

// Creates the path one component at a time: /usr/adm/VYS makes /usr, /usr/adm and then the whole,
// when find returns npos. The search starts behind the first character, which skips the leading
// slash. A component that exists is accepted, and the mode is cut by the umask.
bool MkdirP(const std::string &path, mode_t mode)
{
    std::string cur;
    size_t pos = 0;
    for (int i = 0; i < 256 && pos != std::string::npos; ++i) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// For the keeper and the init only, since a failure ends the calling process through ChildFail.
// Empty data is passed to mount as null.
void CheckMount(int fd, const char *src, const char *target, const char *type, unsigned long flags,
                const std::string &data)
{
    if (mount(src, target, type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        ChildFail(fd, std::string("mount ") + target);
}

// Writes below target land in the upper directory and leave lower untouched, which is how a host
// can change its own /etc or /usr. The upper and work directories must share a file system, so
// both are made side by side in dir, and the tag keeps the overlays of one host apart.
void Overlay(int fd, const std::string &dir, const char *target, const std::string &lower, const char *tag)
{
    std::string up = dir + "/" + tag + ".up", wk = dir + "/" + tag + ".wk";
    if (!MkdirP(up, 0755) || !MkdirP(wk, 0755)) ChildFail(fd, "mkdir " + up);
    CheckMount(fd, "overlay", target, "overlay", 0,
               "lowerdir=" + lower + ",upperdir=" + up + ",workdir=" + wk);
}

// The host's /dev: tmpfs with the machine's basic nodes bound in, a devpts
// instance of its own, /dev/shm and /dev/vys.
void MakeDev(int fd, const std::string &dir)
{
    std::string old = dir + "/olddev";
    if (mkdir(old.c_str(), 0755) != 0 && errno != EEXIST) ChildFail(fd, "mkdir " + old);
    // The machine's /dev is bound aside first, because the tmpfs mounted next on /dev hides its
    // nodes.
    CheckMount(fd, "/dev", old.c_str(), nullptr, MS_BIND, "");
    CheckMount(fd, "tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string t = std::string("/dev/") + n, s = old + "/" + n;
        // A device node is bound onto an existing file, so an empty one is created as the mount
        // point.
        int f = open(t.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (f < 0) ChildFail(fd, "create " + t);
        close(f);
        CheckMount(fd, s.c_str(), t.c_str(), nullptr, MS_BIND, "");
    }
    // Only the helper mount goes away. The nodes bound from it are mounts of their own and stay.
    if (umount2(old.c_str(), MNT_DETACH) != 0) ChildFail(fd, "umount " + old);
    // The links into /proc may be made before the host's own /proc is mounted, since symlink does
    // not look at its target.
    const char *links[][2] = {{"/proc/self/fd", "/dev/fd"},     {"/proc/self/fd/0", "/dev/stdin"},
                              {"/proc/self/fd/1", "/dev/stdout"}, {"/proc/self/fd/2", "/dev/stderr"},
                              {"pts/ptmx", "/dev/ptmx"}};
    for (auto &l : links)
        if (symlink(l[0], l[1]) != 0) ChildFail(fd, std::string("symlink ") + l[1]);
    for (const char *d : {"/dev/pts", "/dev/shm", "/dev/vys"})
        if (mkdir(d, 0755) != 0) ChildFail(fd, std::string("mkdir ") + d);
    CheckMount(fd, "devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
               "newinstance,ptmxmode=0666,mode=0620,gid=5");
    CheckMount(fd, "tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    CheckMount(fd, "tmpfs", "/dev/vys", "tmpfs", MS_NOSUID, "mode=0755");
}

void LoopbackUp(int fd)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) ChildFail(fd, "socket");
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ChildFail(fd, "SIOCGIFFLAGS lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ChildFail(fd, "SIOCSIFFLAGS lo");
    close(s);
}

// Directories of the build that stay visible inside the host under /tmp.
std::vector<std::string> SharedDirs()
{
    std::vector<std::string> v = {HOSTKIT_SOURCE_DIR, HOSTKIT_BINARY_DIR};
    if (const char *j = getenv("HOSTKIT_JXROOT")) v.emplace_back(j);
    return v;
}

// Keeper: makes the namespaces and mounts, then forks the host's init.
[[noreturn]] void KeeperMain(int fd, pid_t parent, const std::string &name, const std::string &dir,
                             const std::string &stage, const HostOptions &opts)
{
    // The signal comes only for a parent that dies after this call. The check of getppid catches
    // one that was gone before it, which would leave the keeper behind as an orphan.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(fd, "prctl");
    if (getppid() != parent) _exit(1);
    // CLONE_NEWPID does not move the keeper itself. Its next child becomes pid 1 of the new
    // namespace, which is why the init is forked after this and the pid of that fork is still
    // valid for the test.
    int flags = CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID;
    if (opts.network) flags |= CLONE_NEWNET;
    if (unshare(flags) != 0) ChildFail(fd, "unshare");
    // Without private propagation, the mounts made below could spread back to the machine's own
    // mount tree.
    CheckMount(fd, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
    if (sethostname(name.data(), name.size()) != 0) ChildFail(fd, "sethostname");

    // Shared build directories under /tmp, held open to be bound back after
    // /tmp is replaced.
    std::vector<std::pair<std::string, int>> keep;
    // Directories outside /tmp stay visible anyway and are skipped. For the others, the open
    // descriptor keeps a way to the directory once the new tmpfs covers its path.
    for (const auto &s : SharedDirs()) {
        if (s.compare(0, 5, "/tmp/") != 0) continue;
        int h = open(s.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (h >= 0) keep.emplace_back(s, h);
    }

    // The layers of these overlays lie in dir, which is under /tmp and is looked up by path. They
    // must therefore be mounted before /tmp is replaced.
    Overlay(fd, dir, "/etc", "/etc", "etc");
    Overlay(fd, dir, "/usr", "/usr", "usr");
    Overlay(fd, dir, "/var", "/var", "var");
    // Comes after the /usr overlay, so that the directory is created in the host's upper layer and
    // not on the machine.
    if (!MkdirP("/usr/adm/VYS", 0755)) ChildFail(fd, "mkdir /usr/adm/VYS");
    CheckMount(fd, "tmpfs", "/usr/adm/VYS", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    if (opts.install) {
        if (!MkdirP("/usr/VYS", 0755)) ChildFail(fd, "mkdir /usr/VYS");
        // The staged installation is only the lower layer, so several hosts can share it while
        // what one of them changes stays its own.
        Overlay(fd, dir, "/usr/VYS", stage, "jxroot");
    }
    MakeDev(fd, dir);
    CheckMount(fd, "tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    // The umask can strip bits from the mode given to mkdir, so chmod sets them again.
    if (mkdir("/run/lock", 01777) != 0 || chmod("/run/lock", 01777) != 0) ChildFail(fd, "mkdir /run/lock");
    CheckMount(fd, "tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    for (auto &[path, h] : keep) {
        if (!MkdirP(path, 0755)) ChildFail(fd, "mkdir " + path);
        // The old path is covered by now, but the link under /proc/self/fd still leads to the
        // directory held open above, and it serves as the source of the bind.
        std::string src = "/proc/self/fd/" + std::to_string(h);
        CheckMount(fd, src.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, "");
        close(h);
    }
    if (opts.network) LoopbackUp(fd);

    pid_t init = fork();
    if (init < 0) ChildFail(fd, "fork init");
    if (init == 0) {
        // pid 1 of the host.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        CheckMount(fd, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
        // SIGCHLD is blocked before readiness is reported, so a child that ends between the
        // waitpid loop and sigwaitinfo leaves the signal pending and is not missed. Several ends
        // can merge into one signal, hence the inner loop that reaps until nobody is left.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, nullptr);
        char ok = 'R';
        (void)!write(fd, &ok, 1);
        close(fd);
        // The init lives as long as the host. A pipe end inherited from the test and kept open
        // here would hold back end of file for its reader.
        syscall(SYS_close_range, 0U, ~0U, 0U);
        for (;;) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            sigwaitinfo(&chld, nullptr);
        }
    }
    char msg[1 + sizeof(pid_t)];
    // The message is P followed by the raw pid, as numbered outside the host. It is far shorter
    // than PIPE_BUF, so the write is atomic and the init's R cannot fall in the middle of it.
    msg[0] = 'P';
    memcpy(msg + 1, &init, sizeof init);
    (void)!write(fd, msg, sizeof msg);
    close(fd);
    int st;
    // The keeper stays only to wait for the init. When Stop kills the init, the keeper ends as
    // well and can be reaped.
    WaitPid(init, &st, 0);
    _exit(0);
}

// What Launch hands over. The helper is a child of the test and must be reaped by it. The program
// is a grandchild that the test can signal but not wait for, so its status comes through statusFd.
struct Launched {
    pid_t helper = -1;
    pid_t child = -1;
    int statusFd = -1;
};

}  // namespace

// ---- RunResult ----------------------------------------------------------

bool RunResult::Exited() const { return status >= 0 && WIFEXITED(status); }
int RunResult::ExitCode() const { return Exited() ? WEXITSTATUS(status) : -1; }
int RunResult::Signal() const { return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

std::string RunResult::Describe() const
{
    std::string s;
    if (!failure.empty()) s += "failure: " + failure + "\n";
    if (timedOut) s += "timed out\n";
    if (Exited())
        s += "exit " + std::to_string(ExitCode()) + "\n";
    else if (Signal() != 0)
        s += "signal " + std::to_string(Signal()) + "\n";
    s += "stdout: " + out + "\nstderr: " + err + "\n";
    return s;
}

// ---- staging install ----------------------------------------------------

std::string Unusable()
{
    if (geteuid() != 0) return "test hosts need root";
    static std::string why;
    static std::atomic<int> known{0};
    if (known.load() != 0) return why;
    // One throw-away child tries the namespaces and an overlay-capable kernel.
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID | CLONE_NEWNET) != 0) _exit(1);
        _exit(0);
    }
    int st = pid > 0 ? ReapBounded(pid, 10000) : -1;
    if (st < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) why = "namespaces are not available here";
    // Set after why is filled in, because a caller that finds it set returns why at once.
    known = 1;
    return why;
}

// Returns an empty path on failure, with the reason in err if that is given. The work is done on
// the first call only, and a failure is remembered just like a success. A non-empty HOSTKIT_JXROOT
// names a ready tree and skips the installation.
const std::string &StagingRoot(std::string *err)
{
    static std::string root, failure;
    static bool done = false;
    if (!done) {
        done = true;
        if (const char *j = getenv("HOSTKIT_JXROOT"); j != nullptr && *j != '\0') {
            root = j;
        } else {
            std::string bin = HOSTKIT_BINARY_DIR, stage = bin + "/stage";
            std::string lock = bin + "/stage.lock";
            int lf = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
            if (lf < 0) {
                failure = Errno("open " + lock);
            } else {
                // Other test processes install the same tree: one at a time.
                long long deadline = NowMs() + 300000;
                bool locked = false;
                for (int i = 0; i < 1000000 && NowMs() < deadline; ++i) {
                    // The lock is polled rather than waited for, so that the deadline of 300 s
                    // holds. Closing lf below releases it.
                    if (flock(lf, LOCK_EX | LOCK_NB) == 0) {
                        locked = true;
                        break;
                    }
                    SleepMs(20);
                }
                if (!locked) failure = "lock " + lock + " timed out";
                std::vector<std::string> env = {"DESTDIR=" + stage, "VYS_NO_POSTINSTALL=1"};
                // The first pass installs without naming a component, the second only the
                // component hostkit. A failure, including a lock that was not obtained, skips what
                // is left. DESTDIR is put in front of the prefix, so the tree ends up in stage +
                // /usr/VYS.
                for (const char *extra : {"", "hostkit"}) {
                    if (!failure.empty()) break;
                    std::vector<std::string> argv = {HOSTKIT_CMAKE, "--install", bin, "--prefix", "/usr/VYS"};
                    if (*extra != '\0') {
                        argv.emplace_back("--component");
                        argv.emplace_back(extra);
                    }
                    RunResult r = RunHere(argv, env, 240000);
                    if (!r.Ok()) failure = "cmake --install failed:\n" + r.Describe();
                }
                close(lf);
                if (failure.empty()) root = stage + "/usr/VYS";
            }
        }
    }
    if (err != nullptr) *err = failure;
    return root;
}

std::string KitProgram(const std::string &name)
{
    return std::string(HOSTKIT_PROGRAM_DIR) + "/" + name;
}

std::string AddrOf(const std::string &cidr)
{
    return cidr.substr(0, cidr.find('/'));
}

// ---- Proc ---------------------------------------------------------------

Proc::Proc(Proc &&o) noexcept { *this = std::move(o); }

Proc &Proc::operator=(Proc &&o) noexcept
{
    if (this != &o) {
        // A process that this object still owns is ended before its fields are overwritten,
        // because nothing else would reap it. The source is left with pid -1, so its destructor
        // does nothing.
        Reap(2000);
        pid_ = o.pid_;
        helper_ = o.helper_;
        statusFd_ = o.statusFd_;
        status_ = o.status_;
        outPath_ = std::move(o.outPath_);
        errPath_ = std::move(o.errPath_);
        o.pid_ = o.helper_ = o.statusFd_ = -1;
    }
    return *this;
}

Proc::~Proc() { Reap(5000); }

// Only a process whose end is not yet known is killed, since a finished one's pid may already
// belong to another process. The helper exits by itself once it has passed on the status, so it is
// reaped after the program.
void Proc::Reap(int timeoutMs)
{
    if (pid_ <= 0) return;
    if (status_ < 0) {
        kill(pid_, SIGKILL);
        Wait(timeoutMs);
    }
    CloseFd(statusFd_);
    if (helper_ > 0) ReapBounded(helper_, timeoutMs);
    pid_ = helper_ = -1;
}

// pid_ is the number seen by the test, while the program knows itself by another. The NSpid line
// lists the pids from the outer namespace to the inner one, so "NSpid:", 5120, 37 separated by
// tabs gives 37. Returns -1 if the process is gone.
pid_t Proc::HostPid() const
{
    FILE *f = fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "re");
    if (f == nullptr) return -1;
    char line[256];
    pid_t inner = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "NSpid:", 6) != 0) continue;
        const char *last = strrchr(line, '\t');
        if (last == nullptr) last = line + 6;
        inner = static_cast<pid_t>(atol(last));
    }
    fclose(f);
    return inner;
}

int Proc::Kill(int sig) const
{
    // Once the status is known the pid may have been given to another process, so the call fails
    // with ESRCH, as kill does for a missing one.
    if (pid_ <= 0 || status_ >= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid_, sig);
}

bool Proc::Running()
{
    if (pid_ <= 0 || status_ >= 0) return false;
    return Wait(0) < 0;
}

// Returns the raw wait status, or -1 while the program still runs. The status can be read from the
// pipe only once, so it is stored, the pipe is closed and later calls return the stored value.
int Proc::Wait(int timeoutMs)
{
    if (status_ >= 0 || statusFd_ < 0) return status_;
    int st;
    if (!ReadFull(statusFd_, &st, sizeof st, NowMs() + timeoutMs)) {
        // Time-out, or the helper is gone (then the program is too).  The
        // status may have come just now, with the helper's end behind it.
        pollfd pf = {statusFd_, POLLIN, 0};
        if (poll(&pf, 1, 0) == 1 && (pf.revents & POLLIN) != 0 && ReadFull(statusFd_, &st, sizeof st, NowMs() + 1000)) {
            status_ = st;
        } else if ((pf.revents & POLLHUP) != 0) {
            // Decodes as exit code 127. It is not negative, so the process counts as ended even
            // though its real status was lost.
            status_ = 0x7f00;  // unknown end
        } else {
            return -1;
        }
        CloseFd(statusFd_);
        return status_;
    }
    status_ = st;
    CloseFd(statusFd_);
    return status_;
}

static std::string Slurp(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

std::string Proc::Out() const { return Slurp(outPath_); }
std::string Proc::Err() const { return Slurp(errPath_); }

bool Proc::WaitOutput(const std::string &text, int timeoutMs)
{
    long long deadline = NowMs() + timeoutMs;
    for (int i = 0; i < 1000000; ++i) {
        if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
        // One last look after the end: the program may have written the text between the search
        // above and its exit.
        if (!Running()) return Out().find(text) != std::string::npos || Err().find(text) != std::string::npos;
        if (NowMs() > deadline) return false;
        SleepMs(5);
    }
    return false;
}

// ---- Host ---------------------------------------------------------------

Host::Host(Host &&o) noexcept { *this = std::move(o); }

Host &Host::operator=(Host &&o) noexcept
{
    if (this != &o) {
        Stop();
        name_ = std::move(o.name_);
        dir_ = std::move(o.dir_);
        error_ = std::move(o.error_);
        opts_ = o.opts_;
        keeper_ = o.keeper_;
        init_ = o.init_;
        owner_ = o.owner_;
        nlinks_ = o.nlinks_;
        for (int i = 0; i < 5; ++i) {
            ns_[i] = o.ns_[i];
            o.ns_[i] = -1;
        }
        // The source gives up its processes, descriptors and directory, so its destructor neither
        // stops nor deletes the host that now lives here. The owner moves along, which leaves the
        // stop hook to the new object.
        o.keeper_ = o.init_ = o.owner_ = -1;
        o.dir_.clear();
    }
    return *this;
}

Host::~Host() { Stop(); }

static std::atomic<Host::StopHook> TheStopHook{nullptr};

void Host::SetStopHook(StopHook hook) { TheStopHook = hook; }

void Host::Stop()
{
    if (init_ > 0) {
        // Once: the hook may not see this host again (it may stop it itself).
        StopHook hook = TheStopHook.load();
        pid_t self = getpid();
        // The hook runs only in the process that started the host, not in a forked copy of the
        // object. owner_ is cleared before the call, so a Stop from within the hook does not call
        // it again.
        if (hook != nullptr && self == owner_) {
            owner_ = -1;
            hook(*this);
        }
    }
    // An open descriptor keeps its namespace alive, and with the mount namespace the mounts that
    // use dir_. They are closed before the directory is removed.
    for (int &fd : ns_) CloseFd(fd);
    // The kernel kills the other processes of a pid namespace when its pid 1 dies, so this one
    // signal ends whatever still runs in the host.
    if (init_ > 0) kill(init_, SIGKILL);
    if (keeper_ > 0) ReapBounded(keeper_, 10000);
    init_ = keeper_ = -1;
    // With HOSTKIT_KEEP set, even to an empty value, the directory with the logs and overlay
    // layers stays for inspection.
    if (!dir_.empty() && getenv("HOSTKIT_KEEP") == nullptr) RemoveTree(dir_);
    dir_.clear();
}

void Host::Fail(const std::string &why)
{
    Stop();
    error_ = why;
}

// A fixed environment instead of the test's own, so that runs do not depend on the shell they
// start from. Only the sanitizer options pass through. A caller's entries are laid over it with
// MergeEnv.
std::vector<std::string> Host::BaseEnv()
{
    std::vector<std::string> env = {
        "PATH=/usr/VYS/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=/root",
        "LOGNAME=root",
        "USER=root",
        "LANG=C",
        "JXROOT=/usr/VYS",
    };
    for (const char *k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = getenv(k)) env.push_back(std::string(k) + "=" + v);
    return env;
}

// Returns a Host in either case, with the reason in error_ when it failed. The steps build on each
// other: the directory exists before the keeper mounts its layers, and the namespaces are open
// before the post-installation step runs inside the host.
Host Host::Start(const std::string &name, const HostOptions &opts)
{
    Host h;
    h.name_ = name;
    h.opts_ = opts;
    h.error_ = Unusable();
    if (!h.error_.empty()) return h;
    std::string stage;
    if (opts.install) {
        stage = StagingRoot(&h.error_);
        if (stage.empty()) return h;
    }
    SweepStale();
    std::string tmpl = "/tmp/hostkit-" + std::to_string(getpid()) + "-" + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        h.error_ = Errno("mkdtemp");
        return h;
    }
    h.dir_ = buf.data();
    MkdirP(h.dir_ + "/log", 0755);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        h.error_ = Errno("pipe");
        return h;
    }
    pid_t self = getpid();
    pid_t k = fork();
    if (k < 0) {
        h.error_ = Errno("fork");
        close(p[0]);
        close(p[1]);
        return h;
    }
    if (k == 0) {
        close(p[0]);
        KeeperMain(p[1], self, name, h.dir_, stage, opts);
    }
    // With the write end closed here, a keeper that dies early shows as end of file instead of
    // running into the deadline.
    close(p[1]);
    h.keeper_ = k;
    long long deadline = NowMs() + opts.startTimeoutMs;
    pid_t init = -1;
    bool ready = false;
    std::string msg;
    // The keeper sends the init's pid and the init its readiness, in either order.
    for (int i = 0; i < 1000 && !(ready && init > 0); ++i) {
        char c;
        if (!ReadFull(p[0], &c, 1, deadline)) break;
        if (c == 'P') {
            if (!ReadFull(p[0], &init, sizeof init, deadline)) break;
        } else if (c == 'R') {
            ready = true;
        } else {
            // The text begins with the E written by ChildFail, which substr(1) drops when the
            // error is put together below.
            msg += c;
            for (int j = 0; j < 4096 && ReadFull(p[0], &c, 1, deadline) && c != '\n'; ++j) msg += c;
            break;
        }
    }
    close(p[0]);
    if (!ready || init <= 0) {
        h.error_ = "host " + name + " did not start: " + (msg.empty() ? std::string("no answer") : msg.substr(1));
        h.Stop();
        return h;
    }
    h.init_ = init;
    h.owner_ = self;
    for (int i = 0; i < 5; ++i) {
        // Taken from the init and not from the keeper, because the keeper itself still belongs to
        // the outer pid namespace.
        std::string path = "/proc/" + std::to_string(init) + "/ns/" + kNsNames[i];
        h.ns_[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (h.ns_[i] < 0) {
            h.error_ = Errno("open " + path);
            h.Stop();
            return h;
        }
    }
    if (opts.install) {
        RunResult r = h.Run({"/bin/sh", "/usr/VYS/bin/vys_postinstall", "/usr/VYS"},
                            {std::string("VYS_GROUP=") + HOSTKIT_GROUP});
        if (!r.Ok()) {
            h.error_ = "installation step in host " + name + " failed:\n" + r.Describe();
            h.Stop();
            return h;
        }
    }
    return h;
}

// Moves the calling process for good, so only a forked helper may call it. Joining the pid
// namespace affects only children forked later, and Launch therefore forks once more. Without a
// network of its own, the host stays in the one of the caller.
int Host::Enter() const
{
    for (int i = 0; i < 5; ++i) {
        if (i == kNsNet && !opts_.network) continue;
        if (setns(ns_[i], kNsFlags[i]) != 0) return -1;
    }
    return chdir("/");
}

// Forks the helper that joins the host and forks `body` inside it.  `body`
// runs in the program's process and must not return.
static int Launch(const Host &h, int (Host::*enter)() const, const std::function<void()> &body,
                  Launched *out, std::string *err)
{
    int sp[2];
    if (pipe2(sp, O_CLOEXEC) != 0) {
        *err = Errno("pipe");
        return -1;
    }
    pid_t self = getpid();
    pid_t helper = fork();
    if (helper < 0) {
        *err = Errno("fork");
        close(sp[0]);
        close(sp[1]);
        return -1;
    }
    if (helper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self) _exit(1);
        close(sp[0]);
        pid_t child = -1;
        // If the host cannot be entered, child stays -1. The helper sends that value, and the test
        // takes it as the failure to enter.
        if ((h.*enter)() == 0) child = fork();
        if (child == 0) {
            close(sp[1]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            body();
            _exit(127);
        }
        // Only the status pipe stays open here: no pipe end of the program
        // may be held by its waiter.
        if (sp[1] > 0) syscall(SYS_close_range, 0U, static_cast<unsigned>(sp[1] - 1), 0U);
        // With the pipe end at 7, this closes 8 and above after the call before it closed 0 to 6.
        syscall(SYS_close_range, static_cast<unsigned>(sp[1] + 1), ~0U, 0U);
        (void)!write(sp[1], &child, sizeof child);
        if (child < 0) _exit(1);
        int st = -1;
        WaitPid(child, &st, 0);
        (void)!write(sp[1], &st, sizeof st);
        _exit(0);
    }
    close(sp[1]);
    pid_t child = -1;
    // The 10 s cover only entering the host and forking, not the run of the program.
    if (!ReadFull(sp[0], &child, sizeof child, NowMs() + 10000) || child <= 0) {
        *err = "could not enter host " + h.Name();
        close(sp[0]);
        ReapBounded(helper, 5000);
        return -1;
    }
    out->helper = helper;
    out->child = child;
    out->statusFd = sp[0];
    return 0;
}

// In the program's process: user, directory, then exec.  Never returns.
[[noreturn]] static void ExecProgram(const std::vector<std::string> &argv, const RunOptions &ro,
                                     const std::vector<std::string> &env)
{
    if (ro.uid != 0 || ro.gid != 0) {
        // The lookup happens inside the host, so it finds users made by AddUser. A known user gets
        // the groups listed for it, while a uid without an entry gets an empty list instead of
        // root's groups.
        const passwd *pw = getpwuid(ro.uid);
        if (pw != nullptr ? initgroups(pw->pw_name, ro.gid) != 0 : setgroups(0, nullptr) != 0) {
            perror("hostkit: groups");
            _exit(127);
        }
        // The group comes first, because after setuid the process no longer has the right to
        // change it. For the same reason the group list was set before both.
        if (setgid(ro.gid) != 0 || setuid(ro.uid) != 0) {
            perror("hostkit: setgid/setuid");
            _exit(127);
        }
    }
    // Done after the change of user, so that user's rights decide whether the directory can be
    // entered.
    if (chdir(ro.cwd.c_str()) != 0) {
        perror(("hostkit: chdir " + ro.cwd).c_str());
        _exit(127);
    }
    syscall(SYS_close_range, 3U, ~0U, 0U);
    // An ignored signal and the signal mask survive exec. Both are reset so that the program does
    // not inherit what the test has set.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    auto av = CStrings(argv);
    auto ev = CStrings(env);
    // The PATH searched here is the one of this process, not the one in env. A failed exec shows
    // up in the program's standard error and as exit code 127.
    execvpe(av[0], av.data(), ev.data());
    fprintf(stderr, "hostkit: exec %s: %s\n", av[0], strerror(errno));
    _exit(127);
}

namespace {

// A write to a pipe whose reader may be gone (a program that ends before it
// read all of its input): EPIPE, never a SIGPIPE that ends the test.
ssize_t WriteNoSigpipe(int Fd, const char *Data, size_t Len)
{
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // SIGPIPE from a write goes to the writing thread, so blocking it in this thread is enough.
    // After EPIPE the pending signal is taken away with a zero time-out, otherwise it would strike
    // as soon as the old mask returns. errno is saved because these calls can change it.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t w = write(Fd, Data, Len);
    int err = errno;
    if (w < 0 && err == EPIPE) {
        timespec none = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &none) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return w;
}

} // namespace

RunResult Host::Run(const std::vector<std::string> &argv, const std::vector<std::string> &env) const
{
    RunOptions ro;
    ro.env = env;
    return Run(argv, ro);
}

RunResult Host::Run(const std::vector<std::string> &argv, const RunOptions &ro) const
{
    RunResult r;
    if (!Ok()) {
        r.failure = "host not started";
        return r;
    }
    if (argv.empty()) {
        r.failure = "no program";
        return r;
    }
    int in[2], out[2], er[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(er, O_CLOEXEC) != 0) {
        r.failure = Errno("pipe");
        return r;
    }
    std::vector<std::string> env = MergeEnv(BaseEnv(), ro.env);
    Launched l;
    auto body = [&] {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(er[1], 2);
        ExecProgram(argv, ro, env);
    };
    int rc = Launch(*this, &Host::Enter, body, &l, &r.failure);
    // The program's ends must be closed here, otherwise its output would show no end of file and
    // its exit would not break the input pipe.
    close(in[0]);
    close(out[1]);
    close(er[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(er[0]);
        return r;
    }
    int inFd = in[1];
    size_t inPos = 0;
    // Without input the program reads end of file at once. With input the pipe is made
    // non-blocking, so that a program that does not read cannot stop the collection of its output.
    if (ro.stdinData.empty()) CloseFd(inFd);
    else fcntl(inFd, F_SETFL, O_NONBLOCK);
    long long deadline = NowMs() + ro.timeoutMs;
    int fds[2] = {out[0], er[0]};
    std::string *dst[2] = {&r.out, &r.err};
    bool gotStatus = false;
    // Collect output until both pipes close and the status arrived.
    for (int i = 0; i < 10000000; ++i) {
        // The deadline has three uses. Passing it with the status in hand ends the collection. The
        // first pass without a status kills the program and allows 5 s more, and a second one
        // gives up.
        if (fds[0] < 0 && fds[1] < 0 && gotStatus) break;
        long long now = NowMs();
        if (now > deadline && gotStatus) break;
        if (now > deadline && !r.timedOut) {
            r.timedOut = true;
            kill(l.child, SIGKILL);
            deadline = now + 5000;  // grace for the output to drain
        } else if (now > deadline) {
            break;
        }
        pollfd pf[4];
        // idx says what a poll slot stands for: 0 is standard output, 1 standard error, 2 the
        // status and 3 the input. The slots shift as streams close, so the position alone does not
        // tell.
        int n = 0, idx[4];
        for (int j = 0; j < 2; ++j)
            if (fds[j] >= 0) {
                pf[n] = {fds[j], POLLIN, 0};
                idx[n++] = j;
            }
        if (!gotStatus) {
            pf[n] = {l.statusFd, POLLIN, 0};
            idx[n++] = 2;
        }
        if (inFd >= 0) {
            pf[n] = {inFd, POLLOUT, 0};
            idx[n++] = 3;
        }
        int pr = poll(pf, static_cast<nfds_t>(n), static_cast<int>(std::max(0LL, deadline - now)));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        for (int j = 0; j < n; ++j) {
            if (pf[j].revents == 0) continue;
            if (idx[j] < 2) {
                char buf[8192];
                ssize_t got = read(pf[j].fd, buf, sizeof buf);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) CloseFd(fds[idx[j]]);
                else dst[idx[j]]->append(buf, static_cast<size_t>(got));
            } else if (idx[j] == 2) {
                int st;
                // Set even if the read fails, because a status pipe at its end would otherwise
                // wake poll again and again. r.status then keeps its initial value.
                gotStatus = true;
                if (ReadFull(l.statusFd, &st, sizeof st, NowMs() + 1000)) r.status = st;
                // The program may have left children holding the pipes: give them a moment.
                if (deadline > NowMs() + 2000) deadline = NowMs() + 2000;
            } else {
                ssize_t w = WriteNoSigpipe(inFd, ro.stdinData.data() + inPos, ro.stdinData.size() - inPos);
                if (w > 0) inPos += static_cast<size_t>(w);
                // A full pipe or an interrupted write is tried again in a later round. Closing
                // after the last byte gives the program its end of file.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || inPos >= ro.stdinData.size()) CloseFd(inFd);
            }
        }
    }
    CloseFd(inFd);
    for (int &fd : fds) CloseFd(fd);
    close(l.statusFd);
    ReapBounded(l.helper, 5000);
    return r;
}

// A background process: Main runs in it (and must not return) with standard
// input from /dev/null and its output in files of the host's log directory.
Proc Host::Background(const std::string &prog, const std::function<void()> &Main, std::string *err) const
{
    Proc p;
    static std::atomic<int> seq{0};
    // The counter is shared by all hosts of this process, so two runs of one program get separate
    // files, such as 3-hubd.out and 4-hubd.out. The files are opened before the host is entered,
    // since the host has a /tmp of its own, and the descriptors carry over.
    std::string base = dir_ + "/log/" + std::to_string(++seq);
    p.outPath_ = base + "-" + prog + ".out";
    p.errPath_ = base + "-" + prog + ".err";
    int of = open(p.outPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    int ef = open(p.errPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (of < 0 || ef < 0) {
        if (err != nullptr) *err = Errno("open " + base);
        CloseFd(of);
        CloseFd(ef);
        return Proc();
    }
    fflush(nullptr);   // nothing of this process's buffers may reach the child's output
    auto body = [&] {
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        dup2(of, 1);
        dup2(ef, 2);
        Main();
    };
    Launched l;
    std::string why;
    int rc = Launch(*this, &Host::Enter, body, &l, &why);
    close(of);
    close(ef);
    if (rc != 0) {
        if (err != nullptr) *err = why;
        return Proc();
    }
    p.pid_ = l.child;
    p.helper_ = l.helper;
    p.statusFd_ = l.statusFd;
    return p;
}

Proc Host::Spawn(const std::vector<std::string> &argv, const RunOptions &ro, std::string *err) const
{
    if (!Ok() || argv.empty()) {
        if (err != nullptr) *err = Ok() ? "no program" : "host not started";
        return Proc();
    }
    std::vector<std::string> env = MergeEnv(BaseEnv(), ro.env);
    // The file name is the part after the last slash: /usr/VYS/bin/hubd gives hubd. Without a
    // slash, npos + 1 wraps to 0 and the whole name is used.
    return Background(argv[0].substr(argv[0].rfind('/') + 1), [&] { ExecProgram(argv, ro, env); }, err);
}

Proc Host::Fork(const std::function<int()> &fn, std::string *err) const
{
    if (!Ok()) {
        if (err != nullptr) *err = "host not started";
        return Proc();
    }
    // fn runs in a copy of the test process, so what it changes in memory does not reach the test.
    // Only the low eight bits of its result come back. The flush is needed because _exit drops
    // buffered output.
    return Background("fork", [&] {
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xff);
    }, err);
}

// Runs fn inside the host and waits for it. The result is its low eight bits, so -1 from fn
// arrives as 255 and 256 as 0. A returned -1 means that the host was not entered, the time ran out
// or a signal ended fn.
int Host::Call(const std::function<int()> &fn, int timeoutMs) const
{
    if (!Ok()) return -1;
    Launched l;
    std::string why;
    auto body = [&] { _exit(fn() & 0xff); };
    if (Launch(*this, &Host::Enter, body, &l, &why) != 0) return -1;
    int st = -1;
    bool got = ReadFull(l.statusFd, &st, sizeof st, NowMs() + timeoutMs);
    if (!got) {
        // Killing the program is enough: the helper sees it end, exits as well and is reaped
        // below.
        kill(l.child, SIGKILL);
        st = -1;
    }
    close(l.statusFd);
    ReapBounded(l.helper, 5000);
    if (!got || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// Returns 0 or 1, since the result serves as an exit code under Call. An error from close counts
// too, because some file systems report a failed write only there.
static int WriteText(const std::string &path, const std::string &text, int flags, mode_t mode)
{
    int fd = open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return 1;
    bool ok = WriteAll(fd, text.data(), text.size());
    // open cuts the mode by the umask and ignores it for a file that exists, so a rewritten file
    // gets its mode set here. Appending leaves the mode of an existing file alone.
    if ((flags & O_TRUNC) != 0 && fchmod(fd, mode) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    return ok ? 0 : 1;
}

int Host::WriteFile(const std::string &path, const std::string &text, mode_t mode) const
{
    return Call([&] { return WriteText(path, text, O_CREAT | O_TRUNC, mode); }) == 0 ? 0 : -1;
}

int Host::AppendFile(const std::string &path, const std::string &text) const
{
    return Call([&] { return WriteText(path, text, O_CREAT | O_APPEND, 0644); }) == 0 ? 0 : -1;
}

// The "--" keeps a path that begins with a dash from being taken as an option. Without ok, a
// missing file and an empty one look the same.
std::string Host::ReadFile(const std::string &path, bool *ok) const
{
    RunResult r = Run({"/bin/cat", "--", path});
    if (ok != nullptr) *ok = r.Ok();
    return r.Ok() ? r.out : std::string();
}

bool Host::Exists(const std::string &path) const
{
    return Call([&] {
        struct stat st;
        // lstat does not follow links, so a symbolic link whose target is missing counts as
        // present.
        return lstat(path.c_str(), &st) == 0 ? 0 : 1;
    }) == 0;
}

int Host::AddUser(const std::string &name, const std::string &password, uid_t uid) const
{
    // These characters separate fields, lines or group members in the account files, so a name
    // with one of them would spoil the entries.
    if (name.empty() || name.find_first_of(":\n,") != std::string::npos) return -1;
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return -1;
    crypt_data cd{};
    const char *hash = crypt_r(password.c_str(), salt, &cd);
    // crypt_r can report a failure with a string that begins with "*", so a null check alone would
    // store that as the password field.
    if (hash == nullptr || hash[0] != '$') return -1;
    std::string h = hash, id = std::to_string(uid), home = "/tmp/home/" + name;
    int rc = Call([&] {
        // The uid doubles as the id of the user's own group, so both must be free. Checking before
        // the first write keeps a refused user from leaving half an entry.
        if (getpwnam(name.c_str()) != nullptr || getgrgid(uid) != nullptr) return 2;
        // Without O_CREAT a missing file is an error and the mode is not used. User bob with uid
        // 1500 gets bob:x:1500:1500::/tmp/home/bob:/bin/sh.
        if (WriteText("/etc/passwd", name + ":x:" + id + ":" + id + "::" + home + ":/bin/sh\n", O_APPEND, 0) != 0 ||
            WriteText("/etc/shadow", name + ":" + h + ":19000:0:99999:7:::\n", O_APPEND, 0) != 0 ||
            WriteText("/etc/group", name + ":x:" + id + ":\n", O_APPEND, 0) != 0)
            return 1;
        // Written only where the file already exists, unlike the three above, which are required.
        if (access("/etc/gshadow", F_OK) == 0 && WriteText("/etc/gshadow", name + ":!::\n", O_APPEND, 0) != 0)
            return 1;
        if (!MkdirP(home, 0755) || chown(home.c_str(), uid, uid) != 0) return 1;
        return 0;
    });
    return rc == 0 ? 0 : -1;
}

bool Host::WaitTcp(const std::string &addr, int port, int timeoutMs) const
{
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
    return Call(
               [&] {
                   long long deadline = NowMs() + timeoutMs;
                   for (int i = 0; i < 100000; ++i) {
                       int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                       if (s < 0) return 1;
                       sockaddr_in sa{};
                       sa.sin_family = AF_INET;
                       sa.sin_port = htons(static_cast<uint16_t>(port));
                       sa.sin_addr = a;
                       int rc = connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
                       if (rc != 0 && errno == EINPROGRESS) {
                           pollfd pf = {s, POLLOUT, 0};
                           int soerr = 0;
                           socklen_t len = sizeof soerr;
                           // poll also reports a refused connection as writable, so SO_ERROR
                           // decides whether it succeeded. A failed attempt is followed by a new
                           // socket.
                           if (poll(&pf, 1, 200) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 &&
                               soerr == 0)
                               rc = 0;
                       }
                       close(s);
                       if (rc == 0) return 0;
                       if (NowMs() > deadline) return 1;
                       SleepMs(10);
                   }
                   return 1;
               },
               timeoutMs + 5000) == 0;
}

bool Host::WaitAccepted(int port, int timeoutMs) const
{
    return Call(
               [&] {
                   long long deadline = NowMs() + timeoutMs;
                   for (;;) {
                       // A listening socket's receive queue in /proc/net/tcp is its
                       // count of connections waiting for accept(); the server's
                       // end of a connection shows as established on the port
                       // once the handshake is through, accepted or not.
                       FILE *f = fopen("/proc/net/tcp", "r");
                       if (f == nullptr) return 1;
                       char line[512];
                       int listening = 0, waiting = 0, established = 0;
                       while (fgets(line, sizeof line, f) != nullptr) {
                           unsigned lport = 0, state = 0;
                           unsigned long tx = 0, rx = 0;
                           // The ports, state and queues are hexadecimal: 0100007F:1E29 is port
                           // 7721, and the state 0A marks a listening socket. The heading line
                           // does not fit the format and is skipped.
                           if (sscanf(line, " %*d: %*x:%x %*x:%*x %x %lx:%lx", &lport, &state, &tx, &rx) != 4) continue;
                           if (static_cast<int>(lport) != port) continue;
                           if (state == 0x01) ++established;
                           if (state != 0x0A) continue;
                           ++listening;
                           if (rx != 0) ++waiting;
                       }
                       fclose(f);
                       // An established connection is required as well, since an empty queue alone
                       // is also what a port looks like before its client has connected.
                       if (listening > 0 && established > 0 && waiting == 0) return 0;
                       if (NowMs() > deadline) return 1;
                       SleepMs(10);
                   }
               },
               timeoutMs + 5000) == 0;
}

// ---- Net ----------------------------------------------------------------

bool Net::Link(Host &a, Host &b, const std::string &cidrA, const std::string &cidrB, std::string *err)
{
    std::string why;
    // Both need a network of their own, otherwise the interface would be placed in the machine's
    // network. On return err is empty after success.
    if (!a.Ok() || !b.Ok() || !a.opts_.network || !b.opts_.network) {
        why = "both hosts need a network namespace";
    } else {
        std::string ifA = "eth" + std::to_string(a.nlinks_), ifB = "eth" + std::to_string(b.nlinks_);
        // ip runs outside both hosts, where the pids of their inits are valid, and creates the two
        // ends directly in the right namespaces. A host's first link is eth0, the next eth1.
        RunResult r = RunHere({"ip", "link", "add", ifA, "netns", std::to_string(a.init_), "type", "veth", "peer",
                               "name", ifB, "netns", std::to_string(b.init_)},
                              {}, 10000);
        if (!r.Ok()) {
            why = "ip link add: " + r.Describe();
        } else {
            // Counted once the pair exists. A failed creation leaves the number free, while a pair
            // whose address could not be set keeps its name taken.
            ++a.nlinks_;
            ++b.nlinks_;
            for (auto [h, ifn, cidr] : {std::tuple<Host *, std::string, std::string>{&a, ifA, cidrA},
                                        std::tuple<Host *, std::string, std::string>{&b, ifB, cidrB}}) {
                RunResult x = h->Run({"ip", "addr", "add", cidr, "dev", ifn});
                if (x.Ok()) x = h->Run({"ip", "link", "set", ifn, "up"});
                if (!x.Ok()) {
                    why = "address " + cidr + " on " + h->Name() + ": " + x.Describe();
                    break;
                }
            }
        }
    }
    if (err != nullptr) *err = why;
    return why.empty();
}

// The switch is a host without the installed programs that holds only the bridge br0. If it does
// not start, the Lan is returned without a bridge, and a failed bridge leaves its reason in
// error_.
Lan Lan::Start(const std::string &name)
{
    Lan l;
    HostOptions o;
    o.install = false;
    l.sw_ = Host::Start(name, o);
    if (!l.sw_.Ok()) return l;
    RunResult r = l.sw_.Run({"ip", "link", "add", "br0", "type", "bridge"});
    if (r.Ok()) r = l.sw_.Run({"ip", "link", "set", "br0", "up"});
    if (!r.Ok()) l.error_ = "bridge: " + r.Describe();
    return l;
}

bool Lan::Join(Host &h, const std::string &cidr, std::string *err)
{
    std::string why;
    if (!Ok() || !h.Ok() || !h.opts_.network) {
        why = "the switch and the host need a network namespace";
    } else {
        // The host's end takes the next number among all links of that host, including those made
        // by Net::Link. The switch's end is numbered by this Lan alone.
        std::string ifn = "eth" + std::to_string(h.nlinks_), port = "port" + std::to_string(ports_);
        RunResult r = RunHere({"ip", "link", "add", ifn, "netns", std::to_string(h.init_), "type", "veth", "peer",
                               "name", port, "netns", std::to_string(sw_.init_)},
                              {}, 10000);
        if (!r.Ok()) {
            why = "ip link add: " + r.Describe();
        } else {
            ++h.nlinks_;
            ++ports_;
            // Making the port a member of br0 connects it with the hosts that joined before. The
            // address belongs to the host's end, and the port itself gets none.
            RunResult x = sw_.Run({"ip", "link", "set", port, "master", "br0", "up"});
            if (x.Ok()) x = h.Run({"ip", "addr", "add", cidr, "dev", ifn});
            if (x.Ok()) x = h.Run({"ip", "link", "set", ifn, "up"});
            if (!x.Ok()) why = "joining " + h.Name() + ": " + x.Describe();
        }
    }
    if (err != nullptr) *err = why;
    return why.empty();
}

}  // namespace hostkit
