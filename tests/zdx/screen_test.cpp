// Screen-code translation: host bytes in, terminal capability bytes out,
// against terminal descriptions compiled with tic into a temp dir.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "con_screen.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The exit status of tic is the result: 0 when it compiled, 127 when it could not be started, -1
// when the fork or wait failed or a signal ended it.
int RunTic(const char *Source, const std::string &OutDir)
{
    // This makes one level only and ignores failure, so an existing directory is fine but the
    // parents must be there already.
    mkdir(OutDir.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execl(ZDX_TIC, "tic", "-o", OutDir.c_str(), Source, static_cast<char *>(nullptr));
        // _exit, not exit, keeps the child from flushing stdio buffers it inherited from the test
        // process.
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Reads from the start whatever the current offset is, and leaves the offset at the end of the
// file.
std::string ReadAll(int Fd)
{
    std::string s;
    char b[4096];
    lseek(Fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(Fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    return s;
}

// A plain file plays the terminal, so a test can write any amount without a reader. Environment,
// output descriptor and translator state belong to the process, not to the fixture object, which
// is why SetUp sets them afresh for each test.
class Screen : public ::testing::Test {
protected:
    std::string Dir;
    int OutFd = -1;

    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/zdxscreenXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        ASSERT_EQ(RunTic(ZDX_TEST_TI, Dir + "/ti"), 0);
        setenv("TERMINFO", (Dir + "/ti").c_str(), 1);
        // Nothing exists at this path yet; only the q5 test creates it.
        setenv("JXROOT", (Dir + "/jx").c_str(), 1);
        // The q5 test leaves TERMINFO_DIRS set in the process, and the next set-up must not search
        // a directory that is gone.
        unsetenv("TERMINFO_DIRS");
        unsetenv("LINES");
        unsetenv("COLUMNS");
        std::string out = Dir + "/out";
        OutFd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(OutFd, 0);
        ConSetOutputFd(OutFd);
        ConResetTranslator();
    }
    void TearDown() override
    {
        // Moves the output off OutFd before that descriptor is closed.
        ConSetOutputFd(STDOUT_FILENO);
        if (OutFd >= 0) close(OutFd);
        std::error_code ec;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
    }

    int Use(const char *Term)
    {
        setenv("TERM", Term, 1);
        return SetupTerminfo();
    }
    // Everything written since the last call.
    std::string Taken()
    {
        std::string s = ReadAll(OutFd);
        EXPECT_EQ(ftruncate(OutFd, 0), 0);
        // Truncating does not move the offset. Without the seek the next write would land beyond
        // the new end and the file would begin with a run of zero bytes.
        lseek(OutFd, 0, SEEK_SET);
        return s;
    }
    // The leading 0 asks for translation; 1 passes bytes through. The translator is not reset
    // here, so a sequence begun in one call goes on in the next.
    std::string Translate(const Bytes &In)
    {
        ConvertBuff(0, In.data(), static_cast<int>(In.size()));
        return Taken();
    }
};

std::string Spaces(size_t n) { return std::string(n, ' '); }

struct screen_case {
    const char *Term;
    Bytes In;
    std::string Want;
};

// Worked values: 0xA0 to 0xBF give byte - 0xA0 + 2 blanks, so 0xA5 gives 5 + 2 = 7 and 0xBF gives
// 33. After 0x0B the line is the low five bits: 0x45 is 5, while 0x5F is 31, off the screen, and
// yields a newline. After 0x10 the hex digits count as decimal up to the first letter: 0x25 is
// column 25, 0x1A is 1, 0xA5 is 0. 0x1D sets the top bit of its successor, so 0x65 acts as 0xE5.
// 0xE8 shows the last status text again.
const screen_case Cases[] = {
    // Plain text and the byte ranges of state 0.
    {"zt", {'A', 'B', 0x7F}, "AB\x7F"},
    {"zt", {0x1D, 0x41}, "\xC1"},
    {"zt", {0x80, 0x9F}, "  "},
    {"zt", {0xA0}, Spaces(2)},
    {"zt", {0xA5}, Spaces(7)},
    {"zt", {0xBF}, Spaces(33)},
    {"zt", {0xC0, 0xDF}, "\xC0\xDF"},
    // Control codes.
    {"zt", {0x01}, "<home>"},
    {"zt", {0x02, 'A', 'B', 'C'}, "C"},
    {"zt", {0x03, 'A', 'B'}, " B"},
    {"zt", {0x06}, "<cuf1>"},
    {"zt", {0x07}, "<bel>"},
    {"zt", {0x08, 0x15}, "<cub1><cub1>"},
    {"zt", {0x0A}, "\n"},
    {"zt", {0x0C}, "<clear>"},
    {"zt", {0x0D}, "\r"},
    {"zt", {0x1A}, "<cuu1>"},
    {"zt", {0x00, 0x04, 0x05, 0x1C, 0x1F, 'x'}, "x"},
    // Vertical position: line = byte AND 0x1F at the current column.
    {"zt", {0x0B, 0x45}, "<cup5;0>"},
    {"zt", {'a', 'b', 0x0B, 0x45}, "ab<cup5;2>"},
    {"zt", {0x0B, 0x58}, "<cup24;0>"},
    {"zt", {0x0B, 0x5F}, "\n"},
    // Horizontal position: hexadecimal digits read as decimal.
    {"zt", {0x10, 0x79}, "<cup0;79>"},
    {"zt", {0x10, 0x80}, ""},
    {"zt", {0x10, 0x25}, "<cup0;25>"},
    {"zt", {0x10, 0x1A}, "<cup0;1>"},
    {"zt", {0x10, 0xA5}, "<cup0;0>"},
    // The translator's idea of the cursor.
    {"zt", {0x0B, 0x45, 0x10, 0x10, 0x01, 0x0B, 0x41}, "<cup5;0><cup5;10><home><cup1;0>"},
    {"zt", {0x0A, 0x10, 0x05}, "\n<cup1;5>"},
    {"zt", {'a', 'b', 0x0D, 0x0B, 0x43}, "ab\r<cup3;0>"},
    {"zt", {0xA0, 0x0B, 0x42}, "  <cup2;2>"},
    {"zt", {0x03, 'q', 0x80, 0x0B, 0x41}, "  <cup1;2>"},
    {"zt", {0x0B, 0x45, 0x1A, 0x10, 0x10}, "<cup5;0><cuu1><cup4;10>"},
    {"zt", {0x10, 0x02, 0x08, 0x08, 0x08, 0x0B, 0x41}, "<cup0;2><cub1><cub1><cub1><cup1;0>"},
    {"zt", {0x1A, 0x0B, 0x40 + 0x03, 0x0C, 0x0B, 0x41}, "<cuu1><cup3;0><clear><cup1;0>"},
    // Escape sequences.
    {"zt", {0x1B, 'J'}, "<ed>"},
    {"zt", {0x1B, 'K'}, "<el>"},
    {"zt", {0x1B, 'D', 'x', 0x1B, 'R', 0x1B, 'T', 0x1B, 'U'}, "x"},
    {"zt", {0x1B, 'Q', 'A', 'B', 'J'}, "<ed>"},
    {"zt", {0x1B, '[', '1', '2', ';', '4', '0', 'H', 'x'}, "<cup12;40>x"},
    {"zt", {0x1B, '[', '2', '4', ';', '8', '0', 'H'}, "<cup24;80>"},
    {"zt", {0x1B, '[', '3', '0', ';', '5', 'H'}, "\n"},
    {"zt", {0x1B, '[', '5', ';', '9', '0', 'H'}, "\n"},
    {"zt", {0x1B, '[', '1', '2', ';', '4', '0', 'H', 0x0B, 0x41}, "<cup12;40><cup1;40>"},
    {"zt", {0x1B, '[', ';', '5', 'H', 'x'}, "x"},
    {"zt", {0x1B, '[', '5', ';', 'H', 'x'}, "x"},
    {"zt", {0x1B, '[', 'c', 'x'}, "x"},
    {"zt", {0x1B, '[', '<', '1', '2', 'z', 'x'}, "x"},
    {"zt", {0x1B, '[', '<', '3', 'x'}, "x"},
    {"zt", {0x1B, '[', '<', '1', '5', 'x'}, "x"},
    // A sequence other than a position ends at its final byte.
    {"zt", {0x1B, '[', '2', 'J', 'x'}, "x"},
    // Extended codes.
    {"zt", {0xE2}, "<cnorm>"},
    {"zt", {0xE5}, "<fsl>"},
    {"zt-nohs", {0xE5}, ""},
    {"zt", {0xE3, 'H', 'i', 0x00, 'x'}, "<tsl0>Hi<fsl>x"},
    {"zt-nohs", {0xE3, 'H', 'i', 0x00, 'x'}, "Hix"},
    {"zt", {0xE3, 'H', 0x07, 0xDF, 0xE5}, "<tsl0>H\x07\xDF<fsl>"},
    {"zt", {0xE3, 'H', 'i', 0xE0, 0xE8}, "<tsl0>Hi<fsl><tsl0>Hi<fsl>"},
    {"zt-nohs", {0xE3, 'H', 'i', 0xE0, 0xE8}, "Hi"},
    {"zt", {0xE3, 0x00, 0xE8}, "<tsl0><fsl><tsl0><fsl>"},
    {"zt", {0xE7, 1, 2, 3, 4, 'x'}, "x"},
    {"zt", {0xEA, 'J', 'x'}, "x"},
    {"zt", {0xEC, 'J', 'x'}, "x"},
    {"zt", {0xED, 1, 2, 3, 4, 5, 6, 'x'}, "x"},
    {"zt", {0xEF, 1, 2, 3, 4, 5, 'x'}, "x"},
    {"zt", {0xE0, 0xE1, 0xE4, 0xE6, 0xE9, 0xEB, 0xEE, 0xF0, 0xFF, 'x'}, "x"},
    // The top bit turns the next byte into another code.
    {"zt", {0x1D, 0x65}, "<fsl>"},
    {"zt", {0x1D, 0x0B, 'x'}, " x"},
    // A terminal that lacks a capability outputs nothing for it.
    {"zt-bare", {0xE2, 0x07, 0x01, 0x1B, 'J', 0x0B, 0x41, 'x', 0x0C}, "x<clear>"},
};

TEST_F(Screen, EachCodeBecomesItsCapability)
{
    const char *loaded = "";
    for (const screen_case &k : Cases) {
        std::string in;
        for (uint8_t b : k.In) {
            // Exactly enough for a blank, two hex digits and the terminating null.
            char h[4];
            snprintf(h, sizeof h, " %02x", b);
            in += h;
        }
        SCOPED_TRACE(std::string(k.Term) + ":" + in);
        // Neighbouring cases mostly share a terminal, so the description is loaded only when the
        // name changes.
        if (strcmp(loaded, k.Term) != 0) {
            ASSERT_EQ(Use(k.Term), 0);
            loaded = k.Term;
        }
        ConResetTranslator();
        EXPECT_EQ(Translate(k.In), k.Want);
    }
}

// Each Translate call is one message, and there is deliberately no reset between them.
TEST_F(Screen, SequencesSplitBetweenMessages)
{
    ASSERT_EQ(Use("zt"), 0);
    EXPECT_EQ(Translate({0x1B, '['}), "");
    EXPECT_EQ(Translate({'1', '2', ';'}), "");
    EXPECT_EQ(Translate({'4', '0', 'H', 'a'}), "<cup12;40>a");
    EXPECT_EQ(Translate({0x1D}), "");
    EXPECT_EQ(Translate({0x41}), "\xC1");
    // 0xED swallows six bytes: two here and four from the next message, so 'z' is the first one
    // shown.
    EXPECT_EQ(Translate({0xED, 1, 2}), "");
    EXPECT_EQ(Translate({3, 4, 5, 6, 'z'}), "z");
    // The status line is opened at once, but its text is held back until a terminator, here 0x0D,
    // arrives in the next message.
    EXPECT_EQ(Translate({0xE3, 'M'}), "<tsl0>");
    EXPECT_EQ(Translate({'e', 0x0D}), "Me<fsl>");
}

TEST_F(Screen, UntranslatedBytesPassUnchanged)
{
    ASSERT_EQ(Use("zt"), 0);
    // Translated, 0x0C would become <clear> and 0xA5 seven blanks, so any translation would show.
    const Bytes raw = {0x1B, '[', '2', 'J', 0x0C, 0xA5, 0x00, 0xFF};
    ConvertBuff(1, raw.data(), static_cast<int>(raw.size()));
    EXPECT_EQ(Taken(), std::string(raw.begin(), raw.end()));
    // The translator did not see them.
    EXPECT_EQ(Translate({'J'}), "J");
}

TEST_F(Screen, ScreenOfSpaceCompressionShownWhole)
{
    ASSERT_EQ(Use("zt"), 0);
    Bytes in(3000, 0xBF);   // 99000 blanks, far beyond any buffer
    in.push_back('!');
    std::string out = Translate(in);
    ASSERT_EQ(out.size(), 99001u);
    // With the size known to be 99001, a first non-blank at 99000 means that no blank was lost and
    // '!' came last.
    EXPECT_EQ(out.find_first_not_of(' '), 99000u);
}

// 2000 codes of 33 blanks make 66000 bytes for a pipe that holds 4096 and does not block. The
// writer therefore meets short or refused writes and has to carry on while the reader drains 512
// bytes at a time.
TEST_F(Screen, ShortWritesToASlowTerminalWriteTheRest)
{
    ASSERT_EQ(Use("zt"), 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    std::string got;
    std::thread reader([&] {
        char b[512];
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The deadline is looked at only between reads; a read that waits is ended by data or by
        // the closing of the write end.
        while (std::chrono::steady_clock::now() < until) {
            ssize_t n = read(p[0], b, sizeof b);
            if (n <= 0) break;
            got.append(b, static_cast<size_t>(n));
        }
    });
    ConSetOutputFd(p[1]);
    Bytes in(2000, 0xBF);
    ConvertBuff(0, in.data(), static_cast<int>(in.size()));
    // Closing the only write end gives the reader its end of file, so it must come before the
    // join. Once joined, got can be read without a lock.
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(got, Spaces(66000));
}

TEST_F(Screen, FailedWriteReportsAndLosesTheData)
{
    // Open for reading only, so every write to it fails.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ConSetOutputFd(fd);
    const uchar b[] = "abc";
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriteToTerm(b, 3), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("to write = 3 written =0"), std::string::npos) << err;
    close(fd);
}

TEST_F(Screen, ExecCapWritesToStandardOutput)
{
    ASSERT_EQ(Use("zt"), 0);
    // Text already buffered for stdout must go out before the descriptor is redirected, or it
    // would end up in the captured file.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(OutFd, STDOUT_FILENO), STDOUT_FILENO);
    // Results are kept and checked after stdout is restored, because a failing check prints to
    // stdout and would spoil the capture.
    int rcClear = ExecCap("clear");
    int rcBel = ExecCap("bel");
    int rcCols = ExecCap("cols");
    int rcNone = ExecCap("nosuchcap");
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(rcClear, 0);
    EXPECT_EQ(rcBel, 0);
    // cols is a number, not a string to output; like an unknown name it returns -1 and writes
    // nothing.
    EXPECT_EQ(rcCols, -1);
    EXPECT_EQ(rcNone, -1);
    EXPECT_EQ(Taken(), "<clear><bel>");
}

TEST_F(Screen, SetupRefusesUnusableDescriptions)
{
    EXPECT_EQ(Use("zt-nolines"), -1);
    EXPECT_EQ(Use("zt-no-such-terminal"), -1);
    // Missing string capabilities do not make a description unusable; they just produce no output.
    EXPECT_EQ(Use("zt-bare"), 0);
}

TEST_F(Screen, NumbersComeFromTheDescription)
{
    setenv("LINES", "50", 1);
    setenv("COLUMNS", "132", 1);
    ASSERT_EQ(Use("zt"), 0);
    EXPECT_EQ(Translate({0x1B, '[', '3', '0', ';', '5', 'H'}), "\n");
    EXPECT_EQ(Translate({0x1B, '[', '5', ';', '9', '0', 'H'}), "\n");
}

TEST_F(Screen, WithoutTermTheOwnQ5IsFoundUnderJxroot)
{
    // RunTic creates only the last directory of its path, so the levels above it are made here.
    mkdir((Dir + "/jx").c_str(), 0755);
    mkdir((Dir + "/jx/share").c_str(), 0755);
    ASSERT_EQ(RunTic(ZDX_Q5_TI, Dir + "/jx/share/terminfo"), 0);
    // Both are set by SetUp or by earlier tests, and either would keep the fallback from being
    // used.
    unsetenv("TERMINFO");
    unsetenv("TERM");
    ASSERT_EQ(SetupTerminfo(), 0);
    ASSERT_NE(getenv("TERM"), nullptr);
    EXPECT_STREQ(getenv("TERM"), "q5");
    EXPECT_NE(std::string(getenv("TERMINFO_DIRS")).find(Dir + "/jx/share/terminfo"), std::string::npos);
    EXPECT_EQ(Translate({0x0C, 0x0B, 0x45, 0x1B, 'K', 0x1A, 0x08, 0x06, 0xE2}),
              "\x1b[H\x1b[J\x1b[6;1H\x1b[K\x1b[A\x08\x1b[C\x1b[?25h");
    EXPECT_EQ(Translate({0x1B, '[', '1', '2', ';', '4', '0', 'H'}), "\x1b[13;41H");
    EXPECT_EQ(Translate({0xE3, 'H', 'i', 0x00}), "\x1b[2$~\x1b[1$}\x1b[1`Hi\x1b[0$}");
    // A second set-up does not add the directory again.
    std::string dirs = getenv("TERMINFO_DIRS");
    // TERM is now set by the first call, so this one takes the path of a named terminal.
    ASSERT_EQ(SetupTerminfo(), 0);
    EXPECT_EQ(dirs, getenv("TERMINFO_DIRS"));
}

}   // namespace
