// hubd's password checks: clear text through PAM, the shadow file when PAM
// cannot be used, the scrambled "+" form and pre-encrypted shadow hashes.
// Every refusal is 11015 (VYS_EUSERCHECK).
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
// 1 while clear-text passwords go to PAM first. Goes to 0, for the rest of
// the process, only when PAM itself cannot be used (pam_start fails, or the
// stack answers PAM_SERVICE_ERR, PAM_SYSTEM_ERR, PAM_ABORT or
// PAM_AUTHINFO_UNAVAIL); never because of one user's result.
extern int PamEnabled;

// PAM service: JX_PAM_SERVICE, else this.
inline constexpr char HubPamDefaultService[] = "login";

// Longest encrypted password kept from the shadow file.
enum { VYS_SHADOW_PWD_MAX = 256 };

// Shadow file path, "/etc/shadow" unless set (tests). The path is copied.
void HubSetShadowPath(const char *Path);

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
// Clear-text password of User. PAM first (while PamEnabled): its acceptance
// (authentication and account management) accepts, its refusal refuses; the
// shadow file is consulted only when PAM cannot be used. An empty shadow
// password is refused. RHost: the caller's address for PAM_RHOST, or null
// for a local request. Entry: User's passwd entry (may be null).
// Returns 0 or 11015.
[[nodiscard]] int VysValidateCTextPasswd(const char *User, const char *Password, const passwd *Entry,
                                         const char *RHost);

// PAM alone. 0 accepted; 11015 refused or PAM unusable, *Unusable telling
// which (1: PAM could not be used, PamEnabled is then 0).
[[nodiscard]] int VysPAMValidateCTextPasswd(const char *User, const char *Password, const char *RHost,
                                            int *Unusable);

// Scrambled "+" form (leading '+' included), keyed by User's last
// character; unscrambled, then checked as clear text. 0 or 11015.
[[nodiscard]] int VysValidateEncryptPasswd(const char *User, const char *Scrambled, const passwd *Entry,
                                           const char *RHost);

// Pre-encrypted password: accepted only when it equals User's shadow entry
// exactly. Empty, locked ("!" or "*" first) and missing entries are refused.
// 0 or 11015.
[[nodiscard]] int VysValidateUnixPasswd(const char *User, const char *Encrypted, const passwd *Entry);

// User's encrypted password from the shadow file into Dest (DestSize bytes).
// 0; 11015 when the shadow file has no entry (Dest then gets Entry's
// password field, or "" without Entry); 11074 when it does not fit Dest.
[[nodiscard]] int VysExtractUnixPasswd(const char *User, char *Dest, size_t DestSize, const passwd *Entry);

// User's encrypted password ("" for none), or null when the user has no
// entry, the entry is over-long or the file cannot be read. The text stays
// valid until the next call.
const char *GetShadowPasswd(const char *User);
