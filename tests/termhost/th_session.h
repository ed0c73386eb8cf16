// termhost in a test host: the called machine with its own /etc, a test
// user, its own utmp and wtmp, hubd's queue played by hubq_fixture and
// hubd's start of termhost by th_hub. The test is the remote terminal: it
// connects over loopback TCP and speaks the terminal side of ZDX.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "kit.h"
#include "kit_termhost.h"
#include "../common/hubq_client.h"
#include "../common/queue_host.h"
#include "vys_codes.h"
#include "vys_ipc.h"

namespace th_test {

using hostkit::Host;
using hostkit::Proc;
using kit::ZdxTerm;

using Clock = std::chrono::steady_clock;

inline const std::string kBin = VYS_BINARY_DIR;
const char kUser[] = "thuser";
const char kPassword[] = "Tr0ub4dor&3";
const int kResource = 37;

inline long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

inline std::vector<utmp> Entries(const std::string &raw)
{
    std::vector<utmp> out;
    for (size_t off = 0; off + sizeof(utmp) <= raw.size(); off += sizeof(utmp)) {
        utmp u;
        memcpy(&u, raw.data() + off, sizeof u);
        out.push_back(u);
    }
    return out;
}
inline std::string Fixed(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

// One called machine with hubd's queue, ready for sessions.
class TermhostE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        hostkit::HostOptions o;
        o.network = false;   // the machine's loopback: the test is the remote terminal
        host_ = Host::Start("called", o);
        ASSERT_TRUE(host_.Ok()) << host_.Error();
        ASSERT_EQ(host_.AddUser(kUser, kPassword, 2101), 0);
        ASSERT_EQ(host_.AppendFile("/etc/group", std::string("thextra:x:2200:") + kUser + "\n"), 0);
        ASSERT_EQ(host_.WriteFile("/var/log/wtmp", "", 0664), 0);
        ASSERT_TRUE(host_.Exists("/var/run/utmp")) << "the installation step makes utmp";
        // The database login, where the user can reach it.
        bool ok = false;
        std::string db = host_.ReadFile(kBin + "/tests/fixtures/dblogin_fixture", &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(host_.WriteFile("/usr/local/bin/dblogin", db, 0755), 0);
        std::string tc = host_.ReadFile(kBin + "/tests/fixtures/termctl_fixture", &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(host_.WriteFile("/usr/local/bin/termctl", tc, 0755), 0);

        ASSERT_EQ(vys_fixture::StartQueueFixture(host_, kBin, &queue_, &key_), "");
    }

    // Starts th_hub with the login string and user; connects the terminal.
    void StartSession(const std::string &user, const std::string &login, const std::vector<std::string> &env = {},
                      const std::string &arg = "")
    {
        std::vector<std::string> e = {"HUBDQ=" + std::to_string(key_)};
        e.insert(e.end(), env.begin(), env.end());
        ASSERT_TRUE(th_.Start(host_, kResource, user, login, arg, e));
        ASSERT_EQ(term_.Connect(th_.Port(), login.back() != '*'), "");
        ASSERT_TRUE(th_.WaitStarted()) << th_.proc.Err();
    }

    // Waits until termhost has ended; its exit status, or -1.
    int TermhostExit(int ms = 15000) { return th_.Exit(ms); }

    std::vector<HubqRecord> QueueRecords(int type)
    {
        std::vector<HubqRecord> all = HubqParseRecords(host_.ReadFile("/tmp/hubq.rec")), out;
        for (const HubqRecord &r : all)
            if (r.type == type) out.push_back(r);
        return out;
    }
    // FREE RESOURCE reaches the queue (bounded wait: the record file is written
    // as messages come).
    bool FreedSession()
    {
        auto t0 = Clock::now();
        while (MsSince(t0) < 5000) {
            for (const HubqRecord &r : QueueRecords(IPC_FREE_RESOURCE))
                if (r.As<ipc_free_msg>().MsgResourceNumber == kResource) return true;
            usleep(20000);
        }
        return false;
    }
    std::string Who() { return host_.Run({"who"}).out; }
    std::string EventLog() { return host_.ReadFile("/usr/adm/VYS/VYS_EVENT_LOG"); }

    void LoginToShell()
    {
        ASSERT_TRUE(term_.WaitScreen("login: ")) << term_.screen_;
        term_.Mark();
        term_.Type(std::string(kUser) + "\r");
        ASSERT_TRUE(term_.WaitScreen("Password: ")) << term_.screen_;
        term_.Mark();
        term_.Type(std::string(kPassword) + "\r");
        // Keys typed ahead are flushed by the login's mode changes: wait for the shell.
        ASSERT_TRUE(term_.WaitScreen("$ ", 20000)) << term_.screen_;
        term_.Mark();
        term_.Type("PS1='th''$ '\r");
        ASSERT_TRUE(term_.WaitScreen("th$ ", 20000)) << term_.screen_;
    }

    Host host_;
    Proc queue_;
    kit::ThHub th_;
    ZdxTerm term_;
    int key_ = 0;
};

} // namespace th_test
