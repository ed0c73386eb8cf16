// Two test hosts, each with its own hubd and route file: the helpers that the
// suites running sessions between them share.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "hubd_env.h"

namespace servt {

using hostkit::Host;
using hostkit::Proc;

inline const char *kEvents = "/usr/adm/VYS/VYS_EVENT_LOG";

// A fixture program of the build tree.
inline std::string Program(const char *Name) { return std::string(VYS_BINARY_DIR) + "/tests/fixtures/" + Name; }

inline std::string Slurp(const std::string &Path)
{
    std::ifstream f(Path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Starts hubd in the foreground with PAM service "hubdtest" and housekeeping
// every second (dead servers are noticed quickly); waits for its queue.
inline ::testing::AssertionResult StartHubd(Host &H, Proc &P)
{
    hostkit::RunOptions ro;
    ro.env = {"JX_PAM_SERVICE=hubdtest"};
    std::string err;
    P = H.Spawn({"/usr/VYS/bin/hubd", "-h", "1", "-f"}, ro, &err);
    if (!P.Valid()) return ::testing::AssertionFailure() << err;
    if (!hubt::WaitQueue(H, true)) return ::testing::AssertionFailure() << "no queue: " << P.Err();
    return ::testing::AssertionSuccess();
}

// Ends a hubd that StartHubd started; nothing went wrong inside it or its
// children (sanitizer builds report on its standard error).
inline void StopHubd(Proc &P)
{
    if (!P.Valid()) return;
    if (P.Running()) {
        P.Kill(SIGTERM);
        P.Wait(10000);
    }
    EXPECT_EQ(P.Err().find("AddressSanitizer"), std::string::npos) << P.Err();
    EXPECT_EQ(P.Err().find("runtime error:"), std::string::npos) << P.Err();
}

// Session table of a host's hubd, dumped into its event log.
inline std::string SessionTable(Host &H)
{
    size_t before = H.ReadFile(kEvents).size();
    hubt::RawSend(H, {"-t", "27", "-N", "-i", "16=0", "-i", "24=1", "-w", "300"});
    EXPECT_TRUE(hubt::WaitFileHas(H, kEvents, "resource entries\n"));
    std::string all = H.ReadFile(kEvents);
    size_t at = all.find("Resource Structures:", before);
    return at == std::string::npos ? all.substr(before) : all.substr(at);
}

} // namespace servt
