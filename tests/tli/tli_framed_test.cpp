// The framed local devices: callers on the library's row, listeners on
// hubd's, under a /dev/vys of the test's own. Connect user data, expedited
// units, disconnect user data, units in pieces, and the listener's callers.
#include "tli_helpers.h"
#include "../common/sandbox.h"

#include <sys/un.h>

#include "vys_addr.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_fdpass.h"
#include "vys_tframe.h"
#include "vys_tlayer.h"
#include "vys_tli.h"

using namespace tlit;

namespace {

const char kLb[] = "/dev/vys/tp4-lb0";
const char kListenAt[] = "0A0B0C";   // the raw address module's text

// Private /tmp and /dev/vys for the child.
std::string Sandbox()
{
    int rc = vys_sandbox::Enter(vys_sandbox::Layout{.flags = 0, .tmp = true, .etcTmpfs = false, .etcOverlay = false,
                                                    .usrOverlay = false, .devVys = true});
    return rc == vys_sandbox::SB_OK ? "" : std::string("sandbox: ") + vys_sandbox::StepText(rc);
}

// A framed listener as hubd starts it, and hubd's way of taking its callers.
struct Listening {
    int fd = -1;
    int tsdu = 0, service = 0;
    std::string device = kLb;

    int Init(const char *At = kListenAt)
    {
        std::string work = At;
        return HubTliTpRow.ListenInit(&fd, U(device), U(work), VysRawGetAddr);
    }
    ~Listening()
    {
        if (fd >= 0) HubTliTpRow.Close(fd, False, True);
    }
    int Listen() { return HubTliTpRow.Listen(fd); }
    int ListenFor(int Ms = 5000)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, Ms) != 1) return VYS_ENOCONNIND;
        return Listen();
    }
    // One accept: its code; the descriptor, the more-calls flag, the caller's address and user data.
    int Accept(int *Fd, uchar *More, std::string *Cud = nullptr, std::string *Calling = nullptr)
    {
        std::string work = kListenAt;
        uchar calling[128] = {}, cud[128] = {};
        int clen = 0, cudlen = 0;
        *More = 1;
        int rc = HubTliTpRow.Accept(fd, Fd, &tsdu, &service, U(device), More, U(work), VysRawGetAddr, calling, &clen,
                                    cud, &cudlen);
        if (Cud != nullptr) Cud->assign(reinterpret_cast<char *>(cud), static_cast<size_t>(cudlen));
        if (Calling != nullptr) Calling->assign(reinterpret_cast<char *>(calling), static_cast<size_t>(clen));
        return rc;
    }
};

struct Caller {
    int fd = -1, tsdu = 0, service = 0;
    int rc = -1;
};

// The library's connect to the listener, in a child of its own (it waits
// for the confirm while the test accepts); its result comes back through a pipe.
struct Dialling {
    pid_t pid = -1;
    int report = -1;
    explicit Dialling(std::function<std::string(Caller &)> After, std::string Cud = "", const char *Calling = "")
    {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            Caller c;
            std::string at = kListenAt, calling = Calling;
            c.rc = TliTpRow.Connect(U(kLb), U(at), U(calling), &c.fd, &c.tsdu, &c.service, VysRawGetAddr,
                                    static_cast<int>(Cud.size()), U(Cud));
            std::string out = std::to_string(c.rc) + " " + std::to_string(c.tsdu) + " " + std::to_string(c.service) +
                              "|" + After(c);
            (void)!write(p[1], out.data(), out.size());
            _exit(0);
        }
        close(p[1]);
        report = p[0];
    }
    // What the caller reported: "rc tsdu service|after".
    std::string Result()
    {
        std::string s;
        char b[4096];
        ssize_t n;
        while ((n = read(report, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
        close(report);
        int st = 0;
        waitpid(pid, &st, 0);
        return s;
    }
};

std::string Bytes(size_t N, char Seed)
{
    std::string s(N, 0);
    for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>(Seed + i % 23);
    return s;
}

// A caller done by hand: its request (with user data Cud) and its end of the
// connection sent to the listener's name. Leave: its end is closed at once.
// The caller's own end, or -1.
int RawCall(const std::string &Name, const std::string &Cud = "", bool Leave = false)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    tli_request req{};
    req.CudLen = static_cast<int>(Cud.size());
    memcpy(req.Cud, Cud.data(), Cud.size());
    unsigned char bytes[TLI_REQUEST_MAX];
    size_t n = TliRequestBuild(&req, bytes);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool sent = VysSendWithFd(s, Name.c_str(), bytes, n, pair[1], 0) == static_cast<ssize_t>(n);
    close(s);
    close(pair[1]);
    if (!sent || Leave) {
        close(pair[0]);
        return -1;
    }
    return pair[0];
}

// The first frame's header on a raw caller's end.
std::string FrameType(int Fd)
{
    unsigned char h[TLI_FRAME_HDR];
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || recv(Fd, h, sizeof h, MSG_PEEK) != sizeof h) return "none";
    return std::string(1, static_cast<char>(h[0]));
}

// Receives one whole message of Len bytes with the row's waiting receive.
std::string Receive(int Fd, int Len, int *Flags, int *Rc)
{
    std::string buf(static_cast<size_t>(Len), 0);
    int len = Len;
    disc_descriptor dd{};
    *Rc = HubTliTpRow.RecWait(Fd, U(buf), &len, Flags, &dd);
    buf.resize(static_cast<size_t>(len > 0 ? len : 0));
    return buf;
}

TEST(TliFramed, DevicesAndTheirInformation)
{
    for (const char *name : {"/dev/vys/tp4-lb0", "/dev/vys/tp4-nnw0", "/dev/vys/tp4-fnw0"}) {
        const tli_device *d = TliFindDevice(name);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_EQ(d->KindId, TLI_KIND_FRAMED);
        EXPECT_EQ(d->Info.servtype, T_COTS);
        EXPECT_EQ(d->Info.tsdu, T_INFINITE);
        EXPECT_EQ(TliNormalTsdu(d->Info.tsdu), 4096);
        EXPECT_EQ(d->Info.etsdu, 16);
        EXPECT_EQ(d->Info.connect, 80);
        EXPECT_EQ(d->Info.discon, 64);
    }
    // Listener names: the device and the address in hex, or a digest when too long.
    char name[108];
    const uchar a[] = {0x0a, 0x0b, 0x0c};
    ASSERT_EQ(TliListenerName(kLb, a, 3, name, sizeof name), 0);
    EXPECT_STREQ(name, "/dev/vys/tp4-lb0.0a0b0c");
    uchar big[80];
    memset(big, 0x77, sizeof big);
    ASSERT_EQ(TliListenerName(kLb, big, 80, name, sizeof name), 0);
    EXPECT_EQ(std::string(name).rfind("/dev/vys/tp4-lb0.h", 0), 0u) << name;
    EXPECT_LT(strlen(name), sizeof(sockaddr_un::sun_path));
    EXPECT_EQ(TliListenerName(kLb, big, 81, name, sizeof name), -1);
}

// The protocol's cases, each leaving the descriptor counts of both sides as they were.
TEST(TliFramed, ProtocolTable)
{
    const Env vars = {{"JX_TLI_CONNECT_TO", "10000"}, {"JX_LOGTLI", "3"}};
    auto body = []() -> std::string {
        if (std::string why = Sandbox(); !why.empty()) return why;
        ServName = "HD";
        StderrToFile();
        Listening l;
        TLI_CHECK_EQ(l.Init(), VYS_OK);
        TLI_CHECK_EQ(t_getstate(l.fd), T_IDLE);
        int before = FdCount();

        // Connect user data of 0, 79 and 80 bytes arrives whole; 81 fail before any bind.
        for (int n : {0, 79, 80, 81}) {
            std::string cud = Bytes(static_cast<size_t>(n), 'c');
            Dialling d([](Caller &c) -> std::string {
                if (c.rc != VYS_OK) return "";
                // Ends abortively; the peer sees it as 11100.
                return std::to_string(TliTpRow.Disconnect(c.fd, c.service, 0, nullptr, 1));
            }, cud);
            if (n == 81) {
                TLI_CHECK_EQ(d.Result(), std::to_string(VYS_ECUDLONG) + " 0 0|");
                TLI_CHECK(StderrText().find("UP:TliConnect>") != std::string::npos);
                TLI_CHECK(StderrText().find("User data - length requested = 81, supported = 80") != std::string::npos);
                pollfd p{l.fd, POLLIN, 0};
                TLI_CHECK_EQ(poll(&p, 1, 200), 0);   // nothing reached the listener
                continue;
            }
            TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
            int fd = -1;
            uchar more = 1;
            std::string got;
            TLI_CHECK_EQ(l.Accept(&fd, &more, &got), VYS_OK);
            TLI_CHECK_EQ(static_cast<int>(more), 0);
            TLI_CHECK_EQ(got, cud);
            TLI_CHECK_EQ(l.tsdu, 4096);
            TLI_CHECK_EQ(l.service, T_COTS);
            int flags = 0, rc = 0;
            (void)Receive(fd, 16, &flags, &rc);
            TLI_CHECK_EQ(rc, VYS_EPEERGONE);
            TLI_CHECK_EQ(d.Result(), "0 4096 1|0");
            TLI_CHECK_EQ(HubTliTpRow.Disconnect(fd, T_COTS, 1, nullptr, 0), VYS_OK);
            TLI_CHECK_EQ(FdCount(), before);
        }

        // Expedited units of 16 bytes go; 17 are refused.
        {
            Dialling d([](Caller &c) -> std::string {
                disc_descriptor dd{};
                std::string x16 = Bytes(16, 'x'), x17 = Bytes(17, 'y');
                int a = TliTpRow.Sendx(c.fd, U(x16), 16, &dd);
                int b = TliTpRow.Sendx(c.fd, U(x17), 17, &dd);
                uchar r;
                int len = 1, flags = 0;
                (void)TliTpRow.RecWait(c.fd, &r, &len, &flags, &dd);   // until the peer ends it
                (void)TliTpRow.Disconnect(c.fd, c.service, 1, &dd, 0);
                return std::to_string(a) + " " + std::to_string(b);
            });
            TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
            int fd = -1;
            uchar more = 1;
            TLI_CHECK_EQ(l.Accept(&fd, &more), VYS_OK);
            int flags = 0, rc = 0;
            std::string x = Receive(fd, 64, &flags, &rc);
            TLI_CHECK_EQ(rc, VYS_OK);
            TLI_CHECK_EQ(x, Bytes(16, 'x'));
            TLI_CHECK_EQ(flags, T_EXPEDITED);
            TLI_CHECK_EQ(HubTliTpRow.Disconnect(fd, T_COTS, 0, nullptr, 0), VYS_OK);
            TLI_CHECK_EQ(d.Result(), "0 4096 1|0 " + std::to_string(VYS_ESHORTLONG));
            TLI_CHECK_EQ(FdCount(), before);
        }

        // Disconnect user data of 64 bytes, read back with its reason.
        {
            Dialling d([](Caller &c) -> std::string {
                disc_descriptor dd{};
                dd.Length = 64;
                memcpy(dd.Data, Bytes(64, 'd').data(), 64);
                uchar r;
                int len = 1, flags = 0;
                (void)TliTpRow.RecWait(c.fd, &r, &len, &flags, &dd);   // the go
                disc_descriptor out{};
                out.Length = 64;
                memcpy(out.Data, Bytes(64, 'd').data(), 64);
                return std::to_string(TliTpRow.Disconnect(c.fd, c.service, 0, &out, 0));
            });
            TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
            int fd = -1;
            uchar more = 1;
            TLI_CHECK_EQ(l.Accept(&fd, &more), VYS_OK);
            disc_descriptor dd{};
            TLI_CHECK_EQ(HubTliTpRow.Send(fd, U("g"), 1, 0, 4096, &dd), VYS_OK);
            uchar b[8];
            int len = sizeof b, flags = 0;
            TLI_CHECK_EQ(HubTliTpRow.RecWait(fd, b, &len, &flags, &dd), VYS_EPEERGONE);
            TLI_CHECK_EQ(dd.Reason, 128);
            TLI_CHECK_EQ(TliReason, 128);
            TLI_CHECK_EQ(dd.Length, 64);
            TLI_CHECK_EQ(std::string(reinterpret_cast<char *>(dd.Data), 64), Bytes(64, 'd'));
            TLI_CHECK_EQ(HubTliTpRow.Disconnect(fd, T_COTS, 1, nullptr, 0), VYS_OK);
            TLI_CHECK_EQ(d.Result(), "0 4096 1|0");
            TLI_CHECK_EQ(FdCount(), before);
        }

        // A unit of 10000 bytes sent in TSDU pieces arrives as one; a smaller
        // buffer takes it with the "more" flag until its end.
        {
            Dialling d([](Caller &c) -> std::string {
                disc_descriptor dd{};
                std::string big = Bytes(10000, 'u');
                int a = TliTpRow.Send(c.fd, U(big), 10000, 0, c.tsdu, &dd);
                int b = TliTpRow.Send(c.fd, U(big), 10000, 0, c.tsdu, &dd);
                uchar r;
                int len = 1, flags = 0;
                (void)TliTpRow.RecWait(c.fd, &r, &len, &flags, &dd);
                (void)TliTpRow.Disconnect(c.fd, c.service, 0, nullptr, 0);
                return std::to_string(a) + " " + std::to_string(b);
            });
            TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
            int fd = -1;
            uchar more = 1;
            TLI_CHECK_EQ(l.Accept(&fd, &more), VYS_OK);
            int flags = -1, rc = 0;
            std::string whole = Receive(fd, 20000, &flags, &rc);
            TLI_CHECK_EQ(rc, VYS_OK);
            TLI_CHECK_EQ(flags, 0);
            TLI_CHECK(whole == Bytes(10000, 'u'));
            std::string part = Receive(fd, 3000, &flags, &rc);
            TLI_CHECK_EQ(rc, VYS_OK);
            TLI_CHECK_EQ(part.size(), 3000u);
            TLI_CHECK_EQ(flags, T_MORE);
            std::string rest = Receive(fd, 7000, &flags, &rc);
            TLI_CHECK_EQ(flags, 0);
            TLI_CHECK(part + rest == Bytes(10000, 'u'));
            TLI_CHECK_EQ(HubTliTpRow.Disconnect(fd, T_COTS, 0, nullptr, 0), VYS_OK);
            TLI_CHECK_EQ(d.Result(), "0 4096 1|0 0");
            TLI_CHECK_EQ(FdCount(), before);
        }
        return "";
    };
    TLI_IN_CHILD(vars, body);
}

// The listener's callers: a local process that sends nothing (or something
// that is no request) hides no one; quick callers; a caller that leaves
// before hubd reads its request; a listener that stays silent, and one that refuses.
TEST(TliFramed, Listening)
{
    const Env vars = {{"JX_TLI_CONNECT_TO", "400"}};
    auto body = []() -> std::string {
        if (std::string why = Sandbox(); !why.empty()) return why;
        ServName = "HD";
        std::string name = "/dev/vys/tp4-lb0.0a0b0c";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", name.c_str());
        // A name left by a listener that is gone is taken over; a live one is not.
        int old = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        TLI_CHECK(bind(old, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
        Listening busy;
        TLI_CHECK_EQ(busy.Init(), VYS_EBIND);
        TLI_CHECK_EQ(busy.fd, -1);
        close(old);
        Listening l;
        TLI_CHECK_EQ(l.Init(), VYS_OK);
        struct stat st;
        TLI_CHECK(stat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
        int before = FdCount();

        // Not a caller: connected to the name without a word, and a datagram that is no request.
        int silent = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        TLI_CHECK(connect(silent, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
        TLI_CHECK(send(silent, "junk", 4, 0) == 4);
        // Quick callers: two before hubd looks.
        int one = RawCall(name, "one"), two = RawCall(name, "two");
        TLI_CHECK(one >= 0 && two >= 0);
        // The junk goes; the first caller is taken, the second is met in line.
        TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
        int f1 = -1, f2 = -1;
        uchar more = 0;
        std::string cud;
        TLI_CHECK_EQ(l.Accept(&f1, &more, &cud), VYS_OK);
        TLI_CHECK_EQ(cud, std::string("one"));
        TLI_CHECK_EQ(static_cast<int>(more), 1);
        TLI_CHECK_EQ(l.Accept(&f2, &more, &cud), VYS_OK);
        TLI_CHECK_EQ(cud, std::string("two"));
        TLI_CHECK_EQ(static_cast<int>(more), 0);
        TLI_CHECK_EQ(FrameType(one), std::string("C"));
        TLI_CHECK_EQ(FrameType(two), std::string("C"));
        TLI_CHECK_EQ(HubTliTpRow.Disconnect(f1, T_COTS, 0, nullptr, 0), VYS_OK);
        TLI_CHECK_EQ(HubTliTpRow.Disconnect(f2, T_COTS, 0, nullptr, 0), VYS_OK);
        close(one);
        close(two);
        close(silent);
        TLI_CHECK_EQ(FdCount(), before);

        // Nobody answers in time: 11115, nothing left open on the caller's side;
        // its request, still queued, then reads as a caller that left.
        {
            Dialling d([](Caller &c) -> std::string { return c.fd == -1 ? "closed" : "open"; });
            TLI_CHECK_EQ(d.Result(), std::to_string(VYS_ECONNTMO) + " 0 1|closed");
            TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
            TLI_CHECK_EQ(l.Listen(), VYS_OK);   // its T_DISCONNECT
            TLI_CHECK_EQ(TliReason, 128);
            int fd = -1;
            TLI_CHECK_EQ(l.Accept(&fd, &more), VYS_ENOCONNWAIT);
            TLI_CHECK_EQ(FdCount(), before);
        }

        // A caller that left before hubd read its request.
        {
            TLI_CHECK_EQ(RawCall(name, "", true), -1);
            TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
            int fd = -1;
            TLI_CHECK_EQ(l.Accept(&fd, &more), VYS_ENOCONNWAIT);
            TLI_CHECK_EQ(static_cast<int>(more), 0);
            TLI_CHECK_EQ(TliReason, ECONNRESET);
            TLI_CHECK_EQ(FdCount(), before);
        }

        // A caller whose end takes nothing more (it never reads) holds no
        // accept up: the confirm does not go, and the caller counts as gone.
        {
            int pair[2];
            TLI_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
            std::string fill(65536, 'f');
            while (send(pair[1], fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
            }
            tli_request req{};
            unsigned char bytes[TLI_REQUEST_MAX];
            size_t n = TliRequestBuild(&req, bytes);
            int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            TLI_CHECK(VysSendWithFd(s, name.c_str(), bytes, n, pair[1], 0) == static_cast<ssize_t>(n));
            close(s);
            TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
            int fd = -1;
            TLI_CHECK_EQ(l.Accept(&fd, &more), VYS_ENOCONNWAIT);
            TLI_CHECK_EQ(fd, -1);
            close(pair[0]);
            close(pair[1]);
            TLI_CHECK_EQ(FdCount(), before);
        }

        // A refusal with a reason and user data: the caller's connect says
        // the peer refused, with its reason.
        {
            Dialling d([](Caller &) -> std::string { return std::to_string(TliReason); });
            pollfd p{l.fd, POLLIN, 0};
            TLI_CHECK_EQ(poll(&p, 1, 5000), 1);
            t_call call{};
            char addr[80], cud[80];
            call.addr = netbuf{sizeof addr, 0, addr};
            call.udata = netbuf{sizeof cud, 0, cud};
            TLI_CHECK_EQ(t_listen(l.fd, &call), 0);
            call.udata.len = 2;
            cud[0] = 0x10;
            cud[1] = 0x8d;
            TLI_CHECK_EQ(t_snddis(l.fd, &call), 0);
            TLI_CHECK_EQ(d.Result(), std::to_string(VYS_EPEERGONE) + " 0 1|128");
            TLI_CHECK_EQ(FdCount(), before);
        }

        // Closed, the listener's name goes with it.
        TLI_CHECK_EQ(HubTliTpRow.Close(l.fd, False, True), VYS_OK);
        l.fd = -1;
        TLI_CHECK(stat(name.c_str(), &st) != 0);
        return "";
    };
    TLI_IN_CHILD(vars, body);
}

// A connected endpoint: readable on data and on a disconnect, writable
// while a send would go on; the caller's address is its own listening
// address; the endpoint goes through fork and two execs as descriptor 3.
TEST(TliFramed, ConnectionAsHubdAndItsServersUseIt)
{
    const Env vars = {};
    auto body = []() -> std::string {
        if (std::string why = Sandbox(); !why.empty()) return why;
        ServName = "HD";
        Listening l;
        TLI_CHECK_EQ(l.Init(), VYS_OK);
        Dialling d(
            [](Caller &c) -> std::string {
                if (c.rc != VYS_OK) return "";
                disc_descriptor dd{};
                if (TliTpRow.Send(c.fd, U("hello"), 5, 0, c.tsdu, &dd) != VYS_OK) return "send";
                uchar r[64];
                int len = sizeof r, flags = 0;
                int rc = TliTpRow.RecWait(c.fd, r, &len, &flags, &dd);
                std::string got(reinterpret_cast<char *>(r), static_cast<size_t>(len > 0 ? len : 0));
                pollfd p{c.fd, POLLIN, 0};   // the disconnect makes it readable
                if (poll(&p, 1, 10000) != 1) return "not readable on the disconnect";
                rc = TliTpRow.RecWait(c.fd, r, &len, &flags, &dd);
                return got + " " + std::to_string(rc) + " " + std::to_string(dd.Reason) + " " +
                       std::to_string(dd.Length);
            },
            "", kListenAt);   // the calling address is the listener's own
        TLI_CHECK_EQ(l.ListenFor(), VYS_OK);
        int fd = -1;
        uchar more = 1;
        std::string calling;
        TLI_CHECK_EQ(l.Accept(&fd, &more, nullptr, &calling), VYS_OK);
        TLI_CHECK_EQ(calling, std::string("\x0a\x0b\x0c", 3));
        pollfd p{fd, POLLIN | POLLOUT, 0};
        TLI_CHECK_EQ(poll(&p, 1, 5000), 1);
        TLI_CHECK((p.revents & POLLOUT) != 0);
        p.events = POLLIN;
        TLI_CHECK_EQ(poll(&p, 1, 5000), 1);   // "hello" is there

        // Through fork and two execs, as descriptor 3 (a shell, then the program).
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fd, 3);
            execl("/bin/sh", "sh", "-c", "exec \"$0\" 3 back", TLI_EXEC_PEER, nullptr);
            _exit(20);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        // The program sent "back" and read "hello".
        TLI_CHECK(WIFEXITED(st));
        TLI_CHECK_EQ(WEXITSTATUS(st), 0);
        disc_descriptor out{};
        out.Length = 2;
        out.Data[0] = 0x10;
        out.Data[1] = 0x81;
        TLI_CHECK_EQ(HubTliTpRow.Disconnect(fd, T_COTS, 0, &out, 0), VYS_OK);
        TLI_CHECK_EQ(d.Result(), "0 4096 1|back " + std::to_string(VYS_EPEERGONE) + " 128 2");
        return "";
    };
    TLI_IN_CHILD(vars, body);
}

} // namespace
