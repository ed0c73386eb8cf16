// conterm's ZDX client: the host's units (setting bytes as in the framing
// target; byte 6: output translated or plain (bit 0), then how many of the
// next bytes the user typed ahead; then the stream) go through
// RrcFromNetwork over an in-memory row. The screen goes to /dev/null
// through the "q5" description; conterm's end throws, so every input runs
// to its end or to the leave.
#include "fuzz_memrow.h"

#include "con_screen.h"
#include "ct_state.h"

#include <cstdint>

// What conterm's terminal and command modules give the client.
ct_conn CtConn;
ct_settings CtSet;
struct termios CtSavedModes, CtRemoteModes;
volatile sig_atomic_t CtGotBreak, CtGotPoll;

namespace {
struct left {};
}   // namespace

void CtLeave(int) { throw left{}; }
int CtRestoreModes() { return 0; }
void CtErrText(int Code, char *Out) { snprintf(Out, 100, "error %d", Code); }
const char *CtMsg(int Number, char *Out)
{
    snprintf(Out, 80, "message %d", Number);
    return Out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWIPC) != 0) fuzz::Skip("unshare(CLONE_NEWIPC)");   // no hubd queue: FREE RESOURCE fails at once
    fuzz::QuietHooks();
#ifdef FUZZ_TERMINFO_DIR
    setenv("TERMINFO", FUZZ_TERMINFO_DIR, 0);
#endif
    setenv("TERM", CON_DEFAULT_TERM, 1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) abort();
    ConSetOutputFd(null);
    if (SetupTerminfo() != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 8) return 0;
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    const uint8_t how = Data[6];
    size_t typed = Data[7] % 32;
    fuzz::MemIn.Pos += 2;
    if (typed > static_cast<size_t>(fuzz::MemIn.End - fuzz::MemIn.Pos)) typed = fuzz::MemIn.End - fuzz::MemIn.Pos;
    const uint8_t *keys = fuzz::MemIn.Pos;
    fuzz::MemIn.Pos += typed;

    VYS_SREF h = fuzz::MemSession(set.Tsdu);
    CtConn = ct_conn{};
    CtConn.connection = 1;
    CtConn.streamfd = h;
    CtSet = ct_settings{.GO_LOCAL_MODE = 29, .TRANS = how & 1, .DEBUG = 2, .LOG = 0, .ContermMode = CT_INTERACTIVE,
                        .ClientMode = (how & 2) ? CT_BGCLIENT : 0, .BGNDPROC_DISKEY = 0, .BACKSPACE_I = 0x7f,
                        .Server = ""};
    ConResetTranslator();
    CtResetRead();
    ClearAhead();
    for (size_t i = 0; i < typed; ++i) (void)PutAhead(keys[i]);
    try {
        for (int i = 0; i < 4 && fuzz::MemIn.Pos < fuzz::MemIn.End; ++i) {
            const uint8_t *before = fuzz::MemIn.Pos;
            RrcFromNetwork();
            CtSatisfyRead();
            if (fuzz::MemIn.Pos == before) break;
        }
    } catch (const left &) {
    }
    FUZZ_CHECK(CtRd.length >= 0 && CtRd.length <= CT_FIELD);
    FUZZ_CHECK(InAhead() >= 0 && InAhead() <= CT_RING);
    FUZZ_CHECK(fuzz::MemIn.Pos <= fuzz::MemIn.End);
    VysFreeConnRef(h);   // nothing when the client's disconnect freed it
    return 0;
}
