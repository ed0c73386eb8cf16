// filehost: the record-file server. Accepts one session for the server
// "FILEHOST" and answers record-file requests until the session ends,
// serving directories as record files through the local record-file layer.
//
// Each request is received into the same message block that carries its
// reply: the handler overwrites Function with the result and sets Reference,
// the qualifier and the data; the loop sends it back.
#include "rlc_local.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_iov.h"
#include "vys_rf.h"
#include "vys_servs.h"
#include "vys_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum {
    FH_DATA = 32768,            // data of one receive
    FH_QUAL = RF_MAX_QUAL,      // qualifier of one receive
    FH_ERRSTR = 80,
    FH_ACCEPT_FLAGS = 0,
    FH_ACCEPT_TIMEOUT = 1,
    FH_IDLEN = 51,              // client id and line id buffers
};

char Server[] = "FILEHOST";
char Account[] = "";
int FileRef = 0;        // descriptor number of the open directory; low byte is the reference
int FlagDate = 0;       // header mode of the open file
int Batch = 0;
char OpenPath[RLC_PATH_LEN];
// Room for a terminator after the longest qualifier and data.
uchar DataBuf[FH_DATA + 1];
uchar QualBuf[FH_QUAL + 1];
char ErrorStr[FH_ERRSTR];

VYS_REF OwnRef() { return static_cast<VYS_REF>(FileRef & 0xFF); }

void Prepare(mcb *m)
{
    *m = mcb{.Function = 0,
             .Reference = 0,
             .QualLength = 0,
             .DataLength = 0,
             .QualBuffer = QualBuf,
             .DataBuffer = DataBuf,
             .MaxQualLength = FH_QUAL,
             .MaxDataLength = FH_DATA};
}

// The dump goes to standard output unless nothing can read it there: not
// open, or the null device. Decided once at the start, before a descriptor
// of ours can take number 1.
bool DumpOn = false;

bool StdoutReadable()
{
    struct stat out, null;
    if (fstat(STDOUT_FILENO, &out) != 0) return false;
    return !(S_ISCHR(out.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
             out.st_rdev == null.st_rdev);
}

// Title and the message: "Function:%x, Reference:%d", "QualLen:%d,
// DataLen:%d", "QualBuffer: " and the qualifier bytes, "DataBuffer: " and
// the data bytes, "MaxQLen %d, MaxDLen:%d", as one write.
void DisplayMsg(const char *Title, const mcb *m)
{
    if (!DumpOn) return;
    static char mid[] = "\nDataBuffer: ";
    char head[160], tail[64];
    int h = snprintf(head, sizeof head, "%sFunction:%x, Reference:%d\nQualLen:%d, DataLen:%d\nQualBuffer: ", Title,
                     m->Function, m->Reference, m->QualLength, m->DataLength);
    int t = snprintf(tail, sizeof tail, "\nMaxQLen %d, MaxDLen:%d\n", m->MaxQualLength, m->MaxDataLength);
    if (h < 0 || t < 0 || static_cast<size_t>(h) >= sizeof head || static_cast<size_t>(t) >= sizeof tail) return;
    iovec v[] = {{head, static_cast<size_t>(h)},
                 {m->QualBuffer, m->QualLength > 0 ? static_cast<size_t>(m->QualLength) : 0},
                 {mid, sizeof mid - 1},
                 {m->DataBuffer, m->DataLength > 0 ? static_cast<size_t>(m->DataLength) : 0},
                 {tail, static_cast<size_t>(t)}};
    vys_iov c;
    if (!c.Take(v, 5)) return;
    while (c.left > 0) {
        ssize_t n = writev(STDOUT_FILENO, c.Rest(), c.RestCount());
        if (n > 0)
            c.Advance(static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;   // nobody reads it after all
    }
}

// Reply with result Code and empty parts.
void Reply(mcb *m, int Code, VYS_REF Ref)
{
    m->Function = static_cast<VYS_FUNCTION>(Code);
    m->Reference = Ref;
    m->QualLength = 0;
    m->DataLength = 0;
}

// The reference check of every request on an open file: 1 when it failed
// (the reply 4105 is set).
int BadRef(mcb *m)
{
    if (m->Reference == OwnRef()) return 0;
    Reply(m, RFP_BADREF, OwnRef());
    return 1;
}

// The data as a terminated directory path; null for one that holds a NUL.
const char *DataPath(mcb *m)
{
    DataBuf[m->DataLength] = '\0';
    if (memchr(DataBuf, '\0', static_cast<size_t>(m->DataLength))) return nullptr;
    return reinterpret_cast<const char *>(DataBuf);
}

// An item id as a terminated string: one path component of at most
// RLC_ID_LEN bytes, else 0 (the request is refused with 4103).
int TakeId(const rf_bytes &Id, char (&Out)[RLC_ID_LEN + 1])
{
    if (Id.Len > RLC_ID_LEN || !RfItemIdOk(Id.Ptr, Id.Len)) return 0;
    memcpy(Out, Id.Ptr, Id.Len);
    Out[Id.Len] = '\0';
    return 1;
}

// Local result to peer code: Ok for 0, then the pairs, Other for the rest.
struct code_pair {
    int Local;
    int Peer;
};
template <size_t N> int MapCode(int Local, const code_pair (&Pairs)[N])
{
    if (Local == 0) return 0;
    for (const code_pair &p : Pairs)
        if (p.Local == Local) return p.Peer;
    return RFP_OTHER;
}

constexpr code_pair ReadCodes[] = {
    {DA_ENOITEM, RFP_NOITEM}, {DA_ENOMEM, RFP_NOMEM}, {DA_ENOTOPEN, RFP_BADREF}, {DA_EDENIED, RFP_DENIED}};
constexpr code_pair WriteCodes[] = {
    {DA_ENOUPDATE, RFP_NOUPDATE}, {DA_ENOTOPEN, RFP_NOFILE}, {DA_EDENIED, RFP_DENIED}, {DA_ENOITEM, RFP_NOITEM}};
constexpr code_pair PartialCodes[] = {{DA_ENOITEM, RFP_NOITEM}, {DA_ENOMEM, RFP_NOMEM},  {DA_ENOTOPEN, RFP_BADREF},
                                      {DA_EEND, RFP_BEYONDEND}, {DA_EDENIED, RFP_DENIED}};
constexpr code_pair DirCodes[] = {{DA_ENOMEM, RFP_NOMEM}, {DA_ENOTOPEN, RFP_NOFILE}};
constexpr code_pair SeqCodes[] = {
    {DA_ENOITEM, RFP_NOITEM}, {DA_ENOMEM, RFP_NOMEM}, {DA_ENOTOPEN, RFP_BADREF}, {DA_ENOLIST, RFP_NOLIST}};

// ---- handlers ----------------------------------------------------------------------
// Plain handlers fill the reply; the session handlers may receive or send
// more and return a result the loop treats like a receive result.

void SfsOPEN(mcb *m)
{
    uint8_t mode = m->QualLength >= 3 ? m->QualBuffer[2] : 0;   // missing bytes count as 0
    const char *path = DataPath(m);
    int ref = 0;
    int rc = path ? DAOpenFile((mode & RF_OPEN_UPDATE) ? 1 : 0, path, &ref) : DA_ENOTOPEN;
    if (rc == 0) {
        FileRef = ref;
        FlagDate = (mode & RF_OPEN_HEADER) ? 1 : 0;
        // It fits: DAOpenFile refuses a path longer than the field.
        size_t n = strnlen(path, sizeof OpenPath - 1);
        memcpy(OpenPath, path, n);
        OpenPath[n] = '\0';
        Reply(m, 0, OwnRef());
        memcpy(DataBuf, RF_OPEN_REPLY, sizeof RF_OPEN_REPLY);
        m->DataLength = sizeof RF_OPEN_REPLY;
        return;
    }
    Reply(m, rc == DA_EALREADYOPEN ? RFP_ALREADYOPEN : rc == DA_ENOTOPEN ? RFP_NOFILE : RFP_OTHER, OwnRef());
}

void SfsCLOSE(mcb *m)
{
    if (BadRef(m)) return;
    int rc = DACloseFile();
    FlagDate = 0;
    OpenPath[0] = '\0';
    Reply(m, rc == 0 ? 0 : rc == DA_ENOTOPEN ? RFP_BADREF : RFP_OTHER, OwnRef());
}

void SfsCREATE_FILE(mcb *m)
{
    const char *path = DataPath(m);
    int rc = path ? DACreateFile(path) : DA_EMKDIR;
    Reply(m, rc == 0 ? 0 : rc == DA_ENOPERM ? RFP_NOCREATE : rc == DA_EEXISTS ? RFP_EXISTS : RFP_OTHER, 0);
}

void SfsDELETE_FILE(mcb *m)
{
    const char *path = DataPath(m);
    Reply(m, MapCode(path ? DADeleteFile(path) : DA_ENOTOPEN, DirCodes), 0);
}

void SfsCLEAR_FILE(mcb *m)
{
    const char *path = DataPath(m);
    Reply(m, MapCode(path ? DAClearFile(path) : DA_ENOTOPEN, DirCodes), 0);
}

void SfsCLEAR(mcb *m)
{
    if (BadRef(m)) return;
    Reply(m, MapCode(DAClear(), DirCodes), OwnRef());
}

// Text or binary by the site program, as the partial read decides.
int ItemIsBinary(const char *Id)
{
    char path[RLC_ITEMPATH_LEN];
    struct stat st;
    int n = snprintf(path, sizeof path, "%s/%s", OpenPath, Id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return GetFileType(path);
}

void SfsREAD(mcb *m)
{
    if (BadRef(m)) return;
    char id[RLC_ID_LEN + 1];
    if (!TakeId(rf_bytes{m->QualBuffer, static_cast<size_t>(m->QualLength)}, id)) {
        Reply(m, RFP_NOITEM, OwnRef());
        return;
    }
    int binary = ItemIsBinary(id);
    char *buf = nullptr;
    int len = 0;
    int rc = DAReadItem(binary, id, &buf, &len);
    Reply(m, MapCode(rc, ReadCodes), OwnRef());
    if (rc != 0) return;
    m->DataBuffer = reinterpret_cast<uchar *>(buf);
    m->DataLength = len;
    if (FlagDate) {
        memcpy(QualBuf, RF_FH_HEADER, sizeof RF_FH_HEADER);
        if (binary) QualBuf[1] = RF_HDRF_BINARY;
        m->QualLength = sizeof RF_FH_HEADER;
    }
}

void SfsDELETE(mcb *m)
{
    if (BadRef(m)) return;
    char id[RLC_ID_LEN + 1];
    int rc = TakeId(rf_bytes{m->QualBuffer, static_cast<size_t>(m->QualLength)}, id) ? DADeleteItem(id) : DA_ENOITEM;
    Reply(m, MapCode(rc, ReadCodes), OwnRef());
}

void SfsSELECT(mcb *m)
{
    if (BadRef(m)) return;
    int others = 0;
    int rc = DAGenItemIdList(&others);
    Reply(m, rc == 0 ? 0 : rc == DA_ENOMEM ? RFP_NOMEM : rc == DA_ENOTOPEN ? RFP_BADREF : RFP_OTHER, OwnRef());
}

void SfsREADNEXT(mcb *m)
{
    if (BadRef(m)) return;
    char *id = nullptr;
    int rc = DAReadItemIdList(&id);
    Reply(m, rc == 0 ? 0 : rc == DA_ENOLIST ? RFP_NOLIST : rc == DA_EEND ? RFP_ENDOFLIST : RFP_OTHER, OwnRef());
    if (rc != 0) return;
    size_t n = strnlen(id, FH_QUAL);
    memcpy(QualBuf, id, n);
    m->QualLength = static_cast<int>(n);
}

void SfsEND_OF_BATCH(mcb *m)
{
    if (BadRef(m)) return;
    Batch = 0;
    Reply(m, RFP_ENDOFBATCH, OwnRef());
}

void SfsWRITE_SEQ_ALL(mcb *m)
{
    if (BadRef(m)) return;
    Batch = 1;
    Reply(m, 0, OwnRef());
}

void SfsREADPartial(mcb *m)
{
    if (BadRef(m)) return;
    msg_cur c = CurInit(m->QualBuffer, static_cast<size_t>(m->QualLength));
    rf_partial p{};
    int form = RfGetReadPartialQual(&c, &p);
    char id[RLC_ID_LEN + 1] = "";
    int idOk = form == 0 && TakeId(p.Id, id);
    fprintf(stderr, "SfsREADPartial: itemid = %s offset = %ld length = %d\n", id, p.Offset, p.Length);
    if (!idOk) {
        Reply(m, RFP_NOITEM, OwnRef());
        return;
    }
    char *buf = nullptr;
    int len = 0;
    int rc = DAReadPartialItem(id, &buf, &len, p.Offset - 1, p.Length);
    Reply(m, MapCode(rc, PartialCodes), OwnRef());
    if (rc != 0) return;
    m->DataBuffer = reinterpret_cast<uchar *>(buf);
    m->DataLength = len;
    if (FlagDate) {
        memcpy(QualBuf, RF_FH_HEADER, sizeof RF_FH_HEADER);
        m->QualLength = sizeof RF_FH_HEADER;
    }
}

void SfsWRITEPartial(mcb *m)
{
    if (BadRef(m)) return;
    msg_cur c = CurInit(m->QualBuffer, static_cast<size_t>(m->QualLength));
    rf_partial p{};
    int form = RfGetWritePartialQual(&c, &p);
    char id[RLC_ID_LEN + 1] = "";
    int idOk = form == 0 && TakeId(p.Id, id);
    fprintf(stderr, "WritePartial itemid = %s offset = %ld quallen = %d datalen = %d\n", id, p.Offset,
            m->QualLength, m->DataLength);
    if (!idOk) {
        Reply(m, RFP_NOITEM, OwnRef());
        return;
    }
    int binary = p.HasFlags && FlagDate && (p.Flags & RF_HDRF_BINARY);
    int rc = DAWritePartialItem(binary, id, reinterpret_cast<const char *>(m->DataBuffer), p.Offset - 1,
                                m->DataLength);
    fprintf(stderr, "DAWritePartialItem returned = %d\n", rc);
    Reply(m, MapCode(rc, PartialCodes), OwnRef());
}

void SfsILLEGAL(mcb *m) { Reply(m, RFP_NOTSERVED, 0); }

// Item write, whole or in pieces. RecvRc is the result of the receive that
// brought the request: 11005 when more pieces follow. A failing piece
// drops the rest of the message (it is received, not written) and its
// failure is the reply. Returns 0, or a receive failure (no reply then).
int WriteItem(VYS_SREF Shandle, mcb *m, int RecvRc, int Refused)
{
    rf_item_qual q{};
    msg_cur c = CurInit(m->QualBuffer, static_cast<size_t>(m->QualLength));
    (void)RfGetItemQual(&c, &q);
    int binary = RfWriteIsBinary(&q, FlagDate);
    char id[RLC_ID_LEN + 1];
    int code = Refused;
    if (code == 0 && !TakeId(q.Id, id)) code = RFP_NOITEM;
    int more = RecvRc == VYS_EMOREDATA;
    if (code == 0)
        code = MapCode(DAWriteItem(binary, more, id, reinterpret_cast<char *>(m->DataBuffer), m->DataLength),
                       WriteCodes);
    while (more) {
        Prepare(m);
        int rc = VysRecWaitMsg(Shandle, m);
        if (rc != 0 && rc != VYS_EMOREDATA) return rc;
        DisplayMsg("MESSAGE in to my FILEHOST\n", m);
        more = rc == VYS_EMOREDATA;
        if (code == 0)
            code = MapCode(DAWriteItem(binary, more, id, reinterpret_cast<char *>(m->DataBuffer), m->DataLength),
                           WriteCodes);
    }
    Reply(m, code, OwnRef());
    return 0;
}

int SfsWRITE(VYS_SREF Shandle, mcb *m, int RecvRc)
{
    return WriteItem(Shandle, m, RecvRc, m->Reference == OwnRef() ? 0 : RFP_BADREF);
}

int SfsBATCH_WRITE(VYS_SREF Shandle, mcb *m, int RecvRc)
{
    int refused = m->Reference != OwnRef() ? RFP_BADREF : !Batch ? RFP_NOTBATCH : 0;
    return WriteItem(Shandle, m, RecvRc, refused);
}

int SfsREAD_SEQ_ALL(VYS_SREF Shandle, mcb *m, int)
{
    if (BadRef(m)) return 0;
    if (m->QualLength != 0) {
        Reply(m, RFP_OTHER, OwnRef());
        return 0;
    }
    Reply(m, 0, OwnRef());
    DisplayMsg("MESSAGE out from my FILEHOST\n", m);
    int rc = VysSendMsg(Shandle, m);
    if (rc != 0) return rc;
    for (;;) {
        char *id = nullptr, *buf = nullptr;
        int len = 0;
        int lrc = DAReadListData(0, &id, &buf, &len);
        if (lrc != 0) {
            Prepare(m);
            Reply(m, lrc == DA_EEND ? RFP_ENDOFBATCH : MapCode(lrc, SeqCodes), OwnRef());
            return 0;
        }
        Prepare(m);
        Reply(m, 0, OwnRef());
        msg_out o = OutInit(QualBuf, FH_QUAL);
        if (RfPutSeqItemQual(&o, id, strnlen(id, RLC_ID_LEN), FlagDate) != 0) {
            Reply(m, RFP_OTHER, OwnRef());
            return 0;
        }
        m->QualLength = static_cast<int>(o.pos - QualBuf);
        m->DataBuffer = reinterpret_cast<uchar *>(buf);
        m->DataLength = len;
        if ((rc = VysSendMsg(Shandle, m)) != 0) return rc;
    }
}

// One row per served request code.
struct sfs_row {
    uint16_t Function;
    void (*Plain)(mcb *m);
    int (*Session)(VYS_SREF Shandle, mcb *m, int RecvRc);
    int Pieces;     // 1: takes the rest of a message whose data did not fit
};

constinit const sfs_row SfsRows[] = {
    {.Function = RF_CLEAR, .Plain = SfsCLEAR, .Session = nullptr, .Pieces = 0},
    {.Function = RF_READ, .Plain = SfsREAD, .Session = nullptr, .Pieces = 0},
    {.Function = RF_WRITE, .Plain = nullptr, .Session = SfsWRITE, .Pieces = 1},
    {.Function = RF_DELETE, .Plain = SfsDELETE, .Session = nullptr, .Pieces = 0},
    {.Function = RF_CLOSE, .Plain = SfsCLOSE, .Session = nullptr, .Pieces = 0},
    {.Function = RF_OPEN, .Plain = SfsOPEN, .Session = nullptr, .Pieces = 0},
    {.Function = RF_CREATE_FILE, .Plain = SfsCREATE_FILE, .Session = nullptr, .Pieces = 0},
    {.Function = RF_DELETE_FILE, .Plain = SfsDELETE_FILE, .Session = nullptr, .Pieces = 0},
    {.Function = RF_CLEAR_FILE, .Plain = SfsCLEAR_FILE, .Session = nullptr, .Pieces = 0},
    {.Function = RF_BATCH_WRITE, .Plain = nullptr, .Session = SfsBATCH_WRITE, .Pieces = 1},
    {.Function = RF_SELECT, .Plain = SfsSELECT, .Session = nullptr, .Pieces = 0},
    {.Function = RF_READNEXT, .Plain = SfsREADNEXT, .Session = nullptr, .Pieces = 0},
    {.Function = RF_READ_SEQ_ALL, .Plain = nullptr, .Session = SfsREAD_SEQ_ALL, .Pieces = 0},
    {.Function = RF_WRITE_SEQ_ALL, .Plain = SfsWRITE_SEQ_ALL, .Session = nullptr, .Pieces = 0},
    {.Function = RF_END_OF_BATCH, .Plain = SfsEND_OF_BATCH, .Session = nullptr, .Pieces = 0},
    {.Function = RF_READ_PARTIAL, .Plain = SfsREADPartial, .Session = nullptr, .Pieces = 0},
    {.Function = RF_WRITE_PARTIAL, .Plain = SfsWRITEPartial, .Session = nullptr, .Pieces = 0},
};
constinit const sfs_row SfsIllegalRow = {.Function = 0, .Plain = SfsILLEGAL, .Session = nullptr, .Pieces = 0};

const sfs_row *FindRow(uint16_t Function)
{
    for (const sfs_row &r : SfsRows)
        if (r.Function == Function) return &r;
    return &SfsIllegalRow;
}

void SetErrorStr(int Code)
{
    (void)VycError(Code, ErrorStr);
    if (!DumpOn) return;
    printf("%s", ErrorStr);
    fflush(stdout);
}

// Serves requests until the session ends or a receive, handler or send fails.
void Serve(VYS_SREF Shandle)
{
    mcb m;
    for (;;) {
        Prepare(&m);
        int rc = VysRecWaitMsg(Shandle, &m);
        if (rc != 0 && rc != VYS_EMOREDATA) {
            SetErrorStr(rc);
            return;
        }
        DisplayMsg("MESSAGE in to my FILEHOST\n", &m);
        uint16_t function = m.Function;
        const sfs_row *row = FindRow(function);
        // Cut data is never acted upon: only the item writes take the rest.
        if (rc == VYS_EMOREDATA && !row->Pieces) {
            SetErrorStr(rc);
            return;
        }
        if (row->Session) {
            rc = row->Session(Shandle, &m, rc);
        } else {
            row->Plain(&m);
        }
        DisplayMsg("MESSAGE out from my FILEHOST\n", &m);
        if (rc != 0) {
            SetErrorStr(rc);
            return;
        }
        // Batch mode holds back only the successful batch writes.
        if (Batch && function == RF_BATCH_WRITE && m.Function == 0) continue;
        if ((rc = VysSendMsg(Shandle, &m)) != 0) {
            SetErrorStr(rc);
            return;
        }
    }
}

} // namespace

int main()
{
    DumpOn = StdoutReadable();
    struct passwd *pw = getpwuid(getuid());
    if (!pw) {
        SetErrorStr(VYS_EUSERID);
        return 255;
    }
    char user[FH_IDLEN];
    if (strlen(pw->pw_name) >= sizeof user) {
        SetErrorStr(VYS_EUSERID);
        return 255;
    }
    snprintf(user, sizeof user, "%s", pw->pw_name);
    char clientId[FH_IDLEN] = "", lineid[FH_IDLEN] = "";
    int clientIdLen = 0, lineidLen = 0;
    VYS_SREF h = 0;
    int rc = VysAccept(&h, user, static_cast<int>(strlen(user)), Account, 0, Server, static_cast<int>(strlen(Server)),
                       FH_ACCEPT_FLAGS, FH_ACCEPT_TIMEOUT, clientId, &clientIdLen, lineid, &lineidLen);
    if (rc != 0) {
        SetErrorStr(rc);
        return 255;
    }
    FileRef = 0;
    Serve(h);
    return VysDisconnect(h) == 0 ? 0 : 255;
}
