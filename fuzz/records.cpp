// Fixed-record reader of the error files and the message file. The first
// four bytes pick the code (or message number) and the record index; the
// rest is the file, written to each of the error files and the message file
// in a private /etc.
#include "fuzz_common.h"

#include "vys_errors.h"
#include "vys_fopen.h"

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();
    fuzz::QuietHooks();
    return 0;
}

// An 80-byte text of the reader's: terminated inside its 80 bytes.
static void Text80(const char *S) { FUZZ_CHECK(memchr(S, 0, VYS_RECORD_LEN) != nullptr); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 4) return 0;
    const uint8_t *file = Data + 4;
    const size_t n = Size - 4;
    for (const char *p : {VYS_ERR_FILE, VYS_RFCERR_FILE, VYS_RLCERR_FILE, VYS_MESSAGE_FILE})
        fuzz::WriteWhole(p, file, n);

    // Exactly the room the callers give, so a write past it is seen.
    std::unique_ptr<char[]> text(new char[VYS_RECORD_LEN]);
    static const int modules[4] = {2000, 5000, 11000, 0};
    int index = (Data[1] << 8 | Data[2]) % 1000;
    int code = modules[Data[0] & 3] + index;
    if (Data[0] & 4) code = static_cast<int16_t>(Data[1] << 8 | Data[2]) * (Data[3] | 1);   // anything at all
    int len = -1;
    int rc = VysError(code, text.get(), &len);
    Text80(text.get());
    FUZZ_CHECK(len == static_cast<int>(strlen(text.get())));
    (void)rc;

    (void)VycError(code, text.get());
    Text80(text.get());
    (void)VysSetError(code);

    rc = VysMessage(static_cast<int16_t>(Data[1] << 8 | Data[2]), text.get());
    Text80(text.get());
    FUZZ_CHECK(rc <= 0 && rc >= -5);

    FILE *fp = fopen(VYS_ERR_FILE, "re");
    if (fp == nullptr) abort();
    long idx = static_cast<int8_t>(Data[3]);
    rc = VysReadRecord(fp, idx, text.get());
    fclose(fp);
    Text80(text.get());
    FUZZ_CHECK(rc == VYS_REC_OK || text[0] == '\0');
    return 0;
}
