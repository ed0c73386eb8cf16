// ZDX terminal protocol: code table and qualifier codec.
#include "vys_zdx.h"

#include <iterator>

// Encodes and decodes the fixed-length qualifiers of the terminal protocol and classifies single
// input characters. The Get functions first require through ZdxFits that exactly the expected
// number of bytes is left, and only then read the fields their Put counterparts wrote.
// ZdxIsTerminator decides from a read's options and masks whether a character ends the input. The
// tables are constant, so no state is kept between calls.
const uint8_t ZdxDefTerms[ZDX_NDEFTERMS] = {0x9B, 0x0D, 0x0A, 0x0E, 0x10, 0x1B, 0x09, 0x00};
const uint8_t ZdxThBackspace[ZDX_QL_BACKSPACE_SEQ] = {ZDX_BS, 0x1B, 0x5B, 0x44};

static const zdx_code ZdxCodes[] = {
    {.Function = ZDX_ABORT, .QualLength = ZDX_QL_NONE, .Name = "abort"},
    {.Function = ZDX_READ_FIELD, .QualLength = ZDX_QL_READ_FIELD, .Name = "read field"},
    {.Function = ZDX_READ_DATA, .QualLength = ZDX_QL_READ_DATA, .Name = "read data"},
    {.Function = ZDX_LONG_READ, .QualLength = ZDX_QL_LONG_READ, .Name = "long read"},
    {.Function = ZDX_WRITE_DATA, .QualLength = ZDX_QL_NONE, .Name = "write data"},
    {.Function = ZDX_EXT_MASK, .QualLength = ZDX_QL_EXT_MASK, .Name = "extended mask"},
    {.Function = ZDX_TYPE_AHEAD, .QualLength = ZDX_QL_TYPE_AHEAD, .Name = "type-ahead"},
    {.Function = ZDX_TYPE_AHEAD_COUNT, .QualLength = ZDX_QL_TYPE_AHEAD_COUNT, .Name = "type-ahead count"},
    {.Function = ZDX_BACKSPACE_SEQ, .QualLength = ZDX_QL_BACKSPACE_SEQ, .Name = "backspace sequence"},
    {.Function = ZDX_BREAK, .QualLength = ZDX_QL_NONE, .Name = "break"},
    {.Function = ZDX_SYNC_REQUEST, .QualLength = ZDX_QL_NONE, .Name = "sync request"},
    {.Function = ZDX_SYNC_CONFIRM, .QualLength = ZDX_QL_NONE, .Name = "sync confirm"},
};

const zdx_code *ZdxFindCode(uint16_t Function)
{
    for (const zdx_code &z : ZdxCodes)
        if (z.Function == Function) return &z;
    return nullptr;
}

size_t ZdxWritePiece(size_t Remaining)
{
    // The header counts against the limit: a rest that fits together with it goes out whole, a
    // larger one is cut to ZDX_WRITE_PIECE.
    return Remaining + VYS_HDR_LEN > ZDX_WRITE_LIMIT ? ZDX_WRITE_PIECE : Remaining;
}

// A qualifier of fixed length n: short, over-long, or exact.
static int ZdxFits(const msg_cur *c, size_t n)
{
    // With n = 4, 3 bytes left give VYS_WIRE_SHORT and 5 give VYS_WIRE_TRAILING.
    size_t left = CurLeft(c);
    if (left < n) return VYS_WIRE_SHORT;
    if (left > n) return VYS_WIRE_TRAILING;
    return VYS_WIRE_OK;
}

int ZdxPutReadField(msg_out *o, uint16_t Length) { return OutPutN16(o, Length); }

int ZdxPutReadData(msg_out *o, uint8_t Reason) { return OutPutN8(o, Reason); }

int ZdxPutLongRead(msg_out *o, const zdx_long_read *Lr)
{
    // Room for the whole qualifier is checked first, so a full buffer gets no partial write and
    // pos stays put.
    if (OutLeft(o) < ZDX_QL_LONG_READ) return VYS_WIRE_SHORT;
    uint8_t *p = o->pos;
    p[0] = Lr->Options;
    p[1] = Lr->Mask;
    // Bytes 2 and 3 go out as zero and ZdxGetLongRead skips them.
    p[2] = 0;
    p[3] = 0;
    PutN16(p + 4, Lr->Timeout);
    PutN16(p + 6, Lr->Length);
    o->pos += ZDX_QL_LONG_READ;
    return VYS_WIRE_OK;
}

int ZdxPutExtMask(msg_out *o, const zdx_ext_mask *Xm)
{
    if (OutLeft(o) < ZDX_QL_EXT_MASK) return VYS_WIRE_SHORT;
    o->pos[0] = 0;
    o->pos[1] = 0;
    std::memcpy(o->pos + 2, Xm->Bits, sizeof Xm->Bits);
    o->pos += ZDX_QL_EXT_MASK;
    return VYS_WIRE_OK;
}

int ZdxPutTypeAhead(msg_out *o, uint8_t Command) { return OutPutN8(o, Command); }

int ZdxPutTypeAheadCount(msg_out *o, uint16_t Count) { return OutPutN16(o, Count); }

int ZdxPutBackspace(msg_out *o, const zdx_backspace *Bs)
{
    if (OutLeft(o) < ZDX_QL_BACKSPACE_SEQ) return VYS_WIRE_SHORT;
    o->pos[0] = Bs->Char;
    std::memcpy(o->pos + 1, Bs->Back, sizeof Bs->Back);
    o->pos += ZDX_QL_BACKSPACE_SEQ;
    return VYS_WIRE_OK;
}

int ZdxGetNone(const msg_cur *c) { return ZdxFits(c, 0); }

int ZdxGetReadField(msg_cur *c, uint16_t *Length)
{
    int rc = ZdxFits(c, ZDX_QL_READ_FIELD);
    if (rc != VYS_WIRE_OK) return rc;
    return CurGetN16(c, Length);
}

int ZdxGetReadData(msg_cur *c, uint8_t *Reason)
{
    int rc = ZdxFits(c, ZDX_QL_READ_DATA);
    if (rc != VYS_WIRE_OK) return rc;
    return CurGetN8(c, Reason);
}

int ZdxGetLongRead(msg_cur *c, zdx_long_read *Lr)
{
    // The exact length check covers all the fixed offsets below; on failure Lr and pos are
    // unchanged.
    int rc = ZdxFits(c, ZDX_QL_LONG_READ);
    if (rc != VYS_WIRE_OK) return rc;
    const uint8_t *p = c->pos;
    Lr->Options = p[0];
    Lr->Mask = p[1];
    Lr->Timeout = GetN16(p + 4);
    Lr->Length = GetN16(p + 6);
    c->pos += ZDX_QL_LONG_READ;
    return VYS_WIRE_OK;
}

int ZdxGetExtMask(msg_cur *c, zdx_ext_mask *Xm)
{
    int rc = ZdxFits(c, ZDX_QL_EXT_MASK);
    if (rc != VYS_WIRE_OK) return rc;
    std::memcpy(Xm->Bits, c->pos + 2, sizeof Xm->Bits);
    c->pos += ZDX_QL_EXT_MASK;
    return VYS_WIRE_OK;
}

int ZdxGetTypeAhead(msg_cur *c, uint8_t *Command)
{
    int rc = ZdxFits(c, ZDX_QL_TYPE_AHEAD);
    if (rc != VYS_WIRE_OK) return rc;
    return CurGetN8(c, Command);
}

int ZdxGetTypeAheadCount(msg_cur *c, uint16_t *Count)
{
    int rc = ZdxFits(c, ZDX_QL_TYPE_AHEAD_COUNT);
    if (rc != VYS_WIRE_OK) return rc;
    return CurGetN16(c, Count);
}

int ZdxGetBackspace(msg_cur *c, zdx_backspace *Bs)
{
    int rc = ZdxFits(c, ZDX_QL_BACKSPACE_SEQ);
    if (rc != VYS_WIRE_OK) return rc;
    Bs->Char = c->pos[0];
    std::memcpy(Bs->Back, c->pos + 1, sizeof Bs->Back);
    c->pos += ZDX_QL_BACKSPACE_SEQ;
    return VYS_WIRE_OK;
}

int ZdxIsTerminator(const zdx_term_rules *r, uint8_t c)
{
    // Tested before the masks, so a backspace ends the read in either mode, even with a Mask that
    // would give ZDX_TERM_BADMASK.
    if ((r->Options & ZDX_OPT_TERM_ON_BACK) && (c == ZDX_BS || c == r->Backspace)) return ZDX_TERM_YES;
    if (!(r->Options & ZDX_OPT_EXMASK)) {
        // Bit i of Mask enables ZdxDefTerms[i]: 0x0D is at index 1, so it terminates when Mask has
        // 0x02.
        for (int i = 0; i < ZDX_NDEFTERMS; i++)
            if ((r->Mask >> i & 1) && c == ZdxDefTerms[i]) return ZDX_TERM_YES;
        return ZDX_TERM_NO;
    }
    // Here Mask is one value that picks a class, not a set of bits.
    switch (r->Mask) {
    case ZDX_XMASK_GRAPHIC:
        return c >= 0x40 && c <= 0x7E ? ZDX_TERM_YES : ZDX_TERM_NO;
    case ZDX_XMASK_CONTROL:
        return c <= 0x1F || (c >= 0x80 && c <= 0x9F) ? ZDX_TERM_YES : ZDX_TERM_NO;
    case ZDX_XMASK_TABLE:
        // A missing table means no terminators, not an error.
        if (!r->HaveExMask) return ZDX_TERM_NO;
        // The table runs from the most significant bit: c = 0x41 is in byte 8, the shift is 6, so
        // the bit tested is 0x40.
        return r->ExMask.Bits[c / 8] >> (7 - c % 8) & 1 ? ZDX_TERM_YES : ZDX_TERM_NO;
    default:
        return ZDX_TERM_BADMASK;
    }
}

int ZdxSdtMap(uint8_t c, uint8_t *Stored, uint8_t *Echo)
{
    static const uint8_t echo[5] = {'[', '\\', ']', '^', '_'};
    // Outside 0x1B to 0x1F both outputs stay untouched. 0x1B is stored as it is, while 0x1C
    // becomes 0xFC with a backslash as echo.
    if (c < 0x1B || c > 0x1F) return 0;
    *Stored = c == 0x1B ? c : static_cast<uint8_t>(c + 0xE0);
    *Echo = echo[c - 0x1B];
    return 1;
}

static_assert(std::size(ZdxCodes) == 12, "every terminal code has a row");
// The codec copies the arrays by sizeof but checks and advances by the ZDX_QL lengths, so the two
// must agree.
static_assert(ZDX_QL_EXT_MASK == 2 + sizeof(zdx_ext_mask::Bits), "extended mask layout");
static_assert(ZDX_QL_BACKSPACE_SEQ == 1 + sizeof(zdx_backspace::Back), "backspace sequence layout");
static_assert(size_t{VYS_HDR_LEN} + ZDX_WRITE_PIECE <= ZDX_WRITE_LIMIT, "a write-data piece fits the limit");
