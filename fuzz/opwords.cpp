// outprint's reading of a destination's network information: the words after
// "BEX" (blanks, and a "/" after other text unless the handler is LPR), the
// call user data of a "/" word, and the go-ahead match over the same bytes
// cut into blocks.
#include "fuzz_common.h"

#include "op_state.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    // The route reader keeps at most 79 characters of the text.
    std::string info(reinterpret_cast<const char *>(Data), Size < 79 ? Size : 79);
    info = info.substr(0, info.find('\0'));
    OutprintReset();
    SplitNetInfo(info.c_str());

    bool end = false;
    const bool lpr = Outprint.NetInfoPtr[0] != nullptr && strcmp(Outprint.NetInfoPtr[0], "LPR") == 0;
    for (char *w : Outprint.NetInfoPtr) {
        if (w == nullptr) {
            end = true;
            continue;
        }
        FUZZ_CHECK(!end);                        // no gap in the list
        FUZZ_CHECK(w[0] != '\0' && strchr(w, ' ') == nullptr);
        FUZZ_CHECK(info.find(w) != std::string::npos);
        if (!lpr) FUZZ_CHECK(strchr(w + 1, '/') == nullptr);
        if (w[0] == '/') {
            int rc = ConvertCUD(w + 1);
            FUZZ_CHECK(rc == 0 || rc == -1);
            if (rc == 0) FUZZ_CHECK(Outprint.CUDLen >= 1 && Outprint.CUDLen <= OP_CUDBUF && Outprint.CUDPtr == CUDBuff);
        }
    }

    // The go-ahead string over blocks whose sizes the bytes pick.
    int pos = 0;
    size_t i = 0;
    bool matched = false;
    while (i < Size && !matched) {
        size_t n = 1 + Data[i] % 7;
        if (n > Size - i) n = Size - i;
        matched = GoAheadScan(Data + i, static_cast<int>(n), &pos);
        FUZZ_CHECK(pos >= 0 && pos <= 6);
        i += n;
    }
    if (matched) FUZZ_CHECK(memmem(Data, i, GoAheadString, 6) != nullptr);
    return 0;
}
