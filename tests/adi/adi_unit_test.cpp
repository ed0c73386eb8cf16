// The ADI gateways' transfer over real descriptors, in sandboxed children:
// a session on one end of a stream pair, the Kvl host on a stream pair or on
// the framed loopback TLI device (/dev/vys of the child's own); the connect
// of adi_to_kvl against a route file; and the debug switch of both
// programs, run as they are built.
#include "adi_xfer.h"

#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_dbg.h"
#include "vys_route.h"
#include "vys_server.h"
#include "vys_tlayer.h"

#include "../common/loopback.h"
#include "../common/sandbox_gtest.h"
#include "../common/wire_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

using vys_fixture::Bytes;

void InSandbox(const std::function<void()> &Body, bool Net = false)
{
    vys_sandbox::RunTest(vys_sandbox::Layout{.flags = CLONE_NEWIPC | (Net ? CLONE_NEWNET : 0), .tmp = true,
                                            .etcTmpfs = false, .etcOverlay = true, .usrOverlay = true,
                                            .devVys = true},
                         [&] {
                             mkdir("/usr/adm", 0755);
                             mkdir("/usr/adm/VYS", 0775);
                             for (const char *v : {"JX_TRACE", "KVLHOST", "KVLUID", "ADI_SYSTEM", "ADI_USERID",
                                                   "ADI_ACCOUNT", "ADI_SERVER", "QUANACC"})
                                 unsetenv(v);
                             Body();
                         },
                         60, true);
}

std::string Pattern(size_t N, char Seed)
{
    std::string s(N, 0);
    for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>(Seed + i % 29);
    return s;
}

Bytes B(const std::string &S) { return Bytes(S.begin(), S.end()); }
std::string S(const Bytes &B) { return std::string(B.begin(), B.end()); }

// A session of the system on one end of a stream pair, held as the gateways
// hold theirs; the test speaks for the other end.
struct Session {
    VYS_SREF Ref = 0;
    int Peer = -1;

    Session()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        vys_endpoint ep = {.FileDesc = sv[0], .TsduSize = 4096, .ServiceType = T_COTS_ORD, .ResourceNumber = -1,
                           .SwType = VYS_SW_SOCKET, .HwType = VYS_HW_TCP};
        const char *failed = nullptr;
        if (VysAdoptEndpoint(&ep, &Ref, &failed) != VYS_OK) return;
        Peer = sv[1];
    }
    int Fd() const { return ConTable[Ref].FileDesc; }
    // One session message from the peer's side.
    bool Send(unsigned Function, const std::string &Qual, const std::string &Data) const
    {
        return vys_fixture::WriteFull(Peer, B(vys_fixture::Header(Function, 7, static_cast<unsigned>(Qual.size()),
                                                                  static_cast<unsigned>(Data.size())) +
                                              Qual + Data));
    }
    // One message as the peer receives it, whole.
    std::string Receive() const
    {
        Bytes m;
        return vys_fixture::ReadMessage(Peer, &m) ? S(m) : "(none)";
    }
};

// A Kvl host on a stream pair: the gateway's end is Ours (socket row).
struct StreamKvl {
    int Ours = -1, Theirs = -1;
    StreamKvl()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) Ours = sv[0], Theirs = sv[1];
    }
    std::string Read(size_t N) const
    {
        Bytes b(N);
        return vys_fixture::ReadFull(Theirs, b.data(), N) ? S(b) : "(short)";
    }
};

// A Kvl host on the framed loopback device: the gateway's end is the
// accepted endpoint Ours (TLI row), the host is the caller Theirs.
struct FramedKvl {
    int Ours = -1, Theirs = -1;
    std::string Error;

    FramedKvl()
    {
        const char *dev = "/dev/vys/tp4-lb0";
        char at[] = "\x0a\x0b\x0c";
        int lsn = t_open(dev, O_RDWR | O_CLOEXEC, nullptr);
        struct t_bind req{};
        req.addr = {3, 3, at};
        req.qlen = 1;
        if (lsn < 0 || t_bind(lsn, &req, nullptr) != 0) { Fail("listener"); return; }
        Theirs = t_open(dev, O_RDWR | O_NONBLOCK | O_CLOEXEC, nullptr);
        t_call call{};
        call.addr = {3, 3, at};
        if (Theirs < 0 || t_bind(Theirs, nullptr, nullptr) != 0) { Fail("caller"); return; }
        if (t_connect(Theirs, &call, nullptr) == 0 || t_errno != TNODATA) { Fail("t_connect"); return; }
        char addr[80];
        t_call ind{};
        ind.addr = {sizeof addr, 0, addr};
        Ours = t_open(dev, O_RDWR | O_CLOEXEC, nullptr);
        if (t_listen(lsn, &ind) != 0 || Ours < 0 || t_accept(lsn, Ours, &ind) != 0) { Fail("accept"); return; }
        int fl = fcntl(Theirs, F_GETFL);
        if (fcntl(Theirs, F_SETFL, fl & ~O_NONBLOCK) != 0 || t_rcvconnect(Theirs, nullptr) != 0)
            { Fail("t_rcvconnect"); return; }
        (void)t_close(lsn);
    }
    void Fail(const char *Step) { Error = std::string(Step) + ": t_errno " + std::to_string(t_errno); }
    bool Send(const std::string &Bytes, int Flags) const
    {
        std::string b = Bytes;
        return t_snd(Theirs, b.data(), static_cast<unsigned>(b.size()), Flags) == static_cast<int>(b.size());
    }
    // The pieces of the next unit as they come: "length" and "+" for "more".
    std::string Pieces(std::string *Unit) const
    {
        std::string shape;
        static char buf[65536];
        for (;;) {
            int flags = 0;
            int n = t_rcv(Theirs, buf, 4096, &flags);
            if (n < 0) return shape + "(t_errno " + std::to_string(t_errno) + ")";
            Unit->append(buf, static_cast<size_t>(n));
            shape += std::to_string(n) + ((flags & T_MORE) ? "+ " : "");
            if ((flags & T_MORE) == 0) return shape;
        }
    }
};

// ---- One message each way ------------------------------------------------------------

TEST(AdiMessages, ASessionMessageReachesTheKvlHostAsItsDataWhateverItsLength)
{
    InSandbox([] {
        Session s;
        StreamKvl k;
        ASSERT_GE(s.Peer, 0);
        ASSERT_GE(k.Ours, 0);
        struct row {
            const char *what;
            unsigned function;
            std::string qual, data;
        };
        const row rows[] = {
            {"data alone", 0, "", "hello"},
            {"the qualifier is dropped", 0, "QQQ", "to-kvl"},
            {"a whole qualifier is dropped", 0x8011, std::string(255, 'q'), "x"},
            {"longer than the buffer: delivered whole", 0, "", Pattern(10000, 'a')},
            {"shorter again: the buffer stays", 3, "q", "bye"},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            ASSERT_TRUE(s.Send(r.function, r.qual, r.data));
            EXPECT_EQ(MsgForKvl(s.Ref, k.Ours, VYS_SW_SOCKET, 4096), VYS_OK);
            EXPECT_EQ(k.Read(r.data.size()), r.data);
        }
        // The buffer grew to the long message's length exactly, and never shrank.
        EXPECT_EQ(SizeOfData, 10000);
        // A qualifier without data sends nothing: the next bytes are the next message's.
        ASSERT_TRUE(s.Send(0, "only", ""));
        ASSERT_TRUE(s.Send(0, "", "next"));
        EXPECT_EQ(MsgForKvl(s.Ref, k.Ours, VYS_SW_SOCKET, 4096), VYS_OK);
        EXPECT_EQ(MsgForKvl(s.Ref, k.Ours, VYS_SW_SOCKET, 4096), VYS_OK);
        EXPECT_EQ(k.Read(4), "next");
        // The session's end is the result.
        close(s.Peer);
        EXPECT_EQ(MsgForKvl(s.Ref, k.Ours, VYS_SW_SOCKET, 4096), VYS_EPEERGONE);
    });
}

TEST(AdiMessages, OverAStreamWhatHasArrivedIsOneMessageOfFunctionZero)
{
    InSandbox([] {
        Session s;
        StreamKvl k;
        ASSERT_GE(s.Peer, 0);
        // A buffer of one byte, as after a one-byte session message.
        ASSERT_EQ(AllocSpace(1), VYS_OK);
        ASSERT_TRUE(vys_fixture::WriteFull(k.Theirs, B("hello")));
        EXPECT_EQ(MsgFromKvl(s.Ref, k.Ours, VYS_SW_SOCKET), VYS_OK);
        EXPECT_EQ(vys_fixture::HexOf(s.Receive()), vys_fixture::HexOf(vys_fixture::Header(0, 0, 0, 5) + "hello"));
        // The Kvl host's end.
        close(k.Theirs);
        EXPECT_EQ(MsgFromKvl(s.Ref, k.Ours, VYS_SW_SOCKET), VYS_EPEERGONE);
    });
}

TEST(AdiMessages, OnAFramedDeviceAUnitInPiecesIsOneMessage)
{
    InSandbox([] {
        Session s;
        FramedKvl k;
        ASSERT_GE(s.Peer, 0);
        ASSERT_TRUE(k.Error.empty()) << k.Error;
        const std::string big = Pattern(10000, 'A');
        struct row {
            const char *what;
            std::vector<std::string> pieces;   // all but the last go with "more"
            std::string unit;
        };
        const row rows[] = {
            {"10000 bytes in TSDU pieces", {big.substr(0, 4096), big.substr(4096, 4096), big.substr(8192)}, big},
            {"a unit of one piece", {"abc"}, "abc"},
            {"a unit of one piece longer than the buffer", {Pattern(20000, 'x')}, Pattern(20000, 'x')},
            {"small pieces", {"a", "b", "", "c"}, "abc"},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            for (size_t i = 0; i < r.pieces.size(); ++i)
                ASSERT_TRUE(k.Send(r.pieces[i], i + 1 < r.pieces.size() ? T_MORE : 0));
            EXPECT_EQ(MsgFromKvl(s.Ref, k.Ours, VYS_SW_TLI), VYS_OK);
            const std::string m = s.Receive();
            EXPECT_EQ(vys_fixture::HexOf(m.substr(0, 8)),
                      vys_fixture::HexOf(vys_fixture::Header(0, 0, 0, static_cast<unsigned>(r.unit.size()))));
            EXPECT_TRUE(m.size() > 8 && m.substr(8) == r.unit) << m.size() << " bytes";
        }
        // The other way a long message leaves in TSDU pieces joined by "more".
        ASSERT_TRUE(s.Send(0, "Q", big));
        EXPECT_EQ(MsgForKvl(s.Ref, k.Ours, VYS_SW_TLI, 4096), VYS_OK);
        std::string unit;
        EXPECT_EQ(k.Pieces(&unit), "4096+ 4096+ 1808");
        EXPECT_TRUE(unit == big);
        // The Kvl host's disconnect.
        ASSERT_EQ(t_snddis(k.Theirs, nullptr), 0);
        EXPECT_EQ(MsgFromKvl(s.Ref, k.Ours, VYS_SW_TLI), VYS_EPEERGONE);
    });
}

// ---- The transfer loop -------------------------------------------------------------------

// DataXfer in a child of its own on the session and the Kvl end Ours (row
// Sw); the test keeps only the peers' ends (Theirs: the Kvl host's).
pid_t TransferInChild(const Session &S, int Ours, int Theirs, int Sw, int Service)
{
    pid_t pid = fork();
    if (pid == 0) {
        close(S.Peer);
        close(Theirs);
        DataXfer(S.Ref, S.Fd(), Ours, Sw, Service, 4096);
        _exit(0);
    }
    close(Ours);
    close(S.Fd());
    return pid;
}

// The transfer's child has ended by itself, well.
void ExpectEnded(pid_t Pid)
{
    int st = -1;
    EXPECT_TRUE(vys_sandbox::WaitEnded(&Pid, &st, 10000));
    if (Pid > 0) kill(Pid, SIGKILL);
    else EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// DataXfer in a child of its own over a session and a Kvl stream; the test
// plays both peers.
TEST(AdiTransfer, BothWaysUntilEitherSideEnds)
{
    for (bool kvlEnds : {true, false}) {
        SCOPED_TRACE(kvlEnds ? "the Kvl host closes" : "the session's peer closes");
        InSandbox([kvlEnds] {
            Session s;
            StreamKvl k;
            ASSERT_GE(s.Peer, 0);
            pid_t pid = TransferInChild(s, k.Ours, k.Theirs, VYS_SW_SOCKET, T_COTS_ORD);
            ASSERT_TRUE(s.Send(0, "qual", "ping"));
            EXPECT_EQ(k.Read(4), "ping");
            ASSERT_TRUE(vys_fixture::WriteFull(k.Theirs, B("pong")));
            EXPECT_EQ(vys_fixture::HexOf(s.Receive()), vys_fixture::HexOf(vys_fixture::Header(0, 0, 0, 4) + "pong"));
            ASSERT_TRUE(s.Send(0, "", "again"));
            EXPECT_EQ(k.Read(5), "again");
            // One side ends; the other sees its end too, and the loop returns.
            close(kvlEnds ? k.Theirs : s.Peer);
            char c;
            pollfd p{kvlEnds ? s.Peer : k.Theirs, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 10000), 1);
            EXPECT_LE(read(p.fd, &c, 1), 0);
            ExpectEnded(pid);
        });
    }
}

// A Kvl host on the framed device that disconnects right after its last
// units: the gateway's poll sees the hang-up with the units unread, and
// they still reach the session before its end.
TEST(AdiTransfer, UnitsSentBeforeADisconnectReachTheSession)
{
    InSandbox([] {
        Session s;
        FramedKvl k;
        ASSERT_GE(s.Peer, 0);
        ASSERT_TRUE(k.Error.empty()) << k.Error;
        pid_t pid = TransferInChild(s, k.Ours, k.Theirs, VYS_SW_TLI, T_COTS);
        const std::string big = Pattern(10000, 'u');
        ASSERT_TRUE(k.Send("first", 0));
        ASSERT_TRUE(k.Send(big.substr(0, 4096), T_MORE));
        ASSERT_TRUE(k.Send(big.substr(4096), 0));
        ASSERT_TRUE(k.Send("last", 0));
        ASSERT_EQ(t_snddis(k.Theirs, nullptr), 0);
        EXPECT_EQ(s.Receive().substr(8), "first");
        EXPECT_TRUE(s.Receive().substr(8) == big);
        EXPECT_EQ(s.Receive().substr(8), "last");
        EXPECT_EQ(s.Receive(), "(none)");
        ExpectEnded(pid);
    });
}

// ---- adi_to_kvl's connect -----------------------------------------------------------------

TEST(AdiOnward, OnlyABexRouteIsConnected)
{
    InSandbox(
        [] {
            ASSERT_TRUE(vys_sandbox::LoopbackUp());
            int port = 0;
            int lsn = vys_fixture::Listener(&port);
            ASSERT_GE(lsn, 0);
            auto dest = [](const std::string &Name, const std::string &Addr, const std::string &Info) {
                return Name + ":D:\n\t:tcp:1 1:\n\t:" + Addr + ":\n\t:" + Info + ":\n";
            };
            const std::string at = std::to_string(port) + "/127.0.0.1";
            std::ofstream("/etc/ROUTE-FILE") << "ME:S:\n" + dest("KVLH", at, "BEX") + dest("PLAIN", at, "") +
                                                    dest("BADCUD", at, "BEX 0g");
            struct row {
                const char *system;
                int rc;
            };
            for (const row &r : {row{"PLAIN", VYS_ETOOLONG}, row{"NOSUCH", VYS_ENOTFOUND}, row{"BADCUD", VYS_EBADVALUE},
                                 row{"KVLH", VYS_OK}}) {
                SCOPED_TRACE(r.system);
                int fd = -2, sw = -1, service = -1, tidu = -1;
                EXPECT_EQ(AdiOnwardConnect(r.system, &fd, &sw, &service, &tidu), r.rc);
                if (r.rc != VYS_OK) {
                    EXPECT_EQ(fd, -1);
                    continue;
                }
                EXPECT_EQ(sw, VYS_SW_SOCKET);
                int peer = vys_fixture::AcceptOne(lsn);
                EXPECT_GE(peer, 0);
                EXPECT_EQ(send(fd, "k", 1, MSG_NOSIGNAL), 1);
                uint8_t c = 0;
                EXPECT_TRUE(vys_fixture::ReadFull(peer, &c, 1));
                EXPECT_EQ(c, 'k');
                close(peer);
                close(fd);
            }
        },
        true);
}

// ---- The debug switch ---------------------------------------------------------------------

struct Ran {
    int status = -1;
    std::vector<std::string> lines;   // "function (c): text", without file and line
    std::string err;
};

// Runs Argv with Env added; Fd3 (if not -1) becomes descriptor 3.
Ran RunProgram(const std::vector<std::string> &Argv, const std::vector<std::string> &Env, int Fd3 = -1)
{
    int p[2];
    Ran r;
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        if (Fd3 >= 0) dup2(Fd3, 3);
        for (const std::string &e : Env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        for (const std::string &a : Argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    static const std::regex lead(R"(^[a-z_]+ \(\d+\): (.*)$)");
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, lead)) r.lines.push_back(m[1]);
    }
    return r;
}

std::string Joined(const std::vector<std::string> &Lines)
{
    std::string s;
    for (const std::string &l : Lines) s += l + "\n";
    return s;
}

TEST(AdiDebugSwitch, FirstArgumentsAndTheTraceLinesTheyGive)
{
    InSandbox([] {
        // KVLH is a destination of the system's own: no Kvl host to connect.
        std::ofstream("/etc/ROUTE-FILE") << "ME:S:\nKVLH:D:\n\t:tcp:1 1:\n\t:7/127.0.0.1:\n\t::\n";
        const std::vector<std::string> args = {"-T", "S", "-c", "KVLH", "-d", "ADIDB"};
        const std::string enterMain = "main (1): Procedure entered.";
        const std::string exitMain = "main (1): Procedure returned:RetCode = 1.";
        const std::string enterArgs = "AdiGetArgs (1): Procedure entered.";
        const std::string exitArgs = "AdiGetArgs (1): Procedure returned.";
        const std::vector<std::string> details = {"AdiGetArgs (1): Dest = KVLH", "AdiGetArgs (1): DBase = ADIDB",
                                                  "AdiGetArgs (1): Type = S"};
        const std::string noRoute = "AdiOnwardConnect (0): No BEX route to KVLH, RetCode = 11074";
        const std::string setup = "main (1): Set-up failed, RetCode = 11074 TliReason = -1";
        const std::string refused = "Refuse (1): VysAcceptRejected failed, RetCode = 11030";
        const std::vector<std::string> onward = {"AdiOnwardConnect (0): Procedure entered.", noRoute,
                                                 "AdiOnwardConnect (0): Procedure returned:RetCode = 11074."};
        auto cat = [](std::initializer_list<std::vector<std::string>> Parts) {
            std::vector<std::string> all;
            for (const auto &p : Parts) all.insert(all.end(), p.begin(), p.end());
            return all;
        };
        struct row {
            std::vector<std::string> first;   // the switch, if any
            std::vector<std::string> lines;
        };
        const row rows[] = {
            {{}, {}},
            // Two dashes alone: every function's error lines.
            {{"--"}, {noRoute, setup, refused}},
            // A counter once: its functions' error lines.
            {{"--1"}, {setup, refused}},
            // Twice: their entry and exit lines too; three times: the details.
            {{"--11"}, {enterMain, enterArgs, exitArgs, setup, refused, exitMain}},
            {{"--1x1"}, {enterMain, enterArgs, exitArgs, setup, refused, exitMain}},
            {{"--111"}, cat({{enterMain, enterArgs}, details, {exitArgs, setup, refused, exitMain}})},
            // Each further dash raises every function: errors, then entry and exit everywhere.
            {{"---"}, {noRoute, setup, refused}},
            {{"----"}, cat({{enterMain, enterArgs, exitArgs}, onward, {setup, refused, exitMain}})},
            // Another counter's letter: nothing of these functions.
            {{"--bbb"}, {}},
        };
        for (const row &r : rows) {
            std::vector<std::string> argv = {ADI_TO_KVL};
            argv.insert(argv.end(), r.first.begin(), r.first.end());
            argv.insert(argv.end(), args.begin(), args.end());
            SCOPED_TRACE(r.first.empty() ? "no switch" : r.first[0]);
            Ran ran = RunProgram(argv, {});
            EXPECT_EQ(ran.status, 1);
            EXPECT_EQ(Joined(ran.lines), Joined(r.lines)) << ran.err;
        }
        // Not a client/server session: refused before any connect.
        Ran t = RunProgram({ADI_TO_KVL, "--11", "-c", "KVLH", "-d", "ADIDB"}, {});
        EXPECT_EQ(Joined(t.lines), Joined({enterMain, enterArgs, exitArgs, refused, exitMain})) << t.err;

        // adi_from_kvl: the endpoint on descriptor 3; every refusal releases it.
        struct from_row {
            const char *what;
            std::vector<std::string> env;
            std::string error;
        };
        const from_row from[] = {
            {"a caller hubd did not name", {"KVLUID=1"}, "main (1): The caller is no Kvl host of the route file"},
            {"no KVLUID", {"KVLHOST=KVLH"}, "main (1): Main,KVLUID not set or not a user other than root"},
            {"KVLUID root", {"KVLHOST=KVLH", "KVLUID=0"},
             "main (1): Main,KVLUID not set or not a user other than root"},
            {"KVLUID no user", {"KVLHOST=KVLH", "KVLUID=54321"}, "main (1): Main,KVLUID names no user"},
        };
        for (const from_row &r : from) {
            SCOPED_TRACE(r.what);
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            Ran f = RunProgram({ADI_FROM_KVL, "--11", "3", "4096", "2", "5", "1", "1", "1234", "0"}, r.env, sv[0]);
            close(sv[0]);
            EXPECT_EQ(f.status, 1);
            EXPECT_EQ(Joined(f.lines), Joined({"main (1): Procedure entered.", r.error,
                                               "main (1): Procedure returned:RetCode = 1."}))
                << f.err;
            // The Kvl host's connection is released.
            char c;
            pollfd p{sv[1], POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 10000), 1);
            EXPECT_LE(read(sv[1], &c, 1), 0);
            close(sv[1]);
        }
    });
}

} // namespace
