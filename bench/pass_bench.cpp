// Time of hubd's password check for a user who does not exist against one
// for a known user with a wrong password, so that a caller cannot tell the
// two apart: 200 tries each, interleaved, through a real PAM stack (pam_unix)
// and through the shadow file alone (no PAM configuration). The floor of the
// same run is the check of the right password. Prints the medians and the
// ratio unknown / wrong; the target is a ratio under 1.5.
//
// Runs as root in a forked child with a private /etc (the machine's files
// are not touched): pass_bench [tries]
#include "../tests/common/sandbox.h"
#include "bench_stats.h"
#include "hub_pass.h"

#include <algorithm>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "vys_codes.h"
#include "vys_event.h"

namespace {

using vys_bench::Median;

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool Append(const char *Path, const std::string &Text)
{
    FILE *f = fopen(Path, "ae");
    if (f == nullptr) return false;
    bool ok = fputs(Text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

void Quiet(const char *) {}

struct figures {
    double Unknown, Wrong, Right;
};

figures Measure(int Tries)
{
    std::vector<double> unknown, wrong, right;
    for (int i = 0; i < Tries; ++i) {
        double t0 = Now();
        if (HubCheckLogin("vysnobody", "guess-1", "127.0.0.1", nullptr) != VYS_EUSERCHECK) fprintf(stderr, "!unknown\n");
        double t1 = Now();
        if (HubCheckLogin("vysbench", "guess-1", "127.0.0.1", nullptr) != VYS_EUSERCHECK) fprintf(stderr, "!wrong\n");
        double t2 = Now();
        if (HubCheckLogin("vysbench", "Bench-pw-1", "127.0.0.1", nullptr) != VYS_OK) fprintf(stderr, "!right\n");
        double t3 = Now();
        unknown.push_back(t1 - t0);
        wrong.push_back(t2 - t1);
        right.push_back(t3 - t2);
    }
    return {Median(unknown), Median(wrong), Median(right)};
}

int Bench(int Tries)
{
    const char *sha = crypt("Bench-pw-1", "$6$vysbenchsalt$");
    if (sha == nullptr || sha[0] == '*') return 2;
    std::string hash = sha;
    if (!Append("/etc/passwd", "vysbench:x:4301:4301::/nonexistent:/bin/sh\n") ||
        !Append("/etc/shadow", "vysbench:" + hash + ":19000:0:99999:7:::\n"))
        return 3;
    FILE *f = fopen("/etc/pam.d/vys-bench", "we");
    if (f == nullptr) return 4;
    fputs("auth required pam_unix.so\naccount required pam_unix.so\n", f);
    fclose(f);
    VysEventHook(Quiet);
    setenv("JX_PAM_SERVICE", "vys-bench", 1);
    figures pam = Measure(Tries);
    // The shadow file alone: no PAM configuration anywhere.
    HubSetPamConfig("/nonexistent", "/nonexistent", "/nonexistent");
    figures shadow = Measure(Tries);
    printf("password check, %d tries each (median ms)\n", Tries);
    printf("%-12s %10s %10s %12s %8s\n", "path", "unknown", "wrong", "right(floor)", "ratio");
    printf("%-12s %10.3f %10.3f %12.3f %8.3f\n", "PAM", pam.Unknown, pam.Wrong, pam.Right, pam.Unknown / pam.Wrong);
    printf("%-12s %10.3f %10.3f %12.3f %8.3f\n", "shadow", shadow.Unknown, shadow.Wrong, shadow.Right,
           shadow.Unknown / shadow.Wrong);
    double worst = std::max(std::max(pam.Unknown / pam.Wrong, pam.Wrong / pam.Unknown),
                            std::max(shadow.Unknown / shadow.Wrong, shadow.Wrong / shadow.Unknown));
    printf("largest ratio either way %.3f (target under 1.5): %s\n", worst, worst < 1.5 ? "met" : "MISSED");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int tries = argc > 1 ? atoi(argv[1]) : 200;
    if (tries < 1) tries = 200;
    if (getuid() != 0) {
        fprintf(stderr, "pass_bench: run as root (it uses a private /etc)\n");
        return 1;
    }
    vys_sandbox::Result r = vys_sandbox::Run(
        vys_sandbox::Layout{.flags = 0, .tmp = true, .etcTmpfs = false, .etcOverlay = true, .usrOverlay = false,
                            .devVys = false},
        [tries] { return Bench(tries); });
    if (!r.exited || r.code != 0) {
        fprintf(stderr, "pass_bench: failed (%s %d)\n", r.exited ? "exit" : "signal", r.code);
        return 1;
    }
    return 0;
}
