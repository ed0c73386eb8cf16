// The library's TLI row over the TCP device, against plain TCP peers on
// loopback: connects, data, releases and disconnects, the wrappers' fault
// injection and interruptions, the error lines and the options.
#include "tli_helpers.h"
#include "../common/sandbox.h"
#include "../unit/stderr_capture.h"

#include <csignal>
#include <ctime>
#include <netinet/tcp.h>
#include <sys/syscall.h>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_fdpass.h"
#include "vys_signal.h"
#include "vys_tlayer.h"
#include "vys_tli.h"
#include "vys_tpshared.h"
#include "vys_trace.h"

using namespace tlit;

namespace {

const char kTcp[] = "/dev/vys/tcp0";

// A poll(2) without a time-out, as /proc shows it: the call and its third argument.
#ifdef SYS_poll
constexpr long kPollNr = SYS_poll;
constexpr unsigned long kPollForever = 0xffffffffUL;   // timeout -1
#else
constexpr long kPollNr = SYS_ppoll;
constexpr unsigned long kPollForever = 0;   // no timespec
#endif

const transport_funcs &Row() { return TliTpRow; }

struct Conn {
    int fd = -1;
    int tsdu = 0;
    int service = 0;
};

// The row's connect to Text over Device.
int Connect(const std::string &Text, Conn *C, int CudLen = 0, uchar *Cud = nullptr, const char *Device = kTcp,
            const char *Calling = "")
{
    std::string called = Text;
    return Row().Connect(U(Device), U(called), U(Calling), &C->fd, &C->tsdu, &C->service, TestGetAddr, CudLen, Cud);
}

long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int IntOpt(int Fd, int Level, int Name)
{
    int v = -1;
    socklen_t l = sizeof v;
    return getsockopt(Fd, Level, Name, &v, &l) == 0 ? v : -1;
}

// A device like the TCP one with other limits, for the edge cases.
tli_device TestDevice(const char *Name, long Connect, long Options, unsigned MaxQlen = 4096)
{
    const tli_device *tcp = TliFindDevice(kTcp);
    tli_device d = *tcp;
    d.Name = Name;
    d.Info.connect = Connect;
    d.Info.options = Options;
    d.MaxQlen = MaxQlen;
    return d;
}

TEST(TliRow, IsRowZeroAndPassesDescriptors)
{
    EXPECT_EQ(TpFuncs[VYS_SW_TLI], &TliTpRow);
    EXPECT_NE(TliTpRow.Supported & VYS_TP_PASSFD, 0);
    // The library's listening half opens nothing.
    int before = FdCount();
    int lfd = 7, afd = 7, tsdu = 0, st = 0, alen = 5, cudlen = 5;
    uchar more = 1, buf[128];
    std::string at = "127.0.0.1:0";
    EXPECT_EQ(TliTpRow.ListenInit(&lfd, U(kTcp), U(at), TestGetAddr), VYS_OK);
    EXPECT_EQ(lfd, -1);
    EXPECT_EQ(TliTpRow.Listen(3), VYS_OK);
    EXPECT_EQ(TliTpRow.Accept(3, &afd, &tsdu, &st, U(kTcp), &more, U(at), TestGetAddr, buf, &alen, buf, &cudlen),
              VYS_OK);
    EXPECT_EQ(afd, -1);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(FdCount(), before);
}

TEST(TliRow, BytesBothWaysWithAPlainTcpPeer)
{
    Peer peer;
    int before = FdCount();
    Conn c;
    ASSERT_EQ(Connect(peer.Text(), &c), VYS_OK);
    EXPECT_EQ(c.tsdu, 4096);
    EXPECT_EQ(c.service, T_COTS_ORD);
    EXPECT_EQ(fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0) << "left in blocking mode";
    EXPECT_EQ(fcntl(c.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int p = peer.Accept();
    ASSERT_GE(p, 0);

    std::string big(10000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    disc_descriptor dd{};
    ASSERT_EQ(Row().Send(c.fd, U(big), static_cast<int>(big.size()), 0, c.tsdu, &dd), VYS_OK);
    std::string got;
    ASSERT_TRUE(ReadAll(p, &got, big.size()));
    EXPECT_EQ(got, big);

    ASSERT_EQ(write(p, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    std::string back(big.size(), 0);
    int have = 0;
    while (have < static_cast<int>(back.size())) {
        int len = static_cast<int>(back.size()) - have, flags = -1;
        ASSERT_EQ(Row().RecWait(c.fd, U(back) + have, &len, &flags, &dd), VYS_OK);
        EXPECT_EQ(flags, 0);   // a stream: no unit goes on
        ASSERT_GT(len, 0);
        have += len;
    }
    EXPECT_EQ(back, big);

    // The peer's release reads as the peer gone (and is answered); an
    // abortive disconnect outside T_DATAXFER then sends nothing, no reset.
    shutdown(p, SHUT_WR);
    uchar b[16];
    int len = sizeof b, flags = 0;
    EXPECT_EQ(Row().RecWait(c.fd, b, &len, &flags, &dd), VYS_EPEERGONE);
    EXPECT_EQ(t_getstate(c.fd), T_IDLE);
    EXPECT_EQ(Row().Disconnect(c.fd, c.service, 0, &dd, 0), VYS_OK);
    auto [rest, end] = ReadToEnd(p);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(end, 0) << "a clean end, no reset";
    close(p);
    EXPECT_EQ(FdCount(), before);
}

// Connect failures, each leaving the descriptor count as it was.
TEST(TliRow, ConnectFailuresLeaveNothingOpen)
{
    static tli_device cud16 = TestDevice("/dev/vys/test-cud16", 16, 64);
    ASSERT_EQ(TliAddDevice(&cud16), 0);
    uchar cud[81];
    memset(cud, 0x5a, sizeof cud);
    struct Case {
        const char *what;
        std::string env;   // JX_TLI_CONNECT_TO
        int peer;          // 0 none (refused), 1 silent (full queue), 2 listening
        const char *device;
        int cudLen;
        int want;
    };
    const Case cases[] = {
        {"nobody listens", "", 0, kTcp, 0, VYS_EPEERGONE},
        {"a silent peer", "300", 1, kTcp, 0, VYS_ECONNTMO},
        {"call user data on the TCP device", "", 2, kTcp, 1, VYS_ECUDLONG},
        {"20 bytes over a limit of 16", "", 2, "/dev/vys/test-cud16", 20, VYS_ECUDLONG},
        {"no such device", "", 2, "/dev/vys/none0", 0, VYS_EOPEN},
    };
    for (const Case &k : cases) {
        {
            const Env vars = {{"JX_TLI_CONNECT_TO", k.env.empty() ? "120000" : k.env}};
            auto body = [&]() -> std::string {
            Peer peer(0);
            std::vector<int> filler;
            if (k.peer == 1) {
                // A queue that holds no more (one caller, never accepted):
                // further SYNs go unanswered.
                int f = Dial(peer.port);
                TLI_CHECK(f >= 0);
                filler.push_back(f);
            }
            std::string at = peer.Text();
            if (k.peer == 0) {
                close(peer.lsn);
                peer.lsn = -1;
            }
            int before = FdCount();
            TliReason = -1;
            Conn c;
            int rc = Connect(at, &c, k.cudLen, cud, k.device);
            TLI_CHECK_EQ(rc, k.want);
            TLI_CHECK_EQ(c.fd, -1);
            TLI_CHECK_EQ(FdCount(), before);
            if (k.peer == 0) TLI_CHECK_EQ(TliReason, ECONNREFUSED);
            if (k.peer == 2) {
                // Refused before any connect went out.
                pollfd p{peer.lsn, POLLIN, 0};
                TLI_CHECK_EQ(poll(&p, 1, 100), 0);
            }
            for (int f : filler) close(f);
            return "";
        };
            TLI_IN_CHILD(vars, body) << k.what;
        }
    }
}

TEST(TliRow, TenThousandBytesGoInThreePieces)
{
    {
        const Env vars = {{"JX_TRACE", "64"}};
        auto body = []() -> std::string {
        Peer peer;
        Conn c;
        TLI_CHECK_EQ(Connect(peer.Text(), &c), VYS_OK);
        int p = peer.Accept();
        std::string big(10000, 'q');
        disc_descriptor dd{};
        StderrCapture cap;
        VysInitTrace();
        int rc = Row().Send(c.fd, U(big), 10000, 0, 4096, &dd);
        std::string trace = cap.Take();
        TLI_CHECK_EQ(rc, VYS_OK);
        size_t a = trace.find("t_snd of 4096 bytes"), b = trace.find("t_snd of 4096 bytes", a + 1),
               d = trace.find("t_snd of 1808 bytes");
        TLI_CHECK(a != std::string::npos && b != std::string::npos && d != std::string::npos && a < b && b < d);
        TLI_CHECK(trace.find("t_snd of", d + 1) == std::string::npos);
        std::string got;
        TLI_CHECK(ReadAll(p, &got, 10000));
        close(p);
        TLI_CHECK_EQ(Row().Disconnect(c.fd, c.service, 0, &dd, 0), VYS_OK);
        return "";
    };
        TLI_IN_CHILD(vars, body);
    }
}

TEST(TliRow, ReceiveWithNothingQueuedLeavesBlockingMode)
{
    Peer peer;
    Conn c;
    ASSERT_EQ(Connect(peer.Text(), &c), VYS_OK);
    int p = peer.Accept();
    uchar b[32];
    int len = sizeof b, flags = 7;
    disc_descriptor dd{};
    EXPECT_EQ(Row().Receive(c.fd, b, &len, &flags, &dd), VYS_NODATA);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(write(p, "hello", 5), 5);
    pollfd q{c.fd, POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 5000), 1);
    len = sizeof b;
    EXPECT_EQ(Row().Receive(c.fd, b, &len, &flags, &dd), VYS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), static_cast<size_t>(len)), "hello");
    EXPECT_EQ(fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0);
    // A reset reads as the peer gone, with the errno as the reason.
    Reset(p);
    ASSERT_EQ(poll(&q, 1, 5000), 1);
    len = sizeof b;
    EXPECT_EQ(Row().Receive(c.fd, b, &len, &flags, &dd), VYS_EPEERGONE);
    EXPECT_EQ(TliReason, ECONNRESET);
    EXPECT_EQ(dd.Reason, ECONNRESET);
    EXPECT_EQ(Row().Disconnect(c.fd, c.service, 1, &dd, 0), VYS_OK);
}

// Pacing: a negative delay waits before every piece; a positive one only
// after flow control held a send back.
TEST(TliRow, SendDelay)
{
    {
        const Env vars = {{"JX_SENDDELAY", "-150"}};
        auto body = []() -> std::string {
        Peer peer;
        Conn c;
        TLI_CHECK_EQ(Connect(peer.Text(), &c), VYS_OK);
        int p = peer.Accept();
        std::string big(10000, 'd');
        disc_descriptor dd{};
        long t0 = NowMs();
        TLI_CHECK_EQ(Row().Send(c.fd, U(big), 10000, 0, 4096, &dd), VYS_OK);
        TLI_CHECK(NowMs() - t0 >= 3 * 150);
        close(p);
        (void)Row().Disconnect(c.fd, c.service, 0, &dd, 2);
        return "";
    };
        TLI_IN_CHILD(vars, body);
    }
    {
        const Env vars = {{"JX_SENDDELAY", "100"}, {"JX_TRACE", "2"}};
        auto body = []() -> std::string {
        Peer peer;
        Conn c;
        TLI_CHECK_EQ(Connect(peer.Text(), &c), VYS_OK);
        int p = peer.Accept();
        disc_descriptor dd{};
        StderrCapture cap;
        VysInitTrace();
        std::string small(100, 's');
        TLI_CHECK_EQ(Row().Send(c.fd, U(small), 100, 0, 4096, &dd), VYS_OK);
        std::string writable = cap.Take();
        TLI_CHECK(writable.find("Waiting for 100ms") == std::string::npos);
        // Fill the connection until it stays not writable (acknowledgements
        // still on their way free room); the peer reads later.
        int sz = 4096;
        setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        std::string fill(65536, 'f');
        pollfd room{c.fd, POLLOUT, 0};
        do {
            while (send(c.fd, fill.data(), fill.size(), MSG_NOSIGNAL) > 0) {
            }
        } while (poll(&room, 1, 200) > 0);
        fcntl(c.fd, F_SETFL, 0);
        pid_t writer = getpid();
        pid_t reader = fork();
        if (reader == 0) {
            // Not before the send waits for room: then it has seen the connection held back.
            (void)vys_sandbox::WaitInSyscall(writer, kPollNr, 20000, 2, kPollForever);
            char buf[65536];
            while (read(p, buf, sizeof buf) > 0) {
            }
            _exit(0);
        }
        StderrCapture cap2;
        TLI_CHECK_EQ(Row().Send(c.fd, U(small), 100, 0, 4096, &dd), VYS_OK);
        std::string held = cap2.Take();
        TLI_CHECK(held.find("Waiting for 100ms") != std::string::npos);
        close(p);
        (void)Row().Disconnect(c.fd, c.service, 0, &dd, 2);
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        return "";
    };
        TLI_IN_CHILD(vars, body);
    }
}

TEST(TliRow, OrderlyReleaseToASilentPeerTimesOut)
{
    {
        const Env vars = {{"JXRELEASETMO", "1"}};
        auto body = []() -> std::string {
        Peer peer;
        int before = FdCount();
        Conn c;
        TLI_CHECK_EQ(Connect(peer.Text(), &c), VYS_OK);
        int p = peer.Accept();
        // Data still on its way in is dropped while the answer is awaited.
        TLI_CHECK_EQ(write(p, "late", 4), 4);
        long t0 = NowMs();
        TLI_CHECK_EQ(Row().Disconnect(c.fd, c.service, 0, nullptr, 1), VYS_ETIMEOUT);
        TLI_CHECK(NowMs() - t0 >= 1000);
        // The peer got the release (a FIN), and the endpoint is gone.
        auto [rest, end] = ReadToEnd(p);
        TLI_CHECK_EQ(end, 0);
        close(p);
        TLI_CHECK_EQ(FdCount(), before);
        return "";
    };
        TLI_IN_CHILD(vars, body);
    }
}

TEST(TliRow, OrderlyReleaseAnswered)
{
    Peer peer;
    Conn c;
    ASSERT_EQ(Connect(peer.Text(), &c), VYS_OK);
    int p = peer.Accept();
    pid_t pid = fork();
    if (pid == 0) {
        // The peer answers the release with its own.
        char b[64];
        while (read(p, b, sizeof b) > 0) {
        }
        shutdown(p, SHUT_WR);
        _exit(0);
    }
    EXPECT_EQ(Row().Disconnect(c.fd, c.service, 0, nullptr, 1), VYS_OK);
    waitpid(pid, nullptr, 0);
    close(p);
}

TEST(TliRow, AbortiveDisconnectResetsAndRawReleaseCloses)
{
    for (int type : {0, 2}) {
        Peer peer;
        Conn c;
        ASSERT_EQ(Connect(peer.Text(), &c), VYS_OK);
        int p = peer.Accept();
        EXPECT_EQ(Row().Disconnect(c.fd, c.service, 0, nullptr, type), VYS_OK);
        auto [rest, end] = ReadToEnd(p);
        EXPECT_EQ(end, type == 0 ? ECONNRESET : 0) << "release type " << type;
        close(p);
    }
}

// Each wrapper fails by injection; the slot that uses it reports its code
// and leaves no descriptor behind.
TEST(TliRow, FaultInjectionPerWrapper)
{
    struct Case {
        const char *wrapper;
        const char *slot;
        int want;
    };
    const Case cases[] = {
        {"T_open", "Connect", VYS_EOPEN},       {"T_bind", "Connect", VYS_EBIND},
        {"T_alloc", "Connect", VYS_EALLOC},
        {"T_rcvconnect", "Connect", VYS_ECONNFAIL}, {"T_free", "Connect", VYS_EALLOC},
        {"T_snd", "Send", VYS_ESEND},           {"T_look", "Send", VYS_ELOOK},
        {"T_rcv", "RecWait", VYS_ERECEIVE},     {"T_sync", "Sync", VYS_ESYNC},
        {"T_snddis", "Abortive", VYS_ESNDDIS},  {"T_sndrel", "Orderly", VYS_ESNDREL},
        {"T_close", "Close", VYS_ECLOSE},       {"T_optmgmt", "Options", VYS_OK},
        {"*", "Send", VYS_OK},
    };
    for (const Case &k : cases) {
        {
            const Env vars = {{"JX_FAILFNAME", k.wrapper}};
            auto body = [&]() -> std::string {
            Peer peer;
            int before = FdCount();
            Conn c;
            int rc = Connect(peer.Text(), &c);
            std::string slot = k.slot;
            if (slot == "Connect") {
                TLI_CHECK_EQ(rc, k.want);
                TLI_CHECK_EQ(FdCount(), before);
                return "";
            }
            TLI_CHECK_EQ(rc, VYS_OK);
            int p = peer.Accept();
            disc_descriptor dd{};
            uchar b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            int len = sizeof b, flags = 0;
            if (slot == "Send") rc = Row().Send(c.fd, b, sizeof b, 0, c.tsdu, &dd);
            if (slot == "RecWait") {
                TLI_CHECK_EQ(write(p, b, sizeof b), 8);
                rc = Row().RecWait(c.fd, b, &len, &flags, &dd);
            }
            if (slot == "Sync") rc = Row().Sync(c.fd);
            // Options reported as not set: the endpoint is used all the same.
            if (slot == "Options") rc = Row().Send(c.fd, b, sizeof b, 0, c.tsdu, &dd);
            bool released = false;
            if (slot == "Abortive" || slot == "Orderly") {
                rc = Row().Disconnect(c.fd, c.service, 0, nullptr, slot == "Abortive" ? 0 : 1);
                released = true;
            }
            if (slot == "Close") {
                rc = Row().Close(c.fd, False, False);   // closed: the call itself worked
                released = true;
            }
            TLI_CHECK_EQ(rc, k.want);
            if (!released) TLI_CHECK_EQ(Row().Disconnect(c.fd, c.service, 0, nullptr, 2), VYS_OK);
            close(p);
            TLI_CHECK_EQ(FdCount(), before);
            return "";
        };
            TLI_IN_CHILD(vars, body) << k.wrapper;
        }
    }
}

TEST(TliRow, OptionsReadBack)
{
    static tli_device shortopt = TestDevice("/dev/vys/test-opt8", T_INVALID, 8);
    ASSERT_EQ(TliAddDevice(&shortopt), 0);
    struct Case {
        const char *device;
        const char *nagle;
        const char *keep;
        int nodelay, keepalive;
    };
    const Case cases[] = {
        {kTcp, "1", "1", 1, 1},
        {kTcp, "0", "1", 0, 1},
        {kTcp, "1", "0", 1, 0},
        {"/dev/vys/test-opt8", "1", "1", 0, 0},   // the option buffer is too short
    };
    for (const Case &k : cases) {
        {
            const Env vars = {{"JX_DISABLENAGLE", k.nagle}, {"JX_TCPKEEPALIVE", k.keep}};
            auto body = [&]() -> std::string {
            Peer peer;
            Conn c;
            TLI_CHECK_EQ(Connect(peer.Text(), &c, 0, nullptr, k.device), VYS_OK);
            TLI_CHECK_EQ(IntOpt(c.fd, IPPROTO_TCP, TCP_NODELAY), k.nodelay);
            TLI_CHECK_EQ(IntOpt(c.fd, SOL_SOCKET, SO_KEEPALIVE), k.keepalive);
            int p = peer.Accept();
            disc_descriptor dd{};
            TLI_CHECK_EQ(Row().Send(c.fd, U("abc"), 3, 0, c.tsdu, &dd), VYS_OK);
            close(p);
            (void)Row().Disconnect(c.fd, c.service, 0, nullptr, 2);
            return "";
        };
            TLI_IN_CHILD(vars, body) << k.device << " " << k.nagle << k.keep;
        }
    }
}

// JX_LOGTLI: the levels of the error lines that reach the event log (in
// the library's build, standard error).
TEST(TliRow, LogLevels)
{
    struct Case {
        const char *level;
        bool failures, minor;
    };
    const Case cases[] = {{"", false, false}, {"0", false, false}, {"3", true, false}, {"4", true, true}};
    for (const Case &k : cases) {
        Env env;
        if (k.level[0] != 0) env.push_back({"JX_LOGTLI", k.level});
        {
            auto body = [&]() -> std::string {
            Peer peer;
            std::string at = peer.Text();
            close(peer.lsn);
            peer.lsn = -1;
            StderrCapture cap;
            Conn c;
            TLI_CHECK_EQ(Connect(at, &c), VYS_EPEERGONE);
            std::string log = cap.Take();
            // A failure (level 3) and a minor event (the TLOOK of t_rcvconnect, level 4).
            bool failure = log.find("UP:TliConnect>") != std::string::npos &&
                           log.find("=t_errno, t_rcvconnect failed") != std::string::npos;
            bool minor = log.find("UP:T_rcvconnect>") != std::string::npos;
            TLI_CHECK_EQ(failure, k.failures);
            TLI_CHECK_EQ(minor, k.minor);
            return "";
        };
            TLI_IN_CHILD(env, body) << "JX_LOGTLI=" << k.level;
        }
    }
}

volatile sig_atomic_t Alarms;
int AlarmPipe = -1;
void OnAlarm(int)
{
    Alarms = Alarms + 1;
    (void)!write(AlarmPipe, "a", 1);
}

// An interrupted t_rcv is repeated while InterruptAction is 1 and abandoned
// with 11075 when it is 2; each is logged at its level.
TEST(TliRow, InterruptedReceive)
{
    for (int action : {1, 2}) {
        {
            const Env vars = {{"JX_LOGTLI", "4"}};
            auto body = [&]() -> std::string {
            Peer peer;
            Conn c;
            TLI_CHECK_EQ(Connect(peer.Text(), &c), VYS_OK);
            int p = peer.Accept();
            TLI_CHECK_EQ(VysSetInterruptAction(action), VYS_OK);
            TLI_CHECK_EQ(VysSigSet(SIGALRM, OnAlarm), 0);
            // The peer's data comes only after the signal.
            int ap[2];
            TLI_CHECK(pipe(ap) == 0);
            AlarmPipe = ap[1];
            pid_t writer = fork();
            if (writer == 0) {
                char x;
                if (read(ap[0], &x, 1) == 1) (void)!write(p, "later", 5);
                _exit(0);
            }
            StderrCapture cap;
            ualarm(200000, 0);
            uchar b[16];
            int len = 5, flags = 0;
            disc_descriptor dd{};
            int rc = Row().RecWait(c.fd, b, &len, &flags, &dd);
            std::string log = cap.Take();
            waitpid(writer, nullptr, 0);
            TLI_CHECK_EQ(static_cast<int>(Alarms), 1);
            if (action == 1) {
                TLI_CHECK_EQ(rc, VYS_OK);
                TLI_CHECK_EQ(len, 5);
                TLI_CHECK(log.find("=t_errno, retrying t_function") != std::string::npos);
            } else {
                TLI_CHECK_EQ(rc, VYS_EINTR);
                TLI_CHECK(log.find("=t_errno, not retrying t_function") != std::string::npos);
            }
            close(p);
            (void)Row().Disconnect(c.fd, c.service, 0, nullptr, 2);
            return "";
        };
            TLI_IN_CHILD(vars, body) << "InterruptAction " << action;
        }
    }
}

// The endpoint's state comes from the descriptor in a process that did
// not open it (passed, or inherited over exec), and never from an old
// endpoint whose number a new socket took.
TEST(TliRow, StateFollowsTheDescriptor)
{
    const Env vars = {};
    auto body = []() -> std::string {
        // The rendezvous names live under a /dev/vys of this child's own.
        TLI_CHECK_EQ(vys_sandbox::Enter(vys_sandbox::Layout{.flags = 0, .tmp = true, .etcTmpfs = false,
                                                            .etcOverlay = false, .usrOverlay = false, .devVys = true}),
                     static_cast<int>(vys_sandbox::SB_OK));
        Peer peer;
        Conn c;
        TLI_CHECK_EQ(Connect(peer.Text(), &c), VYS_OK);
        int p = peer.Accept();
        TLI_CHECK_EQ(t_getstate(c.fd), T_DATAXFER);

        // Passed to another process as a server receives it from hubd.
        char name[128];
        VysFdRendezvousName(name, c.fd);
        int ready[2];
        TLI_CHECK(pipe(ready) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (LstnForFdInSock(name) != VYS_OK) _exit(10);
            if (write(ready[1], "r", 1) != 1) _exit(11);
            int fd = -1;
            if (FdRecv(&fd) != VYS_OK || fd == c.fd) _exit(12);
            if (TliTpRow.Sync(fd) != VYS_OK || t_getstate(fd) != T_DATAXFER) _exit(13);
            disc_descriptor dd{};
            if (TliTpRow.Send(fd, U("passed"), 6, 0, 4096, &dd) != VYS_OK) _exit(14);
            _exit(0);
        }
        char r;
        TLI_CHECK(read(ready[0], &r, 1) == 1);
        TLI_CHECK_EQ(SendFdInSock(c.fd), VYS_OK);
        int st = 0;
        waitpid(pid, &st, 0);
        TLI_CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        std::string got;
        TLI_CHECK(ReadAll(p, &got, 6));
        TLI_CHECK_EQ(got, std::string("passed"));

        // Over exec: a program that starts with the descriptor as 3.
        pid = fork();
        if (pid == 0) {
            dup2(c.fd, 3);   // without close-on-exec
            execl(TLI_EXEC_PEER, "tli_exec_peer", "3", "viaexec", nullptr);
            _exit(20);
        }
        TLI_CHECK(ReadAll(p, &got, 7));
        TLI_CHECK_EQ(got, std::string("viaexec"));
        TLI_CHECK_EQ(write(p, "reply", 5), 5);
        waitpid(pid, &st, 0);
        TLI_CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);

        // A number reused by another socket is a new endpoint.
        int n = c.fd;
        close(n);
        int other = socket(AF_INET, SOCK_STREAM, 0);
        TLI_CHECK_EQ(other, n);
        TLI_CHECK_EQ(t_getstate(other), T_UNBND);
        close(other);
        close(p);
        return "";
    };
    TLI_IN_CHILD(vars, body);
}

// A refusal without disconnect data travels in band and is read before the
// end, over both rows, also when the caller's own bytes are still unread.
TEST(TliRow, InBandRefusalIsReadBeforeTheEnd)
{
    for (int sw : {VYS_SW_SOCKET, VYS_SW_TLI}) {
        Peer peer;
        int caller = Dial(peer.port);
        ASSERT_GE(caller, 0);
        int accepted = peer.Accept();
        ASSERT_GE(accepted, 0);
        ASSERT_EQ(write(caller, "unread bytes", 12), 12);
        pollfd q{accepted, POLLIN, 0};
        ASSERT_EQ(poll(&q, 1, 5000), 1);
        conn_blk cb{};
        cb.FileDesc = accepted;
        cb.SoftwareIndex = static_cast<uint8_t>(sw);
        cb.Tp = TpFuncs[sw];
        cb.TsduSize = 4096;
        cb.ServiceType = sw == VYS_SW_TLI ? T_COTS_ORD : 0;
        if (sw == VYS_SW_TLI) {
            ASSERT_EQ(cb.Tp->Sync(accepted), VYS_OK);
        }
        EXPECT_EQ(VysDisconnectDiag(&cb, VYS_ETIMEOUT, 0), VYS_OK);
        EXPECT_EQ(cb.FileDesc, -1);
        auto [bytes, end] = ReadToEnd(caller);
        EXPECT_EQ(bytes, std::string("\x10\x81\0\0\0\0\0\0", 8)) << "row " << sw;
        EXPECT_EQ(end, 0) << "row " << sw << ": a clean end";
        close(caller);
    }
}

} // namespace
