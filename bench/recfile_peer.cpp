// The two ends of the record-file transfer benchmark, run inside its test hosts:
//   recfile_peer serve PORT PATH
//       the floor's trivial server on B: per connection, 'W' + 8-byte length +
//       bytes are written to PATH (answered with one byte once the file is
//       closed), 'R' reads PATH whole and sends its 8-byte length and bytes.
//   recfile_peer run SYSTEM USER PASSWORD FILE ADDR PORT SIZE ROUNDS
//       on A: writes a SIZE-byte item to the record file FILE through iox and
//       FILEHOST on SYSTEM and reads it back, and the same bytes through the
//       server at ADDR:PORT, alternating, ROUNDS times; every read is compared
//       byte for byte. Prints one line per round:
//       "round N fh-write S fh-read S tcp-write S tcp-read S" (seconds).
// A failure prints "FAIL <what>" and exits 1.
#include "iox.h"
#include "vys_codes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int Fail(const std::string &What)
{
    printf("FAIL %s\n", What.c_str());
    return 1;
}

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Moves all N bytes with Call (a read or a write of the descriptor), going
// on after calls that moved fewer.
template <typename F> bool Whole(F Call, char *P, size_t N)
{
    while (N > 0) {
        ssize_t n = Call(P, N);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        P += n;
        N -= static_cast<size_t>(n);
    }
    return true;
}
bool WriteAll(int Fd, const char *P, size_t N)
{
    return Whole([Fd](char *B, size_t K) { return write(Fd, B, K); }, const_cast<char *>(P), N);
}
bool ReadAll(int Fd, char *P, size_t N)
{
    return Whole([Fd](char *B, size_t K) { return read(Fd, B, K); }, P, N);
}

void PutLen(char *B, uint64_t N)
{
    for (int i = 7; i >= 0; i--, N >>= 8) B[i] = static_cast<char>(N & 0xff);
}
uint64_t GetLen(const char *B)
{
    uint64_t n = 0;
    for (int i = 0; i < 8; i++) n = n << 8 | static_cast<uint8_t>(B[i]);
    return n;
}

void NoDelay(int Fd)
{
    int one = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One connection of the floor's server.
void ServeOne(int Fd, const char *Path)
{
    static char buf[1 << 16];
    char cmd;
    while (ReadAll(Fd, &cmd, 1)) {
        if (cmd == 'W') {
            char l[8];
            if (!ReadAll(Fd, l, 8)) return;
            uint64_t left = GetLen(l);
            int f = open(Path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (f < 0) return;
            while (left > 0) {
                ssize_t n = recv(Fd, buf, left < sizeof buf ? left : sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || !WriteAll(f, buf, static_cast<size_t>(n))) {
                    close(f);
                    return;
                }
                left -= static_cast<uint64_t>(n);
            }
            if (close(f) != 0 || !WriteAll(Fd, "k", 1)) return;
        } else if (cmd == 'R') {
            int f = open(Path, O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (f < 0 || fstat(f, &st) != 0) return;
            size_t n = static_cast<size_t>(st.st_size);
            char *data = static_cast<char *>(malloc(n ? n : 1));
            size_t got = 0;
            while (data != nullptr && got < n) {
                ssize_t r = read(f, data + got, n - got);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            close(f);
            char l[8];
            PutLen(l, got);
            bool ok = data != nullptr && WriteAll(Fd, l, 8) && WriteAll(Fd, data, got);
            free(data);
            if (!ok) return;
        } else {
            return;
        }
    }
}

int Serve(int Port, const char *Path)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 8) != 0)
        return Fail("listen");
    for (;;) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return Fail("accept");
        }
        NoDelay(c);
        ServeOne(c, Path);
        close(c);
    }
}

int Run(char **Argv)
{
    const char *system = Argv[0], *user = Argv[1], *password = Argv[2], *file = Argv[3], *addr = Argv[4];
    const int port = atoi(Argv[5]);
    const size_t size = strtoul(Argv[6], nullptr, 10);
    const int rounds = atoi(Argv[7]);
    if (size == 0 || size > (1u << 30) || rounds <= 0) return Fail("arguments");

    // Every byte value, marks and newlines among them.
    std::vector<char> out(size), in(size + 1);
    uint32_t x = 12345;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 23);
    }

    int rc = RfcStartUp();
    if (rc == 0) rc = RfcConnect(system, user, password, "", "");
    if (rc != 0) return Fail(std::string("connect ") + std::to_string(rc) + " " + RgcErrMsg(rc));
    rc = RfcCreateFile('*', 0, file, nullptr);
    long ref = 0;
    if (rc != 0 && rc != RFC_EEXISTS) return Fail("create " + std::to_string(rc));
    if ((rc = RfcOpenFile(file, &ref)) != 0) return Fail("open " + std::to_string(rc));

    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (t < 0 || inet_pton(AF_INET, addr, &a.sin_addr) != 1 || connect(t, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return Fail("floor connect");
    NoDelay(t);

    for (int r = 0; r < rounds; r++) {
        double fw = 0, fr = 0, tw = 0, tr = 0;
        // Each kind goes first in every other round.
        for (int k = 0; k < 2; k++) {
            bool fh = (k == 0) == (r % 2 == 0);
            memset(in.data(), 0, in.size());   // the reads fill pages already there, on both sides
            if (fh) {
                RfcSetHeader(2);   // a binary item: stored and read back as it is
                double t0 = Now();
                if ((rc = RfcWriteUnlock(ref, "ITEM", 4, out.data(), static_cast<int>(size))) != 0)
                    return Fail("write " + std::to_string(rc));
                double t1 = Now();
                int len = -1;
                if ((rc = RfcRead(ref, "ITEM", 4, in.data(), static_cast<int>(in.size()), &len)) != 0)
                    return Fail("read " + std::to_string(rc));
                double t2 = Now();
                if (static_cast<size_t>(len) != size || memcmp(in.data(), out.data(), size) != 0)
                    return Fail("item read back differs");
                fw = t1 - t0;
                fr = t2 - t1;
            } else {
                char h[9] = {'W'};
                PutLen(h + 1, size);
                char ack;
                double t0 = Now();
                if (!WriteAll(t, h, 9) || !WriteAll(t, out.data(), size) || !ReadAll(t, &ack, 1))
                    return Fail("floor write");
                double t1 = Now();
                char l[8];
                if (!WriteAll(t, "R", 1) || !ReadAll(t, l, 8) || GetLen(l) != size || !ReadAll(t, in.data(), size))
                    return Fail("floor read");
                double t2 = Now();
                if (memcmp(in.data(), out.data(), size) != 0) return Fail("floor read back differs");
                tw = t1 - t0;
                tr = t2 - t1;
            }
        }
        printf("round %d fh-write %.6f fh-read %.6f tcp-write %.6f tcp-read %.6f\n", r, fw, fr, tw, tr);
        fflush(stdout);
    }
    close(t);
    RfcClose(ref);
    RfcDisconnect();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);   // a peer gone is a failed write
    if (argc == 4 && strcmp(argv[1], "serve") == 0) return Serve(atoi(argv[2]), argv[3]);
    if (argc == 10 && strcmp(argv[1], "run") == 0) return Run(argv + 2);
    fprintf(stderr, "usage: recfile_peer serve PORT PATH\n"
                    "       recfile_peer run SYSTEM USER PASSWORD FILE ADDR PORT SIZE ROUNDS\n");
    return 2;
}
