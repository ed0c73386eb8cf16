// Raw TCP caller for hubd's listening endpoints: writes bytes as given,
// pauses, and reads what comes back.
//
//   scraw [-a ADDR] [-b FROM] -p PORT STEP...
//   scraw [-a ADDR] [-b FROM] -p PORT -c COUNT [-H MS]
//
//   -b    the caller's own address (bound before the connect)
//   STEP  w:HEX   write these bytes (one write)
//         f:N     write N filler bytes (one write)
//         p:MS    pause
//         r:MS    read until the peer closes, resets, or MS pass
//         s       shut the writing side
//   -c    flood: open COUNT connections, print "opened N", hold them for
//         MS milliseconds (default 60000, or until killed), then close them
//
// Prints "connected", then per read step one line
//   read hex=<bytes> end=eof|reset|timeout
// and for a write step that could not write everything
//   write end=reset|pipe|error
// Exit status: 0, 1 bad arguments, 2 the connect failed.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void PauseMs(long Ms)
{
    timespec ts = {Ms / 1000, (Ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int Connect(const char *Addr, int Port, const char *From)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (From != nullptr) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        if (inet_pton(AF_INET, From, &me.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(Port));
    if (inet_pton(AF_INET, Addr, &sa.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Hex(const char *Text, std::vector<unsigned char> *Out)
{
    size_t n = strlen(Text);
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        unsigned v = 0;
        if (sscanf(Text + i, "%2x", &v) != 1) return false;
        Out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

void ReadStep(int Fd, long Ms)
{
    std::string hex;
    const char *end = "timeout";
    long deadline = NowMs() + Ms;
    for (;;) {
        long left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p = {Fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        unsigned char buf[4096];
        ssize_t got = recv(Fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) {
            end = "eof";
            break;
        }
        if (got < 0) {
            end = "reset";
            break;
        }
        char two[3];
        for (ssize_t i = 0; i < got; ++i) {
            snprintf(two, sizeof two, "%02x", buf[i]);
            hex += two;
        }
    }
    printf("read hex=%s end=%s\n", hex.c_str(), end);
    fflush(stdout);
}

int Usage()
{
    fprintf(stderr, "usage: scraw [-a ADDR] [-b FROM] -p PORT STEP... | -c COUNT [-H MS]\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const char *addr = "127.0.0.1", *from = nullptr;
    int port = -1, count = 0;
    long hold = 60000;
    int opt;
    while ((opt = getopt(argc, argv, "+a:b:p:c:H:")) != -1) {
        switch (opt) {
        case 'a': addr = optarg; break;
        case 'b': from = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'c': count = atoi(optarg); break;
        case 'H': hold = atol(optarg); break;
        default: return Usage();
        }
    }
    if (port <= 0) return Usage();
    if (count > 0) {
        std::vector<int> fds;
        for (int i = 0; i < count && i < 10000; ++i) {
            int fd = Connect(addr, port, from);
            if (fd < 0) break;
            fds.push_back(fd);
        }
        printf("opened %zu\n", fds.size());
        fflush(stdout);
        PauseMs(hold);
        for (int fd : fds) close(fd);
        return 0;
    }
    int fd = Connect(addr, port, from);
    if (fd < 0) {
        fprintf(stderr, "connect failed: %s\n", strerror(errno));
        return 2;
    }
    printf("connected\n");
    fflush(stdout);
    for (int i = optind; i < argc; ++i) {
        const char *s = argv[i];
        if (strncmp(s, "w:", 2) == 0 || strncmp(s, "f:", 2) == 0) {
            std::vector<unsigned char> bytes;
            if (s[0] == 'f') {
                long n = atol(s + 2);
                if (n <= 0 || n > 64L * 1024 * 1024) return Usage();
                bytes.assign(static_cast<size_t>(n), 'f');
            } else if (!Hex(s + 2, &bytes)) {
                return Usage();
            }
            size_t off = 0;
            while (off < bytes.size()) {
                ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    printf("write end=%s\n", n < 0 && errno == ECONNRESET ? "reset" : n < 0 && errno == EPIPE ? "pipe" : "error");
                    fflush(stdout);
                    break;
                }
                off += static_cast<size_t>(n);
            }
        } else if (strncmp(s, "p:", 2) == 0) {
            PauseMs(atol(s + 2));
        } else if (strncmp(s, "r:", 2) == 0) {
            ReadStep(fd, atol(s + 2));
        } else if (strcmp(s, "s") == 0) {
            shutdown(fd, SHUT_WR);
        } else {
            return Usage();
        }
    }
    close(fd);
    return 0;
}
