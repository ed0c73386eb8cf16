// Route-file reader: every kind of entry, includes, comments, bad lines and
// their codes, changes while the process runs, and the lock.
//
// The reader's path is fixed ("/etc/ROUTE-FILE") and its lock lives in /tmp,
// so each test runs in a forked child with a private mount namespace and
// tmpfs over /etc and /tmp; the machine's own files are never touched.
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_ipc.h"
#include "vys_event.h"
#include "vys_fopen.h"
#include "vys_route.h"

#include "../common/samples.h"
#include "../common/sandbox_gtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


namespace {

// Runs Body in a child with empty private /etc and /tmp; the test fails
// when the child does, and is skipped where namespaces are refused.
void InPrivateEtc(const std::function<void()> &Body)
{
    // Because the body runs in a forked child, what it does to RouteFile, Events and the instance
    // number is gone when it ends, and the next test starts from the parent's untouched state.
    // /etc starts empty, so a body has to write the route file itself.
    vys_sandbox::RunTest(vys_sandbox::Layout{.flags = 0, .tmp = true, .etcTmpfs = true, .etcOverlay = false,
                                            .usrOverlay = false, .devVys = false},
                         Body, 60, true);
}

void WriteFile(const char *Path, const std::string &Text)
{
    // Mode "w" truncates an existing file and keeps its inode, so a second call is a rewrite in
    // place. The rename case in ChangeWithinTheSameSecondIsSeen covers the other way of changing a
    // file.
    FILE *f = fopen(Path, "w");
    ASSERT_NE(f, nullptr) << Path;
    fwrite(Text.data(), 1, Text.size(), f);
    fclose(f);
}

// Global because the event hook takes a plain function, which cannot capture anything. Lines add
// up for the life of the process; HasEvent searches them for a part of the text.
std::vector<std::string> Events;
void CatchEvent(const char *Line) { Events.emplace_back(Line); }
bool HasEvent(const char *Part)
{
    for (auto &e : Events)
        if (e.find(Part) != std::string::npos) return true;
    return false;
}

// Joins the names in list order with single blanks, so one comparison checks the content, order
// and number of entries. A null list gives an empty string.
std::string Names(const generalptr *g)
{
    std::string s;
    for (; g; g = g->Next) s += std::string(s.empty() ? "" : " ") + g->Name;
    return s;
}

// Reads C.Host, so it is for listening and destination entries, and g must not be null.
std::string Addr(const generalptr *g) { return reinterpret_cast<const char *>(g->C.Host->NetworkAddr); }
std::string Str(const uchar *p) { return reinterpret_cast<const char *>(p); }

// The count includes ".", ".." and the descriptor of opendir itself, so it is too high by a
// constant. Use it to compare two counts, not as an absolute number.
int OpenFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// An entry is a head line NAME:TYPE: followed by indented lines whose value stands between two
// colons. Types D and * take three: device with software and hardware type, address, and further
// information. L takes three paths and Q one line; U takes a list ended by an empty value; S and H
// take none.
const char AllKinds[] =
    "# every kind of entry\n"
    "THIS:S:\n"
    "\n"
    "   # indented comment\n"
    "LSTN:*:\n"
    "\t:tcp:1 1:\n"
    "\t:1203/myhost:\n"
    "\t:RSA BH:\n"
    "LSTNOSI:*:\n"
    "\tx:osi:0 2:\n"
    "\tx:49,0203/I/080020123456/FE:\n"
    "\tx::\n"
    "SYSA:D:\n"
    "\t:tcp:1 1:\n"
    "\t:1203/remotehost:\n"
    "\t::\n"
    "LOCAL:D:\n"
    "\t:tcp:1 1:\n"
    "\t:1203/localhost:\n"
    "\t:BEX TNET:extra:\n"
    "OSI:D:\n"
    "\t:osi:0 8:\n"
    "\t:3,17/x:\n"
    "\t::\n"
    "LOOP:D:\n"
    "\t:lo:0 3:\n"
    "\t:49,0203/I/000000000000/FE:\n"
    "\t::\n"
    "HEXSEL:D:\n"
    "\t:osi:0 2:\n"
    "\t:02,0A0B/03,010203:\n"
    "\t::\n"
    "DB1:L:\n"
    "\t:/db/one:\n"
    "\t::\n"
    "\t:-:\n"
    "DB2:L:\n"
    "\t::\n"
    "\t:/quan:\n"
    "\t:/bin/quandel:\n"
    "PROD:Q:\n"
    "\t:SYSA,PRODDB:\n"
    "DB3:Q:\n"
    "\t:SYSA:\n"
    "ALT:U:\n"
    "\tx:A:\n"
    "\tx:B,30:\n"
    "\t::\n"
    "NOALT:U:\n"
    "\t::\n"
    "HB:H:\n";

TEST(RouteReader, EveryKindOfEntry)
{
    InPrivateEtc([] {
        // Set before the read, since the instance is worked into the addresses as they are stored:
        // with instance 2, port 1203 becomes 1205 and selector 0203 becomes 0205.
        VysHdInstance(2);
        WriteFile(VYS_ROUTE_PATH, AllKinds);
        ASSERT_EQ(ReadRouteFile(0, VYS_RF_DESTS | VYS_RF_LSTNS), 0);
        routefile &rf = RouteFile[0];
        EXPECT_EQ(Names(rf.SHead), "THIS");
        EXPECT_EQ(Names(rf.ListenHead), "LSTN LSTNOSI");
        EXPECT_EQ(rf.EndPoints, 2);
        EXPECT_EQ(VysGetEndPoints(0), 2);
        EXPECT_EQ(Names(rf.DestHead), "SYSA LOCAL OSI LOOP HEXSEL");
        EXPECT_EQ(Names(rf.QuanHead), "DB1 DB2");
        EXPECT_EQ(Names(rf.QHead), "PROD DB3");
        EXPECT_EQ(Names(rf.UHead), "ALT NOALT");
        EXPECT_EQ(Names(rf.HHead), "HB");

        // Listening entries and local destinations follow the instance.
        const host_descriptor *l = rf.ListenHead->C.Host;
        EXPECT_EQ(Str(l->Device), "tcp");
        EXPECT_EQ(l->SwType, 1);
        EXPECT_EQ(l->HwType, 1);
        EXPECT_EQ(Addr(rf.ListenHead), "1205/myhost");
        EXPECT_EQ(Str(l->NetworkInfo), "RSA BH");
        EXPECT_EQ(Addr(rf.ListenHead->Next), "49,0205/I/080020123456/FE");
        generalptr *g;
        ASSERT_EQ(VysFindName("SYSA", rf.DestHead, &g), 0);
        // A remote destination keeps its port 1203 whatever the instance is, while LOCAL, with the
        // same port on localhost, moves to 1205.
        EXPECT_EQ(Addr(g), "1203/remotehost");
        EXPECT_EQ(Str(g->C.Host->NetworkInfo), "");
        ASSERT_EQ(VysFindName("LOCAL", rf.DestHead, &g), 0);
        EXPECT_EQ(Addr(g), "1205/localhost");
        EXPECT_EQ(Str(g->C.Host->NetworkInfo), "BEX TNET:extra");
        ASSERT_EQ(VysFindName("OSI", rf.DestHead, &g), 0);
        // Decimal selectors are padded to a fixed width: "3,17/x" is stored as "03,0017/x". Code
        // that compares addresses has to expect this form, not the one in the file.
        EXPECT_EQ(Addr(g), "03,0017/x");
        EXPECT_EQ(g->C.Host->HwType, 8);
        ASSERT_EQ(VysFindName("LOOP", rf.DestHead, &g), 0);
        EXPECT_EQ(Addr(g), "49,0205/I/000000000000/FE");
        ASSERT_EQ(VysFindName("HEXSEL", rf.DestHead, &g), 0);
        EXPECT_EQ(Addr(g), "02,0A0B/03,010203");   // selector not decimal: kept as written

        // The three lines are kept in order, and an empty one stays an empty string. The third
        // line of DB1 is "-", which also yields an empty path; leaving that line empty is an
        // error, as the bad-line table shows.
        ASSERT_EQ(VysFindName("DB1", rf.QuanHead, &g), 0);
        EXPECT_EQ(Str(g->C.Quan->DataBasePath), "/db/one");
        EXPECT_EQ(Str(g->C.Quan->QuanRoot), "");
        EXPECT_EQ(Str(g->C.Quan->QuandelPath), "");
        ASSERT_EQ(VysFindName("DB2", rf.QuanHead, &g), 0);
        EXPECT_EQ(Str(g->C.Quan->DataBasePath), "");
        EXPECT_EQ(Str(g->C.Quan->QuanRoot), "/quan");
        EXPECT_EQ(Str(g->C.Quan->QuandelPath), "/bin/quandel");

        ASSERT_EQ(VysFindName("PROD", rf.QHead, &g), 0);
        EXPECT_STREQ(g->C.QEntry->QHost, "SYSA");
        EXPECT_STREQ(g->C.QEntry->DBaseName, "PRODDB");
        // Without a comma there is no database name on the line, so the entry's own name, DB3, is
        // used for it.
        ASSERT_EQ(VysFindName("DB3", rf.QHead, &g), 0);
        EXPECT_STREQ(g->C.QEntry->QHost, "SYSA");
        EXPECT_STREQ(g->C.QEntry->DBaseName, "DB3");

        // Alternatives are chained in file order through NextHost. A host without a number gets
        // time-out 0, and "B,30" gets 30. An entry whose list ends at once is still found by name,
        // but its Alt is null.
        ASSERT_EQ(VysFindName("ALT", rf.UHead, &g), 0);
        const u_descriptor *u = g->C.Alt;
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u->UHost, "A");
        EXPECT_EQ(u->Timeout, 0);
        EXPECT_EQ(u->State, Operational);
        ASSERT_NE(u->NextHost, nullptr);
        EXPECT_STREQ(u->NextHost->UHost, "B");
        EXPECT_EQ(u->NextHost->Timeout, 30);
        EXPECT_EQ(u->NextHost->NextHost, nullptr);
        ASSERT_EQ(VysFindName("NOALT", rf.UHead, &g), 0);
        EXPECT_EQ(g->C.Alt, nullptr);
        ASSERT_EQ(VysFindName("HB", rf.HHead, &g), 0);
        EXPECT_STREQ(g->C.HBeat->Application, "HB");
        // A failed search also clears the result pointer, so the entry found before it cannot be
        // used by mistake.
        EXPECT_EQ(VysFindName("NOPE", rf.DestHead, &g), VYS_ENOTFOUND);
        EXPECT_EQ(g, nullptr);

        // Each flag reads only its kinds.
        ASSERT_EQ(ReadRouteFile(1, VYS_RF_LSTNS), 0);
        // Copy 1 is filled separately from copy 0, and a listening pass leaves its destinations
        // and its S entries empty.
        EXPECT_EQ(Names(RouteFile[1].ListenHead), "LSTN LSTNOSI");
        EXPECT_EQ(RouteFile[1].DestHead, nullptr);
        EXPECT_EQ(RouteFile[1].SHead, nullptr);
    });
}

struct bad_case {
    const char *What;
    std::string Text;
    int Flags;
    int Rc;
    // Empty for rows that run the listening pass, where the destination list is not checked.
    const char *ReadBefore;   // destination names read before the error
};

// GoogleTest finds this by argument type and uses it to print the parameter, so a failing row
// shows its description and not a dump of its bytes.
void PrintTo(const bad_case &c, std::ostream *os) { *os << c.What; }

class RouteBadLines : public ::testing::TestWithParam<bad_case> {};

TEST_P(RouteBadLines, GiveTheirCodes)
{
    const bad_case c = GetParam();
    InPrivateEtc([&c] {
        // The sound entry in front shows that an error does not discard what was parsed before it:
        // GOOD must still be in the list after the failure.
        WriteFile(VYS_ROUTE_PATH, std::string("GOOD:D:\n\t:tcp:1 1:\n\t:1/h:\n\t::\n") + c.Text);
        EXPECT_EQ(ReadRouteFile(0, c.Flags), c.Rc);
        if (c.Flags & VYS_RF_DESTS) {
            EXPECT_EQ(Names(RouteFile[0].DestHead), c.ReadBefore);
        }
        // A parse error is not retried until the file changes.
        EXPECT_EQ(ReadRouteFile(0, c.Flags), c.Rc == VYS_EBADVALUE ? 0 : c.Rc);
    });
}

// These strings must stay above BadCases: objects in one source file are initialised in order of
// definition, and the table copies their contents.
const std::string Long80 = std::string(80, 'x');
const std::string LongComment = "#" + std::string(200, 'c') + "\n";
// One tab, 78 letters and two colons make 81 characters before the newline. Within an entry such a
// line is an error, while the even longer comment line above is skipped.
const std::string LongLine = "\t:" + std::string(78, 'h') + ":\n";
const std::string Dev50 = std::string(50, 'd');
const std::string Name51 = std::string(51, 'N');

// The flag decides which entries are examined: the listening entry with software type 3 fails in
// pass 2 but is stepped over in pass 1. An unknown type fails in both. A comment line is skipped
// between entries, but inside one it is taken as the line that is due, and refused.
const bad_case BadCases[] = {
    {"name without colon", "NOCOLON\n", 1, VYS_EBADVALUE, "GOOD"},
    {"type without colon", "X:D\n", 1, VYS_EBADVALUE, "GOOD"},
    {"unknown type", "X:Z:\n", 1, VYS_EBADVALUE, "GOOD"},
    {"unknown type in listening pass", "X:Z:\n", 2, VYS_EBADVALUE, ""},
    {"software type 2", "X:D:\n\t:tcp:2 1:\n\t:1/h:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"hardware type 9", "X:D:\n\t:tcp:1 9:\n\t:1/h:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"negative hardware type", "X:D:\n\t:tcp:1 -1:\n\t:1/h:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"types without blank", "X:D:\n\t:tcp:11:\n\t:1/h:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"device of 50", ("X:D:\n\t:" + Dev50 + ":1 1:\n\t:1/h:\n\t::\n"), 1, VYS_EBADVALUE, "GOOD"},
    {"address without slash", "X:D:\n\t:tcp:1 1:\n\t:1203:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"port above 65535", "X:D:\n\t:tcp:1 1:\n\t:65536/h:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"empty host", "X:D:\n\t:tcp:1 1:\n\t:1203/:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"info without colon", "X:D:\n\t:tcp:1 1:\n\t:1/h:\n\tnone\n", 1, VYS_EBADVALUE, "GOOD"},
    {"missing host line", "X:D:\n\t:tcp:1 1:\n", 1, VYS_EBADVALUE, "GOOD"},
    {"listening entry bad in its own pass", "X:*:\n\t:tcp:3 1:\n\t:1/h:\n\t::\n", 2, VYS_EBADVALUE, ""},
    {"listening entry skipped by the destination pass", "X:*:\n\t:tcp:3 1:\n\t:1/h:\n\t::\nY:S:\n", 1, 0,
     "GOOD"},
    {"comment inside an entry", "X:D:\n# comment\n\t:1/h:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"over-long comment is skipped", LongComment, 1, 0, "GOOD"},
    {"over-long entry line", ("X:D:\n\t:tcp:1 1:\n" + LongLine + "\t::\n"), 1, VYS_EBADVALUE, "GOOD"},
    {"over-long head", (Long80 + ":D:\n"), 1, VYS_EBADVALUE, "GOOD"},
    {"name of 51", (Name51 + ":S:\n"), 1, VYS_EBADVALUE, "GOOD"},
    {"alternative list without end", "U1:U:\n\t:A:\n", 1, VYS_EBADVALUE, "GOOD"},
    {"alternative line with one colon", "U1:U:\n\t:A\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"alternative time-out not a number", "U1:U:\n\t:A,x:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"database entry without line", "Q1:Q:\n", 1, VYS_EBADVALUE, "GOOD"},
    {"database entry with empty field", "Q1:Q:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"local database path too long", ("L1:L:\n\t:/" + std::string(99, 'p') + ":\n\t::\n\t:-:\n"), 1,
     VYS_EBADVALUE, "GOOD"},
    {"local database without program", "L1:L:\n\t::\n\t::\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
    {"include without path line", "I1:I:\n", 1, VYS_EBADVALUE, "GOOD"},
    {"include that cannot be opened", "I1:I:\n\t:/etc/nosuchfile:\n", 1, VYS_EROUTEOPEN, "GOOD"},
    {"first error stops the parse", "X:Z:\nLATER:D:\n\t:tcp:1 1:\n\t:1/h:\n\t::\n", 1, VYS_EBADVALUE, "GOOD"},
};

INSTANTIATE_TEST_SUITE_P(Table, RouteBadLines, ::testing::ValuesIn(BadCases));

// There are two copies, 0 and 1. This test runs without the private mounts, and the code it
// expects concerns the copy number, whatever the state of the route file.
TEST(RouteReader, CopyNumberOutOfRange)
{
    EXPECT_EQ(ReadRouteFile(2, 1), VYS_EROUTECOPY);
    EXPECT_EQ(ReadRouteFile(-1, 1), VYS_EROUTECOPY);
    time_t t;
    EXPECT_EQ(VysGetRFLstnTime(2, &t), VYS_EROUTECOPY);
}

TEST(RouteReader, MissingFile)
{
    InPrivateEtc([] {
        EXPECT_EQ(ReadRouteFile(0, 1), VYS_EROUTEOPEN);
        // A file that could not be opened counts as changed, so a caller that polls for changes
        // will try again and pick it up once it exists.
        EXPECT_EQ(VysRouteFileChanged(1), 1);
        WriteFile(VYS_ROUTE_PATH, "THIS:S:\n");
        EXPECT_EQ(ReadRouteFile(0, 1), 0);
        EXPECT_EQ(Names(RouteFile[0].SHead), "THIS");
    });
}

TEST(RouteReader, EmptyFileLogsAndParses)
{
    InPrivateEtc([] {
        // The hook has to be in place before the read, which is when the line is logged. An empty
        // file is worth an event but is not an error: the read returns 0 and the file counts as
        // read.
        VysEventHook(CatchEvent);
        WriteFile(VYS_ROUTE_PATH, "");
        EXPECT_EQ(ReadRouteFile(0, 3), 0);
        EXPECT_TRUE(HasEvent("ROUTE-FILE is empty"));
        EXPECT_EQ(RouteFile[0].DestHead, nullptr);
        EXPECT_EQ(RouteFile[0].ListenHead, nullptr);
        EXPECT_EQ(VysRouteFileChanged(3), 0);
    });
}

// The installed sample holds no entry; its example, put in force, is whole.
TEST(RouteReader, TheSampleAndItsExample)
{
    const std::string sample = vys_fixture::Sample("ROUTE-FILE");
    // Checked before the child starts, because an empty sample would also parse with 0 and leave
    // the lists empty, so the first half of the test would pass for nothing.
    ASSERT_FALSE(sample.empty());
    InPrivateEtc([&sample] {
        WriteFile(VYS_ROUTE_PATH, sample);
        EXPECT_EQ(ReadRouteFile(0, 3), 0);
        EXPECT_EQ(RouteFile[0].SHead, nullptr);
        EXPECT_EQ(RouteFile[0].DestHead, nullptr);
        EXPECT_EQ(RouteFile[0].ListenHead, nullptr);
        WriteFile(VYS_ROUTE_PATH, vys_fixture::ExampleInForce(sample));
        // Moves the modification time five seconds ahead, so the second read sees a change however
        // quickly the two writes follow each other. UTIME_OMIT leaves the access time as it is.
        struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, VYS_ROUTE_PATH, later, 0), 0);
        EXPECT_EQ(ReadRouteFile(0, 3), 0);
        EXPECT_EQ(Names(RouteFile[0].SHead), "HOSTA");
        EXPECT_EQ(Names(RouteFile[0].ListenHead), "LISTEN");
        EXPECT_EQ(Names(RouteFile[0].DestHead), "HOSTB");
        ASSERT_NE(RouteFile[0].ListenHead, nullptr);
        ASSERT_NE(RouteFile[0].DestHead, nullptr);
        EXPECT_EQ(Addr(RouteFile[0].ListenHead), "1203/0.0.0.0");
        EXPECT_EQ(Addr(RouteFile[0].DestHead), "1203/192.0.2.2");
        EXPECT_EQ(RouteFile[0].DestHead->C.Host->SwType, 1);
        EXPECT_EQ(RouteFile[0].DestHead->C.Host->HwType, 1);
    });
}

TEST(RouteReader, NestedIncludes)
{
    InPrivateEtc([] {
        // Route file -> inc1 -> ... -> inc6 is allowed; inc6 -> inc7 is the seventh.
        for (int i = 1; i <= 7; ++i) {
            // Each file adds one S entry before its include, so the names show how deep the parse
            // went. The last of the seven includes nothing.
            std::string t = "S" + std::to_string(i) + ":S:\n";
            if (i < 7) t += "N:I:\n\t:/etc/inc" + std::to_string(i + 1) + ":\n";
            WriteFile(("/etc/inc" + std::to_string(i)).c_str(), t);
        }
        WriteFile(VYS_ROUTE_PATH, "TOP:S:\nN:I:\n\t:/etc/inc1:\nAFTER:S:\n");
        int before = OpenFds();
        EXPECT_EQ(ReadRouteFile(0, 1), VYS_EINCLUDEDEPTH);
        // The failure at the seventh level has to close the six include streams that were open on
        // the way down.
        EXPECT_EQ(OpenFds(), before + 1);   // only the route file's own stream stays open
        // S7 is missing because its file was refused, and AFTER because the error ends the parse
        // in the outer files as well.
        EXPECT_EQ(Names(RouteFile[0].SHead), "TOP S1 S2 S3 S4 S5 S6");

        // Six levels are fine, and the entries of an include stand in place.
        WriteFile("/etc/inc6", "S6:S:\n");
        // The extra newline gives the route file a different size from the last read, so the
        // change does not depend on the clock.
        WriteFile(VYS_ROUTE_PATH, "TOP:S:\nN:I:\n\t:/etc/inc1:\nAFTER:S:\n\n");
        ASSERT_EQ(ReadRouteFile(0, 1), 0);
        EXPECT_EQ(Names(RouteFile[0].SHead), "TOP S1 S2 S3 S4 S5 S6 AFTER");
        EXPECT_EQ(OpenFds(), before + 1);
    });
}

// A writer's check of a text: the same parser on a stream of its own, into a
// scratch copy, with includes, without the lock (which the writer holds).
TEST(RouteReader, ScratchCopyOfAStream)
{
    InPrivateEtc([] {
        WriteFile("/etc/inc", "INCD:D:\n\t:tcp:1 1:\n\t:9/incl:\n\t::\n");
        ASSERT_EQ(VysLock("TABLER", VYS_ROUTE_LOCK_NAME), 0);
        const std::string text = "ME:S:\nL1:*:\n\t:tcp:1 1:\n\t:7000/0.0.0.0:\n\t:RSA:\n"
                                 "N:I:\n\t:/etc/inc:\nD1:D:\n\t:tcp:1 1:\n\t:7001/far:\n\t::\n";
        // The stream is opened for reading, so the cast does not lead to a write into the const
        // string. The string must outlive the stream, which reads from its memory. No descriptor
        // is used, which keeps the count below simple.
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        ASSERT_NE(f, nullptr);
        int before = OpenFds();
        routefile rf{};
        EXPECT_EQ(VysParseRouteStream(f, VYS_RF_DESTS | VYS_RF_LSTNS, &rf), 0);
        EXPECT_EQ(OpenFds(), before);   // the include is closed again
        EXPECT_EQ(Names(rf.SHead), "ME");
        EXPECT_EQ(Names(rf.ListenHead), "L1");
        EXPECT_EQ(rf.EndPoints, 1);
        EXPECT_EQ(Names(rf.DestHead), "INCD D1");
        EXPECT_EQ(Addr(rf.DestHead), "9/incl");
        // The process's own copies are not touched.
        EXPECT_EQ(RouteFile[0].DestHead, nullptr);
        EXPECT_EQ(RouteFile[0].RfRead, 0);
        // Freeing resets the list heads, which is what lets the same rf be used for the second
        // parse.
        VysFreeRouteCopy(&rf);
        EXPECT_EQ(rf.DestHead, nullptr);
        EXPECT_EQ(rf.ListenHead, nullptr);
        fclose(f);

        // The reader's refusals, with what came before them.
        const std::string bad = "OK:S:\nX:D:\n\t:tcp:1 1:\n\t:no-slash:\n\t::\n";
        f = fmemopen(const_cast<char *>(bad.data()), bad.size(), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(VysParseRouteStream(f, VYS_RF_DESTS | VYS_RF_LSTNS, &rf), VYS_EBADVALUE);
        EXPECT_EQ(Names(rf.SHead), "OK");
        // A refused parse leaves its earlier entries in the copy, so the caller has to free it
        // after an error too.
        VysFreeRouteCopy(&rf);
        fclose(f);
        EXPECT_EQ(VysUnlock("TABLER", VYS_ROUTE_LOCK_NAME), 0);
    });
}

TEST(RouteReader, IncludeRetriedUntilItOpens)
{
    InPrivateEtc([] {
        WriteFile(VYS_ROUTE_PATH, "TOP:S:\nN:I:\n\t:/etc/later:\n");
        EXPECT_EQ(ReadRouteFile(0, 1), VYS_EROUTEOPEN);
        // Reported as changed although the route file is not, since the last read did not
        // complete. The retry below builds the list anew: TOP appears once, not twice.
        EXPECT_EQ(VysRouteFileChanged(1), 1);
        // The route file itself is unchanged; the include appears.
        WriteFile("/etc/later", "LATE:S:\n");
        EXPECT_EQ(ReadRouteFile(0, 1), 0);
        EXPECT_EQ(Names(RouteFile[0].SHead), "TOP LATE");
    });
}

void SetMtime(const char *Path, time_t Sec, long Nsec)
{
    // Sets the times to the nanosecond, so tests do not depend on how finely the file system
    // stamps its writes.
    timespec ts[2] = {{Sec, Nsec}, {Sec, Nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path, ts, 0), 0);
}

TEST(RouteReader, ChangeWithinTheSameSecondIsSeen)
{
    InPrivateEtc([] {
        time_t now = time(nullptr);
        WriteFile(VYS_ROUTE_PATH, "AAAA:S:\n");
        // The texts in this test are all 8 bytes long and share one second. The first change can
        // therefore be told by the nanoseconds alone, 100 against 200.
        SetMtime(VYS_ROUTE_PATH, now, 100);
        ASSERT_EQ(ReadRouteFile(0, 3), 0);
        EXPECT_EQ(VysRouteFileChanged(1), 0);
        EXPECT_EQ(VysRouteFileChanged(2), 0);
        time_t lt = 0;
        EXPECT_EQ(VysGetRFLstnTime(0, &lt), 0);
        EXPECT_EQ(lt, now);

        // Same size, same second, rewritten in place.
        WriteFile(VYS_ROUTE_PATH, "BBBB:S:\n");
        SetMtime(VYS_ROUTE_PATH, now, 200);
        EXPECT_EQ(VysRouteFileChanged(1), 1);
        EXPECT_EQ(VysRouteFileChanged(2), 1);
        ASSERT_EQ(ReadRouteFile(0, 1), 0);
        EXPECT_EQ(Names(RouteFile[0].SHead), "BBBB");
        EXPECT_EQ(VysRouteFileChanged(1), 0);
        // Changes are tracked separately for the two kinds: reading the destinations does not mark
        // the listening entries as read.
        EXPECT_EQ(VysRouteFileChanged(2), 1);   // listening entries not read since

        // Replaced by rename with the very same time and size.
        WriteFile("/etc/new", "CCCC:S:\n");
        SetMtime("/etc/new", now, 200);
        // Size and modification time now equal those of the last read, but the path leads to
        // another inode. A check of size and time alone would miss this replacement.
        ASSERT_EQ(rename("/etc/new", VYS_ROUTE_PATH), 0);
        EXPECT_EQ(VysRouteFileChanged(1), 1);
        ASSERT_EQ(ReadRouteFile(0, 1), 0);
        EXPECT_EQ(Names(RouteFile[0].SHead), "CCCC");

        // No change: no re-read (the lists keep their nodes).
        generalptr *keep = RouteFile[0].SHead;
        ASSERT_EQ(ReadRouteFile(0, 1), 0);
        // Comparing the node's address, not its name, tells a skipped read from one that rebuilt
        // an equal list. Pointers into the lists therefore stay usable across a read that finds no
        // change.
        EXPECT_EQ(RouteFile[0].SHead, keep);
    });
}

TEST(RouteReader, ChangeByAnotherProcess)
{
    InPrivateEtc([] {
        WriteFile(VYS_ROUTE_PATH, "OLD:S:\n");
        ASSERT_EQ(ReadRouteFile(0, 1), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FILE *f = fopen(VYS_ROUTE_PATH, "a");
            fputs("NEW:S:\n", f);
            fclose(f);
            // _exit skips the exit handlers and buffered output that the child inherited from the
            // test process.
            _exit(0);
        }
        int st;
        // Waiting first makes sure the appended line is in the file before the change is looked
        // for.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_EQ(VysRouteFileChanged(1), 1);
        ASSERT_EQ(ReadRouteFile(0, 1), 0);
        EXPECT_EQ(Names(RouteFile[0].SHead), "OLD NEW");
    });
}

TEST(RouteReader, WaitsForTheLockOfAnotherProcess)
{
    InPrivateEtc([] {
        WriteFile(VYS_ROUTE_PATH, "OLD:S:\n");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A writer: takes the lock, tells the reader, rewrites the file, releases.
            close(p[0]);
            // The byte is sent after the lock is held, so the parent cannot start reading before
            // the writer owns it. The file is rewritten more than a second later, and a reader
            // that did not wait would still find OLD.
            if (VysLock("TABLER", VYS_ROUTE_LOCK_NAME) != 0) _exit(1);
            (void)!write(p[1], "L", 1);
            usleep(1200 * 1000);
            FILE *f = fopen(VYS_ROUTE_PATH, "w");
            fputs("WRITTEN:S:\n", f);
            fclose(f);
            _exit(VysUnlock("TABLER", VYS_ROUTE_LOCK_NAME) == 0 ? 0 : 1);
        }
        // With the parent's write end closed, a child that dies before sending makes read return 0
        // and the test fail, where it would otherwise block for good.
        close(p[1]);
        char c;
        ASSERT_EQ(read(p[0], &c, 1), 1);
        close(p[0]);
        EXPECT_EQ(ReadRouteFile(0, 1), 0);
        EXPECT_EQ(Names(RouteFile[0].SHead), "WRITTEN");
        int st;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        EXPECT_EQ(access("/tmp/" VYS_ROUTE_LOCK_NAME, F_OK), -1);   // released after the parse
    });
}

TEST(RouteReader, LockNotHadIsRetried)
{
    InPrivateEtc([] {
        VysEventHook(CatchEvent);
        WriteFile(VYS_ROUTE_PATH, "OLD:S:\n");
        // This first read has to succeed before /tmp becomes read-only, so that there is a list to
        // fall back on when the lock cannot be had.
        ASSERT_EQ(ReadRouteFile(0, 1), 0);
        WriteFile(VYS_ROUTE_PATH, "THIS:S:\n");
        // A lock directory where nothing can be created: 11069 at once.
        ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        EXPECT_EQ(ReadRouteFile(0, 1), VYS_ELOCK);
        EXPECT_TRUE(HasEvent("Failed to open lock file"));
        EXPECT_EQ(Names(RouteFile[0].SHead), "OLD");   // the last read stays in use
        // A read that failed for want of the lock must not record the new file as read. It still
        // counts as changed, and the call after the remount picks up THIS without another write.
        EXPECT_EQ(VysRouteFileChanged(1), 1);
        EXPECT_EQ(ReadRouteFile(0, 1), VYS_ELOCK);
        ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr), 0);
        EXPECT_EQ(ReadRouteFile(0, 1), 0);
        EXPECT_EQ(Names(RouteFile[0].SHead), "THIS");
        EXPECT_EQ(VysRouteFileChanged(1), 0);
    });
}

TEST(RouteReader, StreamIsCloseOnExec)
{
    InPrivateEtc([] {
        WriteFile(VYS_ROUTE_PATH, "THIS:S:\n");
        ASSERT_EQ(ReadRouteFile(0, 1), 0);
        int found = 0;
        for (int fd = 3; fd < 256; ++fd) {
            char link[64], target[PATH_MAX];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (strcmp(target, VYS_ROUTE_PATH) != 0) continue;
            ++found;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
        // Without this count the test would pass if the loop never met the route file. It also
        // shows that a single stream is kept open on it.
        EXPECT_EQ(found, 1);
    });
}

TEST(RouteLists, AddFindFree)
{
    generalptr *list = nullptr;
    // Allocated with calloc and strdup because the test releases nothing itself and leaves the
    // descriptors to VysFreeList. The type letter passed along with each says what kind of
    // descriptor it is; an S entry has none.
    auto *q = static_cast<q_descriptor *>(calloc(1, sizeof(q_descriptor)));
    q->QHost = strdup("H");
    q->DBaseName = strdup("D");
    ASSERT_EQ(VysAddToQ("A", nullptr, &list, 'S'), 0);
    ASSERT_EQ(VysAddToQ("B", q, &list, 'Q'), 0);
    ASSERT_EQ(VysAddToQ("A", calloc(1, sizeof(host_descriptor)), &list, 'D'), 0);
    generalptr *g;
    ASSERT_EQ(VysFindName("A", list, &g), 0);
    EXPECT_EQ(g->Type, 'S');   // the first of that name
    EXPECT_EQ(VysFindName("a", list, &g), VYS_ENOTFOUND);   // case matters
    // Entries are appended, and a repeated name is accepted. The later A stays in the list, but a
    // search by name stops at the first.
    EXPECT_EQ(Names(list), "A B A");
    VysFreeList(&list);
    EXPECT_EQ(list, nullptr);
}

// The file of every kind cut at every offset, and with single characters
// changed: every parse returns 0 or a code of the table, never crashes, and
// a second read of the same text changes nothing.
TEST(RouteReader, DamagedFileSweep)
{
    InPrivateEtc([] {
        const std::string good = AllKinds;
        std::vector<std::string> variants;
        for (size_t cut = 0; cut <= good.size(); cut += 3) variants.push_back(good.substr(0, cut));
        for (size_t i = 0; i < good.size(); i += 5)
            for (char c : {':', '\n', '\t', '#', 'I', 'U', '9', ','}) {
                // Changing one character can turn a type into I, which makes the next line the
                // path of an include that does not exist. That is why VYS_EROUTEOPEN is among the
                // accepted codes below.
                std::string v = good;
                v[i] = c;
                variants.push_back(v);
            }
        long ns = 0;
        time_t base = time(nullptr);
        for (const std::string &v : variants) {
            WriteFile(VYS_ROUTE_PATH, v);
            // A new nanosecond value for each variant makes it count as changed, even when its
            // size and second equal those of the one before.
            SetMtime(VYS_ROUTE_PATH, base, ++ns);
            int rc = ReadRouteFile(0, 3);
            ASSERT_TRUE(rc == 0 || rc == VYS_EBADVALUE || rc == VYS_EROUTEOPEN) << rc << " for:\n" << v;
            // The good file has two listening entries, and neither a cut nor one of the characters
            // put in can add another. A higher count would mean that end points of earlier
            // variants were carried over.
            ASSERT_LE(RouteFile[0].EndPoints, 2);
            generalptr *keep = RouteFile[0].DestHead;
            int again = ReadRouteFile(0, 3);
            ASSERT_TRUE(again == 0 || again == rc);
            // After an include that could not be opened, the second call parses again and may
            // build new nodes, so the address is compared for the other results alone.
            if (rc != VYS_EROUTEOPEN) {
                ASSERT_EQ(RouteFile[0].DestHead, keep);   // not parsed again
            }
        }
        EXPECT_GT(variants.size(), 400u);
    });
}

} // namespace
