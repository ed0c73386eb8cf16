// termhost: start-up, adoption of the session endpoint and the common end.
//
//   TERMHOST fd tsdu service resource swtype hwtype user eventlog login [arg [args]]
#include "termhost.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_servs.h"
#include "vys_server.h"
#include "vys_session.h"
#include "vys_settings.h"
#include "vys_signal.h"
#include "vys_term.h"
#include "vys_trace.h"
#include "vys_utils.h"
#include "vys_utmp.h"
#include "vys_wire.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int Bp;
int Connected;
pid_t BpPid;
TERM_CONTROL_STATE TermControlState = RReleased;
int OutReads;
int SyncCon;
int ReleaseStarted;
int Options = 4, Mask = 4, Timeout = 0, ReadLength = 1;
uchar TtyBuff[TH_READ];
char LoginUser[64];
int VornLogin;
volatile sig_atomic_t GotUsr1, GotUsr2;

void RrsCleanUp()
{
    static const char Name[] = "RrsCleanUp";
    VysEETrc(Name, VYS_ENTRY);
    VysSigSet(SIGCHLD, SIG_IGN);
    if (Ref != 0) {
        int rc = VysDisconnect(Ref);   // FREE RESOURCE goes with it
        if (rc != VYS_OK) {
            char text[VYS_RECORD_LEN + 1] = "";
            VycError(rc, text);
            VysEventF(rc, "%s errno = %d reference = %d pid = %d", text, errno, Ref, static_cast<int>(Pids));
        }
        Ref = 0;
    }
    NoUtmp();
    VysEETrc(Name, VYS_EXIT);
    exit(0);
}

// A master read's bytes: the mode bytes of background-process mode, then
// the pseudo messages and the screen output.
static void Output(const uchar *Bytes, size_t Count)
{
    if (Bp) BpScanModes(Bytes, Count);
    RrsToNetwork(Bytes, Count);
}

[[noreturn]] static void ReadFailed()
{
    RrsStartOrderlyRelease();
    RrsCleanUp();
}

// The inherited endpoint becomes the session: adopted, answered with the
// accept block (remote sessions only) and made standard input as well. Every
// failure ends the process with status 1 and has hubd free the session.
static void Adopt(int argc, char **argv)
{
    vys_endpoint ep;
    int rc = VysEndpointParse(argc, argv, &ep);
    if (rc != VYS_OK) VysFailedStart(ep.ResourceNumber, 0, rc, "Main,arguments not valid");
    const char *failed = nullptr;
    rc = VysAdoptEndpoint(&ep, &Ref, &failed);
    if (rc != VYS_OK) VysFailedStart(ep.ResourceNumber, Ref, rc, failed);
    FileDesc = ConTable[Ref].FileDesc;
    if (TermType == Remote && (rc = VysSendAcceptBlock(Ref)) != VYS_OK)
        VysFailedStart(ep.ResourceNumber, Ref, rc, "Main,Send Session Accept", VYS_START_DISCONNECT);
    if (VysEndpointOnStdin(Ref) != VYS_OK)
        VysFailedStart(ep.ResourceNumber, Ref, VYS_EROUTESTAT, "Main,Fcntl Duplicate Accept Fd", VYS_START_DISCONNECT);
    Connected = 1;
}

int main(int argc, char **argv)
{
    char login[16];
    bool local = false;
    if (!ThStartArgs(argc, argv, "TH", login, sizeof login, &local)) return 1;
    ThHooks = {.Output = Output, .ReadFailed = ReadFailed, .End = RrsCleanUp};
    ThTraceSettings(argv[0]);
    VysTraceScope trace("Main");
    VysSetMagic();
    ThReadDelay();

    // Login string rules: an asterisk marks a local session; "BP" alone
    // selects background-process mode.
    if (local)
        TermType = LocalZDX;
    else if (strcmp(login, "BP") == 0)
        Bp = 1;
    // Background-process mode (bgspawn's) has no endpoint yet: its clients
    // come through the accept loop.
    if (!Bp) Adopt(argc, argv);

    const char *arg10 = argc > 10 ? argv[10] : "";
    const char *arg11 = argc > 11 ? argv[11] : "";
    RrsPseudoTerminal(argv[7], login, arg10, arg11, TermType, arg10, Bp ? -1 : ConTable[Ref].ResourceNumber);
}
