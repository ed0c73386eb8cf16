// Runs a test body in a forked child with private mounts: /tmp and /dev/vys
// are fresh tmpfs mounts there, so fixed paths are used without touching the machine.
#pragma once

#include "../common/sandbox.h"

// Returns the child's exit status, or -1 when it did not exit normally.
inline int RunInPrivateMounts(const std::function<int()> &body, int extraFlags = 0)
{
    vys_sandbox::Result r = vys_sandbox::Run(
        vys_sandbox::Layout{.flags = extraFlags, .tmp = true, .etcTmpfs = false, .etcOverlay = false,
                          .usrOverlay = false, .devVys = true},
        body);
    return r.exited ? r.code : -1;
}
