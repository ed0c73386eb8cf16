// The remote command and the relay over three test hosts A, B and C on one
// switch, each with its own hubd, route file and users: kesh on A runs
// commands on B (hubd on B starts keshserver as the user), and on C through
// rewire on B, which knows C only as a destination. B and C also route a
// system LOOP to each other, which only the hop count stops.
#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <random>
#include <string>
#include <vector>

#include "kit.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_sconnect.h"

namespace {

using hostkit::Proc;
using hostkit::RunResult;
using kit::HubdHost;

constexpr int kPort = 7711;
constexpr uid_t kUid = 2001;
const char kUser[] = "tuser";
const char kPassword[] = "secret";
const char kKesh[] = "/usr/VYS/bin/kesh";

std::string Route(const std::string &Self, const std::string &Net, int Me, const std::string &Extra)
{
    std::string r = Self + ":S:\n";
    if (Me > 1) r += "LSTN:*:\n\t:tcp:1 1:\n\t:" + std::to_string(kPort) + "/" + Net + "." + std::to_string(Me) + ":\n\t::\n";
    return r + Extra;
}

std::string Dest(const std::string &Name, const std::string &Addr)
{
    return Name + ":D:\n\t:tcp:1 1:\n\t:" + std::to_string(kPort) + "/" + Addr + ":\n\t::\n";
}

// Bytes of every value, in an order of their own.
std::string Binary(size_t Size, unsigned Seed)
{
    std::mt19937 g(Seed);
    std::string s(Size, '\0');
    for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>(i < 256 ? i : g() & 0xFF);
    return s;
}

// A 4-byte host id file: the serial number of the host's line ids.
std::string HostId(uint32_t Serial) { return std::string(reinterpret_cast<const char *>(&Serial), 4); }

class KeshE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(lan.Start({"hosta", "hostb", "hostc"}, Net()));
        const std::string a = lan.Addr(0), b = lan.Addr(1), c = lan.Addr(2);
        ASSERT_EQ(A().WriteFile("/etc/ROUTE-FILE", Route("HOSTA", Net(), 1,
                                                         Dest("HOSTB", b) + "HOSTC:Q:\n\t:HOSTB,HOSTC:\n"
                                                                            "LOOP:Q:\n\t:HOSTB,LOOP:\n")),
                  0);
        ASSERT_EQ(B().WriteFile("/etc/ROUTE-FILE", Route("HOSTB", Net(), 2, Dest("HOSTC", c) + "LOOP:Q:\n\t:HOSTC,LOOP:\n")),
                  0);
        ASSERT_EQ(C().WriteFile("/etc/ROUTE-FILE", Route("HOSTC", Net(), 3, Dest("HOSTB", b) + "LOOP:Q:\n\t:HOSTB,LOOP:\n")),
                  0);
        for (HubdHost *h : {&A(), &B(), &C()}) ASSERT_EQ(h->AddUser(kUser, kPassword, kUid), 0) << h->Name();
        // A relay ends when one side goes: its last event line says so.
        for (HubdHost *h : {&B(), &C()}) h->ExpectErrors({", 11100, Rewire terminated"});
        // A's user knows C through its users-file record (the password scrambled, as tabler writes it).
        ASSERT_EQ(A().WriteFile("/etc/USERS-FILE",
                                std::string(kUser) + ":\nHOSTC:" + kUser + "," + kit::Scrambled(kUser, kPassword) + "\n#\n"),
                  0);
    }

    virtual std::string Net() const { return "10.77.51"; }

    ::testing::AssertionResult StartHubds(const std::vector<std::string> &ArgsB = {})
    {
        for (size_t i = 0; i < 3; ++i) {
            ::testing::AssertionResult r = lan[i].StartHubd(i == 1 ? ArgsB : std::vector<std::string>{});
            if (!r) return r;
        }
        for (size_t i = 1; i < 3; ++i)
            if (!lan[i].WaitListening()) return ::testing::AssertionFailure() << lan[i].Name() << " does not listen";
        return ::testing::AssertionSuccess();
    }

    // kesh on A as the user, with Input on its standard input.
    RunResult Kesh(const std::vector<std::string> &Args, const std::string &Input = "", int TimeoutMs = 60000)
    {
        std::vector<std::string> argv = {kKesh};
        argv.insert(argv.end(), Args.begin(), Args.end());
        hostkit::RunOptions ro;
        ro.uid = kUid;
        ro.gid = kUid;
        ro.cwd = "/tmp/home/tuser";
        ro.stdinData = Input;
        ro.timeoutMs = TimeoutMs;
        return A().Run(argv, ro);
    }

    std::string Logs()
    {
        return "\nA events:\n" + A().Events() + "\nB events:\n" + B().Events() + "\nC events:\n" + C().Events();
    }

    // Processes of a program running in a host.
    int Running(const HubdHost &H, const std::string &Program)
    {
        RunResult r = H.Run({"sh", "-c", "pgrep -c -x " + Program + " || true"});
        return atoi(r.out.c_str());
    }

    // The checks of one target system, the same directly on B and through rewire.
    void CommandChecks(const std::vector<std::string> &Target, const std::string &Label)
    {
        auto with = [&](std::vector<std::string> Command) {
            std::vector<std::string> a = Target;
            a.insert(a.end(), Command.begin(), Command.end());
            return a;
        };
        // Binary data both ways, byte for byte.
        const std::string bin = Binary(300000, 7);
        RunResult r = Kesh(with({"cat"}), bin);
        EXPECT_TRUE(r.Ok()) << Label << r.Describe();
        EXPECT_EQ(r.out.size(), bin.size()) << Label;
        EXPECT_TRUE(r.out == bin) << Label << ": binary data changed on the way";

        // Output and error output apart; the exit code; a command killed by SIGKILL.
        r = Kesh(with({"echo", "out;", "echo", "err", ">&2;", "exit", "3"}));
        EXPECT_EQ(r.ExitCode(), 3) << Label << r.Describe();
        EXPECT_EQ(r.out, "out\n") << Label;
        EXPECT_EQ(r.err, "err\n") << Label;
        r = Kesh(with({"kill", "-9", "$$"}));
        EXPECT_EQ(r.ExitCode(), 137) << Label << r.Describe();

        // 8 MiB through cat both ways at once.
        const std::string big = Binary(8 << 20, 11);
        r = Kesh(with({"cat"}), big, 120000);
        EXPECT_TRUE(r.Ok()) << Label << r.Describe();
        EXPECT_TRUE(r.out == big) << Label << ": " << r.out.size() << " of " << big.size() << " bytes came back";

        // A command that writes 1 MiB before it reads its 1 MiB of input.
        const std::string mib = Binary(1 << 20, 13);
        r = Kesh(with({"head", "-c", "1048576", "/dev/zero;", "cat"}), mib, 120000);
        EXPECT_TRUE(r.Ok()) << Label << r.Describe();
        EXPECT_TRUE(r.out == std::string(1 << 20, '\0') + mib) << Label << ": " << r.out.size() << " bytes";
    }

    // The pid of the keshserver that ran the command on B.
    std::string ServerPid(const std::vector<std::string> &Options)
    {
        std::vector<std::string> args = {"HOSTB", "-l", "tuser,secret"};
        args.insert(args.end(), Options.begin(), Options.end());
        args.insert(args.end(), {"echo", "$PPID"});
        RunResult r = Kesh(args);
        EXPECT_TRUE(r.Ok()) << r.Describe() << Logs();
        return r.out;
    }

    HubdHost &A() { return lan[0]; }
    HubdHost &B() { return lan[1]; }
    HubdHost &C() { return lan[2]; }

    kit::HubLan lan;
};

TEST_F(KeshE2E, CommandsOnBAndThroughTheRelayOnC)
{
    ASSERT_TRUE(StartHubds());
    // On B with the password on the command line (checked by PAM on B).
    CommandChecks({"HOSTB", "-l", "tuser,secret"}, "on B");
    // On C through rewire on B, with the user's users-file record.
    CommandChecks({"HOSTC"}, "on C");
    EXPECT_NE(B().Events().find("RW>"), std::string::npos) << Logs();
    // Every session is gone on all three hosts, and no relay is left.
    for (HubdHost *h : {&A(), &B(), &C()}) EXPECT_TRUE(h->SessionsFreed()) << h->Name() << Logs();
    EXPECT_EQ(Running(B(), "rewire"), 0);
}

} // namespace

namespace {

TEST_F(KeshE2E, HopLimitStopsALoop)
{
    for (HubdHost *h : {&B(), &C()})
        h->ExpectErrors({", 11002, Rewire Hop count exceeded", ", 11028, Rewire Onwardconnect failed",
                         ", 11028, PollChannel", ", 11002, PollChannel"});
    ASSERT_TRUE(StartHubds());
    RunResult r = Kesh({"LOOP", "-l", "tuser,secret", "true"});
    EXPECT_EQ(r.ExitCode(), 1) << r.Describe();
    // The fifth relay has no hop left; its refusal (11002) reads 11028 at
    // every caller before it, A's connect included.
    EXPECT_EQ(r.err, "\nkeshclient - VycConnect " + kit::ErrorText(A(), VYS_ERESOURCE) + "\n") << r.Describe() << Logs();
    int started = 0, exceeded = 0, failed = 0;
    for (HubdHost *h : {&B(), &C()}) {
        const std::string ev = h->Events();
        started += kit::Count(ev, "StartRewire called");
        exceeded += kit::Count(ev, "Rewire Hop count exceeded");
        failed += kit::Count(ev, "Rewire Onwardconnect failed");
    }
    EXPECT_EQ(started, 5) << Logs();
    EXPECT_EQ(exceeded, 1) << Logs();
    EXPECT_EQ(failed, 4) << Logs();
    EXPECT_EQ(kit::Count(B().Events(), "StartRewire called"), 3) << Logs();
    for (HubdHost *h : {&A(), &B(), &C()}) EXPECT_TRUE(h->SessionsFreed()) << h->Name() << Logs();
    for (HubdHost *h : {&B(), &C()}) EXPECT_EQ(Running(*h, "rewire"), 0) << h->Name();
}

// Re-accept, the command's groups, a shell that cannot be run, and the
// password kept off the command line.
TEST_F(KeshE2E, ServerLifeGroupsAndShell)
{
    ASSERT_EQ(B().AddUser("nosh", kPassword, 2002), 0);
    ASSERT_EQ(B().Run({"usermod", "-s", "/nonexistent/shell", "nosh"}).ExitCode(), 0);
    ASSERT_TRUE(StartHubds());

    // -t: the same keshserver serves the next session of the user within
    // the minutes asked for; without it, it ends after the session.
    std::string first = ServerPid({"-t", "1"});
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(B().WaitQueued(false, 1)) << Logs();
    EXPECT_EQ(ServerPid({}), first) << Logs();
    ASSERT_TRUE(B().WaitQueued(false, 0)) << Logs();
    std::string third = ServerPid({});
    EXPECT_NE(third, first);
    EXPECT_FALSE(third.empty());

    // The command runs as the user, without the installation group.
    std::string vys = kit::CallText(B(), [] {
        group *g = getgrnam("vys");
        return g != nullptr ? std::to_string(g->gr_gid) : std::string("none");
    });
    RunResult r = Kesh({"HOSTB", "-l", "tuser,secret", "id", "-u;", "id", "-G;", "id", "-g"});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    EXPECT_EQ(r.out, "2001\n2001\n2001\n") << "installation group " << vys;

    // A shell that cannot be executed: exit status 1.
    r = Kesh({"HOSTB", "-l", "nosh,secret", "echo", "never"});
    EXPECT_EQ(r.ExitCode(), 1) << r.Describe();
    EXPECT_EQ(r.out, "");

    // The password given with -l is gone from the command line at once.
    hostkit::RunOptions ro;
    ro.uid = ro.gid = kUid;
    std::string err;
    Proc running = A().Spawn({kKesh, "HOSTB", "-l", "tuser,secret", "sleep", "5"}, ro, &err);
    ASSERT_TRUE(running.Valid()) << err;
    // Once the command runs on B, kesh is past its options.
    bool remote = false;
    for (int i = 0; i < 200 && !remote; ++i) {
        remote = B().Run({"pgrep", "-u", "tuser", "-x", "sleep"}).ExitCode() == 0;
        if (!remote) kit::Pause(50);
    }
    ASSERT_TRUE(remote) << Logs();
    std::string cmdline = A().ReadFile("/proc/" + std::to_string(running.HostPid()) + "/cmdline");
    for (char &c : cmdline)
        if (c == '\0') c = ' ';
    EXPECT_NE(cmdline.find("tuser,"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
    EXPECT_EQ(running.Wait(30000), 0);
    for (HubdHost *h : {&A(), &B()}) EXPECT_TRUE(h->SessionsFreed()) << h->Name() << Logs();
}

class KeshTrustE2E : public KeshE2E {
protected:
    std::string Net() const override { return "10.77.52"; }
};

// hubd -x on B: A's line id names host A, whose user B's .rhosts trusts,
// so no password is needed from A; the same bytes from C are checked by
// password. The PAM stack sees the caller's address as PAM_RHOST.
TEST_F(KeshTrustE2E, LineidHostAndRhosts)
{
    B().ExpectErrors({", 11015, "});
    ASSERT_EQ(A().WriteFile("/etc/hostid", HostId(42)), 0);
    ASSERT_EQ(C().WriteFile("/etc/hostid", HostId(43)), 0);
    ASSERT_EQ(B().WriteFile("/etc/LINEIDHOSTS-FILE", "# line ids of trusted hosts\nUNIX-42 hosta\n"), 0);
    ASSERT_EQ(B().AppendFile("/etc/hosts", lan.Addr(0) + " hosta\n" + lan.Addr(2) + " hostc\n"), 0);
    ASSERT_EQ(B().WriteFile("/tmp/home/tuser/.rhosts", "hosta tuser\n", 0600), 0);
    ASSERT_EQ(B().Run({"chown", "tuser:tuser", "/tmp/home/tuser/.rhosts"}).ExitCode(), 0);
    // Account management on B refuses callers from C's address.
    ASSERT_EQ(B().WriteFile("/etc/pam.d/hubdtest", "auth required pam_unix.so\n"
                                                   "account required pam_access.so accessfile=/etc/vys-access.conf\n"
                                                   "account required pam_unix.so\n"),
              0);
    ASSERT_EQ(B().WriteFile("/etc/vys-access.conf", "-:ALL:" + lan.Addr(2) + "\n+:ALL:ALL\n"), 0);
    ASSERT_TRUE(StartHubds({"-x"}));

    // From A without a password.
    RunResult r = Kesh({"HOSTB", "-l", "tuser", "id", "-un"});
    EXPECT_TRUE(r.Ok()) << r.Describe() << Logs();
    EXPECT_EQ(r.out, "tuser\n");

    // The same session connect from C: no trust, and no password.
    vys_sconnect s{};
    strcpy(s.Userid, "tuser");
    strcpy(s.Lineid, "UNIX-42");
    strcpy(s.ServerName, "/usr/bin/keshserver");
    strcpy(s.ClientId, "HOSTA*tuser");
    s.Protocol = 1;
    s.Class = 2;
    s.Timeout = 1;
    uint8_t buf[VYS_SC_MSG_MAX];
    int len = 0;
    ASSERT_EQ(VysScEncode(&s, buf, sizeof buf, &len), VYS_OK);
    kit::ScAnswer a = kit::ScCall(C(), kPort, {kit::ScWrite(std::string(reinterpret_cast<char *>(buf), len))}, 5000,
                                  lan.Addr(1));
    const int diag = VysSetError(VYS_EUSERCHECK);
    char refusal[20];
    snprintf(refusal, sizeof refusal, "%02x%02x000000000000", diag >> 8, diag & 0xFF);
    EXPECT_EQ(a.hex, refusal) << a.out << Logs();
    EXPECT_TRUE(B().WaitEvent("11015, VysProcessSessionMsg,VysValidateServerSession")) << Logs();

    // A right password from C: PAM's account check sees C's address and refuses.
    hostkit::RunOptions ro;
    ro.uid = ro.gid = kUid;
    r = C().Run({kKesh, "HOSTB", "-l", "tuser,secret", "true"}, ro);
    EXPECT_EQ(r.ExitCode(), 1) << r.Describe();
    EXPECT_NE(r.err.find("VycConnect"), std::string::npos) << r.Describe();
    // ... and from A it is taken.
    r = Kesh({"HOSTB", "-l", "tuser,secret", "true"});
    EXPECT_TRUE(r.Ok()) << r.Describe() << Logs();

    // Without the .rhosts entry A needs its password again.
    ASSERT_EQ(B().WriteFile("/tmp/home/tuser/.rhosts", "", 0600), 0);
    r = Kesh({"HOSTB", "-l", "tuser", "true"});
    EXPECT_EQ(r.ExitCode(), 1) << r.Describe();
    for (HubdHost *h : {&A(), &B(), &C()}) EXPECT_TRUE(h->SessionsFreed()) << h->Name() << Logs();
}

} // namespace
