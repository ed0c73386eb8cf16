// Record-file protocol qualifiers: builders and parsers.
#include "vys_rf.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Eighteen nines stay below the largest 64-bit long, so GetDec and RfGetItemHeader can add up that
// many digits without overflow.
enum { RF_MAX_OFFSET_DIGITS = 18 };

int PutDec(msg_out *o, long v)
{
    char t[24];
    int n = std::snprintf(t, sizeof t, "%ld", v);
    if (n < 0 || static_cast<size_t>(n) >= sizeof t) return VYS_WIRE_SHORT;
    return OutPutBytes(o, t, static_cast<size_t>(n));
}

int PutText(msg_out *o, const char *s)
{
    // A null text adds no bytes, which leaves an empty field between the marks around it.
    return s ? OutPutBytes(o, s, std::strlen(s)) : VYS_WIRE_OK;
}

// Strict decimal field: 1..MaxDigits digits, no sign, value at most Max.
int GetDec(const uint8_t *p, size_t n, size_t MaxDigits, long Max, long *v)
{
    if (n == 0 || n > MaxDigits) return RF_EFORM;
    long r = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return RF_EFORM;
        r = r * 10 + (p[i] - '0');
    }
    // The range is tested once at the end because the digit limit has already kept r from
    // overflowing. A length of 2147483648 passes the limit of ten digits and fails here.
    if (r > Max) return RF_EFORM;
    *v = r;
    return VYS_WIRE_OK;
}

// Splits the rest of the cursor at its marks: up to MaxFields fields; the
// count of marks goes to *Marks (it may exceed MaxFields - 1).
size_t SplitMarks(const msg_cur *c, rf_bytes *f, size_t MaxFields, size_t *Marks)
{
    size_t nf = 0, marks = 0;
    const uint8_t *start = c->pos;
    // The loop takes one step at the end position, without reading a byte there, to close the last
    // field. "A", a mark and "12" give two fields and one mark; an empty rest gives one empty
    // field.
    for (const uint8_t *p = c->pos; p <= c->end; p++) {
        if (p == c->end || *p == RF_AM) {
            // Surplus fields are dropped but their marks still count, which lets the callers
            // refuse them.
            if (nf < MaxFields) f[nf++] = rf_bytes{start, static_cast<size_t>(p - start)};
            if (p == c->end) break;
            marks++;
            start = p + 1;
        }
    }
    *Marks = marks;
    return nf;
}

} // namespace

int RfPutId(msg_out *o, const void *Id, size_t IdLen) { return OutPutBytes(o, Id, IdLen); }

int RfPutWriteQual(msg_out *o, const void *Id, size_t IdLen, uint8_t Type)
{
    int rc;
    if ((rc = OutPutBytes(o, Id, IdLen)) != 0) return rc;
    // Type 0 sends the bare id. Otherwise a mark and two header bytes follow, and the last of
    // these is the byte RfWriteIsBinary tests.
    if (Type == 0) return VYS_WIRE_OK;
    const uint8_t h[sizeof(rf_write_hdr)] = {RF_AM, 0x00, Type};
    return OutPutBytes(o, h, sizeof h);
}

int RfPutAttrQual(msg_out *o, const void *Id, size_t IdLen, int Attr)
{
    int rc;
    if ((rc = OutPutBytes(o, Id, IdLen)) != 0) return rc;
    if ((rc = OutPutN8(o, RF_AM)) != 0) return rc;
    return PutDec(o, Attr);
}

// The lock byte comes straight before the id with no mark between them, so the id starts at the
// second byte.
int RfPutLockQual(msg_out *o, uint8_t Lock, const void *Id, size_t IdLen)
{
    int rc;
    if ((rc = OutPutN8(o, Lock)) != 0) return rc;
    return OutPutBytes(o, Id, IdLen);
}

int RfPutLockAttrQual(msg_out *o, uint8_t Lock, const void *Id, size_t IdLen, int Attr)
{
    int rc;
    if ((rc = OutPutN8(o, Lock)) != 0) return rc;
    return RfPutAttrQual(o, Id, IdLen, Attr);
}

int RfPutOpenQual(msg_out *o, uint8_t Mode)
{
    const uint8_t q[sizeof(rf_open_qual)] = {'U', 'R', Mode};
    return OutPutBytes(o, q, sizeof q);
}

int RfPutCreateQual(msg_out *o, const rf_create *c)
{
    int rc;
    if ((rc = OutPutN8(o, c->Type)) != 0) return rc;
    if ((rc = OutPutN8(o, c->Flag)) != 0) return rc;
    const char *attrs[] = {c->DictModulo, c->DictSep, c->DataModulo, c->DataSep, c->Retrievals, c->Updates};
    // Five marks always separate the six attributes, so each keeps its position even when others
    // are null. With just DictSep set to "2" the result is a mark, 2 and four more marks.
    for (size_t i = 0; i < std::size(attrs); i++) {
        if (i > 0 && (rc = OutPutN8(o, RF_AM)) != 0) return rc;
        if ((rc = PutText(o, attrs[i])) != 0) return rc;
    }
    return VYS_WIRE_OK;
}

int RfPutSelectQual(msg_out *o, uint8_t Mode) { return OutPutN8(o, Mode); }

// A list reference of 0 adds nothing, leaving the qualifier empty.
int RfPutSeqQual(msg_out *o, uint8_t ListRef) { return ListRef ? OutPutN8(o, ListRef) : VYS_WIRE_OK; }

int RfPutListName(msg_out *o, const char *File, const char *List)
{
    int rc;
    // With a file the name is sent as mark, file, mark, list. Without one the list goes out alone
    // with its commas turned into marks, so "F,L" becomes F, mark, L.
    if (File && *File) {
        if ((rc = OutPutN8(o, RF_AM)) != 0) return rc;
        if ((rc = PutText(o, File)) != 0) return rc;
        if ((rc = OutPutN8(o, RF_AM)) != 0) return rc;
        return PutText(o, List);
    }
    for (const char *p = List ? List : ""; *p; p++)
        if ((rc = OutPutN8(o, *p == ',' ? uint8_t{RF_AM} : static_cast<uint8_t>(*p))) != 0) return rc;
    return VYS_WIRE_OK;
}

int RfPutRenameData(msg_out *o, const void *Old, size_t OldLen, const void *New, size_t NewLen)
{
    int rc;
    if ((rc = OutPutBytes(o, Old, OldLen)) != 0) return rc;
    if ((rc = OutPutN8(o, RF_AM)) != 0) return rc;
    return OutPutBytes(o, New, NewLen);
}

int RfPutReadPartialQual(msg_out *o, const void *Id, size_t IdLen, long Offset, int Length)
{
    int rc;
    if ((rc = OutPutBytes(o, Id, IdLen)) != 0) return rc;
    if ((rc = OutPutN8(o, RF_AM)) != 0) return rc;
    if ((rc = PutDec(o, Offset)) != 0) return rc;
    if ((rc = OutPutN8(o, RF_AM)) != 0) return rc;
    return PutDec(o, Length);
}

int RfPutWritePartialQual(msg_out *o, const void *Id, size_t IdLen, long Offset, const rf_bytes *Flags)
{
    int rc;
    if ((rc = OutPutBytes(o, Id, IdLen)) != 0) return rc;
    if ((rc = OutPutN8(o, RF_AM)) != 0) return rc;
    if ((rc = PutDec(o, Offset)) != 0) return rc;
    // Null Flags leave out the second mark, while present but empty Flags still send it;
    // RfGetWritePartialQual tells the two apart by the number of marks.
    if (!Flags) return VYS_WIRE_OK;
    if ((rc = OutPutN8(o, RF_AM)) != 0) return rc;
    return OutPutBytes(o, Flags->Ptr, Flags->Len);
}

int RfPutSeqItemQual(msg_out *o, const void *Id, size_t IdLen, int HeaderMode)
{
    int rc;
    if ((rc = OutPutBytes(o, Id, IdLen)) != 0) return rc;
    if (!HeaderMode) return VYS_WIRE_OK;
    if ((rc = OutPutN8(o, RF_AM)) != 0) return rc;
    return OutPutBytes(o, RF_FH_HEADER, sizeof RF_FH_HEADER);
}

int RfGetOpenQual(msg_cur *c, uint8_t *Mode)
{
    if (CurLeft(c) != sizeof(rf_open_qual)) return RF_EFORM;
    *Mode = c->pos[offsetof(rf_open_qual, Mode)];
    // The qualifier takes up the whole rest, so the cursor moves to its end; on a form error it
    // stays where it was.
    c->pos = c->end;
    return VYS_WIRE_OK;
}

int RfGetItemQual(msg_cur *c, rf_item_qual *q)
{
    // The first mark ends the id and later marks stay in Hdr. The search is left out for an empty
    // rest, which gives an empty id without a mark.
    const uint8_t *m =
        CurLeft(c) ? static_cast<const uint8_t *>(std::memchr(c->pos, RF_AM, CurLeft(c))) : nullptr;
    if (m) {
        *q = rf_item_qual{rf_bytes{c->pos, static_cast<size_t>(m - c->pos)}, 1,
                          rf_bytes{m + 1, static_cast<size_t>(c->end - (m + 1))}};
    } else {
        *q = rf_item_qual{rf_bytes{c->pos, CurLeft(c)}, 0, rf_bytes{c->end, 0}};
    }
    c->pos = c->end;
    return VYS_WIRE_OK;
}

int RfGetReadPartialQual(msg_cur *c, rf_partial *p)
{
    rf_bytes f[3];
    size_t marks;
    // Exactly two marks are required, so an id that itself holds a mark is refused here.
    if (SplitMarks(c, f, 3, &marks) != 3 || marks != 2) return RF_EFORM;
    long off, len;
    if (GetDec(f[1].Ptr, f[1].Len, RF_MAX_OFFSET_DIGITS, LONG_MAX, &off) != 0) return RF_EFORM;
    if (GetDec(f[2].Ptr, f[2].Len, 10, INT_MAX, &len) != 0) return RF_EFORM;
    *p = rf_partial{f[0], off, static_cast<int>(len), 0, 0};
    c->pos = c->end;
    return VYS_WIRE_OK;
}

int RfGetWritePartialQual(msg_cur *c, rf_partial *p)
{
    rf_bytes f[3];
    size_t marks;
    size_t nf = SplitMarks(c, f, 3, &marks);
    // One or two marks mean that SplitMarks has filled at least two fields, so f[1] is set before
    // it is read below.
    if (marks != 1 && marks != 2) return RF_EFORM;
    long off;
    if (GetDec(f[1].Ptr, f[1].Len, RF_MAX_OFFSET_DIGITS, LONG_MAX, &off) != 0) return RF_EFORM;
    int hasFlags = nf == 3;
    // Just the first flag byte is used. A second mark with nothing after it gives hasFlags 1 and
    // flags 0.
    uint8_t flags = hasFlags && f[2].Len > 0 ? f[2].Ptr[0] : 0;
    *p = rf_partial{f[0], off, 0, hasFlags, flags};
    c->pos = c->end;
    return VYS_WIRE_OK;
}

int RfWriteIsBinary(const rf_item_qual *q, int HeaderMode)
{
    if (!HeaderMode || !q->HasMark || q->Hdr.Len == 0) return 0;
    // The last header byte decides, which is the position where RfPutWriteQual puts its Type.
    return (q->Hdr.Ptr[q->Hdr.Len - 1] & RF_HDRF_BINARY) != 0;
}

void RfGetItemHeader(const uint8_t *Hdr, size_t Len, int *Type, long *Date)
{
    *Type = RF_TYPE_TEXT;
    *Date = 0;
    // The flag word takes two bytes, so anything shorter keeps the defaults of text and date 0.
    if (Len < 2) return;
    unsigned w = GetN16(Hdr);
    *Type = (w & RF_HDRF_TYPE4) ? RF_TYPE_4 : (w & RF_HDRF_BINARY) ? RF_TYPE_BINARY : RF_TYPE_TEXT;
    long d = 0;
    // The date is the run of digits right after the flag word and ends at the first other byte or
    // after 18 digits.
    for (size_t i = 2; i < Len && i < 2 + RF_MAX_OFFSET_DIGITS && Hdr[i] >= '0' && Hdr[i] <= '9'; i++)
        d = d * 10 + (Hdr[i] - '0');
    *Date = d;
}

int RfItemIdOk(const void *Id, size_t IdLen)
{
    const char *s = static_cast<const char *>(Id);
    if (IdLen == 0) return 0;
    // The two names that stand for directories are refused, as are slashes and NUL bytes below, so
    // an accepted id is a single path component and is not cut short as a C string.
    if ((IdLen == 1 && s[0] == '.') || (IdLen == 2 && s[0] == '.' && s[1] == '.')) return 0;
    for (size_t i = 0; i < IdLen; i++)
        if (s[i] == '/' || s[i] == '\0') return 0;
    return 1;
}
