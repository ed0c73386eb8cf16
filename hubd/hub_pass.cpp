// Password checks: PAM conversation, shadow-file reader, the "+" and the
// pre-encrypted forms.
#include "hub_pass.h"

#include <cerrno>
#include <climits>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include "hub_scramble.h"
#include "vys_codes.h"
#include "vys_reload.h"
#include "vys_trace.h"

int PamEnabled = 1;

namespace {

// ---- Shadow file ------------------------------------------------------------

char ShadowPath[PATH_MAX] = "/etc/shadow";
vys_reload ShadowFile = VYS_RELOAD_INIT(ShadowPath);   // replaced by rename: reopened
char ShadowPassword[VYS_SHADOW_PWD_MAX + 1];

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

// PAM's failure delay would stop hubd's loop; the delay is not slept.
void PamNoDelay(int, unsigned, void *) {}

// Results that say the PAM stack itself cannot be used.
bool PamUnusableResult(int r)
{
    return r == PAM_SERVICE_ERR || r == PAM_SYSTEM_ERR || r == PAM_ABORT || r == PAM_AUTHINFO_UNAVAIL;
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

const char *GetShadowPasswd(const char *User)
{
    VysTraceScope ts("GetShadowPasswd");
    char ub[51];
    if (User == nullptr || *User == 0 || strchr(User, ':') != nullptr || strchr(User, '\n') != nullptr) {
        LogError("GetShadowPasswd", 0, "User id '%s' is not known", UserForLog(User ? User : "", ub, sizeof ub));
        return nullptr;
    }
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
        LogError("GetShadowPasswd", 0, "User id '%s' is not known", UserForLog(User, ub, sizeof ub));
        return nullptr;
    }
    VysTxtTrc("GetShadowPasswd", UserForLog(User, ub, sizeof ub));

    size_t ulen = strlen(User);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    const char *found = nullptr;
    bool known = false;
    for (;;) {
        errno = 0;
        n = getline(&line, &cap, fp);
        if (n < 0) {
            if (errno == EINTR && !feof(fp)) {
                clearerr(fp);
                continue;
            }
            break;
        }
        if (static_cast<size_t>(n) <= ulen || memcmp(line, User, ulen) != 0 || line[ulen] != ':') continue;
        VysTxtTrc("GetShadowPasswd", "userid found");
        known = true;
        char *pw = line + ulen + 1;
        size_t plen = strcspn(pw, ":\n");
        if (plen > VYS_SHADOW_PWD_MAX) {
            LogError("GetShadowPasswd", 0, "Shadow password for '%s' is too long", UserForLog(User, ub, sizeof ub));
            break;
        }
        memcpy(ShadowPassword, pw, plen);
        ShadowPassword[plen] = 0;
        found = ShadowPassword;
        break;
    }
    if (line != nullptr) {
        explicit_bzero(line, cap);
        free(line);
    }
    if (!known) LogError("GetShadowPasswd", 0, "User id '%s' is not known", UserForLog(User, ub, sizeof ub));
    return found;
}

int VysPAMValidateCTextPasswd(const char *User, const char *Password, const char *RHost, int *Unusable)
{
    VysTraceScope ts("VysPAMValidateCTextPasswd");
    *Unusable = 0;
    const char *service = getenv("JX_PAM_SERVICE");
    if (service == nullptr || *service == 0) service = HubPamDefaultService;

    pam_appdata ad{Password};
    const pam_conv conv{PamConv, &ad};
    pam_handle_t *pamh = nullptr;
    int r = pam_start(service, User, &conv, &pamh);
    if (r != PAM_SUCCESS) {
        VysTxtTrcF("VysPAMValidateCTextPasswd", "pam_start result = %d pam error %s\n", r, pam_strerror(pamh, r));
        if (pamh != nullptr) pam_end(pamh, r);
        *Unusable = 1;
        PamEnabled = 0;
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
        if (PamUnusableResult(r)) {
            *Unusable = 1;
            PamEnabled = 0;
        }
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
    char ub[51];
    if (User == nullptr || *User == 0 || Password == nullptr) return VYS_EUSERCHECK;
    if (PamEnabled) {
        int unusable = 0;
        if (VysPAMValidateCTextPasswd(User, Password, RHost, &unusable) == VYS_OK) return VYS_OK;
        VysTxtTrc("VysValidateCTextPasswd", "PAM passwd validation failed");
        if (!unusable) return VYS_EUSERCHECK;   // PAM refused: its answer stands
    }
    const char *stored = GetShadowPasswd(User);
    if (stored == nullptr) {
        LogError("VysValidateCTextPasswd", 0, "User '%s' is not known", UserForLog(User, ub, sizeof ub));
        return VYS_EUSERCHECK;
    }
    if (*stored == 0) {
        // No password on the account: not enough for a login from the network.
        VysTxtTrc("VysValidateCTextPasswd", "password null");
        LogError("VysValidateCTextPasswd", 0, "Password for '%s' is invalid", UserForLog(User, ub, sizeof ub));
        return VYS_EUSERCHECK;
    }
    // crypt() takes the method and salt it needs from the stored text: all of
    // a "$" form, the first two characters of a traditional one.
    const char *res = crypt(Password, stored);
    if (res == nullptr || res[0] == '*' || !HashEqual(res, stored)) {
        LogError("VysValidateCTextPasswd", 0, "Password for '%s' is invalid", UserForLog(User, ub, sizeof ub));
        return VYS_EUSERCHECK;
    }
    VysTxtTrc("VysValidateCTextPasswd", "password ok");
    return VYS_OK;
}

int VysValidateEncryptPasswd(const char *User, const char *Scrambled, const passwd *Entry, const char *RHost)
{
    VysTraceScope ts("VysValidateEncryptPasswd");
    if (User == nullptr || Scrambled == nullptr) return VYS_EUSERCHECK;
    size_t len = strlen(Scrambled);
    char clear[52];
    if (len >= sizeof clear) return VYS_EUSERCHECK;   // comes from a user-id text of at most 50
    if (Scyens(ScrSeed(User, strlen(User)), static_cast<int>(len), Scrambled, clear, sizeof clear) != VYS_OK)
        return VYS_EUSERCHECK;
    int rc = VysValidateCTextPasswd(User, clear, Entry, RHost);
    explicit_bzero(clear, sizeof clear);
    return rc;
}

int VysValidateUnixPasswd(const char *User, const char *Encrypted, const passwd *)
{
    VysTraceScope ts("VysValidateUnixPasswd");
    char ub[51];
    if (User == nullptr || Encrypted == nullptr) return VYS_EUSERCHECK;
    const char *stored = GetShadowPasswd(User);
    // An empty or locked entry never matches a received text.
    if (stored == nullptr || *stored == 0 || *stored == '!' || *stored == '*' || *Encrypted == 0 ||
        !HashEqual(stored, Encrypted)) {
        LogError("VysValidateUnixPasswd", 0, "Password for %s is invalid", UserForLog(User, ub, sizeof ub));
        return VYS_EUSERCHECK;
    }
    VysTxtTrc("VysValidateUnixPasswd", "password ok");
    return VYS_OK;
}

int VysExtractUnixPasswd(const char *User, char *Dest, size_t DestSize, const passwd *Entry)
{
    VysTraceScope ts("VysExtractUnixPasswd");
    char ub[51];
    if (DestSize == 0) return VYS_ETOOLONG;
    Dest[0] = 0;
    VysTxtTrc("VysExtractUnixPasswd", UserForLog(User ? User : "", ub, sizeof ub));
    const char *stored = User != nullptr ? GetShadowPasswd(User) : nullptr;
    const char *src = stored;
    int rc = VYS_OK;
    if (src == nullptr) {
        src = Entry != nullptr && Entry->pw_passwd != nullptr ? Entry->pw_passwd : "";
        rc = VYS_EUSERCHECK;
    }
    size_t n = strlen(src);
    if (n >= DestSize) return VYS_ETOOLONG;
    memcpy(Dest, src, n + 1);
    return rc;
}
