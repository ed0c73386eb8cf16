// Scripted peer for test hosts: plays an outside party over TCP, or over a
// TLI device with the TLI layer's calls, from a script of steps, one a line
// ("KIND ARG"; bytes in hexadecimal).
//
//   kit_peer listen ADDR PORT SCRIPT    (PORT 0: any free port)
//   kit_peer connect ADDR PORT SCRIPT   (the connect is retried for 10 s)
//   kit_peer tli-listen DEVICE HWTYPE ADDR SCRIPT
//   kit_peer tli-connect DEVICE HWTYPE ADDR SCRIPT [CALLING [CUDHEX]]
//
// Over TLI, ADDR and CALLING are route-file texts of the address module
// HWTYPE; the listener reports each caller's "call addr HEX" and "call udata
// HEX", the connect is retried for 10 s, every read is one t_rcv and a piece
// that ends a unit is followed by the line "unit". "eof" is the other side's
// disconnect or release, "close" an abortive disconnect, "shut" t_sndrel.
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
// Kvl hosts, whose messages are the transport's units:
//   more HEX      write the bytes as a piece that the next one continues
//                 (T_MORE over TLI; over TCP the same as send)
//   unit HEX      the next whole unit is exactly these bytes (TLI only)
// Reports on standard output: "listening PORT", "connected", "got HEX" for
// each read, "ok N KIND" for each step done, then "done" (exit 0), or
// "FAIL N KIND: why" (exit 1). Exit 2: bad arguments or script.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vys_conn.h"
#include "vys_tlayer.h"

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
    // Over TLI: the device, and where each unit received so far ends (in
    // bytes received since the connection began).
    bool tli = false;
    std::string device;
    long long received = 0;
    std::vector<long long> unitEnds;
};

// ---- TLI -----------------------------------------------------------------------

// A route-file address of module Hw in its binary form; false when the module refuses it.
bool TliAddress(int Hw, const std::string &Text, std::string *Out)
{
    if (Hw < 0 || Hw > MaxHwProviders || Text.size() > 80) return false;
    uchar buf[128] = {};
    memcpy(buf, Text.data(), Text.size());
    int len = static_cast<int>(sizeof buf);
    if (HwFuncs[Hw].GetAddr(&len, buf) != 0 || len < 0 || len > 80) return false;
    Out->assign(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
    return true;
}

std::string TliError(const char *Call)
{
    return std::string(Call) + ": t_errno " + std::to_string(t_errno) +
           (t_errno == TSYSERR ? std::string(", ") + strerror(errno) : "");
}

// After a call failed with TLOOK: takes the disconnect or release that waits.
void TliTakeEnd(Peer *P)
{
    int ev = t_look(P->fd);
    if (ev == T_DISCONNECT) {
        t_discon d{};
        char udata[128];
        d.udata = {sizeof udata, 0, udata};
        if (t_rcvdis(P->fd, &d) == 0)
            Say("disconnect reason " + std::to_string(d.reason) + " udata " + Hex(std::string(udata, d.udata.len)));
    } else if (ev == T_ORDREL) {
        if (t_rcvrel(P->fd) == 0) Say("release");
    }
    P->eof = true;
}

// An endpoint of the device bound at the address Bin ("": any) with queue
// length Qlen: its descriptor, or -1 with *Why.
int TliBound(const Peer *P, const std::string &Bin, unsigned Qlen, std::string *Why)
{
    int fd = t_open(P->device.c_str(), O_RDWR | O_CLOEXEC, nullptr);
    if (fd < 0) {
        *Why = TliError("t_open");
        return -1;
    }
    std::string addr = Bin;
    struct t_bind req{};
    req.addr = {static_cast<unsigned>(addr.size()), static_cast<unsigned>(addr.size()), addr.data()};
    req.qlen = Qlen;
    if (t_bind(fd, addr.empty() ? nullptr : &req, nullptr) != 0) {
        *Why = TliError("t_bind");
        (void)t_close(fd);
        return -1;
    }
    return fd;
}

// Binds a listener of Device at the address Bin.
bool TliListen(Peer *P, const std::string &Bin, std::string *Why)
{
    P->lsn = TliBound(P, Bin, 1, Why);
    return P->lsn >= 0;
}

// Takes the next caller of the listener: its address and user data are reported.
bool TliAccept(Peer *P, std::string *Why)
{
    pollfd p{P->lsn, POLLIN, 0};
    if (poll(&p, 1, P->timeoutMs) != 1) {
        *Why = "no connection within " + std::to_string(P->timeoutMs) + " ms";
        return false;
    }
    char addr[128], udata[128];
    t_call call{};
    call.addr = {sizeof addr, 0, addr};
    call.udata = {sizeof udata, 0, udata};
    if (t_listen(P->lsn, &call) != 0) {
        *Why = TliError("t_listen");
        return false;
    }
    Say("call addr " + Hex(std::string(addr, call.addr.len)));
    Say("call udata " + Hex(std::string(udata, call.udata.len)));
    P->fd = t_open(P->device.c_str(), O_RDWR | O_CLOEXEC, nullptr);
    if (P->fd < 0 || t_accept(P->lsn, P->fd, &call) != 0) {
        *Why = TliError(P->fd < 0 ? "t_open" : "t_accept");
        return false;
    }
    return true;
}

// Connects to Called from Calling (empty: any address) with user data Cud.
bool TliConnect(Peer *P, const std::string &Called, const std::string &Calling, const std::string &Cud,
                std::string *Why)
{
    P->fd = TliBound(P, Calling, 0, Why);
    if (P->fd < 0) return false;
    std::string to = Called, data = Cud;
    t_call call{};
    call.addr = {static_cast<unsigned>(to.size()), static_cast<unsigned>(to.size()), to.data()};
    call.udata = {static_cast<unsigned>(data.size()), static_cast<unsigned>(data.size()), data.data()};
    if (t_connect(P->fd, &call, nullptr) != 0) {
        *Why = TliError("t_connect");
        return false;
    }
    return true;
}

bool TliSend(Peer *P, const std::string &Bytes, int Flags, std::string *Why)
{
    std::string b = Bytes;
    size_t off = 0;
    do {
        int n = t_snd(P->fd, b.data() + off, static_cast<unsigned>(b.size() - off), Flags);
        if (n < 0 && t_errno == TSYSERR && errno == EINTR) continue;
        if (n < 0) {
            *Why = TliError("t_snd");
            return false;
        }
        off += static_cast<size_t>(n);
    } while (off < b.size());
    return true;
}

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
        if (P->tli) {
            static char unit[65536];
            int flags = 0;
            int n = t_rcv(P->fd, unit, sizeof unit, &flags);
            if (n < 0 && t_errno == TSYSERR && errno == EINTR) continue;
            if (n < 0) {
                if (t_errno == TLOOK) TliTakeEnd(P);
                else Say("end: " + TliError("t_rcv"));
                P->eof = true;
                return false;
            }
            P->in.append(unit, static_cast<size_t>(n));
            P->received += n;
            Say("got " + Hex(std::string(unit, static_cast<size_t>(n))));
            if ((flags & T_MORE) == 0) {
                P->unitEnds.push_back(P->received);
                Say("unit");
            }
            return true;
        }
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
    if (P->fd >= 0) P->tli ? (void)t_close(P->fd) : (void)close(P->fd);
    P->fd = -1;
    P->in.clear();
    P->eof = false;
    P->received = 0;
    P->unitEnds.clear();
    if (P->tli) {
        if (!TliAccept(P, Why)) return false;
        Say("connected");
        return true;
    }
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
    if (P->tli) return TliSend(P, Arg, 0, Why);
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

bool DoMore(Peer *P, const std::string &Arg, std::string *Why)
{
    return P->tli ? TliSend(P, Arg, T_MORE, Why) : DoSend(P, Arg, Why);
}

bool DoUnit(Peer *P, const std::string &Arg, std::string *Why)
{
    if (!P->tli) {
        *Why = "no units over TCP";
        return false;
    }
    // The unit begins where the bytes not yet taken begin.
    const long long start = P->received - static_cast<long long>(P->in.size());
    auto next = [&]() -> long long {
        for (long long e : P->unitEnds)
            if (e > start) return e;
        return -1;
    };
    if (start != 0 && std::find(P->unitEnds.begin(), P->unitEnds.end(), start) == P->unitEnds.end()) {
        *Why = "the bytes not yet taken begin inside a unit: " + Show(P->in);
        return false;
    }
    if (!ReadUntil(P, [&](const std::string &) { return next() >= 0; })) {
        *Why = "expected the unit " + Show(Arg) + ", got " + Show(P->in) + (P->eof ? " and the end" : "");
        return false;
    }
    std::string unit = P->in.substr(0, static_cast<size_t>(next() - start));
    if (unit != Arg) {
        *Why = "expected the unit " + Show(Arg) + " (" + std::to_string(Arg.size()) + " bytes), got " + Show(unit) +
               " (" + std::to_string(unit.size()) + " bytes)";
        return false;
    }
    P->in.erase(0, unit.size());
    return true;
}

bool DoShut(Peer *P, const std::string &, std::string *Why)
{
    if (P->tli && t_sndrel(P->fd) != 0) {
        *Why = TliError("t_sndrel");
        return false;
    }
    if (!P->tli) shutdown(P->fd, SHUT_WR);
    return true;
}

bool DoClose(Peer *P, const std::string &, std::string *)
{
    if (P->fd >= 0 && P->tli) {
        if (!P->eof) (void)t_snddis(P->fd, nullptr);
        (void)t_close(P->fd);
    } else if (P->fd >= 0) {
        close(P->fd);
    }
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
    {.Kind = "more", .Bytes = true, .Wire = true, .Run = DoMore},
    {.Kind = "unit", .Bytes = true, .Wire = true, .Run = DoUnit},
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
    fprintf(stderr, "usage: kit_peer listen|connect ADDR PORT SCRIPT\n"
                    "       kit_peer tli-listen DEVICE HWTYPE ADDR SCRIPT\n"
                    "       kit_peer tli-connect DEVICE HWTYPE ADDR SCRIPT [CALLING [CUDHEX]]\n");
    return 2;
}

// The TLI modes: the listener bound or the connection made, else a FAIL line.
int StartTli(Peer *P, const std::string &Mode, int Argc, char **Argv)
{
    int hw = -1;
    if (sscanf(Argv[3], "%d", &hw) != 1) return Usage();
    P->tli = true;
    P->device = Argv[2];
    std::string at, calling, cud, why;
    if (!TliAddress(hw, Argv[4], &at) || (Argc > 6 && Argv[6][0] != '\0' && !TliAddress(hw, Argv[6], &calling)) ||
        (Argc > 7 && !Unhex(Argv[7], &cud)))
        return Usage();
    if (Mode == "tli-listen") {
        if (Argc != 6) return Usage();
        if (!TliListen(P, at, &why)) {
            Say("FAIL 0 listen: " + why);
            return 1;
        }
        Say("listening 0");
        if (!Accept(P, &why)) {
            Say("FAIL 0 accept: " + why);
            return 1;
        }
        return 0;
    }
    if (Argc > 8) return Usage();
    long long deadline = Now() + 10000;
    for (int i = 0; i < 100000; ++i) {
        if (TliConnect(P, at, calling, cud, &why)) break;
        if (P->fd >= 0) (void)t_close(P->fd);
        P->fd = -1;
        if (Now() > deadline) break;
        Sleep(20);
    }
    if (P->fd < 0) {
        Say("FAIL 0 connect: " + why);
        return 1;
    }
    Say("connected");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) return Usage();
    std::string mode = argv[1];
    const bool tli = mode == "tli-listen" || mode == "tli-connect";
    sockaddr_in sa;
    if (!tli && (argc != 5 || (mode != "listen" && mode != "connect") || !Address(argv[2], argv[3], &sa)))
        return Usage();
    if (tli && argc < 6) return Usage();

    struct Step {
        const Row *row;
        std::string kind, arg;
    };
    std::vector<Step> steps;
    std::ifstream f(argv[tli ? 5 : 4]);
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
    if (tli) {
        if (int rc = StartTli(&p, mode, argc, argv); rc != 0) return rc;
    } else if (mode == "listen") {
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
