// hubd hosts, host pairs and switches of the test-kit layer.  See hubd_host.h.
#include "hubd_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "hub_scramble.h"
#include "vys_codes.h"
#include "vys_errors.h"

#ifndef VYS_BINARY_DIR
#error "VYS_BINARY_DIR must name the build directory"
#endif

namespace kit {

// ---- small waits and texts ----------------------------------------------------------------

void Pause(int Ms)
{
    // 1500 ms becomes 1 s and 500000000 ns; tv_nsec has to stay below one second, hence the split.
    struct timespec ts = {Ms / 1000, (Ms % 1000) * 1000000L};
    // nanosleep writes the time still to go back into ts, so a signal does not lengthen the wait:
    // the next round sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int Count(const std::string &Hay, const std::string &Needle)
{
    int n = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" is found
    // twice in "aaa".
    for (size_t p = Hay.find(Needle); p != std::string::npos; p = Hay.find(Needle, p + 1)) ++n;
    return n;
}

std::string CallText(const Host &H, const std::function<std::string()> &Fn, int TimeoutMs)
{
    int p[2];
    // Close-on-exec keeps the pipe out of programs started meanwhile; one that held the write end
    // would keep the read loop below from seeing the end.
    if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    // Nothing reads the pipe until Call has returned, so the text Fn makes has to fit into the
    // pipe's buffer.
    int rc = H.Call(
        [&]() {
            close(p[0]);
            std::string s = Fn();
            size_t off = 0;
            while (off < s.size()) {
                // write may take only part of the text, so off moves on by what was taken and the
                // loop sends the rest.
                ssize_t n = write(p[1], s.data() + off, s.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            return 0;
        },
        TimeoutMs);
    // The parent's own write end must go before the read loop: while it is open, read would wait
    // for more instead of returning 0.
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    // The note goes behind whatever text did arrive, so a caller that compares the whole text, as
    // WaitQueue does with "ok", sees a failed call as a mismatch.
    if (rc != 0) out += "[call failed " + std::to_string(rc) + "]";
    return out;
}

bool WaitFileHas(const Host &H, const std::string &Path, const std::string &Text, int Ms)
{
    // The bound is a number of tries, not a clock: 10000 ms gives 1000 looks with 10 ms between
    // them, and the time the reads take comes on top.
    for (int i = 0; i < Ms / 10; ++i) {
        if (H.ReadFile(Path).find(Text) != std::string::npos) return true;
        Pause(10);
    }
    return false;
}

int QueueId(const Host &H, key_t Key)
{
    // With flags of 0 msgget only looks the key up and creates no queue, so asking does not change
    // what a later WaitQueue finds.
    std::string s = CallText(H, [Key] { return std::to_string(msgget(Key, 0)); });
    return atoi(s.c_str());
}

bool WaitQueue(const Host &H, bool Exists, key_t Key, int Ms)
{
    // The whole polling loop runs in one child rather than one child per look. CallText's own
    // default limit of 20000 ms still applies to it, so a larger Ms has no effect.
    std::string s = CallText(H, [=] {
        for (int i = 0; i < Ms / 5; ++i) {
            bool there = msgget(Key, 0) >= 0;
            if (there == Exists) return std::string("ok");
            Pause(5);
        }
        return std::string("timeout");
    });
    return s == "ok";
}

std::string MessageText(const Host &H, int Number)
{
    return CallText(H, [Number] {
        char text[VYS_RECORD_LEN];
        if (VysMessage(Number, text) != 0) return std::string("[no message]");
        return std::string(text);
    });
}

std::string ErrorText(const Host &H, int Code)
{
    return CallText(H, [Code] {
        // The buffer starts empty, so a code for which VycError writes nothing gives "".
        char text[VYS_RECORD_LEN + 1] = "";
        (void)VycError(Code, text);
        return std::string(text);
    });
}

std::string Slurp(const std::string &Path)
{
    std::ifstream f(Path, std::ios::binary);
    // For a file that did not open, the insertion only sets the stream's fail state and the result
    // is "".
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Built(const std::string &Path) { return std::string(VYS_BINARY_DIR) + "/" + Path; }

std::string Scrambled(const std::string &User, const std::string &Password)
{
    char out[128];
    int n = 0;
    // The seed comes from the user's name, so the result belongs to this pair of user and
    // password. The length is taken from n, not from a terminating zero.
    if (Roquet(ScrSeed(User.c_str(), User.size()), Password.c_str(), &n, out, sizeof out) != 0) return "";
    return std::string(out, static_cast<size_t>(n));
}

// ---- event lines ----------------------------------------------------------------------------

namespace {

// "Www Mmm dd hh:mm:ss yyyy" as ctime writes it.
bool IsCtime(const std::string &S, size_t At)
{
    // The length check comes first, as the separators are then read by fixed offsets. In "Tue Mar
    // 5 10:00:00 2024" the blanks stand at 3, 7, 10 and 19 and the colons at 13 and 16.
    if (S.size() < At + 24) return false;
    const char *t = S.c_str() + At;
    return t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[13] == ':' && t[16] == ':' && t[19] == ' ';
}

// A line that starts an event: "XX>" + time + ", " + code + ", ".
bool ParseLead(const std::string &Line, EventLine *E)
{
    // The mark must be among the first nine characters, so a '>' further into a dump line does not
    // make it a lead. *E is written only once the whole lead has matched.
    size_t gt = Line.find('>');
    if (gt == std::string::npos || gt > 8 || !IsCtime(Line, gt + 1)) return false;
    // For "HD>" gt is 2: the time fills 3 to 26 and the ", " is expected at 27. IsCtime has made
    // sure that the line reaches this far, so the compare starts within it.
    size_t at = gt + 25;
    if (Line.compare(at, 2, ", ") != 0) return false;
    char *end = nullptr;
    long code = strtol(Line.c_str() + at + 2, &end, 10);
    // When strtol read no digit it leaves end at its start; that, or a number without a comma
    // behind it, is no lead.
    if (end == Line.c_str() + at + 2 || strncmp(end, ",", 1) != 0) return false;
    E->service = Line.substr(0, gt);
    E->when = Line.substr(gt + 1, 24);
    E->code = static_cast<int>(code);
    size_t text = static_cast<size_t>(end - Line.c_str()) + 1;
    if (text < Line.size() && Line[text] == ' ') ++text;
    E->text = Line.substr(text);
    E->raw = Line;
    return true;
}

// What the kit knows of one host for the scan at its end. It is kept outside the Host object,
// under the host's directory, so that functions holding only a const Host can add to it.
struct Watch {
    // Plain substrings, looked for in an event's raw text.
    std::vector<std::string> expected;
    std::vector<std::string> logs;
    bool cut = false;                                  // only what the logs held at the mark is read
    std::vector<std::pair<std::string, long>> sizes;   // each log's size at the mark
};

// Every event log of the host: the usual names and those given with -e.
std::vector<std::string> LogsArgv(const Watch &W, const char *Body)
{
    // A pattern that matches no file stays in the list as it is written, so each Body tests with
    // -f first. The extra logs arrive as "$@"; the "sh" behind the script only fills $0. The
    // closing true keeps a failed last test from becoming the exit status.
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string("for f in /usr/adm/VYS/*VYS_EVENT_LOG* \"$@\"; do ") +
                                                          Body + "; done; true",
                                     "sh"};
    argv.insert(argv.end(), W.logs.begin(), W.logs.end());
    return argv;
}

// Guards the map and the entries in it. Registry() does not take it, so its callers hold it
// themselves.
std::mutex RegistryLock;

std::map<std::string, Watch> &Registry()
{
    static std::map<std::string, Watch> r;
    return r;
}

// Hands out a copy, so that the slow runs inside the host happen without the lock. A host not yet
// known gets an empty Watch and no entry is made for it.
Watch WatchOf(const Host &H)
{
    std::lock_guard<std::mutex> g(RegistryLock);
    auto it = Registry().find(H.Dir());
    return it == Registry().end() ? Watch{} : it->second;
}

} // namespace

// Process ids and counts stand in the same place of the line; only a code above the base and up to
// the last one, that one included, makes an error.
bool EventLine::Error() const { return code > VYS_ECODEBASE && code <= VYS_ECODELAST; }

std::vector<EventLine> ParseEvents(const std::string &Log)
{
    std::vector<EventLine> out;
    std::istringstream in(Log);
    std::string line;
    while (std::getline(in, line)) {
        EventLine e;
        if (ParseLead(line, &e)) {
            // Lines before the first lead have no event to belong to and are dropped. Later ones
            // without a lead join the last event, in raw too, so an expected pattern may match in
            // a continuation line.
            out.push_back(e);
        } else if (!out.empty()) {
            out.back().text += "\n" + line;
            out.back().raw += "\n" + line;
        }
    }
    return out;
}

void ExpectErrors(const Host &H, std::initializer_list<std::string> Patterns)
{
    std::lock_guard<std::mutex> g(RegistryLock);
    Watch &w = Registry()[H.Dir()];
    w.expected.insert(w.expected.end(), Patterns.begin(), Patterns.end());
}

void WatchEventLog(const Host &H, const std::string &Path)
{
    std::lock_guard<std::mutex> g(RegistryLock);
    Registry()[H.Dir()].logs.push_back(Path);
}

void MarkEventLogs(const Host &H)
{
    Watch w = WatchOf(H);
    // HostPair and HubLan mark their hosts before HubdHost::Finish does so again; this return
    // keeps the earlier sizes, taken before any hubd was stopped.
    if (w.cut || !H.Ok()) return;   // the first mark holds
    // Gives one line per log that exists, such as "5120 /usr/adm/VYS/VYS_EVENT_LOG". The reading
    // loop below splits at blanks, so a log's path must not hold any.
    RunResult r = H.Run(LogsArgv(w, "[ -f \"$f\" ] && echo \"$(stat -c %s \"$f\") $f\""));
    std::lock_guard<std::mutex> g(RegistryLock);
    // w is only a copy, so the entry itself is fetched again under the lock.
    Watch &reg = Registry()[H.Dir()];
    reg.cut = true;
    reg.sizes.clear();
    std::istringstream in(r.out);
    long size = 0;
    std::string path;
    while (in >> size >> path) reg.sizes.emplace_back(path, size);
}

std::vector<std::string> UnexpectedErrors(const Host &H)
{
    std::vector<std::string> out;
    if (!H.Ok()) return out;
    Watch w = WatchOf(H);
    // The echo puts a line feed behind each log, so that an unfinished last line does not run into
    // the first line of the next log.
    std::vector<std::string> argv = LogsArgv(w, "[ -f \"$f\" ] && cat \"$f\" && echo");
    if (w.cut) {
        // The arguments are pairs of size and path: "5120 LOG" prints the first 5120 bytes of LOG
        // and shift 2 goes to the next pair. Logs that came into being after the mark are not in
        // sizes and so are not read; with no pairs the output is empty.
        argv = {"/bin/sh", "-c", "while [ $# -gt 1 ]; do head -c \"$1\" \"$2\"; echo; shift 2; done", "sh"};
        for (const auto &[path, size] : w.sizes) {
            argv.push_back(std::to_string(size));
            argv.push_back(path);
        }
    }
    RunResult r = H.Run(argv);
    for (const EventLine &e : ParseEvents(r.out)) {
        if (!e.Error()) continue;
        bool known = false;
        // One pattern covers every line that holds it, however often it comes; a pattern that
        // matches nothing is not reported.
        for (const std::string &p : w.expected)
            if (e.raw.find(p) != std::string::npos) known = true;
        if (!known) out.push_back(e.raw);
    }
    return out;
}

void CheckEventLogs(const Host &H)
{
    // The scan needs the host's entry, so it comes before the erase. The erase then lets a later
    // host with the same directory start without old patterns, logs or mark.
    std::vector<std::string> errors = UnexpectedErrors(H);
    {
        std::lock_guard<std::mutex> g(RegistryLock);
        Registry().erase(H.Dir());
    }
    if (errors.empty()) return;
    std::string all;
    for (std::string e : errors) {
        // Indents the continuation lines of an event below its first line. e is a copy, and the
        // search resumes behind the line feed just handled, so it meets each one once.
        for (size_t nl = e.find('\n'); nl != std::string::npos; nl = e.find('\n', nl + 1)) e.insert(nl + 1, "    ");
        all += "  " + e + "\n";
    }
    ADD_FAILURE() << "host " << H.Name() << ": error lines in its event log that the test did not expect "
                  << "(kit::ExpectErrors names those a test causes):\n"
                  << all;
}

void CheckSanitizerReports(const Host &H)
{
    // Every background process of the host wrote its standard error here.
    std::string dir = H.Dir() + "/log";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    // The names are collected first and the files read after closedir; the count only bounds the
    // loop.
    for (int i = 0; i < 100000; ++i) {
        dirent *e = readdir(d);
        if (e == nullptr) break;
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".err") == 0) names.push_back(n);
    }
    closedir(d);
    for (const std::string &n : names) {
        std::string err = Slurp(dir + "/" + n);
        if (err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos)
            ADD_FAILURE() << "host " << H.Name() << ": a sanitizer report on the standard error of " << n << ":\n"
                          << err.substr(0, 20000);
    }
}

// ---- the hubd host ---------------------------------------------------------------------------

namespace {

const char kPamLines[] = "auth required pam_unix.so\naccount required pam_unix.so\n";

template <size_t N> void Put(char (&Field)[N], const std::string &Text) { VysIpcPut(Field, Text.c_str()); }

// The part of Log after From that begins with Start and ends with a line
// that holds End; "" while it is not all there.
std::string Section(const std::string &Log, size_t From, const std::string &Start, const std::string &End)
{
    // With From at 0 the whole new log is searched, as the old offset means nothing in it.
    if (From > Log.size()) From = 0;   // the log was rotated meanwhile
    size_t at = Log.find(Start, From);
    if (at == std::string::npos) return "";
    size_t end = Log.find(End, at);
    if (end == std::string::npos) return "";
    // The line that holds End must have its line feed already; a dump caught while its last line
    // is being written counts as not there yet, and the caller looks again.
    size_t nl = Log.find('\n', end);
    return nl == std::string::npos ? "" : Log.substr(at, nl + 1 - at);
}

std::vector<std::string> Lines(const std::string &Text)
{
    std::vector<std::string> out;
    std::istringstream in(Text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// "rsrc Next Pid Died Sessid Gid TC-Pid Refs ZDXflg lineid".
bool ParseSessionRow(const std::string &Line, SessionRow *R)
{
    char died[8] = "";
    unsigned flags = 0;
    int used = 0;
    // %n is not counted in sscanf's result, so nine means all columns up to the flags were read.
    // "3 -1 412 False 7 0 0 1 0x10 T1" gives Index 3, Pid 412, flags 16 and a lineid of "T1".
    // Titles and other dump lines fail here and are no rows.
    if (sscanf(Line.c_str(), "%d %d %d %7s %d %d %d %d 0x%x%n", &R->Index, &R->Next, &R->Pid, died, &R->SessId,
               &R->GroupId, &R->TermPid, &R->RefCount, &flags, &used) != 9)
        return false;
    R->PendingDeath = strcmp(died, "True") == 0 ? 1 : 0;
    R->ZdxFlags = static_cast<VYS_FLAGS>(flags);
    std::string lineid = Line.substr(static_cast<size_t>(used));
    // Only the one separating blank goes; further blanks belong to the lineid.
    if (!lineid.empty() && lineid[0] == ' ') lineid.erase(0, 1);
    Put(R->Lineid, lineid);
    return true;
}

// "t/o,left pid Server,\tuserid,\taccount,\tclientid,\tlineid,\tdbase,".
bool ParseQueueRow(const std::string &Line, QueueRow *R)
{
    int timeout = 0, left = 0, pid = 0, used = 0;
    if (sscanf(Line.c_str(), "%d,%d %d %n", &timeout, &left, &pid, &used) != 3) return false;
    std::vector<std::string> f;
    std::string rest = Line.substr(static_cast<size_t>(used));
    for (size_t at = 0; f.size() < 6;) {
        // The first five fields end with comma and tab, the sixth with a comma alone, so a bare
        // comma inside one of the first five stays part of it. "30,12 412
        // S1,\tU1,\tA1,\tC1,\tT1,\tDB1," gives Timeout 30, Left 12, ReturnKey 412 and the six
        // names.
        size_t comma = rest.find(f.size() < 5 ? ",\t" : ",", at);
        if (comma == std::string::npos) return false;
        f.push_back(rest.substr(at, comma - at));
        at = comma + (f.size() < 6 ? 2 : 1);
    }
    R->Timeout = timeout;
    R->Left = left;
    R->ReturnKey = pid;
    Put(R->ServerName, f[0]);
    Put(R->Userid, f[1]);
    Put(R->Account, f[2]);
    Put(R->ClientId, f[3]);
    Put(R->Lineid, f[4]);
    Put(R->DBaseName, f[5]);
    return true;
}

// Asks hubd for a dump (a trace request of level 0 naming the tables) and
// waits (bounded) for it to be whole in the event log. The request names no
// sender: hubd checks that it comes from root while its sender runs, so the
// sender stays until the dump is there; a request that hubd could not check
// in time is sent again.
std::string AskDump(const HubdHost &H, const ipc_hd_trace_msg &M, const std::string &Start, const std::string &End)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Taken before the request goes out, so that an older dump in the log is not mistaken for
        // the answer.
        size_t before = H.Events().size();
        Proc sender = H.Spawn(IpcCommand(IPC_HD_TRACE, M, {.ownPid = false, .waitMs = 20000}));
        if (!sender.Valid()) return "";
        // 500 looks 10 ms apart make at least 5 s per attempt, well within the 20000 ms the sender
        // stays. Five attempts without an answer end in "".
        for (int i = 0; i < 500; ++i) {
            std::string log = H.Events();
            std::string s = Section(log, before, Start, End);
            if (!s.empty()) return s;
            // Refused (only a line written since the request counts).
            if (log.size() > before && log.find("Request type 27 refused", before) != std::string::npos) break;
            Pause(10);
        }
    }
    return "";
}

// The dump and its rows, each line that Parse takes.
template <class Row>
Dump<Row> ReadDump(const HubdHost &H, const ipc_hd_trace_msg &M, const std::string &Start, const std::string &End,
                   bool (*Parse)(const std::string &, Row *))
{
    Dump<Row> d;
    d.text = AskDump(H, M, Start, End);
    if (d.text.empty()) {
        d.text = "[no dump of " + Start + "]";
        return d;
    }
    for (const std::string &line : Lines(d.text)) {
        // Each line gets a fresh Row, as a parser may have filled some members before it gives up.
        Row r{};
        if (Parse(line, &r)) d.rows.push_back(r);
    }
    // Set even when no row was found: ok with no rows is an empty table, while a dump that did not
    // come leaves ok false.
    d.ok = true;
    return d;
}

} // namespace

HubdHost HubdHost::Start(const std::string &Name, const HubdOptions &O)
{
    HubdHost h;
    // Host::Start returns a plain Host, which is moved into the base part of h; the members of
    // HubdHost keep their defaults until opts_ is set.
    static_cast<Host &>(h) = Host::Start(Name, O.host);
    h.opts_ = O;
    if (!h.Ok()) return h;
    if (!O.route.empty() && h.WriteFile("/etc/ROUTE-FILE", O.route) != 0) h.Fail("route file of " + Name);
    else if (!O.pam.empty() && h.WriteFile("/etc/pam.d/" + O.pam, kPamLines) != 0) h.Fail("PAM service of " + Name);
    return h;
}

// Runs before the destructor of Host, so the host's files and processes can still be reached.
HubdHost::~HubdHost() { Finish(); }

::testing::AssertionResult HubdHost::StartHubd(const std::vector<std::string> &Args, key_t Key)
{
    const std::vector<std::string> &args = Args.empty() ? opts_.hubdArgs : Args;
    std::vector<std::string> argv = {kHubd};
    argv.insert(argv.end(), args.begin(), args.end());
    // -f last, so that a -y of the test stays the first option.
    argv.push_back("-f");
    // The path behind each -e is registered for the scan at the end; a -e in last place has no
    // path and is passed over.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-e") WatchEventLog(*this, args[i + 1]);
    hostkit::RunOptions ro;
    if (!opts_.pam.empty()) ro.env = {"JX_PAM_SERVICE=" + opts_.pam};
    std::string err;
    hubd = Spawn(argv, ro, &err);
    // A hubd started anew has not been looked at, so Finish must not skip it because of an earlier
    // one.
    checked_ = false;
    if (!hubd.Valid()) return ::testing::AssertionFailure() << "hubd on " << Name() << ": " << err;
    // The queue is the sign that hubd is up, so Key has to be the one that this hubd uses with its
    // arguments.
    if (!WaitQueue(*this, true, Key))
        return ::testing::AssertionFailure() << "hubd on " << Name() << ": no queue; stderr: " << hubd.Err()
                                             << " events: " << Events();
    return ::testing::AssertionSuccess();
}

int HubdHost::StopHubd(int Signal)
{
    // Also -1 when no hubd was started.
    if (!hubd.Valid()) return -1;
    hubd.Kill(Signal);
    return hubd.Wait(10000);
}

void HubdHost::Finish()
{
    if (!hubd.Valid() || checked_) return;
    // Set before the work, so a second call, such as the destructor's after a fixture's TearDown,
    // does nothing.
    checked_ = true;
    // A hubd that ended by itself during the test gets no mark here, so its logs are scanned
    // whole.
    if (hubd.Running()) {
        // What the programs it started log as it goes is the end's, not the test's.
        MarkEventLogs(*this);
        StopHubd(SIGTERM);
    }
    // Nothing went wrong inside the daemon (sanitizer builds report here).
    std::string err = hubd.Err();
    // err was read after the stop, so it also holds what hubd wrote while it was ending.
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << "hubd on " << Name() << ":\n" << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << "hubd on " << Name() << ":\n" << err;
}

bool HubdHost::WaitTcp(const std::string &Addr, int Port, int Ms) const
{
    // The pattern stays until the host's end scan, so lines of this kind that the test causes
    // later are accepted too.
    ExpectErrors({", 11100, PollChannel:VysRcvSessionMsg"});
    return Host::WaitTcp(Addr, Port, Ms);
}

bool HubdHost::WaitAnyEvent(std::initializer_list<std::string> Texts, int Ms) const
{
    // The extra round gives one look even when Ms is 0.
    for (int i = 0; i < Ms / 10 + 1; ++i) {
        std::string log = Events();
        for (const std::string &t : Texts)
            if (log.find(t) != std::string::npos) return true;
        Pause(10);
    }
    return false;
}

SessionTable HubdHost::Sessions() const
{
    ipc_hd_trace_msg m{};
    m.Resource = 1;
    return ReadDump(*this, m, "Resource Structures:", "resource entries", ParseSessionRow);
}

bool HubdHost::SessionsFreed(int Ms) const
{
    // Each look makes hubd write another dump into its event log, hence the longer pause. A dump
    // that did not come is not Empty, so it does not pass for a table without sessions.
    for (int i = 0; i < Ms / 100 + 1; ++i) {
        if (Sessions().Empty()) return true;
        Pause(100);
    }
    return false;
}

QueueDump HubdHost::Queue(bool ClientQueue) const
{
    ipc_hd_trace_msg m{};
    (ClientQueue ? m.Client : m.Server) = 1;
    const std::string title = ClientQueue ? "client" : "server";
    // The dump starts at an event line with code 0 whose text is just the title, such as ", 0,
    // client", and ends with the line that holds "clients waiting".
    return ReadDump(*this, m, ", 0, " + title + "\n", title + "s waiting", ParseQueueRow);
}

bool HubdHost::WaitQueued(bool ClientQueue, size_t Count, int Ms) const
{
    for (int i = 0; i < Ms / 50 + 1; ++i) {
        QueueDump q = Queue(ClientQueue);
        // Without the test of ok, a missing dump would satisfy a Count of 0.
        if (q.ok && q.rows.size() == Count) return true;
        Pause(20);
    }
    return false;
}

int HubdHost::AddUser(const std::string &Name, const std::string &Password, uid_t Uid, bool InGroup) const
{
    if (Host::AddUser(Name, Password, Uid) != 0) return -1;
    // A failed join gives -1, but the user made above stays.
    return !InGroup || JoinGroup("vys", Name) ? 0 : -1;
}

bool HubdHost::JoinGroup(const std::string &Group, const std::string &User) const
{
    std::istringstream in(ReadFile("/etc/group"));
    std::string out, line;
    bool found = false;
    while (std::getline(in, line)) {
        // The colon is part of the comparison, so "vys" does not match a line of "vys2:".
        if (line.compare(0, Group.size() + 1, Group + ":") == 0) {
            // The first member follows the colon directly, later ones a comma: "vys:x:100:"
            // becomes "vys:x:100:u1", then "vys:x:100:u1,u2".
            line += (line.back() == ':' ? "" : ",") + User;
            found = true;
        }
        out += line + "\n";
    }
    // A group that is not in the file gives false and leaves the file unwritten.
    return found && WriteFile("/etc/group", out) == 0;
}

// ---- two hosts, and a switch -----------------------------------------------------------------

::testing::AssertionResult HostPair::Start(const PairOptions &O)
{
    opts_ = O;
    const std::string at = std::to_string(O.port) + "/" + AddrB();
    HubdOptions ha(O.routeA.empty() ? "HOSTA:S:\nHOSTB:D:\n\t:tcp:1 1:\n\t:" + at + ":\n\t::\n" : O.routeA, O.pam);
    HubdOptions hb(O.routeB.empty() ? "HOSTB:S:\nLSTN:*:\n\t:tcp:1 1:\n\t:" + at + ":\n\t::\n" : O.routeB, O.pam);
    ha.hubdArgs = hb.hubdArgs = O.hubdArgs;
    a = HubdHost::Start("hosta", ha);
    if (!a.Ok()) return ::testing::AssertionFailure() << "host A: " << a.Error();
    b = HubdHost::Start("hostb", hb);
    if (!b.Ok()) return ::testing::AssertionFailure() << "host B: " << b.Error();
    std::string err;
    if (!hostkit::Net::Link(a, b, AddrA() + "/24", AddrB() + "/24", &err))
        return ::testing::AssertionFailure() << "link: " << err;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HostPair::StartHubds()
{
    for (HubdHost *h : {&a, &b}) {
        ::testing::AssertionResult r = h->StartHubd();
        if (!r) return r;
    }
    // A second loop, so that both hubds are up before the wait for either one's listening entries
    // begins.
    for (HubdHost *h : {&a, &b}) {
        // A host with a listening entry listens before a test calls it.
        if (h->Route().find(":*:") != std::string::npos && !h->WaitListening())
            return ::testing::AssertionFailure() << h->Name() << " does not listen: " << h->Events();
    }
    return ::testing::AssertionSuccess();
}

HostPair::~HostPair() { Finish(); }

void HostPair::Finish()
{
    // Both marked before either hubd stops: one's end is no error of the other's.
    MarkEventLogs(a);
    MarkEventLogs(b);
    a.Finish();
    b.Finish();
}

HubLan::~HubLan()
{
    // Two loops on purpose: all logs are marked before the first hubd stops, so what the others
    // log about its end is not scanned.
    for (HubdHost &h : hosts) MarkEventLogs(h);
    for (HubdHost &h : hosts) h.Finish();
}

std::string HostPair::Logs() const { return "\nB events:\n" + b.Events() + "\nA events:\n" + a.Events(); }

::testing::AssertionResult HubLan::Start(const std::vector<std::string> &Names, const std::string &Net,
                                         const std::string &Pam)
{
    // Addr builds on net_, so it is set before the hosts join; the first host gets .1.
    net_ = Net;
    lan = hostkit::Lan::Start();
    if (!lan.Ok()) return ::testing::AssertionFailure() << "switch: " << lan.Error();
    hosts.clear();
    // Room for all hosts up front, so that adding one does not move those already started and
    // joined.
    hosts.reserve(Names.size());
    for (size_t i = 0; i < Names.size(); ++i) {
        hosts.push_back(HubdHost::Start(Names[i], HubdOptions("", Pam)));
        if (!hosts.back().Ok()) return ::testing::AssertionFailure() << Names[i] << ": " << hosts.back().Error();
        std::string err;
        if (!lan.Join(hosts.back(), Addr(i) + "/24", &err))
            return ::testing::AssertionFailure() << Names[i] << " on the switch: " << err;
    }
    return ::testing::AssertionSuccess();
}

// ---- a fixture ---------------------------------------------------------------------------------

void HubdTest::SetUp()
{
    // GTEST_SKIP returns from SetUp, so no host is started, and the test body does not run.
    if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
    // The move fills the existing host object, so the fixture's hubd reference, bound to host.hubd
    // at construction, stays good.
    host = HubdHost::Start("hubhost", {kRoute});
    ASSERT_TRUE(host.Ok()) << host.Error();
}

} // namespace kit
