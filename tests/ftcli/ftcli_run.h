// Runs the built ftcli inside a sandbox (private /etc with the system's
// texts, fresh /tmp) with its standard input from a text; the output and
// exit status come back.
#pragma once

#include "../common/sandbox_gtest.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef FTCLI_PROGRAM
#error "FTCLI_PROGRAM must name the ftcli program"
#endif

namespace ftt {

inline const char Work[] = "/tmp/ft";        // working directory
inline const char Home[] = "/tmp/fthome";    // HOME

struct FtRun {
    int status = -1;     // exit status, -1 when it did not exit
    std::string out;     // standard output (and error)
};

inline std::string ReadAll(const std::string &Path)
{
    std::ifstream f(Path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool WriteAll(const std::string &Path, const std::string &Text, mode_t Mode = 0644)
{
    std::ofstream f(Path, std::ios::binary | std::ios::trunc);
    f << Text;
    f.close();
    return f.good() && chmod(Path.c_str(), Mode) == 0;
}

// Layout of the sandbox: /etc an overlay, /tmp fresh, /dev/vys fresh.
inline vys_sandbox::Layout Box()
{
    return vys_sandbox::Layout{.flags = CLONE_NEWIPC, .tmp = true, .etcTmpfs = false, .etcOverlay = true,
                               .usrOverlay = false, .devVys = true};
}

// Inside the sandbox: the texts in /etc, the working and home directories.
inline void Prepare()
{
    for (const char *f : {"MESSAGE-FILE", "ERRMSG-FILE", "RFCERRMSG-FILE", "RLCERRMSG-FILE"})
        ASSERT_TRUE(WriteAll(std::string("/etc/") + f, ReadAll(std::string(VYS_SOURCE_DIR "/etc/") + f))) << f;
    ASSERT_EQ(mkdir(Work, 0755), 0);
    ASSERT_EQ(mkdir(Home, 0755), 0);
}

// Runs ftcli with Args and Input (inside the sandbox); Env adds "NAME=value".
inline FtRun Ftcli(const std::vector<std::string> &Args, const std::string &Input,
                   const std::vector<std::string> &Env = {})
{
    FtRun r;
    if (!WriteAll("/tmp/ft.in", Input)) return r;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/tmp/ft.in", O_RDONLY);
        int out = open("/tmp/ft.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1 || dup2(out, 2) != 2 || chdir(Work) != 0)
            _exit(126);
        std::vector<std::string> keep;   // the sanitizer build's settings stay
        for (const char *k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = getenv(k)) keep.push_back(std::string(k) + "=" + v);
        clearenv();
        for (const std::string &e : keep) putenv(strdup(e.c_str()));
        setenv("HOME", Home, 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        setenv("JX_GROUP", "0", 1);
        for (const std::string &e : Env) putenv(strdup(e.c_str()));
        std::vector<char *> argv = {const_cast<char *>("ftcli")};
        for (const std::string &a : Args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(FTCLI_PROGRAM, argv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = ReadAll("/tmp/ft.out");
    return r;
}

} // namespace ftt
