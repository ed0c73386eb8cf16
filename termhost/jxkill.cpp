// jxkill: sends a signal to processes of the system that belong to other
// users (the terminal servers and the logins under them).
//
//   jxkill [-signal] pid [pid ...]      a group is written jxkill -- -42
//
// Installed set-user-id root, it serves only root and the members of the
// installation group. Root may signal any process; the others only the
// system's own processes: one whose program is in JXROOT/bin, one in a login
// of termhost, bytehost or bytemod, or a process group whose leader is one
// of these. It links no part of the library.
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#ifndef VYS_INSTALL_GROUP
#error "VYS_INSTALL_GROUP must name the installation group"
#endif

namespace {

struct sig_name {
    const char *Name;
    int Number;
};
const sig_name Signals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},     {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT}, {"IOT", SIGIOT},   {"BUS", SIGBUS},   {"FPE", SIGFPE},     {"KILL", SIGKILL},
    {"USR1", SIGUSR1}, {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},
    {"TERM", SIGTERM}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},
    {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU}, {"URG", SIGURG},   {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
    {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO}, {"POLL", SIGPOLL},
    {"PWR", SIGPWR},   {"SYS", SIGSYS},
};

// Decimal text of Lo..Hi, nothing else.
bool Number(const char *Text, long Lo, long Hi, long *Out)
{
    const char *p = Text;
    if (*p == '-') ++p;
    if (*p == '\0') return false;
    for (const char *q = p; *q; ++q)
        if (!isdigit(static_cast<unsigned char>(*q))) return false;
    errno = 0;
    long v = strtol(Text, nullptr, 10);
    if (errno != 0 || v < Lo || v > Hi) return false;
    *Out = v;
    return true;
}

// "9", "KILL" or "SIGKILL" in any case: the signal, or -1.
int SignalOf(const char *Text)
{
    long n;
    if (Number(Text, 0, NSIG - 1, &n)) return static_cast<int>(n);
    const char *t = strncasecmp(Text, "SIG", 3) == 0 ? Text + 3 : Text;
    for (const sig_name &s : Signals)
        if (strcasecmp(t, s.Name) == 0) return s.Number;
    return -1;
}

std::string ReadLink(const std::string &Path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(Path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

// The parent and session of a process, from /proc/<pid>/stat.
bool Stat(long Pid, long *Parent, long *Session)
{
    FILE *f = fopen(("/proc/" + std::to_string(Pid) + "/stat").c_str(), "re");
    if (f == nullptr) return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *close = strrchr(buf, ')');
    char state;
    long pgrp;
    return close != nullptr && sscanf(close + 1, " %c %ld %ld %ld", &state, Parent, &pgrp, Session) == 4;
}

class Rules {
public:
    Rules()
    {
        // The install root from this program's own place, never the environment.
        std::string exe = ReadLink("/proc/self/exe");
        size_t slash = exe.rfind('/');
        bin_ = slash != std::string::npos ? exe.substr(0, slash + 1) : "/usr/VYS/bin/";
    }
    // A process of the system: its program in JXROOT/bin, or a process of a
    // login whose session leader was started by a terminal server.
    bool System(long Pid) const
    {
        std::string exe = ReadLink("/proc/" + std::to_string(Pid) + "/exe");
        if (!exe.empty() && exe.compare(0, bin_.size(), bin_) == 0 && exe.find('/', bin_.size()) == std::string::npos)
            return true;
        long parent = 0, session = 0, leaderParent = 0, leaderSession = 0;
        if (!Stat(Pid, &parent, &session) || session <= 1 || !Stat(session, &leaderParent, &leaderSession))
            return false;
        std::string server = ReadLink("/proc/" + std::to_string(leaderParent) + "/exe");
        for (const char *name : {"TERMHOST", "BYTEHOST", "BYTEMOD"})
            if (server == bin_ + name) return true;
        return false;
    }

private:
    std::string bin_;
};

bool InInstallGroup()
{
    group *g = getgrnam(VYS_INSTALL_GROUP);
    if (g == nullptr) return false;
    if (getgid() == g->gr_gid) return true;
    gid_t groups[NGROUPS_MAX];
    int n = getgroups(NGROUPS_MAX, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == g->gr_gid) return true;
    return false;
}

void Say(const char *Arg, const char *Text) { fprintf(stderr, "jxkill: %s: %s\n", Arg, Text); }

} // namespace

int main(int argc, char **argv)
{
    const bool root = getuid() == 0;
    if (!root && !InInstallGroup()) {
        fputs("jxkill: permission denied\n", stderr);
        return 1;
    }
    int i = 1, sig = SIGTERM, status = 0;
    if (i < argc && strcmp(argv[i], "--") == 0) {
        ++i;
    } else if (i < argc && argv[i][0] == '-') {
        sig = SignalOf(argv[i] + 1);
        if (sig < 0) {
            Say(argv[i], "unknown signal");
            return 1;
        }
        ++i;
        if (i < argc && strcmp(argv[i], "--") == 0) ++i;
    }
    if (i >= argc) {
        fputs("usage: jxkill [-signal] pid [pid ...]\n", stderr);
        return 1;
    }
    const Rules rules;
    for (; i < argc; ++i) {
        long pid;
        if (!Number(argv[i], -static_cast<long>(INT_MAX), INT_MAX, &pid)) {
            Say(argv[i], strerror(EINVAL));
            status = 1;
            continue;
        }
        // Others than root: no broadcast, not init, only the system's own.
        if (!root && (pid == 0 || pid == -1 || pid == 1 || !rules.System(pid < 0 ? -pid : pid))) {
            Say(argv[i], strerror(EPERM));
            status = 1;
            continue;
        }
        if (kill(static_cast<pid_t>(pid), sig) != 0) {
            Say(argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}
