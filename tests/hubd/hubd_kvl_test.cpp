// hubd's Kvl session accounting, in a test host: the sessions file built at
// start from the configuration, requests and releases from a program on the
// library (kvl_req) against it byte for byte, the audit lines, and KVLHOST
// for the Kvl service program hubd starts (a recorder at /usr/bin/KVLRSA).
#include "kit.h"

#include <sstream>
#include <sys/stat.h>

#include "vys_codes.h"
#include "vys_ipc.h"

using namespace kit;

namespace {

// The stanzas cover the reader's cases: a service with a count, one without (KVL_ADI, which yields
// 0), an unknown name (bogus, skipped) and a block whose second field is not H. That last block
// gets no line of its own, and its KVL_RSA:5 must not leak into MFB before it.
const char kConfig[] = "# Kvl hosts\n"
                       "MFA:H:\n"
                       "KVL_RSA:2:\n"
                       "PQNT_FTF:1:\n"
                       "#\n"
                       "MFB:H:\n"
                       "KVL_ADI:\n"
                       "PQNT_RSA:3:\n"
                       "bogus:9:\n"
                       "#\n"
                       "NOTAHOST:X:\n"
                       "KVL_RSA:5:\n";
const char kSessions[] = "/etc/KVL-SESSIONS";
const char kAudit[] = "/etc/KVL-AUDIT";

// Both helpers work inside the test host. Tests compare the answer of Req with the file that
// Sessions reads back afterwards.
class HubdKvl : public HubdTest {
protected:
    std::string Req(const std::string &Kind, int Service, const std::string &Source, const std::string &Dest,
                    const std::string &Text = "")
    {
        std::vector<std::string> argv = {Built("tests/fixtures/kvl_req"), Kind, std::to_string(Service), Source, Dest};
        // An empty Text is left off the command line, so the answer carries the standard wording;
        // a given text comes back in its place, as "done now" does below.
        if (!Text.empty()) argv.push_back(Text);
        // The exit status is not looked at: a requester that fails shows up as an answer that does
        // not match.
        RunResult r = host.Run(argv);
        return r.out;
    }
    std::string Sessions() { return host.ReadFile(kSessions); }
};

TEST_F(HubdKvl, SessionsFileThroughGrantsRefusalsAndReleases)
{
    host.ExpectErrors({", 11002, ProcessIpc"});   // each refusal
    // The configuration has to be in place before the start, since the sessions file is built from
    // it then.
    ASSERT_EQ(host.WriteFile("/etc/KVL-CONFIG", kConfig), 0);
    ASSERT_TRUE(StartHubd());
    // The seven counts stand in the order of the names table below. MFA has PQNT_FTF:1 in field 1
    // and KVL_RSA:2 in field 4, MFB has PQNT_RSA:3 in field 0; all others are 0.
    const std::string mfa0 = "MFA:0:1:0:0:2:0:0\t\t\t \n", mfb0 = "MFB:3:0:0:0:0:0:0\t\t\t \n";
    ASSERT_EQ(Sessions(), mfa0 + mfb0);
    RunResult mode = host.Run({"stat", "-c", "%a", kSessions});
    EXPECT_EQ(mode.out, "700\n");
    EXPECT_TRUE(host.WaitEvent(", 0, " + MessageText(host, 365))) << Events();

    // Each line keeps its length: the counts, a tab, then blanks.
    auto line = [](const std::string &Counts, size_t Len) {
        // Len leaves out the newline. With 17 characters of counts and Len 21, the tab makes 18
        // and three blanks fill the rest. Counts must be shorter than Len, or the unsigned
        // subtraction wraps.
        std::string l = Counts + "\t";
        return l + std::string(Len - l.size(), ' ') + "\n";
    };
    // Serves for MFB too, as both lines start out equally long.
    const size_t len = mfa0.size() - 1;
    struct row {
        std::string kind;
        int service;
        std::string source, dest, text;
        std::string answer;
        std::string mfa, mfb;   // the lines afterwards ("" unchanged)
    };
    // The order matters, as each row starts from the counts the one before left. KVL_RSA of MFA
    // goes 2, 1, 0, is refused, then climbs back to 2. Only the charged side must be in the file:
    // X is accepted as the other name.
    const row rows[] = {
        // Services 3 to 6 are counted for the Source, 0 to 2 for the Destination.
        {"req", 4, "MFA", "X", "", "type=23 text=session allocated", line("MFA:0:1:0:0:1:0:0", len), ""},
        {"req", 4, "MFA", "X", "", "type=23 text=session allocated", line("MFA:0:1:0:0:0:0:0", len), ""},
        {"req", 4, "MFA", "X", "", "type=24 text=session not available", "", ""},
        {"rel", 4, "MFA", "X", "", "type=23 text=session de-allocated", line("MFA:0:1:0:0:1:0:0", len), ""},
        {"rel", 4, "MFA", "X", "done now", "type=23 text=done now", line("MFA:0:1:0:0:2:0:0", len), ""},
        // Never above the configured number.
        {"rel", 4, "MFA", "X", "", "type=24 text=session not allocated", "", ""},
        {"req", 1, "MFB", "MFA", "", "type=23 text=session allocated", line("MFA:0:0:0:0:2:0:0", len), ""},
        {"req", 1, "MFA", "MFB", "", "type=24 text=session not available", "", ""},
        {"req", 0, "X", "MFB", "", "type=23 text=session allocated", "", line("MFB:2:0:0:0:0:0:0", len)},
        {"req", 9, "MFA", "MFA", "", "type=24 text=invalid service", "", ""},
        {"req", 0, "X", "NOPE", "", "type=24 text=system not found in session file", "", ""},
        {"req", 4, "NOTAHOST", "X", "", "type=24 text=system not found in session file", "", ""},
    };
    std::string mfa = mfa0, mfb = mfb0;
    size_t audits = 0;
    for (const row &r : rows) {
        std::string what = r.kind + " " + std::to_string(r.service) + " " + r.source + " " + r.dest;
        EXPECT_EQ(Req(r.kind, r.service, r.source, r.dest, r.text), r.answer + "\n") << what;
        if (!r.mfa.empty()) mfa = r.mfa;
        if (!r.mfb.empty()) mfb = r.mfb;
        // Comparing the whole file also catches a refusal that changes a count, or a grant that
        // touches the other host.
        EXPECT_EQ(Sessions(), mfa + mfb) << what;
        // One audit line for each answer: service, requester, names, text.
        std::vector<std::string> lines;
        std::istringstream in(host.ReadFile(kAudit));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // Refusals are audited as well. Stopping here on a mismatch also keeps back() off an empty
        // list.
        ASSERT_EQ(lines.size(), ++audits) << what;
        const std::string &l = lines.back();
        static const char *const names[] = {"PQNT_RSA", "PQNT_FTF", "PQNT_ADI", "KVL_ADI",
                                            "KVL_RSA",  "KVL_FTF",  "KVL_RPRINT"};
        // Service 9 has no name, so its field is empty and the search is for "--".
        const std::string service = r.service >= 0 && r.service < 7 ? names[r.service] : "";
        EXPECT_NE(l.find("-" + service + "-"), std::string::npos) << l;
        // For "type=23 text=session allocated" the part after "text=" gives the tail
        // "-MFA-X-session allocated".
        const std::string tail = "-" + r.source + "-" + r.dest + "-" + r.answer.substr(r.answer.find("text=") + 5);
        EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
    }
}

TEST_F(HubdKvl, WithoutConfigurationEveryRequestIsRefused)
{
    host.ExpectErrors({", 11002, ProcessIpc"});
    ASSERT_TRUE(StartHubd());
    EXPECT_FALSE(host.Exists(kSessions));
    EXPECT_EQ(Events().find("KVL"), std::string::npos) << "a missing configuration is no event\n" << Events();
    EXPECT_EQ(Req("req", 4, "MFA", "X"), "type=24 text=unable to open session file\n");
    // The refused request must not create the file either.
    EXPECT_FALSE(host.Exists(kSessions));
}

// KVLHOST: the destination whose whole printable address is the caller's.
TEST_F(HubdKvl, KvlHostNamesTheCallingDestination)
{
    // 127.0.0.12 begins like the caller's 127.0.0.1 but is another host.
    ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", std::string(kRoute) + "MFX:D:\n\t:tcp:1 1:\n\t:7999/127.0.0.12:\n\t::\n"
                                                                       "MFA:D:\n\t:tcp:1 1:\n\t:7999/127.0.0.1:\n\t::\n"),
              0);
    ASSERT_TRUE(host.Run({"/bin/cp", Built("tests/fixtures/rec_fixture"), "/usr/bin/KVLRSA"}).Ok());
    ASSERT_TRUE(StartHubd());
    ASSERT_TRUE(host.WaitListening());
    ScAnswer a = ScCall(host, 7101, {}, 2000);
    ASSERT_TRUE(WaitFileHas(host, "/usr/bin/KVLRSA.rec", "cwd=", 5000)) << Events();
    std::string rec = host.ReadFile("/usr/bin/KVLRSA.rec");
    // The newlines on both sides pin the whole value. MFX stands first in the route file, so a
    // match on the beginning of the address would have named it instead.
    EXPECT_NE(rec.find("\nenv=KVLHOST=MFA\n"), std::string::npos) << rec;
    // Without a destination of that address the program gets an empty one.
    ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", std::string(kRoute) + "MFX:D:\n\t:tcp:1 1:\n\t:7999/127.0.0.12:\n\t::\n"),
              0);
    // The old recording already holds "cwd=", so leaving it would end the next wait at once and
    // test the first run again. hubd is not restarted, so the new route file has to take effect
    // while it runs.
    ASSERT_TRUE(host.Run({"rm", "/usr/bin/KVLRSA.rec"}).Ok());
    a = ScCall(host, 7101, {}, 2000);
    ASSERT_TRUE(WaitFileHas(host, "/usr/bin/KVLRSA.rec", "cwd=", 5000)) << Events();
    rec = host.ReadFile("/usr/bin/KVLRSA.rec");
    // The variable must be present with nothing after the equals sign, not left out.
    EXPECT_NE(rec.find("\nenv=KVLHOST=\n"), std::string::npos) << rec;
    (void)a;
}

} // namespace
