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

} // namespace
