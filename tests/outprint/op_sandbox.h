// The sandbox of outprint's tests with a route file: private /etc, /usr
// (with /usr/adm/VYS), /tmp and network namespace with loopback up, and the
// small helpers that write its files.
#pragma once

#include "../common/sandbox_gtest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace op_test {

const std::string Prog = OP_PROGRAM;

using vys_sandbox::LoopbackUp;

inline void InSandbox(const std::function<void()> &Body)
{
    vys_sandbox::RunTest(vys_sandbox::Layout{.flags = CLONE_NEWNET, .tmp = true, .etcTmpfs = false,
                                            .etcOverlay = true, .usrOverlay = true, .devVys = false},
                         [&] {
                             // A failed assertion leaves this lambda, so Body does not run without
                             // loopback.
                             ASSERT_TRUE(LoopbackUp());
                             // Parent first: mkdir creates one level only.
                             mkdir("/usr/adm", 0755);
                             mkdir("/usr/adm/VYS", 0775);
                             Body();
                         },
                         120, true);
}

inline void WriteFile(const std::string &Path, const std::string &Text, mode_t Mode = 0644)
{
    // The temporary stream is flushed and closed when this statement ends; chmod then sets Mode
    // whatever the umask was.
    std::ofstream(Path) << Text;
    chmod(Path.c_str(), Mode);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string ReadFile(const std::string &Path)
{
    std::ifstream in(Path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds one entry with tab-indented continuation lines: Sw 1 and Hw 2 give ":tcp:1 2:" on the
// second.
inline std::string Dest(const std::string &Name, const std::string &Addr, const std::string &Info, int Sw = 1, int Hw = 1)
{
    return Name + ":D:\n\t:tcp:" + std::to_string(Sw) + " " + std::to_string(Hw) + ":\n\t:" + Addr + ":\n\t:" + Info +
           ":\n";
}

inline std::string Pattern(size_t N)
{
    std::string s;
    // The cast keeps the low byte, so i = 37 (259) gives 3; as 7 is odd, all 256 values, NUL
    // included, occur before the pattern repeats.
    for (size_t i = 0; i < N; ++i) s.push_back(static_cast<char>(i * 7));
    return s;
}

} // namespace op_test
