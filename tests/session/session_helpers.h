// Helpers of the session suites: child processes, loopback TCP peers, the
// fixture's answers standing in for hubd, and hubd's hand-over of an endpoint.
#pragma once

#include "../common/sandbox.h"

#include <gtest/gtest.h>

#include "hubq_client.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_fdpass.h"
#include "vys_ipc.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vys_trace.h"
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

inline std::string InPrivateHost(const std::function<std::string()> &body)
{
    return RunInPrivateIpc([&]() -> std::string {
        vys_sandbox::Layout layout{.flags = 0, .tmp = true, .etcTmpfs = false, .etcOverlay = false,
                                   .usrOverlay = false, .devVys = true};
        if (int st = vys_sandbox::Enter(layout); st != vys_sandbox::SB_OK)
            return std::string("sandbox: ") + vys_sandbox::StepText(st) + ": " + strerror(errno);
        setenv("JX_GROUP", "0", 1);
        unsetenv("JXINSTANCE");
        unsetenv("HUBDQ");
        unsetenv("QUANLINEID");
        unsetenv("JX_TRACE");
        return body();
    });
}

// A result of InPrivateHost: skipped where namespaces cannot be made, else "" expected.
#define SESSION_EXPECT_OK(r, ...)                                                         \
    do {                                                                                  \
        if ((r).rfind("unshare:", 0) == 0) GTEST_SKIP() << (r);                           \
        EXPECT_EQ((r), std::string()) __VA_OPT__(<< __VA_ARGS__);                         \
    } while (0)

struct Proc {
    pid_t pid = -1;
    int fd = -1;
};

// Runs body in a child process; its text comes back through Join.
inline Proc Spawn(const std::function<std::string()> &body)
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
inline std::string Join(Proc &pr, int Seconds = 20)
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

inline bool WaitRecord(const HubqFixture &fx, int Type, size_t Count = 1)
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

inline std::vector<HubqRecord> OfType(const HubqFixture &fx, int Type)
{
    std::vector<HubqRecord> out;
    for (const HubqRecord &r : fx.Records())
        if (r.type == Type) out.push_back(r);
    return out;
}

inline short Short(const HubqRecord &r, size_t off)
{
    short v = 0;
    if (off + 2 <= r.bytes.size()) memcpy(&v, r.bytes.data() + off, 2);
    return v;
}

// ---- loopback TCP -----------------------------------------------------------------

inline int Listener(int *Port, const char *Addr = "127.0.0.1")
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(*Port));
    if (inet_pton(AF_INET, Addr, &a.sin_addr) != 1) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *Port = ntohs(a.sin_port);
    return s;
}

inline int AcceptOne(int Lsn, int Ms = 10000)
{
    pollfd p{Lsn, POLLIN, 0};
    if (poll(&p, 1, Ms) != 1) return -1;
    return accept4(Lsn, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool ReadFull(int Fd, uchar *Buf, size_t N, int Ms = 10000)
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
inline bool ReadMessage(int Fd, Bytes *Out)
{
    Out->assign(8, 0);
    if (!ReadFull(Fd, Out->data(), 8)) return false;
    size_t body = (*Out)[3] + (static_cast<size_t>((*Out)[4]) << 24 | (*Out)[5] << 16 | (*Out)[6] << 8 | (*Out)[7]);
    if (body > 65536) return false;
    Out->resize(8 + body);
    return ReadFull(Fd, Out->data() + 8, body);
}

inline bool WaitEof(int Fd)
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

inline Peer StartPeer(int Lsn, const std::vector<PeerStep> &Steps)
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

inline std::vector<Bytes> Captured(Peer &peer)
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

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes T(const char *s) { return Bytes(s, s + strlen(s)); }

const Bytes AcceptBlock = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes FE = {0xFE}, FF = {0xFF};

// ---- hubd's answers ---------------------------------------------------------------

#define OFF(T, F) std::to_string(offsetof(T, F))
#define OFFD(T, F, G) std::to_string(offsetof(T, F) + offsetof(host_descriptor, G))

// CLIENT ANNOUNCE ACK: session 7, mapped "usr"/"acc", client id CLIENT01,
// database SYS on the destination (EntryType 1), destination 127.0.0.1:Port.
inline std::string ClientAck(int Port, int AltHost = 0, const std::string &Times = "", const std::string &Host = "127.0.0.1")
{
    return "on 1 " + Times + " reply 12 int 16 " + std::to_string(CLIENT_SESSION) + " str " +
           OFF(ipc_client_ack_msg, Userid) + " usr str " + OFF(ipc_client_ack_msg, Account) + " acc str " +
           OFFD(ipc_client_ack_msg, Dest, NetworkAddr) + " " + std::to_string(Port) + "/" + Host + " int " +
           OFFD(ipc_client_ack_msg, Dest, SwType) + " 1 int " + OFFD(ipc_client_ack_msg, Dest, HwType) +
           " 1 int " + OFF(ipc_client_ack_msg, EntryType) + " 1 str " + OFF(ipc_client_ack_msg, QSystem) +
           " SYS str " + OFF(ipc_client_ack_msg, ClientId) + " CLIENT01 int " + OFF(ipc_client_ack_msg, AltHost) +
           " " + std::to_string(AltHost);
}

// MANAGER ACK: session 9, channel 3, hubd's descriptor 40, socket row over TCP.
inline std::string ManagerAck(int ConnectFlags = 0)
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

inline std::vector<std::string> Rules(std::initializer_list<std::string> first)
{
    std::vector<std::string> r(first);
    r.push_back(LineidAck);
    r.insert(r.end(), Quiet.begin(), Quiet.end());
    return r;
}

inline std::string Text(const HubqRecord &r, size_t off) { return r.Str(off, 51); }

// The caller of the tests: fixed texts of 3, 3, 3 bytes and line id via QUANLINEID.
inline int Connect(VYS_PSREF h, uchar Class = IPC_CLASS_PROGRAM, VYS_FLAGS Flags = SERVER_NOSTART, int Timeout = 2)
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
inline AcceptResult Accept()
{
    AcceptResult a;
    char usr[] = "usr", acc[] = "acct,secret", srv[] = "srv";
    a.rc = VysAccept(&a.h, usr, 3, acc, 11, srv, 3, 0, 1, a.clientId, &a.clientIdLen, a.lineid, &a.lineidLen);
    return a;
}

// hubd's hand-over: the endpoint as descriptor 40 to the server that bound so-40.
inline int HandOver(int Fd, uid_t Owner = 0)
{
    if (dup2(Fd, HUBD_FD) != HUBD_FD) return -1;
    ThisIsHubd = 1;
    int rc = SendFdInSockTo(HUBD_FD, Owner);
    ThisIsHubd = 0;
    close(HUBD_FD);
    return rc;
}

inline bool Exists(const char *Path)
{
    struct stat st;
    return lstat(Path, &st) == 0;
}


// The server of the end-to-end tests: accepts, answers "ping" with "pong",
// sees the client go and disconnects.
inline std::string ServerSession()
{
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
}

// The client of the end-to-end tests: connects, sends "ping", reads "pong", disconnects.
inline std::string ClientSession()
{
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
}

// hubd's side: the incoming connection, its session connect, the hand-over
// to the server once it has confirmed.
inline std::string HubdHandOver(int lsn, const HubqFixture &fx)
{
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
    return "";
}

} // namespace
