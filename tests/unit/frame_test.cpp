// Message framing end to end: two processes, one loopback TCP connection,
// sessions set up through the library's own calls.
#include "test_getaddr.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_fd.h"
#include "vys_servs.h"
#include "vys_sock.h"
#include "vys_tpshared.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Session handle on a connected socket, bound to the socket row.
VYS_SREF Session(int Fd, int Tsdu = 4096)
{
    // Handle 0 doubles as the failure value, which works because the library's calls refuse it
    // with VYS_EBADHANDLE. The default TSDU of 4096 underlies the sizes in the tests: 8 header
    // bytes leave 4088 for qualifier and data.
    VYS_SREF h = 0;
    if (VysGetConnRef(&h) != VYS_OK) return 0;
    // Installs the transport row in the session. Tests that want another row must set
    // ConTable[h].Tp after this call, as FrameFault does.
    VysInitTransProvider(h, VYS_SW_SOCKET, VYS_HW_TCP);
    // From here on the descriptor belongs to the session and VysDisconnect closes it, so a test
    // with a session must not close it too.
    ConTable[h].FileDesc = Fd;
    ConTable[h].TsduSize = Tsdu;
    ConTable[h].ServiceType = 0;
    ConTable[h].ResourceNumber = 0;
    return h;
}

// Byte i of test pattern Seed.
uchar Pat(int Seed, size_t i) { return static_cast<uchar>((i * 131 + static_cast<size_t>(Seed) * 7 + i / 251) & 0xff); }
// Both ends compute the same bytes from seed and length, so no expected data has to be exchanged.
// Pattern(1, 3) gives 7, 138, 13: the last is 2 * 131 + 7 = 269, cut to 8 bits. The i / 251 term
// keeps the pattern from repeating every 256 bytes, so a block that lands 256 bytes off is
// noticed.
std::vector<uchar> Pattern(int Seed, size_t n)
{
    std::vector<uchar> v(n);
    for (size_t i = 0; i < n; i++) v[i] = Pat(Seed, i);
    return v;
}

int Connect(int Port)
{
    std::string a = "127.0.0.1:" + std::to_string(Port);
    int fd = -1, tsdu, st;
    if (SocConnect(nullptr, (uchar *)a.c_str(), (uchar *)"", &fd, &tsdu, &st, TestGetAddr, 0, nullptr) != VYS_OK)
        return -1;
    return fd;
}

// Reads until the peer closes (keeps the sender's bytes in flight until then).
void DrainToEof(int Fd)
{
    char b[4096];
    // An error ends the loop as well as an orderly close, so a reset from the other end does not
    // leave the peer hanging here.
    while (recv(Fd, b, sizeof b, 0) > 0) {
    }
}

// Fixture for one listener and at most one peer process at a time. StartPeer forks the peer and
// returns the accepted end of the connection; the test then closes that end or disconnects its
// session, which ends DrainToEof in the peer, and TearDown collects the exit status.
class Frame : public ::testing::Test {
protected:
    int lfd = -1;
    int port = 0;
    // Stays -1 while there is no child to collect. WaitPeer sets it back, so a test may wait by
    // itself without TearDown waiting a second time.
    pid_t peer = -1;

    void SetUp() override
    {
        // Session looks the row up by VYS_SW_SOCKET, so it has to be registered before the first
        // session is made, and before the fork for the peer to inherit it.
        VysSetTpRow(VYS_SW_SOCKET, &SocTpRow);
        // Port 0 lets the kernel choose a free port, so test runs side by side do not collide;
        // getsockname then tells which one it was.
        ASSERT_EQ(SocListenInit(&lfd, nullptr, (uchar *)"127.0.0.1:0", TestGetAddr), VYS_OK);
        sockaddr_in in{};
        socklen_t len = sizeof in;
        getsockname(lfd, reinterpret_cast<sockaddr *>(&in), &len);
        port = ntohs(in.sin_port);
    }
    void TearDown() override
    {
        if (peer > 0) {
            // A fatal failure leaves the test body early, perhaps with the accepted descriptor
            // still open. The peer would then stay in DrainToEof and the wait below would not
            // return.
            if (HasFatalFailure()) kill(peer, SIGKILL);   // it may wait for an end that never comes
            EXPECT_EQ(WaitPeer(), 0);
        }
        close(lfd);
    }
    // Starts the peer process, which connects and runs Body on its own
    // session (exit status = Body's result); returns the accepted descriptor.
    int StartPeer(std::function<int(int Fd, VYS_SREF H)> Body)
    {
        // Body runs in a copy of this process: what it captures by reference has the values of the
        // moment of the fork, and its changes do not come back. Pipes for synchronising must
        // therefore be made before this call.
        peer = fork();
        if (peer == 0) {
            close(lfd);
            int fd = Connect(port);
            if (fd < 0) _exit(90);
            VYS_SREF h = Session(fd);
            // _exit keeps the child out of the test framework's own clean-up and of inherited
            // stdio buffers. The status holds just the low 8 bits of the result, so a library code
            // such as 11015 shows up as 7.
            _exit(Body(fd, h));
        }
        // A peer that could not connect exits with 90 and no connection arrives. The limit of 5 s
        // turns that into -1 where the accept would block.
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        int afd = -1, tsdu, st = 0, alen, cudlen;
        uchar more = 1, calling[80];
        if (SocAccept(lfd, &afd, &tsdu, &st, nullptr, &more, nullptr, nullptr, calling, &alen, nullptr, &cudlen) !=
            VYS_OK)
            return -1;
        return afd;
    }
    int WaitPeer()
    {
        int st = 0;
        waitpid(peer, &st, 0);
        peer = -1;
        // Death by a signal becomes 100 plus its number, for example 109 for SIGKILL, so it cannot
        // pass for the expected 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
    }
};

// Bytes waiting in the socket, after waiting (at most 5 s) until at least Want are there.
int PeekWaiting(int Fd, int Want, uchar *Out = nullptr, int OutSize = 0)
{
    static uchar buf[1 << 16];
    int n = 0;
    timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        // MSG_PEEK leaves the bytes queued, so a test can count them and still receive them
        // through the library. With nothing queued recv gives -1, which counts as less than even a
        // Want of 0 and keeps the loop going.
        n = static_cast<int>(recv(Fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT));
        clock_gettime(CLOCK_MONOTONIC, &t);
        if (n >= Want || t.tv_sec - t0.tv_sec > 5) break;
        // Readiness says nothing about "more than what is there": look again shortly.
        usleep(1000);
    }
    // An empty queue is -1 here and has to become 0 before it is used as a copy length and
    // returned.
    if (n < 0) n = 0;
    if (Out != nullptr) memcpy(Out, buf, static_cast<size_t>(n < OutSize ? n : OutSize));
    return n;
}

mcb Msg(VYS_FUNCTION F, VYS_REF R, std::vector<uchar> *Q, std::vector<uchar> *D)
{
    // The message block points into the vectors and does not copy them, so they must outlive it
    // and must not be resized in between. A null vector gives length 0 and a null buffer.
    return mcb{.Function = F, .Reference = R, .QualLength = Q ? static_cast<int>(Q->size()) : 0,
               .DataLength = D ? static_cast<int>(D->size()) : 0, .QualBuffer = Q ? Q->data() : nullptr,
               .DataBuffer = D ? D->data() : nullptr, .MaxQualLength = 0, .MaxDataLength = 0};
}

TEST_F(Frame, SmallMessageWireBytes)
{
    int fd = StartPeer([](int Fd, VYS_SREF H) {
        // The string literals bring a terminating zero each. The lengths 2 and 3 leave it out, so
        // the wire carries 8 + 2 + 3 = 13 bytes.
        uchar q[] = "AB", d[] = "xyz";
        mcb m = {.Function = 0x1234, .Reference = 5, .QualLength = 2, .DataLength = 3, .QualBuffer = q,
                 .DataBuffer = d, .MaxQualLength = 0, .MaxDataLength = 0};
        int rc = VysSendMsg(H, &m);
        DrainToEof(Fd);
        return rc;
    });
    ASSERT_GE(fd, 0);
    const uchar want[] = {0x12, 0x34,              // Function
                          0x05,                    // Reference
                          0x02,                    // qualifier length
                          0x00, 0x00, 0x00, 0x03,  // data length
                          'A', 'B', 'x', 'y', 'z'};
    uchar got[sizeof want];
    // Read straight from the socket, without the library's receiver, so that an error made alike
    // in sending and receiving cannot cancel itself out.
    ASSERT_EQ(recv(fd, got, sizeof got, MSG_WAITALL), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(memcmp(got, want, sizeof want), 0);
    close(fd);
}

TEST_F(Frame, EverySizeClassArrivesIntact)
{
    struct Case {
        VYS_FUNCTION F;
        VYS_REF R;
        int Q, D;
    };
    static const Case cases[] = {
        {0x0001, 0, 0, 0},          // empty message
        {0x0002, 1, 255, 10},       // longest qualifier
        {0x0003, 2, 0, 4088},       // exactly one TSDU
        {0x0004, 3, 0, 4089},       // one byte over
        {0x0005, 4, 200, 3896},     // qualifier and data fill the TSDU
        {0x0006, 5, 10, 100000},    // many TSDUs
        {0xC012, 255, 255, 1 << 20},
    };
    int fd = StartPeer([](int Fd, VYS_SREF H) {
        for (const Case &k : cases) {
            // The seeds come from the function number, with 100 added for the data, so the
            // receiver can tell bytes of one message from those of another and qualifier from
            // data.
            std::vector<uchar> q = Pattern(k.F, static_cast<size_t>(k.Q));
            std::vector<uchar> d = Pattern(k.F + 100, static_cast<size_t>(k.D));
            mcb m = Msg(k.F, k.R, &q, &d);
            if (int rc = VysSendMsg(H, &m); rc != VYS_OK) return 1;
        }
        DrainToEof(Fd);
        return 0;
    });
    ASSERT_GE(fd, 0);
    VYS_SREF h = Session(fd);
    // Room for the longest qualifier and one byte more than the largest data, so no message in the
    // table is cut and VYS_OK is expected each time.
    std::vector<uchar> q(255), d((1 << 20) + 1);
    for (const Case &k : cases) {
        // Built anew for each message because the receive writes into it. The lengths start at -1,
        // so a call that did not set them would be caught even for the empty message.
        mcb m = {.Function = 0, .Reference = 0, .QualLength = -1, .DataLength = -1, .QualBuffer = q.data(),
                 .DataBuffer = d.data(), .MaxQualLength = 255, .MaxDataLength = static_cast<int>(d.size())};
        ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_OK) << k.F;
        EXPECT_EQ(m.Function, k.F);
        EXPECT_EQ(m.Reference, k.R);
        ASSERT_EQ(m.QualLength, k.Q);
        ASSERT_EQ(m.DataLength, k.D);
        EXPECT_TRUE(std::equal(q.begin(), q.begin() + k.Q, Pattern(k.F, static_cast<size_t>(k.Q)).begin()));
        EXPECT_TRUE(std::equal(d.begin(), d.begin() + k.D, Pattern(k.F + 100, static_cast<size_t>(k.D)).begin()));
        EXPECT_EQ(ConTable[h].Status, VYS_ST_OPEN);
    }
    int rc = VysDisconnect(h);
    // Both results are accepted, since the test does not depend on a running hubd; the handle has
    // to be gone either way, as the next check shows.
    EXPECT_TRUE(rc == VYS_OK || rc == VYS_ENOHUBD) << rc;
    EXPECT_EQ(VysCheckShandle(h), VYS_EBADHANDLE);
}

TEST_F(Frame, ShortBuffersGetTheMessageOverSeveralReceives)
{
    int fd = StartPeer([](int Fd, VYS_SREF H) {
        // Four messages, one for each way of running short: data alone, qualifier alone, both, and
        // a qualifier that the caller does not ask for.
        std::vector<uchar> d300 = Pattern(1, 300), q10 = Pattern(2, 10), d50 = Pattern(3, 50), q1 = {'Q'},
                           d7 = Pattern(4, 7);
        mcb a = Msg(0x10, 1, nullptr, &d300), b = Msg(0x20, 2, &q10, nullptr), c = Msg(0x30, 3, &q10, &d50),
            e = Msg(0x40, 4, &q1, &d7);
        for (mcb *m : {&a, &b, &c, &e})
            if (VysSendMsg(H, m) != VYS_OK) return 1;
        DrainToEof(Fd);
        return 0;
    });
    ASSERT_GE(fd, 0);
    VYS_SREF h = Session(fd);
    uchar q[255], d[300];
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q, .DataBuffer = d,
             .MaxQualLength = 255, .MaxDataLength = 100};

    // 300 data bytes into 100 bytes of room: three receives.
    std::vector<uchar> all;
    int expect[] = {VYS_EMOREDATA, VYS_EMOREDATA, VYS_OK};
    for (int i = 0; i < 3; i++) {
        // The first receive left the whole length, 300, in MaxDataLength. Without setting it back,
        // the second call would offer room for the remaining 200 bytes at once and the third would
        // meet the next message.
        if (i > 0) m.MaxDataLength = 100;
        ASSERT_EQ(VysRecWaitMsg(h, &m), expect[i]) << i;
        EXPECT_EQ(m.Function, 0x10);
        EXPECT_EQ(m.DataLength, 100);
        if (i == 0) {
            EXPECT_EQ(m.MaxDataLength, 300);   // the whole length
        }
        all.insert(all.end(), d, d + m.DataLength);
    }
    EXPECT_EQ(all, Pattern(1, 300));

    // A qualifier of 10 into room 4: cut, and the next receive is the next message.
    m.MaxQualLength = 4;
    m.MaxDataLength = 300;
    // This message has no data, so the cut ends it: 4 bytes are delivered, the other 6 are
    // dropped, and no continuation is owed.
    ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_EQUALCUT);
    EXPECT_EQ(m.Function, 0x20);
    ASSERT_EQ(m.QualLength, 4);
    EXPECT_EQ(memcmp(q, Pattern(2, 10).data(), 4), 0);

    // Cut qualifier and data waiting, then the rest of the data.
    m.MaxDataLength = 20;
    // Both shortages in one result code. The dropped qualifier bytes do not return, while the data
    // goes on: 20 now, 20 with VYS_EMOREDATA, and the last 10 with VYS_OK.
    ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_EQUALCUTMORE);
    EXPECT_EQ(m.Function, 0x30);
    EXPECT_EQ(m.DataLength, 20);
    EXPECT_EQ(m.MaxDataLength, 50);
    m.MaxDataLength = 20;
    ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_EMOREDATA);
    EXPECT_EQ(memcmp(d, Pattern(3, 50).data() + 20, 20), 0);
    m.MaxDataLength = 20;
    ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_OK);
    EXPECT_EQ(m.DataLength, 10);
    EXPECT_EQ(memcmp(d, Pattern(3, 50).data() + 40, 10), 0);

    // Data only: the qualifier is dropped and a cut is no failure.
    int got = -1;
    ASSERT_EQ(VysRecWait(h, d, sizeof d, &got), VYS_OK);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(memcmp(d, Pattern(4, 7).data(), 7), 0);
    VysDisconnect(h);
}

TEST_F(Frame, NoReadAheadPastTheCurrentMessage)
{
    int fd = StartPeer([](int Fd, VYS_SREF H) {
        std::vector<uchar> q3 = Pattern(5, 3), d100 = Pattern(6, 100), d50 = Pattern(7, 50);
        mcb a = Msg(0x0101, 0, &q3, &d100), b = Msg(0x0202, 9, nullptr, &d50);
        if (VysSendMsg(H, &a) != VYS_OK || VysSendMsg(H, &b) != VYS_OK) return 1;
        DrainToEof(Fd);
        return 0;
    });
    ASSERT_GE(fd, 0);
    VYS_SREF h = Session(fd);
    // 111 and 58 bytes. Both messages must be queued before the first receive, or the count left
    // over afterwards would say nothing about reading ahead.
    const int first = 8 + 3 + 100, second = 8 + 50;
    ASSERT_EQ(PeekWaiting(fd, first + second), first + second);

    uchar q[255], d[200];
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q, .DataBuffer = d,
             .MaxQualLength = 255, .MaxDataLength = 40};
    ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_EMOREDATA);
    // The call took 8 + 3 + 40 = 51 bytes of the first message. That leaves 60 of its data bytes
    // and the 58 of the second message, 118 in all.
    EXPECT_EQ(PeekWaiting(fd, 0), 60 + second);   // only what this call delivered is gone
    m.MaxDataLength = 200;
    ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_OK);
    uchar next[8];
    ASSERT_EQ(PeekWaiting(fd, 0, next, 8), second);
    // The header of the second message, untouched at the front of the queue: function 0x0202,
    // reference 9, no qualifier, 0x32 = 50 data bytes.
    const uchar hdr[] = {0x02, 0x02, 0x09, 0x00, 0x00, 0x00, 0x00, 0x32};
    EXPECT_EQ(memcmp(next, hdr, 8), 0);
    VysDisconnect(h);
}

TEST_F(Frame, NonBlockingReceive)
{
    // Holds the peer back until the parent has seen an empty connection. Without it the bytes
    // could arrive before the first VysReceiveMsg.
    int sync[2];
    ASSERT_EQ(pipe(sync), 0);
    int fd = StartPeer([&](int Fd, VYS_SREF) {
        char go;
        if (read(sync[0], &go, 1) != 1) return 1;
        const uchar msg[] = {0x00, 0x07, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 'h', 'i'};
        // Sent past the library, since VysSendMsg would not split a header. The 3 bytes hold
        // function and reference; the lengths and the data follow 50 ms later.
        send(Fd, msg, 3, MSG_NOSIGNAL);   // part of a header
        usleep(50000);
        send(Fd, msg + 3, sizeof msg - 3, MSG_NOSIGNAL);
        DrainToEof(Fd);
        return 0;
    });
    ASSERT_GE(fd, 0);
    VYS_SREF h = Session(fd);
    uchar d[16];
    // The nines are there to be overwritten: finding no message must set both lengths to 0, and
    // the later message must replace function and reference.
    mcb m = {.Function = 9, .Reference = 9, .QualLength = 9, .DataLength = 9, .QualBuffer = nullptr,
             .DataBuffer = d, .MaxQualLength = 0, .MaxDataLength = 16};
    EXPECT_EQ(VysReceiveMsg(h, &m), VYS_ENOMSG);
    EXPECT_EQ(m.QualLength, 0);
    EXPECT_EQ(m.DataLength, 0);
    EXPECT_EQ(ConTable[h].Status, VYS_ST_OPEN);

    ASSERT_EQ(write(sync[1], "g", 1), 1);
    // Makes sure the broken-off header has arrived before the next call, which should then find 3
    // of 8 bytes and wait for the other 5 and not answer VYS_ENOMSG.
    ASSERT_EQ(PeekWaiting(fd, 3), 3);
    // A header once begun is waited for.
    ASSERT_EQ(VysReceiveMsg(h, &m), VYS_OK);
    EXPECT_EQ(m.Function, 7);
    EXPECT_EQ(m.Reference, 1);
    EXPECT_EQ(m.DataLength, 2);
    EXPECT_EQ(memcmp(d, "hi", 2), 0);
    close(sync[0]);
    close(sync[1]);
    VysDisconnect(h);
}

TEST_F(Frame, PeerGoneMidMessageLeavesNoHandle)
{
    int fd = StartPeer([](int Fd, VYS_SREF) {
        // The lengths promise 0x03E8 = 1000 data bytes, but 100 are sent before the close, so the
        // receiver meets the end of the stream inside the body.
        uchar msg[8 + 100] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8};   // 1000 data bytes announced
        send(Fd, msg, sizeof msg, MSG_NOSIGNAL);
        close(Fd);
        return 0;
    });
    ASSERT_GE(fd, 0);
    VYS_SREF h = Session(fd);
    int allocated = VysAllocated;
    std::vector<uchar> d(1000);
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = d.data(), .MaxQualLength = 0, .MaxDataLength = 1000};
    EXPECT_EQ(VysRecWaitMsg(h, &m), VYS_EPEERGONE);
    // The failure code takes the place of VYS_ST_OPEN in Status, and later calls on the handle
    // return that same code until VysDisconnect frees the entry.
    EXPECT_EQ(ConTable[h].Status, VYS_EPEERGONE);
    EXPECT_EQ(VysCheckShandle(h), VYS_EPEERGONE);
    EXPECT_EQ(VysSend(h, d.data(), 10), VYS_EPEERGONE);   // refused at once
    EXPECT_EQ(VysRecWaitMsg(h, &m), VYS_EPEERGONE);
    int rc = VysDisconnect(h);
    EXPECT_TRUE(rc == VYS_OK || rc == VYS_ENOHUBD) << rc;
    EXPECT_EQ(VysCheckShandle(h), VYS_EBADHANDLE);
    EXPECT_EQ(VysAllocated, allocated - 1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);   // the descriptor went with it
    // The entry is already free, so a second disconnect is refused and the count of allocated
    // sessions is not lowered twice.
    EXPECT_EQ(VysDisconnect(h), VYS_EBADHANDLE);
}

TEST_F(Frame, BrokenConnectionNeverRaisesSigpipe)
{
    sigset_t block, old, pending;
    sigemptyset(&block);
    // While blocked, a raised SIGPIPE would stay pending where sigpending can find it; unblocked,
    // it would end the test process by default.
    sigaddset(&block, SIGPIPE);
    sigprocmask(SIG_BLOCK, &block, &old);
    int fd = StartPeer([](int Fd, VYS_SREF) {
        // Linger switched on with a time of 0 makes the close at the peer's exit send a reset in
        // place of an orderly end.
        linger lg = {1, 0};   // reset on close
        setsockopt(Fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return 0;
    });
    ASSERT_GE(fd, 0);
    // Once the peer has been collected its socket is closed, so the reset is on its way before the
    // first send.
    ASSERT_EQ(WaitPeer(), 0);
    VYS_SREF h = Session(fd);
    std::vector<uchar> d(1 << 16);
    int rc = VYS_OK;
    // The first sends may still be taken by the socket buffer, so the test goes on until one
    // fails; 100 rounds of 64 KB keep it from running for ever.
    for (int i = 0; i < 100 && rc == VYS_OK; i++) rc = VysSend(h, d.data(), static_cast<int>(d.size()));
    EXPECT_EQ(rc, VYS_ESEND);
    EXPECT_EQ(ConTable[h].Status, VYS_ESEND);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    // Restored after the pending check, because a pending SIGPIPE would be delivered as soon as
    // the mask is lifted.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    VysDisconnect(h);
}

// The handler writes it while the main flow reads it. volatile sig_atomic_t is the type that the
// language allows for this.
volatile sig_atomic_t Ticks;
void OnTick(int) { Ticks = Ticks + 1; }

TEST_F(Frame, SendsCutShortBySignalsGoOnToTheEnd)
{
    const int size = 1 << 20;
    int fd = StartPeer([&](int Fd, VYS_SREF) {
        // A slow reader keeps the sender blocked, so the signals land mid-send.
        std::vector<uchar> got(static_cast<size_t>(size) + 8);
        size_t have = 0;
        while (have < got.size()) {
            ssize_t n = recv(Fd, got.data() + have, std::min<size_t>(4096, got.size() - have), 0);
            if (n <= 0) return 1;
            have += static_cast<size_t>(n);
        }
        return std::equal(got.begin() + 8, got.end(), Pattern(9, static_cast<size_t>(size)).begin()) ? 0 : 2;
    });
    ASSERT_GE(fd, 0);
    int sndbuf = 4096;
    // A small send buffer fills at once, so the sender of 1 MB spends its time blocked in the
    // kernel, where the signals can interrupt it.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    struct sigaction sa{}, oldsa;
    sa.sa_handler = OnTick;   // no SA_RESTART
    // The handler has to be in place before the timer starts, since SIGALRM ends the process by
    // default. For the same reason the timer is stopped below before the old handler returns.
    sigaction(SIGALRM, &sa, &oldsa);
    itimerval it{};
    it.it_interval.tv_usec = 500;
    it.it_value.tv_usec = 500;
    setitimer(ITIMER_REAL, &it, nullptr);
    VYS_SREF h = Session(fd);
    std::vector<uchar> d = Pattern(9, size);
    Ticks = 0;
    EXPECT_EQ(VysSend(h, d.data(), size), VYS_OK);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &oldsa, nullptr);
    // Shows that signals did arrive; without them the test would pass and prove nothing about
    // interrupted sends.
    EXPECT_GT(Ticks, 0);
    // The peer exits with 0 if every byte came in order and with 2 if one is wrong, so bytes lost
    // or sent twice after an interruption are found here.
    EXPECT_EQ(WaitPeer(), 0);
    VysDisconnect(h);
}

TEST_F(Frame, RefusalsBeforeAnythingIsSent)
{
    int fd = StartPeer([](int Fd, VYS_SREF) {
        DrainToEof(Fd);
        return 0;
    });
    ASSERT_GE(fd, 0);
    VYS_SREF h = Session(fd);
    // 256 is one more than the single length byte of the header can express.
    std::vector<uchar> q(256), d(5);
    mcb m = Msg(1, 0, &q, nullptr);
    EXPECT_EQ(VysSendMsg(h, &m), VYS_EQUALLONG);
    q.resize(4);
    m = Msg(1, 0, &q, &d);   // 8 + 4 + 5 = 17
    EXPECT_EQ(VysSendMsgX(h, &m), VYS_ESHORTLONG);
    // The limit of 255 holds for the receive buffer too, and is checked before the connection is
    // read.
    m.MaxQualLength = 256;
    EXPECT_EQ(VysReceiveMsg(h, &m), VYS_EQUALLONG);
    EXPECT_EQ(VysSendMsg(0, &m), VYS_EBADHANDLE);
    // The count itself is the first number past the table, the nearest handle that has to fail the
    // range check.
    EXPECT_EQ(VysSendMsg(static_cast<VYS_SREF>(VysSystemResourceCount), &m), VYS_EBADHANDLE);
    EXPECT_EQ(VysReceiveMsg(0, &m), VYS_EBADHANDLE);
    // The entry is allocated but not open. The calls must look at Status as well as at the range
    // of the handle; it is put back before the disconnect.
    ConTable[h].Status = VYS_ST_TAKEN;
    EXPECT_EQ(VysSendMsg(h, &m), VYS_EBADHANDLE);
    EXPECT_EQ(VysWaitEvent(h, POLLIN, 0), VYS_EBADHANDLE);
    ConTable[h].Status = VYS_ST_OPEN;
    VysDisconnect(h);
}

TEST_F(Frame, ShortMessageInOneSend)
{
    int fd = StartPeer([](int Fd, VYS_SREF H) {
        std::vector<uchar> q = {1, 2, 3, 4}, d = {5, 6, 7, 8};
        mcb m = Msg(0xABCD, 7, &q, &d);
        int rc = VysSendMsgX(H, &m);
        DrainToEof(Fd);
        return rc;
    });
    ASSERT_GE(fd, 0);
    const uchar want[] = {0xAB, 0xCD, 0x07, 0x04, 0x00, 0x00, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8};
    uchar got[16];
    // 8 + 4 + 4 = 16 bytes go through; with one data byte more, the same call answers
    // VYS_ESHORTLONG in the test before this one.
    ASSERT_EQ(recv(fd, got, sizeof got, MSG_WAITALL), 16);
    EXPECT_EQ(memcmp(got, want, 16), 0);
    close(fd);
}

TEST_F(Frame, WaitEvent)
{
    int sync[2];
    ASSERT_EQ(pipe(sync), 0);
    int fd = StartPeer([&](int Fd, VYS_SREF H) {
        char go;
        if (read(sync[0], &go, 1) != 1) return 1;
        int rc = VysSend(H, (uchar *)"x", 1);
        DrainToEof(Fd);
        return rc;
    });
    ASSERT_GE(fd, 0);
    VYS_SREF h = Session(fd);
    // The peer is still waiting on the pipe and has sent nothing, so the full 20 ms must pass and
    // end in VYS_ETIMEOUT.
    EXPECT_EQ(VysWaitEvent(h, POLLIN, 20), VYS_ETIMEOUT);
    ASSERT_EQ(write(sync[1], "g", 1), 1);
    EXPECT_EQ(VysWaitEvent(h, POLLIN, 5000), VYS_OK);
    // A locally queued message answers at once, without the transport.
    mcb queued{};
    ConTable[h].SessionMsgH = &queued;
    int saved = ConTable[h].FileDesc;
    // With no usable descriptor, VYS_OK can come from the queued message alone. Both fields are
    // restored below: the disconnect needs the real descriptor, and the queued block is a local
    // variable.
    ConTable[h].FileDesc = -1;
    EXPECT_EQ(VysWaitEvent(h, POLLIN, 5000), VYS_OK);
    ConTable[h].FileDesc = saved;
    ConTable[h].SessionMsgH = nullptr;
    EXPECT_EQ(VysWaitEvent(0, POLLIN, 0), VYS_EBADHANDLE);
    close(sync[0]);
    close(sync[1]);
    VysDisconnect(h);
}

TEST_F(Frame, DisconnectWithDiagnosticIsAnInBandRefusal)
{
    int fd = StartPeer([](int, VYS_SREF H) {
        return VysDisconnectDiag(&ConTable[H], VYS_EUSERCHECK, 0) == VYS_OK && ConTable[H].FileDesc == -1 ? 0 : 1;
    });
    ASSERT_GE(fd, 0);
    // 11015 goes out as diagnostic 4228 (0x1084) in the Function of an empty message.
    const uchar want[] = {0x10, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // One byte larger than the message: MSG_WAITALL then returns 8 only if the stream ends right
    // behind it, so trailing bytes and a missing close are both noticed.
    uchar got[9];
    ASSERT_EQ(recv(fd, got, sizeof got, MSG_WAITALL), 8);   // then the end of the stream
    EXPECT_EQ(memcmp(got, want, 8), 0);
    close(fd);
}

TEST_F(Frame, DisconnectWithDiagnosticAfterPeerGoneSendsNothing)
{
    int fd = StartPeer([](int, VYS_SREF H) {
        return VysDisconnectDiag(&ConTable[H], VYS_EPEERGONE, 1) == VYS_OK ? 0 : 1;
    });
    ASSERT_GE(fd, 0);
    uchar got[8];
    // 0 is an orderly end without a byte before it; a diagnostic would give a positive count and a
    // reset -1.
    EXPECT_EQ(recv(fd, got, sizeof got, MSG_WAITALL), 0);
    close(fd);
}

// ---- test transport row: forwards to the socket row, fails chosen slots ----

struct Fault {
    int SendCalls = 0;
    int FailSendAt = 0;       // 1-based Send call that fails, 0 none
    int SendCode = VYS_ESEND;
    int RecWaitCalls = 0;
    int FailRecWaitAt = 0;
    int RecWaitCode = VYS_ERECEIVE;
    int ReceiveMax = 0;       // non-zero: Receive delivers at most this many bytes, then "nothing yet"
    // Running total over all Receive calls, measured against ReceiveMax. It goes back to 0 when a
    // test assigns a fresh Fault.
    int Received = 0;
    std::vector<std::pair<int, int>> Sends;   // (length, flags)
    // -1 means that no Disconnect has been seen since the last reset.
    int DiscPend = -1, ReleaseType = -1;      // of the last Disconnect
} F;

int FDisconnect(int Fd, int St, int DiscPend, disc_descriptor *D, int ReleaseType)
{
    // Notes the arguments and still forwards the call, so the descriptor is really closed.
    F.DiscPend = DiscPend;
    F.ReleaseType = ReleaseType;
    return SocDisconnect(Fd, St, DiscPend, D, ReleaseType);
}

int FSend(int Fd, uchar *B, int L, int Fl, int T, disc_descriptor *D)
{
    // Recorded before the failure is decided, so a failed attempt counts in Sends too; the test of
    // failed sends relies on that.
    F.Sends.emplace_back(L, Fl);
    // The counter is at least 1 when compared, so a FailSendAt of 0 does not match and each call
    // goes through.
    if (++F.SendCalls == F.FailSendAt) return F.SendCode;
    return SocSend(Fd, B, L, Fl, T, D);
}
int FRecWait(int Fd, uchar *B, int *L, int *Fl, disc_descriptor *D)
{
    if (++F.RecWaitCalls == F.FailRecWaitAt) return F.RecWaitCode;
    return SocRecWait(Fd, B, L, Fl, D);
}
int FReceive(int Fd, uchar *B, int *L, int *Fl, disc_descriptor *D)
{
    if (F.ReceiveMax > 0) {
        // Once the allowance is used up the answer is "nothing yet", even if the socket holds
        // more. With ReceiveMax 3, a request for 8 bytes is cut to 3 and the next one gets
        // VYS_NODATA.
        if (F.Received >= F.ReceiveMax) return VYS_NODATA;
        if (*L > F.ReceiveMax - F.Received) *L = F.ReceiveMax - F.Received;
    }
    int rc = SocReceive(Fd, B, L, Fl, D);
    if (rc == VYS_OK) F.Received += *L;
    return rc;
}

// SendV and RecWaitV are not set here, so messages pass through FSend and FRecWait, where the
// tests count and fail them. CountRow further down fills both slots.
const transport_funcs FaultRow = {
    .Connect = SocConnect,
    .Disconnect = FDisconnect,
    .ListenInit = SocListenInit,
    .Listen = SocListen,
    .Accept = SocAccept,
    .Open = SocOpen,
    .Close = SocClose,
    .Send = FSend,
    .Sendx = SocSendX,
    .Receive = FReceive,
    .RecWait = FRecWait,
    .WaitEvent = SocWaitEvent,
    .FdControl = SocFcntl,
    .IOControl = SocIOctl,
    .Sync = SocSync,
    .Supported = 1,
};

// Both ends in this process, the receiving one on the fault row.
class FrameFault : public Frame {
protected:
    // The connecting and the accepted end, owned by the sessions tx and rx. No peer is forked, so
    // the base class has no process to collect. Both ends share the counters in F.
    int c = -1, a = -1;
    VYS_SREF tx = 0, rx = 0;
    void SetUp() override
    {
        Frame::SetUp();
        F = Fault{};
        // One thread can connect and then accept, because the kernel completes the connection in
        // the listener's queue.
        c = Connect(port);
        pollfd p = {lfd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        a = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(a, 0);
        tx = Session(c);
        rx = Session(a);
        // Replaces the row that Session has just installed, so this must come after both calls.
        ConTable[tx].Tp = &FaultRow;
        ConTable[rx].Tp = &FaultRow;
    }
    void TearDown() override
    {
        // The results are ignored: a test may have disconnected a handle already, and the call
        // then just refuses it.
        VysDisconnect(tx);
        VysDisconnect(rx);
        Frame::TearDown();
    }
};

TEST_F(FrameFault, LongMessageGoesOutInTwoSends)
{
    std::vector<uchar> q = Pattern(1, 10), d = Pattern(2, 5000);
    mcb m = Msg(0x55, 1, &q, &d);
    ASSERT_EQ(VysSendMsg(tx, &m), VYS_OK);
    ASSERT_EQ(F.Sends.size(), 2u);
    // 8 + 10 + 5000 = 5018 bytes. The first piece fills the TSDU with 4096, and 922 are left for
    // the second, which carries flag 0 as the last one.
    EXPECT_EQ(F.Sends[0], std::make_pair(4096, 1));   // header, qualifier, 4078 data bytes, "more"
    EXPECT_EQ(F.Sends[1], std::make_pair(922, 0));
    uchar rq[255];
    std::vector<uchar> rd(5000);
    mcb r = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = rq,
             .DataBuffer = rd.data(), .MaxQualLength = 255, .MaxDataLength = 5000};
    ASSERT_EQ(VysRecWaitMsg(rx, &r), VYS_OK);
    EXPECT_EQ(rd, d);
    EXPECT_EQ(memcmp(rq, q.data(), 10), 0);

    F.Sends.clear();
    // 4096 - 8 - 10 = 4078 is the most data that still fits beside this qualifier.
    d.resize(4078);
    m = Msg(0x55, 1, &q, &d);
    ASSERT_EQ(VysSendMsg(tx, &m), VYS_OK);
    ASSERT_EQ(F.Sends.size(), 1u);   // fits one TSDU exactly
    EXPECT_EQ(F.Sends[0], std::make_pair(4096, 0));
}

TEST_F(FrameFault, FailedSendIsStoredInStatus)
{
    // A send failure, and a transport that takes no more bytes, on either piece.
    struct Case {
        int At, Code;
    } cases[] = {{1, VYS_ESEND}, {2, VYS_ESEND}, {2, VYS_ETERMSTATE}};
    std::vector<uchar> d = Pattern(3, 9000);
    for (const Case &k : cases) {
        F = Fault{};
        F.FailSendAt = k.At;
        F.SendCode = k.Code;
        // The previous case left its failure code here, and the next send would be refused before
        // it reached the transport.
        ConTable[tx].Status = VYS_ST_OPEN;
        EXPECT_EQ(VysSend(tx, d.data(), 9000), k.Code);
        EXPECT_EQ(ConTable[tx].Status, k.Code);
        EXPECT_EQ(F.Sends.size(), static_cast<size_t>(k.At));   // nothing sent after a failure
    }
}

TEST_F(FrameFault, PartialHeaderSwitchesToWaitingReceive)
{
    F.ReceiveMax = 3;   // the non-waiting receive sees only 3 header bytes
    std::vector<uchar> d = Pattern(4, 20);
    ASSERT_EQ(VysSend(tx, d.data(), 20), VYS_OK);
    // 8 + 20 bytes are really there, so it is the fault row and not a slow connection that makes
    // the header look incomplete.
    ASSERT_EQ(PeekWaiting(a, 28), 28);
    uchar rd[20];
    mcb r = {.Function = 1, .Reference = 1, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = rd, .MaxQualLength = 0, .MaxDataLength = 20};
    ASSERT_EQ(VysReceiveMsg(rx, &r), VYS_OK);
    EXPECT_EQ(r.Function, 0);
    EXPECT_EQ(r.DataLength, 20);
    EXPECT_EQ(memcmp(rd, d.data(), 20), 0);
}

TEST_F(FrameFault, FailedBodyReadLosesTheMessage)
{
    // VysRecWaitMsg reads the header with the first RecWait call and the body with the second. The
    // header is gone by then, so the stream can no longer be matched to messages and the session
    // is marked as failed.
    F.FailRecWaitAt = 2;   // the header arrives, the body read fails
    F.RecWaitCode = VYS_ERECEIVE;
    std::vector<uchar> d = Pattern(5, 20);
    ASSERT_EQ(VysSend(tx, d.data(), 20), VYS_OK);
    uchar rd[20];
    mcb r = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = rd, .MaxQualLength = 0, .MaxDataLength = 20};
    EXPECT_EQ(VysRecWaitMsg(rx, &r), VYS_ERECEIVE);
    EXPECT_EQ(ConTable[rx].Status, VYS_ERECEIVE);
}

TEST_F(FrameFault, InterruptedWaitIsReturned)
{
    // Fails ahead of the real receive, so the test does not block although nothing was sent.
    F.FailRecWaitAt = 1;
    F.RecWaitCode = VYS_EINTR;
    uchar rd[4];
    mcb r = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = rd, .MaxQualLength = 0, .MaxDataLength = 4};
    EXPECT_EQ(VysRecWaitMsg(rx, &r), VYS_EINTR);
    EXPECT_EQ(ConTable[rx].Status, VYS_EINTR);
}

TEST_F(FrameFault, DisconnectAfterPeerGoneSendsNothing)
{
    int rc = VysDisconnect(tx);
    EXPECT_TRUE(rc == VYS_OK || rc == VYS_ENOHUBD) << rc;
    EXPECT_EQ(F.DiscPend, 0);      // the peer was there: abortive release
    EXPECT_EQ(F.ReleaseType, 0);
    uchar rd[4];
    mcb r = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = rd, .MaxQualLength = 0, .MaxDataLength = 4};
    EXPECT_EQ(VysRecWaitMsg(rx, &r), VYS_EPEERGONE);
    // Clears what the disconnect of tx recorded, so the value checked below must come from rx.
    F = Fault{};
    VysDisconnect(rx);
    EXPECT_EQ(F.DiscPend, 1);      // told that the peer is gone
    EXPECT_EQ(VysCheckShandle(rx), VYS_EBADHANDLE);
}

TEST_F(FrameFault, TsduTooSmallForTheQualifier)
{
    ConTable[tx].TsduSize = 16;
    std::vector<uchar> q = Pattern(6, 9);
    mcb m = Msg(1, 0, &q, nullptr);
    // Header and qualifier together need 8 + 9 = 17 bytes, one more than the TSDU, and the refusal
    // comes before the transport is called.
    EXPECT_EQ(VysSendMsg(tx, &m), VYS_EQUALLONG);
    EXPECT_TRUE(F.Sends.empty());
}

// ---- the transport calls a message costs on a row that takes pieces ----

struct Calls {
    // Reset for each message. In the tests with a peer, each process has its own copy after the
    // fork, so the child sees its sends and the parent its receives.
    int Send = 0, SendV = 0, RecWait = 0, RecWaitV = 0;
    std::vector<std::pair<int, int>> Sends;   // (length, flags)
} C;

int CSend(int Fd, uchar *B, int L, int Fl, int T, disc_descriptor *D)
{
    C.Send++;
    C.Sends.emplace_back(L, Fl);
    return SocSend(Fd, B, L, Fl, T, D);
}
int CSendV(int Fd, const iovec *P, int N, disc_descriptor *D)
{
    C.SendV++;
    return SocSendV(Fd, P, N, D);
}
int CRecWait(int Fd, uchar *B, int *L, int *Fl, disc_descriptor *D)
{
    C.RecWait++;
    return SocRecWait(Fd, B, L, Fl, D);
}
int CRecWaitV(int Fd, const iovec *P, int N, int *Fl, disc_descriptor *D)
{
    C.RecWaitV++;
    return SocRecWaitV(Fd, P, N, Fl, D);
}

// A copy of the socket row with four slots replaced by counting versions. The other calls stay as
// they are in SocTpRow.
const transport_funcs CountRow = [] {
    transport_funcs r = SocTpRow;
    r.Send = CSend;
    r.SendV = CSendV;
    r.RecWait = CRecWait;
    r.RecWaitV = CRecWaitV;
    return r;
}();

TEST_F(Frame, OneCallPerMessageBodyWhereTheRowTakesPieces)
{
    struct Case {
        int Q, D;
        int Sends, SendVs;   // transport calls of the sender
    };
    // The step to SendV lies at 4089 data bytes, where 8 + 4089 passes 4096. The upper limit
    // applies to the data alone: VYS_SENDV_MAX still goes in one call with 255 qualifier bytes
    // beside it.
    static const Case cases[] = {
        {2, 3, 1, 0},                         // fits the TSDU: one copied piece
        {0, 4088, 1, 0},                      // exactly one TSDU
        {0, 4089, 0, 1},                      // one byte over: one call, nothing copied
        {10, 5000, 0, 1},
        {255, VYS_SENDV_MAX, 0, 1},
        {0, VYS_SENDV_MAX + 1, 2, 0},         // beyond: the TSDU piece, then the rest
    };
    int fd = StartPeer([](int Fd, VYS_SREF H) {
        ConTable[H].Tp = &CountRow;
        int i = 0;
        for (const Case &k : cases) {
            ++i;
            std::vector<uchar> q = Pattern(i, static_cast<size_t>(k.Q)), d = Pattern(i + 50, static_cast<size_t>(k.D));
            mcb m = Msg(static_cast<VYS_FUNCTION>(i), 0, &q, &d);
            C = Calls{};
            // The exit status names the message and the kind of failure: 100 + i for a failed
            // send, i for a wrong number of calls, 50 + i for wrong pieces.
            if (VysSendMsg(H, &m) != VYS_OK) return 100 + i;
            if (C.Send != k.Sends || C.SendV != k.SendVs) return i;
            if (k.Sends == 2 && (C.Sends[0] != std::make_pair(4096, 1) || C.Sends[1].second != 0)) return 50 + i;
        }
        DrainToEof(Fd);
        return 0;
    });
    ASSERT_GE(fd, 0);
    VYS_SREF h = Session(fd);
    ConTable[h].Tp = &CountRow;
    std::vector<uchar> q(255), d(VYS_SENDV_MAX + 1);
    int i = 0;
    for (const Case &k : cases) {
        ++i;
        mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q.data(),
                 .DataBuffer = d.data(), .MaxQualLength = 255, .MaxDataLength = static_cast<int>(d.size())};
        C = Calls{};
        ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_OK) << i;
        EXPECT_EQ(C.RecWait, 1) << i;    // the header
        EXPECT_EQ(C.RecWaitV, 1) << i;   // qualifier and data
        EXPECT_EQ(m.Function, i);
        ASSERT_EQ(m.QualLength, k.Q);
        ASSERT_EQ(m.DataLength, k.D);
        EXPECT_TRUE(std::equal(q.begin(), q.begin() + k.Q, Pattern(i, static_cast<size_t>(k.Q)).begin())) << i;
        EXPECT_TRUE(std::equal(d.begin(), d.begin() + k.D, Pattern(i + 50, static_cast<size_t>(k.D)).begin())) << i;
    }
    VysDisconnect(h);
    // Must follow the disconnect, since the peer drains until this end closes. The wait leaves
    // peer at -1, so TearDown does not repeat it.
    EXPECT_EQ(WaitPeer(), 0);
}

TEST_F(Frame, CutQualifierAndContinuationsReadInOneCallEach)
{
    int fd = StartPeer([](int Fd, VYS_SREF H) {
        std::vector<uchar> q10 = Pattern(1, 10), d300 = Pattern(2, 300), d5 = Pattern(3, 5);
        mcb a = Msg(0x11, 1, &q10, &d300), b = Msg(0x22, 2, nullptr, &d5);
        if (VysSendMsg(H, &a) != VYS_OK || VysSendMsg(H, &b) != VYS_OK) return 1;
        DrainToEof(Fd);
        return 0;
    });
    ASSERT_GE(fd, 0);
    VYS_SREF h = Session(fd);
    ConTable[h].Tp = &CountRow;
    uchar q[4], d[300];
    std::vector<uchar> all;
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q, .DataBuffer = d,
             .MaxQualLength = 4, .MaxDataLength = 120};
    C = Calls{};
    ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_EQUALCUTMORE);
    // The 6 unwanted bytes lie between the wanted qualifier bytes and the data, so one call can
    // fill both buffers only if it also takes the dropped bytes in passing.
    EXPECT_EQ(C.RecWaitV, 1);   // 4 qualifier bytes, 6 dropped, 120 data bytes
    EXPECT_EQ(memcmp(q, Pattern(1, 10).data(), 4), 0);
    all.insert(all.end(), d, d + m.DataLength);
    // 300 bytes in rooms of 120 arrive as 120, 120 and 60, so two continuations follow the first
    // receive.
    for (int want : {VYS_EMOREDATA, VYS_OK}) {
        m.MaxDataLength = 120;
        C = Calls{};
        ASSERT_EQ(VysRecWaitMsg(h, &m), want);
        EXPECT_EQ(C.RecWaitV, 1);
        // A continuation has no header of its own, so the plain RecWait that reads headers must
        // not be called.
        EXPECT_EQ(C.RecWait, 0);
        all.insert(all.end(), d, d + m.DataLength);
    }
    EXPECT_EQ(all, Pattern(2, 300));
    // The next message starts right after: nothing of it was read before.
    m.MaxDataLength = 300;
    ASSERT_EQ(VysRecWaitMsg(h, &m), VYS_OK);
    EXPECT_EQ(m.Function, 0x22);
    EXPECT_EQ(m.DataLength, 5);
    EXPECT_EQ(memcmp(d, Pattern(3, 5).data(), 5), 0);
    VysDisconnect(h);
}

}  // namespace

namespace {

TEST(StartLocalQuandel, ArgumentChecks)
{
    // Each limit is tested from both sides: 50 characters for the names and 80 for the argument
    // pass, one more is refused.
    std::string s50(50, 'a'), s51(51, 'a'), s80(80, 'a'), s81(81, 'a');
    struct Case {
        std::string Dest, Dbase, Userid, Account, Arg;
        int Want;
    } cases[] = {
        {"", "db", "u", "a", "x", VYS_ENOTFOUND},
        {s51, "db", "u", "a", "x", VYS_ENOTFOUND},
        {"sys", "", "u", "a", "x", VYS_ETOOLONG},
        {"sys", s51, "u", "a", "x", VYS_ETOOLONG},
        {"sys", "db", s51, "a", "x", VYS_EUSERID},
        {"sys", "db", "u", s51, "x", VYS_EUSERID},
        {"sys", "db", "u", "a", s81, VYS_EROUTECOPY},
        {s50, s50, s50, s50, s80, VYS_ENOHUBD},   // valid: goes to hubd, which is not running
    };
    // Set so that the last case, which gets through the argument checks, finds no hubd. It is
    // removed again below to keep later tests in this process unaffected.
    setenv("HUBDQ", "123456789", 1);   // a queue key nobody uses
    for (Case &k : cases)
        EXPECT_EQ(VysStartLocalQuandel(k.Dest.data(), k.Dbase.data(), k.Userid.data(), k.Account.data(), k.Arg.data()),
                  k.Want)
            << k.Dest.size() << " " << k.Dbase.size() << " " << k.Arg.size();
    unsetenv("HUBDQ");
}

}  // namespace
