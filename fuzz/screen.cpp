// Screen-code translation: the host's screen output through conterm's
// translator into the "q5" description, written to /dev/null. The input is
// split into messages at each pair 0xFF 0xFF, so sequences
// split between messages are covered too; each run starts from a reset.
#include "fuzz_common.h"

#include "con_screen.h"

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
#ifdef FUZZ_TERMINFO_DIR
    setenv("TERMINFO", FUZZ_TERMINFO_DIR, 0);
#endif
    setenv("TERM", CON_DEFAULT_TERM, 1);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) abort();
    ConSetOutputFd(fd);
    if (SetupTerminfo() != 0) {
        fprintf(stderr, "fuzz: the q5 terminal description cannot be used (TERMINFO=%s)\n",
                getenv("TERMINFO") ? getenv("TERMINFO") : "");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    ConResetTranslator();
    size_t start = 0;
    for (size_t i = 0; i + 1 < Size; ++i)
        if (Data[i] == 0xFF && Data[i + 1] == 0xFF) {
            ConvertBuff(0, Data + start, static_cast<int>(i - start));
            start = i + 2;
            ++i;
        }
    ConvertBuff(0, Data + start, static_cast<int>(Size - start));
    return 0;
}
