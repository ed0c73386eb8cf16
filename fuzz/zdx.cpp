// ZDX qualifier parsers and the terminator rules. The first byte picks the
// parser, the rest is one qualifier. A qualifier that parses is built again
// from the parsed values and must give the same bytes (but for the bytes
// the layout leaves unused).
#include "fuzz_common.h"

#include "vys_zdx.h"

#include <cstdint>
#include <memory>

// The qualifier in a buffer of its own size, so a read past it is seen.
struct qual {
    std::unique_ptr<uint8_t[]> B;
    size_t N;
    qual(const uint8_t *P, size_t Len) : B(new uint8_t[Len ? Len : 1]), N(Len) { memcpy(B.get(), P, Len); }
    msg_cur Cur() const { return CurInit(B.get(), N); }
};

// Checks the parser's contract: on failure nothing consumed; on success all.
static void After(int Rc, const msg_cur &Before, const msg_cur &C, size_t N, int Want)
{
    if (Rc == VYS_WIRE_OK) {
        FUZZ_CHECK(static_cast<int>(N) == Want && C.pos == C.end);
    } else {
        FUZZ_CHECK(C.pos == Before.pos);
        FUZZ_CHECK(Rc == (static_cast<int>(N) < Want ? VYS_WIRE_SHORT : VYS_WIRE_TRAILING));
    }
}

static void Same(const uint8_t *Built, size_t BuiltLen, const qual &Q, size_t From, size_t Skip0 = 0, size_t Skip1 = 0)
{
    FUZZ_CHECK(BuiltLen == Q.N);
    for (size_t i = From; i < Q.N; ++i)
        if (i < Skip0 || i >= Skip1) FUZZ_CHECK(Built[i] == Q.B[i]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1) return 0;
    qual q(Data + 1, Size - 1);
    msg_cur c = q.Cur(), before = c;
    uint8_t out[64];
    msg_out o = OutInit(out, sizeof out);
    int rc;
    switch (Data[0] % 10) {
    case 0:
        rc = ZdxGetNone(&c);
        FUZZ_CHECK(rc == (q.N == 0 ? VYS_WIRE_OK : VYS_WIRE_TRAILING));
        break;
    case 1: {
        uint16_t len = 0xBEEF;
        rc = ZdxGetReadField(&c, &len);
        After(rc, before, c, q.N, ZDX_QL_READ_FIELD);
        if (rc == VYS_WIRE_OK) {
            FUZZ_CHECK(ZdxPutReadField(&o, len) == VYS_WIRE_OK);
            Same(out, o.pos - out, q, 0);
        } else {
            FUZZ_CHECK(len == 0xBEEF);
        }
        break;
    }
    case 2: {
        uint8_t r = 0xEE;
        rc = ZdxGetReadData(&c, &r);
        After(rc, before, c, q.N, ZDX_QL_READ_DATA);
        if (rc == VYS_WIRE_OK) {
            FUZZ_CHECK(ZdxPutReadData(&o, r) == VYS_WIRE_OK);
            Same(out, o.pos - out, q, 0);
        }
        break;
    }
    case 3: {
        zdx_long_read lr{};
        rc = ZdxGetLongRead(&c, &lr);
        After(rc, before, c, q.N, ZDX_QL_LONG_READ);
        if (rc == VYS_WIRE_OK) {
            FUZZ_CHECK(ZdxPutLongRead(&o, &lr) == VYS_WIRE_OK);
            Same(out, o.pos - out, q, 0, 2, 4);
        }
        break;
    }
    case 4: {
        zdx_ext_mask xm{};
        rc = ZdxGetExtMask(&c, &xm);
        After(rc, before, c, q.N, ZDX_QL_EXT_MASK);
        if (rc == VYS_WIRE_OK) {
            FUZZ_CHECK(ZdxPutExtMask(&o, &xm) == VYS_WIRE_OK);
            Same(out, o.pos - out, q, 2);
        }
        break;
    }
    case 5: {
        uint8_t cmd = 0;
        rc = ZdxGetTypeAhead(&c, &cmd);
        After(rc, before, c, q.N, ZDX_QL_TYPE_AHEAD);
        if (rc == VYS_WIRE_OK) {
            FUZZ_CHECK(ZdxPutTypeAhead(&o, cmd) == VYS_WIRE_OK);
            Same(out, o.pos - out, q, 0);
        }
        break;
    }
    case 6: {
        uint16_t n = 0;
        rc = ZdxGetTypeAheadCount(&c, &n);
        After(rc, before, c, q.N, ZDX_QL_TYPE_AHEAD_COUNT);
        if (rc == VYS_WIRE_OK) {
            FUZZ_CHECK(ZdxPutTypeAheadCount(&o, n) == VYS_WIRE_OK);
            Same(out, o.pos - out, q, 0);
        }
        break;
    }
    case 7: {
        zdx_backspace bs{};
        rc = ZdxGetBackspace(&c, &bs);
        After(rc, before, c, q.N, ZDX_QL_BACKSPACE_SEQ);
        if (rc == VYS_WIRE_OK) {
            FUZZ_CHECK(ZdxPutBackspace(&o, &bs) == VYS_WIRE_OK);
            Same(out, o.pos - out, q, 0);
        }
        break;
    }
    case 8: {
        // Terminator rules from a long read, a backspace and a mask, then
        // every character of the rest through them.
        if (q.N < 3 + 32) return 0;
        zdx_term_rules r{};
        r.Options = q.B[0];
        r.Mask = q.B[1];
        r.Backspace = q.B[2];
        r.HaveExMask = q.B[0] & 1;
        memcpy(r.ExMask.Bits, q.B.get() + 3, 32);
        for (size_t i = 35; i < q.N; ++i) {
            int t = ZdxIsTerminator(&r, q.B[i]);
            FUZZ_CHECK(t == ZDX_TERM_NO || t == ZDX_TERM_YES || t == ZDX_TERM_BADMASK);
            uint8_t st = 0, ec = 0;
            if (ZdxSdtMap(q.B[i], &st, &ec)) FUZZ_CHECK(q.B[i] >= 0x1B && q.B[i] <= 0x1F);
        }
        break;
    }
    case 9: {
        // A unit's function code and its qualifier, as a receiver checks it.
        uint16_t fn = 0;
        if (CurGetN16(&c, &fn) != VYS_WIRE_OK) return 0;
        const zdx_code *z = ZdxFindCode(fn);
        if (z != nullptr) {
            FUZZ_CHECK(z->Function == fn && z->Name != nullptr);
            FUZZ_CHECK(z->QualLength >= 0 && z->QualLength <= ZDX_QL_EXT_MASK);
        }
        size_t left = CurLeft(&c);
        FUZZ_CHECK(ZdxWritePiece(left) <= ZDX_WRITE_PIECE || left + 8 <= ZDX_WRITE_LIMIT);
        break;
    }
    }
    return 0;
}
