// Session set-up through hubd on one test host over loopback, against the
// floor of an inetd-style daemon (accept, fork, exec a server that writes
// 22 bytes). Not a test: run by hand, prints the rates and their ratios.
//   hubdserv_bench [SESSIONS] [-x]
// With -x hubd trusts the caller by its line-id host and the user's .rhosts,
// so the sessions need no password check.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kit.h"
#include "vyc_servs.h"
#include "vys_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sessions per second of N connect / one message each way / disconnect; -1 on a failure.
double Sessions(const hostkit::Host &H, const char *Server, int N, const char *Userid)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    int rc = H.Call([&] {
        close(fds[0]);
        auto t0 = Clock::now();
        for (int i = 0; i < N; ++i) {
            VYS_SREF h = 0;
            if (VycConnect(&h, "SELF", Userid, "", Server) != VYS_OK) return 1;
            unsigned char msg[] = "ping", buf[64];
            int got = 0;
            if (VycSend(h, msg, 4) != VYS_OK || VycRecWait(h, buf, sizeof buf, &got) != VYS_OK) return 2;
            VycDisconnect(h);
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        double rate = N / s;
        if (write(fds[1], &rate, sizeof rate) != sizeof rate) return 3;
        return 0;
    }, 300000);
    close(fds[1]);
    double rate = -1;
    if (rc != 0 || read(fds[0], &rate, sizeof rate) != sizeof rate) rate = -1;
    close(fds[0]);
    if (rc != 0) fprintf(stderr, "session loop failed: %d\n", rc);
    return rate;
}

// The floor: a listener that forks and execs a 22-byte writer per connection.
double Floor(const hostkit::Host &H, int N)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    int rc = H.Call([&] {
        close(fds[0]);
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(7399);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 64) != 0) return 1;
        pid_t daemon = fork();
        if (daemon == 0) {
            signal(SIGCHLD, SIG_IGN);
            for (int i = 0; i < N; ++i) {
                int c = accept4(ls, nullptr, nullptr, 0);
                if (c < 0) continue;
                if (fork() == 0) {
                    dup2(c, 1);
                    execl("/bin/echo", "echo", "twenty-one bytes here", static_cast<char *>(nullptr));
                    _exit(1);
                }
                close(c);
            }
            _exit(0);
        }
        auto t0 = Clock::now();
        for (int i = 0; i < N; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return 2;
            char buf[64];
            int have = 0;
            for (int k = 0; k < 100 && have < 22; ++k) {
                ssize_t n = read(s, buf + have, sizeof buf - static_cast<size_t>(have));
                if (n <= 0) break;
                have += static_cast<int>(n);
            }
            close(s);
            if (have != 22) return 3;
        }
        double rate = N / std::chrono::duration<double>(Clock::now() - t0).count();
        waitpid(daemon, nullptr, 0);
        if (write(fds[1], &rate, sizeof rate) != sizeof rate) return 4;
        return 0;
    }, 300000);
    close(fds[1]);
    double rate = -1;
    if (rc != 0 || read(fds[0], &rate, sizeof rate) != sizeof rate) rate = -1;
    close(fds[0]);
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    int n = 200;
    bool trusted = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-x") == 0)
            trusted = true;
        else
            n = atoi(argv[i]);
    }
    if (std::string why = hostkit::Unusable(); !why.empty()) {
        fprintf(stderr, "no test hosts here: %s\n", why.c_str());
        return 1;
    }
    kit::HubdHost h = kit::HubdHost::Start("benchhost", kit::HubdOptions("HOSTB:S:\n"
                                                                          "LSTN:*:\n\t:tcp:1 1:\n\t:7301/127.0.0.1:\n\t::\n"
                                                                          "SELF:D:\n\t:tcp:1 1:\n\t:7301/127.0.0.1:\n\t::\n",
                                                                          "hubdtest"));
    if (!h.Ok()) {
        fprintf(stderr, "%s\n", h.Error().c_str());
        return 1;
    }
    h.AddUser("tuser", "secret", 2001);
    h.WriteFile("/usr/local/bin/vycsrv", kit::Slurp(kit::Built("tests/fixtures/vyc_server")), 0755);
    const char *userid = "tuser,secret";
    std::vector<std::string> hubdArgs;
    if (trusted) {
        // The sessions' line id (this host's serial, no terminal) names
        // localhost, and tuser's .rhosts trusts root there.
        const uint32_t serial = 7;
        h.WriteFile("/etc/hostid", std::string(reinterpret_cast<const char *>(&serial), sizeof serial));
        h.WriteFile("/etc/LINEIDHOSTS-FILE", "UNIX-7 localhost\n");
        h.WriteFile("/tmp/home/tuser/.rhosts", "localhost root\n", 0600);
        h.Run({"chown", "tuser:tuser", "/tmp/home/tuser/.rhosts"});
        userid = "tuser";
        hubdArgs = {"-x"};
    }
    if (!h.StartHubd(hubdArgs) || !h.WaitTcp("127.0.0.1", 7301)) {
        fprintf(stderr, "hubd does not listen\n");
        return 1;
    }
    std::string gid = h.ReadFile("/etc/group");
    size_t at = gid.find("\nvys:x:");
    std::string vys = at == std::string::npos ? "0" : gid.substr(at + 7, gid.find(':', at + 7) - at - 7);
    hostkit::RunOptions so;
    so.env = {"HOME=/tmp/home/tuser"};
    hostkit::Proc standing = h.Spawn({"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--groups=2001," + vys,
                                      "/usr/local/bin/vycsrv", "standing", std::to_string(n + 1)},
                                     so);
    // The standing server waits in hubd's server queue before the sessions start.
    if (!h.WaitQueued(false, 1)) {
        fprintf(stderr, "the standing server did not announce itself\n");
        return 1;
    }
    double announced = Sessions(h, "standing", n, userid);
    double started = Sessions(h, "vycsrv", n / 4 > 0 ? n / 4 : 1, userid);
    double floor = Floor(h, n);
    printf("user check: %s\n", trusted ? "line-id host and .rhosts (hubd -x)" : "password");
    printf("sessions with an announced server:     %8.1f /s\n", announced);
    printf("sessions with a server started by hubd: %8.1f /s\n", started);
    printf("fork-and-exec floor:                    %8.1f /s\n", floor);
    if (floor > 0) {
        // Without a password check a waiting server must beat spawning one.
        printf("ratio announced / floor: %.2f (target %s)\n", announced / floor, trusted ? "1.0" : "0.5");
        printf("ratio started / floor:   %.2f (target 0.3)\n", started / floor);
    }
    return 0;
}
