// A client program run against a called host that the test plays: the
// program's sessions reach the test's listener (hubd's queue played by the
// queue fixture), each connection's session connect is answered with the
// accept block, and every message goes to the test's answer function.
#pragma once

#include "loopback.h"
#include "wire_bytes.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vys_fixture {

// What the called host does with one message.
struct PeerAnswer {
    Bytes Msg;            // sent back (nothing when empty)
    bool Drop = false;    // then closes the connection
    int DelayMs = 0;      // waits before answering
};

struct ClientRun {
    int Status = -1;            // exit status, -1 when it did not exit by itself
    std::string Out;            // standard output and error
    std::vector<Bytes> Connects;   // the session connect of each connection
};

// Runs Argv[0] with Argv, its standard input from Input, in Cwd with Env
// ("NAME=value") added, until it ends (bounded by TimeoutMs); Lsn is the
// called host's listener.
inline ClientRun RunClientAgainstPeer(int Lsn, const std::vector<std::string> &Argv, const std::string &Input,
                                      const std::vector<std::string> &Env, const std::string &Cwd,
                                      const std::function<PeerAnswer(const Bytes &)> &Answer, int TimeoutMs = 30000)
{
    ClientRun run;
    {
        std::ofstream in("/tmp/client.in", std::ios::binary | std::ios::trunc);
        in << Input;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/tmp/client.in", O_RDONLY);
        int out = open("/tmp/client.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1 || dup2(out, 2) != 2 ||
            chdir(Cwd.c_str()) != 0)
            _exit(126);
        for (const std::string &e : Env) putenv(strdup(e.c_str()));
        std::vector<char *> argv;
        for (const std::string &a : Argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int conn = -1, st = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            run.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid = -1;
            // What the client sent before it ended still goes to Answer.
            for (Bytes m; conn >= 0;) {
                pollfd q = {conn, POLLIN, 0};
                if (poll(&q, 1, 0) != 1 || !ReadMessage(conn, &m)) break;
                (void)Answer(m);
            }
            break;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > TimeoutMs) break;
        pollfd p[2] = {{Lsn, POLLIN, 0}, {conn, POLLIN, 0}};
        if (poll(p, conn >= 0 ? 2 : 1, 10) <= 0) continue;
        if (p[0].revents & POLLIN) {
            if (conn >= 0) close(conn);
            conn = AcceptOne(Lsn);
            Bytes sc;
            if (conn < 0 || !ReadMessage(conn, &sc)) {
                if (conn >= 0) close(conn);
                conn = -1;
                continue;
            }
            run.Connects.push_back(sc);
            Bytes accept(22, 0);
            accept[7] = 14;
            if (!WriteFull(conn, accept)) {
                close(conn);
                conn = -1;
            }
            continue;
        }
        if (conn < 0 || !(p[1].revents & (POLLIN | POLLHUP))) continue;
        Bytes m;
        if (!ReadMessage(conn, &m)) {
            close(conn);
            conn = -1;
            continue;
        }
        PeerAnswer a = Answer(m);
        if (a.DelayMs > 0) {
            timespec ts = {a.DelayMs / 1000, (a.DelayMs % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
        if ((!a.Msg.empty() && !WriteFull(conn, a.Msg)) || a.Drop) {
            close(conn);
            conn = -1;
        }
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    if (conn >= 0) close(conn);
    std::ifstream f("/tmp/client.out", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    run.Out = s.str();
    return run;
}

// A session message: header, qualifier and data.
inline Bytes PeerMsg(int Function, int Ref, const std::string &Qual = "", const std::string &Data = "")
{
    const std::string m = Header(static_cast<unsigned>(Function), static_cast<unsigned>(Ref),
                                 static_cast<unsigned>(Qual.size()), static_cast<unsigned>(Data.size())) +
                          Qual + Data;
    return Bytes(m.begin(), m.end());
}

} // namespace vys_fixture
