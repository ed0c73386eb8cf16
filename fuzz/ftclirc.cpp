// ftcli's settings file: the input is the file, read with the system's
// message file in a private /etc (the set words are its texts). Standard
// input is empty, so a set that asks for its option meets the end of input.
#include "fuzz_common.h"

#include "ftcli.h"
#include "vys_fopen.h"

#include <cstdint>
#include <cstring>

#ifndef FUZZ_MESSAGE_FILE
#error "FUZZ_MESSAGE_FILE must name the supplied message file"
#endif

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FILE *in = fopen(FUZZ_MESSAGE_FILE, "rbe");
    if (!in) fuzz::Skip("message file");
    static char text[1 << 16];
    size_t n = fread(text, 1, sizeof text, in);
    fclose(in);
    fuzz::EnterSandbox();
    fuzz::QuietHooks();
    fuzz::WriteWhole(VYS_MESSAGE_FILE, reinterpret_cast<const uint8_t *>(text), n);
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout)) fuzz::Skip("standard streams");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    fuzz::WriteWhole("/tmp/ftclirc", Data, Size);
    FILE *f = fopen("/tmp/ftclirc", "re");
    if (!f) return 0;
    ftcli_settings s = {};
    FtcliDefaults(&s);
    int rc = FtcliReadSetup(f, &s);
    fclose(f);
    clearerr(stdin);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(s.bin == 0 || s.bin == 1);
    FUZZ_CHECK(s.overwrite == 0 || s.overwrite == 1);
    FUZZ_CHECK(memchr(s.mod, 0, sizeof s.mod) != nullptr && strcmp(s.mod, FtcliDefaultMod) == 0);
    FUZZ_CHECK(!s.connected);
    return 0;
}
