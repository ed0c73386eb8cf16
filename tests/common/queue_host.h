// The queue fixture (tests/fixtures/hubq_fixture) in a test host of the kit,
// standing in for hubd's queue and recording to /tmp/hubq.rec of the host.
#pragma once

#include <cstdio>
#include <string>

#include "hostkit.h"

namespace vys_fixture {

// Starts the fixture of the build in BinDir inside H and waits (10 seconds
// at most) for its "ready"; *Key is its queue key. "" or what went wrong.
inline std::string StartQueueFixture(const hostkit::Host &H, const std::string &BinDir, hostkit::Proc *Queue,
                                     int *Key)
{
    std::string err;
    *Queue = H.Spawn({BinDir + "/tests/fixtures/hubq_fixture", "-r", "/tmp/hubq.rec"}, {}, &err);
    if (!Queue->Valid()) return "queue fixture: " + err;
    if (!Queue->WaitOutput("ready", 10000)) return "queue fixture not ready: " + Queue->Err();
    int qid = 0;
    if (sscanf(Queue->Out().c_str(), "ready %d %d", &qid, Key) != 2) return "queue fixture said: " + Queue->Out();
    return "";
}

} // namespace vys_fixture
