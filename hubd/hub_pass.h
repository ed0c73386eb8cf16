// hubd's password checks: clear text through PAM, the shadow file where PAM
// has no configuration, and the scrambled "+" form. An encrypted password
// (a hash) is never taken for a password. Every refusal is 11015
// (VYS_EUSERCHECK).
#pragma once

#include <cstddef>

struct passwd;
struct pam_message;
struct pam_response;

// ---- Event log ------------------------------------------------------------
// Formats Format with Arg (one %s), traces it under Name and writes
// "Name: text" to the event log under service "HD" with number Code.
void LogError(const char *Name, int Code, const char *Format, const char *Arg);

// ---- Settings -------------------------------------------------------------
// PAM service: JX_PAM_SERVICE, else this.
inline constexpr char HubPamDefaultService[] = "login";

// Longest encrypted password kept from the shadow file; longest text of a
// user id and password.
enum { VYS_SHADOW_PWD_MAX = 256, VYS_NETID_TEXT = 50 };

// Shadow file path, "/etc/shadow" unless set (tests). The path is copied.
void HubSetShadowPath(const char *Path);

// Where PAM's configuration is looked for: "/etc/pam.d", "/usr/lib/pam.d"
// and "/etc/pam.conf" unless set (tests). The paths are copied.
void HubSetPamConfig(const char *EtcDir, const char *VendorDir, const char *ConfFile);

// 1 when PAM has a configuration that serves Service: a file of that name or
// "other" in one of the two directories (or, without the first directory,
// the single configuration file). Decided at each check.
int HubPamConfigured(const char *Service);

// Seconds a check may take before it is refused (default 20; tests).
void HubSetCheckLimit(int Seconds);

// PAM conversation of the checks: a password prompt without echo gets the
// password (AppData: the check's password), error and information texts get
// no reply; any other style, a count outside 1..PAM_MAX_NUM_MSG or a failed
// allocation gives PAM_CONV_ERR with *Resp null. The replies go to PAM.
extern "C" int PamConv(int NumMsg, const struct pam_message **Msg, struct pam_response **Resp, void *AppData);

// Application data of PamConv.
struct pam_appdata {
    const char *Password;
};

// ---- Checks ---------------------------------------------------------------
// Clear-text password of User, checked in a child process of its own that
// reports only its verdict (bounded by the check limit). When PAM has a
// configuration for the service, PAM decides (authentication and account
// management): any refusal or error of the stack refuses. Only where PAM
// has none is the shadow file compared; an empty shadow password is
// refused. Where the check computes no hash (a name PAM's unix module does
// not know, no usable shadow entry) one of the same kind is computed all the
// same. RHost: the caller's address for PAM_RHOST, or null. Entry is not
// used. The reason of a refusal goes to the event log, never a password or
// hash. Returns 0 or 11015.
[[nodiscard]] int VysValidateCTextPasswd(const char *User, const char *Password, const passwd *Entry,
                                         const char *RHost);

// The check of a login: as VysValidateCTextPasswd, and User must have a
// passwd entry. A user without one takes the same steps and is refused
// (*Known, when given, is then 0). Every refusal, with or without the
// entry, is answered after the same time: the slower of the recent typical
// times of the two. 0 or 11015.
[[nodiscard]] int HubCheckLogin(const char *User, const char *Password, const char *RHost, int *Known);

// The "+" form Scrambled (leading '+' included) of User's password, keyed
// by User's last character, into Clear: 0, or 11015 with Clear empty.
[[nodiscard]] int VysUnscrambleFor(const char *User, const char *Scrambled, char *Clear, size_t ClearSize);

// PAM alone, in this process: 0 accepted, 11015 refused or failed.
[[nodiscard]] int VysPAMValidateCTextPasswd(const char *User, const char *Password, const char *RHost);

// Scrambled "+" form (leading '+' included), keyed by User's last
// character; unscrambled, then checked as clear text. 0 or 11015.
[[nodiscard]] int VysValidateEncryptPasswd(const char *User, const char *Scrambled, const passwd *Entry,
                                           const char *RHost);

// User's encrypted password ("" for none), or null when the user has no
// entry, the entry is over-long or the file cannot be read (logged). The
// text stays valid until the next call.
const char *GetShadowPasswd(const char *User);
