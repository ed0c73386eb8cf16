// Line-id hosts file and the rhosts check of hubd -x.
#include "hub_rhosts.h"

#include "hub_daemon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include "vys_codes.h"
#include "vys_fopen.h"
#include "vys_errors.h"
#include "vys_trace.h"

// Decides whether a caller may be admitted by rhosts rules instead of a password, with the help of
// a file that maps line ids to host names. ValidateRhosts drives it: it takes the caller's address
// from HubPeerAddr, gets a host name from GetHostByLineid, and asks the rhosts rules once that
// name has resolved to the address. The lookup first calls ReadLineidHostsFile, which refreshes
// the lists held in this global when the file has changed. Host names handed out point into those
// lists, so a reload, a free or a path change ends their life.
lineid_hosts_file LineidHostsFile;

namespace {

enum { LINE_MAX_TEXT = 80, LINEID_MAX = 50 };

char LineidHostsPath[PATH_MAX] = "/etc/LINEIDHOSTS-FILE";
vys_reload LineidHostsStream = VYS_RELOAD_INIT(LineidHostsPath);

const char Blanks[] = " \t\r\n\f\v";

void TraceCode(const char *Name, const char *What, int Code)
{
    char text[100];
    (void)VycError(Code, text);
    VysTxtTrcF(Name, "%s: %s", What, text);
}

// The text of the line id up to its N-th '-' (N 1 or 2; all of it when it
// has fewer), into Out; false when that does not fit.
bool CutAt(const char *Lineid, int N, char *Out, size_t Size)
{
    const char *p = Lineid;
    for (int i = 0; i < N && p != nullptr; ++i) {
        p = strchr(p, '-');
        // Steps past a '-' only while another is wanted, so p ends on the N-th one: "A-B-C" with N
        // 2 stops at index 3 and yields "A-B", with N 1 "A". With too few signs p becomes null and
        // the whole text is taken.
        if (p != nullptr && i + 1 < N) ++p;
    }
    size_t n = p != nullptr ? static_cast<size_t>(p - Lineid) : strlen(Lineid);
    if (n >= Size) return false;
    memcpy(Out, Lineid, n);
    Out[n] = '\0';
    return true;
}

// The text returned belongs to the list entry: callers must not free it or keep it past the list.
const char *Find(generalptr *List, const char *Name)
{
    generalptr *g = nullptr;
    return VysFindName(Name, List, &g) == VYS_OK ? g->C.Text : nullptr;
}

// The address of a name resolution result as the peer's family gives it.
bool SameAddress(const addrinfo *A, int Family, const unsigned char *Raw)
{
    // The family test has to come before the casts, since it decides which sockaddr layout ai_addr
    // points to.
    if (A->ai_family != Family) return false;
    if (Family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in *>(A->ai_addr)->sin_addr, Raw, 4) == 0;
    return memcmp(&reinterpret_cast<const sockaddr_in6 *>(A->ai_addr)->sin6_addr, Raw, 16) == 0;
}

// Host resolves (among its addresses) to the peer's address.
bool HostIsPeer(const char *Host, int Family, const unsigned char *Raw)
{
    if (Host == nullptr || *Host == '\0') return false;
    addrinfo hints{};
    hints.ai_family = Family;
    // Naming one socket type keeps getaddrinfo from listing an address once per type. A failed
    // lookup counts as "not the peer", so the caller is refused.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(Host, nullptr, &hints, &res) != 0) return false;
    bool same = false;
    for (const addrinfo *a = res; a != nullptr && !same; a = a->ai_next) same = SameAddress(a, Family, Raw);
    freeaddrinfo(res);
    return same;
}

} // namespace

bool HubPeerAddr(const hub_peer *Peer, int *Family, unsigned char *Raw, char *Text, size_t TextSize)
{
    *Family = 0;
    if (Peer == nullptr || Peer->SwType != VYS_SW_SOCKET || Peer->Length < static_cast<int>(sizeof(sa_family_t)))
        return false;
    sockaddr_storage ss{};
    // Copying into a zeroed sockaddr_storage gives proper alignment, and the bound keeps an
    // overlong Length from overrunning it. The branches below still check Length against the full
    // size of their family's structure.
    memcpy(&ss, Peer->Addr, static_cast<size_t>(Peer->Length) < sizeof ss ? Peer->Length : sizeof ss);
    unsigned char raw[16];
    if (ss.ss_family == AF_INET && Peer->Length >= static_cast<int>(sizeof(sockaddr_in))) {
        memcpy(raw, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, 4);
        *Family = AF_INET;
    } else if (ss.ss_family == AF_INET6 && Peer->Length >= static_cast<int>(sizeof(sockaddr_in6))) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr;
        // An IPv4 caller on an IPv6 socket arrives as a mapped address. Its last 4 bytes are taken
        // as AF_INET, so that it can match the IPv4 addresses of a host.
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            memcpy(raw, a.s6_addr + 12, 4);
            *Family = AF_INET;
        } else {
            memcpy(raw, a.s6_addr, 16);
            *Family = AF_INET6;
        }
    } else {
        return false;
    }
    // Raw needs room for 16 bytes, though only the first 4 are written for AF_INET.
    if (Raw != nullptr) memcpy(Raw, raw, *Family == AF_INET ? 4 : 16);
    if (Text != nullptr && inet_ntop(*Family, raw, Text, static_cast<socklen_t>(TextSize)) == nullptr) {
        *Family = 0;
        return false;
    }
    return true;
}

void FreeLineidHostsFile(lineid_hosts_file *LF)
{
    VysFreeList(&LF->Full);
    VysFreeList(&LF->Partial);
    VysFreeList(&LF->Domain);
    // With Loaded at 0 the old Stamp is no longer consulted, so the next ReadLineidHostsFile reads
    // the file again.
    LF->Loaded = 0;
}

void HubSetLineidHostsPath(const char *Path)
{
    VysReloadClose(&LineidHostsStream);
    FreeLineidHostsFile(&LineidHostsFile);
    snprintf(LineidHostsPath, sizeof LineidHostsPath, "%s", Path != nullptr ? Path : "/etc/LINEIDHOSTS-FILE");
}

int ExtractLineidHostsFile(FILE *F, lineid_hosts_file *LF)
{
    static const char Name[] = "ExtractLineidHostsFile";
    VysTraceScope t(Name);
    char *line = nullptr;
    size_t cap = 0;
    int rc = VYS_OK;
    for (;;) {
        ssize_t n = VysGetLine(&line, &cap, F);
        if (n < 0) break;
        if (static_cast<size_t>(n) > LINE_MAX_TEXT) line[LINE_MAX_TEXT] = '\0';
        char *p = line + strspn(line, Blanks);
        if (*p == '\0' || *p == '#') continue;
        char *id = p;
        p += strcspn(p, Blanks);
        // Moves past the terminator only if text follows. A line with an id alone thus gets an
        // empty host, which HostIsPeer later rejects.
        if (*p != '\0') *p++ = '\0';
        p += strspn(p, Blanks);
        char *host = p;
        host[strcspn(host, Blanks)] = '\0';
        size_t idlen = strlen(id);
        // Must happen before the count, as it shifts the kind: "A-B-" becomes "A-B", one '-', and
        // is a partial entry instead of a full one.
        if (idlen > 0 && id[idlen - 1] == '-') id[--idlen] = '\0';
        int dashes = 0;
        for (const char *d = id; *d; ++d) dashes += *d == '-';
        VysTxtTrcF(Name, "LINEID = %s Host = %s", id, host);
        // Stopping here also keeps dashes within 0 to 2, the valid indexes of Kinds.
        if (dashes >= 3) {
            VysTxtTrcF(Name, "Lineid %s has %d '-': the file is read no further", id, dashes);
            rc = VYS_EROUTECOPY;
            break;
        }
        static const char *const Kinds[] = {"Domain only lineid", "Partial lineid", "Full lineid"};
        VysTxtTrc(Name, Kinds[dashes]);
        generalptr **list = dashes == 2 ? &LF->Full : dashes == 1 ? &LF->Partial : &LF->Domain;
        // The line buffer is reused for the next line, so the host needs its own copy. Once
        // VysAddToQ succeeds the list holds it; on failure it is freed here.
        char *copy = strdup(host);
        if (copy == nullptr) {
            rc = VYS_ENOMEM;
            break;
        }
        rc = VysAddToQ(id, copy, list, 'p');
        if (rc != VYS_OK) {
            free(copy);
            break;
        }
    }
    free(line);
    return rc;
}

int ReadLineidHostsFile()
{
    static const char Name[] = "ReadLineidHostsFile";
    VysTraceScope t(Name);
    if (LineidHostsFile.Loaded && !VysReloadChanged(&LineidHostsStream, &LineidHostsFile.Stamp)) return VYS_OK;
    FILE *f = nullptr;
    vys_file_id id;
    int rc = VysReloadOpen(&LineidHostsStream, &f, &id);
    if (rc != VYS_OK) {
        VysTxtTrc(Name, rc == VYS_EROUTESTAT ? "fstat failure" : "VysOpenLineidHostsFile failure");
        // No file, no trust: what was read of an earlier one goes.
        FreeLineidHostsFile(&LineidHostsFile);
        return rc;
    }
    // The stream may report a change although the opened file has the identity already stored; the
    // lists are then kept.
    if (LineidHostsFile.Loaded && VysFileIdSame(&id, &LineidHostsFile.Stamp)) return VYS_OK;
    VysTxtTrc(Name, "LINEIDHOSTS-FILE being re-read");
    FreeLineidHostsFile(&LineidHostsFile);
    rc = ExtractLineidHostsFile(f, &LineidHostsFile);
    LineidHostsFile.Stamp = id;
    // Set even when the extraction failed: this call returns its code, while later calls return
    // VYS_OK with the entries read so far until the file changes.
    LineidHostsFile.Loaded = 1;
    return rc;
}

int GetHostByLineid(const char *Lineid, const char **Host)
{
    static const char Name[] = "GetHostByLineid";
    VysTraceScope t(Name);
    *Host = nullptr;
    VysTxtTrc(Name, Lineid);
    // This limit also guarantees that the cuts below fit, as cut holds 50 characters and the
    // terminator.
    if (strlen(Lineid) > LINEID_MAX) return VYS_ELINEIDBUF;
    int rc = ReadLineidHostsFile();
    if (rc != VYS_OK) {
        TraceCode(Name, "ReadLineidHostsFile", rc);
        return rc;
    }
    const char *host = Find(LineidHostsFile.Full, Lineid);
    char cut[LINEID_MAX + 1];
    // The most specific entry wins: for "A-B-C" the full list is asked for "A-B-C", then the
    // partial list for "A-B", then the domain list for "A".
    if (host == nullptr && CutAt(Lineid, 2, cut, sizeof cut)) {
        VysTxtTrcF(Name, "partial lineid %s", cut);
        host = Find(LineidHostsFile.Partial, cut);
    }
    if (host == nullptr && CutAt(Lineid, 1, cut, sizeof cut)) {
        VysTxtTrcF(Name, "domain lineid %s", cut);
        host = Find(LineidHostsFile.Domain, cut);
    }
    if (host == nullptr) {
        TraceCode(Name, Lineid, VYS_ENOTFOUND);
        return VYS_ENOTFOUND;
    }
    *Host = host;
    return VYS_OK;
}

int ValidateRhosts(const char *Lineid, const char *ClientId, const char *Userid, const hub_peer *Peer, int Relayed)
{
    static const char Name[] = "ValidateRhosts";
    VysTraceScope t(Name);
    if (!LineidHostsCheck) return VYS_ENOTALLOWED;
    if (Relayed) {
        VysTxtTrc(Name, "relayed session: no rhosts trust");
        return VYS_ENOTALLOWED;
    }
    int family = 0;
    unsigned char raw[16];
    char peer[INET6_ADDRSTRLEN];
    if (!HubPeerAddr(Peer, &family, raw, peer, sizeof peer)) {
        VysTxtTrc(Name, "caller has no IP address: no rhosts trust");
        return VYS_ENOTALLOWED;
    }
    const char *host = nullptr;
    // Whatever stopped the lookup, the caller sees the same refusal; the precise code goes to the
    // trace.
    if (GetHostByLineid(Lineid, &host) != VYS_OK) return VYS_ENOTALLOWED;
    if (!HostIsPeer(host, family, raw)) {
        VysTxtTrcF(Name, "host %s is not the caller's address %s", host, peer);
        return VYS_ENOTALLOWED;
    }
    const char *star = strchr(ClientId, '*');
    if (star == nullptr) {
        VysTxtTrcF(Name, "rhosts validation %s for host %s, remote user %s local user %s", "Invalid clientid", host,
                   ClientId, "NONE");
        return VYS_EROUTECOPY;
    }
    const char *ruser = star + 1;
    char luser[51];
    // An unusable user id becomes an empty name, which skips the password lookup below and ends in
    // VYS_EUSERID.
    if (VysUserPart(Userid, luser, sizeof luser) < 0) luser[0] = '\0';
    passwd pw, *res = nullptr;
    char buf[4096];
    // Refusal is the starting value, so an unknown user or a getpwnam_r error, such as a buffer
    // too small, leaves it standing.
    int rc = VYS_EUSERID;
    if (luser[0] != '\0' && getpwnam_r(luser, &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
        // hosts.equiv never admits root.
        int superuser = res->pw_uid == 0 ? 1 : 0;
        if (iruserok_af(raw, superuser, ruser, luser, static_cast<sa_family_t>(family)) == 0) rc = VYS_OK;
    }
    VysTxtTrcF(Name, "rhosts validation %s for host %s, remote user %s local user %s",
               rc == VYS_OK ? "succeeded" : "failed", host, ruser, luser);
    return rc;
}
