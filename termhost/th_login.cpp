// The login starts of the servers' login side: the database login and the
// background program, each a shell command run as the user after the
// profiles; and the check of what goes to /bin/login as a user name.
#include "th_core.h"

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

namespace {

// 1 exists, 0 does not, -1 cannot be told.
int Exists(const char *Path)
{
    if (access(Path, F_OK) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
}

// A login's shell command and environment, built step by step: the
// profiles first (each sourced as one literal shell word), the user, then
// what the caller appends; run as the user.
class LoginCommand {
public:
    explicit LoginCommand(const char *Fn) : fn_(Fn) {}

    // Profiles and the user (the text before the first comma). 0, 11069
    // (a profile that cannot be tested) or 11014 (no such user).
    int Begin(const char *UserArg)
    {
        int e = Exists("/etc/vysprofile");
        if (e < 0) return Fail(VYS_ELOCK, "access");
        Text(". ");
        Word(e ? "/etc/vysprofile" : "/etc/profile");
        Text(";");
        user_.assign(UserArg, strcspn(UserArg, ","));
        pw_ = getpwnam(user_.c_str());
        if (pw_ == nullptr) return Fail(VYS_EUSERID, "getpwnam");
        home_ = pw_->pw_dir != nullptr ? pw_->pw_dir : "/";
        shell_ = pw_->pw_shell != nullptr ? pw_->pw_shell : "";
        std::string prof = home_ + "/.vysprofile";
        e = Exists(prof.c_str());
        if (e < 0) return Fail(VYS_ELOCK, "access");
        if (e) {
            Text(". ");
            Word(prof.c_str());
            Text(";");
        }
        return VYS_OK;
    }
    void Text(const char *T) { cmd_ += T; }
    // T as one word the shell takes literally.
    void Word(const char *T)
    {
        char w[4096];
        if (VysShellWord(w, sizeof w, T) == 0)
            cmd_ += w;
        else
            tooLong_ = true;
    }
    // The environment in its order: HOME, PATH (Path), SHELL, MAIL, LOGNAME,
    // then Extra, then JXINSTANCE and JXROOT.
    void Environment(const std::string &Path, const std::vector<std::string> &Extra)
    {
        env_ = {"HOME=" + home_, "PATH=" + Path};
        if (!shell_.empty()) env_.push_back("SHELL=" + shell_);
        env_.push_back("MAIL=/usr/mail/" + user_);
        env_.push_back("LOGNAME=" + user_);
        env_.insert(env_.end(), Extra.begin(), Extra.end());
        int inst = VysHdInstance(-1);
        if (inst != 0) env_.push_back("JXINSTANCE=" + std::to_string(inst));
        env_.push_back(std::string("JXROOT=") + VysJxRoot(nullptr));
    }
    // Logs the command, becomes the user (with ExtraGroup), closes MasterFd
    // (after grantpt) and runs the command. Returns only on failure.
    int Run(gid_t ExtraGroup, int MasterFd)
    {
        if (tooLong_) return Fail(VYS_EEXEC, "command too long");
        // Logged while the event log can still be written (not as the user).
        VysEventF(static_cast<int>(getpid()), "%s", cmd_.c_str());
        int step = 0;
        if (VysBecomeUser(pw_, &step, ExtraGroup) != VYS_OK) return Fail(VYS_EUSERID, VysBecomeStepName(step));
        if (MasterFd >= 0) {
            if (grantpt(MasterFd) != 0) {
                VysEventF(errno, "grantpt failed - see errno");
                return -1;
            }
            close(MasterFd);
        }
        umask(022);
        if (chdir(home_.c_str()) != 0) return Fail(VYS_EUSERID, "chdir");
        std::vector<char *> envp;
        for (std::string &s : env_) envp.push_back(s.data());
        envp.push_back(nullptr);
        const char *av[] = {"sh", "-c", cmd_.c_str(), nullptr};
        execve("/bin/sh", const_cast<char *const *>(av), envp.data());
        return Fail(VYS_EEXEC, "execle");
    }
    const std::string &Home() const { return home_; }
    const std::string &User() const { return user_; }

private:
    int Fail(int Code, const char *Step)
    {
        VysEventF(Code, "%s,%s", fn_, Step);
        return Code;
    }

    const char *fn_;
    std::string cmd_, user_, home_, shell_;
    std::vector<std::string> env_;
    passwd *pw_ = nullptr;
    bool tooLong_ = false;
};

} // namespace

int StartVornLogin(const char *UserArg, TERM_TYPE Type, const char *Argument, int MasterFd)
{
    static const char Name[] = "StartVornLogin";
    VysTraceScope trace(Name);
    LoginCommand c(Name);
    int rc = c.Begin(UserArg);
    if (rc != VYS_OK) return rc;
    const char *qpath = getenv("QUANPATH"), *qdb = getenv("QUANDBPATH"), *qroot = getenv("QUANROOT"),
               *qacc = getenv("QUANACC"), *qline = getenv("QUANLINEID");
    if (qpath == nullptr || qdb == nullptr || qroot == nullptr || qacc == nullptr || qline == nullptr) {
        VysEventF(VYS_ENOENV, "StartVornLogin,getenv");
        return VYS_ENOENV;
    }
    c.Text("exec ");
    if (qpath[0] == '\0') {
        c.Text("quandel ");
    } else {
        c.Word(qpath[0] == '/' ? qpath : (std::string(qroot) + "/" + qpath).c_str());
        c.Text(" ");
    }
    if (Type == Remote) {
        c.Text("-d ");
        c.Word(qdb);
        c.Text(" -T R");
    } else {
        if (qdb[0] != '\0') {
            c.Text("-d ");
            c.Word(qdb);
            c.Text(" ");
        }
        // The argument goes in word by word, each taken literally.
        std::string a = Argument != nullptr ? Argument : "";
        bool first = true;
        for (size_t i = 0; i < a.size();) {
            while (i < a.size() && a[i] == ' ') ++i;
            size_t j = i;
            while (j < a.size() && a[j] != ' ') ++j;
            if (j > i) {
                if (!first) c.Text(" ");
                c.Word(a.substr(i, j - i).c_str());
                first = false;
            }
            i = j;
        }
    }
    std::vector<std::string> extra = {std::string("QUANROOT=") + qroot, std::string("QUANACC=") + qacc,
                                      std::string("QUANLINEID=") + qline, "QUANUSER=" + c.User()};
    if (const char *tz = getenv("TZ")) extra.push_back(std::string("TZ=") + tz);
    c.Environment(c.Home() + ":/bin:/usr/bin", extra);
    // The whole database login holds the installation group: its programs
    // reach hubd's queue and the rendezvous directory (terminal control).
    gid_t group = VYS_NO_GROUP;
    if (VysInstallGid(&group) != VYS_OK) group = VYS_NO_GROUP;
    return c.Run(group, MasterFd);
}

int StartBgp(const char *Program, const char *Args, const char *User)
{
    static const char Name[] = "StartBgp";
    VysTraceScope trace(Name);
    LoginCommand c(Name);
    int rc = c.Begin(User);
    if (rc != VYS_OK) return rc;
    // The administrator's words as they are: the shell splits the arguments.
    c.Text("exec ");
    c.Text(Program);
    if (Args != nullptr && Args[0] != '\0') {
        c.Text(" ");
        c.Text(Args);
    }
    c.Environment("/bin:.:/usr/bin", {std::string("BPSERVER=") + Program});
    return c.Run(VYS_NO_GROUP, -1);
}
