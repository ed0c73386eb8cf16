// The framed kind of the TLI layer: a protocol of our own between processes
// of one host, over AF_UNIX sockets (its layout: vys_tframe.h).
//
// A listener is a datagram socket bound at a name made from its device and
// its binary address. A caller makes a pair of stream sockets and sends one
// end, with its whole connect request, in one datagram to that name; so a
// listener never sees half a request, and a caller that sends nothing never
// reaches it. The connection is the pair: t_accept answers with a confirm
// frame, and from then on both sides exchange frames.
#include "vys_tkind.h"
#include "vys_fdpass.h"
#include "vys_tframe.h"
#include "vys_wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

// ---- The codec --------------------------------------------------------------------

int TliFrameHeader(const unsigned char *Bytes, size_t Length, tli_frame *Out)
{
    if (Length < TLI_FRAME_HDR) return TLI_FRAME_SHORT;
    tli_frame f = {.Type = Bytes[0], .Flags = Bytes[1], .Length = GetN16(Bytes + 2)};
    bool ok = false;
    switch (f.Type) {
    case TLI_FRAME_CONFIRM: ok = f.Flags == 0 && f.Length <= TLI_CUD_ROOM; break;
    case TLI_FRAME_DATA: ok = (f.Flags & ~TLI_FRAME_MORE) == 0; break;
    case TLI_FRAME_EXPEDITED: ok = f.Flags == 0 && f.Length >= 1 && f.Length <= TLI_EXP_ROOM; break;
    case TLI_FRAME_DISCONNECT: ok = f.Flags == 0 && f.Length >= 4 && f.Length <= 4 + TLI_DISC_ROOM; break;
    default: break;
    }
    if (!ok) return TLI_FRAME_BAD;
    *Out = f;
    return TLI_FRAME_OK;
}

void TliFrameBuild(unsigned char *Out, int Type, int Flags, unsigned Length)
{
    Out[0] = static_cast<unsigned char>(Type);
    Out[1] = static_cast<unsigned char>(Flags);
    PutN16(Out + 2, static_cast<uint16_t>(Length));
}

int TliRequestParse(const unsigned char *Bytes, size_t Length, tli_request *Out)
{
    if (Length < 3 || Bytes[0] != TLI_REQUEST_VERSION) return TLI_FRAME_BAD;
    size_t a = Bytes[1];
    if (a > TLI_ADDR_ROOM || Length < 3 + a) return TLI_FRAME_BAD;
    size_t u = Bytes[2 + a];
    if (u > TLI_CUD_ROOM || Length != 3 + a + u) return TLI_FRAME_BAD;
    memset(Out, 0, sizeof *Out);
    Out->AddrLen = static_cast<int>(a);
    memcpy(Out->Addr, Bytes + 2, a);
    Out->CudLen = static_cast<int>(u);
    memcpy(Out->Cud, Bytes + 3 + a, u);
    return TLI_FRAME_OK;
}

size_t TliRequestBuild(const tli_request *Req, unsigned char *Out)
{
    size_t n = 0;
    Out[n++] = TLI_REQUEST_VERSION;
    Out[n++] = static_cast<unsigned char>(Req->AddrLen);
    memcpy(Out + n, Req->Addr, static_cast<size_t>(Req->AddrLen));
    n += static_cast<size_t>(Req->AddrLen);
    Out[n++] = static_cast<unsigned char>(Req->CudLen);
    memcpy(Out + n, Req->Cud, static_cast<size_t>(Req->CudLen));
    return n + static_cast<size_t>(Req->CudLen);
}

int TliListenerName(const char *Device, const unsigned char *Addr, int Length, char *Out, size_t Size)
{
    static const char hexd[] = "0123456789abcdef";
    char hex[2 * TLI_ADDR_ROOM + 1];
    if (Length < 0 || Length > TLI_ADDR_ROOM) return -1;
    for (int i = 0; i < Length; ++i) {
        hex[2 * i] = hexd[Addr[i] >> 4];
        hex[2 * i + 1] = hexd[Addr[i] & 15];
    }
    hex[2 * Length] = 0;
    int n = snprintf(Out, Size, "%s.%s", Device, hex);
    if (n > 0 && static_cast<size_t>(n) < Size) return 0;
    // Too long for a socket name: a digest of the address stands for it.
    unsigned long long h = 1469598103934665603ULL;
    for (int i = 0; i < Length; ++i) h = (h ^ Addr[i]) * 1099511628211ULL;
    n = snprintf(Out, Size, "%s.h%016llx", Device, h);
    return n > 0 && static_cast<size_t>(n) < Size ? 0 : -1;
}

namespace {

constexpr int REASON_USER = 128;   // a disconnect that a user of the layer asked for
constexpr unsigned DATA_PIECE = 65535;

// Writes all of Len bytes, waiting for room: 0, or -1 with errno (EPIPE: the peer has gone).
int WriteAll(int Fd, const unsigned char *Buf, size_t Len)
{
    size_t done = 0;
    while (done < Len) {
        ssize_t n = send(Fd, Buf + done, Len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (TliReady(Fd, POLLOUT, -1) < 0 && errno != EINTR) return -1;
        } else if (n < 0 && errno == EINTR) {
            continue;   // a frame begun is always finished
        } else {
            return -1;
        }
    }
    return 0;
}

// How a frame is sent.
enum send_mode {
    SEND_WAIT,    // waits for room as long as it takes
    SEND_TRY,     // nothing is written when there is no room now (-1, EAGAIN); a frame begun is finished
    SEND_NEVER,   // never waits: a frame that does not go whole now is given up (-1, EAGAIN)
};

// One whole frame, or none.
int SendFrame(int Fd, int Type, int Flags, const unsigned char *Payload, unsigned Len, send_mode Mode, int Reason = 0)
{
    unsigned char hdr[TLI_FRAME_HDR + 4];
    size_t h = TLI_FRAME_HDR;
    unsigned total = Len;
    if (Type == TLI_FRAME_DISCONNECT) {
        total += 4;
        PutN32(hdr + 4, static_cast<uint32_t>(Reason));
        h += 4;
    }
    TliFrameBuild(hdr, Type, Flags, total);
    iovec io[2] = {{hdr, h}, {const_cast<unsigned char *>(Payload), Len}};
    msghdr m{};
    m.msg_iov = io;
    m.msg_iovlen = Len > 0 ? 2 : 1;
    ssize_t n = sendmsg(Fd, &m, MSG_NOSIGNAL | (Mode == SEND_WAIT ? 0 : MSG_DONTWAIT));
    if (n < 0 && errno == EINTR) return -1;   // nothing written: the caller says so
    if (n < 0) {
        if (Mode == SEND_WAIT && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;
        else return -1;
    }
    size_t sent = static_cast<size_t>(n);
    if (sent == h + Len) return 0;
    if (Mode == SEND_NEVER) {
        errno = EAGAIN;   // the peer takes nothing: it is not waited for
        return -1;
    }
    // The rest of a frame begun goes.
    if (sent < h && WriteAll(Fd, hdr + sent, h - sent) != 0) return -1;
    size_t body = sent > h ? sent - h : 0;
    return body < Len ? WriteAll(Fd, Payload + body, Len - body) : 0;
}

// Reads exactly Len bytes that are known to be on their way.
int ReadExact(int Fd, unsigned char *Buf, size_t Len)
{
    size_t got = 0;
    while (got < Len) {
        ssize_t n = recv(Fd, Buf + got, Len - got, MSG_WAITALL);
        if (n > 0) got += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) TliReady(Fd, POLLIN, -1);
        else return -1;
    }
    return 0;
}

// Looks at the next frame's header without taking it: 1 with *F, 0 when
// no whole header is there yet, -1 at the end of the stream or on a
// frame that is not one of ours (*Reason says which).
int PeekFrame(int Fd, tli_frame *F, int *Reason)
{
    unsigned char h[TLI_FRAME_HDR];
    ssize_t n;
    while ((n = recv(Fd, h, sizeof h, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (n == 0) {
        *Reason = ECONNRESET;   // the peer went without a disconnect
        return -1;
    }
    if (n < 0) {
        if (!TliGone(errno)) return 0;
        *Reason = errno;
        return -1;
    }
    int rc = TliFrameHeader(h, static_cast<size_t>(n), F);
    size_t whole = TLI_FRAME_HDR;
    if (rc == TLI_FRAME_OK && (F->Type == TLI_FRAME_CONFIRM || F->Type == TLI_FRAME_DISCONNECT)) {
        // These are taken whole: they are only there once all of them is.
        unsigned char b[TLI_FRAME_HDR + 4 + TLI_DISC_ROOM + TLI_CUD_ROOM];
        whole += F->Length;
        while ((n = recv(Fd, b, whole, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
        }
        if (n < 0) n = 0;
    }
    if (rc == TLI_FRAME_SHORT || (rc == TLI_FRAME_OK && static_cast<size_t>(n) < whole)) {
        // Part of a frame: more is to come, unless the peer has ended.
        if (TliReady(Fd, POLLRDHUP, 0) > 0) {
            *Reason = ECONNRESET;
            return -1;
        }
        return 0;
    }
    if (rc != TLI_FRAME_OK) {
        *Reason = EPROTO;
        return -1;
    }
    return 1;
}

// Takes a disconnect frame that is there whole.
void TakeDisconnect(tli_ep *Ep, int Fd, const tli_frame &F)
{
    unsigned char buf[TLI_FRAME_HDR + 4 + TLI_DISC_ROOM];
    if (ReadExact(Fd, buf, TLI_FRAME_HDR + F.Length) != 0) {
        TliNoteDisc(Ep, ECONNRESET, nullptr, 0);
        return;
    }
    const unsigned char *r = buf + TLI_FRAME_HDR;
    int reason = static_cast<int>(GetN32(r));
    TliNoteDisc(Ep, reason, r + 4, static_cast<int>(F.Length) - 4);
}

// What waits on a connection; a disconnect, the end of the stream or a
// frame out of place is recorded.
int Next(tli_ep *Ep, int Fd)
{
    if (Ep->UnitLeft > 0) return Ep->UnitType == TLI_FRAME_EXPEDITED ? T_EXDATA : T_DATA;
    tli_frame f;
    int reason = 0;
    int r = PeekFrame(Fd, &f, &reason);
    if (r == 0) return 0;
    if (r < 0) {
        TliNoteDisc(Ep, reason, nullptr, 0);
        return T_DISCONNECT;
    }
    if (f.Type == TLI_FRAME_DISCONNECT) {
        TakeDisconnect(Ep, Fd, f);
        return T_DISCONNECT;
    }
    bool connecting = Ep->State == T_OUTCON;
    if (connecting != (f.Type == TLI_FRAME_CONFIRM)) {
        TliNoteDisc(Ep, EPROTO, nullptr, 0);
        return T_DISCONNECT;
    }
    if (connecting) return T_CONNECT;
    return f.Type == TLI_FRAME_EXPEDITED ? T_EXDATA : T_DATA;
}

sockaddr_un Name(const char *Path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", Path);
    return a;
}

// A name left behind by a listener that is gone: nothing answers at it.
bool Stale(const char *Path)
{
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un a = Name(Path);
    bool stale = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(s);
    return stale;
}

int FramedSocket(const tli_device *, int Flags) { return TliStreamSocket(AF_UNIX, Flags); }

bool FramedClaims(int Domain, int Type) { return Domain == AF_UNIX && (Type == SOCK_STREAM || Type == SOCK_DGRAM); }

void FramedRebuild(tli_ep *Ep, int Fd, int, int Type)
{
    sockaddr_un a{};
    socklen_t l = sizeof a;
    bool named = getsockname(Fd, reinterpret_cast<sockaddr *>(&a), &l) == 0 && l > sizeof(sa_family_t) &&
                 a.sun_path[0] != 0;
    if (Type == SOCK_DGRAM) {
        // A listener: its device is the one its name begins with.
        Ep->Dev = named ? TliDeviceOfKind(TLI_KIND_FRAMED, a.sun_path) : nullptr;
        if (Ep->Dev == nullptr || strncmp(a.sun_path, Ep->Dev->Name, strlen(Ep->Dev->Name)) != 0) {
            Ep->Dev = nullptr;
            return;
        }
        Ep->State = T_IDLE;
        Ep->Qlen = 1;
        snprintf(Ep->Path, sizeof Ep->Path, "%s", a.sun_path);
        return;
    }
    Ep->Dev = TliDeviceOfKind(TLI_KIND_FRAMED, nullptr);
    sockaddr_un p{};
    socklen_t pl = sizeof p;
    Ep->State = getpeername(Fd, reinterpret_cast<sockaddr *>(&p), &pl) == 0 ? T_DATAXFER : T_UNBND;
}

int FramedBind(tli_ep *Ep, int Fd, const netbuf *Addr, unsigned Qlen, unsigned *Granted, netbuf *Ret)
{
    const unsigned char *addr = Addr != nullptr ? reinterpret_cast<const unsigned char *>(Addr->buf) : nullptr;
    int len = Addr != nullptr ? static_cast<int>(Addr->len) : 0;
    if (Qlen == 0) {
        // The calling address of a connect to come; no name is taken.
        if (len > 0) memcpy(Ep->Addr, addr, static_cast<size_t>(len));
        Ep->AddrLen = len;
    } else {
        if (len == 0) return TliFail(TNOADDR);
        char path[sizeof Ep->Path];
        if (TliListenerName(Ep->Dev->Name, addr, len, path, sizeof path) != 0) return TliFail(TBADADDR);
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return TliFail(TSYSERR);
        sockaddr_un a = Name(path);
        int rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (rc != 0 && errno == EADDRINUSE && Stale(path) && unlink(path) == 0)
            rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (rc != 0) {
            int e = errno;
            close(s);
            errno = e;
            return TliFail(e == EADDRINUSE ? TADDRBUSY : e == EACCES ? TACCES : TSYSERR);
        }
        // Any local caller may call, as over the network.
        (void)chmod(path, 0666);
        if (TliReplace(Ep, Fd, s) != 0) {
            unlink(path);
            return -1;
        }
        snprintf(Ep->Path, sizeof Ep->Path, "%s", path);
        memcpy(Ep->Addr, addr, static_cast<size_t>(len));
        Ep->AddrLen = len;
    }
    *Granted = Qlen;
    if (Ret != nullptr && Ret->maxlen > 0) {
        if (Ret->maxlen < static_cast<unsigned>(len) || Ret->buf == nullptr) return TliFail(TBUFOVFLW);
        if (len > 0) memcpy(Ret->buf, addr, static_cast<size_t>(len));
        Ret->len = static_cast<unsigned>(len);
    }
    return 0;
}

int FramedConnect(tli_ep *Ep, int Fd, const t_call *Snd, bool Blocking)
{
    char path[sizeof Ep->Path];
    if (TliListenerName(Ep->Dev->Name, reinterpret_cast<const unsigned char *>(Snd->addr.buf),
                        static_cast<int>(Snd->addr.len), path, sizeof path) != 0)
        return TliFail(TBADADDR);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return TliFail(TSYSERR);
    tli_request req{};
    req.AddrLen = Ep->AddrLen;
    memcpy(req.Addr, Ep->Addr, static_cast<size_t>(Ep->AddrLen));
    req.CudLen = static_cast<int>(Snd->udata.len);
    if (req.CudLen > 0) memcpy(req.Cud, Snd->udata.buf, static_cast<size_t>(req.CudLen));
    unsigned char bytes[TLI_REQUEST_MAX];
    size_t n = TliRequestBuild(&req, bytes);

    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int err = 0;
    if (s < 0) {
        err = errno;
    } else {
        ssize_t r;
        while ((r = VysSendWithFd(s, path, bytes, n, pair[1], MSG_DONTWAIT)) < 0 && errno == EINTR) {
        }
        if (r < 0) err = errno;
        close(s);
    }
    close(pair[1]);   // in flight, or refused: its end of the stream tells
    if (TliReplace(Ep, Fd, pair[0]) != 0) return -1;
    Ep->State = T_OUTCON;
    Ep->UnitLeft = 0;
    Ep->UnitType = 0;
    if (err != 0) {
        // Nobody listens there (or takes no more): a refusal of the network's.
        TliNoteDisc(Ep, err, nullptr, 0);
        return TliFail(Blocking ? TLOOK : TNODATA);
    }
    if (!Blocking) return TliFail(TNODATA);
    if (TliReady(Fd, POLLIN, -1) < 0) return TliFail(TSYSERR);
    return 0;
}

int FramedRcvConnect(tli_ep *Ep, int Fd, t_call *Call, bool Blocking)
{
    if (Blocking && TliReady(Fd, POLLIN, -1) < 0) return TliFail(TSYSERR);
    int ev = Next(Ep, Fd);
    if (ev == 0) return TliFail(TNODATA);
    if (ev != T_CONNECT) return TliFail(TLOOK);
    tli_frame f;
    int reason = 0;
    (void)PeekFrame(Fd, &f, &reason);
    unsigned char buf[TLI_FRAME_HDR + TLI_CUD_ROOM];
    if (ReadExact(Fd, buf, TLI_FRAME_HDR + f.Length) != 0) {
        TliNoteDisc(Ep, ECONNRESET, nullptr, 0);
        return TliFail(TLOOK);
    }
    Ep->State = T_DATAXFER;
    if (Call != nullptr) {
        Call->opt.len = 0;
        Call->addr.len = 0;
        unsigned u = f.Length <= Call->udata.maxlen ? f.Length : Call->udata.maxlen;
        if (u > 0) memcpy(Call->udata.buf, buf + TLI_FRAME_HDR, u);
        Call->udata.len = u;
    }
    return 0;
}

// A held caller that has gone: its stream ended, or it sent its disconnect.
bool Withdrawn(tli_held *H)
{
    if (H->Gone) return true;
    tli_frame f;
    int reason = 0;
    int r = PeekFrame(H->Fd, &f, &reason);
    if (r < 0) {
        H->Gone = true;
        H->Reason = reason;
    } else if (r > 0 && f.Type == TLI_FRAME_DISCONNECT) {
        tli_ep scratch;
        TakeDisconnect(&scratch, H->Fd, f);
        H->Gone = true;
        H->Reason = scratch.DiscReason;
    }
    return H->Gone;
}

int FramedLook(tli_ep *Ep, int Fd)
{
    if (Ep->Qlen > 0) {
        bool any = false;
        for (tli_held &h : Ep->Held) any = Withdrawn(&h) || any;
        if (any) return T_DISCONNECT;
        int r = TliReady(Fd, POLLIN, 0);
        return r > 0 && (r & POLLIN) ? T_LISTEN : 0;
    }
    return Next(Ep, Fd);
}

// A stream end passed to us: ours to keep only when it is one.
bool StreamEnd(int Fd)
{
    struct stat st;
    int domain = 0, type = 0;
    socklen_t l1 = sizeof domain, l2 = sizeof type;
    return fstat(Fd, &st) == 0 && S_ISSOCK(st.st_mode) && getsockopt(Fd, SOL_SOCKET, SO_DOMAIN, &domain, &l1) == 0 &&
           getsockopt(Fd, SOL_SOCKET, SO_TYPE, &type, &l2) == 0 && domain == AF_UNIX && type == SOCK_STREAM;
}

int FramedListen(tli_ep *, int Fd, bool Blocking, tli_held *Held)
{
    if (Blocking && TliReady(Fd, POLLIN, -1) < 0) return TliFail(TSYSERR);
    // Each datagram is a whole request or nothing to us; what is not one is dropped.
    for (;;) {
        unsigned char bytes[TLI_REQUEST_MAX + 1];
        char ctl[CMSG_SPACE(4 * sizeof(int))];
        iovec io = {bytes, sizeof bytes};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        ssize_t n;
        while ((n = recvmsg(Fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
        }
        if (n < 0) return TliFail(errno == EAGAIN || errno == EWOULDBLOCK ? TNODATA : TSYSERR);
        int end = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (end < 0) end = fd;
                else close(fd);
            }
        }
        tli_request req;
        bool whole = (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                     TliRequestParse(bytes, static_cast<size_t>(n), &req) == TLI_FRAME_OK;
        if (end < 0 || !whole || !StreamEnd(end)) {
            if (end >= 0) close(end);
            continue;
        }
        Held->Fd = end;
        Held->AddrLen = req.AddrLen;
        memcpy(Held->Addr, req.Addr, static_cast<size_t>(req.AddrLen));
        Held->CudLen = req.CudLen;
        memcpy(Held->Cud, req.Cud, static_cast<size_t>(req.CudLen));
        return 0;
    }
}

int FramedAccept(tli_ep *, tli_held *Held, int ResFd, tli_ep *Res, const netbuf *Udata)
{
    if (SendFrame(Held->Fd, TLI_FRAME_CONFIRM, 0, reinterpret_cast<const unsigned char *>(Udata->buf), Udata->len,
                  SEND_NEVER) != 0) {
        // The caller went meanwhile.
        Held->Gone = true;
        Held->Reason = ECONNRESET;
        return TliFail(TLOOK);
    }
    if (TliReplace(Res, ResFd, Held->Fd) != 0) return -1;
    Res->UnitLeft = 0;
    Res->UnitType = 0;
    return 0;
}

int FramedSnd(tli_ep *Ep, int Fd, const char *Buf, unsigned NBytes, int Flags)
{
    const auto *p = reinterpret_cast<const unsigned char *>(Buf);
    bool wait = !TliNonBlocking(Fd);
    if (Flags & T_EXPEDITED) {
        if (NBytes == 0) return 0;
        if (SendFrame(Fd, TLI_FRAME_EXPEDITED, 0, p, NBytes, wait ? SEND_WAIT : SEND_TRY) == 0)
            return static_cast<int>(NBytes);
    } else {
        unsigned done = 0;
        while (done < NBytes) {
            unsigned n = NBytes - done > DATA_PIECE ? DATA_PIECE : NBytes - done;
            bool more = done + n < NBytes || (Flags & T_MORE);
            send_mode mode = wait || done > 0 ? SEND_WAIT : SEND_TRY;
            if (SendFrame(Fd, TLI_FRAME_DATA, more ? TLI_FRAME_MORE : 0, p + done, n, mode) != 0) {
                if (done > 0) return static_cast<int>(done);
                break;
            }
            done += n;
        }
        if (done == NBytes) return static_cast<int>(NBytes);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TliFail(TFLOW);
    if (errno == EINTR) return TliFail(TSYSERR);
    TliNoteDisc(Ep, ECONNRESET, nullptr, 0);
    return TliFail(TLOOK);
}

int FramedRcv(tli_ep *Ep, int Fd, char *Buf, unsigned NBytes, int *Flags)
{
    const bool blocking = !TliNonBlocking(Fd);
    while (Ep->UnitLeft == 0) {
        int ev = Next(Ep, Fd);
        if (ev == T_DISCONNECT) return TliFail(TLOOK);
        if (ev == 0) {
            if (!blocking) return TliFail(TNODATA);
            int r = TliReady(Fd, POLLIN, -1);
            if (r < 0) return TliFail(TSYSERR);
            continue;
        }
        tli_frame f;
        int reason = 0;
        (void)PeekFrame(Fd, &f, &reason);
        unsigned char h[TLI_FRAME_HDR];
        if (ReadExact(Fd, h, sizeof h) != 0) {
            TliNoteDisc(Ep, ECONNRESET, nullptr, 0);
            return TliFail(TLOOK);
        }
        Ep->UnitType = f.Type;
        Ep->UnitLeft = f.Length;
        Ep->UnitMore = (f.Flags & TLI_FRAME_MORE) != 0;
        // An empty piece carries nothing to give: the next one is read.
    }
    unsigned want = Ep->UnitLeft < static_cast<long>(NBytes) ? static_cast<unsigned>(Ep->UnitLeft) : NBytes;
    ssize_t n = recv(Fd, Buf, want, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TliFail(TNODATA);
        if (n < 0 && errno == EINTR) return TliFail(TSYSERR);
        TliNoteDisc(Ep, n == 0 ? ECONNRESET : errno, nullptr, 0);
        return TliFail(TLOOK);
    }
    Ep->UnitLeft -= n;
    int flags = Ep->UnitType == TLI_FRAME_EXPEDITED ? T_EXPEDITED : 0;
    if (Ep->UnitLeft > 0 || (Ep->UnitType == TLI_FRAME_DATA && Ep->UnitMore)) flags |= T_MORE;
    if (Ep->UnitLeft == 0) Ep->UnitType = 0;
    *Flags = flags;
    return static_cast<int>(n);
}

// Sends the disconnect and ends the connection for every holder; the
// descriptor stays, unconnected.
int FramedSndDis(tli_ep *Ep, int Fd, const netbuf *Udata)
{
    (void)SendFrame(Fd, TLI_FRAME_DISCONNECT, 0, reinterpret_cast<const unsigned char *>(Udata->buf), Udata->len,
                    SEND_NEVER, REASON_USER);
    (void)shutdown(Fd, SHUT_RDWR);
    int fresh = FramedSocket(nullptr, 0);
    if (fresh < 0) return TliFail(TSYSERR);
    Ep->UnitLeft = 0;
    Ep->UnitType = 0;
    return TliReplace(Ep, Fd, fresh);
}

int FramedRefuse(tli_ep *, tli_held *Held, const netbuf *Udata)
{
    (void)SendFrame(Held->Fd, TLI_FRAME_DISCONNECT, 0, reinterpret_cast<const unsigned char *>(Udata->buf), Udata->len,
                    SEND_NEVER, REASON_USER);
    close(Held->Fd);
    Held->Fd = -1;
    return 0;
}

int FramedNoRelease(tli_ep *, int) { return TliFail(TNOTSUPPORT); }

void FramedRelease(tli_ep *Ep)
{
    if (Ep->Qlen > 0 && Ep->Path[0] != 0) unlink(Ep->Path);
}

} // namespace

constinit const tli_kind TliFramedKind = {
    .Socket = FramedSocket,
    .Claims = FramedClaims,
    .Rebuild = FramedRebuild,
    .Bind = FramedBind,
    .Connect = FramedConnect,
    .RcvConnect = FramedRcvConnect,
    .Look = FramedLook,
    .Listen = FramedListen,
    .Accept = FramedAccept,
    .Snd = FramedSnd,
    .Rcv = FramedRcv,
    .SndDis = FramedSndDis,
    .Refuse = FramedRefuse,
    .SndRel = FramedNoRelease,
    .RcvRel = FramedNoRelease,
    .Release = FramedRelease,
    .ConnectEvents = 0,
};
