// hubd: the session manager daemon of an installation instance.
//
//   hubd [-y instance] [-cfnx] [-d ms] [-e eventlog] [-h s] [-i n] [-j n]
//        [-l bytes] [-q key] [-r c|s] [-s sesslog] [-t level] [-u tracelog]
//        [-v bytes] [-D destination]
//
// Creates its queue exclusively, detaches unless -f, starts its listening
// endpoints and serves the queue for ever. SIGINT, SIGQUIT and SIGTERM (and
// every fatal error once the queue exists) remove the queue and end it
// with status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "hub_daemon.h"
#include "hub_kvl.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_fdpass.h"
#include "vys_tli.h"
#include "vys_trace.h"
#include "vys_utils.h"

static const char HubOptions[] = "?cd:e:fh:i:j:l:nq:r:s:t:u:v:xy:D:";

// hubd's own connection table: block 0 is never handed out, block 1 is the
// scratch connection of an incoming session connect.
static conn_blk HubConnBlocks[2];

static void PrintMessage(int Number)
{
    char text[VYS_RECORD_LEN];
    VysMessage(Number, text);
    fprintf(stderr, "%s\n\n", text);
}

int main(int argc, char **argv)
{
    ServName = HubServName;
    HubInstallHooks();
    VysSetTpRow(VYS_SW_TLI, &HubTliTpRow);   // hubd's own TLI row: the one that listens
    for (int fd = 3; fd < 32; ++fd) close(fd);

    if (getuid() != 0) {
        PrintMessage(56);
        return 1;
    }
    snprintf(VysBinPath, sizeof VysBinPath, "%s/bin/", VysJxRoot(argv[0]));

    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }

    if (VysGetOptions(argc, argv, HubOptions) != 0) {
        PrintMessage(55);
        return 1;
    }
    if (VysInitGenerateLineidnum() != 0) {
        HubEvent(1, "VysHubd,VysInitGenerateLineidnum");
        return 1;
    }
    VysUseFixedTable(HubConnBlocks, 2);

    HubPid = getpid();
    if (HubSetSignals() != VYS_OK) return 1;

    int rc = HubCreateQueue();
    if (rc != VYS_OK) {
        HubEvent(rc, "VysHubd,VysIpcInit");
        return 1;
    }
    // From here on every fatal failure goes through the wrap-up.

    if (!VysForeGround) {
        rc = VysSessionDetach();
        if (rc != VYS_OK) {
            HubEvent(rc, "VysHubd,VysSessionDetach");
            VysWrapUpSessionManager(0);
        }
    }
    // Names left by an earlier run of this instance; the queue is ours now.
    VysCleanRendezvous();
    HubMakeAttachDir();

    // Kvl accounting from the configuration, when there is one.
    (void)VysKvlInitSessions();

    rc = HubStartListeners();
    if (rc != VYS_OK) HubEvent(rc, "Main, Failed to listen");
    HubEvent(VysConfiguredEndPoints, "= number listening");
    ThisIsHubd = 1;

    // Endpoint events that came before the handler was armed.
    ipc_msg poll;
    memset(&poll, 0, sizeof poll);
    poll.MsgDest = VYS_IPC_TO_HUBD;
    poll.MsgType = IPC_POLL_SIGNAL;
    SendIpc(&poll, sizeof poll);

    HubMainLoop();
}
