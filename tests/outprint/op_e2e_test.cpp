// outprint end to end between two test hosts: the spooler fixture on host A
// runs the installed outprint, whose destinations are printers on host B
// (the kit's scripted peer) and lpd from the lpr package with a recording
// input filter.
#include "op_state.h"

#include "kit.h"

#include "vys_codes.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>

namespace {

const std::string Net = "10.77.41";
const std::string AddrA = Net + ".1", AddrB = Net + ".2";
const std::string OutprintProg = "/usr/VYS/bin/outprint";
const std::string Spooler = OP_SPOOLER;
const std::string LpFilter = OP_LPFILTER;

std::string B(std::initializer_list<int> Bytes)
{
    // Pushed one by one because the protocol strings contain zero bytes, at which a string built
    // from a char pointer would end.
    std::string s;
    for (int b : Bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string Dest(const std::string &Name, const std::string &Addr, const std::string &Info)
{
    return Name + ":D:\n\t:tcp:1 1:\n\t:" + Addr + ":\n\t:" + Info + ":\n";
}

std::string OnB(int Port) { return std::to_string(Port) + "/" + AddrB; }

class OutprintE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        a = hostkit::Host::Start("hosta");
        ASSERT_TRUE(a.Ok()) << a.Error();
        b = hostkit::Host::Start("hostb");
        ASSERT_TRUE(b.Ok()) << b.Error();
        std::string err;
        ASSERT_TRUE(hostkit::Net::Link(a, b, AddrA + "/24", AddrB + "/24", &err)) << err;
        // Both hosts get the same table: A must resolve hostb for the LPRB and NOQ rows, and lpd
        // on B must turn A's address back into the name hosta.
        const std::string hosts = "127.0.0.1 localhost\n" + AddrA + " hosta\n" + AddrB + " hostb\n";
        ASSERT_EQ(a.WriteFile("/etc/hosts", hosts), 0);
        ASSERT_EQ(b.WriteFile("/etc/hosts", hosts), 0);
        // Rows and tests share the port numbers: a peer has to listen on the port of the row its
        // test names. No peer listens on 9199, which makes OFF the closed port, and NOQ reaches
        // the same daemon as LPRB but asks for a queue that printcap does not define.
        ASSERT_EQ(a.WriteFile("/etc/ROUTE-FILE",
                              "HOSTA:S:\n" + Dest("PRTB", OnB(9100), "BEX") + Dest("PRTQ", OnB(9101), "BEX Q") +
                                  Dest("OFF", OnB(9199), "BEX") + Dest("TNB", OnB(9102), "BEX TNET") +
                                  Dest("FFB", OnB(9103), "BEX FF") + Dest("ZDXB", OnB(9104), "BEX ZDX 1 PRT1") +
                                  Dest("Y13B", OnB(9105), "BEX Y13 123") + Dest("LPRB", "515/hostb", "BEX LPR lp") +
                                  Dest("NOQ", "515/hostb", "BEX LPR nosuch")),
                  0);
    }

    // The spooler's report lines on A, their times taken out.
    std::string Report(const std::string &Path = "/tmp/rep") const
    {
        // Times differ from run to run, so "answer 1 ms 12" becomes "answer 1" and whole reports
        // can be compared as fixed text.
        return std::regex_replace(a.ReadFile(Path), std::regex(" ms \\d+"), "");
    }

    // Spool files of the LPR handler left in A's /tmp.
    std::string SpoolFilesOnA() const
    {
        return kit::CallText(a, [] {
            std::string names;
            if (DIR *d = opendir("/tmp")) {
                while (dirent *e = readdir(d))
                    if (strncmp(e->d_name, "cfA", 3) == 0 || strncmp(e->d_name, "dfA", 3) == 0)
                        names += std::string(e->d_name) + " ";
                closedir(d);
            }
            return names;
        });
    }

    hostkit::Host a, b;
};

TEST_F(OutprintE2E, GenericJobsThroughAPipeAndTheGoAhead)
{
    // The listener exists before outprint starts, or the connect would be refused. One script
    // takes both jobs, so the bytes compared below are the two jobs back to back with nothing
    // between them.
    kit::Peer sink = kit::Peer::Listen(b, AddrB, 9100, kit::Script().Rest());
    ASSERT_TRUE(sink.Valid()) << sink.Error();
    hostkit::RunResult r =
        a.Run({Spooler, "-o", "/tmp/rep", "text:first job\n", "bytes:3000:66", "--", OutprintProg, "-S", "-e", "-d", "PRTB"});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    EXPECT_EQ(Report(), "job 1 bytes 10\nanswer 1\njob 2 bytes 3000\nanswer 2\nexit 0\n") << r.err;
    EXPECT_TRUE(sink.Done());
    EXPECT_EQ(sink.Received(), "first job\n" + std::string(3000, 'B'));

    // No byte before the go-ahead string; the string split over two blocks.
    kit::Peer ready = kit::Peer::Listen(
        b, AddrB, 9101, kit::Script().Silence(300).Send("REA").Pause(100).Send("DY\n").Rest());
    ASSERT_TRUE(ready.Valid()) << ready.Error();
    ASSERT_EQ(a.WriteFile("/tmp/data", "go ahead\n"), 0);
    r = a.Run({OutprintProg, "-d", "PRTQ", "-f", "/tmp/data"});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    EXPECT_TRUE(ready.Done());
    EXPECT_EQ(ready.Received(), "go ahead\n");
}

TEST_F(OutprintE2E, PrinterGoneMidJobAndAClosedPort)
{
    // The printer takes 1000 of the first job's 2000 bytes and closes, so the break falls inside
    // that job.
    kit::Peer gone = kit::Peer::Listen(b, AddrB, 9100, kit::Script().Take(1000).Close());
    ASSERT_TRUE(gone.Valid()) << gone.Error();
    ASSERT_EQ(kit::CallText(a, [] { return mkfifo("/tmp/more", 0600) == 0 ? "" : "mkfifo"; }), "");
    // The second job waits in a FIFO until the printer has gone.
    std::string err;
    hostkit::Proc sp = a.Spawn({Spooler, "-n", "-o", "/tmp/rep", "bytes:2000:67", "file:/tmp/more", "--", OutprintProg,
                                "-e", "-d", "PRTB"},
                               {}, &err);
    ASSERT_TRUE(sp.Valid()) << err;
    EXPECT_TRUE(gone.Done());
    EXPECT_EQ(kit::CallText(a,
                            [] {
                                // Opening a FIFO for writing blocks until a reader opens it, which
                                // holds this step until the spooler has come to its second job.
                                int fd = open("/tmp/more", O_WRONLY);
                                // 200000 bytes are more than a pipe holds by default and take many
                                // sends. TCP may still accept a send just after the peer has
                                // closed; a later one fails once the reset has come back.
                                std::string more(200000, 'D');
                                bool ok = fd >= 0 && write(fd, more.data(), more.size()) ==
                                                         static_cast<ssize_t>(more.size());
                                if (fd >= 0) close(fd);
                                return ok ? "" : "FIFO write failed";
                            }),
              "");
    ASSERT_GE(sp.Wait(30000), 0);
    EXPECT_NE(Report().find("exit 9\n"), std::string::npos) << Report() << sp.Err();
    EXPECT_NE(sp.Err().find("OUTPRINT: Error: send failed\n"), std::string::npos) << sp.Err();
    EXPECT_NE(a.ReadFile("/usr/adm/VYS/OUTPRINT_ERROR_LOG").find(", ExitCode=9, send failed\nDevice: PRTB,"),
              std::string::npos);

    hostkit::RunOptions ro;
    ro.stdinData = "x";
    // -r 1 allows one retry, hence two attempts and the text "attempt 2/2" below. A refused
    // connection that outlasts them ends in exit code 4.
    hostkit::RunResult r = a.Run({OutprintProg, "-d", "OFF", "-r", "1", "-t", "1", "-e"}, ro);
    EXPECT_EQ(r.ExitCode(), 4) << r.Describe();
    EXPECT_NE(r.err.find("OUTPRINT: Error: connection refused\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ConnectRetry:Connect attempt 2/2 failed 11099"), std::string::npos) << r.err;
}

TEST_F(OutprintE2E, SetIdInstallOpensFilesAsTheUser)
{
    ASSERT_EQ(a.AddUser("alice", "secret", 2001), 0);
    // With the set-user-id bit outprint starts with the owner's effective id while its real id
    // stays 2001. The cases below hold only if files named by the user are opened with the real
    // id's rights.
    ASSERT_EQ(kit::CallText(a, [] { return chmod("/usr/VYS/bin/outprint", 04755) == 0 ? "" : "chmod"; }), "");
    ASSERT_EQ(a.WriteFile("/tmp/secret", "root only\n", 0600), 0);
    ASSERT_EQ(a.WriteFile("/tmp/rootlog", "keep me\n", 0644), 0);
    ASSERT_EQ(a.WriteFile("/tmp/public", "hello\n", 0644), 0);
    struct Case {
        std::vector<std::string> Args;
        int Code;
    } cases[] = {
        {{"-e", "-f", "/tmp/secret"}, 7},   // a root-only file cannot be read
        {{"-l", "/tmp/rootlog"}, 2},        // nor truncated
        {{"-l", "/root/new.log"}, 2},       // nor created
        {{"-f", "/tmp/public"}, 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{OutprintProg};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        hostkit::RunOptions ro;
        ro.uid = 2001;
        ro.gid = 2001;
        hostkit::RunResult r = a.Run(argv, ro);
        EXPECT_EQ(r.ExitCode(), c.Code) << testing::PrintToString(c.Args) << r.Describe();
        if (c.Code == 0) {
            EXPECT_EQ(r.out, "hello\n");
        }
        if (c.Code == 7) {
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(a.ReadFile("/tmp/rootlog"), "keep me\n");
    EXPECT_FALSE(a.Exists("/root/new.log"));
    // The error log, outprint's own file, is written with the raised ids.
    EXPECT_NE(a.ReadFile("/usr/adm/VYS/OUTPRINT_ERROR_LOG").find("User id: alice,\nPrint file: /tmp/secret,"),
              std::string::npos);
}

TEST_F(OutprintE2E, LprServerRowFromAReservedPort)
{
    kit::Peer lpd = kit::Peer::Listen(b, AddrB, 515, kit::Script().ReportPeer().Close());
    ASSERT_TRUE(lpd.Valid()) << lpd.Error();
    kit::InHost(a, [] {
        OutprintReset();
        uchar addr[80] = "515/hostb";
        int fd = -1, tsdu = 0, st = 0;
        ASSERT_EQ(SockConnect(nullptr, addr, nullptr, &fd, &tsdu, &st, nullptr, 0, nullptr), 0);
        EXPECT_EQ(SockDisconnect(fd, 0, 0, nullptr, 1), 0);
    });
    EXPECT_TRUE(lpd.Done());
    // 512 to 1023 is the range a line printer daemon expects of its clients; binding a port below
    // 1024 normally takes privilege.
    EXPECT_LT(lpd.PeerPort(), 1024);
    EXPECT_GE(lpd.PeerPort(), 512);
    kit::InHost(a, [] {
        OutprintReset();
        // Three attempts leave room for a retry, so the two answers of ConnectRetry below depend
        // on the error code and not on a used-up count: a refused connection yields Retry, an
        // unknown host the fatal code.
        Outprint.Attempts = 3;
        Outprint.Timeout = 0;
        ConnectRetry(-999);
        uchar addr[80] = "515/hostb", unknown[80] = "515/nohost.invalid";
        int fd = -1, tsdu = 0, st = 0;
        // Nobody listens any more: refused, and retried.
        int rc = SockConnect(nullptr, addr, nullptr, &fd, &tsdu, &st, nullptr, 0, nullptr);
        EXPECT_EQ(rc, VYS_ECONNECT);
        EXPECT_EQ(ConnectRetry(rc), Retry);
        rc = SockConnect(nullptr, unknown, nullptr, &fd, &tsdu, &st, nullptr, 0, nullptr);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(ConnectRetry(rc), Outprint_err_cnct_fatal);
    });
}

TEST_F(OutprintE2E, TelnetFFAndZdxPrintersAndY13OnASocket)
{
    const std::string opening = B({0xFF, 0xFD, 0x03, 0xFF, 0xFE, 0x01}), offer = B({0xFF, 0xFB, 0x00}),
                      doBin = B({0xFF, 0xFD, 0x00}), wontBin = B({0xFF, 0xFC, 0x00});
    // Eight header bytes, high byte first: the function in bytes 0 and 1, the length of the data
    // in bytes 6 and 7. hdr(0xC060, 222) is C0 60 00 00 00 00 00 DE.
    auto hdr = [](int F, int L) { return B({F >> 8, F & 0xFF, 0, 0, 0, 0, L >> 8, L & 0xFF}); };
    // Eight header bytes again, then 13 bytes of data, which is the 0x0D in the eighth byte. PRT1
    // comes from the ZDXB row, so the row and this string change together.
    const std::string connect = B({0x80, 0x01, 0, 0, 0, 0, 0, 0x0D, 0x11, 0, 0, 'P', 'R', 'T', '1', 0xFE, 0xFE, 0xFE,
                                   0xFE, 0xFE, 0xFF});
    std::string zdata;
    // 500 bytes go out as blocks of 222, 222 and 56. As 222 is no multiple of 26, the letters do
    // not line up from block to block, and a repeated or swapped piece changes the text.
    for (int i = 0; i < 500; ++i) zdata.push_back(static_cast<char>('a' + i % 26));
    struct Case {
        const char *Dest;
        int Port;
        kit::Script Script;
        std::string In, Got;
    } cases[] = {
        {"TNB", 9102, kit::Script().Expect(opening + offer).Send(doBin).Until(wontBin).Send("ok!").Rest(),
         "tel\xFFnet", opening + offer + "tel\xFF\xFFnet" + wontBin},
        {"FFB", 9103, kit::Script().Until("\xFF").Send("AB").Pause(200).Send("\xFF").Rest(), "ffjob", "ffjob\xFF"},
        {"ZDXB", 9104,
         kit::Script().Expect(connect).Send(hdr(0, 14) + std::string(14, '\0')).Until(hdr(0xC08E, 0)).Send(hdr(0xC08F, 0)).Rest(),
         zdata,
         connect + hdr(0xC060, 222) + zdata.substr(0, 222) + hdr(0xC060, 222) + zdata.substr(222, 222) +
             hdr(0xC060, 56) + zdata.substr(444) + hdr(0xC08E, 0)},
    };
    for (const Case &c : cases) {
        kit::Peer peer = kit::Peer::Listen(b, AddrB, c.Port, c.Script);
        ASSERT_TRUE(peer.Valid()) << peer.Error();
        hostkit::RunOptions ro;
        ro.stdinData = c.In;
        hostkit::RunResult r = a.Run({OutprintProg, "-d", c.Dest}, ro);
        EXPECT_TRUE(r.Ok()) << c.Dest << r.Describe();
        EXPECT_TRUE(peer.Done()) << c.Dest;
        EXPECT_EQ(peer.Received(), c.Got) << c.Dest;
    }
    // Y13 needs call user data, which sockets do not carry.
    hostkit::RunOptions ro;
    ro.stdinData = "y13";
    hostkit::RunResult r = a.Run({OutprintProg, "-d", "Y13B", "-e"}, ro);
    // No peer listens on 9105, yet the code is 5 and not the 4 of a refused connection: the run
    // fails for the call user data, not for the port.
    EXPECT_EQ(r.ExitCode(), 5) << r.Describe();
    EXPECT_NE(r.err.find("Connection failed: 11092"), std::string::npos) << r.err;
}

// ---- LPR against lpd ------------------------------------------------------------------------------

class OutprintLpdE2E : public OutprintE2E {
protected:
    void SetUp() override
    {
        OutprintE2E::SetUp();
        // An ASSERT or a skip in the base SetUp returns only from that function, so its outcome is
        // tested here before host b is used.
        if (HasFatalFailure() || IsSkipped()) return;
        if (!b.Exists("/usr/sbin/lpd")) GTEST_SKIP() << "no lpd here (the lpr package)";
        // lpd names its callers (hence /etc/hosts) and takes only those of hosts.lpd.
        ASSERT_EQ(b.WriteFile("/etc/hosts.lpd", "hosta\n"), 0);
        // The queue prints to /dev/null; what matters is the input filter (if), which records the
        // job. sh suppresses the banner page and mx#0 lifts the size limit, so the filter sees the
        // job's own bytes.
        ASSERT_EQ(b.WriteFile("/etc/printcap",
                              "lp:lp=/dev/null:sd=/var/spool/lpd/lp:if=" + LpFilter + ":mx#0:sh:lf=/tmp/lpd.log:\n"),
                  0);
        ASSERT_EQ(kit::CallText(b,
                                [] {
                                    mkdir("/tmp/lpd-record", 01777);
                                    // mkdir's mode is reduced by the umask, chmod's is not. The
                                    // directory is writable for all because lpd may run the filter
                                    // under another user.
                                    chmod("/tmp/lpd-record", 01777);
                                    return access("/var/spool/lpd/lp", F_OK) == 0 ? "" : "no spool directory";
                                }),
                  "");
        hostkit::RunResult r = b.Run({"/usr/sbin/lpd"});   // it goes into the background
        ASSERT_TRUE(r.Ok()) << r.Describe();
        ASSERT_TRUE(b.WaitTcp(AddrB, 515));
    }

    // The filter's record of the job with control file Cf: its arguments and bytes.
    bool Job(const std::string &Cf, std::string *Args, std::string *Data, int Ms = 20000)
    {
        // The line feed that ends the argument line is the sign that the record can be read. After
        // Ms without it the result is false and Args and Data are left alone.
        if (!kit::WaitFileHas(b, "/tmp/lpd-record/" + Cf + ".args", "\n", Ms)) return false;
        *Args = b.ReadFile("/tmp/lpd-record/" + Cf + ".args");
        *Data = b.ReadFile("/tmp/lpd-record/" + Cf + ".data");
        return true;
    }
};

TEST_F(OutprintLpdE2E, TwoJobsThroughAPipeWithAMap)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    std::string mapped;   // the map: carriage return to carriage return and line feed
    // Only 0x0D grows, from one byte to two, so the 256 bytes become 257. This must agree with -m
    // 0D0D0A: the byte to replace, then its replacement.
    for (char c : all) mapped += c == '\r' ? std::string("\r\n") : std::string(1, c);
    ASSERT_EQ(a.WriteFile("/tmp/all", all), 0);
    ASSERT_EQ(kit::CallText(a, [] { return mkfifo("/tmp/job2", 0600) == 0 ? "" : "mkfifo"; }), "");
    std::string err;
    hostkit::Proc sp = a.Spawn({Spooler, "-o", "/tmp/rep", "file:/tmp/all", "file:/tmp/job2", "--", OutprintProg, "-S",
                                "-m", "0D0D0A", "-u", "printer", "-d", "LPRB"},
                               {}, &err);
    ASSERT_TRUE(sp.Valid()) << err;
    // The first answer comes once lpd has the first job; the second job is
    // written only then.
    ASSERT_TRUE(kit::WaitFileHas(a, "/tmp/rep", "answer 1", 30000)) << a.ReadFile("/tmp/rep") << sp.Err();
    std::string args, data;
    ASSERT_TRUE(Job("cfA000hosta", &args, &data)) << b.ReadFile("/tmp/lpd.log");
    // 132 columns and 66 lines are lpd's defaults, as printcap sets neither; printer is the -u
    // value, and stdin stands for a job without a print file.
    EXPECT_EQ(args, "-c -w132 -l66 -i0 -n printer -j stdin -h hosta\n");
    EXPECT_EQ(data, mapped);
    EXPECT_EQ(kit::CallText(a,
                            [&] {
                                int fd = open("/tmp/job2", O_WRONLY);
                                bool ok = fd >= 0 && write(fd, all.data(), all.size()) == 256;
                                if (fd >= 0) close(fd);
                                return ok ? "" : "FIFO write failed";
                            }),
              "");
    ASSERT_GE(sp.Wait(30000), 0);
    EXPECT_EQ(Report(), "job 1 bytes 256\nanswer 1\njob 2 bytes 256\nanswer 2\nexit 0\n") << sp.Err();
    ASSERT_TRUE(Job("cfA001hosta", &args, &data));
    EXPECT_EQ(data, mapped);
    EXPECT_EQ(SpoolFilesOnA(), "");
}

TEST_F(OutprintLpdE2E, AQueueLpdDoesNotKnow)
{
    ASSERT_EQ(a.WriteFile("/tmp/job", "to nowhere\n"), 0);
    // -r 1 gives two tries, and the queue is refused only after the connection is up. That makes
    // it a failed exchange with exit code 12, not a failed connect with 4.
    hostkit::RunResult r = a.Run({OutprintProg, "-d", "NOQ", "-f", "/tmp/job", "-r", "1", "-t", "1", "-e"});
    EXPECT_EQ(r.ExitCode(), 12) << r.Describe();
    EXPECT_NE(r.err.find("LprPostDiscon: Failed LPR exchange, exhausted 2 connect retries."), std::string::npos) << r.err;
    // Through the spooler the same refusal ends in exit code 8, and job two is not started: its
    // job line is missing from the report.
    r = a.Run({Spooler, "-o", "/tmp/rep", "text:one", "text:two", "--", OutprintProg, "-S", "-d", "NOQ", "-r", "0"});
    EXPECT_EQ(Report(), "job 1 bytes 3\nno answer 1\nexit 8\n") << r.Describe();
    EXPECT_EQ(SpoolFilesOnA(), "");
}

} // namespace
