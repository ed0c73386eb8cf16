// The test-host kit: private /etc and IPC per host, TCP between hosts over a
// veth link, the installation step inside each host, and the staging install.
#include <gtest/gtest.h>

#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostkit.h"

using hostkit::Host;
using hostkit::Net;

namespace {

// Starts short-lived hosts and checks, from inside them and from the test process, what is shared
// and what is private. A host runs a lambda through Call, a program to its end through Run, or one
// in the background through Spawn. Direct calls such as stat or getpwnam look at the machine
// itself, which serves as the comparison. Tests skip where hosts cannot be used; this is a macro
// because GTEST_SKIP returns from the function it stands in, which must be the test body.
#define REQUIRE_HOSTS()                                             \
    do {                                                            \
        std::string why_ = hostkit::Unusable();                     \
        if (!why_.empty()) GTEST_SKIP() << why_;                    \
    } while (0)

// The same key is looked up in both hosts and on the machine, so only the separation of IPC can
// make the answers differ.
constexpr key_t kQueueKey = 0x7a5e0001;

TEST(KitSmoke, EachHostSeesOnlyItsOwnRouteFileAndQueues)
{
    REQUIRE_HOSTS();
    Host a = Host::Start("alpha");
    ASSERT_TRUE(a.Ok()) << a.Error();
    Host b = Host::Start("beta");
    ASSERT_TRUE(b.Ok()) << b.Error();

    ASSERT_EQ(a.WriteFile("/etc/ROUTE-FILE", "route of alpha\n"), 0);
    ASSERT_EQ(b.WriteFile("/etc/ROUTE-FILE", "route of beta\n"), 0);
    EXPECT_EQ(a.ReadFile("/etc/ROUTE-FILE"), "route of alpha\n");
    EXPECT_EQ(b.ReadFile("/etc/ROUTE-FILE"), "route of beta\n");
    struct stat st;
    // The two texts are 15 and 14 bytes long. A route file of the machine's own with another size
    // does not fail the test.
    bool reached = stat("/etc/ROUTE-FILE", &st) == 0 && (st.st_size == 15 || st.st_size == 14);
    EXPECT_FALSE(reached) << "a host's file reached the machine's /etc";

    // A queue made in alpha does not exist in beta, nor on the machine.
    auto create = [] { return msgget(kQueueKey, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1; };
    // Only ENOENT counts as absent; a queue that exists but refuses access gives 1.
    auto absent = [] { return msgget(kQueueKey, 0) < 0 && errno == ENOENT ? 0 : 1; };
    ASSERT_EQ(a.Call(create), 0);
    EXPECT_EQ(b.Call(absent), 0);
    // Called directly, the lambda runs in the test process and so asks the machine.
    EXPECT_EQ(absent(), 0);
    // The queue must still be there at this point, or the two checks above would have proved
    // nothing.
    EXPECT_EQ(a.Call(absent), 1) << "the queue vanished in alpha";

    // Private /tmp, /dev/vys and /usr/adm/VYS.
    for (const char *path : {"/tmp/mark", "/dev/vys/sock/so-07", "/usr/adm/VYS/VYS_EVENT_LOG"}) {
        ASSERT_EQ(a.WriteFile(path, "alpha\n"), 0) << path;
        EXPECT_FALSE(b.Exists(path)) << path;
        EXPECT_NE(stat(path, &st), 0) << path << " reached the machine";
    }

    // Each host has its own pseudo-terminals.
    auto pty = [] {
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Status 1 means that no terminal could be set up, status 2 that it was not the expected
        // one.
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return 1;
        const char *name = ptsname(m);
        int s = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        // Number 0 is the first of a fresh devpts; a shared one could hand out a higher number.
        bool ok = s >= 0 && strcmp(name, "/dev/pts/0") == 0 && isatty(s);
        return ok ? 0 : 2;
    };
    EXPECT_EQ(a.Call(pty), 0);
    EXPECT_EQ(b.Call(pty), 0);

    // Own host names.
    EXPECT_EQ(a.Run({"uname", "-n"}).out, "alpha\n");
    EXPECT_EQ(b.Run({"uname", "-n"}).out, "beta\n");
}

TEST(KitSmoke, TcpBetweenHostsOverVeth)
{
    REQUIRE_HOSTS();
    Host a = Host::Start("alpha");
    ASSERT_TRUE(a.Ok()) << a.Error();
    Host b = Host::Start("beta");
    ASSERT_TRUE(b.Ok()) << b.Error();
    std::string err;
    ASSERT_TRUE(Net::Link(a, b, "10.77.0.1/24", "10.77.0.2/24", &err)) << err;

    hostkit::Proc server = b.Spawn({KIT_TCP, "listen", "10.77.0.2", "7001"}, {}, &err);
    ASSERT_TRUE(server.Valid()) << err;
    // The server flushes this line after listen has succeeded, so the client is not started too
    // early.
    ASSERT_TRUE(server.WaitOutput("listening", 10000)) << server.Err();

    hostkit::RunResult r = a.Run({KIT_TCP, "connect", "10.77.0.2", "7001", "hello from alpha"});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    EXPECT_EQ(r.out, "echo hello from alpha\n");
    // Waiting for the end first makes the output complete before it is compared below.
    int st = server.Wait(10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << server.Err();
    EXPECT_EQ(server.Out(), "listening 10.77.0.2 7001\ngot \"hello from alpha\" from 10.77.0.1\n");

    // Only the link and loopback exist in a host: the machine's network is not there.
    hostkit::RunResult links = a.Run({"ip", "-o", "link", "show"});
    ASSERT_TRUE(links.Ok()) << links.Describe();
    int n = 0;
    // With -o, ip prints one line per interface, so the newlines count the interfaces: loopback
    // and the link make 2.
    for (char c : links.out) n += c == '\n';
    EXPECT_EQ(n, 2) << links.out;
}

TEST(KitSmoke, ThreeHostsOnALan)
{
    REQUIRE_HOSTS();
    hostkit::Lan lan = hostkit::Lan::Start();
    ASSERT_TRUE(lan.Ok()) << lan.Error();
    Host hosts[3] = {Host::Start("h1"), Host::Start("h2"), Host::Start("h3")};
    std::string err;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(hosts[i].Ok()) << hosts[i].Error();
        ASSERT_TRUE(lan.Join(hosts[i], "10.77.1." + std::to_string(i + 1) + "/24", &err)) << err;
    }
    // h3 talks to h1 and to h2.
    for (int i = 0; i < 2; ++i) {
        std::string addr = "10.77.1." + std::to_string(i + 1);
        hostkit::Proc server = hosts[i].Spawn({KIT_TCP, "listen", addr, "7002"}, {}, &err);
        ASSERT_TRUE(server.Valid()) << err;
        ASSERT_TRUE(server.WaitOutput("listening", 10000)) << server.Err();
        // hosts[2] is h3. It calls both servers in turn, so the LAN must carry traffic between
        // more than one pair.
        hostkit::RunResult r = hosts[2].Run({KIT_TCP, "connect", addr, "7002", "from h3"});
        EXPECT_EQ(r.out, "echo from h3\n") << r.Describe();
        server.Wait(10000);
        // The server prints the address it saw, which must be that of h3.
        EXPECT_NE(server.Out().find("from 10.77.1.3"), std::string::npos) << server.Out();
    }
}

TEST(KitSmoke, InstallationStepRanInsideTheHost)
{
    REQUIRE_HOSTS();
    Host a = Host::Start("alpha");
    ASSERT_TRUE(a.Ok()) << a.Error();
    hostkit::RunResult r = a.Run({"stat", "-c", "%U:%G %a", "/dev/vys/sock", "/usr/adm/VYS", "/var/run/utmp"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
    // The leading 1 in 1770 is the sticky bit: members of the group may create entries in the
    // directory but not remove those of others.
    EXPECT_EQ(r.out, "root:vys 1770\nroot:vys 775\nroot:utmp 664\n");
    EXPECT_TRUE(a.Exists("/dev/vys/t"));
    EXPECT_TRUE(a.Run({"getent", "group", "vys"}).Ok());
    // The step prepares the directory and leaves the log file itself uncreated.
    EXPECT_FALSE(a.Exists("/usr/adm/VYS/VYS_EVENT_LOG"));

    // Running it again changes nothing and succeeds.
    r = a.Run({"/bin/sh", "/usr/VYS/bin/vys_postinstall", "/usr/VYS"});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    // A second run must not append the group again, so exactly one line may start with "vys:".
    EXPECT_EQ(a.Run({"sh", "-c", "grep -c '^vys:' /etc/group"}).out, "1\n");

    // The machine got nothing of it.
    struct stat st;
    // These paths are looked up on the machine, so the test also fails where the product is really
    // installed.
    EXPECT_NE(stat("/usr/adm/VYS", &st), 0);
    EXPECT_NE(stat("/usr/VYS", &st), 0);
}

TEST(KitSmoke, InstalledProgramLoadsTheInstalledLibrary)
{
    REQUIRE_HOSTS();
    Host a = Host::Start("alpha");
    ASSERT_TRUE(a.Ok()) << a.Error();
    hostkit::RunResult r = a.Run({"/usr/VYS/bin/kit_rpath_probe"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
    // The loader puts the program's directory in place of $ORIGIN without tidying the path, so
    // "bin/.." remains. A library found in another way would show a different path.
    EXPECT_EQ(r.out, "/usr/VYS/bin/../lib/libvys.so\n") << "not found through $ORIGIN/../lib";
    hostkit::RunResult env = a.Run({"sh", "-c", "echo $JXROOT"});
    EXPECT_EQ(env.out, "/usr/VYS\n");
}

TEST(KitSmoke, AddedUserHasARealPasswordHash)
{
    REQUIRE_HOSTS();
    Host a = Host::Start("alpha");
    ASSERT_TRUE(a.Ok()) << a.Error();
    ASSERT_EQ(a.AddUser("alice", "secret", 2001), 0);
    // The second call has another password and user id, so only the name can be the reason for the
    // refusal.
    EXPECT_NE(a.AddUser("alice", "again", 2002), 0) << "a second alice was added";

    hostkit::RunResult r = a.Run({"getent", "shadow", "alice"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
    std::string line = r.out;
    // A shadow line has the form name:hash:..., so the hash lies between the first two colons. For
    // alice c1 is 5 and the hash starts at 6.
    size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    ASSERT_NE(c2, std::string::npos) << line;
    std::string hash = line.substr(c1 + 1, c2 - c1 - 1);
    // The prefix $6$ marks a SHA-512 crypt hash.
    EXPECT_EQ(hash.compare(0, 3, "$6$"), 0) << hash;
    crypt_data cd{};
    // crypt_r reads method and salt from the stored hash, so the right password reproduces the
    // whole string.
    EXPECT_STREQ(crypt_r("secret", hash.c_str(), &cd), hash.c_str());
    crypt_data cd2{};
    EXPECT_STRNE(crypt_r("wrong", hash.c_str(), &cd2), hash.c_str());

    // The user runs programs with its own ids, and the machine does not know it.
    hostkit::RunOptions ro;
    ro.uid = 2001;
    ro.gid = 2001;
    // id looks up the name for uid 2001 in the host's own user database.
    EXPECT_EQ(a.Run({"id", "-un"}, ro).out, "alice\n");
    EXPECT_EQ(a.Run({"sh", "-c", "echo ~alice"}).out, "/tmp/home/alice\n");
    // The test process asks the machine's user database, where the new user must not appear.
    EXPECT_EQ(getpwnam("alice"), nullptr);
}

TEST(KitSmoke, RunFeedsInputAndEnvironment)
{
    REQUIRE_HOSTS();
    hostkit::HostOptions opts;
    opts.network = false;   // shares the machine's network: no Net::Link
    Host a = Host::Start("gamma", opts);
    ASSERT_TRUE(a.Ok()) << a.Error();
    Host b = Host::Start("delta");
    ASSERT_TRUE(b.Ok()) << b.Error();
    // Host a has no network of its own, so the link has to be refused.
    EXPECT_FALSE(Net::Link(a, b, "10.77.9.1/24", "10.77.9.2/24"));

    hostkit::RunOptions ro;
    // 100000 characters and a newline make the 100001 that wc reports. That is more than a Linux
    // pipe holds by default, so the input cannot be written in one go before the program reads.
    ro.stdinData = std::string(100000, 'x') + "\n";
    // An entry with "=" sets or replaces a variable. A bare name removes it, which is why the
    // shell prints "unset" for HOME.
    ro.env = {"JX_TRACE=1", "JXROOT=/opt/other", "HOME"};
    ro.cwd = "/tmp";
    hostkit::RunResult r = a.Run({"sh", "-c", "wc -c; echo \"$JX_TRACE $JXROOT ${HOME-unset} $(pwd)\"; echo oops >&2; exit 3"}, ro);
    EXPECT_EQ(r.ExitCode(), 3) << r.Describe();
    EXPECT_EQ(r.out, "100001\n1 /opt/other unset /tmp\n");
    EXPECT_EQ(r.err, "oops\n");

    hostkit::RunResult missing = a.Run({"/no/such/program"});
    // 127 is the status that shells also use for a command not found.
    EXPECT_EQ(missing.ExitCode(), 127);
    EXPECT_NE(missing.err.find("/no/such/program"), std::string::npos) << missing.err;
}

// `cmake --install` inside a host without a staged /usr/VYS: a real install
// as root runs the installation step, a DESTDIR install does not.
TEST(KitSmoke, RealInstallRunsTheInstallationStep)
{
    REQUIRE_HOSTS();
    std::string err;
    ASSERT_FALSE(hostkit::StagingRoot(&err).empty()) << err;
    hostkit::HostOptions opts;
    opts.install = false;
    Host a = Host::Start("epsilon", opts);
    ASSERT_TRUE(a.Ok()) << a.Error();
    // Shows that the group is missing beforehand; otherwise its creation below could not be
    // credited to the install.
    EXPECT_FALSE(a.Run({"getent", "group", "vys"}).Ok());

    // cmake writes its install manifest into the build tree: one at a time.
    int lock = open(VYS_BINARY_DIR "/stage.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    // Blocks until any other holder of the lock is done.
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    hostkit::RunOptions staged;
    // DESTDIR is put in front of the prefix, so the files land under /tmp/staged/usr/VYS.
    staged.env = {"DESTDIR=/tmp/staged"};
    // The staged install comes first on purpose: when the real one then reports that it created
    // the group, the staged one cannot have done so.
    hostkit::RunResult s = a.Run({HOSTKIT_CMAKE_COMMAND, "--install", VYS_BINARY_DIR, "--prefix", "/usr/VYS"}, staged);
    hostkit::RunResult r = a.Run({HOSTKIT_CMAKE_COMMAND, "--install", VYS_BINARY_DIR, "--prefix", "/usr/VYS"});
    hostkit::RunResult again = a.Run({HOSTKIT_CMAKE_COMMAND, "--install", VYS_BINARY_DIR, "--prefix", "/usr/VYS"});
    // Closing releases the lock. It happens before the results are asserted, since a failed ASSERT
    // returns at once and would leave the lock held.
    close(lock);

    ASSERT_TRUE(s.Ok()) << s.Describe();
    EXPECT_TRUE(a.Exists("/tmp/staged/usr/VYS/lib/libvys.so"));
    ASSERT_TRUE(r.Ok()) << r.Describe();
    EXPECT_NE(r.out.find("group vys created"), std::string::npos) << r.out;
    EXPECT_TRUE(a.Exists("/usr/VYS/lib/libvys.so"));
    EXPECT_TRUE(a.Exists("/usr/VYS/bin/vys_postinstall"));
    hostkit::RunResult st = a.Run({"stat", "-c", "%U:%G %a", "/dev/vys/sock", "/usr/adm/VYS", "/var/run/utmp"});
    EXPECT_EQ(st.out, "root:vys 1770\nroot:vys 775\nroot:utmp 664\n") << st.Describe();
    ASSERT_TRUE(again.Ok()) << again.Describe();
    // The third install finds everything in place and must not report creating anything.
    EXPECT_EQ(again.out.find("created"), std::string::npos) << again.out;
}

// Pids (as the test sees them) of the processes in the pid namespace `ino`.
std::vector<pid_t> PidsInNs(ino_t ino)
{
    std::vector<pid_t> v;
    DIR *d = opendir("/proc");
    if (d == nullptr) return v;
    // The bound keeps the scan finite even if processes keep appearing.
    for (int i = 0; i < 1000000; ++i) {
        dirent *e = readdir(d);
        if (e == nullptr) break;
        // Only entries that start with a digit are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        struct stat st;
        // Processes in the same namespace share the inode number behind ns/pid. A process that
        // ends during the scan makes stat fail and is left out.
        if (stat((std::string("/proc/") + e->d_name + "/ns/pid").c_str(), &st) == 0 && st.st_ino == ino)
            v.push_back(static_cast<pid_t>(atol(e->d_name)));
    }
    closedir(d);
    return v;
}

TEST(KitSmoke, StoppedHostLeavesNothingRunning)
{
    REQUIRE_HOSTS();
    std::string dir;
    ino_t ns = 0;
    std::vector<pid_t> pids;
    {
        // The host lives only in this inner block; leaving it runs the destructor, and the checks
        // after the block see what remains.
        Host a = Host::Start("alpha");
        ASSERT_TRUE(a.Ok()) << a.Error();
        dir = a.Dir();
        struct stat st;
        ASSERT_EQ(stat(("/proc/" + std::to_string(a.InitPid()) + "/ns/pid").c_str(), &st), 0);
        // The namespace number must be noted while init is alive, because its /proc entry goes
        // away with the host.
        ns = st.st_ino;

        hostkit::Proc p = a.Spawn({"sleep", "600"});
        ASSERT_TRUE(p.Valid());
        ASSERT_TRUE(p.Running());
        EXPECT_GT(p.HostPid(), 1);
        p.Kill(SIGTERM);
        int ws = p.Wait(5000);
        // The wait status must show death by SIGTERM itself, not a normal exit.
        EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;

        // A program that outlives its time is killed and reported.
        hostkit::RunOptions ro;
        ro.timeoutMs = 200;
        hostkit::RunResult r = a.Run({"sleep", "600"}, ro);
        EXPECT_TRUE(r.timedOut);
        EXPECT_EQ(r.Signal(), SIGKILL);

        // Orphans and a running background program are left for Stop.
        hostkit::Proc orphan = a.Spawn({"sh", "-c", "sleep 600 & echo started"});
        // The shell ends after its echo, while the sleep it put in the background lives on without
        // its parent.
        ASSERT_TRUE(orphan.WaitOutput("started", 5000)) << orphan.Err();
        hostkit::Proc running = a.Spawn({"sleep", "600"});
        ASSERT_TRUE(running.Running());
        // Collected while the processes still run, as these are the pids looked for after the host
        // has stopped.
        pids = PidsInNs(ns);
        EXPECT_GE(pids.size(), 3u);   // init, the orphan, the running sleep
    }
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0) << dir << " was left";
    // A pid alone proves little, since the number can be given out again. A process counts as a
    // survivor only if it exists and is still in the noted namespace.
    for (pid_t pid : pids) {
        // Gone, or the number was taken by a process elsewhere.
        bool gone = kill(pid, 0) != 0 ||
                    stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &st) != 0 || st.st_ino != ns;
        EXPECT_TRUE(gone) << "process " << pid << " of the host survived";
    }
}

}  // namespace
