// ZDX terminal codes: qualifier builders and parsers against literal bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vys_zdx.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row per function code, used by the builder, parser and code table tests alike. Build must
// produce Wire from fixed sample values, and Parse must read Wire back and describe it as Want. An
// empty Wire marks a code without a qualifier: its Build does nothing and its Parse calls
// ZdxGetNone, which still has to refuse surplus bytes.
struct qual_case {
    const char *Name;
    uint16_t Function;
    Bytes Wire;                                // literal qualifier
    int (*Build)(msg_out *o);
    int (*Parse)(msg_cur *c, std::string *Got);
    const char *Want;                          // the parsed fields as text
};

// All four numbers are passed whatever the format uses; printf ignores the surplus ones, so short
// formats may leave out the rest.
std::string Fmt(const char *f, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0)
{
    char t[200];
    snprintf(t, sizeof t, f, a, b, c, d);
    return t;
}

zdx_ext_mask SampleMask()
{
    // Character c sits in byte c / 8 under bit 0x80 >> (c % 8). For 0xFE, which is 254, that is
    // byte 31 and remainder 6, giving 0x02.
    zdx_ext_mask m{};
    m.Bits[0] = 0x80;    // character 0x00
    m.Bits[1] = 0x01;    // character 0x0F
    m.Bits[31] = 0x02;   // character 0xFE
    return m;
}

// Two-byte numbers are sent high byte first: 300 is 1 * 256 + 44 and becomes 01 2C. A new code
// needs its row here, since the tests below take their cases from this table.
const qual_case Cases[] = {
    {"abort", ZDX_ABORT, {}, [](msg_out *) { return 0; },
     [](msg_cur *c, std::string *g) { *g = "none"; return ZdxGetNone(c); }, "none"},
    {"read field", ZDX_READ_FIELD, {0x01, 0x2C},   // 300
     [](msg_out *o) { return ZdxPutReadField(o, 300); },
     [](msg_cur *c, std::string *g) {
         uint16_t n = 0;
         int rc = ZdxGetReadField(c, &n);
         *g = Fmt("%u", n);
         return rc;
     },
     "300"},
    {"read data", ZDX_READ_DATA, {0x04},
     [](msg_out *o) { return ZdxPutReadData(o, ZDX_RSN_ABORTED); },
     [](msg_cur *c, std::string *g) {
         // Starts at a value other than the expected 4, so a parser that stores nothing is
         // noticed.
         uint8_t r = 9;
         int rc = ZdxGetReadData(c, &r);
         *g = Fmt("%u", r);
         return rc;
     },
     "4"},
    {"long read", ZDX_LONG_READ,
     {0x84,         // options: echo, backspace terminates
      0x04,         // mask: line feed
      0x00, 0x00,   // zero
      0x01, 0x05,   // time-out 261
      0x00, 0x4C},  // length 76
     [](msg_out *o) {
         // 261 is 0x0105 and 76 is 0x004C. The two zero bytes have no field here; the builder adds
         // them itself.
         zdx_long_read lr{.Options = 0x84, .Mask = 0x04, .Timeout = 261, .Length = 76};
         return ZdxPutLongRead(o, &lr);
     },
     [](msg_cur *c, std::string *g) {
         zdx_long_read lr{};
         int rc = ZdxGetLongRead(c, &lr);
         *g = Fmt("opt=%02x mask=%02x tmo=%u len=%u", lr.Options, lr.Mask, lr.Timeout, lr.Length);
         return rc;
     },
     "opt=84 mask=04 tmo=261 len=76"},
    {"write data", ZDX_WRITE_DATA, {}, [](msg_out *) { return 0; },
     [](msg_cur *c, std::string *g) { *g = "none"; return ZdxGetNone(c); }, "none"},
    {"extended mask", ZDX_EXT_MASK,
     {0x00, 0x00,                                                   // not used
      0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,         // bytes 0..15
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02},           // bytes 16..31
     [](msg_out *o) {
         zdx_ext_mask m = SampleMask();
         return ZdxPutExtMask(o, &m);
     },
     [](msg_cur *c, std::string *g) {
         // The text takes bytes 0, 1 and 31, which have bits set, and byte 2 as an empty one, so a
         // mask read at a shifted offset shows up.
         zdx_ext_mask m{};
         int rc = ZdxGetExtMask(c, &m);
         *g = Fmt("%02x %02x %02x %02x", m.Bits[0], m.Bits[1], m.Bits[2], m.Bits[31]);
         return rc;
     },
     "80 01 00 02"},
    {"type-ahead", ZDX_TYPE_AHEAD, {0x04},
     [](msg_out *o) { return ZdxPutTypeAhead(o, ZDX_TA_COUNT); },
     [](msg_cur *c, std::string *g) {
         uint8_t v = 9;
         int rc = ZdxGetTypeAhead(c, &v);
         *g = Fmt("%u", v);
         return rc;
     },
     "4"},
    {"type-ahead count", ZDX_TYPE_AHEAD_COUNT, {0x01, 0x2D},   // 301
     [](msg_out *o) { return ZdxPutTypeAheadCount(o, 301); },
     [](msg_cur *c, std::string *g) {
         uint16_t v = 0;
         int rc = ZdxGetTypeAheadCount(c, &v);
         *g = Fmt("%u", v);
         return rc;
     },
     "301"},
    {"backspace sequence", ZDX_BACKSPACE_SEQ, {0x08, 0x1B, 0x5B, 0x44},
     [](msg_out *o) {
         zdx_backspace b{.Char = 0x08, .Back = {0x1B, 0x5B, 0x44}};
         return ZdxPutBackspace(o, &b);
     },
     [](msg_cur *c, std::string *g) {
         zdx_backspace b{};
         int rc = ZdxGetBackspace(c, &b);
         *g = Fmt("%02x %02x %02x %02x", b.Char, b.Back[0], b.Back[1], b.Back[2]);
         return rc;
     },
     "08 1b 5b 44"},
    {"break", ZDX_BREAK, {}, [](msg_out *) { return 0; },
     [](msg_cur *c, std::string *g) { *g = "none"; return ZdxGetNone(c); }, "none"},
    {"sync request", ZDX_SYNC_REQUEST, {}, [](msg_out *) { return 0; },
     [](msg_cur *c, std::string *g) { *g = "none"; return ZdxGetNone(c); }, "none"},
    {"sync confirm", ZDX_SYNC_CONFIRM, {}, [](msg_out *) { return 0; },
     [](msg_cur *c, std::string *g) { *g = "none"; return ZdxGetNone(c); }, "none"},
};

TEST(ZdxQualifier, BuildsTheLiteralBytes)
{
    for (const qual_case &k : Cases) {
        SCOPED_TRACE(k.Name);
        uint8_t buf[64];
        memset(buf, 0xEE, sizeof buf);
        msg_out o = OutInit(buf, sizeof buf);
        ASSERT_EQ(k.Build(&o), VYS_WIRE_OK);
        // pos points behind the last byte written, so this range is exactly what the builder
        // produced; a missing or surplus byte changes its length.
        EXPECT_EQ(Bytes(buf, o.pos), k.Wire);
    }
}

TEST(ZdxQualifier, BuilderWithoutRoomWritesNothing)
{
    for (const qual_case &k : Cases) {
        // Nothing to write means nothing can run short, and size() - 1 would wrap round to a huge
        // room.
        if (k.Wire.empty()) continue;
        SCOPED_TRACE(k.Name);
        uint8_t buf[64];
        memset(buf, 0xEE, sizeof buf);
        // One byte too few. The builder must find this out before its first store, since neither
        // the position nor the first byte may change.
        msg_out o = OutInit(buf, k.Wire.size() - 1);
        EXPECT_EQ(k.Build(&o), VYS_WIRE_SHORT);
        EXPECT_EQ(o.pos, buf);
        EXPECT_EQ(buf[0], 0xEE);
    }
}

TEST(ZdxQualifier, ParsesTheLiteralBytes)
{
    for (const qual_case &k : Cases) {
        SCOPED_TRACE(k.Name);
        msg_cur c = CurInit(k.Wire.data(), k.Wire.size());
        std::string got;
        ASSERT_EQ(k.Parse(&c, &got), VYS_WIRE_OK);
        EXPECT_EQ(got, k.Want);
        // A parser has to use up the qualifier completely, not just read the fields it needs.
        EXPECT_EQ(CurLeft(&c), 0u);
    }
}

TEST(ZdxQualifier, TruncatedAtEveryLengthIsRefusedUntouched)
{
    for (const qual_case &k : Cases) {
        // Stops below the full length, which is valid. Codes without a qualifier have no shorter
        // form, so the loop does not run for them.
        for (size_t n = 0; n < k.Wire.size(); n++) {
            SCOPED_TRACE(std::string(k.Name) + " cut to " + std::to_string(n));
            msg_cur c = CurInit(k.Wire.data(), n);
            std::string got;
            EXPECT_EQ(k.Parse(&c, &got), VYS_WIRE_SHORT);
            // The cursor must stay at the start after a refusal, even when some leading fields
            // were complete.
            EXPECT_EQ(c.pos, k.Wire.data());
        }
    }
}

TEST(ZdxQualifier, OverLongIsRefusedUntouched)
{
    for (const qual_case &k : Cases) {
        // One surplus byte is the smallest excess. Codes without a qualifier are covered too: for
        // them any byte is too many.
        for (size_t extra : {1u, 7u}) {
            SCOPED_TRACE(std::string(k.Name) + " plus " + std::to_string(extra));
            Bytes w = k.Wire;
            w.insert(w.end(), extra, 0x00);
            msg_cur c = CurInit(w.data(), w.size());
            std::string got;
            EXPECT_EQ(k.Parse(&c, &got), VYS_WIRE_TRAILING);
            EXPECT_EQ(c.pos, w.data());
        }
    }
}

TEST(ZdxQualifier, ParserLeavesOutputAloneOnRefusal)
{
    // Seven of the eight bytes, so every field but the last half of the length is there. The
    // values 1 to 4 must survive, which means nothing may be stored until the whole qualifier is
    // known to fit.
    const uint8_t shortLr[7] = {0x84, 0x04, 0, 0, 0x01, 0x05, 0x00};
    zdx_long_read lr{.Options = 1, .Mask = 2, .Timeout = 3, .Length = 4};
    msg_cur c = CurInit(shortLr, sizeof shortLr);
    EXPECT_EQ(ZdxGetLongRead(&c, &lr), VYS_WIRE_SHORT);
    EXPECT_EQ(lr.Options, 1);
    EXPECT_EQ(lr.Mask, 2);
    EXPECT_EQ(lr.Timeout, 3);
    EXPECT_EQ(lr.Length, 4);
}

TEST(ZdxQualifier, SkippedBytesAreNotChecked)
{
    // The zero bytes of a long read and the unused bytes of an extended
    // mask are skipped as they come.
    const uint8_t lrw[8] = {0x04, 0x04, 0xAA, 0xBB, 0x00, 0x00, 0x00, 0x01};
    zdx_long_read lr{};
    msg_cur c = CurInit(lrw, sizeof lrw);
    ASSERT_EQ(ZdxGetLongRead(&c, &lr), VYS_WIRE_OK);
    EXPECT_EQ(lr.Length, 1);
    // Two skipped bytes come before the 32 of the mask, so the 0x12 at index 2 must arrive in
    // Bits[0].
    uint8_t xm[34] = {0xFF, 0xFF, 0x12};
    zdx_ext_mask m{};
    c = CurInit(xm, sizeof xm);
    ASSERT_EQ(ZdxGetExtMask(&c, &m), VYS_WIRE_OK);
    EXPECT_EQ(m.Bits[0], 0x12);
}

TEST(ZdxCodes, TableKnowsEveryCodeAndItsQualifierLength)
{
    for (const qual_case &k : Cases) {
        SCOPED_TRACE(k.Name);
        const zdx_code *z = ZdxFindCode(k.Function);
        ASSERT_NE(z, nullptr);
        EXPECT_STREQ(z->Name, k.Name);
        // Ties the table to the literal bytes: changing a qualifier's layout means changing its
        // length in both places.
        EXPECT_EQ(z->QualLength, static_cast<int>(k.Wire.size()));
    }
    for (uint16_t f : {0x0000, 0x8001, 0xC011, 0xC013, 0xC061, 0xC087, 0xC090})
        EXPECT_EQ(ZdxFindCode(f), nullptr) << std::hex << f;
}

TEST(ZdxCodes, TermhostFixedParameters)
{
    // Long read 0x04 / 0x04 / 0 / 1, read field 1, backspace 08 1B 5B 44.
    const uint8_t lrw[8] = {0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint8_t buf[8];
    msg_out o = OutInit(buf, sizeof buf);
    // Takes the named constants through the builder, so a change to one of them shows as a
    // different byte.
    zdx_long_read lr{.Options = ZDX_TH_LR_OPTIONS, .Mask = ZDX_TH_LR_MASK, .Timeout = 0, .Length = ZDX_TH_FIELD_LENGTH};
    ASSERT_EQ(ZdxPutLongRead(&o, &lr), VYS_WIRE_OK);
    EXPECT_EQ(Bytes(buf, o.pos), Bytes(lrw, lrw + 8));
    EXPECT_EQ(Bytes(ZdxThBackspace, ZdxThBackspace + 4), (Bytes{0x08, 0x1B, 0x5B, 0x44}));
    EXPECT_EQ(ZDX_TH_TYPE_AHEAD, 0);
}

TEST(ZdxWrite, PiecesOfOutput)
{
    // Up to 248 bytes go out whole; anything longer gives off 246 first. So 249 splits into 246
    // and 3, and 600 leaves 354, then 108. For 492 the second 246 is within the limit and goes out
    // as the last piece.
    struct {
        size_t Total;
        std::vector<size_t> Want;
    } rows[] = {
        {0, {}},
        {1, {1}},
        {248, {248}},
        {249, {246, 3}},
        {600, {246, 246, 108}},
        {492, {246, 246}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.Total);
        std::vector<size_t> got;
        size_t left = r.Total;
        // The count ends the loop if a piece of 0 bytes comes back, as left would then never
        // shrink.
        for (int i = 0; left > 0 && i < 100; i++) {
            size_t n = ZdxWritePiece(left);
            got.push_back(n);
            left -= n;
        }
        EXPECT_EQ(got, r.Want);
    }
}

TEST(ZdxTerminator, Rules)
{
    zdx_ext_mask xm = SampleMask();
    // Without option bit 0x01 the bits of Mask add up: 0x06 contains 0x02 and so accepts 0x0D.
    // With that bit, Mask is a selector of 0, 1 or 2, and 3 is an error rather than a combination.
    // Option bit 0x04 makes the character in Backspace terminate, whichever it is.
    struct {
        uint8_t Options, Mask, Backspace;
        int HaveEx;
        uint8_t C;
        int Want;
    } rows[] = {
        // Default terminators by mask bit.
        {0x00, 0x04, 0x08, 0, 0x0A, ZDX_TERM_YES},
        {0x00, 0x04, 0x08, 0, 0x0D, ZDX_TERM_NO},
        {0x00, 0x01, 0x08, 0, 0x9B, ZDX_TERM_YES},
        {0x00, 0x80, 0x08, 0, 0x00, ZDX_TERM_YES},
        {0x00, 0x06, 0x08, 0, 0x0D, ZDX_TERM_YES},
        {0x00, 0x00, 0x08, 0, 0x0A, ZDX_TERM_NO},
        // Backspace terminates only with the option.
        {0x04, 0x04, 0x08, 0, 0x08, ZDX_TERM_YES},
        {0x04, 0x04, 0x7F, 0, 0x7F, ZDX_TERM_YES},
        {0x00, 0x04, 0x7F, 0, 0x7F, ZDX_TERM_NO},
        {0x04, 0x04, 0x08, 0, 'a', ZDX_TERM_NO},
        // Extended mode, mask 1: 0x40..0x7E.
        {0x01, 0x01, 0x08, 0, 0x40, ZDX_TERM_YES},
        {0x01, 0x01, 0x08, 0, 0x7E, ZDX_TERM_YES},
        {0x01, 0x01, 0x08, 0, 0x7F, ZDX_TERM_NO},
        {0x01, 0x01, 0x08, 0, 0x3F, ZDX_TERM_NO},
        // Mask 2: 0x00..0x1F and 0x80..0x9F.
        {0x01, 0x02, 0x08, 0, 0x1F, ZDX_TERM_YES},
        {0x01, 0x02, 0x08, 0, 0x9F, ZDX_TERM_YES},
        {0x01, 0x02, 0x08, 0, 0x20, ZDX_TERM_NO},
        {0x01, 0x02, 0x08, 0, 0xA0, ZDX_TERM_NO},
        // Mask 0: the extended mask, none before one arrived.
        {0x01, 0x00, 0x08, 0, 0x00, ZDX_TERM_NO},
        {0x01, 0x00, 0x08, 1, 0x00, ZDX_TERM_YES},
        {0x01, 0x00, 0x08, 1, 0x0F, ZDX_TERM_YES},
        {0x01, 0x00, 0x08, 1, 0x0E, ZDX_TERM_NO},
        {0x01, 0x00, 0x08, 1, 0xFE, ZDX_TERM_YES},
        {0x01, 0x00, 0x08, 1, 0xFF, ZDX_TERM_NO},
        // Any other mask value.
        {0x01, 0x03, 0x08, 1, 0x0A, ZDX_TERM_BADMASK},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(Fmt("opt %02x mask %02x c %02x", r.Options, r.Mask, r.C));
        // Every row gets the filled mask, so the row with HaveEx 0 shows that the flag decides and
        // not the mask's content. With it set, 0x0E looks at byte 1, bit 0x02, which is clear.
        zdx_term_rules t{.Options = r.Options, .Mask = r.Mask, .Backspace = r.Backspace, .HaveExMask = r.HaveEx, .ExMask = xm};
        EXPECT_EQ(ZdxIsTerminator(&t, r.C), r.Want);
    }
}

TEST(ZdxTerminator, SdtMapping)
{
    // Codes 0x1B to 0x1F echo as the code plus 0x40, so 0x1C shows a backslash. All but 0x1B are
    // stored with 0xE0 added: 0x1C becomes 0xFC. The neighbours 0x1A and 0x20 mark the ends of the
    // range.
    struct { uint8_t C; int Mapped; uint8_t Stored, Echo; } rows[] = {
        {0x1A, 0, 0, 0},      {0x1B, 1, 0x1B, '['}, {0x1C, 1, 0xFC, '\\'}, {0x1D, 1, 0xFD, ']'},
        {0x1E, 1, 0xFE, '^'}, {0x1F, 1, 0xFF, '_'}, {0x20, 0, 0, 0},       {'a', 0, 0, 0},
    };
    for (auto &r : rows) {
        // Rows without a mapping expect both to be 0 still, so the function may not store anything
        // else for them.
        uint8_t s = 0, e = 0;
        EXPECT_EQ(ZdxSdtMap(r.C, &s, &e), r.Mapped) << int(r.C);
        EXPECT_EQ(s, r.Stored) << int(r.C);
        EXPECT_EQ(e, r.Echo) << int(r.C);
    }
}

}   // namespace
