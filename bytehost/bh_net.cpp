// bytehost's pseudo-terminal, login side and network side.
#include "bytehost.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_signal.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"
#include "vys_utmp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Both sets are filled in CrrsPseudoTerminal before the fork. ppoll swaps WaitMask in atomically,
// so a held signal ends the wait with EINTR instead of slipping in between the flag tests and the
// wait.
sigset_t Held, WaitMask;   // SIGIO and SIGCHLD, and the mask of the loop's wait
pid_t LoginPid = -1;
uchar NetBuf[BH_BUF], TtyBuf[BH_BUF];

// The handlers only set flags; the loop in CrrsSelectDescriptor does the work outside signal
// context.
void OnPoll(int) { GotPoll = 1; }
void OnChld(int) { GotChld = 1; }

void LogMessage43()
{
    char msg[VYS_RECORD_LEN + 1] = "";
    VysMessage(43, msg);
    VysEventF(0, "%s", msg);
}

// "%s in <Where> errno = %d pid = %d" with the error-file text of Code.
void LogFailure(int Code, const char *Where)
{
    // Saved first, because the calls below may change errno.
    const int e = errno;
    char text[VYS_RECORD_LEN + 1] = "";
    VycError(Code, text);
    VysEventF(Code, "%s in %s errno = %d pid = %d", text, Where, e, static_cast<int>(Pids));
}

// Runs in the forked child and never returns. It leaves by _exit, which skips the exit handlers
// and unflushed stdio buffers inherited from the parent.
[[noreturn]] void LoginSide(char *User, const char *LoginString, const char *Argument, int ResourceNumber)
{
    VysSigSetMask(nullptr);
    VysSetTrc(0);
    // The new session has no controlling terminal yet, so this precedes SlaveOpen. It also makes
    // getpgrp() below equal to the child's own pid.
    setsid();
    RegisterGid(ResourceNumber, getppid(), getpgrp());
    UtmpPid = getpid();
    // An empty login string: the entry is always USER_PROCESS.
    char empty[1] = "";
    if (SlaveOpen(User, empty) != 0) {
        close(Master);
        ThLogText(0, VYS_EPTYSLAVE);
        LogMessage43();
        _exit(0);
    }
    // The parent serves the connection; a copy kept here would hold it open after the parent
    // closes its own.
    if (FileDesc >= 0) close(FileDesc);
    SlaveOnStdio();
    // CrrsPseudoTerminal makes the same test to choose Selector. "VORN" with an empty user falls
    // through to /bin/login.
    if (strcmp(LoginString, "VORN") == 0 && User[0] != '\0') {
        int rc = StartVornLogin(User, TermType, Argument, Master);
        VysEventF(rc, "CrrsPseudoTerminal,StartVornLogin");
        _exit(0);
    }
    close(Master);
    execl("/bin/login", "login", static_cast<char *>(nullptr));
    // Reached only when execl fails.
    ThLogText(errno, VYS_ELOGINEXEC);
    LogMessage43();
    _exit(0);
}

[[noreturn]] void CrrsSelectDescriptor(int Selector)
{
    static const char Name[] = "CrrsSelectDescriptor";
    VysEETrc(Name, VYS_ENTRY);
    if (VysSigSet(SIGCHLD, OnChld) != 0) {
        ThLogText(errno, VYS_ENOTFOUND);
        RrsCleanUp();
    }
    if (Selector == 0) ThBanner(RrsToNetwork);
    // nanosleep writes the unslept time back: interrupted after 0.5 s, it goes on for the
    // remaining 1.5 s.
    timespec pause = {2, 0};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (VysSigSet(SIGIO, OnPoll) != 0 || VysArmSigio(FileDesc, true, Pids, VYS_SIGIO_ONLY) != VYS_OK) {
        ThLogText(static_cast<int>(Pids), VYS_ENOTFOUND);
        RrsCleanUp();
    }
    // Fetches bytes that came before SIGIO was armed and so raised no signal.
    CrrsFromNetwork();
    for (;;) {
        if (GotChld) CrrsPing();
        if (GotPoll) {
            // Cleared before the read, so a signal arriving during it causes another pass.
            GotPoll = 0;
            CrrsFromNetwork();
        }
        pollfd p[2] = {{.fd = Master, .events = POLLIN, .revents = 0},
                       {.fd = FileDesc, .events = POLLIN, .revents = 0}};
        int r = ppoll(p, 2, nullptr, &WaitMask);
        if (r < 0) {
            if (errno != EINTR) {
                VysEventF(errno, "%s,ppoll", Name);
                RrsCleanUp();
            }
            continue;
        }
        if (p[1].revents != 0) CrrsFromNetwork();
        // Once the login has died, its last output is left to CrrsPing.
        if (p[0].revents != 0 && !GotChld) ReadPseudo(TtyBuf, sizeof TtyBuf);
    }
}

} // namespace

// Drains the transport until VYS_NODATA; any other failure ends the process through RrsCleanUp.
void CrrsFromNetwork()
{
    static const char Name[] = "CrrsFromNetwork";
    VysEETrc(Name, VYS_ENTRY);
    conn_blk &cb = ConTable[Ref];
    for (;;) {
        // The whole buffer is offered each time.
        int len = sizeof NetBuf, flags = 0;
        int rc = cb.Tp->Receive(FileDesc, NetBuf, &len, &flags, &cb.DiscInfo);
        if (rc == VYS_NODATA) break;
        if (rc != VYS_OK) {
            LogFailure(rc, Name);
            RrsCleanUp();
        }
        // Expedited data is not passed to the pseudo-terminal; it only triggers RrsInterrupt.
        if (flags & 2) {
            VysEventF(0, "EXPEDITED data received");
            RrsInterrupt();
        } else {
            WritePseudo(NetBuf, static_cast<size_t>(len));
        }
    }
    VysEETrc(Name, VYS_EXIT);
}

// Callers get no status: a failed send ends the process here.
void RrsToNetwork(const uchar *Bytes, size_t Count)
{
    VysTraceScope trace("RrsToNetwork");
    if (Count < 1) return;
    conn_blk &cb = ConTable[Ref];
    int rc = cb.Tp->Send(FileDesc, const_cast<uchar *>(Bytes), static_cast<int>(Count), 0, cb.TsduSize, &cb.DiscInfo);
    if (rc != VYS_OK) {
        LogFailure(rc, "RrsToNetwork");
        RrsCleanUp();
    }
    // Without descriptors, poll is a plain sleep of Delay milliseconds; a signal may cut it short.
    if (Delay != 0 && poll(nullptr, 0, Delay) < 0 && errno != EINTR)
        VysEventF(errno, "RrsToNetwork:poll failed see errno");
}

void CrrsPing()
{
    VysTraceScope trace("CrrsPing");
    GotChld = 0;
    if (VysSigSet(SIGIO, SIG_IGN) != 0) VysEventF(errno, "sigset of SIGPOLL to ignore failed");
    conn_blk &cb = ConTable[Ref];
    // Input for the dead login is dropped; the cap keeps a peer that never stops sending from
    // blocking the exit.
    for (int rounds = 0; rounds < 10000; ++rounds) {
        int len = sizeof NetBuf, flags = 0;
        if (cb.Tp->Receive(FileDesc, NetBuf, &len, &flags, &cb.DiscInfo) != VYS_OK) break;
    }
    ScoopPseudo(TtyBuf, sizeof TtyBuf);
    int st;
    while (LoginPid > 0 && waitpid(LoginPid, &st, 0) < 0 && errno == EINTR) {
    }
    TtyProcessDied = 1;
    RrsCleanUp();
}

void RrsCleanUp()
{
    static const char Name[] = "RrsCleanUp";
    VysEETrc(Name, VYS_ENTRY);
    VysSigSet(SIGCHLD, SIG_IGN);
    NoUtmp();
    if (Ref != 0) {
        conn_blk &cb = ConTable[Ref];
        if (FileDesc >= 0) {
            int rc = cb.Tp->Disconnect(FileDesc, cb.ServiceType, 0, nullptr, TermType == LocalBEX ? 1 : 0);
            if (rc != VYS_OK) VysEventF(rc, "Disconnect");
        }
        FileDesc = -1;
        // The connection slot is released only if this message went out; otherwise the failure is
        // logged and the slot stays taken.
        int rc = VysSendFreeMsg(cb.ResourceNumber);
        if (rc != VYS_OK) {
            char text[VYS_RECORD_LEN + 1] = "";
            VycError(rc, text);
            VysEventF(rc, "%s errno = %d reference = %d pid = %d", text, errno, Ref, static_cast<int>(Pids));
        } else {
            VysFreeConnRef(Ref);
        }
        Ref = 0;
    }
    VysEETrc(Name, VYS_EXIT);
    exit(0);
}

void CrrsPseudoTerminal(char *User, const char *LoginString, const char *Argument, int ResourceNumber)
{
    static const char Name[] = "CrrsPseudoTerminal";
    VysEETrc(Name, VYS_ENTRY);
    VysSigDefaultRange(1, 29);
    Pids = getpid();
    Held = VysSigList({SIGIO, SIGCHLD});
    // Held before the fork, so the SIGCHLD of a login that dies at once stays pending until OnChld
    // is installed.
    VysSigHoldSet(Held);
    WaitMask = VysSigWaitMask(Held);
    if (MasterOpen() != 0) RrsCleanUp();
    pid_t child = fork();
    if (child < 0) {
        ThLogText(errno, VYS_EFORK);
        RrsCleanUp();
    }
    if (child == 0) LoginSide(User, LoginString, Argument, ResourceNumber);
    setpgid(0, 0);
    UtmpPid = LoginPid = child;
    CrrsSelectDescriptor(strcmp(LoginString, "VORN") == 0 && User[0] != '\0' ? 1 : 0);
}
