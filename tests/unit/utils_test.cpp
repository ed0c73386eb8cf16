// Line ids, call user data, the installation root and group, the heartbeat
// stub and the resolver stubs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../common/hubq_client.h"
#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_utils.h"

namespace {

// Creates a uniquely named file with the given bytes and returns its name; the caller unlinks it.
// With n 0 data is not read and may be null.
std::string TempFile(const void *data, size_t n)
{
    char tmpl[] = "/tmp/vys-utils-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        if (n) {
            ssize_t w = write(fd, data, n);
            (void)w;
        }
        close(fd);
    }
    return tmpl;
}

// Standard input, output and error on /dev/null: no terminal.
void NoTerminal()
{
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 does not pass close-on-exec on, so the three copies stay open across an exec.
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

// Standard input on a new pseudo-terminal; returns its name (/dev/pts/N).
std::string OnTerminal()
{
    // Output and error leave any real terminal first, so that standard input alone is one.
    NoTerminal();
    int master, slave;
    char name[64];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return "";
    // Descriptor 0 keeps the slave side open after the close below. The master is not closed,
    // since that would hang up the terminal while the caller still looks it up.
    dup2(slave, 0);
    close(slave);
    return name;
}

// Asks for the line id with a buffer declared as size bytes and returns it, or an empty string
// with the code in rc. If the returned length is not that of the text, the result is a text no
// caller expects, so the comparison there fails.
std::string GetLineid(int *rc, int size = 100, int options = VYS_LINEID_BUILD)
{
    std::vector<char> buf(static_cast<size_t>(size) + 1, '#');
    int len = size;
    *rc = VysGetLineid(buf.data(), &len, options);
    if (*rc != VYS_OK) return "";
    if (len != static_cast<int>(strlen(buf.data()))) return "length mismatch";
    return buf.data();
}

// ---- built line ids ------------------------------------------------------------

TEST(Lineid, BuiltForms)
{
    // 305419896 in decimal, the number the ids must show when the host id file is present. The
    // file holds the integer as it lies in memory.
    uint32_t hostid = 0x12345678;
    std::string hostidFile = TempFile(&hostid, sizeof(hostid));
    struct Case {
        bool terminal;
        const char *proclineid;   // JX_PROCLINEID, null: unset
        bool serial;              // host id file present
        // A function, because the terminal name and the process id are known only while the case
        // runs. Dropping five characters turns /dev/pts/4 into pts/4.
        std::string (*want)(const std::string &tty);
    } cases[] = {
        {true, nullptr, false, [](const std::string &tty) { return "UNIX-0-" + tty.substr(5); }},
        {true, "1", false, [](const std::string &tty) { return "UNIX-0-" + tty.substr(5); }},
        {false, nullptr, false, [](const std::string &) { return std::string("UNIX-0"); }},
        {false, "1", false, [](const std::string &) { return "UPROC-0-" + std::to_string(getpid()); }},
        {false, "2", false, [](const std::string &) { return std::string("UNIX-0"); }},
        {false, nullptr, true, [](const std::string &) { return std::string("UNIX-305419896"); }},
        {true, nullptr, true, [](const std::string &tty) { return "UNIX-305419896-" + tty.substr(5); }},
    };
    for (const Case &c : cases) {
        // The body returns an empty string on success and a description otherwise, which the
        // EXPECT_EQ after the call prints. A line id is kept once built, so each row makes a call
        // of its own.
        std::string r = RunInPrivateIpc([&]() -> std::string {
            // With QUANLINEID set, the id would be requested from hubd instead of being built.
            unsetenv("QUANLINEID");
            if (c.proclineid) setenv("JX_PROCLINEID", c.proclineid, 1); else unsetenv("JX_PROCLINEID");
            // A host id file that cannot be opened yields the number 0 in the id.
            VysSetHostidPath(c.serial ? hostidFile.c_str() : "/nonexistent/hostid");
            std::string tty = c.terminal ? OnTerminal() : (NoTerminal(), std::string());
            if (c.terminal) HUBQ_CHECK(tty.rfind("/dev/pts/", 0) == 0);
            int rc = -1;
            std::string id = GetLineid(&rc);
            HUBQ_CHECK_EQ(rc, VYS_OK);
            // want is called in here so that its getpid() belongs to the same process as the id.
            HUBQ_CHECK_EQ(id, c.want(tty));
            return "";
        });
        EXPECT_EQ(r, "") << "terminal " << c.terminal << " JX_PROCLINEID " << (c.proclineid ? c.proclineid : "-");
    }
    unlink(hostidFile.c_str());
}

TEST(Lineid, KeptAfterTheTerminalChanges)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        unsetenv("QUANLINEID");
        VysSetHostidPath("/nonexistent/hostid");
        std::string tty = OnTerminal();
        int rc = -1;
        std::string first = GetLineid(&rc);
        HUBQ_CHECK_EQ(rc, VYS_OK);
        HUBQ_CHECK_EQ(first, "UNIX-0-" + tty.substr(5));
        // Either change would alter a newly built id: without a terminal and with JX_PROCLINEID at
        // 1 it would have the UPROC form.
        NoTerminal();
        setenv("JX_PROCLINEID", "1", 1);
        HUBQ_CHECK_EQ(GetLineid(&rc, 100, 0), first);   // kept: no build needed now
        HUBQ_CHECK_EQ(rc, VYS_OK);
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Lineid, BufferAndOptions)
{
    uint32_t hostid = 1234567;   // "UNIX-1234567" has 12 characters
    std::string hostidFile = TempFile(&hostid, sizeof(hostid));
    std::string r = RunInPrivateIpc([&]() -> std::string {
        unsetenv("QUANLINEID");
        unsetenv("JX_PROCLINEID");
        NoTerminal();
        VysSetHostidPath(hostidFile.c_str());
        int rc = -1;
        // No id is kept yet and options 0 does not allow building one, so the call has nothing to
        // return.
        GetLineid(&rc, 100, 0);
        HUBQ_CHECK_EQ(rc, VYS_ENOQUANLINEID);
        char small[10];
        memset(small, '#', sizeof(small));
        int len = 10;
        HUBQ_CHECK_EQ(VysGetLineid(small, &len, VYS_LINEID_BUILD), VYS_ELINEIDBUF);
        HUBQ_CHECK_EQ(small[0], '#');   // nothing copied
        // Twelve characters need 13 bytes with the terminator, so 12 is refused just as 10 was.
        len = 12;
        HUBQ_CHECK_EQ(VysGetLineid(small, &len, VYS_LINEID_BUILD), VYS_ELINEIDBUF);
        char fits[13];
        len = 13;
        // Options 0 would fail without a kept id, so success shows that the refused calls had
        // built and stored it. len goes in as the buffer size and comes back as the text length
        // without the terminator.
        HUBQ_CHECK_EQ(VysGetLineid(fits, &len, 0), VYS_OK);   // kept from the failed call
        HUBQ_CHECK_EQ(std::string(fits), "UNIX-1234567");
        HUBQ_CHECK_EQ(len, 12);
        return "";
    });
    EXPECT_EQ(r, "");
    unlink(hostidFile.c_str());
}

TEST(Lineid, StuffAndRet)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        char out[51] = "untouched";
        // Before Stuff has supplied an id, Ret answers 0 and leaves the caller's buffer alone;
        // afterwards it answers 1 and copies the id.
        HUBQ_CHECK_EQ(Ret(out), 0);
        HUBQ_CHECK_EQ(std::string(out), "untouched");
        // The longest id that fits out: 50 characters plus the terminator.
        const std::string id(50, 'L');
        Stuff(id.c_str());
        HUBQ_CHECK_EQ(Ret(out), 1);
        HUBQ_CHECK_EQ(std::string(out), id);
        // A shorter id after a longer one must replace it whole, with no L left at the end.
        Stuff("UNET-HOSTB-7");
        HUBQ_CHECK_EQ(Ret(out), 1);
        HUBQ_CHECK_EQ(std::string(out), "UNET-HOSTB-7");
        return "";
    });
    EXPECT_EQ(r, "");
}

// ---- line ids from hubd ------------------------------------------------------------

TEST(Lineid, FromHubdNakIsKeptForTheProcess)
{
    // The fixture answers a request of type 14 with a reply of type 16 carrying 11017, which the
    // caller sees as VYS_ENOLINEID.
    std::string r = HubqWithFixture({"on 14 reply 16 int 16 11017"}, [](HubqFixture &fx) -> std::string {
        setenv("QUANLINEID", "171", 1);
        int rc = -1;
        GetLineid(&rc);
        HUBQ_CHECK_EQ(rc, VYS_ENOLINEID);
        // A refusal is remembered like an id: the second call fails with the same code, and the
        // single record below shows that no second request went out.
        GetLineid(&rc);
        HUBQ_CHECK_EQ(rc, VYS_ENOLINEID);
        auto recs = fx.Records();
        HUBQ_CHECK_EQ(recs.size(), 1u);   // asked once only
        HUBQ_CHECK_EQ(recs[0].type, 14);
        HUBQ_CHECK_EQ(recs[0].size, 72);
        HUBQ_CHECK_EQ(recs[0].Int(16), static_cast<int>(getpid()));
        // The last digit of 171 is the terminal type and is not sent.
        HUBQ_CHECK_EQ(recs[0].Str(20, 51), std::string("17"));   // without the terminal-type digit
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Lineid, FromHubdAckIsKept)
{
    std::string r = HubqWithFixture({"on 14 reply 15 str 20 UNET-HOSTB-3"}, [](HubqFixture &fx) -> std::string {
        setenv("QUANLINEID", "41", 1);
        int rc = -1;
        HUBQ_CHECK_EQ(GetLineid(&rc), std::string("UNET-HOSTB-3"));
        HUBQ_CHECK_EQ(rc, VYS_OK);
        fx.Stop();   // no hubd now: the kept line id needs none
        HUBQ_CHECK_EQ(GetLineid(&rc), std::string("UNET-HOSTB-3"));
        HUBQ_CHECK_EQ(rc, VYS_OK);
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Lineid, UnreachableHubdIsNotKept)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        setenv("JX_GROUP", "0", 1);
        unsetenv("HUBDQ");
        setenv("QUANLINEID", "91", 1);
        int rc = -1;
        // Unlike a refusal from hubd, failing to reach it must not be remembered. The same process
        // therefore gets an id as soon as the fixture runs.
        GetLineid(&rc);
        HUBQ_CHECK_EQ(rc, VYS_ENOHUBD);
        std::string rec = HubqRecordPath();
        HubqFixture fx;
        std::string e = fx.Start({"on 14 reply 15 str 20 CHAR-HOSTA-9"}, rec);
        // Start returns an empty string on success; any other text becomes the result of this
        // body.
        if (!e.empty()) return e;
        HUBQ_CHECK_EQ(GetLineid(&rc), std::string("CHAR-HOSTA-9"));
        HUBQ_CHECK_EQ(rc, VYS_OK);
        fx.Stop();
        unlink(rec.c_str());
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Lineid, DecryptArguments)
{
    // Any request would be answered and recorded, so the empty record list after the first two
    // calls proves that both arguments were refused before sending.
    std::string r = HubqWithFixture({"on any reply 15 str 20 X"}, [](HubqFixture &fx) -> std::string {
        char id[51];
        int len = -1;
        // One character over the limit of 50.
        HUBQ_CHECK_EQ(VysDecryptLineid(std::string(51, '1').c_str(), id, &len), VYS_ELINEIDLONG);
        // Taking off the terminal-type digit leaves nothing to ask for.
        HUBQ_CHECK_EQ(VysDecryptLineid("3", id, &len), VYS_ENOLINEID);   // no number part
        HUBQ_CHECK_EQ(fx.Records().size(), 0u);
        // 50 characters still go out.
        HUBQ_CHECK_EQ(VysDecryptLineid(std::string(50, '1').c_str(), id, &len), VYS_OK);
        // Length of the id in the reply, the single X, not of the argument.
        HUBQ_CHECK_EQ(len, 1);
        auto recs = fx.Records();
        HUBQ_CHECK_EQ(recs.size(), 1u);
        // Of the 50 characters, the last is taken off as the terminal type, which leaves 49.
        HUBQ_CHECK_EQ(recs[0].Str(20, 51), std::string(49, '1'));
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Lineid, InitLevel)
{
    // The first rule serves one request only, so the second request of this type falls through to
    // the refusal.
    std::string r = HubqWithFixture({"on 36 reply 15 str 20 17 times 1", "on 36 reply 16 int 16 11017"},
                                    [](HubqFixture &fx) -> std::string {
        unsetenv("QUANLINEID");
        HUBQ_CHECK_EQ(VysGetInitLevel("UNIX-0-pts/4"), VYS_OK);
        const char *q = getenv("QUANLINEID");
        HUBQ_CHECK(q != nullptr);
        // The 17 from the reply is stored with a terminal-type digit behind it, the same form that
        // is cut back to the bare number when a line id is requested.
        HUBQ_CHECK_EQ(std::string(q), "173");
        HUBQ_CHECK_EQ(VysGetInitLevel("UNIX-0-pts/9"), VYS_ENOLINEID);
        HUBQ_CHECK_EQ(VysGetInitLevel(""), VYS_EEMPTYLINEID);
        HUBQ_CHECK_EQ(VysGetInitLevel(std::string(51, 'U').c_str()), VYS_ELINEIDBUF);
        auto recs = fx.Records();
        // Four calls but two requests: the empty id and the one of 51 characters are refused
        // before anything is sent.
        HUBQ_CHECK_EQ(recs.size(), 2u);
        HUBQ_CHECK_EQ(recs[0].type, 36);
        HUBQ_CHECK_EQ(recs[0].size, 72);
        HUBQ_CHECK_EQ(recs[0].Str(20, 51), std::string("UNIX-0-pts/4"));
        return "";
    });
    EXPECT_EQ(r, "");
}

// ---- call user data ----------------------------------------------------------------

TEST(Cud, Conversions)
{
    // Leading blanks are skipped, and an odd last digit becomes a high half byte, so 7 gives 0x70.
    // DV puts four bytes in front, the fourth being 3 for the three digits of 0A1 and 0 when none
    // follow. With DV, 0A makes 4 + 1 = 5 bytes, which a size of 5 refuses.
    struct Case {
        const char *text;
        int size;
        int rc;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {" DV 0A1", 80, VYS_OK, {0x83, 0x03, 0x00, 0x03, 0x0A, 0x10}},
        {"0G", 80, VYS_EBADVALUE, {}},
        {"0a1B", 80, VYS_OK, {0x0A, 0x1B}},
        {"  7", 80, VYS_OK, {0x70}},
        {"", 80, VYS_OK, {}},
        {"DV", 80, VYS_OK, {0x83, 0x03, 0x00, 0x00}},
        {"0A1B", 2, VYS_ECUDLONG, {}},   // the count must stay below the size
        {"0A1B", 3, VYS_OK, {0x0A, 0x1B}},
        {"DV 0A", 5, VYS_ECUDLONG, {}},
        {"0A 1B", 80, VYS_EBADVALUE, {}},
    };
    for (const Case &c : cases) {
        unsigned char out[80];
        memset(out, 0xEE, sizeof(out));
        // Holds the buffer size on the way in and the byte count on the way out, which is 0 after
        // a refusal.
        int len = c.size;
        EXPECT_EQ(VysGetCud(c.text, &len, out), c.rc) << "'" << c.text << "'";
        EXPECT_EQ(len, static_cast<int>(c.bytes.size())) << "'" << c.text << "'";
        EXPECT_EQ(std::vector<unsigned char>(out, out + len), c.bytes) << "'" << c.text << "'";
    }
}

// ---- installation root -------------------------------------------------------------

std::string Real(const std::string &p)
{
    // Resolves symbolic links and dot components; a path that does not exist gives an empty
    // string.
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : "";
}

TEST(JxRoot, Sources)
{
    char dir[] = "/tmp/vys-root-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // /tmp may itself be a symbolic link, and the roots compared below are real paths.
    std::string base = Real(dir);
    ASSERT_EQ(mkdir((base + "/x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/x/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink((base + "/x/bin").c_str(), (base + "/link").c_str()), 0);
    std::string exeRoot;
    {
        std::string exe = Real("/proc/self/exe");
        // Cuts the program name and then its directory, as the root lies one level above:
        // /a/bin/prog gives /a.
        exeRoot = exe.substr(0, exe.rfind('/'));
        exeRoot = exeRoot.substr(0, exeRoot.rfind('/'));
    }
    struct Case {
        const char *jxroot;
        std::string path;   // "-": null
        std::string want;
        bool setsEnv;
    } cases[] = {
        {nullptr, base + "/x/bin/hubd", base + "/x", true},
        {nullptr, base + "/x/bin/../bin/hubd", base + "/x", true},
        {nullptr, base + "/link/hubd", base + "/x", true},   // the program's real directory
        {"/opt/vys", base + "/x/bin/hubd", "/opt/vys", false},
        {nullptr, "hubd", exeRoot, true},                     // found through PATH: never the current directory
        {nullptr, "-", "/usr/VYS", false},
    };
    for (const Case &c : cases) {
        std::string r = RunInPrivateIpc([&]() -> std::string {
            if (c.jxroot) setenv("JXROOT", c.jxroot, 1); else unsetenv("JXROOT");
            // The base directory holds no bin of its own, and for the bare name hubd the current
            // directory must play no part in the answer.
            HUBQ_CHECK_EQ(chdir(base.c_str()), 0);   // a bin/ here must not count
            const char *root = VysJxRoot(c.path == "-" ? nullptr : c.path.c_str());
            HUBQ_CHECK_EQ(std::string(root), c.want);
            const char *env = getenv("JXROOT");
            // Only a root derived from a program path is checked in the environment; a preset
            // JXROOT or the built-in default is not.
            if (c.setsEnv) {
                HUBQ_CHECK(env != nullptr);
                HUBQ_CHECK_EQ(std::string(env), c.want);
            }
            // Kept: a later call does not look at its argument.
            HUBQ_CHECK_EQ(std::string(VysJxRoot("/elsewhere/bin/prog")), c.want);
            return "";
        });
        EXPECT_EQ(r, "") << c.path;
    }
    // Innermost first, because rmdir removes only empty directories.
    unlink((base + "/link").c_str());
    rmdir((base + "/x/bin").c_str());
    rmdir((base + "/x").c_str());
    rmdir(base.c_str());
}

// ---- group, heartbeat, resolver ------------------------------------------------------

TEST(InstallGroup, NameAndId)
{
    struct Case {
        const char *jxgroup;
        const char *name;
        int rc;
        gid_t gid;
    } cases[] = {
        {nullptr, "vys", -1, 0},   // -1: depends on the machine
        {"", "vys", -1, 0},
        {"root", "root", VYS_OK, 0},
        {"4321", "4321", VYS_OK, 4321},
        {"no-such-group-here", "no-such-group-here", VYS_ENOTFOUND, static_cast<gid_t>(-1)},
    };
    for (const Case &c : cases) {
        std::string r = RunInPrivateIpc([&]() -> std::string {
            if (c.jxgroup) setenv("JX_GROUP", c.jxgroup, 1); else unsetenv("JX_GROUP");
            HUBQ_CHECK_EQ(std::string(VysInstallGroupName()), std::string(c.name));
            // None of the rows expects 7, so a call that stores nothing is noticed. Even the
            // unknown group must store a value, -1.
            gid_t g = 7;
            int rc = VysInstallGid(&g);
            if (c.rc != -1) {
                HUBQ_CHECK_EQ(rc, c.rc);
                HUBQ_CHECK_EQ(g, c.gid);
            }
            return "";
        });
        EXPECT_EQ(r, "") << (c.jxgroup ? c.jxgroup : "(unset)");
    }
    // Not set-group-id: nothing to drop, and nothing changes.
    gid_t before = getegid();
    EXPECT_EQ(VysDropInstallGroup(), VYS_OK);
    EXPECT_EQ(getegid(), before);
}

TEST(Heartbeat, StubAnswersNotAvailable)
{
    // Never dereferenced; it only has to differ from null, so that the null checked below proves
    // the stub wrote it.
    char *primary = reinterpret_cast<char *>(1);
    int s1 = 0, s2 = 0, s3 = 0;
    EXPECT_EQ(HbsApplDbase("APP", &primary, &s1, &s2, &s3), VYS_ENOHEARTBEAT);
    EXPECT_EQ(primary, nullptr);
    EXPECT_EQ(s1, VYS_HBS_NOTAVAIL);
    EXPECT_EQ(s2, 20003);
    EXPECT_EQ(s3, 20003);
    // Null is accepted for results the caller does not want, and the return code stays the same.
    EXPECT_EQ(HbsApplDbase("APP", nullptr, &s1, nullptr, nullptr), 11095);
}

TEST(ResolverStubs, NoHostAndTheirLines)
{
    // The stubs run in a program of their own, so the shell can send its two output streams to
    // separate files.
    std::string prog = std::string(VYS_BINARY_DIR) + "/tests/fixtures/resolv_probe";
    std::string out = TempFile(nullptr, 0), err = TempFile(nullptr, 0);
    std::string cmd = prog + " >" + out + " 2>" + err;
    ASSERT_EQ(system(cmd.c_str()), 0);
    auto slurp = [](const std::string &p) {
        std::string s;
        FILE *f = fopen(p.c_str(), "re");
        if (!f) return s;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    };
    EXPECT_EQ(slurp(out), "byname=null addr=0 byaddr=null\n");
    // The gethostbyname lines are trace text and end in a carriage return and line feed; the two
    // STUB lines end in a line feed alone.
    EXPECT_EQ(slurp(err), "ENTRY : gethostbyname.\r\n"
                          "gethostbyname : stub function called.\r\n"
                          "EXIT  : gethostbyname.\r\n"
                          "STUB inet_addr called\n"
                          "STUB gethostbyaddr called\n");
    unlink(out.c_str());
    unlink(err.c_str());
}

} // namespace
