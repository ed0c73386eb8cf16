// Background-process mode in a test host: termhost started as bgspawn
// starts it, with hubd's queue played by hubq_fixture (which answers its
// waits for a client); and bgspawn itself, its messages, the command line it
// writes and its restarts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "../common/hubq_client.h"
#include "vys_ipc.h"

namespace {

using hostkit::Host;
using hostkit::Proc;
using hostkit::RunResult;

const char kUser[] = "bpuser";
const char kLog[] = "/tmp/bgp.log";
const char kProgram[] = "/usr/local/bin/bgprog";

class BpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        hostkit::HostOptions o;
        o.network = false;
        host = Host::Start("bphost", o);
        ASSERT_TRUE(host.Ok()) << host.Error();
        ASSERT_EQ(host.AddUser(kUser, "Bp-pass1", 2401), 0);
        ASSERT_EQ(host.WriteFile(kProgram, kit::Slurp(kit::Built("tests/fixtures/bgp_fixture")), 0755), 0);
        ASSERT_EQ(host.WriteFile(kLog, "", 0666), 0);
    }

    // hubq_fixture with Rules (one a line), recording what it takes.
    void StartQueue(const std::string &Rules)
    {
        ASSERT_EQ(host.WriteFile("/tmp/hubq.rules", Rules), 0);
        std::string err;
        queue = host.Spawn({kit::Built("tests/fixtures/hubq_fixture"), "-r", "/tmp/hubq.rec", "-s", "/tmp/hubq.rules"},
                           {}, &err);
        ASSERT_TRUE(queue.Valid()) << err;
        ASSERT_TRUE(queue.WaitOutput("ready", 10000)) << queue.Err();
    }
    // termhost in background-process mode, as bgspawn writes its command line.
    void StartTermhost()
    {
        std::string err;
        termhost = host.Spawn({"/usr/VYS/bin/termhost", "", "", "", "", "", "", kUser, kit::kEventLog, "BP", kProgram,
                               kLog},
                              {}, &err);
        ASSERT_TRUE(termhost.Valid()) << err;
    }
    // The time-outs (minutes) of the waits for a client, as hubd saw them.
    std::vector<int> Waits()
    {
        std::vector<int> out;
        for (const HubqRecord &r : HubqParseRecords(host.ReadFile("/tmp/hubq.rec"))) {
            if (r.type != IPC_SERVER_ANNOUNCE) continue;
            const ipc_server_msg &m = r.As<ipc_server_msg>();
            EXPECT_EQ(kit::Text(m.ServerName), "bgprog");
            EXPECT_EQ(kit::Text(m.Userid), kUser);
            EXPECT_EQ(m.Flags, 0);
            out.push_back(m.Timeout);
        }
        return out;
    }
    bool WaitWaits(size_t N)
    {
        for (int i = 0; i < 1000; ++i) {
            if (Waits().size() >= N) return true;
            kit::Pause(20);
        }
        return false;
    }
    // The bytes the program read, in hexadecimal with blanks.
    std::string ProgramRead()
    {
        std::string log = host.ReadFile(kLog), out;
        for (char c : log)
            if (c != '\n') out += c;
        return out;
    }
    int ProgramPid()
    {
        RunResult r = host.Run({"pgrep", "-x", "bgprog"});
        return r.Ok() ? atoi(r.out.c_str()) : -1;
    }

    Host host;
    Proc queue, termhost;
};

// Nothing written while nobody is connected: each wait doubles, to 240
// minutes. SIGUSR2 then ends the program and termhost.
TEST_F(BpTest, WaitsForAClientDoubleTo240Minutes)
{
    StartQueue("on 2 times 10 reply 5\non 2 none\n");
    StartTermhost();
    ASSERT_TRUE(WaitWaits(11)) << host.ReadFile(kit::kEventLog) << termhost.Err();
    EXPECT_EQ(Waits(), (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 240, 240, 240}));
    // Its own terminal: the program runs as the user.
    const int prog = ProgramPid();
    ASSERT_GT(prog, 0);
    EXPECT_EQ(host.Run({"sh", "-c", "stat -c %U /proc/" + std::to_string(prog)}).out, std::string(kUser) + "\n");
    ASSERT_EQ(termhost.Kill(SIGUSR2), 0);
    int st = termhost.Wait(10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(kit::WaitFileHas(host, kLog, "term\n")) << host.ReadFile(kLog);
    EXPECT_EQ(host.Run({"who"}).out, "");
}

// Output while nobody is connected: drained, the program gets the
// disconnect sequence, and the next wait is one minute again.
TEST_F(BpTest, OutputWhileNobodyListensRestartsTheWaits)
{
    StartQueue("on 2 times 3 reply 5\non 2 none\n");
    StartTermhost();
    ASSERT_TRUE(WaitWaits(4)) << host.ReadFile(kit::kEventLog);
    EXPECT_EQ(Waits(), (std::vector<int>{1, 2, 4, 8}));
    const std::string before = ProgramRead();
    const int prog = ProgramPid();
    ASSERT_GT(prog, 0);
    ASSERT_TRUE(host.Run({"kill", "-USR1", std::to_string(prog)}).Ok());
    kit::Pause(300);
    // The wait of 8 minutes ends: hubd's time-out, sent by hand.
    ASSERT_TRUE(host.Run({kit::Built("tests/tools/ipcraw"), "-t", "5", "-d", std::to_string(termhost.HostPid()), "-N",
                          "-w", "0"})
                    .Ok());
    ASSERT_TRUE(WaitWaits(5));
    EXPECT_EQ(Waits().back(), 1);
    EXPECT_EQ(ProgramRead().substr(before.size()), "02 ") << ProgramRead();
    ASSERT_EQ(termhost.Kill(SIGUSR2), 0);
    EXPECT_GE(termhost.Wait(10000), 0);
}

// bgspawn's messages and statuses.
TEST_F(BpTest, BgspawnRefusesWhatItCannotStart)
{
    const std::string bg = "/usr/VYS/bin/bgspawn", usage = "usage error : " + bg + " user process\n";
    struct row {
        std::vector<std::string> args;
        uid_t uid;
        std::string err;
    };
    const row rows[] = {
        {{kUser, kProgram}, 2401, "Only Super-User Can Start Background Process\n"},
        {{}, 0, usage},
        {{kUser}, 0, usage},
        {{std::string(50, 'u'), kProgram}, 0, usage},
        {{kUser, "/" + std::string(99, 'p')}, 0, usage},
        {{kUser, kProgram, std::string(60, 'a'), std::string(40, 'b')}, 0, usage},
        {{"nosuchuser", kProgram}, 0, "Invalid User Id\n"},
    };
    for (const row &r : rows) {
        std::vector<std::string> argv = {bg};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        hostkit::RunOptions ro;
        ro.uid = r.uid;
        ro.gid = r.uid;
        ro.timeoutMs = 10000;
        RunResult res = host.Run(argv, ro);
        EXPECT_TRUE(res.Ok()) << res.Describe();
        EXPECT_EQ(res.err, r.err) << res.Describe();
    }
}

// The command line bgspawn writes for termhost, and its restarts: a termhost
// that ends at once comes back after 1, 2, 4 ... seconds.
TEST_F(BpTest, BgspawnStartsTermhostAgainWithPauses)
{
    ASSERT_TRUE(host.Run({"mkdir", "-p", "/tmp/jx/bin"}).Ok());
    ASSERT_EQ(host.WriteFile("/tmp/jx/bin/termhost",
                             "#!/bin/sh\n{ date +%s.%N; printf '%s|' \"$0\" \"$@\"; echo; } >> /tmp/jx/starts\n", 0755),
              0);
    hostkit::RunOptions ro;
    ro.env = {"JXROOT=/tmp/jx", "JXINSTANCE=3"};
    std::string err;
    Proc bg = host.Spawn({"/usr/VYS/bin/bgspawn", kUser, kProgram, "one", "two"}, ro, &err);
    ASSERT_TRUE(bg.Valid()) << err;
    // Four starts: at 0, and after pauses of 1, 2 and 4 seconds.
    std::vector<double> at;
    std::vector<std::string> lines;
    for (int i = 0; i < 1500 && lines.size() < 4; ++i) {
        kit::Pause(20);
        std::istringstream in(host.ReadFile("/tmp/jx/starts"));
        lines.clear();
        at.clear();
        for (std::string t, l; std::getline(in, t) && std::getline(in, l);) {
            at.push_back(atof(t.c_str()));
            lines.push_back(l);
        }
    }
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "/tmp/jx/bin/termhost|||||||" + std::string(kUser) + "|/usr/adm/VYS/VYS_EVENT_LOG-003|BP|" +
                            kProgram + "|one two|");
    EXPECT_GE(at[1] - at[0], 0.9);
    EXPECT_GE(at[2] - at[1], 1.9);
    EXPECT_GE(at[3] - at[2], 3.9);
    ASSERT_EQ(bg.Kill(SIGUSR2), 0);
    int st = bg.Wait(10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

} // namespace
