// iox: lists and selections. The Iox calls send one request each; the Rlc
// calls keep a list handle over opens, selections and reads.
#include "iox.h"
#include "iox_state.h"

#include "vys_codes.h"
#include "vys_trace.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Runs selections and saved lists, and walks through the ids they yield. The lower layer sends one
// request per call against a file reference; the upper layer wraps that reference in an rlc_list,
// which the caller gets from a select, make or get call, passes to the next-item calls and gives
// back to RlcCloseList. Kind records how the list was made, which decides at the end whether its
// file is closed. Select options and item headers pass through the shared Iox state.
enum {
    RLC_NEXT_BUF = 1024,    // RlcNext's buffer for the id as received
};

size_t Length(int Len) { return Len > 0 ? static_cast<size_t>(Len) : 0; }

// A request whose qualifier is a list name (commas sent as marks).
int ListNameRequest(uint16_t Function, long Ref, const char *Name, int NameLen)
{
    // A null name becomes an empty one whatever NameLen says.
    std::string name(Name ? Name : "", Name ? Length(NameLen) : 0);
    uint8_t q[RF_MAX_QUAL];
    msg_out o = OutInit(q, sizeof q);
    // The name goes on as a C string, which would stop at a zero byte: three bytes A, 0, B would
    // be sent as "A". Such a name is refused instead.
    if (name.find('\0') != std::string::npos || RfPutListName(&o, nullptr, name.c_str()) != 0) return VYS_EQUALLONG;
    iox_reply r;
    return IoxRequest(Function, Ref, q, static_cast<size_t>(o.pos - q), nullptr, 0, &r, nullptr, 0);
}

// A list named by its file: the name alone in the default list file, else
// comma, file, comma, name.
std::string ListName(const char *FileName, const char *ListName)
{
    std::string list = ListName ? ListName : "";
    // File "LISTS" and list "L1" give ",LISTS,L1"; with a null or empty file the result is "L1".
    // Null list names count as empty.
    if (!FileName || !*FileName) return list;
    return "," + std::string(FileName) + "," + list;
}

// The reply qualifier (an id) into the caller's id buffer.
void TakeId(const iox_reply &r, char *IdBuf, int *IdLen)
{
    // The id is copied without a terminator and without a size check, so IdBuf must have room for
    // the longest reply qualifier.
    size_t n = static_cast<size_t>(r.QualLength);
    memcpy(IdBuf, r.Qual, n);
    *IdLen = static_cast<int>(n);
}

rlc_list *NewList()
{
    // The nothrow form gives null when memory runs out, which callers turn into RLC_ENOMEM.
    auto *l = new (std::nothrow) rlc_list;
    if (l) *l = rlc_list{.FileRef = 0, .Kind = 0};
    return l;
}

// Gives users of list handles one end code of their own; other results pass through unchanged. The
// int{} makes both arms of the choice the same type.
int EndOfList(int rc) { return rc == RFC_EENDOFLIST ? int{RLC_EENDOFLIST} : rc; }

} // namespace

// ---- one request each ----------------------------------------------------------------

int IoxSelect(long Ref, const char *Criteria)
{
    VysTraceScope t("IoxSelect");
    Criteria = Criteria ? Criteria : "";
    uint8_t q[1];
    msg_out o = OutInit(q, sizeof q);
    if (RfPutSelectQual(&o, Iox.SelectMode) != 0) return VYS_EQUALLONG;
    iox_reply r;
    int rc = IoxRequest(RF_SELECT, Ref, q, sizeof q, Criteria, strlen(Criteria), &r, nullptr, 0);
    // The options serve one selection and are dropped once a reply arrives, even a failing one.
    // Without a reply they stay for the next try.
    if (r.Arrived) Iox.SelectMode = 0;
    return rc;
}

void IoxSetSelectOptions(int Options)
{
    VysTraceScope t("IoxSetSelectOptions");
    // Just these three values are accepted; another one resets the mode to 0 instead of being
    // masked. The new value replaces the old one.
    Iox.SelectMode = Options == 0x40 || Options == 0x80 || Options == 0xC0 ? static_cast<uint8_t>(Options) : 0;
}

int IoxGetList(long Ref, const char *Name, int Length)
{
    VysTraceScope t("IoxGetList");
    return ListNameRequest(RF_GET_LIST, Ref, Name, Length);
}

int IoxSaveList(long Ref, const char *Name, int Length)
{
    VysTraceScope t("IoxSaveList");
    return ListNameRequest(RF_SAVE_LIST, Ref, Name, Length);
}

int IoxDeleteList(const char *Name, int Length)
{
    VysTraceScope t("IoxDeleteList");
    return ListNameRequest(RF_DELETE_LIST, 0, Name, Length);
}

int IoxReadNext(long Ref, char *IdBuf, int *IdLen)
{
    VysTraceScope t("IoxReadNext");
    *IdLen = 0;
    iox_reply r;
    int rc = IoxRequest(RF_READNEXT, Ref, nullptr, 0, nullptr, 0, &r, nullptr, 0);
    // IdBuf is untouched on failure, and IdLen is then 0.
    if (rc == 0) TakeId(r, IdBuf, IdLen);
    return rc;
}

int IoxReadSeq(long Ref, long ListRef, char *IdBuf, int *IdLen, char *Buf, int BufLen, int *Len)
{
    VysTraceScope t("IoxReadSeq");
    *IdLen = 0;
    *Len = 0;
    uint8_t q[1];
    msg_out o = OutInit(q, sizeof q);
    // The qualifier has one byte for the list, so the low eight bits of ListRef are sent.
    if (RfPutSeqQual(&o, static_cast<uint8_t>(ListRef & 0xFF)) != 0) return VYS_EQUALLONG;
    iox_reply r;
    int rc = IoxRequest(RF_READ_SEQ, Ref, q, static_cast<size_t>(o.pos - q), nullptr, 0, &r, Buf, BufLen);
    if (!r.Arrived || r.Function != 0) return rc;
    // Qualifier: the id, then a mark and the item header when there is one.
    memcpy(IdBuf, r.Qual, static_cast<size_t>(r.QualLength));
    // The copy above takes the whole qualifier, so IdBuf needs room for more than the id. With id
    // "A1", a mark and three header bytes, six bytes are copied but IdLen becomes 2; what follows
    // the id is not part of it.
    rf_item_qual iq{};
    msg_cur c = CurInit(r.Qual, static_cast<size_t>(r.QualLength));
    (void)RfGetItemQual(&c, &iq);
    *IdLen = static_cast<int>(iq.Id.Len);
    // Without a mark there is no header in this reply, and the one stored by an earlier read
    // stays.
    if (iq.HasMark) IoxStoreHeader(iq.Hdr.Ptr, iq.Hdr.Len);
    // The id is already set at this point, but Len stays 0; the caller goes on with RfcReadRest.
    if (rc == VYS_EMOREDATA) {
        IoxKeepRest();
        return RFC_EMOREDATA;
    }
    *Len = r.DataLength;
    return rc;
}

int IoxLock(long Ref, const char *Id, int IdLen)
{
    VysTraceScope t("IoxLock");
    uint8_t q[RF_MAX_QUAL];
    msg_out o = OutInit(q, sizeof q);
    // Uses the same LockMode as the locking reads but with its own mask, so the two can send
    // different bits.
    if (RfPutLockQual(&o, Iox.LockMode & RF_LOCK_MASK, Id, Length(IdLen)) != 0) return VYS_EQUALLONG;
    iox_reply r;
    return IoxRequest(RF_LOCK, Ref, q, static_cast<size_t>(o.pos - q), nullptr, 0, &r, nullptr, 0);
}

int IoxLocate(long Ref, const char *Id, int IdLen)
{
    VysTraceScope t("IoxLocate");
    uint8_t q[RF_MAX_QUAL];
    msg_out o = OutInit(q, sizeof q);
    if (RfPutId(&o, Id, Length(IdLen)) != 0) return VYS_EQUALLONG;
    iox_reply r;
    // No item buffer is passed: the result code is the whole answer.
    return IoxRequest(RF_LOCATE, Ref, q, static_cast<size_t>(o.pos - q), nullptr, 0, &r, nullptr, 0);
}

// ---- list handles -----------------------------------------------------------------

int RlcSelect(long, const char *FileName, const char *Criteria, rlc_list **Out)
{
    VysTraceScope t("RlcSelect");
    *Out = nullptr;
    rlc_list *l = NewList();
    if (!l) return RLC_ENOMEM;
    int rc = RfcOpenFile(FileName, &l->FileRef);
    // The file is closed again if the selection fails. The close result is dropped so that the
    // caller sees the selection's error.
    if (rc == 0 && (rc = IoxSelect(l->FileRef, Criteria)) != 0) (void)RfcClose(l->FileRef);
    if (rc != 0) {
        delete l;
        return rc;
    }
    l->Kind = RLC_KIND_SELECT;
    *Out = l;
    return 0;
}

int RlcMakeList(long Ref, rlc_list **Out)
{
    VysTraceScope t("RlcMakeList");
    *Out = nullptr;
    rlc_list *l = NewList();
    if (!l) return RLC_ENOMEM;
    // Selects with empty criteria on the caller's own reference. That file stays the caller's to
    // close and must remain open while the list is in use.
    int rc = IoxSelect(Ref, "");
    if (rc != 0) {
        delete l;
        return rc;
    }
    *l = rlc_list{.FileRef = Ref, .Kind = RLC_KIND_MADE};
    *Out = l;
    return 0;
}

int RlcGetList(const char *FileName, const char *ListName_, rlc_list **Out)
{
    VysTraceScope t("RlcGetList");
    *Out = nullptr;
    rlc_list *l = NewList();
    if (!l) return RLC_ENOMEM;
    // The file name is used twice: to choose the file to open and, through ListName, as part of
    // the name sent. "LISTS" and "L1" open LISTS and ask for ",LISTS,L1".
    const char *file = FileName && *FileName ? FileName : RLC_POINTER_FILE;
    std::string name = ListName(FileName, ListName_);
    int rc = RfcOpenFile(file, &l->FileRef);
    if (rc == 0 && (rc = IoxGetList(l->FileRef, name.c_str(), static_cast<int>(name.size()))) != 0)
        (void)RfcClose(l->FileRef);
    if (rc != 0) {
        delete l;
        return rc;
    }
    l->Kind = RLC_KIND_GOT;
    *Out = l;
    return 0;
}

int RlcNext(rlc_list *List, char *IdBuf, int BufLen, int *IdLen)
{
    VysTraceScope t("RlcNext");
    *IdLen = 0;
    if (!List) return RLC_ENOLIST;
    // The id lands here first so that its length can be checked against BufLen. Being static, the
    // buffer is shared by calls on different lists, so they must not overlap.
    static char id[RLC_NEXT_BUF];
    int n = 0;
    int rc = IoxReadNext(List->FileRef, id, &n);
    if (rc != 0) return EndOfList(rc);
    // An id that does not fit is not cut: IdBuf is left alone and IdLen stays 0.
    if (n > BufLen) return RFC_EIDLONG;
    memcpy(IdBuf, id, static_cast<size_t>(n));
    *IdLen = n;
    return 0;
}

int RlcReadNextItem(rlc_list *List, long Ref, char *IdBuf, int *IdLen, char *Buf, int BufLen, int *Len)
{
    VysTraceScope t("RlcReadNextItem");
    *IdLen = 0;
    *Len = 0;
    if (!List) return RLC_ENOLIST;
    // One request fetches both id and item. RFC_EMOREDATA passes through, so a large item can be
    // continued with RfcReadRest.
    return EndOfList(IoxReadSeq(Ref, List->FileRef, IdBuf, IdLen, Buf, BufLen, Len));
}

int RlcLockReadNextItem(rlc_list *List, long Ref, char *IdBuf, int *IdLen, char *Buf, int BufLen, int *Len)
{
    VysTraceScope t("RlcLockReadNextItem");
    *IdLen = 0;
    *Len = 0;
    if (!List) return RLC_ENOLIST;
    // Takes two requests: the next id, then a locking read of that item. If the second fails,
    // IdBuf and IdLen still name the item, so a retry should use RfcLockRead; calling this again
    // would ask for the next id.
    int rc = IoxReadNext(List->FileRef, IdBuf, IdLen);
    if (rc != 0) return EndOfList(rc);
    return RfcLockRead(Ref, IdBuf, *IdLen, Buf, BufLen, Len);
}

int RlcSaveList(rlc_list *List, const char *FileName, const char *ListName_)
{
    VysTraceScope t("RlcSaveList");
    if (!List) return RLC_ENOLIST;
    std::string name = ListName(FileName, ListName_);
    // Saves through the reference held by the list, whichever file name is given; FileName just
    // becomes part of the name sent.
    return IoxSaveList(List->FileRef, name.c_str(), static_cast<int>(name.size()));
}

int RlcDeleteList(const char *FileName, const char *ListName_)
{
    VysTraceScope t("RlcDeleteList");
    std::string name = ListName(FileName, ListName_);
    // Needs no list handle and opens no file, since the name sent carries the file name.
    return IoxDeleteList(name.c_str(), static_cast<int>(name.size()));
}

int RlcCloseList(rlc_list *List)
{
    VysTraceScope t("RlcCloseList");
    if (!List) return RLC_ENOLIST;
    // Select and get opened their file themselves, so it is closed here; a list from RlcMakeList
    // uses the caller's file, which stays open.
    if (List->Kind == RLC_KIND_SELECT || List->Kind == RLC_KIND_GOT) {
        int rc = RfcClose(List->FileRef);
        // If the close fails, the handle is not freed and the caller still owns it, so the call
        // can be repeated. After success the pointer must not be used again.
        if (rc != 0) return rc;
    }
    *List = rlc_list{.FileRef = 0, .Kind = 0};
    delete List;
    return 0;
}
