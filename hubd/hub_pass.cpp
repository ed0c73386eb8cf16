// Password checks: PAM conversation, shadow-file reader and the "+" form.
//
// Every check of a clear-text password runs in a child process of its own
// that reports only its verdict through a pipe. So the PAM modules, the
// shadow file and the hashes that crypt computes live and die in that child
// (nothing of them stays in the caller's memory), a module may fork and wait
// for its own children (the child has the default SIGCHLD while the caller
// may ignore it), and a module that hangs costs at most the check's time
// limit. The caller logs what the verdict says.
#include "hub_pass.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hub_scramble.h"
#include "vys_codes.h"
#include "vys_fd.h"
#include "vys_fopen.h"
#include "vys_reload.h"
#include "vys_signal.h"
#include "vys_trace.h"

namespace {

// ---- Shadow file ------------------------------------------------------------

char ShadowPath[PATH_MAX] = "/etc/shadow";
vys_reload ShadowFile = VYS_RELOAD_INIT(ShadowPath);   // replaced by rename: reopened
char ShadowPassword[VYS_SHADOW_PWD_MAX + 1];

// Where PAM finds its configuration.
char PamEtcDir[PATH_MAX] = "/etc/pam.d";
char PamVendorDir[PATH_MAX] = "/usr/lib/pam.d";
char PamConfFile[PATH_MAX] = "/etc/pam.conf";

const char *UserForLog(const char *User, char *Buf, size_t Size)
{
    return VysSecretCut(User, Buf, Size);
}

// Equal texts, compared without an early exit.
bool HashEqual(const char *A, const char *B)
{
    size_t la = strlen(A), lb = strlen(B);
    unsigned char d = la == lb ? 0 : 1;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; i++) d |= static_cast<unsigned char>(A[i] ^ B[i]);
    return d == 0;
}

enum shadow_why { SHADOW_FOUND, SHADOW_BADNAME, SHADOW_NOFILE, SHADOW_UNKNOWN, SHADOW_TOOLONG };

// The lookup without its event lines: the entry's password into
// ShadowPassword, or null with *Why.
const char *ShadowLookup(const char *User, shadow_why *Why)
{
    *Why = SHADOW_BADNAME;
    if (User == nullptr || *User == 0 || strchr(User, ':') != nullptr || strchr(User, '\n') != nullptr)
        return nullptr;
    // A file that cannot be examined any more is read through the stream
    // already open; otherwise the stream follows the file at the path.
    FILE *fp = nullptr;
    vys_file_id now{}, before = ShadowFile.Open;
    if (VysReloadStat(&ShadowFile, &now) != 0 && ShadowFile.Fp != nullptr) {
        VysTxtTrcF("GetShadowPasswd", "stat() failure on %s", ShadowPath);
        fp = ShadowFile.Fp;
        rewind(fp);
    } else {
        vys_file_id id;
        if (VysReloadOpen(&ShadowFile, &fp, &id) != VYS_OK) {
            VysTxtTrcF("GetShadowPasswd", "fopen() failure on %s", ShadowPath);
            fp = nullptr;
        } else if (!VysFileIdSame(&id, &before)) {
            VysTxtTrcF("GetShadowPasswd", "reopening %s", ShadowPath);
        }
    }
    if (fp == nullptr) {
        *Why = SHADOW_NOFILE;
        return nullptr;
    }
    char ub[51];
    VysTxtTrc("GetShadowPasswd", UserForLog(User, ub, sizeof ub));

    *Why = SHADOW_UNKNOWN;
    size_t ulen = strlen(User);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    const char *found = nullptr;
    while ((n = VysGetLine(&line, &cap, fp)) >= 0) {
        if (static_cast<size_t>(n) <= ulen || memcmp(line, User, ulen) != 0 || line[ulen] != ':') continue;
        VysTxtTrc("GetShadowPasswd", "userid found");
        char *pw = line + ulen + 1;
        size_t plen = strcspn(pw, ":\n");
        if (plen > VYS_SHADOW_PWD_MAX) {
            *Why = SHADOW_TOOLONG;
            break;
        }
        memcpy(ShadowPassword, pw, plen);
        ShadowPassword[plen] = 0;
        found = ShadowPassword;
        *Why = SHADOW_FOUND;
        break;
    }
    if (line != nullptr) {
        explicit_bzero(line, cap);
        free(line);
    }
    return found;
}

// The setting (method, cost and salt) of the first usable hash in the shadow
// file into Out, else the library's default method: a check for a user who
// does not exist costs what one for a real user costs.
void DummySetting(char *Out, size_t Size)
{
    Out[0] = 0;
    FILE *fp = nullptr;
    vys_file_id id;
    if (VysReloadOpen(&ShadowFile, &fp, &id) == VYS_OK) {
        char *line = nullptr;
        size_t cap = 0;
        while (Out[0] == 0 && VysGetLine(&line, &cap, fp) >= 0) {
            char *pw = strchr(line, ':');
            if (pw == nullptr || pw[1] != '$') continue;
            ++pw;
            size_t plen = strcspn(pw, ":\n");
            pw[plen] = 0;
            char *last = strrchr(pw, '$');
            if (last == nullptr || last == pw || static_cast<size_t>(last - pw) >= Size) continue;
            memcpy(Out, pw, static_cast<size_t>(last - pw));
            Out[last - pw] = 0;
        }
        if (line != nullptr) {
            explicit_bzero(line, cap);
            free(line);
        }
    }
    if (Out[0] == 0 && crypt_gensalt_rn(nullptr, 0, nullptr, 0, Out, static_cast<int>(Size)) == nullptr)
        snprintf(Out, Size, "$6$vysdummysalt");
}

// crypt of Password with Setting; true when the result equals Stored.
bool CryptMatches(const char *Password, const char *Setting, const char *Stored)
{
    auto *cd = static_cast<crypt_data *>(calloc(1, sizeof(crypt_data)));
    if (cd == nullptr) return false;
    const char *res = crypt_r(Password, Setting, cd);
    bool ok = res != nullptr && res[0] != '*' && Stored != nullptr && HashEqual(res, Stored);
    explicit_bzero(cd, sizeof *cd);
    free(cd);
    return ok;
}

// ---- PAM ----------------------------------------------------------------------

void FreeReplies(pam_response *R, int N)
{
    for (int i = 0; i < N; i++)
        if (R[i].resp != nullptr) {
            explicit_bzero(R[i].resp, strlen(R[i].resp));
            free(R[i].resp);
        }
    free(R);
}

// PAM's failure delay would hold the caller up; the refusal is delayed by
// whoever asked for the check.
void PamNoDelay(int, unsigned, void *) {}

// The PAM service of every check: JX_PAM_SERVICE, else the default.
const char *PamService()
{
    const char *service = getenv("JX_PAM_SERVICE");
    return service != nullptr && *service != 0 ? service : HubPamDefaultService;
}

bool Exists(const char *Dir, const char *Name)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", Dir, Name) >= static_cast<int>(sizeof path)) return true;
    struct stat st;
    return lstat(path, &st) == 0;
}

// ---- The checking child ---------------------------------------------------------

// What the child found, for the caller to log.
enum check_why : int {
    WHY_OK,
    WHY_NOPASSWD,   // no passwd entry
    WHY_PAM,        // PAM refused (or failed)
    WHY_NOSHADOW,   // shadow file: no entry, or it cannot be read
    WHY_TOOLONG,    // shadow file: the entry's password is too long
    WHY_EMPTY,      // shadow file: the account has no password
    WHY_INVALID,    // shadow file: the password does not match
    WHY_CHILD,      // the check could not be run or did not finish
};

struct check_verdict {
    int Rc;
    int Why;
};

// The whole check for User in this process. Where the check computed no
// hash (PAM's unix module computes none for a user it does not know, the
// shadow file may have no usable entry), one of the same kind is computed
// anyway: a name that does not exist costs what a wrong password costs.
check_verdict CheckHere(const char *User, const char *Password, const char *RHost, bool Login)
{
    char buf[4096];
    passwd pwbuf, *pw = nullptr;
    bool known = getpwnam_r(User, &pwbuf, buf, sizeof buf, &pw) == 0 && pw != nullptr;
    check_verdict v = {VYS_EUSERCHECK, WHY_INVALID};
    bool hashed = false;
    // A login needs a passwd entry: without one the check runs all the same.
    const bool refuse = Login && !known;
    if (HubPamConfigured(PamService())) {
        if (VysPAMValidateCTextPasswd(User, Password, RHost) == VYS_OK && !refuse) return {VYS_OK, WHY_OK};
        v.Why = known ? WHY_PAM : WHY_NOPASSWD;
        hashed = known;
    } else {
        shadow_why sw;
        const char *stored = ShadowLookup(User, &sw);
        if (stored == nullptr) {
            v.Why = sw == SHADOW_TOOLONG ? WHY_TOOLONG : WHY_NOSHADOW;
        } else if (*stored == 0) {
            v.Why = WHY_EMPTY;
        } else {
            // crypt takes the method and salt it needs from the stored text:
            // all of a "$" form, the first two characters of a traditional one.
            hashed = true;
            bool ok = CryptMatches(Password, stored, stored);
            explicit_bzero(ShadowPassword, sizeof ShadowPassword);
            if (ok && !refuse) return {VYS_OK, WHY_OK};
        }
        if (refuse) v.Why = WHY_NOPASSWD;
    }
    if (!hashed) {
        char setting[CRYPT_GENSALT_OUTPUT_SIZE + 64];
        DummySetting(setting, sizeof setting);
        (void)CryptMatches(Password, setting, nullptr);
    }
    return v;
}

// Seconds a check may take before it counts as refused.
int CheckLimit = 20;

bool Deliver(int Fd, const check_verdict &V)
{
    const char *p = reinterpret_cast<const char *>(&V);
    size_t left = sizeof V;
    while (left > 0) {
        ssize_t n = write(Fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Runs the check in a child and waits for its verdict (bounded).
check_verdict CheckInChild(const char *User, const char *Password, const char *RHost, bool Login)
{
    static const char Name[] = "VysValidateCTextPasswd";
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        VysSSTrc(Name, "pipe failed");
        return {VYS_EUSERCHECK, WHY_CHILD};
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VysSSTrc(Name, "fork failed");
        close(p[0]);
        close(p[1]);
        return {VYS_EUSERCHECK, WHY_CHILD};
    }
    if (pid == 0) {
        // The modules may start programs and wait for them; no handler of
        // the caller runs here.
        for (int s : {SIGCHLD, SIGALRM, SIGIO, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) (void)VysSigSet(s, SIG_DFL);
        (void)VysSigSetMask(nullptr);
        close(p[0]);
        check_verdict v = CheckHere(User, Password, RHost, Login);
        _exit(Deliver(p[1], v) ? 0 : 1);
    }
    close(p[1]);
    unique_fd rd(p[0]);
    check_verdict v = {VYS_EUSERCHECK, WHY_CHILD};
    char got[sizeof v];
    size_t have = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = CheckLimit * 1000L - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
        if (left <= 0) {
            VysTxtTrc(Name, "check did not finish in time");
            kill(pid, SIGKILL);
            break;
        }
        pollfd pf{rd.get(), POLLIN, 0};
        int n = poll(&pf, 1, static_cast<int>(left));
        if (n <= 0) continue;   // interrupted, or the time check above ends it
        ssize_t r = read(rd.get(), got + have, sizeof got - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;   // the child ended without a verdict
        have += static_cast<size_t>(r);
        if (have == sizeof got) {
            memcpy(&v, got, sizeof v);
            break;
        }
    }
    // A caller that ignores SIGCHLD leaves the reaping to the kernel.
    struct sigaction cur;
    if (sigaction(SIGCHLD, nullptr, &cur) == 0 && cur.sa_handler != SIG_IGN) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (v.Rc != VYS_OK) v.Rc = VYS_EUSERCHECK;
    return v;
}

// ---- Time of a check ------------------------------------------------------------
//
// Refusals are timed, per kind of check (PAM or the shadow file alone) and
// per kind of user (with or without a passwd entry), and every refusal is
// held until it has taken as long as the slower of the two medians of its
// kind. How a module treats a name it does not know (it may skip the hash,
// the name service may look further) thus does not show in the time of
// the answer.

enum { CHECK_SAMPLES = 15 };

struct check_times {
    double Ms[CHECK_SAMPLES];
    int Count;   // samples taken, at most CHECK_SAMPLES
    int Next;    // slot of the next sample
};
check_times Times[2][2];   // [PAM decides][user known]

double NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int CheckKind()
{
    return HubPamConfigured(PamService()) ? 1 : 0;
}

void NoteTime(check_times &T, double Ms)
{
    T.Ms[T.Next] = Ms;
    T.Next = (T.Next + 1) % CHECK_SAMPLES;
    if (T.Count < CHECK_SAMPLES) ++T.Count;
}

// Median of the samples; 0 without any.
double Median(const check_times &T)
{
    if (T.Count == 0) return 0;
    double v[CHECK_SAMPLES];
    memcpy(v, T.Ms, sizeof(double) * static_cast<size_t>(T.Count));
    for (int i = 1; i < T.Count; ++i)
        for (int j = i; j > 0 && v[j - 1] > v[j]; --j) {
            double x = v[j];
            v[j] = v[j - 1];
            v[j - 1] = x;
        }
    return v[T.Count / 2];
}

// Waits until Ms milliseconds have passed since Start.
void HoldUntil(double Start, double Ms)
{
    for (;;) {
        double left = Start + Ms - NowMs();
        if (left <= 0) return;
        timespec ts = {static_cast<time_t>(left / 1e3), static_cast<long>(fmod(left, 1e3) * 1e6)};
        nanosleep(&ts, nullptr);
    }
}

// The timed check with its event lines.
int Check(const char *User, const char *Password, const char *RHost, bool Login, int *Known)
{
    static const char Name[] = "VysValidateCTextPasswd";
    char ub[51];
    if (Known != nullptr) *Known = 1;
    if (User == nullptr || Password == nullptr) return VYS_EUSERCHECK;
    int kind = CheckKind();
    double start = NowMs();
    check_verdict v = CheckInChild(User, Password, RHost, Login);
    bool ok = v.Rc == VYS_OK && v.Why == WHY_OK;
    if (!ok && v.Why != WHY_CHILD) {
        NoteTime(Times[kind][v.Why == WHY_NOPASSWD ? 0 : 1], NowMs() - start);
        double a = Median(Times[kind][0]), b = Median(Times[kind][1]);
        HoldUntil(start, a > b ? a : b);
    }
    const char *u = UserForLog(User, ub, sizeof ub);
    switch (v.Why) {
    case WHY_OK:
        VysTxtTrc(Name, "password ok");
        break;
    case WHY_NOPASSWD:
        if (Known != nullptr) *Known = 0;
        VysTxtTrc(Name, "user not known");
        break;
    case WHY_PAM:
        VysTxtTrc(Name, "PAM passwd validation failed");
        break;
    case WHY_NOSHADOW:
        LogError("GetShadowPasswd", 0, "User id '%s' is not known", u);
        LogError(Name, 0, "User '%s' is not known", u);
        break;
    case WHY_TOOLONG:
        LogError("GetShadowPasswd", 0, "Shadow password for '%s' is too long", u);
        LogError(Name, 0, "User '%s' is not known", u);
        break;
    case WHY_EMPTY:
        // No password on the account: not enough for a login from the network.
        VysTxtTrc(Name, "password null");
        LogError(Name, 0, "Password for '%s' is invalid", u);
        break;
    case WHY_INVALID:
        LogError(Name, 0, "Password for '%s' is invalid", u);
        break;
    default:
        LogError(Name, 0, "Password check for '%s' could not be completed", u);
        break;
    }
    return ok ? VYS_OK : VYS_EUSERCHECK;
}

}  // namespace

// The conversation answers only what a password check expects: a password
// prompt without echo gets the password, error and information texts get no
// reply; any other style fails the conversation.
extern "C" int PamConv(int NumMsg, const struct pam_message **Msg, struct pam_response **Resp, void *AppData)
{
    if (Resp == nullptr) return PAM_CONV_ERR;
    *Resp = nullptr;
    VysTxtTrcF("PamConv", "PamConv called with %d messages\n", NumMsg);
    if (NumMsg <= 0 || NumMsg > PAM_MAX_NUM_MSG || Msg == nullptr) return PAM_CONV_ERR;
    auto *ad = static_cast<const pam_appdata *>(AppData);
    const char *pw = ad != nullptr && ad->Password != nullptr ? ad->Password : "";
    auto *r = static_cast<pam_response *>(calloc(static_cast<size_t>(NumMsg), sizeof(pam_response)));
    if (r == nullptr) return PAM_CONV_ERR;
    for (int i = 0; i < NumMsg; i++) {
        if (Msg[i] == nullptr) goto fail;
        VysTxtTrcF("PamConv", "msg style %d msg %s\n", Msg[i]->msg_style,
                   Msg[i]->msg != nullptr ? Msg[i]->msg : "");
        switch (Msg[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            r[i].resp = strdup(pw);
            if (r[i].resp == nullptr) goto fail;
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            goto fail;
        }
        r[i].resp_retcode = 0;
    }
    *Resp = r;
    return PAM_SUCCESS;
fail:
    FreeReplies(r, NumMsg);
    return PAM_CONV_ERR;
}

void HubSetShadowPath(const char *Path)
{
    VysReloadClose(&ShadowFile);
    snprintf(ShadowPath, sizeof ShadowPath, "%s", Path);
}

void HubSetPamConfig(const char *EtcDir, const char *VendorDir, const char *ConfFile)
{
    snprintf(PamEtcDir, sizeof PamEtcDir, "%s", EtcDir);
    snprintf(PamVendorDir, sizeof PamVendorDir, "%s", VendorDir);
    snprintf(PamConfFile, sizeof PamConfFile, "%s", ConfFile);
}

void HubSetCheckLimit(int Seconds) { CheckLimit = Seconds < 1 ? 1 : Seconds; }

int HubPamConfigured(const char *Service)
{
    // A name PAM would not look up as a file is left to PAM, which refuses it.
    if (Service == nullptr || *Service == 0 || strchr(Service, '/') != nullptr || strcmp(Service, ".") == 0 ||
        strcmp(Service, "..") == 0)
        return 1;
    struct stat st;
    if (stat(PamEtcDir, &st) == 0 && S_ISDIR(st.st_mode)) {
        for (const char *dir : {PamEtcDir, PamVendorDir})
            if (Exists(dir, Service) || Exists(dir, "other")) return 1;
        return 0;
    }
    return stat(PamConfFile, &st) == 0 ? 1 : 0;
}

const char *GetShadowPasswd(const char *User)
{
    VysTraceScope ts("GetShadowPasswd");
    char ub[51];
    shadow_why why;
    const char *found = ShadowLookup(User, &why);
    if (why == SHADOW_TOOLONG)
        LogError("GetShadowPasswd", 0, "Shadow password for '%s' is too long", UserForLog(User, ub, sizeof ub));
    else if (found == nullptr)
        LogError("GetShadowPasswd", 0, "User id '%s' is not known", UserForLog(User ? User : "", ub, sizeof ub));
    return found;
}

int VysPAMValidateCTextPasswd(const char *User, const char *Password, const char *RHost)
{
    VysTraceScope ts("VysPAMValidateCTextPasswd");
    const char *service = PamService();

    pam_appdata ad{Password};
    const pam_conv conv{PamConv, &ad};
    pam_handle_t *pamh = nullptr;
    int r = pam_start(service, User, &conv, &pamh);
    if (r != PAM_SUCCESS) {
        VysTxtTrcF("VysPAMValidateCTextPasswd", "pam_start result = %d pam error %s\n", r, pam_strerror(pamh, r));
        if (pamh != nullptr) pam_end(pamh, r);
        return VYS_EUSERCHECK;
    }
    int s = pam_set_item(pamh, PAM_TTY, "unknown");
    if (s != PAM_SUCCESS)
        VysTxtTrcF("VysPAMValidateCTextPasswd", "pam_set_term result = %d pam error %s\n", s, pam_strerror(pamh, s));
    if (RHost != nullptr && *RHost != 0) {
        s = pam_set_item(pamh, PAM_RHOST, RHost);
        if (s != PAM_SUCCESS)
            VysTxtTrcF("VysPAMValidateCTextPasswd", "pam_set_rhost result = %d pam error %s\n", s,
                       pam_strerror(pamh, s));
    }
    void (*nodelay)(int, unsigned, void *) = PamNoDelay;
    s = pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void *>(nodelay));
    if (s != PAM_SUCCESS)
        VysTxtTrcF("VysPAMValidateCTextPasswd", "pam_set_delay result = %d pam error %s\n", s,
                   pam_strerror(pamh, s));

    r = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (r != PAM_SUCCESS) {
        VysTxtTrcF("VysPAMValidateCTextPasswd", "pam_authenticate result = %d pam error %s\n", r,
                   pam_strerror(pamh, r));
        pam_end(pamh, r);
        return VYS_EUSERCHECK;
    }
    r = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (r != PAM_SUCCESS) {
        VysTxtTrcF("VysPAMValidateCTextPasswd", "pam_acct_mgmt result = %d pam error %s\n", r,
                   pam_strerror(pamh, r));
        pam_end(pamh, r);
        return VYS_EUSERCHECK;
    }
    r = pam_end(pamh, PAM_SUCCESS);
    if (r != PAM_SUCCESS)
        VysTxtTrcF("VysPAMValidateCTextPasswd", "pam_end result = %d pam error %s\n", r, pam_strerror(nullptr, r));
    return VYS_OK;
}

int VysValidateCTextPasswd(const char *User, const char *Password, const passwd *, const char *RHost)
{
    VysTraceScope ts("VysValidateCTextPasswd");
    return Check(User, Password, RHost, false, nullptr);
}

int HubCheckLogin(const char *User, const char *Password, const char *RHost, int *Known)
{
    VysTraceScope ts("HubCheckLogin");
    return Check(User, Password, RHost, true, Known);
}

int VysUnscrambleFor(const char *User, const char *Scrambled, char *Clear, size_t ClearSize)
{
    if (ClearSize == 0) return VYS_EUSERCHECK;
    Clear[0] = 0;
    size_t len = strlen(Scrambled);
    if (len > VYS_NETID_TEXT) return VYS_EUSERCHECK;   // comes from a user-id text of at most 50
    if (Scyens(ScrSeed(User, strlen(User)), static_cast<int>(len), Scrambled, Clear, ClearSize) != VYS_OK) {
        Clear[0] = 0;
        return VYS_EUSERCHECK;
    }
    return VYS_OK;
}

int VysValidateEncryptPasswd(const char *User, const char *Scrambled, const passwd *Entry, const char *RHost)
{
    VysTraceScope ts("VysValidateEncryptPasswd");
    if (User == nullptr || Scrambled == nullptr) return VYS_EUSERCHECK;
    char clear[52];
    if (VysUnscrambleFor(User, Scrambled, clear, sizeof clear) != VYS_OK) return VYS_EUSERCHECK;
    int rc = VysValidateCTextPasswd(User, clear, Entry, RHost);
    explicit_bzero(clear, sizeof clear);
    return rc;
}
