// outprint: options, the phase sequence with its connect retries, and the
// signal handlers and waits of the job cycle.
#include "op_state.h"

#include "vys_codes.h"
#include "vys_event.h"
#include "vys_route.h"
#include "vys_settings.h"
#include "vys_signal.h"
#include "vys_trace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

PrintParams Outprint;
int OpExitCode;
void (*OpWrapUpHook)();
char FaultReport[OP_FAULTREPORT];
int LogExtraInfo;
int SleepBetweenSends;
int TsduSize;
int ServiceType;
int ReleaseType = 1;
disc_descriptor DiscDesc;
VYSBOOL DiscRcvd;
const transport_funcs *Tpi;
const hardware_funcs *Hwi;
const ProtoFuncs *Prot;
volatile time_t SigUsr1Time;
uchar OpSendBuffer[OP_SENDBUF];
uchar OpRecvBuffer[OP_RECVBUF];
uchar CUDBuff[OP_CUDBUF];
Map MappingTab[OP_MAPTAB + 1];

const char *const Reasons[16] = {
    "outprint successful",
    "invalid ROUTE-FILE entry",
    "could not open log file",
    "pre-connect failed",
    "connection refused",
    "connection failed",
    "post-connect failed",
    "could not open print file",
    "pre-send failed",
    "send failed",
    "post-send failed",
    "pre-disconnect failed",
    "disconnect failed",
    "unknown exit code",
    "unknown exit code",
    "timed out waiting for disconnect",
};

static const char VersionText[] = "outprint 1.0 (vys)";
static const char IdentText[] = "OUTPRINT 1.0";
static const char UsageText[] =
    "\nSpoolgate Usage:\n\n"
    "outprint [-d<destination>] [-f<printfile>] [-l<logfile>] [-m<mapfile>[:name]]\n"
    "[-F<formfeeds>] [-b<banner>] [-u<user id>] [-c<prologfile>[:name]] [-t<time>]\n"
    "[-r<retries>] [-p<printer>] [-i<time>] [-D <ROUTE-FILE skeleton>]\n"
    "[-s] [-S] [-v] [-U] [-e] [-a]\n\n";

void OutprintReset()
{
    memset(&Outprint, 0, sizeof Outprint);
    Outprint.TpiFd = -1;
    Outprint.Timeout = 15;
    Outprint.SendBuf = OpSendBuffer;
    Outprint.RecvBuf = OpRecvBuffer;
    snprintf(Outprint.PrintFile, sizeof Outprint.PrintFile, "stdin");
    Outprint.PriFd = 0;
    Outprint.MapPtr = MappingTab;
    Outprint.DbgFd = 2;
    FaultReport[0] = '\0';
    LogExtraInfo = 0;
    SleepBetweenSends = 0;
    TsduSize = 0;
    ServiceType = 0;
    ReleaseType = 1;
    memset(&DiscDesc, 0, sizeof DiscDesc);
    DiscRcvd = False;
    Tpi = nullptr;
    Hwi = nullptr;
    Prot = nullptr;
    SigUsr1Time = 0;
    OpExitCode = 0;
    OpWrapUpHook = nullptr;
    MappingTab[0].Length = -1;
    OpPhaseReset();
    LprReset();
}

// ---- Privileges ---------------------------------------------------------------------

static bool SetId() { return getuid() != geteuid() || getgid() != getegid(); }

int OpOpenAsUser(const char *Path, int Flags, mode_t Mode)
{
    if (!SetId()) return open(Path, Flags | O_CLOEXEC, Mode);
    const uid_t euid = geteuid();
    const gid_t egid = getegid();
    if (setegid(getgid()) != 0) return -1;
    if (seteuid(getuid()) != 0) {
        int e = errno;
        if (setegid(egid) != 0) _exit(1);   // cannot happen: the saved id is egid
        errno = e;
        return -1;
    }
    int fd = open(Path, Flags | O_CLOEXEC, Mode);
    int e = errno;
    if (seteuid(euid) != 0 || setegid(egid) != 0) _exit(1);
    errno = e;
    return fd;
}

void OpSleep(int Seconds)
{
    timespec left{Seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

int OpWaitInput(int Fd, int TimeoutMs)
{
    sigset_t rel;
    sigemptyset(&rel);
    if (Outprint.Flags & OPF_EOJSYNC) sigaddset(&rel, SIGUSR1);
    if (Outprint.Flags & OPF_IDLE) sigaddset(&rel, SIGALRM);
    const sigset_t mask = VysSigWaitMask(rel);
    pollfd p{Fd, POLLIN, 0};
    timespec tmo{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000000L};
    int n = ppoll(Fd >= 0 ? &p : nullptr, Fd >= 0 ? 1 : 0, TimeoutMs >= 0 ? &tmo : nullptr, &mask);
    if (n < 0) return errno == EINTR ? 0 : -1;
    return n > 0 ? 1 : 0;
}

// ---- Signal handlers -------------------------------------------------------------------

// Both run only inside the one wait, where the main code is not touching Flags.
void FreadInt(int)
{
    volatile unsigned *f = &Outprint.Flags;
    *f = *f | OPF_ALARM;
}

void EOJSyncInt(int)
{
    SigUsr1Time = time(nullptr);
    volatile unsigned *f = &Outprint.Flags;
    *f = *f | OPF_EOJSIG;
}

// ---- Options ------------------------------------------------------------------------------

// Options that keep a text (cut to its field) and set a bit.
struct text_option {
    char Option;
    char *Field;
    size_t Size;
    unsigned Flag;
};
static const text_option TextOptions[] = {
    {'d', Outprint.Device, sizeof Outprint.Device, OPF_DEST},
    {'f', Outprint.PrintFile, sizeof Outprint.PrintFile, OPF_FILE},
    {'l', Outprint.DebugFile, sizeof Outprint.DebugFile, OPF_LOG},
    {'m', Outprint.MapFile, sizeof Outprint.MapFile, OPF_MAP},
    {'c', Outprint.ProlFile, sizeof Outprint.ProlFile, OPF_PROLOG},
    {'b', Outprint.BannerInfo, sizeof Outprint.BannerInfo, OPF_BANNER},
    {'p', Outprint.Printer, sizeof Outprint.Printer, OPF_PRINTER},
    {'u', Outprint.UserId, sizeof Outprint.UserId, OPF_USER},
};

static const text_option *TextOption(int C)
{
    for (const text_option &t : TextOptions)
        if (t.Option == C) return &t;
    return nullptr;
}

static int Usage(int Status)
{
    fputs(UsageText, stderr);
    return Status;
}

int OutprintOptions(int argc, char **argv)
{
    opterr = 0;
    optind = 0;   // a fresh scan (tests parse several command lines)
    int c;
    const sigset_t alsoAlrm = VysSigList({SIGALRM});
    const sigset_t alsoUsr1 = VysSigList({SIGUSR1});
    while ((c = getopt(argc, argv, "T:D:d:p:f:l:st:F:b:u:r:m:c:i:vUSea")) != -1) {
        int n = 0;
        if (const text_option *t = TextOption(c); t != nullptr) {
            snprintf(t->Field, t->Size, "%s", optarg);
            Outprint.Flags |= t->Flag;
            continue;
        }
        switch (c) {
        case 'F':
            Outprint.FormFeeds = VysParseInt(optarg, 1, 10, &n) ? n : 0;
            break;
        case 't':
            Outprint.Timeout = VysParseInt(optarg, 1, 60, &n) ? n : 15;
            break;
        case 'r':
            // n retries after the first attempt; a negative count: no limit.
            if (!VysParseInt(optarg, INT_MIN, INT_MAX, &n)) return Usage(255);
            Outprint.Attempts = n < 0 || n == INT_MAX ? 0 : n + 1;
            break;
        case 'i':
            if (!VysParseInt(optarg, INT_MIN, INT_MAX, &n)) n = 0;
            Outprint.Interrupt = n;
            if (n >= 1 && n <= 59) {
                VysSigHold(SIGALRM);
                VysSigSet(SIGALRM, FreadInt, &alsoUsr1);
                Outprint.Flags |= OPF_IDLE;
            } else {
                Outprint.Flags &= ~OPF_IDLE;
            }
            break;
        case 'T':
            if (!VysParseInt(optarg, 0, INT_MAX, &n)) return Usage(255);
            SleepBetweenSends = n;
            break;
        case 'D': {
            size_t len = strlen(optarg) + 1;
            char *copy = static_cast<char *>(malloc(len));
            if (copy == nullptr) {
                fprintf(stderr, "Unable to malloc %d space for skelton\n", static_cast<int>(len));
                return 1;
            }
            memcpy(copy, optarg, len);
            free(DefaultDest);
            DefaultDest = copy;
            DefaultOn = 1;
            break;
        }
        case 's': Outprint.Flags |= OPF_SLEEP; break;
        case 'S':
            VysSigHold(SIGUSR1);
            VysSigSet(SIGUSR1, EOJSyncInt, &alsoAlrm);
            Outprint.Flags |= OPF_EOJSYNC;
            break;
        case 'e':
            Outprint.Flags |= OPF_ERRLOG;
            if (getenv("OUTPRINT_NOEXTRAINFO") == nullptr) LogExtraInfo = 1;
            break;
        case 'a': Outprint.Flags |= OPF_LATEOPEN; break;
        case 'v':
            fprintf(stderr, "%s\n", VersionText);
            return -1;
        case 'U': return Usage(-1);
        default: return Usage(255);
        }
    }
    return 0;
}

// ---- Connect retries and waits ---------------------------------------------------------------

CONNECT_RETRY ConnectRetry(int Reason)
{
    const int err = errno;
    static int AttemptNo = 1;
    VYS_DBG_ENTER('2');
    auto ret = [](CONNECT_RETRY R, int Line) {
        return static_cast<CONNECT_RETRY>(VysDbgReturn(__FILE__, Line, "ConnectRetry", '2', R));
    };
    if (Reason == -999) {
        AttemptNo = 1;
        return ret(Retry, __LINE__);
    }
    char rep[200];
    if (Reason == VYS_ECONNECT || Reason == VYS_EPEERGONE || Reason == VYS_ECONNTMO) {
        if (Outprint.Attempts != 0 && AttemptNo >= Outprint.Attempts) {
            snprintf(rep, sizeof rep, "%s:Connect attempt %d/%d failed %d, errno=%d, not retrying", "ConnectRetry",
                     AttemptNo, Outprint.Attempts, Reason, err);
            LogReport(rep);
            LogDiag(rep);
            VYS_DBG_TIMED('2', 0, "%s\n", rep);
            return ret(Outprint_err_cnct, __LINE__);
        }
        snprintf(rep, sizeof rep, "%s:Connect attempt %d/%d failed %d, errno=%d, will retry", "ConnectRetry",
                 AttemptNo, Outprint.Attempts, Reason, err);
        VYS_DBG_TIMED('2', 0, "%s\n", rep);
        LogDiag(rep);
        ++AttemptNo;
        OpSleep(Outprint.Timeout);
        return ret(Retry, __LINE__);
    }
    snprintf(rep, sizeof rep, "Connection failed: %d, errno=%d\n", Reason, err);
    VYS_DBG_ERR('2', "%s", rep);
    LogReport(rep);
    if (err == EACCES) LogReport("Ensure outprint is owned by root and is 'set uid'");
    return ret(Outprint_err_cnct_fatal, __LINE__);
}

int WaitForReply(int Time)
{
    VYS_DBG_ENTER('3');
    event_table ev{Outprint.TpiFd, POLLIN, 0};
    int n = Tpi->WaitEvent(&ev, 1, Time * 1000);
    if (n == 1) {
        VYS_DBG_DTL('3', "Event occured\n");
        VYS_DBG_RETURN('3', 0);
    }
    VYS_DBG_ERR('3', "WaitEvent failed: %d\n", n);
    VYS_DBG_RETURN('3', -1);
}

bool GoAheadScan(const uchar *Buf, int Len, int *Pos)
{
    for (int i = 0; i < Len; ++i) {
        if (Buf[i] == static_cast<uchar>(GoAheadString[*Pos])) {
            if (++*Pos == 6) return true;
        } else {
            *Pos = 0;   // the byte is not tried again as a first character
        }
    }
    return false;
}

int WaitForSignal()
{
    VYS_DBG_ENTER('8');
    VYS_DBG_DTL('8', "Waiting for go-ahead signal\n");
    int pos = 0;
    for (;;) {
        int len = OP_RECVBUF, flags = 0;
        int rc = VysRecvUpTo(Tpi, Outprint.TpiFd, Outprint.RecvBuf, &len, &flags, &DiscDesc);
        if (rc != VYS_OK) {
            VYS_DBG_ERR('8', "RecWait failed\n");
            if (rc == VYS_EPEERGONE) {
                VYS_DBG_ERR('8', "Disconnected\n");
                DiscRcvd = True;
            }
            VYS_DBG_RETURN('8', -1);
        }
        if (GoAheadScan(Outprint.RecvBuf, len, &pos)) {
            VYS_DBG_DTL('8', "Go-ahead signal received\n");
            VYS_DBG_RETURN('8', 0);
        }
    }
}

// ---- The run ------------------------------------------------------------------------------------

// Trace lines of the job cycle, under the name of the program's main.
#define OP_MAIN_IF(lvl, timed, ...)                                                                           \
    do {                                                                                                     \
        if (VysDbgOn('1', (lvl))) VysDbgLine(__FILE__, __LINE__, "main", '1', (timed), __VA_ARGS__);         \
    } while (0)

static int OpenPrintFile()
{
    if (Outprint.Flags & OPF_FILE) {
        int fd = OpOpenAsUser(Outprint.PrintFile, O_RDONLY, 0);
        if (fd < 0) {
            OP_MAIN_IF(0, false, "Could not open print file: %s\n", Outprint.PrintFile);
            return -1;
        }
        Outprint.PriFd = fd;
        OP_MAIN_IF(1, false, "Print file: %s\n", Outprint.PrintFile);
    } else {
        Outprint.PriFd = 0;
        OP_MAIN_IF(1, false, "Print file: STANDARD INPUT\n");
    }
    return 0;
}

static void TraceHost(const char *What, const host_descriptor *H)
{
    char dev[sizeof H->Device + 1], addr[sizeof H->NetworkAddr + 1];
    snprintf(dev, sizeof dev, "%.*s", static_cast<int>(sizeof H->Device), reinterpret_cast<const char *>(H->Device));
    snprintf(addr, sizeof addr, "%.*s", static_cast<int>(sizeof H->NetworkAddr),
             reinterpret_cast<const char *>(H->NetworkAddr));
    OP_MAIN_IF(1, false, "%s Device: %s Addr: %s SwType: %d HwType: %d\n", What, dev, addr, H->SwType, H->HwType);
}

int OutprintRun()
{
    VysDbgEnter(__FILE__, __LINE__, "main", '1');
    int &ExitCode = OpExitCode;
    ExitCode = 0;
    bool fileOpen = false;
    uchar *Cud = nullptr;
    int CudLen = 0;

    LogDiagF("%s. Timeout=%d, Attempts=%d", IdentText, Outprint.Timeout, Outprint.Attempts);

    if (Outprint.Flags & OPF_LOG) {
        int fd = OpOpenAsUser(Outprint.DebugFile, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            OP_MAIN_IF(0, false, "Could not open log file\n");
            Outprint.Flags &= ~OPF_LOG;   // nothing to close at the wrap-up
            ExitCode = 2;
            goto WrapUp;
        }
        fflush(stderr);
        if (fd != 2) {
            dup2(fd, 2);
            close(fd);
        }
        Outprint.DbgFd = 2;
    }

    OP_MAIN_IF(1, true, "\n[ Spoolgate (%d)]\n", static_cast<int>(getpid()));
    Outprint.ParentPid = static_cast<int>(getppid());
    OP_MAIN_IF(1, false, "Parent Pid: %d\n", Outprint.ParentPid);
    {
        // -u counts only where the real user could name anyone anyway.
        if ((Outprint.Flags & OPF_USER) && SetId() && getuid() != 0) {
            Outprint.Flags &= ~OPF_USER;
            Outprint.UserId[0] = '\0';
        }
        if (Outprint.UserId[0] == '\0') {
            const passwd *pw = getpwuid(getuid());
            if (pw != nullptr) snprintf(Outprint.UserId, sizeof Outprint.UserId, "%s", pw->pw_name);
        }
        char cut[OP_NAME];
        OP_MAIN_IF(1, false, "User Id: %s\n", VysSecretCut(Outprint.UserId, cut, sizeof cut));
    }

    // Route step.
    if (Outprint.Flags & OPF_DEST) {
        int rc = GetRouteInfo();
        if (rc != 0) {
            OP_MAIN_IF(0, false, "Could not get device information: %d\n", rc);
            ExitCode = 1;
            goto WrapUp;
        }
    } else {
        OP_MAIN_IF(1, false, "Print device: STANDARD OUT\n");
        Tpi = &StdOut;
        Hwi = &StdOutHdw;
        Outprint.Type = OPT_GENERIC;
    }
    if (Outprint.Type < 0 || Outprint.Type >= OP_NTYPES) {
        ExitCode = 1;
        goto WrapUp;
    }
    Prot = &OutprintFuncs[Outprint.Type];

    if (!(Outprint.Flags & OPF_LATEOPEN)) {
        if (OpenPrintFile() != 0) {
            ExitCode = 7;
            goto WrapUp;
        }
        fileOpen = Outprint.Flags & OPF_FILE;
    }

    {
        int rc = Prot->OutprintPreConnect(&Cud, &CudLen);
        if (rc != 0) {
            OP_MAIN_IF(0, false, "PreConnect failed: %d\n", rc);
            ExitCode = 3;
            goto WrapUp;
        }
    }

    TraceHost("Dest", &Outprint.DestHost);
    TraceHost("This", &Outprint.ThisHost);
    ConnectRetry(-999);
    for (;;) {
        OP_MAIN_IF(1, true, "Connection attempt\n");
        int rc = Tpi->Connect(Outprint.DestHost.Device, Outprint.DestHost.NetworkAddr, Outprint.ThisHost.NetworkAddr,
                              &Outprint.TpiFd, &TsduSize, &ServiceType, Hwi->GetAddr, CudLen, Cud);
        if (rc == 0) break;
        CONNECT_RETRY r = ConnectRetry(rc);
        if (r == Retry) continue;
        ExitCode = r == Outprint_err_cnct ? 4 : 5;
        goto WrapUp;
    }
    OP_MAIN_IF(1, true, "Connection established\n");

    if (Outprint.Flags & OPF_LATEOPEN) {
        if (OpenPrintFile() != 0) {
            ExitCode = 7;   // the connection ends with the process
            goto WrapUp;
        }
        fileOpen = Outprint.Flags & OPF_FILE;
    }

    if (int rc = Prot->OutprintPostConnect(); rc != 0) {
        OP_MAIN_IF(0, false, "PostConnect failed: %d\n", rc);
        ExitCode = 6;
        goto Disconnect;
    }

    for (;;) {
        int DataLength = 0, BlockFlags = 0;
        if (int rc = Prot->OutprintPreSend(&DataLength, &BlockFlags); rc != 0) {
            OP_MAIN_IF(0, false, "PreSend failed: %d\n", rc);
            ExitCode = 8;
            break;
        }
        if (SleepBetweenSends != 0) {
            OP_MAIN_IF(1, false, "Sleep between sends %ds\n", SleepBetweenSends);
            OpSleep(SleepBetweenSends);
        }
        OP_MAIN_IF(1, false, "Print data block length: %d\n", DataLength);
        if (static_cast<unsigned>(BlockFlags) & OP_ENDMARK) {
            OP_MAIN_IF(1, false, "EOF reached\n");
            if (int rc = Prot->OutprintPreDiscon(); rc != 0) {
                OP_MAIN_IF(0, false, "PreDisconnect failed: %d\n", rc);
                ExitCode = 11;
            }
            break;
        }
        if (OpSendRule("main", '1', Outprint.SendBuf, DataLength) != 0) {
            ExitCode = 9;
            break;
        }
        OP_MAIN_IF(1, false, "%d bytes sent to network\n", DataLength);
        if (int rc = Prot->OutprintPostSend(); rc != 0) {
            OP_MAIN_IF(0, false, "PostSend failed: %d\n", rc);
            ExitCode = 10;
            break;
        }
    }

Disconnect: {
    OP_MAIN_IF(1, false, "Disconnecting then PostDisconnect\n");
    int d = Tpi->Disconnect(Outprint.TpiFd, ServiceType, DiscRcvd, &DiscDesc, ReleaseType);
    Outprint.TpiFd = -1;
    int p = 0;
    if (d == 0) p = Prot->OutprintPostDiscon();
    if ((d != 0 || p != 0) && ExitCode == 0) {
        OP_MAIN_IF(0, false, "Disconnect or PostDisconnect failed: %d %d\n", d, p);
        ExitCode = d == VYS_ETIMEOUT ? 15 : 12;
    }
}

WrapUp:
    if (OpWrapUpHook != nullptr) OpWrapUpHook();
    if (fileOpen) {
        OP_MAIN_IF(1, false, "Closing print file: %s\n", Outprint.PrintFile);
        close(Outprint.PriFd);
    }
    if ((Outprint.Flags & OPF_SLEEP) && ExitCode == 0) {
        OP_MAIN_IF(1, false, "End-of-job sleep for %d seconds\n", Outprint.Timeout);
        OpSleep(Outprint.Timeout);
    }
    if (ExitCode != 0) {
        LogError(ExitCode);
        const char *why = ExitCode >= 0 && ExitCode < 16 ? Reasons[ExitCode] : "unknown exit code";
        fprintf(stderr, "OUTPRINT: Error: %s\n", why);
        if (FaultReport[0] != '\0') fprintf(stderr, "OUTPRINT:Info: %s\n", FaultReport);
        fflush(stderr);
    }
    if (Outprint.Flags & OPF_LOG) close(Outprint.DbgFd);
    return VysDbgReturn(__FILE__, __LINE__, "main", '1', ExitCode);
}
