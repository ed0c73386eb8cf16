// Record files and printing between two test hosts, each with its own hubd:
// ftcli typed into under a pseudo-terminal on A by a user outside the
// installation group, against FILEHOST on B; vys_print on A printing on B's
// database printer (the fixture program of B's L entry); and the list calls
// of iox against FILEHOST and against the fixture as a database's file service.
#include <gtest/gtest.h>

#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ct_pty.h"
#include "kit.h"
#include "vys_codes.h"

namespace {

using hostkit::Host;
using hostkit::RunResult;
using kit::HubdHost;
using kit::Scrambled;
using kit::Slurp;

const char kUser[] = "tuser";          // B's user
const char kPassword[] = "Rem0te-files";
const char kHomeB[] = "/tmp/home/tuser";
constexpr uid_t kUid = 2001;
const char kLocal[] = "auser";         // A's user, outside the installation group
constexpr uid_t kLocalUid = 2002;
const char kHomeA[] = "/tmp/home/auser";
const char kPam[] = "vys-files";
const char kFixture[] = "/usr/local/bin/dbserv";

std::string Program(const char *Name) { return std::string(VYS_BINARY_DIR) + "/tests/e2e/" + Name; }

class FilesE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        kit::PairOptions o("10.77.22", 7322);
        o.pam = kPam;
        ASSERT_TRUE(pair.Start(o));
        // B: the user, the site program FILEHOST runs, the database DBB whose
        // program is the fixture.
        ASSERT_EQ(b.AddUser(kUser, kPassword, kUid), 0);
        ASSERT_EQ(b.WriteFile("/usr/VYS/bin/FILEHOST.FTYPE", Slurp(FH_FTYPE), 0755), 0);
        ASSERT_EQ(b.WriteFile(kFixture, Slurp(DB_FIXTURE), 0755), 0);
        ASSERT_EQ(b.AppendFile("/etc/ROUTE-FILE", "DBB:L:\n\t:/db/b:\n\t:/quan:\n\t:" + std::string(kFixture) + ":\n"), 0);
        // A: the user, DBB known as a database on HOSTB, and the user's
        // sub-records for it in the users file.
        ASSERT_EQ(a.AddUser(kLocal, "unused-pw", kLocalUid), 0);
        ASSERT_EQ(a.AppendFile("/etc/ROUTE-FILE", "DBB:Q:\n\t:HOSTB,DBB:\n"), 0);
        std::string netid = std::string(kUser) + "," + Scrambled(kUser, kPassword);
        ASSERT_EQ(a.WriteFile("/etc/USERS-FILE", std::string(kLocal) + ":\nDBB:" + netid + "\nHOSTB:" + netid + "\n#\n"),
                  0);
        ASSERT_TRUE(pair.StartHubds());
    }

    std::string Logs() { return pair.Logs(); }
    std::string Owners(const Host &H, const std::string &Dir, const std::string &Names)
    {
        return H.Run({"sh", "-c", "cd " + Dir + " && stat -c '%n %u:%g' " + Names}).out;
    }
    // Runs Argv on A as the local user in its home directory.
    RunResult AsLocal(const std::vector<std::string> &Argv, const std::string &Input = "")
    {
        hostkit::RunOptions ro;
        ro.uid = kLocalUid;
        ro.gid = kLocalUid;
        ro.cwd = kHomeA;
        ro.stdinData = Input;
        ro.env = {"HOME=" + std::string(kHomeA)};
        return a.Run(Argv, ro);
    }
    // The fixture's script for Server, in B's user's home.
    void Script(const std::string &Server, const std::string &Rules)
    {
        ASSERT_EQ(b.WriteFile(std::string(kHomeB) + "/" + Server + ".script", Rules), 0);
        ASSERT_EQ(b.Run({"chown", "-R", std::to_string(kUid) + ":" + std::to_string(kUid), kHomeB}).status, 0);
        (void)b.Run({"rm", "-f", std::string(kHomeB) + "/" + Server + ".log"});
    }
    std::string FixtureLog(const std::string &Server) { return b.ReadFile(std::string(kHomeB) + "/" + Server + ".log"); }

    kit::HostPair pair;
    HubdHost &a = pair.a, &b = pair.b;
};

// ftcli under a pseudo-terminal, typed into as the local user.
struct Session {
    ct::Term t{kHomeA};
    size_t mark = 0;

    bool Wait(const std::string &Text, int Ms = 20000)
    {
        if (!t.WaitFor(Text, Ms, mark)) return false;
        mark = t.Screen.find(Text, mark) + Text.size();
        return true;
    }
    // Waits for the prompt, then types Line.
    bool Cmd(const std::string &Line, const std::string &Prompt = "ftcli> ")
    {
        if (!Wait(Prompt)) return false;
        t.Type(Line + "\r");
        return true;
    }
};

} // namespace

TEST_F(FilesE2E, FtcliTypedIntoAsAUserOutsideTheGroup)
{
    // Local items of the user: a text item and a binary one.
    const std::string blob("bin\0\xFE\n\xFF" "ary", 11);
    for (const char *d : {"/local", "/back"}) ASSERT_EQ(a.Run({"mkdir", "-p", std::string(kHomeA) + d}).status, 0);
    ASSERT_EQ(a.WriteFile(std::string(kHomeA) + "/local/note", "hello\nworld\n"), 0);
    ASSERT_EQ(a.WriteFile(std::string(kHomeA) + "/local/blob", blob), 0);
    ASSERT_EQ(a.Run({"chown", "-R", "auser:auser", kHomeA}).status, 0);
    gid_t vys = 0;
    {
        std::string g = a.Run({"getent", "group", "vys"}).out;
        ASSERT_FALSE(g.empty()) << "no installation group on A";
        vys = static_cast<gid_t>(std::stoul(g.substr(g.find(':', g.find(':') + 1) + 1)));
    }
    RunResult mode = a.Run({"stat", "-c", "%G %a", "/usr/VYS/bin/ftcli"});
    EXPECT_EQ(mode.out, "vys 2755\n") << "ftcli is installed set-group-id";

    const std::string local = std::string(kHomeA) + "/local", back = std::string(kHomeA) + "/back";
    std::string screen;
    int status = -1;
    screen = kit::CallText(a, [&]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setgid(kLocalUid) != 0 || setuid(kLocalUid) != 0) return "no user";
        Session s;
        s.t.Private = false;
        s.t.Program = "/usr/VYS/bin/ftcli";
        s.t.Start({}, -1, {"PATH=/usr/bin:/bin"});
        bool ok = s.Cmd("connect HOSTB " + std::string(kUser) + "," + kPassword) && s.Cmd("status") &&
                  s.Cmd("set overwrite on") && s.Cmd("createfile REC") &&
                  s.Cmd("put REC note") && s.Cmd(local, "local directory: ") &&
                  s.Cmd("put REC *") && s.Cmd(local, "local directory: ") &&
                  s.Cmd("set bin on") && s.Cmd("put REC blob") && s.Cmd(local, "local directory: ") &&
                  s.Cmd("get REC blob") && s.Cmd(back, "local directory: ") &&
                  s.Cmd("set bin off") && s.Cmd("get REC *") && s.Cmd(back, "local directory: ") &&
                  s.Cmd("get REC none") && s.Cmd(back, "local directory: ") &&
                  s.Cmd("deleteitem REC note") && s.Cmd("!id -G; touch shell-made") && s.Cmd("help") &&
                  s.Cmd("deletefile REC") && s.Cmd("disconnect") && s.Cmd("status") && s.Cmd("quit");
        int st = s.t.Wait(20000);
        return (ok ? "" : "[stuck]") + s.t.Screen + "\n[exit " + std::to_string(st) + "]";
    }, 90000);
    ASSERT_NE(screen.find("[exit "), std::string::npos) << screen;
    status = std::stoi(screen.substr(screen.rfind("[exit ") + 6));
    ASSERT_EQ(screen.find("[stuck]"), std::string::npos) << screen << Logs();

    // The screen: the session, each transfer, the shell's groups, help.
    EXPECT_NE(screen.find("System: HOSTB\r\nUser: tuser\r\nAccount: \"\"\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[2 out of 2 items transferred]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("*\r\n[1 items transferred]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[Item not found]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("ftcli copies items between remote record files and local directories."), std::string::npos);
    EXPECT_NE(screen.find("Status\r\n\r\nNot connected\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[1 transfers failed]"), std::string::npos) << screen;
    EXPECT_EQ(status, 1) << screen;
    size_t groups = screen.find("touch shell-made\r\n");
    ASSERT_NE(groups, std::string::npos) << screen;
    std::string ids = screen.substr(groups + 18, screen.find('\r', groups + 18) - groups - 18);
    EXPECT_EQ(ids, std::to_string(kLocalUid)) << "the shell runs without the installation group " << vys;

    // B's disk: the record file is gone again.
    EXPECT_FALSE(b.Exists(std::string(kHomeB) + "/REC"));
    // A's disk: the items got back, byte for byte, owned by the user alone.
    bool ok = false;
    EXPECT_EQ(a.ReadFile(back + "/blob", &ok), blob);
    EXPECT_TRUE(ok);
    EXPECT_EQ(a.ReadFile(back + "/note", &ok), "hello\nworld\n");
    EXPECT_EQ(Owners(a, kHomeA, "back/blob back/note shell-made"),
              "back/blob 2002:2002\nback/note 2002:2002\nshell-made 2002:2002\n");
    EXPECT_EQ(Logs().find(kPassword), std::string::npos);
}

// The items on B while the session holds them: written there as B's user,
// text with its newlines, binary unchanged.
TEST_F(FilesE2E, FtcliPutsOnBsDisk)
{
    const std::string blob("\0\x01\xFE\n", 4);
    ASSERT_EQ(a.Run({"mkdir", "-p", std::string(kHomeA) + "/local"}).status, 0);
    ASSERT_EQ(a.WriteFile(std::string(kHomeA) + "/local/note", "a\nb\n"), 0);
    ASSERT_EQ(a.WriteFile(std::string(kHomeA) + "/local/blob", blob), 0);
    ASSERT_EQ(a.Run({"chown", "-R", "auser:auser", kHomeA}).status, 0);
    const std::string local = std::string(kHomeA) + "/local";
    RunResult r = AsLocal({"/usr/VYS/bin/ftcli", "HOSTB", std::string(kUser) + "," + kPassword},
                          "createfile KEEP\nput KEEP note\n" + local + "\nset bin on\nput KEEP blob\n" + local +
                              "\nput KEEP blob\n" + local + "\nquit\n");
    EXPECT_EQ(r.ExitCode(), 1) << r.Describe() << Logs();   // the second put meets the item there
    EXPECT_NE(r.out.find("[Item exists and the file is not open for update]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;   // the echo of input cuts it
    bool ok = false;
    EXPECT_EQ(b.ReadFile(std::string(kHomeB) + "/KEEP/note", &ok), "a\nb\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(b.ReadFile(std::string(kHomeB) + "/KEEP/blob", &ok), blob);
    EXPECT_EQ(Owners(b, kHomeB, "KEEP KEEP/note KEEP/blob"), "KEEP 2001:2001\nKEEP/note 2001:2001\nKEEP/blob 2001:2001\n");
}

TEST_F(FilesE2E, VysPrintOnTheDatabasePrinter)
{
    ASSERT_EQ(a.WriteFile(std::string(kHomeA) + "/doc.txt", "line\tone\nline two\n"), 0);
    ASSERT_EQ(a.Run({"chown", "-R", "auser:auser", kHomeA}).status, 0);
    RunResult mode = a.Run({"stat", "-c", "%G %a", "/usr/VYS/bin/vys_print"});
    EXPECT_EQ(mode.out, "vys 2755\n") << "vys_print is installed set-group-id";

    Script("PRINTER-SERVER", "# every packet accepted\n");
    RunResult r = AsLocal({"/usr/VYS/bin/vys_print", "-sDBB", "-fdoc.txt", "-t2", "-qLASER", "-n2"});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe() << Logs() << FixtureLog("PRINTER-SERVER");
    std::string log = FixtureLog("PRINTER-SERVER");
    // Started for the database as B's user with the session's account; the packets byte for byte.
    EXPECT_NE(log.find("uid=2001 server=PRINTER-SERVER system=DBB account=SERVERS\n"), std::string::npos) << log;
    EXPECT_NE(log.find("accept rc=0"), std::string::npos) << log;
    const std::string packets = "in fn=8110 ref=1 q= d=4c41534552fefe32fe\n"   // LASER, no options, 2
                                "out fn=0000 ref=1 qlen=0 dlen=0 rc=0\n"
                                "in fn=8100 ref=1 q= d=\n"
                                "out fn=0000 ref=1 qlen=0 dlen=0 rc=0\n"
                                "in fn=8102 ref=1 q= d=6c696e6520206f6e650d0a6c696e652074776f0d0a\n"
                                "out fn=0000 ref=1 qlen=0 dlen=0 rc=0\n"
                                "in fn=8101 ref=1 q= d=\n";
    EXPECT_NE(log.find(packets), std::string::npos) << log;

    // What a peer can bring about: silence, a refusal, a disconnect.
    struct Case {
        const char *name, *rules;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"no answer", "8100 silence\n", {"-w0"}, 10},
        {"a refused close", "8101 code 4097\n", {}, 11},
        {"the host disconnects", "8102 close\n", {}, 13},
        {"a large answer is taken", "8100 ok qlen=250 dlen=3000\n", {}, 0},
    };
    for (const Case &c : cases) {
        Script("PRINTER-SERVER", c.rules);
        std::vector<std::string> argv = {"/usr/VYS/bin/vys_print", "-sDBB", "-fdoc.txt"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        r = AsLocal(argv);
        EXPECT_EQ(r.ExitCode(), c.status) << c.name << "\n" << r.Describe() << FixtureLog("PRINTER-SERVER");
    }
    EXPECT_EQ(Logs().find(kPassword), std::string::npos);
}

TEST_F(FilesE2E, ListCallsAgainstFilehostAndADatabase)
{
    // FILEHOST: the iox client's list of ids, walked to its end.
    const std::string file = std::string(kHomeB) + "/LEDGER";
    RunResult r = a.Run({Program("e2e_iox_client"), "HOSTB", kUser, kPassword, file});
    ASSERT_TRUE(r.Ok()) << r.Describe() << Logs();
    EXPECT_NE(r.out.find("\nok next after the end\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nlist BIG,BLOB,ORDER2\n"), std::string::npos) << r.out;

    // The database's file service: the fixture started as FILEHOST for DBB.
    Script("FILEHOST", "8220 ok ref=3 d=%FE%FE%FE%FE times=0\n"
                       "8080 ok ref=3 times=0\n"
                       "8281 ok\n"
                       "8289 ok q=ORD1\n"
                       "8289 ok q=ORD2\n"
                       "8289 code 4111\n"
                       "8285 ok\n"
                       "8282 ok\n"
                       "828a ok q=ORD1%FE%00%0419990 d=item%20one\n"
                       "8289 ok q=ORD2\n"
                       "8058 ok q=%00%00 d=locked%20two\n"
                       "828a code 4111\n"
                       "8282 code 4110\n"
                       "8057 ok\n"
                       "8054 code 4103\n"
                       "8051 ok dlen=5000\n"
                       "8054 ok\n"
                       "8288 ok ref=0\n"
                       "8050 ok dlen=8000\n");
    r = a.Run({Program("e2e_list_client"), "DBB", kUser, kPassword});
    std::string log = FixtureLog("FILEHOST");
    ASSERT_TRUE(r.Ok()) << r.Describe() << log << Logs();
    EXPECT_NE(r.out.find("id ORD1\nid ORD2\nok end of the selection\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("item ORD1 type 4 date 19990: item one\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("item ORD2: locked two\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ndone\n"), std::string::npos) << r.out;
    // The requests byte for byte: select mode 0x80 and its sentence, the
    // saved-list names, the list's reference in read next item, the lock byte.
    for (const char *want : {
             "in fn=8220 ref=0 q=555270 d=4f5244455253\n",                 // open ORDERS
             "in fn=8281 ref=3 q=80 d=5749544820515459203e2035\n",         // WITH QTY > 5
             "in fn=8285 ref=3 q=424947fe4f4e4553 d=\n",                   // BIG AM ONES
             "in fn=8220 ref=0 q=555270 d=504f494e5445522d46494c45\n",     // POINTER-FILE
             "in fn=8282 ref=3 q=424947fe4f4e4553 d=\n",
             "in fn=828a ref=3 q=03 d=\n",
             "in fn=8058 ref=3 q=804f524432 d=\n",                         // lock read ORD2
             "in fn=8282 ref=3 q=fe5341564544fe4c31 d=\n",                 // AM SAVED AM L1
             "in fn=8057 ref=3 q=804f524431 d=\n",                         // lock ORD1, mode 2
             "in fn=8054 ref=3 q=4f524439 d=\n",                           // locate ORD9
             "in fn=8288 ref=0 q=424947fe4f4e4553 d=\n",                   // delete list
             "in fn=8080 ref=3 q= d=\n",
         })
        EXPECT_NE(log.find(want), std::string::npos) << want << log;
    EXPECT_EQ(Logs().find(kPassword), std::string::npos);
}
