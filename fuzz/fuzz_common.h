// Pieces shared by the fuzz targets: a private mount namespace for readers
// of fixed paths, and quiet event and timer hooks.
#pragma once

#include "vys_timer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

// Exit status a target gives when its sandbox cannot be made (ctest skips it).
enum { SKIP_STATUS = 77 };

[[noreturn]] inline void Skip(const char *What)
{
    fprintf(stderr, "fuzz: %s: %s; skipped\n", What, strerror(errno));
    _exit(SKIP_STATUS);
}

// Private mounts for the rest of the process: /etc is an empty tmpfs, and
// /tmp an overlay whose changes land in that tmpfs, so the machine's /tmp
// stays readable (a corpus may live there) but is never written. Flags may
// add namespaces (CLONE_NEWNET, CLONE_NEWIPC).
inline void EnterSandbox(int Flags = 0)
{
    if (unshare(CLONE_NEWNS | Flags) != 0) Skip("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Skip("private /");
    if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) Skip("tmpfs on /etc");
    if (mkdir("/etc/.tmp-up", 0755) != 0 || mkdir("/etc/.tmp-work", 0755) != 0) Skip("overlay dirs");
    if (mount("overlay", "/tmp", "overlay", 0, "lowerdir=/tmp,upperdir=/etc/.tmp-up,workdir=/etc/.tmp-work") != 0)
        Skip("overlay on /tmp");
}

inline void NoEvent(const char *) {}
inline void NoTimer(timer_request *) {}

// Event lines and queued timers are dropped (the stubs print each one).
inline void QuietHooks()
{
    const vys_hub_hooks h = {.TQueue = NoTimer, .TDeQueue = nullptr, .HdLogEvent = NoEvent};
    VysSetHubHooks(&h);
}

// Replaces the whole content of Path (kept as the same file).
inline void WriteWhole(const char *Path, const uint8_t *Data, size_t Size)
{
    int fd = open(Path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    size_t done = 0;
    while (done < Size) {
        ssize_t n = write(fd, Data + done, Size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// Fails the run (libFuzzer reports the input) when a property does not hold.
#define FUZZ_CHECK(cond)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            abort();                                                            \
        }                                                                       \
    } while (0)

}   // namespace fuzz
