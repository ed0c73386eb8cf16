// The ADI gateways end to end through real hubds: hosts A (clients and an
// echo server), B (the gateway host) and K (the Kvl host, the scripted peer)
// on one switch; then both directions again on B alone, with the Kvl host on
// the framed loopback TLI device.
//
// B's database entry ADIDB runs adi_to_kvl through a site program that
// executes it with its entry and exit traces kept in the user's home. hubd starts the Kvl service
// program "/usr/bin/KVLADI" for B's ADI listening entry; the tests install
// one (the site's wrapper) that sets KVLUID, ADI_SYSTEM and ADI_SERVER and
// executes adi_from_kvl in its own process. B's route file names the Kvl
// host's address as the destination KVLH, which hubd gives the program as
// KVLHOST.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit.h"
#include "vyc_servs.h"
#include "vys_codes.h"

namespace {

using hostkit::RunResult;
using kit::HubdHost;
using kit::Peer;
using kit::Script;

const char kUser[] = "tuser";   // the session user: A's echo server, B's gateway
const char kPassword[] = "Rem0te-adi";
constexpr uid_t kUid = 2001;
const char kKvlUser[] = "kvluser";   // KVLUID on B
constexpr uid_t kKvlUid = 2002;
const char kTrace[] = "/tmp/home/tuser/adi_to_kvl.trace";
const char kEcho[] = "/tmp/home/tuser/vycsrv.rec";

std::string Fixture(const char *Name) { return kit::Built(std::string("tests/fixtures/") + Name); }

std::string Pattern(size_t N, char Seed)
{
    std::string s(N, 0);
    for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>(Seed + i % 31);
    return s;
}

std::string Listen(const std::string &Name, const std::string &Device, int Sw, int Hw, const std::string &Addr,
                   const std::string &Info)
{
    return Name + ":*:\n\t:" + Device + ":" + std::to_string(Sw) + " " + std::to_string(Hw) + ":\n\t:" + Addr +
           ":\n\t:" + Info + ":\n";
}
std::string Dest(const std::string &Name, const std::string &Device, int Sw, int Hw, const std::string &Addr,
                 const std::string &Info)
{
    return Name + ":D:\n\t:" + Device + ":" + std::to_string(Sw) + " " + std::to_string(Hw) + ":\n\t:" + Addr +
           ":\n\t:" + Info + ":\n";
}

// The database entry whose program is the gateway (through the site program below).
const std::string kAdiDb = "ADIDB:L:\n\t:/db/adi:\n\t:/quan:\n\t:/usr/local/bin/adi_to_kvl.sh:\n";
// The site program of ADIDB: adi_to_kvl in its place, with hubd's arguments
// after its debug switch (entry and exit lines; main's exit line gives its
// exit status) and its standard error kept in the user's home.
const char kRecorder[] = "#!/bin/sh\n"
                         "exec /usr/VYS/bin/adi_to_kvl --11 \"$@\" 2>>\"$HOME/adi_to_kvl.trace\"\n";

// The site's wrapper that hubd runs for the ADI entry; Env: its settings.
std::string Wrapper(const std::string &Env)
{
    return "#!/bin/sh\n" + Env + "\nexport KVLUID ADI_SYSTEM ADI_SERVER ADI_USERID ADI_ACCOUNT\n" +
           "exec /usr/VYS/bin/adi_from_kvl --1 \"$@\"\n";
}
std::string KvlEnv(const std::string &System)
{
    return "KVLUID=" + std::to_string(kKvlUid) + " ADI_SYSTEM=" + System + " ADI_SERVER=vycsrv ADI_USERID= ADI_ACCOUNT=";
}

// Sets a gateway host up: its users, the recorder, the wrapper, the echo
// server (on Echo), and the users file mapping the Kvl user on System.
void GatewayHost(const HubdHost &B, const HubdHost &Echo, const std::string &System)
{
    ASSERT_EQ(B.AddUser(kUser, kPassword, kUid), 0);
    ASSERT_EQ(B.AddUser(kKvlUser, "unused-kvl", kKvlUid), 0);
    ASSERT_EQ(B.WriteFile("/usr/local/bin/adi_to_kvl.sh", kRecorder, 0755), 0);
    ASSERT_EQ(B.WriteFile("/usr/bin/KVLADI", Wrapper(KvlEnv(System)), 0755), 0);
    ASSERT_EQ(B.WriteFile("/etc/USERS-FILE",
                          std::string(kKvlUser) + ":\n" + System + ":" + kUser + "," +
                              kit::Scrambled(kUser, kPassword) + "\n#\n",
                          0600),
              0);
    if (&Echo != &B) {
        ASSERT_EQ(Echo.AddUser(kUser, kPassword, kUid), 0);
    }
    ASSERT_EQ(Echo.WriteFile("/usr/local/bin/vycsrv", kit::Slurp(Fixture("vyc_server")), 0755), 0);
}

// One message as the client receives it.
struct Got {
    int rc = -1;
    unsigned function = 0;
    int qual = -1;
    std::string data;
};

Got Receive(VYS_SREF H)
{
    static unsigned char qual[255], data[65536];
    mcb m = {.Function = 0xFFFF, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = qual,
             .DataBuffer = data, .MaxQualLength = sizeof qual, .MaxDataLength = sizeof data};
    Got g;
    g.rc = VycRecWaitMsg(H, &m);
    g.function = m.Function;
    g.qual = m.QualLength;
    g.data.assign(reinterpret_cast<char *>(data), static_cast<size_t>(m.DataLength > 0 ? m.DataLength : 0));
    return g;
}

int SendWithQualifier(VYS_SREF H, unsigned Function, const std::string &Qual, const std::string &Data)
{
    std::string q = Qual, d = Data;
    mcb m = {.Function = static_cast<VYS_FUNCTION>(Function), .Reference = 3,
             .QualLength = static_cast<int>(q.size()), .DataLength = static_cast<int>(d.size()),
             .QualBuffer = reinterpret_cast<unsigned char *>(q.data()),
             .DataBuffer = reinterpret_cast<unsigned char *>(d.data()), .MaxQualLength = static_cast<int>(q.size()),
             .MaxDataLength = static_cast<int>(d.size())};
    return VycSendMsg(H, &m);
}

// A client session to the database ADIDB (through the route name System)
// for the server KVLH, run inside H: the exchange with a Kvl host that takes
// "to-kvl", answers "from-kvl", takes Big and answers Reply, then closes.
// Checks in the host.
void ClientExchange(const HubdHost &H, const char *System, const std::string &Big, const std::string &Reply)
{
    EXPECT_TRUE(kit::InHost(
        H,
        [&] {
            VYS_SREF h = 0;
            const std::string user = std::string(kUser) + "," + kPassword;
            ASSERT_EQ(VycConnect(&h, System, user.c_str(), "acct", "KVLH"), VYS_OK);
            EXPECT_EQ(SendWithQualifier(h, 5, "QUALIFIER", "to-kvl"), VYS_OK);
            Got g = Receive(h);
            EXPECT_EQ(g.rc, VYS_OK);
            EXPECT_EQ(g.function, 0u);
            EXPECT_EQ(g.qual, 0);
            EXPECT_EQ(g.data, "from-kvl");
            EXPECT_EQ(SendWithQualifier(h, 0, "Q", Big), VYS_OK);
            g = Receive(h);
            EXPECT_EQ(g.rc, VYS_OK);
            EXPECT_EQ(g.function, 0u);
            EXPECT_EQ(g.qual, 0);
            EXPECT_EQ(g.data.size(), Reply.size());
            EXPECT_TRUE(g.data == Reply);
            // The Kvl host has closed: the gateway ends the session.
            EXPECT_EQ(Receive(h).rc, VYS_EPEERGONE);
            (void)VycDisconnect(h);
        },
        60000));
}

// The gateway has ended with Status, having run as the session's user.
::testing::AssertionResult GatewayEnded(const HubdHost &B, int Status = 0)
{
    const std::string exit = "main (1): Procedure returned:RetCode = " + std::to_string(Status) + ".";
    RunResult owner = B.Run({"stat", "-c", "%u", kTrace});
    if (kit::WaitFileHas(B, kTrace, "main (1): Procedure returned:", 20000) &&
        B.ReadFile(kTrace).find(exit) != std::string::npos && owner.out == std::to_string(kUid) + "\n")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "adi_to_kvl's traces (file owner " << owner.out << "):\n"
                                         << B.ReadFile(kTrace);
}

// ---- three hosts -------------------------------------------------------------------------------

class AdiE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(lan.Start({"hosta", "hostb", "hostk", "hostx"}, "10.77.52"));
        const std::string A = lan.Addr(0), Bn = lan.Addr(1), K = lan.Addr(2);
        ASSERT_EQ(a().WriteFile("/etc/ROUTE-FILE", "HOSTA:S:\n" + Listen("LSTN", "tcp", 1, 1, "7501/" + A, "") +
                                                     Dest("HOSTB", "tcp", 1, 1, "7501/" + Bn, "") +
                                                     "ADIDB:Q:\n\t:HOSTB,ADIDB:\n"),
                  0);
        // B: the session listener, the Kvl listener on the TLI TCP device,
        // A, and the Kvl host K as a BEX destination on its port 7600.
        ASSERT_EQ(b().WriteFile("/etc/ROUTE-FILE", "HOSTB:S:\n" + Listen("LSTN", "tcp", 1, 1, "7501/" + Bn, "") +
                                                     Listen("ADI", "/dev/vys/tcp0", 0, 1, "7502/" + Bn, "ADI") +
                                                     Dest("HOSTA", "tcp", 1, 1, "7501/" + A, "") +
                                                     Dest("KVLH", "tcp", 1, 1, "7600/" + K, "BEX") + kAdiDb),
                  0);
        GatewayHost(b(), a(), "HOSTA");
        for (HubdHost *h : {&a(), &b()}) {
            ASSERT_TRUE(h->StartHubd());
            ASSERT_TRUE(h->WaitListening()) << h->Events();
        }
    }
    std::string Logs() { return a().Events() + b().Events() + b().hubd.Err(); }

    kit::HubLan lan;
    // The hosts on the switch.
    HubdHost &a() { return lan[0]; }
    HubdHost &b() { return lan[1]; }
    HubdHost &k() { return lan[2]; }
    HubdHost &x() { return lan[3]; }
};

TEST_F(AdiE2E, AClientOnAReachesTheKvlHostThroughTheGatewayOnB)
{
    const std::string big = Pattern(10000, 'a');
    Peer kvl = Peer::Listen(k(), lan.Addr(2), 7600,
                            Script().Expect("to-kvl").Send("from-kvl").Expect(big).Send("bye").Close());
    ASSERT_TRUE(kvl.Valid()) << kvl.Error();
    ClientExchange(a(), "ADIDB", big, "bye");
    EXPECT_TRUE(kvl.Done()) << Logs();
    // K got the data bytes only: no header, no qualifier.
    EXPECT_TRUE(kvl.Received() == "to-kvl" + big);
    EXPECT_TRUE(GatewayEnded(b())) << Logs();
    EXPECT_TRUE(b().SessionsFreed()) << b().Sessions().text;
    EXPECT_TRUE(a().SessionsFreed()) << a().Sessions().text;
}

// Sessions the gateway cannot set up: hubd refuses the caller with the
// gateway's reason, and the gateway connects nothing.
TEST_F(AdiE2E, ASessionTheGatewayCannotServeIsRefusedWithItsReason)
{
    b().ExpectErrors({", 11078, "});
    const std::string user = std::string(kUser) + "," + kPassword;
    struct row {
        const char *what;
        const char *server;
        std::string program;   // ADIDB's site program
        const char *reason;
    };
    const row rows[] = {
        {"a destination that is no BEX route", "HOSTA", kRecorder, "Vyc reason = 11074 TliReason = -1"},
        // The last -T wins: not a client/server session.
        {"not a client/server session", "KVLH",
         "#!/bin/sh\nexec /usr/VYS/bin/adi_to_kvl --11 \"$@\" -T T 2>>\"$HOME/adi_to_kvl.trace\"\n",
         "Only client/server sessions supported"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(b().WriteFile("/usr/local/bin/adi_to_kvl.sh", r.program, 0755), 0);
        ASSERT_EQ(b().Run({"rm", "-f", kTrace}).status, 0);
        EXPECT_TRUE(kit::InHost(a(), [&] {
            VYS_SREF h = 0;
            EXPECT_EQ(VycConnect(&h, "ADIDB", user.c_str(), "acct", r.server), VYS_ESERVERREJ);
        }));
        EXPECT_TRUE(kit::WaitFileHas(b(), kit::kSessLog, r.reason)) << b().SessLog();
        EXPECT_TRUE(GatewayEnded(b(), 1));
        EXPECT_TRUE(b().SessionsFreed()) << b().Sessions().text;
        EXPECT_TRUE(a().SessionsFreed()) << a().Sessions().text;
    }
}

TEST_F(AdiE2E, TheKvlHostReachesAnEchoServerOnAThroughTheGatewayOnB)
{
    // adi_from_kvl runs as the Kvl user: the users file maps only that user
    // to A's user, so the onward session holds only if it does.
    Peer kvl = Peer::Connect(k(), lan.Addr(1), 7502, Script().Send("hello from K").Expect("echo:hello from K").Close());
    EXPECT_TRUE(kvl.Done()) << Logs() << a().ReadFile(kEcho);
    EXPECT_TRUE(kit::WaitFileHas(a(), kEcho, "session ended")) << a().ReadFile(kEcho);
    // After K's close B's resource dump no longer lists the Kvl session.
    EXPECT_TRUE(b().SessionsFreed()) << b().Sessions().text;
    EXPECT_TRUE(a().SessionsFreed()) << a().Sessions().text;
    EXPECT_NE(b().Events().find("StartKVLServer called"), std::string::npos) << b().Events();
}

// Callers the gateway does not serve: each Kvl connection ends at once,
// nothing goes on to A, and B frees the Kvl session.
TEST_F(AdiE2E, AnUnknownCallerOrAKvlUidThatIsMissingOrRootIsRefused)
{
    b().ExpectErrors({", 11014, Main,KVLUID", ", 11013, Main,KVLHOST empty"});
    struct row {
        const char *what;
        std::string env;
        bool unknownCaller;   // from host X, which B's route file does not name
    };
    const row rows[] = {
        {"no KVLUID", "KVLUID= ADI_SYSTEM=HOSTA ADI_SERVER=vycsrv", false},
        {"KVLUID root", "KVLUID=0 ADI_SYSTEM=HOSTA ADI_SERVER=vycsrv", false},
        {"an unknown caller", KvlEnv("HOSTA"), true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(b().WriteFile("/usr/bin/KVLADI", Wrapper(r.env), 0755), 0);
        Peer kvl = Peer::Connect(r.unknownCaller ? x() : k(), lan.Addr(1), 7502, Script().Eof());
        EXPECT_TRUE(kvl.Done()) << b().Events() << b().hubd.Err();
        EXPECT_TRUE(b().SessionsFreed()) << b().Sessions().text;
        EXPECT_TRUE(a().Sessions().Empty()) << a().Sessions().text;
    }
    EXPECT_FALSE(a().Exists(kEcho)) << a().ReadFile(kEcho);
    // The wrapper's adi_from_kvl writes its error traces on hubd's standard error.
    const std::string trace = b().hubd.Err();
    EXPECT_NE(trace.find("main (1): Main,KVLUID not set or not a user other than root"), std::string::npos) << trace;
    EXPECT_NE(trace.find("main (1): The caller is no Kvl host of the route file"), std::string::npos) << trace;
}

// ---- one host, the framed loopback device ----------------------------------------------------

const char kLb[] = "/dev/vys/tp4-lb0";
constexpr int kOsi = 2;                    // OSI addresses "LL,TSAP/LL,NSAP" (hexadecimal)
const char kAdiAt[] = "02,0A0B/03,49AA01";   // B's ADI listener
const char kKvlAt[] = "02,0D0E/03,49BB02";   // the Kvl host

class AdiFramedE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        b = HubdHost::Start("adihost", kit::HubdOptions("HOSTB:S:\n" +
                                                            Listen("LSTN", "tcp", 1, 1, "7101/127.0.0.1", "") +
                                                            Listen("ADI", kLb, 0, kOsi, kAdiAt, "ADI") +
                                                            Dest("KVLH", kLb, 0, kOsi, kKvlAt, "BEX 0102abcd") +
                                                            Dest("SELF", "tcp", 1, 1, "7101/127.0.0.1", "") +
                                                            "ADIQ:Q:\n\t:SELF,ADIDB:\n" + kAdiDb,
                                                        "hubdtest"));
        ASSERT_TRUE(b.Ok()) << b.Error();
        GatewayHost(b, b, "SELF");
        ASSERT_TRUE(b.StartHubd());
        ASSERT_TRUE(b.WaitListening()) << b.Events();
    }
    HubdHost b;
};

TEST_F(AdiFramedE2E, BothDirectionsOnTheFramedLoopbackDevice)
{
    // adi_to_kvl: the call carries the route's user data from B's ADI
    // address; a 10000-byte Kvl message in TSDU pieces reaches the client
    // whole, and the client's 10000 bytes reach K as one unit.
    const std::string big = Pattern(10000, 'A'), back = Pattern(10000, 'k');
    Peer kvl = Peer::TliListen(b, kLb, kOsi, kKvlAt,
                               Script()
                                   .Unit("to-kvl")
                                   .Send("from-kvl")
                                   .Unit(big)
                                   .More(back.substr(0, 4096))
                                   .More(back.substr(4096, 4096))
                                   .Send(back.substr(8192))
                                   .Close());
    ASSERT_TRUE(kvl.Valid()) << kvl.Error();
    ClientExchange(b, "ADIQ", big, back);
    EXPECT_TRUE(kvl.Done()) << b.Events() << b.ReadFile(kTrace);
    EXPECT_EQ(kvl.CallUserData(), std::string("\x01\x02\xab\xcd"));
    EXPECT_EQ(kvl.CallingAddress(), std::string("\x03\x49\xaa\x01\x02\x0a\x0b"));
    std::vector<std::string> units = kvl.Units();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], "to-kvl");
    EXPECT_TRUE(units[1] == big);
    EXPECT_TRUE(GatewayEnded(b)) << b.Events();
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;

    // adi_from_kvl: K calls B's ADI entry from its own address; its unit
    // goes to the echo server on B and the answer comes back as one unit.
    Peer caller = Peer::TliConnect(b, kLb, kOsi, kAdiAt, Script().Send("hello").Unit("echo:hello").Close(), kKvlAt);
    EXPECT_TRUE(caller.Done()) << b.Events() << b.hubd.Err();
    EXPECT_TRUE(kit::WaitFileHas(b, kEcho, "session ended")) << b.ReadFile(kEcho);
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
}

} // namespace
