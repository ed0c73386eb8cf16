// Two test hosts of the kit joined by a link, each with its own route file
// and hubd: host A calls, host B serves on its address of the link.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "hubd_env.h"

namespace vys_fixture {

// The whole file at Path ("" when it cannot be read).
inline std::string Slurp(const std::string &Path)
{
    std::ifstream f(Path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Starts "hosta" and "hostb" and links them as Net.1 and Net.2 (Net: three
// octets, e.g. "10.77.9"). A's route file knows HOSTB as a destination at
// Port; B's listens there. B gets the PAM service file PamService for
// hubd's user checks (the machine's /bin/login keeps its own).
inline ::testing::AssertionResult StartHostPair(hostkit::Host &A, hostkit::Host &B, const std::string &Net, int Port,
                                                const std::string &PamService)
{
    A = hostkit::Host::Start("hosta");
    if (!A.Ok()) return ::testing::AssertionFailure() << "host A: " << A.Error();
    B = hostkit::Host::Start("hostb");
    if (!B.Ok()) return ::testing::AssertionFailure() << "host B: " << B.Error();
    std::string err;
    if (!hostkit::Net::Link(A, B, Net + ".1/24", Net + ".2/24", &err))
        return ::testing::AssertionFailure() << "link: " << err;
    const std::string at = std::to_string(Port) + "/" + Net + ".2";
    if (A.WriteFile("/etc/ROUTE-FILE", "HOSTA:S:\nHOSTB:D:\n\t:tcp:1 1:\n\t:" + at + ":\n\t::\n") != 0)
        return ::testing::AssertionFailure() << "route file of A";
    if (B.WriteFile("/etc/ROUTE-FILE", "HOSTB:S:\nLSTN:*:\n\t:tcp:1 1:\n\t:" + at + ":\n\t::\n") != 0)
        return ::testing::AssertionFailure() << "route file of B";
    if (B.WriteFile("/etc/pam.d/" + PamService, "auth required pam_unix.so\naccount required pam_unix.so\n") != 0)
        return ::testing::AssertionFailure() << "PAM service file of B";
    return ::testing::AssertionSuccess();
}

// The installed hubd in H with Args, its user checks through PamService;
// waits for its queue.
inline ::testing::AssertionResult StartHubd(hostkit::Host &H, hostkit::Proc &P, const std::string &PamService,
                                            const std::vector<std::string> &Args = {"-f"})
{
    hostkit::RunOptions ro;
    ro.env = {"JX_PAM_SERVICE=" + PamService};
    std::vector<std::string> argv = {"/usr/VYS/bin/hubd"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::string err;
    P = H.Spawn(argv, ro, &err);
    if (!P.Valid()) return ::testing::AssertionFailure() << err;
    if (!hubt::WaitQueue(H, true)) return ::testing::AssertionFailure() << "no queue: " << P.Err();
    return ::testing::AssertionSuccess();
}

// Stops the hubds that run; nothing went wrong inside any of them
// (sanitizer builds report on standard error).
inline void StopHubds(std::initializer_list<hostkit::Proc *> Hubds)
{
    for (hostkit::Proc *p : Hubds) {
        if (!p->Valid()) continue;
        if (p->Running()) {
            p->Kill(SIGTERM);
            p->Wait(10000);
        }
        EXPECT_EQ(p->Err().find("AddressSanitizer"), std::string::npos) << p->Err();
        EXPECT_EQ(p->Err().find("runtime error:"), std::string::npos) << p->Err();
    }
}

} // namespace vys_fixture
