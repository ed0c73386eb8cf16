// START LOCAL PROCESS between two test hosts, each with its own hubd and
// route file: a local program on A asks its hubd for a terminal session to
// B; A's hubd connects to B (where hubd starts B's terminal server) and
// puts its own terminal server on the session. Both TERMHOSTs are a
// stand-in that records what it was given and what it saw on the session.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "vys_codes.h"

namespace {

using hostkit::Host;
using hostkit::Proc;
using hostkit::RunResult;
using kit::WaitFileHas;

const char *kEvents = kit::kEventLog;

const char *kSessLog = "/usr/adm/VYS/VYS_SESS_LOG";
const char *kTermhost = "/usr/VYS/bin/TERMHOST";
const std::string kRec = std::string(kTermhost) + ".rec";
constexpr uid_t kUid = 2001;

std::string Built(const char *Name) { return kit::Built(std::string("tests/hubdserv/") + Name); }

// The lines of a record that begin with Prefix, without it.
std::vector<std::string> Lines(const std::string &Rec, const std::string &Prefix)
{
    std::vector<std::string> out;
    std::istringstream in(Rec);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, Prefix.size(), Prefix) == 0) out.push_back(line.substr(Prefix.size()));
    return out;
}

std::string Arg(const std::string &Rec, int N)
{
    std::vector<std::string> v = Lines(Rec, "argv[" + std::to_string(N) + "]=");
    return v.empty() ? "<none>" : v[0];
}

bool Has(const std::string &Hay, const std::string &Needle) { return Hay.find(Needle) != std::string::npos; }

class SlpE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        kit::PairOptions o("10.77.12", 7201);
        o.routeA = "HOSTA:S:\n"
                   "LSTNA:*:\n\t:tcp:1 1:\n\t:7301/10.77.12.1:\n\t::\n"
                   "HOSTB:D:\n\t:tcp:1 1:\n\t:7201/10.77.12.2:\n\t::\n"
                   "DB1:L:\n\t:/db/one:\n\t:/quan:\n\t:-:\n"
                   "HOSTBX:D:\n\t:tcp:1 1:\n\t:7202/10.77.12.2:\n\t:BEXBM:\n";
        o.routeB = "HOSTB:S:\n"
                   "LSTN:*:\n\t:tcp:1 1:\n\t:7201/10.77.12.2:\n\t::\n"
                   "LSTNX:*:\n\t:tcp:1 1:\n\t:7202/10.77.12.2:\n\t:BEX:\n";
        o.hubdArgs = {"-h", "1"};
        ASSERT_TRUE(pair.Start(o));
        ASSERT_EQ(a.AddUser("tuser", "secret", kUid), 0);
        ASSERT_EQ(a.AddUser("tother", "other-pw7", kUid + 1), 0);
        // The requester must reach hubd's queue: the installation's group.
        ASSERT_TRUE(a.JoinGroup("vys", "tuser"));
        std::string term = kit::Slurp(Built("slp_term"));
        ASSERT_FALSE(term.empty());
        for (auto [h, mode] : {std::pair<Host *, const char *>{&a, "caller\n"}, {&b, "accept\n"}}) {
            ASSERT_EQ(h->WriteFile(kTermhost, term, 0755), 0);
            ASSERT_EQ(h->WriteFile(std::string(kTermhost) + ".mode", mode), 0);
        }
        ASSERT_EQ(a.WriteFile("/usr/local/bin/slpreq", kit::Slurp(Built("slp_req")), 0755), 0);
        ASSERT_TRUE(pair.StartHubds());
    }

    // The local program on A, run as tuser.
    RunResult Request(const std::string &Dest, const std::string &Dbase, const std::string &Userid,
                      const std::string &Account, const std::string &ArgText)
    {
        hostkit::RunOptions ro;
        ro.uid = kUid;
        ro.gid = kUid;
        return a.Run({"/usr/local/bin/slpreq", Dest, Dbase, Userid, Account, ArgText}, ro);
    }

    // Waits until both terminal servers have given their sessions back.
    ::testing::AssertionResult BothEnded()
    {
        if (!WaitFileHas(b, kRec, "freed rc=0\n"))
            return ::testing::AssertionFailure() << "B:\n" << b.ReadFile(kRec) << b.ReadFile(kEvents);
        if (!WaitFileHas(a, kRec, "freed rc=0\n"))
            return ::testing::AssertionFailure() << "A:\n" << a.ReadFile(kRec) << a.ReadFile(kEvents);
        return ::testing::AssertionSuccess();
    }

    void ForgetRecords()
    {
        a.Run({"rm", "-f", kRec});
        b.Run({"rm", "-f", kRec});
    }

    kit::HostPair pair;
    kit::HubdHost &a = pair.a, &b = pair.b;
    Proc &hubdA = pair.a.hubd;
};

TEST_F(SlpE2E, LocalTerminalServerOnASessionToB)
{
    // 1. The requester's own user, a session to this system's Unix login.
    const std::string arg = "a 'b' $c;d";
    RunResult r = Request("HOSTB", "HOSTA", "", "", arg);
    ASSERT_EQ(r.out, "rc=0\n") << r.Describe() << "\nA events:\n" << a.ReadFile(kEvents) << "\nB events:\n"
                               << b.ReadFile(kEvents);
    ASSERT_TRUE(BothEnded());
    std::string recA = a.ReadFile(kRec), recB = b.ReadFile(kRec);

    // A's terminal server: mode 1, the session descriptor and nothing else of hubd.
    EXPECT_EQ(Arg(recA, 0), kTermhost);
    const std::string fd = Arg(recA, 1);
    std::vector<std::string> fdLines = Lines(recA, "fd ");
    std::set<std::string> fds(fdLines.begin(), fdLines.end());
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", fd + " socket"})) << recA;
    const std::vector<std::pair<int, std::string>> argv = {{5, "1"}, {6, "1"}, {7, ""},
                                                           {9, "UNIX"}, {10, arg}, {11, ""}};
    for (const auto &[n, want] : argv) EXPECT_EQ(Arg(recA, n), want) << "argv[" << n << "]\n" << recA;
    std::vector<std::string> env = Lines(recA, "env=");
    ASSERT_GE(env.size(), 7u) << recA;
    EXPECT_EQ(env[0].rfind("HUBDQ=", 0), 0u) << recA;
    const std::vector<std::string> empty = {"QUANROOT=", "QUANDBPATH=", "QUANPATH=", "QUANACC="};
    for (size_t i = 0; i < empty.size(); ++i) EXPECT_EQ(env[1 + i], empty[i]) << recA;
    EXPECT_EQ(env[5].rfind("QUANLINEID=", 0), 0u) << recA;
    EXPECT_EQ(env[5].back(), '1') << "terminal type ZDX\n" << recA;
    EXPECT_EQ(env[6], "JXROOT=/usr/VYS") << recA;
    EXPECT_TRUE(Has(recA, "uid=0\n")) << recA;

    // B's terminal server accepted the session and got A's message over it.
    EXPECT_EQ(Arg(recB, 9), "UNIX") << recB;
    EXPECT_EQ(Arg(recB, 7), "") << recB;
    std::string got;
    for (const std::string &g : Lines(recB, "got ")) got += g;
    EXPECT_EQ(got, "0101000000000005" "68656c6c6f") << recB;
    EXPECT_TRUE(Has(recB, "accept sent\n") && Has(recB, "peer gone\n")) << recB;

    // The session as both hosts logged it: A's network logon with its
    // UNET line id and the outgoing connect; B's incoming connect with A's client id.
    std::string sessA = a.ReadFile(kSessLog), sessB = b.ReadFile(kSessLog);
    EXPECT_TRUE(Has(sessA, "Net-Logon\n             Lineid:UNET-")) << sessA;
    EXPECT_TRUE(Has(sessA, "-HOSTB\n")) << sessA;
    EXPECT_TRUE(Has(sessA, "Client Id:HOSTA*tuser, Lineid:UNET-")) << sessA;
    EXPECT_TRUE(Has(sessB, "Client Id:HOSTA*tuser, Lineid:UNET-")) << sessB;
    EXPECT_TRUE(a.Sessions().Empty()) << a.Sessions().text;
    EXPECT_TRUE(b.Sessions().Empty()) << b.Sessions().text;

    // 2. Another user by password, to a local database: the terminal server
    // gets the user, "VORN*" and the database's settings.
    ForgetRecords();
    r = Request("HOSTB", "DB1", "tother,other-pw7", "acct1", "");
    ASSERT_EQ(r.out, "rc=0\n") << r.Describe() << a.ReadFile(kEvents);
    ASSERT_TRUE(BothEnded());
    recA = a.ReadFile(kRec);
    EXPECT_EQ(Arg(recA, 7), "tother") << recA;
    EXPECT_EQ(Arg(recA, 9), "VORN*") << recA;
    EXPECT_EQ(Arg(recA, 10), "") << recA;
    env = Lines(recA, "env=");
    ASSERT_GE(env.size(), 5u) << recA;
    EXPECT_EQ(env[1], "QUANROOT=/quan") << recA;
    EXPECT_EQ(env[2], "QUANDBPATH=DB1") << recA;
    EXPECT_EQ(env[4], "QUANACC=acct1") << recA;
    EXPECT_TRUE(Has(b.ReadFile(kSessLog), "Client Id:HOSTA*tother, Lineid:UNET-")) << b.ReadFile(kSessLog);
    // The password went nowhere.
    for (const std::string &text : {a.ReadFile(kEvents), a.ReadFile(kSessLog), recA, b.ReadFile(kEvents),
                                    b.ReadFile(kSessLog), b.ReadFile(kRec)})
        EXPECT_FALSE(Has(text, "other-pw7")) << text;
    EXPECT_TRUE(a.Sessions().Empty()) << a.Sessions().text;
    EXPECT_TRUE(b.Sessions().Empty()) << b.Sessions().text;
}

TEST_F(SlpE2E, RefusalsReachTheRequesterWithTheirCode)
{
    struct Case {
        const char *What, *Dest, *Dbase, *Userid;
        int Code;
    };
    const Case cases[] = {
        {"another user without a password", "HOSTB", "HOSTA", "tother", VYS_EUSERID},
        {"another user with a wrong password", "HOSTB", "HOSTA", "tother,bad-pw5", VYS_EUSERID},
        {"a user that does not exist", "HOSTB", "HOSTA", "nobody9,x", VYS_EUSERID},
        {"a destination that does not exist", "NOWHERE", "HOSTA", "", VYS_ENOTFOUND},
        {"a database that does not exist", "HOSTB", "NODB", "", VYS_ENOTFOUND},
    };
    a.ExpectErrors({", 11013, VysExitChild", ", 11014, ", ", 11051, ProcessIpc"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        size_t before = a.ReadFile(kEvents).size();
        RunResult r = Request(c.Dest, c.Dbase, c.Userid, "", "");
        EXPECT_EQ(r.out, "rc=" + std::to_string(c.Code) + "\n") << r.Describe();
        // The child's exit code, logged by it.
        EXPECT_TRUE(WaitFileHas(a, kEvents, ", " + std::to_string(c.Code) + ", VysExitChild"));
        EXPECT_TRUE(Has(a.ReadFile(kEvents).substr(before), "VysExitChild")) << a.ReadFile(kEvents);
    }
    EXPECT_FALSE(Has(a.ReadFile(kEvents), "bad-pw5"));

    // A requester that is not the user it names is refused by hubd itself.
    ipc_start_quan slp{};
    VysIpcPut(slp.Dest, "HOSTB");
    VysIpcPut(slp.Dbase, "HOSTA");
    VysIpcPut(slp.ThisUserid, "root");
    kit::IpcReply raw = a.Ipc(IPC_START_LOCAL, slp, {.uid = kUid, .gid = kUid});
    ASSERT_EQ(raw.type, IPC_START_LOCAL_ACK) << raw.err << a.ReadFile(kEvents);
    EXPECT_EQ(raw.size, 24);
    EXPECT_EQ(raw.As<ipc_start_quan_ack>().ErrCode, VYS_EUSERID);
    EXPECT_TRUE(WaitFileHas(a, kEvents, "Start Local Process refused: sender is not user root"))
        << a.ReadFile(kEvents);
    // So is a request shorter than its layout.
    raw = kit::IpcRaw(a, {"-t", "25", "-s", "100", "-w", "5000"}, kUid, kUid);
    ASSERT_EQ(raw.type, IPC_START_LOCAL_ACK) << raw.err;
    EXPECT_EQ(raw.As<ipc_start_quan_ack>().ErrCode, VYS_EBADMSG);

    // Nothing reached B, and A gave every entry back.
    EXPECT_FALSE(b.Exists(kRec));
    EXPECT_TRUE(a.Sessions().Empty()) << a.Sessions().text;
    EXPECT_TRUE(b.Sessions().Empty()) << b.Sessions().text;
}

TEST_F(SlpE2E, ExecFailureAfterSuccessTearsTheSessionDown)
{
    a.ExpectErrors({", 11044, "});
    ASSERT_TRUE(a.Run({"rm", "-f", kTermhost}).Ok());
    // Success is reported once the session stands, before the exec.
    RunResult r = Request("HOSTB", "HOSTA", "", "", "x");
    ASSERT_EQ(r.out, "rc=0\n") << r.Describe() << a.ReadFile(kEvents);
    // B's terminal server sees the failure's diagnostic (4096 for 11044), then the end.
    ASSERT_TRUE(WaitFileHas(b, kRec, "freed rc=0\n")) << b.ReadFile(kRec) << a.ReadFile(kEvents);
    std::string recB = b.ReadFile(kRec);
    EXPECT_EQ(Lines(recB, "got "), std::vector<std::string>{"1000000000000000"}) << recB;
    EXPECT_TRUE(Has(recB, "peer gone\n")) << recB;
    // A logged the failed exec with its context and the tear-down.
    ASSERT_TRUE(WaitFileHas(a, kEvents, "torn down")) << a.ReadFile(kEvents);
    std::string ev = a.ReadFile(kEvents);
    for (const char *want : {"ServerPath=/usr/VYS/bin/TERMHOST FileDesc=", "LoginType = UNIX, Arg = x",
                             ", 11044, VysStartTerminalServer, execle errno=2",
                             "VysStartLocalChild: terminal server not started, outgoing session UNET-"})
        EXPECT_TRUE(Has(ev, want)) << want << "\n" << ev;
    EXPECT_TRUE(Has(ev, "-HOSTB to HOSTB torn down")) << ev;
    // Both hubds have freed their sessions.
    EXPECT_TRUE(a.Sessions().Empty()) << a.Sessions().text;
    EXPECT_TRUE(b.Sessions().Empty()) << b.Sessions().text;
}

TEST_F(SlpE2E, TheChildHoldsNoneOfHubdsEndpointsWhileItConnects)
{
    // B takes the session but never accepts it: A's child waits in its connect.
    ASSERT_EQ(b.WriteFile(std::string(kTermhost) + ".mode", "hold\n"), 0);
    hostkit::RunOptions ro;
    ro.uid = kUid;
    ro.gid = kUid;
    std::string err;
    Proc req = a.Spawn({"/usr/local/bin/slpreq", "HOSTB", "HOSTA", "", "", ""}, ro, &err);
    ASSERT_TRUE(req.Valid()) << err;
    ASSERT_TRUE(WaitFileHas(b, kRec, "holding\n")) << b.ReadFile(kRec) << a.ReadFile(kEvents);

    // The child has its own connection and no other socket; hubd keeps its listener.
    auto sockets = [&](const std::string &Pid) {
        return kit::Count(a.Run({"ls", "-l", "/proc/" + Pid + "/fd"}).out, "socket:");
    };
    std::string hubd = std::to_string(hubdA.HostPid());
    std::string kids = a.ReadFile("/proc/" + hubd + "/task/" + hubd + "/children");
    std::istringstream in(kids);
    std::vector<std::string> pids{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    ASSERT_EQ(pids.size(), 1u) << kids;
    EXPECT_EQ(sockets(pids[0]), 1) << a.Run({"ls", "-l", "/proc/" + pids[0] + "/fd"}).out;
    EXPECT_GE(sockets(hubd), 1);

    // B lets go without accepting: the requester gets the connect's failure.
    a.ExpectErrors({", 11100, VysExitChild, Remote system disconnected"});
    ASSERT_EQ(b.WriteFile(std::string(kTermhost) + ".release", ""), 0);
    ASSERT_GE(req.Wait(20000), 0);
    EXPECT_EQ(req.Out(), "rc=" + std::to_string(VYS_EPEERGONE) + "\n") << req.Out() << req.Err();
    EXPECT_TRUE(WaitFileHas(a, kEvents, ", " + std::to_string(VYS_EPEERGONE) + ", VysExitChild")) << a.ReadFile(kEvents);
    EXPECT_TRUE(WaitFileHas(b, kRec, "freed rc=0\n")) << b.ReadFile(kRec);
    EXPECT_TRUE(a.Sessions().Empty()) << a.Sessions().text;
    EXPECT_TRUE(b.Sessions().Empty()) << b.Sessions().text;
}

TEST_F(SlpE2E, ABexRouteGetsACharacterCircuitAndBytemod)
{
    // B serves its BEX entry with BYTEHOST; A's route asks for BYTEMOD ("BM").
    const std::string bytemod = "/usr/VYS/bin/BYTEMOD", bytehost = "/usr/VYS/bin/BYTEHOST";
    std::string term = kit::Slurp(Built("slp_term"));
    ASSERT_EQ(a.WriteFile(bytemod, term, 0755), 0);
    ASSERT_EQ(a.WriteFile(bytemod + ".mode", "caller\n"), 0);
    ASSERT_EQ(b.WriteFile(bytehost, term, 0755), 0);
    ASSERT_EQ(b.WriteFile(bytehost + ".mode", "raw\n"), 0);
    RunResult r = Request("HOSTBX", "HOSTA", "", "", "bex");
    ASSERT_EQ(r.out, "rc=0\n") << r.Describe() << a.ReadFile(kEvents);
    ASSERT_TRUE(WaitFileHas(b, bytehost + ".rec", "freed rc=0\n")) << b.ReadFile(bytehost + ".rec");
    ASSERT_TRUE(WaitFileHas(a, bytemod + ".rec", "freed rc=0\n")) << a.ReadFile(bytemod + ".rec");
    std::string recA = a.ReadFile(bytemod + ".rec"), recB = b.ReadFile(bytehost + ".rec");
    // Mode 2 on A: no session connect went out, the raw bytes arrived as sent.
    EXPECT_EQ(Arg(recA, 0), bytemod) << recA;
    EXPECT_EQ(Arg(recA, 9), "UNIX") << recA;
    EXPECT_EQ(Arg(recA, 10), "bex") << recA;
    std::vector<std::string> env = Lines(recA, "env=");
    ASSERT_GE(env.size(), 6u) << recA;
    EXPECT_EQ(env[5].back(), '0') << "terminal type character\n" << recA;
    std::string got;
    for (const std::string &g : Lines(recB, "got ")) got += g;
    EXPECT_EQ(got, "0101000000000005" "68656c6c6f") << recB;
    EXPECT_FALSE(b.Exists(kRec));
    EXPECT_TRUE(a.Sessions().Empty()) << a.Sessions().text;
    EXPECT_TRUE(b.Sessions().Empty()) << b.Sessions().text;
}

} // namespace
