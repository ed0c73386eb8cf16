// termhost's host side of the ZDX terminal protocol: the terminal's units
// (setting bytes as in the framing target, then the byte stream) go through
// RrsFromNetwork as termhost's network loop calls it, over an in-memory
// row. The pseudo-terminal side and the end of the process are stand-ins
// here: the end throws, so every input runs to its end or to a clean-up.
#include "fuzz_memrow.h"

#include "termhost.h"

#include "vys_zdx.h"

#include <cstdint>

// termhost's own state (termhost.cpp in the program; what it shares with
// the character servers comes with th_settings.cpp).
int Bp;
int Connected;
pid_t BpPid;
TERM_CONTROL_STATE TermControlState;
int OutReads;
int SyncCon;
int ReleaseStarted;
int Options, Mask, Timeout, ReadLength;
uchar TtyBuff[TH_READ];
char LoginUser[64];
int VornLogin;
volatile sig_atomic_t GotUsr1, GotUsr2;

namespace {
struct cleaned_up {};
long Written;   // bytes handed to the login side
int Interrupts;
}   // namespace

void RrsCleanUp() { throw cleaned_up{}; }
void WritePseudo(const uchar *Bytes, size_t Count)
{
    FUZZ_CHECK(Count <= TH_BUF && (Count == 0 || Bytes != nullptr));
    Written += static_cast<long>(Count);
}
void RrsInterrupt() { ++Interrupts; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 6) return 0;
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    Ref = fuzz::MemSession(set.Tsdu);
    FileDesc = ConTable[Ref].FileDesc;
    Connected = 1;
    TermType = (Data[4] & 1) ? LocalZDX : Remote;
    static const TERM_CONTROL_STATE states[4] = {RReleased, AAllocated, WaitingToAttach, WaitingSyncCon};
    TermControlState = states[(Data[4] >> 1) & 3];
    SyncCon = (Data[4] >> 3) & 1;
    OutReads = 0;
    TtyProcessDied = 0;   // its end of the process is not modelled
    ReleaseStarted = 0;
    Options = ZDX_TH_LR_OPTIONS;
    Mask = ZDX_TH_LR_MASK;
    Timeout = 0;
    ReadLength = ZDX_TH_FIELD_LENGTH;
    Written = 0;
    Interrupts = 0;
    try {
        // The network loop calls it once per input event; a few events here.
        for (int i = 0; i < 4 && fuzz::MemIn.Pos < fuzz::MemIn.End; ++i) {
            const uint8_t *before = fuzz::MemIn.Pos;
            RrsFromNetwork();
            if (TermControlState == AAttached || fuzz::MemIn.Pos == before) break;
        }
    } catch (const cleaned_up &) {
    }
    FUZZ_CHECK(fuzz::MemIn.Pos <= fuzz::MemIn.End);
    VysFreeConnRef(Ref);
    Ref = 0;
    return 0;
}
