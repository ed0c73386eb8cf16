// The hubd suite's test host: a kit host with a route file, hubd started
// from the staging install, and helpers to talk to it over its real queue
// (the library's request functions in a child inside the host, or ipcraw).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "hostkit.h"

#ifndef VYS_BINARY_DIR
#error "VYS_BINARY_DIR must name the build directory"
#endif

namespace hubt {

using hostkit::Host;
using hostkit::Proc;
using hostkit::RunResult;

inline const char *kHubd = "/usr/VYS/bin/hubd";
inline std::string IpcRaw() { return std::string(VYS_BINARY_DIR) + "/tests/tools/ipcraw"; }
constexpr key_t kKey0 = static_cast<key_t>(0xAAAA0000u);
inline const char *kEventLog = "/usr/adm/VYS/VYS_EVENT_LOG";
inline const char *kSessLog = "/usr/adm/VYS/VYS_SESS_LOG";

// Route file of the test host: this system HUBSYS, a local database, a
// destination, a database on it.
inline const std::string kRoute = "HUBSYS:S:\n"
                                  "LSTN:*:\n\t:tcp:1 1:\n\t:7101/127.0.0.1:\n\t:RSA:\n"
                                  "FAR:D:\n\t:tcp:1 1:\n\t:7102/127.0.0.2:\n\t::\n"
                                  "FARDB:Q:\n\t:FAR,PRODDB:\n"
                                  "DB1:L:\n\t:/db/one:\n\t:/quan:\n\t:-:\n";

inline void Pause(int Ms)
{
    struct timespec ts = {Ms / 1000, (Ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Runs Fn in a child inside the host and returns the text it produced.
inline std::string CallText(const Host &H, const std::function<std::string()> &Fn, int TimeoutMs = 20000)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    int rc = H.Call(
        [&]() {
            close(p[0]);
            std::string s = Fn();
            size_t off = 0;
            while (off < s.size()) {
                ssize_t n = write(p[1], s.data() + off, s.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            return 0;
        },
        TimeoutMs);
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    if (rc != 0) out += "[call failed " + std::to_string(rc) + "]";
    return out;
}

// The queue's identifier for a key inside the host, -1 when there is none.
inline int QueueId(const Host &H, key_t Key = kKey0)
{
    std::string s = CallText(H, [Key] { return std::to_string(msgget(Key, 0)); });
    return atoi(s.c_str());
}

// Waits (bounded) until the queue for Key exists or not.
inline bool WaitQueue(const Host &H, bool Exists, key_t Key = kKey0, int Ms = 10000)
{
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

// Waits (bounded) until a file of the host holds Text.
inline bool WaitFileHas(const Host &H, const std::string &Path, const std::string &Text, int Ms = 10000)
{
    for (int i = 0; i < Ms / 10; ++i) {
        if (H.ReadFile(Path).find(Text) != std::string::npos) return true;
        Pause(10);
    }
    return false;
}

inline int Count(const std::string &Hay, const std::string &Needle)
{
    int n = 0;
    for (size_t p = Hay.find(Needle); p != std::string::npos; p = Hay.find(Needle, p + 1)) ++n;
    return n;
}

// Message-file text Number as hubd prints it, read inside the host.
std::string MessageText(const Host &H, int Number);

// One ipcraw answer.
struct Raw {
    int exit = -1;
    int pid = 0;
    int type = -1;
    int version = 0;
    int size = 0;
    long dest = 0;
    std::vector<unsigned char> bytes;
    std::string err;

    int Int(size_t Off) const
    {
        int v = 0;
        if (Off + 4 <= bytes.size()) memcpy(&v, bytes.data() + Off, 4);
        return v;
    }
    std::string Str(size_t Off, size_t N = 51) const
    {
        std::string s;
        for (size_t i = Off; i < Off + N && i < bytes.size() && bytes[i] != 0; ++i) s += static_cast<char>(bytes[i]);
        return s;
    }
};

// Runs Argv inside the host and hands each line of its standard output to Line.
RunResult RunLines(const Host &H, const std::vector<std::string> &Argv, const hostkit::RunOptions &Ro,
                   const std::function<void(const std::string &)> &Line);

// One message of ipcraw's arguments Args, sent by a process of Uid and Gid.
Raw RawSend(const Host &H, const std::vector<std::string> &Args, uid_t Uid = 0, gid_t Gid = 0);
// Several messages sent in turn by one process (hubd judges a request by
// the process that sent it): the replies of those that wait, in order, each
// with that process's pid (at least one entry, for the pid and the exit).
std::vector<Raw> RawSeq(const Host &H, const std::vector<std::vector<std::string>> &Steps, uid_t Uid = 0,
                        gid_t Gid = 0);

// Sends hubd's trace request from root with the ipcraw fields Fields (e.g.
// {"-i", "24=1"} for the session table) until the event log shows Text past
// its size at the call. hubd takes the request only when it can confirm its
// sender, which a busy moment of the queue prevents: it is sent again
// (bounded). The log from its size at the call, or "" when Text never came.
std::string TraceDump(const Host &H, const std::vector<std::string> &Fields, const std::string &Text);

// A test host with hubd's files in place.
class HubdTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts hubd with Args and -f (last); waits for its queue (Key).
    ::testing::AssertionResult StartHubd(const std::vector<std::string> &Args = {}, key_t Key = kKey0);
    // Signals hubd and waits for its end; its wait status, -1 on time-out.
    int StopHubd(int Signal = SIGTERM);

    std::string Events() const { return host.ReadFile(kEventLog); }
    // Adds a user; InGroup puts it into the installation group too.
    void AddUser(const std::string &Name, uid_t Uid, bool InGroup);

    Host host;
    Proc hubd;
};

} // namespace hubt
