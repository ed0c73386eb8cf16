// Sessions to a named server between two test hosts, each with its own
// hubd and route file: hubd on B checks the caller's password through PAM,
// starts the server as the user, matches it and passes the endpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <string>

#include "serv_hosts.h"
#include "vys_codes.h"

namespace {

using hostkit::Host;
using hostkit::Proc;
using hostkit::RunResult;
using hubt::WaitFileHas;
using servt::kEvents;
using servt::Program;
using servt::SessionTable;
using servt::Slurp;
using servt::StartHubd;

const char *kUserHome = "/tmp/home/tuser";
constexpr uid_t kUid = 2001;

class ServE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        // HOSTA calls HOSTB at 7201/10.77.8.2; B checks users through PAM service "hubdtest".
        ASSERT_TRUE(vys_fixture::StartHostPair(a, b, "10.77.8", 7201, "hubdtest"));
        ASSERT_EQ(b.AddUser("tuser", "secret", kUid), 0);
        // The server the sessions name, found through PATH (the system profile sets it).
        ASSERT_EQ(b.WriteFile("/usr/local/bin/vycsrv", Slurp(Program("vyc_server")), 0755), 0);
        ASSERT_TRUE(StartHubd(a, hubdA));
        ASSERT_TRUE(StartHubd(b, hubdB));
        ASSERT_TRUE(WaitFileHas(b, kEvents, "= number listening")) << b.ReadFile(kEvents);
    }

    void TearDown() override
    {
        servt::StopHubd(hubdA);
        servt::StopHubd(hubdB);
    }

    RunResult Client(const std::string &User, const std::string &Server, const std::string &Text)
    {
        return a.Run({Program("vyc_client"), "HOSTB", User, "", Server, Text});
    }

    // Dumps a queue of B's hubd (Offset 20 clients, 28 servers) until it holds Count entries.
    bool WaitQueued(int Offset, int Count, const char *Title)
    {
        std::string want = std::to_string(Count) + " " + Title + "s waiting\n";
        for (int i = 0; i < 200; ++i) {
            size_t before = b.ReadFile(kEvents).size();
            hubt::RawSend(b, {"-t", "27", "-N", "-i", "16=0", "-i", std::to_string(Offset) + "=1", "-w", "300"});
            if (WaitFileHas(b, kEvents, std::string(Title) + "s waiting\n", 2000) &&
                b.ReadFile(kEvents).find(want, before) != std::string::npos)
                return true;
            hubt::Pause(20);
        }
        return false;
    }

    Host a, b;
    Proc hubdA, hubdB;
};

TEST_F(ServE2E, StartedServerAndAnnouncedServerAndWrongPassword)
{
    // 1. hubd on B starts the server as the user and hands it the session.
    RunResult r = Client("tuser,secret", "vycsrv", "hello");
    std::string rec = b.ReadFile(std::string(kUserHome) + "/vycsrv.rec");
    ASSERT_TRUE(r.Ok()) << r.Describe() << "\nB events:\n" << b.ReadFile(kEvents) << "\nA events:\n"
                        << a.ReadFile(kEvents) << "\nrecord:\n" << rec;
    EXPECT_NE(r.out.find("reply=echo:hello\n"), std::string::npos) << r.out;
    ASSERT_TRUE(WaitFileHas(b, std::string(kUserHome) + "/vycsrv.rec", "session ended"));
    rec = b.ReadFile(std::string(kUserHome) + "/vycsrv.rec");
    // Who the server is: the user, with the installation's group among its groups.
    EXPECT_NE(rec.find("uid=2001 gid=2001 groups="), std::string::npos) << rec;
    std::string vysGid = hubt::CallText(b, []() -> std::string {
        group *g = getgrnam("vys");
        return g ? std::to_string(g->gr_gid) : std::string("none");
    });
    size_t g = rec.find("groups=");
    ASSERT_NE(g, std::string::npos);
    std::string groups = "," + rec.substr(g + 7, rec.find('\n', g) - g - 7) + ",";
    EXPECT_NE(groups.find("," + vysGid + ","), std::string::npos) << rec << " vys=" << vysGid;
    EXPECT_NE(groups.find(",2001,"), std::string::npos) << rec;
    // PATH is the system profile's by now: it was sourced before the exec.
    for (const char *e : {"env=HOME=/tmp/home/tuser\n", "env=MAIL=/usr/mail/tuser\n", "env=JXROOT=/usr/VYS\n",
                          "env=QUANLINEID="})
        EXPECT_NE(rec.find(e), std::string::npos) << e << "\n" << rec;
    EXPECT_EQ(rec.find("HUBDQ"), std::string::npos) << rec;
    EXPECT_NE(rec.find("got 5 bytes: hello\n"), std::string::npos) << rec;
    EXPECT_EQ(rec.find("secret"), std::string::npos) << rec;

    // Both hubds have freed their sessions.
    EXPECT_NE(SessionTable(b).find("\n0 resource entries\n"), std::string::npos) << SessionTable(b);
    EXPECT_NE(SessionTable(a).find("\n0 resource entries\n"), std::string::npos) << SessionTable(a);

    // 2. A server that announced itself takes the next caller.
    hostkit::RunOptions ro;
    ro.cwd = kUserHome;
    ro.env = {"HOME=/tmp/home/tuser"};
    // It must reach hubd's queue: the installation's group, as hubd gives it.
    std::string err;
    Proc running = b.Spawn({"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--groups=2001," + vysGid,
                            "/usr/local/bin/vycsrv", "standing", "1"},
                           ro, &err);
    ASSERT_TRUE(running.Valid()) << err;
    // Announced: B's server queue holds it before the client comes.
    ASSERT_TRUE(WaitQueued(28, 1, "server")) << b.ReadFile(kEvents);
    EXPECT_NE(b.ReadFile(kEvents).find("standing,\ttuser,"), std::string::npos) << b.ReadFile(kEvents);
    r = Client("tuser,secret", "standing", "second");
    EXPECT_TRUE(r.Ok()) << r.Describe() << b.ReadFile(kEvents);
    EXPECT_NE(r.out.find("reply=echo:second\n"), std::string::npos) << r.out;
    EXPECT_EQ(running.Wait(10000) >= 0, true);

    // 3. A wrong password is refused, with its code at the client.
    r = Client("tuser,wrong", "vycsrv", "x");
    EXPECT_FALSE(r.Ok());
    // B refuses with the failed user check (11015); its diagnostic reads 11014 at the caller.
    EXPECT_NE(r.out.find("connect rc=" + std::to_string(VYS_EUSERID) + "\n"), std::string::npos) << r.Describe();
    EXPECT_TRUE(WaitFileHas(b, kEvents, ", 11015, VysProcessSessionMsg,VysValidateServerSession"))
        << b.ReadFile(kEvents);
    EXPECT_EQ(b.ReadFile(kEvents).find("wrong"), std::string::npos);
    // Nothing was started for it, and every session is gone on both sides.
    EXPECT_NE(SessionTable(b).find("\n0 resource entries\n"), std::string::npos) << SessionTable(b);
    EXPECT_NE(SessionTable(a).find("\n0 resource entries\n"), std::string::npos) << SessionTable(a);
}

TEST_F(ServE2E, MatchedServerThatNeverConfirmsIsCleanedUp)
{
    // A caller that waits for a server to start by itself (SERVER_NOSTART).
    std::string err;
    Proc client = a.Spawn({Program("vyc_client"), "HOSTB", "tuser,secret", "", "ghost", "hi", "32"}, {}, &err);
    ASSERT_TRUE(client.Valid()) << err;
    ASSERT_TRUE(WaitQueued(20, 1, "client")) << b.ReadFile(kEvents);
    // A "server" announces, takes the MANAGER ACK and ends without confirming.
    hubt::Raw ack = hubt::RawSend(b, {"-t", "2", "-i", "20=30", "-i", "24=1", "-S", "79=tuser", "-S", "181=ghost",
                                      "-w", "5000"});
    ASSERT_EQ(ack.type, 6) << ack.err;
    short channel = 0, pickup = 0;
    memcpy(&channel, ack.bytes.data() + 24, 2);
    memcpy(&pickup, ack.bytes.data() + 26, 2);
    EXPECT_EQ(ack.Str(146, 50), "/dev/vys/sock/so");
    EXPECT_GT(pickup, 2);   // hubd's own descriptor of the connection
    EXPECT_EQ(ack.Str(44), "HOSTA*root");
    // SERVER ACK from another process is refused.
    hubt::RawSend(b, {"-t", "3", "-h", "20=" + std::to_string(channel), "-w", "0"});
    EXPECT_TRUE(WaitFileHas(b, kEvents, "refused: not the matched server")) << b.ReadFile(kEvents);
    // Housekeeping finds the server gone: the connection and the channel are closed.
    EXPECT_TRUE(WaitFileHas(b, kEvents, "Matched server died before it confirmed channel")) << b.ReadFile(kEvents);
    EXPECT_GE(client.Wait(20000), 0);
    EXPECT_EQ(client.Out().find("connect rc=0\n"), std::string::npos) << client.Out();
    EXPECT_NE(client.Out().find("connect rc="), std::string::npos) << client.Out();
    // hubd no longer holds the descriptor it named.
    std::string fds = b.Run({"ls", "/proc/" + std::to_string(hubdB.HostPid()) + "/fd"}).out;
    EXPECT_EQ(("\n" + fds).find("\n" + std::to_string(pickup) + "\n"), std::string::npos) << fds;
    EXPECT_NE(SessionTable(b).find("\n0 resource entries\n"), std::string::npos) << SessionTable(b);
    EXPECT_NE(SessionTable(a).find("\n0 resource entries\n"), std::string::npos) << SessionTable(a);
}

} // namespace
