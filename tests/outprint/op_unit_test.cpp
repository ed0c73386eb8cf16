// outprint's pieces in-process: the trace switch, the options and their
// bounds, the network-information words and call user data, the go-ahead
// match, the fault report, the connect retries, and the receive of what has
// arrived with the socket-row functions of its own.
#include "op_state.h"

#include "vys_codes.h"
#include "vys_sock.h"

#include "../unit/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// argv for a command line ("outprint" first).
struct Args {
    // v points into the text of the strings in s, so s must be complete before v is filled. A
    // copied Args would still point at the strings of the one it was copied from.
    explicit Args(std::vector<std::string> A) : s(std::move(A))
    {
        s.insert(s.begin(), "outprint");
        for (auto &x : s) v.push_back(x.data());
        v.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(v.size()) - 1; }
    char **argv() { return v.data(); }
    std::vector<std::string> s;
    std::vector<char *> v;
};

// A lone "--" sets Debug[0] to 1. In the longer switches Debug[0] follows the dashes after the
// first two, and a letter raises its own counter. Debug is not cleared between rows, so a call
// must also start the counters again: "----" expects A back at 0 after "--AA" left it at 2.
TEST(OpTraceSwitch, CountersFromTheFirstArgument)
{
    struct Case {
        const char *Arg;
        int D0, A, b, Dash;
        bool Removed;
    } cases[] = {
        {"--", 1, 0, 0, 0, true},        // errors of every function
        {"--AA", 0, 2, 0, 0, true},      // PreConnect's entry and exit
        {"----", 2, 0, 0, 2, true},      // every function's entry and exit
        {"--Ab-", 1, 1, 1, 1, true},
        {"-d", 0, 0, 0, 0, false},       // an option, not the switch
        {"--\xC3\xA9" "A", 0, 1, 0, 0, true},   // bytes above 127 count nothing
    };
    for (const Case &c : cases) {
        Args a({c.Arg, "-s"});
        int argc = a.argc();
        VysDbgSwitch(&argc, a.argv());
        EXPECT_EQ(Debug[0], c.D0) << c.Arg;
        EXPECT_EQ(Debug['A'], c.A) << c.Arg;
        EXPECT_EQ(Debug['b'], c.b) << c.Arg;
        EXPECT_EQ(Debug['-'], c.Dash) << c.Arg;
        EXPECT_EQ(argc, c.Removed ? 2 : 3) << c.Arg;
        EXPECT_STREQ(a.argv()[1], c.Removed ? "-s" : c.Arg);
        EXPECT_EQ(a.argv()[argc], nullptr);
    }
    int argc = 1;
    Args none({});
    VysDbgSwitch(&argc, none.argv());
    EXPECT_EQ(argc, 1);
}

TEST(OpTraceSwitch, LineFormsAndLevels)
{
    memset(Debug, 0, sizeof Debug);
    Debug['x'] = 2;   // entry and exit, not the details above 2
    StderrCapture cap;
    VysDbgEnter("/a/b/op_demo.cpp", 12, "Demo", 'x');
    VYS_DBG_DTL2('x', "not shown\n");
    VysDbgReturn("/a/b/op_demo.cpp", 14, "Demo", 'x', 7);
    VysDbgReturnVoid("op_demo.cpp", 15, "Demo", 'x');
    // The label stays set between calls and is put before the value of a following return line. It
    // has to be emptied again, or later return lines would carry it too.
    VysDbgSetExitLabel("RetCode = ");
    VysDbgReturn("op_demo", 16, "Demo", 'x', -1);
    VysDbgSetExitLabel("");
    VysDbgEnter("op_demo.cpp", 17, "Other", 'y');   // its counter is 0
    VysDbgLine("x/op_demo.cpp", 18, "Demo", 'x', true, "at %d\n", 5);
    std::string out = cap.Take();
    EXPECT_NE(out.find("op_demo (12): Demo (x): Procedure entered.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("op_demo (14): Demo (x): Procedure returned:7.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("op_demo (15): Demo (x): Procedure returned.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("op_demo (16): Demo (x): Procedure returned:RetCode = -1.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("not shown"), std::string::npos);
    EXPECT_EQ(out.find("Other"), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex("\\n\\d{1,2}:\\d{1,2}:\\d{1,2} op_demo \\(18\\): Demo \\(x\\): at 5\\n")))
        << out;
}

struct OptCase {
    std::vector<std::string> Args;
    int Rc;
    int Timeout, FormFeeds, Attempts;
    unsigned FlagsSet, FlagsClear;
};

// A -t or -F value outside its range is no error but falls back to the default, 15 or 0, even
// after a good earlier one. For -r the stored count is one more than the number given: 2 becomes 3
// attempts, 0 becomes 1, and -1 becomes 0, which stands for no limit.
TEST(OpOptions, ValuesAndBounds)
{
    const OptCase cases[] = {
        {{"-t", "0"}, 0, 15, 0, 0, 0, 0},
        {{"-t", "61"}, 0, 15, 0, 0, 0, 0},
        {{"-t", "60"}, 0, 60, 0, 0, 0, 0},
        {{"-t", "5", "-t", "x"}, 0, 15, 0, 0, 0, 0},    // a later one replaces an earlier one
        {{"-F", "11"}, 0, 15, 0, 0, 0, 0},
        {{"-F", "10"}, 0, 15, 10, 0, 0, 0},
        {{"-F", "2", "-F", "0"}, 0, 15, 0, 0, 0, 0},
        {{"-r", "0"}, 0, 15, 0, 1, 0, 0},               // one attempt
        {{"-r", "2"}, 0, 15, 0, 3, 0, 0},
        {{"-r", "-1"}, 0, 15, 0, 0, 0, 0},              // no limit
        {{}, 0, 15, 0, 0, 0, OPF_IDLE | OPF_EOJSYNC},   // no limit without -r
        {{"-i", "60"}, 0, 15, 0, 0, 0, OPF_IDLE},
        {{"-i", "59"}, 0, 15, 0, 0, OPF_IDLE, 0},
        {{"-i", "5", "-i", "60"}, 0, 15, 0, 0, 0, OPF_IDLE},   // the last -i holds
        {{"-s", "-S", "-a", "-e"}, 0, 15, 0, 0, OPF_SLEEP | OPF_EOJSYNC | OPF_LATEOPEN | OPF_ERRLOG, 0},
        {{"-d", "PRT", "-f", "/x", "-u", "bob", "-p", "lp"}, 0, 15, 0, 0,
         OPF_DEST | OPF_FILE | OPF_USER | OPF_PRINTER, 0},
        {{"-v"}, -1, 15, 0, 0, 0, 0},
        {{"-U"}, -1, 15, 0, 0, 0, 0},
        {{"-q"}, 255, 15, 0, 0, 0, 0},
        {{"-t"}, 255, 15, 0, 0, 0, 0},                  // its value is missing
        {{"-r", "many"}, 255, 15, 0, 0, 0, 0},
        {{"extra"}, 0, 15, 0, 0, 0, 0},                 // no operands: nothing happens with it
    };
    for (const OptCase &c : cases) {
        OutprintReset();
        Args a(c.Args);
        StderrCapture cap;
        int rc = OutprintOptions(a.argc(), a.argv());
        std::string err = cap.Take();
        std::string what = testing::PrintToString(c.Args);
        EXPECT_EQ(rc, c.Rc) << what;
        if (c.Rc == 255) {
            EXPECT_NE(err.find("\nSpoolgate Usage:\n\n"), std::string::npos) << what;
        }
        if (c.Rc != 0) continue;
        EXPECT_EQ(Outprint.Timeout, c.Timeout) << what;
        EXPECT_EQ(Outprint.FormFeeds, c.FormFeeds) << what;
        EXPECT_EQ(Outprint.Attempts, c.Attempts) << what;
        EXPECT_EQ(Outprint.Flags & c.FlagsSet, c.FlagsSet) << what;
        EXPECT_EQ(Outprint.Flags & c.FlagsClear, 0u) << what;
    }
}

// Text too long for its field is cut, not refused: the first 12 of the 14 banner letters remain.
// The comparisons read up to a null byte, so the cut must leave room for one.
TEST(OpOptions, TextsAreCutToTheirFields)
{
    OutprintReset();
    const std::string longName(100, 'n'), longFile(300, 'f');
    Args a({"-d", longName, "-f", longFile, "-b", "tuhdfpxtxuxhxd"});
    ASSERT_EQ(OutprintOptions(a.argc(), a.argv()), 0);
    EXPECT_EQ(std::string(Outprint.Device), std::string(80, 'n'));
    EXPECT_EQ(std::string(Outprint.PrintFile), std::string(256, 'f'));
    EXPECT_EQ(std::string(Outprint.BannerInfo), "tuhdfpxtxuxh");

    OutprintReset();
    // The variable overrules -e, which otherwise turns LogExtraInfo on. It is taken away again
    // because the environment belongs to the whole test program, and the second pass needs it
    // gone.
    setenv("OUTPRINT_NOEXTRAINFO", "1", 1);
    Args e({"-e"});
    ASSERT_EQ(OutprintOptions(e.argc(), e.argv()), 0);
    EXPECT_EQ(LogExtraInfo, 0);
    unsetenv("OUTPRINT_NOEXTRAINFO");
    OutprintReset();
    ASSERT_EQ(OutprintOptions(e.argc(), e.argv()), 0);
    EXPECT_EQ(LogExtraInfo, 1);
}

// The leading BEX is not kept. After it a slash starts a new word and stays at its front, so
// PRT1/12 gives PRT1 and /12. When the first word is LPR the slash is ordinary text, which keeps a
// path whole.
TEST(OpRoute, NetworkInformationWords)
{
    struct Case {
        const char *Info;
        std::vector<std::string> Words;
    } cases[] = {
        {"BEX", {}},
        {"BEX TNET Q", {"TNET", "Q"}},
        {"BEX FF/12", {"FF", "/12"}},                        // the editor's form
        {"BEX FF /12", {"FF", "/12"}},
        {"BEX ZDX 1 PRT1/12", {"ZDX", "1", "PRT1", "/12"}},
        {"BEX ZDX 1/12", {"ZDX", "1", "/12"}},
        {"BEX/0A", {"/0A"}},
        {"BEX LPR lp /var/spool/out", {"LPR", "lp", "/var/spool/out"}},   // no split for LPR
        {"BEX LPR lp a/b", {"LPR", "lp", "a/b"}},
        {"BEX  A   B C D E F", {"A", "B", "C", "D"}},          // four words at most
        {"BEX A/B/C/D/E", {"A", "/B", "/C", "/D"}},
    };
    for (const Case &c : cases) {
        OutprintReset();
        SplitNetInfo(c.Info);
        std::vector<std::string> got;
        // Null slots are skipped here, and the check below wants every slot from the word count on
        // to be null. Together they prove that the words fill the slots from the first one without
        // a gap.
        for (char *w : Outprint.NetInfoPtr)
            if (w != nullptr) got.emplace_back(w);
        EXPECT_EQ(got, c.Words) << c.Info;
        for (size_t i = c.Words.size(); i < OP_WORDS; ++i) EXPECT_EQ(Outprint.NetInfoPtr[i], nullptr) << c.Info;
    }
}

// Two hex digits make a byte, the high half first, and an odd last digit is filled up with a zero
// half: "1" becomes 0x10. The longest text taken is 26 digits, or 13 bytes. A refused text leaves
// CUDPtr null.
TEST(OpRoute, CallUserData)
{
    struct Case {
        const char *Text;
        int Rc;
        std::vector<uint8_t> Bytes;
    } cases[] = {
        {"1", 0, {0x10}},
        {"12aB", 0, {0x12, 0xAB}},
        {"12345678901234567890123456", 0, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56}},
        {"123456789012345678901234567", -1, {}},   // 27 digits
        {"", -1, {}},
        {"1G", -1, {}},
        {"G", -1, {}},
    };
    for (const Case &c : cases) {
        OutprintReset();
        EXPECT_EQ(ConvertCUD(c.Text), c.Rc) << c.Text;
        if (c.Rc != 0) {
            EXPECT_EQ(Outprint.CUDPtr, nullptr) << c.Text;
            continue;
        }
        ASSERT_EQ(Outprint.CUDPtr, CUDBuff);
        EXPECT_EQ(std::vector<uint8_t>(CUDBuff, CUDBuff + Outprint.CUDLen), c.Bytes) << c.Text;
    }
}

// The scan looks for READY and a newline one character at a time, with pos carrying the progress
// from block to block. A character that breaks the match is used up and not tried as a new start:
// in RREADY the second R ends the match begun by the first, and EADY then finds no beginning.
TEST(OpGoAhead, MatchWithoutBacktracking)
{
    struct Case {
        std::vector<std::string> Blocks;
        int MatchedIn;   // block that completes the string; -1 none
    } cases[] = {
        {{"READY\n"}, 0},
        {{"REA", "DY\n"}, 1},                  // split over two blocks
        {{"xxREADY\nrest"}, 0},
        {{"RREADY\n"}, -1},                    // the repeat breaks the match at that point
        {{"RREADY\n", "READY\n"}, 1},
        {{"READ", "Y", "\n"}, 2},
        {{"READY\r\n"}, -1},
        {{"READREADY\n"}, -1},                 // the second R is not tried as a first one
        {{"READXREADY\n"}, 0},
    };
    for (const Case &c : cases) {
        int pos = 0, matched = -1;
        for (size_t i = 0; i < c.Blocks.size() && matched < 0; ++i)
            if (GoAheadScan(reinterpret_cast<const uchar *>(c.Blocks[i].data()), static_cast<int>(c.Blocks[i].size()),
                            &pos))
                matched = static_cast<int>(i);
        EXPECT_EQ(matched, c.MatchedIn) << testing::PrintToString(c.Blocks);
    }
}

TEST(OpFaultReport, LinesWithTheTimeOfDayAndALimit)
{
    OutprintReset();
    LogReport("not collected");
    EXPECT_STREQ(FaultReport, "");
    LogExtraInfo = 1;
    LogReport("first\n");
    LogReport("second");
    LogReport("");
    // Each entry is a newline, the time, a colon and a blank, then the text. The newline that ends
    // "first" and the one that begins the next entry come out as a single one, and the empty text
    // adds no entry.
    EXPECT_TRUE(std::regex_match(std::string(FaultReport),
                                 std::regex("\\n\\d\\d:\\d\\d:\\d\\d: first\\n\\d\\d:\\d\\d:\\d\\d: second")))
        << FaultReport;
    const std::string big(3000, 'z');
    for (int i = 0; i < 5; ++i) LogReport(big.c_str());
    // The 11 is the length of an entry's lead: newline, eight characters of time, colon and blank.
    // It comes on top of the limit, so the report's buffer needs room for OP_FAULTLIMIT + 11 bytes
    // with the closing null.
    EXPECT_EQ(strlen(FaultReport), static_cast<size_t>(OP_FAULTLIMIT - 1 + 11));
    LogReport("more");   // full: nothing is added
    EXPECT_EQ(strlen(FaultReport), static_cast<size_t>(OP_FAULTLIMIT - 1 + 11));
}

// Reasons that may pass, such as VYS_ECONNECT, are retried until the number in Attempts is used
// up. Others, such as VYS_ECUDLONG or -1, end at once with the fatal result, however many attempts
// are left.
TEST(OpConnectRetry, CountsAndClasses)
{
    struct Case {
        int Attempts;
        std::vector<int> Reasons;
        std::vector<CONNECT_RETRY> Results;
    } cases[] = {
        {3, {VYS_ECONNECT, VYS_EPEERGONE, VYS_ECONNTMO}, {Retry, Retry, Outprint_err_cnct}},
        {1, {VYS_ECONNECT}, {Outprint_err_cnct}},                       // -r 0: one attempt
        {0, {VYS_ECONNECT, VYS_ECONNECT, VYS_ECONNECT, VYS_ECONNECT}, {Retry, Retry, Retry, Retry}},
        {3, {VYS_ECUDLONG}, {Outprint_err_cnct_fatal}},                 // not retried
        {3, {-1}, {Outprint_err_cnct_fatal}},
        {2, {VYS_ECONNECT, -999, VYS_ECONNECT, VYS_ECONNECT}, {Retry, Retry, Retry, Outprint_err_cnct}},
    };
    for (const Case &c : cases) {
        OutprintReset();
        Outprint.Attempts = c.Attempts;
        Outprint.Timeout = 0;
        // The count of failures lives on between calls and -999 sets it back to none. In the last
        // row, with 2 attempts, the -999 after the first failure gives two fresh ones, so the
        // third failure ends it and not the second.
        ConnectRetry(-999);
        std::vector<CONNECT_RETRY> got;
        for (int r : c.Reasons) got.push_back(ConnectRetry(r));
        EXPECT_EQ(got, c.Results) << c.Attempts << " " << testing::PrintToString(c.Reasons);
    }
    OutprintReset();
    LogExtraInfo = 1;
    Outprint.Attempts = 2;
    Outprint.Timeout = 0;
    ConnectRetry(-999);
    ConnectRetry(VYS_ECONNECT);
    // errno is set right before the call because the report prints it beside the reason, here 111
    // on Linux. EACCES with the reason -1 also brings the hint about the set uid bit.
    errno = ECONNREFUSED;
    ConnectRetry(VYS_ECONNECT);
    errno = EACCES;
    ConnectRetry(-1);
    const std::string r = FaultReport;
    EXPECT_EQ(r.find("will retry"), std::string::npos) << r;   // only traced
    EXPECT_NE(r.find("ConnectRetry:Connect attempt 2/2 failed 11099, errno=111, not retrying"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection failed: -1, errno=13"), std::string::npos) << r;
    EXPECT_NE(r.find("Ensure outprint is owned by root and is 'set uid'"), std::string::npos) << r;
}

// A socketpair as the connection, driven through the socket row.
struct Pair {
    // fd[0] becomes outprint's connection and fd[1] is the test's end. The reset comes before Tpi
    // and TpiFd are set, so that it cannot undo them.
    Pair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        OutprintReset();
        Tpi = &SocTpRow;
        Outprint.TpiFd = fd[0];
    }
    ~Pair()
    {
        // -1 marks an end that Hang has closed; closing the old number a second time could hit a
        // descriptor opened since.
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void Put(const std::string &S) { ASSERT_EQ(write(fd[1], S.data(), S.size()), static_cast<ssize_t>(S.size())); }
    void Hang()
    {
        close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

// len goes in as the room in the buffer and comes out as the bytes received. With room for 4 of
// the 10 bytes the call gives 0123, and the other 6 wait in the socket for the next call. The
// peer's end is a return value, not a success with length 0.
TEST(OpReceive, WhatHasArrivedAndThePeersEnd)
{
    Pair p;
    p.Put("abc");
    uchar buf[512];
    int len = sizeof buf, flags = -1;
    ASSERT_EQ(VysRecvUpTo(&SocTpRow, p.fd[0], buf, &len, &flags, &DiscDesc), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "abc");   // not 512: whatever came
    p.Put("0123456789");
    len = 4;
    ASSERT_EQ(VysRecvUpTo(&SocTpRow, p.fd[0], buf, &len, &flags, &DiscDesc), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "0123");
    len = sizeof buf;
    ASSERT_EQ(VysRecvUpTo(&SocTpRow, p.fd[0], buf, &len, &flags, &DiscDesc), 0);
    EXPECT_EQ(len, 6);
    p.Hang();
    len = sizeof buf;
    EXPECT_EQ(VysRecvUpTo(&SocTpRow, p.fd[0], buf, &len, &flags, &DiscDesc), VYS_EPEERGONE);
}

TEST(OpGoAhead, WaitOverTheConnection)
{
    {
        // Both pieces are written before the wait begins, so they may arrive in one receive or in
        // two. The match must be found either way, with noise before it and more text behind it.
        Pair p;
        p.Put("noiseREA");
        p.Put("DY\ntrailing");
        EXPECT_EQ(WaitForSignal(), 0);
        EXPECT_EQ(DiscRcvd, False);
    }
    {
        Pair p;
        p.Put("READ");
        p.Hang();
        EXPECT_EQ(WaitForSignal(), -1);
        EXPECT_EQ(DiscRcvd, True);   // the disconnect is told that the peer has gone
    }
}

TEST(OpSock, SendAndReceiveMeetTheEnd)
{
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    OutprintReset();
    LogExtraInfo = 1;
    uchar msg[] = "\x02lp\n";
    ASSERT_EQ(SockSend(fd[0], msg, 4, 0, 0, nullptr), 0);
    uchar b[8];
    ASSERT_EQ(read(fd[1], b, sizeof b), 4);
    ASSERT_EQ(write(fd[1], "\0", 1), 1);
    int len = 1;
    EXPECT_EQ(SockRecWait(fd[0], b, &len, nullptr, nullptr), 0);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(b[0], 0);
    close(fd[1]);
    len = 1;
    EXPECT_EQ(SockRecWait(fd[0], b, &len, nullptr, nullptr), VYS_EPEERGONE);   // not an empty answer
    // Writing to a stream whose other end is closed raises SIGPIPE by default, which would kill
    // the test program, so the send must suppress it and turn the error into a return value.
    EXPECT_EQ(SockSend(fd[0], msg, 4, 0, 0, nullptr), VYS_EPEERGONE);          // EPIPE, no signal
    EXPECT_NE(std::string(FaultReport).find("SockSend: Connection lost on write"), std::string::npos) << FaultReport;
    close(fd[0]);
}

TEST(OpRows, StubsAnswerMinusOneUnderTheirNames)
{
    memset(Debug, 0, sizeof Debug);
    // The stubs trace under '=', and level 2 prints their returns. That is how the test learns
    // which function sits in each row slot, since -1 alone would look the same for all.
    Debug['='] = 2;
    StderrCapture cap;
    int len = 5;
    EXPECT_EQ(Temp.Receive(0, nullptr, &len, nullptr, nullptr), VYS_NODATA);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(StdOut.Receive(0, nullptr, &len, nullptr, nullptr), VYS_NODATA);
    EXPECT_EQ(Temp.RecWait(0, nullptr, &len, nullptr, nullptr), -1);
    EXPECT_EQ(StdOut.RecWait(0, nullptr, &len, nullptr, nullptr), -1);
    EXPECT_EQ(StdOut.IOControl(0, 0, 0), -1);
    EXPECT_EQ(Sock.Receive(0, nullptr, &len, nullptr, nullptr), -1);
    EXPECT_EQ(StdOutHdw.GetAddr(&len, nullptr), -1);
    std::string out = cap.Take();
    memset(Debug, 0, sizeof Debug);
    for (const char *name : {"TempRecWait/Not Supported (=)", " StdOutRecWait/Not Supported (=)",
                             "StdOutIOControl/Not Supported (=)", "SockReceive/Not Supported (=)",
                             "StdOutGetAddr/Not Supported (=)"})
        EXPECT_NE(out.find(std::string(name) + ": Procedure returned:-1."), std::string::npos) << name << "\n" << out;
}

} // namespace
