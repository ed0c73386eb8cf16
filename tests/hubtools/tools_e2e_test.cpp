// The administrators' tools against a real hubd in a test host, as
// installed (set-group-id to the installation group): vyslisten, hubtrace,
// lineidnum and lineid, every command line with its output and exit status;
// the line ids inside a remote login; clocksync asked by a client on another
// host.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "kit.h"
#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vys_utils.h"

namespace {

using hostkit::RunResult;
using kit::HubdHost;

const std::string kBin = "/usr/VYS/bin/";
constexpr uid_t kUid = 2301;   // a user outside the installation group

const char kListenUsage[] = "useage: {-n} [name | ALL]\nor    : -s name\n";
const char kTraceUsage[] = "Usage: -c -r -s -t <tracelevel> where tracelevel is a combination of:-\n"
                           "\tENTRY/EXIT\t0x01\n\tTEXT\t\t0x02\n\tBUFFER\t\t0x04\n\tTLI\t\t0x08\n"
                           "\tUNIX error\t0x10\n\tX25_TRACE\t0x20\n\tPERF_TRACE\t0x40\n\tSOC_TRACE\t0x80\n"
                           "\tIPC_TRACE\t0x00\n";
const char kLineidnumUsage[] = "Usage: /usr/VYS/bin/lineidnum [ -g <groupid> ]\n";

std::string Route(bool Third = false, int Port2 = 7102)
{
    std::string r = "HUBSYS:S:\n"
                    "LSTN:*:\n\t:tcp:1 1:\n\t:7101/127.0.0.1:\n\t::\n"
                    "LSTN2:*:\n\t:tcp:1 1:\n\t:" + std::to_string(Port2) + "/127.0.0.1:\n\t::\n";
    if (Third) r += "LSTN3:*:\n\t:tcp:1 1:\n\t:7103/127.0.0.1:\n\t::\n";
    return r;
}

// One command line: who runs it, its environment, and what it must give.
struct tool_row {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
    bool user = false;                 // run as kUid instead of root
    std::vector<std::string> env = {};
};

void RunRows(const HubdHost &H, const std::vector<tool_row> &Rows)
{
    for (const tool_row &row : Rows) {
        std::string line;
        for (const std::string &a : row.argv) line += a + " ";
        SCOPED_TRACE(line + (row.user ? "(as a user)" : ""));
        hostkit::RunOptions ro;
        ro.env = row.env;
        if (row.user) ro.uid = ro.gid = kUid;
        RunResult r = H.Run(row.argv, ro);
        EXPECT_EQ(r.ExitCode(), row.status) << r.Describe();
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

class ToolsE2E : public kit::HubdTest {
protected:
    void SetUp() override
    {
        kit::HubdTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", Route()), 0);
        AddUser("tooluser", kUid, false);
    }
    std::string Listen(const char *What, int Code) { return std::string(What) + kit::ErrorText(host, Code) + "\n"; }
    std::string ListenFailed(int Code) { return Listen("START/STOP/STATUS LISTEN FAILED -\n", Code); }
    std::string TraceFailed(int Code)
    {
        return "hubtrace:VysHDDiags failed - " + std::to_string(Code) + "\n" + kit::ErrorText(host, Code) + "\n";
    }
    std::string LineidnumFailed(int Code)
    {
        return "RetCode - " + std::to_string(Code) + ": " + kit::ErrorText(host, Code) + "\n";
    }
    bool Up()
    {
        return StartHubd() && host.WaitListening();
    }
};

TEST_F(ToolsE2E, CommandLinesWithoutHubd)
{
    std::string s = kit::CallText(host, [] {
        char sn[16] = "";
        VysGetSysSerial(sn);
        return std::string(sn);
    });
    const std::string none = ListenFailed(VYS_ENOHUBD);
    RunRows(host, {
        // Usages, which never reach hubd.
        {{kBin + "vyslisten"}, 1, "", kListenUsage},
        {{kBin + "vyslisten", "-n", "-s", "LSTN"}, 1, "", kListenUsage},
        {{kBin + "vyslisten", "-ns", "LSTN"}, 1, "", kListenUsage},
        {{kBin + "vyslisten", "-x", "LSTN"}, 1, "", kListenUsage},
        {{kBin + "vyslisten", "-n"}, 1, "", kListenUsage},
        {{kBin + "vyslisten", "-s"}, 1, "", kListenUsage},
        {{kBin + "vyslisten", "LSTN", "-n"}, 1, "", kListenUsage},
        {{kBin + "vyslisten", "--", "LSTN"}, 1, "", kListenUsage},
        {{kBin + "vyslisten", "-n", "LSTN", "LSTN2"}, 1, "", kListenUsage},
        {{kBin + "hubtrace"}, 1, "", kTraceUsage},
        {{kBin + "hubtrace", "-x"}, 1, "", kTraceUsage},
        {{kBin + "hubtrace", "-c", "-t"}, 1, "", kTraceUsage},
        {{kBin + "hubtrace", "-?"}, 1, "", kTraceUsage},
        {{kBin + "lineidnum", "-x"}, 1, "", kLineidnumUsage},
        {{kBin + "lineidnum", "-g"}, 1, "", kLineidnumUsage},
        {{kBin + "lineidnum", "-g", "12x"}, 1, "", kLineidnumUsage},
        // Without hubd's queue every request fails with 11030.
        {{kBin + "vyslisten", "-s", "LSTN"}, 1, "", none},
        {{kBin + "vyslisten", "ALL"}, 1, "", none},
        {{kBin + "vyslisten", "-n", "ALL"}, 1, "", none},
        {{kBin + "vyslisten", "-s", "LSTN"}, 1, "", none, true},
        {{kBin + "hubtrace", "-c"}, 2, "", TraceFailed(VYS_ENOHUBD)},
        {{kBin + "lineidnum"}, 1, "", LineidnumFailed(VYS_ENOHUBD)},
        {{kBin + "lineidnum", "-g", "77"}, 1, "", LineidnumFailed(VYS_ENOHUBD), false, {"PPID=1"}},
        {{kBin + "lineid"}, 1, "", "ERROR: " + kit::ErrorText(host, VYS_ENOHUBD) + "\n", false, {"QUANLINEID=171"}},
        // Built from this system alone: no terminal here.
        {{kBin + "lineid", "ignored"}, 0, "UNIX-" + s + "\n", ""},
        {{kBin + "lineid"}, 0, "UNIX-" + s + "\n", "", true},
    });
    // Not run by root, hubtrace sends nothing at all.
    RunRows(host, {{{kBin + "hubtrace", "-c"}, 2, "", TraceFailed(VYS_EUSERID), true}});
}

TEST_F(ToolsE2E, CommandLinesWithHubd)
{
    ASSERT_TRUE(Up());
    const std::string notFound = ListenFailed(VYS_ENOTFOUND), notRoot = ListenFailed(VYS_EUSERID);
    RunRows(host, {
        {{kBin + "vyslisten", "-s", "LSTN"}, 0, "LSTN:listening\n", ""},
        {{kBin + "vyslisten", "-n", "LSTN"}, 0, "", ""},
        {{kBin + "vyslisten", "-s", "LSTN"}, 0, "LSTN:not listening\n", ""},
        {{kBin + "vyslisten", "-s", "LSTN2"}, 0, "LSTN2:listening\n", ""},
        {{kBin + "vyslisten", "LSTN"}, 0, "", ""},
        {{kBin + "vyslisten", "-s", "LSTN"}, 0, "LSTN:listening\n", ""},
        // Names are exact: "all" is an entry's name, and the status of "ALL" too.
        {{kBin + "vyslisten", "-s", "NOSUCH"}, 1, "", notFound},
        {{kBin + "vyslisten", "all"}, 1, "", notFound},
        {{kBin + "vyslisten", "-s", "ALL"}, 1, "", notFound},
        {{kBin + "vyslisten", "-n", "ALL"}, 0, "", ""},
        {{kBin + "vyslisten", "-s", "LSTN"}, 0, "LSTN:not listening\n", ""},
        {{kBin + "vyslisten", "-s", "LSTN2"}, 0, "LSTN2:not listening\n", ""},
        {{kBin + "vyslisten", "ALL"}, 0, "", ""},
        {{kBin + "vyslisten", "-s", "LSTN2"}, 0, "LSTN2:listening\n", ""},
        // Listen control is root's: a user reaches the queue (the program's
        // group) and is refused.
        {{kBin + "vyslisten", "-s", "LSTN"}, 1, "", notRoot, true},
        {{kBin + "vyslisten", "-n", "LSTN"}, 1, "", notRoot, true},
        {{kBin + "vyslisten", "-s", "LSTN"}, 0, "LSTN:listening\n", ""},
        // Tracing: the level in C notation, 0 without -t.
        {{kBin + "hubtrace", "-t", "0x3", "-c"}, 0, "Session manager tracing level now 3\n", ""},
        {{kBin + "hubtrace", "-c"}, 0, "Session manager tracing level now 0\n", ""},
        {{kBin + "hubtrace", "-t", "010", "-r", "-s"}, 0, "Session manager tracing level now 8\n", ""},
        {{kBin + "hubtrace", "-r"}, 2, "", TraceFailed(VYS_EUSERID), true},
        {{kBin + "hubtrace", "-t", "0"}, 0, "Session manager tracing level now 0\n", ""},
        // No session has these: hubd's own answers.
        {{kBin + "lineidnum"}, 1, "", LineidnumFailed(VYS_ENOGROUP)},
        {{kBin + "lineidnum", "-g", "4242"}, 1, "", LineidnumFailed(VYS_ENOGROUP), true, {"PPID=4343"}},
        {{kBin + "lineid"}, 1, "", "ERROR: " + kit::ErrorText(host, VYS_ENOLINEID) + "\n", true, {"QUANLINEID=991"}},
    });
    EXPECT_TRUE(host.WaitTcp("127.0.0.1", 7101));
    EXPECT_TRUE(host.WaitTcp("127.0.0.1", 7102));
    // hubd took each trace request: its mask, and the dumps asked for (the
    // user's request never came).
    std::string err = hubd.Err();
    for (const char *level : {"TRACING LEVEL changed to 3", "TRACING LEVEL changed to 0", "TRACING LEVEL changed to 8"})
        EXPECT_NE(err.find(level), std::string::npos) << level;
    std::string ev = Events();
    EXPECT_EQ(kit::Count(ev, "clients waiting"), 2) << ev;
    EXPECT_EQ(kit::Count(ev, "servers waiting"), 1) << ev;
    EXPECT_EQ(kit::Count(ev, "resource entries"), 1) << ev;
    EXPECT_EQ(ev.find("Request type 27 refused"), std::string::npos) << ev;
}

TEST_F(ToolsE2E, ListeningEntriesAddedAndChanged)
{
    ASSERT_TRUE(Up());
    const std::string notFound = ListenFailed(VYS_ENOTFOUND);
    // An entry added after hubd's start: a named start does not know it yet,
    // the start of all reads it.
    ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", Route(true)), 0);
    RunRows(host, {
        {{kBin + "vyslisten", "LSTN3"}, 1, "", notFound},
        {{kBin + "vyslisten", "-s", "LSTN3"}, 1, "", notFound},
        {{kBin + "vyslisten", "ALL"}, 0, "", ""},
        {{kBin + "vyslisten", "-s", "LSTN3"}, 0, "LSTN3:listening\n", ""},
    });
    EXPECT_TRUE(host.WaitTcp("127.0.0.1", 7103)) << Events();

    // An entry's address changed twice within one second: the second change
    // is taken too.
    const std::string sec = std::to_string(time(nullptr));
    auto change = [&](int Port, const char *Nanos) {
        ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", Route(true, Port)), 0);
        ASSERT_TRUE(host.Run({"touch", "-m", "-d", "@" + sec + "." + Nanos, "/etc/ROUTE-FILE"}).Ok());
        RunRows(host, {{{kBin + "vyslisten", "-n", "LSTN2"}, 0, "", ""}, {{kBin + "vyslisten", "LSTN2"}, 0, "", ""}});
    };
    change(7104, "100000000");
    EXPECT_TRUE(host.WaitTcp("127.0.0.1", 7104)) << Events();
    change(7105, "600000000");
    EXPECT_TRUE(host.WaitTcp("127.0.0.1", 7105)) << Events();
    EXPECT_FALSE(host.WaitTcp("127.0.0.1", 7104, 300));
    EXPECT_FALSE(host.WaitTcp("127.0.0.1", 7102, 300));
}

// ---- two hosts: a remote login, and a time client -------------------------------------

const char kUser[] = "tuser";
const char kPassword[] = "Cl0ck-and-ids";
constexpr uid_t kLoginUid = 2302;

class ToolsPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(pair.Start({"10.77.31", 7311}));
        ASSERT_EQ(b.AddUser(kUser, kPassword, kLoginUid), 0);
        ASSERT_EQ(b.WriteFile("/var/log/wtmp", "", 0664), 0);
        ASSERT_TRUE(pair.StartHubds());
    }
    kit::HostPair pair;
    HubdHost &a = pair.a, &b = pair.b;
};

// Inside a remote login on B: what lineid and lineidnum print is what B's
// hubd holds for the session.
TEST_F(ToolsPair, LineIdsInsideARemoteLogin)
{
    ASSERT_TRUE(a.Run({"mkdir", "-p", "/tmp/ids"}).Ok());
    kit::Child login = kit::Child::InHost(a, [&] {
        kit::ZdxTerm z;
        VYS_SREF h = 0;
        std::string sys = "HOSTB", none;
        ASSERT_EQ(VysTerminalConnect(&h, sys.data(), static_cast<int>(sys.size()), none.data(), 0, none.data(), 0,
                                     none.data(), 0, 0, 1),
                  VYS_OK);
        z.Adopt(h);
        ASSERT_TRUE(z.After("login: ")) << z.screen_;
        z.Type(std::string(kUser) + "\r");
        ASSERT_TRUE(z.After("Password: ")) << z.screen_;
        z.Type(std::string(kPassword) + "\r");
        ASSERT_TRUE(z.After("$ ", 30000)) << z.screen_;
        z.Type("PS1='ids''$ '\r");
        ASSERT_TRUE(z.After("ids$ ")) << z.screen_;
        // The login's process group, while hubd still has it.
        z.Type("echo \"group=$PPID quan=$QUANLINEID\"; touch /tmp/home/tuser/ready\r");
        ASSERT_TRUE(z.After("ids$ ")) << z.screen_;
        // Then the tools; lineidnum's own group is not the login's, PPID is.
        for (int i = 0; i < 500 && access("/tmp/ids/go", F_OK) != 0; ++i) kit::Pause(20);
        z.Mark();
        z.Type("/usr/VYS/bin/lineid; env PPID=$PPID /usr/VYS/bin/lineidnum; echo \" rc=$? end-$((6*7))\"\r");
        ASSERT_TRUE(z.After("end-42")) << z.screen_;
        FILE *f = fopen("/tmp/ids/screen.new", "w");
        ASSERT_NE(f, nullptr);
        fwrite(z.screen_.data(), 1, z.screen_.size(), f);
        ASSERT_EQ(fclose(f), 0);
        ASSERT_EQ(rename("/tmp/ids/screen.new", "/tmp/ids/screen"), 0);
        for (int i = 0; i < 500 && access("/tmp/ids/done", F_OK) != 0; ++i) kit::Pause(20);
        z.Type("exit\r");
        EXPECT_TRUE(z.WaitClosed(20000)) << z.screen_;
        VysDisconnect(h);
    });
    ASSERT_TRUE(login.Valid());
    for (int i = 0; i < 3000 && !b.Exists("/tmp/home/tuser/ready"); ++i) kit::Pause(20);
    ASSERT_TRUE(b.Exists("/tmp/home/tuser/ready")) << pair.Logs();
    kit::SessionTable before = b.Sessions();
    ASSERT_EQ(a.WriteFile("/tmp/ids/go", ""), 0);
    ASSERT_TRUE(kit::WaitFileHas(a, "/tmp/ids/screen", "end-42", 60000)) << pair.Logs();
    std::string screen = a.ReadFile("/tmp/ids/screen");
    ASSERT_EQ(a.WriteFile("/tmp/ids/done", ""), 0);
    EXPECT_TRUE(login.Join(60000));

    // The shell's view: its parent's group and QUANLINEID.
    int group = 0;
    char quan[64] = "";
    size_t at = screen.find("\ngroup=");
    ASSERT_NE(at, std::string::npos) << screen;
    ASSERT_EQ(sscanf(screen.c_str() + at, "\ngroup=%d quan=%63s", &group, quan), 2) << screen;
    // What the tools printed, after their command line.
    size_t cmd = screen.find("echo \" rc=$?");
    ASSERT_NE(cmd, std::string::npos) << screen;
    size_t out = screen.find('\n', cmd);
    ASSERT_NE(out, std::string::npos);
    char lineid[64] = "", number[64] = "", flags[16] = "";
    int rc = -1;
    ASSERT_EQ(sscanf(screen.c_str() + out + 1, "%63s %63s %15s rc=%d", lineid, number, flags, &rc), 4) << screen;
    EXPECT_EQ(rc, 0) << screen;
    EXPECT_EQ(std::string(number), std::string(quan)) << screen;

    // B's dump of the session: the login's group, its line id and ZDX flags.
    const kit::SessionRow *row = nullptr;
    for (const kit::SessionRow &r : before.rows)
        if (r.GroupId == group) row = &r;
    ASSERT_NE(row, nullptr) << before.text << "group " << group;
    EXPECT_EQ(std::string(lineid), kit::Text(row->Lineid)) << before.text << screen;
    char want[8];
    snprintf(want, sizeof want, "%02x", row->ZdxFlags);
    EXPECT_EQ(std::string(flags), want) << before.text << screen;
    EXPECT_TRUE(b.SessionsFreed(10000)) << b.Sessions().text;
}

// A client on A asks B's clocksync (a named server that B's hubd starts as
// the user) for the time three times; another function is answered 0x1001
// on the way.
TEST_F(ToolsPair, ClocksyncAnswersAClientOnAnotherHost)
{
    kit::InHost(a, [&] {
        VYS_SREF h = 0;
        std::string user = std::string(kUser) + "," + kPassword;
        ASSERT_EQ(VycConnect(&h, "HOSTB", user.c_str(), "", "clocksync"), VYS_OK);
        auto ask = [&](uint16_t Function, uint8_t Ref, uint16_t WantFunction, bool Time) {
            mcb q = {.Function = Function, .Reference = Ref, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
                     .DataBuffer = nullptr, .MaxQualLength = 0, .MaxDataLength = 0};
            time_t t0 = time(nullptr);
            ASSERT_EQ(VycSendMsg(h, &q), VYS_OK);
            unsigned char qual[255], data[16];
            mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = qual,
                     .DataBuffer = data, .MaxQualLength = sizeof qual, .MaxDataLength = sizeof data};
            ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_OK);
            time_t t1 = time(nullptr);
            EXPECT_EQ(m.Function, WantFunction);
            EXPECT_EQ(m.Reference, Ref);
            EXPECT_EQ(m.QualLength, 0);
            if (!Time) {
                EXPECT_EQ(m.DataLength, 0);
                return;
            }
            ASSERT_EQ(m.DataLength, 4);
            time_t at = static_cast<time_t>(static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 |
                                            data[3]);
            EXPECT_GE(at, t0);
            EXPECT_LE(at, t1);
        };
        ask(1, 11, 0, true);
        ask(2, 12, 0x1001, false);
        ask(1, 13, 0, true);
        ask(1, 14, 0, true);
        EXPECT_EQ(VycDisconnect(h), VYS_OK);
    });
    // clocksync ended with the session: B holds none, and started it once.
    EXPECT_TRUE(b.SessionsFreed(10000)) << b.Sessions().text << pair.Logs();
    EXPECT_TRUE(a.SessionsFreed(10000)) << a.Sessions().text;
    EXPECT_EQ(kit::Count(b.Run({"pgrep", "-x", "clocksync"}).out, "\n"), 0);
    EXPECT_EQ(pair.Logs().find(kPassword), std::string::npos);
}

} // namespace
