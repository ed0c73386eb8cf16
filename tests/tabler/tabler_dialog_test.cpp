// tabler's dialogues against fixture files in a test host: the installed
// program (set-uid root) answered line by line on standard input, one table
// of cases per command. Each case starts from its own route and users file
// and gives the files' bytes afterwards; every file written is read back by
// the library's parser and hubd's reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hub_scramble.h"
#include "hub_users.h"
#include "kit.h"
#include "vys_codes.h"
#include "vys_route.h"

namespace {

using hostkit::RunResult;

// Absolute path inside the test host. Tabler() passes it as the first argument word, and the shell
// pipelines below paste it into their command text, so it must hold no character the shell would
// split or expand.
const char kTabler[] = "/usr/VYS/bin/tabler";
// Marker for tb_case::want. The leading control byte keeps it from equalling any file text
// expected here, and the hex escape ends before the "s" because that is no hex digit. Run()
// compares want with it by content and then expects C.before again.
const char kSame[] = "\x01same";   // the file is byte-identical afterwards
// Uid and gid of the ordinary account made in SetUp(). The shell commands further down write 2401
// out as a literal, so a change here has to be made there too.
constexpr uid_t kUid = 2401;

// Four entries in a fixed order: 1 HUBSYS, 2 LSTN, 3 FAR, 4 DB1. The cases answer with these
// numbers and with these names, so an entry put in between would shift what list, delete and edit
// pick. The text has no blank lines, since an edit rewrites the file without them and the expected
// bytes are built from this string.
const std::string kRoute = "HUBSYS:S:\n#\n#\n"
                           "LSTN:*:\n\t:tcp:1 1:\n\t:7101/127.0.0.1:\n\t::\n#listen\n#\n"
                           "FAR:D:\n\t:tcp:1 1:\n\t:7102/127.0.0.2:\n\t::\n#far away\n#\n"
                           "DB1:L:\n\t:/tmp:\n\t::\n\t:-:\n#\n#\n";

// One dialogue, filled in by position. The first four members must be given; the rest have
// defaults, but a case that needs a later one has to spell out those before it, which is why some
// rows repeat kRoute and 0 just to reach notOut.
struct tb_case {
    const char *what;
    std::vector<std::string> args;
    // The answers, one per line, in the order of the prompts. An empty line is an answer too: it
    // takes the default, leaves a field empty or unaltered, or passes a pause. A missing or extra
    // line feed therefore shifts every later answer to the wrong prompt.
    std::string input;
    std::string want;                       // the file afterwards (kSame: unchanged)
    // Searched in standard output followed by standard error, so the order between texts of the
    // two streams is that of the joined string and not of time.
    std::vector<std::string> out = {};      // texts the output holds, in this order
    // The default is a route text. Cases for the users file must give their own, or the command
    // would be run on route entries.
    std::string before = kRoute;            // the file at the start
    int status = 0;
    // Checked against the whole joined output, at any position, and not just between the texts of
    // out.
    std::vector<std::string> notOut = {};   // texts it must not hold
};

// Reads a route text the way every process does; 0 or the reader's code.
int RouteReads(const std::string &Text)
{
    // Zeroed because the free below runs whatever the parser returned, also when it stopped early.
    routefile rf{};
    // The cast is harmless: a stream opened with "r" does not write to the buffer. Text must
    // outlive the stream, which reads from its memory directly.
    FILE *f = fmemopen(const_cast<char *>(Text.data()), Text.size(), "r");
    if (f == nullptr) return -1;
    // Both flags are given so that destinations and listening entries alike go through the parser;
    // any code but 0 makes the check in Run() fail.
    int rc = VysParseRouteStream(f, VYS_RF_DESTS | VYS_RF_LSTNS, &rf);
    fclose(f);
    VysFreeRouteCopy(&rf);
    return rc;
}

// The counterpart of RouteReads() for the users file: the text is parsed from memory by
// ExtractUsersFile(), 0 means it reads, and -1 that no stream could be opened on it. The structure
// is zeroed first and freed after a failed parse as well.
int UsersReads(const std::string &Text)
{
    users_file uf{};
    FILE *f = fmemopen(const_cast<char *>(Text.data()), Text.size(), "r");
    if (f == nullptr) return -1;
    int rc = ExtractUsersFile(f, &uf);
    fclose(f);
    FreeUsersFile(&uf);
    return rc;
}

// The "+" form of Clear keyed by Seed, as tabler and hubd make it.
std::string Scr(char Seed, const char *Clear)
{
    // Seed has to be the last character of the user id the password belongs to. For user id
    // "remote" the expected text is made with Scr('e', "Pw-1"), and Unscrambled() takes its key
    // from the same place, the character before the comma.
    char out[128];
    int n = 0;
    // On failure the result is a text that cannot pass for a scrambled field, so the comparison of
    // the file shows where it went wrong.
    if (Roquet(Seed, Clear, &n, out, sizeof out) != 0) return "<bad>";
    return out;
}

// The number of the line of Text that begins with Head.
int LineNo(const std::string &Text, const std::string &Head)
{
    // The line feed in front ties the match to the start of a line. A Head on the very first line
    // is therefore not found and gives -1.
    size_t at = Text.find("\n" + Head);
    // The match stands on the line feed that ends the line before, and substr() leaves that one
    // out. So 2 is added: one for it, one because lines count from 1. For "a\nb\nc" and Head "c"
    // the match is at 3, "a\nb" holds one line feed, and the result is 3.
    return at == std::string::npos ? -1 : 2 + kit::Count(Text.substr(0, at), "\n");
}

// Texts in order: each found after the one before.
::testing::AssertionResult InOrder(const std::string &Out, const std::vector<std::string> &Texts)
{
    // The search position moves past each match, so a text listed twice has to occur twice,
    // without overlap. This is how a case counts repeated refusals.
    size_t at = 0;
    for (const std::string &t : Texts) {
        // A text that occurs only before the previous match counts as missing. The failure prints
        // the whole output, since the cause is often an earlier answer that went to another
        // prompt.
        size_t p = Out.find(t, at);
        if (p == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): [" << t << "]\n--- output ---\n" << Out;
        at = p + t.size();
    }
    return ::testing::AssertionSuccess();
}

// Each test gets a new fixture and so its own host. The cases inside one test share that host one
// after another, which is why Run() writes the file anew for each and why files such as
// /tmp/prtlist are still there after the table.
class TablerDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Where the machine cannot run a test host the test is skipped, not failed. The skip
        // returns from SetUp() and keeps the test body from running, so host is not used
        // unstarted.
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        host = kit::HubdHost::Start("tabler");
        // A fatal failure in SetUp() also keeps the body from running, so the tests may take a
        // started host and the account for granted.
        ASSERT_TRUE(host.Ok()) << host.Error();
        // The account serves twice: as a login name that can be added to the users file, and as
        // the caller without root's rights.
        ASSERT_EQ(host.AddUser("tbuser", "x", kUid), 0);
    }

    // Runs the program once with Input as its whole standard input. Uid 0 is the default; passing
    // kUid shows what the set-uid program lets an ordinary caller do. Tests that need a pause
    // between two answers cannot use this and run a shell pipeline through host.Run() instead.
    RunResult Tabler(const std::vector<std::string> &Args, const std::string &Input, uid_t Uid = 0)
    {
        std::vector<std::string> argv = {kTabler};
        argv.insert(argv.end(), Args.begin(), Args.end());
        hostkit::RunOptions ro;
        ro.stdinData = Input;
        // The prtlist command writes its file into the working directory, so this decides that the
        // test finds it as /tmp/prtlist.
        ro.cwd = "/tmp";
        // The gid gets the same number, so a run as kUid does not keep root's group and with it
        // rights on root's files.
        ro.uid = ro.gid = Uid;
        return host.Run(argv, ro);
    }

    // One case on the file at Path (mode Mode at the start).
    void Run(const tb_case &C, const char *Path, mode_t Mode)
    {
        // Puts the case's name into each failure message below; the line numbers alone are the
        // same for all cases.
        SCOPED_TRACE(C.what);
        // Written before each case, so that no case depends on the one before. A failing ASSERT
        // here leaves Run() alone, and the loop in RunRoute() or RunUsers() goes on with the next
        // case.
        ASSERT_EQ(host.WriteFile(Path, C.before, Mode), 0);
        RunResult r = Tabler(C.args, C.input);
        // Exited() is asked first, so a program ended by a signal fails here whatever its exit
        // code reads as.
        EXPECT_TRUE(r.Exited() && r.ExitCode() == C.status) << r.Describe();
        EXPECT_TRUE(InOrder(r.out + r.err, C.out));
        for (const std::string &t : C.notOut) EXPECT_EQ((r.out + r.err).find(t), std::string::npos) << t;
        bool ok = false;
        // The flag tells a file that could not be read from an empty one; both would give an empty
        // string.
        std::string now = host.ReadFile(Path, &ok);
        ASSERT_TRUE(ok);
        // Byte for byte, so blanks, line feeds and the order of entries all count. The program's
        // output is printed on a mismatch, as it shows which prompt took which answer.
        EXPECT_EQ(now, C.want == kSame ? C.before : C.want) << r.out;
        // Just a changed file is parsed. Cases may thus start from a text the reader refuses, such
        // as the broken entries given to verify, as long as the command leaves it alone.
        if (now != C.before) {
            // Path is compared as a std::string because comparing two char pointers would compare
            // addresses. The path also picks the parser: the route file's, or the users file's for
            // any other path.
            EXPECT_EQ(Path == std::string(VYS_ROUTE_PATH) ? RouteReads(now) : UsersReads(now), 0) << now;
            // Nothing left beside it.
            EXPECT_EQ(host.Run({"sh", "-c", "ls -a /etc | grep -c tabler-; true"}).out, "0\n");
        }
    }
    void RunRoute(const std::vector<tb_case> &Cases)
    {
        // Mode 0644, so that every account of the host can read the route file.
        for (const tb_case &c : Cases) Run(c, VYS_ROUTE_PATH, 0644);
    }
    void RunUsers(const std::vector<tb_case> &Cases)
    {
        // The users commands look destinations up in the route file to warn of unknown ones, so a
        // known one is put in place first. With kRoute, FAR is defined while NEWSYS and NOWHERE
        // are not.
        ASSERT_EQ(host.WriteFile(VYS_ROUTE_PATH, kRoute), 0);
        // Mode 0600, as the file holds scrambled passwords; the last check of UsersFileCommands
        // expects this mode to survive a rewrite.
        for (const tb_case &c : Cases) Run(c, "/etc/USERS-FILE", 0600);
    }

    // Owned by the fixture and destroyed with it, after the test body has ended.
    kit::HubdHost host;
};

// The common end of the refusal given when an answer could not be read back from the route file
// unchanged. Listed several times it counts refusals: the heartbeat case offers "#bad", " lead",
// "a:b" and a name of 51 characters and needs it four times before HB1 is taken.
const char kReader[] = "invalid for the ROUTE-FILE reader.";

// ---- add --------------------------------------------------------------------------------

TEST_F(TablerDialog, AddEveryKindOfEntry)
{
    // The line feed in front ends the system name a case writes before it. "1\nNEWD" + tcpD thus
    // answers: kind 1, name NEWD, network 5, n, an empty line, n. What follows is the first answer
    // after that, a port for a destination or the KVL question for a listening entry.
    const std::string tcpD = "\n5\nn\n\nn\n";   // network, device kept, default provider (TCP), not character mode
    // The first answer picks the kind: 1 destination, 2 listening, 3 Q, 4 Quandel, 5 BelmarX, 6
    // alternative hosts, 7 local host, 8 heartbeat. A refused value stays in the input, followed
    // by the one that is taken: 65536 then 1 leaves port 1 in the file. A committed entry is
    // expected right after the bytes that were there, hence the form kRoute + entry. Cases whose
    // input stops after a refusal expect the file unchanged.
    RunRoute({
        {"a TCP destination; port 1 is taken, 65536 is not",
         {"x", "add"},
         "1\nNEWD" + tcpD + "65536\n1\nremote.example\nmy comment\ny\n",
         kRoute + "NEWD:D:\n\t:/dev/vys/tcp0:1 1:\n\t:1/remote.example:\n\t::\n#my comment\n#\n",
         {"Entry type [q] :", "Enter System Name [q] :", "network type", "default device : /dev/vys/tcp0",
          "\n\ndefault : TCP", "port is a number between 1 and 65535", "System name        : NEWD",
          "Port Number        : 1\nHost Name          : remote.example", "commit entry [y,(n),q] :"}},
        {"a TCP listening entry of a Kvl service: 1023 refused, 1024 taken",
         {"x", "add"},
         "2\nLSTNK" + tcpD + "y\n3\n1023\n1024\n0.0.0.0\n\ny\n",
         kRoute + "LSTNK:*:\n\t:/dev/vys/tcp0:1 1:\n\t:1024/0.0.0.0:\n\t:ADI:\n#\n#\n",
         {"Is it an KVL entry ? [y,(n),q] :", "port is a number between 1024 and 65535",
          "please start new listening entry with vyslisten utility."}},
        {"an OSI destination on the null network: TSAPs the reader would rewrite refused, hex kept",
         {"x", "add"},
         "1\nOSID\n1\nn\n\nn\ny\n123\n12\n001234\n0A0B\n0800201234a\n0900201234AB\n0800201234ab\n\n\ny\n",
         kRoute + "OSID:D:\n\t:/dev/vys/tp4-nnw0:0 2:\n\t:02,0A0B/I/0800201234AB/FE:\n\t::\n#\n#\n",
         {"\n\ndefault : Retix", "change TSAP address ? : default 02,0203 [y,(n),q] :", "even number of digits only.",
          kReader, kReader, "Ethernet address [q] :", "12 digits only.", "even address only.",
          "LSAP : default FE [q] :"}},
        {"TSAPs kept as typed: four decimal digits, and more above 9999",
         {"x", "add"},
         "1\nOSIE\n1\nn\n\nn\ny\n020304\n0800201234AB\n01\n\ny\n",
         kRoute + "OSIE:D:\n\t:/dev/vys/tp4-nnw0:0 2:\n\t:03,020304/I/0800201234AB/01:\n\t::\n#\n#\n"},
        {"a loopback listening entry: no provider or TSAP question",
         {"x", "add"},
         "2\nLOOPL\n3\nn\nn\n\ny\n",
         kRoute + "LOOPL:*:\n\t:/dev/vys/tp4-lb0:0 3:\n\t:02,0203/I/000000000000/FE:\n\t::\n#\n#\n",
         {"default device : /dev/vys/tp4-lb0", "Is it an KVL entry ? [y,(n),q] :"},
         kRoute, 0,
         {"Provider type\n", "change TSAP address", "Is it a character mode entry"}},
        {"a full-network destination: an odd NSAP asked again, then the default form",
         {"x", "add"},
         "1\nFULLD\n2\nn\n1\nn\nn\n37\n123\nABCD\n\nn\n0800201234AB\n\ny\n",
         kRoute + "FULLD:D:\n\t:/dev/vys/tp4-fnw0:0 0:\n\t:02,0203/0A,4900010800201234AB01/000000000000/00:\n"
                  "\t::\n#\n#\n",
         {"Authority & Format Identifier : default 49 [q] :", "Initial Domain Identifier [q] :",
          "Domain Specific Part : [q] :", "NSAP not an even number of chars.",
          "change NSAP format ? : default 490001<ethernet_address>01 [y,(n),q] :", "NSAP is 4900010800201234AB01"}},
        {"a KESTRIX listening entry on the full network: NSAP 00, without questions",
         {"x", "add"},
         "2\nKESL\n2\nn\n4\nn\nn\nn\n\ny\n",
         kRoute + "KESL:*:\n\t:/dev/vys/tp4-fnw0:0 5:\n\t:02,0203/00,/000000000000/00:\n\t::\n#\n#\n",
         {}, kRoute, 0, {"Authority & Format Identifier"}},
        {"a character-mode listening entry whose line ids use the called TSAP",
         {"x", "add"},
         "2\nBEXL\n5\nn\n\ny\n\nhostx\ny\n\ny\n",
         kRoute + "BEXL:*:\n\t:/dev/vys/tcp0:1 1:\n\t:1202/hostx:\n\t:BEX2:\n#\n#\n",
         {"port number : default 1202 :", "LINEID generation to use called TSAP instead of calling TSAP ?"}},
        {"a Q entry: a destination's name is refused, a database's taken; an unknown reference is warned of",
         {"x", "add"},
         "3\nFAR\nDB1\nNOWHERE\nPROD\n\ny\n",
         kRoute + "DB1:Q:\n\t:NOWHERE,PROD:\n#\n#\n",
         {"name already defined in ROUTE-FILE.", "Enter Destination system name to reference [q] :",
          "Warning: NOWHERE is not already defined in the ROUTE-FILE",
          "Enter actual system to reference or return for default [q] :"}},
        {"a Q entry may name alternative hosts without a warning",
         {"x", "add"},
         "3\nQALT\nALTS\n\n\ny\n",
         kRoute + "ALTS:U:\n\t:FAR:\n\t::\n#\n#\n" + "QALT:Q:\n\t:ALTS:\n#\n#\n",
         {}, kRoute + "ALTS:U:\n\t:FAR:\n\t::\n#\n#\n", 0, {"Warning"}},
        {"a Quandel entry: QUANROOT and a program relative to it",
         {"x", "add"},
         "4\nDB9\n/nonexistent\n/etc/passwd\n/tmp\n/usr\nbin\nbin/sh\nnew db\ny\n",
         kRoute + "DB9:L:\n\t:/tmp:\n\t:/usr:\n\t:bin/sh:\n#new db\n#\n",
         {"Enter database path [q] :", "path does not exist.", "not a valid directory", "Enter QUANROOT [q] :",
          "Enter path to quandel executable [q] :", "not an execuatable file"}},
        {"a Quandel entry with the default program",
         {"x", "add"},
         "4\nDB8\n/tmp\n\n-x\n\n\ny\n",
         kRoute + "DB8:L:\n\t:/tmp:\n\t::\n\t:-:\n#\n#\n"},
        {"a BelmarX entry; a database's name is refused",
         {"x", "add"},
         "5\nDB1\n",
         kSame,
         {"name already defined in ROUTE-FILE."}},
        {"a BelmarX entry: its program checked from /",
         {"x", "add"},
         "5\nBLM\nbin/sh\n\ny\n",
         kRoute + "BLM:L:\n\t::\n\t::\n\t:bin/sh:\n#\n#\n",
         {"Enter path to BelmarX executable [q] :"}},
        {"alternative hosts: one at least, time-outs above 0",
         {"x", "add"},
         "6\nALT\n\nFAR\n0\n30\nNOSUCH\n\n\n\ny\n",
         kRoute + "ALT:U:\n\t:FAR,30:\n\t:NOSUCH:\n\t::\n#\n#\n",
         {"must have at least one alternative host", "invalid timeout value",
          "Warning: system not found as a destination, Q or H entry."}},
        {"the local host: one only",
         {"x", "add"},
         "7\nOTHER\n",
         kSame,
         {"Enter Local System Name [q] :", "Local Host definition already present (delete or edit)."}},
        {"the local host's name is refused when any entry has it",
         {"x", "add"},
         "7\nFAR\n",
         kSame,
         {"name already defined in ROUTE-FILE."},
         "FAR:D:\n\t:tcp:1 1:\n\t:7102/127.0.0.2:\n\t::\n#\n#\n"},
        {"a heartbeat entry; names the reader would refuse or change are asked again",
         {"x", "add"},
         "8\n#bad\n lead\na:b\n" + std::string(51, 'x') + "\nHB1\nbeat\ny\n",
         kRoute + "HB1:H:\n#beat\n#\n",
         {"Enter HeartBeat System Name [q] :", kReader, kReader, kReader, kReader}},
        {"a line that would be too long is asked again",
         {"x", "add"},
         "1\nLONGH" + tcpD + "\n" + std::string(74, 'h') + "\nshort\n" + std::string(79, 'c') + "\nok\ny\n",
         kRoute + "LONGH:D:\n\t:/dev/vys/tcp0:1 1:\n\t:1203/short:\n\t::\n#ok\n#\n",
         {kReader, kReader}},
        {"not committed: the file stays as it was",
         {"x", "add"},
         "8\nHB2\n\nn\n",
         kSame,
         {"not committed."}},
        {"q ends at once with 1",
         {"x", "add"},
         "1\nQD\nq\n",
         kSame,
         {}, kRoute, 1},
    });
}

// The outprint answers end up in a single field, the last line of the entry before its comment.
// The two lambdas keep the rest of dialogue and entry constant, so each row shows just the answers
// and the field they give.
TEST_F(TablerDialog, AddForOutprint)
{
    // A character-mode destination over TCP, port 1202, host prn; then the outprint answers.
    auto dest = [](const std::string &Name, const std::string &Answers) {
        // The fixed part answers kind 1, the name, network 5, device kept, default provider, y for
        // character mode, the default port and host prn. After Answers comes the line feed that
        // ends the last of them, an empty comment and y. Answers that end in a line feed
        // themselves thus give one more empty answer: "y\n2\n" for P3 picks FF and leaves its call
        // user data empty.
        return "1\n" + Name + "\n5\nn\n\ny\n\nprn\n" + Answers + "\n\ny\n";
    };
    auto entry = [](const std::string &Name, const std::string &Info) {
        // Port 1202 stands here because dest() leaves the port prompt empty and so takes the
        // default of a character-mode entry.
        return kRoute + Name + ":D:\n\t:/dev/vys/tcp0:1 1:\n\t:1202/prn:\n\t:" + Info + ":\n#\n#\n";
    };
    // In P2 "XY" and the 26 letters A are both refused with the same message, then 0A1B is taken,
    // giving "BEX FF/0A1B". In P4 "12a" is refused, and 1234 and 5678 become the two addresses. P5
    // leaves the first address empty and must not be asked for the second. PB answers 12 where one
    // character is expected and gets the raw form, not the one for 1.
    RunRoute({
        {"raw", {"x", "add"}, dest("P0", "n"), entry("P0", "BEX")},
        {"Telnet", {"x", "add"}, dest("P1", "y\n1"), entry("P1", "BEX TNET"), {"outprint type\n"}},
        {"FF with call user data", {"x", "add"}, dest("P2", "y\n2\nXY\n" + std::string(26, 'A') + "\n0A1B"),
         entry("P2", "BEX FF/0A1B"), {"input not hexadecimal", "input not hexadecimal"}},
        {"FF without", {"x", "add"}, dest("P3", "y\n2\n"), entry("P3", "BEX FF")},
        {"Y/13 with both addresses", {"x", "add"}, dest("P4", "y\n3\n12a\n1234\n5678"), entry("P4", "BEX Y13 1234 5678"),
         {"address must be decimal", "Calling X121 address : default none [q] :"}},
        {"Y/13 without", {"x", "add"}, dest("P5", "y\n3\n"), entry("P5", "BEX Y13"), {},
         kRoute, 0, {"Calling X121"}},
        {"ZDX level, system id and call user data", {"x", "add"}, dest("P6", "y\n4\n2\n1x\nmy sys\nSYS9\nABC"),
         entry("P6", "BEX ZDX 1 SYS9/ABC")},
        {"LPR with a spool directory", {"x", "add"}, dest("P7", "y\n5\n\nlp 1\nlp1\n/var/spool x\n/var/spool"),
         entry("P7", "BEX LPR lp1 /var/spool")},
        {"LPR without", {"x", "add"}, dest("P8", "y\n5\nlp1\n"), entry("P8", "BEX LPR lp1")},
        {"DV", {"x", "add"}, dest("P9", "y\n6\n\nzz\n83"), entry("P9", "BEX DV 83")},
        {"general call user data", {"x", "add"}, dest("PA", "y\n7\nA1B2"), entry("PA", "BEX A1B2")},
        {"a longer answer to the menu is raw", {"x", "add"}, dest("PB", "y\n12"), entry("PB", "BEX")},
    });
}

// ---- list, prtlist, delete, edit ------------------------------------------------------------

TEST_F(TablerDialog, ListPrtlistDeleteEdit)
{
    // Four entries and 27 more make 31, enough to go over the pause that list makes after 23
    // names.
    std::string many = kRoute;
    // Entry Hi gets number i + 4: H19 is the 23rd and last name before the pause, H20 the 24th,
    // H23 the 27th and H27 the 31st. The cases below use these pairs.
    for (int i = 1; i <= 27; ++i) many += "H" + std::to_string(i) + ":H:\n#\n#\n";
    // Looked for as one piece, so the labels, their padding and the order of the lines all have to
    // match. The interface and provider lines are the decoded form of the "1 1" in FAR's device
    // line.
    const std::string farShown = "System name        : FAR\nEntry type         : destination\n"
                                 "Device             : tcp\nInterface type     : SOCKET\nProvider type      : TCP\n"
                                 "Port Number        : 7102\nHost Name          : 127.0.0.2\nNetwork info       : \n"
                                 "Comment            : far away";
    // In the paged case the first line feed passes the pause, "*" picks all, and 31 line feeds
    // follow, as many as there are entries. In the first delete case 0 is refused and 1 taken, so
    // the expected file is kRoute less the bytes of HUBSYS. The edit of FAR changes the name,
    // leaves four fields with empty lines, then sets port, host, info and comment. The prtlist
    // case must run as root in /tmp, since its file is read after the table.
    RunRoute({
        {"list: numbers, blanks and one out of range",
         {"x", "list"},
         "2 3 99\n\n\n",
         kSame,
         {"system(s) to list", "  1. HUBSYS                   LocalSys", "  2. LSTN                     Listening",
          "  3. FAR                      Destination", "  4. DB1                      Quandel",
          "enter systems to list (* - all systems) [q] :", "entry  2\n---------\n", "entry  3\n---------\n", farShown,
          "\n:", "\ninvalid\n"}},
        {"list: the pause after 23 names picks an entry",
         {"x", "list"},
         "27\n\n",
         kSame,
         {" 23. H19", "\n:", "entry 27\n---------\n", "System name        : H23"},
         many, 0, {" 24. ", "enter systems to list"}},
        {"list: a page, then the rest",
         {"x", "list"},
         "\n*\n" + std::string(31, '\n'),
         kSame,
         {" 23. H19", " 24. H20", " 31. H27", "entry 31\n--------\n"},
         many},
        {"list: other characters end it", {"x", "list"}, "2,3\n", kSame,
         {"invalid chars in input line (one *, 0-9, space only)."}},
        {"prtlist: into the file prtlist, no pause, no closing step", {"x", "prtlist"}, "*\n", kSame, {}, kRoute, 0,
         {"entry  1", "ROUTE-FILE"}},
        {"delete the first entry", {"x", "delete"}, "0\n1\ny\n", kRoute.substr(std::string("HUBSYS:S:\n#\n#\n").size()),
         {"system to delete", "Entry to delete [q] :", "Invalid entry number", "System name        : HUBSYS",
          "confirm [y,(n),q] :"}},
        {"delete a listening entry: vyslisten's reminder", {"x", "delete"}, "2\ny\n",
         "HUBSYS:S:\n#\n#\nFAR:D:\n\t:tcp:1 1:\n\t:7102/127.0.0.2:\n\t::\n#far away\n#\n"
         "DB1:L:\n\t:/tmp:\n\t::\n\t:-:\n#\n#\n",
         {"please use vyslisten utility to enable change."}},
        {"delete, not confirmed", {"x", "delete"}, "3\nn\n", kSame},
        {"edit every field of a TCP destination",
         {"x", "edit"},
         "3\nFAR2\n\n\n\n\n7777\nfar.example\nBEX\nchanged\ny\n",
         "HUBSYS:S:\n#\n#\nLSTN:*:\n\t:tcp:1 1:\n\t:7101/127.0.0.1:\n\t::\n#listen\n#\n"
         "FAR2:D:\n\t:tcp:1 1:\n\t:7777/far.example:\n\t:BEX:\n#changed\n#\n"
         "DB1:L:\n\t:/tmp:\n\t::\n\t:-:\n#\n#\n",
         {"Enter a number [q] :", "Hit return to leave a field unaltered.", "System name [q] :",
          "Entry_type (D-destination. *-listening) [q] :", "Device [q] :",
          "Interface type 0-TLI, 1-SOCKET, one char only[q] :", "Provider type\n\n0-TELVA2\n1-TCP\n2-RETIX\n",
          "8-SUNLINK OSI.\n\nOne char only [q] :", "Port Number [q] :", "Host Name [q] :", "Network info [q] :",
          "Comment [q] :", "Port Number        : 7777"}},
        {"edit with every answer empty rewrites the file without its blank lines",
         {"x", "edit"},
         "4\n\n\n\n\n\ny\n",
         kRoute,
         {"Enter System Name [q] :", "Enter database path [q] :", "Enter QUANROOT [q] :",
          "Enter path to quandel executable [q] :"},
         "\n\nHUBSYS:S:\n\n#\n#\n\n" + kRoute.substr(std::string("HUBSYS:S:\n#\n#\n").size())},
        {"edit: QUANROOT unset with -",
         {"x", "edit"},
         "1\n\n\n-\n\n\ny\n",
         "DBX:L:\n\t:/tmp:\n\t::\n\t:-:\n#\n#\n",
         {},
         "DBX:L:\n\t:/tmp:\n\t:/usr:\n\t:-:\n#\n#\n"},
        {"edit that would break the file: refused, the file untouched",
         {"x", "edit"},
         "3\n\nZ\n\n\n\n\n\n\n\ny\n",
         kSame,
         {"would not be readable: ", "not committed."}},
        {"no editing of the local host", {"x", "edit"}, "1\n", kSame, {"no editing of local host entry possible"}},
    });
    // prtlist wrote its file in the working directory, with every entry.
    std::string list = host.ReadFile("/tmp/prtlist");
    // The first and the last number stand for the full list that "*" asked for, and DB1's path
    // shows that the details are printed and not just the names.
    EXPECT_TRUE(InOrder(list, {"entry  1\n--------\n", "entry  4\n--------\n", "Database path      : /tmp"})) << list;
    EXPECT_EQ(host.Run({"stat", "-c", "%a", "/tmp/prtlist"}).out, "644\n");
}

// ---- verify ----------------------------------------------------------------------------------

TEST_F(TablerDialog, Verify)
{
    // Each entry is there for certain messages. OSI1 stands twice and is a duplicate; DBQ stands
    // once as Q and once as L and must not be called one. ALT names two hosts, ALT1 one, which is
    // fewer than two. LONG's comment line is "#" and 78 letters, 79 characters in all. The case
    // leaves the file unchanged, so Run() does not parse it.
    const std::string file = std::string("THIS:S:\n#\n#\n") +
                             "OSI1:D:\n\t:/dev/vys/tp4-nnw0:0 8:\n\t:02,0202/I/0800201234AB/FE:\n\t:BEX:\n#\n#\n" +
                             "OSI2:D:\n\t:/dev/vys/tp4-nnw0:0 9:\n\t:02,0777/I/0900201234ZZ/AB:\n\t:BEX:\n#\n#\n" +
                             "OSI1:D:\n\t:/dev/vys/tp4-nnw0:0 2:\n\t:02,0203/I/080020123456/FE:\n\t:BEX:\n#\n#\n" +
                             "DBQ:Q:\n\t:NOWHERE:\n#\n#\n" + "DBQ:L:\n\t:/tmp:\n\t::\n\t:/bin/sh:\n#\n#\n" +
                             "DBR:L:\n\t:/nonexistent:\n\t:/usr:\n\t:bin/sh:\n#\n#\n" +
                             "BLM:L:\n\t::\n\t::\n\t:bin/sh:\n#\n#\n" +
                             "ALT:U:\n\t:OSI1,3x:\n\t:GONE:\n\t::\n#\n#\n" + "ALT1:U:\n\t:OSI1:\n\t::\n#\n#\n" +
                             "BROKEN:D:\n\t:tcp\n#\n#\n" + "LONG:H:\n#" + std::string(78, 'c') + "\n#\n";
    // The number of the long line is computed, so entries can be added above it without touching
    // the expected text; with the present ones it is 60. The texts follow the order of the
    // entries, with the check for duplicates at the end. notOut holds messages that would show a
    // correct entry taken for a wrong one.
    RunRoute({
        {"the texts of each kind",
         {"x", "verify"},
         "",
         kSame,
         {"\nline " + std::to_string(LineNo(file, "#ccc")) + " too long.", "\n-----------------------------------------------\n-> checking entry - THIS",
          "-> checking transport system entry -- OSI1",
          "-> checking transport system entry -- OSI2", "unknown Provider type.",
          "warning: TSAP not known - 0777", "ethernet address not hexadecimal/12 digits.", "LSAP non default.",
          "warning: TSAP is not BEX, but Network info field is 'BEX'.",
          "-> checking Q type system entry - DBQ", "referenced system does not have a destination entry.",
          "->checking Quandel system entry - DBQ", "database path - /tmp > ok", "QUANROOT path - NULL > ok",
          "executable path - /bin/sh (absolute) >ok", "->checking Quandel system entry - DBR",
          "database path - /nonexistent\npath does not exist.", "QUANROOT path - /usr > ok",
          "executable path - bin/sh > ok\nexecutable full path - /usr/bin/sh > ok",
          "->checking BelmarX system entry - BLM", "executable full path - /bin/sh > ok",
          "-> checking U type system entry - ALT", "non-numeric character in timeout field",
          "referenced system does not have a D, Q or H entry.", "-> checking U type system entry - ALT1",
          "Less than two alternative hosts found",
          "entry does not match transport/Quandel/BelmarX/QTYPE format.\nentry is ->\nBROKEN:D:\n",
          "-> checking entry - LONG", "-> Checking for duplicate entries\n", "-> OSI1 has multiple definitions.\n"},
         file,
         0,
         {"SUNLINK", "warning: TSAP is for BEX", "OSI2 has", "DBQ has"}},
        {"an empty file", {"x", "verify"}, "", kSame, {"ROUTE-FILE contains no entries."}, "# nothing\n"},
    });
}

// ---- the files' writes ------------------------------------------------------------------------

TEST_F(TablerDialog, CommitsReplaceTheFileWhole)
{
    // Through a symbolic link the file it names is replaced, with its owner and mode.
    ASSERT_TRUE(host.Run({"sh", "-c", "mkdir -p /srv/route && chown 2401:2401 /srv/route"}).Ok());
    // Mode 0640 and, after the next step, owner 2401 with group 0: a combination that a file newly
    // made by root would not get by itself, so keeping it has to be the program's doing.
    ASSERT_EQ(host.WriteFile("/srv/route/ROUTE-FILE", kRoute, 0640), 0);
    ASSERT_TRUE(host.Run({"sh", "-c", "chown 2401:0 /srv/route/ROUTE-FILE && ln -sf /srv/route/ROUTE-FILE /etc/ROUTE-FILE"})
                    .Ok());
    // The answers are kind 8, the name, an empty comment and y: the shortest dialogue that
    // commits, used again in the steps below.
    RunResult r = Tabler({"x", "add"}, "8\nHBL\n\ny\n");
    EXPECT_TRUE(r.Ok()) << r.Describe();
    // stat reports on the link itself unless told to follow it, so this fails if the new file was
    // put in place of the link.
    EXPECT_EQ(host.Run({"stat", "-c", "%F", "/etc/ROUTE-FILE"}).out, "symbolic link\n");
    EXPECT_EQ(host.ReadFile("/srv/route/ROUTE-FILE"), kRoute + "HBL:H:\n#\n#\n");
    // The program ran as root, yet the replaced file still belongs to 2401.
    EXPECT_EQ(host.Run({"stat", "-c", "%u:%g %a", "/srv/route/ROUTE-FILE"}).out, "2401:0 640\n");

    // A write that fails leaves the old file whole: no room for the new one.
    ASSERT_TRUE(host.Run({"sh", "-c", "mkdir -p /small && mount -t tmpfs -o size=8k tmpfs /small && "
                                      "cp /srv/route/ROUTE-FILE /small/ROUTE-FILE && "
                                      "head -c 4096 /dev/zero > /small/fill; "
                                      "ln -sf /small/ROUTE-FILE /etc/ROUTE-FILE"})
                    .Ok());
    // Read from the copy, so it includes the HBL entry added above. With pages of 4096 bytes the
    // file system of 8k has room for two: the copy takes one and the fill file the other, and
    // nothing is left for a new file.
    const std::string before = host.ReadFile("/small/ROUTE-FILE");
    r = Tabler({"x", "add"}, "8\nHBM\n\ny\n");
    // The message names the path the program was given to work on, the link in /etc, and not the
    // file behind it.
    EXPECT_TRUE(InOrder(r.out, {"write error on file /etc/ROUTE-FILE."})) << r.Describe();
    EXPECT_EQ(host.ReadFile("/small/ROUTE-FILE"), before);
    // grep -c prints 0 but exits with 1 when nothing matches; the final "true" keeps the command's
    // status from depending on the count. The check shows that the half-written file was removed
    // as well.
    EXPECT_EQ(host.Run({"sh", "-c", "ls -a /small | grep -c tabler-; true"}).out, "0\n");

    // A file changed between the load and an edit's commit is left as the other writer left it.
    ASSERT_TRUE(host.Run({"rm", "-f", "/etc/ROUTE-FILE"}).Ok());
    // The link into the full file system is gone, so this is a plain file again and the shell's
    // ">>" below appends to it.
    ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", kRoute), 0);
    // One subshell feeds the program and changes the file, so the append is done before the "y" is
    // sent. The sleep gives the program a second to load the file and reach its confirmation; were
    // the append to come before the load, there would be no change to notice.
    r = host.Run({"sh", "-c",
                  "(printf '3\\n'; sleep 1; printf 'OTHER:S:\\n' >> /etc/ROUTE-FILE; printf 'y\\n') | " +
                      std::string(kTabler) + " x delete"});
    EXPECT_TRUE(InOrder(r.out, {"confirm [y,(n),q] :", "/etc/ROUTE-FILE changed since it was loaded; not committed."}))
        << r.Describe();
    // Both halves matter: the other writer's line is still there, and FAR, the entry picked for
    // deletion, is too.
    EXPECT_EQ(host.ReadFile("/etc/ROUTE-FILE"), kRoute + "OTHER:S:\n");

    // An add under the lock sees a name another writer added meanwhile.
    r = host.Run({"sh", "-c",
                  "(printf '8\\nNEWH\\n\\n'; sleep 1; printf 'NEWH:D:\\n\\t:tcp:1 1:\\n\\t:1/h:\\n\\t::\\n' >> "
                  "/etc/ROUTE-FILE; printf 'y\\n') | " +
                      std::string(kTabler) + " x add"});
    // The order shows when the name was refused: it passed at its own prompt, where it was still
    // free, and was turned down after the commit question.
    EXPECT_TRUE(InOrder(r.out, {"commit entry [y,(n),q] :", "name already defined in ROUTE-FILE.", "not committed."}))
        << r.Describe();
    // The single match is the other writer's entry; a second one would mean that the add was
    // appended after all.
    EXPECT_EQ(kit::Count(host.ReadFile("/etc/ROUTE-FILE"), "NEWH:"), 1);

    // A file that does not read is said at the load; the closing step reads the file whole.
    ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", kRoute + "BAD:Z:\n"), 0);
    r = Tabler({"x", "list"}, "1\n\n");
    // The message is expected twice, once before the list of systems and once after it, from the
    // closing step. In between the dialogue still works on the entries.
    EXPECT_TRUE(InOrder(r.out, {"ROUTE-FILE format error detected\n", "system(s) to list", "\nROUTE-FILE format error detected\n"}))
        << r.Describe();
    // and a change to it is written only if the result reads
    r = Tabler({"x", "delete"}, "5\ny\n");
    // The entry deleted, number 5, is the one that made the file unreadable. What is left is
    // kRoute, which reads, so this change is written.
    EXPECT_EQ(host.ReadFile("/etc/ROUTE-FILE"), kRoute) << r.Describe();
    // A user who may not write the file gets the open's message, for an
    // append and for a rewrite, also where the directory would let them
    // put a new file in its place.
    ASSERT_TRUE(host.Run({"sh", "-c", "mkdir -p /srv/own && chown 2401 /srv/own && ln -sf /srv/own/ROUTE-FILE /etc/ROUTE-FILE"})
                    .Ok());
    ASSERT_EQ(host.WriteFile("/srv/own/ROUTE-FILE", kRoute, 0644), 0);
    // In the first round the directory belongs to the caller while the file is root's; in the
    // second both are root's. The outcome has to be the same, because the right to write the file
    // counts and not the right to replace it in its directory.
    for (const char *dir : {"/srv/own", "/etc"}) {
        SCOPED_TRACE(dir);
        if (std::string(dir) == "/etc") {
            // Removes the link into /srv/own, so that the second round works on a plain file in
            // /etc.
            ASSERT_TRUE(host.Run({"rm", "-f", "/etc/ROUTE-FILE"}).Ok());
        }
        ASSERT_EQ(host.WriteFile(std::string(dir) + "/ROUTE-FILE", kRoute, 0644), 0);
        // Run as kUid: the program has root's rights from its set-uid bit, so the refusal has to
        // come from a check of the caller's own rights.
        r = Tabler({"x", "add"}, "8\nHBU\n\ny\n", kUid);
        EXPECT_TRUE(InOrder(r.out, {"commit entry [y,(n),q] :", "\nCannot open file /etc/ROUTE-FILE in 'a' mode\n"}))
            << r.Describe();
        // A delete rewrites the file and an add appends to it, hence mode 'w' here and 'a' above.
        // In both the refusal comes after the last question.
        r = Tabler({"x", "delete"}, "1\ny\n", kUid);
        EXPECT_TRUE(InOrder(r.out, {"confirm [y,(n),q] :", "\nCannot open file /etc/ROUTE-FILE in 'w' mode\n"}))
            << r.Describe();
        // In the first round this path leads through the link to the file in /srv/own, in the
        // second it is the file itself.
        EXPECT_EQ(host.ReadFile("/etc/ROUTE-FILE"), kRoute);
        // A file the caller had put in its place would belong to tbuser, even with the same bytes.
        EXPECT_EQ(host.Run({"stat", "-c", "%U", std::string(dir) + "/ROUTE-FILE"}).out, "root\n");
    }
}

// What the program does with its words alone, before any answer: the input is empty throughout, so
// a command line that led to a prompt would show in the output.
TEST_F(TablerDialog, CommandLine)
{
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
        bool closing;   // the closing step's line feed and check ran
    };
    // The file must read without fault, since the closing step would otherwise add its message to
    // the single line feed expected below.
    ASSERT_EQ(host.WriteFile(VYS_ROUTE_PATH, kRoute), 0);
    // "-v" in front settles the matter, whatever follows it. With too few words, or with an
    // unknown number after "usersfile", the program ends silently with 0. An unknown word after
    // "x" does nothing either but still goes through the closing step.
    for (const row &c : std::vector<row>{
             {{"-v"}, 0, "tabler 200.9 14/10/23\n", false},
             {{"-v", "x", "add"}, 0, "tabler 200.9 14/10/23\n", false},
             {{}, 0, "", false},
             {{"x"}, 0, "", false},
             {{"usersfile"}, 0, "", false},
             {{"usersfile", "8"}, 0, "", false},
             {{"x", "nothing"}, 0, "", true},
         }) {
        // The arguments joined by blanks label the row in failures; the row without arguments gets
        // an empty label.
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = Tabler(c.args, "");
        EXPECT_EQ(r.ExitCode(), c.status) << r.Describe();
        // The version goes to standard error, and the rows without it expect that stream to be
        // empty, so an error message would fail the row.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.closing ? "\n" : "");
    }
    // The administrator word from anyone but root changes nothing.
    RunResult r = Tabler({"usersfile", "3vordi"}, "1\n1\n1\nx\nx\n", kUid);
    EXPECT_EQ(r.ExitCode(), 0);
    // The answers given would pick a record and set a new password. With no output at all, not
    // even the first list was shown.
    EXPECT_EQ(r.out, "");
}

// ---- the users file ----------------------------------------------------------------------------

// The scrambled field of Netid ("user,+form") turned back as hubd does it.
std::string Unscrambled(const std::string &Netid)
{
    size_t comma = Netid.find(',');
    if (comma == std::string::npos) return "<none>";
    std::string form = Netid.substr(comma + 1);
    char out[128];
    // The key is the last character of the user id: for "rem,+b" it is 'm', and the form handed
    // over is "+b", with its plus sign. An empty user id gives the key '\0'.
    if (Scyens(comma > 0 ? Netid[comma - 1] : '\0', static_cast<int>(form.size()), form.c_str(), out, sizeof out) != 0)
        return "<bad>";
    return out;
}

// The sub-record line of a users file that begins with Head.
std::string LineOf(const std::string &File, const std::string &Head)
{
    // As in LineNo(), the line feed in front demands a match at the start of a line, and the first
    // such line wins. No match gives an empty string.
    size_t at = File.find("\n" + Head);
    if (at == std::string::npos) return "";
    size_t end = File.find('\n', at + 1);
    // The line is returned without its line feed. If the text ends without one, the length comes
    // out larger than what is left, and substr() cuts it to the end of the text.
    return File.substr(at + 1, end - at - 1);
}

// Runs each numbered command of the users file on a small file, then sets one password and turns
// it back, to show that what tabler writes is what hubd will read.
TEST_F(TablerDialog, UsersFileCommands)
{
    // Three records, picked by number: 1 nobody, 2 root, 3 .staff. A record is its id line, its
    // sub-records and a closing "#". The sub-record for "*" stands last in its record, and the
    // cases for command 3 check that additions keep it there.
    const std::string users = "nobody:\n*:guest,+\n#\nroot:\nFAR:rem,+b\n*:any,+\n#\n.staff:\n#\n";
    // For root, FAR is refused as already present and NEWSYS taken; it lands before "*", not at
    // the end. In the case of a long network id, user id and password each pass their own prompts,
    // and the limit of 50 falls on both together: 40 and 12 characters are too many. The
    // administrator's answers 2, 1, 2 mean record, sub-record and deletion, which removes the
    // comma along with the password, while an empty password leaves ",+".
    RunUsers({
        {"1: a login name, a group and WEX; unknown and present ids asked again",
         {"usersfile", "1"},
         "ghost\n.nosuchgroup\nroot\ntbuser\ny\n",
         users + "tbuser:\n#\n",
         {"Enter user id (or .groupid) [q] :", "user id not known on this system.",
          "groupid id not known on this system.", "user id already present.", "commit entry [y,(n),q] :"},
         users},
        {"1: WEX", {"usersfile", "1"}, "WEX\ny\n", users + "WEX:\n#\n", {}, users},
        {"2: one record, no password shown",
         {"usersfile", "2"},
         "2\n",
         kSame,
         {"select entry to list", "  1. nobody", "  2. root", "  3. .staff", "Enter a number [q] :",
          "userid -> root", "  1. Destination system -> FAR\n     Destination userid -> rem",
          "  2. Destination system -> *\n     Destination userid -> any"},
         users, 0, {"+b"}},
        {"2: a record without sub-records", {"usersfile", "2"}, "3\n", kSame, {"no subrecords found."}, users},
        {"3: a named system goes in front of *; an unknown one is warned of",
         {"usersfile", "3"},
         "2\nFAR\nNEWSYS\nremote\nPw-1\nPw-1\ny\n",
         "nobody:\n*:guest,+\n#\nroot:\nFAR:rem,+b\nNEWSYS:remote," + Scr('e', "Pw-1") + "\n*:any,+\n#\n.staff:\n#\n",
         {"user id to add subrecord to", "Destination system name [q] :", "system already defined in record.",
          "Warning: system not defined in ROUTE-FILE as destination or Q type entry.",
          "User id on destination system [q] :", "password [q] :", "re-enter password [q] :"},
         users},
        {"3: in front of a final *; an empty password is + alone",
         {"usersfile", "3"},
         "1\nFAR\nfaruser\n\n\ny\n",
         "nobody:\nFAR:faruser,+\n*:guest,+\n#\nroot:\nFAR:rem,+b\n*:any,+\n#\n.staff:\n#\n",
         {}, users},
        {"3: * goes last", {"usersfile", "3"}, "1\n*\nstar\n\n\ny\n", "nobody:\nFAR:a,+\nQ1:b,+\n*:star,+\n#\n", {},
         "nobody:\nFAR:a,+\nQ1:b,+\n#\n"},
        {"3: confirmation differs", {"usersfile", "3"}, "3\nFAR\nu\na\nb\n", kSame, {"incorrect confirmation."}, users},
        {"3: a password of 61 characters", {"usersfile", "3"}, "3\nFAR\nu\n" + std::string(61, 'p') + "\n", kSame,
         {"to long."}, users},
        {"3: a network id over 50 characters",
         {"usersfile", "3"},
         "3\nFAR\n" + std::string(40, 'u') + "\n" + std::string(12, 'p') + "\n" + std::string(12, 'p') + "\n",
         kSame,
         {"to long."}, users},
        {"4: delete a sub-record",
         {"usersfile", "4"},
         "2\n9\n1\ny\n",
         "nobody:\n*:guest,+\n#\nroot:\n*:any,+\n#\n.staff:\n#\n",
         {"user id to delete subrecord from", "subrecord to delete", "Invalid subrecord number",
          "Deleting subrecord from userid root, destination FAR.", "confirm [y,(n),q] :"},
         users},
        {"4: not confirmed", {"usersfile", "4"}, "2\n1\nn\n", kSame, {"not deleted."}, users},
        {"4: none to delete", {"usersfile", "4"}, "3\n", kSame, {"no subrecords found"}, users},
        {"5: delete a record",
         {"usersfile", "5"},
         "1\ny\n",
         "root:\nFAR:rem,+b\n*:any,+\n#\n.staff:\n#\n",
         {"select entry to delete", "confirm delete [y,(n),q] :"},
         users},
        {"administrator: delete a password, and none there",
         {"usersfile", "3vordi"},
         "2\n1\n2\n",
         "nobody:\n*:guest,+\n#\nroot:\nFAR:rem\n*:any,+\n#\n.staff:\n#\n",
         {"userid containing password to alter", "subrecord to alter password in",
          "Changing password for user root to destination FAR.", "1. Change password\n2. Delete password",
          "deleting password."},
         users},
        {"7: no record of one's own", {"usersfile", "7"}, "", kSame, {"you are logged on as root",
                                                                     "you do not have a USERS-FILE entry."},
         "nobody:\n*:x,+\n#\n"},
        {"no records", {"usersfile", "2"}, "", kSame, {"no user id's in USERS-FILE."}, "# none\n"},
        {"q at the password prompt", {"usersfile", "3"}, "2\nNEWSYS\nu\nq\n", kSame, {"password [q] :"}, users, 1},
    });
    // What hubd reads back from a password tabler wrote.
    ASSERT_EQ(host.WriteFile("/etc/USERS-FILE", users, 0600), 0);
    // Record 2, sub-record 1, then 1 to change and the password twice. Its blank shows that the
    // answer is taken as a whole line.
    RunResult r = Tabler({"usersfile", "3vordi"}, "2\n1\n1\nS3cret pw\nS3cret pw\n");
    ASSERT_TRUE(r.Ok()) << r.Describe();
    std::string now = host.ReadFile("/etc/USERS-FILE");
    EXPECT_TRUE(InOrder(r.out, {"replacing old password."}));
    std::string line = LineOf(now, "FAR:");
    // substr(4) drops "FAR:", so that "rem,+..." is left and the key is the 'm' before the comma.
    EXPECT_EQ(Unscrambled(line.substr(4)), "S3cret pw") << now;
    EXPECT_EQ(now.find("S3cret"), std::string::npos);
    // The file was written with mode 0600 by root, and the replacement has to keep both.
    EXPECT_EQ(host.Run({"stat", "-c", "%u:%g %a", "/etc/USERS-FILE"}).out, "0:0 600\n");
}

TEST_F(TablerDialog, UsersFileCheck)
{
    // The first record holds most of the faults: FAR stands in sub-records 1 and 4, NOWHERE is in
    // no route entry and has an empty password, "*" is third of six, the fifth fits neither
    // structure and the sixth belongs in a WEX record. Then come root with a character after its
    // colon, WEX with one sub-record of the normal kind and one short of fields, a second nobody
    // and an id line made of colons.
    const std::string users = "nobody:\nFAR:a,+x\nNOWHERE:b,\n*:c,+\nFAR:d,+y\nbad:line:here,+secret\n"
                              "WEX:DB1:acct:srv:ghost,+q\n#\nroot:x\n*:y,+\n#\nWEX:\nFAR:e,+\nWEX::a:s:,+\n#\n"
                              "nobody:\n#\n:::\n#\n";
    // "secret" is the password part of the sub-record that does not parse. The report quotes that
    // line up to "bad:line:here", and notOut makes sure that the rest is held back.
    RunUsers({{"the texts of each fault",
               {"usersfile", "6"},
               "",
               kSame,
               {"\n-----------------------------------------------\nchecking userid - nobody",
                "This userid exists more than once in the file.", "subrecord   1",
                "Destination system name contained in more than one subrecord.", "subrecord   2",
                "destination system not defined in ROUTE-FILE.", "destination password field empty.",
                "subrecord   3", "Meta char entry not final subrecord.", "subrecord   5",
                "subrecord does not have normal/wex structure.", "subrecord is ->bad:line:here",
                "WEX subrecord not in WEX userid.", "WEX format subrecord - ", "user id not known on this system.",
                "checking userid - root", "illegal char after ':' in userid.", "checking userid - WEX",
                "Normal subrecord in WEX userid.", "WEX format subrecord - ", "Incorrect number of fields",
                "checking userid - \nuserid does not have correct structure."},
               users,
               0,
               {"secret"}}});
}

} // namespace
