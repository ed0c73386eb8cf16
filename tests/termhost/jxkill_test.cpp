// jxkill in a test host, where the installation step made it set-user-id
// root: who may call it, which processes they may signal, its forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit.h"

namespace {

using hostkit::Proc;
using hostkit::RunResult;

const char kJxkill[] = "/usr/VYS/bin/jxkill";
constexpr uid_t kMember = 2501, kOther = 2502;

// Every test gets its own host, since gtest builds a new fixture object for each one. A skip or a
// failed ASSERT in SetUp keeps the test body from running, so the bodies can rely on both users
// and both copied programs.
class Jxkill : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        host = kit::HubdHost::Start("jxhost");
        ASSERT_TRUE(host.Ok()) << host.Error();
        ASSERT_EQ(host.AddUser("member", "pw-1member", kMember, true), 0);
        ASSERT_EQ(host.AddUser("other", "pw-2other", kOther), 0);
        // The leading 4 of 4755 is the set-user-id bit. Checked before anything else, because
        // without it the member rows would fail for a reason unrelated to the rules under test.
        ASSERT_EQ(host.Run({"stat", "-c", "%U %a", kJxkill}).out, "root 4755\n");
        // A program of the system, and a login under a terminal server.
        ASSERT_TRUE(host.Run({"cp", "/usr/bin/sleep", "/usr/VYS/bin/vyssleep"}).Ok());
        ASSERT_TRUE(host.Run({"cp", kit::Built("tests/fixtures/session_fixture"), "/usr/VYS/bin/TERMHOST"}).Ok());
    }

    // A process to signal: the pid it has inside the host, once it runs its program.
    int Start(const std::vector<std::string> &Argv, Proc *P)
    {
        std::string err;
        *P = host.Spawn(Argv, {}, &err);
        EXPECT_TRUE(P->Valid()) << err;
        const int pid = P->HostPid();
        // Between fork and exec the new pid still shows the spawning program, and the targets
        // differ by the program they run, so a signal sent too early would test the wrong case.
        WaitExe(pid, Argv[0]);
        return pid;
    }
    // Until /proc shows Path as the program of Pid (bounded).
    void WaitExe(int Pid, const std::string &Path)
    {
        // 250 pauses of 20 ms give at least 5 seconds. Running out adds a failure but does not
        // stop the caller.
        for (int i = 0; i < 250; ++i) {
            if (host.Run({"readlink", "/proc/" + std::to_string(Pid) + "/exe"}).out == Path + "\n") return;
            kit::Pause(20);
        }
        ADD_FAILURE() << Path << " never ran as " << Pid;
    }
    // Signal 0 delivers nothing and only checks that the pid exists. A zombie still counts as
    // existing, so this turns false only after the process is reaped.
    bool Alive(int Pid) { return host.Run({"kill", "-0", std::to_string(Pid)}).Ok(); }
    RunResult Jx(uid_t Uid, const std::vector<std::string> &Args)
    {
        std::vector<std::string> argv = {kJxkill};
        argv.insert(argv.end(), Args.begin(), Args.end());
        hostkit::RunOptions ro;
        ro.uid = Uid;
        ro.gid = Uid;
        return host.Run(argv, ro);
    }

    kit::HubdHost host;
};

TEST_F(Jxkill, CallersAndTargets)
{
    struct row {
        const char *what;
        uid_t caller;
        int target;   // 0 system program, 1 login of a terminal server, 2 root's other process
        std::string form;   // "" the pid, "group" -- -pgid, "sig" -KILL
        int status;
        const char *err;    // in standard error ("" none)
        bool killed;
    };
    const row rows[] = {
        {"root, any process", 0, 2, "", 0, "", true},
        {"member, a program of JXROOT/bin", kMember, 0, "", 0, "", true},
        {"member, a login's process", kMember, 1, "", 0, "", true},
        {"member, the login's group", kMember, 1, "group", 0, "", true},
        {"member, a signal by name", kMember, 0, "sig", 0, "", true},
        {"member, root's other process", kMember, 2, "", 1, "Operation not permitted", false},
        {"no member", kOther, 0, "", 1, "jxkill: permission denied", false},
    };
    for (const row &r : rows) {
        Proc p, login;
        int pid = 0;
        if (r.target == 0) pid = Start({"/usr/VYS/bin/vyssleep", "60"}, &p);
        if (r.target == 2) pid = Start({"/usr/bin/sleep", "60"}, &p);
        if (r.target == 1) {
            // The target is not the process started here but its child, whose pid is read from the
            // first line of output; hence the returned pid is dropped and the child's exec is
            // awaited separately.
            Start({"/usr/VYS/bin/TERMHOST", "/usr/bin/sleep", "60"}, &login);
            ASSERT_TRUE(login.WaitOutput("\n", 5000)) << login.Err();
            pid = atoi(login.Out().c_str());
            WaitExe(pid, "/usr/bin/sleep");
        }
        // atoi gives 0 for unreadable output, and kill takes 0 and -1 as whole sets of processes,
        // so such a pid must not reach the command line.
        ASSERT_GT(pid, 1) << r.what;
        std::vector<std::string> args = {std::to_string(pid)};
        // For pid 312 this gives "-- -312": the "--" ends the options, so the negative number is
        // taken as a process group and not as a signal.
        if (r.form == "group") args = {"--", "-" + std::to_string(pid)};
        // The mixed case and the "sig" prefix are deliberate: this spelling has to be accepted as
        // KILL.
        if (r.form == "sig") args = {"-sigKill", std::to_string(pid)};
        RunResult res = Jx(r.caller, args);
        EXPECT_EQ(res.ExitCode(), r.status) << r.what << "\n" << res.Describe();
        if (r.err[0] != '\0') {
            EXPECT_NE(res.err.find(r.err), std::string::npos) << r.what << "\n" << res.err;
        } else {
            EXPECT_EQ(res.err, "") << r.what;
        }
        bool gone = false;
        // Stops as soon as the target is gone. A refused row runs through all 100 pauses, about 2
        // seconds, which gives a wrongly sent signal time to show.
        for (int i = 0; i < 100 && !(gone = !Alive(pid)); ++i) kit::Pause(20);
        EXPECT_EQ(gone, r.killed) << r.what;
    }
}

TEST_F(Jxkill, FormsAndRefusals)
{
    Proc a, b;
    const int pa = Start({"/usr/VYS/bin/vyssleep", "60"}, &a), pb = Start({"/usr/VYS/bin/vyssleep", "60"}, &b);
    struct row {
        uid_t caller;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The order matters: both sleepers serve all rows, the signal 0 row needs them alive, and only
    // the last row ends them.
    const row rows[] = {
        {kMember, {}, 1, "usage: jxkill [-signal] pid [pid ...]\n"},
        {kMember, {"-9"}, 1, "usage: jxkill [-signal] pid [pid ...]\n"},
        {kMember, {"-NOSUCH", "5"}, 1, "jxkill: -NOSUCH: unknown signal\n"},
        {kMember, {"12x"}, 1, "jxkill: 12x: Invalid argument\n"},
        {kMember, {"1"}, 1, "jxkill: 1: Operation not permitted\n"},
        {kMember, {"--", "-1"}, 1, "jxkill: -1: Operation not permitted\n"},
        {kMember, {"0"}, 1, "jxkill: 0: Operation not permitted\n"},
        {0, {"999999"}, 1, "jxkill: 999999: No such process\n"},
        // Signal 0 by number: both exist.
        {kMember, {"-0", std::to_string(pa), std::to_string(pb)}, 0, ""},
        // One unknown pid among others: the others are signalled.
        {0, {"-TERM", std::to_string(pa), "999999", std::to_string(pb)}, 1, "jxkill: 999999: No such process\n"},
    };
    for (const row &r : rows) {
        RunResult res = Jx(r.caller, r.args);
        EXPECT_EQ(res.ExitCode(), r.status) << testing::PrintToString(r.args) << res.Describe();
        EXPECT_EQ(res.err, r.err) << testing::PrintToString(r.args);
    }
    // The unknown pid stands between the two, so a run that gave up at the first error would leave
    // the second sleeping for its 60 seconds, well past this wait.
    EXPECT_GE(a.Wait(5000), 0);
    EXPECT_GE(b.Wait(5000), 0);
}

} // namespace
