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

VYS_SREF Ref;
int FileDesc = -1;
TERM_TYPE TermType = Remote;
int Bp;
int Connected;
int Delay = 40;
int Master = -1, Slave = -1;
pid_t BpPid;
pid_t Pids;
TERM_CONTROL_STATE TermControlState = RReleased;
int OutReads;
int SyncCon;
int ReleaseStarted;
int TtyProcessDied;
int Options = 4, Mask = 4, Timeout = 0, ReadLength = 1;
uchar TtyBuff[TH_BUF];
char LoginUser[64];
int VornLogin;
volatile sig_atomic_t GotPoll, GotChld, GotUsr1;

static const char DelayFile[] = "/usr/VYS/chardelay";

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

// Reads at most Max bytes of a small settings file and drops the last byte
// read (the line end). Empty text when the file is missing or empty.
static bool ReadSmallFile(const char *Path, char *Out, size_t Max)
{
    Out[0] = '\0';
    int fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    while ((n = read(fd, Out, Max)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n <= 0) return true;
    Out[n - 1] = '\0';
    return true;
}

// Trace settings of "<argv0>.cfg"; a non-zero mask sends standard error to
// "<argv0>.<pid>", created 0600 without following a link (it can hold keys).
static void TraceSettings(const char *Argv0)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s.cfg", Argv0) >= static_cast<int>(sizeof path)) return;
    char text[81];
    if (!ReadSmallFile(path, text, 80)) return;
    int mask = 0;
    if (!VysParseInt(text, 0, INT_MAX, &mask) || mask == 0) return;
    if (snprintf(path, sizeof path, "%s.%d", Argv0, static_cast<int>(getpid())) >= static_cast<int>(sizeof path))
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (fd != 2) {
        dup2(fd, 2);
        close(fd);
    }
    VysSetTrc(mask);
}

static void ReadDelay()
{
    char text[9];
    if (!ReadSmallFile(DelayFile, text, 8)) return;
    int v = 0;
    if (!VysParseInt(text, 0, 60000, &v)) {
        VysEventF(0, "Delay after write to Net, value not understood");
        return;
    }
    Delay = v;
    VysEventF(Delay, "Delay after write to Net");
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
    ServName = "TH";
    umask(022);
    if (argc < 10) {
        fprintf(stderr, "usage: %s fd tsdu service resource swtype hwtype user eventlog login [arg [args]]\n",
                argc > 0 ? argv[0] : "termhost");
        return 1;
    }
    TraceSettings(argv[0]);
    VysTraceScope trace("Main");
    VysSetMagic();

    snprintf(VysEventLogFile, sizeof VysEventLogFile, "%.100s", argv[8]);
    VysEnableHubLog();
    ReadDelay();

    // Login string rules.
    char login[16];
    snprintf(login, sizeof login, "%s", argv[9]);
    size_t ll = strlen(login);
    if (ll > 0 && login[ll - 1] == '*') {
        TermType = LocalZDX;
        login[ll - 1] = '\0';
    } else if (strcmp(login, "BP") == 0) {
        Bp = 1;
    }
    if (Bp) {
        // Background-process mode is bgspawn's (it starts termhost without an
        // endpoint); it is not served by this build.
        VysEventF(0, "Main,background-process mode not available");
        return 1;
    }
    Adopt(argc, argv);

    const char *arg10 = argc > 10 ? argv[10] : "";
    const char *arg11 = argc > 11 ? argv[11] : "";
    RrsPseudoTerminal(argv[7], login, arg10, arg11, TermType, arg10, ConTable[Ref].ResourceNumber);
}
