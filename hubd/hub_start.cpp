// hubd's settings, command line, detach, signal set-up and wrap-up, and the
// clients file.
#include "hub_daemon.h"
#include "hub_net.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_fdpass.h"
#include "vys_reload.h"
#include "vys_signal.h"
#include "vys_route.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"

// Defaults that VysGetOptions overwrites from the command line. It sets some back at its start,
// but EventTimeout, HousekeepingInterval, LineidHostsCheck and others keep their earlier value
// when no option names them.
int VysForeGround = 0;
int VysIpcKey = 0;
int VysIpcQid = -1;
char VysTraceLogFile[101] = VYS_ADM_DIR "/VYS_TRACE_LOG";
int EventTimeout = 10000;
int HousekeepingInterval = 10;
int ResidualIpcQNum = 0;
int IpcQNotEmptyRetries = 100;
int LineidByClient = 0;
int LineidHostsCheck = 0;
char VysBinPath[101] = "";
hub_service_q VysClientQ = {.Fifo = 1};
hub_service_q VysServerQ = {.Fifo = 1};

volatile sig_atomic_t HubWrapUpSignal = 0;
// Pid of the process that owns the queue. The wrap-up and timer code compare it with getpid(), so
// a forked child, which inherits the value, can tell that it is not hubd.
volatile pid_t HubPid = 0;
// Open for as long as the lock is held; -1 means no lock. Closing the last copy of the descriptor
// releases the lock.
int HubLockFd = -1;
// Set when OnWrapUpSignal has removed the queue itself, so that VysWrapUpSessionManager does not
// delete an identifier that is gone.
static volatile sig_atomic_t QueueRemoved = 0;

void HubEvent(int Code, const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    VysEventV(HubServName, Code, Fmt, ap);
    va_end(ap);
}

// ---- Options ------------------------------------------------------------------

namespace {

// Format must hold exactly one %s, which receives the message text.
void PrintMessage(int Number, const char *Format)
{
    char text[VYS_RECORD_LEN];
    VysMessage(Number, text);
    fprintf(stderr, Format, text);
}

void ErrorText(int Code, char *Out)
{
    int len = 0;
    VysError(Code, Out, &len);
}

// Value of a -y given as the first option ("-y N" or "-yN"), else -1 with *Given 0.
int FirstInstance(int argc, char **argv, int *Given)
{
    *Given = 0;
    // "-y3" and "-y 3" both give 3. A bare "-y" with nothing after it gives -1 with *Given 1,
    // which VysGetOptions turns into a failure, whereas no -y at all leaves the choice to
    // VysHdInstance.
    if (argc < 2 || strncmp(argv[1], "-y", 2) != 0) return -1;
    *Given = 1;
    const char *v = argv[1][2] != '\0' ? argv[1] + 2 : (argc > 2 ? argv[2] : nullptr);
    return v != nullptr ? atoi(v) : -1;
}

// Returns an open descriptor, or -1 with errno set. With Flags 0 an existing file keeps its
// content, so the caller can use the call just to learn whether the log can be opened for writing.
int CreateLog(const char *Path, int Flags)
{
    int fd;
    do {
        fd = open(Path, O_WRONLY | O_CREAT | O_CLOEXEC | Flags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

// Returns 0 when hubd can go on and 1 when a value, an option or a log file cannot be used; a
// misplaced -y or a failed strdup ends the process. The instance is settled before the getopt loop
// because the log names and the queue key derive from it, and -e, -s, -u and -q may then replace
// them.
int VysGetOptions(int argc, char **argv, const char *OptString)
{
    VysForeGround = 0;
    DisableNagle = 1;
    LineidByClient = 0;
    VysSetTrc(0);

    int given = 0;
    int instance = FirstInstance(argc, argv, &given);
    if (given) {
        if (instance < 0) return 1;
        VysHdInstance(instance);
        char env[32];
        snprintf(env, sizeof env, "%d", instance);
        // Processes started from here inherit the environment, and with it the instance number. An
        // earlier JXINSTANCE is overwritten.
        setenv("JXINSTANCE", env, 1);
    } else {
        instance = VysHdInstance(-1);
    }
    VysSetLogNames(instance);
    if (instance != 0)
        snprintf(VysTraceLogFile, sizeof VysTraceLogFile, VYS_ADM_DIR "/VYS_TRACE_LOG-%03d", instance);
    else
        snprintf(VysTraceLogFile, sizeof VysTraceLogFile, VYS_ADM_DIR "/VYS_TRACE_LOG");
    // Each instance gets its own key: instance 3 uses the base plus 3. The sum is made in unsigned
    // arithmetic, where passing the top of the range wraps instead of being undefined.
    VysIpcKey = static_cast<int>(static_cast<unsigned>(VYS_IPC_KEY_BASE) + static_cast<unsigned>(instance));

    // getopt stays silent about bad options, as the default case prints hubd's own usage text.
    opterr = 0;
    optind = 1;
    // Counts options, not arguments, so that -y can be held to first place. In "-y 2 -y 3" the
    // second -y arrives with count 2 and is refused.
    int count = 0;
    int c;
    while ((c = getopt(argc, argv, OptString)) != -1) {
        ++count;
        switch (c) {
        case 'c':
            LineidByClient = 1;
            break;
        case 'd':
            EventTimeout = atoi(optarg);
            VysTxtTrcF("VysGetOptions", "ZDX CONNECT timeout = %dms", EventTimeout);
            break;
        case 'e':
            snprintf(VysEventLogFile, sizeof VysEventLogFile, "%s", optarg);
            break;
        case 'f':
            VysForeGround = 1;
            break;
        case 'h':
            HousekeepingInterval = atoi(optarg);
            VysTxtTrcF("VysGetOptions", "Housekeeping interval = %ds", HousekeepingInterval);
            // atoi gives 0 for text that is no number, so "0" and "abc" both end here.
            // VysEnableTimer uses the value as a timeout in seconds, and 0 would make the
            // housekeeping request due as soon as it is queued.
            if (HousekeepingInterval < 1) return 1;
            break;
        case 'i':
            ResidualIpcQNum = atoi(optarg);
            VysTxtTrcF("VysGetOptions", "# of msgs in ipc q to be deemed not empty = %d", ResidualIpcQNum);
            break;
        case 'j':
            IpcQNotEmptyRetries = atoi(optarg);
            VysTxtTrcF("VysGetOptions",
                       "# of times the ipc q can be not empty before a garbage collection runs = %d",
                       IpcQNotEmptyRetries);
            break;
        case 'l':
            VysSessionLogSize = atoi(optarg);
            VysTxtTrcF("VysGetOptions", "Max session log size = %d", VysSessionLogSize);
            break;
        case 'n':
            DisableNagle = 0;
            VysTxtTrc("VysGetOptions", "TCP_NODELAY switched off");
            break;
        case 'q':
            // Base 0 lets the prefix choose the notation: 0x1f, 037 and 31 are the same key. It
            // replaces the key derived from the instance.
            VysIpcKey = static_cast<int>(strtol(optarg, nullptr, 0));
            break;
        case 'r':
            // Only the first letter counts, so "c" and "Client" do the same. Another letter is
            // logged and the scan goes on, unlike an unknown option, which stops it.
            if (optarg[0] == 'c' || optarg[0] == 'C') {
                VysClientQ.Fifo = 0;
                HubEvent(0, "ClientQ LIFO");
            } else if (optarg[0] == 's' || optarg[0] == 'S') {
                VysServerQ.Fifo = 0;
                HubEvent(0, "ServerQ LIFO");
            } else {
                HubEvent(VYS_EROUTECOPY, "%s", optarg);
            }
            break;
        case 's':
            snprintf(VysSessionLogFile, sizeof VysSessionLogFile, "%s", optarg);
            break;
        case 't':
            VysSetTrc(atoi(optarg));
            break;
        case 'u':
            snprintf(VysTraceLogFile, sizeof VysTraceLogFile, "%s", optarg);
            break;
        case 'v':
            VysEventLogSize = atoi(optarg);
            VysTxtTrcF("VysGetOptions", "Max event log size = %d", VysEventLogSize);
            break;
        case 'x':
            LineidHostsCheck = 1;
            break;
        case 'y':
            // The value was already applied through FirstInstance; this case only enforces the
            // position.
            if (count != 1 || !given) {
                fprintf(stderr, "%s:The -y (instance) switch must be first", "VysGetOptions");
                exit(1);
            }
            break;
        case 'D': {
            // The copy is made before the old value is freed, and the last -D wins. Because of the
            // free, DefaultDest must be null or point to malloc'd memory.
            char *copy = strdup(optarg);
            if (copy == nullptr) {
                HubEvent(VYS_ENOMEM, "VysGetOptions");
                exit(1);
            }
            free(DefaultDest);
            DefaultDest = copy;
            DefaultOn = 1;
            break;
        }
        default: {
            // Message numbers of the usage text. An unknown option and an option without its
            // argument both come here.
            static const int Usage[] = {48, 49, 50, 51, 52, 53, 366, 367};
            for (int n : Usage) PrintMessage(n, "%s\n");
            return 1;
        }
        }
    }

    VysTxtTrcF("VysGetOptions", "Session manager instance %d", instance);

    char etext[VYS_RECORD_LEN];
    // Tried only after the loop, since -e may have changed the name. The descriptor is not kept;
    // the open creates the file if need be and shows a bad path while stderr can still report it.
    int fd = CreateLog(VysEventLogFile, 0);
    if (fd < 0) {
        VysSSTrc("VysGetOptions", "VysEventLogFile Open Failure");
        ErrorText(VYS_EEVENTLOG, etext);
        fprintf(stderr, "'%s', %s\n\n", VysEventLogFile, etext);
        return 1;
    }
    close(fd);
    // The mode given to open is cut by the umask and ignored for a file that already exists, so it
    // is set again here.
    chmod(VysEventLogFile, 0644);

    // In the foreground, or with tracing off, stdout and stderr stay where they were.
    if (!VysForeGround && VysGetTrc() != 0) {
        // Truncated: a new run's traces never mix with an old run's.
        fd = CreateLog(VysTraceLogFile, O_TRUNC);
        if (fd < 0) {
            VysSSTrc("VysGetOptions", "VysTraceLogFile Open Failure");
            ErrorText(VYS_ETRACELOG, etext);
            fprintf(stderr, "'%s', %s\n\n", VysTraceLogFile, etext);
            return 1;
        }
        // Text still buffered for the old stdout would otherwise come out in the trace file after
        // dup2.
        fflush(stdout);
        fflush(stderr);
        // dup2 does not copy the close-on-exec flag, so descriptors 1 and 2 stay open in programs
        // started later, while the original descriptor is closed just below.
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }

    fd = CreateLog(VysSessionLogFile, 0);
    if (fd < 0) {
        VysSSTrc("VysGetOptions", "VysSessionLogFile Open Failure");
        ErrorText(VYS_ESESSLOG, etext);
        fprintf(stderr, "'%s', %s\n\n", VysSessionLogFile, etext);
        return 1;
    }
    close(fd);

    char text[VYS_RECORD_LEN];
    VysMessage(54, text);
    VysLogEvent(HubServName, 0, text);
    // Two bytes longer than the text, to leave room for the newline that the session log line gets
    // and the event log line does not.
    char line[VYS_RECORD_LEN + 2];
    snprintf(line, sizeof line, "%s\n", text);
    VysLogSession(line, -1);
    return 0;
}

// ---- Detach ---------------------------------------------------------------------

namespace {

// Serves both as the set held around the fork in VysSessionDetach and as the mask passed with
// OnWrapUpSignal, so a signal added here is covered in both places.
sigset_t WrapUpSet() { return VysSigList({SIGINT, SIGQUIT, SIGTERM}); }

} // namespace

// On success only the child returns; the parent has left with status 0. A failed chdir is also
// reported by the child, when the parent is already gone, so the caller that started hubd does not
// see it in the exit status.
int VysSessionDetach()
{
    VysTraceScope t("VysSessionDetach");
    // Ignored so that terminal job control cannot stop hubd. The setting survives both fork and
    // exec, which is why ResetSignals puts these back for other programs.
    if (VysSigSet(SIGTTOU, SIG_IGN) != 0 || VysSigSet(SIGTTIN, SIG_IGN) != 0 || VysSigSet(SIGTSTP, SIG_IGN) != 0) {
        VysSSTrc("VysSessionDetach", "signal() failure");
        HubEvent(VYS_EDETACH, "VysSessionDetach,signal");
        return VYS_EDETACH;
    }
    // The child is hubd itself and keeps its handlers; the wrap-up signals
    // wait until it knows its own pid.
    sigset_t old;
    VysSigHoldSet(WrapUpSet(), &old);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VysSigSetMask(&old);
        HubEvent(VYS_ENOPROCESS, "VysSessionDetach");
        return VYS_EDETACH;
    }
    // _exit skips the exit handlers and stdio clean-up, which the child still needs for itself.
    if (pid > 0) _exit(0);
    // Must come before the mask is restored. Until then HubPid is not the child's pid, and
    // OnWrapUpSignal would take the child for a stranger and end it by the default action instead
    // of wrapping up.
    HubPid = getpid();
    VysSigSetMask(&old);
    // Works because a freshly forked child is not a process group leader. The new session has no
    // controlling terminal.
    setsid();
    if (chdir("/") != 0) {
        VysSSTrc("VysSessionDetach", "chdir() failure");
        HubEvent(VYS_EDETACH, "VysSessionDetach,chdir");
        return VYS_EDETACH;
    }
    // From here on, the modes given to open and mkdir apply unchanged, so every creating call must
    // state the exact mode it wants.
    umask(0);
    return VYS_OK;
}

// ---- Signals and wrap-up ----------------------------------------------------------

namespace {

// SIGINT, SIGQUIT, SIGTERM. Records the signal and removes the queue, so
// that the main loop's wait returns and the loop finishes the wrap-up. In
// any other process (a child before it reset its signals) the default
// action is taken.
void OnWrapUpSignal(int Signal)
{
    // The interrupted code may be about to read errno, so it must find it unchanged.
    int saved = errno;
    if (HubPid != getpid()) {
        // The default action has to be in place before raise, or the same handler would be entered
        // again.
        VysSigSet(Signal, SIG_DFL);
        raise(Signal);
        errno = saved;
        return;
    }
    if (VysIpcQid < 0) _exit(1);   // nothing to clean up yet
    HubWrapUpSignal = Signal;
    // A wait on a removed queue fails, and so does one that starts just after the removal. The
    // wake-up is therefore not lost if the signal lands between the loop's last check and its
    // wait. If the removal fails, QueueRemoved stays 0 and VysWrapUpSessionManager deletes the
    // queue.
    if (msgctl(VysIpcQid, IPC_RMID, nullptr) == 0) QueueRemoved = 1;
    errno = saved;
}

} // namespace

// Installs hubd's handlers and returns VYS_ESIGNAL at the first failure, leaving those already set
// in place. Ignoring SIGCHLD makes the kernel reap ended children, so no zombies gather, but their
// exit status cannot be collected.
int HubSetSignals()
{
    VysTraceScope t("HubSetSignals");
    // Set before the first handler goes in, because the handlers compare it. A value already
    // stored by VysSessionDetach is kept.
    if (HubPid == 0) HubPid = getpid();
    sigset_t wrap = WrapUpSet();
    // No SA_RESTART: the queue wait returns on a signal.
    if (VysSigSet(SIGCHLD, SIG_IGN) != 0 || VysSigSet(SIGINT, OnWrapUpSignal, &wrap) != 0 ||
        VysSigSet(SIGQUIT, OnWrapUpSignal, &wrap) != 0 || VysSigSet(SIGTERM, OnWrapUpSignal, &wrap) != 0 ||
        VysSigSet(SIGIO, VysCatchTpEvent) != 0 || VysSigSet(SIGALRM, VysTimerSignal) != 0) {
        VysSSTrc("VysHubd", "Signal() Failure");
        HubEvent(VYS_ESIGNAL, "VysHubd,signal");
        return VYS_ESIGNAL;
    }
    if (VysSigHold(SIGIO) != 0) {
        VysSSTrc("VysHubd", "Signal() Failure");
        HubEvent(VYS_ESIGNAL, "VysHubd,signal");
        return VYS_ESIGNAL;
    }
    return VYS_OK;
}

// Does not return. The exit status is 1 for an ordered stop by signal as well.
void VysWrapUpSessionManager(int Signal)
{
    if (HubPid != getpid()) _exit(1);   // a child never removes hubd's queue
    VysTxtTrcF("VysWrapUpSessionManager", "signal %d", Signal);
    if (!QueueRemoved && VysIpcQid >= 0) {
        int rc = VysIpcDelete(VysIpcQid);
        if (rc != VYS_OK) HubEvent(rc, "VysWrapUpSessionManager,VysDeleteIpc");
    }
    HubEvent(0, "SESSION MANAGER wrapping up");
    exit(1);
}

// For a child about to run another program. exec turns caught signals back to their defaults but
// keeps ignored ones ignored, so SIGCHLD and the terminal stop signals need the explicit reset.
// The signal mask survives exec too.
int ResetSignals()
{
    static const int Sigs[] = {SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGIO};
    for (int s : Sigs) {
        if (VysSigSet(s, SIG_DFL) != 0) {
            VysSSTrc("ResetSignals", "sigset reset failure");
            HubEvent(0, "ResetSignals");
            return VYS_ESIGNAL;
        }
    }
    // The programs hubd starts see SIGPOLL; hubd holds it.
    VysSigSetMask(nullptr);
    return VYS_OK;
}

// Returns 0 in the child, its pid in hubd and -1 on failure. The child keeps hubd's value in
// HubPid, which is how VysWrapUpSessionManager knows to leave the queue alone.
pid_t VysFork()
{
    VysTraceScope t("VysFork");
    // Otherwise the child would inherit hubd's unwritten output and could write it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The lock tells a live hubd: a child that outlives hubd must not hold it.
        if (HubLockFd >= 0) close(HubLockFd);
        // Closing the child's copy does not unlock: hubd's descriptor shares the same open file,
        // and the lock lasts until the last copy is closed. O_CLOEXEC alone would not help a child
        // that never calls exec.
        HubLockFd = -1;
        // SIGCHLD and the terminal stop signals are not reset here; they stay ignored until
        // ResetSignals runs.
        static const int Sigs[] = {SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGIO};
        for (int s : Sigs) VysSigSet(s, SIG_DFL);
        ThisIsHubd = 0;
        return 0;
    }
    if (pid < 0) {
        VysSSTrc("VysFork", "fork() failure");
        HubEvent(errno, "fork() failed, see errno");
        HubRearmListeners();
        // Connections that arrived meanwhile are looked at.
        ipc_msg m;
        // The structure is sent at its full size, so fields not set below must be zero.
        memset(&m, 0, sizeof m);
        m.MsgDest = VYS_IPC_TO_HUBD;
        m.MsgType = IPC_POLL_SIGNAL;
        SendIpc(&m, sizeof m);
        return -1;
    }
    return pid;
}

// ---- The queue and its lock --------------------------------------------------------

namespace {

const char *LockDir = "/var/run";

// Takes the lock of the queue Key: 0 taken (HubLockFd holds it); 1 a running
// hubd holds it; -1 the lock file cannot be used (an event says why).
int TakeLock(int Key)
{
    char path[128];
    // Key 0x1234 gives "vys-hubd-00001234.lock" in LockDir, so hubds with different keys do not
    // block each other.
    snprintf(path, sizeof path, "%s/vys-hubd-%08x.lock", LockDir, static_cast<unsigned>(Key));
    int fd;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_CLOEXEC keeps the
    // lock out of programs that hubd starts.
    do fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        HubEvent(errno, "VysHubd: lock file %s cannot be opened, see errno", path);
        return -1;
    }
    struct stat st;
    // Checked on the open descriptor, so the answer is about the very file that gets locked. A
    // link count other than 1 means the file has a second name or was unlinked. The owner test
    // means that a file hubd creates passes only if hubd runs as root.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1) {
        HubEvent(0, "VysHubd: lock file %s is not a plain file of root", path);
        close(fd);
        return -1;
    }
    int r;
    // LOCK_NB answers at once instead of waiting for a running hubd to end.
    do r = flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Saved because close may change errno.
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) return 1;
        HubEvent(e, "VysHubd: lock file %s cannot be locked, see errno", path);
        return -1;
    }
    // Left open on purpose, as the descriptor is the lock. The file itself stays on disk; its mere
    // presence does not mean that a hubd is running.
    HubLockFd = fd;
    return 0;
}

} // namespace

// Keeps the pointer, not a copy, so the string must outlive its use. It takes effect for a later
// HubCreateQueue only.
void HubSetLockDir(const char *Dir) { LockDir = Dir; }

// Returns VYS_EMSGGET when another hubd holds the lock, VYS_ELOCK when the lock file is unusable,
// and otherwise the result of VysIpcInit. The lock must be taken first: without it, a second start
// would remove the queue of a hubd that is still running.
int HubCreateQueue()
{
    int lock = TakeLock(VysIpcKey);
    if (lock != 0) return lock == 1 ? VYS_EMSGGET : VYS_ELOCK;
    // No running hubd holds the lock: a queue under the key is an ended
    // hubd's (or anyone's), and goes.
    VysGroupScope group;
    // With no flags msgget only looks the key up; it creates nothing and fails if there is no
    // queue.
    int old = msgget(static_cast<key_t>(VysIpcKey), 0);
    if (old >= 0) {
        if (msgctl(old, IPC_RMID, nullptr) == 0)
            HubEvent(0, "VysHubd: the queue of an ended hubd (key 0x%08x) was removed",
                     static_cast<unsigned>(VysIpcKey));
        else
            HubEvent(errno, "VysHubd: the queue of an ended hubd cannot be removed, see errno");
    }
    // IPC_EXCL makes the call fail if a queue is still there, because the removal failed or
    // someone made one in between, rather than share it.
    return VysIpcInit(VysIpcKey, &VysIpcQid, IPC_CREAT | IPC_EXCL);
}

// ---- Directories -----------------------------------------------------------------------

void HubMakeAttachDir()
{
    // As the installation step makes it: root's, 0755; bytemod attaches its
    // terminals there.
    struct stat st;
    // If the path exists it is left alone, owner and mode included.
    if (stat("/dev/vys/t", &st) == 0) return;
    if (mkdir("/dev/vys", 0755) != 0 && errno != EEXIST) {
        HubEvent(errno, "VysHubd,mkdir /dev/vys");
        return;
    }
    if (mkdir("/dev/vys/t", 0755) != 0 && errno != EEXIST) {
        HubEvent(errno, "VysHubd,mkdir /dev/vys/t");
        return;
    }
    // mkdir's mode is subject to the umask, so the mode is set again. A failure is only logged,
    // and the caller is not told.
    if (chown("/dev/vys/t", 0, 0) != 0 || chmod("/dev/vys/t", 0755) != 0) HubEvent(errno, "VysHubd,chmod /dev/vys/t");
}

// ---- Clients file ------------------------------------------------------------------

namespace {

const char *ClientsPath = "/etc/CLIENTS";
// Each name has a dot on both sides: "ab" and "cd" are held as ".ab.cd.". ClientLen counts the
// leading dot but not the closing null byte.
char *ClientBuf = nullptr;   // ".name.name." ...
size_t ClientCap = 0;
size_t ClientLen = 0;
// Device, inode, size and modification time of the file as last read; meaningful only while
// ClientStampValid is 1.
vys_file_id ClientStamp;
int ClientStampValid = 0;
int ClientReadBroken = 0;    // an open failed while re-reading: every check answers 0

// The line without its comment: cut at the first '#' with the blanks and
// tabs before it, else at its newline.
void StripComment(char *Line)
{
    // "alpha  # old" becomes "alpha", and a line that holds only a comment becomes empty. Blanks
    // at the end of a line without '#' are kept.
    char *hash = strchr(Line, '#');
    if (hash != nullptr) {
        while (hash > Line && (hash[-1] == ' ' || hash[-1] == '\t')) --hash;
        *hash = '\0';
        return;
    }
    Line[strcspn(Line, "\n")] = '\0';
}

// Adds a name and its closing dot; returns -1 if memory runs out, with the list as it was. An
// empty name adds nothing but makes sure the buffer exists, holding at least ".".
int Append(const char *Name)
{
    size_t n = strlen(Name);
    // n + 2 covers the name, its dot and the null byte. Capacity starts at 4096 and doubles until
    // there is room.
    while (ClientCap - ClientLen < 257 || ClientCap - ClientLen < n + 2) {
        size_t cap = ClientCap ? ClientCap * 2 : 4096;
        char *b = static_cast<char *>(realloc(ClientBuf, cap));
        if (b == nullptr) return -1;
        // A first allocation gets the leading dot that Found relies on. Later ones already have
        // it.
        if (ClientBuf == nullptr) {
            b[0] = '.';
            b[1] = '\0';
            ClientLen = 1;
        }
        ClientBuf = b;
        ClientCap = cap;
    }
    if (n == 0) return 0;
    memcpy(ClientBuf + ClientLen, Name, n);
    ClientLen += n;
    ClientBuf[ClientLen++] = '.';
    ClientBuf[ClientLen] = '\0';
    return 0;
}

int Found(const char *Name)
{
    if (ClientBuf == nullptr) return 0;
    char framed[300];
    // The dots make it a whole-name search: ".ab." is not found in ".abc.". The name is cut at 256
    // characters, so with two dots and the null byte it needs at most 259 of the 300 bytes.
    snprintf(framed, sizeof framed, ".%.256s.", Name);
    return strstr(ClientBuf, framed) != nullptr ? 1 : 0;
}

} // namespace

// Drops the cached list and its stamp, so the next VysClientIsOK reads the new file. The pointer
// itself is kept, so the string must stay valid.
void HubSetClientsPath(const char *Path)
{
    ClientsPath = Path;
    free(ClientBuf);
    ClientBuf = nullptr;
    ClientCap = ClientLen = 0;
    ClientStampValid = 0;
    ClientReadBroken = 0;
}

// Returns 1 if Name is listed, else 0. The file is read again only when its stamp differs. If stat
// fails, a list already in memory goes on answering.
int VysClientIsOK(const char *Name)
{
    VysTraceScope t("VysClientIsOK");
    if (ClientReadBroken) return 0;
    const char *failed = nullptr;
    struct stat st;
    if (stat(ClientsPath, &st) != 0) {
        failed = "fstat";
    } else if (const vys_file_id now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
               ClientStampValid && VysFileIdSame(&ClientStamp, &now)) {
        // unchanged
    } else {
        // Taken before the file is read, so a change made during the read gives another stamp at
        // the next check and leads to a new read.
        ClientStamp = now;
        ClientStampValid = 1;
        VysTxtTrc("VysClientIsOK", "CLIENTS has changed, re-reading.");
        ClientLen = 0;
        if (ClientBuf != nullptr) {
            ClientBuf[0] = '.';
            ClientBuf[1] = '\0';
            ClientLen = 1;
        }
        // Set ahead of fopen and cleared once it succeeds. After a failed open, the early return
        // above holds until HubSetClientsPath clears the flag.
        ClientReadBroken = 1;
        FILE *f = fopen(ClientsPath, "re");
        if (f == nullptr) {
            failed = "fopen";
        } else {
            ClientReadBroken = 0;
            // Gives an empty file a buffer too, so that it counts as a list without names and not
            // as an inaccessible file.
            if (Append("") != 0) failed = "realloc";
            char line[258];
            while (failed == nullptr && fgets(line, sizeof line, f) != nullptr) {
                // A last line without a newline is whole as well, which feof tells. For other
                // lines the rest must be skipped, or the tail of a long line would be taken for a
                // name of its own.
                bool whole = strchr(line, '\n') != nullptr || feof(f);
                StripComment(line);
                if (line[0] != '\0' && Append(line) != 0) failed = "realloc";
                // At most 256 characters of a line are read; the rest is skipped.
                while (!whole && fgets(line, sizeof line, f) != nullptr)
                    whole = strchr(line, '\n') != nullptr;
            }
            fclose(f);
        }
    }
    int found = Found(Name);
    if (ClientBuf == nullptr) {
        char text[300];
        snprintf(text, sizeof text, "%s is inaccessible, Opn=%s.", ClientsPath, failed ? failed : "fopen");
        VysLogEvent("VysClientIsOK", errno, text);
    } else {
        VysTxtTrcF("VysClientIsOK", "Client %s was%s found in %s.", Name, found ? "" : " not", ClientsPath);
    }
    return found;
}

// A nonzero Flag ignores case: with it "Abc" and "aBC" compare as 0, and without it they differ.
int VysStrCmp(int Flag, const char *A, const char *B) { return Flag ? strcasecmp(A, B) : strcmp(A, B); }

int VysStrnCmp(int Flag, const char *A, const char *B, size_t Length)
{
    return Flag ? strncasecmp(A, B, Length) : strncmp(A, B, Length);
}
