// bytehost: start-up. hubd starts it on a connection of a BEX listening
// entry (and for local character circuits) with termhost's command line:
//
//   BYTEHOST fd tsdu service resource swtype hwtype user eventlog login [arg [args]]
//
// No accept block is sent: the caller connected the transport itself.
#include "bytehost.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_server.h"
#include "vys_trace.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    char login[16];
    bool local = false;
    if (!ThStartArgs(argc, argv, "BH", login, sizeof login, &local)) return 1;
    ThHooks = {.Output = RrsToNetwork, .ReadFailed = RrsCleanUp, .End = RrsCleanUp};
    ThTraceSettings(argv[0]);
    VysTraceScope trace("Main");
    ThReadDelay();
    // A login string ending in an asterisk: a local character circuit.
    if (local) TermType = LocalBEX;

    vys_endpoint ep;
    int rc = VysEndpointParse(argc, argv, &ep);
    if (rc != VYS_OK) VysFailedStart(ep.ResourceNumber, 0, rc, "Main,arguments not valid");
    const char *failed = nullptr;
    rc = VysAdoptEndpoint(&ep, &Ref, &failed);
    if (rc != VYS_OK) VysFailedStart(ep.ResourceNumber, Ref, rc, failed, Ref != 0 ? VYS_START_DISCONNECT : 0);
    FileDesc = ConTable[Ref].FileDesc;
    if (VysEndpointOnStdin(Ref) != VYS_OK)
        VysFailedStart(ep.ResourceNumber, Ref, VYS_EROUTESTAT, "Main,Fcntl Duplicate Accept Fd",
                       VYS_START_DISCONNECT | VYS_START_NOFREE);

    CrrsPseudoTerminal(argv[7], login, argc > 10 ? argv[10] : "", ep.ResourceNumber);
}
