// Sessions to a named server between two test hosts, each with its own
// hubd and route file: hubd on B checks the caller's password through PAM,
// starts the server as the user, matches it and passes the endpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <string>

#include "kit.h"
#include "vys_codes.h"

namespace {

using hostkit::Proc;
using hostkit::RunResult;
using kit::kEventLog;
using kit::Slurp;
using kit::WaitFileHas;

const char *kEvents = kEventLog;
std::string Program(const char *Name) { return kit::Built(std::string("tests/fixtures/") + Name); }

const char *kUserHome = "/tmp/home/tuser";
constexpr uid_t kUid = 2001;

class ServE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        // HOSTA calls HOSTB at 7201/10.77.8.2; B checks users through PAM service "hubdtest";
        // housekeeping every second notices dead servers quickly.
        kit::PairOptions o("10.77.8", 7201);
        o.hubdArgs = {"-h", "1"};
        ASSERT_TRUE(pair.Start(o));
        ASSERT_EQ(b.AddUser("tuser", "secret", kUid), 0);
        // The server the sessions name, found through PATH (the system profile sets it).
        ASSERT_EQ(b.WriteFile("/usr/local/bin/vycsrv", Slurp(Program("vyc_server")), 0755), 0);
        ASSERT_TRUE(pair.StartHubds());
    }

    RunResult Client(const std::string &User, const std::string &Server, const std::string &Text)
    {
        return a.Run({Program("vyc_client"), "HOSTB", User, "", Server, Text});
    }

    kit::HostPair pair;
    kit::HubdHost &a = pair.a, &b = pair.b;
    Proc &hubdB = pair.b.hubd;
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
    std::string vysGid = kit::CallText(b, []() -> std::string {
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
    EXPECT_TRUE(b.Sessions().Empty()) << b.Sessions().text;
    EXPECT_TRUE(a.Sessions().Empty()) << a.Sessions().text;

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
    ASSERT_TRUE(b.WaitQueued(false, 1)) << b.ReadFile(kEvents);
    kit::QueueDump servers = b.Servers();
    ASSERT_EQ(servers.rows.size(), 1u) << servers.text;
    EXPECT_EQ(kit::Text(servers.rows[0].ServerName), "standing") << servers.text;
    EXPECT_EQ(kit::Text(servers.rows[0].Userid), "tuser") << servers.text;
    r = Client("tuser,secret", "standing", "second");
    EXPECT_TRUE(r.Ok()) << r.Describe() << b.ReadFile(kEvents);
    EXPECT_NE(r.out.find("reply=echo:second\n"), std::string::npos) << r.out;
    EXPECT_EQ(running.Wait(10000) >= 0, true);

    // 3. A wrong password is refused, with its code at the client.
    b.ExpectErrors({", 11015, "});
    r = Client("tuser,wrong", "vycsrv", "x");
    EXPECT_FALSE(r.Ok());
    // B refuses with the failed user check (11015); its diagnostic reads 11014 at the caller.
    EXPECT_NE(r.out.find("connect rc=" + std::to_string(VYS_EUSERID) + "\n"), std::string::npos) << r.Describe();
    EXPECT_TRUE(WaitFileHas(b, kEvents, ", 11015, VysProcessSessionMsg,VysValidateServerSession"))
        << b.ReadFile(kEvents);
    EXPECT_EQ(b.ReadFile(kEvents).find("wrong"), std::string::npos);
    // Nothing was started for it, and every session is gone on both sides
    // (waited for, bounded: under load the last free can come after the
    // caller has read the refusal).
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
    EXPECT_TRUE(a.SessionsFreed()) << a.Sessions().text;
}

TEST_F(ServE2E, MatchedServerThatNeverConfirmsIsCleanedUp)
{
    // A caller that waits for a server to start by itself (SERVER_NOSTART).
    std::string err;
    Proc client = a.Spawn({Program("vyc_client"), "HOSTB", "tuser,secret", "", "ghost", "hi", "32"}, {}, &err);
    ASSERT_TRUE(client.Valid()) << err;
    ASSERT_TRUE(b.WaitQueued(true, 1)) << b.ReadFile(kEvents);
    // A "server" announces, takes the MANAGER ACK and ends without confirming.
    ipc_server_msg announce{};
    announce.Timeout = 30;
    announce.Flags = IPC_SRV_SECONDS;
    VysIpcPut(announce.Userid, "tuser");
    VysIpcPut(announce.ServerName, "ghost");
    kit::IpcReply reply = b.Ipc(IPC_SERVER_ANNOUNCE, announce);
    ASSERT_EQ(reply.type, IPC_MANAGER_ACK) << reply.err;
    const ipc_daemon_ack_msg ack = reply.As<ipc_daemon_ack_msg>();
    short channel = ack.TransportChannel, pickup = ack.StrPipeChannel;
    EXPECT_EQ(kit::Text(ack.Device), "/dev/vys/sock/so");
    EXPECT_GT(pickup, 2);   // hubd's own descriptor of the connection
    EXPECT_EQ(kit::Text(ack.ClientId), "HOSTA*root");
    // SERVER ACK from another process is refused.
    ipc_server_ack_msg confirm{};
    confirm.TransportChannel = channel;
    b.Ipc(IPC_SERVER_ACK, confirm, {.waitMs = 0});
    EXPECT_TRUE(WaitFileHas(b, kEvents, "refused: not the matched server")) << b.ReadFile(kEvents);
    // Housekeeping finds the server gone: the connection and the channel are closed.
    EXPECT_TRUE(WaitFileHas(b, kEvents, "Matched server died before it confirmed channel")) << b.ReadFile(kEvents);
    EXPECT_GE(client.Wait(20000), 0);
    EXPECT_EQ(client.Out().find("connect rc=0\n"), std::string::npos) << client.Out();
    EXPECT_NE(client.Out().find("connect rc="), std::string::npos) << client.Out();
    // hubd no longer holds the descriptor it named.
    std::string fds = b.Run({"ls", "/proc/" + std::to_string(hubdB.HostPid()) + "/fd"}).out;
    EXPECT_EQ(("\n" + fds).find("\n" + std::to_string(pickup) + "\n"), std::string::npos) << fds;
    EXPECT_TRUE(b.Sessions().Empty()) << b.Sessions().text;
    EXPECT_TRUE(a.Sessions().Empty()) << a.Sessions().text;
}

// A server hubd started for a waiting client ends before it announces
// itself: housekeeping gives the client's session back to the queue (no
// owner), and the client goes on waiting for another server.
TEST_F(ServE2E, StartedServerDyingBeforeItsAnnounceLeavesTheClientWaiting)
{
    ASSERT_EQ(b.WriteFile("/usr/local/bin/quitter", "#!/bin/sh\nexit 0\n", 0755), 0);
    std::string err;
    Proc client = a.Spawn({Program("vyc_client"), "HOSTB", "tuser,secret", "", "quitter", "hi"}, {}, &err);
    ASSERT_TRUE(client.Valid()) << err;
    ASSERT_TRUE(WaitFileHas(b, kEvents, "Process died started for sessid ", 20000)) << b.ReadFile(kEvents);
    kit::QueueDump clients = b.Clients();
    ASSERT_EQ(clients.rows.size(), 1u) << clients.text;
    EXPECT_EQ(kit::Text(clients.rows[0].ServerName), "quitter") << clients.text;
    kit::SessionTable t = b.Sessions();
    ASSERT_EQ(t.rows.size(), 1u) << t.text;
    EXPECT_EQ(t.rows[0].Pid, 1) << t.text;
    EXPECT_EQ(t.rows[0].PendingDeath, 0) << t.text;
    EXPECT_TRUE(client.Running()) << client.Out();
}

} // namespace
