// Runs a test body in a forked child inside a private mount namespace:
// /tmp is a fresh tmpfs, and /etc and /usr are overlays whose changes land in
// that tmpfs, so the real /etc, /tmp and /usr/adm are never touched. The
// child's gtest failures make it exit 1; the parent expects exit 0.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace texts_sandbox {

inline bool Overlay(const char *Dir, const char *Name)
{
    std::string up = std::string("/tmp/.sandbox/") + Name + "-up";
    std::string work = std::string("/tmp/.sandbox/") + Name + "-work";
    if (mkdir(up.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
    std::string opts = std::string("lowerdir=") + Dir + ",upperdir=" + up + ",workdir=" + work;
    return mount("overlay", Dir, "overlay", 0, opts.c_str()) == 0;
}

inline bool Enter()
{
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return false;
    if (mkdir("/tmp/.sandbox", 0700) != 0) return false;
    return Overlay("/etc", "etc") && Overlay("/usr", "usr");
}

// Writes a whole file, creating it with mode 0644.
inline bool WriteFile(const std::string &Path, const std::string &Data)
{
    FILE *fp = fopen(Path.c_str(), "we");
    if (fp == nullptr) return false;
    bool ok = fwrite(Data.data(), 1, Data.size(), fp) == Data.size();
    return fclose(fp) == 0 && ok;
}

inline std::string ReadFile(const std::string &Path)
{
    std::string out;
    FILE *fp = fopen(Path.c_str(), "re");
    if (fp == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    fclose(fp);
    return out;
}

// One 80-byte record: Text padded with blanks (or NULs) to 80 bytes.
inline std::string Record(const std::string &Text, char Fill = ' ')
{
    std::string r = Text.substr(0, 80);
    r.resize(80, Fill);
    return r;
}

// Runs Body in the sandbox; fails the calling test when the child fails,
// dies, or runs longer than TimeoutS seconds.
inline void Sandboxed(const std::function<void()> &Body, unsigned TimeoutS = 30)
{
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(TimeoutS);
        if (!Enter()) {
            perror("sandbox");
            _exit(3);
        }
        Body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(st)) << "sandboxed body died by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "exit status of the sandboxed body (1: a check failed, 3: no sandbox)";
}

} // namespace texts_sandbox
