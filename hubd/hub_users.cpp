// Users file reader and its lookup by user, group and system.
#include "hub_users.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_fopen.h"
#include "vys_fd.h"
#include "vys_trace.h"

// Maps a calling user, or failing that its group, to the network id stored for a destination
// system. The text file is held in UsersFile as two linked lists, users and groups, whose records
// each own a list of system entries. Every lookup first brings these lists up to date through
// ReadUsersFile, which parses again only when the file's identity has changed. A reload frees the
// old records, so a pointer into them must not be kept across a lookup.
users_file UsersFile;

namespace {

char UsersPath[PATH_MAX] = "/etc/USERS-FILE";
vys_reload UsersStream = VYS_RELOAD_INIT(UsersPath);

void FreeSubs(users_sub *S)
{
    while (S != nullptr) {
        users_sub *next = S->Next;
        free(S->System);
        // A network id can carry a password, so its bytes are overwritten before the memory is
        // released; unlike a plain memset, explicit_bzero is not optimized away.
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

// P needs no terminator, since exactly N bytes are taken. The caller frees the copy; null means
// out of memory.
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
    // The exact system wins wherever it stands: with "*:a" before "SYS1:b", SYS1 gets b and any
    // other system gets a.
    users_sub *s = FindSub(Rec->Subs, System);
    if (s == nullptr) s = FindSub(Rec->Subs, "*");
    return s != nullptr ? s->Netid : nullptr;
}

}  // namespace

int HubCopyNetid(const char *Src, char *Netid, size_t NetidSize)
{
    size_t n = strlen(Src);
    // The second test keeps room for the terminator: 50 characters need a buffer of 51.
    if (n > VYS_NETID_MAX || n >= NetidSize) {
        VysTxtTrc("VysExtractNetid", "network id too long");
        return VYS_EUSERID;
    }
    memcpy(Netid, Src, n + 1);
    return VYS_OK;
}

void HubSetUsersFilePath(const char *Path)
{
    // Clearing the records also resets Loaded, which forces the next ReadUsersFile to open the new
    // path.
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
    // Each tail points at the null link that ends its list, so an empty list needs no special case
    // and new records keep file order.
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
            // Only the first column counts here: " #x:y" inside a record is an entry for system "
            // #x".
            if (line[0] == '#') {   // end line
                inRecord = false;
                continue;
            }
            // The first colon splits the line, so later ones stay in the network id:
            // "SYS1:joe,+a:b" gives "joe,+a:b".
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
        // Set before the header is checked, so that the lines under a header without a colon are
        // consumed as its entries and not mistaken for new headers.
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
        // The record is linked before its entries are read, so after a later failure FreeUsersFile
        // still reaches it and whatever it holds.
        users_rec ***tail = group ? &gtail : &utail;
        **tail = r;
        *tail = &r->Next;
        rec = r;
        stail = &r->Subs;
    }
    if (line != nullptr) {
        // The whole capacity is wiped, not just the last line, because a longer earlier line may
        // have left part of a network id behind.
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
    // The old records go only once the new file is open and its status read; a failure before this
    // point leaves them in place.
    FreeUsersFile(&UsersFile);
    rc = ExtractUsersFile(f, &UsersFile);
    // Stamped even when the parse failed: this call returns the failure, but the next one on an
    // unchanged file returns VYS_OK with the partial lists.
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
    // The group is also tried when the user has a record but no entry for this system or "*". An
    // empty entry such as "SYS1:" does count as found and stops the search.
    if (found == nullptr && Group != nullptr && *Group != 0)
        if (users_rec *r = FindRec(UsersFile.Groups, Group); r != nullptr) {
            found = RecNetid(r, System);
            if (found != nullptr) VysTxtTrc("VysExtractNetid", "Found groupid");
        }
    return found != nullptr ? HubCopyNetid(found, Netid, NetidSize) : VYS_OK;
}
