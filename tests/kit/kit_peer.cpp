// Scripted peer for test hosts: plays an outside party over TCP from a
// script of steps, one a line ("KIND ARG"; bytes in hexadecimal).
//
//   kit_peer listen ADDR PORT SCRIPT    (PORT 0: any free port)
//   kit_peer connect ADDR PORT SCRIPT   (the connect is retried for 10 s)
//
// Steps (the table Rows below; a new kind of party adds its rows there and
// its methods to kit::Script):
//   send HEX      write the bytes
//   expect HEX    the next bytes are exactly these
//   line HEX      the next line (up to LF; a CR before it is dropped) is this text
//   until HEX     read until the bytes have come (what comes before is taken)
//   msg           one whole message of the system's framing (8-byte header:
//                 function 2, reference 1, qualifier length 1, data length 4
//                 big-endian; then qualifier and data), whatever it holds
//   take N        the next N bytes, whatever they are
//   rest          everything up to the other side's close (a sink)
//   peer          report the other side's address: "peer ADDR PORT"
//   timeout MS    time limit of the reads that follow (default 10000)
//   silence MS    nothing may arrive for MS
//   eof           the other side closes
//   shut          shut this side's writing
//   close         close the connection
//   accept        (listening) take the next connection
//   pause MS      wait
// Reports on standard output: "listening PORT", "connected", "got HEX" for
// each read, "ok N KIND" for each step done, then "done" (exit 0), or
// "FAIL N KIND: why" (exit 1). Exit 2: bad arguments or script.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

long long Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void Sleep(long long Ms)
{
    timespec ts = {static_cast<time_t>(Ms / 1000), static_cast<long>(Ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string Hex(const std::string &B)
{
    static const char D[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : B) {
        h += D[c >> 4];
        h += D[c & 15];
    }
    return h;
}

bool Unhex(const std::string &H, std::string *Out)
{
    Out->clear();
    if (H.size() % 2 != 0) return false;
    for (size_t i = 0; i < H.size(); i += 2) {
        char two[3] = {H[i], H[i + 1], 0};
        char *end = nullptr;
        long v = strtol(two, &end, 16);
        if (end != two + 2) return false;
        Out->push_back(static_cast<char>(v));
    }
    return true;
}

// Printable form of bytes for a failure line.
std::string Show(const std::string &B)
{
    std::string s;
    for (unsigned char c : B.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char e[8];
            snprintf(e, sizeof e, "\\x%02x", c);
            s += e;
        }
    }
    return "\"" + s + (B.size() > 200 ? "...\"" : "\"");
}

void Say(const std::string &Line)
{
    printf("%s\n", Line.c_str());
    fflush(stdout);
}

struct Peer {
    int lsn = -1;
    int fd = -1;
    int timeoutMs = 10000;
    std::string in;       // received, not yet taken
    bool eof = false;
};

// Reads once (up to the deadline) into P->in; false when nothing came.
bool ReadMore(Peer *P, long long Deadline)
{
    if (P->fd < 0 || P->eof) return false;
    for (;;) {
        long long left = Deadline - Now();
        if (left < 0) left = 0;
        pollfd p{P->fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = recv(P->fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            P->eof = true;
            return false;
        }
        P->in.append(buf, static_cast<size_t>(n));
        Say("got " + Hex(std::string(buf, static_cast<size_t>(n))));
        return true;
    }
}

// Waits until Have(P->in) holds, reading; false at the end or the time limit.
template <class F> bool ReadUntil(Peer *P, F Have)
{
    long long deadline = Now() + P->timeoutMs;
    while (!Have(P->in))
        if (!ReadMore(P, deadline)) return Have(P->in);
    return true;
}

bool Accept(Peer *P, std::string *Why)
{
    if (P->lsn < 0) {
        *Why = "not listening";
        return false;
    }
    if (P->fd >= 0) close(P->fd);
    P->fd = -1;
    P->in.clear();
    P->eof = false;
    pollfd p{P->lsn, POLLIN, 0};
    if (poll(&p, 1, P->timeoutMs) != 1) {
        *Why = "no connection within " + std::to_string(P->timeoutMs) + " ms";
        return false;
    }
    P->fd = accept4(P->lsn, nullptr, nullptr, SOCK_CLOEXEC);
    if (P->fd < 0) {
        *Why = std::string("accept: ") + strerror(errno);
        return false;
    }
    Say("connected");
    return true;
}

bool Number(const std::string &Arg, int *Out)
{
    char *end = nullptr;
    long v = strtol(Arg.c_str(), &end, 10);
    if (Arg.empty() || *end != '\0' || v < 0 || v > 3600000) return false;
    *Out = static_cast<int>(v);
    return true;
}

// ---- the steps -----------------------------------------------------------------

bool DoSend(Peer *P, const std::string &Arg, std::string *Why)
{
    size_t off = 0;
    while (off < Arg.size()) {
        ssize_t n = send(P->fd, Arg.data() + off, Arg.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *Why = std::string("send: ") + strerror(errno);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

bool DoExpect(Peer *P, const std::string &Arg, std::string *Why)
{
    bool whole = ReadUntil(P, [&](const std::string &In) { return In.size() >= Arg.size(); });
    std::string got = P->in.substr(0, Arg.size());
    if (!whole || got != Arg) {
        *Why = "expected " + Show(Arg) + ", got " + Show(P->in) + (P->eof ? " and the end" : "");
        return false;
    }
    P->in.erase(0, Arg.size());
    return true;
}

bool DoLine(Peer *P, const std::string &Arg, std::string *Why)
{
    bool whole = ReadUntil(P, [](const std::string &In) { return In.find('\n') != std::string::npos; });
    if (!whole) {
        *Why = "expected the line " + Show(Arg) + ", got " + Show(P->in) + (P->eof ? " and the end" : "");
        return false;
    }
    size_t nl = P->in.find('\n');
    std::string line = P->in.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != Arg) {
        *Why = "expected the line " + Show(Arg) + ", got " + Show(line);
        return false;
    }
    P->in.erase(0, nl + 1);
    return true;
}

bool DoUntil(Peer *P, const std::string &Arg, std::string *Why)
{
    if (!ReadUntil(P, [&](const std::string &In) { return In.find(Arg) != std::string::npos; })) {
        *Why = Show(Arg) + " never came; got " + Show(P->in) + (P->eof ? " and the end" : "");
        return false;
    }
    P->in.erase(0, P->in.find(Arg) + Arg.size());
    return true;
}

bool DoMsg(Peer *P, const std::string &, std::string *Why)
{
    auto length = [](const std::string &In) -> size_t {
        auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(In[i])); };
        return 8 + b(3) + (b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7));
    };
    const size_t most = 8 + 255 + 65536;   // a longer one is no message of a peer's
    bool whole = ReadUntil(
        P, [&](const std::string &In) { return In.size() >= 8 && (length(In) > most || In.size() >= length(In)); });
    if (!whole || length(P->in) > most) {
        *Why = "expected a message, got " + Show(P->in) + (P->eof ? " and the end" : "");
        return false;
    }
    P->in.erase(0, length(P->in));
    return true;
}

bool DoTake(Peer *P, const std::string &Arg, std::string *Why)
{
    int n = 0;
    if (!Number(Arg, &n)) {
        *Why = "not a number of bytes";
        return false;
    }
    const size_t want = static_cast<size_t>(n);
    if (!ReadUntil(P, [&](const std::string &In) { return In.size() >= want; })) {
        *Why = "expected " + std::to_string(n) + " bytes, got " + std::to_string(P->in.size()) +
               (P->eof ? " and the end" : "");
        return false;
    }
    P->in.erase(0, want);
    return true;
}

bool DoRest(Peer *P, const std::string &, std::string *Why)
{
    long long deadline = Now() + P->timeoutMs;
    while (!P->eof && ReadMore(P, deadline)) deadline = Now() + P->timeoutMs;
    if (!P->eof) {
        *Why = "the other side did not close within " + std::to_string(P->timeoutMs) + " ms of its last bytes";
        return false;
    }
    P->in.clear();
    return true;
}

bool DoPeer(Peer *P, const std::string &, std::string *Why)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char addr[INET_ADDRSTRLEN] = "";
    if (getpeername(P->fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
        inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr) == nullptr) {
        *Why = std::string("getpeername: ") + strerror(errno);
        return false;
    }
    Say(std::string("peer ") + addr + " " + std::to_string(ntohs(sa.sin_port)));
    return true;
}

bool DoTimeout(Peer *P, const std::string &Arg, std::string *Why)
{
    if (Number(Arg, &P->timeoutMs)) return true;
    *Why = "not a number of milliseconds";
    return false;
}

bool DoSilence(Peer *P, const std::string &Arg, std::string *Why)
{
    int ms = 0;
    if (!Number(Arg, &ms)) {
        *Why = "not a number of milliseconds";
        return false;
    }
    long long deadline = Now() + ms;
    while (P->in.empty() && ReadMore(P, deadline)) {
    }
    if (!P->in.empty()) {
        *Why = "expected silence, got " + Show(P->in);
        return false;
    }
    return true;
}

bool DoEof(Peer *P, const std::string &, std::string *Why)
{
    long long deadline = Now() + P->timeoutMs;
    while (!P->eof && P->in.empty() && ReadMore(P, deadline)) {
    }
    if (!P->in.empty() || !P->eof) {
        *Why = "expected the end, got " + Show(P->in) + (P->eof ? " and the end" : "");
        return false;
    }
    return true;
}

bool DoShut(Peer *P, const std::string &, std::string *)
{
    shutdown(P->fd, SHUT_WR);
    return true;
}

bool DoClose(Peer *P, const std::string &, std::string *)
{
    if (P->fd >= 0) close(P->fd);
    P->fd = -1;
    return true;
}

bool DoAccept(Peer *P, const std::string &, std::string *Why) { return Accept(P, Why); }

bool DoPause(Peer *, const std::string &Arg, std::string *Why)
{
    int ms = 0;
    if (!Number(Arg, &ms)) {
        *Why = "not a number of milliseconds";
        return false;
    }
    Sleep(ms);
    return true;
}

struct Row {
    const char *Kind;
    bool Bytes;   // the argument is hexadecimal bytes
    bool Wire;    // works on the connection (there must be one)
    bool (*Run)(Peer *P, const std::string &Arg, std::string *Why);
};

constexpr Row Rows[] = {
    {.Kind = "send", .Bytes = true, .Wire = true, .Run = DoSend},
    {.Kind = "expect", .Bytes = true, .Wire = true, .Run = DoExpect},
    {.Kind = "line", .Bytes = true, .Wire = true, .Run = DoLine},
    {.Kind = "until", .Bytes = true, .Wire = true, .Run = DoUntil},
    {.Kind = "msg", .Bytes = false, .Wire = true, .Run = DoMsg},
    {.Kind = "take", .Bytes = false, .Wire = true, .Run = DoTake},
    {.Kind = "rest", .Bytes = false, .Wire = true, .Run = DoRest},
    {.Kind = "peer", .Bytes = false, .Wire = true, .Run = DoPeer},
    {.Kind = "timeout", .Bytes = false, .Wire = false, .Run = DoTimeout},
    {.Kind = "silence", .Bytes = false, .Wire = true, .Run = DoSilence},
    {.Kind = "eof", .Bytes = false, .Wire = true, .Run = DoEof},
    {.Kind = "shut", .Bytes = false, .Wire = true, .Run = DoShut},
    {.Kind = "close", .Bytes = false, .Wire = true, .Run = DoClose},
    {.Kind = "accept", .Bytes = false, .Wire = false, .Run = DoAccept},
    {.Kind = "pause", .Bytes = false, .Wire = false, .Run = DoPause},
};

const Row *FindRow(const std::string &Kind)
{
    for (const Row &r : Rows)
        if (Kind == r.Kind) return &r;
    return nullptr;
}

bool Address(const char *Addr, const char *Port, sockaddr_in *Sa)
{
    char *end = nullptr;
    long port = strtol(Port, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) return false;
    *Sa = {};
    Sa->sin_family = AF_INET;
    Sa->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, Addr, &Sa->sin_addr) == 1;
}

int Usage()
{
    fprintf(stderr, "usage: kit_peer listen|connect ADDR PORT SCRIPT\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) return Usage();
    std::string mode = argv[1];
    sockaddr_in sa;
    if ((mode != "listen" && mode != "connect") || !Address(argv[2], argv[3], &sa)) return Usage();

    struct Step {
        const Row *row;
        std::string kind, arg;
    };
    std::vector<Step> steps;
    std::ifstream f(argv[4]);
    std::string line;
    for (int n = 1; std::getline(f, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find(' ');
        Step s{nullptr, line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)};
        s.row = FindRow(s.kind);
        std::string bytes;
        if (s.row != nullptr && s.row->Bytes && Unhex(s.arg, &bytes)) s.arg = bytes;
        else if (s.row != nullptr && s.row->Bytes) s.row = nullptr;
        if (s.row == nullptr) {
            fprintf(stderr, "kit_peer: script line %d: %s\n", n, line.c_str());
            return 2;
        }
        steps.push_back(s);
    }

    Peer p;
    std::string why;
    if (mode == "listen") {
        p.lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(p.lsn, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        socklen_t len = sizeof sa;
        if (p.lsn < 0 || bind(p.lsn, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(p.lsn, 8) != 0 ||
            getsockname(p.lsn, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            Say(std::string("FAIL 0 listen: ") + strerror(errno));
            return 1;
        }
        Say("listening " + std::to_string(ntohs(sa.sin_port)));
        if (!Accept(&p, &why)) {
            Say("FAIL 0 accept: " + why);
            return 1;
        }
    } else {
        long long deadline = Now() + 10000;
        for (int i = 0; i < 100000; ++i) {
            p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (p.fd >= 0 && connect(p.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) break;
            why = strerror(errno);
            if (p.fd >= 0) close(p.fd);
            p.fd = -1;
            if (Now() > deadline) break;
            Sleep(20);
        }
        if (p.fd < 0) {
            Say("FAIL 0 connect: " + why);
            return 1;
        }
        Say("connected");
    }

    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        why.clear();
        if (s.row->Wire && p.fd < 0) {
            Say("FAIL " + std::to_string(i + 1) + " " + s.kind + ": no connection");
            return 1;
        }
        if (!s.row->Run(&p, s.arg, &why)) {
            Say("FAIL " + std::to_string(i + 1) + " " + s.kind + ": " + why);
            return 1;
        }
        Say("ok " + std::to_string(i + 1) + " " + s.kind);
    }
    Say("done");
    return 0;
}
