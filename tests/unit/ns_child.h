// Runs a test body in a forked child with private mounts: /dev/vys and /tmp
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
        mkdir("/dev/vys", 0755);  // mount point only; the mount below is private
        if (mount("tmpfs", "/dev/vys", "tmpfs", 0, "mode=0755") != 0) _exit(202);
        if (mkdir("/dev/vys/sock", 01770) != 0 || chmod("/dev/vys/sock", 01770) != 0) _exit(203);
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) _exit(204);
        _exit(body());
    }
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
