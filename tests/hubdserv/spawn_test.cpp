// The programs hubd starts: argument vectors and environments in their
// order (a table per starter), the one-word rule for names from the
// session, and real starts of the recording fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hub_serv.h"
#include "vys_codes.h"
#include "vys_event.h"
#include "vys_shword.h"
#include "vys_sock.h"

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// The install root is found once: fixed before any test reads it.
struct RootEnv : ::testing::Environment {
    // Entries such as TZ and JXROOT are copied from this process's environment into the vectors
    // under test, so a TZ left over from the calling shell would add an entry that the tables do
    // not expect.
    void SetUp() override
    {
        setenv("JXROOT", "/opt/jx", 1);
        unsetenv("TZ");
        unsetenv("KVLHOST");
    }
};
// Initialising this pointer registers the environment before main runs the tests. gtest owns the
// object from then on, so nothing here deletes it.
const auto *const Registered = ::testing::AddGlobalTestEnvironment(new RootEnv);

// Walks ArgvP up to its null entry, the same end mark that execve relies on, and copies the
// strings. The result therefore stays valid when a test fills the same hub_exec again.
Strings Argv(const hub_exec &E)
{
    Strings v;
    for (int i = 0; E.ArgvP[i]; ++i) v.emplace_back(E.ArgvP[i]);
    return v;
}

// Same walk over EnvP. Comparing the whole list makes a missing, an extra or a misplaced entry
// fail.
Strings Envp(const hub_exec &E)
{
    Strings v;
    for (int i = 0; E.EnvP[i]; ++i) v.emplace_back(E.EnvP[i]);
    return v;
}

// The array reference lets the compiler supply N, so a text that is too long is cut and still
// terminated. The cast is there because snprintf does not take uchar arrays.
template <size_t N> void Set(uchar (&Field)[N], const char *Text) { snprintf(reinterpret_cast<char *>(Field), N, "%s", Text); }

// Only the first character of Kind counts: it becomes SystemType, and 'L' also fills System with
// DB1. Userid carries a password part after the comma, so a test can tell which starters pass it
// on. The number fields mostly differ from each other, so that two swapped ones show up in an
// expected vector.
session_connect Session(const char *Kind)
{
    session_connect sc{};
    strcpy(sc.System, Kind[0] == 'L' ? "DB1" : "");
    strcpy(sc.Userid, "joe,secret");
    strcpy(sc.Account, "acc");
    strcpy(sc.ServerName, "srv");
    strcpy(sc.ClientId, "A*joe");
    strcpy(sc.Lineid, "L1");
    sc.SystemType[0] = Kind[0];
    Set(sc.Quandel.QuanRoot, "/quan");
    Set(sc.Quandel.QuandelPath, "qprog");
    sc.Protocol = 1;
    sc.Class = 2;
    sc.Flags = 0x10;
    sc.Timeout = 5;
    sc.Reference = 3;
    return sc;
}

// With the default descriptor these fields become the arguments 7 4096 2 3 1 0 of a terminal
// server: descriptor, TSDU size, service type, resource number, software index, hardware index.
conn_blk Conn(int Fd = 7)
{
    conn_blk cb{};
    cb.FileDesc = Fd;
    cb.TsduSize = 4096;
    cb.ServiceType = 2;
    cb.ResourceNumber = 3;
    cb.SoftwareIndex = 1;
    cb.HardwareIndex = 0;
    cb.Tp = &SocTpRow;
    return cb;
}

// The event log of these in-process starts: a file of the test's own, never the machine's log.
const std::string kEventLog = "/tmp/hubdserv-events-" + std::to_string(getpid());

class SpawnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes back as HUBDQ=1234 in the starters' environments.
        VysIpcKey = 1234;
        snprintf(VysBinPath, sizeof VysBinPath, "/opt/jx/bin/");
        snprintf(VysEventLogFile, sizeof VysEventLogFile, "%s", kEventLog.c_str());
        // Paths that do not exist keep the machine's own profiles out of the shell commands
        // compared below.
        HubSetProfilePaths("/nonexistent/vysprofile", "/nonexistent/profile");
        // Instance 0 adds no JXINSTANCE entry. It is set again for each test because
        // TerminalServerVectors leaves it at 3.
        VysHdInstance(0);
        unsetenv("TZ");
    }
    void TearDown() override
    {
        HubSetProfilePaths(nullptr, nullptr);
        // The file name holds the process id, so without this each run could leave another log in
        // /tmp.
        unlink(kEventLog.c_str());
    }
};

// QUANLINEID is the line id number followed directly by the terminal type digit: 12 and 1 give
// 121, and further down 9 and 1 give 91.
TEST_F(SpawnTest, TerminalServerVectors)
{
    struct Case {
        const char *Kind;
        int Mode;
        const char *Login;
        Strings Env;
    };
    const Strings unix = {"HUBDQ=1234", "QUANROOT=", "QUANDBPATH=", "QUANPATH=", "QUANACC=", "QUANLINEID=121",
                          "JXROOT=/opt/jx"};
    const Strings vorn = {"HUBDQ=1234", "QUANROOT=/quan", "QUANDBPATH=DB1", "QUANPATH=qprog", "QUANACC=acc",
                          "QUANLINEID=121", "JXROOT=/opt/jx"};
    // Session fills the Quandel and account fields for both kinds, yet for "*" the entries must
    // come out empty. For "L" the mode changes only the login argument, VORN against VORN*, and
    // leaves the environment alone.
    const Case cases[] = {{"*", 0, "UNIX", unix}, {"L", 0, "VORN", vorn}, {"L", 1, "VORN*", vorn}};
    for (const Case &c : cases) {
        session_connect sc = Session(c.Kind);
        conn_blk cb = Conn();
        hub_spawn_sess sess = {.Lineidnum = 12, .TermType = 1};
        hub_exec e;
        ASSERT_EQ(HubTermExec(&e, &sc, &cb, c.Mode, "", &sess), VYS_OK);
        EXPECT_STREQ(e.Path, "/opt/jx/bin/TERMHOST");
        // Userid is "joe,secret", but only the part before the comma may appear among the
        // arguments.
        EXPECT_EQ(Argv(e), (Strings{"/opt/jx/bin/TERMHOST", "7", "4096", "2", "3", "1", "0", "joe",
                                    kEventLog, c.Login, "", ""}))
            << c.Login;
        EXPECT_EQ(Envp(e), c.Env) << c.Login;
    }
    // Instance and TZ come last, in that order.
    VysHdInstance(3);
    setenv("TZ", "UTC", 1);
    session_connect sc = Session("*");
    conn_blk cb = Conn();
    hub_spawn_sess sess = {.Lineidnum = 9, .TermType = 1};
    hub_exec e;
    ASSERT_EQ(HubTermExec(&e, &sc, &cb, 0, "", &sess), VYS_OK);
    Strings env = Envp(e);
    // Seven base entries plus JXINSTANCE and TZ. This must be an ASSERT, since the lines below
    // index up to 8.
    ASSERT_EQ(env.size(), 9u);
    EXPECT_EQ(env[5], "QUANLINEID=91");
    EXPECT_EQ(env[6], "JXINSTANCE=3");
    EXPECT_EQ(env[7], "JXROOT=/opt/jx");
    EXPECT_EQ(env[8], "TZ=UTC");
}

TEST_F(SpawnTest, CharacterKvlAndRelayVectors)
{
    conn_blk cb = Conn(5);
    hub_exec e;
    // The session number 44 gets the digit 0 here, giving 440. There is no session block to take a
    // user from, so that argument is an empty string and still keeps its place.
    ASSERT_EQ(HubBytehostExec(&e, &cb, 44), VYS_OK);
    EXPECT_EQ(Argv(e), (Strings{"/opt/jx/bin/BYTEHOST", "5", "4096", "2", "3", "1", "0", "",
                                kEventLog, "UNIX", "", ""}));
    EXPECT_EQ(Envp(e), (Strings{"HUBDQ=1234", "QUANROOT=", "QUANDBPATH=", "QUANPATH=", "QUANACC=", "QUANLINEID=440",
                                "JXROOT=/opt/jx"}));

    // The program is told descriptor 3 although the connection block holds 5, and its line id ends
    // in the digit 3. Its path does not come from VysBinPath.
    ASSERT_EQ(HubKvlExec(&e, 2, &cb, 44, "5001", "", ""), VYS_OK);
    EXPECT_EQ(Argv(e), (Strings{"/usr/bin/KVLADI", "3", "4096", "2", "3", "1", "0", "5001", "0"}));
    EXPECT_EQ(Envp(e), (Strings{"HUBDQ=1234", "QUANLINEID=443", "KVLHOST=", "JXROOT=/opt/jx"}));
    // The calling host's name, whatever hubd's own environment holds.
    setenv("KVLHOST", "STALE", 1);
    ASSERT_EQ(HubKvlExec(&e, 1, &cb, 44, "5001", "", "MFA"), VYS_OK);
    EXPECT_EQ(Envp(e), (Strings{"HUBDQ=1234", "QUANLINEID=443", "KVLHOST=MFA", "JXROOT=/opt/jx"}));
    // The fixture's SetUp clears TZ but not KVLHOST, so the variable has to be removed here.
    unsetenv("KVLHOST");

    session_connect sc = Session("*");
    strcpy(sc.System, "FAR");
    // An empty account must still take up its place in JX_REWIREOUT: nothing stands between the
    // two blanks after L1, and a reader that splits at single blanks still finds srv in the right
    // position.
    sc.Account[0] = '\0';
    ASSERT_EQ(HubRewireExec(&e, &sc, &cb), VYS_OK);
    EXPECT_STREQ(e.Path, "/opt/jx/bin/rewire");
    // Argument 0 is the bare program name, unlike the terminal server's, which repeats the full
    // path.
    EXPECT_EQ(Argv(e), (Strings{"rewire", "L1", "FAR", "joe"}));
    // The user id keeps its password part for the next hop; the hop count is last.
    EXPECT_EQ(Envp(e), (Strings{"JX_REWIREIN=5 1 0 4096 2", "JX_REWIREOUT=1 2 16 5 FAR joe,secret L1  srv A*joe 3",
                                "HUBDQ=1234", "JX_EVENTLOG=" + kEventLog, "JXROOT=/opt/jx"}));

    // Blanks and '%' inside a text travel as escapes, so the items stay
    // apart; hubd's own hop limit goes along when it is one rewire takes.
    struct Case {
        const char *Userid, *Account, *HopLimit;
        Strings Env;
    };
    // A blank becomes %20 and '%' becomes %25, so an account that is literally "%20" travels as
    // %2520 and one round of decoding gives it back. The limits 7 and 255 are passed on, while 0
    // and 256, just outside the range, are left out without failing the start.
    const Case cases[] = {
        {"joe,+a b", "two words", nullptr,
         {"JX_REWIREOUT=1 2 16 5 FAR joe,+a%20b L1 two%20words srv A*joe 3", "HUBDQ=1234",
          "JX_EVENTLOG=" + kEventLog, "JXROOT=/opt/jx"}},
        {"joe,+50%", "%20", "7",
         {"JX_REWIREOUT=1 2 16 5 FAR joe,+50%25 L1 %2520 srv A*joe 3", "HUBDQ=1234", "JX_EVENTLOG=" + kEventLog,
          "JX_HOP_LIMIT=7", "JXROOT=/opt/jx"}},
        {"joe", "", "255",
         {"JX_REWIREOUT=1 2 16 5 FAR joe L1  srv A*joe 3", "HUBDQ=1234", "JX_EVENTLOG=" + kEventLog,
          "JX_HOP_LIMIT=255", "JXROOT=/opt/jx"}},
        {"joe", "", "0",
         {"JX_REWIREOUT=1 2 16 5 FAR joe L1  srv A*joe 3", "HUBDQ=1234", "JX_EVENTLOG=" + kEventLog,
          "JXROOT=/opt/jx"}},
        {"joe", "", "256",
         {"JX_REWIREOUT=1 2 16 5 FAR joe L1  srv A*joe 3", "HUBDQ=1234", "JX_EVENTLOG=" + kEventLog,
          "JXROOT=/opt/jx"}},
    };
    for (const Case &c : cases) {
        strcpy(sc.Userid, c.Userid);
        strcpy(sc.Account, c.Account);
        // The variable is removed as well as set, or a case without a limit would inherit the one
        // from the case before.
        if (c.HopLimit != nullptr)
            setenv("JX_HOP_LIMIT", c.HopLimit, 1);
        else
            unsetenv("JX_HOP_LIMIT");
        ASSERT_EQ(HubRewireExec(&e, &sc, &cb), VYS_OK) << c.Userid;
        Strings env = Envp(e);
        // Erasing the first element of an empty vector is undefined, so this check has to stop the
        // test first.
        ASSERT_FALSE(env.empty());
        // Drops JX_REWIREIN, which is the same for each case and was compared above.
        env.erase(env.begin());
        EXPECT_EQ(env, c.Env) << c.Userid << " " << (c.HopLimit ? c.HopLimit : "unset");
        EXPECT_EQ(Argv(e), (Strings{"rewire", "L1", "FAR", "joe"}));
    }
    unsetenv("JX_HOP_LIMIT");
}

TEST_F(SpawnTest, ServerStartedAsTheUserVectors)
{
    passwd pw{};
    pw.pw_name = const_cast<char *>("joe");
    // With a home directory that does not exist there is no personal profile to source, so the
    // command is the exec alone.
    pw.pw_dir = const_cast<char *>("/nonexistent/home/joe");
    pw.pw_shell = const_cast<char *>("/bin/bash");
    session_connect sc = Session("*");
    hub_exec e;
    // The program is started through sh -c, with the server name as one quoted word. Unlike the
    // terminal server's environment, this one has no HUBDQ entry, and the line id ends in 0: 12
    // gives 120.
    ASSERT_EQ(HubServerExec(&e, &sc, &pw, 12, 0, 0), VYS_OK);
    EXPECT_STREQ(e.Path, "/bin/sh");
    EXPECT_EQ(Argv(e), (Strings{"sh", "-c", " exec 'srv'"}));
    EXPECT_EQ(Envp(e), (Strings{"HOME=/nonexistent/home/joe", "PATH=/nonexistent/home/joe:/bin:/usr/bin",
                                "SHELL=/bin/bash", "MAIL=/usr/mail/joe", "QUANLINEID=120", "JXROOT=/opt/jx"}));

    setenv("TZ", "UTC", 1);
    sc = Session("L");
    ASSERT_EQ(HubServerExec(&e, &sc, &pw, 12, 0, 1), VYS_OK);
    // With the last argument 1 the command runs the Quandel program, joined from QuanRoot and
    // QuandelPath, and the server name and system become its -c and -d values. Each text from the
    // session is quoted separately.
    EXPECT_EQ(Argv(e), (Strings{"sh", "-c", " exec '/quan/qprog' -T S -c 'srv' -d 'DB1'"}));
    EXPECT_EQ(Envp(e), (Strings{"HOME=/nonexistent/home/joe", "PATH=/nonexistent/home/joe:/bin:/usr/bin",
                                "SHELL=/bin/bash", "MAIL=/usr/mail/joe", "QUANROOT=/quan", "QUANACC=acc",
                                "QUANLINEID=120", "JXROOT=/opt/jx", "TZ=UTC"}));
    // An absolute QuandelPath is used as it stands, without QuanRoot in front.
    Set(sc.Quandel.QuandelPath, "/abs/q");
    ASSERT_EQ(HubServerExec(&e, &sc, &pw, 12, 0, 1), VYS_OK);
    EXPECT_EQ(e.Argv[2], std::string(" exec '/abs/q' -T S -c 'srv' -d 'DB1'"));
    // With an empty QuandelPath the bare name quandel is used, also without QuanRoot, which leaves
    // the shell to find it through PATH.
    Set(sc.Quandel.QuandelPath, "");
    ASSERT_EQ(HubServerExec(&e, &sc, &pw, 12, 0, 1), VYS_OK);
    EXPECT_EQ(e.Argv[2], std::string(" exec 'quandel' -T S -c 'srv' -d 'DB1'"));
}

// The remote command server, by any name of it, keeps the installation
// group only as its effective group: the shell that starts it must not
// drop it (-p); no other server is started so.
TEST_F(SpawnTest, RemoteCommandServer)
{
    fs::path dir = fs::temp_directory_path() / ("hubdserv_kesh_" + std::to_string(getpid()));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "other");
    // The two files have the same name and the same contents, so only a check of which file a path
    // leads to can tell them apart.
    std::ofstream(dir / "bin" / "keshserver") << "\n";
    std::ofstream(dir / "other" / "keshserver") << "\n";
    // The link's target is relative and resolves in the link's own directory, that is to
    // bin/keshserver.
    fs::create_symlink("keshserver", dir / "bin" / "keshserv");
    struct Case {
        std::string name;
        bool kesh;
    } const cases[] = {
        {"keshserver", true},   // a bare name of the install root's programs
        {"/opt/jx/bin/keshserver", true},
        {"srv", false},
        {"/opt/jx/bin/keshserverx", false},
        {(dir / "bin" / "keshserv").string(), false},   // another install root's
    };
    // VysBinPath is still /opt/jx/bin/ here, so the link in the temporary directory does not
    // count. The same link is accepted below once VysBinPath points there. The name ending in x
    // shows that a matching beginning is not enough.
    for (const Case &c : cases) EXPECT_EQ(HubIsKeshServer(c.name.c_str()), c.kesh) << c.name;

    passwd pw{};
    pw.pw_name = const_cast<char *>("joe");
    pw.pw_dir = const_cast<char *>("/nonexistent/home/joe");
    session_connect sc = Session("*");
    strcpy(sc.ServerName, "/opt/jx/bin/keshserver");
    hub_exec e;
    ASSERT_EQ(HubServerExec(&e, &sc, &pw, 12, 0, 0), VYS_OK);
    EXPECT_EQ(Argv(e), (Strings{"sh", "-p", "-c", " exec '/opt/jx/bin/keshserver'"}));
    // The link and the path through another directory name the same program.
    snprintf(VysBinPath, sizeof VysBinPath, "%s/bin/", dir.c_str());
    EXPECT_TRUE(HubIsKeshServer((dir / "bin" / "keshserv").c_str()));
    // This path differs as text from the one under VysBinPath, so a plain string comparison would
    // miss it.
    EXPECT_TRUE(HubIsKeshServer((dir / "other" / ".." / "bin" / "keshserver").c_str()));
    EXPECT_FALSE(HubIsKeshServer((dir / "other" / "keshserver").c_str()));
    fs::remove_all(dir);
}

TEST_F(SpawnTest, ProfilesOnlyWhereTheyExist)
{
    fs::path dir = fs::temp_directory_path() / ("hubdserv_prof_" + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    std::ofstream(dir / "vysprofile") << "\n";
    std::ofstream(dir / "profile") << "\n";
    std::ofstream(dir / "home" / ".vysprofile") << "\n";
    std::string home = (dir / "home").string();
    passwd pw{};
    pw.pw_name = const_cast<char *>("joe");
    // The passwd entry only points into home, so the string must outlive each use of pw.
    pw.pw_dir = home.data();
    pw.pw_shell = const_cast<char *>("");
    session_connect sc = Session("*");
    hub_exec e;
    std::string vp = (dir / "vysprofile").string(), sp = (dir / "profile").string();
    HubSetProfilePaths(vp.c_str(), sp.c_str());
    ASSERT_EQ(HubServerExec(&e, &sc, &pw, 1, 0, 0), VYS_OK);
    // Each profile found is sourced as its own quoted word, the common one before the user's, and
    // both before the exec, so that what they set reaches the server.
    EXPECT_EQ(e.Argv[2], ". '" + vp + "';. '" + home + "/.vysprofile'; exec 'srv'");
    // No SHELL entry for a user without a shell.
    EXPECT_EQ(Envp(e)[2], "MAIL=/usr/mail/joe");
    HubSetProfilePaths("/nonexistent/x", sp.c_str());
    ASSERT_EQ(HubServerExec(&e, &sc, &pw, 1, 0, 1), VYS_OK);
    // Only the beginning is compared: the path plus five characters, three for the dot, blank and
    // opening quote and two for the closing quote and semicolon.
    EXPECT_EQ(std::string(e.Argv[2]).substr(0, sp.size() + 5), ". '" + sp + "';");
    // Neither profile: none is sourced, for either kind.
    HubSetProfilePaths("/nonexistent/x", "/nonexistent/y");
    ASSERT_EQ(HubServerExec(&e, &sc, &pw, 1, 0, 1), VYS_OK);
    // The user's own .vysprofile still exists in home, so the test looks only for the two missing
    // paths and not for the absence of any sourcing.
    EXPECT_EQ(std::string(e.Argv[2]).find("/nonexistent"), std::string::npos);
    fs::remove_all(dir);
}

TEST_F(SpawnTest, ServerPathTable)
{
    // Known program names get VysBinPath in front, an absolute path is left alone, and a name that
    // is not known stays bare.
    char out[256];
    HubServerPath(out, sizeof out, "keshserver");
    EXPECT_STREQ(out, "/opt/jx/bin/keshserver");
    HubServerPath(out, sizeof out, "FILEHOST");
    EXPECT_STREQ(out, "/opt/jx/bin/FILEHOST");
    HubServerPath(out, sizeof out, "/usr/local/bin/x");
    EXPECT_STREQ(out, "/usr/local/bin/x");
    HubServerPath(out, sizeof out, "other");
    EXPECT_STREQ(out, "other");
}

TEST(ShellWord, QuotesEveryCharacterLiterally)
{
    struct Case {
        const char *In, *Out;
    };
    // A quote cannot be escaped inside single quotes, so each one closes the word, adds \' and
    // opens it again. It's thus grows from 4 to 9 characters: two outer quotes and three more for
    // the inner one.
    const Case cases[] = {{"", "''"},
                          {"srv", "'srv'"},
                          {"a b", "'a b'"},
                          {"it's", "'it'\\''s'"},
                          {"$(id);`id`|&>", "'$(id);`id`|&>'"},
                          {"''", "''\\'''\\'''"}};
    for (const Case &c : cases) {
        char out[64];
        ASSERT_EQ(VysShellWord(out, sizeof out, c.In), 0) << c.In;
        EXPECT_STREQ(out, c.Out);
        // The size counts the terminating null: 3 for an empty text, 10 for it's.
        EXPECT_EQ(VysShellWordSize(c.In), strlen(c.Out) + 1);
    }
    // The text abcd would need 7 bytes. On failure the buffer holds a complete empty word, so it
    // never contains an opening quote without its closing one.
    char small[4];
    EXPECT_EQ(VysShellWord(small, sizeof small, "abcd"), -1);
    EXPECT_STREQ(small, "''");
}

// ---- Real starts of the recording fixture ----------------------------------------------

std::string ReadWait(const std::string &Path, pid_t Child)
{
    // The wait comes before the read because the record is sure to be complete only once the child
    // has ended. If the file was never written, the result is an empty string and the caller's
    // comparisons fail.
    int st = 0;
    EXPECT_EQ(waitpid(Child, &st, 0), Child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::ifstream f(Path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(SpawnTest, NamesWithShellCharactersReachTheServerUnchanged)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/hsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Run unquoted, this name would create P1, P2 and P3.
    std::string evil = dir + "/q'$(touch P1)`touch P2`;touch P3;x";
    // The directory takes 13 characters and the rest 35, 48 in all. A longer name would be cut by
    // the snprintf below, and the shell would look for a file that does not exist.
    ASSERT_LE(evil.size(), 50u);
    fs::copy_file(REC_FIXTURE, evil);
    session_connect sc = Session("*");
    snprintf(sc.ServerName, sizeof sc.ServerName, "%s", evil.c_str());
    passwd pw{};
    pw.pw_name = const_cast<char *>("joe");
    pw.pw_dir = dir.data();
    pw.pw_shell = const_cast<char *>("/bin/sh");
    static hub_exec e;
    ASSERT_EQ(HubServerExec(&e, &sc, &pw, 1, 0, 0), VYS_OK);
    pid_t child = fork();
    if (child == 0) {
        // The touch commands in the name use relative paths, so they would create their files in
        // the current directory. It has to be the one searched below.
        if (chdir(dir.c_str()) != 0) _exit(8);
        execve(e.Path, e.ArgvP, e.EnvP);
        // Reached only if execve fails. _exit skips the exit handlers and buffered output that the
        // child shares with the test process, and the status 9 makes ReadWait report the failure.
        _exit(9);
    }
    std::string rec = ReadWait(evil + ".rec", child);
    EXPECT_NE(rec.find("argv[0]=" + evil + "\n"), std::string::npos) << rec;
    for (const char *f : {"P1", "P2", "P3"}) EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
    fs::remove_all(dir);
}

TEST_F(SpawnTest, StartServerRunsTheProgramAsTheUser)
{
    // Starting a program as another user, with that user's ids, is something only root may do.
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/hsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    // Short enough for a session text, with a quote, a blank, a $ and a ;.
    std::string name = (dir / "s'r $v;").string();
    ASSERT_LE(name.size(), 50u) << name;
    fs::copy_file(REC_FIXTURE, name);
    session_connect sc = Session("*");
    strcpy(sc.Userid, "root,secret");
    snprintf(sc.ServerName, sizeof sc.ServerName, "%s", name.c_str());
    int pid = 0;
    ASSERT_EQ(VysStartServer(&sc, 77, 0, -1, &pid), VYS_OK);
    // Must stop the test: waitpid takes 0 and negative values to mean a group or any child, so
    // ReadWait would wait for the wrong process.
    ASSERT_GT(pid, 1);
    std::string rec = ReadWait(name + ".rec", pid);
    passwd *pw = getpwnam("root");
    ASSERT_NE(pw, nullptr);
    // getpwnam returns storage that a later lookup may overwrite, so the directory is copied at
    // once.
    std::string home = pw->pw_dir;
    // Nine more than the name: eight for "argv[0]=" and one for the newline.
    EXPECT_EQ(rec.substr(0, name.size() + 9), "argv[0]=" + name + "\n") << rec;
    // The shell passes the environment on in an order of its own: the entries are there.
    for (const std::string &entry : Strings{"HOME=" + home, "PATH=" + home + ":/bin:/usr/bin", "MAIL=/usr/mail/root",
                              std::string("QUANLINEID=770"), std::string("JXROOT=/opt/jx")})
        EXPECT_NE(rec.find("env=" + entry + "\n"), std::string::npos) << entry << "\n" << rec;
    // A server running as the user is not given the key of hubd's queue.
    EXPECT_EQ(rec.find("HUBDQ"), std::string::npos) << rec;
    EXPECT_NE(rec.find("uid=0\n"), std::string::npos);
    EXPECT_NE(rec.find("cwd=" + home + "\n"), std::string::npos) << rec;
    // Only the three standard descriptors, on /dev/null.
    EXPECT_NE(rec.find("fd 0\nfd 1\nfd 2\n"), std::string::npos) << rec;
    EXPECT_EQ(rec.find("fd 3"), std::string::npos) << rec;
    fs::remove_all(dir);
}

TEST_F(SpawnTest, TerminalServerInheritsTheEndpointAndHubdClosesItsCopy)
{
    fs::path dir = fs::temp_directory_path() / ("hubdserv_th_" + std::to_string(getpid()));
    fs::create_directories(dir / "bin");
    fs::copy_file(REC_FIXTURE, dir / "bin" / "TERMHOST");
    // Sends the starter to the copied fixture, which writes its record beside itself under its own
    // name plus .rec.
    snprintf(VysBinPath, sizeof VysBinPath, "%s/", (dir / "bin").c_str());
    HubResetResources();
    VysInitGenerateLineidnum();
    int index = -1;
    // A real table entry is needed because the start stores the child's pid, line id number,
    // terminal type and flags in the row that ResourceNumber selects.
    ASSERT_EQ(VysAllocResource(&index), VYS_OK);
    int sv[2];
    // Both ends are close-on-exec, so the socket can appear in the program's record only if the
    // start makes that one descriptor inheritable.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conn_blk cb = Conn(sv[0]);
    cb.ResourceNumber = index;
    session_connect sc = Session("*");
    ASSERT_EQ(VysStartTerminalServer(&sc, &cb, 0), VYS_OK);
    pid_t child = VysResources.Table[index].Pid;
    ASSERT_GT(child, 1);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);   // hubd's copy is closed
    std::string rec = ReadWait((dir / "bin" / "TERMHOST.rec").string(), child);
    // sv[0] is only a number from here on: the start has closed the descriptor, and the program
    // was given the same number as its first argument.
    std::string fd = std::to_string(sv[0]);
    int lineidnum = VysResources.Table[index].Lineidnum;
    std::string expect = "argv[0]=" + (dir / "bin" / "TERMHOST").string() + "\nargv[1]=" + fd +
                         "\nargv[2]=4096\nargv[3]=2\nargv[4]=" + std::to_string(index) +
                         "\nargv[5]=1\nargv[6]=0\nargv[7]=joe\nargv[8]=" + kEventLog + "\nargv[9]=UNIX\n"
                         "argv[10]=\nargv[11]=\nenv=HUBDQ=1234\nenv=QUANROOT=\nenv=QUANDBPATH=\nenv=QUANPATH=\n"
                         "env=QUANACC=\nenv=QUANLINEID=" + std::to_string(lineidnum) + "1\nenv=JXROOT=/opt/jx\n";
    // Compares the beginning only, since the fixture records more after the environment. An
    // argument or entry too many would shift the text and fail.
    EXPECT_EQ(rec.substr(0, expect.size()), expect) << rec;
    EXPECT_NE(rec.find("fd " + fd + " socket\n"), std::string::npos) << rec;
    EXPECT_EQ(VysResources.Table[index].TermType, VysZDX);
    // The value is the session's Flags, copied into the table row.
    EXPECT_EQ(VysResources.Table[index].ZdxFlags, 0x10);
    // Only the peer's end is left to close. Closing sv[0] again could hit an unrelated descriptor
    // that has since been given the same number.
    close(sv[1]);
    fs::remove_all(dir);
    // The resource table belongs to the whole process, so the row must not stay behind for later
    // tests.
    HubResetResources();
}

TEST_F(SpawnTest, RelayGetsTheEndpointAndItsEnvironment)
{
    fs::path dir = fs::temp_directory_path() / ("hubdserv_rw_" + std::to_string(getpid()));
    fs::create_directories(dir / "bin");
    fs::copy_file(REC_FIXTURE, dir / "bin" / "rewire");
    snprintf(VysBinPath, sizeof VysBinPath, "%s/", (dir / "bin").c_str());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conn_blk cb = Conn(sv[0]);
    session_connect sc = Session("*");
    strcpy(sc.System, "FAR");
    // Differs from Session's default of 3, so the last item of JX_REWIREOUT is shown to come from
    // this session.
    sc.Reference = 7;
    // The child is not handed back: wait for any child.
    ASSERT_EQ(VysStartRewire(&sc, &cb), VYS_OK);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
    int st = 0;
    // Waiting for any child finds the right one only because the tests that start programs reap
    // their own children.
    pid_t child = wait(&st);
    ASSERT_GT(child, 0);
    std::ifstream f(dir / "bin" / "rewire.rec");
    std::stringstream s;
    s << f.rdbuf();
    std::string rec = s.str();
    std::string fd = std::to_string(sv[0]);
    // The arguments and the two entries are matched as one run of text, which also proves that
    // nothing follows joe and that JX_REWIREIN is the first entry. Here the account is filled, so
    // acc stands between L1 and srv.
    EXPECT_NE(rec.find("argv[0]=rewire\nargv[1]=L1\nargv[2]=FAR\nargv[3]=joe\nenv=JX_REWIREIN=" + fd +
                       " 1 0 4096 2\nenv=JX_REWIREOUT=1 2 16 5 FAR joe,secret L1 acc srv A*joe 7\n"),
              std::string::npos)
        << rec;
    EXPECT_NE(rec.find("fd " + fd + " socket\n"), std::string::npos) << rec;
    close(sv[1]);
    fs::remove_all(dir);
}

} // namespace
