// The client and server queues against hubd's own data structures: order,
// matching rules, time-outs, rejects, dead servers, and the replies on a
// private System V queue.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hub_serv.h"
#include "vys_codes.h"
#include "vys_event.h"

namespace {

// The lines logged during the current test. They sit outside the fixture because the hook takes a
// plain function, which has no fixture object to store into.
std::vector<std::string> Events;
void Catch(const char *Line) { Events.emplace_back(Line); }

// Looks for Part anywhere in the lines caught since SetUp. A line from an earlier step of the same
// test also counts, so tests look for text that one step alone should log.
bool HasEvent(const std::string &Part)
{
    for (auto &e : Events)
        if (e.find(Part) != std::string::npos) return true;
    return false;
}

// The queues, timers, session table and message queue id are globals of hubd, so the fixture
// brings them to a known state before a test and empties them afterwards. A test may therefore
// leave entries queued, but must free those it has taken off a list.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Events.clear();
        VysEventHook(Catch);
        signal(SIGALRM, SIG_IGN);   // the timer queue arms alarms
        VysSetLogOpenRetry(1, 0);
        // The process id in the name keeps test processes running side by side from sharing a
        // session log.
        snprintf(VysSessionLogFile, sizeof VysSessionLogFile, "/tmp/hubdserv_sess_%d", static_cast<int>(getpid()));
        // IPC_PRIVATE makes a new queue, so replies cannot mix with those of a hubd running on the
        // same machine.
        VysIpcQid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(VysIpcQid, 0);
        // Oldest first is the starting point. The order test changes it, so it has to be set again
        // for each test.
        VysClientQ.Fifo = VysServerQ.Fifo = 1;
        HubResetResources();
    }
    void TearDown() override
    {
        // Queued entries go first, with the handovers after them. The loop that follows then
        // removes whatever timers are still armed, so none can fire into the next test.
        HubResetQueues();
        HubResetHandovers();
        while (TQHead != nullptr) HubTDeQueue(TQHead);
        alarm(0);
        // A System V queue outlives its process, so without this each test would leave one behind
        // in the kernel.
        msgctl(VysIpcQid, IPC_RMID, nullptr);
        VysIpcQid = -1;
        VysEventHook(nullptr);
        HubResetResources();
        unlink(VysSessionLogFile);
    }

    // A waiting client, queued as a session connect would queue it.
    service_request *Client(const char *Server, const char *User = "joe", const char *Account = "",
                            int Protocol = 1, const char *System = "", const char *Kind = "*", int Timeout = 5)
    {
        // The defaults describe a plain Unix client. Server also goes into the line id as "L-"
        // plus the name, which the dump test looks for.
        session_connect sc{};
        snprintf(sc.System, sizeof sc.System, "%s", System);
        snprintf(sc.Userid, sizeof sc.Userid, "%s", User);
        snprintf(sc.Account, sizeof sc.Account, "%s", Account);
        snprintf(sc.ServerName, sizeof sc.ServerName, "%s", Server);
        snprintf(sc.Lineid, sizeof sc.Lineid, "L-%s", Server);
        sc.SystemType[0] = Kind[0];
        sc.Protocol = static_cast<unsigned char>(Protocol);
        sc.Timeout = Timeout;
        conn_blk cb{};
        // The -1 values stand for no connection and no session entry. Tests that check what is
        // freed build their own conn_blk with a real entry.
        cb.FileDesc = -1;
        cb.ResourceNumber = -1;
        service_request *e = nullptr;
        // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a
        // value. If queueing fails, e stays null.
        EXPECT_EQ(VysQueueClient(&cb, &sc, -1, 0, &e), VYS_OK);
        return e;
    }

    // Builds the message a server sends to announce itself. Timeout counts minutes unless Flags
    // has IPC_SRV_SECONDS, so the default 5 means 300 seconds.
    ipc_server_msg Announce(const char *Server, const char *User = "joe", const char *Account = "", int Flags = 0,
                            const char *Db = "", int Timeout = 5)
    {
        ipc_server_msg a{};
        a.MsgType = IPC_SERVER_ANNOUNCE;
        // Replies are addressed to this key, which is how Next finds them. It also names the
        // server process, so a live pid keeps the entry from being dropped as dead.
        a.ReturnKey = getpid();
        a.Timeout = Timeout;
        a.Flags = Flags;
        snprintf(a.DBaseName, sizeof a.DBaseName, "%s", Db);
        snprintf(a.Userid, sizeof a.Userid, "%s", User);
        snprintf(a.Account, sizeof a.Account, "%s", Account);
        snprintf(a.ServerName, sizeof a.ServerName, "%s", Server);
        return a;
    }

    // Builds a session connect without queueing it, for matching against waiting servers or for
    // queueing with a conn_blk of the test's own.
    session_connect Connect(const char *Server, const char *User = "joe", const char *Account = "",
                            int Protocol = 1, const char *System = "", const char *Kind = "*")
    {
        session_connect sc{};
        snprintf(sc.System, sizeof sc.System, "%s", System);
        snprintf(sc.Userid, sizeof sc.Userid, "%s", User);
        snprintf(sc.Account, sizeof sc.Account, "%s", Account);
        snprintf(sc.ServerName, sizeof sc.ServerName, "%s", Server);
        sc.SystemType[0] = Kind[0];
        sc.Protocol = static_cast<unsigned char>(Protocol);
        sc.Timeout = 1;
        return sc;
    }

    // The next message for this process on the private queue, or type -1.
    ipc_msgs Next()
    {
        ipc_msgs m{};
        m.Hdr.MsgType = -1;
        // The size leaves out the leading long, as msgrcv requires. IPC_NOWAIT makes a reply that
        // was not sent show up as type -1 instead of hanging the test.
        if (msgrcv(VysIpcQid, &m, sizeof m - sizeof(long), getpid(), IPC_NOWAIT) < 0) m.Hdr.MsgType = -1;
        return m;
    }

    static int Count(const queue_head &Q)
    {
        int n = 0;
        // The limit of 100 ends the walk if a damaged list runs in a circle. The count is then
        // wrong and the test fails instead of looping.
        for (service_request *e = Q.First; e && n < 100; e = e->Next) ++n;
        return n;
    }
};

TEST_F(QueueTest, FifoServesOldestFirstLifoNewestFirst)
{
    for (int fifo : {1, 0}) {
        VysClientQ.Fifo = fifo;
        service_request *first = Client("srv");
        service_request *second = Client("srv");
        ipc_server_msg a = Announce("srv");
        service_request *got = nullptr;
        // A match takes the client off the list, clears its timer and hands it to the caller, who
        // must free it. Two clients were queued, so one is left.
        ASSERT_EQ(VysMatchClient(&a, &got), 0);
        EXPECT_EQ(got, fifo ? first : second) << "fifo " << fifo;
        EXPECT_EQ(got->Timer, nullptr);
        EXPECT_EQ(Count(VysClientList), 1);
        free(got);
        // Drops the client that was not matched, which would otherwise still be waiting in the
        // second round.
        HubResetQueues();
    }
}

TEST_F(QueueTest, DequeueTwiceLeavesTheListIntact)
{
    service_request *a = Client("a"), *b = Client("b"), *c = Client("c");
    VysDeQueue(&VysClientList, b);
    // b has left the list, but its neighbours a and c are still there. A second removal that
    // trusted b's old links could damage them, so both directions and both ends are checked.
    VysDeQueue(&VysClientList, b);
    ASSERT_EQ(VysClientList.First, a);
    EXPECT_EQ(a->Next, c);
    EXPECT_EQ(c->Prev, a);
    EXPECT_EQ(VysClientList.Last, c);
    VysDeQueue(&VysClientList, a);
    VysDeQueue(&VysClientList, c);
    // The same again with the list already empty: First and Last must stay null.
    VysDeQueue(&VysClientList, a);
    EXPECT_EQ(VysClientList.First, nullptr);
    EXPECT_EQ(VysClientList.Last, nullptr);
    // Removing an entry from the list does not free it. The timer has to be stopped before the
    // free, or it would be left pointing at released memory.
    StopTimer(b->Timer);
    free(b);
    for (service_request *e : {a, c}) {
        StopTimer(e->Timer);
        free(e);
    }
}

// One pairing: what the client asks for, then what the server announces, then whether they fit.
// Name appears in the failure message.
struct MatchCase {
    const char *Name;
    const char *ClientServer, *ClientUser, *ClientAccount;
    int Protocol;
    const char *ClientSystem, *Kind;
    const char *SrvServer, *SrvUser, *SrvAccount;
    int Flags;
    const char *SrvDb;
    bool Match;
};

TEST_F(QueueTest, MatchRules)
{
    // In the rows with a path, "/usr/bin/file,opt" is reduced to "file". The announced "filex"
    // begins with that and fits, while "fil" is too short. The flags belong to the server's
    // announcement: 2 ignores case in the account, 4 in the user and 8 in the server name.
    const MatchCase cases[] = {
        {"exact", "srv", "joe", "acc", 1, "", "*", "srv", "joe", "acc", 0, "", true},
        {"path dropped, prefix before comma", "/usr/bin/file,opt", "joe", "", 1, "", "*", "filex", "joe", "", 0,
         "", true},
        {"comma part is no prefix", "/usr/bin/file,opt", "joe", "", 1, "", "*", "fil", "joe", "", 0, "", false},
        {"password part of user dropped", "srv", "joe,secret", "", 1, "", "*", "srv", "joe", "", 0, "", true},
        {"user differs", "srv", "ann", "", 1, "", "*", "srv", "joe", "", 0, "", false},
        {"user case ignored with flag 4", "srv", "JOE", "", 1, "", "*", "srv", "joe", "", 4, "", true},
        {"server case needs flag 8", "SRV", "joe", "", 1, "", "*", "srv", "joe", "", 0, "", false},
        {"server case ignored with flag 8", "SRV", "joe", "", 1, "", "*", "srv", "joe", "", 8, "", true},
        {"account case ignored with flag 2", "srv", "joe", "ACC,pw", 1, "", "*", "srv", "joe", "acc", 2, "", true},
        {"accounts differ", "srv", "joe", "a1", 1, "", "*", "srv", "joe", "a2", 0, "", false},
        {"revision 0 ignores accounts", "srv", "joe", "a1", 0, "", "*", "srv", "joe", "a2", 0, "", true},
        {"empty announced account takes any (filehost)", "FILEHOST", "joe", "acc", 1, "", "*", "FILEHOST", "joe",
         "", 0, "", true},
        {"database names equal", "srv", "joe", "", 1, "DB1", "L", "srv", "joe", "", 0, "DB1", true},
        {"database names differ", "srv", "joe", "", 1, "DB1", "L", "srv", "joe", "", 0, "DB2", false},
        {"database client, Unix server", "srv", "joe", "", 1, "DB1", "L", "srv", "joe", "", 0, "", false},
        {"Unix client, database server", "srv", "joe", "", 1, "", "*", "srv", "joe", "", 0, "DB1", false},
    };
    // Each row is tried from both sides, since a waiting client and a waiting server are matched
    // by different functions that must agree.
    for (const MatchCase &c : cases) {
        // Server announces, client waiting.
        service_request *cl = Client(c.ClientServer, c.ClientUser, c.ClientAccount, c.Protocol, c.ClientSystem, c.Kind);
        ipc_server_msg a = Announce(c.SrvServer, c.SrvUser, c.SrvAccount, c.Flags, c.SrvDb);
        service_request *got = nullptr;
        int rc = VysMatchClient(&a, &got);
        EXPECT_EQ(rc, c.Match ? 0 : 1) << c.Name << " (announce)";
        if (rc == 0) {
            EXPECT_EQ(got, cl);
            // A matched entry is no longer on the list, so the queue reset below would not reach
            // it. Without a match the entry is still queued and the reset removes it.
            free(got);
        }
        HubResetQueues();
        // Client connects, server waiting.
        service_request *sv = nullptr;
        // The same announcement is now queued. The connect carries no case flags, so the entry
        // must keep those the server announced for the rows to give the same result.
        ASSERT_EQ(VysQueueServer(&a, &sv), VYS_OK);
        session_connect sc = Connect(c.ClientServer, c.ClientUser, c.ClientAccount, c.Protocol, c.ClientSystem, c.Kind);
        rc = VysMatchServer(&sc, &got);
        EXPECT_EQ(rc, c.Match ? 0 : 1) << c.Name << " (connect)";
        if (rc == 0) {
            EXPECT_EQ(got, sv);
            free(got);
        }
        HubResetQueues();
    }
}

TEST_F(QueueTest, EmptyAccountIsOnlyTheFallback)
{
    ipc_server_msg other = Announce("srv", "joe", "other");
    ipc_server_msg exact = Announce("srv", "joe", "");
    service_request *s1 = nullptr, *s2 = nullptr;
    // The server with the differing account is queued first. With the oldest served first, it
    // would win if any acceptable account ended the search, so getting s2 shows that the exact fit
    // is preferred.
    ASSERT_EQ(VysQueueServer(&other, &s1), VYS_OK);
    ASSERT_EQ(VysQueueServer(&exact, &s2), VYS_OK);
    // A client without an account: the server with the empty account fits exactly.
    session_connect sc = Connect("srv", "joe", "");
    service_request *got = nullptr;
    ASSERT_EQ(VysMatchServer(&sc, &got), 0);
    EXPECT_EQ(got, s2);
    free(got);
    // With only the differing server left it is the fallback.
    sc = Connect("srv", "joe", "");
    // A client with no account takes a server announced with "other". Two different non-empty
    // accounts do not fit, as the match rules above show.
    ASSERT_EQ(VysMatchServer(&sc, &got), 0);
    EXPECT_EQ(got, s1);
    free(got);
}

TEST_F(QueueTest, ClientTimeoutZeroExpiresAtNextTimerRun)
{
    int index = -1;
    // A real session entry, so the test can see that the time-out frees it together with the
    // queued client.
    ASSERT_EQ(VysAllocResource(&index), VYS_OK);
    session_connect sc = Connect("srv");
    sc.Timeout = 0;
    conn_blk cb{};
    cb.FileDesc = -1;
    cb.ResourceNumber = index;
    service_request *e = nullptr;
    ASSERT_EQ(VysQueueClient(&cb, &sc, -1, 0, &e), VYS_OK);
    EXPECT_EQ(e->Timeout, 0);
    // Calling the timer run directly avoids waiting for an alarm, which the fixture ignores. After
    // this e has expired and must not be used.
    ASSERT_EQ(VysProcessTimerEvent(), VYS_OK);
    EXPECT_EQ(VysClientList.First, nullptr);
    EXPECT_FALSE(ResourceAllocated(index));
}

TEST_F(QueueTest, ServerTimeoutSendsManagerTimeout)
{
    // Announce with time-out 0 and nobody waiting: MANAGER TIMEOUT at once.
    ipc_msgs m{};
    m.Server = Announce("srv", "joe", "", IPC_SRV_SECONDS, "", 0);
    // With time-out 0 the message is answered on the spot and the server never stays in the queue.
    ASSERT_EQ(VysProcessServerMsg(&m, sizeof(ipc_server_msg)), VYS_OK);
    EXPECT_EQ(Next().Hdr.MsgType, IPC_MANAGER_TIMEOUT);
    EXPECT_EQ(VysServerList.First, nullptr);
    // Queued with 0 seconds: the timer run sends it and logs the names.
    m.Server.Timeout = 0;
    service_request *s = nullptr;
    // Queueing directly goes round the immediate answer, so this time the time-out has to come
    // from the timer run.
    ASSERT_EQ(VysQueueServer(&m.Server, &s), VYS_OK);
    ASSERT_EQ(VysProcessTimerEvent(), VYS_OK);
    EXPECT_EQ(Next().Hdr.MsgType, IPC_MANAGER_TIMEOUT);
    EXPECT_EQ(VysServerList.First, nullptr);
    EXPECT_TRUE(HasEvent("Accept failed")) << Events.size();
    // Minutes unless flag 1.
    m.Server.Flags = 0;
    m.Server.Timeout = 2;
    ASSERT_EQ(VysQueueServer(&m.Server, &s), VYS_OK);
    // 2 minutes are kept as 2 * 60 = 120 seconds.
    EXPECT_EQ(s->Timeout, 120);
}

TEST_F(QueueTest, ServerRejectRefusesTheWaitingClient)
{
    int index = -1;
    ASSERT_EQ(VysAllocResource(&index), VYS_OK);
    session_connect sc = Connect("srv", "joe", "acc");
    conn_blk cb{};
    cb.FileDesc = -1;
    cb.ResourceNumber = index;
    service_request *e = nullptr;
    ASSERT_EQ(VysQueueClient(&cb, &sc, -1, 0, &e), VYS_OK);
    ipc_msgs m{};
    m.ServerRej.MsgType = IPC_SERVER_REJECT;
    m.ServerRej.ReturnKey = getpid();
    strcpy(m.ServerRej.Userid, "ann");
    // The client was queued with account "acc". The part after the comma must be dropped for the
    // second reject to find it.
    strcpy(m.ServerRej.Account, "acc,pw");
    strcpy(m.ServerRej.ServerName, "srv");
    strcpy(m.ServerRej.RejectText, "not today");
    // Nobody for ann: 11020.
    ASSERT_EQ(VysProcessServerRej(&m, sizeof(ipc_serverrej_msg)), VYS_OK);
    ipc_msgs r = Next();
    EXPECT_EQ(r.Hdr.MsgType, IPC_SERVER_REJECT_RES);
    // The reply still has the ordinary result type when no client fits. The failure shows in
    // Reason.
    EXPECT_EQ(r.ServerRejRes.Reason, VYS_ETIMEOUT);
    EXPECT_TRUE(HasEvent("Server reject failed : not today"));
    // joe's waiting client goes, with its session entry.
    strcpy(m.ServerRej.Userid, "joe");
    // Only the user name has changed in the message, so this success shows that the first reject
    // failed on the user alone.
    ASSERT_EQ(VysProcessServerRej(&m, sizeof(ipc_serverrej_msg)), VYS_OK);
    r = Next();
    EXPECT_EQ(r.Hdr.MsgType, IPC_SERVER_REJECT_RES);
    EXPECT_EQ(r.ServerRejRes.Reason, 0);
    EXPECT_EQ(VysClientList.First, nullptr);
    EXPECT_FALSE(ResourceAllocated(index));
}

TEST_F(QueueTest, DeadQueuedServerIsDropped)
{
    pid_t child = fork();
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // shares with the test program.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // The child has to be reaped here. Until then it is a zombie, and its pid would still look
    // like a living process.
    waitpid(child, nullptr, 0);
    ipc_server_msg dead = Announce("srv");
    dead.ReturnKey = child;
    ipc_server_msg alive = Announce("other");
    service_request *s = nullptr;
    ASSERT_EQ(VysQueueServer(&dead, &s), VYS_OK);
    // s is overwritten, but the first entry is not lost: the server list still holds it.
    ASSERT_EQ(VysQueueServer(&alive, &s), VYS_OK);
    VysTidyServerQ();
    ASSERT_EQ(Count(VysServerList), 1);
    EXPECT_STREQ(VysServerList.First->ServerName, "other");
    EXPECT_TRUE(HasEvent("Accepting server process died"));
}

TEST_F(QueueTest, ServerStartedForASessionThatDiedLeavesTheClientWaiting)
{
    int index = -1;
    ASSERT_EQ(VysAllocResource(&index), VYS_OK);
    // An invented pid stands for the server process started for this session. The tidy call below
    // reports that same pid as dead.
    VysResources.Table[index].Pid = 4242;
    session_connect sc = Connect("srv");
    conn_blk cb{};
    cb.FileDesc = -1;
    cb.ResourceNumber = index;
    service_request *e = nullptr;
    ASSERT_EQ(VysQueueClient(&cb, &sc, -1, 0, &e), VYS_OK);
    VysTidyClientQ(4242, index);
    // Pid 1 marks the session as having no owner. The entry stays allocated because its client
    // goes on waiting.
    EXPECT_EQ(VysResources.Table[index].Pid, 1);
    EXPECT_EQ(Count(VysClientList), 1);
    EXPECT_TRUE(HasEvent("Process died started for sessid"));
}

// Each way an incoming call ends frees what the call holds, and only that.
TEST_F(QueueTest, EveryEndOfACallFreesItsChannelAndEntry)
{
    // One way for a call to end. The channel is released in each case, while entryFreed says
    // whether the session entry goes too. It stays when a started program or a matched server
    // carries the session on.
    struct end_case {
        const char *what;
        hub_call_end end;
        bool queued;        // a client waits on the channel
        bool entryFreed;
    };
    const end_case cases[] = {
        {"refused while its client waits", HUB_CALL_REFUSED, true, true},
        {"refused while reading", HUB_CALL_REFUSED, false, true},
        {"the caller went away", HUB_CALL_LOST, false, true},
        {"a started program took it", HUB_CALL_STARTED, false, false},
        {"handed to a matched server", HUB_CALL_PASSED, false, false},
    };
    for (const end_case &c : cases) {
        int channel = -1;
        ASSERT_EQ(AllocChannel(&channel), VYS_OK) << c.what;
        conn_blk cb{};
        cb.FileDesc = -1;
        // Gives the call a session entry and puts its index into cb.
        ASSERT_EQ(HubCallSession(&cb), VYS_OK) << c.what;
        const int index = cb.ResourceNumber;
        if (c.queued) {
            session_connect sc = Connect("srv");
            service_request *e = nullptr;
            // Ties the waiting client to the same channel and entry, so ending the call must also
            // take the client off the list.
            ASSERT_EQ(VysQueueClient(&cb, &sc, channel, 0, &e), VYS_OK) << c.what;
        }
        HubEndCall(channel, &cb, c.end, VYS_ENOPROCESS);
        EXPECT_FALSE(Channels[channel].InUse) << c.what;
        EXPECT_EQ(VysClientList.First, nullptr) << c.what;
        EXPECT_EQ(ResourceAllocated(index), !c.entryFreed) << c.what;
        // The started and passed cases keep their entry. With no server here to end the session,
        // the test releases it before the next case.
        if (ResourceAllocated(index)) VysDeAllocResource(index);
    }
    // A client that times out ends its call through the same place.
    int channel = -1;
    ASSERT_EQ(AllocChannel(&channel), VYS_OK);
    conn_blk cb{};
    cb.FileDesc = -1;
    ASSERT_EQ(HubCallSession(&cb), VYS_OK);
    session_connect sc = Connect("srv");
    sc.Timeout = 0;
    service_request *e = nullptr;
    ASSERT_EQ(VysQueueClient(&cb, &sc, channel, 0, &e), VYS_OK);
    // No call to HubEndCall this time: the expired timer alone must remove the client, the channel
    // and the session entry.
    ASSERT_EQ(VysProcessTimerEvent(), VYS_OK);
    EXPECT_EQ(VysClientList.First, nullptr);
    EXPECT_FALSE(Channels[channel].InUse);
    EXPECT_FALSE(ResourceAllocated(cb.ResourceNumber));
}

TEST_F(QueueTest, DumpListsEveryEntryWithoutPasswords)
{
    // Both passwords stand after a comma, in the user and in the account, so the dump has to cut
    // both fields.
    Client("srv", "joe,secret", "acc,pw");
    Client("other", "ann");
    char path[] = "/tmp/hubdserv_dumpXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    char saved[sizeof VysEventLogFile];
    memcpy(saved, VysEventLogFile, sizeof saved);
    // The dump is written to the event log, so the log's name is pointed at a temporary file for
    // that one call.
    snprintf(VysEventLogFile, sizeof VysEventLogFile, "%s", path);
    PrintClientServer("client", &VysClientList);
    // The name is put back before the next ASSERT, which could leave the test early and keep the
    // log pointed at a deleted file.
    memcpy(VysEventLogFile, saved, sizeof saved);
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) text += buf;
    fclose(f);
    unlink(path);
    EXPECT_NE(text.find("t/o,left  pid  Server\tuserid\taccount\tclientid\tlineid\tdbase\n"), std::string::npos) << text;
    // The client's time-out of 5 minutes is listed as 300 seconds. The time left after the comma
    // depends on the clock and is not checked.
    EXPECT_NE(text.find("300,"), std::string::npos) << text;
    EXPECT_NE(text.find("srv,\tjoe,\tacc,\t,\tL-srv,\t,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("2 clients waiting\n"), std::string::npos) << text;
    // The whole text is searched, so a password would be found in any column, not just in its own.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("pw"), std::string::npos);
}

} // namespace
