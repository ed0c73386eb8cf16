// hubd's build of the TLI row: listening endpoints over the TCP device,
// connect indications queued and accepted as hubd's incoming channels take
// them, callers that withdraw, t_accept meeting new events both ways, and
// SIGALRM held inside every TLI call.
#include "tli_helpers.h"
#include "../unit/stderr_capture.h"

#include <csignal>

#include "vys_addr.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_signal.h"
#include "vys_tlayer.h"
#include "vys_tli.h"

using namespace tlit;

namespace {

const char kTcp[] = "/dev/vys/tcp0";

const transport_funcs &Row() { return HubTliTpRow; }

// A loopback port nobody uses now.
int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

// A listening endpoint as hubd starts it, and hubd's way of taking its callers.
struct Listening {
    int fd = -1;
    int port = 0;
    int tsdu = 0, service = 0;   // of the endpoint's connection block: set by the accepts
    std::string device = kTcp;
    std::string text;

    int Init(const char *Device = kTcp)
    {
        device = Device;
        port = FreePort();
        text = std::to_string(port) + "/127.0.0.1";   // the TCP address module's own text
        std::string work = text;
        return Row().ListenInit(&fd, U(device), U(work), VysTcpGetAddr);
    }
    ~Listening()
    {
        if (fd >= 0) Row().Close(fd, False, True);
    }
    int Listen() { return Row().Listen(fd); }
    // One accept: its code, the accepted descriptor and the more-calls flag.
    int Accept(int *Fd, uchar *More, std::string *Calling = nullptr)
    {
        std::string work = text;
        uchar calling[128] = {}, cud[128] = {};
        int clen = 0, cudlen = -1;
        *More = 1;
        int rc = Row().Accept(fd, Fd, &tsdu, &service, U(device), More, U(work), VysTcpGetAddr, calling, &clen, cud,
                              &cudlen);
        if (rc == VYS_OK && Calling != nullptr) {
            address a{};
            VysTcpCommAddr(calling, clen, &a);
            *Calling = std::string(reinterpret_cast<char *>(a.Nsap)) + ":" + reinterpret_cast<char *>(a.Tsap);
        }
        if (rc == VYS_OK) {
            EXPECT_EQ(cudlen, 0);
        }
        return rc;
    }
    // Listen until it takes an event (the caller's packets may still be on their way).
    int ListenFor(int Ms = 5000)
    {
        int rc = VYS_ENOCONNIND;
        for (int i = 0; i < Ms / 10 && rc == VYS_ENOCONNIND; ++i) {
            rc = Listen();
            if (rc == VYS_ENOCONNIND) usleep(10000);
        }
        return rc;
    }
};

int LocalPort(int Fd)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(Fd, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

class TliHub : public ::testing::Test {
protected:
    void SetUp() override { ServName = "HD"; }
};

TEST_F(TliHub, ListeningEndpointAndQueueLengths)
{
    static tli_device four = *TliFindDevice(kTcp);
    four.Name = "/dev/vys/test-qlen4";
    four.MaxQlen = 4;
    ASSERT_EQ(TliAddDevice(&four), 0);
    struct Case {
        const char *qlen;   // JX_TLI_COTSORD_QLEN
        const char *device;
        int asked, granted;
    };
    const Case cases[] = {{"", kTcp, 200, 200}, {"5", kTcp, 5, 5}, {"5", "/dev/vys/test-qlen4", 5, 4}};
    for (const Case &k : cases) {
        Env vars;
        if (k.qlen[0] != 0) vars.push_back({"JX_TLI_COTSORD_QLEN", k.qlen});
        auto body = [&]() -> std::string {
            ServName = "HD";
            StderrToFile();
            int before = FdCount();
            Listening l;
            TLI_CHECK_EQ(l.Init(k.device), VYS_OK);
            std::string log = StderrText();
            TLI_CHECK((fcntl(l.fd, F_GETFD) & FD_CLOEXEC) != 0);
            TLI_CHECK_EQ(t_getstate(l.fd), T_IDLE);
            // Every start is in the event log with the queue length asked.
            TLI_CHECK(log.find("HD:TliListenInit>") != std::string::npos);
            TLI_CHECK(log.find(", " + std::to_string(k.asked) + ", =qlen, Request qlen") != std::string::npos);
            bool warned = log.find(", " + std::to_string(k.granted) + ", =qlen, t_bind() returned different qlen") !=
                          std::string::npos;
            TLI_CHECK_EQ(warned, k.asked != k.granted);
            // A second endpoint on the same address is refused and leaves nothing open.
            int fd2 = 7;
            std::string work = l.text;
            int mid = FdCount();
            TLI_CHECK_EQ(Row().ListenInit(&fd2, U(kTcp), U(work), VysTcpGetAddr), VYS_EBIND);
            TLI_CHECK_EQ(fd2, -1);
            TLI_CHECK_EQ(FdCount(), mid);
            int c = Dial(l.port);
            TLI_CHECK(c >= 0);
            close(c);
            Row().Close(l.fd, False, True);
            l.fd = -1;
            TLI_CHECK_EQ(FdCount(), before);
            return "";
        };
        TLI_IN_CHILD(vars, body) << k.device << " " << k.qlen;
    }
}

// Two callers before hubd looks: the first accept meets the second caller
// (t_accept fails with TLOOK, the indication is queued in line and the
// accept retried), says more calls wait, the second says none.
TEST_F(TliHub, QuickCallers)
{
    const Env vars = {{"JX_LOGTLI", "4"}};
    auto body = []() -> std::string {
        ServName = "HD";
        StderrToFile();
        Listening l;
        TLI_CHECK_EQ(l.Init(), VYS_OK);
        int before = FdCount();
        int a = Dial(l.port), b = Dial(l.port);
        TLI_CHECK(a >= 0 && b >= 0);
        TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
        int fa = -1, fb = -1;
        uchar more = 0;
        std::string calling;
        TLI_CHECK_EQ(l.Accept(&fa, &more, &calling), VYS_OK);
        TLI_CHECK_EQ(static_cast<int>(more), 1);
        TLI_CHECK_EQ(calling, "127.0.0.1:" + std::to_string(LocalPort(a)));
        TLI_CHECK_EQ(l.tsdu, 4096);
        TLI_CHECK_EQ(l.service, T_COTS_ORD);
        TLI_CHECK_EQ(l.Accept(&fb, &more, &calling), VYS_OK);
        TLI_CHECK_EQ(static_cast<int>(more), 0);
        TLI_CHECK_EQ(calling, "127.0.0.1:" + std::to_string(LocalPort(b)));
        TLI_CHECK(StderrText().find("=TliEvents listen events handled inline") != std::string::npos);
        // The accepted endpoints are the callers' connections.
        TLI_CHECK((fcntl(fa, F_GETFD) & FD_CLOEXEC) != 0);
        disc_descriptor dd{};
        TLI_CHECK_EQ(Row().Send(fa, U("to-a"), 4, 0, l.tsdu, &dd), VYS_OK);
        TLI_CHECK_EQ(Row().Send(fb, U("to-b"), 4, 0, l.tsdu, &dd), VYS_OK);
        std::string got;
        TLI_CHECK(ReadAll(a, &got, 4) && got == "to-a");
        TLI_CHECK(ReadAll(b, &got, 4) && got == "to-b");
        TLI_CHECK_EQ(write(b, "from-b", 6), 6);
        uchar buf[16];
        int len = sizeof buf, flags = 0;
        TLI_CHECK_EQ(Row().RecWait(fb, buf, &len, &flags, &dd), VYS_OK);
        TLI_CHECK_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(len)), "from-b");
        // Nothing is left to accept.
        int fc = -1;
        TLI_CHECK_EQ(l.Accept(&fc, &more), VYS_ENOCONNWAIT);
        TLI_CHECK_EQ(static_cast<int>(more), 0);
        TLI_CHECK_EQ(Row().Disconnect(fa, T_COTS_ORD, 0, nullptr, 2), VYS_OK);
        TLI_CHECK_EQ(Row().Disconnect(fb, T_COTS_ORD, 0, nullptr, 2), VYS_OK);
        close(a);
        close(b);
        TLI_CHECK_EQ(FdCount(), before);
        return "";
    };
    TLI_IN_CHILD(vars, body);
}

// A caller that resets before its accept: its indication goes, with the
// reset as the reason, whether the listen or the accept meets it.
TEST_F(TliHub, WithdrawnCallers)
{
    Listening l;
    ASSERT_EQ(l.Init(), VYS_OK);
    int before = FdCount();

    // Seen by the listen: the accept then finds nothing.
    int a = Dial(l.port);
    ASSERT_EQ(l.ListenFor(), VYS_OK);
    Reset(a);
    ASSERT_EQ(l.ListenFor(), VYS_OK);
    EXPECT_EQ(TliReason, ECONNRESET);
    int fd = -1;
    uchar more = 1;
    EXPECT_EQ(l.Accept(&fd, &more), VYS_ENOCONNWAIT);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(FdCount(), before);

    // Met by t_accept (TLOOK): handled in line, and the next caller is accepted.
    a = Dial(l.port);
    ASSERT_EQ(l.ListenFor(), VYS_OK);
    int b = Dial(l.port);
    ASSERT_EQ(l.ListenFor(), VYS_OK);
    Reset(a);
    usleep(20000);
    std::string calling;
    ASSERT_EQ(l.Accept(&fd, &more, &calling), VYS_OK);
    EXPECT_EQ(calling, "127.0.0.1:" + std::to_string(LocalPort(b)));
    EXPECT_EQ(more, 0);
    ASSERT_EQ(write(b, "b", 1), 1);
    uchar c;
    int len = 1, flags = 0;
    disc_descriptor dd{};
    EXPECT_EQ(Row().RecWait(fd, &c, &len, &flags, &dd), VYS_OK);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(Row().Disconnect(fd, T_COTS_ORD, 0, nullptr, 2), VYS_OK);
    close(b);
    EXPECT_EQ(FdCount(), before);
}

// A withdrawal whose sequence matches no queued indication is logged and
// answered 0; a failed in-line listen refuses the caller it was accepting.
TEST_F(TliHub, UnknownSequenceAndFailedInLineListen)
{
    const Env vars = {};
    auto body = []() -> std::string {
        ServName = "HD";
        StderrToFile();
        Listening l;
        TLI_CHECK_EQ(l.Init(), VYS_OK);
        int before = FdCount();
        // An indication the layer gave to someone else than the row.
        int a = Dial(l.port);
        pollfd p{l.fd, POLLIN, 0};
        TLI_CHECK_EQ(poll(&p, 1, 5000), 1);
        t_call call{};
        char addr[16];
        call.addr = netbuf{sizeof addr, 0, addr};
        TLI_CHECK_EQ(t_listen(l.fd, &call), 0);
        Reset(a);
        TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
        std::string log = StderrText();
        TLI_CHECK(log.find(", " + std::to_string(call.sequence) + ", =sequence, t_rcvdis - No sequence match") !=
                  std::string::npos);

        // t_accept answers TLOOK while no event waits: the in-line listen
        // finds nothing, and the caller is refused rather than left waiting.
        int b = Dial(l.port);
        TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
        static int looks;
        looks = 1;
        TliAcceptLookHook = [](int) { return looks-- > 0 ? 1 : 0; };
        int fd = -1;
        uchar more = 1;
        TLI_CHECK_EQ(l.Accept(&fd, &more), VYS_ENOCONNIND);
        TliAcceptLookHook = nullptr;
        TLI_CHECK_EQ(fd, -1);
        TLI_CHECK_EQ(static_cast<int>(more), 0);
        auto [bytes, end] = ReadToEnd(b);
        TLI_CHECK_EQ(end, ECONNRESET);
        TLI_CHECK_EQ(l.Accept(&fd, &more), VYS_ENOCONNWAIT);
        close(b);
        TLI_CHECK_EQ(FdCount(), before);
        return "";
    };
    TLI_IN_CHILD(vars, body);
}

volatile sig_atomic_t Alarms;
void OnAlarm(int) { Alarms = Alarms + 1; }

// hubd's timer signal never lands inside a TLI call: it waits until the call is done.
TEST_F(TliHub, AlarmHeldInsideTliCalls)
{
    const Env vars = {{"JX_LOGTLI", "4"}};
    auto body = []() -> std::string {
        ServName = "HD";
        Peer peer;
        int fd = -1, tsdu = 0, service = 0;
        std::string at = peer.Text();
        TLI_CHECK_EQ(Row().Connect(U(kTcp), U(at), U(""), &fd, &tsdu, &service, TestGetAddr, 0, nullptr), VYS_OK);
        int p = peer.Accept();
        TLI_CHECK_EQ(VysSigSet(SIGALRM, OnAlarm), 0);
        pid_t writer = fork();
        if (writer == 0) {
            usleep(500000);
            (void)!write(p, "x", 1);
            _exit(0);
        }
        StderrCapture cap;
        ualarm(100000, 0);
        uchar b;
        int len = 1, flags = 0;
        disc_descriptor dd{};
        int rc = Row().RecWait(fd, &b, &len, &flags, &dd);
        std::string log = cap.Take();
        waitpid(writer, nullptr, 0);
        TLI_CHECK_EQ(rc, VYS_OK);
        // Delivered once t_rcv was done: the call itself was never interrupted.
        TLI_CHECK_EQ(static_cast<int>(Alarms), 1);
        TLI_CHECK(log.find("retrying t_function") == std::string::npos);
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        TLI_CHECK_EQ(sigismember(&now, SIGALRM), 0);
        // A caller that holds it itself keeps it held.
        TLI_CHECK_EQ(VysSigHold(SIGALRM), 0);
        TLI_CHECK_EQ(Row().Send(fd, U("y"), 1, 0, tsdu, &dd), VYS_OK);
        sigprocmask(SIG_BLOCK, nullptr, &now);
        TLI_CHECK_EQ(sigismember(&now, SIGALRM), 1);
        close(p);
        (void)Row().Disconnect(fd, service, 0, nullptr, 2);
        return "";
    };
    TLI_IN_CHILD(vars, body);
}

} // namespace
