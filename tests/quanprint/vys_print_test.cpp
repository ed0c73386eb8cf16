// vys_print against a printer server played by the test (hubd's queue played
// by the queue fixture): its options, packets, expansions, exit statuses and
// debug log.
#include "../common/client_peer.h"
#include "../common/session_fixture.h"

#include "vys_codes.h"
#include "vys_ipc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <utility>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef VYS_PRINT
#error "VYS_PRINT must name the vys_print program"
#endif

using vys_fixture::Bytes;
using vys_fixture::PeerAnswer;
using vys_fixture::PeerMsg;

namespace {

const char LogPath[] = "/tmp/PRINTLOG";

// Built from the raw message: Fn is its first two bytes, high one first, and Data starts behind
// the 8-byte head and m[3] further bytes. Fn 0x8110 assigns the form queue, 0x8100 opens the job,
// 0x8102 carries data and 0x8101 closes.
struct Packet {
    int Fn;
    int Ref;
    std::string Data;
};

// A file that cannot be opened gives an empty string, not an error. Reading to the end of the
// stream also suits files under /proc, whose size is reported as 0.
std::string ReadText(const std::string &Path)
{
    std::ifstream f(Path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What the printer server does with the n-th packet (from 0).
using Printer = std::function<PeerAnswer(size_t N, const Packet &P)>;

PeerAnswer Accept(size_t, const Packet &) { return PeerAnswer{.Msg = PeerMsg(0, 1), .Drop = false, .DelayMs = 0}; }

struct PrintRun {
    int Status = -1;
    std::string Out;
    std::vector<Packet> Packets;
    std::vector<HubqRecord> Announces;
    std::string Log;       // /tmp/PRINTLOG afterwards
    mode_t LogMode = 0;
    std::string Cmdline;   // vys_print's arguments as the first packet found them
};

// The setters return *this so that calls can be chained on a temporary PrintOpts(). It lives until
// the full expression with Print ends, and Print is done with it by then.
struct PrintOpts {
    Printer Server = Accept;
    std::function<void()> Before = [] {};   // run in the private host first (files for -f, a log)
    std::vector<std::string> Env;
    bool Listen = true;                     // false: nobody answers the connect

    PrintOpts &Serve(Printer P)
    {
        Server = std::move(P);
        return *this;
    }
    PrintOpts &Setup(std::function<void()> F)
    {
        Before = std::move(F);
        return *this;
    }
    PrintOpts &With(std::vector<std::string> E)
    {
        Env = std::move(E);
        return *this;
    }
    PrintOpts &NoListener()
    {
        Listen = false;
        return *this;
    }
};

// Runs vys_print with Args and Input in a private host with the error texts
// in /etc; Check looks at the run there.
void Print(const std::vector<std::string> &Args, const std::string &Input, const PrintOpts &O,
           const std::function<void(const PrintRun &)> &Check)
{
    const Printer &Server = O.Server;
    PrintRun run;
    std::string r = vys_fixture::InPrivateHost([&]() -> std::string {
        if ((mkdir("/tmp/.sandbox", 0755) != 0 && errno != EEXIST) || !vys_sandbox::Overlay("/etc", "etc"))
            return "overlay on /etc";
        {
            std::ofstream e("/etc/ERRMSG-FILE", std::ios::binary);
            e << ReadText(VYS_SOURCE_DIR "/etc/ERRMSG-FILE");
        }
        O.Before();
        int port = 0;
        int lsn = vys_fixture::Listener(&port);
        // port keeps the number of the closed listener and the acknowledgement still sends the
        // client there, so its connect fails. The second listener is there because the peer loop
        // is still handed a descriptor to listen on.
        if (!O.Listen) {
            close(lsn);
            int other = 0;
            lsn = vys_fixture::Listener(&other);   // a listener the client never learns of
        }
        HubqFixture fx;
        std::string e = fx.Start(vys_fixture::Rules({vys_fixture::ClientAck(port)}), "/tmp/rec");
        if (!e.empty()) return e;
        std::vector<std::string> argv = {VYS_PRINT};
        argv.insert(argv.end(), Args.begin(), Args.end());
        std::vector<std::string> env = {"QUANLINEID=171"};
        env.insert(env.end(), O.Env.begin(), O.Env.end());
        vys_fixture::ClientRun c = vys_fixture::RunClientAgainstPeer(lsn, argv, Input, env, "/tmp", [&](const Bytes &m) {
            // With m starting 81 02 01 00 this gives Fn 0x8102, Ref 1 and Data from byte 8 on. The
            // message must hold at least 8 + m[3] bytes, or the range for Data would run
            // backwards.
            Packet p{.Fn = m[0] << 8 | m[1], .Ref = m[2], .Data = std::string(m.begin() + 8 + m[3], m.end())};
            // The arguments must be read now, while the client waits for its first answer: its
            // /proc entry goes away once it has ended. ReturnKey of the announcement serves as its
            // process id.
            if (run.Packets.empty()) {
                for (const HubqRecord &rec : fx.Records())
                    if (rec.type == IPC_CLIENT_ANNOUNCE)
                        run.Cmdline = ReadText("/proc/" + std::to_string(rec.Int(offsetof(ipc_client_msg, ReturnKey))) +
                                               "/cmdline");
            }
            run.Packets.push_back(p);
            return Server(run.Packets.size() - 1, p);
        });
        close(lsn);
        run.Status = c.Status;
        run.Out = c.Out;
        for (const HubqRecord &rec : fx.Records())
            if (rec.type == IPC_CLIENT_ANNOUNCE) run.Announces.push_back(rec);
        struct stat st;
        // lstat looks at the name itself, so a link left at LogPath shows up as a link. The text
        // is read just for a regular file, because opening a pipe with no writer would block the
        // test.
        if (lstat(LogPath, &st) == 0) run.LogMode = st.st_mode;
        if (S_ISREG(run.LogMode)) run.Log = ReadText(LogPath);
        Check(run);
        // The result goes back as text, which is compared with "" below. HasFailure covers the
        // whole current test, so after one failed run the later runs of the same test report this
        // too.
        return ::testing::Test::HasFailure() ? "a check failed" : "";
    });
    EXPECT_EQ(r, "");
}

std::string Assign(const std::string &Q, const std::string &O, const std::string &N)
{
    // Each of the three fields is closed by a 0xFE mark, also an empty one: the defaults give
    // STANDARD, mark, mark, 1, mark, which is 12 bytes.
    return Q + "\xFE" + O + "\xFE" + N + "\xFE";
}

// The data of every data packet, joined.
std::string Printed(const PrintRun &R)
{
    std::string s;
    for (const Packet &p : R.Packets)
        if (p.Fn == 0x8102) s += p.Data;
    return s;
}

} // namespace

TEST(VysPrint, DefaultsAndAnEmptyInput)
{
    Print({"-sSYS"}, "", {}, [](const PrintRun &r) {
        EXPECT_EQ(r.Status, 0) << r.Out;
        ASSERT_EQ(r.Packets.size(), 3u);
        EXPECT_EQ(r.Packets[0].Fn, 0x8110);
        EXPECT_EQ(r.Packets[0].Data, Assign("STANDARD", "", "1"));
        EXPECT_EQ(r.Packets[1].Fn, 0x8100);
        EXPECT_EQ(r.Packets[2].Fn, 0x8101);
        for (const Packet &p : r.Packets) EXPECT_EQ(p.Ref, 1);
        ASSERT_EQ(r.Announces.size(), 1u);
        EXPECT_EQ(r.Announces[0].Str(offsetof(ipc_client_msg, System), 51), "SYS");
        EXPECT_EQ(r.Announces[0].Str(offsetof(ipc_client_msg, Userid), 51), "");
        EXPECT_EQ(r.Announces[0].Str(offsetof(ipc_client_msg, Account), 51), "SERVERS");
        EXPECT_EQ(r.Announces[0].Str(offsetof(ipc_client_msg, ServerName), 51), "PRINTER-SERVER");
        EXPECT_EQ(r.Out, "");   // no debug, no trace
    });
}

TEST(VysPrint, OptionsAndTheirValues)
{
    // A later option overrides an earlier one; words without "-" are ignored.
    Print({"-sX", "-sSYS", "-uusr,Pw1", "-aacc,Pw2", "-rPRT", "-qQ1", "ignored", "-oLAND", "-n3", "-qQ2"}, "",
          PrintOpts().With({"JX_TRACE=255"}), [](const PrintRun &r) {
              EXPECT_EQ(r.Status, 0) << r.Out;
              ASSERT_FALSE(r.Packets.empty());
              EXPECT_EQ(r.Packets[0].Data, Assign("Q2", "LAND", "3"));
              ASSERT_EQ(r.Announces.size(), 1u);
              EXPECT_EQ(r.Announces[0].Str(offsetof(ipc_client_msg, Userid), 51), "usr,Pw1");
              EXPECT_EQ(r.Announces[0].Str(offsetof(ipc_client_msg, ServerName), 51), "PRT");
              // Library tracing stays off although JX_TRACE asks for it; the
              // passwords are gone from the arguments.
              EXPECT_EQ(r.Out, "");
              // This shows that the arguments were really read, since the two absence checks after
              // it would also pass on an empty string. The announcement still carries name and
              // password whole.
              EXPECT_NE(r.Cmdline.find("-sSYS"), std::string::npos);
              EXPECT_EQ(r.Cmdline.find("Pw"), std::string::npos) << r.Cmdline;
              EXPECT_EQ(r.Cmdline.find("usr"), std::string::npos) << r.Cmdline;
          });
}

// A tab becomes a fixed number of blanks, not a move to the next tab stop: a, tab, b gives 8
// blanks, where a stop would give 7. -t0 keeps the tab and -t-1 drops it. -l0 keeps a bare
// newline, while -l7 adds one carriage return just as the default does.
TEST(VysPrint, Expansions)
{
    struct Case {
        std::vector<std::string> args;
        std::string in, printed;
    } cases[] = {
        {{}, "a\tb\nc\n", "a        b\r\nc\r\n"},
        {{"-l0"}, "a\nb\n", "a\nb\n"},
        {{"-l0", "-t0"}, "a\tb", "a\tb"},
        {{"-t-1"}, "a\tb", "ab"},
        {{"-t4"}, "\tab\tc", "    ab    c"},
        {{"-l7", "-t1"}, "\t\n", " \r\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-sSYS"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Print(args, c.in, {}, [&](const PrintRun &r) {
            EXPECT_EQ(r.Status, 0) << r.Out;
            EXPECT_EQ(Printed(r), c.printed) << c.in;
        });
    }
}

std::vector<size_t> DataSizes(const PrintRun &R)
{
    std::vector<size_t> sizes;
    for (const Packet &p : R.Packets)
        if (p.Fn == 0x8102) sizes.push_back(p.Data.size());
    return sizes;
}

TEST(VysPrint, DataPackets)
{
    // 50 lines of 40 bytes, each newline sent as CR LF: packets of 951 but the last.
    std::string lines, want;
    // Each line goes out as 41 bytes, 2050 in all: 951 + 951 + 148. Packets are filled without
    // regard to lines, the first ending 8 bytes into the 24th line. The changing letters would
    // betray packets out of order.
    for (int i = 0; i < 50; i++) {
        lines += std::string(39, static_cast<char>('a' + i % 26)) + "\n";
        want += std::string(39, static_cast<char>('a' + i % 26)) + "\r\n";
    }
    Print({"-sSYS"}, lines, {}, [&](const PrintRun &r) {
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_EQ(DataSizes(r), (std::vector<size_t>{951, 951, 148}));
        EXPECT_EQ(Printed(r), want);
        EXPECT_EQ(r.Packets.back().Fn, 0x8101);
    });
    // A tab expansion of 2000 blanks never makes a packet larger than 951.
    Print({"-sSYS", "-t2000", "-fIN"}, "", PrintOpts().Setup([] { std::ofstream("/tmp/IN") << "x\ty"; }),
          [](const PrintRun &r) {
              EXPECT_EQ(r.Status, 0) << r.Out;
              // One byte, 2000 blanks and one byte are 2002: 951 + 951 + 100, so a single
              // expansion is spread over packets. The relative -fIN is found because the client
              // runs in /tmp.
              EXPECT_EQ(DataSizes(r), (std::vector<size_t>{951, 951, 100}));
              EXPECT_EQ(Printed(r), "x" + std::string(2000, ' ') + "y");
          });
}

TEST(VysPrint, ExitStatusesBeforeTheSession)
{
    // The limit counts the assign data with its marks. 60 + 38 bytes, the default copies 1 and
    // three marks make 102 and are refused; 60 + 35 + 1 + 3 make 99 and pass after the table.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<void()> setup;
        int status;
    } cases[] = {
        {"no arguments", {}, [] {}, 1},
        {"an unknown option", {"-sSYS", "-x1"}, [] {}, 2},
        {"a dash alone", {"-sSYS", "-"}, [] {}, 2},
        {"assign data over 100 bytes", {"-sSYS", "-q" + std::string(60, 'q'), "-o" + std::string(38, 'o')}, [] {}, 2},
        {"no system", {"-uusr"}, [] {}, 4},
        {"an empty system", {"-s"}, [] {}, 4},
        {"no such file", {"-sSYS", "-f/tmp/none"}, [] {}, 5},
        {"a log that is a link", {"-sSYS", "-d1"}, [] { ASSERT_EQ(symlink("/tmp/elsewhere", LogPath), 0); }, 3},
        {"a log of another user", {"-sSYS", "-d1"}, [] {
             std::ofstream(LogPath) << "";
             ASSERT_EQ(chown(LogPath, 4321, 4321), 0);
         }, 3},
        {"a log that is a directory", {"-sSYS", "-d1"}, [] { ASSERT_EQ(mkdir(LogPath, 0700), 0); }, 3},
        {"a log that is a pipe, not waited on", {"-sSYS", "-d1"}, [] { ASSERT_EQ(mkfifo(LogPath, 0600), 0); }, 3},
    };
    // A plain open of a pipe for writing waits for a reader, so the last row would hang, not fail,
    // if vys_print opened its log that way.
    for (const Case &c : cases) {
        Print(c.args, "", PrintOpts().Setup(c.setup), [&](const PrintRun &r) {
            EXPECT_EQ(r.Status, c.status) << c.name << "\n" << r.Out;
            // Every status in the table is decided before hubd hears of the client, so a bad
            // option or log leaves no half-started session behind.
            EXPECT_TRUE(r.Announces.empty()) << c.name;   // nothing was opened
        });
    }
    // 97 bytes with the marks still fit.
    Print({"-sSYS", "-q" + std::string(60, 'q'), "-o" + std::string(35, 'o'), "-n1"}, "", {},
          [](const PrintRun &r) { EXPECT_EQ(r.Status, 0) << r.Out; });
}

// A full run with this input is four packets: assign, open, data, close. A smaller count proves
// that the client stops at the failing answer and sends nothing more.
TEST(VysPrint, ExitStatusesTheServerCauses)
{
    const Bytes refuse = PeerMsg(RFP_NOTSERVED, 1);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        Printer server;
        int status;
        size_t packets;   // packets the server saw
    } cases[] = {
        {"a refused close", {}, [&](size_t n, const Packet &p) {
             // The text has already been taken when the close is refused, and the run still ends
             // with 11: a job counts as printed only once its close is accepted.
             return p.Fn == 0x8101 ? PeerAnswer{.Msg = refuse, .Drop = false, .DelayMs = 0} : Accept(n, p);
         }, 11, 4},
        {"a refused assign", {}, [&](size_t, const Packet &) {
             return PeerAnswer{.Msg = refuse, .Drop = false, .DelayMs = 0};
         }, 11, 1},
        {"the host disconnects", {}, [&](size_t n, const Packet &p) {
             return p.Fn == 0x8100 ? PeerAnswer{.Msg = {}, .Drop = true, .DelayMs = 0} : Accept(n, p);
         }, 13, 2},
        {"no answer, no wait", {"-w0"}, [&](size_t, const Packet &) { return PeerAnswer{}; }, 10, 1},
        {"an answer that comes later", {"-w1"}, [&](size_t n, const Packet &p) {
             PeerAnswer a = Accept(n, p);
             a.DelayMs = 200;
             return a;
         }, 0, 4},
        {"an answer larger than the buffers", {}, [&](size_t n, const Packet &p) {
             // Only the answer to the open is oversized. All four packets and status 0 show that
             // the client gets past the excess and stays in step with the answers that follow.
             if (p.Fn != 0x8100) return Accept(n, p);
             return PeerAnswer{.Msg = PeerMsg(0, 1, std::string(250, 'q'), std::string(5000, 'd')), .Drop = false,
                               .DelayMs = 0};
         }, 0, 4},
        {"an answer that cannot be read", {}, [&](size_t n, const Packet &p) {
             if (p.Fn != 0x8100) return Accept(n, p);
             return PeerAnswer{.Msg = Bytes{0, 0, 1, 0, 0x80, 0, 0, 0}, .Drop = false, .DelayMs = 0};
         }, 14, 2},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-sSYS"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Print(args, "text\n", PrintOpts().Serve(c.server), [&](const PrintRun &r) {
            EXPECT_EQ(r.Status, c.status) << c.name << "\n" << r.Out;
            EXPECT_EQ(r.Packets.size(), c.packets) << c.name;
        });
    }
    // A connect that fails: nobody listens where hubd sends the client.
    Print({"-sSYS", "-d1"}, "", PrintOpts().NoListener(), [](const PrintRun &r) {
        EXPECT_EQ(r.Status, 6);
        EXPECT_TRUE(r.Packets.empty());
        EXPECT_NE(r.Log.find("Connecting\nFailed to connect to SYS : 11"), std::string::npos) << r.Log;
        EXPECT_NE(r.Log.find("\nReason : "), std::string::npos) << r.Log;
    });
}

// Opening the directory succeeds, so unlike a missing file, which gives 5 before hubd is told, the
// error comes after assign and open. A close here would end the job as if the input were complete.
TEST(VysPrint, ReadErrorIsNotTheEnd)
{
    // A directory given to -f opens, but cannot be read: no close packet.
    Print({"-sSYS", "-f/tmp"}, "", {}, [](const PrintRun &r) {
        EXPECT_EQ(r.Status, 5) << r.Out;
        ASSERT_EQ(r.Packets.size(), 2u);
        EXPECT_EQ(r.Packets[1].Fn, 0x8100);
    });
}

TEST(VysPrint, DebugLog)
{
    Print({"-sSYS", "-d1", "-uusr,Secret", "-aacc,Other", "-w2"}, "hello\n", {}, [](const PrintRun &r) {
        EXPECT_EQ(r.Status, 0) << r.Out;
        // The whole log is compared, so a new or reordered line breaks this test. User and account
        // appear without the part behind the comma, and hello with CR LF makes the 7 bytes.
        EXPECT_EQ(r.Log, "*****QUANDEL_PRINT*******\n"
                         "\nDebug level:\t1\n"
                         "System name:\tSYS\n"
                         "User name:\tusr\n"
                         "Account name:\tacc\n"
                         "Server name:\tPRINTER-SERVER\n"
                         "Queue name:\tSTANDARD\n"
                         "Options: \t\n"
                         "Copies:  \t1\n"
                         "Line Expand:\t1\n"
                         "Tab Expand:\t8\n"
                         "Waittime:\t2\n"
                         "File name:\t\n\n"
                         "Connecting\n"
                         "Sending : Assign form queue\n"
                         "Sending : Open print job\n"
                         "Sending Bytes : 7\n"
                         "Sending : Close print job\n"
                         "Disconnecting \n");
        EXPECT_EQ(r.LogMode, S_IFREG | 0600);
    });
    // A failure is logged with its code and text, and the log is appended to.
    Print({"-sSYS", "-d1"}, "",
          PrintOpts()
              .Serve([](size_t, const Packet &) {
                  return PeerAnswer{.Msg = PeerMsg(4097, 1), .Drop = false, .DelayMs = 0};
              })
              .Setup([] { std::ofstream(LogPath) << "earlier\n"; }),
          [](const PrintRun &r) {
              EXPECT_EQ(r.Status, 11);
              // Found at 0 means that the earlier line is still first and the new log follows it
              // at once, so the file was neither emptied nor overwritten.
              EXPECT_EQ(r.Log.find("earlier\n*****QUANDEL_PRINT*******\n"), 0u) << r.Log;
              EXPECT_NE(r.Log.find("Sending : Assign form queue\nNot OK response : 4097\n"), std::string::npos)
                  << r.Log;
          });
}
