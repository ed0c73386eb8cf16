// Provider helpers shared by the socket and TLI rows.
#include "vys_tpshared.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_drain.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_tli.h"
#include "vys_trace.h"
#include "vys_wire.h"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Wraps poll, fcntl and ioctl so that interrupted calls can be restarted and failures come back as
// VYS codes or -1, and ends a refused connection with its diagnostic. In TliWaitEvent and TliFcntl
// the shared InterruptAction decides whether a signal restarts the call or surfaces as VYS_EINTR;
// TliIOctl and VysArmSigio restart regardless. VysDisconnectDiag needs a block whose descriptor is
// still open, and leaves it without one.
int DisableNagle = -1;

// An event_table array is handed to poll() as it is.
static_assert(sizeof(event_table) == sizeof(pollfd));
// Equal size is not enough for the cast in TliWaitEvent: with shifted members poll() would watch
// the wrong descriptor or events, so a changed layout stops the build.
static_assert(offsetof(event_table, Fd) == offsetof(pollfd, fd));
static_assert(offsetof(event_table, ReqEvents) == offsetof(pollfd, events));
static_assert(offsetof(event_table, RcvEvents) == offsetof(pollfd, revents));

// Monotonic, so setting the wall clock during a wait neither shortens nor stretches the time-out.
static long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Returns the number of ready entries, 0 when the time-out has run out, VYS_EINTR or -1. A
// negative Timeout waits without limit and needs no deadline.
int TliWaitEvent(event_table *EventTable, int NumEntries, int Timeout)
{
    static const char Name[] = "TliWaitEvent";
    VysEETrc(Name, VYS_ENTRY);
    long deadline = Timeout >= 0 ? NowMs() + Timeout : 0;
    int wait = Timeout;
    int n;
    for (;;) {
        n = poll(reinterpret_cast<pollfd *>(EventTable), static_cast<nfds_t>(NumEntries), wait);
        if (n >= 0) break;
        if (errno == EINTR) {
            if (InterruptAction != 1) {
                VysSSTrc(Name, "POLL() Failure");
                n = VYS_EINTR;
                break;
            }
        } else if (errno == EAGAIN) {
            VysLogEvent(ServName, errno, "=errno, TliWaitEvent, EAGAIN on poll");
            VysTxtTrc(Name, "poll EAGAIN");
        } else {
            VysSSTrc(Name, "POLL() Failure");
            n = -1;
            break;
        }
        // Go on for what is left of the time-out, not for a fresh one.
        if (Timeout >= 0) {
            long left = deadline - NowMs();
            // A time-out of 5000 interrupted after 1200 ms polls again with 3800. Past the
            // deadline the wait is 0, since a negative one would block for ever.
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
    }
    VysEETrc(Name, VYS_EXIT);
    return n;
}

int TliFcntl(int Fd, int Flag, uchar Setting)
{
    static const char Name[] = "TliFcntl";
    VysEETrc(Name, VYS_ENTRY);
    int flags;
    while ((flags = fcntl(Fd, F_GETFL)) == -1) {
        if (errno == EINTR && InterruptAction == 1) continue;
        int rc = errno == EINTR ? VYS_EINTR : -1;
        VysSSTrc(Name, "fcntl() failed for (F_GETFL)");
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    // The flags just read are the base, so other status flags survive. A Setting other than 1
    // clears Flag.
    flags = Setting == 1 ? flags | Flag : flags & ~Flag;
    while (fcntl(Fd, F_SETFL, flags) == -1) {
        if (errno == EINTR && InterruptAction == 1) continue;
        int rc = errno == EINTR ? VYS_EINTR : -1;
        VysSSTrc(Name, "fcntl() failed for (F_SETFL)");
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    VysEETrc(Name, VYS_EXIT);
    return VYS_OK;
}

int TliIOctl(int Fd, int Request, int Argument)
{
    static const char Name[] = "TliIOctl";
    VysEETrc(Name, VYS_ENTRY);
    int rc;
    while ((rc = ioctl(Fd, static_cast<unsigned long>(Request), Argument)) == -1 && errno == EINTR) {
    }
    if (rc == -1) {
        VysSSTrc(Name, "ioctl() Failure");
        rc = VYS_ECLOEXEC;
    }
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

int VysArmSigio(int Fd, bool On, pid_t Owner, vys_sigio_flags Flags)
{
    static const char Name[] = "VysArmSigio";
    VysEETrc(Name, VYS_ENTRY);
    int rc = VYS_OK;
    int err = 0;
    if (On) {
        // The owner goes in before O_ASYNC is switched on, so that the first SIGIO already has its
        // receiver.
        if (Owner == 0) Owner = getpid();
        int r;
        while ((r = fcntl(Fd, F_SETOWN, Owner)) == -1 && errno == EINTR) {
        }
        if (r == -1) {
            err = errno;
            VysSSTrc(Name, "fcntl(F_SETOWN) failed");
            rc = VYS_ECLOEXEC;
        }
    }
    if (rc == VYS_OK) {
        int flags = 0;
        // Arming without VYS_SIGIO_KEEP starts from 0, which also clears settable flags such as
        // O_NONBLOCK; disarming keeps the others.
        if (!On || Flags == VYS_SIGIO_KEEP) {
            while ((flags = fcntl(Fd, F_GETFL)) == -1 && errno == EINTR) {
            }
        }
        // Stays -1 when F_GETFL failed, so both failures share the branch below.
        int r = -1;
        if (flags != -1) {
            flags = On ? flags | O_ASYNC : flags & ~O_ASYNC;
            while ((r = fcntl(Fd, F_SETFL, flags)) == -1 && errno == EINTR) {
            }
        }
        if (r == -1) {
            err = errno;
            VysSSTrc(Name, On ? "fcntl(O_ASYNC) set failed" : "fcntl(O_ASYNC) clear failed");
            rc = VYS_ECLOEXEC;
        }
    }
    VysTxtTrcF(Name, "fd %d %s owner %d, result %d", Fd, On ? "armed" : "disarmed", static_cast<int>(Owner), rc);
    VysEETrc(Name, VYS_EXIT);
    // Restored last, because the trace calls in between may change errno.
    if (rc != VYS_OK) errno = err;
    return rc;
}

int VysDisconnectDiag(conn_blk *Blk, int Code, int DiscPend)
{
    static const char Name[] = "VysDisconnectDiag";
    VysEETrc(Name, VYS_ENTRY);
    int diag = VysSetError(Code);
    uint16_t d16 = static_cast<uint16_t>(diag);
    Blk->DiscInfo.Length = 2;
    PutN16(Blk->DiscInfo.Data, d16);
    VysTxtTrcF(Name, "code %d diagnostic %d fd %d", Code, diag, Blk->FileDesc);
    // Sockets and the TCP device carry no disconnect data: there the refusal
    // travels as a message, and the connection ends in order, so that the
    // peer reads it and then the end, not a reset.
    const bool inBand = Blk->SoftwareIndex == VYS_SW_SOCKET ||
                        (Blk->SoftwareIndex == VYS_SW_TLI && !TliCarriesDiscData(Blk->FileDesc));
    int rc;
    if (inBand && DiscPend == 0) {
        uint8_t msg[VYS_HDR_LEN];
        VysPutHdr(msg, vys_hdr{d16, 0, 0, 0});
        rc = Blk->Tp->Send(Blk->FileDesc, msg, VYS_HDR_LEN, 0, Blk->TsduSize, &Blk->DiscInfo);
        // A failed send is traced and then overwritten: the connection must be released either
        // way, and the caller gets the result of that release.
        if (rc != VYS_OK) VysTxtTrcF(Name, "refusal message not sent: %d", rc);
        // A TLI endpoint is released by a plain close: no reset.
        rc = VysReleaseDrained(Blk, Blk->SoftwareIndex == VYS_SW_TLI ? 2 : 0);
    } else {
        rc = Blk->Tp->Disconnect(Blk->FileDesc, Blk->ServiceType, DiscPend, &Blk->DiscInfo, 0);
    }
    // Cleared even when the release or disconnect failed, so the block can't be used to close a
    // reused descriptor number.
    Blk->FileDesc = -1;
    VysEETrc(Name, VYS_EXIT);
    return rc;
}
