// Plays hubd's part for termhost in tests: accepts one TCP connection on
// 127.0.0.1 and starts termhost on it the way hubd does (fixed argument
// vector, the environment table), then reports how termhost ended.
//
//   th_hub TERMHOST RESOURCE USER LOGIN [ARG]
// Standard output: "port N" once listening, "child PID" once started,
// "exit S" (or "signal S") when termhost has ended.
// The environment values come from this program's own QUANROOT, QUANDBPATH,
// QUANPATH, QUANACC, QUANLINEID, HUBDQ and JXROOT (and QUANPSEUDOMETA when set).
#include "../common/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static std::string Env(const char *Name)
{
    const char *v = getenv(Name);
    return v != nullptr ? v : "";
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: th_hub TERMHOST RESOURCE USER LOGIN [ARG]\n");
        return 2;
    }
    int port = 0;
    int ls = vys_fixture::Listener(&port);
    if (ls < 0) {
        perror("th_hub: listen");
        return 2;
    }
    printf("port %d\n", port);
    fflush(stdout);
    int fd;
    while ((fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        perror("th_hub: accept");
        return 2;
    }
    close(ls);
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        // The endpoint is inherited, named on the command line.
        int fl = fcntl(fd, F_GETFD);
        fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC);
        std::string sfd = std::to_string(fd);
        std::vector<std::string> args = {argv[1], sfd, "4096", "0", argv[2], "1", "1", argv[3],
                                         "/usr/adm/VYS/VYS_EVENT_LOG", argv[4], argc > 5 ? argv[5] : "", ""};
        std::vector<std::string> env = {"HUBDQ=" + Env("HUBDQ"),           "QUANROOT=" + Env("QUANROOT"),
                                        "QUANDBPATH=" + Env("QUANDBPATH"), "QUANPATH=" + Env("QUANPATH"),
                                        "QUANACC=" + Env("QUANACC"),       "QUANLINEID=" + Env("QUANLINEID"),
                                        "JXROOT=" + Env("JXROOT")};
        for (const char *k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QUANPSEUDOMETA"})
            if (getenv(k) != nullptr) env.push_back(std::string(k) + "=" + Env(k));
        std::vector<char *> av, ev;
        for (std::string &s : args) av.push_back(s.data());
        av.push_back(nullptr);
        for (std::string &s : env) ev.push_back(s.data());
        ev.push_back(nullptr);
        execve(av[0], av.data(), ev.data());
        perror("th_hub: exec");
        _exit(1);
    }
    close(fd);
    printf("child %d\n", static_cast<int>(pid));
    fflush(stdout);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        printf("exit %d\n", WEXITSTATUS(st));
    else
        printf("signal %d\n", WTERMSIG(st));
    fflush(stdout);
    return 0;
}
