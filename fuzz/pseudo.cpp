// Terminal control's pseudo messages: the search of termhost's screen
// output for frames (the way its extraction walks one master read) under
// the magic of the first four bytes, and the allocation reply's text.
#include "fuzz_common.h"

#include "vys_term.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 4) return 0;
    memcpy(&VysTermGm, Data, 4);
    const uchar *bytes = Data + 4;
    const size_t count = Size - 4;
    size_t start = 0, from = 0, at = 0, n = 0, frames = 0;
    for (;;) {
        vys_pseudo_find f = VysFindPseudoFrame(bytes, count, from, &at, &n);
        if (f == VYS_PSEUDO_NONE) break;
        FUZZ_CHECK(at >= from && at + VYS_PSEUDO_HDR < count && n <= 255);
        FUZZ_CHECK(memcmp(bytes + at, &VysTermGm, 4) == 0);
        if (f == VYS_PSEUDO_INCOMPLETE) {
            FUZZ_CHECK(at + VYS_PSEUDO_HDR + n > count);
            from = at + 1;
            continue;
        }
        FUZZ_CHECK(at + VYS_PSEUDO_HDR + n <= count);
        ++frames;
        start = from = at + VYS_PSEUDO_HDR + n;
    }
    FUZZ_CHECK(start <= count && frames <= count);
    int numbers[VYS_TERM_ALLOC_NUMBERS], got = 0;
    int rc = VysParseAllocText(reinterpret_cast<const char *>(bytes), count, numbers, &got);
    FUZZ_CHECK(got >= 0 && got <= VYS_TERM_ALLOC_NUMBERS && (rc == 0) == (got == VYS_TERM_ALLOC_NUMBERS));
    uchar frame[VYS_PSEUDO_MAX];
    size_t len = VysPseudoFrame(frame, sizeof frame, bytes, count);
    FUZZ_CHECK(count > 255 ? len == 0 : len == count + VYS_PSEUDO_HDR);
    return 0;
}
