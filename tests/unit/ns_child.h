// Runs a test body in a forked child with private mounts: /tmp and /dev/vys
// are fresh tmpfs mounts there, so fixed paths are used without touching the machine.
#pragma once

#include <cerrno>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Returns the child's exit status, or -1 when it did not exit normally.
inline int RunInPrivateMounts(const std::function<int()> &body, int extraFlags = 0)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS | extraFlags) != 0) _exit(200);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(201);
        // /tmp first: it holds the upper layer of a private overlay on /dev,
        // so /dev/vys is made without touching the machine's /dev.
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) _exit(204);
        mkdir("/tmp/.dev-upper", 0755);
        mkdir("/tmp/.dev-work", 0755);
        if (mount("overlay", "/dev", "overlay", 0,
                  "lowerdir=/dev,upperdir=/tmp/.dev-upper,workdir=/tmp/.dev-work") != 0)
            _exit(205);
        if (mkdir("/dev/vys", 0755) != 0 && errno != EEXIST) _exit(206);
        if (mount("tmpfs", "/dev/vys", "tmpfs", 0, "mode=0755") != 0) _exit(202);
        if (mkdir("/dev/vys/sock", 01770) != 0 || chmod("/dev/vys/sock", 01770) != 0) _exit(203);
        _exit(body());
    }
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
