// Helpers of the session-layer suite: the layer switched per process, peers
// that speak the wire raw in hexadecimal, and the relay that records a
// session between two library ends.
#pragma once

#include "../common/wire_bytes.h"
#include "../session/session_helpers.h"

#include "vyc_servs.h"
#include "vys_tpshared.h"
#include "vyss.h"

#include <fstream>
#include <sstream>

namespace {

// Switches the layer for this process (null: QUANVYSS unset); before its
// first connect or accept, which starts the layer.
inline void Layer(const char *Value)
{
    if (Value != nullptr)
        setenv("QUANVYSS", Value, 1);
    else
        unsetenv("QUANVYSS");
}

inline Bytes FromHex(const std::string &Spaced)
{
    std::string h = Hex(Spaced);
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// The next message from Fd in hexadecimal; "" when none came within 10 seconds.
inline std::string NextHex(int Fd)
{
    Bytes m;
    if (!ReadMessage(Fd, &m)) return "";
    return HexOf(std::string(m.begin(), m.end()));
}

inline bool PutHex(int Fd, const std::string &Spaced) { return WriteFull(Fd, FromHex(Spaced)); }

#define VYSS_EXPECT(fd, spaced) HUBQ_CHECK_EQ(NextHex(fd), Hex(spaced))
#define VYSS_PUT(fd, spaced) HUBQ_CHECK(PutHex(fd, spaced))

// True when Fd has ended with nothing more before its end of file (10 seconds at most).
inline bool Ended(int Fd)
{
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    uint8_t b;
    return read(Fd, &b, 1) <= 0;
}

// True when Fd has ended, whatever came before (10 seconds at most for each read).
inline bool Drained(int Fd)
{
    for (int i = 0; i < 1000; ++i) {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        uint8_t b[512];
        if (read(Fd, b, sizeof b) <= 0) return true;
    }
    return false;
}

// Wire images of the layer, written out (header, qualifier).
inline const std::string SysInfoReq = "6001 00 01 00000000 10";
inline const std::string SysInfoRsp = "4001 00 01 00000000 10";
inline const std::string FlushConfirm = "4000 00 00 00000000";
inline std::string AcceptWith(uint8_t Byte6)
{
    char b[8];
    snprintf(b, sizeof b, "%02x", Byte6);
    return std::string("0000 00 00 0000000e 000000000000 ") + b + " 00000000000000";
}

// The called side played by the test: takes one connection, checks the
// connect flags of its session connect, accepts with data byte 6 = Byte6
// and runs Script on the connection.
inline Proc RawServer(int Lsn, uint8_t Flags, uint8_t Byte6, std::function<std::string(int)> Script)
{
    return Spawn([=]() -> std::string {
        int fd = AcceptOne(Lsn);
        HUBQ_CHECK(fd >= 0);
        Bytes sc;
        HUBQ_CHECK(ReadMessage(fd, &sc));
        HUBQ_CHECK_EQ(GetN16(sc.data()), 0x8001);
        HUBQ_CHECK_EQ(static_cast<int>(sc[9]), static_cast<int>(Flags));
        VYSS_PUT(fd, AcceptWith(Byte6));
        std::string r = Script(fd);
        close(fd);
        return r;
    });
}

// The calling side of the tests against a raw server: the queue fixture
// names Lsn's port; "" or what went wrong.
inline std::string CallerSetUp(HubqFixture &Fx, int *Lsn)
{
    int port = 0;
    *Lsn = Listener(&port);
    if (*Lsn < 0) return "listener";
    return Fx.Start(Rules({ClientAck(port)}), "/tmp/rec");
}

// The called side of the tests against a raw caller: the queue fixture
// matches the server at once and hands it the caller's connect flags; the
// server (Body, in a child) gets one end of a socket pair, the test the
// other end (*Raw).
inline std::string ServerSetUp(HubqFixture &Fx, int ConnectFlags, Proc *Server,
                               const std::function<std::string()> &Body, int *Raw)
{
    std::string e = Fx.Start(Rules({ManagerAck(ConnectFlags)}), "/tmp/rec");
    if (!e.empty()) return e;
    *Server = Spawn(Body);
    if (!WaitRecord(Fx, IPC_SERVER_ACK)) return "no SERVER ACK";
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return "socketpair";
    if (HandOver(sp[0]) != 0) return "hand-over";
    close(sp[0]);
    *Raw = sp[1];
    return "";
}

// A message block over two buffers of the caller.
inline mcb Room(uchar *Qual, int QualRoom, uchar *Data, int DataRoom)
{
    return mcb{.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = Qual,
               .DataBuffer = Data, .MaxQualLength = QualRoom, .MaxDataLength = DataRoom};
}

// A message to send: function, reference, qualifier and data as text.
struct Out {
    std::string qual, data;
    mcb m;
    Out(VYS_FUNCTION F, VYS_REF R, std::string Q, std::string D) : qual(std::move(Q)), data(std::move(D))
    {
        m = mcb{.Function = F, .Reference = R, .QualLength = static_cast<int>(qual.size()),
                .DataLength = static_cast<int>(data.size()), .QualBuffer = reinterpret_cast<uchar *>(qual.data()),
                .DataBuffer = reinterpret_cast<uchar *>(data.data()), .MaxQualLength = 0, .MaxDataLength = 0};
    }
};
inline int Send(VYS_SREF H, VYS_FUNCTION F, VYS_REF R, const std::string &Q, const std::string &D)
{
    Out o(F, R, Q, D);
    return VysSendMsg(H, &o.m);
}

// A message as the application received it: "function ref 'qual' 'data'".
struct In {
    uchar q[256], d[8192];
    mcb m = Room(q, 255, d, sizeof d);
    int rc = -1;
    std::string Text() const
    {
        char f[32];
        snprintf(f, sizeof f, "%04x %d '", m.Function, m.Reference);
        return f + std::string(reinterpret_cast<const char *>(q), static_cast<size_t>(m.QualLength)) + "' '" +
               std::string(reinterpret_cast<const char *>(d), static_cast<size_t>(m.DataLength)) + "'";
    }
};
inline In Receive(VYS_SREF H)
{
    In in;
    in.rc = VysRecWaitMsg(H, &in.m);
    return in;
}

// ---- the relay ----------------------------------------------------------------------

inline std::string RelayPath() { return std::string(VYS_BINARY_DIR) + "/tests/fixtures/wire_relay"; }

inline std::string ReadAllOf(const std::string &Path)
{
    std::ifstream f(Path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The relay between a listener of its own (its port in *Port) and Target,
// recording to Prefix; started and ready, or pid -1.
inline pid_t StartRelay(int TargetPort, const std::string &Prefix, int *Port)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        std::string path = RelayPath(), tp = std::to_string(TargetPort);
        execl(path.c_str(), path.c_str(), "127.0.0.1", "0", "127.0.0.1", tp.c_str(), Prefix.c_str(), nullptr);
        _exit(127);
    }
    close(p[1]);
    char line[64] = {0};
    size_t got = 0;
    for (int i = 0; i < 100 && got < sizeof line - 1 && !memchr(line, '\n', got); ++i) {
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        ssize_t n = read(p[0], line + got, sizeof line - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(p[0]);
    if (sscanf(line, "ready %d", Port) != 1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Waits (bounded) for the relay's end and gives the messages of each
// direction of its first connection in hexadecimal.
inline bool RelayRecord(pid_t Relay, const std::string &Prefix, std::vector<std::string> *Up,
                        std::vector<std::string> *Down)
{
    bool done = false;
    for (int i = 0; i < 1000 && !(done = Exists(Prefix + ".1.done")); ++i) usleep(10000);
    if (!done) kill(Relay, SIGKILL);
    waitpid(Relay, nullptr, 0);
    *Up = MessagesOf(ReadAllOf(Prefix + ".1.up"));
    *Down = MessagesOf(ReadAllOf(Prefix + ".1.down"));
    return done;
}

} // namespace
