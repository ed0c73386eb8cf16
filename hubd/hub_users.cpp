// Users file reader and the outgoing user mapping.
#include "hub_users.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hub_scramble.h"
#include "vys_codes.h"
#include "vys_fopen.h"
#include "vys_fd.h"
#include "vys_trace.h"

users_file UsersFile;

namespace {

char UsersPath[PATH_MAX] = "/etc/USERS-FILE";
vys_reload UsersStream = VYS_RELOAD_INIT(UsersPath);

void FreeSubs(users_sub *S)
{
    while (S != nullptr) {
        users_sub *next = S->Next;
        free(S->System);
        if (S->Netid != nullptr) {
            explicit_bzero(S->Netid, strlen(S->Netid));
            free(S->Netid);
        }
        free(S);
        S = next;
    }
}

void FreeRecs(users_rec *R)
{
    while (R != nullptr) {
        users_rec *next = R->Next;
        free(R->Name);
        FreeSubs(R->Subs);
        free(R);
        R = next;
    }
}

char *CopyText(const char *P, size_t N)
{
    char *s = static_cast<char *>(malloc(N + 1));
    if (s == nullptr) return nullptr;
    memcpy(s, P, N);
    s[N] = 0;
    return s;
}

users_rec *FindRec(users_rec *R, const char *Name)
{
    for (; R != nullptr; R = R->Next)
        if (strcmp(R->Name, Name) == 0) return R;
    return nullptr;
}

users_sub *FindSub(users_sub *S, const char *System)
{
    for (; S != nullptr; S = S->Next)
        if (strcmp(S->System, System) == 0) return S;
    return nullptr;
}

// Netid of Rec for System, else for "*"; null when neither.
const char *RecNetid(users_rec *Rec, const char *System)
{
    users_sub *s = FindSub(Rec->Subs, System);
    if (s == nullptr) s = FindSub(Rec->Subs, "*");
    return s != nullptr ? s->Netid : nullptr;
}

int CopyNetid(const char *Src, char *Netid, size_t NetidSize)
{
    size_t n = strlen(Src);
    if (n > VYS_NETID_MAX || n >= NetidSize) {
        VysTxtTrc("VysExtractNetid", "network id too long");
        return VYS_EUSERID;
    }
    memcpy(Netid, Src, n + 1);
    return VYS_OK;
}

// User, ',' and the "+" form of Password keyed by Seed into Out, within
// VYS_NETID_MAX and OutSize.
int JoinScrambled(const char *User, size_t ULen, const char *Password, char Seed, char *Out, size_t OutSize)
{
    size_t plen = strlen(Password);
    size_t total = ULen + 2 + plen;   // user ',' '+' form
    if (total > VYS_NETID_MAX || total >= OutSize) {
        VysTxtTrc("VysGetNetid", "network id too long");
        return VYS_EUSERID;
    }
    memcpy(Out, User, ULen);
    Out[ULen] = ',';
    int count;
    int rc = Roquet(Seed, Password, &count, Out + ULen + 1, OutSize - ULen - 1);
    if (rc != VYS_OK) Out[0] = 0;
    return rc;
}

}  // namespace

void HubSetUsersFilePath(const char *Path)
{
    FreeUsersFile(&UsersFile);
    VysReloadClose(&UsersStream);
    snprintf(UsersPath, sizeof UsersPath, "%s", Path);
}

void FreeUsersFile(users_file *UF)
{
    FreeRecs(UF->Users);
    FreeRecs(UF->Groups);
    *UF = users_file{};
}

int ExtractUsersFile(FILE *F, users_file *UF)
{
    VysTraceScope ts("ExtractUsersFile");
    users_rec **utail = &UF->Users, **gtail = &UF->Groups;
    while (*utail != nullptr) utail = &(*utail)->Next;
    while (*gtail != nullptr) gtail = &(*gtail)->Next;

    bool inRecord = false;
    users_rec *rec = nullptr;         // record in hand; null for one that no lookup can match
    users_sub **stail = nullptr;
    char *line = nullptr;
    size_t cap = 0;
    int rc = VYS_OK;
    for (;;) {
        ssize_t n = VysGetLine(&line, &cap, F);
        if (n < 0) break;
        if (n > 0 && line[n - 1] == '\n') line[--n] = 0;

        if (inRecord) {
            if (line[0] == '#') {   // end line
                inRecord = false;
                continue;
            }
            char *colon = strchr(line, ':');
            if (colon == nullptr) {
                VysTxtTrc("ExtractUsersFile", "No colon in subrecord");
                inRecord = false;
                continue;
            }
            size_t slen = static_cast<size_t>(colon - line);
            char *sys = CopyText(line, slen);
            VysTxtTrc("ExtractUsersFile", sys != nullptr ? sys : "");
            if (rec == nullptr) {
                free(sys);
                continue;
            }
            char *netid = strdup(colon + 1);
            auto *sub = static_cast<users_sub *>(calloc(1, sizeof(users_sub)));
            if (sys == nullptr || netid == nullptr || sub == nullptr) {
                free(sys);
                free(netid);
                free(sub);
                rc = VYS_ENOMEM;
                break;
            }
            sub->System = sys;
            sub->Netid = netid;
            *stail = sub;
            stail = &sub->Next;
            continue;
        }

        // Between records: blank and comment lines are skipped.
        char *p = line + strspn(line, " \t\r\f\v");
        if (*p == 0 || *p == '#') continue;
        inRecord = true;
        rec = nullptr;
        char *colon = strchr(p, ':');
        if (colon == p || colon == nullptr) {
            char cut[81];
            VysTxtTrcF("ExtractUsersFile", "Userid/groupid %s has no terminating :", VysSecretCut(p, cut, sizeof cut));
        }
        if (colon == p) {
            rc = VYS_EUSERSFILE;
            break;
        }
        if (colon == nullptr) continue;
        bool group = *p == '.';
        const char *name = group ? p + 1 : p;
        VysTxtTrc("ExtractUsersFile", group ? "Groupid record" : "Userid record");
        auto *r = static_cast<users_rec *>(calloc(1, sizeof(users_rec)));
        char *nm = CopyText(name, static_cast<size_t>(colon - name));
        if (r == nullptr || nm == nullptr) {
            free(r);
            free(nm);
            rc = VYS_ENOMEM;
            break;
        }
        r->Name = nm;
        users_rec ***tail = group ? &gtail : &utail;
        **tail = r;
        *tail = &r->Next;
        rec = r;
        stail = &r->Subs;
    }
    if (line != nullptr) {
        explicit_bzero(line, cap);
        free(line);
    }
    return rc;
}

int ReadUsersFile()
{
    VysTraceScope ts("ReadUsersFile");
    if (UsersFile.Loaded && !VysReloadChanged(&UsersStream, &UsersFile.Stamp)) return VYS_OK;
    FILE *f;
    vys_file_id id;
    int rc = VysReloadOpen(&UsersStream, &f, &id);
    if (rc != VYS_OK) {
        VysTxtTrc("ReadUsersFile", rc == VYS_EROUTESTAT ? "fstat failure" : "VysOpenUsersFile failure");
        return rc;
    }
    if (UsersFile.Loaded && VysFileIdSame(&id, &UsersFile.Stamp)) return VYS_OK;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        VysTxtTrc("ReadUsersFile", "fstat failure");
        return VYS_EROUTESTAT;
    }
    VysTxtTrc("ReadUsersFile", "USERS-FILE being re-read");
    if (st.st_uid != 0 || (st.st_mode & 077) != 0)
        LogError("ReadUsersFile", 0, "%s should be owned by root with mode 0600", UsersPath);
    FreeUsersFile(&UsersFile);
    rc = ExtractUsersFile(f, &UsersFile);
    UsersFile.Stamp = id;
    UsersFile.Loaded = 1;
    return rc;
}

int VysExtractNetid(const char *System, const char *User, const char *Group, char *Netid, size_t NetidSize)
{
    VysTraceScope ts("VysExtractNetid");
    if (NetidSize == 0) return VYS_EUSERID;
    Netid[0] = 0;
    if (ReadUsersFile() != VYS_OK) return VYS_OK;   // no usable file maps nobody
    const char *found = nullptr;
    if (User != nullptr && *User != 0)
        if (users_rec *r = FindRec(UsersFile.Users, User); r != nullptr) {
            VysTxtTrc("VysExtractNetid", "Found userid");
            found = RecNetid(r, System);
        }
    if (found == nullptr && Group != nullptr && *Group != 0)
        if (users_rec *r = FindRec(UsersFile.Groups, Group); r != nullptr) {
            found = RecNetid(r, System);
            if (found != nullptr) VysTxtTrc("VysExtractNetid", "Found groupid");
        }
    return found != nullptr ? CopyNetid(found, Netid, NetidSize) : VYS_OK;
}

int VysGetNetid(const char *ThisUserid, const char *ThisGroupid, const char *Userid, const char *System, int Class,
                int Flags, char *Netid, size_t NetidSize)
{
    VysTraceScope ts("VysGetNetid");
    if (NetidSize == 0) return VYS_EUSERID;
    Netid[0] = 0;
    if (Userid == nullptr) Userid = "";
    if (Flags & VYS_CF_RELAYED) {
        VysTxtTrc("VysGetNetid", "Rewire");
        return CopyNetid(Userid, Netid, NetidSize);
    }
    if (*Userid != 0) {
        VysTxtTrc("VysGetNetid", "supplied userid");
        const vys_userpw split = VysSplitUserPw(Userid);
        if (!split.HasPassword) return CopyNetid(Userid, Netid, NetidSize);
        size_t ulen = split.UserLength;
        char ub[51];
        VysTxtTrc("VysGetNetid", "supplied password");
        VysTxtTrc("VysGetNetid", VysSecretCut(Userid, ub, sizeof ub));
        return JoinScrambled(Userid, ulen, split.Password, ScrSeed(Userid, ulen), Netid, NetidSize);
    }

    VysTxtTrc("VysGetNetid", "Null userid");
    if (int rc = VysExtractNetid(System, ThisUserid, ThisGroupid, Netid, NetidSize); rc != VYS_OK) return rc;
    if (Netid[0] != 0 || Class != IPC_CLASS_PROGRAM) return VYS_OK;

    VysTxtTrc("VysGetNetid", "No USERS-FILE entry");
    const passwd *pw = ThisUserid != nullptr && *ThisUserid != 0 ? getpwnam(ThisUserid) : nullptr;
    if (pw == nullptr) return VYS_EUSERID;
    char hash[VYS_SHADOW_PWD_MAX + 1];
    int rc = VysExtractUnixPasswd(ThisUserid, hash, sizeof hash, pw);
    if (rc == VYS_OK) {
        size_t ulen = strlen(ThisUserid), hlen = strlen(hash);
        if (ulen + 1 + hlen > VYS_NETID_MAX || ulen + 1 + hlen >= NetidSize) {
            VysTxtTrc("VysGetNetid", "network id too long");
            rc = VYS_EUSERID;
        } else {
            memcpy(Netid, ThisUserid, ulen);
            Netid[ulen] = ',';
            memcpy(Netid + ulen + 1, hash, hlen + 1);
        }
    }
    explicit_bzero(hash, sizeof hash);
    return rc;
}

int EncAccPwd(const char *Account, const char *Password, char *Out, size_t OutSize, const char *ServerName)
{
    VysTraceScope ts("EncAccPwd");
    if (OutSize == 0) return VYS_EUSERID;
    Out[0] = 0;
    size_t slen = VysSplitUserPw(ServerName).UserLength;
    return JoinScrambled(Account, strlen(Account), Password, ScrSeed(ServerName, slen), Out, OutSize);
}
