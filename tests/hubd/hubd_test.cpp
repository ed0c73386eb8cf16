// hubd end to end: the real daemon in a test host, over its real queue.
#include "kit.h"
#include "../common/hub_registry.h"

#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_utils.h"

using namespace kit;

namespace {

// A CLIENT ANNOUNCE of a terminal session.
ipc_client_msg Announce(const std::string &System, const std::string &ThisUser, int Resource = -1, int Flags = 0,
                        const std::string &Userid = "bob")
{
    ipc_client_msg m{};
    VysIpcPut(m.System, System.c_str());
    VysIpcPut(m.Userid, Userid.c_str());
    m.Class = IPC_CLASS_TERMINAL;
    m.ResourceNumber = Resource;
    m.Flags = Flags;
    VysIpcPut(m.ThisUserid, ThisUser.c_str());
    VysIpcPut(m.ThisGroupid, "root");
    return m;
}

// Sends it from a process of user (and group) Uid.
IpcReply Send(const Host &H, const ipc_client_msg &M, uid_t Uid = 0)
{
    return Ipc(H, IPC_CLIENT_ANNOUNCE, M, {.uid = Uid, .gid = Uid});
}

// ---- Options ----------------------------------------------------------------------

struct option_case {
    std::vector<std::string> args;
    std::string stderrHas;    // literal part of standard error ("" none)
    int messageAfter;         // message-file text that must follow (0 none)
};

TEST_F(HubdTest, OptionChecksStopTheStartWithTheirTexts)
{
    const option_case cases[] = {
        {{"-f", "-y", "2"}, "VysGetOptions:The -y (instance) switch must be first", 0},
        {{"-e", "/tmp/ev", "-y", "2"}, "VysGetOptions:The -y (instance) switch must be first", 0},
        {{"-f", "-h", "0"}, "", 55},
        {{"-f", "-Z"}, "", 55},
        {{"-?"}, "", 55},
        {{"-f", "-e", "/no/such/dir/ev"}, "'/no/such/dir/ev', ", 55},
        {{"-f", "-s", "/no/such/dir/sl"}, "'/no/such/dir/sl', ", 55},
        {{"-t", "1", "-u", "/no/such/dir/tl"}, "'/no/such/dir/tl', ", 55},
    };
    const std::string m55 = MessageText(host, 55);
    for (const option_case &c : cases) {
        std::vector<std::string> argv = {kHubd};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = host.Run(argv);
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.ExitCode(), 1) << what << r.Describe();
        if (!c.stderrHas.empty()) {
            EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << what << r.err;
        }
        if (c.messageAfter) {
            EXPECT_NE(r.err.find(m55 + "\n\n"), std::string::npos) << what << r.err;
        }
        EXPECT_EQ(QueueId(host), -1) << what << ": a queue was left";
    }
    // The -y text has no newline; the usage prints its eight texts.
    RunResult y = host.Run({kHubd, "-f", "-y", "2"});
    EXPECT_EQ(y.err, "VysGetOptions:The -y (instance) switch must be first");
    RunResult u = host.Run({kHubd, "-?"});
    std::string usage;
    for (int n : {48, 49, 50, 51, 52, 53, 366, 367}) usage += MessageText(host, n) + "\n";
    EXPECT_EQ(u.err, usage + m55 + "\n\n");
}

TEST_F(HubdTest, NotRootIsRefusedWithItsText)
{
    AddUser("carl", 2001, false);
    hostkit::RunOptions ro;
    ro.uid = 2001;
    ro.gid = 2001;
    RunResult r = host.Run({kHubd, "-f"}, ro);
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_EQ(r.err, MessageText(host, 56) + "\n\n");
}

TEST_F(HubdTest, InstanceFirstSetsKeyLogsAndEnvironment)
{
    ASSERT_TRUE(StartHubd({"-y", "2"}, static_cast<key_t>(0xAAAA0002u)));
    EXPECT_EQ(QueueId(host, kKey0), -1);
    const std::string m54 = MessageText(host, 54);
    EXPECT_TRUE(WaitFileHas(host, "/usr/adm/VYS/VYS_EVENT_LOG-002", m54));
    EXPECT_NE(host.ReadFile("/usr/adm/VYS/VYS_SESS_LOG-002").find(m54 + "\n"), std::string::npos);
    // Logs are created 0644.
    std::string mode = CallText(host, [] {
        struct stat st;
        return stat("/usr/adm/VYS/VYS_EVENT_LOG-002", &st) == 0 ? std::to_string(st.st_mode & 0777) : "none";
    });
    EXPECT_EQ(mode, std::to_string(0644));
}

TEST_F(HubdTest, ExplicitNamesAndKeyWin)
{
    // -e as the first option, -q with any instance, -r with a bad letter.
    host.ExpectErrors({", 11089, x"});
    ASSERT_TRUE(StartHubd({"-e", "/tmp/ev", "-s", "/tmp/sl", "-q", "0x1234", "-r", "x", "-r", "C"},
                          static_cast<key_t>(0x1234)));
    EXPECT_EQ(QueueId(host, kKey0), -1);
    EXPECT_TRUE(WaitFileHas(host, "/tmp/ev", ", 11089, x\n"));
    EXPECT_TRUE(WaitFileHas(host, "/tmp/ev", ", 0, ClientQ LIFO\n"));
    EXPECT_TRUE(WaitFileHas(host, "/tmp/ev", ", 1, = number listening\n"));
    EXPECT_NE(host.ReadFile("/tmp/sl").find(MessageText(host, 54)), std::string::npos);
    EXPECT_FALSE(host.Exists(kEventLog));
}

TEST_F(HubdTest, TraceTextsOfTheOptions)
{
    ASSERT_TRUE(StartHubd({"-t", "2", "-d", "500", "-h", "7", "-i", "3", "-j", "9", "-l", "4096", "-v", "8192",
                           "-n"}));
    std::string err = hubd.Err();
    for (const char *t : {"ZDX CONNECT timeout = 500ms", "Housekeeping interval = 7s",
                          "# of msgs in ipc q to be deemed not empty = 3",
                          "# of times the ipc q can be not empty before a garbage collection runs = 9",
                          "Max session log size = 4096", "Max event log size = 8192", "TCP_NODELAY switched off",
                          "Session manager instance 0"})
        EXPECT_NE(err.find(t), std::string::npos) << t << "\n" << err;
}

TEST_F(HubdTest, DetachesAndTracesIntoTheTraceLog)
{
    // Without -f the parent ends with 0 and the daemon serves on; with a
    // trace level its output goes to the trace log, written afresh.
    ASSERT_EQ(host.WriteFile("/usr/adm/VYS/VYS_TRACE_LOG", std::string(5000, 'o')), 0);
    RunResult r = host.Run({kHubd, "-t", "1"});
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    ASSERT_TRUE(WaitQueue(host, true));
    IpcReply a = IpcRaw(host, {"-t", "39"});
    EXPECT_EQ(a.type, IPC_SYSNAME_RESPONSE);
    std::string log = host.ReadFile("/usr/adm/VYS/VYS_TRACE_LOG");
    EXPECT_EQ(log.find("ooooo"), std::string::npos);
    EXPECT_NE(log.find("VysIpcInit"), std::string::npos);
    // The daemon (found by its name inside the host) leads a session of its own.
    RunResult ps = host.Run({"sh", "-c",
                             "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = hubd ] && "
                             "echo ${p#/proc/} $(cut -d' ' -f6 $p/stat); done"});
    int pid = 0, sid = 0;
    ASSERT_EQ(sscanf(ps.out.c_str(), "%d %d", &pid, &sid), 2) << ps.Describe();
    EXPECT_EQ(pid, sid);
    EXPECT_TRUE(host.Run({"kill", "-TERM", std::to_string(pid)}).Ok());
    EXPECT_TRUE(WaitQueue(host, false));
}

TEST_F(HubdTest, DetachedWithoutTraceLevelKeepsItsOutput)
{
    RunResult r = host.Run({kHubd});
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    ASSERT_TRUE(WaitQueue(host, true));
    EXPECT_FALSE(host.Exists("/usr/adm/VYS/VYS_TRACE_LOG"));
    // A second start of the same instance leaves the running one alone.
    host.ExpectErrors({", 11031, VysHubd,VysIpcInit"});
    EXPECT_EQ(host.Run({kHubd}).ExitCode(), 1);   // the queue is made before the detach
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "VysHubd,VysIpcInit"));
    EXPECT_EQ(IpcRaw(host, {"-t", "39"}).type, IPC_SYSNAME_RESPONSE);
    RunResult ps = host.Run({"sh", "-c",
                             "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = hubd ] && "
                             "echo ${p#/proc/}; done"});
    int pid = atoi(ps.out.c_str());
    ASSERT_GT(pid, 1) << ps.Describe();
    EXPECT_TRUE(host.Run({"kill", "-INT", std::to_string(pid)}).Ok());
    EXPECT_TRUE(WaitQueue(host, false));
}

TEST_F(HubdTest, SecondHubdIsRefusedWhileOneRuns)
{
    ASSERT_TRUE(StartHubd());
    int qid = QueueId(host);
    host.ExpectErrors({", 11031, VysHubd,VysIpcInit"});   // the second cannot make the queue
    RunResult r = host.Run({kHubd, "-f"});
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "VysHubd,VysIpcInit"));
    EXPECT_EQ(QueueId(host), qid);
    IpcReply a = IpcRaw(host, {"-t", "39"});
    EXPECT_EQ(a.type, IPC_SYSNAME_RESPONSE);
    EXPECT_TRUE(hubd.Running());
}

TEST_F(HubdTest, EachWrapUpSignalRemovesTheQueue)
{
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        ASSERT_TRUE(StartHubd()) << sig;
        int st = StopHubd(sig);
        ASSERT_NE(st, -1) << sig;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << sig << " status " << st;
        EXPECT_EQ(QueueId(host), -1) << sig;
        EXPECT_EQ(CallText(host, [] {
                      char name[51];
                      return std::to_string(VysGetThisSysName(name));
                  }),
                  std::to_string(VYS_ENOHUBD));
        EXPECT_EQ(Count(Events(), ", 0, SESSION MANAGER wrapping up\n"), sig == SIGINT ? 1 : sig == SIGQUIT ? 2 : 3);
    }
}

// ---- Requests and replies ------------------------------------------------------------

TEST_F(HubdTest, SystemNameAndDatabasePath)
{
    ASSERT_TRUE(StartHubd());
    EXPECT_EQ(CallText(host, [] {
                  char name[51] = "";
                  int rc = VysGetThisSysName(name);
                  return std::to_string(rc) + " " + name;
              }),
              "0 HUBSYS");
    struct { const char *system; std::string want; } cases[] = {
        {"DB1", "0 /db/one"},
        {"FAR", std::to_string(VYS_ETOOLONG) + " "},
        {"FARDB", std::to_string(VYS_ERELAY) + " "},
        {"HUBSYS", std::to_string(VYS_EBADVALUE) + " "},
        {"NOSUCH", std::to_string(VYS_ENOTFOUND) + " "},
    };
    for (auto &c : cases) {
        std::string got = CallText(host, [&] {
            char path[101] = "";
            int rc = VysGetDBasePath(c.system, path, sizeof path);
            return std::to_string(rc) + " " + (rc == 0 ? path : "");
        });
        EXPECT_EQ(got, c.want) << c.system;
    }
}

TEST_F(HubdTest, ClientAnnounceAndFreeResource)
{
    ASSERT_TRUE(StartHubd());
    IpcReply a = Send(host, Announce("FAR", "root"));
    ASSERT_EQ(a.type, IPC_CLIENT_ANNOUNCE_ACK) << a.err;
    EXPECT_EQ(a.size, 680);
    const ipc_client_ack_msg ack = a.As<ipc_client_ack_msg>();
    int sess = ack.MsgInfo;
    EXPECT_GE(sess, 0);
    EXPECT_EQ(Text(ack.Userid), "bob");   // the given user id is kept
    EXPECT_EQ(Text(ack.Dest.NetworkAddr), "7102/127.0.0.2");
    EXPECT_EQ(Text(ack.Dest.Device), "tcp");
    EXPECT_EQ(Text(ack.ClientId), "HUBSYS*root");
    EXPECT_EQ(ack.EntryType, DEntry);

    // A database on another system: QSystem names it.
    IpcReply q = Send(host, Announce("FARDB", "root"));
    ASSERT_EQ(q.type, IPC_CLIENT_ANNOUNCE_ACK);
    EXPECT_EQ(q.As<ipc_client_ack_msg>().EntryType, QEntry);
    EXPECT_EQ(Text(q.As<ipc_client_ack_msg>().QSystem), "PRODDB");

    // An unknown destination: MANAGER NAK with the route reader's code.
    IpcReply n = Send(host, Announce("NOWHERE", "root"));
    EXPECT_EQ(n.type, IPC_MANAGER_NAK);
    EXPECT_EQ(n.As<ipc_ack_msg>().MsgInfo, VYS_ENOTFOUND);

    EXPECT_TRUE(WaitFileHas(host, kSessLog, "OC\n"));

    // FREE RESOURCE: a message that names another process than its sender is
    // refused before it is looked at; another process naming itself leaves
    // the session; its owner frees it once.
    const std::string m58 = MessageText(host, 58), m59 = MessageText(host, 59);
    IpcReply f1 = IpcRaw(host, {"-t", "8", "-N", "-i", "16=" + std::to_string(sess), "-i", "20=4242", "-w", "0",
                                "-H", "3000"});
    EXPECT_EQ(f1.exit, 0);
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 4242, Request type 8 refused: it names pid 4242 but was sent by"));
    IpcReply f2 = IpcRaw(host, {"-t", "8", "-N", "-i", "16=" + std::to_string(sess), "-i", "20=@me", "-w", "0"});
    // The owner: announces, frees, frees again (gone by then) and frees a number out of range.
    std::vector<IpcReply> own =
        IpcRawSeq(host, {IpcArgs(IPC_CLIENT_ANNOUNCE, Announce("FAR", "root")),
                         {"-t", "8", "-N", "-i", "16=@0.16", "-i", "20=@me", "-w", "0"},
                         {"-t", "8", "-N", "-i", "16=@0.16", "-i", "20=@me", "-w", "0"},
                         {"-t", "8", "-N", "-i", "16=99999", "-i", "20=@me", "-w", "0"}});
    ASSERT_EQ(own[0].type, IPC_CLIENT_ANNOUNCE_ACK) << own[0].err;
    EXPECT_TRUE(WaitFileHas(host, kSessLog, m58));
    const std::string refusedOwn = ", " + std::to_string(own[0].pid) + ", " + m59;
    for (int i = 0; i < 300 && Count(Events(), refusedOwn) < 2; ++i) Pause(10);
    EXPECT_EQ(Count(Events(), refusedOwn), 2) << Events();
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + std::to_string(f2.pid) + ", " + m59));
}

TEST_F(HubdTest, LineidRegistry)
{
    ASSERT_TRUE(StartHubd());
    // REGISTER LINEID (root): a session with a new line-id number. (A request
    // for root alone that hubd could not confirm is sent again.)
    IpcReply reg;
    for (int i = 0; i < 5 && (i == 0 || UnconfirmedRefusal(reg)); ++i)
        reg = IpcRaw(host, {"-t", "31", "-S", "20=UNET-7-alpha"});
    ASSERT_EQ(reg.type, IPC_REGISTER_LINEID_ACK) << reg.err;
    EXPECT_EQ(reg.As<ipc_reg_lineid_ack>().Reason, 0);
    int sess = reg.As<ipc_reg_lineid_ack>().ResourceNumber;
    EXPECT_TRUE(WaitFileHas(host, kSessLog, "IC telnet_lbs\n             Lineid:UNET-7-alpha\n"));

    // Type 36: the number of a line id; then type 14 turns it back.
    std::string got = CallText(host, [] {
        int rc = VysGetInitLevel("UNET-7-alpha");
        const char *q = getenv("QUANLINEID");
        return std::to_string(rc) + " " + (q ? q : "");
    });
    ASSERT_EQ(got.substr(0, 2), "0 ") << got;
    std::string quanlineid = got.substr(2);
    ASSERT_GE(quanlineid.size(), 2u);
    EXPECT_EQ(quanlineid.back(), '3');
    std::string number = quanlineid.substr(0, quanlineid.size() - 1);
    EXPECT_GT(atoi(number.c_str()), 0);
    got = CallText(host, [&] {
        char lineid[51] = "";
        int len = 0;
        int rc = VysDecryptLineid(quanlineid.c_str(), lineid, &len);
        return std::to_string(rc) + " " + lineid;
    });
    EXPECT_EQ(got, "0 UNET-7-alpha");
    for (const char *bad : {"0", "x1", "", "99"}) {
        IpcReply r = IpcRaw(host, {"-t", "14", "-S", std::string("20=") + bad});
        EXPECT_EQ(r.type, IPC_LINEID_NAK) << bad;
        EXPECT_EQ(r.As<ipc_lineid_res_msg>().Reason, VYS_ENOLINEID) << bad;
    }
    EXPECT_EQ(CallText(host, [] { return std::to_string(VysGetInitLevel("UNKNOWN-1")); }),
              std::to_string(VYS_ENOLINEID));

    // The trace request dumps the table (root): the registered line id is its one entry.
    SessionTable table = host.Sessions();
    ASSERT_TRUE(table.ok) << Events();
    ASSERT_EQ(table.rows.size(), 1u) << table.text;
    EXPECT_EQ(Text(table.rows[0].Lineid), "UNET-7-alpha") << table.text;
    EXPECT_EQ(table.rows[0].Index, sess) << table.text;

    // The registrations come from the processes of a session: its owner P
    // (which registers the line id), P's login C (a child leading a session
    // of its own) and programs inside that login. Each waits until hubd has
    // taken its messages (a question hubd answers after them).
    std::string out = CallText(host, [] {
        using namespace vys_fixture;
        const int sess = RegisterLineid("UNET-7-beta");
        if (sess < 0) return std::string("no line id");
        int go[2], done[2];
        if (pipe(go) != 0 || pipe(done) != 0) return std::string("pipe");
        pid_t c = fork();
        if (c == 0) {
            setsid();
            char b;
            if (read(go[0], &b, 1) != 1) _exit(1);
            std::string number(1, b);
            while (read(go[0], &b, 1) == 1 && b != '\n') number += b;
            SendRegTermCtl(atoi(number.c_str()));   // C controls the terminal
            pid_t d = fork();
            if (d == 0) {
                SendRegTermCtl(atoi(number.c_str()));   // a second one in the same login: already allocated
                HubSync();
                _exit(0);
            }
            waitpid(d, nullptr, 0);
            // C names a child of its own as the login of P's session.
            int hold[2];
            if (pipe(hold) != 0) _exit(1);
            pid_t e = fork();
            if (e == 0) {
                close(hold[1]);
                (void)read(hold[0], &b, 1);
                _exit(0);
            }
            SendRegGid(sess, e);
            SendDeregTermCtl(sess);   // cleared by the process that registered
            HubSync();
            close(hold[1]);
            waitpid(e, nullptr, 0);
            std::string pids = std::to_string(d) + " " + std::to_string(e) + "\n";
            (void)write(done[1], pids.data(), pids.size());
            _exit(0);
        }
        SendRegGid(sess, c);
        SendRegGid(sess, c);     // a second registration: refused by the handler
        SendRegGid(sess, 999);   // no child of P
        HubSync();
        // The line-id number of the session, from its group (answered once).
        int number = 0, again = 0;
        const int first = GetLineidnum(c, &number);
        const int second = GetLineidnum(c, &again);
        std::string n = std::to_string(number) + "\n";
        (void)write(go[1], n.data(), n.size());
        char pids[64] = "";
        (void)read(done[0], pids, sizeof pids - 1);
        waitpid(c, nullptr, 0);
        // P is not in its login's session; as the owner it may deregister.
        SendRegTermCtl(number);
        SendDeregTermCtl(sess);
        SendDeregTermCtl(-3);
        SendRegTermCtl(12);
        HubSync();
        return std::to_string(getpid()) + " " + std::to_string(c) + " " + std::to_string(sess) + " " +
               std::to_string(number) + " " + std::to_string(first) + " " + std::to_string(second) + " " + pids;
    });
    int p = 0, c = 0, sess2 = 0, number2 = 0, first = -1, again = -1, d = 0, e = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%d %d %d %d %d %d %d %d", &p, &c, &sess2, &number2, &first, &again, &d, &e), 8)
        << out;
    const std::string P = std::to_string(p), C = std::to_string(c);
    // REGISTER GROUPID: the owner's login once; no child of the owner, and a
    // sender that is not the owner, are refused.
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + P + ", HdRegisterGid: Invalid - = " + C));
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + P + ", HdRegisterGid: group 999 is no login of this server"));
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + C + ", HdRegisterGid: Invalid Resource = " + std::to_string(sess2)));
    EXPECT_EQ(first, 0);
    EXPECT_GT(number2, 0);
    EXPECT_EQ(again, VYS_ENOGROUP);
    // Terminal-control process: registered once from inside the login,
    // cleared once; the owner outside it is refused.
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + std::to_string(d) + ", RegTerminalPid: Already allocated"));
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + P + ", RegTerminalPid: sender is not in the login"));
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + P + ", RegTerminalPid: Invalid LINEIDNUM = 12 see pid"));
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + P + ", DeRegTerminalPid: Terminal pid not allocated"));
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + P + ", DeRegTerminalPid: Invalid Resource = -3"));
    // Forged senders of the old kind get nothing done: refused as not the
    // sender, or (where hubd cannot tell the sender) as not the session's.
    IpcRaw(host, {"-t", "35", "-N", "-i", "16=5151", "-i", "20=" + std::to_string(sess2), "-w", "0", "-H", "3000"});
    EXPECT_TRUE(host.WaitAnyEvent({", 5151, Request type 35 refused: it names pid 5151",
                                   ", 5151, DeRegTerminalPid: sender is not the session's"}))
        << Events();
    (void)e;
}

TEST_F(HubdTest, InvalidTypesAndOtherVersions)
{
    host.ExpectErrors({", 11039, ProcessIpc", ", 11051, ProcessIpc", ", 11083, IPC "});
    ASSERT_TRUE(StartHubd());
    for (int t : {12, 30, 36 + 4, 41, 0, -5}) {
        IpcReply r = IpcRaw(host, {"-t", std::to_string(t), "-s", "24", "-w", "300"});
        EXPECT_EQ(r.exit, 2) << t << " got a reply";
        EXPECT_TRUE(WaitFileHas(host, kEventLog, ", " + std::to_string(t) + ", VysProcessIpcMsg: See invalid message type"))
            << t;
    }
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 11039, ProcessIpc"));
    // Another version: a request gets type 13, other types only the event.
    IpcReply v = IpcRaw(host, {"-t", "29", "-V", "13"});
    EXPECT_EQ(v.type, IPC_INCOMPATIBLE);
    EXPECT_EQ(v.size, 16);
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 11083, IPC Message type 29 Get LINEIDNUM, from " + std::to_string(v.pid)));
    IpcReply v2 = IpcRaw(host, {"-t", "30", "-V", "13", "-w", "300"});
    EXPECT_EQ(v2.exit, 2);
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 11083, IPC message type 30 Get LINEIDNUM Ack"));
    // A request shorter than its layout is answered with 11051.
    IpcReply s = IpcRaw(host, {"-t", "14", "-s", "24"});
    EXPECT_EQ(s.type, IPC_LINEID_NAK);
    EXPECT_EQ(s.As<ipc_lineid_res_msg>().Reason, VYS_EBADMSG);
    // A request that names no process gets no answer (refused for naming
    // another process than its sender, or, where the sender is gone before
    // hubd reads it, its reply dropped); hubd serves on.
    IpcRaw(host, {"-t", "39", "-N", "-i", "16=0", "-w", "0", "-H", "3000"});
    EXPECT_TRUE(host.WaitAnyEvent({", 0, Request type 39 refused: it names pid 0", "to no process dropped"}))
        << Events();
    EXPECT_EQ(IpcRaw(host, {"-t", "39"}).type, IPC_SYSNAME_RESPONSE);
    EXPECT_TRUE(hubd.Running());
}

TEST_F(HubdTest, ClientAnnounceMapsTheUserThroughTheUsersFile)
{
    ASSERT_EQ(host.WriteFile("/etc/USERS-FILE", "root:\nFAR:remote1,+abc\n*:anyone\n#\n", 0600), 0);
    // A user without a users-file entry, with a short (DES) shadow hash.
    ASSERT_EQ(host.AppendFile("/etc/passwd", "fred:x:2200:2200::/tmp:/bin/sh\n"), 0);
    ASSERT_EQ(host.AppendFile("/etc/shadow", "fred:abJnggxhB/yWI:19000:0:99999:7:::\n"), 0);
    ASSERT_TRUE(StartHubd());
    struct { ipc_client_msg msg; const char *userPrefix; const char *userNot; } cases[] = {
        {Announce("FAR", "root", -1, 0, ""), "remote1,+abc", nullptr},
        {Announce("FARDB", "root", -1, 0, ""), "anyone", nullptr},
        {Announce("FAR", "root", -1, 0, "bob,secret"), "bob,+", "bob,secret"},
    };
    for (auto &c : cases) {
        IpcReply r = Send(host, c.msg);
        ASSERT_EQ(r.type, IPC_CLIENT_ANNOUNCE_ACK) << c.userPrefix << " " << r.As<ipc_ack_msg>().MsgInfo;
        const std::string userid = Text(r.As<ipc_client_ack_msg>().Userid);
        EXPECT_EQ(userid.rfind(c.userPrefix, 0), 0u) << userid;
        if (c.userNot) {
            EXPECT_NE(userid, c.userNot);
        }
    }
    // A client/server session of a user that the users file does not map is
    // refused: the local shadow hash never stands in for a password.
    host.ExpectErrors({", 11014, VysGetNetid: no users-file entry maps user fred for FAR"});
    ipc_client_msg fred = Announce("FAR", "fred", -1, 0, "");
    fred.Class = IPC_CLASS_PROGRAM;
    IpcReply f = Send(host, fred);
    EXPECT_EQ(f.type, IPC_MANAGER_NAK);
    EXPECT_EQ(f.As<ipc_ack_msg>().MsgInfo, VYS_EUSERID);
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "no users-file entry maps user fred for FAR")) << Events();
    EXPECT_EQ(Events().find("abJnggxhB"), std::string::npos);
    // An account with a password (flag 0x04) leaves scrambled, keyed by the server.
    ipc_client_msg a = Announce("FAR", "root", -1, 0x04);
    VysIpcPut(a.Account, "acct,pw");
    VysIpcPut(a.ServerName, "srv,x");
    IpcReply r = Send(host, a);
    ASSERT_EQ(r.type, IPC_CLIENT_ANNOUNCE_ACK);
    const std::string account = Text(r.As<ipc_client_ack_msg>().Account);
    EXPECT_EQ(account.rfind("acct,+", 0), 0u) << account;
    EXPECT_NE(account, "acct,pw");
    // The session log never shows the password part.
    EXPECT_TRUE(WaitFileHas(host, kSessLog, "Userid:bob, Account:"));
    std::string sl = host.ReadFile(kSessLog);
    EXPECT_EQ(sl.find("secret"), std::string::npos);
    EXPECT_EQ(sl.find("acct,pw"), std::string::npos);
}

TEST_F(HubdTest, DefaultDestinationServesUnknownNames)
{
    ASSERT_TRUE(StartHubd({"-D", "FAR"}));
    IpcReply r = Send(host, Announce("ELSEWHERE", "root"));
    EXPECT_EQ(r.type, IPC_CLIENT_ANNOUNCE_ACK) << r.As<ipc_ack_msg>().MsgInfo;
}

// ---- Garbage collection and a full queue ---------------------------------------------

TEST_F(HubdTest, GarbageCollectionDropsRepliesToTheDead)
{
    ASSERT_TRUE(StartHubd({"-j", "0"}));
    // Two requests whose senders are gone before the reply, one for a live process.
    Proc live = host.Spawn({"sleep", "30"});
    ASSERT_TRUE(live.Valid());
    int livePid = live.HostPid();
    IpcReply d1 = IpcRaw(host, {"-t", "29", "-i", "20=5", "-w", "0"});
    IpcReply d2 = IpcRaw(host, {"-t", "39", "-w", "0"});
    IpcRaw(host, {"-t", "39", "-N", "-i", "16=" + std::to_string(livePid), "-w", "0"});
    // Waits that find the queue non-empty: the second one collects.
    for (int i = 0; i < 3; ++i) IpcRaw(host, {"-t", "9", "-N", "-w", "0"});
    EXPECT_TRUE(WaitFileHas(host, kEventLog,
                            "IpcGarbageCollect:discarding msg, pid = " + std::to_string(d1.pid) +
                                ", type = Get LINEIDNUM ack, Length = 32"));
    EXPECT_TRUE(WaitFileHas(host, kEventLog,
                            "IpcGarbageCollect:discarding msg, pid = " + std::to_string(d2.pid) +
                                ", type = Unknown, Length = 72"));
    EXPECT_TRUE(WaitFileHas(host, kEventLog,
                            "IpcGarbageCollect:re-sending msg, pid = " + std::to_string(livePid)));
    // What is left is the live process's reply.
    std::string left = CallText(host, [livePid] {
        int q = msgget(kKey0, 0);
        msqid_ds ds{};
        msgctl(q, IPC_STAT, &ds);
        ipc_msgs m;
        ssize_t n = msgrcv(q, &m, sizeof m - sizeof(long), livePid, IPC_NOWAIT);
        return std::to_string(ds.msg_qnum) + " " + std::to_string(n > 0 ? m.Hdr.MsgType : -1);
    });
    EXPECT_EQ(left, "1 40");
}

TEST_F(HubdTest, FullQueueIsRetriedEveryTwoSeconds)
{
    ASSERT_TRUE(StartHubd());
    Proc live = host.Spawn({"sleep", "30"});
    ASSERT_TRUE(live.Valid());
    long filler = live.HostPid();
    // Shrink the queue and fill it with a message for a live process, so that
    // a request fits but its 72-byte answer does not.
    std::string set = CallText(host, [filler] {
        int q = msgget(kKey0, 0);
        msqid_ds ds{};
        if (msgctl(q, IPC_STAT, &ds) != 0) return std::string("stat");
        ds.msg_qbytes = 200;
        if (msgctl(q, IPC_SET, &ds) != 0) return std::string("set");
        struct { long dest; int type, version; char body[142]; } m{};
        m.dest = filler;
        m.type = IPC_SYSNAME_RESPONSE;
        m.version = VYS_IPC_VERSION;
        if (msgsnd(q, &m, sizeof m - sizeof m.dest, IPC_NOWAIT) != 0) return std::string("fill");
        return std::string("ok");
    });
    ASSERT_EQ(set, "ok");
    Proc asker = host.Spawn({IpcRawProgram(), "-t", "39", "-w", "15000"});
    ASSERT_TRUE(asker.Valid());
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "RecoverIpcQ:To " + std::to_string(asker.HostPid()) +
                                                 " type = 40 size = 72"));
    // Still full after 2 seconds: a second recovery.
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 0, RecoverIpcQ", 6000));
    for (int i = 0; i < 600 && Count(Events(), "RecoverIpcQ:To") < 2; ++i) Pause(10);
    EXPECT_GE(Count(Events(), "RecoverIpcQ:To"), 2);
    EXPECT_FALSE(asker.WaitOutput("reply", 10));
    // Room again: the next retry delivers the answer.
    EXPECT_EQ(CallText(host, [filler] {
                  char buf[300];
                  return std::to_string(msgrcv(msgget(kKey0, 0), buf, sizeof buf, filler, IPC_NOWAIT));
              }),
              "152");
    EXPECT_TRUE(asker.WaitOutput("reply type=40", 8000)) << asker.Out() << Events();
    EXPECT_TRUE(hubd.Running());
}

// Sends a message of Text bytes (after MsgDest) to Dest, stamped like a reply.
std::string Fill(const Host &H, long Dest, size_t Text)
{
    return CallText(H, [=] {
        struct { long dest; int type, version; char body[600]; } m{};
        m.dest = Dest;
        m.type = IPC_SYSNAME_RESPONSE;
        m.version = VYS_IPC_VERSION;
        return std::to_string(msgsnd(msgget(kKey0, 0), &m, Text, IPC_NOWAIT));
    });
}

TEST_F(HubdTest, FullQueueDoesNotStallTimers)
{
    ASSERT_TRUE(StartHubd());
    Proc live = host.Spawn({"sleep", "30"});
    ASSERT_TRUE(live.Valid());
    long filler = live.HostPid();
    ASSERT_EQ(CallText(host, [] {
                  int q = msgget(kKey0, 0);
                  msqid_ds ds{};
                  msgctl(q, IPC_STAT, &ds);
                  ds.msg_qbytes = 200;
                  return std::to_string(msgctl(q, IPC_SET, &ds));
              }),
              "0");
    ASSERT_EQ(Fill(host, filler, 150), "0");
    Proc asker = host.Spawn({IpcRawProgram(), "-t", "39", "-w", "20000"});
    ASSERT_TRUE(asker.Valid());
    ASSERT_TRUE(WaitFileHas(host, kEventLog, "RecoverIpcQ:To"));
    // Now not even the timer message fits when the re-send comes due.
    ASSERT_EQ(Fill(host, filler, 50), "0");
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 0, Failed to send TIMER IPC msg", 8000)) << Events();
    EXPECT_TRUE(WaitFileHas(host, kEventLog, ", 0, ProcessTimerEvent from ProcessIpc", 2000));
    // The timers ran all the same: the re-send was tried and queued again.
    for (int i = 0; i < 500 && Count(Events(), "RecoverIpcQ:To") < 2; ++i) Pause(10);
    EXPECT_GE(Count(Events(), "RecoverIpcQ:To"), 2);
    EXPECT_EQ(CallText(host, [filler] {
                  char buf[700];
                  int q = msgget(kKey0, 0);
                  int n = 0;
                  while (msgrcv(q, buf, sizeof buf - sizeof(long), filler, IPC_NOWAIT) >= 0) ++n;
                  return std::to_string(n);
              }),
              "2");
    EXPECT_TRUE(asker.WaitOutput("reply type=40", 8000)) << asker.Out() << Events();
}

// ---- Sender checks -------------------------------------------------------------------------

TEST_F(HubdTest, SenderChecks)
{
    AddUser("dora", 2101, true);    // in the installation group
    AddUser("emil", 2102, false);   // outside it
    ASSERT_TRUE(StartHubd());
    // Outside the group the queue cannot even be opened.
    IpcReply out = IpcRaw(host, {"-t", "39"}, 2102, 2102);
    EXPECT_EQ(out.exit, 1);
    EXPECT_NE(out.err.find("Permission denied"), std::string::npos) << out.err;

    // A group member announcing as itself is served; as another user, or
    // relayed, it is refused with 11014.
    IpcReply own = Send(host, Announce("FAR", "dora"), 2101);
    EXPECT_EQ(own.type, IPC_CLIENT_ANNOUNCE_ACK) << own.err;
    IpcReply other = Send(host, Announce("FAR", "root"), 2101);
    EXPECT_EQ(other.type, IPC_MANAGER_NAK);
    EXPECT_EQ(other.As<ipc_ack_msg>().MsgInfo, VYS_EUSERID);
    IpcReply relayed = Send(host, Announce("FAR", "dora", -1, 0x10), 2101);
    EXPECT_EQ(relayed.type, IPC_MANAGER_NAK);
    EXPECT_EQ(relayed.As<ipc_ack_msg>().MsgInfo, VYS_EUSERID);
    // Root may relay.
    EXPECT_EQ(Ipc(host, IPC_CLIENT_ANNOUNCE, Announce("FAR", "root", -1, 0x10), {.confirm = true}).type,
              IPC_CLIENT_ANNOUNCE_ACK);
    // A server announce or reject in another user's name is answered with the
    // refusal: its sender waits for an answer without a time-out.
    IpcReply srv = IpcRaw(host, {"-t", "2", "-i", "20=0", "-S", "79=root", "-S", "181=srv"}, 2101, 2101);
    EXPECT_EQ(srv.type, IPC_MANAGER_NAK) << srv.err;
    EXPECT_EQ(srv.As<ipc_ack_msg>().MsgInfo, VYS_EUSERID);
    IpcReply rej = IpcRaw(host, {"-t", "19", "-S", "71=root", "-S", "173=srv", "-S", "224=no"}, 2101, 2101);
    EXPECT_EQ(rej.type, IPC_SERVER_REJECT_RES) << rej.err;
    EXPECT_EQ(rej.As<ipc_serverrej_res_msg>().Reason, VYS_EUSERID);

    // A repeated announce names a session: only the sender's own, allocated one.
    IpcReply mine = Send(host, Announce("FAR", "root"));
    ASSERT_EQ(mine.type, IPC_CLIENT_ANNOUNCE_ACK);
    int sess = mine.As<ipc_client_ack_msg>().MsgInfo;
    for (int bad : {sess, 5000, -7}) {
        IpcReply r = Send(host, Announce("FAR", "dora", bad), 2101);
        EXPECT_EQ(r.type, IPC_MANAGER_NAK) << bad;
        EXPECT_EQ(r.As<ipc_ack_msg>().MsgInfo, VYS_EUSERID) << bad;
    }
    // The owner may repeat it (ReturnKey is taken from a process of root).
    IpcReply again = Send(host, Announce("FAR", "root", sess, 0));
    EXPECT_EQ(again.type, IPC_MANAGER_NAK) << "another process of root is not the owner";
    // A pid that no process has: refused as not the sender (or, where the
    // sender is gone before hubd reads it, as no process at all).
    IpcRaw(host, {"-t", "1", "-N", "-i", "16=999999", "-S", "20=FAR", "-S", "344=root", "-i", "332=-1", "-w", "0",
                  "-H", "3000"});
    EXPECT_TRUE(host.WaitAnyEvent({", 999999, Request type 1 refused: it names pid 999999 but was sent by",
                                   ", 999999, Client Announce refused: no such process"}))
        << Events();

    // Administrative requests: REGISTER LINEID and the trace request only from root.
    IpcReply rl = IpcRaw(host, {"-t", "31", "-S", "20=UNET-9-x"}, 2101, 2101);
    EXPECT_EQ(rl.type, IPC_REGISTER_LINEID_NAK);
    EXPECT_EQ(rl.As<ipc_reg_lineid_ack>().Reason, VYS_EUSERID);
    IpcReply tr = IpcRaw(host, {"-t", "27", "-N", "-i", "24=1", "-w", "300"}, 2101, 2101);
    EXPECT_EQ(tr.exit, 2);
    EXPECT_TRUE(WaitFileHas(host, kEventLog, "Request type 27 refused"));
    EXPECT_EQ(Count(Events(), "Resource Structures:"), 0);
    EXPECT_TRUE(host.Sessions().ok) << Events();
}

} // namespace
