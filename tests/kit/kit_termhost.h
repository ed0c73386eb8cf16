// termhost started on an accepted TCP connection the way hubd starts it, by
// the fixture th_hub (tests/termhost) inside a test host.
//
//   kit::ThHub th;
//   ASSERT_TRUE(th.Start(host, 37, "", "UNIX", "", {"HUBDQ=" + key}));
//   kit::ZdxTerm t;  ASSERT_EQ(t.Connect(th.Port()), "");
//   ...
//   EXPECT_EQ(th.Exit(), 0);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit.h"

namespace kit {

class ThHub {
public:
    // Spawns th_hub for /usr/VYS/bin/TERMHOST with the session Resource, User,
    // the login string and Arg, QUANLINEID=123 (unless Env names one) and Env in its environment;
    // waits until it listens.
    ::testing::AssertionResult Start(const hostkit::Host &H, int Resource, const std::string &User,
                                     const std::string &Login, const std::string &Arg = "",
                                     const std::vector<std::string> &Env = {});
    int Port() const { return port_; }
    // Waits until termhost runs on the accepted connection.
    bool WaitStarted(int Ms = 10000) { return proc.WaitOutput("child ", Ms); }
    // Waits until termhost has ended: its exit status, or -1 (a signal, or no end in time).
    int Exit(int Ms = 15000);

    hostkit::Proc proc;

private:
    int port_ = 0;
};

} // namespace kit
