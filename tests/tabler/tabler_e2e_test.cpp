// tabler end to end over two hosts: on A, tabler runs under a
// pseudo-terminal and is answered prompt by prompt while A's hubd runs; what
// it writes is what A's hubd then uses: the destination of B and the users
// file's mapping for sessions to a named server on B (whose hubd checks the
// password through PAM), and a listening entry that vyslisten starts. A user
// who is not root changes their own password with command "7".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <vector>

#include "ct_pty.h"
#include "kit.h"
#include "vys_codes.h"

namespace {

using hostkit::RunResult;
using kit::HubdHost;

const char kUser[] = "tuser";
constexpr uid_t kUid = 2501;
const char kFirst[] = "Pw-first-1";    // the user's password on B, then
const char kSecond[] = "Pw-second-2";  // the one that replaces it

std::string Program(const char *Name) { return kit::Built(std::string("tests/fixtures/") + Name); }

// One prompt and its answer; a null answer only waits for the text.
struct step {
    std::string prompt;
    const char *answer;
};

struct tb_run {
    int status = -1;
    bool echo = false;     // the terminal echoes again when tabler has ended
    std::string screen;
    std::string why;       // what went wrong in the dialogue
};

class TablerE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        // A knows nothing of B yet: tabler adds it.
        kit::PairOptions o("10.77.32", 7321);
        o.routeA = "HOSTA:S:\n#\n#\n";
        ASSERT_TRUE(pair.Start(o));
        ASSERT_EQ(b.AddUser(kUser, kFirst, kUid), 0);
        ASSERT_EQ(b.WriteFile("/usr/local/bin/vycsrv", kit::Slurp(Program("vyc_server")), 0755), 0);
        ASSERT_EQ(a.AddUser(kUser, "unused", kUid, true), 0);
        ASSERT_EQ(a.WriteFile("/etc/USERS-FILE", "", 0600), 0);
        ASSERT_TRUE(pair.StartHubds());
    }

    // tabler with Args under a pseudo-terminal on A, as root or as the user.
    tb_run Tabler(const std::vector<std::string> &Args, const std::vector<step> &Steps, bool AsUser = false)
    {
        std::string text = kit::CallText(
            a,
            [&] {
                mkdir("/tmp/tb-ct", 0755);
                ct::Term t("/tmp/tb-ct");
                t.Private = false;   // the host's own files and queue
                std::vector<std::string> argv = Args;
                if (AsUser) {
                    t.Program = "/usr/bin/setpriv";
                    argv.insert(argv.begin(), {"--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kUid),
                                               "--init-groups", "/usr/VYS/bin/tabler"});
                }
                t.Start(argv, -1, {"JXROOT=/usr/VYS"});
                std::string why;
                for (const step &s : Steps) {
                    if (!t.WaitFor(s.prompt, 20000, t.Mark)) {
                        why = "no [" + s.prompt + "]";
                        break;
                    }
                    t.Mark = t.Screen.find(s.prompt, t.Mark) + s.prompt.size();
                    // The interrupt key goes alone; an answer ends with the return key.
                    if (s.answer != nullptr) t.Type(std::string(s.answer) + (s.answer[0] == '\x03' ? "" : "\r"));
                }
                int st = t.Wait(20000);
                termios m{};
                bool echo = tcgetattr(t.Master, &m) == 0 && (m.c_lflag & ECHO) != 0;
                return std::to_string(st) + " " + (echo ? "1" : "0") + " " + std::to_string(why.size()) + "\n" + why +
                       t.Screen;
            },
            60000);
        tb_run r;
        size_t nl = text.find('\n');
        int echo = 0;
        size_t whyLen = 0;
        if (nl == std::string::npos || sscanf(text.c_str(), "%d %d %zu", &r.status, &echo, &whyLen) != 3) {
            r.why = "no result: " + text;
            return r;
        }
        r.echo = echo == 1;
        r.why = text.substr(nl + 1, whyLen);
        r.screen = text.substr(nl + 1 + whyLen);
        return r;
    }

    // The session to the named server on B, mapped by A's users file.
    RunResult Session()
    {
        hostkit::RunOptions ro;
        ro.uid = ro.gid = kUid;
        return a.Run({Program("vyc_client"), "HOSTB", "", "", "vycsrv", "hello"}, ro);
    }

    kit::HostPair pair;
    HubdHost &a = pair.a, &b = pair.b;
};

#define EXPECT_DIALOGUE(R, Status)                                                                   \
    do {                                                                                             \
        EXPECT_EQ((R).why, "") << (R).screen;                                                        \
        EXPECT_EQ((R).status, Status) << (R).screen;                                                 \
        EXPECT_TRUE((R).echo) << "echo left off\n" << (R).screen;                                    \
    } while (0)

TEST_F(TablerE2E, FilesWrittenUnderAPseudoTerminalAreUsedByTheRunningHubds)
{
    const std::string portB = "7321", addrB = pair.AddrB(), addrA = pair.AddrA();
    // 1. As root: B as a socket destination, a listening entry, alternative hosts.
    tb_run r = Tabler({"x", "add"}, {{"Entry type [q] :", "1"},
                                     {"Enter System Name [q] :", "HOSTB"},
                                     {"Enter type [q] :", "5"},
                                     {"alter default ? [y,(n),q] :", "y"},
                                     {"new device [q] :", "tcp"},
                                     {"enter type [q] :", ""},
                                     {"Is it a character mode entry ? [y,(n),q] :", "n"},
                                     {"port number : default 1203 :", portB.c_str()},
                                     {"host name :", addrB.c_str()},
                                     {"comment :", "B, by tabler"},
                                     {"commit entry [y,(n),q] :", "y"}});
    EXPECT_DIALOGUE(r, 0);
    r = Tabler({"x", "add"}, {{"Entry type [q] :", "2"},
                              {"Enter System Name [q] :", "ALSTN"},
                              {"Enter type [q] :", "5"},
                              {"alter default ? [y,(n),q] :", "y"},
                              {"new device [q] :", "tcp"},
                              {"enter type [q] :", ""},
                              {"Is it a character mode entry ? [y,(n),q] :", "n"},
                              {"Is it an KVL entry ? [y,(n),q] :", "n"},
                              {"port number : default 1203 :", "7322"},
                              {"host name :", addrA.c_str()},
                              {"comment :", ""},
                              {"commit entry [y,(n),q] :", "y"},
                              {"please start new listening entry with vyslisten utility.", nullptr}});
    EXPECT_DIALOGUE(r, 0);
    r = Tabler({"x", "add"}, {{"Entry type [q] :", "6"},
                              {"Enter System Name [q] :", "ALTB"},
                              {"return when done [q] :", "HOSTB"},
                              {"or return for none [q] :", ""},
                              {"return when done [q] :", ""},
                              {"comment :", ""},
                              {"commit entry [y,(n),q] :", "y"}});
    EXPECT_DIALOGUE(r, 0);

    // 2. List, edit a field, verify, delete.
    r = Tabler({"x", "list"}, {{"ALTB", nullptr},
                               {"enter systems to list (* - all systems) [q] :", "*"},
                               {"entry  1", nullptr}, {"\r\n:", ""},
                               {"entry  2", nullptr}, {"Host Name          : " + addrB, nullptr}, {"\r\n:", ""},
                               {"entry  3", nullptr}, {"\r\n:", ""},
                               {"entry  4", nullptr}, {"referenced D system: HOSTB", nullptr}, {"\r\n:", ""}});
    EXPECT_DIALOGUE(r, 0);
    r = Tabler({"x", "edit"}, {{"Enter a number [q] :", "2"},
                               {"System name [q] :", ""},
                               {"Entry_type (D-destination. *-listening) [q] :", ""},
                               {"Device [q] :", ""},
                               {"one char only[q] :", ""},
                               {"One char only [q] :", ""},
                               {"Port Number [q] :", ""},
                               {"Host Name [q] :", ""},
                               {"Network info [q] :", ""},
                               {"Comment [q] :", "B, edited"},
                               {"Comment            : B, edited", nullptr},
                               {"commit entry [y,(n),q] :", "y"}});
    EXPECT_DIALOGUE(r, 0);
    r = Tabler({"x", "verify"}, {{"-> checking transport system entry -- HOSTB", nullptr},
                                 {"-> checking U type system entry - ALTB", nullptr},
                                 {"Less than two alternative hosts found", nullptr},
                                 {"-> Checking for duplicate entries", nullptr}});
    EXPECT_DIALOGUE(r, 0);
    r = Tabler({"x", "delete"}, {{"Entry to delete [q] :", "4"},
                                 {"System name        : ALTB", nullptr},
                                 {"confirm [y,(n),q] :", "y"}});
    EXPECT_DIALOGUE(r, 0);
    EXPECT_EQ(a.ReadFile("/etc/ROUTE-FILE"),
              "HOSTA:S:\n#\n#\n"
              "HOSTB:D:\n\t:tcp:1 1:\n\t:" + portB + "/" + addrB + ":\n\t::\n#B, edited\n#\n"
              "ALSTN:*:\n\t:tcp:1 1:\n\t:7322/" + addrA + ":\n\t::\n#\n#\n");

    // 3. The users file: the user's record and a sub-record for B. The
    // password never shows, and echo comes back, also after "q".
    r = Tabler({"usersfile", "1"}, {{"Enter user id (or .groupid) [q] :", kUser}, {"commit entry [y,(n),q] :", "y"}});
    EXPECT_DIALOGUE(r, 0);
    r = Tabler({"usersfile", "3"}, {{"Enter a number [q] :", "1"},
                                    {"Destination system name [q] :", "HOSTB"},
                                    {"User id on destination system [q] :", kUser},
                                    {"password [q] :", kFirst},
                                    {"re-enter password [q] :", kFirst},
                                    {"commit entry [y,(n),q] :", "y"}});
    EXPECT_DIALOGUE(r, 0);
    EXPECT_EQ(r.screen.find(kFirst), std::string::npos) << r.screen;
    r = Tabler({"usersfile", "3"}, {{"Enter a number [q] :", "1"},
                                    {"Destination system name [q] :", "OTHER"},
                                    {"User id on destination system [q] :", "x"},
                                    {"password [q] :", "q"}});
    EXPECT_DIALOGUE(r, 1);
    r = Tabler({"usersfile", "3"}, {{"Enter a number [q] :", "1"},
                                    {"Destination system name [q] :", "OTHER"},
                                    {"User id on destination system [q] :", "x"},
                                    {"password [q] :", "\x03"}});
    EXPECT_DIALOGUE(r, -2);   // the interrupt ends it, the terminal echoes again
    std::string users = a.ReadFile("/etc/USERS-FILE");
    EXPECT_EQ(users.substr(0, 19), "tuser:\nHOSTB:tuser,") << users;
    EXPECT_EQ(users.find(kFirst), std::string::npos);

    // 4. A's running hubd uses both files: B's route and the mapping.
    RunResult s = Session();
    EXPECT_TRUE(s.Ok()) << s.Describe() << pair.Logs();
    EXPECT_NE(s.out.find("reply=echo:hello\n"), std::string::npos) << s.out;
    // The new listening entry: unknown to hubd by name, started with ALL.
    RunResult v = a.Run({"/usr/VYS/bin/vyslisten", "ALSTN"});
    EXPECT_EQ(v.ExitCode(), 1) << v.Describe();
    EXPECT_NE(v.err.find("START/STOP/STATUS LISTEN FAILED -\n" + kit::ErrorText(a, VYS_ENOTFOUND) + "\n"),
              std::string::npos)
        << v.Describe();
    EXPECT_TRUE(a.Run({"/usr/VYS/bin/vyslisten", "ALL"}).Ok());
    EXPECT_TRUE(a.WaitTcp(addrA, 7322)) << a.Events();

    // 5. B's password changes: the old mapping is refused; the user (not
    // root) changes their own with command "7", and the next session uses it.
    b.ExpectErrors({", 11015, "});
    ASSERT_TRUE(b.Run({"sh", "-c", std::string("echo '") + kUser + ":" + kSecond + "' | chpasswd"}).Ok());
    s = Session();
    EXPECT_FALSE(s.Ok()) << s.Describe();
    r = Tabler({"usersfile", "7"}, {{"you are logged on as tuser", nullptr},
                                    {"Enter a number [q] :", "1"},
                                    {"Changing password for user tuser to destination HOSTB.", nullptr},
                                    {"2. Delete password", "1"},
                                    {"password [q] :", kSecond},
                                    {"re-enter password [q] :", kSecond},
                                    {"replacing old password.", nullptr}},
               true);
    EXPECT_DIALOGUE(r, 0);
    EXPECT_EQ(r.screen.find(kSecond), std::string::npos) << r.screen;
    s = Session();
    EXPECT_TRUE(s.Ok()) << s.Describe() << pair.Logs();
    EXPECT_EQ(a.Run({"stat", "-c", "%u:%g %a", "/etc/USERS-FILE"}).out, "0:0 600\n");
    EXPECT_EQ(a.Run({"stat", "-c", "%U %a", "/usr/VYS/bin/tabler"}).out, "root 4755\n");
    // The user's other commands run with the user's rights.
    r = Tabler({"usersfile", "2"}, {{"cannot open /etc/USERS-FILE file for read.", nullptr}}, true);
    EXPECT_DIALOGUE(r, 0);
    EXPECT_EQ(pair.Logs().find(kFirst), std::string::npos);
    EXPECT_EQ(pair.Logs().find(kSecond), std::string::npos);
}

} // namespace
