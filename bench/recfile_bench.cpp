// Record-file transfer between two test hosts: an iox client on A writes an
// item to a record file on B and reads it back, through both hubds and a
// FILEHOST that B's hubd starts for the user; the floor is the same bytes over
// plain TCP between the same hosts, written to a file on B by a trivial
// server and read back from it. Both kinds alternate in one run; the table
// gives the median MB/s of each and the median of the rounds' ratios.
//   recfile_bench [--size MiB] [--rounds N]
// Runs as root (the hosts are namespaces); the item lives under /var/tmp on
// B, which is B's overlay of the machine's disk.
#include "bench_stats.h"
#include "kit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#ifndef RF_PEER
#error "RF_PEER must name the recfile_peer program"
#endif

namespace {

using vys_bench::Median;

const char kUser[] = "tuser";
const char kPassword[] = "Bench-pw1";
const char kPam[] = "vys-bench";
constexpr uid_t kUid = 2001;
const char kNet[] = "10.77.41";
const int kPort = 7341, kFloorPort = 7342;

int Usage()
{
    fprintf(stderr, "usage: recfile_bench [--size MiB] [--rounds N]\n");
    return 2;
}

void Stop(hostkit::Proc &P)
{
    if (P.Valid() && P.Running()) {
        P.Kill(SIGTERM);
        P.Wait(10000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    long mib = 64, rounds = 7;
    for (int i = 1; i < argc; i++) {
        if (i + 1 < argc && strcmp(argv[i], "--size") == 0)
            mib = atol(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "--rounds") == 0)
            rounds = atol(argv[++i]);
        else
            return Usage();
    }
    if (mib <= 0 || mib > 1024 || rounds <= 0) return Usage();
    if (std::string why = hostkit::Unusable(); !why.empty()) {
        fprintf(stderr, "recfile_bench: test hosts cannot start here: %s\n", why.c_str());
        return 1;
    }

    kit::HostPair pair;
    kit::HubdHost &a = pair.a, &b = pair.b;
    hostkit::Proc floor;
    kit::PairOptions o(kNet, kPort);
    o.pam = kPam;
    auto ok = pair.Start(o);
    if (ok) ok = pair.StartHubds();
    if (!ok) {
        fprintf(stderr, "recfile_bench: %s\n", ok.message());
        return 1;
    }
    // The site program says "binary" for every item; it costs one fork and exec a read.
    if (b.AddUser(kUser, kPassword, kUid) != 0 ||
        b.WriteFile("/usr/VYS/bin/FILEHOST.FTYPE", "#!/bin/sh\nexit 0\n", 0755) != 0) {
        fprintf(stderr, "recfile_bench: host B not ready\n%s\n", b.Events().c_str());
        return 1;
    }
    hostkit::RunOptions asUser;
    asUser.uid = kUid;
    asUser.gid = kUid;
    std::string err;
    floor = b.Spawn({RF_PEER, "serve", std::to_string(kFloorPort), "/var/tmp/vysfloor"}, asUser, &err);
    const std::string bAddr = std::string(kNet) + ".2";
    if (!floor.Valid() || !a.WaitTcp(bAddr, kFloorPort)) {
        fprintf(stderr, "recfile_bench: floor server: %s %s\n", err.c_str(), floor.Err().c_str());
        return 1;
    }

    const long size = mib << 20;
    printf("record-file item of %ld MiB, %ld rounds, hosts A and B over a veth link\n", mib, rounds);
    fflush(stdout);
    hostkit::RunOptions ro;
    ro.timeoutMs = static_cast<int>(60000 + rounds * mib * 2000);
    hostkit::RunResult r = a.Run({RF_PEER, "run", "HOSTB", kUser, kPassword, "/var/tmp/VYSBENCH", bAddr,
                                  std::to_string(kFloorPort), std::to_string(size), std::to_string(rounds)},
                                 ro);
    std::vector<double> fw, fr, tw, tr;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        int n;
        double v[4];
        if (sscanf(line.c_str(), "round %d fh-write %lf fh-read %lf tcp-write %lf tcp-read %lf", &n, &v[0], &v[1],
                   &v[2], &v[3]) != 5)
            continue;
        fw.push_back(v[0]);
        fr.push_back(v[1]);
        tw.push_back(v[2]);
        tr.push_back(v[3]);
        printf("  round %d: FILEHOST write %.1f read %.1f, plain TCP write %.1f read %.1f MB/s\n", n,
               size / v[0] / 1e6, size / v[1] / 1e6, size / v[2] / 1e6, size / v[3] / 1e6);
    }
    Stop(floor);
    a.StopHubd();
    b.StopHubd();
    if (!r.Ok() || fw.size() != static_cast<size_t>(rounds)) {
        fprintf(stderr, "recfile_bench: the client failed\n%s\n", r.Describe().c_str());
        return 1;
    }
    // A round's ratio compares two transfers made one right after the other.
    auto rate = [&](const std::vector<double> &t) { return size / Median(t) / 1e6; };
    auto ratio = [](const std::vector<double> &Fh, const std::vector<double> &Tcp) {
        std::vector<double> q;
        for (size_t i = 0; i < Fh.size(); i++) q.push_back(Tcp[i] / Fh[i]);
        return Median(q);
    };
    printf("\n%8s %14s %14s %8s\n", "", "FILEHOST MB/s", "plain TCP MB/s", "ratio");
    printf("%8s %14.1f %14.1f %8.2f\n", "write", rate(fw), rate(tw), ratio(fw, tw));
    printf("%8s %14.1f %14.1f %8.2f\n", "read", rate(fr), rate(tr), ratio(fr, tr));
    printf("(medians of the rounds; a ratio is the median of the rounds' own ratios)\n");
    return 0;
}
