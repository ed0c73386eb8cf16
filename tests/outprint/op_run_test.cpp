// outprint as a program without a destination: the print data goes to
// standard output through the generic handler. Blocks, form feeds, the idle
// flush, job ends signalled by the spooler fixture, a vanished reader, the
// exit code of each phase, and the trace switch.
#include "op_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

using op_test::In;
using op_test::Proc;
using op_test::RunOp;

const std::string Prog = OP_PROGRAM;
const std::string Spooler = OP_SPOOLER;

// A file of the test's own, removed at the end.
struct TempFile {
    explicit TempFile(const std::string &Bytes)
    {
        char t[] = "/tmp/op-run-XXXXXX";
        int fd = mkstemp(t);
        path = t;
        EXPECT_EQ(write(fd, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

std::string Pattern(size_t N)
{
    std::string s;
    for (size_t i = 0; i < N; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

std::vector<size_t> Sizes(const Proc &P)
{
    std::vector<size_t> v;
    for (auto &p : P.packets) v.push_back(p.size());
    return v;
}

TEST(OpStdOut, BlocksOf950AndTheFormFeedsLast)
{
    const std::string data = Pattern(2000);
    TempFile f(data);
    {
        Proc p;
        RunOp(&p, {Prog, "-f", f.path}, "", {}, In::Null);
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        EXPECT_EQ(Sizes(p), (std::vector<size_t>{950, 950, 100}));
        EXPECT_EQ(p.Output(), data);
        EXPECT_EQ(p.err, "");
    }
    {
        Proc p;   // from standard input, with two form feeds in a block of their own
        RunOp(&p, {Prog, "-F", "2"}, data);
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        ASSERT_EQ(Sizes(p), (std::vector<size_t>{950, 950, 100, 2}));
        EXPECT_EQ(p.packets[3], "\f\f");
    }
    {
        Proc p;   // an empty input gives no block at all
        RunOp(&p, {Prog}, "");
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        EXPECT_TRUE(p.packets.empty());
    }
}

TEST(OpStdOut, IdleInputFlushesWhatCame)
{
    Proc p;
    op_test::Spec s;
    s.argv = {Prog, "-i", "1"};
    s.in = In::Pipe;
    ASSERT_TRUE(p.Start(s));
    ASSERT_TRUE(p.Write(Pattern(100)));
    std::string got;
    ASSERT_TRUE(p.Packet(&got, 20000)) << "no block while the input stays open";
    EXPECT_EQ(got, Pattern(100));
    ASSERT_TRUE(p.Write("tail"));
    p.Finish();
    EXPECT_EQ(p.ExitCode(), 0) << p.err;
    EXPECT_EQ(p.Output(), "tail");
}

TEST(OpStdOut, VanishedReaderIsAFailedSend)
{
    Proc p;
    op_test::Spec s;
    s.argv = {Prog};
    s.in = In::Pipe;
    s.out = op_test::Out::Closed;
    ASSERT_TRUE(p.Start(s));
    p.Write("print me");
    p.Finish();
    ASSERT_TRUE(WIFEXITED(p.status)) << "ended by signal " << WTERMSIG(p.status);
    EXPECT_EQ(p.ExitCode(), 9);
    EXPECT_NE(p.err.find("OUTPRINT: Error: send failed\n"), std::string::npos) << p.err;
}

TEST(OpStdOut, ExitCodeOfEachPhase)
{
    struct Case {
        std::vector<std::string> Args;
        int Code;
        const char *Text;
    } cases[] = {
        {{"-l", "/nonexistent/dir/log"}, 2, "could not open log file"},
        {{"-m", "0D0"}, 3, "pre-connect failed"},                 // a lone digit in the map
        {{"-m", "0D0A0A0A0A0A0A0A0A0A0A0A"}, 3, "pre-connect failed"},   // eleven output bytes
        {{"-c", "414"}, 6, "post-connect failed"},                // a prolog digit not paired
        {{"-f", "/nonexistent/print"}, 7, "could not open print file"},
        {{"-a", "-f", "/nonexistent/print"}, 7, "could not open print file"},
        {{"-f", "/"}, 8, "pre-send failed"},                      // a directory cannot be read
    };
    for (const Case &c : cases) {
        Proc p;
        std::vector<std::string> argv{Prog};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        RunOp(&p, argv, "data");
        std::string what = testing::PrintToString(c.Args);
        EXPECT_EQ(p.ExitCode(), c.Code) << what << "\n" << p.err;
        EXPECT_NE(p.err.find(std::string("OUTPRINT: Error: ") + c.Text + "\n"), std::string::npos) << what << p.err;
        EXPECT_EQ(p.err.find("OUTPRINT:Info:"), std::string::npos) << "no fault report without -e";
        if (c.Code < 7) {
            EXPECT_TRUE(p.packets.empty()) << what;
        }
    }
}

TEST(OpStdOut, UsageAndVersion)
{
    struct Case {
        const char *Arg;
        int Code;
        const char *Text;
    } cases[] = {
        {"-U", 0, "\nSpoolgate Usage:\n\noutprint [-d<destination>]"},
        {"-z", 255, "[-s] [-S] [-v] [-U] [-e] [-a]\n\n"},
        {"-v", 0, "outprint "},
    };
    for (const Case &c : cases) {
        Proc p;
        RunOp(&p, {Prog, c.Arg}, "");
        EXPECT_EQ(p.ExitCode(), c.Code) << c.Arg;
        EXPECT_NE(p.err.find(c.Text), std::string::npos) << c.Arg << "\n" << p.err;
        EXPECT_TRUE(p.packets.empty());
    }
}

TEST(OpStdOut, TraceSwitchLines)
{
    TempFile f("xyz");
    {
        Proc p;   // PreConnect's entry and exit only
        RunOp(&p, {Prog, "--AA", "-f", f.path}, "", {}, In::Null);
        EXPECT_EQ(p.ExitCode(), 0);
        EXPECT_TRUE(std::regex_search(p.err, std::regex("op_phase \\(\\d+\\): PreConnect \\(A\\): Procedure entered\\.\\n")))
            << p.err;
        EXPECT_TRUE(std::regex_search(p.err, std::regex("PreConnect \\(A\\): Procedure returned:0\\.\\n"))) << p.err;
        EXPECT_EQ(p.err.find("(a)"), std::string::npos) << p.err;
        EXPECT_EQ(p.Output(), "xyz");
    }
    {
        Proc p;   // errors of every function, nothing else
        RunOp(&p, {Prog, "--", "-f", "/nonexistent/print"}, "");
        EXPECT_EQ(p.ExitCode(), 7);
        EXPECT_TRUE(std::regex_search(p.err, std::regex("op_main \\(\\d+\\): main \\(1\\): Could not open print file: /nonexistent/print\\n")))
            << p.err;
        EXPECT_EQ(p.err.find("Procedure entered"), std::string::npos) << p.err;
    }
    {
        Proc p;   // every function's entry and exit, the start line with the time first
        RunOp(&p, {Prog, "----", "-f", f.path}, "", {}, In::Null);
        EXPECT_EQ(p.ExitCode(), 0);
        for (const char *fn : {"main (1)", "DefaultPreSend (c)", "PreSend (C)", "StdOutSend (<)", "EOJSync (H)"})
            EXPECT_NE(p.err.find(std::string(fn) + ": Procedure entered."), std::string::npos) << fn;
        EXPECT_TRUE(std::regex_search(p.err, std::regex("\\d{1,2}:\\d{1,2}:\\d{1,2} op_main \\(\\d+\\): main \\(1\\): \\n\\[ Spoolgate \\(\\d+\\)\\]\\n")))
            << p.err;
    }
    {
        Proc p;   // -l takes the trace and the error line
        char t[] = "/tmp/op-log-XXXXXX";
        close(mkstemp(t));
        RunOp(&p, {Prog, "--", "-l", t, "-f", "/nonexistent/print"}, "");
        EXPECT_EQ(p.ExitCode(), 7);
        EXPECT_EQ(p.err, "");
        std::ifstream in(t);
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(t);
        EXPECT_NE(log.find("Could not open print file"), std::string::npos) << log;
        EXPECT_NE(log.find("OUTPRINT: Error: could not open print file\n"), std::string::npos) << log;
    }
}

// The spooler's report lines.
std::vector<std::string> Lines(const std::string &Path)
{
    std::ifstream in(Path);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::vector<std::string> Without(const std::vector<std::string> &L)
{
    std::vector<std::string> v;
    for (auto &l : L) v.push_back(std::regex_replace(l, std::regex(" ms \\d+$"), ""));
    return v;
}

TEST(OpStdOut, JobEndsThroughAPipe)
{
    char rep[] = "/tmp/op-spool-XXXXXX";
    close(mkstemp(rep));
    Proc p;
    RunOp(&p, {Spooler, "-o", rep, "text:abc", "empty", "bytes:2000:65", "text:def", "--", Prog, "-S"}, "", {},
                 In::Null);
    const auto lines = Without(Lines(rep));
    unlink(rep);
    EXPECT_EQ(lines, (std::vector<std::string>{"job 1 bytes 3", "answer 1", "job 2 bytes 0", "answer 2",
                                               "job 3 bytes 2000", "answer 3", "job 4 bytes 3", "answer 4", "exit 0"}))
        << p.err;
    // Each job's bytes go out before its answer, in blocks of their own; a
    // read leaves the pipe's last byte, so a job's last block is that byte.
    EXPECT_EQ(Sizes(p), (std::vector<size_t>{2, 1, 950, 950, 99, 1, 2, 1}));
    EXPECT_EQ(p.Output(), "abc" + std::string(2000, 'A') + "def");
}

TEST(OpStdOut, LastJobWithoutSignalAndNoSignalsAtAll)
{
    char rep[] = "/tmp/op-spool-XXXXXX";
    close(mkstemp(rep));
    {
        Proc p;
        RunOp(&p, {Spooler, "-o", rep, "-l", "text:one", "text:two", "--", Prog, "-S", "-F", "1"}, "", {},
                     In::Null);
        EXPECT_EQ(Without(Lines(rep)),
                  (std::vector<std::string>{"job 1 bytes 3", "answer 1", "job 2 bytes 3", "exit 0"}));
        EXPECT_EQ(p.Output(), "onetwo\f");   // the form feeds once, at the end of the run
    }
    {
        Proc p;   // without -S a signal would end the process: the spooler sends none
        RunOp(&p, {Spooler, "-o", rep, "-n", "text:one", "text:two", "--", Prog}, "", {}, In::Null);
        EXPECT_EQ(Without(Lines(rep)), (std::vector<std::string>{"job 1 bytes 3", "job 2 bytes 3", "exit 0"}));
        EXPECT_EQ(p.Output(), "onetwo");
    }
    unlink(rep);
}

} // namespace

namespace {

TEST(OpMaps, InlineAndFileSectionsByteForByte)
{
    std::string many;   // 256 entries: every byte becomes "X"
    for (int i = 0; i < 256; ++i) {
        char l[16];
        snprintf(l, sizeof l, "%02X58\n", i);
        many += l;
    }
    std::string comments;   // 255 skipped lines count too: the 257th line is not taken
    for (int i = 0; i < 255; ++i) comments += "# c\n";
    TempFile maps("# maps\nOTHER:\n4142\nSEC:\n0D0D0A\n\n# drop form feeds\n0C\nNEXT:\n4142\n"
                  "TEN:\n41" + std::string(20, '2') + "\n"
                  "ELEVEN:\n41" + std::string(22, '2') + "\n"
                  "MANY:\n" + many + "5A5A5A\n"
                  "COUNT:\n" + comments + "4142\n4344\n"
                  "LONG:\n" + std::string(80, '4') + "\n");
    TempFile unended("END:\n0D0A");   // the last line has no newline
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    struct Case {
        std::string Map;
        std::string In;
        int Code;
        std::string Out;
    } cases[] = {
        {"0D0D0A:0C", "a\rb\fc", 0, "a\r\nbc"},
        {"::0D0D0A::0C:", "a\rb\fc", 0, "a\r\nbc"},               // empty items are skipped
        {"4142:4143", "A", 0, "B"},                               // the first entry wins
        {"41" + std::string(20, '0'), "A", 0, std::string(10, '\0')},
        {maps.path + ":SEC", "A\r\f", 0, "A\r\n"},               // the next header ends the section
        {maps.path + ":TEN", "A", 0, std::string(10, '\x22')},   // a line of 22 characters
        {maps.path + ":ELEVEN", "A", 3, ""},                      // 23 characters
        {maps.path + ":MANY", all, 0, std::string(256, 'X')},     // 256 entries taken whole
        {maps.path + ":COUNT", "AC", 0, "BC"},
        {maps.path + ":LONG", "A", 3, ""},
        {maps.path, "A", 3, ""},                                  // no section named
        {maps.path + ":", "A", 3, ""},
        {unended.path + ":END", "\r", 3, ""},
        {"/nonexistent/map:SEC", "A", 3, ""},
        {"0G", "A", 3, ""},
    };
    for (const Case &c : cases) {
        Proc p;
        RunOp(&p, {Prog, "-m", c.Map}, c.In);
        EXPECT_EQ(p.ExitCode(), c.Code) << c.Map << p.err;
        EXPECT_EQ(p.Output(), c.Out) << c.Map;
    }
    // A section that is missing, wherever the search ends: at the end of the
    // file, or after a header whose name only begins like it.
    for (const std::string text : {"SEC:\n0D0A\n", "SECTION:\n0D0A\n# last\n", ""}) {
        TempFile f(text);
        Proc p;
        RunOp(&p, {Prog, "--A", "-m", f.path + ":SECT"}, "A");
        EXPECT_EQ(p.ExitCode(), 3);
        EXPECT_NE(p.err.find("PreConnect (A): Maps not found for section: SECT\n"), std::string::npos) << p.err;
    }
}

TEST(OpMaps, PrologAndBannerBeforeTheData)
{
    TempFile prol("# prologs\nPRT1:\n1B45\n\n# reset\n1B28\nPRT2:\n41\n");
    const std::string user = "\n\nUser ID           : root";
    struct Case {
        std::vector<std::string> Args;
        int Code;
        std::vector<std::string> Packets;   // empty: only the exit code counts
    } cases[] = {
        {{"-c", "1B45"}, 0, {"\x1b" "E", "data"}},
        {{"-c", prol.path + ":PRT1"}, 0, {"\x1b" "E\x1b(", "data"}},
        {{"-c", prol.path + ":PRT2", "-b", "xu"}, 0, {"A", user + "\f", "data"}},
        {{"-b", "tdu"}, 0, {"\n\nDevice Name       : \f", "data"}},   // a pair cut short is not used
        {{"-b", "xuxqxu"}, 0, {user + user + "\f", "data"}},
        // The map applies to the banner, not to the prolog.
        {{"-m", "0A0D0A", "-c", "0A41", "-b", "zu"}, 0, {"\nA", "\r\n\r\nUser ID           : root\f", "data"}},
        {{"-c", prol.path}, 6, {}},              // no printer named
        {{"-c", prol.path + ":NONE"}, 6, {}},
        {{"-c", "/nonexistent:PRT1"}, 6, {}},
        {{"-c", "1B4G"}, 6, {}},
        {{"-c", "1B4"}, 6, {}},
    };
    for (const Case &c : cases) {
        Proc p;
        std::vector<std::string> argv{Prog};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        RunOp(&p, argv, "data");
        const std::string what = testing::PrintToString(c.Args);
        EXPECT_EQ(p.ExitCode(), c.Code) << what << p.err;
        if (c.Code == 0) {
            EXPECT_EQ(p.packets, c.Packets) << what;
        }
    }
    Proc p;   // the time item: the title and the date and time as asctime gives them
    RunOp(&p, {Prog, "-b", "xt"}, "");
    ASSERT_EQ(p.packets.size(), 1u);
    EXPECT_TRUE(std::regex_match(p.packets[0], std::regex("\\n\\nTime and Date     : \\w{3} \\w{3} [ \\d]\\d "
                                                           "\\d\\d:\\d\\d:\\d\\d \\d{4}\\n\\f")))
        << p.packets[0];
}

} // namespace
