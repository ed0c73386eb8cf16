// clocksync's reading of its requests, through its own loop (Serve) over an
// in-memory row: setting bytes as in the framing target, then the messages.
// Each message without qualifier or data is answered (12 bytes for a
// request, 8 for any other function); the first one with either, or the end
// of the stream, ends the session.
#include "fuzz_memrow.h"

#include <cstdint>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

// The program itself, its main renamed: the target calls its Serve.
#define main clocksync_main
#include "../clocksync/clocksync.cpp"
#undef main

// What the loop must send for the stream that follows the setting bytes.
static long Expected(const uint8_t *P, const uint8_t *End)
{
    long sent = 0;
    while (End - P >= 8) {
        const uint16_t fn = static_cast<uint16_t>(P[0] << 8 | P[1]);
        const uint32_t data = static_cast<uint32_t>(P[4]) << 24 | P[5] << 16 | P[6] << 8 | P[7];
        if (P[3] != 0 || data != 0) break;
        sent += fn == 1 ? 12 : 8;
        P += 8;
    }
    return sent;
}

// Every end of the loop is reported on standard error: that goes to
// /dev/null while the loop runs, the sanitizers' reports to the real one.
static int Stderr = -1, Null = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    CsClock = [] { return static_cast<time_t>(2000000000); };
    Stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    Null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (Stderr < 0 || Null < 0) abort();
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(Stderr)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 6) return 0;
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    fuzz::MemIn.Expedited = 0;   // an expedited read ends the session early: not a request
    VYS_SREF h = fuzz::MemSession(set.Tsdu);
    dup2(Null, STDERR_FILENO);
    const int status = Serve(h);
    dup2(Stderr, STDERR_FILENO);
    FUZZ_CHECK(status == 0);   // the row never fails a send
    FUZZ_CHECK(fuzz::MemIn.Pos <= fuzz::MemIn.End);
    // A row whose every read is empty delivers nothing at all.
    FUZZ_CHECK(fuzz::MemIn.Sent == (fuzz::MemIn.EmptyEvery == 1 ? 0 : Expected(Data + 6, Data + Size)));
    VysFreeConnRef(h);
    return 0;
}
