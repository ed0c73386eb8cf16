// Record-file qualifier parsers, as filehost reads requests and iox reads
// replies. The first byte picks the parser, the rest is the qualifier.
// Results must point into the qualifier; a failed parse consumes nothing.
#include "fuzz_common.h"

#include "vys_rf.h"

#include <cstdint>
#include <memory>

// Bounds of the current input's heap copy, B1 being one past its last byte. They are set anew on
// every run, before a parser is called, because Inside compares against them.
static const uint8_t *B0, *B1;   // the qualifier's bytes

// An empty piece passes whatever its pointer is; any other must lie wholly between B0 and B1.
static void Inside(const rf_bytes &R)
{
    if (R.Len == 0) return;
    FUZZ_CHECK(R.Ptr >= B0 && R.Ptr + R.Len <= B1);
}

static void Partial(const rf_partial &P)
{
    Inside(P.Id);
    FUZZ_CHECK(P.Offset >= 0 && P.Length >= 0);
    FUZZ_CHECK(P.HasFlags == 0 || P.HasFlags == 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1) return 0;
    const size_t n = Size - 1;
    // The copy has exactly the qualifier's length, so a read past its end leaves the allocation,
    // where a memory checker can see it. An empty qualifier still gets one byte.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
    memcpy(buf.get(), Data + 1, n);
    B0 = buf.get();
    B1 = buf.get() + n;
    msg_cur c = CurInit(buf.get(), n), before = c;
    int rc = VYS_WIRE_OK;
    // Remainders 6 and 7 both go to the default case.
    switch (Data[0] % 8) {
    case 0: {
        uint8_t mode = 0xA5;
        rc = RfGetOpenQual(&c, &mode);
        // Success needs exactly three bytes, the last being the mode. The 0xA5 set beforehand
        // shows up a mode left unwritten, unless that byte is itself 0xA5.
        FUZZ_CHECK(rc != VYS_WIRE_OK || (n == 3 && mode == B0[2]));
        break;
    }
    case 1: {
        rf_item_qual q{};
        rc = RfGetItemQual(&c, &q);
        if (rc == VYS_WIRE_OK) {
            Inside(q.Id);
            Inside(q.Hdr);
            // No byte may be lost or counted twice: a 5-byte id, the mark and a 4-byte header need
            // n to be 10.
            FUZZ_CHECK(q.Id.Len + (q.HasMark ? 1 : 0) + q.Hdr.Len == n);
            for (int hm = 0; hm < 2; ++hm) {
                int b = RfWriteIsBinary(&q, hm);
                FUZZ_CHECK(b == 0 || b == 1);
            }
            int ok = RfItemIdOk(q.Id.Ptr, q.Id.Len);
            FUZZ_CHECK(ok == 0 || ok == 1);
        }
        break;
    }
    case 2: {
        rf_partial p{};
        rc = RfGetReadPartialQual(&c, &p);
        if (rc == VYS_WIRE_OK) Partial(p);
        break;
    }
    case 3: {
        rf_partial p{};
        rc = RfGetWritePartialQual(&c, &p);
        if (rc == VYS_WIRE_OK) Partial(p);
        break;
    }
    // Returns directly, as does case 5: the cursor is never moved here, so the closing check would
    // fail for any n above 0.
    case 4: {
        int type = -1;
        long date = -1;
        RfGetItemHeader(buf.get(), n, &type, &date);
        FUZZ_CHECK(type == 0 || type == 2 || type == 4);
        FUZZ_CHECK(date >= 0);
        return 0;
    }
    case 5: {
        int ok = RfItemIdOk(buf.get(), n);
        // The rule written out independently: "." and ".." are refused, "..." is accepted. Testing
        // n first settles the empty id.
        FUZZ_CHECK(ok == (n > 0 && memchr(B0, '/', n) == nullptr && memchr(B0, 0, n) == nullptr &&
                          !(n == 1 && B0[0] == '.') && !(n == 2 && B0[0] == '.' && B0[1] == '.')));
        return 0;
    }
    default: {
        // A reply of read next item or read-all: the item qualifier, then
        // the header it carries.
        rf_item_qual q{};
        rc = RfGetItemQual(&c, &q);
        if (rc == VYS_WIRE_OK && q.HasMark) {
            int type = -1;
            long date = -1;
            RfGetItemHeader(q.Hdr.Ptr, q.Hdr.Len, &type, &date);
            FUZZ_CHECK(type == 0 || type == 2 || type == 4);
        }
        break;
    }
    }
    // Success must use up the whole qualifier; failure must be RF_EFORM with the cursor back where
    // it began.
    if (rc == VYS_WIRE_OK)
        FUZZ_CHECK(c.pos == c.end);
    else
        FUZZ_CHECK(rc == RF_EFORM && c.pos == before.pos);
    return 0;
}
