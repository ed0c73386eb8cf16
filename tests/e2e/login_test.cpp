// Remote logins between two test hosts as their users meet them: the output
// delay that the installation supplies and what termhost does with each
// value, and a login by a user of host A who is neither root nor in the
// installation group, with the installed conterm: output, a long paste,
// the break key while the type-ahead ring is full, the shell escape.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "kit.h"
#include "vys_zdx.h"

namespace {

using hostkit::Proc;
using kit::HubdHost;

const char *kEvents = kit::kEventLog;
const char kUser[] = "luser";
const char kPassword[] = "L0gin-speed";
const char kPam[] = "vys-login";
const char kDelayFile[] = "/usr/VYS/chardelay";
constexpr uid_t kUid = 2011;

std::string Driver() { return std::string(VYS_BINARY_DIR) + "/tests/e2e/e2e_login"; }

class RemoteLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        kit::PairOptions o("10.77.15", 7315);
        o.pam = kPam;
        ASSERT_TRUE(pair.Start(o));
        ASSERT_EQ(b.AddUser(kUser, kPassword, kUid), 0);
        ASSERT_EQ(b.WriteFile("/var/log/wtmp", "", 0664), 0);
        ASSERT_TRUE(pair.StartHubds());
        ASSERT_TRUE(a.Run({"mkdir", "-m", "1777", "-p", "/tmp/sync"}).Ok());
    }

    std::string Logs() { return pair.Logs(); }

    kit::HostPair pair;
    HubdHost &a = pair.a, &b = pair.b;
};

// ---- The output delay --------------------------------------------------------------

TEST_F(RemoteLogin, InstallSuppliesAZeroDelay)
{
    bool ok = false;
    EXPECT_EQ(b.ReadFile(kDelayFile, &ok), "0\n");
    EXPECT_TRUE(ok);
}

struct delay_case {
    const char *Name;
    const char *File;   // the delay file's text; nullptr: no file
    int Event;          // code of termhost's "Delay after write to Net" event; -1 none
    int PauseMs;        // termhost's pause after each batch of output
};

const delay_case DelayCases[] = {
    {"no_file", nullptr, -1, 40},
    {"zero", "0\n", 0, 0},
    {"forty", "40\n", 40, 40},
};

// Each batch of screen output is followed by the pause, so the output of a
// command that comes in M messages takes at least (M - 1) pauses.
TEST_F(RemoteLogin, OutputDelayFromTheDelayFile)
{
    for (const delay_case &c : DelayCases) {
        SCOPED_TRACE(c.Name);
        if (c.File == nullptr)
            ASSERT_TRUE(b.Run({"rm", "-f", kDelayFile}).Ok());
        else
            ASSERT_EQ(b.WriteFile(kDelayFile, c.File), 0);
        size_t events = b.ReadFile(kEvents).size();
        hostkit::RunOptions ro;
        ro.timeoutMs = 120000;
        hostkit::RunResult r = a.Run({Driver(), "output", "HOSTB", kUser, kPassword, "/tmp/sync", "1000"}, ro);
        ASSERT_TRUE(r.Ok()) << r.Describe() << Logs();
        long ms = -1;
        int writes = -1, largest = -1;
        size_t at = r.out.find("STEP output ");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_EQ(sscanf(r.out.c_str() + at, "STEP output ms=%ld writes=%d largest=%d", &ms, &writes, &largest), 3)
            << r.out;
        // 1000 lines are 3893 bytes: at least 17 batches of 240, and however
        // much termhost reads at a time no message carries more than a piece.
        EXPECT_GE(writes, 17) << r.out;
        EXPECT_LE(largest, static_cast<int>(ZDX_WRITE_PIECE)) << r.out;
        EXPECT_GE(ms, static_cast<long>(writes - 1) * c.PauseMs) << r.out;
        std::string log = b.ReadFile(kEvents).substr(events);
        if (c.Event < 0) {
            EXPECT_EQ(log.find("Delay after write to Net"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(", " + std::to_string(c.Event) + ", Delay after write to Net"), std::string::npos)
                << log;
        }
        printf("[ %s ] %d write-data messages in %ld ms\n", c.Name, writes, ms);
    }
}

// A paste longer than the remote terminal holds, into a shell that reads
// none of it for a while and then answers every line: nothing hangs.
TEST_F(RemoteLogin, LongPasteIntoABusyShell)
{
    hostkit::RunOptions ro;
    ro.timeoutMs = 300000;
    std::string err;
    Proc c = a.Spawn({Driver(), "busy", "HOSTB", kUser, kPassword}, ro, &err);
    ASSERT_TRUE(c.Valid()) << err;
    ASSERT_TRUE(c.WaitOutput("STEP alive", 280000)) << c.Out() << c.Err() << Logs();
    int ws = c.Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << c.Out() << c.Err();
}

// ---- A user outside the installation group --------------------------------------------

TEST_F(RemoteLogin, UserOutsideTheGroupLogsInWithTheInstalledConterm)
{
    const uid_t local = 2012;   // a user of host A, in no group but its own
    ASSERT_EQ(a.AddUser("auser", "unused-pw", local), 0);
    hostkit::RunResult st = a.Run({"stat", "-c", "%U:%G %a", "/usr/VYS/bin/conterm"});
    ASSERT_EQ(st.out, "root:vys 2755\n") << st.Describe();
    hostkit::RunResult groups = a.Run({"id", "-Gn", "auser"});
    ASSERT_EQ(groups.out, "auser\n") << groups.Describe();

    hostkit::RunOptions ro;
    ro.uid = local;
    ro.gid = local;
    ro.timeoutMs = 600000;
    std::string err;
    Proc c = a.Spawn({Driver(), "user", "HOSTB", kUser, kPassword, "/tmp/sync"}, ro, &err);
    ASSERT_TRUE(c.Valid()) << err;
    ASSERT_TRUE(c.WaitOutput("STEP logged-in", 60000)) << c.Out() << c.Err() << Logs();
    ASSERT_TRUE(c.WaitOutput("STEP output", 60000)) << c.Out() << c.Err();

    // The paste arrived whole.
    ASSERT_TRUE(c.WaitOutput("STEP pasted", 300000)) << c.Out() << c.Err();
    std::string sent = a.ReadFile("/tmp/sync/paste.txt");
    ASSERT_EQ(sent.size(), 100000u);
    std::string stored = b.ReadFile("/tmp/home/luser/pasted");
    EXPECT_EQ(stored.size(), sent.size());
    EXPECT_TRUE(stored == sent) << "the stored paste differs from the pasted text";
    std::string out = c.Out();
    size_t at = out.find("STEP pasted ");
    printf("[ paste ] 100000 bytes %s\n", out.substr(at + 12, out.find('\n', at) - at - 12).c_str());

    // The break key while termhost is held: the ring fills, the rest waits.
    ASSERT_TRUE(c.WaitOutput("STEP sleeping", 30000)) << c.Out() << c.Err();
    std::string pid;
    for (int i = 0; i < 500; ++i) {
        if (b.Run({"pgrep", "-x", "sleep"}).Ok()) {
            pid = b.Run({"pgrep", "-x", "TERMHOST"}).out;
            break;
        }
        kit::Pause(20);
    }
    ASSERT_FALSE(pid.empty()) << "no sleep or no termhost on B";
    pid.erase(pid.find_last_not_of('\n') + 1);
    ASSERT_EQ(pid.find('\n'), std::string::npos) << "more than one termhost: " << pid;
    ASSERT_TRUE(b.Run({"kill", "-STOP", pid}).Ok());
    ASSERT_EQ(a.WriteFile("/tmp/sync/sleeping.go", ""), 0);
    bool typed = c.WaitOutput("STEP ring-full", 30000);
    ASSERT_TRUE(b.Run({"kill", "-CONT", pid}).Ok());
    ASSERT_TRUE(typed) << c.Out() << c.Err();
    ASSERT_EQ(a.WriteFile("/tmp/sync/ring-full.go", ""), 0);
    ASSERT_TRUE(c.WaitOutput("STEP interrupted", 30000)) << c.Out() << c.Err();
    EXPECT_FALSE(b.Run({"pgrep", "-x", "sleep"}).Ok());

    ASSERT_TRUE(c.WaitOutput("STEP closed", 60000)) << c.Out() << c.Err() << Logs();
    int ws = c.Wait(10000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << c.Out() << c.Err();
    EXPECT_EQ(c.Err().find("runtime error:"), std::string::npos) << c.Err();

    // conterm's own file and the shell escape's: the user's group, never the
    // installation's; the escape's programs run without it.
    const std::string dir = "/tmp/e2e-ct-" + std::to_string(local);
    const std::string g = std::to_string(local);
    hostkit::RunResult files = a.Run({"stat", "-c", "%n %u:%g", dir + "/RRC_LOG", dir + "/shell-made"});
    EXPECT_EQ(files.out, dir + "/RRC_LOG " + g + ":" + g + "\n" + dir + "/shell-made " + g + ":" + g + "\n")
        << files.Describe();
    EXPECT_EQ(a.ReadFile(dir + "/shell-gids"), "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n");
    EXPECT_EQ(Logs().find(kPassword), std::string::npos);
}

} // namespace
