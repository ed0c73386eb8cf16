// Line ids, the requests to hubd, call user data, the installation root and
// the installation group.
#include "vys_utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sys/auxv.h>
#include <sys/msg.h>
#include <sys/random.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_fd.h"
#include "vys_ipc.h"
#include "vys_settings.h"
#include "vys_trace.h"

#ifndef VYS_INSTALL_GROUP
// Used when the build names no group; VysInstallGroupName falls back to it.
#define VYS_INSTALL_GROUP "vys"
#endif

namespace {

// ---- kept line id: XOR-masked, even and odd characters in two arrays -------
enum { LID_MAX = 50 };
// The 51 positions, terminator included, split into 26 even ones (0 to 50) and 25 odd ones (1 to
// 49).
uchar KeptEven[(LID_MAX + 2) / 2];
uchar KeptOdd[(LID_MAX + 2) / 2];
// One mask byte for each position; Stuff and Ret must see the same bytes.
uchar KeptMask[LID_MAX + 1];
int KeptFlag = 0;

int DecryptFailure = 0;   // LINEID NAK reason, kept for the process

const char *HostidPath = nullptr;

// Fills the mask once in a process. A second fill would turn an id already kept into garbage when
// Ret unmasks it.
void FillMask()
{
    static bool have = false;
    if (have) return;
    // Does not wait when the kernel's random pool isn't ready yet; a failed or short read falls to
    // the generator below, which rewrites the whole mask.
    ssize_t n = getrandom(KeptMask, sizeof(KeptMask), GRND_NONBLOCK);
    if (n != static_cast<ssize_t>(sizeof(KeptMask))) {
        unsigned v = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
        for (uchar &b : KeptMask) {
            v = v * 1103515245u + 12345u;
            b = static_cast<uchar>(v >> 16);
        }
    }
    have = true;
}

// "UNIX-" + serial + terminal suffix, or "UPROC-" + serial + "-" + pid.
int BuildLineid(char *Out)
{
    // Holds "0" or a 32-bit number of at most 10 digits with its terminator.
    char serial[16];
    VysGetSysSerial(serial);
    VysTxtTrc("VysGetLineid", "Obtained system serial number");
    char tty[256];
    const char *suffix = "";
    // Standard input, output and error are tried in that order, and the first one that is a
    // terminal gives the suffix.
    for (int fd = 0; fd <= 2; ++fd) {
        if (ttyname_r(fd, tty, sizeof(tty)) == 0) {
            // The search starts after the leading slash, so "/dev/pts/3" yields "/pts/3" and, with
            // serial 1234, the id "UNIX-1234-pts/3". A name without a second slash ends the build
            // with an error; the next descriptor isn't tried.
            const char *slash = tty[0] != '\0' ? strchr(tty + 1, '/') : nullptr;
            if (slash == nullptr) return VYS_ENOLINEID;
            suffix = slash;   // "/pts/3": its "/" is written as "-"
            break;
        }
    }
    int n;
    if (*suffix != '\0')
        n = snprintf(Out, LID_MAX + 1, "UNIX-%s-%s", serial, suffix + 1);
    else if (VysEnvInt("JX_PROCLINEID", INT_MIN, INT_MAX, 0) == 1)
        n = snprintf(Out, LID_MAX + 1, "UPROC-%s-%d", serial, static_cast<int>(getpid()));
    else
        n = snprintf(Out, LID_MAX + 1, "UNIX-%s", serial);
    // snprintf returns the length it wanted, so more than 50 means the id was cut. It is emptied,
    // because a shortened id could match another one.
    if (n < 0 || n > LID_MAX) {
        Out[0] = '\0';
        return VYS_ELINEIDBUF;
    }
    return VYS_OK;
}

// Parent of the directory that holds a file, for a path that is absolute.
bool ParentOfDir(const char *File, char *Out, size_t OutSize)
{
    char buf[PATH_MAX];
    size_t n = strlen(File);
    if (n == 0 || n >= sizeof(buf) || File[0] != '/') return false;
    std::memcpy(buf, File, n + 1);
    // The first round removes the file name, the second its directory: "/opt/vys/bin/jx" becomes
    // "/opt/vys/bin", then "/opt/vys".
    for (int round = 0; round < 2; ++round) {
        char *slash = strrchr(buf, '/');
        if (slash == nullptr) return false;
        // The leading slash is kept, so "/jx" ends as "/" and not as an empty string.
        if (slash == buf) slash[1] = '\0'; else *slash = '\0';
    }
    if (strlen(buf) >= OutSize) return false;
    strcpy(Out, buf);
    return true;
}

// ---- installation group -----------------------------------------------------
bool GrpSetgid = false;   // started set-group-id: the group is kept as saved id
// Once set, VysGroupRaise does nothing more.
bool GrpDropped = false;
gid_t GrpReal = 0;
gid_t GrpInstall = 0;

// Runs when the program is loaded, before main, so ordinary code starts with the real group in
// effect. If the change fails, GrpSetgid stays false, and raising and lowering do nothing.
__attribute__((constructor)) void VysGroupAtLoad()
{
    gid_t r, e, s;
    if (getresgid(&r, &e, &s) != 0 || e == r) return;
    // Keep the group as saved id only; it is raised for each queue call.
    if (setresgid(static_cast<gid_t>(-1), r, e) == 0) {
        GrpSetgid = true;
        GrpReal = r;
        GrpInstall = e;
    }
}

} // namespace

// ---- line ids -----------------------------------------------------------------

void Stuff(const char *Lineid)
{
    // The mask has to exist before the first character is stored.
    FillMask();
    size_t n = strnlen(Lineid, LID_MAX);
    // Covers all 51 positions and not just the text: the zeros after it are masked too, and Ret
    // needs the first of them to find the end.
    for (size_t i = 0; i <= LID_MAX; ++i) {
        uchar c = static_cast<uchar>((i < n ? static_cast<uchar>(Lineid[i]) : 0) ^ KeptMask[i]);
        if (i % 2 == 0) KeptEven[i / 2] = c; else KeptOdd[i / 2] = c;
    }
    KeptFlag = 1;
}

// Lineid must hold LID_MAX + 1 = 51 bytes. Returns 0 and leaves it untouched when no id is kept.
int Ret(char *Lineid)
{
    if (!KeptFlag) return KeptFlag;
    for (size_t i = 0; i <= LID_MAX; ++i) {
        uchar c = (i % 2 == 0) ? KeptEven[i / 2] : KeptOdd[i / 2];
        Lineid[i] = static_cast<char>(c ^ KeptMask[i]);
        if (Lineid[i] == '\0') break;
    }
    Lineid[LID_MAX] = '\0';
    return 1;
}

// Keeps the pointer, not a copy, so the string must outlive later serial lookups. Null goes back
// to /etc/hostid.
void VysSetHostidPath(const char *Path) { HostidPath = Path; }

// Serial needs at least 11 bytes, for 4294967295 and the terminator. The "0" written first stays
// when the file can't be opened or holds fewer than four bytes.
void VysGetSysSerial(char *Serial)
{
    strcpy(Serial, "0");
    unique_fd fd(open(HostidPath ? HostidPath : "/etc/hostid", O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    uint32_t id = 0;
    ssize_t n;
    do {
        n = read(fd.get(), &id, sizeof(id));
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof(id))) snprintf(Serial, 11, "%u", id);
}

// Asks hubd with line-id request Type about number Num (N bytes, N <= LID_MAX).
// VYS_OK with the answer in *M on an ACK; on a NAK hubd's reason (or
// VYS_ENOLINEID) with *Nak set; otherwise the request's or VYS_EIPCTYPE.
static int AskLineid(int Type, const char *Num, size_t N, ipc_msgs *M, bool *Nak)
{
    *Nak = false;
    // Clears what was on the stack before the message goes out, and leaves zeros after the N
    // copied bytes.
    std::memset(M, 0, sizeof(*M));
    M->LineidReq.MsgType = Type;
    std::memcpy(M->LineidReq.Lineidnum, Num, N);
    // One buffer serves both ways: the request has been sent before the answer is received into
    // it.
    int rc = VysHubdRequest(M, sizeof(ipc_lineid_req_msg), M);
    if (rc != VYS_OK) return rc;
    if (M->Hdr.MsgType == IPC_LINEID_ACK) return VYS_OK;
    if (M->Hdr.MsgType != IPC_LINEID_NAK) return VYS_EIPCTYPE;
    *Nak = true;
    // A NAK that carries no reason must still come back as an error.
    return (M->LineidRes.Reason != 0) ? M->LineidRes.Reason : VYS_ENOLINEID;
}

// Lineid must hold LID_MAX + 1 bytes. The length is 0 unless the call succeeds.
int VysDecryptLineid(const char *EncodedLineid, char *Lineid, int *Length)
{
    VysEETrc("VysDecryptLineid", VYS_ENTRY);
    int rc = VYS_OK;
    size_t n = EncodedLineid ? strlen(EncodedLineid) : 0;
    *Length = 0;
    // An earlier refusal is repeated at once, without asking hubd, even for a different encoded
    // id.
    if (DecryptFailure != 0) {
        rc = DecryptFailure;
    } else if (n > LID_MAX) {
        rc = VYS_ELINEIDLONG;
    } else if (n < 2) {
        rc = VYS_ENOLINEID;   // no number before the terminal-type digit
    } else {
        ipc_msgs m;
        bool nak = false;
        // The last character is the terminal-type digit and isn't sent: "12343" asks about number
        // "1234".
        rc = AskLineid(IPC_LINEID_REQUEST, EncodedLineid, n - 1, &m, &nak);
        if (rc == VYS_OK) {
            int len = VysIpcText(Lineid, LID_MAX + 1, m.LineidRes.Lineid);
            if (len <= 0) {
                // An ACK with no usable text counts as a refusal and is kept like one. Queue
                // errors are not kept, so a later call can try again.
                DecryptFailure = rc = VYS_ENOLINEID;
            } else {
                *Length = len;
            }
        } else if (nak) {
            DecryptFailure = rc;   // hubd's verdict stands for the life of the process.
        }
    }
    VysEETrc("VysDecryptLineid", VYS_EXIT);
    return rc;
}

// Tries the kept id first, then QUANLINEID, and builds one only if Options allows it. On entry the
// length is the size of the caller's buffer, on success the length of the id; on an error it is
// left alone.
int VysGetLineid(char *Lineid, int *Length, int Options)
{
    VysEETrc("VysGetLineid", VYS_ENTRY);
    char id[LID_MAX + 1] = {0};
    int rc = VYS_OK;
    const char *q = getenv("QUANLINEID");
    if (Ret(id)) {
        rc = VYS_OK;
    } else if (q != nullptr && *q != '\0') {
        int len = 0;
        rc = VysDecryptLineid(q, id, &len);
        // Kept before the caller's buffer is checked, so a second call with a larger buffer
        // succeeds without asking hubd again.
        if (rc == VYS_OK) Stuff(id);
    } else if (Options & VYS_LINEID_BUILD) {
        rc = BuildLineid(id);
        if (rc == VYS_OK) Stuff(id);
    } else {
        rc = VYS_ENOQUANLINEID;
    }
    if (rc == VYS_OK) {
        int len = static_cast<int>(strlen(id));
        // Equal is too small as well: an id of 10 characters needs a size of 11 for its
        // terminator.
        if (Lineid == nullptr || len >= *Length) {
            rc = VYS_ELINEIDBUF;
        } else {
            std::memcpy(Lineid, id, static_cast<size_t>(len) + 1);
            *Length = len;
        }
    }
    // Wipes the unmasked copy; a plain memset of a dying buffer could be optimized away.
    explicit_bzero(id, sizeof(id));
    VysEETrc("VysGetLineid", VYS_EXIT);
    return rc;
}

// Trades a line id for its number at hubd and exports that as QUANLINEID, where VysGetLineid in
// this process or a child finds it.
int VysGetInitLevel(const char *Lineid)
{
    VysEETrc("VysGetInitLevel", VYS_ENTRY);
    int rc = VYS_OK;
    size_t n = Lineid ? strlen(Lineid) : 0;
    if (n > LID_MAX) {
        rc = VYS_ELINEIDBUF;
    } else if (n == 0) {
        rc = VYS_EEMPTYLINEID;
    } else {
        ipc_msgs m;
        bool nak = false;
        rc = AskLineid(IPC_INIT_LEVEL, Lineid, n, &m, &nak);
        if (rc == VYS_OK) {
            char num[LID_MAX + 1];
            // Room for 50 characters, the digit and the terminator. VysDecryptLineid takes that
            // digit off again.
            char value[LID_MAX + 3];
            if (VysIpcText(num, sizeof(num), m.LineidRes.Lineid) <= 0) {
                rc = VYS_ENOLINEID;
            } else {
                // The terminal-type digit 3: not a terminal session of its own.
                snprintf(value, sizeof(value), "%s%.1d", num, 3);
                if (setenv("QUANLINEID", value, 1) != 0) rc = VYS_ENOGROUP;
            }
        }
    }
    VysEETrc("VysGetInitLevel", VYS_EXIT);
    return rc;
}

// ---- requests -------------------------------------------------------------------

int VysHubdSend(void *Msg, int Size)
{
    int qid = -1;
    int rc = VysGetHubdQid(&qid);
    if (rc != VYS_OK) return rc;
    // The lower bound makes sure that the header field set next lies inside the message. No answer
    // is awaited here.
    if (Size < static_cast<int>(sizeof(ipc_msg)) || Size > VYS_IPC_MAX_MSG) return VYS_EMSGSND;
    static_cast<ipc_msg *>(Msg)->MsgDest = VYS_IPC_TO_HUBD;
    return VysIpcSndMsg(qid, Msg, Size);
}

int VysHubdRequest(void *Msg, int Size, ipc_msgs *Answer)
{
    int qid = -1;
    int rc = VysGetHubdQid(&qid);
    if (rc != VYS_OK) return rc;
    if (Size < static_cast<int>(sizeof(ipc_msg_req)) || Size > VYS_IPC_MAX_MSG) return VYS_EMSGSND;
    ipc_msg_req *r = static_cast<ipc_msg_req *>(Msg);
    r->MsgDest = VYS_IPC_TO_HUBD;
    // The answer is picked from the queue by this process id, so processes sharing the queue get
    // their own. Two overlapping requests from one process could not be told apart.
    r->ReturnKey = getpid();
    rc = VysIpcSndMsg(qid, Msg, Size);
    // Without an Answer buffer the call ends once the message is sent.
    if (rc != VYS_OK || Answer == nullptr) return rc;
    return VysIpcRcvWaitMsg(qid, static_cast<long>(getpid()), Answer);
}

// Looks at the queue every 10 ms until no request waits, for about Ms at most: 100 allows ten
// sleeps. It also returns at once when the queue can't be examined, and reports neither case.
void VysQueueQuiet(int IpcQid, int Ms)
{
    for (int waited = 0; waited < Ms; waited += 10) {
        msqid_ds ds;
        std::memset(&ds, 0, sizeof ds);
        if (msgctl(IpcQid, IPC_STAT, &ds) != 0 || !VysRequestWaits(IpcQid, ds.msg_qnum)) return;
        timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

int VysHubdRequestConfirmed(void *Msg, int Size, ipc_msgs *Answer, bool (*Refused)(const ipc_msgs *Answer))
{
    // Tested here as well as in VysHubdRequest, because Size bounds the copy into the local
    // request below.
    if (Size < static_cast<int>(sizeof(ipc_msg_req)) || Size > VYS_IPC_MAX_MSG) return VYS_EMSGSND;
    // Msg and Answer may be one buffer: each try sends the request as given.
    ipc_msgs request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request, Msg, static_cast<size_t>(Size));
    int rc = VYS_OK;
    for (int tries = 0; tries < VYS_CONFIRM_TRIES; ++tries) {
        if (tries > 0) {
            VysTxtTrc("VysHubdRequestConfirmed", "refused while the queue was busy: trying again");
            int qid = -1;
            if (VysGetHubdQid(&qid) == VYS_OK) VysQueueQuiet(qid, VYS_CONFIRM_PAUSE_MS);
        }
        // VysHubdRequest writes the destination and return key into what it sends, so it gets a
        // copy and the original stays as given.
        ipc_msgs m = request;
        rc = VysHubdRequest(&m, Size, Answer);
        // A refusal is tried again only for root; for other users it is final at once. After the
        // last try the result is still VYS_OK, with the refusal in Answer, so callers must look at
        // the answer too.
        if (rc != VYS_OK || Answer == nullptr || getuid() != 0 || !Refused(Answer)) break;
    }
    return rc;
}

namespace {

bool NakUserId(const ipc_msgs *Answer)
{
    // The message type is tested first because it tells which member of the answer carries the
    // code.
    return (Answer->Hdr.MsgType == IPC_MANAGER_NAK && Answer->Ack.MsgInfo == VYS_EUSERID) ||
           (Answer->Hdr.MsgType == IPC_START_LOCAL_ACK && Answer->StartQuanAck.ErrCode == VYS_EUSERID);
}

} // namespace

// On success the result is the type of hubd's answer, not VYS_OK, so a NAK or a time-out also
// arrives as its message type. Answer must not be null, as it is read after the exchange.
int VysAnnounceMsg(void *Msg, int Size, ipc_msgs *Answer)
{
    VysEETrc("VysAnnounceMsg", VYS_ENTRY);
    int rc = VysHubdRequestConfirmed(Msg, Size, Answer, NakUserId);
    if (rc == VYS_OK) {
        switch (Answer->Hdr.MsgType) {
        case IPC_MANAGER_TIMEOUT:
        case IPC_MANAGER_ACK:
        case IPC_MANAGER_NAK:
        case IPC_CLIENT_ANNOUNCE_ACK:
        case IPC_START_LOCAL_ACK:
            rc = Answer->Hdr.MsgType;
            break;
        default:
            rc = VYS_EIPCTYPE;
            break;
        }
    }
    VysEETrc("VysAnnounceMsg", VYS_EXIT);
    return rc;
}

int VysSendReplyMsg(void *Msg, int Size)
{
    VysEETrc("VysSendReplyMsg", VYS_ENTRY);
    // The null answer makes this a send without a wait, though the return key is filled in, unlike
    // with VysHubdSend.
    int rc = VysHubdRequest(Msg, Size, nullptr);
    VysEETrc("VysSendReplyMsg", VYS_EXIT);
    return rc;
}

// Returns once the message is queued; VYS_OK doesn't mean that hubd has freed the resource.
int VysSendFreeMsg(int ResourceNumber)
{
    VysEETrc("VysSendFreeMsg", VYS_ENTRY);
    ipc_free_msg m;
    std::memset(&m, 0, sizeof(m));
    m.MsgType = IPC_FREE_RESOURCE;
    m.MsgResourceNumber = ResourceNumber;
    m.Pid = getpid();
    int rc = VysHubdSend(&m, sizeof(m));
    VysEETrc("VysSendFreeMsg", VYS_EXIT);
    return rc;
}

// Fills in the message type itself and returns the reason from hubd's answer. Traces and traps
// know this function as VysAnnounceRejMsg.
int VysServerReject(ipc_serverrej_msg *Msg, int Size, ipc_msgs *Answer)
{
    VysEETrc("VysAnnounceRejMsg", VYS_ENTRY);
    Msg->MsgType = IPC_SERVER_REJECT;
    int rc = VysHubdRequestConfirmed(Msg, Size, Answer, [](const ipc_msgs *A) {
        return A->Hdr.MsgType == IPC_SERVER_REJECT_RES && A->ServerRejRes.Reason == VYS_EUSERID;
    });
    if (rc == VYS_OK)
        rc = (Answer->Hdr.MsgType == IPC_SERVER_REJECT_RES) ? Answer->ServerRejRes.Reason : VYS_EIPCTYPE;
    VysEETrc("VysAnnounceRejMsg", VYS_EXIT);
    return rc;
}

// The caller sets the message type. Returns the ACK or NAK type, so a refused session is not an
// error code; a NAK isn't tried again.
int VysKvlSessionReqRel(ipc_kvl_msg *Msg, int Size, ipc_msgs *Answer)
{
    VysEETrc("VysKvlSessionReqRel", VYS_ENTRY);
    int rc = VysHubdRequest(Msg, Size, Answer);
    if (rc == VYS_OK) {
        int t = Answer->Hdr.MsgType;
        rc = (t == IPC_KVL_SESSION_ACK || t == IPC_KVL_SESSION_NAK) ? t : VYS_EIPCTYPE;
    }
    VysEETrc("VysKvlSessionReqRel", VYS_EXIT);
    return rc;
}

// System must be as large as the SysName field of the answer, since that size is the limit for the
// copy.
int VysGetThisSysName(char *System)
{
    VysEETrc("VysGetThisSysName", VYS_ENTRY);
    ipc_msgs m;
    std::memset(&m, 0, sizeof(m));
    m.SysnameReq.MsgType = IPC_SYSNAME_REQUEST;
    int rc = VysHubdRequest(&m, sizeof(ipc_sysname_req_msg), &m);
    if (rc == VYS_OK) {
        if (m.Hdr.MsgType != IPC_SYSNAME_RESPONSE)
            rc = VYS_EIPCTYPE;
        else if (m.SysnameRes.Reason != 0)
            rc = m.SysnameRes.Reason;
        else
            (void)VysIpcText(System, sizeof(m.SysnameRes.SysName), m.SysnameRes.SysName);
    }
    VysEETrc("VysGetThisSysName", VYS_EXIT);
    return rc;
}

// ---- call user data, root ------------------------------------------------

int VysGetCud(const char *Text, int *Length, uchar *Cud)
{
    VysEETrc("VysGetCud", VYS_ENTRY);
    // On entry the size of Cud; zero is reported back unless the whole text converts.
    int size = *Length;
    *Length = 0;
    const char *p = Text ? Text : "";
    while (isspace(static_cast<uchar>(*p))) ++p;
    bool dv = false;
    if (p[0] == 'D' && p[1] == 'V') {
        dv = true;
        p += 2;
        while (isspace(static_cast<uchar>(*p))) ++p;
    }
    int rc = VYS_OK;
    // Digits run to the end of the text, so a blank between or after them makes the value bad.
    size_t digits = strlen(p);
    for (size_t i = 0; i < digits; ++i)
        if (!isxdigit(static_cast<uchar>(p[i]))) rc = VYS_EBADVALUE;
    // "DV 01020" has 5 digits: 3 bytes and the 4-byte prefix make 7, written as 83 03 00 05 01 02
    // 00. The fourth byte counts digits, not bytes.
    size_t count = (digits + 1) / 2 + (dv ? 4 : 0);
    // The size must exceed the count, so those 7 bytes need a size of 8.
    if (rc == VYS_OK && (size < 0 || count >= static_cast<size_t>(size))) rc = VYS_ECUDLONG;
    if (rc == VYS_OK) {
        uchar *o = Cud;
        if (dv) {
            *o++ = 0x83;
            *o++ = 0x03;
            *o++ = 0x00;
            *o++ = static_cast<uchar>(digits);
        }
        // Relies on the isxdigit check above; other characters would give meaningless values.
        auto nib = [](char c) {
            return static_cast<uchar>(isdigit(static_cast<uchar>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
        };
        for (size_t i = 0; i < digits; i += 2) {
            uchar hi = nib(p[i]);
            uchar lo = (i + 1 < digits) ? nib(p[i + 1]) : 0;   // odd last digit padded with 0
            *o++ = static_cast<uchar>(hi << 4 | lo);
        }
        *Length = static_cast<int>(count);
    }
    VysEETrc("VysGetCud", VYS_EXIT);
    return rc;
}

// Finds the root once and returns the same static buffer from then on, so a later ProgramPath or
// JXROOT has no effect. JXROOT comes first, then the program's path, then the running executable,
// then the fixed default.
const char *VysJxRoot(const char *ProgramPath)
{
    static char root[PATH_MAX];
    static bool known = false;
    if (known) return root;
    VysEETrc("VysJxRoot", VYS_ENTRY);
    bool found = false;
    bool fromPath = false;
    const char *env = getenv("JXROOT");
    // A value too long for the buffer is passed over as if it were unset.
    if (env != nullptr && *env != '\0' && strlen(env) < sizeof(root)) {
        strcpy(root, env);
        found = true;
    }
    if (!found && ProgramPath != nullptr && strchr(ProgramPath, '/') != nullptr) {
        // The program's directory made absolute (symbolic links resolved),
        // then its parent.
        char dir[PATH_MAX];
        size_t n = static_cast<size_t>(strrchr(ProgramPath, '/') - ProgramPath);
        if (n < sizeof(dir)) {
            std::memcpy(dir, ProgramPath, n);
            dir[n] = '\0';
            // For a program directly under the root, such as "/jx", nothing is left before the
            // slash.
            if (n == 0) strcpy(dir, "/");
            char real[PATH_MAX];
            if (realpath(dir, real) != nullptr) {
                // ParentOfDir strips a file name and a directory, so a dummy name is added:
                // "/opt/vys/bin/x" gives "/opt/vys".
                strcat(real, "/x");
                found = fromPath = ParentOfDir(real, root, sizeof(root));
            }
        }
    }
    if (!found && ProgramPath != nullptr) {
        // Found through PATH: the current directory says nothing about it.
        char exe[PATH_MAX];
        // readlink writes no terminator; one byte is held back for it.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n > 0) {
            exe[n] = '\0';
            found = fromPath = ParentOfDir(exe, root, sizeof(root));
        }
    }
    if (!found) strcpy(root, "/usr/VYS");
    // A root worked out from a path is exported so that child processes agree on it. The default
    // is not exported.
    if (fromPath) {
        if (setenv("JXROOT", root, 1) == 0) VysTxtTrcF("VysJxRoot", "JXROOT=%s", root);
    }
    known = true;
    VysEETrc("VysJxRoot", VYS_EXIT);
    return root;
}

// ---- installation group -----------------------------------------------------------

const char *VysInstallGroupName()
{
    // In a program started with raised rights, such as set-group-id, the caller's environment must
    // not choose the group.
    if (getauxval(AT_SECURE) == 0) {
        const char *e = getenv("JX_GROUP");
        if (e != nullptr && *e != '\0') return e;
    }
    return VYS_INSTALL_GROUP;
}

// Accepts a group name or a number. The result is -1 until one is found, and an all-digit name is
// taken as a number without a look in the group database.
int VysInstallGid(gid_t *Gid)
{
    *Gid = static_cast<gid_t>(-1);
    const char *name = VysInstallGroupName();
    bool numeric = *name != '\0';
    for (const char *p = name; *p; ++p)
        if (!isdigit(static_cast<uchar>(*p))) numeric = false;
    if (numeric) {
        errno = 0;
        char *end = nullptr;
        unsigned long v = strtoul(name, &end, 10);
        // The highest gid_t value is refused along with larger ones, because setresgid reads it as
        // "leave unchanged".
        if (errno != 0 || *end != '\0' || v >= static_cast<unsigned long>(static_cast<gid_t>(-1)))
            return VYS_ENOTFOUND;
        *Gid = static_cast<gid_t>(v);
        return VYS_OK;
    }
    group gr;
    group *res = nullptr;
    char buf[4096];
    // An unknown name gives a return of 0 with a null result, so both have to be tested.
    if (getgrnam_r(name, &gr, buf, sizeof(buf), &res) != 0 || res == nullptr) return VYS_ENOTFOUND;
    *Gid = gr.gr_gid;
    return VYS_OK;
}

// Changes the effective group alone, which the saved id permits. Pair it with VysGroupLower around
// the queue call.
void VysGroupRaise()
{
    if (!GrpSetgid || GrpDropped) return;
    int e = errno;
    (void)setresgid(static_cast<gid_t>(-1), GrpInstall, static_cast<gid_t>(-1));
    errno = e;
}

void VysGroupLower()
{
    if (!GrpSetgid) return;
    // Keeps errno, so a caller can lower the group first and then examine why its queue call
    // failed.
    int e = errno;
    (void)setresgid(static_cast<gid_t>(-1), GrpReal, static_cast<gid_t>(-1));
    errno = e;
}

// Sets real, effective and saved group to the real one. Overwriting the saved id is what makes the
// drop lasting for an unprivileged process.
int VysDropInstallGroup()
{
    gid_t r = getgid();
    if (setresgid(r, r, r) != 0) return VYS_ECLOEXEC;
    gid_t rr, e, s;
    // Reads the ids back, so success is reported only when the effective and saved groups have
    // really changed.
    if (getresgid(&rr, &e, &s) != 0 || e != r || s != r) return VYS_ECLOEXEC;
    GrpDropped = true;
    return VYS_OK;
}
