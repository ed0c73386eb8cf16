// Background-process mode between two test hosts with their own hubd: root
// on B runs bgspawn for a user and a program (bgp_fixture, which logs every
// byte it reads); clients on A reach it through hubd, conterm in its
// background-process client mode, or the terminal side of ZDX.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ct_pty.h"
#include "kit.h"
#include "../common/step_sync.h"
#include "vys_codes.h"
#include "vys_servs.h"
#include "vys_session.h"

namespace {

using hostkit::Proc;

const char kUser[] = "bpuser";
const char kPassword[] = "Back-gr0und";
constexpr uid_t kUid = 2701;
const char kLog[] = "/tmp/bgp.log";
const char kSteps[] = "/tmp/bp";

// Inside A: a step reached; waits (bounded) for the test's go.
bool Step(const std::string &Name) { return vys_fixture::StepAndWait(kSteps, Name); }

class BpHubdE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        kit::PairOptions o("10.77.34", 7461);
        ASSERT_TRUE(pair.Start(o));
        ASSERT_EQ(b.AddUser(kUser, kPassword, kUid), 0);
        ASSERT_EQ(b.WriteFile("/usr/local/bin/bgprog", kit::Slurp(kit::Built("tests/fixtures/bgp_fixture")), 0755), 0);
        ASSERT_EQ(b.WriteFile(kLog, "", 0666), 0);
        ASSERT_TRUE(a.Run({"mkdir", "-p", kSteps}).Ok());
        ASSERT_TRUE(pair.StartHubds());
        std::string err;
        bgspawn = b.Spawn({"/usr/VYS/bin/bgspawn", kUser, "/usr/local/bin/bgprog", kLog}, {}, &err);
        ASSERT_TRUE(bgspawn.Valid()) << err;
        ASSERT_TRUE(b.WaitQueued(false, 1, 20000)) << b.Events();
        // Each client's end is seen by termhost as the peer's going.
        b.ExpectErrors({", 11100, "});
    }
    // The bytes the program read since Offset, in hexadecimal with blanks.
    std::string ReadSince(size_t Offset)
    {
        std::string log = b.ReadFile(kLog), out;
        for (char c : log.substr(Offset < log.size() ? Offset : log.size()))
            if (c != '\n') out += c;
        return out;
    }
    bool WaitRead(size_t Offset, const std::string &Hex)
    {
        for (int i = 0; i < 500; ++i) {
            if (ReadSince(Offset).find(Hex) != std::string::npos) return true;
            kit::Pause(20);
        }
        return false;
    }
    bool Reached(const std::string &Name) { return vys_fixture::StepReached(a, kSteps, Name); }
    void Go(const std::string &Name) { ASSERT_TRUE(vys_fixture::StepGo(a, kSteps, Name)); }

    kit::HostPair pair;
    kit::HubdHost &a = pair.a, &b = pair.b;
    Proc bgspawn;
};

// conterm -b asks for the password and connects; the program reads the
// reconnect sequence, then the keys. The disconnect key ends conterm, the
// program goes on, a second client comes. SIGUSR2 to bgspawn stops it all.
TEST_F(BpHubdE2E, ClientsComeAndGoTheProgramStays)
{
    const size_t start = b.ReadFile(kLog).size();
    kit::Child c = kit::Child::InHost(a, [] {
        for (const char *round : {"first", "second"}) {
            mkdir("/tmp/bp/t", 0755);
            ct::Term t("/tmp/bp/t");
            t.Private = false;
            t.Start({"-b", "bgprog", "HOSTB", kUser}, -1, {"JXROOT=/usr/VYS"});
            ASSERT_TRUE(t.WaitFor("USER PASSWORD :", 20000)) << t.Screen;
            t.Type(std::string(kPassword) + "\r");
            // Connected: a key the program answers.
            size_t mark = t.Screen.size();
            for (int i = 0; i < 50 && t.Screen.find("pong", mark) == std::string::npos; ++i) {
                t.Type("p");
                t.WaitFor("pong", 400, mark);
            }
            ASSERT_NE(t.Screen.find("pong", mark), std::string::npos) << t.Screen;
            ASSERT_TRUE(Step(round));
            t.Type("\x02");   // the disconnect key
            EXPECT_EQ(t.Wait(20000), 21) << t.Screen;
            EXPECT_EQ(t.Screen.find(kPassword), std::string::npos);
        }
    });
    ASSERT_TRUE(Reached("first")) << pair.Logs();
    EXPECT_TRUE(WaitRead(start, "b8 e2 70 ")) << ReadSince(start);
    Go("first");
    // The client went: the program gets the disconnect sequence and stays.
    EXPECT_TRUE(WaitRead(start, "70 02 ")) << ReadSince(start);
    ASSERT_TRUE(Reached("second")) << pair.Logs();
    EXPECT_TRUE(WaitRead(start, "02 b8 e2 70 ")) << ReadSince(start);
    Go("second");
    EXPECT_TRUE(c.Join(60000));
    EXPECT_EQ(ReadSince(start).find("end"), std::string::npos);

    ASSERT_EQ(bgspawn.Kill(SIGUSR2), 0);
    int st = bgspawn.Wait(15000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(kit::WaitFileHas(b, kLog, "term\n")) << b.ReadFile(kLog);
    for (int i = 0; i < 100 && b.Run({"pgrep", "-x", "TERMHOST"}).Ok(); ++i) kit::Pause(50);
    EXPECT_FALSE(b.Run({"pgrep", "-x", "TERMHOST"}).Ok());
    EXPECT_FALSE(b.Run({"pgrep", "-x", "bgprog"}).Ok());
    EXPECT_EQ(pair.Logs().find(kPassword), std::string::npos);
}

// The key filter: each key reaches the program once; the disconnect keys of
// each mode send the client away. The terminal side of ZDX sends the keys.
TEST_F(BpHubdE2E, KeyFilter)
{
    struct row {
        const char *what;
        std::string keys;      // after the connect; after 'm' and at '|' the program's mode byte is awaited
        std::string read;      // what the program read after the reconnect sequence
        bool disconnects;      // the keys end the session themselves
    };
    const row rows[] = {
        {"mode 0, keys", "ab", "61 62 ", false},
        {"mode 0, the disconnect key", "a\x02", "61 02 ", true},
        {"mode 1, a held 22 goes with the next key", "m\x22\x41", "6d 22 41 ", false},
        {"mode 1, two 22 in a row", "\x22\x22\x41", "22 22 41 ", false},
        {"mode 1, 22 and E3 disconnect", "\x22\xE3", "22 e2 ", true},
        // 'd': the program switches to mode 0 a little later, while 22 is held.
        {"mode 1, a switch to mode 0 gives the held key", "d\x22|b", "64 22 62 ", false},
    };
    for (const row &r : rows) {
        const size_t start = b.ReadFile(kLog).size();
        ASSERT_TRUE(b.WaitQueued(false, 1, 20000)) << r.what << b.Events();
        kit::InHost(a, [&r] {
            kit::ZdxTerm z;
            VYS_SREF h = 0;
            std::string sys = "HOSTB", user = std::string(kUser) + "," + kPassword, server = "bgprog", none;
            int rc = VysTerminalConnect(&h, sys.data(), static_cast<int>(sys.size()), user.data(),
                                        static_cast<int>(user.size()), none.data(), 0, server.data(),
                                        static_cast<int>(server.size()), 0x24, 0);
            ASSERT_EQ(rc, VYS_OK) << r.what;
            z.Adopt(h);
            ASSERT_TRUE(z.Pump([&] { return z.Count(0xC052) > 0; }, 10000));
            for (char k : r.keys) {
                // A mode change is seen in the program's output first.
                if (k == '|') {
                    ASSERT_TRUE(z.WaitScreen("\xEB")) << r.what;
                    continue;
                }
                z.Type(std::string(1, k));
                if (k == 'm') {
                    ASSERT_TRUE(z.WaitScreen("\xE1")) << r.what;
                }
            }
            if (r.disconnects) {
                EXPECT_TRUE(z.WaitClosed(10000)) << r.what;
            } else {
                z.Pump([] { return false; }, 500);
            }
            VysDisconnect(h);
        });
        EXPECT_TRUE(WaitRead(start, "b8 e2 " + r.read)) << r.what << ": " << ReadSince(start);
    }
}

} // namespace
