// keshserver: the server of the remote command. hubd starts it as the
// session's user (with the installation group as effective and saved group
// only); it accepts the session, runs the command under the shell with
// three pipes, relays input, output and error output, reports the wait
// status, and serves further sessions of the same user while the client
// asks for a re-accept.
//
// The relay loop waits in ppoll (SIGCHLD released there only) on the
// session and the pipes. Input for the command is written without
// blocking: while some is left, no session input is taken. Output is sent
// only when the session can take it. So neither the client nor the command
// waits on keshserver while it waits on them.
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kesh_msg.h"
#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_sconnect.h"
#include "vys_settings.h"
#include "vys_signal.h"
#include "vys_sock.h"
#include "vys_utils.h"

namespace {

enum { POLL_START = 16, MAXPOLL_DEFAULT = 1000 };

VYS_SREF Shandle;
int SessionFd = -1;
unsigned char ReAcceptTimeout = 1;   // minutes
int PollTime = POLL_START;           // ms
int MaxPollTimeout = MAXPOLL_DEFAULT;
sigset_t WaitMask;                   // SIGCHLD released

volatile sig_atomic_t exec_shell_dead;
volatile sig_atomic_t comm_exit_status;
volatile pid_t ShellPid = -1;

// The pipes: [0] read end, [1] write end; -1 once closed.
int stdin_pipe[2] = {-1, -1}, stdout_pipe[2] = {-1, -1}, stderr_pipe[2] = {-1, -1};

// Input for the command not yet written (the data of the messages taken
// in one round), and output not yet sent (one read of a pipe, sent as
// messages of at most KESH_PIECE bytes).
enum { IN_ROOM = 64 * 1024, OUT_ROOM = 16 * KESH_PIECE };
uint8_t InBuf[IN_ROOM];
int InLength, InDone;
bool InputEnded;        // "EOF" came: the input pipe closes once InBuf is written
uint8_t OutBuf[OUT_ROOM];
int OutLength, OutDone, OutRef;

void Fprintf(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
void Fprintf(const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    vfprintf(stderr, Fmt, ap);
    va_end(ap);
}

[[noreturn]] void DisconnectExit()
{
    (void)VycDisconnect(Shandle);
    exit(1);
}

void ClosePipeFd(int *Fd)
{
    if (*Fd >= 0) close(*Fd);
    *Fd = -1;
}

void child_is_dead(int)
{
    const int saved = errno;
    int st = 0;
    pid_t p = ShellPid;
    if (p > 0 && waitpid(p, &st, WNOHANG) == p) {
        comm_exit_status = st & 0xFFFF;
        exec_shell_dead = 1;
    }
    errno = saved;
}

// Waits with SIGCHLD released for Events on Fd.
short WaitFor(int Fd, short Events)
{
    for (;;) {
        pollfd p = {Fd, Events, 0};
        int n = ppoll(&p, 1, nullptr, &WaitMask);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return POLLERR;
        return p.revents;
    }
}

void KeshSSendMessage(int Function, int Reference, const uint8_t *Qual, int QualLength, const uint8_t *Data,
                      int DataLength)
{
    mcb m = {.Function = static_cast<VYS_FUNCTION>(Function), .Reference = static_cast<VYS_REF>(Reference),
             .QualLength = QualLength, .DataLength = DataLength, .QualBuffer = const_cast<uchar *>(Qual),
             .DataBuffer = const_cast<uchar *>(Data), .MaxQualLength = QualLength, .MaxDataLength = DataLength};
    int rc = VycSendMsg(Shandle, &m);
    if (rc != VYS_OK) {
        Fprintf("VycSend Error %s\n", KeshErrorText(rc));
        DisconnectExit();
    }
}

void accept_client()
{
    (void)VycSetAcceptOptions(0, ReAcceptTimeout);
    char clientid[VYS_SC_TEXT + 1], lineid[VYS_SC_TEXT + 1];
    int rc = VycAccept(&Shandle, "", KeshServerAccept, clientid, lineid);
    if (rc != VYS_OK) {
        Fprintf("keshserver - VycAccept Error %s\n", KeshErrorText(rc));
        exit(1);
    }
    // The command must not inherit the session.
    if (VycGetFd(Shandle, &SessionFd) != VYS_OK || fcntl(SessionFd, F_SETFD, FD_CLOEXEC) != 0) {
        Fprintf("keshserver - session descriptor not usable\n");
        DisconnectExit();
    }
}

// The first message: its data is the command.
void command_from_client(char *Command, size_t Size)
{
    uint8_t qual[KESH_RECV_QUAL], data[KESH_RECV_DATA];
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = qual,
             .DataBuffer = data, .MaxQualLength = sizeof qual, .MaxDataLength = sizeof data};
    int rc = VycRecWaitMsg(Shandle, &m);
    int n = m.DataLength < static_cast<int>(Size) - 1 ? m.DataLength : static_cast<int>(Size) - 1;
    if (n < 0) n = 0;
    memcpy(Command, data, static_cast<size_t>(n));
    Command[n] = '\0';
    // What does not fit the command is not the command's input either.
    while (rc == VYS_EMOREDATA || rc == VYS_EQUALCUTMORE) {
        m.MaxDataLength = sizeof data;
        rc = VycRecWaitMsg(Shandle, &m);
    }
    if (rc != VYS_OK && rc != VYS_EQUALCUT) {
        Fprintf("keshserver-VycRecWait %s - %d\n", KeshErrorText(rc), rc);
        DisconnectExit();
    }
}

bool NonBlocking(int Fd)
{
    int f = fcntl(Fd, F_GETFL);
    return f >= 0 && fcntl(Fd, F_SETFL, f | O_NONBLOCK) == 0;
}

void exec_shell(const char *Command)
{
    if (pipe2(stdin_pipe, O_CLOEXEC) != 0) {
        Fprintf("pipe(stdin_pipe) call failed\n");
        DisconnectExit();
    }
    if (pipe2(stdout_pipe, O_CLOEXEC) != 0) {
        Fprintf("pipe(stdout_pipe) call failed\n");
        DisconnectExit();
    }
    if (pipe2(stderr_pipe, O_CLOEXEC) != 0) {
        Fprintf("pipe(stderr_pipe) call failed\n");
        DisconnectExit();
    }
    const char *shell = getenv("SHELL");
    if (shell == nullptr || *shell == '\0') shell = "/bin/sh";
    pid_t pid = fork();
    if (pid < 0) {
        Fprintf("fork failed\n");
        DisconnectExit();
    }
    if (pid == 0) {
        if (dup2(stdin_pipe[0], 0) < 0 || dup2(stdout_pipe[1], 1) < 0 || dup2(stderr_pipe[1], 2) < 0) _exit(1);
        for (int *p : {stdin_pipe, stdout_pipe, stderr_pipe}) {
            close(p[0]);
            close(p[1]);
        }
        // The command starts as a login's would: default signals, nothing
        // held, and without the installation group.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        (void)VysSigSetMask(nullptr);
        if (VysDropInstallGroup() != VYS_OK) _exit(1);
        const char *slash = strrchr(shell, '/');
        execl(shell, slash != nullptr ? slash + 1 : shell, "-c", Command, static_cast<char *>(nullptr));
        if (system("echo keshserver exec failed > /dev/console") < 0) _exit(1);
        _exit(1);
    }
    ShellPid = pid;
    ClosePipeFd(&stdin_pipe[0]);
    ClosePipeFd(&stdout_pipe[1]);
    ClosePipeFd(&stderr_pipe[1]);
    if (!NonBlocking(stdout_pipe[0])) {
        Fprintf("fcntl on stdout_pipe[0] failed.\n");
        DisconnectExit();
    }
    if (!NonBlocking(stderr_pipe[0])) {
        Fprintf("fcntl on stderr_pipe[0] failed.\n");
        DisconnectExit();
    }
    if (!NonBlocking(stdin_pipe[1])) {
        Fprintf("fcntl on stdin_pipe[1] failed.\n");
        DisconnectExit();
    }
}

// One read of at most a message's worth from Fd into the output in hand,
// as Reference. 1 bytes read, 0 nothing now (would block, or the end: Fd
// is then closed), exits on another error.
int ReadPipe(int *Fd, int Reference, const char *Where)
{
    if (*Fd < 0) return 0;
    ssize_t n;
    while ((n = read(*Fd, OutBuf, sizeof OutBuf)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        OutLength = static_cast<int>(n);
        OutDone = 0;
        OutRef = Reference;
        return 1;
    }
    if (n == 0) {
        ClosePipeFd(Fd);
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Fprintf("fatal pipe read error%s %d\n", Where, errno);
    DisconnectExit();
}

// The error pipe first; when it gives nothing, the output pipe.
int ReadOutput(const char *Where = "")
{
    if (ReadPipe(&stderr_pipe[0], KESH_REF_ERROR, Where)) return 1;
    return ReadPipe(&stdout_pipe[0], KESH_REF_OUTPUT, Where);
}

bool Writable()
{
    pollfd p = {SessionFd, POLLOUT, 0};
    int n;
    while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return n != 0;   // a failure shows at the send
}

// Sends the output in hand, one message after another while the session
// takes them (it has just said it can: the first goes at once).
void SendOutput()
{
    SocBatch(SessionFd, true);
    do {
        const int n = OutLength - OutDone < KESH_PIECE ? OutLength - OutDone : KESH_PIECE;
        KeshSSendMessage(KESH_DATA, OutRef, nullptr, 0, OutBuf + OutDone, n);
        OutDone += n;
    } while (OutDone < OutLength && Writable());
    SocBatch(SessionFd, false);
    if (OutDone == OutLength) OutLength = OutDone = 0;
    PollTime = POLL_START;
}

// Writes what it can of the input in hand; the input pipe closes once it
// is all written after "EOF". A command that no longer reads its input
// gets no more of it.
void WriteInput()
{
    while (InDone < InLength && stdin_pipe[1] >= 0) {
        ssize_t n = write(stdin_pipe[1], InBuf + InDone, static_cast<size_t>(InLength - InDone));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            ClosePipeFd(&stdin_pipe[1]);
            break;
        }
        InDone += static_cast<int>(n);
    }
    InLength = InDone = 0;
    if (InputEnded) ClosePipeFd(&stdin_pipe[1]);
}

// Takes client messages without waiting until none is left or input waits
// for the command.
void GetCommandData()
{
    static uint8_t qual[KESH_RECV_QUAL];
    // Kept between receives: the rest of a long message comes as its own kind.
    static mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = qual,
                    .DataBuffer = InBuf, .MaxQualLength = sizeof qual, .MaxDataLength = KESH_RECV_DATA};
    // The data of the messages there are goes to the command in one write.
    while (InLength + KESH_RECV_DATA <= IN_ROOM) {
        m.MaxQualLength = sizeof qual;
        m.MaxDataLength = KESH_RECV_DATA;
        m.DataBuffer = InBuf + InLength;
        int rc = VycReceiveMsg(Shandle, &m);
        if (rc == VYS_ENOMSG) break;
        if (rc != VYS_OK && rc != VYS_EMOREDATA && rc != VYS_EQUALCUT && rc != VYS_EQUALCUTMORE) {
            Fprintf("keshserver - VycRecWait %s - %d\n", KeshErrorText(rc), rc);
            DisconnectExit();
        }
        const kesh_client_msg c = KeshClientMsg(&m);
        if (c.Kind == KESH_C_EOF)
            InputEnded = true;
        else if (c.Kind == KESH_C_INPUT && stdin_pipe[1] >= 0 && !InputEnded)
            InLength += c.Length;   // input after the end of input goes nowhere
    }
    if (InLength > 0 || InputEnded) WriteInput();
}

void sync_with_client()
{
    ReAcceptTimeout = 0;
    const uint8_t status[2] = {static_cast<uint8_t>(comm_exit_status >> 8 & 0xFF),
                               static_cast<uint8_t>(comm_exit_status & 0xFF)};
    KeshSSendMessage(KESH_STATUS, 0, status, 2, nullptr, 0);
    uint8_t qual[KESH_RECV_QUAL], data[KESH_RECV_DATA];
    for (;;) {
        mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = qual,
                 .DataBuffer = data, .MaxQualLength = sizeof qual, .MaxDataLength = sizeof data};
        int rc = VycRecWaitMsg(Shandle, &m);
        if (rc != VYS_OK && rc != VYS_EMOREDATA && rc != VYS_EQUALCUT && rc != VYS_EQUALCUTMORE) break;
        const kesh_client_msg c = KeshClientMsg(&m);
        if (c.Kind == KESH_C_REACCEPT) {
            ReAcceptTimeout = static_cast<unsigned char>(c.Minutes);
            break;
        }
    }
}

// The command has ended: what its pipes still hold goes to the client,
// then the status.
void TidyUp()
{
    for (bool more = OutLength > 0; more || ReadOutput(" in TidyUp"); more = OutLength > 0) {
        (void)WaitFor(SessionFd, POLLOUT);
        SendOutput();
    }
    for (int *p : {stdin_pipe, stdout_pipe, stderr_pipe}) {
        ClosePipeFd(&p[0]);
        ClosePipeFd(&p[1]);
    }
    sync_with_client();
    (void)VycDisconnect(Shandle);
    Shandle = 0;
}

void Relay()
{
    InLength = InDone = OutLength = OutDone = 0;
    InputEnded = false;
    PollTime = POLL_START;
    for (;;) {
        if (exec_shell_dead) {
            TidyUp();
            return;
        }
        pollfd p[4];
        int n = 0;
        short session = OutLength > 0 ? POLLOUT : 0;
        if (InLength == 0) session |= POLLIN;
        p[n++] = {SessionFd, session, 0};
        const int in = InLength > 0 && stdin_pipe[1] >= 0 ? n : -1;
        if (in >= 0) p[n++] = {stdin_pipe[1], POLLOUT, 0};
        const int pipes = n;
        if (OutLength == 0) {
            if (stderr_pipe[0] >= 0) p[n++] = {stderr_pipe[0], POLLIN, 0};
            if (stdout_pipe[0] >= 0) p[n++] = {stdout_pipe[0], POLLIN, 0};
        }
        timespec wait = {PollTime / 1000, (PollTime % 1000) * 1000000L};
        int r = ppoll(p, static_cast<nfds_t>(n), &wait, &WaitMask);
        if (r < 0) {
            if (errno == EINTR) continue;
            Fprintf("ppoll failed %d\n", errno);
            DisconnectExit();
        }
        if (r == 0) {
            // Nothing moves: look less often, up to the limit.
            if (PollTime < MaxPollTimeout) PollTime = PollTime * 2 < MaxPollTimeout ? PollTime * 2 : MaxPollTimeout;
            continue;
        }
        if (in >= 0 && p[in].revents != 0) WriteInput();
        if (OutLength > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) SendOutput();
        bool readable = false;
        for (int i = pipes; i < n; ++i) readable = readable || p[i].revents != 0;
        if (OutLength == 0 && (readable || (p[0].revents & POLLOUT))) (void)ReadOutput();
        // A client gone while input waits: nothing more of it matters.
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) InLength = InDone = 0;
        if (InLength == 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) GetCommandData();
    }
}

} // namespace

int main()
{
    MaxPollTimeout = VysEnvInt("JX_KESHSERV_MAXPOLL", 1, INT_MAX, MAXPOLL_DEFAULT);
    const sigset_t chld = VysSigList({SIGCHLD});
    (void)VysSigHoldSet(chld);
    (void)VysSigSet(SIGCHLD, child_is_dead);
    (void)VysSigSet(SIGPIPE, SIG_IGN);
    WaitMask = VysSigWaitMask(chld);
    static char command[KESH_RECV_DATA];
    while (ReAcceptTimeout != 0) {
        exec_shell_dead = 0;
        ShellPid = -1;
        accept_client();
        command_from_client(command, KESH_SERVER_CMD + 1);
        exec_shell(command);
        Relay();
    }
    return 0;
}
