// The test-kit layer on its own: the scripted peer, checks in forked
// children, a hubd host's tables and event lines, pairs and switches.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>

#include "kit.h"
#include "vys_codes.h"
#include "vys_utils.h"

namespace {

using kit::HubdHost;
using kit::Peer;
using kit::Script;

// Tests the kit against itself: scripted peers talk to each other, children fail on purpose, and a
// real hubd is asked for its tables and event lines. The fixture gives each test a fresh host with
// a route file but no hubd; a test that needs hubd starts it. Where a kit failure is the expected
// result, a fake reporter catches it so that the test can inspect it instead of failing. The last
// test builds its own pair and switch instead of using the fixture.
class KitHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and the test body is not run, so a machine that cannot
        // hold test hosts skips rather than fails.
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        host = HubdHost::Start("kithost", {kit::kRoute});
        ASSERT_TRUE(host.Ok()) << host.Error();
    }
    HubdHost host;
};

// ---- the scripted peer ----------------------------------------------------------------

TEST_F(KitHost, PeersTalkLinesAndBytesBothWays)
{
    // A message of the system's framing: header (qualifier 1 byte, data 2), then both.
    const std::string msg("\x80\x01\x00\x01\x00\x00\x00\x02" "Qdd", 11);
    // The byte strings carry an explicit length because they contain zero bytes, at which a plain
    // C string would end.
    Script server;
    server.ExpectLine("HELO kit").SendLine("250 hello").Expect(std::string("\x00\x01\xFF", 3)).Message().Send("bye").Eof();
    // Port 0 lets the system pick a free port; the caller must take the real one from Port().
    Peer s = Peer::Listen(host, "127.0.0.1", 0, server);
    ASSERT_TRUE(s.Valid()) << s.Error();
    ASSERT_GT(s.Port(), 0);
    Script client;
    client.SendLine("HELO kit").ExpectLine("250 hello").Send(std::string("\x00\x01\xFF", 3)).Send(msg).Until("bye").Close();
    Peer c = Peer::Connect(host, "127.0.0.1", s.Port(), client);
    ASSERT_TRUE(c.Valid()) << c.Error();
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(s.Done());
    // The 13 bytes are 8 for "HELO kit", 2 for the line end and 3 raw ones; the 11 of the message
    // follow.
    EXPECT_EQ(s.Received(), std::string("HELO kit\r\n\x00\x01\xFF", 13) + msg);
    EXPECT_EQ(c.Received(), "250 hello\r\nbye");
}

TEST_F(KitHost, APeerReportsWhatDidNotHold)
{
    // One listener script that must fail, the caller that provokes it, and the text its report
    // must hold.
    struct Case {
        const char *what;
        Script listener, caller;
        const char *report;   // part of the failed step's line
    };
    // The number after FAIL is the step's place in the script, and Timeout counts, hence 2 in the
    // third case. Callers that pause hold the connection open beyond the listener's limit, 1500 ms
    // against 300, so that the lapse of time is reported and not the end. In the last case the
    // header announces 10 data bytes and only 3 follow.
    const Case cases[] = {
        {"other bytes", Script().Expect("hello"), Script().Send("help!").Close(),
         "FAIL 1 expect: expected \"hello\", got \"help!\""},
        {"a line that differs", Script().ExpectLine("USER a"), Script().SendLine("USER b").Close(),
         "FAIL 1 line: expected the line \"USER a\", got \"USER b\""},
        {"nothing in time", Script().Timeout(300).Expect("x"), Script().Pause(1500).Close(), "FAIL 2 expect"},
        {"bytes where silence was due", Script().Silence(2000), Script().Send("noise").Pause(2500).Close(),
         "FAIL 1 silence: expected silence, got \"noise\""},
        {"the end too early", Script().Expect("abc"), Script().Send("ab").Close(),
         "got \"ab\" and the end"},
        {"more where the end was due", Script().Eof(), Script().Send("more").Pause(500).Close(),
         "FAIL 1 eof: expected the end, got \"more\""},
        {"a message cut short", Script().Message(), Script().Send(std::string("\x80\x01\x00\x00\x00\x00\x00\x0a" "abc", 11)).Close(),
         "FAIL 1 msg: expected a message, got"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer l = Peer::Listen(host, "127.0.0.1", 0, c.listener);
        ASSERT_TRUE(l.Valid()) << l.Error();
        Peer k = Peer::Connect(host, "127.0.0.1", l.Port(), c.caller);
        ::testing::AssertionResult r = l.Done();
        EXPECT_FALSE(r);
        EXPECT_NE(std::string(r.message()).find(c.report), std::string::npos) << r.message();
        // The caller's own result is not checked, since the listener may give up before the caller
        // is through.
        k.Done();
    }
}

TEST_F(KitHost, AListeningPeerTakesOneConnectionAfterAnother)
{
    // Accept makes the script go on with the next connection. The first caller is done before the
    // second starts, so "one" is sure to come before "two".
    Peer l = Peer::Listen(host, "127.0.0.1", 0, Script().ExpectLine("one").Accept().ExpectLine("two"));
    ASSERT_TRUE(l.Valid()) << l.Error();
    EXPECT_TRUE(Peer::Connect(host, "127.0.0.1", l.Port(), Script().SendLine("one").Close()).Done());
    EXPECT_TRUE(Peer::Connect(host, "127.0.0.1", l.Port(), Script().SendLine("two").Close()).Done());
    EXPECT_TRUE(l.Done());
}

// ---- checks in forked children --------------------------------------------------------

TEST_F(KitHost, ChecksInAChildReachTheTestAtTheirLine)
{
    ::testing::TestPartResultArray results;
    // Must be the line of the gethostname check, 8 below this one; adding or removing a line
    // between them means changing the number.
    const int line = __LINE__ + 8;    // the first failing check below
    bool joined = true;
    {
        ::testing::ScopedFakeTestPartResultReporter catcher(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        joined = kit::InHost(host, [&] {
            char name[51] = "";
            EXPECT_EQ(VysGetThisSysName(name), VYS_ENOHUBD);   // the check holds: hubd does not run
            // Fails on purpose: gethostname returns 0 on success. The message then carries the
            // name seen inside the child, which shows that the body ran in the host.
            EXPECT_EQ(gethostname(name, sizeof name), 1) << "inside " << name;
            // A fatal check returns from the lambda, so the failure after it is not recorded and
            // exactly two results arrive.
            ASSERT_TRUE(false) << "stop here";
            ADD_FAILURE() << "never reached";
        });
    }
    EXPECT_FALSE(joined);
    ASSERT_EQ(results.size(), 2);
    const ::testing::TestPartResult &first = results.GetTestPartResult(0);
    EXPECT_TRUE(first.nonfatally_failed());
    EXPECT_EQ(first.line_number(), line);
    EXPECT_STREQ(first.file_name(), __FILE__);
    EXPECT_NE(std::string(first.message()).find("[in host kithost]"), std::string::npos) << first.message();
    EXPECT_NE(std::string(first.message()).find("inside kithost"), std::string::npos) << first.message();
    EXPECT_TRUE(results.GetTestPartResult(1).fatally_failed());
    EXPECT_EQ(results.GetTestPartResult(1).line_number(), line + 1);

    // A child that passes, one in the background, one that dies.
    EXPECT_TRUE(kit::InHost(host, [] { EXPECT_EQ(getpid() > 1, true); }));
    kit::Child bg = kit::Child::Fork([] { kit::Pause(200); });
    EXPECT_TRUE(bg.Join(10000));
    ::testing::TestPartResultArray death;
    {
        ::testing::ScopedFakeTestPartResultReporter catcher(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &death);
        // Each of these two children must add exactly one failure: the first dies by its own
        // signal, the second sleeps 5000 ms against a limit of 300 and is killed.
        kit::InHost(host, [] { raise(SIGKILL); });
        kit::InHost(host, [] { kit::Pause(5000); }, 300);
    }
    ASSERT_EQ(death.size(), 2);
    EXPECT_NE(std::string(death.GetTestPartResult(0).message()).find("died by signal 9"), std::string::npos);
    EXPECT_NE(std::string(death.GetTestPartResult(1).message()).find("did not end within 300 ms"),
              std::string::npos);
}

TEST_F(KitHost, ASanitizerReportOfABackgroundProcessFailsTheTest)
{
    hostkit::Proc p = host.Spawn({"/bin/sh", "-c", "echo 'x.cpp:3:1: runtime error: signed integer overflow' >&2"});
    ASSERT_TRUE(p.Valid());
    // The shell must have ended before the scan, so that its line is already in the log.
    ASSERT_GE(p.Wait(10000), 0);
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter catcher(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        kit::CheckSanitizerReports(host);
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("signed integer overflow"), std::string::npos);
    // The report was this test's own: not again when the host stops.
    ASSERT_EQ(system(("rm -f " + host.Dir() + "/log/*-sh.err").c_str()), 0);
}

// ---- a hubd host ------------------------------------------------------------------------

TEST_F(KitHost, SessionTableQueuesAndEventLinesAsStructures)
{
    // A bad queue-order letter is an error line of hubd's start.
    ASSERT_TRUE(host.StartHubd({"-r", "x"}));
    // The line must be in the log before the errors are counted, or the count below could be taken
    // too early.
    EXPECT_TRUE(host.WaitEvent(", 11089, x"));
    std::vector<std::string> unexpected = kit::UnexpectedErrors(host);
    ASSERT_EQ(unexpected.size(), 1u);
    EXPECT_NE(unexpected[0].find("HD>"), std::string::npos) << unexpected[0];
    // Naming the text takes the line off the unexpected list, here and in the scan made when the
    // host stops.
    host.ExpectErrors({", 11089, x"});
    EXPECT_TRUE(kit::UnexpectedErrors(host).empty());

    std::vector<kit::EventLine> lines = host.EventLines();
    ASSERT_FALSE(lines.empty());
    bool found = false;
    for (const kit::EventLine &e : lines) {
        EXPECT_EQ(e.service, "HD") << e.raw;
        // Finds the same event in parsed form: code and text must match, and the entry must also
        // count as an error.
        if (e.code == VYS_EROUTECOPY && e.text == "x") found = e.Error();
    }
    EXPECT_TRUE(found) << host.Events();

    EXPECT_TRUE(host.Sessions().Empty()) << host.Sessions().text;
    // A registered line id is a session of its own.
    ipc_reg_lineid reg{};
    VysIpcPut(reg.Lineid, "UNET-7-kit");
    kit::IpcReply r = host.Ipc(IPC_REGISTER_LINEID, reg, {.confirm = true});
    ASSERT_EQ(r.type, IPC_REGISTER_LINEID_ACK) << r.err;
    ipc_reg_lineid_ack ack = r.As<ipc_reg_lineid_ack>();
    EXPECT_EQ(ack.Reason, 0);
    kit::SessionTable t = host.Sessions();
    ASSERT_TRUE(t.ok) << t.text;
    ASSERT_EQ(t.rows.size(), 1u) << t.text;
    // The number hubd returned in its acknowledgement is the index of the row in the table.
    EXPECT_EQ(t.rows[0].Index, ack.ResourceNumber);
    EXPECT_EQ(kit::Text(t.rows[0].Lineid), "UNET-7-kit");
    EXPECT_EQ(t.rows[0].RefCount, 1);
    EXPECT_EQ(t.rows[0].PendingDeath, 0);
    // The registration keeps its session, so waiting 200 ms for an empty table has to fail.
    EXPECT_FALSE(host.SessionsFreed(200));

    kit::QueueDump c = host.Clients(), s = host.Servers();
    EXPECT_TRUE(c.Empty()) << c.text;
    EXPECT_TRUE(s.Empty()) << s.text;
    // A server that announces itself waits in the server queue.
    ipc_server_msg srv{};
    srv.Timeout = 30;
    srv.Flags = IPC_SRV_SECONDS;
    VysIpcPut(srv.Userid, "root");
    VysIpcPut(srv.ServerName, "kitsrv");
    // Runs in the background because the announcement waits up to 20000 ms for an answer, and the
    // queue has to be read during that wait.
    hostkit::Proc waiting = host.Spawn(kit::IpcCommand(IPC_SERVER_ANNOUNCE, srv, {.waitMs = 20000}));
    ASSERT_TRUE(host.WaitQueued(false, 1)) << host.Servers().text;
    s = host.Servers();
    ASSERT_EQ(s.rows.size(), 1u);
    EXPECT_EQ(kit::Text(s.rows[0].ServerName), "kitsrv");
    EXPECT_EQ(kit::Text(s.rows[0].Userid), "root");
    EXPECT_EQ(s.rows[0].Timeout, 30);
    // Ties the queue entry to the very process that announced the server.
    EXPECT_EQ(s.rows[0].ReturnKey, waiting.HostPid());
}

TEST(KitHosts, APairAndASwitch)
{
    // Without the fixture, this test has to make the check for a usable machine itself.
    if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
    kit::HostPair pair;
    ASSERT_TRUE(pair.Start({"10.77.40", 7601}));
    ASSERT_TRUE(pair.StartHubds());
    EXPECT_TRUE(pair.a.Sessions().Empty());
    EXPECT_TRUE(pair.b.Sessions().Empty());
    // A's route file names B at its address of the link.
    EXPECT_TRUE(pair.b.WaitEvent("7601/10.77.40.2"));

    kit::HubLan lan;
    ASSERT_TRUE(lan.Start({"lan1", "lan2", "lan3"}, "10.77.41"));
    // One listener on the third host hears from both others in turn, which shows that the switch
    // carries traffic from each of them. Indexes start at 0, so lan[2] is "lan3".
    Peer third = Peer::Listen(lan[2], lan.Addr(2), 7602, Script().ExpectLine("from lan1").Accept().ExpectLine("from lan2"));
    ASSERT_TRUE(third.Valid()) << third.Error();
    EXPECT_TRUE(Peer::Connect(lan[0], lan.Addr(2), 7602, Script().SendLine("from lan1").Close()).Done());
    EXPECT_TRUE(Peer::Connect(lan[1], lan.Addr(2), 7602, Script().SendLine("from lan2").Close()).Done());
    EXPECT_TRUE(third.Done());
}

} // namespace
