// bgspawn: keeps a background program running. Starts termhost in
// background-process mode for a user and a program, and starts it again
// whenever it ends; SIGUSR2 stops its termhost and itself.
//
//   bgspawn user program [argument ...]
//
// For root only: it checks the real user id first and changes no id; the
// program runs as the user under termhost. It links no part of the library:
// the install root is JXROOT, else the parent of its own program's directory.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum { USER_MAX = 49, TEXT_MAX = 99, FAST_END = 10, PAUSE_MAX = 60 };

volatile sig_atomic_t Stop = 0;
volatile pid_t Child = 0;

void OnUsr2(int) { Stop = 1; }
void OnChld(int) {}

// The install root: JXROOT, else the parent of the directory of this program.
std::string JxRoot()
{
    const char *env = getenv("JXROOT");
    if (env != nullptr && *env != '\0') return env;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string p(exe);
        size_t bin = p.rfind('/');
        if (bin != std::string::npos && bin > 0) {
            size_t root = p.rfind('/', bin - 1);
            if (root != std::string::npos) return root == 0 ? "/" : p.substr(0, root);
        }
    }
    return "/usr/VYS";
}

std::string EventLog()
{
    const char *inst = getenv("JXINSTANCE");
    int n = inst != nullptr ? atoi(inst) : 0;
    char path[64];
    if (n != 0)
        snprintf(path, sizeof path, "/usr/adm/VYS/VYS_EVENT_LOG-%03d", n);
    else
        snprintf(path, sizeof path, "/usr/adm/VYS/VYS_EVENT_LOG");
    return path;
}

long Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

// Sleeps Seconds unless SIGUSR2 comes.
void Sleep(int Seconds)
{
    timespec t = {Seconds, 0};
    while (!Stop && nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void StopAll()
{
    pid_t c = Child;
    if (c > 0 && kill(c, SIGUSR2) != 0) {
        printf("kill system call failed - kill process %d\n", static_cast<int>(c));
        fflush(stdout);
    }
    exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnUsr2;   // no SA_RESTART: the wait returns on it
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
    sa.sa_handler = OnChld;   // wakes the wait below
    sigaction(SIGCHLD, &sa, nullptr);
    // From the fork on, SIGUSR2 and SIGCHLD come only inside the wait for
    // the child, so a stop is never missed between the fork and that wait.
    sigset_t held, open;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR2);
    sigaddset(&held, SIGCHLD);
    sigprocmask(SIG_BLOCK, nullptr, &open);
    sigdelset(&open, SIGUSR2);
    sigdelset(&open, SIGCHLD);
    if (getuid() != 0) {
        fputs("Only Super-User Can Start Background Process\n", stderr);
        return 0;
    }
    setpgid(0, 0);
    const char *self = argc > 0 ? argv[0] : "bgspawn";
    std::string args;
    for (int i = 3; i < argc; ++i) args += (i > 3 ? " " : "") + std::string(argv[i]);
    if (argc < 3 || strlen(argv[1]) > USER_MAX || strlen(argv[2]) > TEXT_MAX || args.size() > TEXT_MAX) {
        fprintf(stderr, "usage error : %s user process\n", self);
        return 0;
    }
    const std::string user = argv[1], program = argv[2];
    if (getpwnam(user.c_str()) == nullptr) {
        fputs("Invalid User Id\n", stderr);
        return 0;
    }
    const std::string termhost = JxRoot() + "/bin/termhost", log = EventLog();
    std::vector<std::string> av = {termhost, "", "", "", "", "", "", user, log, "BP", program};
    if (argc > 3) av.push_back(args);
    std::vector<char *> avp;
    for (std::string &s : av) avp.push_back(s.data());
    avp.push_back(nullptr);

    int pause = 1;
    while (!Stop) {
        long started = Now();
        sigprocmask(SIG_BLOCK, &held, nullptr);
        if (Stop) break;
        pid_t pid = fork();
        if (pid < 0) {
            fputs("Failed to fork BP\n", stderr);
            return 0;
        }
        if (pid == 0) {
            signal(SIGUSR2, SIG_DFL);
            signal(SIGCHLD, SIG_DFL);
            sigprocmask(SIG_UNBLOCK, &held, nullptr);
            execv(avp[0], avp.data());
            _exit(0);
        }
        Child = pid;
        int st;
        for (;;) {
            if (Stop) StopAll();
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (r == 0) sigsuspend(&open);
        }
        Child = 0;
        sigprocmask(SIG_UNBLOCK, &held, nullptr);
        if (Stop) break;
        // A termhost that ends at once is started again after a pause that
        // doubles up to a minute; a longer run starts the count afresh.
        if (Now() - started < FAST_END) {
            Sleep(pause);
            pause = pause * 2 > PAUSE_MAX ? PAUSE_MAX : pause * 2;
        } else {
            pause = 1;
        }
    }
    StopAll();
}
