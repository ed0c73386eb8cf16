// Session connect and accept between real processes: hubd's queue is played
// by the queue fixture, hubd's hand-over of the endpoint by the test (as
// root, over the rendezvous name), remote peers by raw loopback TCP peers.
// Every body runs in a child with private IPC and mount namespaces, with
// fresh tmpfs mounts on /dev/vys and /tmp.
#include <gtest/gtest.h>

#include "hubq_client.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_fdpass.h"
#include "vys_ipc.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vys_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstddef>
#include <grp.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

using Bytes = std::vector<uchar>;

const char SockName[] = "/dev/vys/sock/so-40";   // rendezvous of hubd's descriptor 40
enum { HUBD_FD = 40, CLIENT_SESSION = 7, SERVER_SESSION = 9 };

// ---- processes -------------------------------------------------------------------

std::string InPrivateHost(const std::function<std::string()> &body)
{
    return RunInPrivateIpc([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare mounts: ") + strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
        mkdir("/dev/vys", 0755);   // mount point only
        if (mount("tmpfs", "/dev/vys", "tmpfs", 0, "mode=0755") != 0) return "mount /dev/vys";
        if (mkdir("/dev/vys/sock", 01770) != 0 || chmod("/dev/vys/sock", 01770) != 0) return "sock dir";
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "mount /tmp";
        setenv("JX_GROUP", "0", 1);
        unsetenv("JXINSTANCE");
        unsetenv("HUBDQ");
        unsetenv("QUANLINEID");
        unsetenv("JX_TRACE");
        return body();
    });
}

struct Proc {
    pid_t pid = -1;
    int fd = -1;
};

// Runs body in a child process; its text comes back through Join.
Proc Spawn(const std::function<std::string()> &body)
{
    int p[2];
    Proc pr;
    if (pipe2(p, O_CLOEXEC) != 0) return pr;
    fflush(stdout);
    fflush(stderr);
    pr.pid = fork();
    if (pr.pid == 0) {
        close(p[0]);
        std::string msg = body();
        if (!msg.empty() && write(p[1], msg.data(), msg.size()) < 0) _exit(3);
        _exit(msg.empty() ? 0 : 1);
    }
    close(p[1]);
    pr.fd = p[0];
    return pr;
}

// Waits at most Seconds for the child's text, then stops it.
std::string Join(Proc &pr, int Seconds = 20)
{
    if (pr.pid <= 0) return "not started";
    std::string msg;
    bool eof = false;
    for (int i = 0; i < Seconds * 10 && !eof; ++i) {
        pollfd p{pr.fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(pr.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) eof = true;
        else msg.append(buf, static_cast<size_t>(n));
    }
    if (!eof) {
        kill(pr.pid, SIGKILL);
        msg += " (stopped: no end in time)";
    }
    int st = 0;
    while (waitpid(pr.pid, &st, 0) < 0 && errno == EINTR) {
    }
    close(pr.fd);
    pr.pid = -1;
    if (eof && !(WIFEXITED(st) && WEXITSTATUS(st) == 0) && msg.empty()) msg = "child failed";
    return msg;
}

bool WaitRecord(const HubqFixture &fx, int Type, size_t Count = 1)
{
    for (int i = 0; i < 5000; ++i) {
        size_t n = 0;
        for (const HubqRecord &r : fx.Records())
            if (r.type == Type) ++n;
        if (n >= Count) return true;
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

std::vector<HubqRecord> OfType(const HubqFixture &fx, int Type)
{
    std::vector<HubqRecord> out;
    for (const HubqRecord &r : fx.Records())
        if (r.type == Type) out.push_back(r);
    return out;
}

short Short(const HubqRecord &r, size_t off)
{
    short v = 0;
    if (off + 2 <= r.bytes.size()) memcpy(&v, r.bytes.data() + off, 2);
    return v;
}

// ---- loopback TCP -----------------------------------------------------------------

int Listener(int *Port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *Port = ntohs(a.sin_port);
    return s;
}

int AcceptOne(int Lsn, int Ms = 10000)
{
    pollfd p{Lsn, POLLIN, 0};
    if (poll(&p, 1, Ms) != 1) return -1;
    return accept4(Lsn, nullptr, nullptr, SOCK_CLOEXEC);
}

bool ReadFull(int Fd, uchar *Buf, size_t N, int Ms = 10000)
{
    size_t got = 0;
    while (got < N) {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, Ms) != 1) return false;
        ssize_t n = read(Fd, Buf + got, N - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// One message as it came: header, qualifier and data.
bool ReadMessage(int Fd, Bytes *Out)
{
    Out->assign(8, 0);
    if (!ReadFull(Fd, Out->data(), 8)) return false;
    size_t body = (*Out)[3] + (static_cast<size_t>((*Out)[4]) << 24 | (*Out)[5] << 16 | (*Out)[6] << 8 | (*Out)[7]);
    if (body > 65536) return false;
    Out->resize(8 + body);
    return ReadFull(Fd, Out->data() + 8, body);
}

bool WaitEof(int Fd)
{
    for (int i = 0; i < 100; ++i) {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        uchar b[256];
        ssize_t n = read(Fd, b, sizeof b);
        if (n <= 0) return true;
    }
    return false;
}

// A remote host's listening endpoint: for each connection in turn, read the
// session connect, answer with Reply (nothing: just close), optionally read
// what the caller sends back, then wait for the caller to close.
struct PeerStep {
    Bytes reply;
    bool readBack = false;
};

struct Peer {
    Proc proc;
    int capture = -1;   // read end: length-prefixed messages the peer received
};

Peer StartPeer(int Lsn, const std::vector<PeerStep> &Steps)
{
    int p[2];
    Peer peer;
    if (pipe2(p, O_CLOEXEC) != 0) return peer;
    peer.proc = Spawn([&]() -> std::string {
        close(p[0]);
        auto put = [&](const Bytes &m) {
            uint32_t n = static_cast<uint32_t>(m.size());
            return write(p[1], &n, 4) == 4 && write(p[1], m.data(), m.size()) == static_cast<ssize_t>(m.size());
        };
        for (const PeerStep &s : Steps) {
            int fd = AcceptOne(Lsn);
            if (fd < 0) return "peer: no connection";
            Bytes m;
            if (!ReadMessage(fd, &m) || !put(m)) return "peer: no session connect";
            if (!s.reply.empty() && send(fd, s.reply.data(), s.reply.size(), MSG_NOSIGNAL) < 0) return "peer: send";
            if (s.readBack) {
                Bytes back(8);
                if (!ReadFull(fd, back.data(), 8) || !put(back)) return "peer: nothing came back";
            }
            if (!s.reply.empty() && !WaitEof(fd)) return "peer: caller did not close";
            close(fd);
        }
        return "";
    });
    close(p[1]);
    peer.capture = p[0];
    return peer;
}

std::vector<Bytes> Captured(Peer &peer)
{
    std::vector<Bytes> out;
    for (;;) {
        uint32_t n = 0;
        if (read(peer.capture, &n, 4) != 4 || n > 65536) break;
        Bytes m(n);
        if (n && !ReadFull(peer.capture, m.data(), n, 1000)) break;
        out.push_back(m);
    }
    close(peer.capture);
    return out;
}

// ---- wire images (written out, not built by the code under test) -----------------

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes T(const char *s) { return Bytes(s, s + strlen(s)); }

const Bytes AcceptBlock = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes FE = {0xFE}, FF = {0xFF};

// ---- hubd's answers ---------------------------------------------------------------

#define OFF(T, F) std::to_string(offsetof(T, F))
#define OFFD(T, F, G) std::to_string(offsetof(T, F) + offsetof(host_descriptor, G))

// CLIENT ANNOUNCE ACK: session 7, mapped "usr"/"acc", client id CLIENT01,
// database SYS on the destination (EntryType 1), destination 127.0.0.1:Port.
std::string ClientAck(int Port, int AltHost = 0, const std::string &Times = "")
{
    return "on 1 " + Times + " reply 12 int 16 " + std::to_string(CLIENT_SESSION) + " str " +
           OFF(ipc_client_ack_msg, Userid) + " usr str " + OFF(ipc_client_ack_msg, Account) + " acc str " +
           OFFD(ipc_client_ack_msg, Dest, NetworkAddr) + " " + std::to_string(Port) + "/127.0.0.1 int " +
           OFFD(ipc_client_ack_msg, Dest, SwType) + " 1 int " + OFFD(ipc_client_ack_msg, Dest, HwType) +
           " 1 int " + OFF(ipc_client_ack_msg, EntryType) + " 1 str " + OFF(ipc_client_ack_msg, QSystem) +
           " SYS str " + OFF(ipc_client_ack_msg, ClientId) + " CLIENT01 int " + OFF(ipc_client_ack_msg, AltHost) +
           " " + std::to_string(AltHost);
}

// MANAGER ACK: session 9, channel 3, hubd's descriptor 40, socket row over TCP.
std::string ManagerAck(int ConnectFlags = 0)
{
    return "on 2 reply 6 int " + OFF(ipc_daemon_ack_msg, MsgInfo) + " " + std::to_string(SERVER_SESSION) +
           " short " + OFF(ipc_daemon_ack_msg, TransportChannel) + " 3 short " +
           OFF(ipc_daemon_ack_msg, StrPipeChannel) + " " + std::to_string(HUBD_FD) + " int " +
           OFF(ipc_daemon_ack_msg, SoftwareIndex) + " 1 int " + OFF(ipc_daemon_ack_msg, HardwareIndex) + " 1 int " +
           OFF(ipc_daemon_ack_msg, EndPoint) + " 5 int " + OFF(ipc_daemon_ack_msg, ConnectFlags) + " " +
           std::to_string(ConnectFlags) + " str " + OFF(ipc_daemon_ack_msg, ClientId) + " CLIENT01 str " +
           OFF(ipc_daemon_ack_msg, Lineid) + " UNIX-0-tty1 str " + OFF(ipc_daemon_ack_msg, Device) +
           " /dev/vys/sock/so";
}

const std::string LineidAck = "on 14 reply 15 str 20 UNIX-0-tty1";
const std::vector<std::string> Quiet = {"on 3 none", "on 4 none", "on 8 none"};

std::vector<std::string> Rules(std::initializer_list<std::string> first)
{
    std::vector<std::string> r(first);
    r.push_back(LineidAck);
    r.insert(r.end(), Quiet.begin(), Quiet.end());
    return r;
}

std::string Text(const HubqRecord &r, size_t off) { return r.Str(off, 51); }

// The caller of the tests: fixed texts of 3, 3, 3 bytes and line id via QUANLINEID.
int Connect(VYS_PSREF h, uchar Class = IPC_CLASS_PROGRAM, VYS_FLAGS Flags = SERVER_NOSTART, int Timeout = 2)
{
    setenv("QUANLINEID", "171", 1);
    char sys[] = "SYS", usr[] = "usr", acc[] = "acc", srv[] = "srv";
    if (Class == IPC_CLASS_TERMINAL) return VysTerminalConnect(h, sys, 3, usr, 3, acc, 3, srv, 3, Flags, Timeout);
    return VysConnect(h, sys, 3, usr, 3, acc, 3, srv, 3, Flags, Timeout);
}

// Server of the tests: user "usr", account with a password, server "srv".
struct AcceptResult {
    int rc = -1;
    VYS_SREF h = 0;
    char clientId[51] = {0};
    char lineid[51] = {0};
    int clientIdLen = -1, lineidLen = -1;
};
AcceptResult Accept()
{
    AcceptResult a;
    char usr[] = "usr", acc[] = "acct,secret", srv[] = "srv";
    a.rc = VysAccept(&a.h, usr, 3, acc, 11, srv, 3, 0, 1, a.clientId, &a.clientIdLen, a.lineid, &a.lineidLen);
    return a;
}

// hubd's hand-over: the endpoint as descriptor 40 to the server that bound so-40.
int HandOver(int Fd, uid_t Owner = 0)
{
    if (dup2(Fd, HUBD_FD) != HUBD_FD) return -1;
    ThisIsHubd = 1;
    int rc = SendFdInSockTo(HUBD_FD, Owner);
    ThisIsHubd = 0;
    close(HUBD_FD);
    return rc;
}

bool Exists(const char *Path)
{
    struct stat st;
    return lstat(Path, &st) == 0;
}

} // namespace

// ---- end to end -----------------------------------------------------------------------

TEST(Session, ServerAndClientCompleteExchangeAndDisconnect)
{
    std::string r = InPrivateHost([]() -> std::string {
        int port = 0;
        int lsn = Listener(&port);
        HUBQ_CHECK(lsn >= 0);
        HubqFixture fx;
        std::string e = fx.Start(Rules({ClientAck(port), ManagerAck()}), "/tmp/rec");
        HUBQ_CHECK_EQ(e, std::string());

        Proc server = Spawn([]() -> std::string {
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, 0);
            HUBQ_CHECK(a.h != 0);
            HUBQ_CHECK_EQ(std::string(a.clientId), std::string("CLIENT01"));
            HUBQ_CHECK_EQ(a.clientIdLen, 8);
            HUBQ_CHECK_EQ(std::string(a.lineid), std::string("UNIX-0-tty1"));
            HUBQ_CHECK_EQ(a.lineidLen, 11);
            HUBQ_CHECK_EQ(ConTable[a.h].RcvMoreData, 0);
            HUBQ_CHECK_EQ(ConTable[a.h].DiscInfo.Length, 0);
            uchar q[16], d[64];
            mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q,
                     .DataBuffer = d, .MaxQualLength = 16, .MaxDataLength = 64};
            HUBQ_CHECK_EQ(VysRecWaitMsg(a.h, &m), 0);
            HUBQ_CHECK_EQ(m.Function, 0x1234);
            HUBQ_CHECK_EQ(std::string(reinterpret_cast<char *>(d), static_cast<size_t>(m.DataLength)),
                          std::string("ping"));
            uchar pong[] = "pong";
            mcb out = {.Function = 0x4321, .Reference = 1, .QualLength = 0, .DataLength = 4, .QualBuffer = nullptr,
                       .DataBuffer = pong, .MaxQualLength = 0, .MaxDataLength = 0};
            HUBQ_CHECK_EQ(VysSendMsg(a.h, &out), 0);
            m.MaxDataLength = 64;
            m.MaxQualLength = 16;
            HUBQ_CHECK_EQ(VysRecWaitMsg(a.h, &m), VYS_EPEERGONE);   // the client has disconnected
            HUBQ_CHECK_EQ(VysDisconnect(a.h), 0);
            return "";
        });
        Proc client = Spawn([]() -> std::string {
            VYS_SREF h = 0;
            HUBQ_CHECK_EQ(Connect(&h), 0);
            HUBQ_CHECK(h != 0);
            uchar ping[] = "ping";
            mcb out = {.Function = 0x1234, .Reference = 0, .QualLength = 0, .DataLength = 4, .QualBuffer = nullptr,
                       .DataBuffer = ping, .MaxQualLength = 0, .MaxDataLength = 0};
            HUBQ_CHECK_EQ(VysSendMsg(h, &out), 0);
            uchar q[16], d[64];
            mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q,
                     .DataBuffer = d, .MaxQualLength = 16, .MaxDataLength = 64};
            HUBQ_CHECK_EQ(VysRecWaitMsg(h, &m), 0);
            HUBQ_CHECK_EQ(m.Function, 0x4321);
            HUBQ_CHECK_EQ(std::string(reinterpret_cast<char *>(d), static_cast<size_t>(m.DataLength)),
                          std::string("pong"));
            HUBQ_CHECK_EQ(VysDisconnect(h), 0);
            return "";
        });

        // hubd's side: the incoming connection, its session connect, the hand-over.
        int fd = AcceptOne(lsn);
        HUBQ_CHECK(fd >= 0);
        Bytes sc;
        HUBQ_CHECK(ReadMessage(fd, &sc));
        HUBQ_CHECK_EQ(GetN16(sc.data()), 0x8001);
        HUBQ_CHECK_EQ(sc[8], 0x12);   // level 1, class 2
        HUBQ_CHECK(WaitRecord(fx, IPC_SERVER_ACK));
        HUBQ_CHECK(Exists(SockName));
        HUBQ_CHECK_EQ(HandOver(fd), 0);
        close(fd);

        std::string s = Join(server), c = Join(client);
        HUBQ_CHECK_EQ(s, std::string());
        HUBQ_CHECK_EQ(c, std::string());
        HUBQ_CHECK(!Exists(SockName));

        std::vector<HubqRecord> ann = OfType(fx, IPC_SERVER_ANNOUNCE);
        HUBQ_CHECK_EQ(ann.size(), 1u);
        HUBQ_CHECK_EQ(Text(ann[0], offsetof(ipc_server_msg, Userid)), std::string("usr"));
        HUBQ_CHECK_EQ(Text(ann[0], offsetof(ipc_server_msg, Account)), std::string("acct"));   // password cut
        HUBQ_CHECK_EQ(Text(ann[0], offsetof(ipc_server_msg, ServerName)), std::string("srv"));
        HUBQ_CHECK_EQ(ann[0].Int(offsetof(ipc_server_msg, Timeout)), 1);
        std::vector<HubqRecord> ack = OfType(fx, IPC_SERVER_ACK);
        HUBQ_CHECK_EQ(ack.size(), 1u);
        HUBQ_CHECK_EQ(Short(ack[0], offsetof(ipc_server_ack_msg, TransportChannel)), 3);
        HUBQ_CHECK_EQ(ack[0].bytes[offsetof(ipc_server_ack_msg, SoftwareIndex)], 1);
        HUBQ_CHECK_EQ(ack[0].Int(offsetof(ipc_server_ack_msg, EndPoint)), 5);
        std::vector<HubqRecord> cl = OfType(fx, IPC_CLIENT_ANNOUNCE);
        HUBQ_CHECK_EQ(cl.size(), 1u);
        HUBQ_CHECK_EQ(cl[0].size, static_cast<int>(sizeof(ipc_client_msg)));
        HUBQ_CHECK_EQ(cl[0].Int(offsetof(ipc_client_msg, ResourceNumber)), -1);
        HUBQ_CHECK_EQ(cl[0].Int(offsetof(ipc_client_msg, AltHost)), 0);
        HUBQ_CHECK_EQ(cl[0].bytes[offsetof(ipc_client_msg, Class)], 2);
        HUBQ_CHECK_EQ(Text(cl[0], offsetof(ipc_client_msg, ThisUserid)), std::string("root"));
        // Both ends told hubd that their session is free.
        HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE, 2));
        std::vector<int> freed;
        for (const HubqRecord &f : OfType(fx, IPC_FREE_RESOURCE)) freed.push_back(f.Int(offsetof(ipc_free_msg, MsgResourceNumber)));
        std::sort(freed.begin(), freed.end());
        HUBQ_CHECK(freed == (std::vector<int>{CLIENT_SESSION, SERVER_SESSION}));
        close(lsn);
        return "";
    });
    EXPECT_EQ(r, "");
}

// ---- the session-connect message on the wire ----------------------------------------

// Each case: the peer's answers on successive connections, the connect's
// result, and how many session connects the peer saw.
struct RetryCase {
    const char *name;
    std::vector<PeerStep> steps;
    int rc;
};

TEST(Session, ConnectMessagesAndLevelZeroRetry)
{
    const Bytes malformed = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes refuse11068 = {0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};   // diagnostic 4098
    const RetryCase cases[] = {
        {"malformed accept, then accept", {{malformed}, {AcceptBlock}}, 0},
        {"level-1 refusal, then accept", {{refuse11068}, {AcceptBlock}}, 0},
        {"malformed twice", {{malformed}, {malformed}}, VYS_EBADACCEPT},
    };
    // Level 1: header 80 01 00 00 00 00 00 28; 12 20 02; six texts, FF at the end.
    const Bytes level1 = Cat({{0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x12, 0x20, 0x02}, T("SYS"), FE,
                              T("usr"), FE, T("UNIX-0-tty1"), FE, T("acc"), FE, T("srv"), FE, T("CLIENT01"), FF});
    // Level 0: header 80 01 00 00 00 00 00 24; 02 20 02; five texts (no user id), each with FE.
    const Bytes level0 = Cat({{0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x02, 0x20, 0x02}, T("SYS"), FE,
                              T("acc"), FE, T("srv"), FE, T("CLIENT01"), FE, T("UNIX-0-tty1"), FE});
    for (const RetryCase &c : cases) {
        std::string r = InPrivateHost([&]() -> std::string {
            int port = 0;
            int lsn = Listener(&port);
            HUBQ_CHECK(lsn >= 0);
            HubqFixture fx;
            HUBQ_CHECK_EQ(fx.Start(Rules({ClientAck(port)}), "/tmp/rec"), std::string());
            Peer peer = StartPeer(lsn, c.steps);
            VYS_SREF h = 99;
            int rc = Connect(&h);
            HUBQ_CHECK_EQ(rc, c.rc);
            if (rc == 0) {
                HUBQ_CHECK(h != 0);
                HUBQ_CHECK_EQ(VysDisconnect(h), 0);
            } else {
                HUBQ_CHECK_EQ(h, 0);
                HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
                HUBQ_CHECK_EQ(OfType(fx, IPC_FREE_RESOURCE)[0].Int(16), static_cast<int>(CLIENT_SESSION));
            }
            HUBQ_CHECK_EQ(Join(peer.proc), std::string());
            std::vector<Bytes> got = Captured(peer);
            HUBQ_CHECK_EQ(got.size(), 2u);
            HUBQ_CHECK(got[0] == level1);
            HUBQ_CHECK(got[1] == level0);
            close(lsn);
            return "";
        });
        EXPECT_EQ(r, "") << c.name;
    }
}

// ---- refusals seen by the client -------------------------------------------------------

struct RefusalCase {
    const char *name;
    uchar cls;
    Bytes reply;   // empty: the peer just closes
    int rc;
    Bytes back;    // what the client sends before it goes (empty: not read)
};

TEST(Session, ClientUnderstandsRefusals)
{
    Bytes charMode = AcceptBlock;
    charMode[14] = 0x04;
    Bytes block11066 = AcceptBlock;
    block11066[0] = 0x10, block11066[1] = 0x93;   // diagnostic 4243 in the accept's place
    const RefusalCase cases[] = {
        // The tables map the diagnostic of 11015 (4228) to 11014.
        {"in-band refusal 4228", IPC_CLASS_PROGRAM, {0x10, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, VYS_EUSERID, {}},
        {"refusal in an accept block", IPC_CLASS_PROGRAM, block11066, VYS_ENOTALLOWED, {}},
        {"peer just closes", IPC_CLASS_PROGRAM, {}, VYS_EPEERGONE, {}},
        {"terminal dropped to character mode", IPC_CLASS_TERMINAL, charMode, VYS_ECHARMODE,
         {0x10, 0x93, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"terminal accepted", IPC_CLASS_TERMINAL, AcceptBlock, 0, {}},
    };
    for (const RefusalCase &c : cases) {
        std::string r = InPrivateHost([&]() -> std::string {
            int port = 0;
            int lsn = Listener(&port);
            HUBQ_CHECK(lsn >= 0);
            HubqFixture fx;
            HUBQ_CHECK_EQ(fx.Start(Rules({ClientAck(port)}), "/tmp/rec"), std::string());
            Peer peer = StartPeer(lsn, {PeerStep{c.reply, !c.back.empty()}});
            VYS_SREF h = 99;
            int rc = Connect(&h, c.cls);
            HUBQ_CHECK_EQ(rc, c.rc);
            if (rc == 0) HUBQ_CHECK_EQ(VysDisconnect(h), 0);
            else HUBQ_CHECK_EQ(h, 0);
            HUBQ_CHECK_EQ(Join(peer.proc), std::string());
            std::vector<Bytes> got = Captured(peer);
            HUBQ_CHECK_EQ(got.size(), c.back.empty() ? 1u : 2u);
            HUBQ_CHECK_EQ(got[0][8], c.cls == IPC_CLASS_TERMINAL ? 0x11 : 0x12);
            if (!c.back.empty()) HUBQ_CHECK(got[1] == c.back);
            HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));   // the session number goes back in every case
            HUBQ_CHECK_EQ(VysAllocated, 0);
            close(lsn);
            return "";
        });
        EXPECT_EQ(r, "") << c.name;
    }
}

TEST(Session, ConnectRetriesAlternativeHostAndTakesNak)
{
    std::string r = InPrivateHost([]() -> std::string {
        int dead = 0, port = 0;
        int d = Listener(&dead);
        HUBQ_CHECK(d >= 0);
        close(d);   // nothing listens there any more
        int lsn = Listener(&port);
        HUBQ_CHECK(lsn >= 0);
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({ClientAck(dead, 1, "times 1"), ClientAck(port, 0)}), "/tmp/rec"),
                      std::string());
        Peer peer = StartPeer(lsn, {PeerStep{AcceptBlock, false}});
        VYS_SREF h = 0;
        HUBQ_CHECK_EQ(Connect(&h), 0);
        HUBQ_CHECK_EQ(VysDisconnect(h), 0);
        HUBQ_CHECK_EQ(Join(peer.proc), std::string());
        std::vector<HubqRecord> ann = OfType(fx, IPC_CLIENT_ANNOUNCE);
        HUBQ_CHECK_EQ(ann.size(), 2u);
        HUBQ_CHECK_EQ(ann[1].Int(offsetof(ipc_client_msg, AltHost)), 1);
        HUBQ_CHECK_EQ(ann[1].Int(offsetof(ipc_client_msg, ResourceNumber)), static_cast<int>(CLIENT_SESSION));
        close(lsn);
        return "";
    });
    EXPECT_EQ(r, "");

    r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({"on 1 reply 7 int 16 11067"}), "/tmp/rec"), std::string());
        VYS_SREF h = 99;
        HUBQ_CHECK_EQ(Connect(&h), VYS_ENOROUTE);
        HUBQ_CHECK_EQ(h, 0);
        HUBQ_CHECK_EQ(VysAllocated, 0);
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Session, ConnectChecksItsArguments)
{
    char t51[52];
    memset(t51, 'x', 51);
    t51[51] = 0;
    char a[] = "a", fe[] = "u\xFEx";
    struct Case {
        const char *name;
        char *sys, *usr, *srv;
        int sysLen, usrLen, srvLen;
        int rc;
    } cases[] = {
        {"system of 51", t51, a, a, 51, 1, 1, VYS_ENOTFOUND},
        {"user id of 51", a, t51, a, 1, 51, 1, VYS_EUSERID},
        {"no server name", a, a, a, 1, 1, 0, VYS_ESERVERNAME},
        {"server name of 51", a, a, t51, 1, 1, 51, VYS_ESERVERNAME},
    };
    for (const Case &c : cases) {
        VYS_SREF h = 5;
        EXPECT_EQ(VysConnect(&h, c.sys, c.sysLen, c.usr, c.usrLen, a, 0, c.srv, c.srvLen, 0, 0), c.rc) << c.name;
        EXPECT_EQ(h, 0) << c.name;
    }
    EXPECT_EQ(VysAllocated, 0);

    // A user id holding an end mark never reaches the wire.
    std::string r = InPrivateHost([&]() -> std::string {
        int port = 0;
        int lsn = Listener(&port);
        HubqFixture fx;
        std::string ack = ClientAck(port);
        ack.replace(ack.find(" usr "), 5, std::string(" u\xFEx "));
        HUBQ_CHECK_EQ(fx.Start(Rules({ack}), "/tmp/rec"), std::string());
        setenv("QUANLINEID", "171", 1);
        VYS_SREF h = 0;
        HUBQ_CHECK_EQ(VysConnect(&h, a, 1, fe, 3, a, 1, a, 1, 0, 0), VYS_EUSERID);
        pollfd p{lsn, POLLIN, 0};
        HUBQ_CHECK_EQ(poll(&p, 1, 0), 0);   // no transport connect was made
        close(lsn);
        return "";
    });
    EXPECT_EQ(r, "");
}

// ---- the accept ------------------------------------------------------------------------

TEST(Session, AcceptRefusesDescriptorFromNonRootSender)
{
    std::string r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({ManagerAck()}), "/tmp/rec"), std::string());
        Proc server = Spawn([]() -> std::string {
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, VYS_ENOFD);
            HUBQ_CHECK_EQ(a.h, 0);
            HUBQ_CHECK_EQ(VysAllocated, 0);
            return "";
        });
        HUBQ_CHECK(WaitRecord(fx, IPC_SERVER_ACK));
        Proc sender = Spawn([]() -> std::string {
            int sp[2];
            HUBQ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) == 0);
            // Any local user who can reach the name: the datagram goes out, and
            // only the receiver's check stands in the way.
            HUBQ_CHECK(chmod(SockName, 0777) == 0);
            HUBQ_CHECK(setgroups(0, nullptr) == 0 && setgid(0) == 0 && setuid(65534) == 0);
            (void)HandOver(sp[0]);   // its removal of the name fails: the name is not its own
            return "";
        });
        HUBQ_CHECK_EQ(Join(sender), std::string());
        HUBQ_CHECK_EQ(Join(server), std::string());
        HUBQ_CHECK(!Exists(SockName));
        HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
        HUBQ_CHECK_EQ(OfType(fx, IPC_FREE_RESOURCE)[0].Int(16), static_cast<int>(SERVER_SESSION));
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Session, HandOverRefusesLinkAndForeignOwnerThenServes)
{
    std::string r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({ManagerAck()}), "/tmp/rec"), std::string());
        Proc server = Spawn([]() -> std::string {
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, 0);
            HUBQ_CHECK_EQ(VysDisconnect(a.h), 0);
            return "";
        });
        HUBQ_CHECK(WaitRecord(fx, IPC_SERVER_ACK));
        int sp[2];
        HUBQ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) == 0);
        // A symbolic link at the name (even to the right socket) is not sent to.
        HUBQ_CHECK(rename(SockName, "/dev/vys/sock/real-40") == 0);
        HUBQ_CHECK(symlink("real-40", SockName) == 0);
        HUBQ_CHECK_EQ(HandOver(sp[0]), VYS_ESEND);
        HUBQ_CHECK(unlink(SockName) == 0 && rename("/dev/vys/sock/real-40", SockName) == 0);
        // A socket owned by another uid than the server's is not sent to.
        HUBQ_CHECK_EQ(HandOver(sp[0], 4242), VYS_ESEND);
        HUBQ_CHECK(Exists(SockName));
        HUBQ_CHECK_EQ(HandOver(sp[0]), 0);
        close(sp[0]);
        Bytes block(VYS_ACCEPT_LEN);
        HUBQ_CHECK(ReadFull(sp[1], block.data(), block.size()));
        HUBQ_CHECK(block == AcceptBlock);
        HUBQ_CHECK_EQ(Join(server), std::string());
        close(sp[1]);
        return "";
    });
    EXPECT_EQ(r, "");
}

struct AcceptFailCase {
    const char *name;
    std::string rule;
    bool staleName;
    int rc;
    int reply;   // SERVER ACK/NAK type expected, 0 none
};

TEST(Session, AcceptFailures)
{
    const AcceptFailCase cases[] = {
        {"manager nak", "on 2 reply 7 int 16 11013", false, VYS_ENOTFOUND, 0},
        {"manager timeout", "on 2 reply 5", false, VYS_ETIMEOUT, 0},
        {"stale rendezvous name", ManagerAck(), true, VYS_EBIND, IPC_SERVER_NAK},
    };
    for (const AcceptFailCase &c : cases) {
        std::string r = InPrivateHost([&]() -> std::string {
            if (c.staleName) {
                int f = open(SockName, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                HUBQ_CHECK(f >= 0);
                close(f);
            }
            HubqFixture fx;
            HUBQ_CHECK_EQ(fx.Start(Rules({c.rule}), "/tmp/rec"), std::string());
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, c.rc);
            HUBQ_CHECK_EQ(a.h, 0);
            HUBQ_CHECK_EQ(VysAllocated, 0);
            if (c.reply) {
                HUBQ_CHECK(WaitRecord(fx, c.reply));
                HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
                HUBQ_CHECK_EQ(Short(OfType(fx, c.reply)[0], offsetof(ipc_server_ack_msg, TransportChannel)), 3);
            }
            HUBQ_CHECK_EQ(SocFd, -1);
            return "";
        });
        EXPECT_EQ(r, "") << c.name;
    }

    // Arguments are checked before anything is asked of hubd.
    char t51[52];
    memset(t51, 's', 51);
    t51[51] = 0;
    char u[] = "usr";
    char cid[51], lid[51];
    int cl = 0, ll = 0;
    VYS_SREF h = 3;
    EXPECT_EQ(VysAccept(&h, u, 3, u, 0, t51, 51, 0, 0, cid, &cl, lid, &ll), VYS_ESERVERNAME);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(VysAccept(&h, u, 0, u, 0, u, 3, 0, 0, cid, &cl, lid, &ll), VYS_EUSERID);
    EXPECT_EQ(VysAccept(&h, u, 3, t51, 51, u, 3, 0, 0, cid, &cl, lid, &ll), VYS_EUSERID);
    EXPECT_EQ(VysAllocated, 0);
}

TEST(Session, AcceptRejected)
{
    std::string r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start({"on 19 times 1 reply 20 int 16 0", "on 19 reply 20 int 16 11020"}, "/tmp/rec"),
                      std::string());
        char usr[] = "usr", acc[] = "acct,pw", srv[] = "srv", why[] = "busy";
        HUBQ_CHECK_EQ(VysAcceptRejected(usr, 3, acc, 7, srv, 3, why, 4), 0);
        HUBQ_CHECK_EQ(VysAcceptRejected(usr, 3, acc, 7, srv, 3, why, 4), VYS_ETIMEOUT);
        std::vector<HubqRecord> rej = OfType(fx, IPC_SERVER_REJECT);
        HUBQ_CHECK_EQ(rej.size(), 2u);
        HUBQ_CHECK_EQ(rej[0].size, static_cast<int>(sizeof(ipc_serverrej_msg)));
        HUBQ_CHECK_EQ(Text(rej[0], offsetof(ipc_serverrej_msg, Userid)), std::string("usr"));
        HUBQ_CHECK_EQ(Text(rej[0], offsetof(ipc_serverrej_msg, Account)), std::string("acct"));
        HUBQ_CHECK_EQ(Text(rej[0], offsetof(ipc_serverrej_msg, ServerName)), std::string("srv"));
        HUBQ_CHECK_EQ(rej[0].Str(offsetof(ipc_serverrej_msg, RejectText), 41), std::string("busy"));
        return "";
    });
    EXPECT_EQ(r, "");

    char u[] = "usr", t41[42];
    memset(t41, 'r', 41);
    t41[41] = 0;
    EXPECT_EQ(VysAcceptRejected(u, 3, u, 0, u, 3, t41, 41), VYS_ESERVERNAME);
    EXPECT_EQ(VysAcceptRejected(u, 3, u, 0, u, 3, t41, 0), VYS_ESERVERNAME);
    EXPECT_EQ(VysAcceptRejected(u, 3, u, 0, u, 0, t41, 4), VYS_ESERVERNAME);
    EXPECT_EQ(VysAcceptRejected(u, 0, u, 0, u, 3, t41, 4), VYS_EUSERID);
}

// ---- the accept block and its check ------------------------------------------------------

TEST(Session, AcceptBlockAndItsCheck)
{
    uchar b[VYS_ACCEPT_LEN];
    VysBuildAcceptBlock(b);
    EXPECT_TRUE(Bytes(b, b + VYS_ACCEPT_LEN) == AcceptBlock);

    Bytes qual1 = AcceptBlock;
    qual1[3] = 1;
    Bytes refusal = AcceptBlock;
    refusal[0] = 0x10, refusal[1] = 0x84;   // diagnostic 4228
    Bytes unknown = AcceptBlock;
    unknown[0] = 0x12, unknown[1] = 0x34;   // no diagnostic
    struct Case {
        const char *name;
        Bytes b;
        int size;
        int rc;
    } cases[] = {
        {"accept of 22", AcceptBlock, 22, 0},
        {"size 21", AcceptBlock, 21, VYS_EBADACCEPT},
        {"qualifier length 1", qual1, 22, VYS_EBADACCEPT},
        {"header only", {0, 0, 0, 0, 0, 0, 0, 0}, 8, 0},
        {"7 bytes", {0, 0, 0, 0, 0, 0, 0}, 7, VYS_EBADACCEPT},
        {"refusal 4228", refusal, 22, VYS_EUSERID},
        {"function without a code", unknown, 22, -1},
        {"data length beyond the size", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8}, 8, VYS_EBADACCEPT},
    };
    for (Case &c : cases) EXPECT_EQ(VysValidateSessionAccept(c.b.data(), c.size), c.rc) << c.name;
}

TEST(Session, WaitForTheAcceptIsTimeoutAndATenth)
{
    const struct {
        int timeout, ms;
    } cases[] = {{0, 66000}, {1, 66000}, {2, 132000}, {10, 660000}, {-3, 66000}, {INT_MAX, INT_MAX}};
    for (auto c : cases) EXPECT_EQ(VysAcceptWaitLimit(c.timeout), c.ms) << c.timeout;
}
