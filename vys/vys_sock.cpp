// Socket provider: TCP over stream sockets.
#include "vys_sock.h"

#include "vys_codes.h"
#include "vys_fd.h"
#include "vys_fdpass.h"
#include "vys_iov.h"
#include "vys_settings.h"
#include "vys_trace.h"
#include "vys_tpshared.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// Implements the calls of a transport table over IPv4 TCP and publishes them as SocTpRow. A
// descriptor comes from a connect, or from a listen setup and then an accept, carries data through
// the send and receive calls, and ends in a disconnect or a close. Connect and listen setup hold
// their socket in a SocTarget, which closes it on a failed step and gives it up only once all
// steps have worked. Sends and waiting receives wrap their buffers in a vys_iov and loop until
// nothing is left of it.
static void SocTrcF(const char *FName, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));
static void SocTrcF(const char *FName, const char *Fmt, ...)
{
    // Tested before the formatting, so a disabled trace costs little. Longer text is cut to 255
    // characters.
    if ((VysGetTrc() & VYS_TRC_SOC) == 0) return;
    char text[256];
    va_list ap;
    va_start(ap, Fmt);
    vsnprintf(text, sizeof text, Fmt, ap);
    va_end(ap);
    VysSocTrc(FName, text);
}

// An address of a route and the socket opened for it.
namespace {
// The extra byte in both buffers holds the terminator of a text of full length. The address is
// aligned because it starts as text and is later read as a sockaddr_in.
struct SocTarget {
    alignas(sockaddr_in) uchar addr[SOC_ADDRBUF + 1];
    char text[SOC_ADDRBUF + 1];   // the route text, for the trace
    unique_fd fd;
};
} // namespace

// Copies the route text into a buffer of our own, converts it in place and
// opens a TCP socket for it: VYS_OK, the address module's code, or VYS_EOPEN.
static int OpenForAddr(const char *Name, const uchar *Text, GETADDR GetAddr, SocTarget *T)
{
    uchar *Addr = T->addr;
    char *Printable = T->text;
    unique_fd *Fd = &T->fd;
    // Bounded, so a text without a terminator within SOC_ADDRBUF bytes is cut there and not read
    // further.
    size_t n = strnlen(reinterpret_cast<const char *>(Text), SOC_ADDRBUF);
    memcpy(Addr, Text, n);
    Addr[n] = 0;
    memcpy(Printable, Text, n);
    Printable[n] = 0;
    int len = SOC_ADDRBUF;
    // The conversion overwrites the text in Addr, which is why the printable copy is made before
    // it.
    int rc = GetAddr(&len, Addr);
    if (rc != VYS_OK) return rc;
    Fd->reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!*Fd) {
        SocTrcF(Name, "socket failed with errno %d", errno);
        return VYS_EOPEN;
    }
    return VYS_OK;
}

// Waits until Fd is ready for Events; EINTR retried.
static int WaitFor(int Fd, short Events)
{
    // The wait has no time limit. An error or hang-up also ends it with 1, so the caller learns of
    // those from its next call on the socket.
    pollfd p = {Fd, Events, 0};
    int n;
    while ((n = poll(&p, 1, -1)) == -1 && errno == EINTR) {
    }
    return n;
}

int SocDisableNagle(int SockFd)
{
    static const char Name[] = "SocDisableNagle";
    // -1 means not decided yet, so the environment is read on first use. Unset means 1, that is
    // TCP_NODELAY on; a 0 leaves the socket alone and counts as success.
    if (DisableNagle == -1) {
        DisableNagle = VysEnvInt("JX_DISABLENAGLE", INT_MIN, INT_MAX, 1);
        SocTrcF(Name, "Nagle algorithm is %sabled.", DisableNagle ? "dis" : "en");
    }
    if (DisableNagle == 0) return 0;
    int one = 1;
    int rc = setsockopt(SockFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (rc != 0) VysSSTrc(Name, "setsockopt failed, errno=");
    return rc;
}

// While On, the kernel holds back partly filled segments so that several sends can share one;
// turning it off sends what is still queued.
void SocBatch(int Fd, bool On)
{
    int v = On ? 1 : 0;
    (void)setsockopt(Fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

int SocConnect(uchar *, uchar *CalledAddr, uchar *, int *ConnectFd, int *TsduSize, int *ServiceType,
               GETADDR GetAddr, int CudLen, uchar *)
{
    static const char Name[] = "SocConnect";
    VysEETrc(Name, VYS_ENTRY);
    *ConnectFd = -1;
    // Refused before a socket exists, so there is nothing to undo.
    if (CudLen > 0) {
        SocTrcF(Name, "User data not supported - length requested = %d", CudLen);
        VysEETrc(Name, VYS_EXIT);
        return VYS_ECUDLONG;
    }
    SocTarget t;
    int rc = OpenForAddr(Name, CalledAddr, GetAddr, &t);
    if (rc != VYS_OK) {
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    SocDisableNagle(t.fd.get());
    int err = 0;
    if (connect(t.fd.get(), reinterpret_cast<sockaddr *>(t.addr), SOC_ADDRLEN) == -1) {
        err = errno;
        if (err == EINTR) {
            // The connect goes on in the kernel; a second connect would fail
            // with EALREADY, so wait for its outcome instead.
            SocTrcF(Name, "Connect to %s interrupted, waiting for completion", t.text);
            // Once the socket is writable the attempt is over, and SO_ERROR replaces the EINTR in
            // err with its outcome: 0 when connected, or for instance ECONNREFUSED, which ends
            // below as VYS_ECONNECT.
            socklen_t len = sizeof err;
            if (WaitFor(t.fd.get(), POLLOUT) == -1 || getsockopt(t.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == -1)
                err = errno;
        }
    }
    if (err != 0) {
        SocTrcF(Name, "Connect failed to address %s errno = %d", t.text, err);
        VysEETrc(Name, VYS_EXIT);
        return VYS_ECONNECT;   // the socket is closed with fd
    }
    *TsduSize = SOC_TSDU;
    *ServiceType = 0;
    *ConnectFd = t.fd.release();
    SocTrcF(Name, "Connected to %s, fd=%d", t.text, *ConnectFd);
    VysEETrc(Name, VYS_EXIT);
    return VYS_OK;
}

static int DiscDelay()
{
    static int delay = -1;
    // The accepted range starts at 0, so a value read can never be -1 and the environment is read
    // just once.
    if (delay == -1) {
        delay = VysEnvInt("JX_DISCDELAY", 0, INT_MAX, 0);
    }
    return delay;
}

// Closes Fd on every path, also when it returns VYS_ESNDDIS, so the caller must not close it
// again. With DiscPend 0 the ReleaseType decides whether the connection is shut down first;
// otherwise the configured delay, if there is one, gives the peer time to hang up.
int SocDisconnect(int Fd, int, int DiscPend, disc_descriptor *, int ReleaseType)
{
    static const char Name[] = "SocDisconnect";
    VysEETrc(Name, VYS_ENTRY);
    int rc = VYS_OK;
    if (VysFailFName(Name) != 0) {
        rc = VYS_ESNDDIS;
    } else if (DiscPend == 0) {
        if (ReleaseType == 1) {
            // A shutdown acts on the connection itself, so the peer sees its end even if another
            // process still holds a copy of the descriptor. A failure is only traced.
            if (shutdown(Fd, SHUT_RDWR) == -1) SocTrcF(Name, "socket shutdown failed, errno = %d", errno);
        } else {
            SocTrcF(Name, "Abortive release requested");
        }
    } else if (int delay = DiscDelay(); delay > 0) {
        SocTrcF(Name, "Waiting for %dms", delay);
        // No events asked: only a hang-up or an error of the socket ends the wait early.
        pollfd p = {Fd, 0, 0};
        // 0 means that the whole delay passed; any other result is traced and the close follows
        // all the same.
        int n = poll(&p, 1, delay);
        if (n != 0) SocTrcF(Name, "Poll failure for timeout of %dms = %d", delay, n);
    }
    close(Fd);
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// Leaves *ListenFd at -1 unless every step works. The steps depend on their order: options first,
// then bind, then listen.
int SocListenInit(int *ListenFd, uchar *, uchar *CalledAddr, GETADDR GetAddr)
{
    static const char Name[] = "SocListenInit";
    VysEETrc(Name, VYS_ENTRY);
    *ListenFd = -1;
    SocTarget t;
    int rc = OpenForAddr(Name, CalledAddr, GetAddr, &t);
    if (rc != VYS_OK) {
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    // Created close-on-exec; checked once more, since hubd's children must never
    // inherit a listening socket.
    int r;
    while ((r = fcntl(t.fd.get(), F_SETFD, FD_CLOEXEC)) == -1 && errno == EINTR) {
    }
    if (r == -1) {
        SocTrcF(Name, "fcntl Failure");
        VysEETrc(Name, VYS_EXIT);
        return -1;
    }
    int one = 1;
    // Must come before bind, where it takes effect: it lets a restarted listener bind while old
    // connections on the port are still in TIME_WAIT. Without it bind may still succeed, so a
    // failure here does not end the setup.
    if (setsockopt(t.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1)
        SocTrcF(Name, "SO_REUSEADDR set failed");
    if (bind(t.fd.get(), reinterpret_cast<sockaddr *>(t.addr), SOC_ADDRLEN) == -1) {
        SocTrcF(Name, "bind failed with errno %d fd %d", errno, t.fd.get());
        VysEETrc(Name, VYS_EXIT);
        return VYS_EBIND;
    }
    if (listen(t.fd.get(), SOC_BACKLOG) == -1) {
        SocTrcF(Name, "listen failed with errno %d", errno);
        VysEETrc(Name, VYS_EXIT);
        return VYS_ELISTEN;
    }
    *ListenFd = t.fd.release();
    SocTrcF(Name, "Success, fd = %d", *ListenFd);
    VysEETrc(Name, VYS_EXIT);
    return VYS_OK;
}

// Polls the listening socket without waiting; EINTR retried.
static int PollNow(int Fd, pollfd *p)
{
    *p = pollfd{Fd, POLLIN, 0};
    int n;
    // A timeout of 0 makes this a look at the present state, so a retry after a signal costs no
    // waiting.
    while ((n = poll(p, 1, 0)) == -1 && errno == EINTR) {
    }
    return n;
}

// PollNow for a caller asking for a call: VYS_OK with the events in *p when
// one waits, None when none does, VYS_ESIGPOLL when the poll fails. *N is
// what the poll returned.
static int PollForCall(const char *Name, int Fd, int None, pollfd *p, int *N)
{
    // The count also goes out through N, because both callers put it in their traces.
    int n = *N = PollNow(Fd, p);
    if (n == 0) {
        SocTrcF(Name, "Nothing to accept");
        return None;
    }
    if (n < 0) {
        SocTrcF(Name, "poll failed errno = %d NFds = %d", errno, n);
        return VYS_ESIGPOLL;
    }
    return VYS_OK;
}

// Only reports whether a call is waiting and leaves it in the queue, so SocAccept polls again
// before it takes it.
int SocListen(int ListenFd)
{
    static const char Name[] = "SocListen";
    VysEETrc(Name, VYS_ENTRY);
    pollfd p;
    int n = 0;
    int rc = PollForCall(Name, ListenFd, VYS_ENOCONNIND, &p, &n);
    if (rc == VYS_OK) SocTrcF(Name, "listen successful on fd = %d NFds = %d revents %x", ListenFd, n, p.revents);
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// Takes one waiting call without blocking for the first one to arrive. *MoreCalls is only ever
// cleared here, never set, so the caller must preset it to nonzero for the answer to mean
// anything. *AcceptFd stays -1 on each failure.
int SocAccept(int ListenFd, int *AcceptFd, int *TsduSize, int *, uchar *, uchar *MoreCalls, uchar *, GETADDR,
              uchar *CallingAddr, int *CallingAddrLen, uchar *, int *CudLen)
{
    static const char Name[] = "SocAccept";
    VysEETrc(Name, VYS_ENTRY);
    *AcceptFd = -1;
    pollfd p;
    int n = 0;
    int rc = PollForCall(Name, ListenFd, VYS_ENOCONNWAIT, &p, &n);
    if (rc == VYS_ENOCONNWAIT) *MoreCalls = 0;
    if (rc != VYS_OK) {
        // traced by PollForCall
    } else if (p.revents & POLLERR) {
        SocTrcF(Name, "POLLERR on fd = %d NFds = %d", ListenFd, n);
        rc = VYS_ESIGPOLL;
    } else if ((p.revents & POLLIN) == 0) {
        SocTrcF(Name, "Poll inconsistency on fd = %d NFds = %d", ListenFd, n);
        rc = VYS_ETERMSTATE;
    }
    if (rc != VYS_OK) {
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    sockaddr_storage peer;
    socklen_t len = SOC_ADDRBUF;
    *CallingAddrLen = SOC_ADDRBUF;
    int fd;
    while ((fd = accept4(ListenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC)) == -1 &&
           errno == EINTR) {
    }
    if (fd == -1) {
        // These mean that the waiting call has vanished, so they are reported like an empty queue
        // and not as a failed accept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
            // The caller gave up between the poll and the accept.
            *MoreCalls = 0;
            SocTrcF(Name, "Nothing to accept");
            rc = VYS_ENOCONNWAIT;
        } else {
            SocTrcF(Name, "accept failed errno = %d", errno);
            rc = VYS_ECONNFAIL;
        }
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    SocDisableNagle(fd);
    // The kernel reports the full length of the address even when it had to cut it, so the copy is
    // capped at SOC_ADDRBUF.
    size_t got = len < static_cast<socklen_t>(SOC_ADDRBUF) ? len : static_cast<size_t>(SOC_ADDRBUF);
    memcpy(CallingAddr, &peer, got);
    *CallingAddrLen = static_cast<int>(got);
    if (peer.ss_family == AF_INET) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(&peer);
        SocTrcF(Name, "family %d port %d ip %x addr len %d", in->sin_family, ntohs(in->sin_port),
                ntohl(in->sin_addr.s_addr), *CallingAddrLen);
    }
    *AcceptFd = fd;
    *TsduSize = SOC_TSDU;
    *CudLen = 0;
    // Polled again now that one call is off the queue; a failed poll counts as no more calls.
    if (PollNow(ListenFd, &p) <= 0 || (p.revents & POLLIN) == 0) *MoreCalls = 0;
    SocTrcF(Name, "Successful accept fd = %d, there are %smore calls queued", fd, *MoreCalls ? "" : "no ");
    VysEETrc(Name, VYS_EXIT);
    return VYS_OK;
}

// Makes no socket: it passes Device to LstnForFdInSock and returns that code. The size and service
// type are filled in only on success.
int SocOpen(int *Fd, char *Device, int *TsduSize, int *ServiceType)
{
    static const char Name[] = "SocOpen";
    VysEETrc(Name, VYS_ENTRY);
    *Fd = -1;   // the endpoint arrives later through FdRecv
    int rc = LstnForFdInSock(Device);
    if (rc == VYS_OK) {
        *TsduSize = SOC_TSDU;
        *ServiceType = 0;
    }
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// The two flags have no effect for this provider. After VYS_ECLOSE the descriptor number must not
// be used or closed again, since it may already belong to another file.
int SocClose(int Fd, VYSBOOL, VYSBOOL)
{
    static const char Name[] = "SocClose";
    VysEETrc(Name, VYS_ENTRY);
    int rc = VYS_OK;
    // Not repeated on EINTR: the descriptor is gone either way on Linux.
    if (close(Fd) == -1) {
        SocTrcF(Name, "socket close failed, errno = %d", errno);
        rc = VYS_ECLOSE;
    }
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

namespace {
// One call for what is left of P (a plain send or recv for a single piece).
ssize_t PiecesCall(int Fd, vys_iov &P, int How, bool Send)
{
    // Decided anew on each call from what is left.
    if (P.RestCount() == 1)
        return Send ? send(Fd, P.Rest()->iov_base, P.Rest()->iov_len, How)
                    : recv(Fd, P.Rest()->iov_base, P.Rest()->iov_len, How);
    // Zeroed so that no address and no control data go with the pieces.
    msghdr m{};
    m.msg_iov = P.Rest();
    m.msg_iovlen = static_cast<size_t>(P.RestCount());
    return Send ? sendmsg(Fd, &m, How) : recvmsg(Fd, &m, How);
}
} // namespace

// Sends all of P, going on after a send that a signal cut short.
static int SendPieces(const char *Name, int Fd, vys_iov *P, int How)
{
    // A broken connection is a result, never SIGPIPE.
    How |= MSG_NOSIGNAL;
    // The kernel may take only part: of 10 bytes, a send that takes 4 advances P and the next
    // round offers the other 6. With nothing left at the start no call is made and the result is
    // VYS_OK.
    while (P->left > 0) {
        ssize_t n = PiecesCall(Fd, *P, How, true);
        if (n > 0) {
            P->Advance(static_cast<size_t>(n));
        } else if (n == 0) {
            // Stopping here keeps a send that makes no progress from looping forever.
            SocTrcF(Name, "Sent %zu requested %zu", P->Done(), P->total);
            return VYS_ETERMSTATE;
        } else if (errno == EINTR) {
            continue;
        } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(Fd, POLLOUT) >= 0) {
            continue;   // someone made the descriptor non-blocking
        } else {
            SocTrcF(Name, "send failed, fd %d errno %d", Fd, errno);
            return VYS_ESEND;
        }
    }
    return VYS_OK;
}

int SocSend(int Fd, uchar *Buffer, int Length, int Flags, int, disc_descriptor *)
{
    static const char Name[] = "SocSend";
    VysEETrc(Name, VYS_ENTRY);
    vys_iov p;
    // A negative Length becomes 0; cast directly it would turn into a huge size.
    iovec one = {Buffer, Length > 0 ? static_cast<size_t>(Length) : 0};
    int rc = p.Take(&one, 1) ? VYS_OK : VYS_ESEND;
    // The "more" flag holds this piece in the kernel until the next one
    // joins it in one segment.
    if (rc == VYS_OK) rc = SendPieces(Name, Fd, &p, (Flags & 1) ? MSG_MORE : 0);
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// Sends the pieces in order as one stream of bytes, without the "more" flag that SocSend can pass
// on.
int SocSendV(int Fd, const iovec *Pieces, int Count, disc_descriptor *)
{
    static const char Name[] = "SocSendV";
    VysEETrc(Name, VYS_ENTRY);
    vys_iov p;
    int rc = p.Take(Pieces, Count) ? SendPieces(Name, Fd, &p, 0) : VYS_ESEND;
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// Always refuses, so the table slot holds a callable function and not a null pointer.
int SocSendX(int, uchar *, int, disc_descriptor *)
{
    static const char Name[] = "SocSendX";
    VysEETrc(Name, VYS_ENTRY);
    SocTrcF(Name, "Not Supported");
    VysEETrc(Name, VYS_EXIT);
    return VYS_ESEND;
}

// A failed recv() as a provider code.
static int RecvFailure(int Err) { return Err == ECONNRESET ? VYS_EPEERGONE : VYS_ERECEIVE; }

// Takes what has already arrived and never waits. *Length goes in as the room in Buffer and comes
// out as the bytes received: with room for 100 and 40 waiting it becomes 40 with VYS_OK. It is 0
// for every other result, so the code alone tells an idle connection (VYS_NODATA) from an ended
// one (VYS_EPEERGONE).
int SocReceive(int Fd, uchar *Buffer, int *Length, int *, disc_descriptor *)
{
    static const char Name[] = "SocReceive";
    VysEETrc(Name, VYS_ENTRY);
    int want = *Length;
    // A recv of 0 bytes may return 0, which below would be taken for the peer's orderly release.
    if (want <= 0) {
        *Length = 0;
        VysEETrc(Name, VYS_EXIT);
        return VYS_OK;
    }
    // MSG_DONTWAIT leaves the descriptor's own flags alone: it is shared with
    // other processes.
    ssize_t n;
    while ((n = recv(Fd, Buffer, static_cast<size_t>(want), MSG_DONTWAIT)) == -1 && errno == EINTR) {
    }
    int rc;
    if (n > 0) {
        *Length = static_cast<int>(n);
        SocTrcF(Name, "Received %d, requested %d", *Length, want);
        rc = VYS_OK;
    } else if (n == 0) {
        *Length = 0;
        SocTrcF(Name, "received orderly release");
        rc = VYS_EPEERGONE;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *Length = 0;
        SocTrcF(Name, "Nothing received");
        rc = VYS_NODATA;
    } else {
        // Saved first, because later calls may change errno.
        int e = errno;
        *Length = 0;
        rc = RecvFailure(e);
        SocTrcF(Name, "Async recv failed fd = %d errno = %d result = %d", Fd, e, rc);
    }
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// Fills all of P, waiting.
static int RecvPieces(const char *Name, int Fd, vys_iov *P)
{
    // MSG_WAITALL can still return early, for instance on a signal, so the loop goes on until P is
    // full. If the peer closes midway the bytes so far stay in the pieces, but the caller gets
    // only the failure code and not their count.
    while (P->left > 0) {
        ssize_t n = PiecesCall(Fd, *P, MSG_WAITALL, false);
        if (n > 0) {
            P->Advance(static_cast<size_t>(n));
            SocTrcF(Name, "LengthReceived = %zu", P->Done());
        } else if (n == 0) {
            SocTrcF(Name, "received orderly release");
            return VYS_EPEERGONE;
        } else if (errno == EINTR) {
            continue;
        } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(Fd, POLLIN) >= 0) {
            continue;
        } else {
            int e = errno;
            SocTrcF(Name, "recv failed, fd %d errno %d", Fd, e);
            return RecvFailure(e);
        }
    }
    return VYS_OK;
}

// Unlike SocReceive it waits for the full *Length and does not write it back: VYS_OK means that
// exactly that many bytes are in Buffer.
int SocRecWait(int Fd, uchar *Buffer, int *Length, int *Flags, disc_descriptor *)
{
    static const char Name[] = "SocRecWait";
    VysEETrc(Name, VYS_ENTRY);
    *Flags = 0;
    vys_iov p;
    iovec one = {Buffer, *Length > 0 ? static_cast<size_t>(*Length) : 0};
    int rc = p.Take(&one, 1) ? RecvPieces(Name, Fd, &p) : VYS_ERECEIVE;
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// The same wait spread over several buffers; VYS_OK means that all of them are full.
int SocRecWaitV(int Fd, const iovec *Pieces, int Count, int *Flags, disc_descriptor *)
{
    static const char Name[] = "SocRecWaitV";
    VysEETrc(Name, VYS_ENTRY);
    *Flags = 0;
    vys_iov p;
    int rc = p.Take(Pieces, Count) ? RecvPieces(Name, Fd, &p) : VYS_ERECEIVE;
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// Adds only a trace and passes the table on, as waiting for descriptors does not depend on the
// provider here.
int SocWaitEvent(event_table *EventTable, int NumEntries, int Timeout)
{
    SocTrcF("SocWaitEvent", "Identical Implementation to TliWaitEvent NumEntries = %d timeout = %d", NumEntries,
            Timeout);
    return TliWaitEvent(EventTable, NumEntries, Timeout);
}

int SocFcntl(int Fd, int Flag, uchar Setting) { return TliFcntl(Fd, Flag, Setting); }

int SocIOctl(int Fd, int Request, int Argument) { return TliIOctl(Fd, Request, Argument); }

// Does nothing and reports success, whatever the state of the descriptor.
int SocSync(int)
{
    SocTrcF("SocSync", "Null");
    return VYS_OK;
}

// Built at compile time, so it can be used even while other static objects are being initialised.
// The initialisers must keep the order of the fields in transport_funcs. SocBatch and
// SocDisableNagle have no slot here and are called by name.
constinit const transport_funcs SocTpRow = {
    .Connect = SocConnect,
    .Disconnect = SocDisconnect,
    .ListenInit = SocListenInit,
    .Listen = SocListen,
    .Accept = SocAccept,
    .Open = SocOpen,
    .Close = SocClose,
    .Send = SocSend,
    .Sendx = SocSendX,
    .Receive = SocReceive,
    .RecWait = SocRecWait,
    .WaitEvent = SocWaitEvent,
    .FdControl = SocFcntl,
    .IOControl = SocIOctl,
    .Sync = SocSync,
    .Supported = VYS_TP_PASSFD,
    .SendV = SocSendV,
    .RecWaitV = SocRecWaitV,
};
