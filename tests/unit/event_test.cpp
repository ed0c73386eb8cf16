// Event lines, the stub writer, the event and session logs with rotation,
// the audit file and the hex dump.
#include "stderr_capture.h"
#include "texts_sandbox.h"

#include "vys_codes.h"
#include "vys_event.h"
#include "vys_fopen.h"
#include "vys_timer.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

using texts_sandbox::ReadFile;
using texts_sandbox::Record;
using texts_sandbox::Sandboxed;
using texts_sandbox::WriteFile;

namespace {

// The hook is a plain function pointer with no context argument, so the lines are gathered in a
// global. A test that counts lines must clear it first.
std::vector<std::string> Events;
void CollectEvent(const char *Line) { Events.emplace_back(Line); }

// Number of this process's descriptors open on Path.
int OpenCount(const char *Path)
{
    int n = 0;
    // Only descriptors 0 to 255 are looked at; one with a higher number would not be counted.
    for (int fd = 0; fd < 256; ++fd) {
        // readlink writes no terminator. The zeroed buffer, one byte longer than the size passed
        // below, supplies it.
        char link[256] = {};
        std::string p = "/proc/self/fd/" + std::to_string(fd);
        // A closed descriptor makes readlink fail and is skipped. The link gives the file's
        // present name, so a descriptor still held on a renamed log does not count for the old
        // Path.
        if (readlink(p.c_str(), link, sizeof link - 1) > 0 && strcmp(link, Path) == 0) ++n;
    }
    return n;
}

// This matches the 24 characters of a ctime stamp before its newline. The first place of the day
// may be a blank, because ctime pads days below 10.
const char *TimeRe = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

// The log text with every ctime stamp replaced by "T".
std::string NoTime(const std::string &Text) { return std::regex_replace(Text, std::regex(TimeRe), "T"); }

TEST(EventLine, ExactFormat)
{
    Events.clear();
    VysEventHook(CollectEvent);
    // The time is taken before and after the calls, because the second may change between them;
    // the stamp has to equal one of the two.
    time_t before = time(nullptr);
    VysLogEvent("HD", 11013, "VysGetConnectInfo");
    VysLogEvent(nullptr, -7, "no name");
    VysLogEvent("UP:TliConnect", 0, "");
    VysEventHook(nullptr);
    ASSERT_EQ(Events.size(), 3u);
    // regex_match must fit the whole line, so anything extra before the name or after the newline
    // fails.
    EXPECT_TRUE(std::regex_match(Events[0], std::regex(std::string("HD>") + TimeRe + ", 11013, VysGetConnectInfo\n")))
        << Events[0];
    // The stamp is ctime's, without its newline.
    char stamp[32];
    // ctime_r writes 26 bytes: 24 of stamp, a newline at index 24 and the terminator. Overwriting
    // index 24 leaves the bare stamp.
    ctime_r(&before, stamp);
    stamp[24] = '\0';
    // The stamp starts at 3, behind "HD>".
    std::string stamp2 = Events[0].substr(3, 24);
    time_t after = time(nullptr);
    char stamp3[32];
    ctime_r(&after, stamp3);
    stamp3[24] = '\0';
    EXPECT_TRUE(stamp2 == stamp || stamp2 == stamp3) << stamp2;
    // A null name is logged as an empty one, and the '>' stays.
    EXPECT_EQ(NoTime(Events[1]), ">T, -7, no name\n");
    EXPECT_EQ(NoTime(Events[2]), "UP:TliConnect>T, 0, \n");
}

TEST(EventLine, LongTextIsCutAndStillEndsTheLine)
{
    Events.clear();
    VysEventHook(CollectEvent);
    VysLogEvent("TH", 1, std::string(1000, 'a').c_str());
    VysEventHook(nullptr);
    ASSERT_EQ(Events.size(), 1u);
    // The limit counts the newline: "TH>" is 3, the stamp 24 and ", 1, " 5, which leaves room for
    // 366 of the 1000 letters, and 32 + 366 + 1 = 399.
    EXPECT_EQ(Events[0].size(), 399u);
    EXPECT_EQ(Events[0].back(), '\n');
}

TEST(Stub, EventAndTimerLinesGoToStandardError)
{
    Sandboxed([] {
        Events.clear();
        StderrCapture cap;
        VysLogEvent("HD", 0, "to stderr");
        timer_request req{};
        // With no hooks set, queueing writes a line and dequeueing writes none, as the expected
        // output below shows.
        VysTQueue(&req);
        EXPECT_EQ(VysTDeQueue(&req), 0);
        std::string err = cap.Take();
        // The event line brings its own newline and the stub adds another, hence the blank line
        // after it.
        EXPECT_EQ(NoTime(err), "Event, HD>T, 0, to stderr\n\nEvent, VysTQueue\n");
        EXPECT_NE(access(VYS_EVENT_LOG, F_OK), 0);
    });
}

TEST(Stub, HooksReplaceAndRestore)
{
    Sandboxed([] {
        Events.clear();
        // The counter is static because the lambda has to convert to a plain function pointer and
        // so can't capture.
        static int queued;
        vys_hub_hooks mine = {.TQueue = [](timer_request *) { ++queued; }, .TDeQueue = nullptr,
                              .HdLogEvent = CollectEvent};
        VysSetHubHooks(&mine);
        timer_request req{};
        VysTQueue(&req);
        VysLogEvent("HD", 3, "hooked");
        EXPECT_EQ(queued, 1);
        ASSERT_EQ(Events.size(), 1u);
        VysEnableHubLog();   // replaces only the writer
        VysTQueue(&req);
        EXPECT_EQ(queued, 2);
        // Null brings the stub back for the timer calls too: the next VysTQueue prints its line
        // again instead of counting.
        VysSetHubHooks(nullptr);
        StderrCapture cap;
        VysTQueue(&req);
        EXPECT_EQ(cap.Take(), "Event, VysTQueue\n");
    });
}

TEST(EventLog, CreateLogEventAddsTheErrorText)
{
    Sandboxed([] {
        Events.clear();
        std::string err;
        // Records are found by position, so 11013 needs the twelve before it.
        for (int c = 11001; c <= 11013; ++c) err += Record(std::to_string(c) + ";text of " + std::to_string(c) + ";");
        ASSERT_TRUE(WriteFile(VYS_ERR_FILE, err));
        // VysCreateLogEvent takes no name; the one before the '>' comes from ServName.
        ServName = "HD";
        VysEventHook(CollectEvent);
        VysCreateLogEvent(11013, "VysServer");
        VysCreateLogEvent(11100, "VysServer");   // beyond the file: its failure text
        ASSERT_EQ(Events.size(), 2u);
        EXPECT_EQ(NoTime(Events[0]), "HD>T, 11013, VysServer, text of 11013\n");
        EXPECT_EQ(NoTime(Events[1]), "HD>T, 11100, VysServer, Failed to read message from file\n");
    });
}

// The printf-style call: the program's own name, the text as printf makes it,
// a cut line that still ends, and errno left for the caller's next line.
TEST(EventLine, FormattedUnderTheProgramsName)
{
    Events.clear();
    VysEventHook(CollectEvent);
    // This test changes ServName outside a sandbox, so the old value is kept and put back for the
    // tests after it.
    const char *saved = ServName;
    ServName = "TH";
    errno = EPIPE;
    VysEventF(42, "%s errno = %d reference = %d", "gone", 9, 3);
    // errno has to be checked right here, before a later call can change it.
    EXPECT_EQ(errno, EPIPE);
    VysEventF(0, "plain");
    VysEventF(1, "%s", std::string(1000, 'b').c_str());
    // A null program name gives an empty one, as a null name does in VysLogEvent.
    ServName = nullptr;
    VysEventF(-1, "nameless %c", 'x');
    ServName = saved;
    VysEventHook(nullptr);
    ASSERT_EQ(Events.size(), 4u);
    EXPECT_EQ(NoTime(Events[0]), "TH>T, 42, gone errno = 9 reference = 3\n");
    EXPECT_EQ(NoTime(Events[1]), "TH>T, 0, plain\n");
    EXPECT_EQ(Events[2].size(), 399u);
    EXPECT_EQ(Events[2].back(), '\n');
    EXPECT_EQ(NoTime(Events[3]), ">T, -1, nameless x\n");
}

TEST(EventLog, CreateLogEventWithoutTextLogsTheErrorTextAlone)
{
    Sandboxed([] {
        Events.clear();
        ASSERT_TRUE(WriteFile(VYS_ERR_FILE, Record("11001;text of 11001;")));
        ServName = "TH";
        VysEventHook(CollectEvent);
        // The call reads the error file on its way, and errno must still be the caller's
        // afterwards.
        errno = EINTR;
        VysCreateLogEvent(11001, nullptr);
        EXPECT_EQ(errno, EINTR);
        VysEventHook(nullptr);
        ASSERT_EQ(Events.size(), 1u);
        // Without a caller's text its separator goes too: one ", " stands between the code and the
        // error text.
        EXPECT_EQ(NoTime(Events[0]), "TH>T, 11001, text of 11001\n");
    });
}

TEST(EventLog, LogNamesByInstance)
{
    // The instance becomes a suffix of three digits with leading zeros, so 2 gives -002.
    VysSetLogNames(2);
    EXPECT_STREQ(VysEventLogFile, "/usr/adm/VYS/VYS_EVENT_LOG-002");
    EXPECT_STREQ(VysSessionLogFile, "/usr/adm/VYS/VYS_SESS_LOG-002");
    // Instance 0 has no suffix. The names are globals, so this call also puts the plain ones back
    // for later tests.
    VysSetLogNames(0);
    EXPECT_STREQ(VysEventLogFile, "/usr/adm/VYS/VYS_EVENT_LOG");
    EXPECT_STREQ(VysSessionLogFile, "/usr/adm/VYS/VYS_SESS_LOG");
}

TEST(EventLog, LogNamesFromJxInstance)
{
    Sandboxed([] {
        setenv("JXINSTANCE", "3", 1);
        // Without an argument the instance is taken from JXINSTANCE, so the variable must be set
        // before the call.
        VysSetLogNames();
        EXPECT_STREQ(VysEventLogFile, "/usr/adm/VYS/VYS_EVENT_LOG-003");
        EXPECT_STREQ(VysSessionLogFile, "/usr/adm/VYS/VYS_SESS_LOG-003");
    });
}

TEST(EventLog, HubdRotatesAFullLog)
{
    Sandboxed([] {
        Events.clear();
        // The directory must be absent first, or the call below would not show that it creates
        // one.
        ASSERT_NE(access(VYS_ADM_DIR, F_OK), 0);
        ASSERT_EQ(VysMakeLogDir(), 0);
        struct stat st;
        ASSERT_EQ(stat(VYS_ADM_DIR, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // A directory that exists already counts as success, so the call may be repeated.
        EXPECT_EQ(VysMakeLogDir(), 0);

        // With no umask in the way, the mode 0644 checked at the end must come from the code that
        // creates the log.
        umask(0);
        ThisIsHubd = 1;
        VysEnableHubLog();
        const std::string full(1048576, 'x');
        // The file stands exactly at 1048576 bytes, and that is already enough for a rotation.
        ASSERT_TRUE(WriteFile(VYS_EVENT_LOG, full));
        ASSERT_TRUE(WriteFile("/usr/adm/VYS/old.EVENT_LOG", "older\n"));
        ASSERT_NE(VysGetEventFp(), nullptr);   // hubd keeps the log open
        VysLogEvent("HD", 0, "after the limit");
        // The new log is open exactly once: the stream moved on to the new file and was not opened
        // a second time.
        EXPECT_EQ(OpenCount(VYS_EVENT_LOG), 1);
        // Only one old log is kept: the full one has replaced the "older" text.
        EXPECT_EQ(ReadFile("/usr/adm/VYS/old.EVENT_LOG"), full);
        // The line that met the full log is the first of the new one, so the rotation comes before
        // the write.
        EXPECT_EQ(NoTime(ReadFile(VYS_EVENT_LOG)), "HD>T, 0, after the limit\n");
        ASSERT_EQ(stat(VYS_EVENT_LOG, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);

    });
}

TEST(EventLog, InstanceLogRotatesToOldNameWithSuffix)
{
    Sandboxed([] {
        Events.clear();
        ASSERT_EQ(VysMakeLogDir(), 0);
        ThisIsHubd = 1;
        VysEnableHubLog();
        VysSetLogNames(2);
        VysEventLogSize = 100;
        // A line is never split over two files: this one takes the log from empty past 100 bytes
        // and stays whole, and the next line starts a new file.
        VysLogEvent("HD", 0, std::string(120, 'y').c_str());   // opens and passes the limit
        VysLogEvent("HD", 0, "next");
        // The sum is "HD>", the stamp, ", 0, ", the letters and the newline, 153 bytes. The
        // instance suffix goes behind the old name as well.
        EXPECT_EQ(ReadFile("/usr/adm/VYS/old.EVENT_LOG-002").size(), 3u + 24 + 5 + 120 + 1);
        EXPECT_EQ(NoTime(ReadFile("/usr/adm/VYS/VYS_EVENT_LOG-002")), "HD>T, 0, next\n");
    });
}

TEST(EventLog, OtherProcessesAppendBeyondTheLimit)
{
    Sandboxed([] {
        Events.clear();
        ASSERT_EQ(VysMakeLogDir(), 0);
        // Only the process with ThisIsHubd set rotates. Here the log is already full, and the
        // lines must still go behind the old content.
        ThisIsHubd = 0;
        VysEnableHubLog();
        const std::string full(1048576, 'x');
        ASSERT_TRUE(WriteFile(VYS_EVENT_LOG, full));
        VysLogEvent("TH", 0, "first");
        VysLogEvent("TH", 0, "second");
        EXPECT_NE(access("/usr/adm/VYS/old.EVENT_LOG", F_OK), 0);
        std::string log = ReadFile(VYS_EVENT_LOG);
        // This must be an ASSERT, because substr below throws when the log is shorter than full.
        ASSERT_EQ(log.compare(0, full.size(), full), 0);
        EXPECT_EQ(NoTime(log.substr(full.size())), "TH>T, 0, first\nTH>T, 0, second\n");
        EXPECT_EQ(OpenCount(VYS_EVENT_LOG), 0);   // each line opened and closed it
    });
}

TEST(EventLog, NonRootWritesToStandardError)
{
    Sandboxed([] {
        Events.clear();
        ASSERT_EQ(VysMakeLogDir(), 0);
        // The directory is opened to all users, so a missing log further down can't be blamed on
        // its permissions.
        ASSERT_EQ(chmod(VYS_ADM_DIR, 0777), 0);
        VysEnableHubLog();
        // Root can't be regained after this, so everything that needs it comes before.
        ASSERT_EQ(setuid(65534), 0);
        StderrCapture cap;
        VysLogEvent("RW", 5, "not root");
        EXPECT_EQ(NoTime(cap.Take()), "Event, RW>T, 5, not root\n\n");
        EXPECT_NE(access(VYS_EVENT_LOG, F_OK), 0);
    });
}

TEST(SessionLog, LinesAndConnectEntries)
{
    Sandboxed([] {
        Events.clear();
        ASSERT_EQ(VysMakeLogDir(), 0);
        ASSERT_TRUE(WriteFile(VYS_MESSAGE_FILE, Record("1;one;") + Record("2;session ended;")));
        ThisIsHubd = 1;
        // Session -1 leaves out the SessId column. The text's own newline is kept and the log adds
        // one, which gives the blank line.
        VysLogSession("Started\n", -1);
        VysLogSession("text", 7);
        // The id is padded to six places with no separator behind it, so a number of six digits
        // touches the stamp.
        VysLogSessionMsgNum(2, 123456);
        // A message number without a record is still logged, with a fallback text that names it.
        VysLogSessionMsgNum(999, 8);
        // User, account and server are logged only up to their first comma, so "fred,secret"
        // appears as fred and the password stays out of the log.
        vys_connect_log in = {.System = "SYSA", .Userid = "fred,secret", .Account = "acct,pw", .Server = "srv,x",
                              .ClientId = "client", .Lineid = "UNIX-0", .Class = 2, .Flags = 4, .Timeout = 5};
        VysLogInSessConnect(&in, 9);
        vys_connect_log out = in;
        // The flags choose the heading of a logout entry: 0x14, printed as 20, gives RC, and 0x04
        // gives OC. The login entry above has the same 4 and is headed IC.
        out.Flags = 0x14;
        VysLogOutSessConnect(&out, 10);
        out.Flags = 0x04;
        out.Userid = "";
        VysLogOutSessConnect(&out, 11);
        VysLogNetLogonSess("L1", 12);
        VysLogInChar("L2", 13);
        VysLogInTel("L3", 14);
        std::string log = ReadFile(VYS_SESS_LOG);
        // The passwords are searched for separately, so a leak is reported as such even when the
        // layout changes too.
        EXPECT_EQ(log.find("secret"), std::string::npos);
        EXPECT_EQ(log.find(",pw"), std::string::npos);
        EXPECT_EQ(NoTime(log),
                  "T, Started\n\n"
                  "SessId:7     T, text\n"
                  "SessId:123456T, session ended\n\n"
                  "SessId:8     T, Session Terminated for unknown reason 999\n\n"
                  "SessId:9     T, IC\n"
                  "             System:SYSA, Userid:fred, Account:acct, Server:srv,\n"
                  "             Client Id:client, Lineid:UNIX-0\n"
                  "             Class:2, Flags:4, Timeout:5\n\n"
                  "SessId:10    T, RC\n"
                  "             System:SYSA, Userid:fred, Account:acct, Server:srv,\n"
                  "             Client Id:client, Lineid:UNIX-0\n"
                  "             Class:2, Flags:20, Timeout:5\n\n"
                  "SessId:11    T, OC\n"
                  "             System:SYSA, Userid:, Account:acct, Server:srv,\n"
                  "             Client Id:client, Lineid:UNIX-0\n"
                  "             Class:2, Flags:4, Timeout:5\n\n"
                  "SessId:12    T, Net-Logon\n             Lineid:L1\n\n"
                  "SessId:13    T, IC character circuit\n             Lineid:L2\n\n"
                  "SessId:14    T, IC telnet_lbs\n             Lineid:L3\n\n");
    });
}

TEST(SessionLog, ClientAnnounceAndKvlMessages)
{
    Sandboxed([] {
        ASSERT_EQ(VysMakeLogDir(), 0);
        ThisIsHubd = 1;
        ipc_client_msg m{};
        strcpy(m.System, "SYSB");
        strcpy(m.Userid, "anne,pass1");
        strcpy(m.Account, "acc,pass2");
        strcpy(m.ServerName, "filehost");
        strcpy(m.ClientId, "cid");
        strcpy(m.Lineid, "UNIX-3");
        m.Class = 2;
        m.Flags = 0x14;
        m.Timeout = 0;
        // This overload takes the message struct with its fixed arrays and must cut at the commas
        // and lay out the entry just as the other one does.
        VysLogOutSessConnect(&m, 5);
        EXPECT_EQ(NoTime(ReadFile(VYS_SESS_LOG)),
                  "SessId:5     T, RC\n"
                  "             System:SYSB, Userid:anne, Account:acc, Server:filehost,\n"
                  "             Client Id:cid, Lineid:UNIX-3\n"
                  "             Class:2, Flags:20, Timeout:0\n\n");

        // The whole file is compared below, so lines from before must not be there.
        unlink(VYS_KVL_AUDIT);
        ipc_kvl_msg k{};
        k.MsgDest = 777;
        k.KVLService = 1;
        memset(k.Source, 'S', sizeof k.Source);   // a full field without terminator
        strcpy(k.Destination, "D");
        strcpy(k.ErrorString, "ok");
        VysKvlAudit(&k);
        // The Source field is printed up to its size, 50 characters, and doesn't run on into the
        // next member.
        EXPECT_EQ(NoTime(ReadFile(VYS_KVL_AUDIT)), "T-PQNT_FTF-777-" + std::string(50, 'S') + "-D-ok\n");
    });
}

TEST(SessionLog, UnopenableLogLogsMessage45)
{
    Sandboxed([] {
        Events.clear();
        std::string msgs;
        // All 45 records are needed, because message 45 is found by its position.
        for (int n = 1; n <= 45; ++n) msgs += Record(std::to_string(n) + ";message " + std::to_string(n) + ";");
        ASSERT_TRUE(WriteFile(VYS_MESSAGE_FILE, msgs));
        // The directory in this path doesn't exist, so the log can't be opened or created.
        snprintf(VysSessionLogFile, sizeof VysSessionLogFile, "/usr/adm/VYS/missing/SESS");
        VysSetLogOpenRetry(2, 0);
        ServName = "HD";
        VysEventHook(CollectEvent);
        VysLogSession("lost", 3);
        // However often the open is tried, one lost line makes one event, and that event carries
        // the message and not the lost text.
        ASSERT_EQ(Events.size(), 1u);
        EXPECT_EQ(NoTime(Events[0]), "HD>T, 0, message 45\n");
    });
}

TEST(Audit, LinesAndRotation)
{
    Sandboxed([] {
        Events.clear();
        unlink(VYS_KVL_AUDIT);
        ThisIsHubd = 1;
        VysSessionLogSize = 50;   // the first line (54 bytes) passes it
        // The line is 24 bytes of stamp and 30 of "-KVL_RSA-4321-SRC-DST-granted" with its
        // newline. The audit file shares its limit with the session log, so the next call moves it
        // to old.AUDIT.
        VysKvlAudit(4, 4321, "SRC", "DST", "granted");
        VysKvlAudit(6, 4322, "SRC", "DST", "");
        EXPECT_EQ(NoTime(ReadFile("/etc/old.AUDIT")), "T-KVL_RSA-4321-SRC-DST-granted\n");
        // An empty last field keeps its dash, so the number of fields stays the same.
        EXPECT_EQ(NoTime(ReadFile(VYS_KVL_AUDIT)), "T-KVL_RPRINT-4322-SRC-DST-\n");
    });
}

TEST(Audit, UnopenableAuditFileLogsAnEvent)
{
    Sandboxed([] {
        Events.clear();
        // A read-only file system over /etc stops even root from creating the audit file, and the
        // open fails with EROFS.
        ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", MS_RDONLY, nullptr), 0);
        VysSetLogOpenRetry(1, 0);
        ServName = "HD";
        VysEventHook(CollectEvent);
        VysKvlAudit(0, 1, "a", "b", "c");
        ASSERT_EQ(Events.size(), 1u);
        // The event's code is the errno of the failed open.
        EXPECT_EQ(NoTime(Events[0]), "HD>T, " + std::to_string(EROFS) + ", Failed to open KVL-AUDIT\n");
    });
}

TEST(LogBuffer, SixteenBytesALine)
{
    Sandboxed([] {
        Events.clear();
        ASSERT_EQ(VysMakeLogDir(), 0);
        ThisIsHubd = 1;
        unsigned char buf[20];
        // The first four bytes are unprintable and must show as dots. From index 4 on they are
        // letters: 'A' + 4 is 0x45, E.
        for (int i = 0; i < 20; ++i) buf[i] = static_cast<unsigned char>(i < 4 ? i : 'A' + i);
        LogBuffer(buf, 20);
        // Zero and negative lengths write nothing, not even an empty line.
        LogBuffer(buf, 0);
        LogBuffer(buf, -1);
        // The dump may still sit in the buffer of the stream that hubd keeps open, so it is
        // flushed before the file is read by name.
        fflush(VysGetEventFp());
        // The text column starts at 55: two groups of 23 characters with gaps of 5 and 4. A short
        // line is padded to the same column, 11 characters of hex and 44 blanks.
        EXPECT_EQ(ReadFile(VYS_EVENT_LOG),
                  "00 01 02 03 45 46 47 48     49 4a 4b 4c 4d 4e 4f 50    ....EFGHIJKLMNOP\n"
                  "51 52 53 54" + std::string(44, ' ') + "QRST\n");
    });
}

} // namespace
