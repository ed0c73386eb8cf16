// Socket provider slots over real loopback TCP.
#include "test_getaddr.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_fd.h"
#include "vys_fdpass.h"
#include "vys_sock.h"
#include "vys_tpshared.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The count includes the two dot entries and the descriptor that opendir itself holds, so only the
// difference between two calls means anything.
int OpenFdCount()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

// Gives the local port. For a socket bound to port 0 that is the one the kernel picked, and for a
// connecting socket its ephemeral port.
int PortOf(int fd)
{
    sockaddr_in in{};
    socklen_t len = sizeof in;
    getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len);
    return ntohs(in.sin_port);
}

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Poll also returns 1 for a hang-up or an error, so this serves to wait for the peer's close or
// reset as well as for data.
bool WaitReadable(int fd, int ms = 5000)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A listening socket on a free loopback port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        EXPECT_EQ(SocListenInit(&fd, nullptr, (uchar *)"127.0.0.1:0", TestGetAddr), VYS_OK);
        port = PortOf(fd);
    }
    ~Listener() { close(fd); }
    // The kernel completes the handshake from the listen queue, so one thread can connect first
    // and accept afterwards. The caller owns the descriptor returned.
    int Connect()
    {
        int cfd = -1, tsdu = 0, st = -1;
        std::string a = Addr(port);
        EXPECT_EQ(SocConnect(nullptr, (uchar *)a.c_str(), (uchar *)"", &cfd, &tsdu, &st, TestGetAddr, 0, nullptr),
                  VYS_OK);
        EXPECT_EQ(tsdu, 4096);
        EXPECT_EQ(st, 0);
        return cfd;
    }
    // Waits up to five seconds for a call, then accepts it; the caller closes the result. Without
    // an argument the more flag goes to a local and is not checked.
    int Accept(uchar *more = nullptr)
    {
        EXPECT_TRUE(WaitReadable(fd));
        int afd = -1, tsdu = 0, st = 7, alen = 0, cudlen = -1;
        uchar m = 1;
        uchar calling[80];
        EXPECT_EQ(SocAccept(fd, &afd, &tsdu, &st, nullptr, more ? more : &m, nullptr, nullptr, calling, &alen,
                            nullptr, &cudlen),
                  VYS_OK);
        EXPECT_EQ(tsdu, 4096);
        EXPECT_EQ(st, 7);   // left as the caller set it
        EXPECT_EQ(cudlen, 0);
        // The size of an IPv4 sockaddr_in, which is what the calling address is filled with.
        EXPECT_EQ(alen, 16);
        return afd;
    }
};

TEST(SocConnect, CallUserDataRefusedBeforeAnySocket)
{
    int before = OpenFdCount();
    // The descriptor starts at 5 so that the -1 expected below must have been written by the
    // refused call.
    int fd = 5, tsdu = 0, st = 0;
    EXPECT_EQ(SocConnect(nullptr, (uchar *)"127.0.0.1:1", (uchar *)"", &fd, &tsdu, &st, TestGetAddr, 1,
                         (uchar *)"x"),
              VYS_ECUDLONG);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(OpenFdCount(), before);
}

TEST(SocConnect, AddressCodeReturnedAsItIs)
{
    int fd, tsdu, st;
    EXPECT_EQ(SocConnect(nullptr, (uchar *)"no colon", (uchar *)"", &fd, &tsdu, &st, TestGetAddr, 0, nullptr),
              VYS_EBADADDR);
}

TEST(SocConnect, RefusedConnectLeavesNoDescriptor)
{
    // A bound socket that does not listen: its port refuses connections.
    unique_fd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    std::string a = Addr(PortOf(holder.get()));
    // Counted while the holder is open. It stays bound through the connect, so no other process
    // can start listening on that port meanwhile.
    int before = OpenFdCount();
    int fd = 0, tsdu, st;
    EXPECT_EQ(SocConnect(nullptr, (uchar *)a.c_str(), (uchar *)"", &fd, &tsdu, &st, TestGetAddr, 0, nullptr),
              VYS_ECONNECT);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(OpenFdCount(), before);
}

TEST(SocConnect, ConnectedSocketHasNoDelayAndCloexec)
{
    Listener l;
    int c = l.Connect();
    int a = l.Accept();
    for (int fd : {c, a}) {
        int v = 0;
        socklen_t len = sizeof v;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
        EXPECT_NE(v, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    close(c);
    close(a);
}

TEST(SocListenInit, CloseOnExecAndBindConflict)
{
    Listener l;
    EXPECT_TRUE(fcntl(l.fd, F_GETFD) & FD_CLOEXEC);
    int before = OpenFdCount();
    int fd = 3;
    std::string a = Addr(l.port);
    // The port is still held by the first listener, so the bind fails after a socket was made; the
    // count below shows that it was closed again.
    EXPECT_EQ(SocListenInit(&fd, nullptr, (uchar *)a.c_str(), TestGetAddr), VYS_EBIND);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(OpenFdCount(), before);
}

TEST(SocAccept, NothingWaitingAndMoreCalls)
{
    Listener l;
    EXPECT_EQ(SocListen(l.fd), VYS_ENOCONNIND);
    int afd, tsdu, st, alen, cudlen;
    // Starts at 1 so that the 0 expected after the empty accept is a real write.
    uchar more = 1;
    uchar calling[80];
    EXPECT_EQ(SocAccept(l.fd, &afd, &tsdu, &st, nullptr, &more, nullptr, nullptr, calling, &alen, nullptr, &cudlen),
              VYS_ENOCONNWAIT);
    EXPECT_EQ(more, 0);

    int c1 = l.Connect();
    int c2 = l.Connect();
    ASSERT_TRUE(WaitReadable(l.fd));
    EXPECT_EQ(SocListen(l.fd), VYS_OK);
    // Both connections must be in the queue before the first accept.
    for (int i = 0; i < 500; i++) {
        tcp_info ti{};
        socklen_t ql = sizeof ti;
        getsockopt(l.fd, IPPROTO_TCP, TCP_INFO, &ti, &ql);
        if (ti.tcpi_unacked >= 2) break;   // accept queue length of a listener
        usleep(2000);
    }
    more = 1;
    int a1 = l.Accept(&more);
    EXPECT_EQ(more, 1);   // kept: another call is queued
    int a2 = l.Accept(&more);
    EXPECT_EQ(more, 0);

    // The calling address is the connecting socket's own.
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    getpeername(a2, reinterpret_cast<sockaddr *>(&peer), &plen);
    // Matching the port of c2 also shows that calls are accepted in the order in which they were
    // made.
    EXPECT_EQ(ntohs(peer.sin_port), PortOf(c2));
    for (int fd : {c1, c2, a1, a2}) close(fd);
}

TEST(SocAccept, CallingAddressBytes)
{
    Listener l;
    int c = l.Connect();
    ASSERT_TRUE(WaitReadable(l.fd));
    int afd, tsdu, st = 0, alen = 0, cudlen;
    uchar more = 1;
    uchar calling[80];
    ASSERT_EQ(SocAccept(l.fd, &afd, &tsdu, &st, nullptr, &more, nullptr, nullptr, calling, &alen, nullptr, &cudlen),
              VYS_OK);
    ASSERT_EQ(alen, 16);
    sockaddr_in in;
    // Copied out because the byte buffer need not have the alignment of a sockaddr_in.
    memcpy(&in, calling, sizeof in);
    EXPECT_EQ(in.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in.sin_port), PortOf(c));
    EXPECT_EQ(ntohl(in.sin_addr.s_addr), INADDR_LOOPBACK);
    close(c);
    close(afd);
}

// Members are initialised in the order of declaration: the listener, then the connect, then the
// accept, which would run into its time-out if no call were waiting. A test that closes an end
// itself sets it to -1, or the destructor would close that number again, perhaps after it was
// reused.
struct Pair {
    Listener l;
    int c, a;
    Pair() : c(l.Connect()), a(l.Accept()) {}
    ~Pair()
    {
        if (c >= 0) close(c);
        if (a >= 0) close(a);
    }
};

TEST(SocRecWait, WaitsForEveryRequestedByte)
{
    Pair p;
    pid_t pid = fork();
    if (pid == 0) {
        send(p.c, "abc", 3, MSG_NOSIGNAL);
        usleep(50000);   // the second part comes in a later segment
        send(p.c, "defgh", 5, MSG_NOSIGNAL);
        // Leaves without running destructors or the rest of the test program in the child.
        _exit(0);
    }
    uchar buf[8];
    // Starts at 7 so that the 0 expected afterwards proves the flags were written.
    int len = 8, flags = 7;
    EXPECT_EQ(SocRecWait(p.a, buf, &len, &flags, nullptr), VYS_OK);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(memcmp(buf, "abcdefgh", 8), 0);
    int st;
    waitpid(pid, &st, 0);
}

volatile sig_atomic_t Alarms;
void OnAlarm(int) { Alarms = Alarms + 1; }

// SIGALRM without SA_RESTART, first after FirstUs microseconds, then every
// EveryUs (0: once); counted in Alarms from 0. FirstUs 0: off again.
void Alarm(long FirstUs, long EveryUs)
{
    struct sigaction sa{};
    sa.sa_handler = OnAlarm;
    sigaction(SIGALRM, &sa, nullptr);
    // Reset before the timer starts, so that the first tick is counted. Switching off leaves the
    // count alone, and the caller can still read it.
    if (FirstUs > 0) Alarms = 0;
    itimerval it{};
    // Split because setitimer refuses a microsecond part of a million or more: 1500000 becomes 1 s
    // and 500000 us.
    it.it_value.tv_sec = FirstUs / 1000000;
    it.it_value.tv_usec = FirstUs % 1000000;
    it.it_interval.tv_sec = EveryUs / 1000000;
    it.it_interval.tv_usec = EveryUs % 1000000;
    setitimer(ITIMER_REAL, &it, nullptr);
    // Only after the timer is off: a tick that met the default action would end the process.
    if (FirstUs == 0) signal(SIGALRM, SIG_DFL);
}
void AlarmIn(int Ms) { Alarm(Ms * 1000L, 0); }
void AlarmEvery(long Us) { Alarm(Us, Us); }

// What the peer got: every byte until the sender's end closes.
std::string ReadToEof(int Fd)
{
    // The loop ends on an error as well as on end of stream, and it blocks for as long as the
    // sender keeps its writing side open.
    std::string got;
    char b[4096];
    ssize_t n;
    while ((n = recv(Fd, b, sizeof b, 0)) > 0) got.append(b, static_cast<size_t>(n));
    return got;
}

TEST(SocSendV, PiecesGoOutInOrderEmptyOnesSkipped)
{
    char h[] = "HDR:", q[] = "qual", d[] = "the data";
    // Wire is all the peer may see. For refused lists it is empty even if the first piece was
    // valid, so the list has to be checked before anything is sent.
    struct Case {
        std::vector<iovec> Pieces;
        int Want;
        std::string Wire;
    } cases[] = {
        {{{h, 4}, {q, 4}, {d, 8}}, VYS_OK, "HDR:qualthe data"},
        {{{h, 4}, {nullptr, 0}, {d, 8}}, VYS_OK, "HDR:the data"},   // no qualifier
        {{{h, 4}}, VYS_OK, "HDR:"},
        {{}, VYS_OK, ""},
        {std::vector<iovec>(SOC_MAXPIECES, iovec{h, 1}), VYS_OK, "HHHHHHHH"},
        {std::vector<iovec>(SOC_MAXPIECES + 1, iovec{h, 1}), VYS_ESEND, ""},   // too many
        {{{h, 4}, {nullptr, 3}}, VYS_ESEND, ""},   // a piece without a buffer
    };
    for (Case &k : cases) {
        Pair p;
        EXPECT_EQ(SocSendV(p.c, k.Pieces.data(), static_cast<int>(k.Pieces.size()), nullptr), k.Want);
        // Ends the stream so that ReadToEof returns, even for the cases that send nothing.
        shutdown(p.c, SHUT_WR);
        EXPECT_EQ(ReadToEof(p.a), k.Wire) << k.Pieces.size();
    }
}

TEST(SocRecWaitV, FillsEachPieceExactlyAndLeavesTheRest)
{
    Pair p;
    pid_t pid = fork();
    if (pid == 0) {
        send(p.c, "abc", 3, MSG_NOSIGNAL);
        usleep(50000);   // the rest comes in a later segment
        send(p.c, "defghNEXT", 9, MSG_NOSIGNAL);
        _exit(0);
    }
    char a[2], b[3], c[3];
    // The pieces cut across the segments: a takes ab, b takes c from the first send and de from
    // the second, and c takes fgh. That is 8 of the 12 bytes sent, so NEXT stays in the socket.
    iovec v[] = {{a, 2}, {nullptr, 0}, {b, 3}, {c, 3}};
    int flags = 7;
    EXPECT_EQ(SocRecWaitV(p.a, v, 4, &flags, nullptr), VYS_OK);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(std::string(a, 2) + "|" + std::string(b, 3) + "|" + std::string(c, 3), "ab|cde|fgh");
    int st;
    // The child holds its own copy of p.c. Once it is reaped that copy is gone, and the close
    // further down really ends the connection.
    waitpid(pid, &st, 0);
    char rest[8];
    EXPECT_EQ(recv(p.a, rest, sizeof rest, MSG_DONTWAIT), 4);   // only what the pieces asked for was taken
    EXPECT_EQ(std::string(rest, 4), "NEXT");

    iovec many[SOC_MAXPIECES + 1] = {};
    for (iovec &x : many) x = {a, 1};
    EXPECT_EQ(SocRecWaitV(p.a, many, SOC_MAXPIECES + 1, &flags, nullptr), VYS_ERECEIVE);
    // The peer leaves mid-way: orderly release, then a reset.
    send(p.c, "x", 1, MSG_NOSIGNAL);
    // One byte of the eight asked for has been sent, so the release comes in the middle of the
    // receive and must not pass for a short success.
    close(p.c);
    p.c = -1;
    EXPECT_EQ(SocRecWaitV(p.a, v, 4, &flags, nullptr), VYS_EPEERGONE);
    {
        Pair r;
        // Linger switched on with a time of zero makes close send a reset instead of an orderly
        // end.
        linger lg = {1, 0};
        setsockopt(r.c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(r.c);
        r.c = -1;
        EXPECT_EQ(SocRecWaitV(r.a, v, 4, &flags, nullptr), VYS_EPEERGONE);
    }
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    EXPECT_EQ(SocRecWaitV(pfd[0], v, 4, &flags, nullptr), VYS_ERECEIVE);   // not a socket
    close(pfd[0]);
    close(pfd[1]);
}

// Byte i of a test stream.
char StreamByte(size_t i) { return static_cast<char>((i * 131 + i / 251) & 0xff); }

TEST(SocSendV, CallsCutShortBySignalsGoOnInBothDirections)
{
    // 2 MiB, far more than the small send buffer set below can take at once.
    const size_t size = 2 << 20;
    std::string out(size, 0);
    // The pattern does not simply repeat every 256 bytes: byte 0 is 0 and byte 256 is 1. A block
    // that was lost, doubled or moved therefore shows in the comparison.
    for (size_t i = 0; i < size; i++) out[i] = StreamByte(i);
    Pair p;
    int small = 4096;
    setsockopt(p.c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    pid_t pid = fork();
    if (pid == 0) {
        // A slow reader keeps the sender blocked, so the signals land mid-call;
        // then the same bytes back in small sends, slowly (over a quarter of
        // a second), so the receiver waits for them even when it comes to
        // its receive late.
        std::string got(size, 0);
        // The child reads everything before it sends anything back, and the parent likewise sends
        // everything before it receives, so the two directions do not block each other.
        size_t have = 0;
        while (have < size) {
            ssize_t n = recv(p.a, got.data() + have, std::min<size_t>(4096, size - have), 0);
            if (n <= 0) _exit(1);
            have += static_cast<size_t>(n);
        }
        // The exit status tells the failures apart: 1 for a stream that ended early, 2 for wrong
        // bytes, 3 for a failed send back.
        if (got != out) _exit(2);
        for (size_t at = 0; at < size; at += 8192) {
            if (send(p.a, got.data() + at, std::min<size_t>(8192, size - at), MSG_NOSIGNAL) <= 0) _exit(3);
            usleep(1000);
        }
        _exit(0);
    }
    AlarmEvery(500);
    // Pieces whose cuts fall anywhere: inside the first, on a border, inside the last.
    iovec v[] = {{out.data(), 5}, {out.data() + 5, 100000}, {out.data() + 100005, size - 100005}};
    EXPECT_EQ(SocSendV(p.c, v, 3, nullptr), VYS_OK);
    // Taken between the two calls, so that ticks during the send and ticks during the receive can
    // be checked separately.
    int sentTicks = Alarms;
    std::string back(size, 0);
    // The lengths are 7, 1048576 and 1048569, together the full 2097152 bytes, with borders that
    // differ from those of the send.
    iovec w[] = {{back.data(), 7}, {back.data() + 7, 1 << 20}, {back.data() + 7 + (1 << 20), size - 7 - (1 << 20)}};
    int flags = 0;
    EXPECT_EQ(SocRecWaitV(p.c, w, 3, &flags, nullptr), VYS_OK);
    // Off before the waitpid below, which a tick could otherwise interrupt.
    AlarmEvery(0);
    EXPECT_GT(sentTicks, 0);
    EXPECT_GT(Alarms, sentTicks);
    // A plain comparison, so that a failure does not print both 2 MiB strings.
    EXPECT_TRUE(back == out);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(SocReceive, NothingThenDataThenRelease)
{
    Pair p;
    uchar buf[16];
    int len = 16, flags = 0;
    EXPECT_EQ(SocReceive(p.a, buf, &len, &flags, nullptr), VYS_NODATA);
    EXPECT_EQ(fcntl(p.a, F_GETFL) & O_NONBLOCK, 0);   // the descriptor stays blocking

    ASSERT_EQ(send(p.c, "hello", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(WaitReadable(p.a));
    // The length is the room on entry and the count received on return, so it is set anew before
    // each call.
    len = 16;
    EXPECT_EQ(SocReceive(p.a, buf, &len, &flags, nullptr), VYS_OK);
    EXPECT_EQ(len, 5);

    close(p.c);
    p.c = -1;
    ASSERT_TRUE(WaitReadable(p.a));
    len = 16;
    EXPECT_EQ(SocReceive(p.a, buf, &len, &flags, nullptr), VYS_EPEERGONE);
    len = 4;
    EXPECT_EQ(SocRecWait(p.a, buf, &len, &flags, nullptr), VYS_EPEERGONE);
}

TEST(SocReceive, ResetIsPeerGoneOtherFailureIsReceiveError)
{
    {
        Pair p;
        linger lg = {1, 0};   // close with a reset
        setsockopt(p.c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(p.c);
        p.c = -1;
        ASSERT_TRUE(WaitReadable(p.a));
        uchar buf[4];
        int len = 4, flags;
        EXPECT_EQ(SocRecWait(p.a, buf, &len, &flags, nullptr), VYS_EPEERGONE);
    }
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    uchar buf[4];
    int len = 4, flags;
    EXPECT_EQ(SocReceive(pfd[0], buf, &len, &flags, nullptr), VYS_ERECEIVE);   // not a socket
    len = 4;
    EXPECT_EQ(SocRecWait(pfd[0], buf, &len, &flags, nullptr), VYS_ERECEIVE);
    close(pfd[0]);
    close(pfd[1]);
}

TEST(SocSend, BrokenConnectionIsSendFailureWithoutSigpipe)
{
    sigset_t block, old, pending;
    sigemptyset(&block);
    // While blocked, a SIGPIPE would stay pending instead of ending the process, and sigpending
    // can then show whether one was raised.
    sigaddset(&block, SIGPIPE);
    sigprocmask(SIG_BLOCK, &block, &old);
    Pair p;
    linger lg = {1, 0};
    setsockopt(p.a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(p.a);
    p.a = -1;
    static uchar data[65536];
    int rc = VYS_OK;
    // A send may still succeed before the reset has been noticed, so it is repeated until one
    // fails, at most 100 times.
    for (int i = 0; i < 100 && rc == VYS_OK; i++) rc = SocSend(p.c, data, sizeof data, 0, 4096, nullptr);
    EXPECT_EQ(rc, VYS_ESEND);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // Runs with the old mask back in force, so a SIGPIPE raised here would no longer be held back
    // by this test.
    EXPECT_EQ(SocSendX(p.c, data, 4, nullptr), VYS_ESEND);
}

TEST(SocDisconnect, OrderlyAbortiveAndPeerGone)
{
    struct Case {
        int DiscPend, ReleaseType;
    } cases[] = {{0, 1}, {0, 0}, {1, 0}};
    for (const Case &k : cases) {
        Pair p;
        EXPECT_EQ(SocDisconnect(p.c, 0, k.DiscPend, nullptr, k.ReleaseType), VYS_OK);
        EXPECT_EQ(fcntl(p.c, F_GETFD), -1);   // closed in every case
        p.c = -1;
        ASSERT_TRUE(WaitReadable(p.a));
        char b;
        // Exactly 0 in each case: the peer sees an orderly end of stream, where a reset would give
        // -1.
        EXPECT_EQ(recv(p.a, &b, 1, 0), 0);
    }
}

long NowMs()
{
    // The monotonic clock, so that setting the system time cannot disturb the intervals measured.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Settings read once per process: such cases run in a fresh process of this
// program, with the environment they need, and only there.
int RunFresh(const char *Filter, const char *Var, const char *Value)
{
    // The variables are set in the child alone, and exec starts the program anew, so a setting
    // this process has already read does not matter there.
    pid_t pid = fork();
    if (pid == 0) {
        setenv(Var, Value, 1);
        // Lifts the skip in the fresh cases. A skipped test also exits with 0, so without this
        // mark the run would count as passed with nothing tested.
        setenv("SOCK_TEST_FRESH", "1", 1);
        std::string f = std::string("--gtest_filter=") + Filter;
        execl("/proc/self/exe", "sock_test", f.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal is reported as 100 plus its number, for example 106 for SIGABRT, so it
    // cannot be taken for the 0 of a passed run.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in the test
// body, before any set-up.
#define FRESH_ONLY()                                                                   \
    if (getenv("SOCK_TEST_FRESH") == nullptr)                                          \
    GTEST_SKIP() << "runs only in the fresh process, with its setting, that "          \
                    "SocDisconnect.DelayAfterPeerGoneAndFaultInjection starts"

TEST(SocDisconnectFresh, DelayAfterPeerGone)
{
    FRESH_ONLY();
    Pair p;
    long t0 = NowMs();
    EXPECT_EQ(SocDisconnect(p.c, 0, 1, nullptr, 0), VYS_OK);
    p.c = -1;
    // Ten milliseconds below the 100 that RunFresh sets, which leaves room for the truncation in
    // NowMs.
    EXPECT_GE(NowMs() - t0, 90);
}

TEST(SocDisconnectFresh, FaultInjection)
{
    FRESH_ONLY();
    Pair p;
    // The failing function is named in the environment by the test that starts this one. The
    // injected code must not keep the descriptor from being closed.
    EXPECT_EQ(SocDisconnect(p.c, 0, 0, nullptr, 1), VYS_ESNDDIS);
    EXPECT_EQ(fcntl(p.c, F_GETFD), -1);   // closed all the same
    p.c = -1;
}

TEST(SocDisconnect, DelayAfterPeerGoneAndFaultInjection)
{
    EXPECT_EQ(RunFresh("SocDisconnectFresh.DelayAfterPeerGone", "JX_DISCDELAY", "100"), 0);
    EXPECT_EQ(RunFresh("SocDisconnectFresh.FaultInjection", "JX_FAILFNAME", "SocDisconnect"), 0);
}

TEST(SocClose, ClosesAndReportsFailure)
{
    Pair p;
    EXPECT_EQ(SocClose(p.c, True, True), VYS_OK);
    // The same number again, with nothing opened in between, so it still names a closed descriptor
    // and the close fails.
    EXPECT_EQ(SocClose(p.c, False, False), VYS_ECLOSE);
    p.c = -1;
    EXPECT_EQ(SocSync(p.a), VYS_OK);
}

TEST(SocOpen, BindsTheRendezvousAndGivesNoDescriptor)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array. The fresh
    // directory keeps runs at the same time from sharing a name.
    char dir[] = "/tmp/socopenXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string name = std::string(dir) + "/so-07";
    int fd = 5, tsdu = 0, st = 3;
    EXPECT_EQ(SocOpen(&fd, name.data(), &tsdu, &st), VYS_OK);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(tsdu, 4096);
    EXPECT_EQ(st, 0);
    FdRecvAbandon();
    // The name goes before the directory, since rmdir refuses one that is not empty.
    unlink(name.c_str());
    rmdir(dir);
}

TEST(TliWaitEvent, InterruptPolicy)
{
    Pair p;
    event_table e = {p.a, POLLIN, 0};
    // With action 2 the signal ends the wait, long before its five seconds; with action 1, set
    // below, the wait goes on.
    ASSERT_EQ(VysSetInterruptAction(2), VYS_OK);
    AlarmIn(10);
    EXPECT_EQ(SocWaitEvent(&e, 1, 5000), VYS_EINTR);
    ASSERT_EQ(VysSetInterruptAction(1), VYS_OK);
    AlarmIn(10);
    long t0 = NowMs();
    // The alarm comes after 10 ms of the 100. The result has to be a time-out, and the lower bound
    // shows that the signal did not cut it short.
    EXPECT_EQ(SocWaitEvent(&e, 1, 100), 0);   // went on to its time-out
    EXPECT_GE(NowMs() - t0, 90);
    EXPECT_LT(NowMs() - t0, 1000);   // not a fresh time-out after the signal
    send(p.c, "x", 1, MSG_NOSIGNAL);
    EXPECT_EQ(SocWaitEvent(&e, 1, 5000), 1);
    EXPECT_TRUE(e.RcvEvents & POLLIN);
    signal(SIGALRM, SIG_DFL);
}

TEST(TliFcntl, SetsAndClearsStatusFlags)
{
    Pair p;
    EXPECT_EQ(SocFcntl(p.a, O_NONBLOCK, 1), VYS_OK);
    EXPECT_TRUE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(SocFcntl(p.a, O_NONBLOCK, 0), VYS_OK);
    EXPECT_FALSE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
    // A bad descriptor gives a plain -1 here, whereas SocIOctl below answers with a code of its
    // own.
    EXPECT_EQ(SocFcntl(-1, O_NONBLOCK, 1), -1);
    EXPECT_EQ(SocIOctl(p.a, FIOCLEX, 0), 0);
    EXPECT_EQ(SocIOctl(-1, FIONREAD, 0), VYS_ECLOEXEC);
}

TEST(VysArmSigio, InputRaisesSigioUntilDisarmed)
{
    Pair p;
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    // The default action of SIGIO ends the process. Blocked, the signal stays pending until
    // sigtimedwait takes it, without a handler.
    sigprocmask(SIG_BLOCK, &set, &old);
    ASSERT_EQ(VysArmSigio(p.a, true), VYS_OK);
    EXPECT_EQ(fcntl(p.a, F_GETOWN), getpid());
    EXPECT_TRUE(fcntl(p.a, F_GETFL) & O_ASYNC);
    send(p.c, "x", 1, MSG_NOSIGNAL);
    timespec tmo = {5, 0};
    EXPECT_EQ(sigtimedwait(&set, nullptr, &tmo), SIGIO);
    ASSERT_EQ(VysArmSigio(p.a, false), VYS_OK);
    EXPECT_FALSE(fcntl(p.a, F_GETFL) & O_ASYNC);
    char b;
    // Takes the first byte out, so that the WaitReadable below waits for the second one and does
    // not return at once for the old.
    recv(p.a, &b, 1, 0);
    send(p.c, "y", 1, MSG_NOSIGNAL);
    ASSERT_TRUE(WaitReadable(p.a));
    // A zero time-out only looks. That is enough because the byte is known to have arrived by
    // then.
    timespec none = {0, 0};
    EXPECT_EQ(sigtimedwait(&set, nullptr, &none), -1);   // disarmed: no signal
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(VysArmSigio(-1, true), VYS_ECLOEXEC);
}

// Slots whose functions share a signature could be swapped without a compile error; comparing each
// address finds such a mix-up.
TEST(SocTpRow, EverySlotIsTheSocketProvider)
{
    EXPECT_EQ(SocTpRow.Connect, SocConnect);
    EXPECT_EQ(SocTpRow.Disconnect, SocDisconnect);
    EXPECT_EQ(SocTpRow.ListenInit, SocListenInit);
    EXPECT_EQ(SocTpRow.Listen, SocListen);
    EXPECT_EQ(SocTpRow.Accept, SocAccept);
    EXPECT_EQ(SocTpRow.Open, SocOpen);
    EXPECT_EQ(SocTpRow.Close, SocClose);
    EXPECT_EQ(SocTpRow.Send, SocSend);
    EXPECT_EQ(SocTpRow.Sendx, SocSendX);
    EXPECT_EQ(SocTpRow.Receive, SocReceive);
    EXPECT_EQ(SocTpRow.RecWait, SocRecWait);
    EXPECT_EQ(SocTpRow.WaitEvent, SocWaitEvent);
    EXPECT_EQ(SocTpRow.FdControl, SocFcntl);
    EXPECT_EQ(SocTpRow.IOControl, SocIOctl);
    EXPECT_EQ(SocTpRow.Sync, SocSync);
    EXPECT_EQ(SocTpRow.Supported, 1);
    EXPECT_EQ(SocTpRow.SendV, SocSendV);
    EXPECT_EQ(SocTpRow.RecWaitV, SocRecWaitV);
}

}  // namespace
