// Helpers of the session suites: child processes, loopback TCP peers, the
// fixture's answers standing in for hubd, and hubd's hand-over of an endpoint.
#pragma once

#include "../common/session_fixture.h"

#include <gtest/gtest.h>

#include "../common/hubq_client.h"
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

using namespace vys_fixture;

const char SockName[] = "/dev/vys/sock/so-40";   // rendezvous of hubd's descriptor 40

// ---- processes -------------------------------------------------------------------

// A result of InPrivateHost: skipped where namespaces cannot be made, else "" expected.
#define SESSION_EXPECT_OK(r, ...)                                                         \
    do {                                                                                  \
        if ((r).rfind("unshare:", 0) == 0) GTEST_SKIP() << (r);                           \
        EXPECT_EQ((r), std::string()) __VA_OPT__(<< __VA_ARGS__);                         \
    } while (0)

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

inline Bytes T(const char *s) { return Bytes(s, s + strlen(s)); }

const Bytes AcceptBlock = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes FE = {0xFE}, FF = {0xFF};

// ---- hubd's answers ---------------------------------------------------------------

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

// The fixture answering a server's announce as hubd, and the server (Body
// in a child) started and confirmed: "" or what went wrong.
inline std::string StartServer(HubqFixture &fx, Proc *Server, const std::function<std::string()> &Body)
{
    std::string e = fx.Start(Rules({ManagerAck()}), "/tmp/rec");
    if (!e.empty()) return e;
    *Server = Spawn(Body);
    if (Server->pid <= 0) return "server not started";
    if (!WaitRecord(fx, IPC_SERVER_ACK)) return "no SERVER ACK";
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
