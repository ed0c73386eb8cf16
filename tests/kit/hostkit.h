// Test hosts: process trees in namespaces of their own, for end-to-end tests.
//
// A host has its own mount, IPC, UTS and PID namespaces and, unless told
// otherwise, its own network namespace with loopback up.  Inside it:
//   /etc, /usr, /var   overlays of the machine's directories (writes stay private)
//   /tmp, /run          private tmpfs (/var/run/utmp lives here)
//   /dev                private tmpfs with the usual nodes and its own devpts
//   /dev/vys, /usr/adm/VYS  private tmpfs
//   /usr/VYS            overlay of the staging install of this build (JXROOT)
// The installation step (group "vys", /dev/vys/sock, texts copied to /etc ...)
// runs inside each host at start, exactly as on a real machine.
//
// Nothing of the machine's /etc, /usr/adm/VYS, /dev/vys or /usr/VYS is touched.
// The source and build trees stay visible at their own paths (also under /tmp).
//
// A suite uses it from its CMakeLists.txt:
//   include(${PROJECT_SOURCE_DIR}/tests/kit/hostkit.cmake)
//   vys_e2e_test(hubd_e2e_test hubd_e2e_test.cpp)    # links hostkit, vys, gtest
// and in a test:
//   if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
//   hostkit::Host a = hostkit::Host::Start("a");  ASSERT_TRUE(a.Ok()) << a.Error();
//   hostkit::Host b = hostkit::Host::Start("b");  ASSERT_TRUE(b.Ok()) << b.Error();
//   ASSERT_TRUE(hostkit::Net::Link(a, b, "10.77.0.1/24", "10.77.0.2/24"));
//   (more hosts: hostkit::Lan lan = hostkit::Lan::Start(); lan.Join(c, "10.77.1.3/24");)
//   a.WriteFile("/etc/ROUTE-FILE", "...");
//   hostkit::Proc d = a.Spawn({"/usr/VYS/bin/hubd", ...});
//   hostkit::RunResult r = b.Run({"/usr/VYS/bin/conterm", ...});
// Environment: HOSTKIT_JXROOT uses an existing staging root; HOSTKIT_KEEP
// keeps the host directories (upper layers, logs of Spawn) for a look.
// The host dies with the test: its init has PR_SET_PDEATHSIG, and when it dies
// the kernel kills every process of the host.  The object must live on the
// thread that created it (PR_SET_PDEATHSIG follows the creating thread).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hostkit {

// Empty when hosts can be started here, else the reason (not root, no namespaces).
std::string Unusable();

// The staging install of this build (outside any host), installed on first use
// by `cmake --install` into <build>/stage with DESTDIR, so the installation step
// does not run on the machine.  HOSTKIT_JXROOT overrides it.  Empty on failure;
// `err` then gets the reason.
const std::string &StagingRoot(std::string *err = nullptr);

// Path of a program of the build tree (tests/kit programs), for use inside hosts.
std::string KitProgram(const std::string &name);

struct HostOptions {
    bool network = true;       // own network namespace (loopback only until Net::Link)
    bool install = true;       // overlay the staging install at /usr/VYS and run its installation step
    int startTimeoutMs = 20000;
};

struct RunOptions {
    std::vector<std::string> env;   // "NAME=value", added to the host's base environment
    std::string stdinData;          // fed to standard input (else /dev/null)
    std::string cwd = "/";
    uid_t uid = 0;                  // run as this user (groups from the host's /etc/group)
    gid_t gid = 0;
    int timeoutMs = 30000;          // the program is killed after this long
};

struct RunResult {
    int status = -1;          // wait status; -1 when the program could not be run
    bool timedOut = false;
    std::string out, err;     // standard output and standard error
    std::string failure;      // why the program could not be started or waited for

    bool Exited() const;
    int ExitCode() const;     // -1 unless it exited
    int Signal() const;       // 0 unless killed by a signal
    bool Ok() const { return Exited() && ExitCode() == 0; }
    std::string Describe() const;  // one paragraph for test failure messages
};

// A background process inside a host.  Killed (SIGKILL) and reaped when the
// object goes away.  Its output goes to files readable with Out()/Err().
class Proc {
public:
    Proc() = default;
    Proc(Proc &&o) noexcept;
    Proc &operator=(Proc &&o) noexcept;
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    ~Proc();

    bool Valid() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }    // pid as seen by the test
    pid_t HostPid() const;                // pid as seen inside the host, -1 if gone
    int Kill(int sig) const;              // 0 or -1 (errno set)
    bool Running();
    // Waits up to timeoutMs for the end; returns the wait status, -1 on time-out.
    int Wait(int timeoutMs);
    int Status() const { return status_; }  // wait status once ended, else -1
    std::string Out() const;
    std::string Err() const;
    // Polls standard output (and error) until `text` shows; false on time-out
    // or when the process ended without it.
    bool WaitOutput(const std::string &text, int timeoutMs);

private:
    friend class Host;
    void Reap(int timeoutMs);
    pid_t pid_ = -1;        // the program
    pid_t helper_ = -1;     // its parent, which reports the wait status
    int statusFd_ = -1;
    int status_ = -1;
    std::string outPath_, errPath_;
};

class Host {
public:
    // Starts a host named `name` (also its host name).  Check Ok() afterwards.
    static Host Start(const std::string &name, const HostOptions &opts = {});

    Host() = default;
    Host(Host &&o) noexcept;
    Host &operator=(Host &&o) noexcept;
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;
    ~Host();

    bool Ok() const { return init_ > 0; }
    const std::string &Error() const { return error_; }
    const std::string &Name() const { return name_; }
    const std::string &Dir() const { return dir_; }   // private directory outside the host
    pid_t InitPid() const { return init_; }           // the host's pid 1, as seen by the test
    bool HasNetwork() const { return opts_.network; }
    // JXROOT inside the host.
    static const char *JxRoot() { return "/usr/VYS"; }

    // Runs argv[0] (searched in PATH inside the host) and waits for it.
    RunResult Run(const std::vector<std::string> &argv, const RunOptions &ro = {}) const;
    RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &env) const;
    // Starts a background process.  Check Valid(); `err` gets the reason otherwise.
    Proc Spawn(const std::vector<std::string> &argv, const RunOptions &ro = {},
               std::string *err = nullptr) const;
    // Runs fn in a forked child inside the host; returns its exit code (fn's
    // result), or -1 when it died or did not finish within timeoutMs.
    int Call(const std::function<int()> &fn, int timeoutMs = 30000) const;
    // The same in the background: fn's result is the exit status of the Proc
    // (its output goes to files, as with Spawn).  Check Valid().
    Proc Fork(const std::function<int()> &fn, std::string *err = nullptr) const;

    // Files inside the host.  WriteFile creates or replaces; 0 or -1.
    int WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644) const;
    int AppendFile(const std::string &path, const std::string &text) const;
    // Contents, or empty with *ok false when the file cannot be read.
    std::string ReadFile(const std::string &path, bool *ok = nullptr) const;
    bool Exists(const std::string &path) const;

    // Adds a user with a SHA-512 crypt(3) hash of `password` to the host's
    // /etc/passwd, /etc/shadow and /etc/group (own group of the same number),
    // home directory /tmp/home/<name>.  0 or -1.
    int AddUser(const std::string &name, const std::string &password, uid_t uid) const;

    // Polls a TCP connect from inside the host until it succeeds; false on time-out.
    bool WaitTcp(const std::string &addr, int port, int timeoutMs = 10000) const;

    // Waits until a connection to the IPv4 port is established and the
    // listener there holds none that is not yet accepted (a caller's connect
    // returns before its server takes the connection); false on time-out.
    bool WaitAccepted(int port, int timeoutMs = 10000) const;

    // Base environment of programs run in the host.
    static std::vector<std::string> BaseEnv();

    // Stops every process of the host and removes its directory
    // (kept when HOSTKIT_KEEP is set, for debugging).  Also done by the destructor.
    void Stop();

    // A function called with every running host just before it stops (one
    // per process; null removes it).  The test-kit layer reads the host's
    // logs there.
    using StopHook = void (*)(const Host &);
    static void SetStopHook(StopHook hook);

protected:
    // Stops the host and makes Ok() false with Why as its Error().
    void Fail(const std::string &why);

private:
    friend struct Net;
    friend class Lan;
    int Enter() const;    // in a forked child: join the host's namespaces
    Proc Background(const std::string &prog, const std::function<void()> &Main, std::string *err) const;
    std::string name_, dir_, error_;
    HostOptions opts_;
    pid_t keeper_ = -1;   // the process that made the namespaces; parent of init
    pid_t init_ = -1;
    pid_t owner_ = -1;    // the test process that started it (forked copies call no hook)
    int ns_[5] = {-1, -1, -1, -1, -1};   // pid, ipc, uts, net, mnt
    int nlinks_ = 0;
};

struct Net {
    // Joins two hosts with a veth pair.  Each end is named eth<N> (N counts
    // the links of that host), gets the address given in CIDR form and is
    // brought up.  Addresses must be private to the test (10.77.x.y).
    // false on failure, `err` gets the reason.
    static bool Link(Host &a, Host &b, const std::string &cidrA, const std::string &cidrB,
                     std::string *err = nullptr);
};

// A switch for more than two hosts: a bridge in a namespace of its own.
class Lan {
public:
    static Lan Start(const std::string &name = "lan");
    bool Ok() const { return sw_.Ok() && error_.empty(); }
    const std::string &Error() const { return error_.empty() ? sw_.Error() : error_; }
    // Plugs the host in with a veth pair; its end is eth<N> with address `cidr`.
    bool Join(Host &h, const std::string &cidr, std::string *err = nullptr);

private:
    Host sw_;
    std::string error_;
    int ports_ = 0;
};

// Returns the address part of "10.77.0.1/24".
std::string AddrOf(const std::string &cidr);

}  // namespace hostkit
