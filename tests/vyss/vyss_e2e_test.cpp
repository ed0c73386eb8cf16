// The session layer end to end between two test hosts, each with its own
// hubd: the caller on A, the server on B, and on B a relay in front of
// hubd's listening endpoint that records both directions of the connection
// (A's route file names the relay). The layer is switched per program by
// QUANVYSS; the servers hubd starts take it from B's /etc/vysprofile.
#include <gtest/gtest.h>

#include <grp.h>
#include <string>
#include <vector>

#include "../common/wire_bytes.h"
#include "kit.h"
#include "vys_codes.h"

namespace {

using hostkit::Host;
using hostkit::Proc;
using hostkit::RunResult;
using kit::WaitFileHas;
using vys_fixture::Hex;
using vys_fixture::HexOf;
using vys_fixture::MessagesOf;
using kit::Slurp;

const char kNet[] = "10.77.12";
const char kHostB[] = "10.77.12.2";
// A's route file names RELAY_PORT, while hubd on B listens on HUB_PORT. A route straight to
// HUB_PORT would still connect, but nothing would be recorded and Captured would give up waiting.
enum { HUB_PORT = 7421, RELAY_PORT = 7422 };
const char kPam[] = "vyss-e2e";
const char kUser[] = "tuser";
const char kPassword[] = "Sess-layer1";
const char kHome[] = "/tmp/home/tuser";
// Must agree with the literal 2001 in the setpriv arguments, which start the announced server as
// this user.
constexpr uid_t kUid = 2001;

std::string Program(const std::string &Dir, const char *Name)
{
    return std::string(VYS_BINARY_DIR) + "/tests/" + Dir + "/" + Name;
}

// Data byte N of a message in hexadecimal.
std::string DataByte(const std::string &Message, size_t N) { return Message.substr(16 + 2 * N, 2); }

// Decides by the first four hex digits, the function code at the start of the message. The list is
// in lower case and the comparison is exact, so messages must come in lower-case hex.
bool IsLayerMessage(const std::string &Message)
{
    for (const char *f : {"4000", "4001", "4002", "6000", "6001", "6002", "7003"})
        if (Message.compare(0, 4, f) == 0) return true;
    return false;
}

// Ends each line with a newline, so the result can be compared with a program's whole output: a
// missing, extra or reordered line fails the test.
std::string Lines(const std::vector<std::string> &L)
{
    std::string s;
    for (const std::string &l : L) s += l + "\n";
    return s;
}

// Holds the two hosts and the current relay. A test calls StartRelay before each connection and
// Captured after it; the relay is replaced for the next row, while the hosts and their hubds stay
// up.
class LayerE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        kit::PairOptions o(kNet, HUB_PORT);
        o.pam = kPam;
        // A calls B through the relay.
        o.routeA = "HOSTA:S:\nHOSTB:D:\n\t:tcp:1 1:\n\t:" + std::to_string(RELAY_PORT) + "/" + kHostB + ":\n\t::\n";
        ASSERT_TRUE(pair.Start(o));
        // The user and the server programs are put on B before StartHubds, so they are in place by
        // the time hubd can be asked for them.
        ASSERT_EQ(b.AddUser(kUser, kPassword, kUid), 0);
        ASSERT_EQ(b.WriteFile("/usr/local/bin/vyss_server", Slurp(Program("vyss", "vyss_server")), 0755), 0);
        ASSERT_EQ(b.WriteFile("/usr/VYS/bin/FILEHOST.FTYPE", Slurp(FH_FTYPE), 0755), 0);
        ASSERT_TRUE(pair.StartHubds());
    }

    // The relay for one connection, recording to Prefix on B.
    ::testing::AssertionResult StartRelay(const std::string &Prefix)
    {
        std::string err;
        // The arguments are the address and port to listen on, the address and port to forward to,
        // and the prefix of the recording files.
        relay = b.Spawn({Program("fixtures", "wire_relay"), kHostB, std::to_string(RELAY_PORT), kHostB,
                         std::to_string(HUB_PORT), Prefix},
                        {}, &err);
        if (!relay.Valid()) return ::testing::AssertionFailure() << err;
        // Without this wait the caller could connect before the relay listens.
        if (!relay.WaitOutput("ready", 10000)) return ::testing::AssertionFailure() << relay.Err();
        return ::testing::AssertionSuccess();
    }

    // What crossed the relay, once its connection has ended.
    ::testing::AssertionResult Captured(const std::string &Prefix, std::vector<std::string> *Up,
                                        std::vector<std::string> *Down)
    {
        bool done = false;
        // Polls up to 3000 times for the relay's end marker, so that the recordings are read only
        // once the connection is over.
        for (int i = 0; i < 3000 && !(done = b.Exists(Prefix + ".1.done")); ++i) kit::Pause(10);
        if (!done || relay.Wait(10000) < 0)
            return ::testing::AssertionFailure() << "the relayed connection did not end";
        *Up = MessagesOf(b.ReadFile(Prefix + ".1.up"));
        *Down = MessagesOf(b.ReadFile(Prefix + ".1.down"));
        // Callers index element 0 of both lists without a check of their own and rely on this
        // failure.
        if (Up->empty() || Down->empty()) return ::testing::AssertionFailure() << "nothing relayed";
        return ::testing::AssertionSuccess();
    }

    std::string Logs() { return pair.Logs(); }

    kit::HostPair pair;
    // References into pair, which therefore has to be declared first.
    kit::HubdHost &a = pair.a, &b = pair.b;
    Proc relay;
};

std::vector<std::string> Env(bool On)
{
    // Off leaves QUANVYSS out of the list instead of giving it another value.
    return On ? std::vector<std::string>{"QUANVYSS=1"} : std::vector<std::string>{};
}

// ---- a test client and a server that announced itself --------------------------------

struct Pairing {
    const char *name;
    bool client, server;        // QUANVYSS=1 at that end
    // Two hex digits. 20 is there in all four rows; a caller that runs the layer adds 02, giving
    // 22.
    const char *flags;          // connect flags on the wire (data byte 1)
    uint8_t byte6;              // accept's data byte 6 on the wire
    // Spaced hex, without the connect and the accept that open the two directions; those are
    // checked separately.
    std::vector<std::string> up, down;   // what else crossed, each way
    // An empty clientSays stands for the plain client output, which the loop fills in.
    std::vector<std::string> clientSays, serverSays;
};

TEST_F(LayerE2E, FourPairingsOfClientAndAnnouncedServer)
{
    // In these headers the fourth byte is the qualifier length and the next four are the data
    // length: 00 and 00000004 for "ping", but 05 and 00000000 for the notify's "hello", which
    // travels as qualifier.
    const std::string ping = "1234 00 00 00000004" + HexOf("ping"), pong = "4321 00 00 00000004" + HexOf("pong");
    const std::vector<std::string> plainClient = {"connect rc=0", "reply 4321 '' 'pong' rc=0", "disconnect rc=0"};
    const std::vector<std::string> plainServer = {"accept rc=0", "got 1234 '' 'ping'", "receive rc=11100",
                                                  "disconnect rc=0"};
    // With both ends on, the disconnect reason crosses as the qualifier 00002b0c, which is 11020,
    // and both ends report it. The system type 16 is the 10 hex of the 4001 message; the client's
    // 6801 request itself never crosses.
    const Pairing cases[] = {
        {"both on", true, true, "22", 0x02,
         {"6001 00 01 00000000 10", "6002 00 04 00000000 00000001", "7003 00 05 00000000" + HexOf("hello"), ping,
          "6000 00 04 00000000 00002b0c"},
         {"4001 00 01 00000000 10", "4002 00 04 00000000 00000001", pong, "4000 00 00 00000000"},
         {"set notify rc=0", "connect rc=0", "systype 16 (function 4801, rc=0)", "notify rc=0",
          "reply 4321 '' 'pong' rc=0", "disconnect rc=11020"},
         {"accept rc=0", "got 7003 'hello' ''", "got 1234 '' 'ping'", "receive rc=11100", "disconnect rc=11020"}},
        {"caller only", true, false, "22", 0x00, {ping}, {pong}, {}, plainServer},
        {"server only", false, true, "20", 0x00, {ping}, {pong}, {}, plainServer},
        {"neither", false, false, "20", 0x00, {ping}, {pong}, {}, plainServer},
    };
    // Looked up on B, since the number has to be the one B's own group file gives.
    const std::string vysGid = kit::CallText(b, []() -> std::string {
        group *g = getgrnam("vys");
        return g ? std::to_string(g->gr_gid) : std::string("none");
    });
    int row = 0;
    for (const Pairing &c : cases) {
        SCOPED_TRACE(c.name);
        // A new prefix for each row, so an earlier row's end marker cannot satisfy Captured.
        const std::string prefix = "/tmp/cap" + std::to_string(++row);
        ASSERT_TRUE(StartRelay(prefix));

        // The server announces itself to B's hubd; the caller asks hubd to wait for it.
        hostkit::RunOptions ro;
        ro.cwd = kHome;
        ro.env = Env(c.server);
        ro.env.push_back(std::string("HOME=") + kHome);
        std::string err;
        Proc server = b.Spawn({"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--groups=2001," + vysGid,
                               "/usr/local/bin/vyss_server", "vysssrv"},
                              ro, &err);
        ASSERT_TRUE(server.Valid()) << err;
        std::vector<std::string> args = {Program("vyss", "vyss_client"), "HOSTB", std::string(kUser) + "," + kPassword,
                                         "vysssrv"};
        if (c.client) args.push_back("notify");
        // The primitives need the layer at both ends; the other rows expect nothing but the ping
        // to follow the connect.
        if (c.client && c.server) args.push_back("primitives");
        RunResult r = a.Run(args, Env(c.client));
        EXPECT_TRUE(r.Ok()) << r.Describe() << Logs();
        ASSERT_GE(server.Wait(30000), 0) << server.Out() << server.Err();

        std::vector<std::string> says = c.clientSays;
        // With the layer on at the caller, the client also installs its notify function and prints
        // that result first.
        if (says.empty()) {
            says = plainClient;
            if (c.client) says.insert(says.begin(), "set notify rc=0");
        }
        EXPECT_EQ(r.out, Lines(says));
        EXPECT_EQ(server.Out(), Lines(c.serverSays)) << server.Err();

        std::vector<std::string> up, down;
        ASSERT_TRUE(Captured(prefix, &up, &down));
        EXPECT_EQ(up[0].substr(0, 4), "8001");
        EXPECT_EQ(DataByte(up[0], 1), c.flags);
        // The accept carries 0e hex, or 14, data bytes: six zeros, byte 6, then seven zeros
        // written as 14 digits.
        EXPECT_EQ(down[0], Hex("0000 00 00 0000000e 000000000000") + HexOf(std::string(1, char(c.byte6))) +
                               std::string(14, '0'));
        std::vector<std::string> wantUp, wantDown;
        for (const std::string &m : c.up) wantUp.push_back(Hex(m));
        for (const std::string &m : c.down) wantDown.push_back(Hex(m));
        // Compares the complete rest of the direction, so an unexpected message or a changed order
        // fails as well.
        EXPECT_EQ(std::vector<std::string>(up.begin() + 1, up.end()), wantUp);
        EXPECT_EQ(std::vector<std::string>(down.begin() + 1, down.end()), wantDown);
        // Both ends told their hubd that the session is free.
        EXPECT_TRUE(b.SessionsFreed()) << Logs();
        EXPECT_TRUE(a.SessionsFreed()) << Logs();
    }
}

// ---- the record-file session of iox and FILEHOST -----------------------------------------

TEST_F(LayerE2E, RecordFileSessionIsTheSameWhereverTheLayerRuns)
{
    const struct {
        const char *name;
        bool client, server;
    } cases[] = {{"both on", true, true}, {"caller only", true, false}, {"server only", false, true},
                 {"neither", false, false}};
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "/tmp/iox" + std::to_string(++row);
        ASSERT_TRUE(StartRelay(prefix));
        // Env reaches just the caller. The profile from an earlier row would stay in force, so
        // rows with the server off must remove it.
        if (c.server)
            ASSERT_EQ(b.WriteFile("/etc/vysprofile", "QUANVYSS=1; export QUANVYSS\n"), 0);
        else
            ASSERT_TRUE(b.Run({"rm", "-f", "/etc/vysprofile"}).Ok());
        // A separate file for each row, so the ORDER2 read below was written in this row.
        const std::string file = std::string(kHome) + "/LEDGER" + std::to_string(row);
        RunResult r = a.Run({Program("e2e", "e2e_iox_client"), "HOSTB", kUser, kPassword, file}, Env(c.client));
        ASSERT_TRUE(r.Ok()) << r.Describe() << Logs();
        // The newlines on both sides make this match a whole line of the listing.
        EXPECT_NE(r.out.find("\nlist BIG,BLOB,ORDER2\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\ndone\n"), std::string::npos) << r.out;
        bool ok = false;
        EXPECT_EQ(b.ReadFile(file + "/ORDER2", &ok), "widget\n12\n3.50\n");
        EXPECT_TRUE(ok);

        std::vector<std::string> up, down;
        ASSERT_TRUE(Captured(prefix, &up, &down));
        EXPECT_EQ(DataByte(up[0], 1), c.client ? "02" : "00");   // iox asks for no flags of its own
        EXPECT_EQ(DataByte(down[0], 6), c.client && c.server ? "02" : "00");
        size_t layerUp = 0, layerDown = 0;
        for (const std::string &m : up) layerUp += IsLayerMessage(m);
        for (const std::string &m : down) layerDown += IsLayerMessage(m);
        if (c.client && c.server) {
            // Type exchange after the accept, flush (reason 0) at the end; no notify function: no features.
            EXPECT_EQ(up[1], Hex("6001 00 01 00000000 10"));
            EXPECT_EQ(down[1], Hex("4001 00 01 00000000 10"));
            EXPECT_EQ(up.back(), Hex("6000 00 04 00000000 00000000"));
            EXPECT_EQ(down.back(), Hex("4000 00 00 00000000"));
            // The two are the type exchange and the flush already checked by position, so this
            // rules out a feature exchange (6002) or a notify (7003) between them.
            EXPECT_EQ(layerUp, 2u);
            EXPECT_EQ(layerDown, 2u);
        } else {
            // With the layer missing at either end, even a caller that offered it must send none
            // of its messages.
            EXPECT_EQ(layerUp, 0u);
            EXPECT_EQ(layerDown, 0u);
        }
        EXPECT_TRUE(b.SessionsFreed()) << Logs();
        EXPECT_TRUE(a.SessionsFreed()) << Logs();
    }
}

} // namespace
