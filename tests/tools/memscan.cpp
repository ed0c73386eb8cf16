// Counts texts in the memory of a running process (root only):
//
//   memscan [-v] PID TEXT...
//
// Reads every readable mapping of /proc/PID/mem and prints one line
// "count=N" per TEXT, in order; with -v first one line per place found
// ("at ADDR in MAPPING: text around it"). Exit status 0, 1 when the
// process cannot be read.
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    bool verbose = argc > 1 && strcmp(argv[1], "-v") == 0;
    if (verbose) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: memscan [-v] PID TEXT...\n");
        return 1;
    }
    std::string pid = argv[1];
    FILE *maps = fopen(("/proc/" + pid + "/maps").c_str(), "re");
    int mem = open(("/proc/" + pid + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (maps == nullptr || mem < 0) {
        fprintf(stderr, "memscan: %s\n", strerror(errno));
        return 1;
    }
    std::vector<long> counts(static_cast<size_t>(argc - 2), 0);
    char line[512];
    // In pieces with an overlap, so a text across two pieces is found once.
    const size_t piece = 1 << 20;
    size_t longest = 1;
    for (int i = 2; i < argc; ++i) longest = std::max(longest, strlen(argv[i]));
    std::vector<char> buf(piece + longest);
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long from = 0, to = 0;
        char perms[8] = "";
        if (sscanf(line, "%lx-%lx %7s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
        if (strstr(line, "[vvar]") != nullptr || strstr(line, "[vsyscall]") != nullptr) continue;
        // A sanitizer's shadow and reserved ranges are huge and hold no program data.
        if (to - from > (1UL << 30)) continue;
        line[strcspn(line, "\n")] = 0;
        for (unsigned long at = from; at < to; at += piece) {
            size_t want = std::min<unsigned long>(piece + longest - 1, to - at);
            ssize_t got = pread(mem, buf.data(), want, static_cast<off_t>(at));
            if (got <= 0) continue;
            for (int i = 2; i < argc; ++i) {
                size_t n = strlen(argv[i]);
                if (n == 0) continue;
                const char *end = buf.data() + got;
                // Only matches that start in this piece count.
                const char *stop = buf.data() + std::min<size_t>(static_cast<size_t>(got), piece);
                for (const char *p = buf.data();
                     (p = static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), argv[i], n))) != nullptr &&
                     p < stop;
                     ++p) {
                    ++counts[static_cast<size_t>(i - 2)];
                    if (!verbose) continue;
                    std::string around;
                    for (const char *q = p - 48 < buf.data() ? buf.data() : p - 48; q < p + 48 && q < end; ++q)
                        around += *q >= 32 && *q < 127 ? *q : '.';
                    printf("at %lx in %s: %s\n", at + static_cast<unsigned long>(p - buf.data()), line, around.c_str());
                }
            }
        }
    }
    for (long c : counts) printf("count=%ld\n", c);
    fclose(maps);
    close(mem);
    return 0;
}
