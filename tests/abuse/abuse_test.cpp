// The abuse table: hostile callers and hostile queue messages against a
// live hubd in a test host. Each case checks hubd's refusal (the in-band
// diagnostic, or a drop where nobody is left to answer) and then that hubd
// still decodes and answers a well-formed caller; at the end a login still
// reaches its terminal server.
#include "../common/wire_bytes.h"
#include "kit.h"


#include "vys_ipc.h"

namespace kit {
namespace {

// The listening entry over the socket row, or over the TLI row (its TCP device).
std::string RouteAbuse(bool Tli)
{
    return std::string("HUBSYS:S:\n") + "LSTN:*:\n\t:" + (Tli ? "/dev/vys/tcp0:0 1" : "tcp:1 1") +
           ":\n\t:7401/127.0.0.1:\n\t::\n"
           "FAR:D:\n\t:tcp:1 1:\n\t:7402/127.0.0.2:\n\t::\n";
}

using vys_fixture::Header;

// Level 1 session connects: a terminal login to this host (termhost starts
// and sends the accept block), and one to a system the route file does not
// name (hubd decodes it, looks it up and refuses it with 11013).
std::string L1(const std::string &Sys, const std::string &Lineid)
{
    std::string d =
        std::string("\x11\x00\x00", 3) + Sys + "\xFE" "alice\xFE" + Lineid + "\xFE\xFE\xFE" "HUBSYS*a\xFF";
    return Header(0x8001, 0, 0, static_cast<unsigned>(d.size())) + d;
}
std::string Login(const std::string &Lineid) { return L1("HUBSYS", Lineid); }
std::string Unknown(const std::string &Lineid) { return L1("NOWHERE", Lineid); }

const std::string kAccept = "000000000000000e" + std::string(28, '0');   // the 22-byte accept block
const std::string kUnknown = "1086000000000000";     // 11013
const char kUnknownEvent[] = "VysProcessSessionMsg,Vys2GetIncomingSysInfo";
const std::string kTimedOut = "1081000000000000";    // 11020
const std::string kNotAllowed = "1093000000000000";  // 11066
const std::string kBadMsg = "1088000000000000";      // 11051 (also 11063)

// One caller of the listening entry: its steps, then a read.
ScAnswer Call(const Host &H, const std::vector<std::string> &Steps, int ReadMs = 5000)
{
    return ScCall(H, 7401, Steps, ReadMs);
}

std::string W(const std::string &Bytes) { return ScWrite(Bytes); }

class Abuse : public HubdTest {
protected:
    void SetUp() override
    {
        HubdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", RouteAbuse(Tli())), 0);
        AddUser("alice", 1501, false);
        // Every case ends with callers to an unknown system; hostile callers
        // that go or break the framing are refused with these.
        host.ExpectErrors({", 11013, ", ", 11100, PollChannel:VysRcvSessionMsg", ", 11051, PollChannel:VysRcvSessionMsg",
                           ", 11063, PollChannel:VysRcvSessionMsg", ", 11066, PollChannel:VysRcvSessionMsg",
                           // The logins' callers go while termhost's login waits.
                           ", 11100, Remote end disconnected"});
        ASSERT_TRUE(StartHubd({"-d", "2000"}));
        ASSERT_TRUE(host.WaitTcp("127.0.0.1", 7401)) << Events();
    }
    // hubd is alive and serves a well-formed caller: it decodes and answers it.
    void StillServes(const std::string &What)
    {
        int before = Count(Events(), kUnknownEvent);
        ScAnswer a = Call(host, {W(Unknown("ABUSE"))});
        EXPECT_EQ(a.hex, kUnknown) << What << "\n" << a.out;
        EXPECT_TRUE(WaitFileHas(host, kEventLog, kUnknownEvent, 3000)) << What;
        for (int i = 0; i < 300 && Count(Events(), kUnknownEvent) <= before; ++i) Pause(10);
        EXPECT_GT(Count(Events(), kUnknownEvent), before) << What;
        EXPECT_TRUE(hubd.Running()) << What;
    }
    // And a login still gets its terminal server's accept block.
    void LoginServed(const std::string &What)
    {
        ScAnswer a = Call(host, {W(Login("ABUSE-LOGIN"))}, 3000);
        EXPECT_EQ(a.hex.substr(0, kAccept.size()), kAccept) << What << "\n" << a.out;
    }
    virtual bool Tli() const { return false; }
};

// The callers' abuses against either row's listening endpoint.
class AbuseRows : public Abuse, public ::testing::WithParamInterface<bool> {
protected:
    bool Tli() const override { return GetParam(); }
};

TEST_P(AbuseRows, HostileCallersAreRefusedAndTheNextCallerIsServed)
{
    struct abuse {
        const char *What;
        std::vector<std::string> Steps;
        std::string Reply;   // the refusal; "" when nobody is left to answer
        std::string Event;   // in the event log afterwards
    };
    const std::vector<abuse> table = {
        {"truncated header, then the caller goes", {W(Header(0x8001, 0, 0, 20).substr(0, 3)), ScShut}, "",
         ", 11100, PollChannel:VysRcvSessionMsg"},
        {"truncated header, then silence", {W(Header(0x8001, 0, 0, 20).substr(0, 5))}, kTimedOut,
         "ZDX Connect timed out"},
        {"data length beyond the largest message", {W(Header(0x8001, 0, 0, 310) + std::string(310, 'x'))},
         kNotAllowed, ", 11066, PollChannel:VysRcvSessionMsg"},
        {"data length of 4 GiB", {W(Header(0x8001, 0, 0, 0xFFFFFFFFu))}, kNotAllowed,
         ", 11066, PollChannel:VysRcvSessionMsg"},
        {"qualifier length beyond the data", {W(Header(0x8001, 0, 200, 3) + std::string("\x11\x00\x00", 3))},
         kNotAllowed, ", 11066, PollChannel:VysRcvSessionMsg"},
        {"data shorter than class, flags and time-out", {W(Header(0x8001, 0, 0, 2) + std::string("\x11\x00", 2))},
         kBadMsg, ", 11063, PollChannel:VysRcvSessionMsg"},
        {"a text running past the data", {W(Header(0x8001, 0, 0, 9) + std::string("\x11\x00\x00" "HUBSYS", 9))},
         kBadMsg, ", 11051, PollChannel:VysRcvSessionMsg"},
        {"a caller that never sends", {}, kTimedOut, "ZDX Connect timed out"},
        {"a caller that sends one byte every second",
         {W("\x80"), ScPause(1000), W("\x01"), ScPause(1000), W(std::string(1, '\0')), ScPause(1000)}, kTimedOut,
         "ZDX Connect timed out"},
    };
    for (const abuse &c : table) {
        int before = Count(Events(), c.Event);
        ScAnswer a = Call(host, c.Steps, 6000);
        EXPECT_EQ(a.hex, c.Reply) << c.What << "\n" << a.out;
        EXPECT_EQ(a.end, "eof") << c.What << "\n" << a.out;
        EXPECT_TRUE(WaitFileHas(host, kEventLog, c.Event, 3000)) << c.What;
        EXPECT_GT(Count(Events(), c.Event), before) << c.What << "\n" << Events();
        StillServes(c.What);
    }
    LoginServed("after the hostile callers");
}

// Refusals decided before all the caller's input was read: each is read back
// as its code and then the end of the stream, never a reset, however the
// caller's bytes were still on their way.
TEST_P(AbuseRows, EarlyRefusalsArriveWholeAndEndInOrder)
{
    host.ExpectErrors(
        {"VysProcessSessionMsg,Invalid Session Connect Class", ", 11051, PollChannel:VysProcessSessionMsg failed"});
    // The message of a class-3 session: hubd decodes it and refuses the class.
    std::string d3 = std::string("\x13\x00\x00", 3) + "HUBSYS\xFE" "alice\xFE" "C3\xFE\xFE\xFE" "HUBSYS*a\xFF";
    const std::string class3 = Header(0x8001, 0, 0, static_cast<unsigned>(d3.size())) + d3;
    // What a caller may send behind its session connect: the first message of its session.
    const std::string behind = Header(0x1234, 0, 0, 4096) + std::string(4096, 'm');
    const std::string lots = ScFill(64 * 1024);
    struct early {
        const char *What;
        std::vector<std::string> Steps;
        std::string Reply;
        std::string Event;
    };
    const std::vector<early> table = {
        {"short data", {W(Header(0x8001, 0, 0, 2) + std::string("\x11\x00", 2))}, kBadMsg,
         ", 11063, PollChannel:VysRcvSessionMsg"},
        {"a data length over the limit", {W(Header(0x8001, 0, 0, 310) + std::string(310, 'x'))}, kNotAllowed,
         ", 11066, PollChannel:VysRcvSessionMsg"},
        {"an unknown class", {W(class3 + behind)}, kBadMsg, "VysProcessSessionMsg,Invalid Session Connect Class"},
        {"an unknown system", {W(Unknown("EARLY") + behind)}, kUnknown, kUnknownEvent},
        {"a caller that keeps sending",
         {W(Unknown("EAGER") + behind), lots, ScPause(100), lots, ScPause(100), lots, W(behind)}, kUnknown,
         kUnknownEvent},
    };
    for (const early &c : table) {
        for (int round = 0; round < 5; ++round) {
            int before = Count(Events(), c.Event);
            ScAnswer a = Call(host, c.Steps, 6000);
            EXPECT_EQ(a.hex, c.Reply) << c.What << " (round " << round << ")\n" << a.out;
            EXPECT_EQ(a.end, "eof") << c.What << " (round " << round << ")\n" << a.out;
            EXPECT_EQ(a.writeEnd, "") << c.What << " (round " << round << ")\n" << a.out;   // hubd took it all
            EXPECT_TRUE(WaitFileHas(host, kEventLog, c.Event, 3000)) << c.What;
            for (int i = 0; i < 300 && Count(Events(), c.Event) <= before; ++i) Pause(10);
            EXPECT_GT(Count(Events(), c.Event), before) << c.What << "\n" << Events();
        }
        StillServes(c.What);
    }
    LoginServed("after the early refusals");
}

TEST_P(AbuseRows, TenSessionConnectsInOneWriteAreAnsweredOnce)
{
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += Unknown("TEN-" + std::to_string(i));
    int before = Count(Events(), kUnknownEvent);
    ScAnswer a = Call(host, {W(ten)});
    EXPECT_EQ(a.hex, kUnknown) << a.out;   // one refusal, then the channel is closed
    EXPECT_EQ(a.end, "eof") << a.out;
    EXPECT_TRUE(WaitFileHas(host, kEventLog, kUnknownEvent, 3000));
    Pause(200);
    EXPECT_EQ(Count(Events(), kUnknownEvent), before + 1) << Events();
    StillServes("ten session connects in one write");
    LoginServed("ten session connects in one write");
}

INSTANTIATE_TEST_SUITE_P(Entry, AbuseRows, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &I) { return I.param ? "tli" : "socket"; });

TEST_F(Abuse, QueueMessagesOfTheWrongSizeOrVersionForEachType)
{
    host.ExpectErrors({", 11039, ProcessIpc", ", 11051, ProcessIpc", ", 11083, IPC "});
    // Each type: header only, one byte short of its layout, and another
    // version. Nothing may stop hubd, and a short or foreign system-name
    // request is not answered as if it were whole.
    for (int type = 0; type <= IPC_MAX_TYPE + 1; ++type) {
        const int layout = VysIpcLayoutSize(type);
        // Only the system-name request is waited for; the others are sent, and
        // the sender is gone before hubd could answer it.
        const std::string wait = type == IPC_SYSNAME_REQUEST ? "300" : "0";
        std::vector<std::vector<std::string>> sends = {
            {"-t", std::to_string(type), "-s", "16", "-w", wait},
            {"-t", std::to_string(type), "-V", "13", "-w", wait},
        };
        if (layout > 24) sends.push_back({"-t", std::to_string(type), "-s", std::to_string(layout - 1), "-w", wait});
        for (const std::vector<std::string> &s : sends) {
            IpcReply r = IpcRaw(host, s);
            EXPECT_NE(r.exit, 1) << "type " << type << ": " << r.err;
            if (type == IPC_SYSNAME_REQUEST) {
                EXPECT_NE(r.type, IPC_SYSNAME_RESPONSE) << "type " << type;
            }
            ASSERT_TRUE(hubd.Running()) << "type " << type << "\n" << Events();
        }
    }
    // The well-formed request is still answered, and so is a caller.
    IpcReply ok = IpcRaw(host, {"-t", "39"});
    EXPECT_EQ(ok.type, IPC_SYSNAME_RESPONSE) << ok.err;
    StillServes("queue messages of the wrong size or version");
    LoginServed("queue messages of the wrong size or version");
}

} // namespace
} // namespace kit
