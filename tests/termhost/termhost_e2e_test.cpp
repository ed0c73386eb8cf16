// termhost end to end. A test host is the called machine: its own /etc with a
// test user, its own utmp and wtmp, hubd's queue played by hubq_fixture and
// hubd's start of termhost by th_hub. The test is the remote terminal: it
// connects over loopback TCP and speaks the terminal side of ZDX through the
// library's framing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "kit.h"
#include "../common/hubq_client.h"
#include "../common/queue_host.h"
#include "vys_ipc.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_types.h"
#include "th_session.h"

using namespace th_test;

namespace {

TEST_F(TermhostE2E, UnixLoginCommandBreakLogout)
{
    StartSession("", "UNIX");
    // Settings first: type-ahead on, the backspace sequence, a long read.
    ASSERT_TRUE(term_.WaitScreen("\r\n\r\n"));
    ASSERT_GE(term_.functions.size(), 3u);
    EXPECT_EQ(term_.functions[0], 0xC084);
    EXPECT_EQ(term_.functions[1], 0xC086);
    EXPECT_EQ(term_.functions[2], 0xC052);
    EXPECT_NE(term_.screen_.find("(called)"), std::string::npos) << term_.screen_;
    LoginToShell();

    // The login shows while it lasts.
    std::string who = Who();
    EXPECT_NE(who.find(kUser), std::string::npos) << who;
    EXPECT_NE(who.find("pts/"), std::string::npos) << who;

    term_.Mark();
    term_.Type("echo out-$((6*7))\r");
    ASSERT_TRUE(term_.WaitScreen("out-42")) << term_.screen_;
    ASSERT_TRUE(term_.WaitScreen("th$ ")) << term_.screen_;

    // No program of the user holds the network connection.
    term_.Mark();
    term_.Type("ls -l /proc/$$/fd; echo fds-done\r");
    ASSERT_TRUE(term_.WaitScreen("\nfds-done")) << term_.screen_;
    EXPECT_NE(term_.screen_.find("/dev/pts/", term_.screen_.size() > 2000 ? term_.screen_.size() - 2000 : 0),
              std::string::npos);
    EXPECT_EQ(term_.screen_.find("socket:"), std::string::npos) << term_.screen_;
    ASSERT_TRUE(term_.WaitScreen("th$ "));
    // Across the host only termhost's network side holds a socket.
    hostkit::RunResult holders = host_.Run(
        {"sh", "-c",
         "for d in /proc/[0-9]*; do ls -l $d/fd 2>/dev/null | grep -q socket: && cat $d/comm; done; true"});
    EXPECT_EQ(holders.out, "TERMHOST\n") << holders.Describe();

    // A break interrupts a running sleep: the prompt is back long before it ends.
    term_.Mark();
    term_.Type("sleep 60; echo slept\r");
    ASSERT_TRUE(term_.Pump([&] { return host_.Run({"pgrep", "-x", "sleep"}).Ok(); }, 10000));
    int aborts = term_.aborts;
    auto t0 = Clock::now();
    term_.Break();
    ASSERT_TRUE(term_.WaitScreen("th$ ", 10000)) << term_.screen_;
    EXPECT_LT(MsSince(t0), 30000);
    EXPECT_EQ(term_.aborts, aborts + 1);
    EXPECT_EQ(term_.screen_.find("\nslept"), std::string::npos) << "the sleep ran to its end";
    EXPECT_FALSE(host_.Run({"pgrep", "-x", "sleep"}).Ok());

    // Log out: the end-of-session synchronisation, then the disconnect.
    term_.Mark();
    term_.Type("exit\r");
    ASSERT_TRUE(term_.WaitClosed(15000)) << term_.screen_;
    EXPECT_GE(term_.syncRequests, 1);
    EXPECT_EQ(TermhostExit(), 0) << th_.proc.Out();
    EXPECT_TRUE(FreedSession());
    // The login side registered its process group.
    std::vector<HubqRecord> reg = QueueRecords(IPC_REGISTER_GROUPID);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].As<ipc_reg_gid>().MsgResourceRef, kResource);

    who = Who();
    EXPECT_EQ(who.find(kUser), std::string::npos) << who;
    std::string last = host_.Run({"last", "-f", "/var/log/wtmp"}).out;
    EXPECT_NE(last.find(kUser), std::string::npos) << last;
    EXPECT_EQ(last.find("still logged in"), std::string::npos) << last;
}

TEST_F(TermhostE2E, PeerClosingMidSessionEndsCleanly)
{
    StartSession("", "UNIX");
    LoginToShell();
    ASSERT_NE(Who().find(kUser), std::string::npos);
    kit::ExpectErrors(host_, {", 11100, Remote end disconnected"});
    term_.Close();
    EXPECT_EQ(TermhostExit(), 0) << th_.proc.Out();
    EXPECT_TRUE(FreedSession());
    // The disconnect is an event line with 11100; the entry is closed.
    EXPECT_NE(EventLog().find("TH>"), std::string::npos);
    EXPECT_NE(EventLog().find(", 11100, "), std::string::npos) << EventLog();
    auto t0 = Clock::now();
    while (Who().find(kUser) != std::string::npos && MsSince(t0) < 5000) usleep(50000);
    EXPECT_EQ(Who().find(kUser), std::string::npos) << Who();
    for (const utmp &u : Entries(host_.ReadFile("/var/run/utmp"))) {
        if (Fixed(u.ut_id, 2) == "PT") {
            EXPECT_EQ(u.ut_type, DEAD_PROCESS);
        }
    }
}

// The database login: its command line and environment, the utmp entry of the
// line while it runs, and the synchronisation at its end.
TEST_F(TermhostE2E, DatabaseLoginAndSyncWithConfirm)
{
    StartSession(std::string(kUser) + ",pw", "VORN",
                 {"QUANPATH=/usr/local/bin/dblogin", "QUANDBPATH=db;x", "QUANROOT=/q", "QUANACC=acc"});
    ASSERT_TRUE(term_.WaitScreen("ready")) << term_.screen_;
    const std::string &s = term_.screen_;
    EXPECT_NE(s.find("arg[1]=-d\r\narg[2]=db;x\r\narg[3]=-T\r\narg[4]=R\r\n"), std::string::npos) << s;
    for (const char *e : {"env HOME=/tmp/home/thuser", "env QUANUSER=thuser", "env LOGNAME=thuser",
                          "env QUANROOT=/q", "env QUANACC=acc", "env QUANLINEID=123", "env JXROOT=/usr/VYS",
                          "ids uid=2101 gid=2101 groups=3", "cwd /tmp/home/thuser"})
        EXPECT_NE(s.find(e), std::string::npos) << e << "\n" << s;
    EXPECT_EQ(s.find("HUBDQ"), std::string::npos) << "the database login gets its own environment";

    // The entry of the line: USER_PROCESS, the bare user, id P T and the line's end.
    bool seen = false;
    for (const utmp &u : Entries(host_.ReadFile("/var/run/utmp"))) {
        if (Fixed(u.ut_user, sizeof u.ut_user) != kUser) continue;
        seen = true;
        EXPECT_EQ(u.ut_type, USER_PROCESS);
        std::string line = Fixed(u.ut_line, sizeof u.ut_line);
        ASSERT_EQ(line.rfind("pts/", 0), 0u) << line;
        EXPECT_EQ(std::string(u.ut_id, 2), "PT");
        EXPECT_EQ(std::string(u.ut_id + 2, 2), line.substr(line.size() - 2));
        EXPECT_GT(u.ut_tv.tv_sec, 0);
    }
    EXPECT_TRUE(seen);
    EXPECT_NE(Who().find(kUser), std::string::npos);

    term_.Mark();
    term_.Type("hello\r");
    ASSERT_TRUE(term_.WaitScreen("echo: hello")) << term_.screen_;
    term_.Type("bye\r");
    ASSERT_TRUE(term_.WaitClosed(10000)) << term_.screen_;
    EXPECT_EQ(term_.syncRequests, 1);
    // The confirm ends the wait at once, well inside the 3 seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(term_.closedAt_ - term_.lastSync).count(), 2500);
    EXPECT_EQ(TermhostExit(), 0);
    EXPECT_TRUE(FreedSession());
    EXPECT_EQ(Who().find(kUser), std::string::npos);
    bool dead = false;
    for (const utmp &u : Entries(host_.ReadFile("/var/log/wtmp")))
        if (Fixed(u.ut_user, sizeof u.ut_user) == kUser && u.ut_type == DEAD_PROCESS) dead = true;
    EXPECT_TRUE(dead);
}

TEST_F(TermhostE2E, SyncWithoutConfirmEndsAfterTheWait)
{
    StartSession(kUser, "VORN", {"QUANPATH=/usr/local/bin/dblogin", "QUANDBPATH=db", "QUANROOT=", "QUANACC="});
    ASSERT_TRUE(term_.WaitScreen("ready")) << term_.screen_;
    term_.confirmSync = false;
    kit::ExpectErrors(host_, {", 11020, VysWaitEvent failed for SYNC CONFIRM"});
    term_.Type("bye\r");
    ASSERT_TRUE(term_.WaitClosed(15000)) << term_.screen_;
    EXPECT_EQ(term_.syncRequests, 1);
    long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(term_.closedAt_ - term_.lastSync).count();
    EXPECT_GE(waited, 2500) << "termhost waits for the confirm before it disconnects";
    EXPECT_EQ(TermhostExit(), 0);
    EXPECT_TRUE(FreedSession());
    EXPECT_NE(EventLog().find("VysWaitEvent failed for SYNC CONFIRM"), std::string::npos) << EventLog();
}

// A user name goes to the login only after "--", and only when it is one.
TEST_F(TermhostE2E, UserArgumentReachesLoginAsBareName)
{
    StartSession(std::string(kUser) + ",secret", "UNIX");
    ASSERT_TRUE(term_.WaitScreen("Password: ")) << term_.screen_;
    EXPECT_EQ(term_.screen_.find("login: "), std::string::npos) << term_.screen_;
    term_.Type(std::string(kPassword) + "\r");
    ASSERT_TRUE(term_.WaitScreen("$ ", 20000)) << term_.screen_;
    term_.Mark();
    term_.Type("id -un\r");
    ASSERT_TRUE(term_.WaitScreen("\r\nthuser\r\n")) << term_.screen_;
    term_.Type("exit\r");
    ASSERT_TRUE(term_.WaitClosed(15000));
    EXPECT_EQ(TermhostExit(), 0);
}

TEST_F(TermhostE2E, UserArgumentThatLooksLikeAnOptionIsNotPassed)
{
    StartSession("-froot", "UNIX");
    // No forced login as root: the login asks for a name.
    ASSERT_TRUE(term_.WaitScreen("login: ")) << term_.screen_;
    EXPECT_EQ(term_.screen_.find("# "), std::string::npos) << term_.screen_;
    EXPECT_NE(EventLog().find("user name not valid"), std::string::npos) << EventLog();
    kit::ExpectErrors(host_, {", 11100, Remote end disconnected"});
    term_.Close();
    EXPECT_EQ(TermhostExit(), 0);
    EXPECT_TRUE(FreedSession());
}

// A local database session: no accept block, the argument as the program's
// only argument when there is no database path.
TEST_F(TermhostE2E, LocalDatabaseSession)
{
    StartSession(kUser, "VORN*", {"QUANPATH=/usr/local/bin/dblogin", "QUANDBPATH=", "QUANROOT=", "QUANACC="},
                 "x");
    ASSERT_TRUE(term_.WaitScreen("ready")) << term_.screen_;
    EXPECT_NE(term_.screen_.find("args: 2\r\n"), std::string::npos) << term_.screen_;
    EXPECT_NE(term_.screen_.find("arg[1]=x\r\n"), std::string::npos) << term_.screen_;
    EXPECT_EQ(term_.functions.at(0), 0xC084) << "ZDX settings come first, without an accept block";
    term_.Type("bye\r");
    ASSERT_TRUE(term_.WaitClosed(10000));
    EXPECT_EQ(TermhostExit(), 0);
}

// Messages a terminal should not send, breaks during a sync, and a read that
// timed out.
TEST_F(TermhostE2E, ProtocolRulesOfTheHostSide)
{
    StartSession(kUser, "VORN", {"QUANPATH=/usr/local/bin/dblogin", "QUANDBPATH=db", "QUANROOT=", "QUANACC="});
    ASSERT_TRUE(term_.WaitScreen("ready")) << term_.screen_;
    term_.Mark();

    // Write data is the host's: the answer is a sync request.
    term_.confirmSync = false;
    term_.SendRaw(0xC060, {}, "bogus");
    ASSERT_TRUE(term_.Pump([&] { return term_.syncRequests == 1; }, 5000));
    // While it is outstanding a break gets no abort.
    int aborts = term_.aborts;
    size_t before = term_.functions.size();
    term_.Break();
    term_.Pump([] { return false; }, 500);
    EXPECT_EQ(term_.aborts, aborts);
    EXPECT_EQ(term_.functions.size(), before);
    // The confirm brings a new long read.
    size_t longReads = term_.Count(0xC052);
    term_.SendRaw(0xC08F, {});
    ASSERT_TRUE(term_.Pump([&] { return term_.Count(0xC052) == longReads + 1; }, 5000));
    term_.confirmSync = true;

    // A read that timed out is asked again with a read field of length 1.
    size_t fields = term_.Count(0xC050);
    term_.AnswerTimeout();
    ASSERT_TRUE(term_.Pump([&] { return term_.Count(0xC050) == fields + 1; }, 5000));
    EXPECT_EQ(term_.quals.back(), (std::vector<unsigned char>{0x00, 0x01}));
    EXPECT_EQ(term_.screen_.find("bogus"), std::string::npos);

    term_.Type("bye\r");
    ASSERT_TRUE(term_.WaitClosed(10000));
    EXPECT_EQ(TermhostExit(), 0);
}

// A start-up that cannot answer the caller ends with status 1 and has hubd
// free the session at once.
TEST_F(TermhostE2E, StartUpFailureFreesTheSession)
{
    hostkit::RunOptions ro;
    ro.env = {"HUBDQ=" + std::to_string(key_)};
    ro.timeoutMs = 10000;
    // Descriptor 99 is no endpoint: the accept block cannot be sent.
    kit::ExpectErrors(host_, {", 11102, Main,Send Session Accept"});
    hostkit::RunResult r = host_.Run({"/usr/VYS/bin/TERMHOST", "99", "4096", "0", std::to_string(kResource), "1", "1",
                                      "", "/usr/adm/VYS/VYS_EVENT_LOG", "UNIX", "", ""},
                                     ro);
    EXPECT_TRUE(r.Exited() && r.ExitCode() == 1) << r.Describe();
    EXPECT_TRUE(FreedSession());
    EXPECT_NE(EventLog().find("Main,Send Session Accept"), std::string::npos) << EventLog();
    EXPECT_TRUE(QueueRecords(IPC_REGISTER_GROUPID).empty()) << "no login was started";
}

}  // namespace
