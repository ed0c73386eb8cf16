// Terminal control and housekeeping between two test hosts with their own
// hubd: a terminal client on A logs in to B's database entry, whose login is
// a script running the terminal-control program (termctl_fixture) as its
// child. B's hubd runs housekeeping every second.
#include <gtest/gtest.h>

#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kit.h"
#include "../common/step_sync.h"
#include "vys_codes.h"
#include "vys_servs.h"
#include "vys_session.h"

namespace {

using kit::HubdHost;

const char kUser[] = "tcuser";
const char kPassword[] = "Term-c0ntrol";
constexpr uid_t kUid = 2301;
const char kSteps[] = "/tmp/tc";

// The login: the program as a child, so that its death does not end it.
const char kLogin[] = "#!/bin/sh\n"
                      "/usr/local/bin/termctl \"$@\"\n"
                      "echo \"program ended $?\"\n"
                      "read line\n"
                      "echo \"after $line\"\n";

// Inside A: a step reached; waits (bounded) for the test's go.
bool Step(const std::string &Name) { return vys_fixture::StepAndWait(kSteps, Name); }

// Inside A: the program takes the terminal, talks to the client, gives it
// back and releases it; the client ends the login. With Steps, it waits
// for the test once allocated and once released.
void TakeAndGiveBack(kit::ZdxTerm &z, bool Steps)
{
    z.Type("alloc\r");
    ASSERT_TRUE(z.After("alloc rc=0 type=1")) << z.screen_;
    if (Steps) {
        ASSERT_TRUE(Step("allocated"));
    }
    z.Type("attach\r");
    ASSERT_TRUE(z.After("ATTACHED")) << z.screen_;
    z.Type("from A\r");
    ASSERT_TRUE(z.After("GOT from A")) << z.screen_;
    ASSERT_TRUE(z.After("detach rc=0")) << z.screen_;
    z.Type("release\r");
    ASSERT_TRUE(z.After("release rc=0")) << z.screen_;
    if (Steps) {
        ASSERT_TRUE(Step("released"));
    }
    z.Type("bye\r");
    ASSERT_TRUE(z.After("program ended 0")) << z.screen_;
    z.Type("over\r");
    ASSERT_TRUE(z.After("after over")) << z.screen_;
    ASSERT_TRUE(z.WaitClosed(20000)) << z.screen_;
}

class TermctlHubdE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        kit::PairOptions o("10.77.31", 7331);
        o.routeA = "HOSTA:S:\nHOSTB:D:\n\t:tcp:1 1:\n\t:7331/10.77.31.2:\n\t::\nBDB:Q:\n\t:HOSTB,BDB:\n";
        o.routeB = "HOSTB:S:\nLSTN:*:\n\t:tcp:1 1:\n\t:7331/10.77.31.2:\n\t::\n"
                   "BDB:L:\n\t:/db/b:\n\t::\n\t:/usr/local/bin/tcdb:\n";
        o.hubdArgs = {"-h", "1"};
        ASSERT_TRUE(pair.Start(o));
        ASSERT_EQ(b.AddUser(kUser, kPassword, kUid), 0);
        ASSERT_EQ(b.WriteFile("/var/log/wtmp", "", 0664), 0);
        ASSERT_EQ(b.WriteFile("/usr/local/bin/termctl", kit::Slurp(kit::Built("tests/fixtures/termctl_fixture")), 0755),
                  0);
        ASSERT_EQ(b.WriteFile("/usr/local/bin/tcdb", kLogin, 0755), 0);
        ASSERT_TRUE(a.Run({"mkdir", "-p", kSteps}).Ok());
        ASSERT_TRUE(pair.StartHubds());
    }

    // The client's run inside A, in the background: the database login
    // (its program's "ready" seen), or with Unix the login of HOSTB.
    void Client(const std::function<void(kit::ZdxTerm &)> &Body, bool Unix = false)
    {
        client = kit::Child::InHost(a, [Body, Unix] {
            kit::ZdxTerm z;
            VYS_SREF h = 0;
            std::string sys = Unix ? "HOSTB" : "BDB", user = Unix ? "" : std::string(kUser) + "," + kPassword, none;
            int rc = VysTerminalConnect(&h, sys.data(), static_cast<int>(sys.size()), user.data(),
                                        static_cast<int>(user.size()), none.data(), 0, none.data(), 0, 0, 1);
            ASSERT_EQ(rc, VYS_OK);
            z.Adopt(h);
            if (Unix) {
                ASSERT_TRUE(z.After("login: ", 30000)) << z.screen_;
                z.Type(std::string(kUser) + "\r");
                ASSERT_TRUE(z.After("Password: ")) << z.screen_;
                z.Type(std::string(kPassword) + "\r");
                ASSERT_TRUE(z.After("$ ", 30000)) << z.screen_;
            } else {
                ASSERT_TRUE(z.After("ready")) << z.screen_;
            }
            Body(z);
            VysDisconnect(h);
        });
        ASSERT_TRUE(client.Valid());
    }
    // Waits for the client's step; false after a minute.
    bool Reached(const std::string &Name) { return vys_fixture::StepReached(a, kSteps, Name); }
    void Go(const std::string &Name) { ASSERT_TRUE(vys_fixture::StepGo(a, kSteps, Name)); }
    // The terminal session of B's table (the one with a line-id number).
    kit::SessionRow Session()
    {
        for (const kit::SessionRow &r : b.Sessions().rows)
            if (r.Lineid[0] != '\0') return r;
        return kit::SessionRow();
    }
    std::string Who() { return b.Run({"who"}).out; }

    kit::HostPair pair;
    HubdHost &a = pair.a, &b = pair.b;
    kit::Child client;
};

// The program takes the terminal, talks to the client, gives it back and
// releases it; termhost carries the screen again until the logout.
TEST_F(TermctlHubdE2E, ProgramTakesTheTerminalAndGivesItBack)
{
    Client([](kit::ZdxTerm &z) { TakeAndGiveBack(z, true); });
    // B's hubd took the program as the session's terminal-control process.
    ASSERT_TRUE(Reached("allocated")) << pair.Logs();
    kit::SessionRow s = Session();
    EXPECT_GT(s.TermPid, 1) << b.Sessions().text;
    EXPECT_EQ(b.Run({"sh", "-c", "cat /proc/" + std::to_string(s.TermPid) + "/comm"}).out, "termctl\n");
    Go("allocated");
    ASSERT_TRUE(Reached("released")) << pair.Logs();
    EXPECT_EQ(Session().TermPid, 0) << b.Sessions().text;
    Go("released");
    EXPECT_TRUE(client.Join(60000));
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
    EXPECT_TRUE(a.SessionsFreed()) << a.Sessions().text;
    EXPECT_EQ(pair.Logs().find(kPassword), std::string::npos);
}

// A group member plants the names termhost derives from its pid (links
// and a socket of its own): the program is told another name, takes the
// terminal all the same, and no link is followed.
TEST_F(TermctlHubdE2E, PlantedRendezvousNamesDoNotBlockTheHandOver)
{
    ASSERT_EQ(b.AddUser("mallory", "Mallory-Pw-1", 2302, true), 0);
    Client([](kit::ZdxTerm &z) {
        ASSERT_TRUE(Step("planted"));
        TakeAndGiveBack(z, false);
    });
    ASSERT_TRUE(Reached("planted")) << pair.Logs();
    // The session's process is termhost.
    const long base = static_cast<long>(Session().Pid) * 10;
    ASSERT_GT(base, 10) << b.Sessions().text;
    const std::string passwd = b.ReadFile("/etc/passwd");
    ASSERT_EQ(kit::CallText(b, [base] {
                  group *g = getgrnam("vys");
                  gid_t vys = g != nullptr ? g->gr_gid : 0;
                  if (setgroups(1, &vys) != 0 || setgid(2302) != 0 || setuid(2302) != 0) return std::string("ids");
                  for (long d = 0; d < 10; ++d) {
                      const std::string path = "/dev/vys/sock/so-" + std::to_string(base + d);
                      if (d != 5) {
                          if (symlink("/etc/passwd", path.c_str()) != 0) return "link " + path;
                          continue;
                      }
                      int s = socket(AF_UNIX, SOCK_DGRAM, 0);
                      sockaddr_un sa{};
                      sa.sun_family = AF_UNIX;
                      snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
                      if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return "socket " + path;
                  }
                  return std::string("ok");
              }),
              "ok");
    Go("planted");
    EXPECT_TRUE(client.Join(60000)) << pair.Logs();
    // so-<pid><descriptor>: the one that termhost would have used.
    EXPECT_TRUE(b.WaitEvent("Rendezvous name /dev/vys/sock/so-" + std::to_string(base / 10))) << b.Events();
    EXPECT_EQ(b.ReadFile("/etc/passwd"), passwd);
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
}

// The program dies while it holds the connection: the next housekeeping
// run tells termhost, which ends the program's read, synchronises with the
// terminal and takes the screen back.
TEST_F(TermctlHubdE2E, ProgramKilledWhileAttached)
{
    Client([](kit::ZdxTerm &z) {
        z.Type("alloc\r");
        ASSERT_TRUE(z.After("alloc rc=0 type=1")) << z.screen_;
        z.Type("hold\r");
        ASSERT_TRUE(z.After("HOLDING")) << z.screen_;
        const int syncs = z.syncRequests, aborts = z.aborts;
        ASSERT_TRUE(Step("holding"));
        // The script's output still goes out; then termhost takes the
        // terminal back (abort, sync request, a new long read).
        ASSERT_TRUE(z.After("program ended 137", 30000)) << z.screen_;
        const size_t longReads = z.Count(0xC052);
        ASSERT_TRUE(z.Pump([&] { return z.syncRequests == syncs + 1 && z.Count(0xC052) == longReads + 1; }, 30000))
            << z.syncRequests;
        EXPECT_EQ(z.aborts, aborts + 1);
        z.Type("again\r");
        ASSERT_TRUE(z.After("after again")) << z.screen_;
        ASSERT_TRUE(z.WaitClosed(20000)) << z.screen_;
    });
    ASSERT_TRUE(Reached("holding")) << pair.Logs();
    ASSERT_GT(Session().TermPid, 1);
    ASSERT_EQ(b.Run({"pkill", "-KILL", "-x", "termctl"}).status, 0);
    Go("holding");
    EXPECT_TRUE(client.Join(60000)) << pair.Logs();
    EXPECT_NE(b.Events().find("VysProcessHouseKeepingEvent:Terminal control process died, pid = "), std::string::npos)
        << b.Events();
    EXPECT_NE(b.Events().find("TCPDied: attached terminal control process has died"), std::string::npos);
    EXPECT_NE(b.Events().find("HandleSyncConfirm: sync confirm is for a death of terminal control process"),
              std::string::npos);
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
}

// termhost itself is killed under a Unix login: housekeeping frees the
// session and closes the login's utmp entry, which the login program took over.
TEST_F(TermctlHubdE2E, TermhostKilled)
{
    b.ExpectErrors({", 11100, "});   // A's side sees the connection go
    a.ExpectErrors({", 11100, "});
    Client(
        [](kit::ZdxTerm &z) {
            ASSERT_TRUE(Step("logged-in"));
            EXPECT_TRUE(z.WaitClosed(30000)) << z.screen_;
        },
        true);
    ASSERT_TRUE(Reached("logged-in")) << pair.Logs();
    EXPECT_NE(Who().find(kUser), std::string::npos) << Who();
    const int owner = Session().Pid;
    ASSERT_GT(owner, 1) << b.Sessions().text;
    ASSERT_EQ(b.Run({"kill", "-KILL", std::to_string(owner)}).status, 0);
    Go("logged-in");
    EXPECT_TRUE(client.Join(40000));
    // Two runs: the death is pending first, then the entry goes.
    EXPECT_TRUE(b.WaitEvent(", " + std::to_string(owner) + ", Process death pending for sessid ")) << b.Events();
    EXPECT_TRUE(b.SessionsFreed(10000)) << b.Sessions().text;
    EXPECT_TRUE(kit::WaitFileHas(b, kit::kSessLog, kit::MessageText(b, 60))) << b.SessLog();
    for (int i = 0; i < 100 && Who().find(kUser) != std::string::npos; ++i) kit::Pause(50);
    EXPECT_EQ(Who().find(kUser), std::string::npos) << Who();
    std::string dump = b.Run({"utmpdump", "/var/run/utmp"}).out;
    EXPECT_NE(dump.find("[8] "), std::string::npos) << dump;
    EXPECT_EQ(dump.find("[7] "), std::string::npos) << "no live entry is left\n" << dump;
    std::string last = b.Run({"last", "-f", "/var/log/wtmp"}).out;
    EXPECT_NE(last.find(kUser), std::string::npos) << last;
    EXPECT_EQ(last.find("still logged in"), std::string::npos) << last;
}

} // namespace
