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
        op_test::Run(&p, {Prog, "-f", f.path}, "", {}, In::Null);
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        EXPECT_EQ(Sizes(p), (std::vector<size_t>{950, 950, 100}));
        EXPECT_EQ(p.Output(), data);
        EXPECT_EQ(p.err, "");
    }
    {
        Proc p;   // from standard input, with two form feeds in a block of their own
        op_test::Run(&p, {Prog, "-F", "2"}, data);
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        ASSERT_EQ(Sizes(p), (std::vector<size_t>{950, 950, 100, 2}));
        EXPECT_EQ(p.packets[3], "\f\f");
    }
    {
        Proc p;   // an empty input gives no block at all
        op_test::Run(&p, {Prog}, "");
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
        op_test::Run(&p, argv, "data");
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
        op_test::Run(&p, {Prog, c.Arg}, "");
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
        op_test::Run(&p, {Prog, "--AA", "-f", f.path}, "", {}, In::Null);
        EXPECT_EQ(p.ExitCode(), 0);
        EXPECT_TRUE(std::regex_search(p.err, std::regex("op_phase \\(\\d+\\): PreConnect \\(A\\): Procedure entered\\.\\n")))
            << p.err;
        EXPECT_TRUE(std::regex_search(p.err, std::regex("PreConnect \\(A\\): Procedure returned:0\\.\\n"))) << p.err;
        EXPECT_EQ(p.err.find("(a)"), std::string::npos) << p.err;
        EXPECT_EQ(p.Output(), "xyz");
    }
    {
        Proc p;   // errors of every function, nothing else
        op_test::Run(&p, {Prog, "--", "-f", "/nonexistent/print"}, "");
        EXPECT_EQ(p.ExitCode(), 7);
        EXPECT_TRUE(std::regex_search(p.err, std::regex("op_main \\(\\d+\\): main \\(1\\): Could not open print file: /nonexistent/print\\n")))
            << p.err;
        EXPECT_EQ(p.err.find("Procedure entered"), std::string::npos) << p.err;
    }
    {
        Proc p;   // every function's entry and exit, the start line with the time first
        op_test::Run(&p, {Prog, "----", "-f", f.path}, "", {}, In::Null);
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
        op_test::Run(&p, {Prog, "--", "-l", t, "-f", "/nonexistent/print"}, "");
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
    op_test::Run(&p, {Spooler, "-o", rep, "text:abc", "empty", "bytes:2000:65", "text:def", "--", Prog, "-S"}, "", {},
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
        op_test::Run(&p, {Spooler, "-o", rep, "-l", "text:one", "text:two", "--", Prog, "-S", "-F", "1"}, "", {},
                     In::Null);
        EXPECT_EQ(Without(Lines(rep)),
                  (std::vector<std::string>{"job 1 bytes 3", "answer 1", "job 2 bytes 3", "exit 0"}));
        EXPECT_EQ(p.Output(), "onetwo\f");   // the form feeds once, at the end of the run
    }
    {
        Proc p;   // without -S a signal would end the process: the spooler sends none
        op_test::Run(&p, {Spooler, "-o", rep, "-n", "text:one", "text:two", "--", Prog}, "", {}, In::Null);
        EXPECT_EQ(Without(Lines(rep)), (std::vector<std::string>{"job 1 bytes 3", "job 2 bytes 3", "exit 0"}));
        EXPECT_EQ(p.Output(), "onetwo");
    }
    unlink(rep);
}

} // namespace
