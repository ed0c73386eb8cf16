// hubd under attack, in a test host: requests that name another process,
// a flood of the queue, names planted in the rendezvous directory, a
// restart after hubd was killed, and password probing from the network.
// After each, hubd still serves a good session.
#include "../common/wire_bytes.h"
#include "kit.h"

#include <chrono>
#include <cstdio>
#include <sys/msg.h>

#include "vys_codes.h"
#include "vys_ipc.h"

namespace kit {
namespace {

const std::string kRouteAttack = "HUBSYS:S:\n"
                                 "LSTN:*:\n\t:tcp:1 1:\n\t:7601/127.0.0.1:\n\t::\n"
                                 "FAR:D:\n\t:tcp:1 1:\n\t:7602/127.0.0.2:\n\t::\n"
                                 "DB1:L:\n\t:/db/one:\n\t:/quan:\n\t:-:\n";

using vys_fixture::Header;

// Level 1 session connect of a terminal session to System for Userid.
std::string L1(const std::string &System, const std::string &Userid, const std::string &Lineid)
{
    std::string d = std::string("\x11\x00\x00", 3) + System + "\xFE" + Userid + "\xFE" + Lineid + "\xFE\xFE\xFE" +
                    "HUBSYS*a\xFF";
    return Header(0x8001, 0, 0, static_cast<unsigned>(d.size())) + d;
}
// Level 0 (clear-text password in the second text) of a terminal session.
std::string L0(const std::string &System, const std::string &Userid, const std::string &Lineid)
{
    std::string d = std::string("\x11\x00\x00", 3) + System + "\xFE" + Userid + "\xFE\xFE" "HUBSYS*a\xFE" + Lineid +
                    "\xFE";
    return Header(0x8001, 0, 0, static_cast<unsigned>(d.size())) + d;
}

const std::string kUnknownSys = "1086000000000000";   // 11013
const std::string kUserCheck = "1087000000000000";    // the refusal of a failed user check
const std::string kAccept = "000000000000000e" + std::string(28, '0');

double Since(std::chrono::steady_clock::time_point T0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

class Attack : public HubdTest {
protected:
    void SetUp() override
    {
        HubdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", kRouteAttack), 0);
        AddUser("alice", 1601, false);
        host.ExpectErrors({", 11013, ", ", 11100, PollChannel:VysRcvSessionMsg", ", 11100, Remote end disconnected"});
    }
    ::testing::AssertionResult Up(const std::vector<std::string> &Args = {"-d", "3000"})
    {
        ::testing::AssertionResult r = StartHubd(Args);
        if (!r) return r;
        if (!host.WaitTcp("127.0.0.1", 7601)) return ::testing::AssertionFailure() << "not listening\n" << Events();
        return ::testing::AssertionSuccess();
    }
    // A caller is decoded and answered (refused for its unknown system).
    bool CallerServed(int ReadMs = 5000)
    {
        ScAnswer a = ScCall(host, 7601, {ScWrite(L1("NOWHERE", "alice", "YTR-x-1"))}, ReadMs);
        return a.hex == kUnknownSys;
    }
    // A queue request of another process is answered.
    bool RequestServed(int WaitMs = 5000)
    {
        return IpcRaw(host, {"-t", "39", "-w", std::to_string(WaitMs)}).type == IPC_SYSNAME_RESPONSE;
    }
    // A good session: a login reaches its terminal server (termhost sends the accept block).
    void GoodSession(const std::string &What)
    {
        ScAnswer a = ScCall(host, 7601, {ScWrite(L1("HUBSYS", "alice", "YTR-good-1"))}, 3000);
        EXPECT_EQ(a.hex.substr(0, kAccept.size()), kAccept) << What << "\n" << a.out << "\n" << Events();
        EXPECT_TRUE(RequestServed()) << What << "\n" << Events();
        EXPECT_TRUE(hubd.Running()) << What;
    }
};

// ---- Floods ---------------------------------------------------------------------------

struct flood_case {
    const char *What;
    std::vector<std::string> Args;   // ipcflood's
    bool QueueServedDuring;          // a queue request of another process is answered while it lasts
};

// A flood of well-formed requests whose senders stay and never read their
// replies. While it lasts, callers are accepted and served (and, for the
// flood of the size seen, other queue requests too); after it, hubd serves
// normally at once, and its event log holds a handful of summary lines.
// With senders that send as fast as they can, the queue stays full and
// the kernel lets other senders in only now and then: their requests may
// wait until the flood ends.
TEST_F(Attack, AFloodOfUnreadRepliesIsSurvived)
{
    ASSERT_TRUE(Up());
    const std::vector<flood_case> table = {
        {"27000 requests in 5 s from four processes", {"-n", "27000", "-d", "5000", "-p", "4", "-e"}, true},
        {"as many as four processes can send in 5 s", {"-n", "100000000", "-d", "5000", "-p", "4"}, false},
    };
    for (const flood_case &c : table) {
        std::vector<std::string> argv = {Built("tests/tools/ipcflood")};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        argv.insert(argv.end(), {"-H", "60000"});
        std::string err;
        size_t lines = static_cast<size_t>(Count(Events(), "\nHD>"));
        Proc flood = host.Spawn(argv, {}, &err);
        ASSERT_TRUE(flood.Valid()) << err;
        Pause(1500);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(CallerServed(10000)) << c.What;
        double caller = Since(t0);
        t0 = std::chrono::steady_clock::now();
        bool served = RequestServed(15000);
        double request = Since(t0);
        EXPECT_TRUE(served) << c.What;
        ASSERT_TRUE(flood.WaitOutput("sent=", 30000)) << flood.Out();
        // After it: normal service, measured from the flood's last request.
        auto end = std::chrono::steady_clock::now();
        double recovered = -1;
        for (int i = 0; i < 120; ++i) {
            if (RequestServed(500) && CallerServed(1000)) {
                recovered = Since(end);
                break;
            }
        }
        std::string out = flood.Out();
        out.erase(out.find_last_not_of('\n') + 1);
        size_t written = static_cast<size_t>(Count(Events(), "\nHD>")) - lines;
        printf("%s: %s; during it a caller was served in %.2f s, a queue request in %.2f s; normal service "
               "%.2f s after it; %zu event lines\n",
               c.What, out.c_str(), caller, request, recovered, written);
        if (c.QueueServedDuring) {
            EXPECT_LT(request, 10) << c.What;   // generous: it waits behind the flood, not for its end
        }
        EXPECT_GE(recovered, 0) << c.What << ": no normal service after the flood";
        EXPECT_LT(recovered, 30) << c.What;   // generous: the target (5 s) is measured, not held to here
        EXPECT_LT(written, 100u) << c.What << "\n" << Events();
        flood.Kill(SIGKILL);
        flood.Wait(5000);
        GoodSession(c.What);
    }
}

} // namespace
} // namespace kit
