// Helpers of the TLI suites: plain TCP peers on loopback, the descriptor
// count, and bodies run in a forked child with settings of their own (the
// provider reads most settings once per process).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cstdio>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../unit/test_getaddr.h"
#include "vys_types.h"

namespace tlit {

inline int FdCount()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

inline uchar *U(const char *S) { return reinterpret_cast<uchar *>(const_cast<char *>(S)); }
inline uchar *U(std::string &S) { return reinterpret_cast<uchar *>(S.data()); }

inline std::string Addr(int Port) { return "127.0.0.1:" + std::to_string(Port); }

// A plain TCP listener on a free loopback port.
struct Peer {
    int lsn = -1;
    int port = 0;
    explicit Peer(int Backlog = 8)
    {
        lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (bind(lsn, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lsn, Backlog) != 0 ||
            getsockname(lsn, reinterpret_cast<sockaddr *>(&a), &l) != 0)
            ADD_FAILURE() << "listener: " << strerror(errno);
        port = ntohs(a.sin_port);
    }
    ~Peer()
    {
        if (lsn >= 0) close(lsn);
    }
    std::string Text() const { return Addr(port); }
    int Accept(int Ms = 10000)
    {
        pollfd p{lsn, POLLIN, 0};
        if (poll(&p, 1, Ms) != 1) return -1;
        return accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A plain TCP connect to a loopback port; -1 on failure.
inline int Dial(int Port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Resets a connection of ours.
inline void Reset(int Fd)
{
    linger lg = {1, 0};
    setsockopt(Fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(Fd);
}

inline bool ReadAll(int Fd, std::string *Out, size_t N, int Ms = 10000)
{
    Out->clear();
    char buf[4096];
    while (Out->size() < N) {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, Ms) != 1) return false;
        ssize_t n = read(Fd, buf, std::min(sizeof buf, N - Out->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        Out->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// What a peer reads until the end: the bytes, and how it ended (0 a clean
// end, else the errno, -1 a time-out).
inline std::pair<std::string, int> ReadToEnd(int Fd, int Ms = 10000)
{
    std::string s;
    char buf[4096];
    for (;;) {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, Ms) != 1) return {s, -1};
        ssize_t n = read(Fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {s, errno};
        if (n == 0) return {s, 0};
        s.append(buf, static_cast<size_t>(n));
    }
}

using Env = std::vector<std::pair<std::string, std::string>>;

// The body of a child of TLI_IN_CHILD: sets Env, runs Body and ends the
// process, with Body's failure text on standard error.
inline int ChildStderr = -1;   // the child's own standard error, for its failure text

inline void RunChild(const Env &Vars, const std::function<std::string()> &Body)
{
    for (const auto &[k, v] : Vars) setenv(k.c_str(), v.c_str(), 1);
    alarm(120);   // a child that hangs ends
    ChildStderr = dup(2);
    std::string why = Body();
    fflush(nullptr);
    if (!why.empty()) {
        why += "\n";
        (void)!write(ChildStderr, why.data(), why.size());
        _exit(1);
    }
    _exit(0);
}

// In a child: standard error goes to a file of its own from here on (no
// further descriptor stays open), and StderrText reads what it holds.
inline void StderrToFile()
{
    fflush(stderr);
    char t[] = "/tmp/tli-stderr-XXXXXX";
    int f = mkstemp(t);
    unlink(t);
    dup2(f, 2);
    close(f);
}
inline std::string StderrText()
{
    fflush(stderr);
    std::string s;
    char b[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(2, b, sizeof b, off)) > 0) {
        s.append(b, static_cast<size_t>(n));
        off += n;
    }
    return s;
}

// Runs Body in a fresh process (the test program executed again, as gtest
// does for its death tests in their "threadsafe" style): the provider reads
// most settings once per process, so each child reads them anew from Vars.
// A statement of its own (not the body of an if without braces).
#define TLI_IN_CHILD(Vars, Body)                                                                            \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                         \
    EXPECT_EXIT(::tlit::RunChild(Vars, Body), ::testing::ExitedWithCode(0), "")

// A failed check inside a child body: returns its text from the body.
#define TLI_CHECK(Cond)                                                                                     \
    do {                                                                                                    \
        if (!(Cond)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #Cond;            \
    } while (0)
#define TLI_CHECK_EQ(A, B)                                                                                  \
    do {                                                                                                    \
        auto a_ = (A);                                                                                      \
        auto b_ = (B);                                                                                      \
        if (!(a_ == b_))                                                                                    \
            return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #A " == " #B " (" +          \
                   ::testing::PrintToString(a_) + " vs " + ::testing::PrintToString(b_) + ")";             \
    } while (0)

} // namespace tlit
