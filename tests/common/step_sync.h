// Steps between a test and a client it runs inside a test host: the client
// marks a step with a file in Dir and waits (bounded) for the test's go; the
// test waits for the mark, looks at the hosts, and gives the go.
#pragma once

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hostkit.h"

namespace vys_fixture {

// Inside the host: Dir/Name marked; true once Dir/Name.go exists (a minute at most).
inline bool StepAndWait(const std::string &Dir, const std::string &Name)
{
    const std::string path = Dir + "/" + Name;
    FILE *f = fopen(path.c_str(), "w");
    if (f != nullptr) fclose(f);
    struct stat st;
    for (int i = 0; i < 3000; ++i) {
        if (stat((path + ".go").c_str(), &st) == 0) return true;
        usleep(20000);
    }
    return false;
}

// The test: waits (a minute at most) until the client marked Name.
inline bool StepReached(const hostkit::Host &H, const std::string &Dir, const std::string &Name)
{
    for (int i = 0; i < 3000; ++i) {
        if (H.Exists(Dir + "/" + Name)) return true;
        usleep(20000);
    }
    return false;
}

// The test: the go for Name.
inline bool StepGo(const hostkit::Host &H, const std::string &Dir, const std::string &Name)
{
    return H.WriteFile(Dir + "/" + Name + ".go", "") == 0;
}

} // namespace vys_fixture
