// Pieces of the demo programs: the kit checked, a failure line, and a
// host's text shown line by line behind its name.
#pragma once

#include <cstdio>
#include <string>

#include "hostkit.h"

namespace vys_demo {

inline int Fail(const std::string &What)
{
    fprintf(stderr, "demo: %s\n", What.c_str());
    return 1;
}

// The kit usable and its staging install in place (its folder printed):
// "" or why not.
inline std::string KitReady()
{
    std::string why = hostkit::Unusable();
    if (!why.empty()) return why;
    std::string err;
    const std::string &stage = hostkit::StagingRoot(&err);
    if (stage.empty()) return err;
    printf("Staging install: %s\n", stage.c_str());
    return "";
}

// Each line of Text (at most 1000) behind HostName, the name padded to Width.
inline void Show(const char *HostName, const std::string &Text, int Width)
{
    size_t start = 0;
    for (int i = 0; i < 1000 && start < Text.size(); ++i) {
        size_t nl = Text.find('\n', start);
        if (nl == std::string::npos) nl = Text.size();
        printf("  %-*s| %s\n", Width, HostName, Text.substr(start, nl - start).c_str());
        start = nl + 1;
    }
}

} // namespace vys_demo
