// A remote Unix login, scripted, from inside a test host:
//   e2e_login zdx     SYSTEM USER PASSWORD SYNCDIR   the terminal side of ZDX through the library
//   e2e_login conterm SYSTEM USER PASSWORD SYNCDIR   the installed conterm under a pseudo-terminal
//   e2e_login demo    SYSTEM USER PASSWORD           conterm: login, one echo, logout; prints the screen
//   e2e_login walk    SYSTEM USER PASSWORD           conterm: login, one echo, the escape key, status,
//                                                    remote, one echo, exit (the README's walk-through)
// Steps are reported on standard output as "STEP name" lines. With SYNCDIR
// the run waits after "logged-in" and "sleeping" until SYNCDIR/<step>.go
// exists, so the test can look at the called host meanwhile. Exit 0 when
// every step worked; otherwise the reason and the screen go to standard error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ct_pty.h"
#include "zdx_term.h"
#include "vys_codes.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vys_sock.h"
#include "vys_zdx.h"

namespace {

using ct::NowMs;

std::string SyncDir;
bool Quiet = false;   // the demo prints the screen only

void Step(const std::string &Name)
{
    if (Quiet) return;
    printf("STEP %s\n", Name.c_str());
    fflush(stdout);
}

// Reports the step and, with a sync directory, waits (bounded) for the go.
bool StepAndWait(const std::string &Name)
{
    Step(Name);
    if (SyncDir.empty()) return true;
    std::string go = SyncDir + "/" + Name + ".go";
    struct stat st;
    for (long end = NowMs() + 60000; NowMs() < end;) {
        if (stat(go.c_str(), &st) == 0) return true;
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

int Fail(const std::string &Why, const std::string &Screen)
{
    fprintf(stderr, "e2e_login: %s\n--- screen ---\n%s\n--- end ---\n", Why.c_str(), Screen.c_str());
    return 1;
}

int RunZdx(const std::string &System, const std::string &User, const std::string &Password)
{
    // The terminal side of ZDX on a session of the library's terminal connect.
    kit::ZdxTerm z;
    VYS_SREF h = 0;
    std::string sys = System, none;
    int rc = VysTerminalConnect(&h, sys.data(), static_cast<int>(sys.size()), none.data(), 0, none.data(), 0,
                                none.data(), 0, 0, 1);
    if (rc != VYS_OK) return Fail("connect rc=" + std::to_string(rc), "");
    z.Adopt(h);
    Step("connected");
    if (!z.After("login: ")) return Fail("no login prompt", z.screen_);
    z.Type(User + "\r");
    if (!z.After("Password: ")) return Fail("no password prompt", z.screen_);
    z.Type(Password + "\r");
    // Keys typed ahead are flushed by the login's mode changes: wait for the shell.
    if (!z.After("$ ", 30000)) return Fail("no shell", z.screen_);
    z.Type("PS1='e2e''$ '\r");
    if (!z.After("e2e$ ")) return Fail("no prompt", z.screen_);
    if (!StepAndWait("logged-in")) return Fail("no go after logged-in", z.screen_);
    z.Type("echo out-$((6*7))\r");
    if (!z.After("out-42")) return Fail("no command output", z.screen_);
    if (!z.After("e2e$ ")) return Fail("no prompt after the command", z.screen_);
    z.Type("sleep 60; echo slept\r");
    if (!z.After("sleep 60; echo slept")) return Fail("command not echoed", z.screen_);
    if (!StepAndWait("sleeping")) return Fail("no go after sleeping", z.screen_);
    int aborts = z.aborts;
    long t0 = NowMs();
    z.Break();
    if (!z.After("e2e$ ", 15000)) return Fail("the break brought no prompt", z.screen_);
    if (z.aborts != aborts + 1) return Fail("the break was not answered with an abort", z.screen_);
    if (z.screen_.find("\nslept") != std::string::npos || NowMs() - t0 > 30000)
        return Fail("the sleep ran to its end", z.screen_);
    Step("interrupted");
    z.Type("exit\r");
    if (!z.WaitClosed(20000)) return Fail("the session did not end", z.screen_);
    VysDisconnect(h);
    if (z.screen_.find(Password) != std::string::npos) return Fail("the password was echoed", z.screen_);
    Step("closed");
    return 0;
}

// conterm's output as the terminal shows it: without the control
// sequences, and without the blanks and tabs before a line's end.
std::string Plain(const std::string &S)
{
    std::string out;
    for (size_t i = 0; i < S.size(); i++) {
        unsigned char c = static_cast<unsigned char>(S[i]);
        if (c == 0x1B) {
            if (i + 1 < S.size() && S[i + 1] == '[') {
                i += 2;
                while (i < S.size() && (S[i] < 0x40 || S[i] > 0x7E)) i++;
            } else {
                i++;
            }
            continue;
        }
        if (c == '\r' || (c < 0x20 && c != '\n' && c != '\t')) continue;
        if (c == '\n')
            while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
        out += static_cast<char>(c);
    }
    return out;
}

int RunConterm(const std::string &System, const std::string &User, const std::string &Password, bool Demo,
               bool Walk = false)
{
    mkdir("/tmp/e2e-ct", 0755);
    ct::Term t("/tmp/e2e-ct");
    t.Private = false;   // the host's own /etc, texts and hubd queue
    t.Program = "/usr/VYS/bin/conterm";
    t.Start({System}, -1, {"JXROOT=/usr/VYS"});
    auto after = [&](const std::string &Text, const std::string &Keys, int Ms = 20000) {
        if (!t.WaitFor(Text, Ms, t.Mark)) return false;
        t.Mark = t.Screen.find(Text, t.Mark) + Text.size();
        t.Type(Keys);
        return true;
    };
    auto fail = [&](const std::string &Why) { return Fail(Why, Demo ? Plain(t.Screen) : t.Screen); };
    if (!after("login: ", User + "\r", 30000)) return fail("no login prompt");
    Step("login prompt");
    if (!after("Password: ", Password + "\r")) return fail("no password prompt");
    if (Demo) {
        if (!after("$ ", "echo \"hello from $(uname -n), I am $(id -un)\"\r", 30000)) return fail("no shell");
        if (!after("I am " + User, "")) return fail("no command output");
        if (!after("$ ", "logout\r")) return fail("no prompt after the command");
    } else if (Walk) {
        // The escape key, status and remote, as the README's walk-through has them.
        if (!after("$ ", "echo \"on $(uname -n) as $(id -un)\"\r", 30000)) return fail("no shell");
        if (!after("on hostb as " + User, "")) return fail("no command output");
        if (!after("$ ", "\x1d")) return fail("no prompt after the command");
        if (!after("conterm> ", "status\r")) return fail("the escape key brought no conterm prompt");
        if (!after("Connected to HOSTB", "")) return fail("status did not show the session");
        if (!after("conterm> ", "remote\r")) return fail("no conterm prompt after status");
        if (!after("Escape key is", "echo back-$((1+1))\r")) return fail("remote did not go back to the session");
        if (!after("back-2", "exit\r")) return fail("no output after remote");
        Step("walked");
    } else {
        if (!after("$ ", "PS1='ct''$ '\r", 30000)) return fail("no shell");
        if (!after("ct$ ", "")) return fail("no prompt");
        if (!StepAndWait("logged-in")) return fail("no go after logged-in");
        t.Type("echo out-$((6*7))\r");
        if (!after("out-42", "")) return fail("no command output");
        if (!after("ct$ ", "sleep 60; echo slept\r")) return fail("no prompt after the command");
        if (!after("sleep 60; echo slept", "")) return fail("command not echoed");
        if (!StepAndWait("sleeping")) return fail("no go after sleeping");
        t.Type("\x03");   // the break key
        if (!after("ct$ ", "", 15000)) return fail("the break brought no prompt");
        if (t.Screen.find("\nslept") != std::string::npos) return fail("the sleep ran to its end");
        Step("interrupted");
        t.Type("exit\r");
    }
    int st = t.Wait(20000);
    if (Demo) {
        printf("%s\n", Plain(t.Screen).c_str());
        printf("conterm ended with exit status %d (5: the remote system closed the session)\n", st);
        fflush(stdout);
    }
    if (st != 5) return Fail("exit status " + std::to_string(st), Demo ? "" : t.Screen);
    if (t.Screen.find("Connection closed by the remote system") == std::string::npos)
        return Fail("no end text", Demo ? "" : t.Screen);
    // (The demo's password is its user name: not looked for.)
    if (!Demo && t.Screen.find(Password) != std::string::npos) return fail("the password was echoed");
    Step("closed");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: e2e_login zdx|conterm|demo|walk SYSTEM USER PASSWORD [SYNCDIR]\n");
        return 2;
    }
    std::string mode = argv[1];
    if (argc > 5) SyncDir = argv[5];
    if (mode == "zdx") return RunZdx(argv[2], argv[3], argv[4]);
    if (mode == "conterm") return RunConterm(argv[2], argv[3], argv[4], false);
    if (mode == "walk") return RunConterm(argv[2], argv[3], argv[4], false, true);
    Quiet = mode == "demo";
    if (mode == "demo") return RunConterm(argv[2], argv[3], argv[4], true);
    fprintf(stderr, "e2e_login: unknown mode %s\n", mode.c_str());
    return 2;
}
