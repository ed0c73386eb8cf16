// kesh's command line: the forms it takes, its usage texts, and what it
// says when no session can be made (a host without hubd).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit.h"
#include "vys_codes.h"
#include "vys_errors.h"

namespace {

const char kUsage[] = "usage:-\nkesh system [-l userid,pwd] [-t re-accept timeout (max 255 mins)] command\nor\n"
                      "kesh [-l userid,pwd] [-t re-accept timeout (max 255 mins)] system command\n";

TEST(KeshCli, FormsAndUsage)
{
    if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
    hostkit::Host h = hostkit::Host::Start("keshcli");
    ASSERT_TRUE(h.Ok()) << h.Error();
    const std::string noHubd = "\nkeshclient - VycConnect " + kit::CallText(h, [] {
        char text[256];
        (void)VycError(VYS_ENOHUBD, text);
        return std::string(text);
    }) + "\n";
    const std::string usage = kUsage, tooLarge = std::string("Timeout too large\n") + kUsage;
    const std::string w1023(1023, 'w'), w1022(1022, 'w');
    struct Case {
        std::vector<std::string> args;
        std::string err;   // the whole of standard error; kesh ends with 1 each time
    } const cases[] = {
        {{}, usage},
        {{"HOSTB"}, usage},
        {{"HOSTB", "echo"}, noHubd},
        {{"HOSTB", "-l", "joe,pw", "-t", "5", "echo", "hi"}, noHubd},
        {{"-l", "joe,pw", "-t", "255", "HOSTB", "echo"}, noHubd},
        {{"-t", "0", "HOSTB", "echo"}, noHubd},
        {{"HOSTB", "echo", "-l", "x"}, noHubd},   // all after the first command word is the command's
        {{"HOSTB", "--", "-l"}, noHubd},
        {{"HOSTB", "-t", "256", "echo"}, tooLarge},
        {{"HOSTB", "-t", "-1", "echo"}, tooLarge},
        {{"HOSTB", "-t", "5x", "echo"}, usage},
        {{"HOSTB", "-x", "echo"}, usage},
        {{"HOSTB", "-l"}, usage},
        {{"HOSTB", "-l", "joe"}, usage},
        {{"-l", "joe"}, usage},
        {{"-l", "joe", "HOSTB"}, usage},
        {{"-l", "joe", "-t"}, usage},
        {{"HOSTB", w1023}, noHubd},             // 1024 characters of command text
        {{"HOSTB", w1022, "w"}, usage},         // 1025
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {"/usr/VYS/bin/kesh"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        hostkit::RunResult r = h.Run(argv);
        std::string what;
        for (const std::string &a : c.args) what += " " + a.substr(0, 20);
        EXPECT_EQ(r.ExitCode(), 1) << what << r.Describe();
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.out, "") << what;
    }
    // The deliverable's own name reaches the same program.
    hostkit::RunResult r = h.Run({"/usr/VYS/bin/keshclient", "HOSTB"});
    EXPECT_EQ(r.err, usage);
}

} // namespace
