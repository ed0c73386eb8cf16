// The programs hubd starts for sessions: terminal and character servers,
// Kvl service programs, the relay, and servers started as the session's
// user. Each is a child of hubd with default signal handling; its argument
// vector and environment are built first (HubXxxExec) and then executed.
#include "hub_serv.h"
#include "hub_slp.h"

#include "vys_become.h"
#include "vys_codes.h"
#include "vys_event.h"
#include "vys_fdpass.h"
#include "vys_rewire.h"
#include "vys_server.h"
#include "vys_settings.h"
#include "vys_shword.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// HubServerExec tests these two each time it builds a command. They are pointers, not copies of a
// text, so whatever HubSetProfilePaths puts here must stay valid as long as servers are started.
const char *VysProfilePath = "/etc/vysprofile";
const char *ProfilePath = "/etc/profile";

// The counts and the leading null pointers are enough to empty both vectors; old text stays in the
// slots until it is overwritten. Each builder calls this first, because the relay and endpoint
// starters fill the same static hub_exec again for every session.
void Reset(hub_exec *E)
{
    E->Path[0] = '\0';
    E->Argc = E->Envc = 0;
    E->ArgvP[0] = E->EnvP[0] = nullptr;
}

// A text that does not fit is an error, not a shortened argument. vsnprintf returns the length it
// wanted without the terminator, so a result equal to HUB_EXEC_LEN already means that the last
// character was lost.
int Put(char *Slot, const char *Fmt, va_list Ap)
{
    int n = vsnprintf(Slot, HUB_EXEC_LEN, Fmt, Ap);
    return n < 0 || n >= HUB_EXEC_LEN ? VYS_EBADMSG : VYS_OK;
}

// The attribute has the compiler check the arguments against Fmt. It stands on a separate
// declaration because GCC does not take it in this place on a definition.
int Arg(hub_exec *E, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends one argument and keeps ArgvP null-terminated after each step, as execve needs. When the
// last slot is filled the null goes to index HUB_EXEC_SLOTS, so ArgvP needs one pointer more than
// there are slots. On failure Argc stays, and a following call would take the same position; a
// vector with any failed step must therefore be dropped.
int Arg(hub_exec *E, const char *Fmt, ...)
{
    if (E->Argc >= HUB_EXEC_SLOTS) return VYS_EBADMSG;
    va_list ap;
    va_start(ap, Fmt);
    int rc = Put(E->Argv[E->Argc], Fmt, ap);
    va_end(ap);
    if (rc != VYS_OK) return rc;
    E->ArgvP[E->Argc] = E->Argv[E->Argc];
    E->ArgvP[++E->Argc] = nullptr;
    return VYS_OK;
}

int Env(hub_exec *E, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));
// Works like Arg for the environment: Fmt yields a whole NAME=value text, and EnvP stays
// null-terminated. Names are not compared, so adding one twice leaves both entries in the vector.
int Env(hub_exec *E, const char *Fmt, ...)
{
    if (E->Envc >= HUB_EXEC_SLOTS) return VYS_EBADMSG;
    va_list ap;
    va_start(ap, Fmt);
    int rc = Put(E->Env[E->Envc], Fmt, ap);
    va_end(ap);
    if (rc != VYS_OK) return rc;
    E->EnvP[E->Envc] = E->Env[E->Envc];
    E->EnvP[++E->Envc] = nullptr;
    return VYS_OK;
}

// A route-file text (fixed width, maybe without terminator).
template <size_t N> void Text(char *Out, const uchar (&Field)[N])
{
    size_t n = strnlen(reinterpret_cast<const char *>(Field), N);
    memcpy(Out, Field, n);
    Out[n] = '\0';
}

// The user id without its password part.
void CutUser(char *Out, size_t Size, const char *Userid)
{
    (void)VysUserPart(Userid, Out, Size);
}

// The tail every environment shares: JXINSTANCE when not 0, JXROOT, and TZ when Tz.
int EnvTail(hub_exec *E, int Tz)
{
    // Codes are combined with |= here and in the builders, so rc tells only whether some step
    // failed. The mixed value is no valid code, hence the single VYS_EBADMSG at the end.
    int rc = VYS_OK;
    int inst = VysHdInstance(-1);
    if (inst != 0) rc |= Env(E, "JXINSTANCE=%d", inst);
    rc |= Env(E, "JXROOT=%s", VysJxRoot(nullptr));
    const char *tz = getenv("TZ");
    if (Tz && tz != nullptr) rc |= Env(E, "TZ=%s", tz);
    return rc ? VYS_EBADMSG : VYS_OK;
}

// Environment of the terminal and character servers.
int TermEnv(hub_exec *E, const session_connect *Sc, int Lineidnum, int TermType)
{
    // The database fields of Sc are used only for system type 'L'. In the other cases, and with a
    // null Sc from HubBytehostExec, the QUAN variables are still set but empty, so that the
    // program finds each name.
    bool db = Sc != nullptr && Sc->SystemType[0] == 'L';
    char root[51] = "", path[101] = "";
    if (db) {
        Text(root, Sc->Quandel.QuanRoot);
        Text(path, Sc->Quandel.QuandelPath);
    }
    int rc = Env(E, "HUBDQ=%d", VysIpcKey);
    rc |= Env(E, "QUANROOT=%s", root);
    rc |= Env(E, "QUANDBPATH=%s", db ? Sc->System : "");
    rc |= Env(E, "QUANPATH=%s", path);
    rc |= Env(E, "QUANACC=%s", db ? Sc->Account : "");
    // Number and type are joined without a separator: line-id number 1234 with type 1 becomes
    // 12341. The last digit is the type, so the type must stay within 0 to 9.
    rc |= Env(E, "QUANLINEID=%i%.1d", Lineidnum, TermType);
    rc |= EnvTail(E, 1);
    return rc ? VYS_EBADMSG : VYS_OK;
}

// Argument vector [1]..[6]: the endpoint arguments.
int EndpointArgs(hub_exec *E, const vys_endpoint &Ep)
{
    // The six texts are descriptor, TSDU size, service type, resource number, software index and
    // hardware index, in the order in which VysStartTerminalServer logs them after a failed exec.
    vys_endpoint_args a;
    VysEndpointFormat(&Ep, &a);
    int rc = VYS_OK;
    for (const char *text : a.Arg) rc |= Arg(E, "%s", text);
    return rc ? VYS_EBADMSG : VYS_OK;
}

// Without this, execve would close the endpoint and the program would get a dead descriptor
// number. The other descriptor flags are kept, and both calls are repeated when a signal
// interrupts them. Returns 0, or -1 with errno set.
int ClearCloexec(int Fd)
{
    int flags;
    while ((flags = fcntl(Fd, F_GETFD)) == -1 && errno == EINTR) {
    }
    if (flags == -1) return -1;
    int r;
    while ((r = fcntl(Fd, F_SETFD, flags & ~FD_CLOEXEC)) == -1 && errno == EINTR) {
    }
    return r;
}

// Last step of a child made by StartOnEndpoint. Signals are reset first because ignored signals
// stay ignored across an exec and would be passed on to the program.
[[noreturn]] void Exec(const hub_exec *E, const char *Service)
{
    ResetSignals();
    execve(E->Path, E->ArgvP, E->EnvP);
    int err = errno;
    VysSSTrc(Service, "Exec () Failure");
    VysCreateLogEvent(VYS_EEXEC, Service);
    (void)err;
    // _exit leaves out the exit handlers and the buffered output that the child copied from hubd
    // at the fork; with exit they would run or be written a second time.
    _exit(1);
}

// Err is written only when the result is false. Callers need it to tell a file that is not there
// (ENOENT) from one that could not be examined.
bool Exists(const char *Path, int *Err)
{
    struct stat st;
    if (stat(Path, &st) == 0) return true;
    *Err = errno;
    return false;
}

// Points descriptors 0 to 2 at /dev/null. If one of them was closed, open may return that very
// number; it is then left in place, neither duplicated onto itself nor closed at the end.
int OpenNull()
{
    int fd;
    while ((fd = open("/dev/null", O_RDWR)) == -1 && errno == EINTR) {
    }
    if (fd < 0) return -1;
    for (int i = 0; i < 3; ++i)
        if (fd != i) dup2(fd, i);
    if (fd > 2) close(fd);
    return 0;
}

// Closes the descriptors from From on, but Keep.
void CloseFromBut(int From, int Keep)
{
    // A Keep below From, -1 included, lies outside the range, so there is nothing to spare.
    // Otherwise the range is closed in two parts: From 3 and Keep 7 closes 3 to 6, then 8 and up.
    if (Keep < From) {
        close_range(static_cast<unsigned>(From), ~0U, 0);
        return;
    }
    // With Keep equal to From the lower part is empty, and close_range refuses a range whose first
    // number is above its last.
    if (Keep > From) close_range(static_cast<unsigned>(From), static_cast<unsigned>(Keep) - 1, 0);
    close_range(static_cast<unsigned>(Keep) + 1, ~0U, 0);
}

// Nothing of hubd but the endpoint (Keep, or -1) reaches the program. The
// event log's descriptor stays until the exec, which closes it (close-on-exec):
// a failing exec must still reach the log.
void CloseAllBut(int Keep)
{
    FILE *log = VysGetEventFp();
    int logFd = log != nullptr ? fileno(log) : -1;
    // With no log open (-1), a log on a standard descriptor, or a log that is the kept descriptor
    // itself, there is at most one number to spare from 3 on.
    if (logFd < 3 || logFd == Keep) {
        CloseFromBut(3, Keep);
        return;
    }
    // Two descriptors are to be spared, so they are put in order first. Keep 5 and log 9 closes 3
    // to 4, then 6 to 8, then 10 and up. With Keep -1 and log 4, lo is below 3 and only 4 is
    // spared.
    int lo = Keep < logFd ? Keep : logFd, hi = Keep < logFd ? logFd : Keep;
    if (lo < 3) {
        CloseFromBut(3, hi);
        return;
    }
    if (lo > 3) close_range(3, static_cast<unsigned>(lo) - 1, 0);
    CloseFromBut(lo + 1, hi);
}

// These bare names are looked up in the bin directory under the installation root by
// HubServerPath. The comparison is exact, including case.
const char *const OldServers[] = {"keshserver", "FILEHOST", "clocksync"};

} // namespace

// A null argument brings the default path back. The pointers themselves are stored, so the
// caller's strings must outlive their use in HubServerExec.
void HubSetProfilePaths(const char *VysProfile, const char *Profile)
{
    VysProfilePath = VysProfile ? VysProfile : "/etc/vysprofile";
    ProfilePath = Profile ? Profile : "/etc/profile";
}

// A name with a slash is taken as it is. A bare name from OldServers gets the installation's bin
// directory in front, and any other bare name stays bare, so that the shell finds it through its
// PATH.
void HubServerPath(char *Out, size_t Size, const char *Name)
{
    snprintf(Out, Size, "%s", Name);
    if (strchr(Name, '/') != nullptr) return;
    for (const char *old : OldServers) {
        if (strcmp(Name, old) != 0) continue;
        char path[256];
        int n = snprintf(path, sizeof path, "%s/bin/%s", VysJxRoot(nullptr), Name);
        // A path of more than 50 characters is not used and the bare name copied at the start
        // remains. For FILEHOST, "/bin/FILEHOST" takes 13 characters, so the root may have at most
        // 37.
        if (n > 0 && n <= 50) snprintf(Out, Size, "%s", path);
        return;
    }
}

// The answer is used twice for one start: HubServerExec adds -p to the shell, and StartAsUser
// chooses how the installation group is kept. The two belong together, and both are settled before
// the child changes its user.
bool HubIsKeshServer(const char *ServerName)
{
    char path[256], kesh[sizeof VysBinPath + 16];
    HubServerPath(path, sizeof path, ServerName);
    snprintf(kesh, sizeof kesh, "%skeshserver", VysBinPath);
    if (strcmp(path, kesh) == 0) return true;
    // Another name of the same program (its link, a path through other
    // directories) starts it the same way.
    char real[PATH_MAX], realKesh[PATH_MAX];
    // A bare name is left out here because realpath would resolve it against hubd's working
    // directory, while the shell would search its PATH. A path that does not exist makes realpath
    // fail and counts as a different program.
    return strchr(path, '/') != nullptr && realpath(path, real) != nullptr && realpath(kesh, realKesh) != nullptr &&
           strcmp(real, realKesh) == 0;
}

// Builds the start of a terminal server: mode 0 for a session from the network, 1 for a local one,
// 2 for a BEX circuit. The program reads its arguments by position: [0] path, [1] to [6] endpoint,
// [7] user, [8] event log, [9] login type, [10] argument text, [11] empty. Absent values are
// therefore passed as empty texts and not left out.
int HubTermExec(hub_exec *E, const session_connect *Sc, const conn_blk *Cb, int Mode, const char *Arg_,
                const hub_spawn_sess *Sess)
{
    Reset(E);
    const char *prog = "TERMHOST";
    if (Mode == 2) prog = Cb->Hw != nullptr && (Cb->Hw->Supported & 2) ? "BYTEMOD" : "BYTEHOST";
    int n = snprintf(E->Path, sizeof E->Path, "%s%s", VysBinPath, prog);
    if (n < 0 || n >= static_cast<int>(sizeof E->Path)) return VYS_EBADMSG;
    char user[51];
    CutUser(user, sizeof user, Sc->Userid);
    // System type 'L' gives VORN in mode 0 and VORN* in modes 1 and 2; every other system type
    // gives UNIX whatever the mode.
    const char *login = Sc->SystemType[0] == 'L' ? (Mode == 0 ? "VORN" : "VORN*") : "UNIX";
    int rc = Arg(E, "%s", E->Path);
    rc |= EndpointArgs(E, VysEndpointOf(Cb));
    rc |= Arg(E, "%s", user);
    rc |= Arg(E, "%s", VysEventLogFile);
    rc |= Arg(E, "%s", login);
    rc |= Arg(E, "%s", Arg_ ? Arg_ : "");
    rc |= Arg(E, "%s", "");
    rc |= TermEnv(E, Sc, Sess->Lineidnum, Sess->TermType);
    return rc ? VYS_EBADMSG : VYS_OK;
}

// Same argument positions as HubTermExec, but for a call that brought no session connect: user,
// argument text and the database variables are empty, and the line-id type is 0 as for mode 2.
int HubBytehostExec(hub_exec *E, const conn_blk *Cb, int Lineidnum)
{
    Reset(E);
    const char *prog = Cb->Hw != nullptr && (Cb->Hw->Supported & 2) ? "BYTEMOD" : "BYTEHOST";
    int n = snprintf(E->Path, sizeof E->Path, "%s%s", VysBinPath, prog);
    if (n < 0 || n >= static_cast<int>(sizeof E->Path)) return VYS_EBADMSG;
    int rc = Arg(E, "%s", E->Path);
    rc |= EndpointArgs(E, VysEndpointOf(Cb));
    rc |= Arg(E, "%s", "");
    rc |= Arg(E, "%s", VysEventLogFile);
    rc |= Arg(E, "%s", "UNIX");
    rc |= Arg(E, "%s", "");
    rc |= Arg(E, "%s", "");
    rc |= TermEnv(E, nullptr, Lineidnum, 0);
    return rc ? VYS_EBADMSG : VYS_OK;
}

int HubKvlExec(hub_exec *E, int Service, const conn_blk *Cb, int Lineidnum, const char *CallingTsap,
               const char *ListenTsap, const char *KvlHost)
{
    // Indexed directly by Service. Entry 0 is a filler that the range check below keeps out of
    // use; a new service needs a path here and a higher limit there.
    static const char *const Paths[] = {"", "/usr/bin/KVLRSA", "/usr/bin/KVLADI", "/usr/bin/KVLFTF",
                                        "/usr/bin/KVLRPRINT"};
    Reset(E);
    if (Service < 1 || Service > 4) return VYS_EBADVALUE;
    snprintf(E->Path, sizeof E->Path, "%s", Paths[Service]);
    // The endpoint is descriptor 3 of the program.
    vys_endpoint ep = VysEndpointOf(Cb);
    // Only this copy is changed; Cb keeps hubd's own number. StartOnEndpoint has to move the
    // connection to 3 in the child before the exec, or the argument would name a wrong descriptor.
    ep.FileDesc = 3;
    int rc = Arg(E, "%s", E->Path);
    rc |= EndpointArgs(E, ep);
    rc |= Arg(E, "%s", CallingTsap ? CallingTsap : "");
    // A null or empty listening TSAP is sent as "0", so the argument is never blank.
    rc |= Arg(E, "%s", ListenTsap && *ListenTsap ? ListenTsap : "0");
    rc |= Env(E, "HUBDQ=%d", VysIpcKey);
    rc |= Env(E, "QUANLINEID=%i%.1d", Lineidnum, 3);
    rc |= Env(E, "KVLHOST=%s", KvlHost ? KvlHost : "");
    rc |= EnvTail(E, 0);
    return rc ? VYS_EBADMSG : VYS_OK;
}

// The relay gets the line id, system and user as arguments, and both connection ends through the
// environment. VysStartRewire calls this in hubd before the fork, so that a session connect too
// long for the slots can still be refused.
int HubRewireExec(hub_exec *E, const session_connect *Sc, const conn_blk *Cb)
{
    Reset(E);
    int n = snprintf(E->Path, sizeof E->Path, "%srewire", VysBinPath);
    if (n < 0 || n >= static_cast<int>(sizeof E->Path)) return VYS_EBADMSG;
    char user[51];
    CutUser(user, sizeof user, Sc->Userid);
    VysTxtTrcF("VysStartRewire", "Hop count %d", Sc->Reference);
    // Here argv[0] is the plain program name, unlike the other builders for hubd's own programs,
    // which repeat the full path.
    int rc = Arg(E, "%s", "rewire");
    rc |= Arg(E, "%s", Sc->Lineid);
    rc |= Arg(E, "%s", Sc->System);
    rc |= Arg(E, "%s", user);
    const vys_endpoint ep = VysEndpointOf(Cb);
    char in[5 * VYS_ENDPOINT_TEXT];
    rc |= VysEndpointLine(&ep, in, sizeof in);
    rc |= Env(E, "%s=%s", "JX_REWIREIN", in);
    // Blanks and '%' inside the texts travel as escapes: the items stay apart.
    char out[VYS_REWIREOUT_MAX];
    rc |= VysRewireOutFormat(Sc, out, sizeof out);
    rc |= Env(E, "%s=%s", "JX_REWIREOUT", out);
    rc |= Env(E, "HUBDQ=%d", VysIpcKey);
    rc |= Env(E, "JX_EVENTLOG=%s", VysEventLogFile);
    // A result of 0 leaves the variable out of the relay's environment altogether.
    int limit = VysEnvInt("JX_HOP_LIMIT", 1, 255, 0);
    if (limit != 0) rc |= Env(E, "JX_HOP_LIMIT=%d", limit);
    rc |= EnvTail(E, 1);
    return rc ? VYS_EBADMSG : VYS_OK;
}

// Builds one command line for sh -c that reads the profiles and then replaces the shell by the
// server through exec, so the pid recorded by hubd stays that of the server. Without quoting, a
// plain server in a home /home/u gives ". /etc/vysprofile;. /home/u/.vysprofile; exec FILEHOST",
// with the server's path in place of the name. Vorn selects the database program instead of a
// named server.
int HubServerExec(hub_exec *E, const session_connect *Sc, const passwd *Pw, int Lineidnum, int TermType, int Vorn)
{
    const char *fn = Vorn ? "VysStartVornServer" : "VysStartServer";
    Reset(E);
    snprintf(E->Path, sizeof E->Path, "/bin/sh");
    char cmd[HUB_EXEC_LEN];
    size_t len = 0;
    // Appends to cmd at len and reports false if the piece does not fit; len then stays as it was.
    // Two texts are passed each time, and a format with one %s simply ignores the second.
    auto add = [&](const char *Fmt, const char *A, const char *B) {
        int n = snprintf(cmd + len, sizeof cmd - len, Fmt, A, B);
        if (n < 0 || static_cast<size_t>(n) >= sizeof cmd - len) return false;
        len += static_cast<size_t>(n);
        return true;
    };
    char word[HUB_EXEC_LEN];
    cmd[0] = '\0';
    // Once a piece fails, the && chains skip all later ones and the check after them refuses the
    // start. A command cut in the middle is thus not run.
    bool ok = true;
    int err = 0;
    // Exactly one common profile is read. The system profile is tried only if this one does not
    // exist; any other error on this one ends the start with VYS_ELOCK, since the server would
    // otherwise run without its settings.
    if (Exists(VysProfilePath, &err)) {
        ok = ok && VysShellWord(word, sizeof word, VysProfilePath) == 0 && add(". %s;", word, "");
    } else if (err != ENOENT) {
        VysSSTrc(fn, "access failure");
        char t[80];
        snprintf(t, sizeof t, "%s,access", fn);
        VysCreateLogEvent(VYS_ELOCK, t);
        return VYS_ELOCK;
    } else if (Exists(ProfilePath, &err)) {
        // The system profile only where there is one, for both kinds.
        ok = ok && VysShellWord(word, sizeof word, ProfilePath) == 0 && add(". %s;", word, "");
    }
    char home[HUB_EXEC_LEN];
    int hn = snprintf(home, sizeof home, "%s/%s", Pw->pw_dir, ".vysprofile");
    if (hn > 0 && hn < static_cast<int>(sizeof home)) {
        // The user's own profile is optional: if it is missing it is passed over, and if it cannot
        // be examined that is logged and the start goes on without it.
        if (Exists(home, &err)) {
            ok = ok && VysShellWord(word, sizeof word, home) == 0 && add("%s. %s;", "", word);
        } else if (err != ENOENT) {
            char t[HUB_EXEC_LEN + 80];
            snprintf(t, sizeof t, "%s,access to %s", fn, home);
            VysCreateLogEvent(VYS_ELOCK, t);
        }
    }
    if (!Vorn) {
        char path[256];
        HubServerPath(path, sizeof path, Sc->ServerName);
        ok = ok && VysShellWord(word, sizeof word, path) == 0 && add(" exec %s%s", word, "");
    } else {
        // An absolute program path is used as it is, a relative one is put under the root, and
        // with none the name quandel is left to PATH. Root "/q" with "bin/quandel" gives
        // "/q/bin/quandel".
        char qpath[101], root[51], prog[256];
        Text(qpath, Sc->Quandel.QuandelPath);
        Text(root, Sc->Quandel.QuanRoot);
        if (qpath[0] == '/')
            snprintf(prog, sizeof prog, "%s", qpath);
        else if (qpath[0] != '\0')
            snprintf(prog, sizeof prog, "%s/%s", root, qpath);
        else
            snprintf(prog, sizeof prog, "quandel");
        // The three pieces together read " exec <program> -T S -c <server> -d <system>". Each text
        // is quoted as its own shell word, so blanks in a name do not split it.
        ok = ok && VysShellWord(word, sizeof word, prog) == 0 && add(" exec %s -T S -c%s", word, "");
        ok = ok && VysShellWord(word, sizeof word, Sc->ServerName) == 0 && add(" %s -d%s", word, "");
        ok = ok && VysShellWord(word, sizeof word, Sc->System) == 0 && add(" %s%s", word, "");
    }
    if (!ok) return VYS_EBADMSG;
    int rc = Arg(E, "%s", "sh");
    // The remote command server starts with the installation group as its
    // effective group: the shell keeps it (-p) up to the exec.
    if (!Vorn && HubIsKeshServer(Sc->ServerName)) rc |= Arg(E, "%s", "-p");
    rc |= Arg(E, "%s", "-c");
    rc |= Arg(E, "%s", cmd);
    // The environment is built from the password entry and not inherited, so hubd's own variables
    // reach the server only where they are named here or in EnvTail.
    rc |= Env(E, "HOME=%s", Pw->pw_dir);
    rc |= Env(E, "PATH=%s:/bin:/usr/bin", Pw->pw_dir);
    if (Pw->pw_shell != nullptr && Pw->pw_shell[0] != '\0') rc |= Env(E, "SHELL=%s", Pw->pw_shell);
    rc |= Env(E, "MAIL=/usr/mail/%s", Pw->pw_name);
    if (Vorn) {
        char root[51];
        Text(root, Sc->Quandel.QuanRoot);
        rc |= Env(E, "QUANROOT=%s", root);
        rc |= Env(E, "QUANACC=%s", Sc->Account);
    }
    rc |= Env(E, "QUANLINEID=%i%.1d", Lineidnum, TermType);
    // TZ is handed on only to the database kind.
    rc |= EnvTail(E, Vorn);
    return rc ? VYS_EBADMSG : VYS_OK;
}

// ---- Starters ------------------------------------------------------------------------

namespace {

// The parent returns as soon as the fork succeeds, with the child's pid in *Pid. What goes wrong
// later shows only in the event log and in the child's exit status 1, so VYS_OK does not mean that
// the server is running.
int StartAsUser(session_connect *Sc, int Lineidnum, int TermType, int *Pid, int Vorn)
{
    const char *fn = Vorn ? "VysStartVornServer" : "VysStartServer";
    VysTraceScope t(fn);
    pid_t pid = VysFork();
    if (pid < 0) {
        VysCreateLogEvent(VYS_ENOPROCESS, fn);
        *Pid = 1;
        return VYS_ENOPROCESS;
    }
    if (pid > 0) {
        *Pid = pid;
        return VYS_OK;
    }
    // From here on this is the child. It must end in execve or _exit, because a return would let a
    // second copy of hubd's loop run.
    char user[51];
    CutUser(user, sizeof user, Sc->Userid);
    char ev[160];
    passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        snprintf(ev, sizeof ev, Vorn ? "%s,getpwnam" : "%s,getpwnam for %s", fn, user);
        VysCreateLogEvent(VYS_EUSERID, ev);
        _exit(1);
    }
    static hub_exec e;
    if (HubServerExec(&e, Sc, pw, Lineidnum, TermType, Vorn) != VYS_OK) {
        snprintf(ev, sizeof ev, "%s,command", fn);
        VysCreateLogEvent(VYS_EBADMSG, ev);
        _exit(1);
    }
    // The servers keep the installation group: they must reach hubd's queue.
    // The remote command server keeps it as a set-group-id program does, so
    // that the commands it runs go without it.
    gid_t inst = VYS_NO_GROUP;
    // Without an installation group the start goes on, and VysBecomeUser is told to keep none.
    if (VysInstallGid(&inst) != VYS_OK) inst = VYS_NO_GROUP;
    const int where = !Vorn && HubIsKeshServer(Sc->ServerName) ? VYS_EXTRA_SETGID : VYS_EXTRA_SUPPLEMENTARY;
    int step = 0;
    // The command is built before this step and the working directory is changed after it, so
    // access to the home directory is judged by the user's rights. Any failure ends the child, so
    // that the server does not run under hubd's identity.
    if (VysBecomeUser(pw, &step, inst, where) != VYS_OK) {
        VysSSTrc(fn, step == VYS_BECOME_SETUID ? "Setuid() Failure" : "Setgid() Failure");
        snprintf(ev, sizeof ev, "%s,%s", fn, VysBecomeStepName(step));
        VysCreateLogEvent(VYS_EUSERID, ev);
        _exit(1);
    }
    // A umask is inherited across exec; this one replaces hubd's, so that new files are not
    // writable by group or others unless a profile changes it.
    umask(022);
    if (chdir(pw->pw_dir) != 0) {
        VysSSTrc(fn, "Chdir () Failure");
        snprintf(ev, sizeof ev, "%s,chdir", fn);
        VysCreateLogEvent(VYS_EUSERID, ev);
        _exit(1);
    }
    // These servers get no connection from hubd: input and output are /dev/null, and of the rest
    // only the event log stays open, for the messages up to the exec.
    OpenNull();
    CloseAllBut(-1);
    VysLogEvent(HubServName, static_cast<int>(getpid()), e.Argv[2]);
    ResetSignals();
    execve(e.Path, e.ArgvP, e.EnvP);
    VysSSTrc(fn, "Execle() Failure");
    snprintf(ev, sizeof ev, "%s,execle", fn);
    VysCreateLogEvent(VYS_EEXEC, ev);
    _exit(1);
}

} // namespace

int VysStartServer(session_connect *Sc, int Lineidnum, int TermType, int, int *Pid)
{
    return StartAsUser(Sc, Lineidnum, TermType, Pid, 0);
}

int VysStartVornServer(session_connect *Sc, int Lineidnum, int TermType, int, int *Pid)
{
    return StartAsUser(Sc, Lineidnum, TermType, Pid, 1);
}

int VysStartTerminalServer(session_connect *Sc, conn_blk *Cb, int Mode)
{
    return VysStartTerminalServer(Sc, Cb, Mode, "");
}

// Mode 0 runs in hubd and forks here; modes 1 and 2 run in a child that VysStartLocalProcess has
// already forked. Both ways meet below in the same exec code, and that is why a failure there ends
// the process in mode 0 but returns to the caller in the other modes.
int VysStartTerminalServer(session_connect *Sc, conn_blk *Cb, int Mode, const char *Arg)
{
    static const char Name[] = "VysStartTerminalServer";
    VysTraceScope t(Name);
    hub_spawn_sess sess = {.Lineidnum = 0, .TermType = 1};
    int index = Cb->ResourceNumber;
    if (Mode == 0) {
        VysTxtTrc(Name, "Remote ZDX connection");
        if (!ResourceAllocated(index)) return VYS_ENOPROCESS;
        // The entry gets its line id and number before the fork, so that hubd's table and the
        // QUANLINEID of the child carry the same number.
        ResourceEntry &r = VysResources.Table[index];
        snprintf(r.Lineid, sizeof r.Lineid, "%s", Sc->Lineid);
        VysGenerateLineidnum(&r.Lineidnum);
        r.TermType = VysZDX;
        // Only the low eight bits are kept: Flags 0x1A3 is stored as 0xA3.
        r.ZdxFlags = static_cast<VYS_FLAGS>(Sc->Flags & 0xFF);
        HubEvent(r.ZdxFlags, "VysStartTerminalServer: See ZdxFlags");
        sess.Lineidnum = r.Lineidnum;
        // The descriptor leaves hubd: no notification for it any more.
        (void)VysArmSigio(Cb->FileDesc, false);
        pid_t pid = VysFork();
        // On this return the descriptor is still open and in Cb, so closing it is left to the
        // caller; VysStartRewire closes it itself in the same case.
        if (pid < 0) {
            VysCreateLogEvent(VYS_ENOPROCESS, Name);
            return VYS_ENOPROCESS;
        }
        if (pid > 0) {
            // The server now owns the connection. If hubd kept its copy open, the peer would not
            // see the end when the server exits; -1 keeps the closed number from being used again.
            Cb->Tp->Close(Cb->FileDesc, False, False);
            Cb->FileDesc = -1;
            r.Pid = pid;
            r.TermServer = 1;
            return VYS_OK;
        }
    } else {
        if (Mode == 1)
            VysTxtTrc(Name, "Local ZDX connection");
        else
            VysTxtTrc(Name, Cb->Hw != nullptr && (Cb->Hw->Supported & 2) ? "Local BEX with BYTEMOD"
                                                                         : "Local BEX with BYTEHOST");
        // With no valid entry the number stays 0 and the server is started all the same.
        if (ResourceAllocated(index)) sess.Lineidnum = VysResources.Table[index].Lineidnum;
        sess.TermType = Mode == 1 ? 1 : 0;
    }
    // Child (or the already forked child of a local start).
    if (ClearCloexec(Cb->FileDesc) != 0) HubEvent(errno, "VysStartTerminalServer: fcntl failed, see errno");
    CloseAllBut(Cb->FileDesc);
    static hub_exec e;
    if (HubTermExec(&e, Sc, Cb, Mode, Arg, &sess) != VYS_OK) {
        VysCreateLogEvent(VYS_EBADMSG, "VysStartTerminalServer,arguments");
        // A local start tears its outgoing session down itself.
        if (Mode != 0) return VYS_EBADMSG;
        _exit(1);
    }
    ResetSignals();
    execve(e.Path, e.ArgvP, e.EnvP);
    // Saved at once because the logging calls that follow may change errno before it is reported.
    int err = errno;
    // The indexes here and in the next two calls follow the argument order of HubTermExec; a
    // change there has to be repeated here.
    HubEvent(0, "ServerPath=%s FileDesc=%s, TsduSize = %s, ServiceType = %s", e.Path, e.Argv[1], e.Argv[2],
             e.Argv[3]);
    HubEvent(0, "ResourceNumber = %s, SwIndex = %s, HwIndex = %s", e.Argv[4], e.Argv[5], e.Argv[6]);
    HubEvent(0, "Userid = %s, VysEventLogFile = %s, LoginType = %s, Arg = %s", e.Argv[7], e.Argv[8], e.Argv[9],
             e.Argv[10]);
    VysSSTrc(Name, "Exec () Failure");
    HubEvent(VYS_EEXEC, "VysStartTerminalServer, execle errno=%d", err);
    if (Mode != 0) return VYS_EEXEC;
    _exit(1);
}

// Who closes the descriptor depends on the result: if the environment does not fit it is left open
// for the caller, while after a failed or successful fork it is closed here and Cb->FileDesc
// becomes -1.
int VysStartRewire(session_connect *Sc, conn_blk *Cb)
{
    static const char Name[] = "VysStartRewire";
    VysTraceScope t(Name);
    HubEvent(Cb->FileDesc, "StartRewire called");
    static hub_exec e;
    int rc = HubRewireExec(&e, Sc, Cb);
    if (rc != VYS_OK) {
        HubEvent(rc, "VysStartRewire: the relay's environment does not fit; refused");
        return rc;   // the caller refuses the connection
    }
    (void)VysArmSigio(Cb->FileDesc, false);
    pid_t pid = VysFork();
    if (pid < 0) {
        VysCreateLogEvent(VYS_ENOPROCESS, Name);
        Cb->Tp->Close(Cb->FileDesc, False, False);
        Cb->FileDesc = -1;
        return VYS_ENOPROCESS;
    }
    if (pid > 0) {
        Cb->Tp->Close(Cb->FileDesc, False, False);
        Cb->FileDesc = -1;
        return VYS_OK;
    }
    if (ClearCloexec(Cb->FileDesc) != 0) HubEvent(errno, "VysStartRewire: fcntl failed, see errno");
    CloseAllBut(Cb->FileDesc);
    ResetSignals();
    execve(e.Path, e.ArgvP, e.EnvP);
    VysSSTrc(Name, "execle Failure");
    HubEvent(errno, "execle failed, see errno");
    _exit(1);
}

namespace {

// Copies an address field that need not be terminated. The length is brought into 0 to Max, then
// cut at the first zero byte: Len 100 with Max 80 reads at most 80 bytes, and a negative Len gives
// an empty text.
void AddrText(char *Out, size_t Size, const uchar *Field, int Len, size_t Max)
{
    size_t n = Len < 0 ? 0 : static_cast<size_t>(Len);
    if (n > Max) n = Max;
    n = strnlen(reinterpret_cast<const char *>(Field), n);
    snprintf(Out, Size, "%.*s", static_cast<int>(n), reinterpret_cast<const char *>(Field));
}

// Session entry, line id "CHAR-" nsap "-" tsap, fork; the child gets the exec.
int StartOnEndpoint(const char *Name, ListenEndPoint *Ep, int AcceptFd, const address *Calling, int Kvl,
                    const char *KvlHost)
{
    HubEvent(AcceptFd, "%s called", Name);
    // A copy is used so that the listening endpoint keeps its own descriptor and resource number
    // for the next call. AcceptFd belongs to this function from here on: hubd's copy is closed on
    // each return path.
    conn_blk cb = Ep->ConEntry;
    cb.FileDesc = AcceptFd;
    int index = -1;
    int rc = VysAllocResource(&index);
    if (rc != VYS_OK) {
        cb.Tp->Close(AcceptFd, False, False);
        HubEvent(rc, "%s,VysAllocResource", Name);
        return rc;
    }
    cb.ResourceNumber = index;
    ResourceEntry &r = VysResources.Table[index];
    char nsap[82], tsap[66];
    AddrText(nsap, sizeof nsap, Calling->Nsap, Calling->NsapLen, 80);
    AddrText(tsap, sizeof tsap, Calling->Tsap, Calling->TsapLen, 64);
    char line[160];
    // A calling NSAP "A1" with TSAP "7" gives "CHAR-A1-7", or "CHAR-A1-0" for a Kvl service. At
    // most 5 + 80 + 1 + 64 = 150 characters arise, which fits the buffer; the session entry takes
    // 50.
    snprintf(line, sizeof line, "CHAR-%s-%s", nsap, Kvl ? "0" : tsap);
    if (strlen(line) > 50) {
        HubEvent(static_cast<int>(strlen(line)), "%s, Lineid truncated", Name);
        line[50] = '\0';
    }
    memcpy(r.Lineid, line, strlen(line) + 1);
    VysGenerateLineidnum(&r.Lineidnum);
    r.GroupId = 0;
    r.TermType = Kvl ? VysUnknown : VysChar;
    if (!Kvl) VysLogInChar(r.Lineid, r.SessId);
    static hub_exec e;
    // Built before the fork, so that arguments that do not fit are known in hubd, which then gives
    // the entry back and returns the code.
    rc = Kvl ? HubKvlExec(&e, Ep->KvlService, &cb, r.Lineidnum, tsap, "0", KvlHost)
             : HubBytehostExec(&e, &cb, r.Lineidnum);
    if (rc == VYS_OK) {
        (void)VysArmSigio(AcceptFd, false);
        pid_t pid = VysFork();
        if (pid == 0) {
            if (Kvl) {
                // dup returns the lowest free number, which is 3 when 0 to 2 are open; any other
                // result ends the child, since HubKvlExec has promised 3. The duplicate comes
                // without close-on-exec, so ClearCloexec is needed only in the other branch.
                close(3);
                int d = dup(AcceptFd);
                if (d != 3) {
                    VysSSTrc(Name, "dup() Failure");
                    HubEvent(VYS_EEXEC, "%s,dup", Name);
                    _exit(1);
                }
                CloseAllBut(3);
            } else {
                if (ClearCloexec(AcceptFd) != 0) HubEvent(errno, "%s: fcntl failed, see errno", Name);
                CloseAllBut(AcceptFd);
            }
            Exec(&e, Kvl ? "StartKVLServer,execle" : "StartBytehost,execle");
        }
        if (pid > 0) {
            r.Pid = pid;
            cb.Tp->Close(AcceptFd, False, False);
            VysEnableTimer();
            return VYS_OK;
        }
        // Reached only when the fork failed, as the child does not come back from Exec.
        rc = VYS_ENOPROCESS;
        HubEvent(rc, "%s", Name);
    }
    // Shared by a failed build and a failed fork: no child holds the connection or the entry, so
    // both are given up here.
    cb.Tp->Close(AcceptFd, False, False);
    VysDeAllocResource(index);
    return rc;
}

} // namespace

int StartBytehost(ListenEndPoint *Ep, int AcceptFd, const address *Calling)
{
    VysTraceScope t("StartBytehost");
    return StartOnEndpoint("StartBytehost", Ep, AcceptFd, Calling, 0, "");
}

// The program is chosen by Ep->KvlService, and KvlHost reaches it as the variable KVLHOST, empty
// if null.
int StartKVLServer(ListenEndPoint *Ep, int AcceptFd, const address *Calling, const char *KvlHost)
{
    VysTraceScope t("StartKVLServer");
    return StartOnEndpoint("StartKVLServer", Ep, AcceptFd, Calling, 1, KvlHost);
}
