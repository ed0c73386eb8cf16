// bytemod in a test host, started as hubd starts it on one end of a socket
// pair that stands in for the caller's connection: the name it attaches the
// terminal at, the name's removal and its exit statuses.
#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kit.h"

namespace {

// Inside the host: BYTEMOD on one end of a socket pair with the login string
// Login ("" for too few arguments); Drive gets the other end. The exit
// status, or -1.
int RunBytemod(const std::string &Login, const std::function<void(int)> &Drive)
{
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(s[0]);
        const std::string fd = std::to_string(s[1]);
        if (Login.empty())
            execl("/usr/VYS/bin/BYTEMOD", "BYTEMOD", fd.c_str(), "0", "0", "5", nullptr);
        else
            execl("/usr/VYS/bin/BYTEMOD", "BYTEMOD", fd.c_str(), "0", "0", "5", "0", "0", "", kit::kEventLog,
                  Login.c_str(), nullptr);
        _exit(127);
    }
    close(s[1]);
    Drive(s[0]);
    close(s[0]);
    int st = 0;
    for (int i = 0; i < 1500; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        kit::Pause(20);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// What the caller's end reads until Text shows (bounded).
std::string ReadUntil(int Fd, const std::string &Text)
{
    std::string got;
    char buf[512];
    for (int i = 0; i < 300 && got.find(Text) == std::string::npos; ++i) {
        pollfd p = {Fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(Fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

class Bytemod : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        kit::HubdOptions o;
        o.host.network = false;
        host = kit::HubdHost::Start("bmhost", o);
        ASSERT_TRUE(host.Ok()) << host.Error();
        // No hubd here: the free-resource message of each end finds no queue.
        host.ExpectErrors({"Send free resource msg failed", "RegisterGid:Failed to get HD Qid"});
    }
    kit::HubdHost host;
};

// A name already there is passed over: t0 is taken (left by someone else),
// so the terminal is attached at t1. The login runs on it; the caller's
// hang-up ends it, bytemod exits 0, t1 is gone and t0 left alone.
TEST_F(Bytemod, TakesTheNextFreeNameAndRemovesIt)
{
    ASSERT_TRUE(host.Run({"mkdir", "-p", "/dev/vys/t"}).Ok());
    ASSERT_EQ(host.WriteFile("/dev/vys/t/t0", "someone else's\n"), 0);
    kit::InHost(host, [] {
        std::string link;
        const int st = RunBytemod("UNIX", [&](int Peer) {
            const std::string got = ReadUntil(Peer, "login: ");
            EXPECT_NE(got.find("login: "), std::string::npos) << got;
            char target[64] = "";
            ssize_t n = readlink("/dev/vys/t/t1", target, sizeof target - 1);
            if (n > 0) link.assign(target, static_cast<size_t>(n));
        });
        EXPECT_EQ(st, 0);
        EXPECT_EQ(link.rfind("/dev/pts/", 0), 0u) << link;
    });
    EXPECT_FALSE(host.Exists("/dev/vys/t/t1"));
    EXPECT_EQ(host.ReadFile("/dev/vys/t/t0"), "someone else's\n");
    // The line's utmp entry, under the attached name, is closed.
    const std::string utmp = host.Run({"utmpdump", "/var/run/utmp"}).out;
    EXPECT_EQ(utmp.rfind("[8] [", 0), 0u) << utmp;
    EXPECT_NE(utmp.find("[PTt1] [LOGIN   ] [t1 "), std::string::npos) << utmp;
    EXPECT_EQ(kit::Count(utmp, "\n"), 1) << utmp;
}

// The exit statuses a start can give.
TEST_F(Bytemod, ExitStatuses)
{
    struct row {
        const char *what;
        const char *login;   // "": too few arguments
        bool attachDir;      // /dev/vys/t exists
        int status;
        const char *event;   // a text of the event log, or ""
    };
    const row rows[] = {
        {"too few arguments", "", true, 1, ""},
        {"no directory to attach in", "UNIX", false, 4, "fattach failed fd = "},
    };
    host.ExpectErrors({"fattach failed", "Maketty"});
    for (const row &w : rows) {
        ASSERT_TRUE(host.Run({"sh", "-c", w.attachDir ? "mkdir -p /dev/vys/t" : "rm -rf /dev/vys/t"}).Ok());
        kit::InHost(host, [&] { EXPECT_EQ(RunBytemod(w.login, [](int) {}), w.status) << w.what; });
        if (*w.event != '\0') {
            EXPECT_NE(host.Events().find(w.event), std::string::npos) << w.what << host.Events();
        }
    }
}

} // namespace
