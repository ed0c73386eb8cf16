// termhost's database login, and the checks on what goes to a login.
#include "termhost.h"

#include "vys_become.h"
#include "vys_codes.h"
#include "vys_event.h"
#include "vys_ipc.h"
#include "vys_shword.h"
#include "vys_trace.h"
#include "vys_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char **environ;

int ThValidUserName(const char *Name)
{
    // The portable user-name characters; never a leading '-'.
    size_t n = strlen(Name);
    if (n == 0 || n > 32 || Name[0] == '-') return 0;
    for (size_t i = 0; i < n; ++i) {
        char c = Name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-' || (c == '$' && i == n - 1 && n > 1);
        if (!ok) return 0;
    }
    return 1;
}

static bool Append(char *Out, size_t OutSize, const char *Text)
{
    size_t used = strlen(Out), n = strlen(Text);
    if (used + n + 1 > OutSize) return false;
    memcpy(Out + used, Text, n + 1);
    return true;
}

// Appends Word as one shell word that the shell takes literally; false
// (Out unchanged) when it does not fit.
static bool AppendWord(char *Out, size_t OutSize, const char *Word)
{
    size_t used = strlen(Out);
    if (VysShellWord(Out + used, OutSize - used, Word) == 0) return true;
    Out[used] = '\0';
    return false;
}

// 1 exists, 0 does not, -1 cannot be told.
static int Exists(const char *Path)
{
    if (access(Path, F_OK) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
}

int StartVornLogin(const char *UserArg, TERM_TYPE Type, const char *Argument, int MasterFd)
{
    static const char Name[] = "StartVornLogin";
    VysTraceScope trace(Name);
    char cmd[4096] = "";
    enum { CMD = sizeof cmd };
    bool ok = true;

    int e = Exists("/etc/vysprofile");
    if (e < 0) {
        VysEventF(VYS_ELOCK, "StartVornLogin,access");
        return VYS_ELOCK;
    }
    ok = ok && Append(cmd, CMD, ". ") && AppendWord(cmd, CMD, e ? "/etc/vysprofile" : "/etc/profile") &&
         Append(cmd, CMD, ";");

    char user[64];
    snprintf(user, sizeof user, "%.*s", static_cast<int>(strcspn(UserArg, ",")), UserArg);
    passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        VysEventF(VYS_EUSERID, "StartVornLogin,getpwnam");
        return VYS_EUSERID;
    }
    std::string home = pw->pw_dir != nullptr ? pw->pw_dir : "/";
    std::string shell = pw->pw_shell != nullptr ? pw->pw_shell : "";
    std::string prof = home + "/.vysprofile";
    e = Exists(prof.c_str());
    if (e < 0) {
        VysEventF(VYS_ELOCK, "StartVornLogin,access");
        return VYS_ELOCK;
    }
    if (e) ok = ok && Append(cmd, CMD, ". ") && AppendWord(cmd, CMD, prof.c_str()) && Append(cmd, CMD, ";");

    const char *qpath = getenv("QUANPATH"), *qdb = getenv("QUANDBPATH"), *qroot = getenv("QUANROOT"),
               *qacc = getenv("QUANACC"), *qline = getenv("QUANLINEID");
    if (qpath == nullptr || qdb == nullptr || qroot == nullptr || qacc == nullptr || qline == nullptr) {
        VysEventF(VYS_ENOENV, "StartVornLogin,getenv");
        return VYS_ENOENV;
    }
    ok = ok && Append(cmd, CMD, "exec ");
    if (qpath[0] == '\0') {
        ok = ok && Append(cmd, CMD, "quandel ");
    } else if (qpath[0] == '/') {
        ok = ok && AppendWord(cmd, CMD, qpath) && Append(cmd, CMD, " ");
    } else {
        std::string p = std::string(qroot) + "/" + qpath;
        ok = ok && AppendWord(cmd, CMD, p.c_str()) && Append(cmd, CMD, " ");
    }
    if (Type == Remote) {
        ok = ok && Append(cmd, CMD, "-d ") && AppendWord(cmd, CMD, qdb) && Append(cmd, CMD, " -T R");
    } else {
        if (qdb[0] != '\0') ok = ok && Append(cmd, CMD, "-d ") && AppendWord(cmd, CMD, qdb) && Append(cmd, CMD, " ");
        // The argument goes in word by word, each taken literally.
        std::string a = Argument != nullptr ? Argument : "";
        size_t i = 0;
        bool first = true;
        while (i < a.size()) {
            while (i < a.size() && a[i] == ' ') ++i;
            size_t j = i;
            while (j < a.size() && a[j] != ' ') ++j;
            if (j > i) {
                if (!first) ok = ok && Append(cmd, CMD, " ");
                ok = ok && AppendWord(cmd, CMD, a.substr(i, j - i).c_str());
                first = false;
            }
            i = j;
        }
    }
    if (!ok) {
        VysEventF(VYS_EEXEC, "StartVornLogin,command too long");
        return VYS_EEXEC;
    }

    // Logged while the event log can still be written (not as the user).
    VysEventF(static_cast<int>(getpid()), "%s", cmd);
    // The whole database login holds the installation group: its programs
    // reach hubd's queue and the rendezvous directory (terminal control).
    gid_t group = VYS_NO_GROUP;
    if (VysInstallGid(&group) != VYS_OK) group = VYS_NO_GROUP;
    int step = 0;
    if (VysBecomeUser(pw, &step, group) != VYS_OK) {
        char text[80];
        snprintf(text, sizeof text, "StartVornLogin,%s", VysBecomeStepName(step));
        VysEventF(VYS_EUSERID, "%s", text);
        return VYS_EUSERID;
    }
    if (MasterFd >= 0) {
        if (grantpt(MasterFd) != 0) {
            VysEventF(errno, "grantpt failed - see errno");
            return -1;
        }
        close(MasterFd);
    }
    umask(022);
    if (chdir(home.c_str()) != 0) {
        VysEventF(VYS_EUSERID, "StartVornLogin,chdir");
        return VYS_EUSERID;
    }

    std::vector<std::string> env;
    env.push_back("HOME=" + home);
    env.push_back("PATH=" + home + ":/bin:/usr/bin");
    if (!shell.empty()) env.push_back("SHELL=" + shell);
    env.push_back("MAIL=/usr/mail/" + std::string(user));
    env.push_back("LOGNAME=" + std::string(user));
    env.push_back(std::string("QUANROOT=") + qroot);
    env.push_back(std::string("QUANACC=") + qacc);
    env.push_back(std::string("QUANLINEID=") + qline);
    env.push_back("QUANUSER=" + std::string(user));
    if (const char *tz = getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    int inst = VysHdInstance(-1);
    if (inst != 0) env.push_back("JXINSTANCE=" + std::to_string(inst));
    env.push_back(std::string("JXROOT=") + VysJxRoot(nullptr));
    std::vector<char *> envp;
    for (std::string &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    const char *av[] = {"sh", "-c", cmd, nullptr};
    execve("/bin/sh", const_cast<char *const *>(av), envp.data());
    VysEventF(VYS_EEXEC, "StartVornLogin,execle");
    return VYS_EEXEC;
}
