// iox: the item calls.
#include "iox.h"
#include "iox_state.h"

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_servs.h"
#include "vys_trace.h"

#include <algorithm>
#include <cstring>

namespace {

// Carries out the item reads, writes, deletes and unlocks on an open file reference. The public
// calls pick a function code and pass it to a shared helper, which builds the qualifier from the
// item id and sends the request. State in Iox links separate calls: a read stores the item header
// for RfcGetHeader and may leave a rest for RfcReadRest, while RfcSetHeader leaves a type for the
// next whole-item write. The lock mode applies to the locking reads until it is changed.
enum { NO_ATTR = -1 };

// Zero and negative lengths count as empty, which keeps a negative int from turning into a huge
// size_t. Item and data lengths go through here too.
size_t IdLength(int IdLen) { return IdLen > 0 ? static_cast<size_t>(IdLen) : 0; }

// Qualifier of the reads: [lock byte] id [AM attribute].
int ReadQual(int Lock, const char *Id, int IdLen, int Attr, msg_out *o)
{
    size_t n = IdLength(IdLen);
    // The lock byte is present just for the locking reads, and the mask drops bits of LockMode
    // that do not belong in them. NO_ATTR is -1, so attribute 0 is still sent as an attribute.
    if (Lock) {
        uint8_t lock = Iox.LockMode & RF_LOCKREAD_MASK;
        return Attr == NO_ATTR ? RfPutLockQual(o, lock, Id, n) : RfPutLockAttrQual(o, lock, Id, n, Attr);
    }
    return Attr == NO_ATTR ? RfPutId(o, Id, n) : RfPutAttrQual(o, Id, n, Attr);
}

// Reads. Pieces 1: the rest of a larger item waits for RfcReadRest (2005);
// 0: it is dropped by the next request and the result is 11005.
int ReadCall(uint16_t Function, int Lock, long Ref, const char *Id, int IdLen, int Attr, char *Buf, int BufLen,
             int *Len, int Pieces = 1)
{
    *Len = 0;
    uint8_t q[RF_MAX_QUAL];   // a rest still waiting is dropped by the request itself
    msg_out o = OutInit(q, sizeof q);
    if (ReadQual(Lock, Id, IdLen, Attr, &o) != 0) return VYS_EQUALLONG;
    iox_reply r;
    int rc = IoxRequest(Function, Ref, q, static_cast<size_t>(o.pos - q), nullptr, 0, &r, Buf, BufLen);
    // With no reply, or with a nonzero function code in it, there is no item: Len stays 0 and the
    // header of an earlier read is kept.
    if (!r.Arrived || r.Function != 0) return rc;
    // Len is set when the item came whole. If more is to come it stays 0, and in pieces mode the
    // code is changed to RFC_EMOREDATA to tell the caller that RfcReadRest can go on.
    if (rc == VYS_EMOREDATA && Pieces) {
        IoxKeepRest();
        rc = RFC_EMOREDATA;
    } else if (rc != VYS_EMOREDATA) {
        *Len = r.DataLength;
    }
    // The reply qualifier is the item header.
    IoxStoreHeader(r.Qual, static_cast<size_t>(r.QualLength));
    return rc;
}

// The four whole-item writes: id [AM 0x00 type] while a header is pending.
int WriteCall(uint16_t Function, long Ref, const char *Id, int IdLen, const char *Item, int ItemLen)
{
    uint8_t q[RF_MAX_QUAL];
    msg_out o = OutInit(q, sizeof q);
    // A type counts as pending when WriteFlagsLen is 2; otherwise 0 is passed for it.
    if (RfPutWriteQual(&o, Id, IdLength(IdLen), Iox.WriteFlagsLen == 2 ? Iox.WriteFlags[1] : 0) != 0)
        return VYS_EQUALLONG;
    iox_reply r;
    int rc = IoxRequest(Function, Ref, q, static_cast<size_t>(o.pos - q), Item, IdLength(ItemLen), &r, nullptr, 0);
    // The pending type is cleared after success alone, so a failed write can be repeated without
    // calling RfcSetHeader again.
    if (rc == 0) {
        Iox.WriteFlags[0] = Iox.WriteFlags[1] = 0;
        Iox.WriteFlagsLen = 0;
    }
    return rc;
}

// Leaves a pending header type untouched: it waits for the next whole-item write.
int AttrWriteCall(uint16_t Function, long Ref, const char *Id, int IdLen, int Attr, const char *Value, int ValueLen)
{
    uint8_t q[RF_MAX_QUAL];
    msg_out o = OutInit(q, sizeof q);
    if (RfPutAttrQual(&o, Id, IdLength(IdLen), Attr) != 0) return VYS_EQUALLONG;
    iox_reply r;
    return IoxRequest(Function, Ref, q, static_cast<size_t>(o.pos - q), Value, IdLength(ValueLen), &r, nullptr, 0);
}

int IdCall(uint16_t Function, long Ref, const char *Id, int IdLen, const char *Data, int DataLen)
{
    // The id is sent straight from the caller's memory, with no Rf call to check its size, so the
    // limit is tested here. An id of exactly RF_MAX_QUAL bytes still passes.
    if (IdLength(IdLen) > RF_MAX_QUAL) return VYS_EQUALLONG;
    iox_reply r;
    return IoxRequest(Function, Ref, reinterpret_cast<const uint8_t *>(Id), IdLength(IdLen), Data,
                      IdLength(DataLen), &r, nullptr, 0);
}

} // namespace

int RfcRead(long Ref, const char *Id, int IdLen, char *Buf, int BufLen, int *Len)
{
    VysTraceScope t("RfcRead");
    return ReadCall(RF_READ, 0, Ref, Id, IdLen, NO_ATTR, Buf, BufLen, Len);
}

int RfcReadAttr(long Ref, const char *Id, int IdLen, int Attribute, char *Buf, int BufLen, int *Len)
{
    VysTraceScope t("RfcReadAttr");
    return ReadCall(RF_READ_ATTR, 0, Ref, Id, IdLen, Attribute, Buf, BufLen, Len);
}

int RfcLockRead(long Ref, const char *Id, int IdLen, char *Buf, int BufLen, int *Len)
{
    VysTraceScope t("RfcLockRead");
    return ReadCall(RF_LOCK_READ, 1, Ref, Id, IdLen, NO_ATTR, Buf, BufLen, Len);
}

int RfcLockReadAttr(long Ref, const char *Id, int IdLen, int Attribute, char *Buf, int BufLen, int *Len)
{
    VysTraceScope t("RfcLockReadAttr");
    return ReadCall(RF_LOCK_READ_ATTR, 1, Ref, Id, IdLen, Attribute, Buf, BufLen, Len);
}

int IoxReadLock(long Ref, const char *Id, int IdLen, char *Buf, int BufLen, int *Len)
{
    VysTraceScope t("IoxReadLock");
    // The qualifier is the bare id without a lock byte, so LockMode has no effect here. The last
    // argument turns pieces off: an item larger than Buf cannot be continued with RfcReadRest.
    return ReadCall(RF_READ_LOCK, 0, Ref, Id, IdLen, NO_ATTR, Buf, BufLen, Len, 0);
}

int RfcReadRest(long, char *Buf, int BufLen, int *Len)
{
    VysTraceScope t("RfcReadRest");
    *Len = 0;
    // Guards the wait below: with no rest due, the receive could block or take a message that
    // belongs to something else.
    if (Iox.ReadRestRetCode != RFC_EMOREDATA) return RFC_ENOTWAITING;
    // The receive needs room for a qualifier, but what arrives in it is not used; the header was
    // stored by the first read.
    uint8_t q[RF_MAX_QUAL];
    mcb in = {.Function = 0,
              .Reference = 0,
              .QualLength = 0,
              .DataLength = 0,
              .QualBuffer = q,
              .DataBuffer = reinterpret_cast<uchar *>(Buf),
              .MaxQualLength = RF_MAX_QUAL,
              .MaxDataLength = BufLen};
    int rc = VysRecWaitMsg(Iox.Shandle.Handle, &in);
    if (rc == 0 || rc == VYS_EMOREDATA) *Len = in.DataLength;
    // The waiting state lasts while more is due and ends on success or failure. If a rest takes
    // two receives, the first call returns RFC_EMOREDATA, the second 0, and a third
    // RFC_ENOTWAITING.
    if (rc == VYS_EMOREDATA) return RFC_EMOREDATA;
    Iox.ReadRestRetCode = 0;
    return rc;
}

int RfcWriteUnlock(long Ref, const char *Id, int IdLen, const char *Item, int ItemLen)
{
    VysTraceScope t("RfcWriteUnlock");
    return WriteCall(RF_WRITE, Ref, Id, IdLen, Item, ItemLen);
}

int RfcWrite(long Ref, const char *Id, int IdLen, const char *Item, int ItemLen)
{
    VysTraceScope t("RfcWrite");
    // RF_WRITE_KEEP is the plain write here; RF_WRITE belongs to RfcWriteUnlock. Mind this when
    // matching calls to function codes.
    return WriteCall(RF_WRITE_KEEP, Ref, Id, IdLen, Item, ItemLen);
}

int RfcInsertUnlock(long Ref, const char *Id, int IdLen, const char *Item, int ItemLen)
{
    VysTraceScope t("RfcInsertUnlock");
    return WriteCall(RF_INSERT_UNLOCK, Ref, Id, IdLen, Item, ItemLen);
}

int RfcInsert(long Ref, const char *Id, int IdLen, const char *Item, int ItemLen)
{
    VysTraceScope t("RfcInsert");
    return WriteCall(RF_INSERT, Ref, Id, IdLen, Item, ItemLen);
}

int RfcWriteAttrUnlock(long Ref, const char *Id, int IdLen, int Attribute, const char *Value, int ValueLen)
{
    VysTraceScope t("RfcWriteAttrUnlock");
    return AttrWriteCall(RF_WRITE_ATTR_UNLOCK, Ref, Id, IdLen, Attribute, Value, ValueLen);
}

int RfcWriteAttr(long Ref, const char *Id, int IdLen, int Attribute, const char *Value, int ValueLen)
{
    VysTraceScope t("RfcWriteAttr");
    return AttrWriteCall(RF_WRITE_ATTR, Ref, Id, IdLen, Attribute, Value, ValueLen);
}

int RfcWriteAppend(long Ref, const char *Id, int IdLen, const char *Data, int DataLen)
{
    VysTraceScope t("RfcWriteAppend");
    return IdCall(RF_WRITE_APPEND, Ref, Id, IdLen, Data, DataLen);
}

int RfcDelete(long Ref, const char *Id, int IdLen)
{
    VysTraceScope t("RfcDelete");
    return IdCall(RF_DELETE, Ref, Id, IdLen, nullptr, 0);
}

int RfcUnlock(long Ref, const char *Id, int IdLen)
{
    VysTraceScope t("RfcUnlock");
    return IdCall(RF_UNLOCK, Ref, Id, IdLen, nullptr, 0);
}

int RfcUnlockAll(long Ref)
{
    VysTraceScope t("RfcUnlockAll");
    // No id is sent, so the request names just the file reference.
    return IdCall(RF_UNLOCK_ALL, Ref, nullptr, 0, nullptr, 0);
}

void RfcSetLockMode(int Mode)
{
    VysTraceScope t("RfcSetLockMode");
    if (Mode == 0) {
        Iox.LockMode = RF_LOCK_DEFAULT;
        return;
    }
    // Bits add up over calls until Mode 0 restores the default. From 0x80, Mode 3 first clears
    // 0x80 and then sets 0x40, giving 0x40; Mode 2 alone would give 0xC0.
    if (Mode & 1) Iox.LockMode &= static_cast<uint8_t>(~0x80);
    if (Mode & 2) Iox.LockMode |= 0x40;
}

void RfcSetHeader(short Type)
{
    VysTraceScope t("RfcSetHeader");
    // Another type cancels a pending one, so the next write goes out without a header type.
    if (Type == RF_TYPE_BINARY || Type == RF_TYPE_4) {
        Iox.WriteFlags[0] = 0x00;
        Iox.WriteFlags[1] = static_cast<uint8_t>(Type);
        Iox.WriteFlagsLen = 2;
    } else {
        Iox.WriteFlags[0] = Iox.WriteFlags[1] = 0;
        Iox.WriteFlagsLen = 0;
    }
}

void RfcGetHeader(short *Type, short *Date)
{
    VysTraceScope t("RfcGetHeader");
    // Starting values for the header parse: text type and date 0.
    int type = RF_TYPE_TEXT;
    long date = 0;
    // The stored length is held between 0 and IOX_HDR_LEN, so a negative value counts as no header
    // and the parse stays within that limit.
    size_t len = std::min<size_t>(static_cast<size_t>(std::max(Iox.ReadFlagsDateLen, 0)), IOX_HDR_LEN);
    RfGetItemHeader(Iox.ReadFlagsDate, len, &type, &date);
    *Type = static_cast<short>(type);
    *Date = static_cast<short>(date);
}
