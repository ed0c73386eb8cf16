// The server frame: the endpoint arguments both ways, the adoption of an
// inherited endpoint, the accept block, standard input, and the report of a
// failed start to a real queue.
#include "../common/hubq_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_server.h"
#include "vys_sock.h"

namespace {

// Filled by CollectEvent in whichever process installs it as the hook. The test that does so runs
// in a forked child, so the parent's vector stays empty.
std::vector<std::string> Events;
void CollectEvent(const char *Line) { Events.emplace_back(Line); }

// Runs Body in a forked child; "" or what went wrong.
std::string InChild(const std::function<std::string()> &Body)
{
    // The bodies replace and close descriptor 0, install event hooks and swap a transport row. In
    // a child of their own, none of that reaches the test runner or the tests that follow.
    return vys_sandbox::RunText(vys_sandbox::Layout{.flags = 0, .tmp = false, .etcTmpfs = false, .etcOverlay = false,
                                                   .usrOverlay = false, .devVys = false},
                                Body, 60);
}

// Compares the six endpoint fields that the argument tests write and read back.
bool Same(const vys_endpoint &A, const vys_endpoint &B)
{
    return A.FileDesc == B.FileDesc && A.TsduSize == B.TsduSize && A.ServiceType == B.ServiceType &&
           A.ResourceNumber == B.ResourceNumber && A.SwType == B.SwType && A.HwType == B.HwType;
}

// Identifies a socket whatever descriptor number it has: a duplicate shares the inode of its
// source, so equal inodes before and after a move show that it is the same socket. Gives 0 when
// fstat fails.
ino_t Inode(int Fd)
{
    struct stat st;
    return fstat(Fd, &st) == 0 ? st.st_ino : 0;
}

TEST(EndpointArgs, WrittenAndReadBackInArgvOrder)
{
    // The second and third records sit at the edges: descriptor 0 is valid, the service type may
    // be negative down to INT_MIN, and the other numbers go up to INT_MAX. SwType and HwType stay
    // within their tables, as the parser checks them.
    const vys_endpoint eps[] = {
        {.FileDesc = 7, .TsduSize = 4096, .ServiceType = 0, .ResourceNumber = 12, .SwType = 1, .HwType = 1},
        {.FileDesc = 0, .TsduSize = 0, .ServiceType = -3, .ResourceNumber = 0, .SwType = 0, .HwType = 8},
        {.FileDesc = INT_MAX, .TsduSize = INT_MAX, .ServiceType = INT_MIN, .ResourceNumber = INT_MAX,
         .SwType = 1, .HwType = 0},
    };
    for (const vys_endpoint &ep : eps) {
        vys_endpoint_args a;
        VysEndpointFormat(&ep, &a);
        // The program name comes first, as in a real argv, then the six endpoint arguments. The
        // trailing "user" shows that further arguments do not disturb the parser.
        const char *argv[] = {"TERMHOST", a.Arg[0], a.Arg[1], a.Arg[2], a.Arg[3], a.Arg[4], a.Arg[5], "user"};
        vys_endpoint back;
        ASSERT_EQ(VysEndpointParse(8, argv, &back), VYS_OK) << a.Arg[0];
        EXPECT_TRUE(Same(back, ep)) << a.Arg[0];
    }
    // The exact texts are checked as well, because the round trip would also succeed if writer and
    // reader had swapped two arguments in the same way.
    vys_endpoint_args a;
    VysEndpointFormat(&eps[0], &a);
    EXPECT_STREQ(a.Arg[0], "7");
    EXPECT_STREQ(a.Arg[1], "4096");
    EXPECT_STREQ(a.Arg[2], "0");
    EXPECT_STREQ(a.Arg[3], "12");
    EXPECT_STREQ(a.Arg[4], "1");
    EXPECT_STREQ(a.Arg[5], "1");
}

struct bad_args {
    std::vector<const char *> argv;
    int resource;   // what a failure report can still name
};

TEST(EndpointArgs, ArgumentsThatAreNotValidAreRefused)
{
    // The session number is argument 4 and is read even when another argument is bad, so the
    // failure can still be reported for session 12. With too few arguments it is -1 although "12"
    // stands in its place: the count comes first. 99999999999 does not fit an int.
    const bad_args cases[] = {
        {{"P", "7", "4096", "0", "12", "1"}, -1},                 // too few
        {{"P", "x", "4096", "0", "12", "1", "1"}, 12},            // descriptor not a number
        {{"P", "-1", "4096", "0", "12", "1", "1"}, 12},           // negative descriptor
        {{"P", "7", "4096 ", "0", "12", "1", "1"}, 12},           // a blank after the number
        {{"P", "7", "4096", "0", "12", "2", "1"}, 12},            // no such provider row
        {{"P", "7", "4096", "0", "12", "1", "9"}, 12},            // no such address module
        {{"P", "7", "4096", "0", "12", "1", ""}, 12},
        {{"P", "7", "4096", "0", "twelve", "1", "1"}, -1},        // no session number to report
        {{"P", "7", "4096", "0", "99999999999", "1", "1"}, -1},
    };
    for (const bad_args &c : cases) {
        vys_endpoint ep;
        EXPECT_EQ(VysEndpointParse(static_cast<int>(c.argv.size()), c.argv.data(), &ep), VYS_EBADVALUE)
            << c.argv.size() << " " << c.argv.back();
        EXPECT_EQ(ep.ResourceNumber, c.resource) << c.argv.back();
        // A refused record has descriptor -1 even where the descriptor argument itself was good,
        // so it cannot be mistaken for a usable endpoint.
        EXPECT_EQ(ep.FileDesc, -1);
    }
}

TEST(EndpointArgs, RewireLineBothWays)
{
    const vys_endpoint ep = {.FileDesc = 9, .TsduSize = 4096, .ServiceType = 2, .ResourceNumber = 5, .SwType = 1,
                             .HwType = 3};
    char line[64];
    ASSERT_EQ(VysEndpointLine(&ep, line, sizeof line), VYS_OK);
    EXPECT_STREQ(line, "9 1 3 4096 2");   // fd, rows, TSDU size, service type
    // The line is 12 characters long and needs 13 bytes with its terminator, so this buffer is
    // short by exactly one.
    char small[12];
    EXPECT_EQ(VysEndpointLine(&ep, small, sizeof small), VYS_EBADMSG);
    vys_endpoint back;
    ASSERT_EQ(VysEndpointParseLine(line, &back), VYS_OK);
    vys_endpoint want = ep;
    want.ResourceNumber = -1;   // not part of the line
    EXPECT_TRUE(Same(back, want));
    // The reader wants exactly five numbers with one blank between them and none at either end. As
    // with the arguments, provider row 2 is refused, and so is a number too large for an int.
    for (const char *bad : {"9 1 3 4096", "9 1 3 4096 2 0", "9  1 3 4096 2", " 9 1 3 4096 2", "9 1 3 4096 2 ",
                            "9 2 3 4096 2", "9 1 3 x 2", "", "123456789012345 1 1 1 1"}) {
        EXPECT_EQ(VysEndpointParseLine(bad, &back), VYS_EBADVALUE) << '"' << bad << '"';
        EXPECT_EQ(back.FileDesc, -1);
    }
    EXPECT_EQ(VysEndpointParseLine(nullptr, &back), VYS_EBADVALUE);
}

// The connection block is filled from the record and bound to its rows; the
// endpoint leaves its inherited number for one above 2, close-on-exec.
TEST(AdoptEndpoint, TheInheritedDescriptorBecomesTheSession)
{
    EXPECT_EQ(InChild([]() -> std::string {
                  int sv[2];
                  // sv[0] is copied to the inherited number in each pass and stays open itself;
                  // sv[1] is the far end, where the accept block is read.
                  HUBQ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
                  // Inherited as descriptor 0 (below 3) and as a high one.
                  for (int at : {0, 40}) {
                      HUBQ_CHECK(dup2(sv[0], at) == at);
                      // Taken before the adoption, since the inherited number is closed afterwards
                      // and could no longer be asked.
                      const ino_t ino = Inode(at);
                      vys_endpoint ep = {.FileDesc = at, .TsduSize = 4096, .ServiceType = 0, .ResourceNumber = 17,
                                         .SwType = VYS_SW_SOCKET, .HwType = VYS_HW_TCP};
                      VYS_SREF ref = 0;
                      const char *failed = "unset";
                      HUBQ_CHECK_EQ(VysAdoptEndpoint(&ep, &ref, &failed), VYS_OK);
                      HUBQ_CHECK(ref != 0);
                      const conn_blk &cb = ConTable[ref];
                      // In the second pass descriptor 0 is free, because the first pass closed it.
                      // A plain dup would return 0 there, so the adoption has to ask for a number
                      // above 2 explicitly.
                      HUBQ_CHECK(cb.FileDesc > 2 && cb.FileDesc != at);
                      HUBQ_CHECK_EQ(Inode(cb.FileDesc), ino);
                      HUBQ_CHECK_EQ(fcntl(cb.FileDesc, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
                      HUBQ_CHECK(fcntl(at, F_GETFD) == -1 && errno == EBADF);   // the inherited one is closed
                      HUBQ_CHECK_EQ(cb.TsduSize, 4096);
                      HUBQ_CHECK_EQ(cb.ServiceType, 0);
                      HUBQ_CHECK_EQ(cb.ResourceNumber, 17);
                      HUBQ_CHECK(cb.Tp == TpFuncs[VYS_SW_SOCKET] && cb.Hw == &HwFuncs[VYS_HW_TCP]);

                      // The accept block goes out as it stands, then standard input is the endpoint.
                      HUBQ_CHECK_EQ(VysSendAcceptBlock(ref), VYS_OK);
                      unsigned char got[64];
                      // The block is an 8-byte header and 14 data bytes. Only the length byte of
                      // want is non-zero; the initialiser leaves the 14 data bytes zero.
                      HUBQ_CHECK_EQ(recv(sv[1], got, sizeof got, 0), static_cast<ssize_t>(22));
                      const unsigned char want[22] = {0, 0, 0, 0, 0, 0, 0, 14};
                      HUBQ_CHECK(memcmp(got, want, sizeof want) == 0);
                      HUBQ_CHECK_EQ(VysEndpointOnStdin(ref), VYS_OK);
                      HUBQ_CHECK_EQ(Inode(0), ino);
                      close(0);
                      // cb refers to the table entry itself, so its descriptor is used before
                      // VysFreeConnRef gives the entry back.
                      close(cb.FileDesc);
                      VysFreeConnRef(ref);
                  }
                  return "";
              }),
              "");
}

// Put in place of a transport row's Sync to make that step of the adoption fail whatever
// descriptor it gets.
int FailingSync(int) { return VYS_ESYNC; }

TEST(AdoptEndpoint, FailedStepsNameThemselves)
{
    EXPECT_EQ(InChild([]() -> std::string {
                  VysEventHook(CollectEvent);
                  ServName = "TH";
                  // Descriptor 99 is not open: logged, and the number stays in use.
                  vys_endpoint ep = {.FileDesc = 99, .TsduSize = 4096, .ServiceType = 0, .ResourceNumber = 3,
                                     .SwType = VYS_SW_SOCKET, .HwType = VYS_HW_TCP};
                  VYS_SREF ref = 0;
                  const char *failed = nullptr;
                  HUBQ_CHECK_EQ(VysAdoptEndpoint(&ep, &ref, &failed), VYS_OK);
                  HUBQ_CHECK_EQ(ConTable[ref].FileDesc, 99);
                  HUBQ_CHECK(!Events.empty());
                  // The 9 is errno EBADF, from trying to duplicate a descriptor that is not open.
                  // The adoption itself still returns VYS_OK.
                  HUBQ_CHECK(Events[0].find(", 9, Main,DUP of Transport fd, see errno\n") != std::string::npos);
                  HUBQ_CHECK(Events[0].rfind("TH>", 0) == 0);
                  VysFreeConnRef(ref);

                  // A row whose Sync refuses: its code and text, and the handle for a disconnect.
                  transport_funcs row = SocTpRow;
                  row.Sync = FailingSync;
                  VysSetTpRow(VYS_SW_SOCKET, &row);
                  int sv[2];
                  HUBQ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
                  ep.FileDesc = sv[0];
                  HUBQ_CHECK_EQ(VysAdoptEndpoint(&ep, &ref, &failed), VYS_ESYNC);
                  HUBQ_CHECK_EQ(std::string(failed), std::string("Main,Sync Transport Endpoint"));
                  // Even on failure ref names a table entry with its descriptor, which the caller
                  // needs to end the connection.
                  HUBQ_CHECK(ref != 0);
                  HUBQ_CHECK(ConTable[ref].FileDesc > 2);
                  return "";
              }),
              "");
}

// A failed start tells hubd at once, logs its line and ends with its status;
// with the disconnect flag the caller sees its connection end first.
TEST(FailedStart, FreesTheSessionLogsAndExits)
{
    std::string r = HubqWithFixture({}, [](HubqFixture &fx) -> std::string {
        int sv[2];
        HUBQ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
        int lines[2];
        HUBQ_CHECK(pipe(lines) == 0);
        // Empties the stdio buffers before the fork; otherwise the child would hold a copy of
        // pending output and could write it a second time.
        fflush(nullptr);
        pid_t pid = fork();
        HUBQ_CHECK(pid >= 0);
        if (pid == 0) {
            // Static because the hook is a lambda without captures, passed as a plain function; it
            // could not reach an ordinary local.
            static int out;
            out = lines[1];
            VysEventHook([](const char *Line) {
                if (write(out, Line, strlen(Line)) < 0) _exit(9);
            });
            ServName = "TH";
            vys_endpoint ep = {.FileDesc = sv[0], .TsduSize = 4096, .ServiceType = 0, .ResourceNumber = 21,
                               .SwType = VYS_SW_SOCKET, .HwType = VYS_HW_TCP};
            VYS_SREF ref = 0;
            const char *failed = nullptr;
            // Statuses 8 and 9 differ from the expected 3, so a wrong status tells whether the
            // adoption or the log write failed.
            if (VysAdoptEndpoint(&ep, &ref, &failed) != VYS_OK) _exit(8);
            // This call is expected to end the child itself with status 3; nothing after it keeps
            // the child out of the parent's code below.
            VysFailedStart(ep.ResourceNumber, ref, VYS_ESYNC, "Main,Send Session Accept", VYS_START_DISCONNECT, 3);
        }
        // The parent must drop its copies. While it held sv[0], the recv on sv[1] below would not
        // see the end of the connection and would wait instead.
        close(sv[0]);
        close(lines[1]);
        // Waiting before reading the pipe works because a short log line fits the pipe's buffer,
        // so the child does not block on its write.
        vys_sandbox::Result res = vys_sandbox::Reap(pid);
        HUBQ_CHECK(res.exited);
        HUBQ_CHECK_EQ(res.code, 3);
        char b[400] = {};
        HUBQ_CHECK(read(lines[0], b, sizeof b - 1) > 0);
        HUBQ_CHECK(std::string(b).find("TH>") == 0);
        HUBQ_CHECK(std::string(b).find(", " + std::to_string(VYS_ESYNC) + ", Main,Send Session Accept\n") !=
                   std::string::npos);
        char c;
        HUBQ_CHECK_EQ(recv(sv[1], &c, 1, 0), 0);   // released
        std::vector<HubqRecord> recs;
        // The record may arrive after the child has ended, so it is polled for: 500 tries 10 ms
        // apart, about 5 seconds at most.
        for (int i = 0; i < 500 && recs.empty(); ++i) {
            recs = fx.Records();
            if (recs.empty()) usleep(10000);
        }
        HUBQ_CHECK_EQ(recs.size(), 1u);
        HUBQ_CHECK_EQ(recs[0].type, 8);   // FREE RESOURCE
        // The record names the session number at offset 16 and the process id of the failed child
        // at offset 20.
        HUBQ_CHECK_EQ(recs[0].Int(16), 21);
        HUBQ_CHECK_EQ(recs[0].Int(20), static_cast<int>(pid));

        // No session number: nothing goes to hubd.
        pid = fork();
        HUBQ_CHECK(pid >= 0);
        if (pid == 0) {
            VysEventHook([](const char *) {});
            // Flags and status are left to their defaults: there is no connection to end (handle
            // 0), and the status comes out as 1.
            VysFailedStart(-1, 0, VYS_EBADVALUE, "Main,arguments not valid");
        }
        res = vys_sandbox::Reap(pid);
        HUBQ_CHECK(res.exited && res.code == 1);
        // An absent record cannot be waited for, so a stray one gets 100 ms to appear. The count
        // of 1 is still the first child's record.
        usleep(100000);
        HUBQ_CHECK_EQ(fx.Records().size(), 1u);
        return "";
    });
    EXPECT_EQ(r, "");
}

}  // namespace
