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

#include "jxkill_args.h"

#ifndef VYS_INSTALL_GROUP
#error "VYS_INSTALL_GROUP must name the installation group"
#endif

namespace {

using jxkill::Number;
using jxkill::SignalOf;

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
