// Test harness for conterm: a pseudo-terminal driver that runs the test
// build of conterm on the slave side, and a scripted host that plays
// termhost's end of the ZDX protocol over a loopback TCP connection with the
// library's framing.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_sock.h"
#include "vys_zdx.h"

namespace ct {

using Bytes = std::vector<uchar>;

inline long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

struct Msg {
    uint16_t Function = 0;
    Bytes Qual, Data;
};

// termhost's end of the session.
class Host {
public:
    int Fd = -1;
    VYS_SREF H = 0;

    void Adopt(int Fd_)
    {
        VysSetTpRow(VYS_SW_SOCKET, &SocTpRow);
        Fd = Fd_;
        ASSERT_EQ(VysGetConnRef(&H), VYS_OK);
        VysInitTransProvider(H, VYS_SW_SOCKET, VYS_HW_TCP);
        ConTable[H].FileDesc = Fd;
        ConTable[H].TsduSize = SOC_TSDU;
        ConTable[H].ServiceType = 0;
        ConTable[H].ResourceNumber = -1;
    }
    int Send(uint16_t Function, Bytes Qual = {}, Bytes Data = {})
    {
        mcb m = {.Function = Function, .Reference = 0, .QualLength = static_cast<int>(Qual.size()),
                 .DataLength = static_cast<int>(Data.size()), .QualBuffer = Qual.data(), .DataBuffer = Data.data(),
                 .MaxQualLength = static_cast<int>(Qual.size()), .MaxDataLength = static_cast<int>(Data.size())};
        return VysSendMsg(H, &m);
    }
    // Next whole message within Ms milliseconds: 0, 11020 nothing came, or
    // the receive's code.
    int Recv(Msg *Out, int Ms = 5000)
    {
        int rc = VysWaitEvent(H, 1, Ms);
        if (rc != VYS_OK) return rc;
        uchar q[255], d[4096];
        mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q,
                 .DataBuffer = d, .MaxQualLength = sizeof q, .MaxDataLength = sizeof d};
        rc = VysRecWaitMsg(H, &m);
        if (rc != VYS_OK) return rc;
        Out->Function = m.Function;
        Out->Qual.assign(q, q + m.QualLength);
        Out->Data.assign(d, d + m.DataLength);
        return 0;
    }
    void Close()
    {
        if (Fd >= 0) close(Fd);
        Fd = -1;
    }
    // termhost's opening: type-ahead on, its backspace sequence, a long read.
    void Opening()
    {
        ASSERT_EQ(Send(ZDX_TYPE_AHEAD, {0}), 0);
        ASSERT_EQ(Send(ZDX_BACKSPACE_SEQ, {0x08, 0x1B, 0x5B, 0x44}), 0);
        ASSERT_EQ(Send(ZDX_LONG_READ, {0x04, 0x04, 0, 0, 0, 0, 0, 1}), 0);
    }
};

// Copies a file byte for byte.
inline bool CopyFile(const std::string &From, const std::string &To)
{
    std::ifstream in(From, std::ios::binary);
    std::ofstream out(To, std::ios::binary);
    out << in.rdbuf();
    return in.good() && out.good();
}

// conterm under a pseudo-terminal.
class Term {
public:
    pid_t Pid = -1;
    int Master = -1;
    std::string Screen;   // everything conterm wrote
    std::string Dir;      // its HOME and working directory
    int Status = -1;      // exit status once it ended (-2 killed by a signal)
    std::string Program = CT_PROGRAM;
    bool MessageFile = true;   // false: the host has no message file
    bool Private = true;       // own mounts, texts and IPC; false: the host's as they are

    explicit Term(std::string Dir_) : Dir(std::move(Dir_)) {}
    ~Term()
    {
        if (Pid > 0 && Status == -1) {
            kill(Pid, SIGKILL);
            int st;
            waitpid(Pid, &st, 0);
        }
        if (Master >= 0) close(Master);
    }

    // Starts conterm with Args; HostFd (or -1) is handed over as the
    // connected session. Extra is "NAME=value" entries for its environment.
    void Start(std::vector<std::string> Args, int HostFd, std::vector<std::string> Extra = {})
    {
        int slave = -1;
        winsize ws = {.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
        ASSERT_EQ(openpty(&Master, &slave, nullptr, nullptr, &ws), 0);
        Pid = fork();
        ASSERT_GE(Pid, 0);
        if (Pid == 0) Child(Args, HostFd, Extra, slave);
        close(slave);
        fcntl(Master, F_SETFL, O_NONBLOCK);
        fcntl(Master, F_SETFD, FD_CLOEXEC);
    }

    // Reads the screen until it holds Text after offset From (bounded).
    bool WaitFor(const std::string &Text, int Ms = 5000, size_t From = 0)
    {
        long end = NowMs() + Ms;
        for (;;) {
            if (Screen.find(Text, From) != std::string::npos) return true;
            long left = end - NowMs();
            if (left <= 0) return false;
            if (!ReadSome(static_cast<int>(left))) {
                return Screen.find(Text, From) != std::string::npos;
            }
        }
    }
    // Waits for the next prompt after the last one used and types Line.
    bool Command(const std::string &Line, int Ms = 5000)
    {
        if (!WaitFor("conterm> ", Ms, Mark)) return false;
        Mark = Screen.find("conterm> ", Mark) + 9;
        Type(Line + "\r");
        return true;
    }
    size_t Mark = 0;   // just after the last prompt Command used, or the text After waited for

    // Types Keys once Text shows after the mark, and moves the mark past it;
    // false when it never shows.
    bool After(const std::string &Text, const std::string &Keys, int Ms = 20000)
    {
        if (!WaitFor(Text, Ms, Mark)) return false;
        Mark = Screen.find(Text, Mark) + Text.size();
        Type(Keys);
        return true;
    }

    void Type(const std::string &Keys)
    {
        size_t done = 0;
        while (done < Keys.size()) {
            ssize_t n = write(Master, Keys.data() + done, Keys.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                // conterm's screen is read meanwhile: a long paste echoes.
                pollfd p = {Master, POLLOUT | POLLIN, 0};
                if (poll(&p, 1, 1000) > 0 && (p.revents & POLLIN)) ReadSome(0);
                continue;
            }
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // Keys typed and not yet read by conterm (the terminal's input queue),
    // or -1.
    int Waiting() const
    {
        char name[64];
        if (ptsname_r(Master, name, sizeof name) != 0) return -1;
        int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return -1;
        int n = -1;
        if (ioctl(fd, FIONREAD, &n) != 0) n = -1;
        close(fd);
        return n;
    }
    // Waits (bounded) until Waiting() is N.
    bool WaitWaiting(int N, int Ms = 5000)
    {
        long end = NowMs() + Ms;
        while (Waiting() != N) {
            if (NowMs() >= end) return false;
            ReadSome(10);
        }
        return true;
    }
    // Waits for the end of conterm: its exit status, -2 when a signal ended
    // it, -1 when it still runs after Ms.
    int Wait(int Ms = 5000)
    {
        long end = NowMs() + Ms;
        while (Status == -1) {
            int st;
            pid_t r = waitpid(Pid, &st, WNOHANG);
            if (r == Pid) {
                Status = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
                break;
            }
            long left = end - NowMs();
            if (left <= 0) return -1;
            ReadSome(left < 20 ? static_cast<int>(left) : 20);
        }
        while (ReadSome(0)) {
        }
        return Status;
    }

private:
    // One read of the master; false at its end or when nothing came in Ms.
    bool ReadSome(int Ms)
    {
        pollfd p = {Master, POLLIN, 0};
        if (poll(&p, 1, Ms) <= 0) return false;
        char buf[4096];
        ssize_t n = read(Master, buf, sizeof buf);
        if (n <= 0) return false;
        Screen.append(buf, static_cast<size_t>(n));
        return true;
    }

    // The texts come from the source tree's /etc files, seen through a
    // private overlay of /etc; the machine's /etc is never changed. Its own
    // IPC namespace: no hubd queue of the machine is ever reached.
    void Privately()
    {
        std::string up = Dir + "/.etc-up", work = Dir + "/.etc-work";
        mkdir(up.c_str(), 0755);
        mkdir(work.c_str(), 0755);
        std::string opts = "lowerdir=/etc,upperdir=" + up + ",workdir=" + work;
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
            _exit(99);
        if (!CopyFile(CT_ETC "/ERRMSG-FILE", "/etc/ERRMSG-FILE")) _exit(98);
        if (MessageFile ? !CopyFile(CT_ETC "/MESSAGE-FILE", "/etc/MESSAGE-FILE")
                        : unlink("/etc/MESSAGE-FILE") != 0 && errno != ENOENT)
            _exit(98);
    }

    [[noreturn]] void Child(const std::vector<std::string> &Args, int HostFd, const std::vector<std::string> &Extra,
                            int Slave)
    {
        if (Private) Privately();
        setsid();
        ioctl(Slave, TIOCSCTTY, 0);
        dup2(Slave, 0);
        dup2(Slave, 1);
        dup2(Slave, 2);
        if (Slave > 2) close(Slave);
        close(Master);
        if (HostFd >= 0) fcntl(HostFd, F_SETFD, 0);
        if (chdir(Dir.c_str()) != 0) _exit(97);
        if (Private) clearenv();
        setenv("HOME", Dir.c_str(), 1);
        setenv("JXROOT", CT_JXROOT, 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        if (HostFd >= 0) setenv("CT_TEST_FD", std::to_string(HostFd).c_str(), 1);
        for (const std::string &e : Extra) putenv(strdup(e.c_str()));
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("conterm"));
        for (const std::string &a : Args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(Program.c_str(), argv.data());
        _exit(96);
    }
};

// The installed conterm in T opens System, and User and Password are typed
// at the login's prompts: "" or what failed.
inline std::string InstalledLogin(Term &T, const std::string &System, const std::string &User,
                                  const std::string &Password)
{
    T.Private = false;   // the host's own /etc, texts and hubd queue
    T.Program = "/usr/VYS/bin/conterm";
    T.Start({System}, -1, {"JXROOT=/usr/VYS"});
    if (!T.After("login: ", User + "\r", 30000)) return "no login prompt";
    if (!T.After("Password: ", Password + "\r")) return "no password prompt";
    return "";
}

// Bytes of a paste: 100-byte lines of printable text that differ from each
// other, the last one cut to fit and ended by a line feed.
inline std::string PasteText(size_t Bytes)
{
    std::string s;
    for (size_t line = 0; s.size() < Bytes; line++) {
        char head[16];
        snprintf(head, sizeof head, "%06zu ", line);
        std::string l = head;
        while (l.size() < 99) l += static_cast<char>('!' + (line * 7 + l.size()) % 94);
        s += l + "\n";
    }
    s.resize(Bytes);
    s.back() = '\n';
    return s;
}

// A connected loopback TCP pair: First is conterm's end, Second the host's.
inline std::pair<int, int> TcpPair()
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(l);
        return {-1, -1};
    }
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(l);
        close(c);
        return {-1, -1};
    }
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    return {c, s};
}

}   // namespace ct
