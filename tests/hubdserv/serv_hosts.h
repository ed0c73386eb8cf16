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
    std::string dump = hubt::TraceDump(H, {"-i", "24=1"}, "resource entries\n");
    EXPECT_NE(dump, "");
    size_t at = dump.find("Resource Structures:");
    return at == std::string::npos ? dump : dump.substr(at);
}

} // namespace servt
