// outprint's printer handlers against scripted printers on loopback TCP, in
// the sandbox: the Telnet stream and its job ends, the FF handshake, the ZDX
// session and its blocks, Y13 through a recording transport row, and the
// LPR handler against a line printer daemon of the test (spool files, the
// sequence file, refusals).
#include "op_state.h"

#include "op_peer.h"
#include "op_run.h"
#include "op_sandbox.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_route.h"

#include "../common/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/utsname.h>
#include <thread>

namespace {

using namespace op_test;

const std::string Spooler = OP_SPOOLER;

std::string B(std::initializer_list<int> Bytes)
{
    std::string s;
    for (int b : Bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string Route(const std::string &Name, int Port, const std::string &Info)
{
    // The printers listen on loopback with a port known only from the peer object, so the peer is
    // made before its row: Route("TN", 5000, "BEX TNET") names 5000/127.0.0.1.
    return Dest(Name, std::to_string(Port) + "/127.0.0.1", Info);
}

// ---- Telnet ------------------------------------------------------------------------------------

const std::string Opening = B({0xFF, 0xFD, 0x03, 0xFF, 0xFE, 0x01});
// A job runs through these in a fixed order: outprint sends Offer, the printer answers DoBin, the
// data follows, WontBin ends it, and three more bytes from the printer confirm the end. Opening
// goes out once per connection, Offer once per job.
const std::string Offer = B({0xFF, 0xFB, 0x00});
const std::string DoBin = B({0xFF, 0xFD, 0x00});
const std::string WontBin = B({0xFF, 0xFC, 0x00});

TEST(OpTelnet, OneJobWithDoubledIacAndAnyAnswer)
{
    InSandbox([] {
        // The answer to the offer follows another negotiation in the same block;
        // any three bytes answer the binary end.
        LoopPeer peer({ExpectB(Opening + Offer), SendB(B({0xFF, 0xFD, 0x03}) + DoBin), UntilB(WontBin), SendB("xyz"),
                       Rest()});
        WriteFile(VYS_ROUTE_PATH, Route("TN", peer.Port(), "BEX TNET"));
        Proc p;
        // -c 1B45 is a prolog in hex, the bytes 1B and 45 (escape, E), and -F 1 asks for one form
        // feed after the data. The literal is split because \xFFb would be read as a single hex
        // escape.
        RunOp(&p, {Prog, "-d", "TN", "-F", "1", "-c", "1B45"}, "a\xFF" "b");
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        peer.Join();
        EXPECT_TRUE(peer.Ok()) << peer.Why();
        // The prolog before the data, not through the map; the form feed before the end.
        EXPECT_EQ(peer.Received(), Opening + Offer + "\x1b" "Ea\xFF\xFF" "b\f" + WontBin);
    });
}

TEST(OpTelnet, TwoJobsThroughAPipe)
{
    InSandbox([] {
        LoopPeer peer({ExpectB(Opening + Offer), SendB(DoBin), UntilB(WontBin), SendB("ok1"), ExpectB(Offer),
                       SendB(DoBin), UntilB(WontBin), SendB("ok2"), Rest()});
        WriteFile(VYS_ROUTE_PATH, Route("TN", peer.Port(), "BEX TNET"));
        Proc p;
        RunOp(&p, {Spooler, "-o", "/tmp/rep", "-l", "text:one", "text:two", "--", Prog, "-d", "TN", "-S"}, "", {},
            In::Null);
        peer.Join();
        EXPECT_TRUE(peer.Ok()) << peer.Why() << p.err;
        // Opening is not repeated for the second job, which starts on the same connection with a
        // new offer right after the first job's three-byte answer.
        EXPECT_EQ(peer.Received(), Opening + Offer + "one" + WontBin + Offer + "two" + WontBin);
        const std::string rep = ReadFile("/tmp/rep");
        EXPECT_TRUE(std::regex_search(rep, std::regex("job 1 bytes 3\nanswer 1 ms \\d+\njob 2 bytes 3\nexit 0\n"))) << rep;
    });
}

TEST(OpTelnet, BlocksOfDoubledBytesAndAPeerThatCloses)
{
    InSandbox([] {
        LoopPeer peer({ExpectB(Opening + Offer), SendB(DoBin), UntilB(WontBin), SendB("abc"), Rest()});
        LoopPeer gone({ExpectB(Opening + Offer), CloseNow()});
        WriteFile(VYS_ROUTE_PATH, Route("TN", peer.Port(), "BEX TNET") + Route("GONE", gone.Port(), "BEX TNET"));
        Proc p;
        // 475 bytes 0xFF fill a block of 950; "A" first puts a doubled byte at 949.
        RunOp(&p, {Prog, "--11", "-d", "TN"}, std::string(475, '\xFF') + "A" + std::string(475, '\xFF'));
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        EXPECT_NE(p.err.find("main (1): 950 bytes sent to network\n"), std::string::npos) << p.err;
        // The second block holds A and 475 doubled bytes: 1 + 2 * 475 = 951. The last pair starts
        // at offset 949 and stays whole, so a block can run one byte past 950.
        EXPECT_NE(p.err.find("main (1): 951 bytes sent to network\n"), std::string::npos) << p.err;
        peer.Join();
        EXPECT_TRUE(peer.Ok()) << peer.Why();
        Proc q;
        RunOp(&q, {Prog, "-d", "GONE"}, "data");
        EXPECT_EQ(q.ExitCode(), 6) << q.err;   // no answer to the offer
    });
}

// ---- FF -----------------------------------------------------------------------------------------

TEST(OpFF, HandshakeAnswers)
{
    InSandbox([] {
        // outprint ends the job with 0xFF and waits until the printer sends 0xFF. Other bytes
        // before it, like AB, are passed over, and the answer may come in separate reads; a
        // connection closed in place of the answer gives exit code 11.
        struct Case {
            const char *Name;
            std::vector<Step> Steps;
            std::vector<std::string> Args;
            int Code;
            std::string Tail;   // what the printer got last
        } cases[] = {
            {"one block", {UntilB("\xFF"), SendB("AB\xFF"), Rest()}, {}, 0, "data\xFF"},
            {"two reads", {UntilB("\xFF"), SendB("A"), Silence(200), SendB("\xFF"), Rest()}, {}, 0, "data\xFF"},
            {"form feeds first", {UntilB("\xFF"), SendB("\xFF"), Rest()}, {"-F", "2"}, 0, "data\f\f\xFF"},
            {"closed while waiting", {UntilB("\xFF"), CloseNow()}, {}, 11, "data\xFF"},
        };
        for (const Case &c : cases) {
            LoopPeer peer(c.Steps);
            WriteFile(VYS_ROUTE_PATH, Route("FFP", peer.Port(), "BEX FF"));
            std::vector<std::string> argv{Prog, "-d", "FFP"};
            argv.insert(argv.end(), c.Args.begin(), c.Args.end());
            Proc p;
            RunOp(&p, argv, "data");
            peer.Join();
            EXPECT_EQ(p.ExitCode(), c.Code) << c.Name << p.err;
            EXPECT_TRUE(peer.Ok()) << c.Name << ": " << peer.Why();
            EXPECT_EQ(peer.Received(), c.Tail) << c.Name;
        }
        // A stale 0xFF that came during the job never completes the handshake:
        // the end of the input waits until the printer has sent it (the idle
        // time sends the data without it).
        LoopPeer peer({SendB("\xFF"), ExpectB("data"), UntilB("\xFF"), Silence(300), SendB("\xFF"), Rest()});
        WriteFile(VYS_ROUTE_PATH, Route("FFP", peer.Port(), "BEX FF"));
        Proc p;
        Spec s;
        s.argv = {Prog, "-d", "FFP", "-i", "1"};
        s.in = In::Pipe;
        ASSERT_TRUE(p.Start(s));
        p.Write("data");
        // Waits up to 2000 * 10 ms = 20 s until the printer has sent its stale 0xFF and received
        // the data. Ending the input earlier could let the job end overtake the stale byte, and
        // the case would prove nothing.
        for (int i = 0; i < 2000 && peer.StepsDone() < 2; ++i) usleep(10000);
        p.Finish();
        peer.Join();
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        EXPECT_TRUE(peer.Ok()) << peer.Why();
    });
}

// ---- ZDX --------------------------------------------------------------------------------------------

std::string Hdr(int Function, int DataLength)
{
    // Bytes 0 and 1 hold the function, bytes 4 to 7 the length of what follows, high byte first.
    // Hdr(0xC060, 56) is C0 60 00 00 00 00 00 38.
    return B({Function >> 8 & 0xFF, Function & 0xFF, 0, 0, DataLength >> 24 & 0xFF, DataLength >> 16 & 0xFF,
              DataLength >> 8 & 0xFF, DataLength & 0xFF});
}
const std::string Accept = Hdr(0, 14) + std::string(14, '\0');
// Differs from Accept only in the seventh data byte, 1 in place of 0, and that alone turns the
// session into a failure with exit code 6.
const std::string CharAccept = Hdr(0, 14) + std::string(6, '\0') + "\x01" + std::string(7, '\0');
// The length byte 0x0D counts what follows the 8 header bytes: 3 bytes, the 4 of PRT1 and 6 more
// make 13.
const std::string Level1Prt1 = B({0x80, 0x01, 0, 0, 0, 0, 0, 0x0D, 0x11, 0, 0, 'P', 'R', 'T', '1', 0xFE, 0xFE, 0xFE,
                                  0xFE, 0xFE, 0xFF});
const std::string Level0 = B({0x80, 0x01, 0, 0, 0, 0, 0, 0x08, 0x01, 0, 0, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE});
// Both are bare headers with length 0. outprint sends SyncReq after the last block and counts the
// job as done only when SyncConf comes back.
const std::string SyncReq = Hdr(0xC08E, 0), SyncConf = Hdr(0xC08F, 0);

TEST(OpZdx, SessionBlocksAndJobEnd)
{
    InSandbox([] {
        const std::string data = Pattern(500);
        // A block carries at most 222 data bytes, so 500 become 222 + 222 + 56, each with a header
        // of its own.
        const std::string blocks = Hdr(0xC060, 222) + data.substr(0, 222) + Hdr(0xC060, 222) + data.substr(222, 222) +
                                   Hdr(0xC060, 56) + data.substr(444);
        // Each case gives the printer's script, extra options, the exit code and the full byte
        // stream. Failures before any data give 6; a wrong answer to the sync request gives 11,
        // because by then the job has been sent.
        struct Case {
            const char *Name, *Info;
            std::vector<Step> Steps;
            std::vector<std::string> Args;
            int Code;
            std::string Got;
        } cases[] = {
            {"level 1", "BEX ZDX 1 PRT1", {ExpectB(Level1Prt1), SendB(Accept), UntilB(SyncReq), SendB(SyncConf), Rest()},
             {}, 0, Level1Prt1 + blocks + SyncReq},
            {"level 0", "BEX ZDX 0", {ExpectB(Level0), SendB(Accept), UntilB(SyncReq), SendB(SyncConf), Rest()}, {}, 0,
             Level0 + blocks + SyncReq},
            {"character-mode accept", "BEX ZDX 1 PRT1", {ExpectB(Level1Prt1), SendB(CharAccept), Rest()}, {}, 6,
             Level1Prt1},
            // A reply of another function: the same message again on the same connection.
            {"retry", "BEX ZDX 1 PRT1",
             {ExpectB(Level1Prt1), SendB(Hdr(0x10B2, 0)), ExpectB(Level1Prt1), SendB(Accept), UntilB(SyncReq),
              SendB(SyncConf), Rest()},
             {"-t", "1"}, 0, Level1Prt1 + Level1Prt1 + blocks + SyncReq},
            {"no retry left", "BEX ZDX 1 PRT1", {ExpectB(Level1Prt1), SendB(Hdr(0x10B2, 0)), Rest()}, {"-r", "0"}, 6,
             Level1Prt1},
            {"wrong sync answer", "BEX ZDX 1 PRT1",
             {ExpectB(Level1Prt1), SendB(Accept), UntilB(SyncReq), SendB(Hdr(0xC060, 2) + "no"), Rest()}, {}, 11,
             Level1Prt1 + blocks + SyncReq},
            {"accept split in pieces", "BEX ZDX 1 PRT1",
             {ExpectB(Level1Prt1), SendB(Accept.substr(0, 5)), SendB(Accept.substr(5)), UntilB(SyncReq),
              SendB(SyncConf.substr(0, 3)), SendB(SyncConf.substr(3)), Rest()},
             {}, 0, Level1Prt1 + blocks + SyncReq},
        };
        for (const Case &c : cases) {
            LoopPeer peer(c.Steps);
            WriteFile(VYS_ROUTE_PATH, Route("ZP", peer.Port(), c.Info));
            std::vector<std::string> argv{Prog, "-d", "ZP"};
            argv.insert(argv.end(), c.Args.begin(), c.Args.end());
            Proc p;
            RunOp(&p, argv, data);
            peer.Join();
            EXPECT_EQ(p.ExitCode(), c.Code) << c.Name << p.err;
            EXPECT_TRUE(peer.Ok()) << c.Name << ": " << peer.Why();
            EXPECT_EQ(peer.Received(), c.Got) << c.Name;
        }
    });
}

// ---- Y13 through a recording row ------------------------------------------------------------------

struct FakeRow {
    // The transport table holds plain function pointers, so the row has no object and keeps its
    // record in static members. RunY13 resets them, except Replies, which the test fills before
    // the run.
    static inline std::string Cud;
    static inline std::vector<std::string> Sent;
    static inline std::vector<std::pair<int, std::string>> Replies;   // played by Receive
    // -1 means that Disconnect has not been called; otherwise it is the flag the run passed, 1
    // when the peer is already gone.
    static inline int DiscPend = -1;
    static inline int SendResult = 0, DiscResult = 0;   // what Send and Disconnect answer

    static int Connect(uchar *, uchar *, uchar *, int *Fd, int *Tsdu, int *St, GETADDR, int CudLen, uchar *C)
    {
        // Keeps the call user data for comparison; a length of zero or less leaves it empty. The
        // descriptor 77 is a mere number, as none of the functions in this row uses it.
        Cud.assign(reinterpret_cast<char *>(C), CudLen > 0 ? static_cast<size_t>(CudLen) : 0);
        *Fd = 77;
        *Tsdu = 4096;
        *St = 0;
        return 0;
    }
    static int Disconnect(int, int, int Pend, disc_descriptor *, int)
    {
        DiscPend = Pend;
        return DiscResult;
    }
    static int Send(int, uchar *Buf, int Len, int, int, disc_descriptor *)
    {
        Sent.emplace_back(reinterpret_cast<char *>(Buf), static_cast<size_t>(Len));
        return SendResult;
    }
    static int Receive(int, uchar *Buf, int *Len, int *, disc_descriptor *)
    {
        // Replies are used up one per call, code and data together. Once the list is empty there
        // is no data to read, which is what a quiet connection looks like to the caller.
        if (Replies.empty()) return VYS_NODATA;
        auto r = Replies.front();
        Replies.erase(Replies.begin());
        *Len = static_cast<int>(r.second.size());
        memcpy(Buf, r.second.data(), r.second.size());
        return r.first;
    }
    static int WaitEvent(event_table *E, int N, int)
    {
        // All requested events are reported as arrived, so a wait ends at once whatever its time
        // limit; Receive then decides what there is to read.
        for (int i = 0; i < N; ++i) E[i].RcvEvents = E[i].ReqEvents;
        return N;
    }
};

// RecWait shares Receive, so waiting and non-waiting reads play from the same list. The null
// entries mean that a run through this row must stay within the functions that are filled in.
constinit const transport_funcs Y13Row = {
    .Connect = FakeRow::Connect, .Disconnect = FakeRow::Disconnect, .ListenInit = nullptr, .Listen = nullptr,
    .Accept = nullptr, .Open = nullptr, .Close = nullptr, .Send = FakeRow::Send, .Sendx = nullptr,
    .Receive = FakeRow::Receive, .RecWait = FakeRow::Receive, .WaitEvent = FakeRow::WaitEvent, .FdControl = nullptr,
    .IOControl = nullptr, .Sync = nullptr, .Supported = 0,
};

// One in-process run with the recording row in the socket slot; Send and
// Disconnect answer as given.
int RunY13(const std::vector<std::string> &Args, int SendResult = 0, int DiscResult = 0)
{
    FakeRow::Cud.clear();
    FakeRow::Sent.clear();
    FakeRow::DiscPend = -1;
    FakeRow::SendResult = FakeRow::DiscResult = 0;
    std::vector<std::string> a{"outprint"};
    a.insert(a.end(), Args.begin(), Args.end());
    std::vector<char *> v;
    // The pointers lead into the strings of a, which must therefore not change from here on. The
    // null pointer at the end completes an argv as main would get it.
    for (auto &s : a) v.push_back(s.data());
    v.push_back(nullptr);
    FakeRow::SendResult = SendResult;
    FakeRow::DiscResult = DiscResult;
    OutprintReset();
    if (OutprintOptions(static_cast<int>(a.size()), v.data()) != 0) return -1;
    return OutprintRun();
}

TEST(OpY13, CallUserDataPrefixesAndTheEndOfTheCall)
{
    InSandbox([] {
        // The row is replaced in this process only, which is why these tests call OutprintRun
        // directly instead of starting the program. Port 9 in the routes is not contacted.
        VysSetTpRow(VYS_SW_SOCKET, &Y13Row);
        WriteFile(VYS_ROUTE_PATH, Route("Y", 9, "BEX Y13 123") + Route("Y15", 9, "BEX Y13 123456789012345") +
                                      Route("Y16", 9, "BEX Y13 1234567890123456") + Route("YNONE", 9, "BEX Y13") +
                                      Route("YBAD", 9, "BEX Y13 12X"));
        WriteFile("/tmp/job", std::string(1000, 'j'));
        FakeRow::Replies = {{0, "noise"}, {VYS_EPEERGONE, ""}};   // data is dropped; then the printer clears
        EXPECT_EQ(RunY13({"-d", "Y", "-f", "/tmp/job", "-F", "1"}), 0);
        // The digits 123 are packed two to a byte and the odd half is zero: 12 30. With four bytes
        // before and one after, that makes 7.
        EXPECT_EQ(FakeRow::Cud, B({0x82, 0x03, 0x00, 0x03, 0x12, 0x30, 0x00}));
        // A block holds 950 bytes with its 3-byte prefix, so 1000 bytes of data go out as 947 and
        // 53. The form feed and the closing message are sends of their own.
        ASSERT_EQ(FakeRow::Sent.size(), 4u);
        EXPECT_EQ(FakeRow::Sent[0], B({0x82, 0x01, 0x00}) + std::string(947, 'j'));
        EXPECT_EQ(FakeRow::Sent[1], B({0x82, 0x01, 0x00}) + std::string(53, 'j'));
        EXPECT_EQ(FakeRow::Sent[2], B({0x82, 0x01, 0x00}) + "\f");
        EXPECT_EQ(FakeRow::Sent[3], B({0x82, 0x01, 0x40, 0x01}));
        EXPECT_EQ(FakeRow::DiscPend, 1);   // the printer has cleared the call

        // The sizes follow from 4 + packed digits + 1: 15 digits take 8 bytes and give 13, none
        // give 5. Sixteen digits or a letter among them end the run with code 3 before Connect, so
        // Cud stays empty.
        struct Case {
            const char *Dest;
            int Code;
            size_t CudLen;
        } cases[] = {{"Y15", 0, 13}, {"YNONE", 0, 5}, {"Y16", 3, 0}, {"YBAD", 3, 0}};
        for (const Case &c : cases) {
            // Receive uses its replies up, so each run needs the clearing printer again; without
            // it the run would find no data at the end of the call.
            FakeRow::Replies = {{VYS_EPEERGONE, ""}};
            EXPECT_EQ(RunY13({"-d", c.Dest, "-f", "/tmp/job"}), c.Code) << c.Dest;
            EXPECT_EQ(FakeRow::Cud.size(), c.CudLen) << c.Dest;
        }
        // A receive that fails otherwise ends the run in the pre-disconnect phase.
        FakeRow::Replies = {{VYS_ERECEIVE, ""}};
        EXPECT_EQ(RunY13({"-d", "Y", "-f", "/tmp/job"}), 11);
    });
}

TEST(OpPhases, ExitCodesOfTheRowsAnswers)
{
    InSandbox([] {
        VysSetTpRow(VYS_SW_SOCKET, &Y13Row);
        WriteFile(VYS_ROUTE_PATH, Route("GEN", 9, "BEX"));
        WriteFile("/tmp/job", "job");
        // Send and Disc are the answers the fake functions give, Code the exit code, DiscPend what
        // Disconnect must have been told. The same VYS_EPEERGONE gives 6 in the prolog and 9 in
        // the data: the phase picks the code.
        struct Case {
            const char *Name;
            std::vector<std::string> Args;
            int Send, Disc, Code, DiscPend;
        } cases[] = {
            {"disconnect timed out", {}, 0, VYS_ETIMEOUT, 15, 0},
            {"disconnect failed", {}, 0, VYS_ESNDDIS, 12, 0},
            // The peer gone during the prolog: the disconnect is told so.
            {"peer gone in the prolog", {"-c", "41"}, VYS_EPEERGONE, 0, 6, 1},
            {"peer gone in the data", {}, VYS_EPEERGONE, 0, 9, 1},
            {"send failed", {}, VYS_ESEND, 0, 9, 0},
        };
        for (const Case &c : cases) {
            std::vector<std::string> args{"-d", "GEN", "-f", "/tmp/job"};
            args.insert(args.end(), c.Args.begin(), c.Args.end());
            EXPECT_EQ(RunY13(args, c.Send, c.Disc), c.Code) << c.Name;
            EXPECT_EQ(FakeRow::DiscPend, c.DiscPend) << c.Name;
        }
    });
}

// ---- LPR against a daemon of the test --------------------------------------------------------------

// Speaks the server side of the receive-job exchange on 127.0.0.1:515.
class FakeLpd {
public:
    struct Job {
        std::string Queue;
        std::map<std::string, std::string> Files;   // name -> bytes
        std::vector<char> Types;                    // subcommand letters in order
        int Port = 0;                               // the caller's port
    };
    explicit FakeLpd(std::vector<std::string> Queues) : queues_(std::move(Queues))
    {
        int port = 515;
        lsn_ = vys_fixture::Listener(&port);
        // The thread starts in the constructor's body, when the listener is set and mu_ and jobs_,
        // which are declared after th_, have been built.
        th_ = std::thread([this] { Serve(); });
    }
    ~FakeLpd() { Stop(); }
    void Stop()
    {
        // The thread is joined before the socket is closed, so Serve does not accept on a closed
        // descriptor. A connection in progress is finished first, so its job is in Jobs after
        // Stop. A second call, as from the destructor, finds nothing left to do.
        stop_ = true;
        if (th_.joinable()) th_.join();
        if (lsn_ >= 0) close(lsn_);
        lsn_ = -1;
    }
    std::vector<Job> Jobs()
    {
        std::lock_guard<std::mutex> g(mu_);
        return jobs_;
    }
    // The jobs once N have come (a job counts when its connection has
    // ended, which may be after the client had its last answer); within Ms.
    std::vector<Job> WaitJobs(size_t N, int Ms = 10000)
    {
        for (int waited = 0; waited < Ms && Jobs().size() < N; waited += 10) usleep(10000);
        return Jobs();
    }
    int Connections() const { return conns_; }

private:
    static bool Line(int C, std::string *L)
    {
        L->clear();
        char b;
        // One byte at a time, since the bytes after the line feed may already belong to a file and
        // must stay in the socket. A closed connection or 5 seconds of silence gives false.
        while (vys_fixture::ReadFull(C, reinterpret_cast<uint8_t *>(&b), 1, 5000)) {
            if (b == '\n') return true;
            L->push_back(b);
        }
        return false;
    }
    void Serve()
    {
        while (!stop_) {
            // The 200 ms limit lets the loop look at stop_ while no client comes.
            int c = vys_fixture::AcceptOne(lsn_, 200);
            if (c < 0) continue;
            ++conns_;
            Job job;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            getpeername(c, reinterpret_cast<sockaddr *>(&peer), &len);
            job.Port = ntohs(peer.sin_port);
            std::string l;
            const char zero = 0, one = 1;
            // In the line printer protocol a first byte of 2 asks to receive a job, and the queue
            // name is the rest of the line.
            if (Line(c, &l) && l.size() > 1 && l[0] == 2) {
                job.Queue = l.substr(1);
                bool known = false;
                // An unknown queue is answered with 1, the byte outprint reports as "got 0x01",
                // and the connection closes without a job being recorded.
                for (auto &q : queues_) known = known || q == job.Queue;
                (void)!write(c, known ? &zero : &one, 1);
                while (known && Line(c, &l) && !l.empty()) {
                    const char type = l[0];
                    const size_t sp = l.find(' ');
                    // A subcommand is a type byte, the size in decimal, a blank and the file name.
                    // For a type byte followed by "6 dfA000host" the size is 6 and the name
                    // dfA000host.
                    const size_t size = std::stoul(l.substr(1, sp - 1));
                    (void)!write(c, &zero, 1);
                    std::string bytes(size + 1, '\0');
                    // The zero byte that ends a file is read along with it and then dropped. A
                    // file cut short is not stored, but the files before it still make a job.
                    if (!vys_fixture::ReadFull(c, reinterpret_cast<uint8_t *>(bytes.data()), size + 1)) break;
                    bytes.pop_back();
                    job.Files[l.substr(sp + 1)] = bytes;
                    job.Types.push_back(type);
                    (void)!write(c, &zero, 1);
                }
                if (known) {
                    std::lock_guard<std::mutex> g(mu_);
                    jobs_.push_back(job);
                }
            }
            close(c);
        }
    }
    std::vector<std::string> queues_;
    int lsn_ = -1;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::atomic<int> conns_{0};
    std::mutex mu_;
    std::vector<Job> jobs_;
};

std::string Node()
{
    utsname u{};
    uname(&u);
    return u.nodename;
}

// Spool files anywhere under Dir.
int SpoolFilesIn(const std::string &Dir)
{
    // Looks at Dir itself and does not go into subdirectories, so /tmp/spool needs a call of its
    // own. A directory that cannot be opened counts as 0.
    int n = 0;
    if (DIR *d = opendir(Dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "cfA", 3) == 0 || strncmp(e->d_name, "dfA", 3) == 0) ++n;
        closedir(d);
    }
    return n;
}

void LprSetUp(const std::string &Extra = "")
{
    WriteFile("/etc/hosts", "127.0.0.1 localhost lpdhost\n");
    // With JXROOT set to /tmp/jx the job sequence file lies in the bin directory below it, apart
    // from the spool files in /tmp.
    mkdir("/tmp/jx", 0755);
    mkdir("/tmp/jx/bin", 0755);
    mkdir("/tmp/spool", 0755);
    WriteFile(VYS_ROUTE_PATH, Dest("LP", "515/lpdhost", "BEX LPR lp") + Dest("LPB", "515/lpdhost", "BEX LPR lp b /tmp/spool") +
                                  Dest("NOQ", "515/lpdhost", "BEX LPR nosuch") + Dest("NOHOST", "515/nohost.invalid", "BEX LPR lp") + Extra);
}

const std::vector<std::string> JxEnv = {"JXROOT=/tmp/jx"};

TEST(OpLpr, OneJobItsControlFileAndTheSequence)
{
    InSandbox([] {
        LprSetUp();
        FakeLpd lpd({"lp"});
        mkdir("/tmp/a", 0755);
        mkdir("/tmp/a/b", 0755);
        WriteFile("/tmp/a/b/report.txt", "line\r\n\f");
        Proc p;
        // The line feed in the -u value would start a line Hevil in the control file; it is sent
        // as an underscore. The map 0C has no replacement bytes, so the form feed drops out of the
        // data.
        RunOp(&p, {Prog, "-d", "LP", "-f", "/tmp/a/b/report.txt", "-u", "bob\nHevil", "-m", "0C"}, "", JxEnv, In::Null);
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        Proc q;   // banner off, its own spool directory, and the next job number
        RunOp(&q, {Prog, "-d", "LPB", "-u", "amy"}, "second", JxEnv);
        EXPECT_EQ(q.ExitCode(), 0) << q.err;
        // Stop comes first: a job is recorded when its connection ends, which can be after
        // outprint has exited.
        lpd.Stop();
        const auto jobs = lpd.Jobs();
        ASSERT_EQ(jobs.size(), 2u);
        const std::string n = Node(), d0 = "dfA000" + n, d1 = "dfA001" + n;
        EXPECT_EQ(jobs[0].Queue, "lp");
        EXPECT_EQ(jobs[0].Types, (std::vector<char>{3, 2}));   // data first, then control
        EXPECT_EQ(jobs[0].Files.at(d0), "line\r\n");          // through the map
        // A newline in a value can never add a control line.
        EXPECT_EQ(jobs[0].Files.at("cfA000" + n),
                  "H" + n + "\nPbob_Hevil\nJreport.txt\nC" + n + "\nLbob_Hevil\nl" + d0 + "\nU" + d0 + "\nNreport.txt\n");
        EXPECT_LT(jobs[0].Port, 1024);
        EXPECT_EQ(jobs[1].Files.at(d1), "second");
        EXPECT_EQ(jobs[1].Files.at("cfA001" + n),
                  "H" + n + "\nPamy\nJstdin\nC" + n + "\nl" + d1 + "\nU" + d1 + "\nNstdin\n");
        // The file holds the next number to use: 000 and 001 are taken.
        EXPECT_EQ(ReadFile("/tmp/jx/bin/OUTPRINT_LPR_SEQNO"), "002\n");
        EXPECT_EQ(SpoolFilesIn("/tmp") + SpoolFilesIn("/tmp/spool"), 0);
    });
}

TEST(OpLpr, SequenceWrapsAndEmptyJobs)
{
    InSandbox([] {
        LprSetUp();
        FakeLpd lpd({"lp"});
        WriteFile("/tmp/jx/bin/OUTPRINT_LPR_SEQNO", "999\n");
        Proc p;
        RunOp(&p, {Prog, "-d", "LP"}, "x", JxEnv);
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        EXPECT_EQ(ReadFile("/tmp/jx/bin/OUTPRINT_LPR_SEQNO"), "000\n");
        Proc e;   // nothing spooled: nothing sent
        RunOp(&e, {Prog, "-d", "LP"}, "", JxEnv);
        EXPECT_EQ(e.ExitCode(), 0) << e.err;
        Proc f;   // one form feed is a job
        RunOp(&f, {Prog, "-d", "LP", "-F", "1"}, "", JxEnv);
        EXPECT_EQ(f.ExitCode(), 0) << f.err;
        lpd.Stop();
        const auto jobs = lpd.Jobs();
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_EQ(jobs[0].Files.count("dfA999" + Node()), 1u);
        // The empty run made no connection but took number 000, so this job is 001.
        EXPECT_EQ(jobs[1].Files.at("dfA001" + Node()), "\f");
        EXPECT_EQ(lpd.Connections(), 2);
        EXPECT_EQ(SpoolFilesIn("/tmp"), 0);
    });
}

TEST(OpLpr, RefusalsAndNoSpoolFileLeft)
{
    InSandbox([] {
        LprSetUp();
        FakeLpd lpd({"lp"});
        const std::string n = Node();
        {
            Proc p;   // a queue the daemon does not know: refused and retried as -r says
            RunOp(&p, {Prog, "-d", "NOQ", "-r", "1", "-t", "1", "-e"}, "x", JxEnv);
            EXPECT_EQ(p.ExitCode(), 12) << p.err;
            EXPECT_NE(p.err.find("LprPostDiscon: '\\0' not received, got 0x01"), std::string::npos) << p.err;
            EXPECT_NE(p.err.find("LprPostDiscon: Failed LPR exchange, exhausted 2 connect retries."), std::string::npos);
            EXPECT_EQ(lpd.Connections(), 2);
        }
        {
            Proc p;   // an unknown host is not retried
            RunOp(&p, {Prog, "-d", "NOHOST", "-r", "3", "-t", "1", "-e"}, "x", JxEnv);
            EXPECT_EQ(p.ExitCode(), 12) << p.err;
            EXPECT_NE(p.err.find("SockConnect: Unknown host: 'nohost.invalid'"), std::string::npos) << p.err;
            EXPECT_EQ(lpd.Connections(), 2);
        }
        {
            // An existing name is never opened: a link where the control file goes.
            WriteFile("/tmp/jx/bin/OUTPRINT_LPR_SEQNO", "040\n");
            ASSERT_EQ(symlink("/tmp/target", ("/tmp/cfA040" + n).c_str()), 0);
            Proc p;
            RunOp(&p, {Prog, "-d", "LP", "-e"}, "x", JxEnv);
            EXPECT_EQ(p.ExitCode(), 5) << p.err;
            // errno 17 is EEXIST on Linux: the spool file is created exclusively, and that fails
            // on a link even when its target does not exist.
            EXPECT_NE(p.err.find("TempConnect: Cannot open control file '/tmp/cfA040" + n + "', errno=17."),
                      std::string::npos)
                << p.err;
            struct stat st{};
            EXPECT_NE(stat("/tmp/target", &st), 0);
            EXPECT_EQ(lstat(("/tmp/cfA040" + n).c_str(), &st), 0);   // left as it was
            unlink(("/tmp/cfA040" + n).c_str());
            // The data file's name taken: the control file made for the job goes again.
            ASSERT_EQ(symlink("/tmp/target", ("/tmp/dfA041" + n).c_str()), 0);
            // The failed run before used up number 040, so this one takes 041.
            Proc q;
            RunOp(&q, {Prog, "-d", "LP"}, "x", JxEnv);
            EXPECT_EQ(q.ExitCode(), 5) << q.err;
            EXPECT_NE(lstat(("/tmp/cfA041" + n).c_str(), &st), 0);
            unlink(("/tmp/dfA041" + n).c_str());
        }
        {
            Proc p;   // the print file opened only once connected, and missing
            RunOp(&p, {Prog, "-d", "LP", "-a", "-f", "/tmp/none"}, "", JxEnv);
            EXPECT_EQ(p.ExitCode(), 7) << p.err;
        }
        EXPECT_EQ(SpoolFilesIn("/tmp"), 0);
        EXPECT_EQ(lpd.Jobs().size(), 0u);
    });
}

TEST(OpLpr, JobsThroughAPipe)
{
    InSandbox([] {
        LprSetUp();
        FakeLpd lpd({"lp"});
        std::string all;
        for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
        WriteFile("/tmp/all", all);
        {
            Proc p;   // two jobs, an empty job end between them, and the stream's end
            RunOp(&p, {Spooler, "-o", "/tmp/rep", "file:/tmp/all", "empty", "text:two", "--", Prog, "-d", "LP", "-S"}, "",
                JxEnv, In::Null);
            const std::string rep = ReadFile("/tmp/rep");
            EXPECT_TRUE(std::regex_search(rep, std::regex("^job 1 bytes 256\nanswer 1 ms \\d+\njob 2 bytes 0\nanswer 2 "
                                                          "ms \\d+\njob 3 bytes 3\nanswer 3 ms \\d+\nexit 0\n$")))
                << rep << p.err;
        }
        // The spooler may have ended before the daemon records the last job, and lpd must stay up
        // for the second half, so this waits instead of stopping it.
        const auto jobs = lpd.WaitJobs(2);
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_EQ(jobs[0].Files.at("dfA000" + Node()), all);
        // The empty job end sent nothing and took no number within the pipe, so the third job is
        // dfA001.
        EXPECT_EQ(jobs[1].Files.at("dfA001" + Node()), "two");
        EXPECT_EQ(ReadFile("/tmp/jx/bin/OUTPRINT_LPR_SEQNO"), "003\n");   // the last spool files were made, then removed
        {
            Proc p;   // a job end that fails inside the pipe
            RunOp(&p, {Spooler, "-o", "/tmp/rep", "text:one", "text:two", "--", Prog, "-d", "NOQ", "-S", "-r", "0"}, "",
                JxEnv, In::Null);
            const std::string rep = ReadFile("/tmp/rep");
            // A job refused by the daemon ends a piped run with 8, where a run on its own gives
            // 12, and the second job is not begun.
            EXPECT_TRUE(std::regex_search(rep, std::regex("job 1 bytes 3\nno answer 1\nexit 8\n"))) << rep << p.err;
        }
        EXPECT_EQ(SpoolFilesIn("/tmp"), 0);
    });
}

} // namespace
