// Test helpers: temp files, and a forked child with private mounts in which
// /etc is an overlay (changes stay in the child) and /tmp a fresh tmpfs, so a
// test can install users, shadow entries and PAM services without touching
// the machine.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

inline bool WriteFile(const std::string &Path, const std::string &Text, mode_t Mode = 0600)
{
    int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Mode);
    if (fd < 0) return false;
    bool ok = write(fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    ok = fchmod(fd, Mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

inline bool AppendFile(const std::string &Path, const std::string &Text)
{
    int fd = open(Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    return close(fd) == 0 && ok;
}

// Writes Text to a new file beside Path and renames it over Path.
inline bool ReplaceFile(const std::string &Path, const std::string &Text, mode_t Mode = 0600)
{
    std::string tmp = Path + ".new";
    return WriteFile(tmp, Text, Mode) && rename(tmp.c_str(), Path.c_str()) == 0;
}

// A temp directory, removed with its files at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        char t[] = "/tmp/vys-auth-XXXXXX";
        if (mkdtemp(t) != nullptr) path_ = t;
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    std::string operator/(const char *Name) const { return path_ + "/" + Name; }
    const std::string &path() const { return path_; }
private:
    std::string path_;
};

// Runs Body in a forked child with a private /etc overlay and /tmp. Body
// returns "" on success or what went wrong; that text is returned here
// ("child ..." when the child failed itself). Bounded to 60 seconds.
inline std::string RunWithPrivateEtc(const std::function<std::string()> &Body)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(p[0]);
        std::string r;
        if (unshare(CLONE_NEWNS) != 0)
            r = "unshare failed";
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            r = "private mounts failed";
        else if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            r = "tmpfs on /tmp failed";
        else if (mkdir("/tmp/.etc-upper", 0755) != 0 || mkdir("/tmp/.etc-work", 0755) != 0)
            r = "overlay dirs failed";
        else if (mount("overlay", "/etc", "overlay", 0,
                       "lowerdir=/etc,upperdir=/tmp/.etc-upper,workdir=/tmp/.etc-work") != 0)
            r = std::string("overlay on /etc failed: ") + strerror(errno);
        else
            r = Body();
        if (write(p[1], r.data(), r.size()) < 0) {
        }
        _exit(0);
    }
    close(p[1]);
    std::string out;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = 60000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0) {
            kill(pid, SIGKILL);
            out = "child timed out";
            break;
        }
        pollfd pf{p[0], POLLIN, 0};
        int n = poll(&pf, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[512];
        ssize_t got = read(p[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child died: " + out;
    return out;
}
