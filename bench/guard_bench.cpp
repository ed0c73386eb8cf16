// hubd under a flood of its queue and under password guessing, in a test
// host. Not a test: run by hand (as root), prints the figures with the
// floors of the same run and their ratios.
//
//   guard_bench [GUESS-SECONDS]
//
// Floors: the time a queue request and a caller over TCP take to be served
// by an idle hubd (medians of 10). Floods (ipcflood, senders that stay and
// never read their replies): the time a caller and a request take while it
// lasts, and how long after its last request hubd serves both normally
// again (target: within 5 s). Guessing: one caller (one network address)
// sending wrong passwords, one connection at a time and eight at once,
// against the same caller's calls that hubd refuses without a password
// check (the rate a caller reaches without the guard).
#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../tests/common/wire_bytes.h"
#include "bench_stats.h"
#include "kit.h"
#include "vys_ipc.h"

namespace {

using vys_bench::Median;

using Clock = std::chrono::steady_clock;
constexpr int kPort = 7611;
const char kUnknownSys[] = "1086000000000000";   // 11013
const char kUserCheck[] = "1084000000000000";    // a failed user check

double Since(Clock::time_point T0) { return std::chrono::duration<double>(Clock::now() - T0).count(); }

// Seconds until a caller is answered (refused for its unknown system), or -1.
double CallerServed(const kit::HubdHost &H, int ReadMs = 5000)
{
    auto t0 = Clock::now();
    kit::ScAnswer a =
        kit::ScCall(H, kPort, {kit::ScWrite(vys_fixture::ScLevel1("NOWHERE", "alice", "YTR-b-1"))}, ReadMs);
    return a.hex == kUnknownSys ? Since(t0) : -1;
}

// Seconds until a queue request of another process is answered, or -1.
double RequestServed(const kit::HubdHost &H, int WaitMs = 5000)
{
    auto t0 = Clock::now();
    return H.IpcRaw({"-t", "39", "-w", std::to_string(WaitMs)}).type == IPC_SYSNAME_RESPONSE ? Since(t0) : -1;
}

// One caller at 127.0.0.9 sending Bytes over Conns connections at once, a
// new call as soon as one is answered, for Seconds; the answers that are
// Expect, per second. Runs inside the host.
double Rate(const std::string &Bytes, const char *Expect, int Conns, double Seconds)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::vector<pid_t> kids;
    for (int k = 0; k < Conns; ++k) {
        pid_t p = fork();
        if (p == 0) {
            close(fds[0]);
            auto t0 = Clock::now();
            long n = 0;
            while (Since(t0) < Seconds) {
                int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in from{}, to{};
                from.sin_family = to.sin_family = AF_INET;
                inet_pton(AF_INET, "127.0.0.9", &from.sin_addr);
                inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
                to.sin_port = htons(kPort);
                if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                    connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
                    write(s, Bytes.data(), Bytes.size()) != static_cast<ssize_t>(Bytes.size()))
                    _exit(1);
                std::string got;
                char buf[64];
                ssize_t r;
                while (got.size() < 8 && (r = read(s, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
                close(s);
                // Answers that came after the time are not counted.
                if (Since(t0) <= Seconds && vys_fixture::HexOf(got.substr(0, 8)) == Expect) ++n;
            }
            _exit(write(fds[1], &n, sizeof n) == sizeof n ? 0 : 1);
        }
        kids.push_back(p);
    }
    close(fds[1]);
    long total = 0, n;
    while (read(fds[0], &n, sizeof n) == sizeof n) total += n;
    close(fds[0]);
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    return static_cast<double>(total) / Seconds;
}

double RateInHost(const kit::HubdHost &H, const std::string &Bytes, const char *Expect, int Conns, double Seconds)
{
    std::string t = kit::CallText(
        H, [&] { return std::to_string(Rate(Bytes, Expect, Conns, Seconds)); },
        static_cast<int>(Seconds * 1000) + 60000);
    return t.empty() ? -1 : atof(t.c_str());
}

struct flood_case {
    const char *What;
    std::vector<std::string> Args;   // ipcflood's
};

} // namespace

int main(int argc, char **argv)
{
    const double guessSeconds = argc > 1 && atof(argv[1]) > 0 ? atof(argv[1]) : 20;
    if (getuid() != 0) {
        fprintf(stderr, "guard_bench: run as root (it starts a test host)\n");
        return 1;
    }
    if (std::string why = hostkit::Unusable(); !why.empty()) {
        fprintf(stderr, "no test hosts here: %s\n", why.c_str());
        return 1;
    }
    const std::string at = std::to_string(kPort);
    kit::HubdHost h = kit::HubdHost::Start(
        "guardbench", kit::HubdOptions("HUBSYS:S:\n"
                                       "LSTN:*:\n\t:tcp:1 1:\n\t:" + at + "/0.0.0.0:\n\t::\n",
                                       "vysguard"));
    if (!h.Ok() || h.AddUser("alice", "Bench-Pw-1", 1601) != 0 || !h.StartHubd({"-d", "3000", "-h", "3600"}) ||
        !h.WaitTcp("127.0.0.1", kPort)) {
        fprintf(stderr, "no hubd host: %s\n", h.Error().c_str());
        return 1;
    }

    std::vector<double> callers, requests;
    for (int i = 0; i < 10; ++i) {
        callers.push_back(CallerServed(h));
        requests.push_back(RequestServed(h));
    }
    const double callerFloor = Median(callers), requestFloor = Median(requests);
    printf("floors (idle hubd, medians of 10): a caller served in %.4f s, a queue request in %.4f s\n", callerFloor,
           requestFloor);

    const flood_case floods[] = {
        {"27000 requests in 5 s, four processes", {"-n", "27000", "-d", "5000", "-p", "4", "-e"}},
        {"as many as four processes send in 5 s", {"-n", "100000000", "-d", "5000", "-p", "4"}},
    };
    printf("\n%-40s %10s %10s %10s %10s %12s\n", "flood", "sent", "caller s", "ratio", "request s", "recovered s");
    for (const flood_case &c : floods) {
        std::vector<std::string> argv = {kit::Built("tests/tools/ipcflood")};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        argv.insert(argv.end(), {"-H", "60000"});
        std::string err;
        hostkit::Proc flood = h.Spawn(argv, {}, &err);
        if (!flood.Valid()) {
            fprintf(stderr, "ipcflood: %s\n", err.c_str());
            return 1;
        }
        kit::Pause(1500);
        const double caller = CallerServed(h, 10000);
        const double request = RequestServed(h, 15000);
        if (!flood.WaitOutput("sent=", 60000)) {
            fprintf(stderr, "the flood did not end: %s\n", flood.Out().c_str());
            return 1;
        }
        // Normal service again: a request and a caller, each within twice
        // its floor plus 50 ms, measured from the flood's end.
        auto end = Clock::now();
        double recovered = -1;
        while (Since(end) < 60) {
            double r = RequestServed(h, 500), a = r >= 0 ? CallerServed(h, 1000) : -1;
            if (r >= 0 && r < 2 * requestFloor + 0.05 && a >= 0 && a < 2 * callerFloor + 0.05) {
                recovered = Since(end);
                break;
            }
        }
        std::string out = flood.Out();
        size_t s = out.find("sent=");
        std::string sent = s == std::string::npos ? "?" : out.substr(s + 5, out.find(' ', s) - s - 5);
        printf("%-40s %10s %10.3f %10.1f %10.3f %12.3f%s\n", c.What, sent.c_str(), caller, caller / callerFloor,
               request, recovered, recovered >= 0 && recovered <= 5 ? "" : "  (target 5 s MISSED)");
        flood.Kill(SIGKILL);
        flood.Wait(5000);
    }
    const int lines = kit::Count(h.Events(), "\nHD>");
    printf("event lines written in all: %d\n", lines);

    // Guessing from one address; the floor first, then the guard's rate.
    const std::string guess = vys_fixture::ScLevel0(2, "", "alice,guess-1", "srv", "YTR-g");
    const std::string unchecked = vys_fixture::ScLevel1("NOWHERE", "alice,guess-1", "YTR-g");
    const double floor1 = RateInHost(h, unchecked, kUnknownSys, 1, guessSeconds / 4);
    const double floor8 = RateInHost(h, unchecked, kUnknownSys, 8, guessSeconds / 4);
    kit::Pause(2500);   // the floor's caller is the guesser: no refusal of its is pending
    const double one = RateInHost(h, guess, kUserCheck, 1, guessSeconds);
    kit::Pause(2500);
    const double eight = RateInHost(h, guess, kUserCheck, 8, guessSeconds);
    printf("\none caller, %.0f s: %-26s %12s %14s %10s\n", guessSeconds, "", "guesses/s", "floor calls/s", "ratio");
    printf("%-45s %12.3f %14.1f %10.5f\n", "one connection at a time", one, floor1, one / floor1);
    printf("%-45s %12.3f %14.1f %10.5f\n", "eight connections at once", eight, floor8, eight / floor8);
    printf("(the guard's bound: one refusal per 2 s, 0.5 guesses/s)\n");
    h.Finish();
    return 0;
}
