// hubd's housekeeping in a test host, one run a second: a session owner that
// ends without a word is freed one run after it was found gone; a dead
// terminal-control process is reported only to a termhost hubd forked; the
// timer stops once no session is left.
#include "kit.h"
#include "../common/hub_registry.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_utils.h"

using namespace kit;

namespace {

// CLIENT ANNOUNCE of root for the destination FAR.
std::vector<std::string> Announce()
{
    return {"-t", "1", "-S", "20=FAR", "-S", "71=bob", "-b", "326=1", "-i", "332=-1", "-S", "344=root", "-S",
            "395=root"};
}

TEST_F(HubdTest, OwnerGoneWithoutAWordIsFreedOneRunLater)
{
    // Entry and exit traces show each run.
    ASSERT_TRUE(StartHubd({"-h", "1", "-t", "1"}));
    IpcReply a = IpcRaw(host, Announce());   // the sender ends at once
    ASSERT_EQ(a.type, IPC_CLIENT_ANNOUNCE_ACK) << a.err;
    const int sess = host.Sessions().rows.at(0).SessId;
    const std::string pending = ", " + std::to_string(a.pid) + ", Process death pending for sessid " +
                                std::to_string(sess);
    ASSERT_TRUE(host.WaitEvent(pending)) << Events();
    // The next run frees it, with text 60 in the session log under its id.
    ASSERT_TRUE(host.SessionsFreed(10000)) << host.Sessions().text;
    EXPECT_TRUE(WaitFileHas(host, kSessLog, MessageText(host, 60))) << host.SessLog();
    EXPECT_EQ(Count(Events(), pending), 1);
    // No session left: the runs stop.
    Pause(1500);
    const int runs = Count(hubd.Err(), "VysProcessHouseKeepingEvent");
    Pause(3000);
    EXPECT_EQ(Count(hubd.Err(), "VysProcessHouseKeepingEvent"), runs) << "the timer went on without sessions";
    // A new session switches it on again.
    IpcReply b = IpcRaw(host, Announce());
    ASSERT_EQ(b.type, IPC_CLIENT_ANNOUNCE_ACK);
    EXPECT_TRUE(host.WaitEvent(", " + std::to_string(b.pid) + ", Process death pending for sessid "));
}

// The owner of a session registered with REGISTER LINEID (no termhost of
// hubd's) outlives the program that controlled its terminal: the death is
// logged, and the owner gets no signal.
TEST_F(HubdTest, TerminalControlDeathSignalsOnlyHubdsTermhost)
{
    ASSERT_TRUE(StartHubd({"-h", "1"}));
    std::string out = CallText(
        host,
        [] {
            static volatile sig_atomic_t got = 0;
            signal(SIGUSR1, [](int) { got = 1; });
            using namespace vys_fixture;
            const int sess = RegisterLineid("UNET-9-tc");
            if (sess < 0) return std::string("no line id");
            const pid_t c = RegisterDyingTermCtl(sess);
            if (c < 0) return std::string("no terminal control");
            // Some runs of housekeeping go by.
            for (int i = 0; i < 40 && !got; ++i) usleep(100000);
            return std::to_string(c) + (got ? " signalled" : " quiet");
        },
        30000);
    int c = atoi(out.c_str());
    ASSERT_GT(c, 1) << out;
    EXPECT_NE(out.find(" quiet"), std::string::npos) << out;
    const std::string died = "VysProcessHouseKeepingEvent:Terminal control process died, pid = " + std::to_string(c);
    EXPECT_TRUE(host.WaitEvent(died)) << Events();
    EXPECT_EQ(Count(Events(), died), 1) << "reported once\n" << Events();
    EXPECT_EQ(Events().find("kill to SERV failed"), std::string::npos);
}

} // namespace
