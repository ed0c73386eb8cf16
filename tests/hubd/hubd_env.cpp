/*
 * Starts and stops hubd inside a test host and turns the output of ipcraw into Raw records. SetUp
 * makes the host and its route file, a test then calls StartHubd, and TearDown stops a daemon that
 * still runs and searches its stderr. Requests go through RawSeq, which RawSend and, through it,
 * TraceDump build on.
 */
#include "hubd_env.h"

#include <grp.h>
#include <sstream>

#include "vys_errors.h"

namespace hubt {

std::string MessageText(const Host &H, int Number)
{
    return CallText(H, [Number] {
        char text[VYS_RECORD_LEN];
        if (VysMessage(Number, text) != 0) return std::string("[no message]");
        return std::string(text);
    });
}

RunResult RunLines(const Host &H, const std::vector<std::string> &Argv, const hostkit::RunOptions &Ro,
                   const std::function<void(const std::string &)> &Line)
{
    // The program runs to its end first; Line then gets the collected output line by line,
    // including a last line without a newline.
    RunResult r = H.Run(Argv, Ro);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) Line(line);
    return r;
}

std::vector<Raw> RawSeq(const Host &H, const std::vector<std::vector<std::string>> &Steps, uid_t Uid, gid_t Gid)
{
    std::vector<std::string> argv = {IpcRaw()};
    for (size_t i = 0; i < Steps.size(); ++i) {
        // Steps {a} and {b} become the arguments "a --then b" of one ipcraw process.
        if (i > 0) argv.push_back("--then");
        argv.insert(argv.end(), Steps[i].begin(), Steps[i].end());
    }
    hostkit::RunOptions ro;
    ro.uid = Uid;
    ro.gid = Gid;
    ro.timeoutMs = 20000;
    std::vector<Raw> out;
    int pid = 0;
    RunResult r = RunLines(H, argv, ro, [&out, &pid](const std::string &line) {
        if (sscanf(line.c_str(), "pid=%d", &pid) == 1) return;
        Raw one;
        // Room for 1399 digits and the closing zero, matching the width in the scan. The loop
        // takes digits in pairs, "0a1f" giving 0x0a and 0x1f, and leaves out an odd last digit.
        char hex[2 * 700] = {0};
        if (sscanf(line.c_str(), "reply type=%d version=%d size=%d dest=%ld hex=%1399s", &one.type, &one.version,
                   &one.size, &one.dest, hex) == 5) {
            for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
                unsigned v = 0;
                sscanf(hex + i, "%2x", &v);
                one.bytes.push_back(static_cast<unsigned char>(v));
            }
            out.push_back(one);
        }
    });
    // RawSend calls front(), so the result must not be empty even when no reply came.
    if (out.empty()) out.emplace_back();
    for (Raw &o : out) {
        o.pid = pid;
        o.exit = r.ExitCode();
        o.err = r.err + r.failure;
    }
    return out;
}

Raw RawSend(const Host &H, const std::vector<std::string> &Args, uid_t Uid, gid_t Gid)
{
    return RawSeq(H, {Args}, Uid, Gid).front();
}

std::string TraceDump(const Host &H, const std::vector<std::string> &Fields, const std::string &Text)
{
    // Text already in the log must not count, so the search starts at this offset.
    const size_t before = H.ReadFile(kEventLog).size();
    std::vector<std::string> args = {"-t", "27", "-N", "-i", "16=0"};
    args.insert(args.end(), Fields.begin(), Fields.end());
    args.insert(args.end(), {"-w", "300"});
    // Up to five sends, each followed by 300 polls 10 ms apart, so about 3 seconds a try and 15 in
    // all, plus the sends.
    for (int i = 0; i < 5; ++i) {
        RawSend(H, args);
        for (int j = 0; j < 300; ++j) {
            std::string all = H.ReadFile(kEventLog);
            if (all.size() > before && all.find(Text, before) != std::string::npos) return all.substr(before);
            Pause(10);
        }
    }
    return "";
}

void HubdTest::SetUp()
{
    if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
    host = Host::Start("hubhost");
    ASSERT_TRUE(host.Ok()) << host.Error();
    ASSERT_EQ(host.WriteFile("/etc/ROUTE-FILE", kRoute), 0);
}

void HubdTest::TearDown()
{
    // Covers a skipped or failed SetUp and tests that never started hubd.
    if (!hubd.Valid()) return;
    if (hubd.Running()) StopHubd(SIGTERM);
    // Nothing went wrong inside the daemon (sanitizer builds report here).
    std::string err = hubd.Err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

::testing::AssertionResult HubdTest::StartHubd(const std::vector<std::string> &Args, key_t Key)
{
    // -f last, so that a -y of the test stays the first option.
    std::vector<std::string> argv = {kHubd};
    argv.insert(argv.end(), Args.begin(), Args.end());
    argv.push_back("-f");
    std::string err;
    hubd = host.Spawn(argv, {}, &err);
    if (!hubd.Valid()) return ::testing::AssertionFailure() << "spawn: " << err;
    if (!WaitQueue(host, true, Key)) {
        return ::testing::AssertionFailure() << "no queue; stderr: " << hubd.Err() << " events: " << Events();
    }
    // Served once it has taken its own poll message: a request answered proves it.
    return ::testing::AssertionSuccess();
}

int HubdTest::StopHubd(int Signal)
{
    // No daemon was started, so there is nothing to signal.
    if (!hubd.Valid()) return -1;
    hubd.Kill(Signal);
    return hubd.Wait(10000);
}

void HubdTest::AddUser(const std::string &Name, uid_t Uid, bool InGroup)
{
    ASSERT_EQ(host.AddUser(Name, "secret", Uid), 0);
    if (!InGroup) return;
    std::string group = host.ReadFile("/etc/group");
    std::istringstream in(group);
    std::string line, out;
    bool done = false;
    while (std::getline(in, line)) {
        // Matches only at the start of the line. A last character ":" means no members yet:
        // "vys:x:50:" becomes "vys:x:50:ann", and a second user makes it "vys:x:50:ann,bob".
        if (line.rfind("vys:", 0) == 0) {
            bool empty = !line.empty() && line.back() == ':';
            line += (empty ? "" : ",") + Name;
            done = true;
        }
        out += line + "\n";
    }
    ASSERT_TRUE(done) << "no group vys in the host";
    ASSERT_EQ(host.WriteFile("/etc/group", out), 0);
}

} // namespace hubt
