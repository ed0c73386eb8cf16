// Raw clients of hubd inside a test host.  See kit_raw.h.
#include "kit_raw.h"

#include <cstdio>
#include <sstream>

#ifndef VYS_BINARY_DIR
#error "VYS_BINARY_DIR must name the build directory"
#endif

namespace kit {

// Runs two helper programs inside a test host and turns their printed lines into structs. RunLines
// is the shared path: it waits for the program to end, then feeds its captured output to a
// callback line by line. IpcRawSeq and ScCall each build an argument list, parse the lines in such
// a callback, and add the exit status and messages afterwards. IpcRaw is a sequence of one step.
hostkit::RunResult RunLines(const hostkit::Host &H, const std::vector<std::string> &Argv,
                            const hostkit::RunOptions &Ro, const std::function<void(const std::string &)> &Line)
{
    hostkit::RunResult r = H.Run(Argv, Ro);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) Line(line);
    return r;
}

std::string IpcRawProgram() { return std::string(VYS_BINARY_DIR) + "/tests/tools/ipcraw"; }
std::string ScRawProgram() { return std::string(VYS_BINARY_DIR) + "/tests/tools/scraw"; }

std::vector<IpcReply> IpcRawSeq(const hostkit::Host &H, const std::vector<std::vector<std::string>> &Steps, uid_t Uid,
                                gid_t Gid)
{
    std::vector<std::string> argv = {IpcRawProgram()};
    // Steps are joined by "--then", so two steps A and B become: ipcraw A --then B, all in one
    // process.
    for (size_t i = 0; i < Steps.size(); ++i) {
        if (i > 0) argv.push_back("--then");
        argv.insert(argv.end(), Steps[i].begin(), Steps[i].end());
    }
    hostkit::RunOptions ro;
    ro.uid = Uid;
    ro.gid = Gid;
    ro.timeoutMs = 20000;
    std::vector<IpcReply> out;
    int pid = 0;
    hostkit::RunResult r = RunLines(H, argv, ro, [&out, &pid](const std::string &line) {
        // A line that is not the pid line leaves pid as it was.
        if (sscanf(line.c_str(), "pid=%d", &pid) == 1) return;
        IpcReply one;
        if (line.rfind("reply ", 0) == 0 && vys_fixture::ParseIpcRecord(line, &one)) out.push_back(one);
    });
    // Callers may use front() even when no reply came; this entry keeps type -1.
    if (out.empty()) out.emplace_back();
    for (IpcReply &o : out) {
        o.pid = pid;
        o.exit = r.ExitCode();
        o.err = r.err + r.failure;
    }
    return out;
}

bool UnconfirmedRefusal(const IpcReply &R)
{
    // Type -1 means no reply, which is not a refusal.
    return R.type == IPC_LISTEN_CTRL_ACK ? R.Int(20) == 11014 : R.type >= 0 && R.Int(16) == 11014;
}

IpcReply IpcRaw(const hostkit::Host &H, const std::vector<std::string> &Args, uid_t Uid, gid_t Gid)
{
    return IpcRawSeq(H, {Args}, Uid, Gid).front();
}

ScAnswer ScCall(const hostkit::Host &H, int Port, const std::vector<std::string> &Steps, int ReadMs,
                const std::string &Addr)
{
    std::vector<std::string> argv = {ScRawProgram(), "-a", Addr, "-p", std::to_string(Port)};
    argv.insert(argv.end(), Steps.begin(), Steps.end());
    argv.push_back("r:" + std::to_string(ReadMs));
    hostkit::RunOptions ro;
    // The limit grows with the read time: ReadMs 5000 allows 25000 ms in all.
    ro.timeoutMs = ReadMs + 20000;
    ScAnswer a;
    hostkit::RunResult r = RunLines(H, argv, ro, [&a](const std::string &line) {
        if (line.rfind("write end=", 0) == 0 && a.writeEnd.empty()) a.writeEnd = line.substr(10);
        if (line.rfind("read hex=", 0) != 0) return;
        size_t sp = line.find(" end=");
        // Without " end=" sp is npos, and substr takes the rest of the line.
        a.hex = line.substr(9, sp - 9);
        a.end = sp == std::string::npos ? "" : line.substr(sp + 5);
    });
    a.exit = r.ExitCode();
    a.out = r.out + r.err;
    return a;
}

} // namespace kit
