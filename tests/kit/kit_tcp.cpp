// Tiny TCP peer for test hosts.
//   kit_tcp listen ADDR PORT          accepts one connection, answers one line
//   kit_tcp connect ADDR PORT TEXT    sends TEXT, prints the answer
// Every wait is bounded; exit 0 on success, 1 on failure.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "vys_fd.h"

namespace {

// Carries out one exchange of a line and its echo, as either end of a TCP connection. main checks
// the arguments and hands the parsed address to Listen or Connect, whose result becomes the exit
// status. Both ends use SendAll and ReadLine, and ReadLine polls through WaitFd before it reads.
// This limit applies to one poll, so it starts afresh for the next byte of a line.
constexpr int kWaitMs = 30000;

bool ParseAddr(const char *addr, const char *port, sockaddr_in *sa)
{
    char *end = nullptr;
    long p = strtol(port, &end, 10);
    // Refuses an empty string (end stays at port), trailing text as in "70x", and numbers outside
    // 1 to 65535.
    if (end == port || *end != '\0' || p <= 0 || p > 65535) return false;
    *sa = {};
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(p));
    return inet_pton(AF_INET, addr, &sa->sin_addr) == 1;
}

bool WaitFd(int fd, short ev, int ms)
{
    pollfd pf = {fd, ev, 0};
    for (int i = 0; i < 1000; ++i) {
        int r = poll(&pf, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        // An error or hang-up also makes poll return 1; the read or accept that follows then
        // reports it.
        return r == 1;
    }
    return false;
}

// Reads one line (without the newline), at most 512 bytes.
bool ReadLine(int fd, std::string *line)
{
    line->clear();
    // Reading single bytes leaves whatever follows the newline in the socket.
    for (int i = 0; i < 512; ++i) {
        if (!WaitFd(fd, POLLIN, kWaitMs)) return false;
        char c;
        ssize_t n = read(fd, &c, 1);
        // An interrupted read took no byte, so it must not use up one of the 512.
        if (n < 0 && errno == EINTR) { --i; continue; }
        // A last line without a newline still counts: "abc" and then a close gives "abc".
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        line->push_back(c);
    }
    return true;
}

bool SendAll(int fd, const std::string &s)
{
    size_t off = 0;
    for (int i = 0; i < 10000 && off < s.size(); ++i) {
        // send may take only part of the data, so off moves on by what went out. MSG_NOSIGNAL
        // turns a vanished peer into an error instead of a SIGPIPE that would end the program.
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return off == s.size();
}

int Listen(const sockaddr_in &sa)
{
    unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    // SO_REUSEADDR has to be set before bind to have an effect on it.
    if (!s || setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(s.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 || listen(s.get(), 4) != 0) {
        perror("kit_tcp: listen");
        return 1;
    }
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
    printf("listening %s %d\n", host, ntohs(sa.sin_port));
    // Output to a pipe is buffered, and a test waits for this line before it starts the other end.
    fflush(stdout);
    if (!WaitFd(s.get(), POLLIN, kWaitMs)) {
        fprintf(stderr, "kit_tcp: nobody connected\n");
        return 1;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    unique_fd c(accept4(s.get(), reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC));
    std::string line;
    if (!c || !ReadLine(c.get(), &line)) {
        perror("kit_tcp: accept/read");
        return 1;
    }
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    printf("got \"%s\" from %s\n", line.c_str(), host);
    fflush(stdout);
    return SendAll(c.get(), "echo " + line + "\n") ? 0 : 1;
}

int Connect(const sockaddr_in &sa, const char *text)
{
    // The listener may not be up yet: retry refusals for a bounded time.
    timespec pause = {0, 10 * 1000000L};
    for (int attempt = 0; attempt < 500; ++attempt) {
        // A socket whose connect failed is not reused; each attempt opens a new one.
        unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s) break;
        if (connect(s.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
            if (errno == ECONNREFUSED || errno == EINTR) {
                // 500 attempts with 10 ms between them give the listener about 5 seconds.
                nanosleep(&pause, nullptr);
                continue;
            }
            break;
        }
        std::string reply;
        if (!SendAll(s.get(), std::string(text) + "\n") || !ReadLine(s.get(), &reply)) break;
        printf("%s\n", reply.c_str());
        return 0;
    }
    perror("kit_tcp: connect");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    sockaddr_in sa;
    // ParseAddr fills sa only when it succeeds, so a bad address or port falls through to the
    // usage text and status 2.
    if (argc == 4 && strcmp(argv[1], "listen") == 0 && ParseAddr(argv[2], argv[3], &sa)) return Listen(sa);
    if (argc == 5 && strcmp(argv[1], "connect") == 0 && ParseAddr(argv[2], argv[3], &sa)) return Connect(sa, argv[4]);
    fprintf(stderr, "usage: kit_tcp listen ADDR PORT | kit_tcp connect ADDR PORT TEXT\n");
    return 2;
}
