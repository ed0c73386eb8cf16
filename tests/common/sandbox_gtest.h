// GoogleTest side of the sandbox: a body with gtest checks runs in the
// sandboxed child, and the calling test fails when a check there fails.
#pragma once

#include "sandbox.h"

#include <gtest/gtest.h>

namespace vys_sandbox {

// Runs Body in the sandbox; the child exits 1 when a check failed. The
// calling test fails when the child fails, dies or outlives TimeoutS
// seconds; with SkipRefused it is skipped where namespaces are refused.
inline void RunTest(const Layout &S, const std::function<void()> &Body, unsigned TimeoutS, bool SkipRefused = false)
{
    Result r = Run(S, [&] {
        Body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    }, TimeoutS);
    ASSERT_TRUE(r.exited) << "sandboxed body died by signal " << r.code
                          << (r.code == SIGALRM ? " (time limit)" : "");
    if (SkipRefused && r.code == SB_UNSHARE) GTEST_SKIP() << "no private namespaces here (unshare refused)";
    EXPECT_EQ(r.code, 0) << "exit status of the sandboxed body (1: a check failed, " << SB_UNSHARE << "-"
                         << SB_DEVVYS << ": the sandbox could not be set up)";
}

} // namespace vys_sandbox
