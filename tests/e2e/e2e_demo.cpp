// The demonstration: two test hosts joined by a link, hubd on each, and a
// remote login from host A to host B with conterm, through A's hubd, B's
// hubd and termhost, as the user "demo" with the password "demo".
// With a terminal on standard input the person at it types the login; the
// logout ends the demo. Otherwise the same login runs scripted and what it
// shows is printed. Exit 0 when every step worked.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "../common/demo.h"
#include "kit.h"

using hostkit::Host;

namespace {

using vys_demo::Fail;

void Show(const char *HostName, const std::string &Text) { vys_demo::Show(HostName, Text, 5); }

// Makes process group Pgrp the terminal's foreground group (no-op without one).
void Foreground(pid_t Pgrp)
{
    if (!isatty(STDIN_FILENO)) return;
    void (*old)(int) = signal(SIGTTOU, SIG_IGN);
    (void)tcsetpgrp(STDIN_FILENO, Pgrp);
    signal(SIGTTOU, old);
}

// Runs Argv in host H on this process's own standard input and output (the
// person's terminal, or the demo's output); its exit status, or -1. On a
// terminal the program gets a process group of its own in the foreground, so
// the keys that raise signals reach it alone, never the hosts' processes.
int OnOwnTerminal(const Host &H, const std::vector<std::string> &Argv, const std::vector<std::string> &Env)
{
    fflush(stdout);
    fflush(stderr);
    pid_t mine = getpgrp();
    int rc = H.Call(
        [&]() -> int {
            setpgid(0, 0);
            Foreground(getpgrp());
            std::vector<char *> argv, envp;
            for (const std::string &a : Argv) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            for (const std::string &e : Env) envp.push_back(const_cast<char *>(e.c_str()));
            envp.push_back(nullptr);
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
            signal(SIGTSTP, SIG_DFL);
            execve(argv[0], argv.data(), envp.data());
            perror("demo: exec");
            return 127;
        },
        24 * 3600 * 1000);
    Foreground(mine);
    return rc;
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (std::string why = vys_demo::KitReady(); !why.empty()) return Fail(why);
    // Route files: A calls HOSTB at its address, B listens there. /bin/login
    // and hubd's password check use the machine's PAM service "login".
    kit::PairOptions o("10.77.0", 7001);
    o.pam = "";
    kit::HostPair pair;
    if (::testing::AssertionResult r = pair.Start(o); !r) return Fail(r.message());
    kit::HubdHost &a = pair.a, &b = pair.b;
    printf("Two test hosts, each with its own /etc, /dev/vys, /usr/adm/VYS, /tmp and network:\n"
           "  hosta 10.77.0.1 <-> hostb 10.77.0.2\n\n");
    printf("Route files:\n");
    Show("hosta", a.ReadFile("/etc/ROUTE-FILE"));
    Show("hostb", b.ReadFile("/etc/ROUTE-FILE"));

    // The demo user on B, with bash as its shell.
    if (b.AddUser("demo", "demo", 2001) != 0 ||
        !b.Run({"sed", "-i", "s#^demo:\\(.*\\):/bin/sh$#demo:\\1:/bin/bash#", "/etc/passwd"}).Ok() ||
        b.WriteFile("/var/log/wtmp", "", 0664) != 0)
        return Fail("demo user");
    printf("\nhostb has the user demo (password demo) in its own /etc.\n");

    if (::testing::AssertionResult r = pair.StartHubds(); !r) return Fail(r.message());
    printf("\nhubd runs on both hosts; hostb's listens on 10.77.0.2 port 7001.\n");

    std::vector<std::string> env = {"PATH=/usr/VYS/bin:/usr/bin:/bin", "HOME=/tmp", "JXROOT=/usr/VYS", "LANG=C"};
    int rc = 0;
    if (isatty(STDIN_FILENO)) {
        if (const char *t = getenv("TERM")) env.push_back(std::string("TERM=") + t);
        printf("\n"
               "Now conterm on hosta opens a remote login on hostb (conterm HOSTB).\n"
               "  user:     demo\n"
               "  password: demo\n"
               "Type commands at the shell on hostb (control-C is the break key);\n"
               "`logout` ends the demo.\n\n");
        // The terminal's keys go to conterm alone while it runs.
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        int st = OnOwnTerminal(a, {"/usr/VYS/bin/conterm", "HOSTB"}, env);
        signal(SIGINT, SIG_DFL);
        printf("\nconterm ended with exit status %d (5: the remote system closed the session).\n", st);
        if (st < 0 || st == 127) rc = Fail("conterm could not be run");
    } else {
        printf("\nStandard input is no terminal: conterm on hosta logs in to hostb, scripted\n"
               "(user demo, password demo, one echo, logout). What conterm showed:\n\n");
        int st = OnOwnTerminal(a, {std::string(VYS_BINARY_DIR) + "/tests/e2e/e2e_login", "demo", "HOSTB", "demo", "demo"},
                               env);
        if (st != 0) rc = Fail("the scripted login failed (status " + std::to_string(st) + ")");
    }

    // termhost closes the login's utmp entry as it ends.
    std::string who;
    for (int i = 0; i < 100 && !(who = b.Run({"who"}).out).empty(); ++i) kit::Pause(50);
    printf("\nwho on hostb now: %s\n", who.empty() ? "nobody" : who.c_str());
    printf("hubd's event log on hostb (/usr/adm/VYS/VYS_EVENT_LOG), one line an event: the writer (HD: hubd),\n"
           "the time, a number (a code, a count or a descriptor) and what happened; here hubd's start and its\n"
           "listening endpoint, then the login's channel, its session entry and the start of termhost:\n");
    Show("hostb", b.Events());
    a.StopHubd();
    b.StopHubd();
    printf("Demo finished; the hosts are stopped and removed.\n");
    return rc;
}
