// Framed messages (VysSendMsg / VysGeneralReceive) against plain send/recv of
// the same bytes, each kind on a loopback TCP connection of its own. Both ends
// live in this thread: a batch of messages is sent into the connection and
// received again, so the figures hold the cost of both sides without
// the scheduling noise of a second process. Plain, framed and two-read
// batches (the system calls framing needs, made directly) take turns within
// each run; the table at the end gives the medians of the repetitions.
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_sock.h"
#include "vys_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

enum { BATCH_BYTES = 1 << 20, SOCKBUF = 4 << 20 };

int LoopGetAddr(int *Length, uchar *AddrBuff)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(atoi(reinterpret_cast<char *>(AddrBuff))));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    memcpy(AddrBuff, &in, sizeof in);
    *Length = sizeof in;
    return VYS_OK;
}

VYS_SREF Session(int Fd)
{
    VYS_SREF h = 0;
    if (VysGetConnRef(&h) != VYS_OK) return 0;
    VysInitTransProvider(h, VYS_SW_SOCKET, VYS_HW_TCP);
    ConTable[h].FileDesc = Fd;
    ConTable[h].TsduSize = SOC_TSDU;
    ConTable[h].ServiceType = 0;
    return h;
}

// Socket buffers large enough for a whole batch (root may exceed the
// system's maximum; otherwise the largest allowed is taken).
void BigBuffers(int Fd)
{
    int n = SOCKBUF;
    if (setsockopt(Fd, SOL_SOCKET, SO_RCVBUFFORCE, &n, sizeof n) != 0)
        setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    if (setsockopt(Fd, SOL_SOCKET, SO_SNDBUFFORCE, &n, sizeof n) != 0)
        setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
}

struct Link {
    int tx = -1, rx = -1;
    bool ok = false;
    Link()
    {
        int lfd = -1;
        if (SocListenInit(&lfd, nullptr, (uchar *)"0", LoopGetAddr) != VYS_OK) return;
        BigBuffers(lfd);   // before the handshake, for the window scale
        sockaddr_in in{};
        socklen_t len = sizeof in;
        getsockname(lfd, reinterpret_cast<sockaddr *>(&in), &len);
        std::string port = std::to_string(ntohs(in.sin_port));
        int tsdu, st;
        if (SocConnect(nullptr, (uchar *)port.c_str(), (uchar *)"", &tx, &tsdu, &st, LoopGetAddr, 0, nullptr) ==
            VYS_OK) {
            BigBuffers(tx);
            pollfd p = {lfd, POLLIN, 0};
            if (poll(&p, 1, 5000) == 1) rx = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        close(lfd);
        int rcv = 0;
        len = sizeof rcv;
        getsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
        ok = rx >= 0 && rcv >= 2 * BATCH_BYTES;
    }
    ~Link()
    {
        close(tx);
        close(rx);
    }
};

// One batch of plain messages: header and data in one send each, then each
// received in one recv. False when a call failed.
bool PlainBatch(const Link &L, const std::vector<uchar> &Msg, std::vector<uchar> &In, int Batch)
{
    for (int i = 0; i < Batch; i++) {
        size_t off = 0;
        while (off < Msg.size()) {
            ssize_t n = send(L.tx, Msg.data() + off, Msg.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
    }
    for (int i = 0; i < Batch; i++)
        if (recv(L.rx, In.data(), In.size(), MSG_WAITALL) != static_cast<ssize_t>(In.size())) return false;
    benchmark::DoNotOptimize(In.data());
    return true;
}

// The same batch as framed messages through the library.
bool FramedBatch(VYS_SREF Tx, VYS_SREF Rx, std::vector<uchar> &Data, std::vector<uchar> &In, int Batch)
{
    const int size = static_cast<int>(Data.size());
    uchar q[255];
    for (int i = 0; i < Batch; i++) {
        mcb m = {.Function = 0x4242, .Reference = 1, .QualLength = 0, .DataLength = size, .QualBuffer = nullptr,
                 .DataBuffer = Data.data(), .MaxQualLength = 0, .MaxDataLength = 0};
        if (VysSendMsg(Tx, &m) != VYS_OK) return false;
    }
    for (int i = 0; i < Batch; i++) {
        mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q,
                 .DataBuffer = In.data(), .MaxQualLength = 255, .MaxDataLength = size};
        if (VysGeneralReceive(Rx, &m, 0) != VYS_OK || m.DataLength != size) return false;
    }
    benchmark::DoNotOptimize(In.data());
    return true;
}

double Seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The calls a framed message cannot do without, made directly: one sendmsg
// of header and data, and two receives, since the header must arrive before
// the body's length is known and no receive may read past the message. What
// the library costs beyond the system is framed against this. (At 1 MiB its
// one sendmsg also shows why the library sends such a message in two calls:
// TCP's pacing lets the one call return with most of the message unsent.)
bool TwoReadBatch(const Link &L, std::vector<uchar> &Msg, std::vector<uchar> &In, int Batch)
{
    const size_t size = Msg.size() - VYS_HDR_LEN;
    for (int i = 0; i < Batch; i++) {
        iovec v[2] = {{Msg.data(), VYS_HDR_LEN}, {Msg.data() + VYS_HDR_LEN, size}};
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = 2;
        if (sendmsg(L.tx, &m, MSG_NOSIGNAL) != static_cast<ssize_t>(Msg.size())) return false;
    }
    for (int i = 0; i < Batch; i++)
        if (recv(L.rx, In.data(), VYS_HDR_LEN, MSG_WAITALL) != VYS_HDR_LEN ||
            recv(L.rx, In.data() + VYS_HDR_LEN, size, MSG_WAITALL) != static_cast<ssize_t>(size))
            return false;
    benchmark::DoNotOptimize(In.data());
    return true;
}

// Each iteration times a plain, a two-read and a framed batch of the same
// messages (about BATCH_BYTES a batch), each kind on a connection of its own,
// the three taking turns at going first: all meet the same load, and the
// ratios hold even where the machine is busy.
void BM_Pair(benchmark::State &state)
{
    enum { PLAIN, TWOREAD, FRAMED, KINDS };
    const int size = static_cast<int>(state.range(0));
    const int batch = std::max(1, BATCH_BYTES / (size + VYS_HDR_LEN));
    Link links[KINDS];
    for (const Link &l : links)
        if (!l.ok) {
            state.SkipWithError("socket buffers too small for a batch");
            return;
        }
    std::vector<uchar> msg(static_cast<size_t>(size) + VYS_HDR_LEN, 0x5a), in(msg.size());
    VysPutHdr(msg.data(), vys_hdr{0x4242, 1, 0, static_cast<uint32_t>(size)});
    std::vector<uchar> data(static_cast<size_t>(size), 0x5a);
    VYS_SREF tx = Session(links[FRAMED].tx), rx = Session(links[FRAMED].rx);
    double t[KINDS] = {};
    int first = 0;
    for (auto _ : state) {
        for (int k = 0; k < KINDS; k++) {
            int kind = (first + k) % KINDS;
            double t0 = Seconds();
            bool ok = kind == PLAIN     ? PlainBatch(links[PLAIN], msg, in, batch)
                      : kind == TWOREAD ? TwoReadBatch(links[TWOREAD], msg, in, batch)
                                        : FramedBatch(tx, rx, data, in, batch);
            t[kind] += Seconds() - t0;
            if (!ok) {
                state.SkipWithError("a batch failed");
                return;
            }
        }
        first = (first + 1) % KINDS;
    }
    const double msgs = static_cast<double>(state.iterations()) * batch;
    state.counters["plain_msgs"] = msgs / t[PLAIN];
    state.counters["framed_msgs"] = msgs / t[FRAMED];
    state.counters["plain_MBps"] = msgs * size / t[PLAIN] / 1e6;
    state.counters["framed_MBps"] = msgs * size / t[FRAMED] / 1e6;
    state.counters["ratio"] = t[PLAIN] / t[FRAMED];
    state.counters["tworead_ratio"] = t[PLAIN] / t[TWOREAD];
    for (VYS_SREF h : {tx, rx}) {
        ConTable[h].FileDesc = -1;   // Link closes the sockets
        VysFreeConnRef(h);
    }
}

BENCHMARK(BM_Pair)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

// Keeps the counters of every run for the comparison table.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<long, std::map<std::string, double>> Rates;   // size -> counter -> value

    void ReportRuns(const std::vector<Run> &Runs) override
    {
        ConsoleReporter::ReportRuns(Runs);
        for (const Run &r : Runs) {
            if (r.error_occurred) continue;
            // With repetitions the median stands for the size.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            std::string name = r.benchmark_name();
            size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            long size = std::stol(name.substr(slash + 1));
            for (const auto &[k, c] : r.counters) Rates[size][k] = c.value;
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    VysSetTpRow(VYS_SW_SOCKET, &SocTpRow);
    // Unless told otherwise: repeated runs, their medians compared.
    std::vector<char *> args(argv, argv + argc);
    bool own = false;
    for (int i = 1; i < argc; i++) own = own || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char reps[] = "--benchmark_repetitions=7", agg[] = "--benchmark_report_aggregates_only=true";
    if (!own) args.insert(args.end(), {reps, agg});
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    printf("\n%10s %14s %14s %12s %12s %8s %10s\n", "data", "plain msg/s", "framed msg/s", "plain MB/s",
           "framed MB/s", "ratio", "two-read");
    for (auto &[size, r] : c.Rates)
        printf("%10ld %14.0f %14.0f %12.1f %12.1f %8.2f %10.2f\n", size, r["plain_msgs"], r["framed_msgs"],
               r["plain_MBps"], r["framed_MBps"], r["ratio"], r["tworead_ratio"]);
    printf("(ratio: framed over plain; two-read: the bare calls of framing over plain)\n");
    // The 1 MiB figures depend on it (pacing).
    char cc[32] = "unknown";
    if (FILE *f = fopen("/proc/sys/net/ipv4/tcp_congestion_control", "re")) {
        if (fgets(cc, sizeof cc, f) != nullptr) cc[strcspn(cc, "\n")] = '\0';
        fclose(f);
    }
    printf("TCP congestion control: %s\n", cc);
    benchmark::Shutdown();
    return 0;
}
