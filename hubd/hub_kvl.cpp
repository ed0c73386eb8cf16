// Kvl session accounting: the sessions each Kvl host allows per service
// (/etc/KVL-CONFIG), the table of free ones (/etc/KVL-SESSIONS, rebuilt at
// every start), KVL SESSION requests (21) and releases (22), and KVLHOST,
// the name of a calling Kvl host.
//
// Sessions file: one line a host block of the configuration, in its order,
// "%s:%d:%d:%d:%d:%d:%d:%d" (host, free sessions of services 0 to 6) padded
// so that the counts can change in place; a line is rewritten at exactly
// its old length, so the newline and the lines after it stay.
#include "hub_kvl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "hub_daemon.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_route.h"
#include "vys_settings.h"
#include "vys_trace.h"

namespace {

// The path pointers are stored, not copied, so a string given to HubSetKvlPaths must outlive its
// use here.
const char *ConfigPath = "/etc/KVL-CONFIG";
const char *SessionsPath = "/etc/KVL-SESSIONS";

// Line buffers are two characters larger, 101 bytes, so fgets can hold 99 characters, the newline
// and the terminator.
enum { LINE_MAX_CHARS = 99 };

// Counts is indexed by service number, that is by position in KvlServiceList, and the columns of
// the sessions file follow the same order.
struct kvl_host {
    std::string Name;
    int Counts[VYS_KVL_SERVICES];
};

// The configured numbers, kept from the start: a release never goes above them.
std::vector<kvl_host> Configured;
// Opened by the first session request and kept open between requests; null means that the next
// request opens the file again.
FILE *Sessions = nullptr;

// Fields of a line split at ':', empty ones skipped (the line end stays
// part of the last field).
std::vector<std::string> Fields(const char *Line)
{
    // "hostA:H:\n" gives "hostA", "H" and "\n", while "hostA:H\n" gives "hostA" and "H\n". Because
    // empty fields are dropped, "a::b" gives just "a" and "b", so later fields move forward.
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = Line; *p != '\0'; ++p) {
        if (*p == ':') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The comparison is exact, so a name that still carries its line end is not found and gives -1.
int ServiceIndex(const std::string &Name)
{
    for (int i = 0; i < VYS_KVL_SERVICES; ++i)
        if (Name == KvlServiceList[i]) return i;
    return -1;
}

// A line of at most 99 characters; what is longer is read as further lines.
bool ReadLine(FILE *F, char *Line, size_t Size) { return fgets(Line, static_cast<int>(Size), F) != nullptr; }

// Turns the request round: its ReturnKey becomes the destination, and service, source and
// destination are echoed so the caller can match the answer. The whole structure is zeroed first
// because all of it is sent, and the audit line is written before the send.
void Reply(const ipc_kvl_msg &Req, int Type, const char *Text)
{
    ipc_kvl_msg a;
    memset(&a, 0, sizeof a);
    a.MsgDest = Req.ReturnKey;
    a.MsgType = Type;
    a.KVLService = Req.KVLService;
    memcpy(a.Source, Req.Source, sizeof a.Source);
    memcpy(a.Destination, Req.Destination, sizeof a.Destination);
    snprintf(a.ErrorString, sizeof a.ErrorString, "%s", Text);
    VysKvlAudit(&a);
    SendIpc(&a, sizeof a);
}

// Sends the NAK and gives back the return code, so a caller can refuse in a single return
// statement.
int Refused(const ipc_kvl_msg &Req, const char *Text)
{
    Reply(Req, IPC_KVL_SESSION_NAK, Text);
    return VYS_EHOPLIMIT;
}

// Message fields may fill their array without a terminator, so the length is bounded by the array
// size.
template <size_t N> std::string Text(const char (&Field)[N]) { return std::string(Field, strnlen(Field, N)); }

} // namespace

// After this call every release is refused until VysKvlInitSessions has run again, because an
// empty Configured gives a ceiling of 0.
void HubSetKvlPaths(const char *Config, const char *SessionsFile)
{
    ConfigPath = Config != nullptr ? Config : "/etc/KVL-CONFIG";
    SessionsPath = SessionsFile != nullptr ? SessionsFile : "/etc/KVL-SESSIONS";
    if (Sessions != nullptr) fclose(Sessions);
    Sessions = nullptr;
    Configured.clear();
}

// The configuration is opened before anything else is touched, so when it is missing the previous
// sessions file and Configured stay as they were.
int VysKvlInitSessions()
{
    static const char Name[] = "VysKvlInitSessions";
    VysTraceScope t(Name);
    struct stat st;
    if (stat(ConfigPath, &st) != 0) return VYS_ELOCK;
    FILE *cfg = fopen(ConfigPath, "re");
    if (cfg == nullptr) {
        HubEvent(VYS_ELOCK, "%s,fopen() KVL-CONFIG", Name);
        return VYS_ELOCK;
    }
    if (Sessions != nullptr) fclose(Sessions);
    Sessions = nullptr;
    // Opening for writing truncates the file: sessions taken before the start are forgotten and
    // each host begins with its full configured numbers.
    FILE *out = fopen(SessionsPath, "we");
    if (out == nullptr) {
        HubEvent(VYS_ELOCK, "%s,fopen() KVL-SESSs", Name);
        fclose(cfg);
        return VYS_ELOCK;
    }
    Configured.clear();
    char line[LINE_MAX_CHARS + 2];
    bool inBlock = false;
    // Writes the line of the block that has just ended. With no open block it does nothing, so
    // several '#' lines in a row are harmless. The trailing tabs and space are the spare room that
    // an in-place rewrite needs.
    auto flush = [&] {
        if (!inBlock) return;
        const kvl_host &h = Configured.back();
        fprintf(out, "%s:%d:%d:%d:%d:%d:%d:%d\t\t\t \n", h.Name.c_str(), h.Counts[0], h.Counts[1], h.Counts[2],
                h.Counts[3], h.Counts[4], h.Counts[5], h.Counts[6]);
        inBlock = false;
    };
    while (ReadLine(cfg, line, sizeof line)) {
        // Only a '#' line or the end of the file closes a block. Inside an open block every other
        // line is looked up as a service, and unknown names are skipped.
        if (line[0] == '#') {
            flush();
            continue;
        }
        std::vector<std::string> f = Fields(line);
        if (f.empty()) continue;
        if (!inBlock) {
            // "name:H:" opens a block; the H must be followed by its ':'.
            if (f.size() >= 2 && f[1] == "H") {
                Configured.push_back(kvl_host{.Name = f[0], .Counts = {0, 0, 0, 0, 0, 0, 0}});
                inBlock = true;
            }
            continue;
        }
        int s = ServiceIndex(f[0]);
        if (s < 0) continue;
        int count = 0;
        if (f.size() >= 2) {
            std::string c = f[1];
            // The last field still holds the line end, so "5\n" becomes "5". If nothing but line
            // ends is there, npos + 1 wraps to 0 and the whole string is erased.
            c.erase(c.find_last_not_of("\r\n") + 1);
            if (!VysParseInt(c.c_str(), 0, 1000000, &count)) count = 0;
        }
        // Services that a block doesn't name keep 0, and if one is named twice the later line
        // counts.
        Configured.back().Counts[s] = count;
    }
    flush();
    fclose(cfg);
    // Buffered lines may reach the disk only at the close, so a write error can first show here;
    // it is logged, but the start still succeeds.
    int wrote = fclose(out);
    chmod(SessionsPath, 0700);
    if (wrote != 0) HubEvent(errno, "%s,fclose() KVL-SESSs", Name);
    char text[VYS_RECORD_LEN];
    VysMessage(365, text);
    HubEvent(0, "%s", text);
    return VYS_OK;
}

// Finds the host's line, changes one of its seven counts, writes the line back in place and only
// then sends the ACK. Any message type other than a request is handled as a release.
int VysKvlUpdateSessions(ipc_msgs *Msg, int)
{
    static const char Name[] = "VysKvlUpdateSessions";
    VysTraceScope t(Name);
    const ipc_kvl_msg &m = Msg->Kvl;
    const bool request = m.MsgType == IPC_KVL_SESSION_REQ;
    if (m.KVLService < 0 || m.KVLService >= VYS_KVL_SERVICES) return Refused(m, "invalid service");
    // hubd's loop never sleeps: one try a request.
    if (Sessions == nullptr) Sessions = fopen(SessionsPath, "r+e");
    if (Sessions == nullptr) return Refused(m, "unable to open session file");
    // For services 0 to 2 the sessions are counted against the destination host, for 3 to 6
    // against the source host.
    const std::string host = m.KVLService <= 2 ? Text(m.Destination) : Text(m.Source);

    rewind(Sessions);
    // Every answer leaves the file at its start for the next request.
    auto refuse = [&](const char *Why) {
        rewind(Sessions);
        return Refused(m, Why);
    };
    char line[LINE_MAX_CHARS + 2];
    long at = 0;
    std::vector<std::string> f;
    for (;;) {
        // The offset is taken before the read, since the rewrite has to return to the start of
        // this line.
        at = ftell(Sessions);
        if (!ReadLine(Sessions, line, sizeof line)) return refuse("system not found in session file");
        f = Fields(line);
        if (f.empty()) return refuse("invalid session file format");
        if (f[0] == host) break;
    }
    int counts[VYS_KVL_SERVICES];
    // The name and all seven counts must be present; the size test comes first so that f is not
    // indexed past its end.
    bool ok = f.size() >= 1 + VYS_KVL_SERVICES;
    for (int i = 0; ok && i < VYS_KVL_SERVICES; ++i) {
        std::string c = f[1 + i];
        // The last count carries the padding, for example "3\t\t\t \n", and has to be cut to "3"
        // before it is parsed.
        c.erase(c.find_last_not_of(" \t\r\n") + 1);
        ok = VysParseInt(c.c_str(), 0, 1000000, &counts[i]);
    }
    size_t oldLen = strcspn(line, "\n");
    if (!ok) return refuse("invalid session file format");
    int &count = counts[m.KVLService];
    std::string text;
    if (request) {
        // The count is of free sessions, so a request takes one away and 0 means that none is
        // left.
        if (count < 1) return refuse("session not available");
        --count;
        text = "session allocated";
    } else {
        // With 4 configured, 3 free becomes 4, but a release at 4 free is refused. A host missing
        // from Configured keeps a ceiling of 0 and is refused too.
        int most = 0;
        for (const kvl_host &h : Configured)
            if (h.Name == host) most = h.Counts[m.KVLService];
        if (count >= most) return refuse("session not allocated");
        ++count;
        std::string given = Text(m.ErrorString);
        text = given.empty() ? "session de-allocated" : given;
    }
    char out[LINE_MAX_CHARS + 2];
    int n = snprintf(out, sizeof out, "%s:%d:%d:%d:%d:%d:%d:%d\t", host.c_str(), counts[0], counts[1], counts[2],
                     counts[3], counts[4], counts[5], counts[6]);
    // "hostA:10:0:0:0:0:0:0" with its padding is 24 characters long. Taking one session gives
    // "hostA:9:0:0:0:0:0:0" and a tab, 20 characters, and 4 blanks fill the rest. A longer text
    // would run over the newline into the next host's line.
    if (n < 0 || static_cast<size_t>(n) > oldLen) return refuse("invalid session file format");
    memset(out + n, ' ', oldLen - static_cast<size_t>(n));
    // The seek is also what C requires between reading and writing on one stream. The flush puts
    // the new count in the file before the ACK goes out.
    if (fseek(Sessions, at, SEEK_SET) != 0 || fwrite(out, 1, oldLen, Sessions) != oldLen || fflush(Sessions) != 0) {
        HubEvent(errno, "%s,write KVL-SESSs", Name);
        // The stream stays open for later requests, so its error state must not be carried over to
        // them.
        clearerr(Sessions);
        return refuse("unable to open session file");
    }
    rewind(Sessions);
    Reply(m, IPC_KVL_SESSION_ACK, text.c_str());
    return VYS_OK;
}

int VysGetKvlHostName(const address *Calling, int HwType, char *KvlHost, size_t Size)
{
    static const char Name[] = "VysGetKvlHostName";
    VysTraceScope t(Name);
    if (Size > 0) KvlHost[0] = '\0';
    // MaxHwProviders is itself a valid index, here and in the listening code.
    if (HwType < 0 || HwType > MaxHwProviders) return VYS_ENOTFOUND;
    const hardware_funcs &row = HwFuncs[HwType];
    // A negative length counts as 0; the resulting empty caller matches no destination.
    const std::string caller(reinterpret_cast<const char *>(Calling->Nsap),
                             strnlen(reinterpret_cast<const char *>(Calling->Nsap),
                                     Calling->NsapLen < 0 ? 0 : static_cast<size_t>(Calling->NsapLen)));
    host_descriptor *h = nullptr;
    char *name = nullptr;
    for (VysGetNextDest(&h, &name); h != nullptr; VysGetNextDest(&h, &name)) {
        VysTxtTrcF(Name, "Destination %s", name != nullptr ? name : "");
        if (h->HwType != HwType) continue;
        // GetAddr works on a zeroed, writable copy, so the route entry itself stays unchanged.
        uchar raw[256];
        memset(raw, 0, sizeof raw);
        memcpy(raw, h->NetworkAddr, strnlen(reinterpret_cast<const char *>(h->NetworkAddr), sizeof h->NetworkAddr));
        int len = 0;
        address a;
        memset(&a, 0, sizeof a);
        // A destination whose address cannot be converted is passed over and the search goes on.
        if (row.GetAddr(&len, raw) != VYS_OK || row.CommAddr(raw, len, &a) != VYS_OK) continue;
        // The whole printable address: 10.0.0.1 is not 10.0.0.12.
        std::string nsap(reinterpret_cast<const char *>(a.Nsap),
                         strnlen(reinterpret_cast<const char *>(a.Nsap),
                                 a.NsapLen < 0 ? 0 : static_cast<size_t>(a.NsapLen)));
        if (nsap != caller || caller.empty()) continue;
        snprintf(KvlHost, Size, "%s", name != nullptr ? name : "");
        VysTxtTrcF(Name, "KVLHOST=%s", KvlHost);
        return VYS_OK;
    }
    return VYS_ENOTFOUND;
}
