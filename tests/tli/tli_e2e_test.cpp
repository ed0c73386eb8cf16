// Sessions over TLI between two test hosts, each with its own hubd: B's
// hubd listens on a TLI entry (the TCP device) and a socket entry, and A
// reaches a named server on B over all four pairs of caller and listener
// rows; conterm logs in to B over the TLI route.
#include <gtest/gtest.h>

#include <string>

#include "kit.h"
#include "vys_codes.h"

namespace {

using hostkit::RunResult;
using kit::Slurp;

const char kUser[] = "tuser";
const char kHome[] = "/tmp/home/tuser";
constexpr uid_t kUid = 2001;

std::string Fixture(const char *Name) { return kit::Built(std::string("tests/fixtures/") + Name); }

// A's destinations: caller row and listener row, S(ocket) or T(LI) each.
const char kRouteA[] = "HOSTA:S:\n"
                       "SS:D:\n\t:tcp:1 1:\n\t:7501/10.77.31.2:\n\t::\n"
                       "TS:D:\n\t:/dev/vys/tcp0:0 1:\n\t:7501/10.77.31.2:\n\t::\n"
                       "ST:D:\n\t:tcp:1 1:\n\t:7502/10.77.31.2:\n\t::\n"
                       "TT:D:\n\t:/dev/vys/tcp0:0 1:\n\t:7502/10.77.31.2:\n\t::\n"
                       "HOSTB:D:\n\t:/dev/vys/tcp0:0 1:\n\t:7502/10.77.31.2:\n\t::\n";
const char kRouteB[] = "HOSTB:S:\n"
                       "LSOCK:*:\n\t:tcp:1 1:\n\t:7501/10.77.31.2:\n\t::\n"
                       "LTLI:*:\n\t:/dev/vys/tcp0:0 1:\n\t:7502/10.77.31.2:\n\t::\n";

class TliE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        kit::PairOptions o("10.77.31", 7501);
        o.routeA = kRouteA;
        o.routeB = kRouteB;
        o.pam = "vys-e2e";
        ASSERT_TRUE(pair.Start(o));
        ASSERT_EQ(b.AddUser(kUser, "Rem0te-secret", kUid), 0);
        ASSERT_EQ(b.WriteFile("/usr/local/bin/vycsrv", Slurp(Fixture("vyc_server")), 0755), 0);
        ASSERT_TRUE(pair.StartHubds());
    }

    RunResult Client(const std::string &Dest, const std::string &User, const std::string &Text,
                     const std::vector<std::string> &Env = {})
    {
        hostkit::RunOptions ro;
        ro.env = Env;
        return a.Run({Fixture("vyc_client"), Dest, User, "", "vycsrv", Text}, ro);
    }

    kit::HostPair pair;
    kit::HubdHost &a = pair.a, &b = pair.b;
};

TEST_F(TliE2E, NamedServerOverEveryPairOfRows)
{
    // Larger than a TSDU both ways.
    std::string text(6000, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const std::string rec = std::string(kHome) + "/vycsrv.rec";
    struct Case {
        const char *dest;
        bool orderly;   // JX_USE_ORDERLY_REL=1 at the caller
    };
    const Case cases[] = {{"SS", false}, {"TS", false}, {"ST", false}, {"TT", false}, {"TT", true}};
    int ended = 0;
    for (const Case &k : cases) {
        // The caller's minor TLI events show which row it used.
        std::vector<std::string> env = {"JX_LOGTLI=4"};
        if (k.orderly) env.push_back("JX_USE_ORDERLY_REL=1");
        RunResult r = Client(k.dest, "tuser,Rem0te-secret", text, env);
        ASSERT_TRUE(r.Ok()) << k.dest << "\n" << r.Describe() << pair.Logs() << b.ReadFile(rec);
        EXPECT_NE(r.out.find("reply=echo:" + text + "\n"), std::string::npos) << k.dest;
        EXPECT_EQ(r.err.find("UP:T_connect>") != std::string::npos, k.dest[0] == 'T') << k.dest << r.err;
        // The server saw the caller's end as the peer gone.
        ++ended;
        ASSERT_TRUE(kit::WaitFileHas(b, rec, "session ended", 10000));
        for (int i = 0; i < 500 && kit::Count(b.ReadFile(rec), "session ended rc=11100") < ended; ++i) kit::Pause(20);
        EXPECT_EQ(kit::Count(b.ReadFile(rec), "session ended rc=11100"), ended) << k.dest << "\n" << b.ReadFile(rec);
        EXPECT_TRUE(b.SessionsFreed()) << k.dest << b.Sessions().text;
        EXPECT_TRUE(a.SessionsFreed()) << k.dest << a.Sessions().text;
    }
    EXPECT_EQ(kit::Count(b.ReadFile(rec), "got 6000 bytes: "), 5) << b.ReadFile(rec);
    // B listens on its TLI entry through hubd's own row.
    EXPECT_NE(b.Events().find("HD:TliListenInit>"), std::string::npos) << b.Events();

    // A wrong password is refused with its code, whichever rows carry it.
    b.ExpectErrors({", 11015, "});
    for (const char *dest : {"SS", "TS", "ST", "TT"}) {
        RunResult r = Client(dest, "tuser,wrong", "x");
        EXPECT_FALSE(r.Ok()) << dest;
        EXPECT_NE(r.out.find("connect rc=" + std::to_string(VYS_EUSERID) + "\n"), std::string::npos)
            << dest << "\n" << r.Describe() << pair.Logs();
    }
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
    EXPECT_TRUE(a.SessionsFreed()) << a.Sessions().text;
    EXPECT_EQ(pair.Logs().find("Rem0te-secret"), std::string::npos);
}

// conterm under a pseudo-terminal logs in to B over the TLI route: B's
// hubd accepts on its TLI entry and starts termhost on that endpoint.
TEST_F(TliE2E, ContermLogsInOverTli)
{
    hostkit::RunOptions ro;
    ro.timeoutMs = 120000;
    RunResult r = a.Run({kit::Built("tests/e2e/e2e_login"), "conterm", "HOSTB", kUser, "Rem0te-secret"}, ro);
    EXPECT_TRUE(r.Ok()) << r.Describe() << pair.Logs();
    EXPECT_NE(r.out.find("STEP closed"), std::string::npos) << r.out;
    EXPECT_NE(b.Events().find("VysStartTerminalServer"), std::string::npos) << pair.Logs();
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
    EXPECT_TRUE(a.SessionsFreed()) << a.Sessions().text;
}

// One host: hubd listens on the OSI loopback device, and a client of the
// same host calls it there with call user data from its route; the
// caller's calling address is hubd's own listening address.
const char kLoopAt[] = "02,0203/I/000000000000/FE";
const std::string kRouteLoop = std::string("HUBSYS:S:\n") + "LTP4:*:\n\t:/dev/vys/tp4-lb0:0 2:\n\t:" + kLoopAt +
                               ":\n\t::\n" + "LOOP:D:\n\t:/dev/vys/tp4-lb0:0 2:\n\t:" + kLoopAt +
                               ":\n\tcall user data:DV0123456789abcdef:\n";

class FramedE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        host = kit::HubdHost::Start("tp4host", kit::HubdOptions(kRouteLoop, "vys-e2e"));
        ASSERT_TRUE(host.Ok()) << host.Error();
        ASSERT_EQ(host.AddUser(kUser, "Rem0te-secret", kUid), 0);
        ASSERT_EQ(host.WriteFile("/usr/local/bin/vycsrv", Slurp(Fixture("vyc_server")), 0755), 0);
        ASSERT_TRUE(host.StartHubd({"-t", "2"}));   // its text trace on its standard error
        ASSERT_TRUE(host.WaitListening()) << host.Events();
    }
    kit::HubdHost host;
};

TEST_F(FramedE2E, SessionWithCallUserDataAndARefusalInTheDisconnect)
{
    // hubd's listener is a name under /dev/vys, made from the device and the address.
    std::string ls = host.Run({"ls", "/dev/vys"}).out;
    EXPECT_NE(ls.find("tp4-lb0."), std::string::npos) << ls;

    std::string text(6000, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
    RunResult r = host.Run({Fixture("vyc_client"), "LOOP", "tuser,Rem0te-secret", "", "vycsrv", text});
    const std::string rec = std::string(kHome) + "/vycsrv.rec";
    ASSERT_TRUE(r.Ok()) << r.Describe() << host.Events() << host.ReadFile(rec);
    EXPECT_NE(r.out.find("reply=echo:" + text + "\n"), std::string::npos);
    EXPECT_TRUE(kit::WaitFileHas(host, rec, "session ended rc=11100")) << host.ReadFile(rec);
    EXPECT_NE(host.ReadFile(rec).find("got 6000 bytes: "), std::string::npos);
    EXPECT_TRUE(host.SessionsFreed()) << host.Sessions().text;
    // hubd took the route's user data ("DV" puts its header first) and the
    // caller's address, which is hubd's own.
    std::string trace = host.hubd.Err();
    EXPECT_NE(trace.find("Call user data is 830300100123456789abcdef length = 12"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Calling address is 0a490001000000000000fe020203 length = 14"), std::string::npos) << trace;

    // A wrong password: the refusal comes in the disconnect's user data.
    host.ExpectErrors({", 11015, "});
    hostkit::RunOptions ro;
    ro.env = {"JX_TRACE=2"};
    r = host.Run({Fixture("vyc_client"), "LOOP", "tuser,wrong", "", "vycsrv", "x"}, ro);
    EXPECT_FALSE(r.Ok());
    EXPECT_NE(r.out.find("connect rc=" + std::to_string(VYS_EUSERID) + "\n"), std::string::npos)
        << r.Describe() << host.Events();
    EXPECT_NE(r.err.find("Disconnect received TliReason = 128"), std::string::npos) << r.err;
    EXPECT_TRUE(host.SessionsFreed()) << host.Sessions().text;
    EXPECT_EQ(host.Events().find("Rem0te-secret"), std::string::npos);
}

} // namespace
