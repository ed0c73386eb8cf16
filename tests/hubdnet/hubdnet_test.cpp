// hubd's listening endpoints, incoming channels and session-connect
// processing, end to end: a real hubd in a test host, callers written with
// scraw (raw TCP), answers and hubd's event log read back.
#include "../common/wire_bytes.h"
#include "kit.h"

#include <chrono>
#include <sstream>

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_ipc.h"
#include "vys_session.h"
#include "vys_utils.h"

namespace kit {
namespace {

// Two listening entries, a destination, a local database, a destination with
// a long name (for the long users-file line) and this system's name.
const std::string kLongSys = "LONGSYSTEMNAME-ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123";   // 46 characters
std::string NetRoute(int Port2 = 7202, bool Third = false)
{
    std::string r = "HUBSYS:S:\n"
                    "LSTN:*:\n\t:tcp:1 1:\n\t:7201/127.0.0.1:\n\t::\n"
                    "LSTN2:*:\n\t:tcp:1 1:\n\t:" +
                    std::to_string(Port2) + "/127.0.0.1:\n\t::\n";
    if (Third) r += "LSTN3:*:\n\t:tcp:1 1:\n\t:7205/127.0.0.1:\n\t::\n";
    // Connections of these go straight to the programs that serve them.
    r += "KVLIN:*:\n\t:tcp:1 1:\n\t:7206/127.0.0.1:\n\t:RSA:\n"
         "BEXIN:*:\n\t:tcp:1 1:\n\t:7207/127.0.0.1:\n\t:BEXBM:\n";
    r += "FAR:D:\n\t:tcp:1 1:\n\t:7301/127.0.0.2:\n\t::\n"
         "OTHER:D:\n\t:tcp:1 1:\n\t:7302/127.0.0.2:\n\t::\n" +
         kLongSys + ":D:\n\t:tcp:1 1:\n\t:7303/127.0.0.2:\n\t::\n"
                    "DB1:L:\n\t:/db/one:\n\t:/quan:\n\t:-:\n"
         "SELF:D:\n\t:tcp:1 1:\n\t:7201/127.0.0.1:\n\t::\n";
    return r;
}

// ---- Session-connect messages, written by hand -------------------------------------

using vys_fixture::Header;

std::string Msg(const std::string &Data) { return Header(0x8001, 0, 0, static_cast<unsigned>(Data.size())) + Data; }

std::string Lead(int Byte0, int Flags, int Timeout)
{
    return std::string{static_cast<char>(Byte0), static_cast<char>(Flags), static_cast<char>(Timeout)};
}

// Level 1: System Userid Lineid Account Server ClientId, each ended by FE, the last by FF.
std::string L1(int Class, const std::string &Sys, const std::string &User, const std::string &Lineid,
               const std::string &Acc, const std::string &Server, const std::string &Client, int Rev = 1)
{
    return Msg(Lead(Rev << 4 | Class, 0, 0) + Sys + "\xFE" + User + "\xFE" + Lineid + "\xFE" + Acc + "\xFE" + Server +
               "\xFE" + Client + "\xFF");
}

// Level 0: System Account Server ClientId Lineid, each ended by FE.
std::string L0(int Class, const std::string &Sys, const std::string &Acc, const std::string &Server,
               const std::string &Client, const std::string &Lineid)
{
    return Msg(Lead(Class, 0, 0) + Sys + "\xFE" + Acc + "\xFE" + Server + "\xFE" + Client + "\xFE" + Lineid + "\xFE");
}

// One caller: its writes (with pauses between them) and what it read.
using Answer = ScAnswer;

Answer Call(const Host &H, const std::vector<std::string> &Writes, int Port = 7201, int PauseMs = 150,
            int ReadMs = 5000)
{
    std::vector<std::string> steps;
    for (size_t i = 0; i < Writes.size(); ++i) {
        if (i > 0) steps.push_back(ScPause(PauseMs));
        steps.push_back(ScWrite(Writes[i]));
    }
    return ScCall(H, Port, steps, ReadMs);
}

// The in-band refusal: function = the diagnostic, nothing else.
const std::string kRefused11013 = "1086000000000000";
const std::string kRefused11015 = "1084000000000000";
const std::string kRefused11020 = "1081000000000000";
const std::string kRefused11051 = "1088000000000000";   // also 11063
const std::string kRefused11066 = "1093000000000000";
const std::string kRefused11068 = "1002000000000000";   // the caller's 11037: it retries at level 0
// The relay's own refusal: its onward connect found no one at FAR (11099).
const std::string kRefusedByRelay = HexOf(std::string{static_cast<char>(VysSetError(VYS_ECONNECT) >> 8),
                                                      static_cast<char>(VysSetError(VYS_ECONNECT) & 0xFF)}) +
                                    "000000000000";

// The accept block: function 0, data of 14 zero bytes.
const std::string kAccept = "000000000000000e" + std::string(28, '0');

// What termhost's login sends a caller that named a user id, after the accept.
const std::string kLoginBanner = HexOf("VYS remote login (");
const std::string kPasswordPrompt = HexOf("Password: ");

// Time-out 0 and no waiting server: queued, refused at the next timer run.
const char kTimedOutWaiting[] = "Session timed out waiting for a server";

// The incoming connect as the session log records it.
std::string IcRecord(const std::string &Sys, const std::string &User, const std::string &Acc,
                     const std::string &Server, const std::string &Client, const std::string &Lineid, int Class)
{
    return "IC\n             System:" + Sys + ", Userid:" + User + ", Account:" + Acc + ", Server:" + Server +
           ",\n             Client Id:" + Client + ", Lineid:" + Lineid + "\n             Class:" +
           std::to_string(Class) + ", Flags:0, Timeout:0\n";
}

// Installs the recording fixture under a program's name inside the host.
bool InstallRecorder(const Host &H, const std::string &Path)
{
    return H.Run({"/bin/cp", REC_FIXTURE, Path}).Ok();
}

class HubdNet : public HubdTest {
protected:
    void SetUp() override
    {
        HubdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", NetRoute()), 0);
        AddUser("alice", 1501, false);
    }
    ::testing::AssertionResult Up(const std::vector<std::string> &Args = {"-d", "2000"})
    {
        auto r = StartHubd(Args);
        if (!r) return r;
        if (!host.WaitTcp("127.0.0.1", 7201) || !host.WaitTcp("127.0.0.1", 7202))
            return ::testing::AssertionFailure() << "not listening; events: " << Events();
        return ::testing::AssertionSuccess();
    }
    int ListenCtl(const std::string &Name, LSTN_CMD Cmd, int *Status = nullptr)
    {
        std::string s = CallText(host, [&] {
            LSTN_STATUS st = NotListening;
            int rc = VysListen(Name.empty() ? nullptr : Name.c_str(), Cmd, &st);
            return std::to_string(rc) + " " + std::to_string(static_cast<int>(st));
        });
        int rc = -1, st = -1;
        sscanf(s.c_str(), "%d %d", &rc, &st);
        if (Status != nullptr) *Status = st;
        return rc;
    }
    std::string Sessions() const { return host.ReadFile(kSessLog); }
    // A probe: connects and goes.
    bool Connects(int Port)
    {
        host.ExpectErrors({", 11100, PollChannel:VysRcvSessionMsg"});
        RunResult r = host.Run({ScRawProgram(), "-p", std::to_string(Port)});
        return r.ExitCode() == 0;
    }
};

// ---- Listening endpoints ------------------------------------------------------------

TEST_F(HubdNet, ListensOnEveryEntryOfTheRouteFile)
{
    ASSERT_TRUE(Up());
    std::string ev = Events();
    EXPECT_NE(ev.find(", 4, = number listening"), std::string::npos) << ev;
    EXPECT_EQ(Count(ev, "= listening fd initialised"), 4) << ev;
    EXPECT_NE(ev.find("Initialising - hw = 1 sw = 1\nDevice = tcp Address = 7201/127.0.0.1 Info = "), std::string::npos)
        << ev;
    int st = -1;
    EXPECT_EQ(ListenCtl("LSTN", LSTN_CMD::Status, &st), 0);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(ListenCtl("NOSUCH", LSTN_CMD::Status), 11013);
}

TEST_F(HubdNet, ListenControlStopsStartsAndRestartsAChangedEntry)
{
    host.ExpectErrors({", 11051, PollChannel:VysProcessSessionMsg failed", ", 11051, VysProcessSessionMsg,Invalid Session"});
    ASSERT_TRUE(Up());
    // Stop one: the other stays.
    int st = -1;
    EXPECT_EQ(ListenCtl("LSTN", LSTN_CMD::Stop), 0);
    EXPECT_EQ(ListenCtl("LSTN", LSTN_CMD::Status, &st), 0);
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(Connects(7201));
    EXPECT_TRUE(Connects(7202));
    // Its address changed in the route file: the named start listens on the new one.
    ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", NetRoute(7204)), 0);
    EXPECT_EQ(ListenCtl("LSTN2", LSTN_CMD::Start), 0) << Events();
    EXPECT_TRUE(host.WaitTcp("127.0.0.1", 7204, 3000)) << Events();
    EXPECT_FALSE(Connects(7202));
    // An entry added: the start of all rebuilds the table, so it listens too,
    // and so does the stopped one.
    ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", NetRoute(7204, true)), 0);
    EXPECT_EQ(ListenCtl("", LSTN_CMD::Start), 0) << Events();
    EXPECT_TRUE(host.WaitTcp("127.0.0.1", 7205, 3000)) << Events();
    EXPECT_TRUE(Connects(7201));
    EXPECT_TRUE(Connects(7204));
    EXPECT_EQ(ListenCtl("LSTN3", LSTN_CMD::Status, &st), 0);
    EXPECT_EQ(st, 1);
    // Served on the rebuilt table.
    Answer a = Call(host, {L1(3, "", "u", "", "", "", "c")}, 7205);
    EXPECT_EQ(a.hex, kRefused11051) << a.out;
}

TEST_F(HubdNet, ListenControlIsForRootOnly)
{
    AddUser("carol", 1502, true);
    ASSERT_TRUE(Up());
    IpcReply r = IpcRaw(host, {"-t", "37", "-i", "20=0", "-S", "24=LSTN"}, 1502, 1502);
    EXPECT_EQ(r.type, IPC_LISTEN_CTRL_ACK) << r.err;
    EXPECT_EQ(r.As<ipc_ctrl_listen_ack>().RetCode, 11014);
    EXPECT_TRUE(Connects(7201));
}

// A character server that hubd started owns the session whose terminal-
// control process dies: housekeeping logs the death, and only a termhost
// of hubd's would get SIGUSR1, so the server gets none.
TEST_F(HubdNet, TerminalControlDeathSignalsNoCharacterServer)
{
    ASSERT_TRUE(host.WriteFile("/usr/VYS/bin/BYTEMOD", Slurp(Built("tests/fixtures/termctl_owner")), 0755) == 0);
    ASSERT_TRUE(Up({"-h", "1"}));
    Answer a = Call(host, {}, 7207, 0, 1000);
    ASSERT_TRUE(WaitFileHas(host, "/usr/VYS/bin/BYTEMOD.out", "\n", 15000)) << Events();
    const std::string out = host.ReadFile("/usr/VYS/bin/BYTEMOD.out");
    const int c = atoi(out.c_str());
    ASSERT_GT(c, 1) << out << Events();
    EXPECT_NE(out.find(" quiet\n"), std::string::npos) << out;
    EXPECT_NE(Events().find("Terminal control process died, pid = " + std::to_string(c) + ", see SERV pid"),
              std::string::npos)
        << Events();
    EXPECT_EQ(Events().find("kill to SERV failed"), std::string::npos) << Events();
}

TEST_F(HubdNet, KvlAndBexEntriesHandTheConnectionOn)
{
    host.ExpectErrors({", 11044, StartKVLServer,execle", ", 11044, StartBytehost,execle"});
    // The character servers of the install taken away for the first half.
    ASSERT_TRUE(host.Run({"rm", "-f", "/usr/VYS/bin/BYTEMOD", "/usr/VYS/bin/BYTEHOST"}).Ok());
    ASSERT_TRUE(Up());
    // No session connect is read there: the started programs get the
    // connection. Not installed: their exec fails, and the caller's
    // connection closes without a byte (no refusal, no accept).
    Answer a = Call(host, {}, 7206, 0, 3000);
    EXPECT_EQ(a.hex, "") << a.out;
    EXPECT_EQ(a.end, "eof") << a.out;
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "StartKVLServer called", 3000)) << Events();
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 11044, StartKVLServer,execle", 3000)) << Events();
    a = Call(host, {}, 7207, 0, 3000);
    EXPECT_EQ(a.hex, "") << a.out;
    EXPECT_EQ(a.end, "eof") << a.out;
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "StartBytehost called", 3000)) << Events();
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 11044, StartBytehost,execle", 3000)) << Events();
    // The suffix selected bytemod and is cut off the entry.
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "Address = 7207/127.0.0.1 Info = BEXBM\n", 1000));

    // Installed: the connection itself reaches them, and nothing else of hubd.
    ASSERT_TRUE(InstallRecorder(host, "/usr/bin/KVLRSA"));
    ASSERT_TRUE(InstallRecorder(host, "/usr/VYS/bin/BYTEMOD"));
    a = Call(host, {}, 7206, 0, 3000);
    EXPECT_EQ(a.hex, "") << a.out;
    ASSERT_TRUE(WaitFileHas(host, "/usr/bin/KVLRSA.rec", "cwd=", 3000)) << Events();
    std::string rec = host.ReadFile("/usr/bin/KVLRSA.rec");
    EXPECT_EQ(rec.rfind("argv[0]=/usr/bin/KVLRSA\nargv[1]=3\n", 0), 0u) << rec;
    EXPECT_NE(rec.find("\nargv[8]=0\nenv=HUBDQ="), std::string::npos) << rec;
    EXPECT_NE(rec.find("fd 3 socket\n"), std::string::npos) << rec;
    EXPECT_EQ(Count(rec, "\nfd "), 4) << rec;   // the standard three and the connection
    a = Call(host, {}, 7207, 0, 3000);
    EXPECT_EQ(a.hex, "") << a.out;
    ASSERT_TRUE(WaitFileHas(host, "/usr/VYS/bin/BYTEMOD.rec", "cwd=", 3000)) << Events();
    rec = host.ReadFile("/usr/VYS/bin/BYTEMOD.rec");
    EXPECT_EQ(rec.rfind("argv[0]=/usr/VYS/bin/BYTEMOD\n", 0), 0u) << rec;
    size_t at = rec.find("argv[1]=");
    ASSERT_NE(at, std::string::npos) << rec;
    std::string fd = rec.substr(at + 8, rec.find('\n', at) - at - 8);
    EXPECT_NE(rec.find("fd " + fd + " socket\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\nargv[9]=UNIX\n"), std::string::npos) << rec;
    EXPECT_EQ(Count(rec, "\nfd "), 4) << rec;
}

TEST_F(HubdNet, AChannelOutlivesAReloadOfTheListeningTable)
{
    host.ExpectErrors({", 11100, Remote end disconnected"});   // the caller goes during the login
    // The caller's message stays incomplete for 1200 ms: well inside the
    // connect time-out, which hubd's whole-second timer can end up to a
    // second early (2000 ms could end after one).
    ASSERT_TRUE(Up({"-d", "10000"}));
    std::string m = L1(1, "", "alice", "YTR-reload-1", "", "", "HUBSYS*alice");
    Proc caller = host.Spawn({ScRawProgram(), "-p", "7201", ScWrite(m.substr(0, 5)), ScPause(1200),
                              ScWrite(m.substr(5)), "r:4000"});
    ASSERT_TRUE(caller.WaitOutput("connected", 5000));
    // hubd has the connection (a channel), not only the kernel: a rebuild
    // closes the old listeners, and with them what waits there unaccepted.
    ASSERT_TRUE(host.WaitAccepted(7201, 5000)) << Events();
    // Meanwhile the route file changes and the whole table is rebuilt.
    ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", NetRoute(7202, true)), 0);
    EXPECT_EQ(ListenCtl("", LSTN_CMD::Start), 0);
    EXPECT_TRUE(host.WaitTcp("127.0.0.1", 7205, 3000));
    ASSERT_TRUE(caller.WaitOutput("read hex=", 8000)) << caller.Out();
    // Served on the old channel: accepted, and termhost's login asks for the password.
    std::string out = caller.Out();
    size_t at = out.find("read hex=");
    EXPECT_EQ(out.substr(at + 9, kAccept.size()), kAccept) << out << Events();
    EXPECT_NE(out.find(kPasswordPrompt, at), std::string::npos) << out;
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "VysStartTerminalServer: See ZdxFlags", 3000)) << Events();
    EXPECT_TRUE(WaitFileHas(host, kSessLog,
                            IcRecord("", "alice", "", "", "HUBSYS*alice", "YTR-reload-1", 1), 3000))
        << Sessions();
    EXPECT_TRUE(hubd.Running());
}

// ---- Session-connect messages -------------------------------------------------------

struct sc_case {
    const char *what;
    std::vector<std::string> writes;
    std::string reply;      // hex of what the caller reads; kLogin: termhost's login
    std::string event;      // a line hubd logs for it
    std::string sess = "";  // a record of the session log for it
};

// Accepted and handed to termhost, whose login asks for the password of the
// user named (kLogin) or, for a user it does not know, for a login name
// (kLoginName); the session stays open.
const std::string kLogin = "login";
const std::string kLoginName = "login name";

TEST_F(HubdNet, EachKindOfSessionConnectIsServedOrRefused)
{
    // The refusals of the table, and the logins' callers going.
    host.ExpectErrors({", 11013, ", ", 11015, ", ", 11051, ", ", 11063, ", ", 11066, ", ", 11068, ",
                       ", 11100, Remote end disconnected", ", 11099, Rewire Onwardconnect failed"});
    ASSERT_TRUE(Up());
    const std::string u50(50, 'u'), u51(51, 'u'), c60(60, 'c'), t50(50, 't');
    // The message of the library's own example (3, 3, 11, 3, 3 and 8 bytes of texts), literally.
    std::string example = std::string("\x80\x01\x00\x00\x00\x00\x00\x28", 8) +
                          "\x12\x20\x02" "DB1\xFE" "bob\xFE" "YTR-ws1-001\xFE" "acc\xFE" "srv\xFE" "HUBSYS*b\xFF";
    std::string pastEnd = Msg(Lead(0x11, 0, 0) + "HUBSYS");   // a text that runs past the data
    std::string full = L1(1, t50, t50, t50, t50, t50, t50);    // 309 bytes of data: the largest legal message
    const std::vector<sc_case> cases = {
        {"terminal login to this host: no check here",
         {L1(1, "", "alice", "YTR-ws-1", "", "", "HUBSYS*alice")}, kLogin, "VysStartTerminalServer: See ZdxFlags",
         IcRecord("", "alice", "", "", "HUBSYS*alice", "YTR-ws-1", 1)},
        {"terminal login to this host naming it",
         {L1(1, "HUBSYS", "alice", "YTR-ws-2", "", "", "HUBSYS*alice")}, kLogin,
         "VysStartTerminalServer: See ZdxFlags", IcRecord("HUBSYS", "alice", "", "", "HUBSYS*alice", "YTR-ws-2", 1)},
        {"terminal login into a local database: wrong password",
         {L1(1, "DB1", "alice,wrong", "YTR-ws-3", "", "", "HUBSYS*alice")}, kRefused11015,
         "VysProcessSessionMsg failed -\nSystem =DB1, Userid =alice, Account =, Server =,\nClass =1"},
        {"level 1 terminal login into a local database, password not in the scrambled form",
         {L1(1, "DB1", "mallory,x", "YTR-ws-4", "", "", "HUBSYS*m")}, kRefused11015,
         "ValidateUseridPassword: password of 'mallory' is not in the scrambled form, refused"},
        {"level 0 terminal login into a local database: unknown user",
         {L0(1, "DB1", "mallory,x", "", "HUBSYS*m", "YTR-ws-4b")}, kRefused11015,
         "ValidateUseridPassword: User id 'mallory' is not known"},
        {"the library's example: client/server to a database, a password not in the scrambled form",
         {example}, kRefused11015, "ValidateUseridPassword: password of 'bob' is not in the scrambled form"},
        {"level 0 client/server, right password, old server path redirected",
         {L0(2, "", "alice,secret", "/usr/bin/FILEHOST", "HUBSYS*alice", "YTR-ws-5")}, kRefused11020, "",
         IcRecord("", "alice", "", "/usr/VYS/bin/FILEHOST", "HUBSYS*alice", "YTR-ws-5", 2)},
        {"level 0 terminal session naming a server goes the client/server way",
         {L0(1, "", "alice,secret", "/usr/bin/other", "HUBSYS*alice", "YTR-ws-6")}, kRefused11020, "",
         IcRecord("", "alice", "", "/usr/bin/other", "HUBSYS*alice", "YTR-ws-6", 1)},
        {"bare FILEHOST stays as sent",
         {L0(2, "", "alice,secret", "FILEHOST", "HUBSYS*alice", "YTR-ws-7")}, kRefused11020, "",
         IcRecord("", "alice", "", "FILEHOST", "HUBSYS*alice", "YTR-ws-7", 2)},
        {"level 0 client/server, wrong password",
         {L0(2, "", "alice,guess", "srv", "HUBSYS*alice", "YTR-ws-8")}, kRefused11015,
         "VysProcessSessionMsg failed -\nSystem =, Userid =alice, Account =, Server =srv,\nClass =2"},
        {"a destination only: relayed (no one listens at FAR: rewire refuses with its onward connect's code)",
         {L1(1, "FAR", "alice", "YTR-ws-9", "", "", "HUBSYS*alice")}, kRefusedByRelay, "StartRewire called"},
        {"unknown system", {L1(2, "NOWHERE", "alice", "", "", "srv", "c")}, kRefused11013,
         "VysProcessSessionMsg,Vys2GetIncomingSysInfo"},
        {"class 3", {L1(3, "", "alice", "", "", "", "c")}, kRefused11051,
         "VysProcessSessionMsg,Invalid Session Connect Class"},
        {"revision 2", {L1(1, "", "alice", "", "", "", "c", 2)}, kRefused11068, ", 11068, PollChannel:VysRcvSessionMsg"},
        {"another function", {Header(0x8002, 0, 0, 3) + Lead(0x11, 0, 0)}, kRefused11066,
         ", 11066, PollChannel:VysRcvSessionMsg"},
        {"a qualifier", {Header(0x8001, 0, 1, 3) + Lead(0x11, 0, 0)}, kRefused11066,
         ", 11066, PollChannel:VysRcvSessionMsg"},
        {"data longer than the largest message", {Header(0x8001, 0, 0, 310)}, kRefused11066,
         ", 11066, PollChannel:VysRcvSessionMsg"},
        {"data shorter than class, flags and time-out", {Header(0x8001, 0, 0, 2) + "\x11\x00"}, kRefused11051,
         ", 11063, PollChannel:VysRcvSessionMsg"},
        {"a user id of 51 bytes", {L1(1, "", u51, "", "", "", "c")}, kRefused11051,
         ", 11051, PollChannel:VysRcvSessionMsg"},
        {"a user id of 50 bytes", {L1(1, "", u50, "YTR-ws-10", "", "", "c")}, kLoginName,
         "VysStartTerminalServer: See ZdxFlags", IcRecord("", u50, "", "", "c", "YTR-ws-10", 1)},
        {"a client id of 60 bytes is cut to 50", {L1(1, "", "alice", "YTR-ws-11", "", "", c60)}, kLogin,
         "VysStartTerminalServer: See ZdxFlags", IcRecord("", "alice", "", "", std::string(50, 'c'), "YTR-ws-11", 1)},
        {"the largest legal message is decoded", {full}, kRefused11013,
         "VysProcessSessionMsg,Vys2GetIncomingSysInfo"},
        {"a text running past the data", {pastEnd}, kRefused11051, ", 11051, PollChannel:VysRcvSessionMsg"},
    };
    for (const sc_case &c : cases) {
        int before = c.event.empty() ? 0 : Count(Events(), c.event);
        int sessBefore = c.sess.empty() ? 0 : Count(Sessions(), c.sess);
        int timedOut = Count(Sessions(), kTimedOutWaiting);
        const bool login = c.reply == kLogin || c.reply == kLoginName;
        Answer a = Call(host, c.writes, 7201, 150, login ? 3000 : 5000);
        if (login) {
            EXPECT_EQ(a.hex.substr(0, kAccept.size()), kAccept) << c.what << "\n" << a.out;
            EXPECT_NE(a.hex.find(kLoginBanner), std::string::npos) << c.what << "\n" << a.out;
            EXPECT_NE(a.hex.find(c.reply == kLogin ? kPasswordPrompt : HexOf(" login: ")), std::string::npos)
                << c.what << "\n" << a.out;
            // termhost holds the session, waiting for the password.
            EXPECT_EQ(a.end, "timeout") << c.what;
        } else {
            EXPECT_EQ(a.hex, c.reply) << c.what << "\n" << a.out;
            // Closed after the refusal; unread bytes of the caller make it a reset.
            EXPECT_NE(a.end, "timeout") << c.what;
        }
        if (!c.event.empty()) {
            EXPECT_TRUE(WaitFileHas(host, kEventLog, c.event, 3000)) << c.what;
            EXPECT_GT(Count(Events(), c.event), before) << c.what << "\n" << Events();
        }
        if (!c.sess.empty()) {
            EXPECT_TRUE(WaitFileHas(host, kSessLog, c.sess, 3000)) << c.what << "\n" << Sessions();
            EXPECT_GT(Count(Sessions(), c.sess), sessBefore) << c.what << "\n" << Sessions();
        }
        // A queued client's time-out is recorded for its session.
        if (c.reply == kRefused11020) {
            EXPECT_GT(Count(Sessions(), kTimedOutWaiting), timedOut) << c.what;
        }
    }
    // The relay was started and its onward connect failed; no named server
    // was started for the sessions of time-out 0.
    std::string ev = Events();
    EXPECT_EQ(Count(ev, "StartRewire called"), 1) << ev;
    EXPECT_NE(ev.find(", " + std::to_string(VYS_ECONNECT) + ", Rewire Onwardconnect failed"), std::string::npos) << ev;
    EXPECT_EQ(ev.find("VysStartServer"), std::string::npos) << ev;
    EXPECT_EQ(ev.find("exec "), std::string::npos) << ev;
    // The data carries passwords: none reaches the logs.
    ev += Sessions();
    EXPECT_EQ(ev.find("secret"), std::string::npos);
    EXPECT_EQ(ev.find("wrong"), std::string::npos);
    EXPECT_EQ(ev.find("guess"), std::string::npos);
    EXPECT_TRUE(hubd.Running());
}

TEST_F(HubdNet, SplitHeadersAndSplitDataAreReadAsIfWhole)
{
    ASSERT_TRUE(Up());
    std::string m = L0(2, "", "alice,secret", "srv", "HUBSYS*alice", "YTR-split-");
    struct split {
        const char *what;
        std::vector<size_t> cuts;
    };
    const std::vector<split> splits = {
        {"header 3 + 5", {3, 8}},
        {"header byte by byte", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"data in three pieces", {8, 12, 20}},
        {"header and data across one cut", {5, 14}},
    };
    int n = 0;
    for (const split &s : splits) {
        std::string whole = L0(2, "", "alice,secret", "srv", "HUBSYS*alice", "YTR-split-" + std::to_string(n));
        std::vector<std::string> writes;
        size_t from = 0;
        for (size_t cut : s.cuts) {
            writes.push_back(whole.substr(from, cut - from));
            from = cut;
        }
        writes.push_back(whole.substr(from));
        Answer a = Call(host, writes, 7201, 120);
        // Decoded whole: queued with time-out 0, refused at the next timer run.
        EXPECT_EQ(a.hex, kRefused11020) << s.what << a.out;
        EXPECT_TRUE(WaitFileHas(host, kSessLog,
                                IcRecord("", "alice", "", "srv", "HUBSYS*alice", "YTR-split-" + std::to_string(n), 2),
                                3000))
            << s.what << "\n" << Sessions();
        ++n;
    }
    EXPECT_EQ(Count(Sessions(), kTimedOutWaiting), n) << Sessions();
    // Nothing refused but the probes of the start, which connect and go.
    std::string ev = Events();
    EXPECT_EQ(Count(ev, "PollChannel:VysRcvSessionMsg"), Count(ev, ", 11100, PollChannel:VysRcvSessionMsg")) << ev;
}

TEST_F(HubdNet, ASilentCallerIsRefusedAfterTheTimeout)
{
    ASSERT_TRUE(Up());
    auto t0 = std::chrono::steady_clock::now();
    Answer a = Call(host, {}, 7201, 0, 8000);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(a.hex, kRefused11020) << a.out;
    EXPECT_EQ(a.end, "eof");
    EXPECT_GE(s, 1.0);   // -d 2000: two seconds (the timer's granularity is a second)
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "ZDX Connect timed out, Channel = ", 3000));
    // Half a header is no better.
    a = Call(host, {Header(0x8001, 0, 0, 20).substr(0, 5)}, 7201, 0, 8000);
    EXPECT_EQ(a.hex, kRefused11020) << a.out;
    EXPECT_EQ(Count(Events(), "ZDX Connect timed out"), 2);
}

TEST_F(HubdNet, AGoneCallerIsDroppedWithoutARefusal)
{
    ASSERT_TRUE(Up());
    RunResult r = host.Run({ScRawProgram(), "-p", "7201", ScWrite(Header(0x8001, 0, 0, 20).substr(0, 3)), ScShut,
                            "r:3000"});
    EXPECT_NE(r.out.find("read hex= end=eof"), std::string::npos) << r.out;
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 11100, PollChannel:VysRcvSessionMsg", 3000)) << Events();
}

TEST_F(HubdNet, ARevisionRefusalLeadsTheCallerToLevelZero)
{
    host.ExpectErrors({", 11068, PollChannel:VysRcvSessionMsg"});
    ASSERT_TRUE(Up());
    // A level-1 message of a revision this side does not know: refused with
    // the diagnostic that the caller's accept check reads as "not an accept
    // of this revision", upon which it retries at level 0 on a new connection.
    Answer a = Call(host, {L1(2, "", "alice,secret", "YTR-r-1", "", "srv", "HUBSYS*alice", 2)});
    EXPECT_EQ(a.hex, kRefused11068);
    EXPECT_EQ(a.end, "eof");
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 11068, PollChannel:VysRcvSessionMsg", 3000)) << Events();
    // The level-0 retry is served: queued (time-out 0), so refused with 11020
    // at the next timer run; only it reached the session log.
    a = Call(host, {L0(2, "", "alice,secret", "srv", "HUBSYS*alice", "YTR-r-1")});
    EXPECT_EQ(a.hex, kRefused11020) << a.out;
    EXPECT_EQ(a.end, "eof");
    const std::string ic = IcRecord("", "alice", "", "srv", "HUBSYS*alice", "YTR-r-1", 2);
    EXPECT_TRUE(WaitFileHas(host, kSessLog, ic, 3000)) << Sessions();
    EXPECT_TRUE(WaitFileHas(host, kSessLog, kTimedOutWaiting, 3000)) << Sessions();
    std::string sess = Sessions();
    EXPECT_EQ(Count(sess, "Lineid:YTR-r-1"), 1) << sess;
    EXPECT_EQ(sess.find("secret"), std::string::npos);
}

TEST_F(HubdNet, NoDataByteIsTraced)
{
    // Every trace switch on: the header bytes are traced, the texts (passwords) never.
    host.ExpectErrors({", 11015, ", ", 11068, PollChannel:VysRcvSessionMsg"});
    ASSERT_TRUE(Up({"-d", "2000", "-t", "255"}));
    Answer a = Call(host, {L0(2, "", "alice,Pw0rdZ", "srv", "HUBSYS*alice", "YTR-t-1")});
    EXPECT_EQ(a.hex, kRefused11015);
    a = Call(host, {L1(1, "DB1", "alice,Pw1rdZ", "YTR-t-2", "acct,Pw2rdZ", "", "c", 2)});
    EXPECT_EQ(a.hex, kRefused11068);
    ASSERT_TRUE(WaitFileHas(host, kEventLog, ", 11068, PollChannel:VysRcvSessionMsg", 3000));
    std::string all = hubd.Out() + hubd.Err() + host.ReadFile("/usr/adm/VYS/VYS_TRACE_LOG") + Events();
    EXPECT_NE(all.find("ZDX header"), std::string::npos) << all.substr(0, 2000);
    EXPECT_EQ(all.find("rdZ"), std::string::npos);
    EXPECT_EQ(all.find("YTR-t-2"), std::string::npos);   // nothing of a refused message's data
}

TEST_F(HubdNet, TheLibrarysCallerGetsTheRefusalCode)
{
    host.ExpectErrors({", 11015, "});
    ASSERT_TRUE(Up());
    // Through the library: announce, connect to this host's own endpoint, and
    // the called side's refusal (a wrong password) back as a library code.
    std::string s = CallText(host, [] {
        VYS_SREF h = 0;
        char sys[] = "SELF", user[] = "alice,wrong", acc[] = "", srv[] = "srv";
        int rc = VysConnect(&h, sys, 4, user, 11, acc, 0, srv, 3, 0, 1);
        return std::to_string(rc) + " " + std::to_string(static_cast<long>(h));
    });
    EXPECT_EQ(s, "11014 0");   // the diagnostic of 11014 and 11015 maps back to 11014
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "PollChannel:VysProcessSessionMsg failed -\nSystem =, Userid =alice,"))
        << Events();
    EXPECT_EQ(Events().find("wrong"), std::string::npos);
}

TEST_F(HubdNet, LineidRewriteForListedClients)
{
    ASSERT_EQ(host.WriteFile("/etc/CLIENTS", "ws1\n"), 0);
    host.ExpectErrors({", 11100, Remote end disconnected"});   // the callers go during the logins
    ASSERT_TRUE(Up({"-d", "2000", "-c"}));
    Answer a = Call(host, {L1(1, "", "alice", "YTR-gw-ws1-2", "", "", "c")}, 7201, 150, 3000);
    EXPECT_EQ(a.hex.substr(0, kAccept.size()), kAccept) << a.out;
    EXPECT_TRUE(WaitFileHas(host, kSessLog, IcRecord("", "alice", "", "", "c", "YTR-ws1-2", 1), 3000)) << Sessions();
    a = Call(host, {L1(1, "", "alice", "YTR-gw-ws9-2", "", "", "c")}, 7201, 150, 3000);
    EXPECT_EQ(a.hex.substr(0, kAccept.size()), kAccept) << a.out;
    EXPECT_TRUE(WaitFileHas(host, kSessLog, IcRecord("", "alice", "", "", "c", "YTR-gw-ws9-2", 1), 3000))
        << Sessions();
    EXPECT_EQ(Sessions().find("YTR-gw-ws1-2"), std::string::npos) << Sessions();
}

// ---- Descriptors exhausted ------------------------------------------------------------

TEST_F(HubdNet, SurvivesAFloodThatExhaustsItsDescriptors)
{
    // Out of descriptors: accepts fail, callers are dropped, texts cannot be read.
    host.ExpectErrors({", 11100, PollChannel:VysRcvSessionMsg", ", 11109, VysProcessTpEvent,Tp->Accept",
                       ", 11051, PollChannel:VysProcessSessionMsg failed", ", 11051, VysProcessSessionMsg,Invalid Session"});
    std::string err;
    hubd = host.Spawn({"/bin/sh", "-c", "ulimit -n 40 && exec /usr/VYS/bin/hubd -d 3000 -f"}, {}, &err);
    ASSERT_TRUE(hubd.Valid()) << err;
    ASSERT_TRUE(WaitQueue(host, true)) << hubd.Err();
    ASSERT_TRUE(host.WaitTcp("127.0.0.1", 7201)) << Events();
    Proc flood = host.Spawn({ScRawProgram(), "-p", "7201", "-c", "120", "-H", "60000"});
    ASSERT_TRUE(flood.WaitOutput("opened 120", 15000)) << flood.Out() << flood.Err();
    ASSERT_TRUE(WaitFileHas(host, kEventLog, "VysProcessTpEvent,Tp->Accept", 10000)) << Events();
    // The queue is served meanwhile.
    IpcReply r = IpcRaw(host, {"-t", "39"});
    EXPECT_EQ(r.type, IPC_SYSNAME_RESPONSE);
    // Backing off, not spinning: at most one failed accept a second or so.
    Pause(2000);
    EXPECT_LT(Count(Events(), "VysProcessTpEvent,Tp->Accept"), 20);
    flood.Kill(SIGKILL);
    flood.Wait(5000);
    // Serving again once the descriptors are back.
    bool served = false;
    for (int i = 0; i < 40 && !served; ++i) {
        Answer a = Call(host, {L1(3, "", "u", "", "", "", "c")}, 7201, 0, 1500);
        served = a.hex == kRefused11051;
        if (!served) Pause(250);
    }
    EXPECT_TRUE(served) << Events();
    EXPECT_TRUE(hubd.Running());
}

// ---- Users file and the Client Announce ---------------------------------------------

struct users_case {
    const char *what;
    std::string file;
    std::string system;
    int cls;
    int type;            // 12 ACK, 7 NAK
    std::string userid;  // ACK's Userid, or the NAK's code as text
};

TEST_F(HubdNet, ClientAnnounceMapsThroughTheUsersFile)
{
    ASSERT_TRUE(Up());
    const std::string id45(45, 'n');
    const std::vector<users_case> cases = {
        {"user record, named system", "alice:\nFAR:bob,+\n#\n", "FAR", 1, 12, "bob,+"},
        {"user record, \"*\"", "alice:\nOTHER:o,+\n*:star,+\n#\n", "FAR", 1, 12, "star,+"},
        {"named system before \"*\"", "alice:\n*:star,+\nFAR:named,+\n#\n", "FAR", 1, 12, "named,+"},
        {"falls through to the group", "alice:\nOTHER:o,+\n#\n.staff:\n*:grp,+\n#\n", "FAR", 1, 12, "grp,+"},
        {"first of two records counts", "alice:\nFAR:one,+\n#\nalice:\nFAR:two,+\n#\n", "FAR", 1, 12, "one,+"},
        {"comment and blank lines between records", "# users\n\n   \ndave:\nFAR:d,+\n#\n\n# more\nalice:\nFAR:a,+\n#\n",
         "FAR", 1, 12, "a,+"},
        {"a blank line inside a record keeps the next line", "dave:\nOTHER:d,+\n\nalice:\nFAR:al,+\n#\n", "FAR", 1, 12,
         "al,+"},
        {"a line longer than 80 characters is read whole", "alice:\n" + kLongSys + ":" + id45 + "\n#\n", kLongSys, 1,
         12, id45},
        {"a network id over 50 characters is refused, never cut", "alice:\nFAR:" + std::string(49, 'x') + ",+\n#\n",
         "FAR", 1, 7, "11014"},
        {"no record: a terminal session keeps the empty id", "dave:\nFAR:d,+\n#\n", "FAR", 1, 12, ""},
    };
    for (const users_case &c : cases) {
        ASSERT_EQ(host.WriteFile("/etc/USERS-FILE.new", c.file, 0600), 0);
        ASSERT_EQ(CallText(host, [] { return std::to_string(rename("/etc/USERS-FILE.new", "/etc/USERS-FILE")); }),
                  "0");
        IpcReply r = IpcRaw(host, {"-t", "1", "-S", "20=" + c.system, "-b", "326=" + std::to_string(c.cls), "-i",
                               "332=-1", "-i", "336=0", "-S", "344=alice", "-S", "395=staff"});
        ASSERT_EQ(r.type, c.type) << c.what << " " << r.err << Events();
        if (c.type == IPC_CLIENT_ANNOUNCE_ACK) {
            EXPECT_EQ(Text(r.As<ipc_client_ack_msg>().Userid), c.userid) << c.what;
        } else {
            EXPECT_EQ(std::to_string(r.As<ipc_ack_msg>().MsgInfo), c.userid) << c.what;
        }
    }
}

} // namespace
} // namespace kit
