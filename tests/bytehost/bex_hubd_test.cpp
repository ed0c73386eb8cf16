// Character circuits between two test hosts with their own hubd: bex on A
// (under a pseudo-terminal) calls a BEX listening entry of B, where hubd
// starts the character server (bytehost, or bytemod where the entry's
// provider row says so) with the machine's /bin/login on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "ct_pty.h"
#include "kit.h"
#include "../common/step_sync.h"
#include "vys_codes.h"

namespace {

using hostkit::RunResult;

const char kUser[] = "bxuser";
const char kPassword[] = "Byte-l0gin";
constexpr uid_t kUid = 2601;
const char kSteps[] = "/tmp/bx";

// Inside A: a step reached; waits (bounded) for the test's go.
bool Step(const std::string &Name) { return vys_fixture::StepAndWait(kSteps, Name); }

std::string Code(int Rc)
{
    char t[16];
    snprintf(t, sizeof t, "[0x%0x] ", Rc);
    return t;
}

// The slave's local modes of a terminal the harness holds.
tcflag_t LocalModes(int Master)
{
    char name[64];
    if (ptsname_r(Master, name, sizeof name) != 0) return 0;
    int fd = open(name, O_RDWR | O_NOCTTY);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) t.c_lflag = 0;
    if (fd >= 0) close(fd);
    return t.c_lflag;
}

class BexE2E : public ::testing::Test {
protected:
    // B's BEX entry with Info ("BEX": bytehost; "BEXBM": bytemod).
    void Start(const std::string &Info)
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        kit::PairOptions o("10.77.33", 7451);
        o.routeA = "HOSTA:S:\nLSTNA:*:\n\t:tcp:1 1:\n\t:7451/10.77.33.1:\n\t::\n"
                   "HOSTB:D:\n\t:tcp:1 1:\n\t:7451/10.77.33.2:\n\t::\n"
                   "HOSTBX:D:\n\t:tcp:1 1:\n\t:7452/10.77.33.2:\n\t:BEX:\n"
                   "HOSTBQ:D:\n\t:tcp:1 1:\n\t:7452/10.77.33.2:\n\t:BEXZZ:\n";
        o.routeB = "HOSTB:S:\nLSTN:*:\n\t:tcp:1 1:\n\t:7451/10.77.33.2:\n\t::\n"
                   "LSTNX:*:\n\t:tcp:1 1:\n\t:7452/10.77.33.2:\n\t:" +
                   Info + ":\n";
        ASSERT_TRUE(pair.Start(o));
        ASSERT_EQ(b.AddUser(kUser, kPassword, kUid), 0);
        ASSERT_EQ(b.WriteFile("/var/log/wtmp", "", 0664), 0);
        ASSERT_TRUE(a.Run({"mkdir", "-p", kSteps}).Ok());
        ASSERT_TRUE(pair.StartHubds());
        // The caller's end of each circuit is seen as the peer's going.
        b.ExpectErrors({", 11100, "});
    }
    bool Reached(const std::string &Name) { return vys_fixture::StepReached(a, kSteps, Name); }
    void Go(const std::string &Name) { ASSERT_TRUE(vys_fixture::StepGo(a, kSteps, Name)); }
    std::string Who() { return b.Run({"who"}).out; }

    kit::HostPair pair;
    kit::HubdHost &a = pair.a, &b = pair.b;
};

// Inside A: bex (or conterm handing over to it) under a pseudo-terminal,
// through a Unix login on B to the shell; Step is the name of the step
// reached with the shell; then logout. The modes are back as they were.
void LoginThrough(const std::string &Program, const std::string &Step_, bool Banner)
{
    mkdir("/tmp/bx/t", 0755);
    ct::Term t("/tmp/bx/t");
    t.Private = false;
    t.Program = Program;
    t.Start({"HOSTBX"}, -1, {"JXROOT=/usr/VYS"});
    ASSERT_TRUE(t.WaitFor("login: ", 30000)) << t.Screen;
    if (Banner) {
        EXPECT_NE(t.Screen.find(" (hostb)\r"), std::string::npos) << t.Screen;
    }
    t.Type(std::string(kUser) + "\r");
    ASSERT_TRUE(t.WaitFor("Password: ", 20000)) << t.Screen;
    t.Type(std::string(kPassword) + "\r");
    ASSERT_TRUE(t.WaitFor("$ ", 30000)) << t.Screen;
    size_t mark = t.Screen.size();
    t.Type("echo out-$((6*7))\r");
    ASSERT_TRUE(t.WaitFor("out-42", 20000, mark)) << t.Screen;
    ASSERT_TRUE(Step(Step_));
    t.Type("exit\r");
    EXPECT_EQ(t.Wait(30000), 40) << t.Screen;
    // Message 28 (the terminal turns its line end into CR LF).
    EXPECT_NE(t.Screen.find("Connection closed by the remote system\r\n\r"), std::string::npos) << t.Screen;
    EXPECT_EQ(t.Screen.find(kPassword), std::string::npos) << "the password stayed hidden";
    const tcflag_t after = LocalModes(t.Master);
    EXPECT_TRUE((after & ICANON) && (after & ECHO)) << std::hex << after;
}

TEST_F(BexE2E, LoginThroughBytehost)
{
    Start("BEX");
    kit::Child c = kit::Child::InHost(a, [] { LoginThrough("/usr/VYS/bin/bex", "logged-in", true); });
    ASSERT_TRUE(Reached("logged-in")) << pair.Logs();
    EXPECT_NE(Who().find(kUser), std::string::npos) << Who();
    EXPECT_NE(b.Events().find("StartBytehost called"), std::string::npos);
    EXPECT_EQ(b.Run({"pgrep", "-x", "BYTEHOST"}).ExitCode(), 0);
    Go("logged-in");
    EXPECT_TRUE(c.Join(60000));
    for (int i = 0; i < 100 && Who().find(kUser) != std::string::npos; ++i) kit::Pause(50);
    EXPECT_EQ(Who().find(kUser), std::string::npos) << Who();
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
    EXPECT_EQ(pair.Logs().find(kPassword), std::string::npos);
}

// conterm hands a BEX route over to bex.
TEST_F(BexE2E, ContermHandsOverToBex)
{
    Start("BEX");
    kit::Child c = kit::Child::InHost(a, [] { LoginThrough("/usr/VYS/bin/conterm", "logged-in", true); });
    ASSERT_TRUE(Reached("logged-in")) << pair.Logs();
    EXPECT_EQ(a.Run({"pgrep", "-x", "bex"}).ExitCode(), 0) << "conterm became bex";
    Go("logged-in");
    EXPECT_TRUE(c.Join(60000));
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
}

// Two circuits at once on bytemod: each gets its own attached name, t0 and
// t1, gone again after the logouts.
TEST_F(BexE2E, TwoAtOnceThroughBytemod)
{
    Start("BEXBM");
    kit::Child c1 = kit::Child::InHost(a, [] { LoginThrough("/usr/VYS/bin/bex", "first", false); });
    ASSERT_TRUE(Reached("first")) << pair.Logs();
    kit::Child c2 = kit::Child::InHost(a, [] { LoginThrough("/usr/VYS/bin/bex", "second", false); });
    ASSERT_TRUE(Reached("second")) << pair.Logs();
    RunResult links = b.Run({"sh", "-c", "ls /dev/vys/t; readlink /dev/vys/t/t0 /dev/vys/t/t1"});
    EXPECT_EQ(links.out.substr(0, 6), "t0\nt1\n") << links.Describe();
    EXPECT_EQ(kit::Count(links.out, "/dev/pts/"), 2) << links.out;
    EXPECT_EQ(kit::Count(Who(), kUser), 2) << Who();
    EXPECT_EQ(b.Run({"pgrep", "-x", "BYTEHOST"}).ExitCode(), 1) << "bytemod, no bytehost";
    Go("first");
    Go("second");
    EXPECT_TRUE(c1.Join(60000));
    EXPECT_TRUE(c2.Join(60000));
    for (int i = 0; i < 100 && b.Run({"ls", "/dev/vys/t"}).out != ""; ++i) kit::Pause(50);
    EXPECT_EQ(b.Run({"ls", "/dev/vys/t"}).out, "");
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
}

// bex's exit statuses.
TEST_F(BexE2E, ExitStatuses)
{
    Start("BEX");
    // Without a terminal or an argument: nothing is connected.
    RunResult r = a.Run({"/usr/VYS/bin/bex"});
    EXPECT_EQ(r.ExitCode(), 20) << r.Describe();
    EXPECT_EQ(r.err, "bex: Need the destination system name on the command line\n");
    r = a.Run({"/usr/VYS/bin/bex", "HOSTBX"});   // standard input /dev/null
    EXPECT_EQ(r.ExitCode(), 16) << r.Describe();
    kit::InHost(a, [] {
        struct row {
            std::string system;
            int status;
            std::string screen;
        };
        const row rows[] = {
            {"NOSUCH", 24, Code(VYS_ENOTFOUND)},
            {"HOSTB", 24, Code(VYS_ETOOLONG)},     // a session route is none of bex's
            {"HOSTBQ", 24, Code(VYS_EBADVALUE)},   // call user data not hexadecimal
        };
        for (const row &w : rows) {
            mkdir("/tmp/bx/r", 0755);
            ct::Term t("/tmp/bx/r");
            t.Private = false;
            t.Program = "/usr/VYS/bin/bex";
            t.Start({w.system}, -1, {"JXROOT=/usr/VYS"});
            EXPECT_EQ(t.Wait(20000), w.status) << w.system << "\n" << t.Screen;
            EXPECT_NE(t.Screen.find(w.screen), std::string::npos) << w.system << "\n" << t.Screen;
        }
        // The terminal goes away (its hang-up): bex ends with 1.
        ct::Term t("/tmp/bx/r");
        t.Private = false;
        t.Program = "/usr/VYS/bin/bex";
        t.Start({"HOSTBX"}, -1, {"JXROOT=/usr/VYS"});
        ASSERT_TRUE(t.WaitFor("login: ", 30000)) << t.Screen;
        close(t.Master);
        t.Master = -1;
        EXPECT_EQ(t.Wait(20000), 1);
    });
    EXPECT_TRUE(b.SessionsFreed(10000)) << b.Sessions().text;
}

} // namespace
