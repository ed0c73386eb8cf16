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
#include <vector>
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
inline void OverlayUsrWithLogDir();

inline void EnterSandbox(int Flags = 0, bool LogDir = false)
{
    if (unshare(CLONE_NEWNS | Flags) != 0) Skip("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Skip("private /");
    if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) Skip("tmpfs on /etc");
    if (mkdir("/etc/.tmp-up", 0755) != 0 || mkdir("/etc/.tmp-work", 0755) != 0) Skip("overlay dirs");
    if (mount("overlay", "/tmp", "overlay", 0, "lowerdir=/tmp,upperdir=/etc/.tmp-up,workdir=/etc/.tmp-work") != 0)
        Skip("overlay on /tmp");
    if (LogDir) OverlayUsrWithLogDir();
}

// /usr as an overlay whose changes land in the private /etc, with an empty
// /usr/adm/VYS for the event and session logs of hubd's code.
inline void OverlayUsrWithLogDir()
{
    if (mkdir("/etc/.usr-up", 0755) != 0 || mkdir("/etc/.usr-work", 0755) != 0) Skip("overlay dirs");
    if (mount("overlay", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/etc/.usr-up,workdir=/etc/.usr-work") != 0)
        Skip("overlay on /usr");
    if ((mkdir("/usr/adm", 0755) != 0 && errno != EEXIST) || (mkdir("/usr/adm/VYS", 0755) != 0 && errno != EEXIST))
        Skip("/usr/adm/VYS");
}

// For targets whose parser acts on paths it is given (filehost): the whole
// file tree is read-only in a private mount namespace but for the fuzzer's
// own work folder (its first folder argument) and the folder of its
// -artifact_prefix; /etc and /tmp then become as in EnterSandbox.
inline void EnterReadOnlySandbox(int Argc, char **Argv)
{
    if (unshare(CLONE_NEWNS) != 0) Skip("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Skip("private /");
    std::vector<std::string> keep;
    for (int i = 1; i < Argc; ++i) {
        std::string a = Argv[i];
        if (a.rfind("-artifact_prefix=", 0) == 0) {
            std::string p = a.substr(strlen("-artifact_prefix="));
            size_t slash = p.rfind('/');
            std::string d = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
            struct stat st;
            if (stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) keep.push_back(d);
        } else if (a[0] != '-' && keep.size() < 2) {
            struct stat st;
            if (stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) keep.push_back(a);
        }
    }
    for (const std::string &k : keep)
        if (mount(k.c_str(), k.c_str(), nullptr, MS_BIND, nullptr) != 0) Skip("bind of a work folder");
    mount_attr ro{};
    ro.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &ro, sizeof ro) != 0) Skip("read-only /");
    mount_attr rw{};
    rw.attr_clr = MOUNT_ATTR_RDONLY;
    for (const std::string &k : keep)
        if (mount_setattr(AT_FDCWD, k.c_str(), 0, &rw, sizeof rw) != 0) Skip("writable work folder");
    if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) Skip("tmpfs on /etc");
    if (mkdir("/etc/.tmp-up", 0755) != 0 || mkdir("/etc/.tmp-work", 0755) != 0) Skip("overlay dirs");
    if (mount("overlay", "/tmp", "overlay", 0, "lowerdir=/tmp,upperdir=/etc/.tmp-up,workdir=/etc/.tmp-work") != 0)
        Skip("overlay on /tmp");
    // The proof that it holds: the machine's tree refuses a write.
    if (mkdir("/usr/.fuzz-probe", 0700) == 0 || errno != EROFS) {
        (void)rmdir("/usr/.fuzz-probe");
        fprintf(stderr, "fuzz: the file tree is not read-only\n");
        abort();
    }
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
