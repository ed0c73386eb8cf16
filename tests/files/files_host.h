// A private host for the record-file tests: private IPC and mount
// namespaces with fresh /dev/vys and /tmp, hubd's queue played by the queue
// fixture, hubd's hand-over of the endpoint done by the test as root, and a
// real FILEHOST process with the site program stand-in under its JXROOT.
#pragma once

#include "../common/sandbox.h"

#include "hubq_client.h"
#include "vys_fdpass.h"
#include "vys_ipc.h"

#include <arpa/inet.h>
#include <cstddef>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#ifndef FH_FILEHOST
#error "FH_FILEHOST must name the FILEHOST program"
#endif
#ifndef FH_FTYPE
#error "FH_FTYPE must name the site program stand-in"
#endif

namespace fh {

using Bytes = std::vector<uint8_t>;

inline Bytes B(const char *s) { return Bytes(s, s + strlen(s)); }
inline Bytes B(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline std::string S(const Bytes &b) { return std::string(b.begin(), b.end()); }

enum { HUBD_FD = 40, CLIENT_SESSION = 7, SERVER_SESSION = 9 };
inline const char Root[] = "/tmp/jxroot";
inline const char Files[] = "/tmp/files";   // record files live here

// Body in a child with private IPC and mount namespaces.
inline std::string InPrivateHost(const std::function<std::string()> &body)
{
    return RunInPrivateIpc([&]() -> std::string {
        vys_sandbox::Layout layout{.flags = 0, .tmp = true, .etcTmpfs = false, .etcOverlay = false,
                                   .usrOverlay = false, .devVys = true};
        if (int st = vys_sandbox::Enter(layout); st != vys_sandbox::SB_OK)
            return std::string("sandbox: ") + vys_sandbox::StepText(st) + ": " + strerror(errno);
        if (mkdir(Root, 0755) != 0 || mkdir((std::string(Root) + "/bin").c_str(), 0755) != 0) return "root";
        if (symlink(FH_FTYPE, (std::string(Root) + "/bin/FILEHOST.FTYPE").c_str()) != 0) return "site program";
        if (mkdir(Files, 0755) != 0) return "files dir";
        setenv("JX_GROUP", "0", 1);
        setenv("JXROOT", Root, 1);
        unsetenv("JXINSTANCE");
        unsetenv("HUBDQ");
        unsetenv("QUANLINEID");
        unsetenv("JX_TRACE");
        return body();
    });
}

#define FH_OFF(T, F) std::to_string(offsetof(T, F))
#define FH_OFFD(T, F, G) std::to_string(offsetof(T, F) + offsetof(host_descriptor, G))

// MANAGER ACK: session 9, channel 3, hubd's descriptor 40, socket row over TCP.
inline std::string ManagerAck()
{
    return "on 2 reply 6 int " + FH_OFF(ipc_daemon_ack_msg, MsgInfo) + " " + std::to_string(SERVER_SESSION) +
           " short " + FH_OFF(ipc_daemon_ack_msg, TransportChannel) + " 3 short " +
           FH_OFF(ipc_daemon_ack_msg, StrPipeChannel) + " " + std::to_string(HUBD_FD) + " int " +
           FH_OFF(ipc_daemon_ack_msg, SoftwareIndex) + " 1 int " + FH_OFF(ipc_daemon_ack_msg, HardwareIndex) +
           " 1 int " + FH_OFF(ipc_daemon_ack_msg, EndPoint) + " 5 int " + FH_OFF(ipc_daemon_ack_msg, ConnectFlags) +
           " 0 str " + FH_OFF(ipc_daemon_ack_msg, ClientId) + " CLIENT01 str " + FH_OFF(ipc_daemon_ack_msg, Lineid) +
           " UNIX-0-tty1 str " + FH_OFF(ipc_daemon_ack_msg, Device) + " /dev/vys/sock/so";
}

// CLIENT ANNOUNCE ACK: session 7, the system SYS at 127.0.0.1:Port.
inline std::string ClientAck(int Port)
{
    return "on 1 reply 12 int 16 " + std::to_string(CLIENT_SESSION) + " str " + FH_OFF(ipc_client_ack_msg, Userid) +
           " usr str " + FH_OFF(ipc_client_ack_msg, Account) + " acc str " +
           FH_OFFD(ipc_client_ack_msg, Dest, NetworkAddr) + " " + std::to_string(Port) + "/127.0.0.1 int " +
           FH_OFFD(ipc_client_ack_msg, Dest, SwType) + " 1 int " + FH_OFFD(ipc_client_ack_msg, Dest, HwType) +
           " 1 int " + FH_OFF(ipc_client_ack_msg, EntryType) + " 1 str " + FH_OFF(ipc_client_ack_msg, QSystem) +
           " SYS str " + FH_OFF(ipc_client_ack_msg, ClientId) + " CLIENT01";
}

inline std::vector<std::string> Rules(std::vector<std::string> first)
{
    for (const char *r : {"on 14 reply 15 str 20 UNIX-0-tty1", "on 3 none", "on 4 none", "on 8 none"})
        first.push_back(r);
    return first;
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

// hubd's hand-over: the endpoint as descriptor 40 to the server that bound so-40.
inline int HandOver(int Fd)
{
    if (dup2(Fd, HUBD_FD) != HUBD_FD) return -1;
    ThisIsHubd = 1;
    int rc = SendFdInSockTo(HUBD_FD, 0);
    ThisIsHubd = 0;
    close(HUBD_FD);
    return rc;
}

inline int Listener(int *Port)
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

inline int AcceptOne(int Lsn, int Ms = 10000)
{
    pollfd p{Lsn, POLLIN, 0};
    if (poll(&p, 1, Ms) != 1) return -1;
    return accept4(Lsn, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool ReadFull(int Fd, uint8_t *Buf, size_t N, int Ms = 10000)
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

inline bool WriteFull(int Fd, const Bytes &b)
{
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = send(Fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// A real FILEHOST process with its standard output thrown away and its
// standard error kept in /tmp/filehost.err.
struct Filehost {
    pid_t pid = -1;
    int status = -1;

    std::string Start()
    {
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid < 0) return "fork";
        if (pid == 0) {
            int out = open("/dev/null", O_WRONLY);
            int err = open("/tmp/filehost.err", O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out < 0 || err < 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2 || chdir(Files) != 0) _exit(126);
            execl(FH_FILEHOST, "FILEHOST", static_cast<char *>(nullptr));
            _exit(127);
        }
        return "";
    }
    // Waits (bounded) for the end; true when it ended by itself.
    bool Wait(int Ms = 10000)
    {
        for (int i = 0; i < Ms && pid > 0; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
        return pid <= 0;
    }
    ~Filehost()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// Starts FILEHOST and hands it one end of a loopback TCP connection after
// its announce; *Client is the other end, past the 22-byte accept block.
inline std::string ConnectFilehost(HubqFixture &fx, Filehost &fh, int *Client)
{
    std::string e = fx.Start(Rules({ManagerAck()}), "/tmp/rec");
    if (!e.empty()) return e;
    if (!(e = fh.Start()).empty()) return e;
    int port = 0;
    int lsn = Listener(&port);
    if (lsn < 0) return "listener";
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return "connect";
    int s = AcceptOne(lsn);
    close(lsn);
    if (s < 0) return "accept";
    if (!WaitRecord(fx, IPC_SERVER_ACK)) return "no server ack from FILEHOST";
    int rc = HandOver(s);
    close(s);
    if (rc != 0) return "hand-over " + std::to_string(rc);
    uint8_t block[22];
    if (!ReadFull(c, block, sizeof block)) return "no accept block";
    const uint8_t want[22] = {0, 0, 0, 0, 0, 0, 0, 14};
    if (memcmp(block, want, sizeof want) != 0) return "not an accept block";
    *Client = c;
    return "";
}

inline std::string ReadText(const std::string &Path)
{
    std::string s;
    FILE *f = fopen(Path.c_str(), "re");
    if (!f) return "<missing>";
    int ch;
    while ((ch = fgetc(f)) != EOF) s.push_back(static_cast<char>(ch));
    fclose(f);
    return s;
}

inline bool Exists(const std::string &Path)
{
    struct stat st;
    return lstat(Path.c_str(), &st) == 0;
}

} // namespace fh
