// Remote login speed between two test hosts joined by a link: conterm on a
// pseudo-terminal that this program drives in host A, through A's and B's
// hubd and termhost on B (the installed output delay), against floors
// measured in the same run over the same link:
//   output  `cat` of a 20 MB file on the remote shell: bytes per second
//           reaching conterm's terminal; floor: the same bytes from `cat` on
//           a pseudo-terminal in B through a plain TCP relay into a
//           pseudo-terminal in A
//   echo    one key typed to its echo on the screen, median and 99th
//           percentile over 500 keys; floor: a pseudo-terminal's echo in B
//           plus one TCP round trip
//   paste   100,000 bytes pasted into `cat >file` on the remote shell:
//           compared byte for byte, and the time they took
// Run as root from the build tree: bench/login_bench. Inside host B it runs
// itself as "login_bench floor-out PORT FILE" and "login_bench floor-echo PORT".
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "ct_pty.h"
#include "kit.h"
#include "loopback.h"

namespace {

const char kNet[] = "10.77.16";
const char kAddrB[] = "10.77.16.2";
const int kVysPort = 7316, kOutPort = 7401, kEchoPort = 7402;
const char kUser[] = "buser";
const char kPassword[] = "B3nch-login";
const char kBig[] = "/tmp/big";
const size_t kBigBytes = 20000000, kLine = 80;   // lines of 79 characters and a line feed
const int kKeys = 500, kWarm = 20;
const size_t kPaste = 100000;

double NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int Fail(const std::string &Why)
{
    fprintf(stderr, "login_bench: %s\n", Why.c_str());
    return 1;
}

// All N bytes to a terminal or a socket (SIGPIPE is ignored: a closed peer is a failure).
bool WriteAll(int Fd, const char *P, size_t N)
{
    while (N > 0) {
        ssize_t w = write(Fd, P, N);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        P += w;
        N -= static_cast<size_t>(w);
    }
    return true;
}

void NoDelay(int Fd)
{
    int one = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The modes termhost gives the login's terminal.
void LoginModes(int Slave)
{
    termios t;
    if (tcgetattr(Slave, &t) != 0) return;
    t.c_iflag = ISTRIP | ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOK;
    tcsetattr(Slave, TCSANOW, &t);
}

// ---- Floor servers, inside host B -------------------------------------------------

// Serves each connection to Port with a pseudo-terminal in the login's
// modes: Session(connection, master, slave) closes all three.
int Serve(int Port, void (*Session)(int, int, int))
{
    int l = vys_fixture::Listener(&Port, "0.0.0.0");
    if (l < 0) return Fail("listen");
    printf("listening\n");
    fflush(stdout);
    for (;;) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        NoDelay(c);
        int m = -1, s = -1;
        if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return Fail("openpty");
        LoginModes(s);
        Session(c, m, s);
    }
}

const char *OutFile;   // what FloorOut's sessions cat

// The output of `cat OutFile` on the terminal goes to the connection.
void FloorOut(int C, int M, int S)
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(S, TIOCSCTTY, 0);
        dup2(S, 0);
        dup2(S, 1);
        dup2(S, 2);
        execl("/bin/cat", "cat", OutFile, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(S);
    static char buf[65536];
    for (;;) {
        ssize_t n = read(M, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !WriteAll(C, buf, static_cast<size_t>(n))) break;
    }
    close(M);
    close(C);
    int st;
    waitpid(pid, &st, 0);
}

// Each byte from the connection is typed into the terminal, and its echo goes back.
void FloorEcho(int C, int M, int S)
{
    char k, e;
    while (recv(C, &k, 1, 0) == 1) {
        if (write(M, &k, 1) != 1 || read(M, &e, 1) != 1 || !WriteAll(C, &e, 1)) break;
    }
    close(M);
    close(S);
    close(C);
}

// ---- Measurements, inside host A ----------------------------------------------------

int Connect(const char *Addr, int Port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, Addr, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    NoDelay(fd);
    return fd;
}

// Reads Fd until Marker has been read; counts the bytes. false after Ms.
bool Drain(int Fd, const std::string &Marker, size_t *Bytes, int Ms)
{
    static char buf[65536];
    std::string tail;
    double end = NowUs() + Ms * 1e3;
    while (NowUs() < end) {
        pollfd p = {Fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(Fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        *Bytes += static_cast<size_t>(n);
        tail.append(buf, static_cast<size_t>(n));
        if (tail.find(Marker) != std::string::npos) return true;
        if (tail.size() > Marker.size()) tail.erase(0, tail.size() - Marker.size());
    }
    return false;
}

// Writes Text into the terminal's master as a paste, reading the screen meanwhile.
bool Paste(int Fd, const std::string &Text, int Ms)
{
    static char buf[65536];
    size_t done = 0;
    double end = NowUs() + Ms * 1e3;
    while (done < Text.size() && NowUs() < end) {
        pollfd p = {Fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (p.revents & POLLIN) (void)!read(Fd, buf, sizeof buf);
        if (p.revents & POLLOUT) {
            ssize_t w = write(Fd, Text.data() + done, std::min<size_t>(4096, Text.size() - done));
            if (w > 0) done += static_cast<size_t>(w);
        }
    }
    return done == Text.size();
}

enum { ROUNDS = 3 };   // output runs of each, taken in turns; the median counts

struct Figures {
    std::vector<double> OutFloor, OutConterm;            // bytes per second
    std::vector<double> EchoFloor, EchoRelay, EchoConterm;   // microseconds
    double PasteSecs = 0;
    std::string Why;   // empty when every step worked
};

// The floor of the output: the relay's bytes written into a pseudo-terminal,
// read from its master here. Bytes per second, 0 on failure.
double OutputFloor(size_t Expect)
{
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return 0;
    termios t;
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    double t0 = NowUs();
    int c = Connect(kAddrB, kOutPort);
    if (c < 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        static char buf[65536];
        for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !WriteAll(s, buf, static_cast<size_t>(n))) _exit(0);
        }
    }
    close(c);
    close(s);
    static char buf[65536];
    size_t got = 0;
    while (got < Expect) {
        ssize_t n = read(m, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    double secs = (NowUs() - t0) / 1e6;
    close(m);
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    return got == Expect ? Expect / secs : 0;
}

std::vector<double> EchoFloor()
{
    std::vector<double> us;
    int c = Connect(kAddrB, kEchoPort);
    if (c < 0) return us;
    for (int i = 0; i < kKeys + kWarm; i++) {
        char k = static_cast<char>('a' + i % 26), e = 0;
        double t0 = NowUs();
        if (!WriteAll(c, &k, 1) || recv(c, &e, 1, MSG_WAITALL) != 1 || e != k) {
            us.clear();
            break;
        }
        if (i >= kWarm) us.push_back(NowUs() - t0);
    }
    close(c);
    return us;
}

// Keys typed into a terminal's master, each timed to its echo there.
bool EchoKeys(int Master, std::vector<double> *Us)
{
    for (int i = 0; i < kKeys + kWarm; i++) {
        char k = static_cast<char>('a' + i % 26);
        double t0 = NowUs();
        if (write(Master, &k, 1) != 1) return false;
        size_t n = 0;
        if (!Drain(Master, std::string(1, k), &n, 10000)) return false;
        if (i >= kWarm) Us->push_back(NowUs() - t0);
    }
    return true;
}

// The same path as conterm's with plain programs: a terminal here, a relay
// of its keys over TCP, the echo of the terminal in B, back into this one.
std::vector<double> EchoRelayFloor()
{
    std::vector<double> us;
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return us;
    termios t;
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    int c = Connect(kAddrB, kEchoPort);
    if (c < 0) return us;
    pid_t pid = fork();
    if (pid == 0) {
        char buf[256];
        for (;;) {
            pollfd p[2] = {{s, POLLIN, 0}, {c, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[0].revents) {
                ssize_t n = read(s, buf, sizeof buf);
                if (n <= 0 || !WriteAll(c, buf, static_cast<size_t>(n))) _exit(0);
            }
            if (p[1].revents) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0 || !WriteAll(s, buf, static_cast<size_t>(n))) _exit(0);
            }
        }
    }
    close(c);
    close(s);
    if (!EchoKeys(m, &us)) us.clear();
    close(m);
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    return us;
}

Figures Measure(const std::string &PasteText)
{
    Figures f;
    size_t expect = kBigBytes + kBigBytes / kLine;   // a carriage return before each line feed
    f.EchoFloor = EchoFloor();
    f.EchoRelay = EchoRelayFloor();
    if (f.EchoFloor.empty() || f.EchoRelay.empty()) f.Why = "echo floor failed";

    mkdir("/tmp/bench-ct", 0755);
    ct::Term t("/tmp/bench-ct");
    auto fail = [&](const std::string &Why) {
        f.Why = Why + "; screen ends: " + t.Screen.substr(t.Screen.size() > 2000 ? t.Screen.size() - 2000 : 0);
        return f;
    };
    if (std::string why = ct::InstalledLogin(t, "HOSTB", kUser, kPassword); !why.empty()) return fail(why);
    if (!t.After("$ ", "PS1='ct''$ '\r", 30000)) return fail("no shell");
    if (!t.After("ct$ ", "")) return fail("no prompt");

    // Output, in turns with its floor.
    std::string cmd = std::string("cat ") + kBig + "; echo bench-$((40+2))\r";
    size_t bytes = 0;
    for (int round = 0; round < ROUNDS; round++) {
        double floor = OutputFloor(expect);
        if (floor == 0) return fail("output floor failed");
        f.OutFloor.push_back(floor);
        bytes = 0;
        double t0 = NowUs();
        t.Type(cmd);
        if (!Drain(t.Master, "bench-42\r\nct$ ", &bytes, 600000)) return fail("no end of the output");
        f.OutConterm.push_back(kBigBytes / ((NowUs() - t0) / 1e6));
        if (bytes < expect) return fail("output short: " + std::to_string(bytes) + " bytes");
    }
    t.Mark = t.Screen.size();

    // Echo: the remote terminal echoes while `cat` reads.
    t.Type("cat > /dev/null\r");
    if (!t.After("cat > /dev/null\r\n", "")) return fail("cat not started");
    if (!EchoKeys(t.Master, &f.EchoConterm)) return fail("no echo");
    t.Mark = t.Screen.size();
    t.Type("\r\x04");
    if (!t.After("ct$ ", "")) return fail("no prompt after the echo");

    // Paste.
    t.Type("cat > /tmp/pasted\r");
    if (!t.After("cat > /tmp/pasted\r\n", "")) return fail("cat for the paste not started");
    double t0 = NowUs();
    if (!Paste(t.Master, PasteText, 600000)) return fail("paste not written");
    t.Type("\x04");
    bytes = 0;
    if (!Drain(t.Master, "ct$ ", &bytes, 600000)) return fail("no prompt after the paste");
    f.PasteSecs = (NowUs() - t0) / 1e6;
    t.Mark = t.Screen.size();
    t.Type("exit\r");
    if (t.Wait(20000) != 5) return fail("conterm did not end with 5");
    return f;
}

double Percentile(std::vector<double> V, double P)
{
    std::sort(V.begin(), V.end());
    if (P <= 0) return V[0];
    size_t i = static_cast<size_t>(std::ceil(P * V.size())) - 1;
    return V[std::min(i, V.size() - 1)];
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && strcmp(argv[1], "floor-out") == 0) {
        OutFile = argv[3];
        return Serve(atoi(argv[2]), FloorOut);
    }
    if (argc == 3 && strcmp(argv[1], "floor-echo") == 0) return Serve(atoi(argv[2]), FloorEcho);
    if (argc != 1) return Fail("usage: login_bench (as root, from the build tree)");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (std::string why = hostkit::Unusable(); !why.empty()) return Fail(why);
    kit::HostPair pair;
    kit::PairOptions o(kNet, kVysPort);
    o.pam = "vys-bench";
    if (auto r = pair.Start(o); !r) return Fail(r.message());
    kit::HubdHost &a = pair.a, &b = pair.b;
    if (b.AddUser(kUser, kPassword, 2021) != 0 || b.WriteFile("/var/log/wtmp", "", 0664) != 0) return Fail("user");
    if (auto r = pair.StartHubds(); !r) return Fail(r.message());
    std::string line(kLine - 1, 'x');
    for (size_t i = 0; i < line.size(); i++) line[i] = static_cast<char>('0' + i % 75);
    hostkit::RunResult mk = b.Run({"sh", "-c", "yes '" + line + "' | head -c " + std::to_string(kBigBytes) + " > " + kBig});
    if (!mk.Ok()) return Fail("big file: " + mk.Describe());

    std::string self = std::string(VYS_BINARY_DIR) + "/bench/login_bench", err;
    hostkit::Proc out = b.Spawn({self, "floor-out", std::to_string(kOutPort), kBig}, {}, &err);
    hostkit::Proc echo = b.Spawn({self, "floor-echo", std::to_string(kEchoPort)}, {}, &err);
    if (!out.WaitOutput("listening", 10000) || !echo.WaitOutput("listening", 10000))
        return Fail("floor servers: " + err + out.Err() + echo.Err());

    std::string text = ct::PasteText(kPaste);
    Figures f;
    int rc = a.Call(
        [&]() -> int {
            Figures g = Measure(text);
            // The figures go back through a file of host A.
            FILE *fp = fopen("/tmp/bench-figures", "we");
            if (fp == nullptr) return 1;
            fprintf(fp, "%.6f\n", g.PasteSecs);
            for (double v : g.OutFloor) fprintf(fp, "o %.3f\n", v);
            for (double v : g.OutConterm) fprintf(fp, "p %.3f\n", v);
            for (double v : g.EchoFloor) fprintf(fp, "f %.3f\n", v);
            for (double v : g.EchoRelay) fprintf(fp, "r %.3f\n", v);
            for (double v : g.EchoConterm) fprintf(fp, "c %.3f\n", v);
            fprintf(fp, "why %s\n", g.Why.c_str());
            fclose(fp);
            return 0;
        },
        1800000);
    if (rc != 0) return Fail("the measurement in host A did not finish");
    {
        std::string all = a.ReadFile("/tmp/bench-figures");
        if (sscanf(all.c_str(), "%lf", &f.PasteSecs) != 1) return Fail("no figures");
        size_t at = all.find('\n');
        while (at != std::string::npos && at + 1 < all.size()) {
            const char *p = all.c_str() + at + 1;
            double v;
            if (strncmp(p, "why ", 4) == 0) {
                f.Why = all.substr(at + 5, all.find('\n', at + 1) - at - 5);
                break;
            }
            std::vector<double> *to = p[0] == 'f'   ? &f.EchoFloor
                                      : p[0] == 'r' ? &f.EchoRelay
                                      : p[0] == 'o' ? &f.OutFloor
                                      : p[0] == 'p' ? &f.OutConterm
                                                    : &f.EchoConterm;
            if (sscanf(p + 2, "%lf", &v) == 1) to->push_back(v);
            at = all.find('\n', at + 1);
        }
    }
    if (!f.Why.empty()) return Fail(f.Why);
    bool whole = b.ReadFile("/tmp/pasted") == text;

    bool ok = false;
    std::string delay = b.ReadFile("/usr/VYS/chardelay", &ok);
    if (!ok) delay = "(none: 40 ms)";
    delay.erase(delay.find_last_not_of('\n') + 1);
    printf("Remote login between two test hosts over a veth link; conterm on a pseudo-terminal in A,\n"
           "termhost on B with the installed output delay /usr/VYS/chardelay = %s.\n\n", delay.c_str());
    double mc = Percentile(f.EchoConterm, 0.5), pc = Percentile(f.EchoConterm, 0.99);
    double mf = Percentile(f.EchoFloor, 0.5), pf = Percentile(f.EchoFloor, 0.99);
    double oc = Percentile(f.OutConterm, 0.5), of = Percentile(f.OutFloor, 0.5);
    printf("output  cat of %zu bytes, median of %d:   conterm %6.2f MB/s (%.2f s; %.2f to %.2f)   "
           "floor (pty, TCP relay, pty) %6.2f MB/s (%.2f to %.2f)   ratio %.2f (target >= 0.5)\n",
           kBigBytes, ROUNDS, oc / 1e6, kBigBytes / oc, Percentile(f.OutConterm, 0) / 1e6,
           Percentile(f.OutConterm, 1) / 1e6, of / 1e6, Percentile(f.OutFloor, 0) / 1e6, Percentile(f.OutFloor, 1) / 1e6,
           oc / of);
    printf("echo    %d keys:              conterm median %6.0f us  p99 %6.0f us   floor (pty echo + TCP round trip) "
           "median %6.0f us  p99 %6.0f us   ratio median %.2f  p99 %.2f (target <= 2)\n",
           kKeys, mc, pc, mf, pf, mc / mf, pc / pf);
    double mr = Percentile(f.EchoRelay, 0.5), pr = Percentile(f.EchoRelay, 0.99);
    printf("        (the same path with plain programs: pty, TCP relay, pty echo, back into the pty: median %.0f us, "
           "p99 %.0f us; conterm's ratio to it: median %.2f, p99 %.2f)\n",
           mr, pr, mc / mr, pc / pr);
    printf("paste   %zu bytes into cat >file: %s, %.2f s (%.0f bytes/s)\n", kPaste,
           whole ? "stored whole (byte for byte)" : "STORED DIFFERENTLY", f.PasteSecs, kPaste / f.PasteSecs);
    return whole ? 0 : 1;
}
