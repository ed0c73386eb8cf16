// hubd under attack, in a test host: requests that name another process,
// floods of the queue, names planted in the rendezvous directory, a restart
// after hubd was killed, password probing from the network, and what its
// memory keeps. After each, hubd still serves a good session: a login, a
// client/server session whose endpoint is passed to the server, a request.
#include "../common/wire_bytes.h"
#include "kit.h"

#include <chrono>
#include <crypt.h>
#include <cstdio>
#include <dirent.h>
#include <grp.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_utils.h"

namespace kit {
namespace {

const std::string kRouteAttack = "HUBSYS:S:\n"
                                 "LSTN:*:\n\t:tcp:1 1:\n\t:7601/0.0.0.0:\n\t::\n"
                                 "SELF:D:\n\t:tcp:1 1:\n\t:7601/127.0.0.1:\n\t::\n"
                                 "DB1:L:\n\t:/db/one:\n\t:/quan:\n\t:-:\n";
const char kPam[] = "vysattack";
const std::string kAlicePw = "Vys-Pw-7q3z";

// Session connects of level 1 (a terminal session) and level 0.
constexpr auto L1 = vys_fixture::ScLevel1;
constexpr auto L0 = vys_fixture::ScLevel0;

const std::string kUnknownSys = "1086000000000000";   // 11013
const std::string kUserCheck = "1084000000000000";    // a failed user check
const std::string kQueued = "1081000000000000";       // checked, queued, timed out (no server starts)
const std::string kAccept = "000000000000000e" + std::string(28, '0');

double Since(std::chrono::steady_clock::time_point T0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

class Attack : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        host = HubdHost::Start("attack", HubdOptions(kRouteAttack, kPam));
        ASSERT_TRUE(host.Ok()) << host.Error();
        ASSERT_EQ(host.AddUser("alice", kAlicePw, 1601), 0);
        ASSERT_EQ(host.AddUser("mallory", "Mallory-Pw-1", 1602, true), 0);   // holds the installation group
        ASSERT_EQ(host.WriteFile("/usr/local/bin/vycsrv", Slurp(Built("tests/fixtures/vyc_server")), 0755), 0);
        host.ExpectErrors({", 11013, ", ", 11100, PollChannel:VysRcvSessionMsg", ", 11100, Remote end disconnected",
                           ", 11015, "});
    }
    void TearDown() override { host.Finish(); }

    // hubd without housekeeping runs: no timer message of its own comes
    // between a request and its receive, which would leave its sender
    // unconfirmed (and the checks for that case are tested apart).
    ::testing::AssertionResult Up()
    {
        ::testing::AssertionResult r = host.StartHubd({"-d", "3000", "-h", "3600"});
        if (!r) return r;
        if (!host.WaitTcp("127.0.0.1", 7601)) return ::testing::AssertionFailure() << "not listening\n" << Events();
        return ::testing::AssertionSuccess();
    }
    std::string Events() const { return host.Events(); }
    // A caller is decoded and answered (refused for its unknown system).
    bool CallerServed(int ReadMs = 5000)
    {
        return ScCall(host, 7601, {ScWrite(L1("NOWHERE", "alice", "YTR-x-1"))}, ReadMs).hex == kUnknownSys;
    }
    // A queue request of another process is answered.
    bool RequestServed(int WaitMs = 5000)
    {
        return host.IpcRaw({"-t", "39", "-w", std::to_string(WaitMs)}).type == IPC_SYSNAME_RESPONSE;
    }
    // A client/server session to this host whose endpoint is passed to the
    // server that hubd starts for it: its echo, or what went wrong.
    std::string HandedOver(const std::string &Text)
    {
        RunResult r = host.Run({Built("tests/fixtures/vyc_client"), "SELF", "alice," + kAlicePw, "", "vycsrv", Text});
        return r.out.find("reply=echo:" + Text + "\n") != std::string::npos ? "" : r.Describe();
    }
    // A good session of each kind, and a request.
    void GoodSession(const std::string &What)
    {
        ScAnswer a = ScCall(host, 7601, {ScWrite(L1("HUBSYS", "alice", "YTR-good-1"))}, 3000);
        EXPECT_EQ(a.hex.substr(0, kAccept.size()), kAccept) << What << "\n" << a.out << "\n" << Events();
        EXPECT_EQ(HandedOver("good"), "") << What << "\n" << Events();
        EXPECT_TRUE(RequestServed()) << What << "\n" << Events();
        EXPECT_TRUE(host.hubd.Running()) << What;
    }
    // Mallory: a process that holds the installation group.
    IpcReply AsMallory(const std::vector<std::string> &Args) const { return host.IpcRaw(Args, 1602, 1602); }

    HubdHost host;
};

// ---- Requests that name another process ------------------------------------------------

struct named_case {
    const char *What;
    std::function<IpcReply()> Send;    // the request
    int Answer;                        // its answer's type (-1 none comes)
    std::string Event;                 // hubd's line for the refusal
};

TEST_F(Attack, RequestsThatNameAnotherProcessAreRefused)
{
    ASSERT_TRUE(Up());
    const std::string hubdPid = std::to_string(host.hubd.HostPid());
    // A live terminal login of alice (its caller holds the connection), and a process of alice.
    Proc login = host.Spawn({ScRawProgram(), "-p", "7601", ScWrite(L1("HUBSYS", "alice", "YTR-victim")), "p:60000"});
    ASSERT_TRUE(login.Valid());
    Proc aliceProc = host.Spawn({"/usr/bin/setpriv", "--reuid=1601", "--regid=1601", "--clear-groups", "sleep", "60"});
    ASSERT_TRUE(aliceProc.Valid());
    SessionRow victim;
    for (int i = 0; i < 100 && victim.Index < 0; ++i) {
        for (const SessionRow &r : host.Sessions().rows)
            if (Text(r.Lineid) == "YTR-victim") victim = r;
        if (victim.Index < 0) Pause(50);
    }
    ASSERT_GE(victim.Index, 0) << host.Sessions().text;
    const std::string alice = std::to_string(aliceProc.HostPid());

    // Each sender stays until hubd has read its request (-H), so that the
    // kernel can tell hubd who sent it.
    const std::vector<named_case> table = {
        {"listen control Stop naming hubd's own pid (root)",
         [&] { return host.IpcRaw({"-t", "37", "-N", "-i", "16=" + hubdPid, "-i", "20=0", "-w", "300", "-H", "3000"}); },
         -1, "Request type 37 refused: it names hubd itself"},
        {"listen control Stop from a group member",
         [&] { return AsMallory({"-t", "37", "-i", "20=0", "-H", "3000"}); }, IPC_LISTEN_CTRL_ACK,
         "Request type 37 refused: sender not confirmed as root"},
        {"relayed client announce (flag 0x10) naming hubd's pid (root)",
         [&] {
             return host.IpcRaw({"-t", "1", "-N", "-i", "16=" + hubdPid, "-S", "20=SELF", "-S", "344=root", "-i",
                                 "332=-1", "-i", "336=16", "-w", "300", "-H", "3000"});
         },
         -1, "Request type 1 refused: it names hubd itself"},
        {"relayed client announce from a group member",
         [&] { return AsMallory({"-t", "1", "-S", "20=SELF", "-S", "344=mallory", "-i", "332=-1", "-i", "336=16",
                                 "-H", "3000"}); },
         IPC_MANAGER_NAK, "relayed announce, sender not confirmed as root"},
        {"FREE RESOURCE of alice's live login from a group member",
         [&] {
             return AsMallory({"-t", "8", "-N", "-i", "16=" + std::to_string(victim.Index), "-i",
                               "20=" + std::to_string(victim.Pid), "-w", "0", "-H", "3000"});
         },
         -1, "Request type 8 refused: it names pid " + std::to_string(victim.Pid)},
        {"server announce as alice naming alice's process, from a group member",
         [&] {
             return AsMallory({"-t", "2", "-N", "-i", "16=" + alice, "-i", "20=0", "-S", "79=alice", "-S", "181=vycsrv",
                               "-w", "300", "-H", "3000"});
         },
         -1, "Request type 2 refused: it names pid " + alice},
        {"start local process as root naming hubd's pid, from a group member",
         [&] {
             return AsMallory({"-t", "25", "-N", "-i", "16=" + hubdPid, "-S", "20=SELF", "-S", "173=root", "-w", "300",
                               "-H", "3000"});
         },
         -1, "Request type 25 refused: it names hubd itself"},
    };
    for (const named_case &c : table) {
        size_t before = Events().size();
        IpcReply r = c.Send();
        if (c.Answer < 0) {
            EXPECT_EQ(r.type, -1) << c.What;
        } else {
            EXPECT_EQ(r.type, c.Answer) << c.What << " " << r.err;
            EXPECT_EQ(r.Int(c.Answer == IPC_LISTEN_CTRL_ACK ? 20 : 16), VYS_EUSERID) << c.What;
        }
        EXPECT_TRUE(host.WaitEvent(c.Event, 3000)) << c.What << "\n" << Events().substr(before);
        // Nothing was sent to hubd's own pid, the listener listens, the login lives.
        EXPECT_EQ(CallText(host, [&] {
                      ipc_msgs m;
                      int q = msgget(kKey0, 0);
                      return std::to_string(msgrcv(q, &m, sizeof m - sizeof(long), atol(hubdPid.c_str()), IPC_NOWAIT));
                  }),
                  "-1")
            << c.What;
        EXPECT_TRUE(CallerServed()) << c.What;
        bool alive = false;
        for (const SessionRow &s : host.Sessions().rows) alive |= s.Index == victim.Index && s.Pid == victim.Pid;
        EXPECT_TRUE(alive) << c.What << "\n" << host.Sessions().text;
        GoodSession(c.What);
    }

    // A request for root alone that hubd cannot confirm (another message
    // waits behind it) is refused; root's library tries again and is served.
    const char kUnconfirmed[] = "Request type 37 refused: sender not confirmed as root";
    const int unconfirmed = Count(Events(), kUnconfirmed);
    ASSERT_EQ(host.hubd.Kill(SIGSTOP), 0);
    Proc stop = host.Spawn({IpcRawProgram(), "-t", "37", "-i", "20=0", "-w", "0", "-H", "5000"});
    ASSERT_TRUE(stop.WaitOutput("pid=", 5000));
    Pause(100);
    host.IpcRaw({"-t", "39", "-w", "0"});
    ASSERT_EQ(host.hubd.Kill(SIGCONT), 0);
    for (int i = 0; i < 300 && Count(Events(), kUnconfirmed) == unconfirmed; ++i) Pause(10);
    EXPECT_GT(Count(Events(), kUnconfirmed), unconfirmed) << Events();
    EXPECT_TRUE(CallerServed()) << "a Stop that hubd could not confirm stopped the listener";
    ASSERT_EQ(host.hubd.Kill(SIGSTOP), 0);
    Child status = Child::InHost(host, [] {
        LSTN_STATUS st = NotListening;
        EXPECT_EQ(VysListen("LSTN", LSTN_CMD::Status, &st), VYS_OK);
        EXPECT_EQ(st, Listening);
    });
    for (int i = 0; i < 200; ++i) {
        if (CallText(host, [] {
                msqid_ds ds{};
                msgctl(msgget(kKey0, 0), IPC_STAT, &ds);
                return std::to_string(ds.msg_qnum);
            }) != "0")
            break;
        Pause(10);
    }
    host.IpcRaw({"-t", "39", "-w", "0"});
    ASSERT_EQ(host.hubd.Kill(SIGCONT), 0);
    EXPECT_TRUE(status.Join(20000));
    GoodSession("root's request tried again");
}

// ---- Floods ------------------------------------------------------------------------------------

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

// ---- Planted rendezvous names and a restart ------------------------------------------------

// The entries of the rendezvous directory, one a line.
std::string SockEntries(const Host &H)
{
    return CallText(H, [] {
        std::string out;
        DIR *d = opendir("/dev/vys/sock");
        if (d == nullptr) return std::string("[no directory]");
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out += std::string(e->d_name) + "\n";
        closedir(d);
        return out;
    });
}

TEST_F(Attack, PlantedRendezvousNamesNeverBlockASession)
{
    ASSERT_TRUE(Up());
    // A group member plants the names hubd derives from its descriptors:
    // symbolic links (to a file of root's) and sockets of its own.
    ASSERT_EQ(CallText(host, [] {
                  group *g = getgrnam("vys");
                  gid_t vys = g != nullptr ? g->gr_gid : 0;
                  if (setgroups(1, &vys) != 0 || setgid(1602) != 0 || setuid(1602) != 0) return std::string("ids");
                  for (int n = 0; n < 64; ++n) {
                      char path[64];
                      snprintf(path, sizeof path, "/dev/vys/sock/so-%02d", n);
                      if (n % 2 == 0) {
                          if (symlink("/etc/passwd", path) != 0) return std::string("link ") + path;
                          continue;
                      }
                      int s = socket(AF_UNIX, SOCK_DGRAM, 0);
                      sockaddr_un sa{};
                      sa.sun_family = AF_UNIX;
                      snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
                      if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
                          return std::string("socket ") + path;
                  }
                  return std::string("ok");
              }),
              "ok");
    const std::string passwd = host.ReadFile("/etc/passwd");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(HandedOver("session-" + std::to_string(i)), "") << i << "\n" << Events();
    // Each taken name is logged once.
    std::string ev = Events();
    int taken = 0;
    for (int n = 0; n < 64; ++n) {
        char name[64];
        snprintf(name, sizeof name, "Rendezvous name /dev/vys/sock/so-%02d is taken", n);
        int c = Count(ev, name);
        EXPECT_LE(c, 1) << name;
        taken += c;
    }
    EXPECT_GE(taken, 1) << ev;
    GoodSession("planted names");

    // hubd's start removes every entry of its instance, following no link.
    ASSERT_EQ(host.StopHubd(SIGTERM) >= 0, true);
    ASSERT_TRUE(Up());
    std::string left = SockEntries(host);
    EXPECT_EQ(left.find("so-"), std::string::npos) << left;
    EXPECT_EQ(host.ReadFile("/etc/passwd"), passwd);
    EXPECT_TRUE(host.WaitEvent("names of an earlier run removed from /dev/vys/sock")) << Events();
    GoodSession("restart after planted names");
}

TEST_F(Attack, AKilledHubdIsReplacedAtItsNextStart)
{
    ASSERT_TRUE(Up());
    GoodSession("before");
    const int before = QueueId(host);
    ASSERT_EQ(host.hubd.Kill(SIGKILL), 0);
    host.hubd.Wait(10000);
    ASSERT_EQ(QueueId(host), before) << "the killed hubd's queue is left";
    // The new hubd takes the queue's place; a session works at once.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.StartHubd({"-d", "3000", "-h", "3600"}));
    double served = -1;
    for (int i = 0; i < 200; ++i) {
        if (QueueId(host) != before && RequestServed(200) && CallerServed(500)) {
            served = Since(t0);
            break;
        }
        Pause(10);
    }
    printf("killed hubd replaced: a session served %.2f s after the new start\n", served);
    EXPECT_GE(served, 0) << Events();
    EXPECT_LT(served, 10);   // generous: "within a second" is measured, not held to here
    EXPECT_TRUE(host.WaitEvent("the queue of an ended hubd")) << Events();
    // A second hubd while this one runs is refused, its queue untouched.
    const int now = QueueId(host);
    RunResult second = host.Run({kHubd, "-f"});
    EXPECT_EQ(second.ExitCode(), 1) << second.Describe();
    EXPECT_EQ(QueueId(host), now);
    host.ExpectErrors({", 11031, VysHubd,VysIpcInit"});
    GoodSession("after the restart");
}

// ---- Password probing ----------------------------------------------------------------------------

// A scraw call from address From: its answer and the seconds it took.
struct timed_answer {
    std::string hex;
    double seconds;
};
timed_answer CallFrom(const Host &H, const std::string &From, const std::string &Bytes, int ReadMs = 8000)
{
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = H.Run({ScRawProgram(), "-b", From, "-p", "7601", ScWrite(Bytes), "r:" + std::to_string(ReadMs)});
    timed_answer a{"", Since(t0)};
    size_t at = r.out.find("read hex=");
    if (at != std::string::npos) a.hex = r.out.substr(at + 9, r.out.find(' ', at + 9) - at - 9);
    return a;
}

TEST_F(Attack, PasswordProbingIsSlowedPerCaller)
{
    ASSERT_TRUE(Up());
    // A wrong password and a user who does not exist: the same refusal, after
    // the same delay (about 2 s, more under load, never less than 1.5).
    struct probe {
        const char *What;
        std::string Userid;
    } probes[] = {{"wrong password", "alice,guess-1"}, {"unknown user", "nobody-here,guess-1"}};
    for (const probe &p : probes) {
        timed_answer a = CallFrom(host, "127.0.0.3", L0(2, "", p.Userid, "srv", "YTR-p-1"));
        EXPECT_EQ(a.hex, kUserCheck) << p.What;
        EXPECT_GE(a.seconds, 1.5) << p.What;
    }
    // One caller with six connections at once: their checks come one at a
    // time, each refusal after its delay; meanwhile another caller's right
    // password is checked and served at once.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Proc> guesses;
    for (int i = 0; i < 6; ++i)
        guesses.push_back(host.Spawn({ScRawProgram(), "-b", "127.0.0.4", "-p", "7601",
                                      ScWrite(L0(2, "", "alice,guess-" + std::to_string(i), "srv", "YTR-g")),
                                      "r:60000"}));
    Pause(500);
    timed_answer other = CallFrom(host, "127.0.0.5", L0(2, "", "alice," + kAlicePw, "srv", "YTR-other"));
    EXPECT_EQ(other.hex, kQueued) << "another caller's right password";
    // It did not wait its turn behind the guesser: most of the guesses are
    // still unanswered (they come one per delay).
    int answered = 0;
    for (const Proc &g : guesses) answered += g.Out().find("read hex=") != std::string::npos;
    EXPECT_LE(answered, 3) << "another caller waited for the guesser (" << other.seconds << " s)";
    for (Proc &g : guesses) {
        EXPECT_TRUE(g.WaitOutput("read hex=" + kUserCheck, 60000)) << g.Out();
        g.Wait(5000);
    }
    double took = Since(t0);
    printf("six guesses of one caller at once: answered in %.2f s, %.2f guesses a second\n", took, 6 / took);
    EXPECT_GE(took, 5 * 1.5) << "one caller's checks were not one at a time";
    GoodSession("password probing");
}

// ---- What hubd's memory keeps ---------------------------------------------------------------------

TEST_F(Attack, NoPasswordOrHashStaysInHubdsMemory)
{
    ASSERT_TRUE(Up());
    std::string shadow = host.ReadFile("/etc/shadow");
    size_t at = shadow.find("\nalice:");
    ASSERT_NE(at, std::string::npos);
    std::string hash = shadow.substr(at + 7, shadow.find(':', at + 7) - at - 7);
    ASSERT_GT(hash.size(), 20u);
    // A client/server session (the password scrambled on the wire), a level-0
    // login with the right password, and a wrong one.
    EXPECT_EQ(HandedOver("memory"), "") << Events();
    EXPECT_EQ(CallFrom(host, "127.0.0.6", L0(2, "", "alice," + kAlicePw, "srv", "YTR-m")).hex, kQueued);
    EXPECT_EQ(CallFrom(host, "127.0.0.6", L0(2, "", "alice,Wr0ng-Pw-9x", "srv", "YTR-m")).hex, kUserCheck);
    const std::string tail = hash.substr(hash.size() - 20);   // the hash itself, past its setting
    RunResult r = host.Run({Built("tests/tools/memscan"), std::to_string(host.hubd.HostPid()), kAlicePw, "Wr0ng-Pw-9x",
                            tail});
    EXPECT_EQ(r.out, "count=0\ncount=0\ncount=0\n")
        << host.Run({Built("tests/tools/memscan"), "-v", std::to_string(host.hubd.HostPid()), kAlicePw, "Wr0ng-Pw-9x",
                     tail})
               .out;
    GoodSession("memory");
}

// ---- Hashes presented as passwords, and PAM stacks that fork ---------------------------------------

// The stored hash is no password: a session that presents it (in the
// clear at level 0, at level 1 in any form but the scrambled one) is
// refused, while the password itself is accepted. A SHA-512 hash does not
// fit the user-id text at all: presented, it is refused as malformed.
TEST_F(Attack, AShadowHashIsNoPassword)
{
    const std::string md5 = crypt("Md5-Pw-1", "$1$vysmd5$");
    ASSERT_EQ(md5.rfind("$1$vysmd5$", 0), 0u);
    ASSERT_EQ(host.AppendFile("/etc/passwd", "md5user:x:1611:1611::/tmp:/bin/sh\n"), 0);
    ASSERT_EQ(host.AppendFile("/etc/shadow", "md5user:" + md5 + ":19000::::::\n"), 0);
    std::string shadow = host.ReadFile("/etc/shadow");
    size_t at = shadow.find("\nalice:");
    ASSERT_NE(at, std::string::npos);
    const std::string sha = shadow.substr(at + 7, shadow.find(':', at + 7) - at - 7);
    ASSERT_EQ(sha.rfind("$6$", 0), 0u);
    ASSERT_TRUE(Up());
    host.ExpectErrors({", 11051, PollChannel:VysRcvSessionMsg"});
    struct hash_case {
        const char *What;
        std::string Bytes;
        std::string Reply;
    } cases[] = {
        {"level 0, the MD5 password itself", L0(2, "", "md5user,Md5-Pw-1", "srv", "YTR-h-0"), kQueued},
        {"level 1, the MD5 hash", L1("DB1", "md5user," + md5, "YTR-h-1"), kUserCheck},
        {"level 0, the MD5 hash", L0(2, "", "md5user," + md5, "srv", "YTR-h-2"), kUserCheck},
        {"level 1, the SHA-512 hash", L1("DB1", "alice," + sha, "YTR-h-3"), "1088000000000000"},
        {"level 0, the SHA-512 hash", L0(2, "", "alice," + sha, "srv", "YTR-h-4"), "1088000000000000"},
    };
    for (const hash_case &c : cases) EXPECT_EQ(CallFrom(host, "127.0.0.7", c.Bytes).hex, c.Reply) << c.What;
    EXPECT_TRUE(host.WaitEvent("password of 'md5user' is not in the scrambled form, refused")) << Events();
    EXPECT_EQ(Events().find(md5), std::string::npos);
    GoodSession("hashes as passwords");
}

// ---- PAM stacks whose modules fork and wait ---------------------------------------------

// The processes whose parent is Pid, with their state, inside the host.
std::string ChildrenOf(const Host &H, pid_t Pid)
{
    return CallText(H, [Pid] {
        std::string out;
        DIR *d = opendir("/proc");
        if (d == nullptr) return std::string("[no /proc]");
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::string stat = Slurp(std::string("/proc/") + e->d_name + "/stat");
            size_t close = stat.rfind(')');
            char state = 0;
            int ppid = 0;
            if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                ppid == Pid)
                out += std::string(e->d_name) + ":" + state + " ";
        }
        closedir(d);
        return out;
    });
}

// hubd ignores SIGCHLD; a module that waits for its own child (pam_exec)
// still sees it end, and every failure of the stack refuses the attempt.
TEST_F(Attack, PamStacksThatForkAndWaitDecideEachAttempt)
{
    ASSERT_EQ(host.AddUser("bob", "Bob-Pw-1", 1621), 0);
    ASSERT_EQ(host.WriteFile("/etc/vys-count.sh", "#!/bin/sh\necho run >> /tmp/vys-count\nexit 0\n", 0755), 0);
    ASSERT_EQ(host.WriteFile("/etc/vys-fail.sh", "#!/bin/sh\nexit 3\n", 0755), 0);
    ASSERT_EQ(host.WriteFile("/etc/vys-allowed", "alice\n"), 0);
    const std::string stack = "auth     required pam_exec.so quiet /etc/vys-count.sh\n"
                              "auth     required pam_listfile.so item=user sense=allow file=/etc/vys-allowed onerr=fail\n"
                              "auth     required pam_unix.so\n"
                              "account  required pam_unix.so\n";
    const std::string failing = "auth     required pam_exec.so quiet /etc/vys-fail.sh\n"
                                "auth     required pam_unix.so\n"
                                "account  required pam_unix.so\n";
    ASSERT_EQ(host.WriteFile(std::string("/etc/pam.d/") + kPam, stack), 0);
    ASSERT_TRUE(Up());
    struct pam_case {
        const char *What;
        std::string Userid;
        const std::string *Stack;
        std::string Reply;
        int Runs;   // of the counting script
    };
    const pam_case cases[] = {
        {"right password", "alice," + kAlicePw, &stack, kQueued, 1},
        {"wrong password", "alice,wrong-1", &stack, kUserCheck, 1},
        {"a user not on the list, right password", "bob,Bob-Pw-1", &stack, kUserCheck, 1},
        {"a module's system error", "alice," + kAlicePw, &failing, kUserCheck, 0},
        {"right password again: nothing was switched off", "alice," + kAlicePw, &stack, kQueued, 1},
    };
    int from = 20;
    for (const pam_case &c : cases) {
        ASSERT_EQ(host.WriteFile(std::string("/etc/pam.d/") + kPam, *c.Stack), 0);
        int before = Count(host.ReadFile("/tmp/vys-count"), "run\n");
        // Each from an address of its own: the delay after a refusal is per caller.
        timed_answer a = CallFrom(host, "127.0.1." + std::to_string(from++), L0(2, "", c.Userid, "srv", "YTR-pam"));
        EXPECT_EQ(a.hex, c.Reply) << c.What << "\n" << Events();
        EXPECT_EQ(Count(host.ReadFile("/tmp/vys-count"), "run\n") - before, c.Runs) << c.What;
    }
    // Nothing of the checks is left: no zombie under hubd.
    std::string kids = ChildrenOf(host, host.hubd.HostPid());
    EXPECT_EQ(kids.find(":Z"), std::string::npos) << kids;
    ASSERT_EQ(host.WriteFile(std::string("/etc/pam.d/") + kPam, stack), 0);
    GoodSession("PAM stacks");
}

} // namespace
} // namespace kit
