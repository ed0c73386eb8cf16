// termhost end to end. A test host is the called machine: its own /etc with a
// test user, its own utmp and wtmp, hubd's queue played by hubq_fixture and
// hubd's start of termhost by th_hub. The test is the remote terminal: it
// connects over loopback TCP and speaks the terminal side of ZDX through the
// library's framing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "hostkit.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_types.h"

using hostkit::Host;
using hostkit::Proc;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = VYS_BINARY_DIR;
const char kUser[] = "thuser";
const char kPassword[] = "Tr0ub4dor&3";
const int kResource = 37;

long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The terminal side: answers every read with one key when keys are waiting,
// collects the screen output, answers sync requests unless told not to.
class ZdxTerm {
public:
    ~ZdxTerm() { Close(); }

    std::string Connect(int port, bool acceptBlock = true)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return "connect";
        fd_ = fd;
        // The accept block arrives first: 22 bytes, all zero but the length 14.
        unsigned char block[22];
        size_t got = acceptBlock ? 0 : sizeof block;
        auto t0 = Clock::now();
        while (got < sizeof block && MsSince(t0) < 10000) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            ssize_t n = recv(fd, block + got, sizeof block - got, 0);
            if (n <= 0) return "connection closed before the accept block";
            got += static_cast<size_t>(n);
        }
        static const unsigned char want[22] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E};
        if (acceptBlock && (got != sizeof block || memcmp(block, want, sizeof want) != 0)) return "bad accept block";
        if (VysGetConnRef(&ref_) != VYS_OK) return "no handle";
        conn_blk *cb = &ConTable[ref_];
        cb->FileDesc = fd;
        cb->TsduSize = 4096;
        cb->ServiceType = 0;
        cb->ResourceNumber = 0;
        VysInitTransProvider(ref_, VYS_SW_SOCKET, 1);
        return "";
    }

    void Close()
    {
        if (ref_ != 0) {
            if (ConTable[ref_].FileDesc >= 0) close(ConTable[ref_].FileDesc);
            ConTable[ref_].FileDesc = -1;
            VysFreeConnRef(ref_);
            ref_ = 0;
        }
        fd_ = -1;
    }

    // Handles messages until Done() holds or the time is up. false on time-out.
    bool Pump(const std::function<bool()> &Done, int ms)
    {
        auto t0 = Clock::now();
        while (!Done()) {
            if (closed_ || ref_ == 0) return Done();
            long left = ms - MsSince(t0);
            if (left <= 0) return false;
            int rc = VysWaitEvent(ref_, 1, static_cast<int>(left < 200 ? left : 200));
            if (rc == VYS_ETIMEOUT) continue;
            if (rc != VYS_OK) return false;
            unsigned char q[256], d[4096];
            mcb m{};
            m.QualBuffer = q;
            m.DataBuffer = d;
            m.MaxQualLength = 255;
            m.MaxDataLength = sizeof d;
            rc = VysReceiveMsg(ref_, &m);
            if (rc == VYS_ENOMSG) continue;
            if (rc == VYS_EPEERGONE) {
                closed_ = true;
                closedAt_ = Clock::now();
                continue;
            }
            if (rc != VYS_OK) return false;
            Handle(m);
        }
        return true;
    }
    bool WaitScreen(const std::string &text, int ms = 15000)
    {
        return Pump([&] { return screen_.find(text, mark_) != std::string::npos; }, ms);
    }
    bool WaitClosed(int ms) { return Pump([&] { return closed_; }, ms); }

    void Type(const std::string &keys)
    {
        keys_ += keys;
        Feed();
    }
    // Sends a break, as the terminal does when its user presses the break key.
    void Break() { Send(0xC08C, nullptr, 0, nullptr, 0); }
    // A message of the terminal's own making.
    void SendRaw(uint16_t fn, const std::vector<unsigned char> &q, const std::string &d = "")
    {
        Send(fn, q.data(), static_cast<int>(q.size()), reinterpret_cast<const unsigned char *>(d.data()),
             static_cast<int>(d.size()));
    }
    // Ends the outstanding read with a time-out (reason 2).
    void AnswerTimeout()
    {
        readOut_ = false;
        SendRaw(0xC051, {2});
    }
    size_t Count(uint16_t fn) const
    {
        size_t n = 0;
        for (uint16_t f : functions) n += f == fn;
        return n;
    }
    // Everything before this point is old screen text for WaitScreen.
    void Mark() { mark_ = screen_.size(); }

    bool confirmSync = true;
    std::string screen_;
    std::vector<uint16_t> functions;   // every function received, in order
    std::vector<std::vector<unsigned char>> quals;   // and its qualifier
    int syncRequests = 0;
    int aborts = 0;
    Clock::time_point lastSync, closedAt_;
    bool closed_ = false;

private:
    void Send(uint16_t fn, const unsigned char *q, int ql, const unsigned char *d, int dl)
    {
        mcb m{};
        m.Function = fn;
        m.QualLength = ql;
        m.DataLength = dl;
        m.QualBuffer = const_cast<unsigned char *>(q);
        m.DataBuffer = const_cast<unsigned char *>(d);
        if (VysSendMsg(ref_, &m) != VYS_OK) closed_ = true;
    }
    void Feed()
    {
        if (!readOut_ || keys_.empty()) return;
        unsigned char reason = 1;   // the field (one character) is full
        unsigned char c = static_cast<unsigned char>(keys_[0]);
        keys_.erase(0, 1);
        readOut_ = false;
        Send(0xC051, &reason, 1, &c, 1);
    }
    void Handle(const mcb &m)
    {
        functions.push_back(m.Function);
        quals.emplace_back(m.QualBuffer, m.QualBuffer + m.QualLength);
        switch (m.Function) {
        case 0xC060:
            screen_.append(reinterpret_cast<const char *>(m.DataBuffer), static_cast<size_t>(m.DataLength));
            break;
        case 0xC050:
        case 0xC052:
            readOut_ = true;
            Feed();
            break;
        case 0xC012: {
            ++aborts;
            keys_.clear();
            if (readOut_) {
                readOut_ = false;
                unsigned char reason = 4;
                Send(0xC051, &reason, 1, nullptr, 0);
            }
            break;
        }
        case 0xC08E:
            ++syncRequests;
            lastSync = Clock::now();
            if (confirmSync) {
                Send(0xC08F, nullptr, 0, nullptr, 0);
                keys_.clear();
                readOut_ = false;
            }
            break;
        default:
            break;
        }
    }

    int fd_ = -1;
    VYS_SREF ref_ = 0;
    bool readOut_ = false;
    std::string keys_;
    size_t mark_ = 0;
};

struct Rec {
    int type;
    std::vector<unsigned char> bytes;
    int Int(size_t off) const
    {
        int v = 0;
        if (off + 4 <= bytes.size()) memcpy(&v, bytes.data() + off, 4);
        return v;
    }
};

std::vector<Rec> ParseRecords(const std::string &text)
{
    std::vector<Rec> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        Rec r{};
        if (sscanf(line.c_str(), "type=%d", &r.type) != 1) continue;
        size_t h = line.find("hex=");
        if (h != std::string::npos)
            for (size_t i = h + 4; i + 1 < line.size(); i += 2) {
                unsigned v = 0;
                if (sscanf(line.c_str() + i, "%2x", &v) != 1) break;
                r.bytes.push_back(static_cast<unsigned char>(v));
            }
        out.push_back(r);
    }
    return out;
}

std::vector<utmp> Entries(const std::string &raw)
{
    std::vector<utmp> out;
    for (size_t off = 0; off + sizeof(utmp) <= raw.size(); off += sizeof(utmp)) {
        utmp u;
        memcpy(&u, raw.data() + off, sizeof u);
        out.push_back(u);
    }
    return out;
}
std::string Fixed(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

// One called machine with hubd's queue, ready for sessions.
class TermhostE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        hostkit::HostOptions o;
        o.network = false;   // the machine's loopback: the test is the remote terminal
        host_ = Host::Start("called", o);
        ASSERT_TRUE(host_.Ok()) << host_.Error();
        ASSERT_EQ(host_.AddUser(kUser, kPassword, 2101), 0);
        ASSERT_EQ(host_.AppendFile("/etc/group", std::string("thextra:x:2200:") + kUser + "\n"), 0);
        ASSERT_EQ(host_.WriteFile("/var/log/wtmp", "", 0664), 0);
        ASSERT_TRUE(host_.Exists("/var/run/utmp")) << "the installation step makes utmp";
        // The database login, where the user can reach it.
        bool ok = false;
        std::string db = host_.ReadFile(kBin + "/tests/fixtures/dblogin_fixture", &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(host_.WriteFile("/usr/local/bin/dblogin", db, 0755), 0);

        std::string err;
        queue_ = host_.Spawn({kBin + "/tests/fixtures/hubq_fixture", "-r", "/tmp/hubq.rec"}, {}, &err);
        ASSERT_TRUE(queue_.Valid()) << err;
        ASSERT_TRUE(queue_.WaitOutput("ready", 10000)) << queue_.Err();
        int qid = 0;
        ASSERT_EQ(sscanf(queue_.Out().c_str(), "ready %d %d", &qid, &key_), 2) << queue_.Out();
    }

    // Starts th_hub with the login string and user; connects the terminal.
    void StartSession(const std::string &user, const std::string &login, const std::vector<std::string> &env = {},
                      const std::string &arg = "")
    {
        hostkit::RunOptions ro;
        ro.env = {"HUBDQ=" + std::to_string(key_), "QUANLINEID=123"};
        for (const std::string &e : env) ro.env.push_back(e);
        std::string err;
        hub_ = host_.Spawn({kBin + "/tests/termhost/th_hub", "/usr/VYS/bin/TERMHOST", std::to_string(kResource), user,
                            login, arg},
                           ro, &err);
        ASSERT_TRUE(hub_.Valid()) << err;
        ASSERT_TRUE(hub_.WaitOutput("port ", 10000)) << hub_.Err();
        int port = 0;
        ASSERT_EQ(sscanf(hub_.Out().c_str(), "port %d", &port), 1);
        ASSERT_EQ(term_.Connect(port, login.back() != '*'), "");
        ASSERT_TRUE(hub_.WaitOutput("child ", 10000)) << hub_.Err();
    }

    // Waits until termhost has ended; its exit status, or -1.
    int TermhostExit(int ms = 15000)
    {
        if (!hub_.WaitOutput("exit ", ms) && !hub_.WaitOutput("signal ", 10)) return -1;
        const std::string out = hub_.Out();
        size_t p = out.find("exit ");
        return p == std::string::npos ? -1 : atoi(out.c_str() + p + 5);
    }

    std::vector<Rec> QueueRecords(int type)
    {
        std::vector<Rec> all = ParseRecords(host_.ReadFile("/tmp/hubq.rec")), out;
        for (const Rec &r : all)
            if (r.type == type) out.push_back(r);
        return out;
    }
    // FREE RESOURCE reaches the queue (bounded wait: the record file is written
    // as messages come).
    bool FreedSession()
    {
        auto t0 = Clock::now();
        while (MsSince(t0) < 5000) {
            for (const Rec &r : QueueRecords(8))
                if (r.Int(16) == kResource) return true;
            usleep(20000);
        }
        return false;
    }
    std::string Who() { return host_.Run({"who"}).out; }
    std::string EventLog() { return host_.ReadFile("/usr/adm/VYS/VYS_EVENT_LOG"); }

    void LoginToShell()
    {
        ASSERT_TRUE(term_.WaitScreen("login: ")) << term_.screen_;
        term_.Mark();
        term_.Type(std::string(kUser) + "\r");
        ASSERT_TRUE(term_.WaitScreen("Password: ")) << term_.screen_;
        term_.Mark();
        term_.Type(std::string(kPassword) + "\r");
        // Keys typed ahead are flushed by the login's mode changes: wait for the shell.
        ASSERT_TRUE(term_.WaitScreen("$ ", 20000)) << term_.screen_;
        term_.Mark();
        term_.Type("PS1='th''$ '\r");
        ASSERT_TRUE(term_.WaitScreen("th$ ", 20000)) << term_.screen_;
    }

    Host host_;
    Proc queue_, hub_;
    ZdxTerm term_;
    int key_ = 0;
};

TEST_F(TermhostE2E, UnixLoginCommandBreakLogout)
{
    StartSession("", "UNIX");
    // Settings first: type-ahead on, the backspace sequence, a long read.
    ASSERT_TRUE(term_.WaitScreen("\r\n\r\n"));
    ASSERT_GE(term_.functions.size(), 3u);
    EXPECT_EQ(term_.functions[0], 0xC084);
    EXPECT_EQ(term_.functions[1], 0xC086);
    EXPECT_EQ(term_.functions[2], 0xC052);
    EXPECT_NE(term_.screen_.find("(called)"), std::string::npos) << term_.screen_;
    LoginToShell();

    // The login shows while it lasts.
    std::string who = Who();
    EXPECT_NE(who.find(kUser), std::string::npos) << who;
    EXPECT_NE(who.find("pts/"), std::string::npos) << who;

    term_.Mark();
    term_.Type("echo out-$((6*7))\r");
    ASSERT_TRUE(term_.WaitScreen("out-42")) << term_.screen_;
    ASSERT_TRUE(term_.WaitScreen("th$ ")) << term_.screen_;

    // No program of the user holds the network connection.
    term_.Mark();
    term_.Type("ls -l /proc/$$/fd; echo fds-done\r");
    ASSERT_TRUE(term_.WaitScreen("\nfds-done")) << term_.screen_;
    EXPECT_NE(term_.screen_.find("/dev/pts/", term_.screen_.size() > 2000 ? term_.screen_.size() - 2000 : 0),
              std::string::npos);
    EXPECT_EQ(term_.screen_.find("socket:"), std::string::npos) << term_.screen_;
    ASSERT_TRUE(term_.WaitScreen("th$ "));
    // Across the host only termhost's network side holds a socket.
    hostkit::RunResult holders = host_.Run(
        {"sh", "-c",
         "for d in /proc/[0-9]*; do ls -l $d/fd 2>/dev/null | grep -q socket: && cat $d/comm; done; true"});
    EXPECT_EQ(holders.out, "TERMHOST\n") << holders.Describe();

    // A break interrupts a running sleep: the prompt is back long before it ends.
    term_.Mark();
    term_.Type("sleep 60; echo slept\r");
    ASSERT_TRUE(term_.Pump([&] { return host_.Run({"pgrep", "-x", "sleep"}).Ok(); }, 10000));
    int aborts = term_.aborts;
    auto t0 = Clock::now();
    term_.Break();
    ASSERT_TRUE(term_.WaitScreen("th$ ", 10000)) << term_.screen_;
    EXPECT_LT(MsSince(t0), 30000);
    EXPECT_EQ(term_.aborts, aborts + 1);
    EXPECT_EQ(term_.screen_.find("\nslept"), std::string::npos) << "the sleep ran to its end";
    EXPECT_FALSE(host_.Run({"pgrep", "-x", "sleep"}).Ok());

    // Log out: the end-of-session synchronisation, then the disconnect.
    term_.Mark();
    term_.Type("exit\r");
    ASSERT_TRUE(term_.WaitClosed(15000)) << term_.screen_;
    EXPECT_GE(term_.syncRequests, 1);
    EXPECT_EQ(TermhostExit(), 0) << hub_.Out();
    EXPECT_TRUE(FreedSession());
    // The login side registered its process group.
    std::vector<Rec> reg = QueueRecords(28);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].Int(20), kResource);

    who = Who();
    EXPECT_EQ(who.find(kUser), std::string::npos) << who;
    std::string last = host_.Run({"last", "-f", "/var/log/wtmp"}).out;
    EXPECT_NE(last.find(kUser), std::string::npos) << last;
    EXPECT_EQ(last.find("still logged in"), std::string::npos) << last;
}

TEST_F(TermhostE2E, PeerClosingMidSessionEndsCleanly)
{
    StartSession("", "UNIX");
    LoginToShell();
    ASSERT_NE(Who().find(kUser), std::string::npos);
    term_.Close();
    EXPECT_EQ(TermhostExit(), 0) << hub_.Out();
    EXPECT_TRUE(FreedSession());
    // The disconnect is an event line with 11100; the entry is closed.
    EXPECT_NE(EventLog().find("TH>"), std::string::npos);
    EXPECT_NE(EventLog().find(", 11100, "), std::string::npos) << EventLog();
    auto t0 = Clock::now();
    while (Who().find(kUser) != std::string::npos && MsSince(t0) < 5000) usleep(50000);
    EXPECT_EQ(Who().find(kUser), std::string::npos) << Who();
    for (const utmp &u : Entries(host_.ReadFile("/var/run/utmp"))) {
        if (Fixed(u.ut_id, 2) == "PT") {
            EXPECT_EQ(u.ut_type, DEAD_PROCESS);
        }
    }
}

// The database login: its command line and environment, the utmp entry of the
// line while it runs, and the synchronisation at its end.
TEST_F(TermhostE2E, DatabaseLoginAndSyncWithConfirm)
{
    StartSession(std::string(kUser) + ",pw", "VORN",
                 {"QUANPATH=/usr/local/bin/dblogin", "QUANDBPATH=db;x", "QUANROOT=/q", "QUANACC=acc"});
    ASSERT_TRUE(term_.WaitScreen("ready")) << term_.screen_;
    const std::string &s = term_.screen_;
    EXPECT_NE(s.find("arg[1]=-d\r\narg[2]=db;x\r\narg[3]=-T\r\narg[4]=R\r\n"), std::string::npos) << s;
    for (const char *e : {"env HOME=/tmp/home/thuser", "env QUANUSER=thuser", "env LOGNAME=thuser",
                          "env QUANROOT=/q", "env QUANACC=acc", "env QUANLINEID=123", "env JXROOT=/usr/VYS",
                          "ids uid=2101 gid=2101 groups=2", "cwd /tmp/home/thuser"})
        EXPECT_NE(s.find(e), std::string::npos) << e << "\n" << s;
    EXPECT_EQ(s.find("HUBDQ"), std::string::npos) << "the database login gets its own environment";

    // The entry of the line: USER_PROCESS, the bare user, id P T and the line's end.
    bool seen = false;
    for (const utmp &u : Entries(host_.ReadFile("/var/run/utmp"))) {
        if (Fixed(u.ut_user, sizeof u.ut_user) != kUser) continue;
        seen = true;
        EXPECT_EQ(u.ut_type, USER_PROCESS);
        std::string line = Fixed(u.ut_line, sizeof u.ut_line);
        ASSERT_EQ(line.rfind("pts/", 0), 0u) << line;
        EXPECT_EQ(std::string(u.ut_id, 2), "PT");
        EXPECT_EQ(std::string(u.ut_id + 2, 2), line.substr(line.size() - 2));
        EXPECT_GT(u.ut_tv.tv_sec, 0);
    }
    EXPECT_TRUE(seen);
    EXPECT_NE(Who().find(kUser), std::string::npos);

    term_.Mark();
    term_.Type("hello\r");
    ASSERT_TRUE(term_.WaitScreen("echo: hello")) << term_.screen_;
    term_.Type("bye\r");
    ASSERT_TRUE(term_.WaitClosed(10000)) << term_.screen_;
    EXPECT_EQ(term_.syncRequests, 1);
    // The confirm ends the wait at once, well inside the 3 seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(term_.closedAt_ - term_.lastSync).count(), 2500);
    EXPECT_EQ(TermhostExit(), 0);
    EXPECT_TRUE(FreedSession());
    EXPECT_EQ(Who().find(kUser), std::string::npos);
    bool dead = false;
    for (const utmp &u : Entries(host_.ReadFile("/var/log/wtmp")))
        if (Fixed(u.ut_user, sizeof u.ut_user) == kUser && u.ut_type == DEAD_PROCESS) dead = true;
    EXPECT_TRUE(dead);
}

TEST_F(TermhostE2E, SyncWithoutConfirmEndsAfterTheWait)
{
    StartSession(kUser, "VORN", {"QUANPATH=/usr/local/bin/dblogin", "QUANDBPATH=db", "QUANROOT=", "QUANACC="});
    ASSERT_TRUE(term_.WaitScreen("ready")) << term_.screen_;
    term_.confirmSync = false;
    term_.Type("bye\r");
    ASSERT_TRUE(term_.WaitClosed(15000)) << term_.screen_;
    EXPECT_EQ(term_.syncRequests, 1);
    long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(term_.closedAt_ - term_.lastSync).count();
    EXPECT_GE(waited, 2500) << "termhost waits for the confirm before it disconnects";
    EXPECT_EQ(TermhostExit(), 0);
    EXPECT_TRUE(FreedSession());
    EXPECT_NE(EventLog().find("VysWaitEvent failed for SYNC CONFIRM"), std::string::npos) << EventLog();
}

// A user name goes to the login only after "--", and only when it is one.
TEST_F(TermhostE2E, UserArgumentReachesLoginAsBareName)
{
    StartSession(std::string(kUser) + ",secret", "UNIX");
    ASSERT_TRUE(term_.WaitScreen("Password: ")) << term_.screen_;
    EXPECT_EQ(term_.screen_.find("login: "), std::string::npos) << term_.screen_;
    term_.Type(std::string(kPassword) + "\r");
    ASSERT_TRUE(term_.WaitScreen("$ ", 20000)) << term_.screen_;
    term_.Mark();
    term_.Type("id -un\r");
    ASSERT_TRUE(term_.WaitScreen("\r\nthuser\r\n")) << term_.screen_;
    term_.Type("exit\r");
    ASSERT_TRUE(term_.WaitClosed(15000));
    EXPECT_EQ(TermhostExit(), 0);
}

TEST_F(TermhostE2E, UserArgumentThatLooksLikeAnOptionIsNotPassed)
{
    StartSession("-froot", "UNIX");
    // No forced login as root: the login asks for a name.
    ASSERT_TRUE(term_.WaitScreen("login: ")) << term_.screen_;
    EXPECT_EQ(term_.screen_.find("# "), std::string::npos) << term_.screen_;
    EXPECT_NE(EventLog().find("user name not valid"), std::string::npos) << EventLog();
    term_.Close();
    EXPECT_EQ(TermhostExit(), 0);
    EXPECT_TRUE(FreedSession());
}

// A local database session: no accept block, the argument as the program's
// only argument when there is no database path.
TEST_F(TermhostE2E, LocalDatabaseSession)
{
    StartSession(kUser, "VORN*", {"QUANPATH=/usr/local/bin/dblogin", "QUANDBPATH=", "QUANROOT=", "QUANACC="},
                 "x");
    ASSERT_TRUE(term_.WaitScreen("ready")) << term_.screen_;
    EXPECT_NE(term_.screen_.find("args: 2\r\n"), std::string::npos) << term_.screen_;
    EXPECT_NE(term_.screen_.find("arg[1]=x\r\n"), std::string::npos) << term_.screen_;
    EXPECT_EQ(term_.functions.at(0), 0xC084) << "ZDX settings come first, without an accept block";
    term_.Type("bye\r");
    ASSERT_TRUE(term_.WaitClosed(10000));
    EXPECT_EQ(TermhostExit(), 0);
}

// Messages a terminal should not send, breaks during a sync, and a read that
// timed out.
TEST_F(TermhostE2E, ProtocolRulesOfTheHostSide)
{
    StartSession(kUser, "VORN", {"QUANPATH=/usr/local/bin/dblogin", "QUANDBPATH=db", "QUANROOT=", "QUANACC="});
    ASSERT_TRUE(term_.WaitScreen("ready")) << term_.screen_;
    term_.Mark();

    // Write data is the host's: the answer is a sync request.
    term_.confirmSync = false;
    term_.SendRaw(0xC060, {}, "bogus");
    ASSERT_TRUE(term_.Pump([&] { return term_.syncRequests == 1; }, 5000));
    // While it is outstanding a break gets no abort.
    int aborts = term_.aborts;
    size_t before = term_.functions.size();
    term_.Break();
    term_.Pump([] { return false; }, 500);
    EXPECT_EQ(term_.aborts, aborts);
    EXPECT_EQ(term_.functions.size(), before);
    // The confirm brings a new long read.
    size_t longReads = term_.Count(0xC052);
    term_.SendRaw(0xC08F, {});
    ASSERT_TRUE(term_.Pump([&] { return term_.Count(0xC052) == longReads + 1; }, 5000));
    term_.confirmSync = true;

    // A read that timed out is asked again with a read field of length 1.
    size_t fields = term_.Count(0xC050);
    term_.AnswerTimeout();
    ASSERT_TRUE(term_.Pump([&] { return term_.Count(0xC050) == fields + 1; }, 5000));
    EXPECT_EQ(term_.quals.back(), (std::vector<unsigned char>{0x00, 0x01}));
    EXPECT_EQ(term_.screen_.find("bogus"), std::string::npos);

    term_.Type("bye\r");
    ASSERT_TRUE(term_.WaitClosed(10000));
    EXPECT_EQ(TermhostExit(), 0);
}

// A start-up that cannot answer the caller ends with status 1 and has hubd
// free the session at once.
TEST_F(TermhostE2E, StartUpFailureFreesTheSession)
{
    hostkit::RunOptions ro;
    ro.env = {"HUBDQ=" + std::to_string(key_)};
    ro.timeoutMs = 10000;
    // Descriptor 99 is no endpoint: the accept block cannot be sent.
    hostkit::RunResult r = host_.Run({"/usr/VYS/bin/TERMHOST", "99", "4096", "0", std::to_string(kResource), "1", "1",
                                      "", "/usr/adm/VYS/VYS_EVENT_LOG", "UNIX", "", ""},
                                     ro);
    EXPECT_TRUE(r.Exited() && r.ExitCode() == 1) << r.Describe();
    EXPECT_TRUE(FreedSession());
    EXPECT_NE(EventLog().find("Main,Send Session Accept"), std::string::npos) << EventLog();
    EXPECT_TRUE(QueueRecords(28).empty()) << "no login was started";
}

}  // namespace
