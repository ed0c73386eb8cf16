// A remote Unix login, scripted, from inside a test host:
//   e2e_login zdx     SYSTEM USER PASSWORD SYNCDIR   the terminal side of ZDX through the library
//   e2e_login conterm SYSTEM USER PASSWORD SYNCDIR   the installed conterm under a pseudo-terminal
//   e2e_login demo    SYSTEM USER PASSWORD           conterm: login, one echo, logout; prints the screen
//   e2e_login output  SYSTEM USER PASSWORD SYNCDIR LINES
//                     through the library: `seq 1 LINES`, reported as "STEP output ms=T writes=M"
//                     (T from the command to the end of its output, M the write-data messages)
//   e2e_login busy    SYSTEM USER PASSWORD SYNCDIR   the installed conterm: a long paste while the
//                     shell runs `sleep`, its lines run as commands afterwards, then "STEP alive"
//   e2e_login user    SYSTEM USER PASSWORD SYNCDIR   the installed conterm as the user running it:
//                     output, a paste (its text left in SYNCDIR/paste.txt), the break key while
//                     the type-ahead ring is full (waits for "ring-full.go"), the shell escape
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

// A command that says when it runs in the foreground, then sleeps: the
// break must find it running, not the shell still starting it.
const char kSleepCommand[] = "sh -c 'echo sleeping-$((6*7)); exec sleep 60'; echo slept\r";
const char kSleeping[] = "sleeping-42";

int Fail(const std::string &Why, const std::string &Screen)
{
    fprintf(stderr, "e2e_login: %s\n--- screen ---\n%s\n--- end ---\n", Why.c_str(), Screen.c_str());
    return 1;
}

// Connects through the library and logs in up to the prompt "e2e$ ": "" or what failed.
std::string ZdxLogin(kit::ZdxTerm &z, VYS_SREF *H, const std::string &System, const std::string &User,
                     const std::string &Password)
{
    std::string sys = System, none;
    int rc = VysTerminalConnect(H, sys.data(), static_cast<int>(sys.size()), none.data(), 0, none.data(), 0,
                                none.data(), 0, 0, 1);
    if (rc != VYS_OK) return "connect rc=" + std::to_string(rc);
    z.Adopt(*H);
    Step("connected");
    if (!z.After("login: ")) return "no login prompt";
    z.Type(User + "\r");
    if (!z.After("Password: ")) return "no password prompt";
    z.Type(Password + "\r");
    // Keys typed ahead are flushed by the login's mode changes: wait for the shell.
    if (!z.After("$ ", 30000)) return "no shell";
    z.Type("PS1='e2e''$ '\r");
    if (!z.After("e2e$ ")) return "no prompt";
    return "";
}

int RunZdx(const std::string &System, const std::string &User, const std::string &Password)
{
    // The terminal side of ZDX on a session of the library's terminal connect.
    kit::ZdxTerm z;
    VYS_SREF h = 0;
    if (std::string why = ZdxLogin(z, &h, System, User, Password); !why.empty()) return Fail(why, z.screen_);
    if (!StepAndWait("logged-in")) return Fail("no go after logged-in", z.screen_);
    z.Type("echo out-$((6*7))\r");
    if (!z.After("out-42")) return Fail("no command output", z.screen_);
    if (!z.After("e2e$ ")) return Fail("no prompt after the command", z.screen_);
    z.Type(kSleepCommand);
    if (!z.After(kSleeping)) return Fail("the sleep did not start", z.screen_);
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

int RunOutput(const std::string &System, const std::string &User, const std::string &Password, const std::string &Lines)
{
    kit::ZdxTerm z;
    VYS_SREF h = 0;
    if (std::string why = ZdxLogin(z, &h, System, User, Password); !why.empty()) return Fail(why, z.screen_);
    long t0 = NowMs();
    size_t w0 = z.Count(ZDX_WRITE_DATA);
    z.Type("seq 1 " + Lines + "; echo seq-$((40+2))\r");
    if (!z.After("\n" + Lines + "\r\nseq-42", 120000)) return Fail("no output of seq", z.screen_);
    printf("STEP output ms=%ld writes=%zu largest=%zu\n", NowMs() - t0, z.Count(ZDX_WRITE_DATA) - w0, z.largestWrite);
    fflush(stdout);
    z.Type("exit\r");
    if (!z.WaitClosed(20000)) return Fail("the session did not end", z.screen_);
    VysDisconnect(h);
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

int RunUser(const std::string &System, const std::string &User, const std::string &Password)
{
    std::string dir = "/tmp/e2e-ct-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0755);
    ct::Term t(dir);
    // The end of the screen: it holds a paste's echo.
    auto fail = [&](const std::string &Why) {
        return Fail(Why, t.Screen.size() > 4000 ? t.Screen.substr(t.Screen.size() - 4000) : t.Screen);
    };
    if (std::string why = ct::InstalledLogin(t, System, User, Password); !why.empty()) return fail(why);
    if (!t.After("$ ", "PS1='ct''$ '\r", 30000)) return fail("no shell");
    if (!t.After("ct$ ", "")) return fail("no prompt");
    Step("logged-in");

    // Output at the link's speed (a generous bound: this is no measurement).
    t.Type("seq 1 12000\r");
    if (!t.After("\r\n12000\r\nct$ ", "", 60000)) return fail("no output of seq");
    Step("output");

    // A paste into `cat >file`, stored whole.
    std::string text = ct::PasteText(100000);
    {
        FILE *f = fopen((SyncDir + "/paste.txt").c_str(), "we");
        if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
            return fail("cannot keep the paste's text");
    }
    t.Type("cat > pasted\r");
    if (!t.After("cat > pasted\r\n", "")) return fail("cat not echoed");
    long t0 = NowMs();
    t.Type(text);
    t.Type("\x04");
    if (!t.After("ct$ ", "", 240000)) return fail("no prompt after the paste");
    printf("STEP pasted ms=%ld\n", NowMs() - t0);
    fflush(stdout);

    // The break key while the ring is full: termhost is stopped meanwhile, so
    // one key goes out, 301 fill the ring and the rest wait in the terminal.
    t.Type("sleep 600; echo slept\r");
    if (!t.After("sleep 600; echo slept", "")) return fail("command not echoed");
    if (!StepAndWait("sleeping")) return fail("no go after sleeping");
    size_t from = t.Screen.size();
    t.Type(std::string(400, 'k'));
    if (!t.WaitWaiting(400 - 1 - 301)) return fail("ring not full: " + std::to_string(t.Waiting()) + " keys wait");
    t.Type("\x03");
    if (!StepAndWait("ring-full")) return fail("no go after ring-full");
    if (!t.After("ct$ ", "", 15000)) return fail("the break brought no prompt");
    if (t.Screen.find("\nslept") != std::string::npos) return fail("the sleep ran to its end");
    if (t.Screen.find('\x07', from) != std::string::npos) return fail("a key was refused with the bell");
    Step("interrupted");

    // The shell escape and a file of conterm's own, without the installation group.
    t.Mark = t.Screen.size();
    t.Type("\x1d");
    if (!t.Command("set xlogging on")) return fail("no command prompt");
    if (!t.Command("!grep '^Gid:' /proc/self/status > shell-gids; touch shell-made")) return fail("no prompt for !");
    if (!t.Command("remote")) return fail("no prompt for remote");
    if (!t.After("Escape key is", "echo back-$((6*7))\r")) return fail("remote mode not entered");
    if (!t.After("back-42", "exit\r")) return fail("no output after remote");
    int st = t.Wait(20000);
    if (st != 5) return fail("exit status " + std::to_string(st));
    if (t.Screen.find(Password) != std::string::npos) return fail("the password was echoed");
    Step("closed");
    return 0;
}

int RunBusy(const std::string &System, const std::string &User, const std::string &Password)
{
    mkdir("/tmp/e2e-ct", 0755);
    ct::Term t("/tmp/e2e-ct");
    auto fail = [&](const std::string &Why) {
        return Fail(Why, t.Screen.size() > 4000 ? t.Screen.substr(t.Screen.size() - 4000) : t.Screen);
    };
    if (std::string why = ct::InstalledLogin(t, System, User, Password); !why.empty()) return fail(why);
    if (!t.After("$ ", "PS1='ct''$ '\r", 30000)) return fail("no shell");
    if (!t.After("ct$ ", "sleep 2\r")) return fail("no prompt");
    if (!t.After("sleep 2\r\n", "")) return fail("sleep not echoed");
    // More than the remote terminal holds, typed while nothing reads it; the
    // shell's answers to its lines come while the rest still waits.
    std::string text;
    for (int i = 0; text.size() < 100000; i++) text += "word" + std::to_string(i) + " some more words to run\n";
    t.Type(text + "echo alive-$((6*7))\r");
    Step("pasted");
    // (The echo of the command holds "alive-$((6*7))", never its answer.)
    if (!t.After("alive-42", "exit\r", 120000)) return fail("the paste hung");
    Step("alive");
    if (t.Wait(20000) != 5) return fail("conterm did not end with 5");
    return 0;
}

int RunConterm(const std::string &System, const std::string &User, const std::string &Password, bool Demo,
               bool Walk = false)
{
    mkdir("/tmp/e2e-ct", 0755);
    ct::Term t("/tmp/e2e-ct");
    auto fail = [&](const std::string &Why) { return Fail(Why, Demo ? Plain(t.Screen) : t.Screen); };
    if (std::string why = ct::InstalledLogin(t, System, User, Password); !why.empty()) return fail(why);
    if (Demo) {
        if (!t.After("$ ", "echo \"hello from $(uname -n), I am $(id -un)\"\r", 30000)) return fail("no shell");
        if (!t.After("I am " + User, "")) return fail("no command output");
        if (!t.After("$ ", "logout\r")) return fail("no prompt after the command");
    } else if (Walk) {
        // The escape key, status and remote, as the README's walk-through has them.
        if (!t.After("$ ", "echo \"on $(uname -n) as $(id -un)\"\r", 30000)) return fail("no shell");
        if (!t.After("on hostb as " + User, "")) return fail("no command output");
        if (!t.After("$ ", "\x1d")) return fail("no prompt after the command");
        if (!t.After("conterm> ", "status\r")) return fail("the escape key brought no conterm prompt");
        if (!t.After("Connected to HOSTB", "")) return fail("status did not show the session");
        if (!t.After("conterm> ", "remote\r")) return fail("no conterm prompt after status");
        if (!t.After("Escape key is", "echo back-$((1+1))\r")) return fail("remote did not go back to the session");
        if (!t.After("back-2", "exit\r")) return fail("no output after remote");
        Step("walked");
    } else {
        if (!t.After("$ ", "PS1='ct''$ '\r", 30000)) return fail("no shell");
        if (!t.After("ct$ ", "")) return fail("no prompt");
        if (!StepAndWait("logged-in")) return fail("no go after logged-in");
        t.Type("echo out-$((6*7))\r");
        if (!t.After("out-42", "")) return fail("no command output");
        if (!t.After("ct$ ", kSleepCommand)) return fail("no prompt after the command");
        if (!t.After(kSleeping, "")) return fail("the sleep did not start");
        if (!StepAndWait("sleeping")) return fail("no go after sleeping");
        t.Type("\x03");   // the break key
        if (!t.After("ct$ ", "", 15000)) return fail("the break brought no prompt");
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
        fprintf(stderr, "usage: e2e_login zdx|conterm|demo|walk|output|user|busy SYSTEM USER PASSWORD [SYNCDIR [LINES]]\n");
        return 2;
    }
    std::string mode = argv[1];
    if (argc > 5) SyncDir = argv[5];
    if (mode == "zdx") return RunZdx(argv[2], argv[3], argv[4]);
    if (mode == "conterm") return RunConterm(argv[2], argv[3], argv[4], false);
    if (mode == "output" && argc > 6) return RunOutput(argv[2], argv[3], argv[4], argv[6]);
    if (mode == "user" && argc > 5) return RunUser(argv[2], argv[3], argv[4]);
    if (mode == "busy") return RunBusy(argv[2], argv[3], argv[4]);
    if (mode == "walk") return RunConterm(argv[2], argv[3], argv[4], false, true);
    Quiet = mode == "demo";
    if (mode == "demo") return RunConterm(argv[2], argv[3], argv[4], true);
    fprintf(stderr, "e2e_login: unknown mode %s\n", mode.c_str());
    return 2;
}
