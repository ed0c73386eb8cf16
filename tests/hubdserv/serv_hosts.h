// Two test hosts, each with its own hubd and route file: the helpers that the
// suites running sessions between them share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../common/host_pair.h"
#include "hubd_env.h"

namespace servt {

using hostkit::Host;
using hostkit::Proc;

inline const char *kEvents = "/usr/adm/VYS/VYS_EVENT_LOG";

// A fixture program of the build tree.
inline std::string Program(const char *Name) { return std::string(VYS_BINARY_DIR) + "/tests/fixtures/" + Name; }

using vys_fixture::Slurp;

// Starts hubd in the foreground with PAM service "hubdtest" and housekeeping
// every second (dead servers are noticed quickly); waits for its queue.
inline ::testing::AssertionResult StartHubd(Host &H, Proc &P)
{
    return vys_fixture::StartHubd(H, P, "hubdtest", {"-h", "1", "-f"});
}

// Ends a hubd that StartHubd started; nothing went wrong inside it or its
// children (sanitizer builds report on its standard error).
inline void StopHubd(Proc &P) { vys_fixture::StopHubds({&P}); }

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
