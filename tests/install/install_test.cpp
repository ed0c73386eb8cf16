// The installation inside test hosts: vys_postinstall's list of set-id
// programs, and the output delay file that the install supplies once and
// never replaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "hostkit.h"

namespace {

using hostkit::Host;
using hostkit::RunResult;

const char kPostinstall[] = "/usr/VYS/bin/vys_postinstall";

#define REQUIRE_HOSTS()                                                        \
    do {                                                                       \
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

std::string Stat(const Host &H, const std::string &Path)
{
    return H.Run({"stat", "-c", "%U:%G %a", Path}).out;
}

TEST(Install, ContermIsSetGroupIdAndTheStepRunsAgainUnchanged)
{
    REQUIRE_HOSTS();
    Host a = Host::Start("inst");
    ASSERT_TRUE(a.Ok()) << a.Error();
    EXPECT_EQ(Stat(a, "/usr/VYS/bin/conterm"), "root:vys 2755\n");
    RunResult r = a.Run({"/bin/sh", kPostinstall, "/usr/VYS"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
    EXPECT_EQ(r.out.find("conterm"), std::string::npos) << r.out;
    EXPECT_EQ(Stat(a, "/usr/VYS/bin/conterm"), "root:vys 2755\n");
    // A program the install left without its set-id mode gets it back.
    ASSERT_TRUE(a.Run({"chmod", "0755", "/usr/VYS/bin/conterm"}).Ok());
    r = a.Run({"/bin/sh", kPostinstall, "/usr/VYS"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
    EXPECT_NE(r.out.find("/usr/VYS/bin/conterm root:vys 2755"), std::string::npos) << r.out;
    EXPECT_EQ(Stat(a, "/usr/VYS/bin/conterm"), "root:vys 2755\n");
}

struct list_case {
    const char *Name;
    const char *Entry;    // the line added to the list
    const char *Owner;    // owner given to the program first ("" no program)
    int Status;
    const char *Expect;   // its owner and mode after the step, or the text it prints
};

const list_case ListCases[] = {
    {"group", "jxprobe group", "bin:bin", 0, "bin:vys 2755\n"},
    {"root", "jxprobe root", "bin:bin", 0, "root:root 4755\n"},
    {"not_installed", "jxprobe group", "", 0, ""},
    {"unknown_kind", "jxprobe setuid", "bin:bin", 1, "unknown kind of set-id program 'setuid'"},
};

// The list says how each program runs; a later program is one more line.
TEST(Install, SetIdListSaysHowEachProgramRuns)
{
    REQUIRE_HOSTS();
    Host a = Host::Start("instlist");
    ASSERT_TRUE(a.Ok()) << a.Error();
    for (const list_case &c : ListCases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(a.Run({"rm", "-f", "/usr/VYS/bin/jxprobe"}).Ok());
        if (c.Owner[0] != 0) {
            ASSERT_TRUE(a.Run({"cp", "/bin/true", "/usr/VYS/bin/jxprobe"}).Ok());
            ASSERT_TRUE(a.Run({"chown", c.Owner, "/usr/VYS/bin/jxprobe"}).Ok());
        }
        std::string sed = std::string("s/^conterm group$/conterm group\\n") + c.Entry + "/";
        ASSERT_TRUE(a.Run({"sh", "-c", "sed '" + sed + "' " + kPostinstall + " > /tmp/post.sh"}).Ok());
        ASSERT_NE(a.ReadFile("/tmp/post.sh").find(std::string("\n") + c.Entry + "\n"), std::string::npos);
        RunResult r = a.Run({"/bin/sh", "/tmp/post.sh", "/usr/VYS"});
        EXPECT_EQ(r.ExitCode(), c.Status) << r.Describe();
        if (c.Status != 0) {
            EXPECT_NE(r.err.find(c.Expect), std::string::npos) << r.Describe();
        } else if (c.Owner[0] != 0) {
            EXPECT_EQ(Stat(a, "/usr/VYS/bin/jxprobe"), c.Expect);
            // The second run finds nothing to change.
            RunResult again = a.Run({"/bin/sh", "/tmp/post.sh", "/usr/VYS"});
            EXPECT_TRUE(again.Ok()) << again.Describe();
            EXPECT_EQ(again.out.find("jxprobe"), std::string::npos) << again.out;
        } else {
            EXPECT_FALSE(a.Exists("/usr/VYS/bin/jxprobe"));
        }
        EXPECT_EQ(Stat(a, "/usr/VYS/bin/conterm"), "root:vys 2755\n");
    }
}

// A real install as root, twice: the first supplies the delay file with 0,
// the second keeps what the administrator wrote there.
TEST(Install, DelayFileIsSuppliedOnceAndKept)
{
    REQUIRE_HOSTS();
    std::string err;
    ASSERT_FALSE(hostkit::StagingRoot(&err).empty()) << err;
    hostkit::HostOptions opts;
    opts.install = false;
    Host a = Host::Start("instdelay", opts);
    ASSERT_TRUE(a.Ok()) << a.Error();
    // cmake writes its install manifest into the build tree: one at a time.
    int lock = open(VYS_BINARY_DIR "/stage.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    hostkit::RunOptions ro;
    ro.timeoutMs = 240000;
    const std::vector<std::string> install = {INSTALL_CMAKE, "--install", VYS_BINARY_DIR, "--prefix", "/usr/VYS"};
    RunResult first = a.Run(install, ro);
    bool ok = false;
    std::string delay = a.ReadFile("/usr/VYS/chardelay", &ok);
    std::string mode = Stat(a, "/usr/VYS/bin/conterm");
    int written = a.WriteFile("/usr/VYS/chardelay", "25\n");
    RunResult second = a.Run(install, ro);
    close(lock);

    ASSERT_TRUE(first.Ok()) << first.Describe();
    EXPECT_TRUE(ok);
    EXPECT_EQ(delay, "0\n");
    EXPECT_EQ(mode, "root:vys 2755\n");
    ASSERT_EQ(written, 0);
    ASSERT_TRUE(second.Ok()) << second.Describe();
    EXPECT_EQ(a.ReadFile("/usr/VYS/chardelay"), "25\n");
    EXPECT_NE(second.out.find("Kept: /usr/VYS/chardelay"), std::string::npos) << second.out;
    EXPECT_EQ(Stat(a, "/usr/VYS/bin/conterm"), "root:vys 2755\n");
}

} // namespace
