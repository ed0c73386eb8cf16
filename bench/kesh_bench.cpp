// The remote command's throughput over loopback on one test host: bytes
// through kesh to cat on the same host (hubd starts keshserver) and back,
// against the floor of the same bytes through plain TCP to a server that
// forks cat on the connection. Not a test: run by hand, prints both rates
// and their ratio (rounds in turns, medians).
//   kesh_bench [MIB] [ROUNDS]
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_stats.h"
#include "kit.h"

namespace {

using vys_bench::Median;

using Clock = std::chrono::steady_clock;
constexpr int kPort = 7341, kFloorPort = 7342;

// Writes Total pattern bytes to Out and reads them back from In, checking
// them; seconds taken, or -1 when the bytes did not come back whole.
double Stream(int Out, int In, long long Total)
{
    static char chunk[65536];
    for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    auto t0 = Clock::now();
    pid_t writer = fork();
    if (writer == 0) {
        close(In);
        for (long long done = 0; done < Total;) {
            const size_t off = static_cast<size_t>(done % static_cast<long long>(sizeof chunk));
            const size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(sizeof chunk - off), Total - done));
            ssize_t w = write(Out, chunk + off, n);
            if (w <= 0) _exit(1);
            done += w;
        }
        shutdown(Out, SHUT_WR);
        close(Out);
        _exit(0);
    }
    close(Out);
    long long got = 0;
    bool same = true;
    static char buf[65536];
    for (;;) {
        ssize_t n = read(In, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && same; i += 4093) same = buf[i] == chunk[static_cast<size_t>(got + i) % sizeof chunk];
        got += n;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    int st = 0;
    waitpid(writer, &st, 0);
    return got == Total && same ? s : -1;
}

// Seconds of Total bytes through kesh to cat and back.
double ThroughKesh(long long Total)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    pid_t k = fork();
    if (k == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl("/usr/VYS/bin/kesh", "kesh", "SELF", "-l", "tuser,secret", "cat", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    double s = Stream(in[1], out[0], Total);
    close(out[0]);
    int st = 0;
    waitpid(k, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

// Seconds of Total bytes through TCP to a forked cat and back.
double ThroughTcp(long long Total)
{
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kFloorPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 4) != 0) return -1;
    pid_t server = fork();
    if (server == 0) {
        int c = accept4(ls, nullptr, nullptr, 0);
        if (c < 0) _exit(1);
        dup2(c, 0);
        dup2(c, 1);
        close(c);
        execl("/bin/cat", "cat", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ls);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
    int d = dup(s);
    double secs = Stream(s, d, Total);
    close(d);
    int st = 0;
    waitpid(server, &st, 0);
    return secs;
}

} // namespace

int main(int argc, char **argv)
{
    const long long mib = argc > 1 ? atoll(argv[1]) : 256;
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    const long long total = mib << 20;
    if (std::string why = hostkit::Unusable(); !why.empty()) {
        fprintf(stderr, "no test hosts here: %s\n", why.c_str());
        return 1;
    }
    const std::string at = std::to_string(kPort) + "/127.0.0.1";
    kit::HubdHost h = kit::HubdHost::Start("keshbench", kit::HubdOptions("HOSTB:S:\n"
                                                                          "LSTN:*:\n\t:tcp:1 1:\n\t:" + at + ":\n\t::\n"
                                                                          "SELF:D:\n\t:tcp:1 1:\n\t:" + at + ":\n\t::\n",
                                                                          "hubdtest"));
    if (!h.Ok() || h.AddUser("tuser", "secret", 2001) != 0 || !h.StartHubd() || !h.WaitTcp("127.0.0.1", kPort)) {
        fprintf(stderr, "no hubd host: %s\n", h.Error().c_str());
        return 1;
    }
    std::vector<double> kesh, tcp;
    for (int r = 0; r < rounds; ++r) {
        for (int which = 0; which < 2; ++which) {
            int fds[2];
            if (pipe(fds) != 0) return 1;
            int rc = h.Call([&] {
                close(fds[0]);
                signal(SIGPIPE, SIG_IGN);
                double s = which == 0 ? ThroughKesh(total) : ThroughTcp(total);
                return write(fds[1], &s, sizeof s) == sizeof s ? 0 : 1;
            }, 600000);
            close(fds[1]);
            double s = -1;
            if (rc != 0 || read(fds[0], &s, sizeof s) != sizeof s) s = -1;
            close(fds[0]);
            if (s <= 0) {
                fprintf(stderr, "round %d: %s failed\n", r, which == 0 ? "kesh" : "tcp");
                return 1;
            }
            (which == 0 ? kesh : tcp).push_back(static_cast<double>(total) / s / 1e6);
        }
    }
    const double k = Median(kesh), t = Median(tcp);
    printf("%lld MiB to cat and back, %d rounds (medians)\n", mib, rounds);
    printf("through kesh:        %8.1f MB/s\n", k);
    printf("plain TCP floor:     %8.1f MB/s\n", t);
    printf("ratio kesh / floor:  %8.3f (target 0.3)\n", k / t);
    return 0;
}
