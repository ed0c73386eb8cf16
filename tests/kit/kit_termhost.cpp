// termhost started the way hubd starts it.  See kit_termhost.h.
#include "kit_termhost.h"

#include <cstdio>
#include <cstdlib>

#ifndef VYS_BINARY_DIR
#error "VYS_BINARY_DIR must name the build directory"
#endif

namespace kit {

::testing::AssertionResult ThHub::Start(const hostkit::Host &H, int Resource, const std::string &User,
                                        const std::string &Login, const std::string &Arg,
                                        const std::vector<std::string> &Env)
{
    hostkit::RunOptions ro;
    // The default must stay the first entry, because the loop below replaces it through ro.env[0].
    ro.env = {"QUANLINEID=123"};
    for (const std::string &e : Env) {
        // A value of Env replaces the default of its name.
        if (e.rfind("QUANLINEID=", 0) == 0)
            ro.env[0] = e;
        else
            ro.env.push_back(e);
    }
    std::string err;
    proc = H.Spawn({std::string(VYS_BINARY_DIR) + "/tests/termhost/th_hub", "/usr/VYS/bin/TERMHOST",
                    std::to_string(Resource), User, Login, Arg},
                   ro, &err);
    if (!proc.Valid()) return ::testing::AssertionFailure() << "th_hub: " << err;
    // th_hub reports its port on standard output; parsing before that text has arrived would find
    // nothing.
    if (!proc.WaitOutput("port ", 10000)) return ::testing::AssertionFailure() << "th_hub: " << proc.Err();
    if (sscanf(proc.Out().c_str(), "port %d", &port_) != 1)
        return ::testing::AssertionFailure() << "th_hub said: " << proc.Out();
    return ::testing::AssertionSuccess();
}

int ThHub::Exit(int Ms)
{
    // The end shows up as an "exit " or a "signal " line. The second wait is short, as it only
    // looks for the other form after the first was not found.
    if (!proc.WaitOutput("exit ", Ms) && !proc.WaitOutput("signal ", 10)) return -1;
    const std::string out = proc.Out();
    size_t p = out.find("exit ");
    // Skips the 5 characters of "exit ", so "exit 3" gives 3. After a signal there is no such text
    // and the result is -1.
    return p == std::string::npos ? -1 : atoi(out.c_str() + p + 5);
}

} // namespace kit
