// Loopback TCP for tests: a listener on a free port, a bounded accept, whole
// reads and writes, one session message as it came.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vys_fixture {

using Bytes = std::vector<uint8_t>;

// Listens on Addr:*Port (0: any free port, written back to *Port).
inline int Listener(int *Port, const char *Addr = "127.0.0.1")
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(*Port));
    if (inet_pton(AF_INET, Addr, &a.sin_addr) != 1) {
        if (s >= 0) close(s);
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

} // namespace vys_fixture
