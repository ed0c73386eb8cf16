// outprint with a route file, in a sandbox of its own (private /etc, /usr,
// /tmp and network with loopback): the route step, connects and their
// retries, printers on loopback TCP (a sink, a go-ahead printer, one that
// closes mid-job), the error log, the LPR server row from a reserved port,
// and the rules of a set-id install.
#include "op_state.h"

#include "op_peer.h"
#include "op_run.h"
#include "op_sandbox.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_route.h"

#include "../common/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <sys/stat.h>

namespace {

using namespace op_test;

// The dynamic loader ignores LD_LIBRARY_PATH for a set-id program, so the copy has to carry the
// place of its libraries within itself.
const std::string ProgAbs = OP_PROGRAM_ABS;   // absolute library path, for a set-id copy

// ---- Route step in-process ----------------------------------------------------------------

TEST(OpRouteStep, HandlersWordsAndCallUserData)
{
    // The route step runs here as a plain call, so its results are read back from the globals it
    // fills: Outprint, Tpi and Hwi.
    InSandbox([] {
        // Each entry is named after the row of the table below that looks it up. DFLT is used by
        // the last block alone, and the ? in its address is the place where the device name goes.
        WriteFile(VYS_ROUTE_PATH, "ME:S:\n" + Dest("GEN", "515/h", "BEX") + Dest("TQ", "515/h", "BEX TNET Q") +
                                      Dest("FFQ", "515/h", "BEX FF Q") + Dest("RAWQ", "515/h", "BEX Q", 1, 7) +
                                      Dest("CUD", "515/h", "BEX /1") + Dest("FFC", "515/h", "BEX FF/12") +
                                      Dest("BADC", "515/h", "BEX /XYZ") + Dest("Z1", "515/h", "BEX ZDX 1 PRT1/12") +
                                      Dest("Z0", "515/h", "BEX ZDX 0") + Dest("ZNONE", "515/h", "BEX ZDX") +
                                      Dest("Z2", "515/h", "BEX ZDX 2") + Dest("ZCUD", "515/h", "BEX ZDX /12") +
                                      Dest("LPR", "515/h", "BEX LPR lp /var/out") + Dest("Y", "515/h", "BEX Y13") +
                                      Dest("PLAIN", "515/h", "RSA") + Dest("TLI", "515/h", "BEX", 0, 1) +
                                      "DFLT:D:\n\t:tcp:1 1:\n\t:515/?.example:\n\t:BEX FF:\n");
        // Type, GoAhead, Cud and Words are compared only if Rc is 0 or Bound is true; in the other
        // rows just the return code and the null Tpi are checked. Cud holds the hex digits after
        // the slash packed two to a byte, an odd last digit in the high half: /12 gives 0x12, /1
        // gives 0x10. The slash word is split off even without a space before it, so "BEX FF/12"
        // gives the words FF and /12.
        struct Case {
            const char *Name;
            int Rc, Type;
            bool GoAhead;
            std::vector<uint8_t> Cud;
            std::vector<std::string> Words;
            bool Bound;
        } cases[] = {
            {"GEN", 0, OPT_GENERIC, false, {}, {}, true},
            {"TQ", 0, OPT_TNET, true, {}, {"TNET"}, true},   // the Q word ends the list
            {"FFQ", -1, OPT_FF, true, {}, {"FF"}, false},
            {"RAWQ", -1, OPT_GENERIC, true, {}, {}, false},  // not a TCP/IP circuit
            {"CUD", 0, OPT_GENERIC, false, {0x10}, {"/1"}, true},
            {"FFC", 0, OPT_FF, false, {0x12}, {"FF", "/12"}, true},
            {"BADC", -1, OPT_GENERIC, false, {}, {"/XYZ"}, true},   // the rows stay bound
            {"Z1", 0, OPT_ZDX, false, {0x12}, {"ZDX", "1", "PRT1", "/12"}, true},
            {"Z0", 0, OPT_ZDX, false, {}, {"ZDX", "0"}, true},
            {"ZNONE", -1, OPT_ZDX, false, {}, {"ZDX"}, false},
            {"Z2", -1, OPT_ZDX, false, {}, {"ZDX", "2"}, false},
            {"ZCUD", -1, OPT_ZDX, false, {0x12}, {"ZDX", "/12"}, false},
            {"LPR", 0, OPT_LPR, false, {}, {"LPR", "lp", "/var/out"}, true},
            {"Y", 0, OPT_Y13, false, {}, {"Y13"}, true},
            {"PLAIN", -1, OPT_GENERIC, false, {}, {}, false},   // not a BEX entry
            {"NOSUCH", -1, OPT_GENERIC, false, {}, {}, false},
            {"TLI", 0, OPT_GENERIC, false, {}, {}, true},
        };
        // Every row needs the reset: FFQ expects a null Tpi directly after TQ has bound one, and
        // the flags and words of one row must not show up in the next.
        for (const Case &c : cases) {
            OutprintReset();
            snprintf(Outprint.Device, sizeof Outprint.Device, "%s", c.Name);
            EXPECT_EQ(GetRouteInfo(), c.Rc) << c.Name;
            if (c.Rc == 0 || c.Bound) {
                EXPECT_EQ(Outprint.Type, c.Type) << c.Name;
                EXPECT_EQ((Outprint.Flags & OPF_GOAHEAD) != 0, c.GoAhead) << c.Name;
                std::vector<std::string> words;
                // Slots without a word are null and are skipped; the words found are compared in
                // slot order.
                for (char *w : Outprint.NetInfoPtr)
                    if (w != nullptr) words.emplace_back(w);
                EXPECT_EQ(words, c.Words) << c.Name;
                EXPECT_EQ(std::vector<uint8_t>(Outprint.CUDPtr, Outprint.CUDPtr + Outprint.CUDLen), c.Cud) << c.Name;
            }
            if (c.Bound) {
                // The two tables differ in shape: TpFuncs holds pointers, so its element is
                // compared itself, while HwFuncs holds the objects, so the element's address is.
                EXPECT_EQ(Tpi, TpFuncs[Outprint.DestHost.SwType]) << c.Name;
                EXPECT_EQ(Hwi, &HwFuncs[Outprint.DestHost.HwType]) << c.Name;
            } else {
                EXPECT_EQ(Tpi, nullptr) << c.Name;
            }
        }
        // -D: a name the file lacks goes to the default entry, put into its address.
        OutprintReset();
        // The device prnx has no entry in the route file. NOSUCH above gave -1 for the same miss;
        // with DefaultOn set and DefaultDest naming DFLT the call has to succeed.
        DefaultDest = strdup("DFLT");
        DefaultOn = 1;
        snprintf(Outprint.Device, sizeof Outprint.Device, "prnx");
        EXPECT_EQ(GetRouteInfo(), 0);
        EXPECT_EQ(Outprint.Type, OPT_FF);
        // The device name replaces the ? alone: 515/?.example becomes 515/prnx.example. The type
        // checked above comes from the default entry's own words, BEX FF.
        EXPECT_STREQ(reinterpret_cast<char *>(Outprint.DestHost.NetworkAddr), "515/prnx.example");
    });
}

// ---- Printers on loopback TCP ------------------------------------------------------------------

TEST(OpPrinter, GenericAndGoAheadOverTcp)
{
    InSandbox([] {
        using namespace op_test;
        // The go-ahead printer: no byte may come before its string.
        LoopPeer sink({Rest()}), ready({Silence(300), SendB("xxREA"), SendB("DY\n"), Rest()});
        // The route file can be written only now, since the port numbers are known once the peers
        // are constructed. The second peer sends its go-ahead as "xxREA" and "DY\n", so the
        // program has to skip leading bytes and match a string split over two sends.
        WriteFile(VYS_ROUTE_PATH, Dest("PRT", std::to_string(sink.Port()) + "/127.0.0.1", "BEX") +
                                      Dest("PRTQ", std::to_string(ready.Port()) + "/127.0.0.1", "BEX Q"));
        const std::string data = Pattern(5000);
        // Each peer accepts a single connection, so there is exactly one run for each destination.
        for (const char *dest : {"PRT", "PRTQ"}) {
            Proc p;
            RunOp(&p, {Prog, "-d", dest, "-F", "1"}, data);
            EXPECT_EQ(p.ExitCode(), 0) << dest << p.err;
        }
        // Received() and Why() return strings the peer's thread writes without a lock; they may be
        // read only after Join. The Rest step ends when the program closes its connection.
        sink.Join();
        ready.Join();
        // The 5000 bytes must arrive unchanged, followed by the one form feed asked for with -F 1.
        EXPECT_EQ(sink.Received(), data + "\f");
        // A byte sent ahead of the go-ahead fails the 300 ms Silence step, and Why() then names
        // step 1.
        EXPECT_TRUE(ready.Ok()) << ready.Why();
        EXPECT_EQ(ready.Received(), data + "\f");
    });
}

TEST(OpPrinter, PrinterThatClosesMidJob)
{
    InSandbox([] {
        op_test::LoopPeer p1({op_test::ReadN(1000), op_test::CloseNow()});
        WriteFile(VYS_ROUTE_PATH, Dest("PRT", std::to_string(p1.Port()) + "/127.0.0.1", "BEX"));
        Proc p;
        op_test::Spec s;
        s.argv = {Prog, "-d", "PRT", "-e"};
        // A pipe lets the test feed the job in two parts, with the printer's close between them.
        s.in = In::Pipe;
        ASSERT_TRUE(p.Start(s));
        // The peer reads 1000 of these 2000 bytes and closes. Bytes left unread turn that close
        // into a reset, and bytes sent later are answered with one.
        ASSERT_TRUE(p.Write(Pattern(2000)));
        // Waits up to 1000 x 10 ms = 10 s. Closed() is atomic, so it can be polled while the
        // peer's thread still runs.
        for (int i = 0; i < 1000 && !p1.Closed(); ++i) usleep(10000);
        ASSERT_TRUE(p1.Closed());
        // Whatever follows meets the reset connection.
        for (int i = 0; i < 100 && p.Write(Pattern(950)); ++i) {}
        // The loop above offers at most 100 x 950 = 95000 bytes and stops at the first failed
        // Write, so the program may exit before it has taken them all.
        p.Finish();
        EXPECT_EQ(p.ExitCode(), 9) << p.err;
        EXPECT_NE(p.err.find("OUTPRINT: Error: send failed\n"), std::string::npos) << p.err;
        const std::string log = ReadFile("/usr/adm/VYS/OUTPRINT_ERROR_LOG");
        // The time stamp is matched by form only, with a day padded by a blank or of two digits.
        // The code in the record must equal the exit status, 9.
        EXPECT_TRUE(std::regex_search(log, std::regex("^OUTPRINT>\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}, "
                                                      "ExitCode=9, send failed\\nDevice: PRT, User id: root,\\n"
                                                      "Print file: stdin, Unix printer: ,\\nMapping: , Prologue: \\n")))
            << log;
    });
}

TEST(OpPrinter, ConnectRetriesAndTheirExitCodes)
{
    InSandbox([] {
        // A port nobody listens on: refused each time.
        int port = 0;
        // Opening and closing a listener yields a port number that was free a moment ago, so
        // connects to it are refused.
        int l = vys_fixture::Listener(&port);
        close(l);
        WriteFile(VYS_ROUTE_PATH, Dest("OFF", std::to_string(port) + "/127.0.0.1", "BEX") +
                                      Dest("CUD", std::to_string(port) + "/127.0.0.1", "BEX /12") +
                                      Dest("TLI", std::to_string(port) + "/127.0.0.1", "BEX", 0, 1) +
                                      Dest("NOTBEX", std::to_string(port) + "/127.0.0.1", "RSA"));
        {
            Proc p;
            timespec t0, t1;
            // The monotonic clock keeps a change of the system time from distorting the measured
            // wait.
            clock_gettime(CLOCK_MONOTONIC, &t0);
            // Two retries after the first try make three attempts with two waits of one second
            // between them, hence the lower bound of 2000 ms below.
            RunOp(&p, {Prog, "--1122", "-d", "OFF", "-r", "2", "-t", "1", "-e"}, "x");
            clock_gettime(CLOCK_MONOTONIC, &t1);
            EXPECT_EQ(p.ExitCode(), 4) << p.err;
            // Three attempts, the time-out of -t between them.
            EXPECT_GE((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000, 2000);
            // The iterator steps through the matches, so the distance to its end is the number of
            // trace lines, which must be one for each attempt.
            const std::regex attempt("\\d{1,2}:\\d{1,2}:\\d{1,2} op_main \\(\\d+\\): main \\(1\\): Connection attempt\\n");
            EXPECT_EQ(std::distance(std::sregex_iterator(p.err.begin(), p.err.end(), attempt), std::sregex_iterator()), 3)
                << p.err;
            // errno 111 is ECONNREFUSED on Linux. The total in "1/3" counts the first try as well
            // as the two retries.
            EXPECT_NE(p.err.find("ConnectRetry:Connect attempt 1/3 failed 11099, errno=111, will retry"),
                      std::string::npos);
            EXPECT_NE(p.err.find("ConnectRetry:Connect attempt 2/3 failed 11099, errno=111, will retry"),
                      std::string::npos);
            EXPECT_NE(p.err.find("OUTPRINT: Error: connection refused\nOUTPRINT:Info: \n"), std::string::npos) << p.err;
            EXPECT_TRUE(std::regex_search(
                p.err, std::regex("\\n\\d\\d:\\d\\d:\\d\\d: ConnectRetry:Connect attempt 3/3 failed 11099, errno=111, not retrying\\n")))
                << p.err;
            EXPECT_NE(ReadFile("/usr/adm/VYS/OUTPRINT_ERROR_LOG").find("Extra info:\n"), std::string::npos);
        }
        // CUD and TLI pass the route step and fail in the connect, which exits with 5 instead of
        // the 4 of a refusal. NOTBEX and NOSUCH already fail in the route step and exit with 1; a
        // null Report means that no message is checked.
        struct Case {
            const char *Dest;
            int Code;
            const char *Report;
        } cases[] = {
            {"CUD", 5, "Connection failed: 11092"},   // no call user data on sockets
            {"TLI", 5, "Connection failed: 11096"},   // "tcp" names no TLI device
            {"NOTBEX", 1, nullptr},
            {"NOSUCH", 1, nullptr},
        };
        for (const Case &c : cases) {
            Proc p;
            RunOp(&p, {Prog, "-d", c.Dest, "-e", "-t", "1"}, "x");
            EXPECT_EQ(p.ExitCode(), c.Code) << c.Dest << p.err;
            if (c.Report != nullptr) {
                EXPECT_NE(p.err.find(c.Report), std::string::npos) << c.Dest << p.err;
            }
        }
    });
}

// ---- The LPR server row ----------------------------------------------------------------------------

TEST(OpSockRow, ReservedPortRefusalAndUnknownHost)
{
    InSandbox([] {
        // The sandbox has its own /etc, so lpdhost resolves to loopback without touching the
        // host's file.
        WriteFile("/etc/hosts", "127.0.0.1 localhost lpdhost\n");
        OutprintReset();
        LogExtraInfo = 1;
        uchar addr[80] = "515/lpdhost";
        int fd = -1, tsdu = 0, st = 0;
        // Nobody on 515 yet: refused, a connect the retries repeat.
        EXPECT_EQ(SockConnect(nullptr, addr, nullptr, &fd, &tsdu, &st, nullptr, 0, nullptr), VYS_ECONNECT);
        EXPECT_EQ(fd, -1);
        // Port here is the local end of the connection, 1023 being the highest reserved port; the
        // server's port is 515.
        EXPECT_NE(std::string(FaultReport).find("SockConnect: LPR connection error. Port=1023, RetCode=11099, errno=111."),
                  std::string::npos)
            << FaultReport;
        int port = 515;
        int l = vys_fixture::Listener(&port);
        ASSERT_GE(l, 0);
        // This returns before anything accepts: the kernel completes the connection from the
        // listener's queue, so one thread can connect first and accept afterwards.
        ASSERT_EQ(SockConnect(nullptr, addr, nullptr, &fd, &tsdu, &st, nullptr, 0, nullptr), 0);
        int c = vys_fixture::AcceptOne(l);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ASSERT_EQ(getpeername(c, reinterpret_cast<sockaddr *>(&peer), &len), 0);
        // Seen from the accepting side, the peer's port is the one SockConnect bound locally.
        // Ports below 1024 are by default open to privileged processes only, which LPR servers
        // traditionally demand of their clients.
        EXPECT_LT(ntohs(peer.sin_port), 1024);
        EXPECT_GE(ntohs(peer.sin_port), 512);
        EXPECT_EQ(SockDisconnect(fd, 0, 0, nullptr, 1), 0);
        close(c);
        close(l);
        // The top-level domain .invalid is reserved and never resolves. The result is -1, not
        // VYS_ECONNECT, and ConnectRetry tells the two apart.
        uchar unknown[80] = "515/no-such-host.invalid";
        EXPECT_EQ(SockConnect(nullptr, unknown, nullptr, &fd, &tsdu, &st, nullptr, 0, nullptr), -1);
        EXPECT_EQ(ConnectRetry(-1), Outprint_err_cnct_fatal);   // not retried
        // Without a slash the address cannot be split into port and host. The check after it still
        // looks for the report on the unknown host, so this failure must leave that text in
        // FaultReport.
        uchar noslash[80] = "lpdhost";
        EXPECT_EQ(SockConnect(nullptr, noslash, nullptr, &fd, &tsdu, &st, nullptr, 0, nullptr), -1);
        EXPECT_NE(std::string(FaultReport).find("SockConnect: Unknown host: 'no-such-host.invalid'"), std::string::npos);
    });
}

// ---- A set-id install ---------------------------------------------------------------------------

TEST(OpSetId, FilesOfTheCommandLineAreOpenedAsTheUser)
{
    InSandbox([] {
        // A set-id root copy, run by nobody.
        const std::string prog = "/tmp/outprint-setid";
        ASSERT_EQ(system(("cp " + ProgAbs + " " + prog).c_str()), 0);
        ASSERT_EQ(chown(prog.c_str(), 0, 0), 0);
        // This has to follow the chown, because Linux clears the set-id bits of an executable when
        // its owner is changed.
        ASSERT_EQ(chmod(prog.c_str(), 04755), 0);
        WriteFile("/tmp/secret", "root only\n", 0600);
        // Anyone may read this file but only root may write it, so the -l case turns on write
        // permission alone.
        WriteFile("/tmp/rootlog", "keep me\n", 0644);
        mkdir("/tmp/rootdir", 0755);
        // With write access for the owner only, a record by nobody's run can get into this
        // directory only through the raised ids.
        chmod("/usr/adm/VYS", 0755);
        WriteFile("/tmp/public", "hello\n", 0644);
        struct Case {
            std::vector<std::string> Args;
            int Code;
        } cases[] = {
            {{"-f", "/tmp/secret", "-e"}, 7},    // cannot read a root-only file
            {{"-l", "/tmp/rootlog"}, 2},         // cannot truncate one
            {{"-l", "/tmp/rootdir/new"}, 2},     // nor create one
            {{"-f", "/tmp/public"}, 0},
            {{"--11", "-u", "bob", "-f", "/tmp/public"}, 0},   // -u is the real root's only
        };
        for (const Case &c : cases) {
            Proc p;
            op_test::Spec s;
            // setpriv sets the real and effective ids to 65534 and drops the extra groups, then
            // executes the copy, whose set-id bit raises the effective user id to 0 while the real
            // one stays 65534. The exit status seen is therefore the copy's own.
            s.argv = {"/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", prog};
            s.argv.insert(s.argv.end(), c.Args.begin(), c.Args.end());
            ASSERT_TRUE(p.Start(s));
            p.Finish();
            EXPECT_EQ(p.ExitCode(), c.Code) << testing::PrintToString(c.Args) << p.err;
            if (c.Code == 0) {
                EXPECT_EQ(p.Output(), "hello\n");
            }
            if (c.Code == 7) {
                EXPECT_EQ(p.Output().find("root only"), std::string::npos);
            }
            // The trace must name the real user, nobody, although -u asked for bob.
            if (c.Args[0] == "--11") {
                EXPECT_NE(p.err.find("User Id: nobody\n"), std::string::npos) << p.err;
            }
        }
        // Exit code 2 alone would not show whether the file had been emptied before the failure,
        // so its content is compared too.
        EXPECT_EQ(ReadFile("/tmp/rootlog"), "keep me\n");
        // outprint's own error log (root's directory) is written with the raised ids.
        EXPECT_NE(ReadFile("/usr/adm/VYS/OUTPRINT_ERROR_LOG").find("User id: nobody,\nPrint file: /tmp/secret,"),
                  std::string::npos);
        // The test itself runs as root, so a failing stat means that the file is absent, not that
        // access was denied.
        struct stat st{};
        EXPECT_NE(stat("/tmp/rootdir/new", &st), 0);
    });
}

} // namespace
