// rewire as hubd starts it: a raw caller (scraw) names HOSTC, which this
// host knows only as a destination; a scripted listener stands in C's place
// and records the onward session connect and the messages relayed. And
// rewire on its own, started with a socket pair for the caller: its
// environment errors and exit codes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kit.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_sconnect.h"
#include "vys_session.h"
#include "vys_wire.h"

namespace {

using hostkit::Proc;
using kit::HexOf;
using kit::Peer;
using kit::Script;

constexpr int kPort = 7721;    // the relay host listens here
constexpr int kCPort = 7722;   // C's stand-in
const char kRoute[] = "HOSTB:S:\n"
                      "LSTN:*:\n\t:tcp:1 1:\n\t:7721/127.0.0.1:\n\t::\n"
                      "HOSTC:D:\n\t:tcp:1 1:\n\t:7722/127.0.0.2:\n\t::\n";

// The caller's session connect.
vys_sconnect Caller()
{
    vys_sconnect s{};
    strcpy(s.System, "HOSTC");
    strcpy(s.Userid, "alice,+scrambled");
    strcpy(s.Lineid, "UPROC-7-99");
    strcpy(s.Account, "acc");
    strcpy(s.ServerName, "srv");
    strcpy(s.ClientId, "HOSTA*alice");
    s.Protocol = 1;
    s.Class = 2;
    s.Timeout = 2;
    return s;
}

std::string Encode(const vys_sconnect &S)
{
    uint8_t buf[VYS_SC_MSG_MAX];
    int len = 0;
    EXPECT_EQ(VysScEncode(&S, buf, sizeof buf, &len), VYS_OK);
    return std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
}

std::string AcceptBlock()
{
    uchar b[VYS_ACCEPT_LEN];
    VysBuildAcceptBlock(b);
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

// One message: header, qualifier and data.
std::string Message(int Function, int Reference, const std::string &Qual, const std::string &Data)
{
    uint8_t h[VYS_HDR_LEN];
    VysPutHdr(h, vys_hdr{static_cast<uint16_t>(Function), static_cast<uint8_t>(Reference),
                         static_cast<uint8_t>(Qual.size()), static_cast<uint32_t>(Data.size())});
    return std::string(reinterpret_cast<char *>(h), sizeof h) + Qual + Data;
}

std::string Pattern(size_t N, int Seed)
{
    std::string s(N, '\0');
    for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(Seed)) & 0xFF);
    return s;
}

// The 8-byte refusal of Code as it comes in band over a socket.
std::string Refusal(int Code) { return HexOf(Message(VysSetError(Code), 0, "", "")); }

class RewireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        host = kit::HubdHost::Start("relayhost", kit::HubdOptions(kRoute));
        ASSERT_TRUE(host.Ok()) << host.Error();
        host.ExpectErrors({", 11100, Rewire terminated"});
    }

    // hubd with Env added to its environment.
    ::testing::AssertionResult StartHubd(const std::vector<std::string> &Env = {})
    {
        hostkit::RunOptions ro;
        ro.env = Env;
        std::string err;
        host.hubd = host.Spawn({kit::kHubd, "-f"}, ro, &err);
        if (!host.hubd.Valid()) return ::testing::AssertionFailure() << err;
        if (!kit::WaitQueue(host, true)) return ::testing::AssertionFailure() << "no queue: " << host.hubd.Err();
        if (!host.WaitListening()) return ::testing::AssertionFailure() << "not listening: " << host.Events();
        return ::testing::AssertionSuccess();
    }

    // The onward session connect C's stand-in got for a caller's S (the
    // stand-in accepts and then closes), and what the caller read.
    struct Onward {
        bool came = false;
        vys_sconnect sc{};
        int reference = -1;
        int flagsByte = -1;
        kit::ScAnswer caller;
    };
    Onward Relay(const vys_sconnect &S)
    {
        Onward o;
        Peer c = Peer::Listen(host, "127.0.0.2", kCPort, Script().Message().Send(AcceptBlock()).Close());
        EXPECT_TRUE(c.Valid()) << c.Error();
        o.caller = kit::ScCall(host, kPort, {kit::ScWrite(Encode(S))}, 3000);
        // A refused caller was never relayed: the stand-in waits for nobody.
        if (o.caller.hex.rfind(HexOf(AcceptBlock()), 0) != 0) c.Proc().Kill(SIGKILL);
        c.Proc().Wait(10000);
        const std::string got = c.Received();
        if (got.size() >= VYS_HDR_LEN) {
            const vys_hdr h = VysGetHdr(reinterpret_cast<const uint8_t *>(got.data()));
            o.reference = h.Reference;
            o.came = h.Function == VYS_CONNECT_REQUEST && got.size() == VYS_HDR_LEN + h.DataLength &&
                     VysScDecode(reinterpret_cast<const uint8_t *>(got.data()) + VYS_HDR_LEN,
                                 static_cast<int>(h.DataLength), h.Reference, &o.sc) == VYS_OK;
            if (got.size() > VYS_HDR_LEN + 1) o.flagsByte = static_cast<unsigned char>(got[VYS_HDR_LEN + 1]);
        }
        return o;
    }

    bool NoRewire()
    {
        for (int i = 0; i < 100; ++i) {
            if (host.Run({"sh", "-c", "pgrep -x rewire >/dev/null"}).ExitCode() == 1) return true;
            kit::Pause(50);
        }
        return false;
    }

    kit::HubdHost host;
};

TEST_F(RewireTest, OnwardSessionConnect)
{
    host.ExpectErrors({", 11002, "});
    ASSERT_TRUE(StartHubd());
    struct Case {
        const char *what;
        int hop;             // the caller's hop count
        int flags;           // the caller's connect flags
        int cls;
        const char *userid;
        const char *account;
        int onwardHop;       // -1: refused with 11002
        int onwardFlags;     // as the onward message carries them
    };
    const Case cases[] = {
        {"first hop", 0, 0, 2, "alice,+scrambled", "acc", 4, 0},
        {"relayed before", 4, 0, 2, "alice,+scrambled", "acc", 3, 0},
        {"last hop", 2, 0, 2, "alice,+scrambled", "acc", 1, 0},
        {"no hop left", 1, 0, 2, "alice,+scrambled", "acc", -1, 0},
        // The account goes on as scrambled; no session layer is offered onward.
        {"flags", 0, SERVER_NOSTART | VYS_CF_ACCOUNTPW | VYS_CF_SESSLAYER, 2, "alice,+scrambled", "acc,+x", 4,
         SERVER_NOSTART},
        {"terminal", 0, 0, 1, "alice,+scrambled", "", 4, 0},
        // A scrambled form with a blank or '%' reaches C as it left A.
        {"blank", 0, 0, 2, "alice,+a b", "acc", 4, 0},
        {"percent", 0, 0, 2, "alice,+50%", "acc", 4, 0},
        {"escape look-alike", 0, 0, 2, "alice,+%20 %25", "a c", 4, 0},
    };
    for (const Case &c : cases) {
        vys_sconnect s = Caller();
        s.Reference = static_cast<unsigned char>(c.hop);
        s.Flags = c.flags;
        s.Class = static_cast<unsigned char>(c.cls);
        strcpy(s.Userid, c.userid);
        strcpy(s.Account, c.account);
        if (c.cls == 1) s.ServerName[0] = '\0';
        Onward o = Relay(s);
        if (c.onwardHop < 0) {
            EXPECT_FALSE(o.came) << c.what;
            EXPECT_EQ(o.caller.hex, Refusal(VYS_EHOPLIMIT)) << c.what << o.caller.out;
            continue;
        }
        ASSERT_TRUE(o.came) << c.what << host.Events();
        EXPECT_EQ(o.reference, c.onwardHop) << c.what;
        EXPECT_EQ(o.flagsByte, c.onwardFlags) << c.what;
        EXPECT_EQ(o.sc.Class, c.cls) << c.what;
        EXPECT_EQ(o.sc.Protocol, 1) << c.what;
        EXPECT_STREQ(o.sc.System, "") << c.what;   // C itself
        EXPECT_STREQ(o.sc.Userid, c.userid) << c.what;
        EXPECT_STREQ(o.sc.Account, c.account) << c.what;
        EXPECT_STREQ(o.sc.ServerName, s.ServerName) << c.what;
        EXPECT_STREQ(o.sc.Lineid, "UPROC-7-99") << c.what;
        EXPECT_STREQ(o.sc.ClientId, "HOSTA*alice") << c.what;
        EXPECT_EQ(o.sc.Timeout, 2) << c.what;
        // The caller got the accept block.
        EXPECT_EQ(o.caller.hex, HexOf(AcceptBlock())) << c.what << o.caller.out;
    }
    EXPECT_TRUE(NoRewire());
    EXPECT_TRUE(host.SessionsFreed()) << host.Events();
    // Nothing of a password reaches the event log.
    EXPECT_EQ(host.Events().find("scrambled"), std::string::npos) << host.Events();
}

TEST_F(RewireTest, HopLimitOfHubd)
{
    ASSERT_TRUE(StartHubd({"JX_HOP_LIMIT=7"}));
    Onward o = Relay(Caller());
    ASSERT_TRUE(o.came) << host.Events();
    EXPECT_EQ(o.reference, 7);
}

// Messages of any size pass whole both ways; the relay ends when either
// side goes, and disconnects only the onward side.
TEST_F(RewireTest, MessagesBothWaysAndTheEnd)
{
    ASSERT_TRUE(StartHubd());
    const std::string big = Message(0xC060, 1, "qual", Pattern(60000, 1));    // above the relay's first buffer
    const std::string small = Message(0xC060, 2, "", "small");
    const std::string bigger = Message(0x1234, 9, std::string(255, 'q'), Pattern(62000, 2));
    const std::string reply = Message(0xC060, 2, "", Pattern(50000, 3));
    // The caller goes first.
    Peer c = Peer::Listen(host, "127.0.0.2", kCPort,
                          Script().Message().Send(AcceptBlock()).Message().Message().Message().Send(reply).Eof());
    ASSERT_TRUE(c.Valid()) << c.Error();
    kit::ScAnswer a =
        kit::ScCall(host, kPort,
                    {kit::ScWrite(Encode(Caller())), kit::ScPause(300), kit::ScWrite(big), kit::ScWrite(small),
                     kit::ScWrite(bigger)},
                    3000);
    EXPECT_TRUE(c.Done()) << c.Transcript() << a.out.substr(0, 300) << host.Events();
    const std::string got = c.Received();
    ASSERT_GT(got.size(), VYS_HDR_LEN);
    const size_t sc = VYS_HDR_LEN + VysGetHdr(reinterpret_cast<const uint8_t *>(got.data())).DataLength;
    EXPECT_TRUE(got.substr(sc) == big + small + bigger) << got.size() - sc << " bytes relayed";
    EXPECT_EQ(a.hex, HexOf(AcceptBlock() + reply)) << a.out.substr(0, 200);
    EXPECT_TRUE(host.WaitEvent("11100, Rewire terminated"));
    EXPECT_TRUE(NoRewire());

    // The onward side goes first: the caller's end closes too.
    Peer c2 = Peer::Listen(host, "127.0.0.2", kCPort, Script().Message().Send(AcceptBlock()).Message().Close());
    ASSERT_TRUE(c2.Valid()) << c2.Error();
    a = kit::ScCall(host, kPort, {kit::ScWrite(Encode(Caller())), kit::ScPause(300), kit::ScWrite(small)}, 8000);
    EXPECT_TRUE(c2.Done()) << c2.Transcript();
    EXPECT_EQ(a.hex, HexOf(AcceptBlock()));
    EXPECT_EQ(a.end, "eof");
    EXPECT_TRUE(NoRewire());
    EXPECT_EQ(kit::Count(host.Events(), "Rewire terminated"), 2) << host.Events();
    EXPECT_TRUE(host.SessionsFreed()) << host.Events();
}

// rewire started by hand with one end of a socket pair as the caller's
// endpoint: each environment error, its event and its exit status.
TEST(RewireAlone, EnvironmentErrorsAndExitCodes)
{
    if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
    hostkit::Host h = hostkit::Host::Start("rwalone");
    ASSERT_TRUE(h.Ok()) << h.Error();
    const std::string good = "1 2 16 2 HOSTC alice,+x UPROC-1-2 acc srv HOSTA*alice ";
    struct Case {
        const char *what;
        const char *in;    // null: unset; "fd" the caller's endpoint
        std::string out;   // "-": unset
        int code;          // rewire's result
        const char *event;
        bool refused;      // the caller is refused with the code
    };
    const Case cases[] = {
        {"no environment", nullptr, "-", VYS_ENOENV, "Rewire no environment", false},
        {"no JX_REWIREIN", nullptr, good + "0", VYS_ENOENV, "Rewire no environment", false},
        {"no JX_REWIREOUT", "fd", "-", VYS_ENOENV, "Rewire no environment", false},
        {"endpoint text", "5 1", good + "0", VYS_EBADMSG, "Rewire RWSynchronise failed", false},
        {"ten items", "fd", "1 2 16 2 HOSTC alice UPROC-1-2 acc srv 0", VYS_EBADMSG, "Rewire Onwardconnect failed",
         true},
        {"three blanks", "fd", "1 2 16 2   alice UPROC-1-2 acc srv HOSTA*alice 0", VYS_EBADMSG,
         "Rewire Onwardconnect failed", true},
        {"bad escape", "fd", "1 2 16 2 HOSTC alice%2 UPROC-1-2 acc srv HOSTA*alice 0", VYS_EBADMSG,
         "Rewire Onwardconnect failed", true},
        {"hop count", "fd", good + "x", VYS_EBADMSG, "Rewire Onwardconnect failed", true},
        {"no hop left", "fd", good + "1", VYS_EHOPLIMIT, "Rewire Hop count exceeded", true},
        {"no hubd", "fd", good + "0", VYS_ENOHUBD, "Rewire Onwardconnect failed", true},
    };
    // All cases in one child inside the host.
    EXPECT_TRUE(kit::InHost(h, [&] {
        for (const Case &c : cases) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            unlink("/tmp/rw.log");
            pid_t pid = fork();
            if (pid == 0) {
                dup2(sv[1], 5);
                close(sv[0]);
                close(sv[1]);
                std::vector<std::string> env = {"JX_EVENTLOG=/tmp/rw.log", "HUBDQ=4242", "JXROOT=/usr/VYS"};
                if (c.in != nullptr)
                    env.push_back(std::string("JX_REWIREIN=") + (strcmp(c.in, "fd") == 0 ? "5 1 1 4096 2" : c.in));
                if (c.out != "-") env.push_back("JX_REWIREOUT=" + c.out);
                std::vector<char *> envp;
                for (std::string &e : env) envp.push_back(e.data());
                envp.push_back(nullptr);
                char *argv[] = {const_cast<char *>("rewire"), const_cast<char *>("UPROC-1-2"),
                                const_cast<char *>("HOSTC"), const_cast<char *>("alice"), nullptr};
                execve("/usr/VYS/bin/rewire", argv, envp.data());
                _exit(127);
            }
            close(sv[1]);
            // The refusal, then this side goes, as a caller does.
            std::string answer;
            char buf[64];
            ssize_t n;
            while (answer.size() < VYS_HDR_LEN && (n = read(sv[0], buf, sizeof buf)) > 0)
                answer.append(buf, static_cast<size_t>(n));
            close(sv[0]);
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            ASSERT_TRUE(WIFEXITED(st)) << c.what;
            EXPECT_EQ(WEXITSTATUS(st), c.code & 0xFF) << c.what;
            EXPECT_EQ(HexOf(answer), c.refused ? Refusal(c.code) : "") << c.what;
            const std::string log = kit::Slurp("/tmp/rw.log");
            EXPECT_NE(log.find("RW>"), std::string::npos) << c.what << log;
            EXPECT_NE(log.find(", " + std::to_string(c.code) + ", " + c.event), std::string::npos) << c.what << log;
            EXPECT_EQ(log.find("+x"), std::string::npos) << c.what << log;
        }
    }));
}

} // namespace
