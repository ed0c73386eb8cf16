// Framed messages (VysSendMsg / VysGeneralReceive) against plain send/recv of
// the same bytes, on one loopback TCP connection. Both ends live in this
// thread: each iteration sends a batch of messages into the connection and
// receives them again, so the figures hold the cost of both sides without
// the scheduling noise of a second process. The table at the end compares
// the medians of interleaved repetitions.
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_sock.h"
#include "vys_wire.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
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

// One run's message size, its batch (about BATCH_BYTES a batch) and link.
struct Bench {
    int size;
    int batch;
    Link l;
    explicit Bench(const benchmark::State &State) : size(static_cast<int>(State.range(0)))
    {
        int b = BATCH_BYTES / (size + VYS_HDR_LEN);
        batch = b > 0 ? b : 1;
    }
    // False (the run skipped) where the link holds no whole batch.
    bool Ready(benchmark::State &State) const
    {
        if (!l.ok) State.SkipWithError("socket buffers too small for a batch");
        return l.ok;
    }
    void Count(benchmark::State &State) const
    {
        State.SetItemsProcessed(State.iterations() * batch);
        State.SetBytesProcessed(State.iterations() * batch * size);
    }
};

void BM_Plain(benchmark::State &state)
{
    Bench r(state);
    if (!r.Ready(state)) return;
    const int size = r.size, batch = r.batch;
    const Link &l = r.l;
    std::vector<uchar> msg(static_cast<size_t>(size) + VYS_HDR_LEN, 0x5a), in(msg.size());
    VysPutHdr(msg.data(), vys_hdr{0x4242, 1, 0, static_cast<uint32_t>(size)});
    for (auto _ : state) {
        for (int i = 0; i < batch; i++) {
            size_t off = 0;
            while (off < msg.size()) {
                ssize_t n = send(l.tx, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    state.SkipWithError("plain send failed");
                    return;
                }
                off += static_cast<size_t>(n);
            }
        }
        for (int i = 0; i < batch; i++) {
            if (recv(l.rx, in.data(), in.size(), MSG_WAITALL) != static_cast<ssize_t>(in.size())) {
                state.SkipWithError("plain receive failed");
                return;
            }
        }
        benchmark::DoNotOptimize(in.data());
    }
    r.Count(state);
}

void BM_Framed(benchmark::State &state)
{
    Bench r(state);
    if (!r.Ready(state)) return;
    const int size = r.size, batch = r.batch;
    const Link &l = r.l;
    VYS_SREF tx = Session(l.tx), rx = Session(l.rx);
    std::vector<uchar> data(static_cast<size_t>(size), 0x5a), in(static_cast<size_t>(size));
    uchar q[255];
    for (auto _ : state) {
        for (int i = 0; i < batch; i++) {
            mcb m = {.Function = 0x4242, .Reference = 1, .QualLength = 0, .DataLength = size, .QualBuffer = nullptr,
                     .DataBuffer = data.data(), .MaxQualLength = 0, .MaxDataLength = 0};
            if (VysSendMsg(tx, &m) != VYS_OK) {
                state.SkipWithError("framed send failed");
                return;
            }
        }
        for (int i = 0; i < batch; i++) {
            mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q,
                     .DataBuffer = in.data(), .MaxQualLength = 255, .MaxDataLength = size};
            if (VysGeneralReceive(rx, &m, 0) != VYS_OK || m.DataLength != size) {
                state.SkipWithError("framed receive failed");
                return;
            }
        }
        benchmark::DoNotOptimize(in.data());
    }
    r.Count(state);
    for (VYS_SREF h : {tx, rx}) {
        ConTable[h].FileDesc = -1;   // Link closes the sockets
        VysFreeConnRef(h);
    }
}

BENCHMARK(BM_Plain)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Framed)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

// Keeps the rates of every run for the comparison table.
class Collector : public benchmark::ConsoleReporter {
public:
    struct Rate {
        double Msgs = 0, Bytes = 0;
    };
    std::map<std::string, std::map<long, Rate>> Rates;   // kind -> size -> rates

    void ReportRuns(const std::vector<Run> &Runs) override
    {
        ConsoleReporter::ReportRuns(Runs);
        for (const Run &r : Runs) {
            if (r.error_occurred) continue;
            // With repetitions the median stands for the size (it comes last).
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            std::string name = r.benchmark_name();
            size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            std::string kind = name.substr(3, slash - 3);
            long size = std::stol(name.substr(slash + 1));
            Rate &x = Rates[kind][size];
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) x.Msgs = it->second.value;
            it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) x.Bytes = it->second.value;
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    VysSetTpRow(VYS_SW_SOCKET, &SocTpRow);
    // Unless told otherwise: repeated runs in random order, so both kinds
    // meet the same load, and the medians compared.
    std::vector<char *> args(argv, argv + argc);
    bool own = false;
    for (int i = 1; i < argc; i++) own = own || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char reps[] = "--benchmark_repetitions=7", mix[] = "--benchmark_enable_random_interleaving=true",
                agg[] = "--benchmark_report_aggregates_only=true";
    if (!own) args.insert(args.end(), {reps, mix, agg});
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    printf("\n%10s %14s %14s %12s %12s %8s %8s\n", "data", "plain msg/s", "framed msg/s", "plain MB/s",
           "framed MB/s", "msg x", "MB/s x");
    for (auto &[size, p] : c.Rates["Plain"]) {
        auto f = c.Rates["Framed"][size];
        printf("%10ld %14.0f %14.0f %12.1f %12.1f %8.2f %8.2f\n", size, p.Msgs, f.Msgs, p.Bytes / 1e6, f.Bytes / 1e6,
               p.Msgs > 0 ? f.Msgs / p.Msgs : 0, p.Bytes > 0 ? f.Bytes / p.Bytes : 0);
    }
    benchmark::Shutdown();
    return 0;
}
