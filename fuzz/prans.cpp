// vys_print's reading of the printer server's answers: answers from the
// input (setting bytes as in the framing target) over an in-memory row,
// taken one after the other until one ends the program.
#include "fuzz_memrow.h"

#include "pr_answer.h"

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 6) return 0;
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    VYS_SREF h = fuzz::MemSession(set.Tsdu);
    for (int i = 0; i < 64; i++) {
        pr_answer a = PrGetAnswer(h, 0);
        FUZZ_CHECK(a.Status == 0 || (a.Status >= 9 && a.Status <= 14));
        FUZZ_CHECK(a.Why != nullptr);
        if (a.Status != 0) break;
    }
    FUZZ_CHECK(fuzz::MemIn.Pos <= fuzz::MemIn.End);
    VysFreeConnRef(h);
    return 0;
}
