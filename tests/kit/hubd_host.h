// hubd hosts: a test host with a route file, hubd from the staging install,
// and its logs, session table and queues read as structures.
//
//   kit::HubdHost h = kit::HubdHost::Start("hubhost", {kit::kRoute});
//   ASSERT_TRUE(h.Ok()) << h.Error();
//   ASSERT_TRUE(h.StartHubd());                    // waits for its queue
//   kit::SessionTable t = h.Sessions();            // rows of hubd's session table
//   EXPECT_TRUE(h.WaitEvent("= number listening"));
//   h.ExpectErrors({", 11013, VysProcessSessionMsg"});  // error lines this test causes
//
// Two hubd hosts joined by a link (A calls HOSTB, B listens):
//   kit::HostPair p;  ASSERT_TRUE(p.Start({"10.77.9", 7301}));
//   ASSERT_TRUE(p.StartHubds());
// More hosts on one switch: kit::HubLan (hubd hosts on a bridge).
//
// At the end of every end-to-end test (when a host stops) the kit reads the
// host's event logs: an error line (an event whose code is a library result
// code) that the test did not expect with ExpectErrors is a failure, and so
// is a sanitizer report on hubd's standard error.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "hostkit.h"
#include "hub_daemon.h"
#include "hub_serv.h"
#include "kit_raw.h"

namespace kit {

using hostkit::Host;
using hostkit::Proc;
using hostkit::RunResult;

inline const char kHubd[] = "/usr/VYS/bin/hubd";
constexpr key_t kKey0 = static_cast<key_t>(VYS_IPC_KEY_BASE);
inline const char kEventLog[] = "/usr/adm/VYS/VYS_EVENT_LOG";
inline const char kSessLog[] = "/usr/adm/VYS/VYS_SESS_LOG";

// A route file for a host of its own: this system HUBSYS, a listening entry
// on 7101/127.0.0.1, a destination FAR at 7102/127.0.0.2, a database on it,
// and a local database.
inline const char kRoute[] = "HUBSYS:S:\n"
                             "LSTN:*:\n\t:tcp:1 1:\n\t:7101/127.0.0.1:\n\t:RSA:\n"
                             "FAR:D:\n\t:tcp:1 1:\n\t:7102/127.0.0.2:\n\t::\n"
                             "FARDB:Q:\n\t:FAR,PRODDB:\n"
                             "DB1:L:\n\t:/db/one:\n\t:/quan:\n\t:-:\n";

// ---- small waits and texts ------------------------------------------------------------

// Pause(Ms) is declared in kit_raw.h.
int Count(const std::string &Hay, const std::string &Needle);
// Runs Fn in a child inside the host and returns the text it produced
// (plus "[call failed N]" when the child did not end well).
std::string CallText(const Host &H, const std::function<std::string()> &Fn, int TimeoutMs = 20000);
// Waits (bounded) until a file of the host holds Text.
bool WaitFileHas(const Host &H, const std::string &Path, const std::string &Text, int Ms = 10000);
// The queue's identifier for Key inside the host, -1 when there is none.
int QueueId(const Host &H, key_t Key = kKey0);
// Waits (bounded) until the queue for Key exists, or is gone.
bool WaitQueue(const Host &H, bool Exists, key_t Key = kKey0, int Ms = 10000);
// Message-file text Number, read inside the host.
std::string MessageText(const Host &H, int Number);
// The error-file text of a result code (VycError), read inside the host.
std::string ErrorText(const Host &H, int Code);
// The whole file at Path outside any host ("" when it cannot be read).
std::string Slurp(const std::string &Path);
// A program of the build tree, by its path below the build directory.
std::string Built(const std::string &Path);
// The "+" form of User's Password as the users file holds it ("" when the
// scrambler refuses it).
std::string Scrambled(const std::string &User, const std::string &Password);

// ---- event lines -----------------------------------------------------------------------

// "HD>Tue Mar  5 10:00:00 2024, 11013, text": one line of an event log. Lines
// that follow it without a lead of their own (dumps, texts with line feeds)
// are its continuation.
struct EventLine {
    std::string service;   // two-letter name of the writer ("HD", "TH", ...)
    std::string when;      // the time as written
    int code = 0;          // a result code, a process id, a count
    std::string text;      // the rest, continuation lines included
    std::string raw;       // the line as written (continuation included)

    // An error line: its code is a library result code.
    bool Error() const;
};

std::vector<EventLine> ParseEvents(const std::string &Log);

// The error lines of a host's event logs that match none of its expected
// patterns (see ExpectErrors); each line as written.
std::vector<std::string> UnexpectedErrors(const Host &H);
// Error lines the test causes on purpose: an error line is expected when it
// holds one of Patterns. Also HubdHost::ExpectErrors.
void ExpectErrors(const Host &H, std::initializer_list<std::string> Patterns);
// From here on the end scan reads only what the logs hold now (the kit
// marks them before it stops hubd at a test's end).
void MarkEventLogs(const Host &H);
// An event log at a path of its own (hubd's -e) that the end scan reads too.
void WatchEventLog(const Host &H, const std::string &Path);
// The scan itself: a failure of the calling test for each unexpected error
// line. The kit runs it when a host stops.
void CheckEventLogs(const Host &H);

// A failure of the calling test for each background process of the host
// (Spawn, Fork) whose standard error holds a sanitizer report. The kit runs
// it when a host stops.
void CheckSanitizerReports(const Host &H);

// ---- session table and queues -------------------------------------------------------------

// One row of hubd's session table dump.
struct SessionRow : ResourceEntry {
    int Index = -1;   // the entry's number (the session's resource number)
};

// One waiting client or server of hubd's queue dump.
struct QueueRow : service_request {
    int Left = 0;     // seconds left of its time-out
};

template <class Row> struct Dump {
    bool ok = false;          // the dump came
    std::vector<Row> rows;
    std::string text;         // as hubd wrote it, for messages
    bool Empty() const { return ok && rows.empty(); }
};
using SessionTable = Dump<SessionRow>;
using QueueDump = Dump<QueueRow>;

// ---- the hubd host -----------------------------------------------------------------------------

struct HubdOptions {
    HubdOptions(std::string Route = "", std::string Pam = "") : route(std::move(Route)), pam(std::move(Pam)) {}
    std::string route;                 // /etc/ROUTE-FILE ("": none written)
    std::string pam;                   // PAM service of hubd's user checks ("": the machine's)
    std::vector<std::string> hubdArgs; // StartHubd's arguments when it is given none
    hostkit::HostOptions host = {};
};

class HubdHost : public Host {
public:
    // Starts the host and writes its route file and PAM service; hubd is not
    // started yet. Check Ok().
    static HubdHost Start(const std::string &Name, const HubdOptions &O = {});

    HubdHost() = default;
    HubdHost(HubdHost &&) = default;
    HubdHost &operator=(HubdHost &&) = default;
    ~HubdHost();   // stops hubd and checks its standard error

    // Starts the installed hubd with Args and "-f" last (the options' hubdArgs
    // when Args is empty); waits for its queue (Key).
    ::testing::AssertionResult StartHubd(const std::vector<std::string> &Args = {}, key_t Key = kKey0);
    ::testing::AssertionResult StartHubd(std::initializer_list<std::string> Args, key_t Key = kKey0)
    {
        return StartHubd(std::vector<std::string>(Args), Key);
    }
    // Signals hubd and waits for its end: its wait status, -1 on time-out.
    int StopHubd(int Signal = SIGTERM);
    // Stops hubd if it runs; nothing went wrong inside it (sanitizer reports
    // on its standard error are failures of the calling test).
    void Finish();
    const std::string &Route() const { return opts_.route; }
    // Waits until hubd listens on its route file's entries.
    bool WaitListening(int Ms = 10000) const { return WaitEvent("= number listening", Ms); }
    // Polls a connect to a listening endpoint; its probes leave "caller gone"
    // lines in the event log, which this marks expected.
    bool WaitTcp(const std::string &Addr, int Port, int Ms = 10000) const;

    // Logs.
    std::string Events() const { return ReadFile(kEventLog); }
    std::string SessLog() const { return ReadFile(kSessLog); }
    std::vector<EventLine> EventLines() const { return ParseEvents(Events()); }
    bool WaitEvent(const std::string &Text, int Ms = 10000) const { return WaitFileHas(*this, kEventLog, Text, Ms); }
    // Waits (bounded) until the event log holds one of Texts.
    bool WaitAnyEvent(std::initializer_list<std::string> Texts, int Ms = 10000) const;
    void ExpectErrors(std::initializer_list<std::string> Patterns) const { kit::ExpectErrors(*this, Patterns); }

    // hubd's session table and queues, dumped into its event log and read back.
    SessionTable Sessions() const;
    // Waits (bounded) until hubd holds no session.
    bool SessionsFreed(int Ms = 5000) const;
    QueueDump Clients() const { return Queue(true); }
    QueueDump Servers() const { return Queue(false); }
    // Waits (bounded) until the queue holds Count entries.
    bool WaitQueued(bool ClientQueue, size_t Count, int Ms = 10000) const;

    // Raw IPC client (see kit_raw.h).
    IpcReply IpcRaw(const std::vector<std::string> &Args, uid_t Uid = 0, gid_t Gid = 0) const
    {
        return kit::IpcRaw(*this, Args, Uid, Gid);
    }
    template <class T> IpcReply Ipc(int Type, const T &Msg, const IpcSend &O = {}) const
    {
        return kit::Ipc(*this, Type, Msg, O);
    }

    // Adds a user with Password; InGroup puts it into the installation group too. 0 or -1.
    int AddUser(const std::string &Name, const std::string &Password, uid_t Uid, bool InGroup = false) const;
    // Puts User into Group of /etc/group.
    bool JoinGroup(const std::string &Group, const std::string &User) const;

    Proc hubd;   // the hubd that StartHubd started (tests may start their own into it)

private:
    QueueDump Queue(bool ClientQueue) const;
    HubdOptions opts_;
    bool checked_ = false;   // Finish has looked at this hubd
};

// ---- two hosts, and a switch ------------------------------------------------------------

struct PairOptions {
    PairOptions(std::string Net = "10.77.9", int Port = 7301) : net(std::move(Net)), port(Port) {}
    std::string net;       // three octets: A is net.1, B net.2
    int port;                          // B listens there; A knows HOSTB at it
    std::string pam = "hubdtest";      // hubd's user checks on both hosts
    std::string routeA, routeB;        // replace the route files made from the above
    std::vector<std::string> hubdArgs; // both hubds' arguments (before -f)
};

// "hosta" and "hostb" joined by a link; A's route file knows HOSTB as a
// destination at port/B, B's listens there.
class HostPair {
public:
    HostPair() = default;
    HostPair(const HostPair &) = delete;
    HostPair &operator=(const HostPair &) = delete;
    ~HostPair();   // Finish

    ::testing::AssertionResult Start(const PairOptions &O = {});
    // Both hubds, each waited for; then B (and A, when its route file has a
    // listening entry) listening.
    ::testing::AssertionResult StartHubds();
    std::string AddrA() const { return opts_.net + ".1"; }
    std::string AddrB() const { return opts_.net + ".2"; }
    // Both event logs, for failure messages.
    std::string Logs() const;
    // Stops both hubds (HubdHost::Finish), the logs of both marked first.
    void Finish();

    HubdHost a, b;

private:
    PairOptions opts_;
};

// Hosts plugged into one switch: host i has the address net.(i + 1).
class HubLan {
public:
    HubLan() = default;
    HubLan(const HubLan &) = delete;
    HubLan &operator=(const HubLan &) = delete;
    ~HubLan();   // marks every host's logs, then stops their hubds

    ::testing::AssertionResult Start(const std::vector<std::string> &Names, const std::string &Net = "10.77.20",
                                     const std::string &Pam = "hubdtest");
    HubdHost &operator[](size_t I) { return hosts[I]; }
    std::string Addr(size_t I) const { return net_ + "." + std::to_string(I + 1); }

    hostkit::Lan lan;
    std::vector<HubdHost> hosts;

private:
    std::string net_;
};

// ---- a fixture -------------------------------------------------------------------------------

// One hubd host ("hubhost") with kRoute; the test starts hubd.
class HubdTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { host.Finish(); }

    ::testing::AssertionResult StartHubd(const std::vector<std::string> &Args = {}, key_t Key = kKey0)
    {
        return host.StartHubd(Args, Key);
    }
    ::testing::AssertionResult StartHubd(std::initializer_list<std::string> Args, key_t Key = kKey0)
    {
        return host.StartHubd(Args, Key);
    }
    int StopHubd(int Signal = SIGTERM) { return host.StopHubd(Signal); }
    std::string Events() const { return host.Events(); }
    // Adds a user with the password "secret"; InGroup: also in the installation group.
    void AddUser(const std::string &Name, uid_t Uid, bool InGroup)
    {
        ASSERT_EQ(host.AddUser(Name, "secret", Uid, InGroup), 0) << Name;
    }

    HubdHost host;
    Proc &hubd = host.hubd;
};

} // namespace kit
