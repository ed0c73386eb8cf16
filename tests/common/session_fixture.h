// Pieces shared by the suites that run sessions against the queue fixture:
// a private host (IPC and mount namespaces, fresh /dev/vys and /tmp), child
// processes, loopback TCP peers, the fixture's answers standing in for hubd
// and hubd's hand-over of an endpoint.
#pragma once

#include "loopback.h"
#include "sandbox.h"

#include "hubq_client.h"
#include "vys_fdpass.h"
#include "vys_ipc.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vys_fixture {

enum { HUBD_FD = 40, CLIENT_SESSION = 7, SERVER_SESSION = 9 };

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- processes -------------------------------------------------------------------

// Body in a child with private IPC and mount namespaces, fresh /dev/vys and /tmp.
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

// Waits at most Seconds for the child's text, then stops it; a child that
// failed without a word gives "child failed".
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

inline bool Exists(const std::string &Path)
{
    struct stat st;
    return lstat(Path.c_str(), &st) == 0;
}

// ---- hubd's answers ---------------------------------------------------------------

#define VYS_FIX_OFF(T, F) std::to_string(offsetof(T, F))
#define VYS_FIX_OFFD(T, F, G) std::to_string(offsetof(T, F) + offsetof(host_descriptor, G))

// CLIENT ANNOUNCE ACK: session 7, mapped "usr"/"acc", client id CLIENT01,
// database SYS on the destination (EntryType 1), destination Host:Port.
inline std::string ClientAck(int Port, int AltHost = 0, const std::string &Times = "",
                             const std::string &Host = "127.0.0.1")
{
    return "on 1 " + Times + " reply 12 int 16 " + std::to_string(CLIENT_SESSION) + " str " +
           VYS_FIX_OFF(ipc_client_ack_msg, Userid) + " usr str " + VYS_FIX_OFF(ipc_client_ack_msg, Account) +
           " acc str " + VYS_FIX_OFFD(ipc_client_ack_msg, Dest, NetworkAddr) + " " + std::to_string(Port) + "/" +
           Host + " int " + VYS_FIX_OFFD(ipc_client_ack_msg, Dest, SwType) + " 1 int " +
           VYS_FIX_OFFD(ipc_client_ack_msg, Dest, HwType) + " 1 int " + VYS_FIX_OFF(ipc_client_ack_msg, EntryType) +
           " 1 str " + VYS_FIX_OFF(ipc_client_ack_msg, QSystem) + " SYS str " +
           VYS_FIX_OFF(ipc_client_ack_msg, ClientId) + " CLIENT01 int " + VYS_FIX_OFF(ipc_client_ack_msg, AltHost) +
           " " + std::to_string(AltHost);
}

// MANAGER ACK: session 9, channel 3, hubd's descriptor 40, socket row over TCP.
inline std::string ManagerAck(int ConnectFlags = 0)
{
    return "on 2 reply 6 int " + VYS_FIX_OFF(ipc_daemon_ack_msg, MsgInfo) + " " + std::to_string(SERVER_SESSION) +
           " short " + VYS_FIX_OFF(ipc_daemon_ack_msg, TransportChannel) + " 3 short " +
           VYS_FIX_OFF(ipc_daemon_ack_msg, StrPipeChannel) + " " + std::to_string(HUBD_FD) + " int " +
           VYS_FIX_OFF(ipc_daemon_ack_msg, SoftwareIndex) + " 1 int " +
           VYS_FIX_OFF(ipc_daemon_ack_msg, HardwareIndex) + " 1 int " + VYS_FIX_OFF(ipc_daemon_ack_msg, EndPoint) +
           " 5 int " + VYS_FIX_OFF(ipc_daemon_ack_msg, ConnectFlags) + " " + std::to_string(ConnectFlags) +
           " str " + VYS_FIX_OFF(ipc_daemon_ack_msg, ClientId) + " CLIENT01 str " +
           VYS_FIX_OFF(ipc_daemon_ack_msg, Lineid) + " UNIX-0-tty1 str " + VYS_FIX_OFF(ipc_daemon_ack_msg, Device) +
           " /dev/vys/sock/so";
}

inline const std::string LineidAck = "on 14 reply 15 str 20 UNIX-0-tty1";
inline const std::vector<std::string> Quiet = {"on 3 none", "on 4 none", "on 8 none"};

// The given answers, then the line id answer and silence for the notices.
inline std::vector<std::string> Rules(std::vector<std::string> first)
{
    first.push_back(LineidAck);
    first.insert(first.end(), Quiet.begin(), Quiet.end());
    return first;
}

// Both ends on this host: *Lsn listens on a free loopback port (the called
// host), and fx answers the client's announce with it and the server's
// announce with ManagerAck. "" or what went wrong.
inline std::string StartBothEnds(HubqFixture &fx, int *Lsn)
{
    int port = 0;
    *Lsn = Listener(&port);
    if (*Lsn < 0) return "listener";
    return fx.Start(Rules({ClientAck(port), ManagerAck()}), "/tmp/rec");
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

} // namespace vys_fixture
