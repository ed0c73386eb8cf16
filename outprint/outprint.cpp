// outprint: the program that a print spooler runs to deliver print jobs to
// one destination. Everything but the start lives in the opcore library.
#include "op_state.h"

#include "vys_event.h"
#include "vys_settings.h"
#include "vys_signal.h"
#include "vys_trace.h"
#include "vys_utils.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/auxv.h>

// A debugger clears it (OUTPRINT_PAUSE).
static volatile int PauseFlag = 1;

int main(int argc, char **argv)
{
    VysDbgSwitch(&argc, argv);
    if (getenv("OUTPRINT_PAUSE") != nullptr)
        while (PauseFlag) OpSleep(3);

    OutprintReset();
    // A printer or a reader of standard output that goes away is a failed
    // send, never the end of the process.
    VysSigSet(SIGPIPE, SIG_IGN);
    // A set-id run never takes its installation root from its caller: the default root.
    if (getauxval(AT_SECURE) != 0) {
        unsetenv("JXROOT");
        VysJxRoot(nullptr);
    } else {
        VysJxRoot(argv[0]);
    }
    VysEventHook(LogReport);

    // JX_TRACE, else OUTPRINT_TRANS_TRACE (a JX_TRACE that is no number sets nothing).
    const char *trace = getenv("JX_TRACE");
    if (trace == nullptr) trace = getenv("OUTPRINT_TRANS_TRACE");
    if (int level = 0; VysParseInt(trace, INT_MIN, INT_MAX, &level)) VysSetTrc(level);
    ReleaseType = VysEnvInt("OUTPRINT_ORDERLYRELEASE", INT_MIN, INT_MAX, 1);

    int rc = OutprintOptions(argc, argv);
    if (rc != 0) return rc < 0 ? 0 : rc;
    return OutprintRun();
}
