// GoogleTest side of the sandbox: a body with gtest checks runs in the
// sandboxed child, and each failed check there is a failure of the calling
// test at its own file and line (through child_check.h).
#pragma once

#include "child_check.h"
#include "sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vys_sandbox {

// Runs Body in the sandbox. The calling test fails where a check in the
// child failed, and when the child dies or outlives TimeoutS seconds; with
// SkipRefused it is skipped where namespaces are refused.
inline void RunTest(const Layout &S, const std::function<void()> &Body, unsigned TimeoutS, bool SkipRefused = false)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // The reports are read once the child has ended: room for all of them.
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    Result r = Run(S, [&] {
        close(p[0]);
        return vys_child::RunReporting(p[1], Body);
    }, TimeoutS);
    close(p[1]);
    std::string reports;
    vys_child::ReadSome(p[0], &reports, vys_child::NowMs());
    close(p[0]);
    if (SkipRefused && r.exited && r.code == SB_UNSHARE) GTEST_SKIP() << "no private namespaces here (unshare refused)";
    int raised = vys_child::Raise(reports, "sandboxed");
    ASSERT_TRUE(r.exited) << "sandboxed body died by signal " << r.code << (r.code == SIGALRM ? " (time limit)" : "");
    if (raised == 0) {
        EXPECT_EQ(r.code, 0) << "exit status of the sandboxed body (" << SB_UNSHARE << "-" << SB_DEVVYS
                             << ": the sandbox could not be set up)";
    }
}

} // namespace vys_sandbox
