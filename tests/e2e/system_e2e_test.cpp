// The system end to end between two test hosts joined by a link, each with
// its own hubd and route file. Host A calls, host B serves: B's hubd takes
// the session connect, checks the user, starts termhost (remote logins) or
// FILEHOST as the user (record files) and hands it the endpoint.
#include <gtest/gtest.h>

#include <string>

#include "kit.h"
#include "vys_codes.h"

namespace {

using hostkit::Proc;
using hostkit::RunResult;
using kit::HubdHost;
using kit::Slurp;

const char *kEvents = kit::kEventLog;
const char kUser[] = "tuser";
const char kPassword[] = "Rem0te-login";
const char kHome[] = "/tmp/home/tuser";
const char kPam[] = "vys-e2e";   // hubd's own PAM service
constexpr uid_t kUid = 2001;

std::string Program(const char *Name) { return std::string(VYS_BINARY_DIR) + "/tests/e2e/" + Name; }

class SystemE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        // A knows B as a destination at 7301; B listens there.
        kit::PairOptions o("10.77.9", 7301);
        o.pam = kPam;
        ASSERT_TRUE(pair.Start(o));
        ASSERT_EQ(b.AddUser(kUser, kPassword, kUid), 0);
        ASSERT_EQ(b.WriteFile("/var/log/wtmp", "", 0664), 0);
        ASSERT_TRUE(b.Exists("/var/run/utmp"));
        // The site program FILEHOST runs to tell text from binary items.
        ASSERT_EQ(b.WriteFile("/usr/VYS/bin/FILEHOST.FTYPE", Slurp(FH_FTYPE), 0755), 0);
        ASSERT_TRUE(pair.StartHubds());
    }

    static std::string SessionTable(const HubdHost &H) { return H.Sessions().text; }
    static bool SessionsFreed(const HubdHost &H) { return H.SessionsFreed(); }
    std::string Who() { return b.Run({"who"}).out; }
    bool SleepRuns() { return b.Run({"pgrep", "-x", "sleep"}).Ok(); }
    std::string Logs() { return pair.Logs(); }

    // A remote login driven by e2e_login in Mode, with the test looking at B
    // between the steps.
    void Login(const std::string &Mode)
    {
        ASSERT_TRUE(a.Run({"mkdir", "-p", "/tmp/sync"}).Ok());
        std::string err;
        Proc c = a.Spawn({Program("e2e_login"), Mode, "HOSTB", kUser, kPassword, "/tmp/sync"}, {}, &err);
        ASSERT_TRUE(c.Valid()) << err;
        ASSERT_TRUE(c.WaitOutput("STEP logged-in", 60000)) << c.Out() << c.Err() << Logs();

        // The login shows while it lasts; B's hubd holds its session.
        std::string who = Who();
        EXPECT_NE(who.find(kUser), std::string::npos) << who;
        EXPECT_NE(who.find("pts/"), std::string::npos) << who;
        EXPECT_FALSE(b.Sessions().rows.empty()) << SessionTable(b);
        ASSERT_EQ(a.WriteFile("/tmp/sync/logged-in.go", ""), 0);

        // The break comes while the sleep runs on B.
        ASSERT_TRUE(c.WaitOutput("STEP sleeping", 30000)) << c.Out() << c.Err();
        bool running = false;
        for (int i = 0; i < 200 && !(running = SleepRuns()); ++i) kit::Pause(20);
        ASSERT_TRUE(running) << "the sleep never started on B";
        ASSERT_EQ(a.WriteFile("/tmp/sync/sleeping.go", ""), 0);
        ASSERT_TRUE(c.WaitOutput("STEP interrupted", 30000)) << c.Out() << c.Err();
        EXPECT_FALSE(SleepRuns());

        // Logged out: the client saw the end, nothing of the login stays.
        ASSERT_TRUE(c.WaitOutput("STEP closed", 30000)) << c.Out() << c.Err() << Logs();
        int st = c.Wait(10000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.Out() << c.Err();
        EXPECT_EQ(c.Err().find("runtime error:"), std::string::npos) << c.Err();
        for (int i = 0; i < 100 && Who().find(kUser) != std::string::npos; ++i) kit::Pause(50);
        EXPECT_EQ(Who().find(kUser), std::string::npos) << Who();
        std::string last = b.Run({"last", "-f", "/var/log/wtmp"}).out;
        EXPECT_NE(last.find(kUser), std::string::npos) << last;
        EXPECT_EQ(last.find("still logged in"), std::string::npos) << last;
        EXPECT_TRUE(SessionsFreed(b)) << SessionTable(b) << Logs();
        EXPECT_TRUE(SessionsFreed(a)) << SessionTable(a) << Logs();
        // termhost was started by B's hubd, and no password reached a log.
        EXPECT_NE(b.ReadFile(kEvents).find("VysStartTerminalServer"), std::string::npos) << Logs();
        EXPECT_EQ(Logs().find(kPassword), std::string::npos);
    }

    kit::HostPair pair;
    HubdHost &a = pair.a, &b = pair.b;
};

// The terminal side of ZDX through the library's terminal connect.
TEST_F(SystemE2E, RemoteLoginWithTheLibrarysTerminalConnect)
{
    Login("zdx");
}

// The installed conterm under a pseudo-terminal; logout ends it with 5.
TEST_F(SystemE2E, RemoteLoginWithConterm)
{
    Login("conterm");
}

TEST_F(SystemE2E, RecordFilesThroughIoxAndFilehost)
{
    const std::string file = std::string(kHome) + "/LEDGER";
    RunResult r = a.Run({Program("e2e_iox_client"), "HOSTB", kUser, kPassword, file});
    ASSERT_TRUE(r.Ok()) << r.Describe() << Logs();
    EXPECT_NE(r.out.find("\nlist BIG,BLOB,ORDER2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ndone\n"), std::string::npos) << r.out;

    // The files on B's disk, byte for byte, owned by the user.
    std::string big(6000, ' ');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    bool ok = false;
    EXPECT_EQ(b.ReadFile(file + "/ORDER2", &ok), "widget\n12\n3.50\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(b.ReadFile(file + "/BLOB", &ok), std::string("\x00\x01\xFE\n\xFF", 5));
    EXPECT_TRUE(ok);
    EXPECT_EQ(b.ReadFile(file + "/BIG", &ok), big + "\n");
    EXPECT_TRUE(ok);
    for (const char *gone : {"/ORDER1", "/DOOMED"}) EXPECT_FALSE(b.Exists(file + gone)) << gone;
    RunResult owners = b.Run({"sh", "-c", "cd " + file + " && stat -c '%n %u:%g %F' . BIG BLOB ORDER2"});
    EXPECT_EQ(owners.out, ". 2001:2001 directory\n"
                          "BIG 2001:2001 regular file\n"
                          "BLOB 2001:2001 regular file\n"
                          "ORDER2 2001:2001 regular file\n")
        << owners.Describe();
    EXPECT_TRUE(SessionsFreed(b)) << SessionTable(b) << Logs();
    EXPECT_TRUE(SessionsFreed(a)) << SessionTable(a) << Logs();
    EXPECT_EQ(Logs().find(kPassword), std::string::npos);

    // A wrong password: B's hubd refuses, nothing is started or created.
    b.ExpectErrors({", 11015, "});
    r = a.Run({Program("e2e_iox_client"), "HOSTB", kUser, "wrong-pw", std::string(kHome) + "/OTHER"});
    EXPECT_FALSE(r.Ok());
    EXPECT_NE(r.out.find("FAIL connect: " + std::to_string(VYS_EUSERID) + " "), std::string::npos) << r.Describe();
    EXPECT_FALSE(b.Exists(std::string(kHome) + "/OTHER"));
    EXPECT_TRUE(SessionsFreed(b)) << SessionTable(b);
    EXPECT_TRUE(SessionsFreed(a)) << SessionTable(a);
    EXPECT_EQ(Logs().find("wrong-pw"), std::string::npos);
}

} // namespace
