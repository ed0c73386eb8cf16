// Ending a connection in order over real loopback TCP (and a pipe): what
// the peer sent is taken, the peer reads everything sent before the end and
// then the end itself, never a reset.
#include "../common/loopback.h"
#include "../common/wire_bytes.h"
#include "vys_codes.h"
#include "vys_drain.h"
#include "vys_sock.h"
#include "vys_tpshared.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using vys_fixture::Bytes;

// A connected pair: c the peer, a this side.
struct Pair {
    int c = -1, a = -1;
    Pair()
    {
        int port = 0;
        int l = vys_fixture::Listener(&port);
        if (l < 0) return;
        c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(c);
            c = -1;
        }
        a = vys_fixture::AcceptOne(l);
        close(l);
    }
    ~Pair()
    {
        if (c >= 0) close(c);
        if (a >= 0) close(a);
    }
    bool Ok() const { return c >= 0 && a >= 0; }
};

// Waits (at most 5 s) until Fd has at least N bytes to read.
bool Waiting(int Fd, int N)
{
    for (int i = 0; i < 500; ++i) {
        int n = 0;
        if (ioctl(Fd, FIONREAD, &n) == 0 && n >= N) return true;
        pollfd p = {Fd, POLLIN, 0};
        poll(&p, 1, 10);
    }
    return false;
}

// Everything the peer reads until its end: the bytes, and how it ended
// ("eof", "reset", or "timeout" after 5 s).
std::string ReadToEnd(int Fd, std::string *End)
{
    std::string got;
    *End = "timeout";
    for (;;) {
        pollfd p = {Fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return got;
        char buf[4096];
        ssize_t n = recv(Fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) *End = "eof";
        if (n < 0) *End = errno == ECONNRESET ? "reset" : "error";
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

bool Closed(int Fd) { return fcntl(Fd, F_GETFD) == -1 && errno == EBADF; }

// The peer sends Send bytes and, with PeerEnds, its end; true once all of it
// has reached this side.
bool PeerSends(const Pair &P, int Send, bool PeerEnds)
{
    if (Send > 0 && !vys_fixture::WriteFull(P.c, Bytes(static_cast<size_t>(Send), 'x'))) return false;
    if (PeerEnds) shutdown(P.c, SHUT_WR);
    if (!Waiting(P.a, Send)) return false;
    pollfd w = {P.a, POLLRDHUP, 0};
    return !PeerEnds || poll(&w, 1, 5000) == 1;
}

conn_blk SocketBlock(int Fd)
{
    conn_blk b{};
    b.FileDesc = Fd;
    b.Status = VYS_ST_OPEN;
    b.TsduSize = 4096;
    b.SoftwareIndex = VYS_SW_SOCKET;
    b.Tp = &SocTpRow;
    return b;
}

TEST(VysDrainInput, TakesWhatIsThereAndTellsWhetherThePeerEnded)
{
    struct drain_case {
        const char *What;
        int Send;        // bytes the peer sends first
        bool PeerEnds;   // then shuts its sending side
        int Budget;
        vys_drain_state Want;
        int Left;        // budget left
    };
    const drain_case table[] = {
        {"nothing sent, peer open", 0, false, 4096, VYS_DRAIN_PENDING, 4096},
        {"data, peer open", 1000, false, 4096, VYS_DRAIN_PENDING, 3096},
        {"data, then the peer's end", 1000, true, 4096, VYS_DRAIN_ENDED, 3096},
        {"only the peer's end", 0, true, 4096, VYS_DRAIN_ENDED, 4096},
        {"more than the budget", 10000, true, 4096, VYS_DRAIN_SPENT, 0},
        {"the budget exactly, then the end", 4096, true, 4096, VYS_DRAIN_SPENT, 0},
    };
    for (const drain_case &k : table) {
        Pair p;
        ASSERT_TRUE(p.Ok()) << k.What;
        ASSERT_TRUE(PeerSends(p, k.Send, k.PeerEnds)) << k.What;
        int budget = k.Budget;
        EXPECT_EQ(VysDrainInput(p.a, &budget), k.Want) << k.What;
        EXPECT_EQ(budget, k.Left) << k.What;
    }
}

TEST(VysDrainInput, APeerResetAndAPipeEndAreEnds)
{
    Pair p;
    ASSERT_TRUE(p.Ok());
    linger l = {1, 0};   // the peer's close resets the connection
    ASSERT_EQ(setsockopt(p.c, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    close(p.c);
    p.c = -1;
    pollfd w = {p.a, POLLIN, 0};
    ASSERT_EQ(poll(&w, 1, 5000), 1);
    int budget = 100;
    EXPECT_EQ(VysDrainInput(p.a, &budget), VYS_DRAIN_ENDED);

    // Not only sockets: any descriptor that reads.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    budget = 100;
    EXPECT_EQ(VysDrainInput(fds[0], &budget), VYS_DRAIN_PENDING);
    EXPECT_EQ(budget, 97);
    close(fds[1]);
    EXPECT_EQ(VysDrainInput(fds[0], &budget), VYS_DRAIN_ENDED);
    close(fds[0]);
}

// The fault that the drain mends: closed with the peer's bytes unread, the
// refusal is followed by a reset.
TEST(VysReleaseDrained, APlainCloseWithUnreadInputResets)
{
    Pair p;
    ASSERT_TRUE(p.Ok());
    ASSERT_TRUE(PeerSends(p, 500, false));
    ASSERT_EQ(send(p.a, "REFUSED!", 8, MSG_NOSIGNAL), 8);
    close(p.a);
    p.a = -1;
    std::string end;
    ReadToEnd(p.c, &end);
    EXPECT_EQ(end, "reset");
}

TEST(VysReleaseDrained, ThePeerReadsEverythingAndThenTheEnd)
{
    struct release_case {
        const char *What;
        int Send;        // bytes the peer sent that this side never read
        bool PeerEnds;   // the peer has ended its sending too
    };
    const release_case table[] = {
        {"unread input, the peer has ended", 500, true},
        {"unread input, the peer stays", 500, false},
        {"nothing unread, the peer stays", 0, false},
    };
    for (const release_case &k : table) {
        Pair p;
        ASSERT_TRUE(p.Ok()) << k.What;
        ASSERT_TRUE(PeerSends(p, k.Send, k.PeerEnds)) << k.What;
        ASSERT_EQ(send(p.a, "REFUSED!", 8, MSG_NOSIGNAL), 8) << k.What;
        conn_blk b = SocketBlock(p.a);
        long start = VysDrainNow();
        EXPECT_EQ(VysReleaseDrained(&b, 0), VYS_OK) << k.What;
        long took = VysDrainNow() - start;
        EXPECT_EQ(b.FileDesc, -1) << k.What;
        EXPECT_TRUE(Closed(p.a)) << k.What;
        p.a = -1;
        // A peer that stays open is given the whole time, and no more is waited.
        if (!k.PeerEnds) {
            EXPECT_GE(took, VYS_DRAIN_MS - 10) << k.What;
        }
        std::string end;
        EXPECT_EQ(ReadToEnd(p.c, &end), "REFUSED!") << k.What;
        EXPECT_EQ(end, "eof") << k.What;
    }
}

TEST(VysReleaseDrained, TheInBandRefusalTakesWhatTheCallerSent)
{
    Pair p;
    ASSERT_TRUE(p.Ok());
    ASSERT_TRUE(PeerSends(p, 3000, true));
    conn_blk b = SocketBlock(p.a);
    EXPECT_EQ(VysDisconnectDiag(&b, VYS_EUSERCHECK, 0), VYS_OK);
    EXPECT_EQ(b.FileDesc, -1);
    p.a = -1;
    std::string end;
    // 11015 goes out as diagnostic 4228 (0x1084) in the Function of an empty message.
    EXPECT_EQ(vys_fixture::HexOf(ReadToEnd(p.c, &end)), "1084000000000000");
    EXPECT_EQ(end, "eof");
}

vys_drain_rec Taken;
int TakenCount;

TEST(VysReleaseDrained, AnInstalledTakerGetsTheRestWithoutAWait)
{
    VysSetDrainTaker([](const vys_drain_rec *R) {
        Taken = *R;
        ++TakenCount;
        return true;
    });
    Pair p;
    ASSERT_TRUE(p.Ok());
    ASSERT_TRUE(PeerSends(p, 200, false));
    ASSERT_EQ(send(p.a, "REFUSED!", 8, MSG_NOSIGNAL), 8);
    conn_blk b = SocketBlock(p.a);
    TakenCount = 0;
    long start = VysDrainNow();
    EXPECT_EQ(VysReleaseDrained(&b, 0), VYS_OK);
    EXPECT_LT(VysDrainNow() - start, VYS_DRAIN_MS);
    VysSetDrainTaker(nullptr);
    ASSERT_EQ(TakenCount, 1);
    EXPECT_EQ(b.FileDesc, -1);
    EXPECT_EQ(Taken.Fd, p.a);
    EXPECT_EQ(Taken.Budget, VYS_DRAIN_BYTES - 200);   // what had come was taken at once
    EXPECT_FALSE(Closed(p.a));
    // The peer already reads the refusal and the end; its own end finishes the ending.
    std::string end;
    EXPECT_EQ(ReadToEnd(p.c, &end), "REFUSED!");
    EXPECT_EQ(end, "eof");
    EXPECT_FALSE(VysDrainStep(&Taken));   // the peer is still open
    shutdown(p.c, SHUT_WR);
    pollfd w = {p.a, POLLRDHUP, 0};
    ASSERT_EQ(poll(&w, 1, 5000), 1);
    EXPECT_TRUE(VysDrainStep(&Taken));
    EXPECT_EQ(Taken.Fd, -1);
    EXPECT_TRUE(Closed(p.a));
    p.a = -1;
}

TEST(VysDrainStep, ReleasesOnceItsTimeIsUp)
{
    Pair p;
    ASSERT_TRUE(p.Ok());
    vys_drain_rec r = {.Tp = &SocTpRow, .Fd = p.a, .ServiceType = 0, .ReleaseType = 0, .DiscInfo = {},
                       .Budget = VYS_DRAIN_BYTES, .Deadline = VysDrainNow() + 60000, .Result = -1};
    EXPECT_FALSE(VysDrainStep(&r));
    r.Deadline = VysDrainNow() - 1;
    EXPECT_TRUE(VysDrainStep(&r));
    EXPECT_EQ(r.Result, VYS_OK);
    EXPECT_TRUE(Closed(p.a));
    p.a = -1;
    EXPECT_TRUE(VysDrainStep(&r));   // released once only
}

} // namespace
