/*
 * Drives the trace functions under a chosen switch mask and compares the exact bytes that reach
 * standard error. Traced sets the mask, captures around the body and clears the mask again, so one
 * test does not leave tracing on for the next. The tests for failing and trapping by name fork a
 * child, change the environment there and report through its exit status.
 */
#include "stderr_capture.h"
#include "vys_trace.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The body is a plain function pointer, so the lambdas passed in cannot capture; a test with data
// hands it over through a static. Take puts descriptor 2 back before the caller checks anything,
// which keeps gtest messages out of the captured text.
std::string Traced(int level, void (*body)())
{
    VysSetTrc(level);
    StderrCapture cap;
    body();
    std::string s = cap.Take();
    VysSetTrc(0);
    return s;
}

TEST(Trace, MaskFromEnvironment)
{
    struct Case { const char *value; int mask; } cases[] = {
        {"3", VYS_TRC_EE | VYS_TRC_TXT},
        {"0", 0},
        {"256", 0},      // 0x100 switches nothing
        {"8", 0},        // neither does 0x08
        {"255", VYS_TRC_EE | VYS_TRC_TXT | VYS_TRC_BUF | VYS_TRC_SYS | VYS_TRC_X25 | VYS_TRC_PERF | VYS_TRC_SOC},
    };
    for (const Case &c : cases) {
        // Switched on first, so that the 0 expected below proves VysInitTrace cleared it.
        VysSetIpcTrc(1);
        setenv("JX_TRACE", c.value, 1);
        VysInitTrace();
        EXPECT_EQ(VysGetTrc(), c.mask) << c.value;
        EXPECT_EQ(VysIpcTraceOn, 0) << c.value;
    }
    // Unset changes nothing.
    VysSetTrc(3);
    unsetenv("JX_TRACE");
    VysInitTrace();
    EXPECT_EQ(VysGetTrc(), 3);
    VysSetTrc(0);
}

TEST(Trace, NestedEntryExitIndent)
{
    std::string s = Traced(VYS_TRC_EE, [] {
        VysEETrc("a", VYS_ENTRY);
        VysEETrc("b", VYS_ENTRY);
        VysEETrc("b", VYS_EXIT);
        VysEETrc("a", VYS_EXIT);
    });
    // An entry prints and then adds five columns, an exit takes five off and then prints: columns
    // 0, 5, 5, 0.
    EXPECT_EQ(s, "ENTRY : a.\r\n     ENTRY : b.\r\n     EXIT  : b.\r\nEXIT  : a.\r\n");
}

TEST(Trace, UnmatchedExitStaysAtMargin)
{
    // The indentation runs -5, 0, 5, 0 over these calls, and a negative value prints at the
    // margin. The last exit brings it back to 0.
    std::string s = Traced(VYS_TRC_EE, [] {
        VysEETrc("x", VYS_EXIT);   // indentation -5
        VysEETrc("y", VYS_ENTRY);  // at the margin; back to 0
        VysEETrc("z", 0x100);      // low byte 0: an entry, at the margin
        VysEETrc("z", VYS_EXIT);
    });
    EXPECT_EQ(s, "EXIT  : x.\r\nENTRY : y.\r\nENTRY : z.\r\nEXIT  : z.\r\n");
}

TEST(Trace, TextLines)
{
    EXPECT_EQ(Traced(VYS_TRC_TXT, [] { VysTxtTrc("f", "hello"); }), "f : hello.\r\n");
    EXPECT_EQ(Traced(VYS_TRC_TXT, [] { VysTxtTrc("f", nullptr); }), "f : NULL.\r\n");
    EXPECT_EQ(Traced(VYS_TRC_EE, [] { VysTxtTrc("f", "off"); }), "");
    EXPECT_EQ(Traced(VYS_TRC_SOC, [] { VysSocTrc("SocSend", "sent 4"); }), "SocSend : sent 4.\r\n");
    EXPECT_EQ(Traced(VYS_TRC_TXT, [] { VysSocTrc("SocSend", "sent 4"); }), "");
}

TEST(Trace, DumpLayout)
{
    // Width of the text column, needed for the rows that hold no bytes.
    static const std::string blank8 = "        ";
    // A row has eight bytes at five columns each, then the text between colons, with a dot for
    // 0x0a, 0x1f and 0x80. The row count is length / 8 + 1: 10 bytes give two rows, the second
    // with 10 columns used and 30 blank, while 0 and 8 bytes both end in a blank row.
    struct Case { std::string data; std::string text; std::string dump; } cases[] = {
        {"", "", std::string(40, ' ') + " :" + blank8 + ":\r\n"},
        {"ABCDEFGHI\n", "",
         "0x41 0x42 0x43 0x44 0x45 0x46 0x47 0x48  :ABCDEFGH:\r\n"
         "0x49 0x0a " + std::string(30, ' ') + " :I.      :\r\n"},
        {"\x7f\x80\x1f abcd", "",
         "0x7f 0x80 0x1f 0x20 0x61 0x62 0x63 0x64  :\x7f.. abcd:\r\n" + std::string(40, ' ') + " :" + blank8 +
             ":\r\n"},
    };
    for (const Case &c : cases) {
        static const Case *cur;
        // Assigned on each pass, since an initializer on the static would run only for the first
        // case.
        cur = &c;
        // Buffer switch alone: the text line needs the text switch too.
        std::string s = Traced(VYS_TRC_BUF, [] {
            VysBufTrc("f", "dump", reinterpret_cast<const uchar *>(cur->data.data()),
                      static_cast<int>(cur->data.size()));
        });
        EXPECT_EQ(s, c.dump);
        s = Traced(VYS_TRC_BUF | VYS_TRC_TXT, [] {
            VysBufTrc("f", "dump", reinterpret_cast<const uchar *>(cur->data.data()),
                      static_cast<int>(cur->data.size()));
        });
        EXPECT_EQ(s, "f : dump.\r\n" + c.dump);
        char out[512];
        size_t n = VysFormatDump(reinterpret_cast<const uchar *>(c.data.data()), static_cast<int>(c.data.size()),
                                 out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.dump);
    }
}

TEST(Trace, SystemCallAndPerfLines)
{
    std::string s = Traced(VYS_TRC_SYS, [] {
        // Set inside the body because the capture's own system calls, made before it, may change
        // errno.
        errno = ENOENT;
        VysSSTrc("f", "open failed");
    });
    EXPECT_EQ(s, "f : open failed: No such file or directory\n");
    s = Traced(VYS_TRC_PERF, [] { VysPerfTrace("TliSend", "bytes", 42); });
    // "Thu Dec 17 10:00:00 2026 TliSend: bytes 42\n": a 24-character ctime stamp first.
    ASSERT_EQ(s.size(), 24u + std::string(" TliSend: bytes 42\n").size());
    // The stamp depends on the clock, so only its length counts. The ASSERT above also stops a
    // shorter text from making substr throw.
    EXPECT_EQ(s.substr(24), " TliSend: bytes 42\n");
}

TEST(Trace, FailFName)
{
    // Runs in a child: the name is read once per process.
    for (const char *setting : {static_cast<const char *>(nullptr), "SocDisconnect"}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setting) setenv("JX_FAILFNAME", setting, 1); else unsetenv("JX_FAILFNAME");
            int ok = 1;
            // Cleared so that EINVAL can only come from the call that follows.
            errno = 0;
            int r = VysFailFName("SocDisconnect");
            if (setting) ok &= r == -1 && errno == EINVAL; else ok &= r == 0;
            ok &= VysFailFName("SocConnect") == 0;
            ok &= VysFailFName("*") == 0;
            // _exit leaves without running the exit handlers and stdio flushes inherited from the
            // test program.
            _exit(ok ? 0 : 1);
        }
        int st;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << (setting ? setting : "unset");
    }
}

TEST(Trace, TrapWithoutTrappingNeverHolds)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("JX_TRAPPING");
        // The name itself is set, yet VysTrap must still answer 0 while JX_TRAPPING is unset, and
        // the entry trace must return.
        setenv("f", "1", 1);
        VysEETrc("f", VYS_ENTRY);
        _exit(VysTrap(nullptr) == 0 && VysTrap("f") == 0 ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Trace, SecretCut)
{
    char out[51];
    EXPECT_STREQ(VysSecretCut("alice,secret", out, sizeof out), "alice");
    EXPECT_STREQ(VysSecretCut("alice", out, sizeof out), "alice");
    EXPECT_STREQ(VysSecretCut(",pw", out, sizeof out), "");
    EXPECT_STREQ(VysSecretCut(nullptr, out, sizeof out), "");
    // Four bytes hold three characters and the terminator, so the buffer cuts abcdef before the
    // comma matters.
    char small[4];
    EXPECT_STREQ(VysSecretCut("abcdef,x", small, sizeof small), "abc");
}

}  // namespace
