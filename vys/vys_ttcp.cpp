// The TCP kind of the TLI layer: plain TCP, so that its endpoints meet the
// socket provider and any TCP peer. A stream without unit boundaries (T_MORE
// changes nothing), no user data and no expedited data; t_sndrel is a
// half-close and the peer's FIN is T_ORDREL; t_snddis resets the connection;
// a reset or a failed connect is T_DISCONNECT with the errno as its reason.
// Addresses are the TCP address module's form: the IPv4 socket address, of
// which the first 8 bytes (family in host order, port, address) count.
#include "vys_tkind.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned TCP_FORM = 8, TCP_ADDR = 16;

// An address of the module's form: false when it is not one.
bool Decode(const netbuf *Addr, sockaddr_in *Out)
{
    memset(Out, 0, sizeof *Out);
    Out->sin_family = AF_INET;
    if (Addr == nullptr) return true;
    if (Addr->len < TCP_FORM) return false;
    uint16_t family = 0;
    memcpy(&family, Addr->buf, sizeof family);
    if (family != AF_INET) return false;
    memcpy(&Out->sin_port, Addr->buf + 2, 2);
    memcpy(&Out->sin_addr, Addr->buf + 4, 4);
    return true;
}

// The module's form of a socket address into a caller's buffer, Len bytes counted.
int Encode(const sockaddr_in &In, netbuf *Out, unsigned Len)
{
    if (Out == nullptr || Out->maxlen == 0) return 0;
    if (Out->maxlen < Len || Out->buf == nullptr) return TliFail(TBUFOVFLW);
    unsigned char form[TCP_ADDR] = {};
    memcpy(form, &In, sizeof In < sizeof form ? sizeof In : sizeof form);
    memcpy(Out->buf, form, Out->maxlen < TCP_ADDR ? Out->maxlen : TCP_ADDR);
    Out->len = Len;
    return 0;
}

// One byte looked at without taking it: >0 data, 0 the peer's FIN, -1 with errno.
ssize_t Peek(int Fd)
{
    char c;
    ssize_t n;
    while ((n = recv(Fd, &c, 1, MSG_PEEK | MSG_DONTWAIT)) == -1 && errno == EINTR) {
    }
    return n;
}

int TcpSocket(const tli_device *, int Flags) { return TliStreamSocket(AF_INET, Flags); }

bool TcpClaims(int Domain, int Type) { return Domain == AF_INET && Type == SOCK_STREAM; }

void TcpRebuild(tli_ep *Ep, int Fd, int, int)
{
    Ep->Dev = TliDeviceOfKind(TLI_KIND_TCP, nullptr);
    int listening = 0;
    socklen_t l = sizeof listening;
    if (getsockopt(Fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l) == 0 && listening) {
        Ep->State = T_IDLE;
        Ep->Qlen = 1;
        return;
    }
    tcp_info ti;
    memset(&ti, 0, sizeof ti);
    l = sizeof ti;
    int st = getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &ti, &l) == 0 ? static_cast<int>(ti.tcpi_state) : static_cast<int>(TCP_CLOSE);
    switch (st) {
    case TCP_ESTABLISHED:
    case TCP_CLOSE_WAIT:
        Ep->State = T_DATAXFER;
        return;
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSING:
        Ep->State = T_OUTREL;
        return;
    case TCP_LAST_ACK:
    case TCP_TIME_WAIT:
        Ep->State = T_IDLE;
        return;
    case TCP_SYN_SENT:
        Ep->State = T_OUTCON;
        return;
    default:
        break;
    }
    int err = 0;
    l = sizeof err;
    (void)getsockopt(Fd, SOL_SOCKET, SO_ERROR, &err, &l);
    if (err != 0 || ti.tcpi_rtt != 0) {
        // It had a connection, which the peer has reset.
        Ep->State = T_DATAXFER;
        TliNoteDisc(Ep, err != 0 ? err : ECONNRESET, nullptr, 0);
        return;
    }
    sockaddr_in a;
    socklen_t al = sizeof a;
    bool bound = getsockname(Fd, reinterpret_cast<sockaddr *>(&a), &al) == 0 && a.sin_port != 0;
    Ep->State = bound ? T_IDLE : T_UNBND;
}

int TcpBind(tli_ep *, int Fd, const netbuf *Addr, unsigned Qlen, unsigned *Granted, netbuf *Ret)
{
    sockaddr_in a;
    if (!Decode(Addr, &a)) return TliFail(TBADADDR);
    // An endpoint that connects takes a port of the kernel's choice: it never
    // takes a listener's address.
    if (Qlen == 0) a.sin_port = 0;
    if (bind(Fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (errno == EADDRINUSE) return TliFail(TADDRBUSY);
        if (errno == EACCES) return TliFail(TACCES);
        if (errno == EADDRNOTAVAIL) return TliFail(TNOADDR);
        return TliFail(TSYSERR);
    }
    if (Qlen > 0 && listen(Fd, static_cast<int>(Qlen)) != 0) return TliFail(TSYSERR);
    *Granted = Qlen;
    if (Ret == nullptr || Ret->maxlen == 0) return 0;
    sockaddr_in b;
    socklen_t bl = sizeof b;
    if (getsockname(Fd, reinterpret_cast<sockaddr *>(&b), &bl) != 0) return TliFail(TSYSERR);
    return Encode(b, Ret, Addr != nullptr && Addr->len <= TCP_ADDR ? Addr->len : TCP_FORM);
}

// The outcome of a connect that was under way.
int Finish(tli_ep *Ep, int Fd, t_call *Call)
{
    int err = 0;
    socklen_t l = sizeof err;
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) return TliFail(TSYSERR);
    sockaddr_in peer;
    socklen_t pl = sizeof peer;
    if (err == 0 && getpeername(Fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) err = errno == ENOTCONN ? ECONNREFUSED : errno;
    if (err != 0) {
        TliNoteDisc(Ep, err, nullptr, 0);
        return TliFail(TLOOK);
    }
    Ep->State = T_DATAXFER;
    if (Call != nullptr) {
        Call->opt.len = 0;
        Call->udata.len = 0;
        if (Encode(peer, &Call->addr, TCP_ADDR) != 0) return -1;
    }
    return 0;
}

int TcpConnect(tli_ep *Ep, int Fd, const t_call *Snd, bool Blocking)
{
    sockaddr_in a;
    if (!Decode(&Snd->addr, &a)) return TliFail(TBADADDR);
    int rc = connect(Fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int err = rc == 0 ? 0 : errno;
    if (err != 0 && err != EINPROGRESS && err != EINTR) {
        if (err == EBADF || err == ENOTSOCK || err == EFAULT || err == EISCONN || err == EALREADY) {
            errno = err;
            return TliFail(TSYSERR);
        }
        // The connect did not go out: a refusal of the network's.
        Ep->State = T_OUTCON;
        TliNoteDisc(Ep, err, nullptr, 0);
        return TliFail(Blocking ? TLOOK : TNODATA);
    }
    Ep->State = T_OUTCON;
    if (!Blocking) return TliFail(TNODATA);
    if (err == EINTR) {
        errno = EINTR;
        return TliFail(TSYSERR);
    }
    if (TliReady(Fd, POLLOUT, -1) < 0) return TliFail(TSYSERR);
    return 0;
}

int TcpRcvConnect(tli_ep *Ep, int Fd, t_call *Call, bool Blocking)
{
    int r = TliReady(Fd, POLLOUT, Blocking ? -1 : 0);
    if (r < 0) return TliFail(TSYSERR);
    if (r == 0) return TliFail(TNODATA);
    return Finish(Ep, Fd, Call);
}

// Marks the held callers that have reset their connection.
bool Withdrawals(tli_ep *Ep)
{
    bool any = false;
    for (tli_held &h : Ep->Held) {
        if (!h.Gone && Peek(h.Fd) == -1 && TliGone(errno)) {
            h.Gone = true;
            h.Reason = errno;
        }
        any = any || h.Gone;
    }
    return any;
}

int TcpLook(tli_ep *Ep, int Fd)
{
    if (Ep->Qlen > 0) {
        if (Withdrawals(Ep)) return T_DISCONNECT;
        int r = TliReady(Fd, POLLIN, 0);
        return r > 0 && (r & POLLIN) ? T_LISTEN : 0;
    }
    if (Ep->State == T_OUTCON) {
        int r = TliReady(Fd, POLLOUT, 0);
        if (r <= 0) return 0;
        int err = 0;
        socklen_t l = sizeof err;
        if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err != 0) {
            TliNoteDisc(Ep, err, nullptr, 0);
            return T_DISCONNECT;
        }
        return T_CONNECT;
    }
    ssize_t n = Peek(Fd);
    if (n > 0) return T_DATA;
    if (n == 0) return Ep->State == T_INREL ? 0 : T_ORDREL;
    if (!TliGone(errno)) return 0;
    TliNoteDisc(Ep, errno, nullptr, 0);
    return T_DISCONNECT;
}

int TcpListen(tli_ep *, int Fd, bool, tli_held *Held)
{
    sockaddr_in peer;
    socklen_t pl;
    int fd;
    do {
        pl = sizeof peer;
        fd = accept4(Fd, reinterpret_cast<sockaddr *>(&peer), &pl, SOCK_CLOEXEC);
    } while (fd == -1 && errno == ECONNABORTED);
    if (fd == -1) return TliFail(errno == EAGAIN || errno == EWOULDBLOCK ? TNODATA : TSYSERR);
    Held->Fd = fd;
    memset(Held->Addr, 0, sizeof Held->Addr);
    memcpy(Held->Addr, &peer, sizeof peer);
    Held->AddrLen = TCP_ADDR;
    Held->CudLen = 0;
    return 0;
}

int TcpAccept(tli_ep *, tli_held *Held, int ResFd, tli_ep *Res, const netbuf *)
{
    return TliReplace(Res, ResFd, Held->Fd);
}

int TcpSnd(tli_ep *Ep, int Fd, const char *Buf, unsigned NBytes, int)
{
    if (NBytes == 0) return 0;
    ssize_t n = send(Fd, Buf, NBytes, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TliFail(TFLOW);
    if (errno == EINTR || !TliGone(errno) || errno == EBADF || errno == ENOTSOCK) return TliFail(TSYSERR);
    TliNoteDisc(Ep, errno, nullptr, 0);
    return TliFail(TLOOK);
}

int TcpRcv(tli_ep *Ep, int Fd, char *Buf, unsigned NBytes, int *Flags)
{
    ssize_t n = recv(Fd, Buf, NBytes, 0);
    if (n > 0) {
        *Flags = 0;
        return static_cast<int>(n);
    }
    if (n == 0) return TliFail(TLOOK);   // the peer's release
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TliFail(TNODATA);
    if (errno == EINTR || errno == EBADF || errno == ENOTSOCK || errno == EFAULT) return TliFail(TSYSERR);
    TliNoteDisc(Ep, errno, nullptr, 0);
    return TliFail(TLOOK);
}

// A reset, sent by unhooking the socket from its connection (it stays open
// and idle); where the kernel will not, this process's hold is dropped with
// a lingering close of zero.
int TcpSndDis(tli_ep *Ep, int Fd, const netbuf *)
{
    sockaddr un;
    memset(&un, 0, sizeof un);
    un.sa_family = AF_UNSPEC;
    if (connect(Fd, &un, sizeof un) == 0) return 0;
    linger lg = {1, 0};
    (void)setsockopt(Fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    int fresh = TcpSocket(nullptr, 0);
    if (fresh < 0) return TliFail(TSYSERR);
    return TliReplace(Ep, Fd, fresh);
}

int TcpRefuse(tli_ep *, tli_held *Held, const netbuf *)
{
    linger lg = {1, 0};
    (void)setsockopt(Held->Fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(Held->Fd);
    Held->Fd = -1;
    return 0;
}

int TcpSndRel(tli_ep *Ep, int Fd)
{
    if (shutdown(Fd, SHUT_WR) == 0) return 0;
    if (errno == ENOTCONN) {
        TliNoteDisc(Ep, ECONNRESET, nullptr, 0);
        return TliFail(TLOOK);
    }
    return TliFail(TSYSERR);
}

int TcpRcvRel(tli_ep *Ep, int Fd)
{
    ssize_t n = Peek(Fd);
    if (n == 0) return 0;
    if (n > 0 || !TliGone(errno)) return TliFail(TNOREL);
    TliNoteDisc(Ep, errno, nullptr, 0);
    return TliFail(TLOOK);
}

} // namespace

constinit const tli_kind TliTcpKind = {
    .Socket = TcpSocket,
    .Claims = TcpClaims,
    .Rebuild = TcpRebuild,
    .Bind = TcpBind,
    .Connect = TcpConnect,
    .RcvConnect = TcpRcvConnect,
    .Look = TcpLook,
    .Listen = TcpListen,
    .Accept = TcpAccept,
    .Snd = TcpSnd,
    .Rcv = TcpRcv,
    .SndDis = TcpSndDis,
    .Refuse = TcpRefuse,
    .SndRel = TcpSndRel,
    .RcvRel = TcpRcvRel,
    .Release = nullptr,
    .ConnectEvents = POLLOUT,
};
