// The TLI layer's calls: the device table, the per-endpoint state and the
// checks every device shares; the kinds do the transport's own work.
#include "vys_tkind.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Implements the TLI calls on top of ordinary sockets. A call first turns its descriptor into
// endpoint state through Ep, which finds the process's own record or rebuilds one from the socket,
// then checks state, flags and sizes against the device's limits, and hands the transport work to
// the device's operation table. The state lives in one process-wide table indexed by descriptor
// number, and an entry counts only while the same socket is still behind that number. Failures set
// t_errno and, with TSYSERR, leave the detail in errno. Pointers into the table, and into a
// listener's held callers, stay good only until those vectors change.
int t_errno;
int (*TliAcceptLookHook)(int ListenFd);

namespace {

// ---- Devices --------------------------------------------------------------------

// Plain TCP: a stream without unit boundaries, orderly release, no user data
// and no expedited data; the TCP address module's form.
constexpr t_info TcpInfo = {.addr = 16, .options = 64, .tsdu = 0, .etsdu = T_INVALID, .connect = T_INVALID,
                            .discon = T_INVALID, .servtype = T_COTS_ORD};

// The framed devices: units with an end mark and no size limit, expedited
// units, user data with a connect, its confirm and a disconnect; the OSI
// address forms; local to the host.
constexpr t_info FramedInfo = {.addr = TLI_ADDR_ROOM, .options = 64, .tsdu = T_INFINITE, .etsdu = 16,
                               .connect = TLI_CUD_ROOM, .discon = TLI_DISC_ROOM, .servtype = T_COTS};

// The four built-in devices leave 12 places for TliAddDevice. A requested queue length above
// MAX_QLEN is cut down by t_bind, not refused.
enum { MAX_DEVICES = 16, MAX_QLEN = 4096 };

// Order matters: TliDeviceOfKind falls back to the first entry of a kind, so tp4-lb0 stands for a
// framed socket whose path names no device. The three framed entries differ only in their names.
const tli_device BuiltIn[] = {
    {.Name = "/dev/vys/tcp0", .KindId = TLI_KIND_TCP, .Kind = &TliTcpKind, .Info = TcpInfo, .MaxQlen = MAX_QLEN},
    // The OSI loopback, null and full networks.
    {.Name = "/dev/vys/tp4-lb0", .KindId = TLI_KIND_FRAMED, .Kind = &TliFramedKind, .Info = FramedInfo,
     .MaxQlen = MAX_QLEN},
    {.Name = "/dev/vys/tp4-nnw0", .KindId = TLI_KIND_FRAMED, .Kind = &TliFramedKind, .Info = FramedInfo,
     .MaxQlen = MAX_QLEN},
    {.Name = "/dev/vys/tp4-fnw0", .KindId = TLI_KIND_FRAMED, .Kind = &TliFramedKind, .Info = FramedInfo,
     .MaxQlen = MAX_QLEN},
};

const tli_device *Devices[MAX_DEVICES];
// -1 means the table has not been filled yet, which keeps it distinct from an empty table.
int DeviceCount = -1;

void InitDevices()
{
    // Runs its body once. The lookups and TliAddDevice call it first, so whichever of them comes
    // first finds the built-in devices in place.
    if (DeviceCount >= 0) return;
    DeviceCount = 0;
    for (const tli_device &d : BuiltIn) Devices[DeviceCount++] = &d;
}

// ---- Endpoint state -----------------------------------------------------------

std::vector<tli_ep> Eps;

// The state of Fd when it is this process's endpoint of the socket now behind it.
tli_ep *Known(int Fd, const struct stat &St)
{
    if (Fd < 0 || static_cast<size_t>(Fd) >= Eps.size()) return nullptr;
    tli_ep &e = Eps[static_cast<size_t>(Fd)];
    // The number alone proves nothing: if Fd was closed and reused for another socket, device and
    // inode differ, the old entry is passed over and Ep rebuilds it.
    return e.Used && e.SockDev == St.st_dev && e.SockIno == St.st_ino ? &e : nullptr;
}

// Closes what the layer holds for an endpoint and forgets it.
void Forget(tli_ep *Ep)
{
    // Held connections belong to the layer and no caller knows their descriptors, so they must be
    // closed here, before the reset loses them.
    for (tli_held &h : Ep->Held)
        if (h.Fd >= 0) close(h.Fd);
    *Ep = tli_ep{};
}

// This process lets go of its endpoint (t_unbind, t_close).
void Release(tli_ep *Ep)
{
    // The kind goes first because Forget clears Dev, and with it the way to the kind's operations.
    if (Ep->Used && Ep->Dev != nullptr && Ep->Dev->Kind->Release != nullptr) Ep->Dev->Kind->Release(Ep);
    Forget(Ep);
}

// The table entry for Fd, which must not be negative. Growing the table may move it, so a tli_ep
// pointer taken earlier must be fetched again afterwards.
tli_ep *Slot(int Fd)
{
    if (static_cast<size_t>(Fd) >= Eps.size()) Eps.resize(static_cast<size_t>(Fd) + 1);
    return &Eps[static_cast<size_t>(Fd)];
}

// Ties the entry to the socket now behind Fd, which is what Known compares later. On failure errno
// is fstat's and the entry is unchanged.
bool Follow(tli_ep *Ep, int Fd)
{
    struct stat st;
    if (fstat(Fd, &st) != 0) return false;
    Ep->SockDev = st.st_dev;
    Ep->SockIno = st.st_ino;
    return true;
}

// A new state for a socket this process did not open: from the descriptor.
tli_ep *Rebuild(int Fd, const struct stat &St)
{
    int domain = 0, type = 0;
    socklen_t l1 = sizeof domain, l2 = sizeof type;
    // Domain and type are all that is asked of the socket here; they pick the kind, and the kind
    // works out device and state itself.
    if (getsockopt(Fd, SOL_SOCKET, SO_DOMAIN, &domain, &l1) != 0 ||
        getsockopt(Fd, SOL_SOCKET, SO_TYPE, &type, &l2) != 0) {
        t_errno = TBADF;
        return nullptr;
    }
    InitDevices();
    const tli_kind *kind = nullptr;
    // Devices of one kind share its Claims, so the search only has to settle the kind and stops at
    // the first one that answers yes.
    for (int i = 0; i < DeviceCount && kind == nullptr; ++i)
        if (Devices[i]->Kind->Claims(domain, type)) kind = Devices[i]->Kind;
    if (kind == nullptr) {
        t_errno = TBADF;
        return nullptr;
    }
    tli_ep *ep = Slot(Fd);
    // The slot may still describe an earlier socket of the same number; its held callers are
    // closed before the entry is used again.
    Forget(ep);
    ep->Used = true;
    ep->SockDev = St.st_dev;
    ep->SockIno = St.st_ino;
    kind->Rebuild(ep, Fd, domain, type);
    // A kind that leaves Dev null could not make an endpoint of the socket. The entry is wiped, so
    // Known cannot return one without a device.
    if (ep->Dev == nullptr) {
        *ep = tli_ep{};
        t_errno = TBADF;
        return nullptr;
    }
    return ep;
}

// The endpoint behind Fd, or null with TBADF.
tli_ep *Ep(int Fd)
{
    struct stat st;
    // Descriptors that are not sockets are turned away here, so the rest of the layer can rely on
    // socket calls applying to Fd.
    if (Fd < 0 || fstat(Fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        t_errno = TBADF;
        return nullptr;
    }
    if (tli_ep *e = Known(Fd, st)) return e;
    return Rebuild(Fd, st);
}

// Needs a non-null Dev, which holds for an endpoint returned by Ep.
const tli_kind *KindOf(const tli_ep *Ep) { return Ep->Dev->Kind; }

// A listener stays in T_IDLE even while callers are held; only Qlen tells it from an endpoint
// bound for connecting.
bool Listening(const tli_ep *Ep) { return Ep->State == T_IDLE && Ep->Qlen > 0; }

// The states in which a connection exists, including those where one side has already released its
// direction.
bool Connected(int State) { return State == T_DATAXFER || State == T_OUTREL || State == T_INREL; }

// Whether Len bytes of user data fit a device limit.
bool Fits(long Limit, unsigned Len) { return Len == 0 || Limit == T_INFINITE || (Limit > 0 && Len <= Limit); }

// Finds a caller by the sequence number t_listen gave out. The pointer is good until Held next
// grows or shrinks.
tli_held *HeldOf(tli_ep *Ep, int Sequence)
{
    for (tli_held &h : Ep->Held)
        if (h.Sequence == Sequence) return &h;
    return nullptr;
}

// Matches by address, so Held must point into the list; any other pointer changes nothing. A
// descriptor of -1 is not closed, which t_accept uses to keep a connection it has handed over.
void DropHeld(tli_ep *Ep, const tli_held *Held)
{
    for (size_t i = 0; i < Ep->Held.size(); ++i) {
        if (&Ep->Held[i] != Held) continue;
        if (Ep->Held[i].Fd >= 0) close(Ep->Held[i].Fd);
        Ep->Held.erase(Ep->Held.begin() + static_cast<long>(i));
        return;
    }
}

// Copies Len bytes into a caller's buffer: false when it is too small.
bool Put(netbuf *Nb, const void *Data, int Len)
{
    // Empty data succeeds even with a null buffer and sets len to 0, so a caller uninterested in
    // an empty field need not supply room for it.
    if (Len > 0 && (Nb->buf == nullptr || Nb->maxlen < static_cast<unsigned>(Len))) return false;
    if (Len > 0) memcpy(Nb->buf, Data, static_cast<size_t>(Len));
    Nb->len = static_cast<unsigned>(Len > 0 ? Len : 0);
    return true;
}

// Buffer size of a t_alloc field for a device limit.
unsigned Room(long Limit)
{
    // Without a limit there is no natural size, so 1024 bytes are given. A limit that is neither
    // infinite nor positive gives 0, and Alloc then leaves the buffer null.
    if (Limit == T_INFINITE) return 1024;
    return Limit > 0 ? static_cast<unsigned>(Limit) : 0;
}

// A size of 0 counts as success with a null buffer; false means that memory ran out.
bool Alloc(netbuf *Nb, unsigned Size)
{
    Nb->maxlen = Size;
    Nb->len = 0;
    Nb->buf = nullptr;
    if (Size == 0) return true;
    Nb->buf = static_cast<char *>(calloc(1, Size));
    return Nb->buf != nullptr;
}

} // namespace

// ---- Helpers for the kinds ------------------------------------------------------

int TliFail(int Err)
{
    // Returns -1 so that a call can fail in one statement. With TSYSERR, errno must already hold
    // the cause.
    t_errno = Err;
    return -1;
}

// New is used up whatever the outcome, so callers must not close it. Ep may be null when there is
// no state to keep in step.
int TliReplace(tli_ep *Ep, int Fd, int New)
{
    int fdflags = fcntl(Fd, F_GETFD);
    int fl = fcntl(Fd, F_GETFL);
    int nfl = fcntl(New, F_GETFL);
    if (fdflags == -1 || fl == -1 || nfl == -1 ||
        fcntl(New, F_SETFL, (nfl & ~O_NONBLOCK) | (fl & O_NONBLOCK)) == -1 ||
        dup3(New, Fd, (fdflags & FD_CLOEXEC) ? O_CLOEXEC : 0) == -1) {
        // close may change errno, so the first failure is kept for the TSYSERR report.
        int e = errno;
        close(New);
        errno = e;
        return TliFail(TSYSERR);
    }
    close(New);
    // The inode is new, and without this step Known would no longer match and the next call would
    // rebuild the state from the socket.
    if (Ep != nullptr && !Follow(Ep, Fd)) return TliFail(TSYSERR);
    return 0;
}

void TliNoteDisc(tli_ep *Ep, int Reason, const unsigned char *Data, int Length)
{
    Ep->DiscPending = true;
    Ep->DiscReason = Reason;
    // The length is clamped to the DiscData array before the copy: a negative one becomes 0, a
    // longer one is cut. Data may be null when the length is not positive.
    Ep->DiscLen = Length < 0 ? 0 : Length > TLI_DISC_ROOM ? TLI_DISC_ROOM : Length;
    if (Ep->DiscLen > 0) memcpy(Ep->DiscData, Data, static_cast<size_t>(Ep->DiscLen));
}

bool TliNonBlocking(int Fd)
{
    int fl = fcntl(Fd, F_GETFL);
    // If the flags cannot be read, the descriptor is taken as blocking.
    return fl != -1 && (fl & O_NONBLOCK) != 0;
}

int TliStreamSocket(int Domain, int Flags)
{
    int type = SOCK_STREAM;
    if (Flags & O_CLOEXEC) type |= SOCK_CLOEXEC;
    if (Flags & O_NONBLOCK) type |= SOCK_NONBLOCK;
    return socket(Domain, type, 0);
}

bool TliGone(int Err) { return Err != EAGAIN && Err != EWOULDBLOCK && Err != EINTR; }

int TliReady(int Fd, short Events, int Ms)
{
    pollfd p = {Fd, Events, 0};
    int n = poll(&p, 1, Ms);
    if (n < 0) return -1;
    // The result can include POLLERR, POLLHUP or POLLNVAL although they were not in Events, since
    // poll reports these unasked. An interrupted wait returns -1 with EINTR.
    return n > 0 ? p.revents : 0;
}

const tli_device *TliDeviceOfKind(tli_kind_id Kind, const char *Path)
{
    InitDevices();
    const tli_device *first = nullptr;
    for (int i = 0; i < DeviceCount; ++i) {
        const tli_device *d = Devices[i];
        if (d->KindId != Kind) continue;
        if (first == nullptr) first = d;
        size_t n = strlen(d->Name);
        // The dot must follow the whole name: "/dev/vys/tp4-lb0.7" belongs to tp4-lb0, while
        // "/dev/vys/tp4-lb01.7" does not match it.
        if (Path != nullptr && strncmp(Path, d->Name, n) == 0 && Path[n] == '.') return d;
    }
    return first;
}

const tli_device *TliFindDevice(const char *Name)
{
    InitDevices();
    if (Name == nullptr) return nullptr;
    for (int i = 0; i < DeviceCount; ++i)
        if (strcmp(Devices[i]->Name, Name) == 0) return Devices[i];
    return nullptr;
}

// Stores the pointer, not a copy, so Device must outlive the table's use. Fails on a null device
// or kind, a full table or a name already present.
int TliAddDevice(const tli_device *Device)
{
    InitDevices();
    if (Device == nullptr || Device->Kind == nullptr || DeviceCount >= MAX_DEVICES ||
        TliFindDevice(Device->Name) != nullptr)
        return -1;
    Devices[DeviceCount++] = Device;
    return 0;
}

// ---- Calls ------------------------------------------------------------------------

int t_open(const char *Path, int Flags, t_info *Info)
{
    const tli_device *dev = TliFindDevice(Path);
    if (dev == nullptr) {
        errno = ENOENT;
        return TliFail(TSYSERR);
    }
    // An endpoint both sends and receives, so any access mode but O_RDWR is refused.
    if ((Flags & O_ACCMODE) != O_RDWR) {
        errno = EINVAL;
        return TliFail(TSYSERR);
    }
    int fd = dev->Kind->Socket(dev, Flags & (O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) return TliFail(TSYSERR);
    // The number may be one that was closed without t_close, so leftovers in its slot are cleared
    // before the new endpoint is written.
    tli_ep *ep = Slot(fd);
    Forget(ep);
    ep->Used = true;
    ep->Dev = dev;
    ep->State = T_UNBND;
    if (!Follow(ep, fd)) {
        int e = errno;
        *ep = tli_ep{};
        close(fd);
        errno = e;
        return TliFail(TSYSERR);
    }
    if (Info != nullptr) *Info = dev->Info;
    return fd;
}

int t_close(int Fd)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    // State and held callers go before the descriptor does, and stay gone even if close then
    // fails.
    Release(ep);
    if (close(Fd) != 0) return TliFail(TSYSERR);
    return 0;
}

int t_unbind(int Fd)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (ep->State == T_UNBND) return TliFail(TOUTSTATE);
    // A fresh socket in its place: this process lets go of the old one,
    // whose connection lives on wherever else it is held.
    int fresh = KindOf(ep)->Socket(ep->Dev, 0);
    // The new socket is made before anything is given up, so a failure here leaves the endpoint as
    // it was. Its flags are 0 because TliReplace carries over those of Fd.
    if (fresh < 0) return TliFail(TSYSERR);
    // Release resets the whole entry, so the device is saved and written back after it.
    const tli_device *dev = ep->Dev;
    Release(ep);
    ep->Used = true;
    ep->Dev = dev;
    ep->State = T_UNBND;
    if (TliReplace(ep, Fd, fresh) != 0) {
        *ep = tli_ep{};
        return -1;
    }
    return 0;
}

int t_getinfo(int Fd, t_info *Info)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (Info != nullptr) *Info = ep->Dev->Info;
    return 0;
}

int t_getstate(int Fd)
{
    tli_ep *ep = Ep(Fd);
    return ep == nullptr ? -1 : ep->State;
}

// Ep does the work: for a socket this process did not open, it builds the state from the
// descriptor, and the result is the state found.
int t_sync(int Fd)
{
    tli_ep *ep = Ep(Fd);
    return ep == nullptr ? -1 : ep->State;
}

int t_look(int Fd)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    // A recorded disconnect is reported until t_rcvdis takes it, without asking the kind again.
    if (ep->DiscPending && !Listening(ep)) return T_DISCONNECT;
    if (ep->State == T_UNBND || (ep->State == T_IDLE && ep->Qlen == 0)) return 0;
    return KindOf(ep)->Look(ep, Fd);
}

int t_bind(int Fd, struct t_bind *Req, struct t_bind *Ret)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (ep->State != T_UNBND) return TliFail(TOUTSTATE);
    // A missing request or an empty address both become null, which asks the kind for any address.
    const netbuf *addr = Req != nullptr && Req->addr.len > 0 ? &Req->addr : nullptr;
    if (addr != nullptr && (addr->buf == nullptr || addr->len > Room(ep->Dev->Info.addr))) return TliFail(TBADADDR);
    unsigned qlen = Req != nullptr ? Req->qlen : 0;
    // A request for 5000 goes on as 4096 on the built-in devices; Ret tells the caller what the
    // kind granted.
    if (qlen > ep->Dev->MaxQlen) qlen = ep->Dev->MaxQlen;
    unsigned granted = 0;
    if (KindOf(ep)->Bind(ep, Fd, addr, qlen, &granted, Ret != nullptr ? &Ret->addr : nullptr) != 0) return -1;
    // State changes only once the kind has bound, so after a failed bind the endpoint is still
    // T_UNBND and can be bound again.
    ep->State = T_IDLE;
    ep->Qlen = granted;
    if (Ret != nullptr) Ret->qlen = granted;
    return 0;
}

int t_connect(int Fd, t_call *SndCall, t_call *RcvCall)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (ep->State != T_IDLE || ep->Qlen > 0) return TliFail(TOUTSTATE);
    if (SndCall == nullptr || SndCall->addr.len == 0 || SndCall->addr.buf == nullptr) return TliFail(TBADADDR);
    if (!Fits(ep->Dev->Info.connect, SndCall->udata.len) || (SndCall->udata.len > 0 && SndCall->udata.buf == nullptr))
        return TliFail(TBADDATA);
    bool blocking = !TliNonBlocking(Fd);
    int rc = KindOf(ep)->Connect(ep, Fd, SndCall, blocking);
    // Without blocking the call ends here, and the confirmation is left to t_rcvconnect. With
    // blocking, both halves run in this one call.
    if (rc != 0 || !blocking) return rc;
    return KindOf(ep)->RcvConnect(ep, Fd, RcvCall, true);
}

int t_rcvconnect(int Fd, t_call *Call)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (ep->State != T_OUTCON) return TliFail(TOUTSTATE);
    // The attempt has already ended in a disconnect, which the user must take with t_rcvdis first.
    if (ep->DiscPending) return TliFail(TLOOK);
    return KindOf(ep)->RcvConnect(ep, Fd, Call, !TliNonBlocking(Fd));
}

short t_connectevents(int Fd)
{
    tli_ep *ep = Ep(Fd);
    return ep == nullptr ? 0 : KindOf(ep)->ConnectEvents;
}

int t_listen(int Fd, t_call *Call)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (ep->State != T_IDLE) return TliFail(TOUTSTATE);
    if (ep->Qlen == 0) return TliFail(TBADQLEN);
    if (Call == nullptr) {
        errno = EINVAL;
        return TliFail(TSYSERR);
    }
    tli_held h;
    if (KindOf(ep)->Listen(ep, Fd, !TliNonBlocking(Fd), &h) != 0) return -1;
    h.Sequence = ep->NextSequence++;
    if (ep->NextSequence <= 0) ep->NextSequence = 1;
    // Both fields are checked before the caller joins Held, so a failed t_listen leaves no entry
    // that the user has no sequence number for.
    if (!Put(&Call->addr, h.Addr, h.AddrLen) || !Put(&Call->udata, h.Cud, h.CudLen)) {
        // The indication cannot be given: the caller is refused.
        netbuf none = {0, 0, nullptr};
        (void)KindOf(ep)->Refuse(ep, &h, &none);
        if (h.Fd >= 0) close(h.Fd);
        return TliFail(TBUFOVFLW);
    }
    Call->opt.len = 0;
    Call->sequence = h.Sequence;
    // The copy in Held now owns the descriptor, until t_accept hands it on or the caller is
    // dropped.
    ep->Held.push_back(h);
    return 0;
}

int t_accept(int Fd, int ResFd, t_call *Call)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (!Listening(ep)) return TliFail(TOUTSTATE);
    if (Call == nullptr) return TliFail(TBADSEQ);
    // An early check, so a bad sequence number is reported before the hook and the look run. The
    // pointer is not kept, since Look may change the list.
    if (HeldOf(ep, Call->sequence) == nullptr) return TliFail(TBADSEQ);
    if (ResFd == Fd) return TliFail(TBADF);
    if (!Fits(ep->Dev->Info.connect, Call->udata.len)) return TliFail(TBADDATA);
    // A hook, when set, can stop the accept with a non-zero result, which the user sees as TLOOK.
    if (TliAcceptLookHook != nullptr && TliAcceptLookHook(Fd) != 0) return TliFail(TLOOK);
    // A further caller or a withdrawal is handled first.
    if (KindOf(ep)->Look(ep, Fd) != 0) return TliFail(TLOOK);
    tli_ep *res = Ep(ResFd);
    if (res == nullptr) return -1;
    if (res->Dev->Kind != ep->Dev->Kind) return TliFail(TBADF);
    // The responding endpoint may be unbound or bound with queue length 0, but not a listener or
    // already in use.
    if (res->State != T_UNBND && (res->State != T_IDLE || res->Qlen > 0)) return TliFail(TOUTSTATE);
    ep = Ep(Fd);   // the table may have grown
    tli_held *h = HeldOf(ep, Call->sequence);
    if (KindOf(ep)->Accept(ep, h, ResFd, res, &Call->udata) != 0) return -1;
    // With -1 in place, DropHeld removes the entry without closing the connection.
    h->Fd = -1;   // it is ResFd's socket now
    DropHeld(ep, h);
    res->Used = true;
    res->Dev = ep->Dev;
    res->State = T_DATAXFER;
    // Qlen must be 0 here, or a later return to T_IDLE would make this endpoint look like a
    // listener.
    res->Qlen = 0;
    res->DiscPending = false;
    return 0;
}

int t_snd(int Fd, char *Buf, unsigned NBytes, int Flags)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (ep->DiscPending) return TliFail(TLOOK);
    // After the peer's release (T_INREL) this side may still send; t_rcv is the mirror image and
    // still reads in T_OUTREL.
    if (ep->State != T_DATAXFER && ep->State != T_INREL) return TliFail(TOUTSTATE);
    if (Flags & ~(T_MORE | T_EXPEDITED)) return TliFail(TBADFLAG);
    if (Flags & T_EXPEDITED) {
        if (ep->Dev->Info.etsdu == T_INVALID) return TliFail(TNOTSUPPORT);
        if (!Fits(ep->Dev->Info.etsdu, NBytes)) return TliFail(TBADDATA);
    } else if (ep->Dev->Info.tsdu > 0 && NBytes > ep->Dev->Info.tsdu) {
        return TliFail(TBADDATA);
    }
    if (NBytes > 0 && Buf == nullptr) {
        errno = EFAULT;
        return TliFail(TSYSERR);
    }
    return KindOf(ep)->Snd(ep, Fd, Buf, NBytes, Flags);
}

int t_rcv(int Fd, char *Buf, unsigned NBytes, int *Flags)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (ep->DiscPending) return TliFail(TLOOK);
    if (ep->State != T_DATAXFER && ep->State != T_OUTREL) return TliFail(TOUTSTATE);
    if (NBytes == 0 || Buf == nullptr || Flags == nullptr) {
        errno = EINVAL;
        return TliFail(TSYSERR);
    }
    *Flags = 0;
    return KindOf(ep)->Rcv(ep, Fd, Buf, NBytes, Flags);
}

int t_snddis(int Fd, t_call *Call)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    netbuf none = {0, 0, nullptr};
    const netbuf *udata = Call != nullptr ? &Call->udata : &none;
    if (!Fits(ep->Dev->Info.discon, udata->len) || (udata->len > 0 && udata->buf == nullptr))
        return TliFail(TBADDATA);
    // On a listener this refuses one held caller, named by its sequence number, and the listener
    // itself stays as it is.
    if (Listening(ep)) {
        tli_held *h = Call != nullptr ? HeldOf(ep, Call->sequence) : nullptr;
        if (h == nullptr) return TliFail(TBADSEQ);
        int rc = KindOf(ep)->Refuse(ep, h, udata);
        // The entry goes whatever Refuse returned, so that sequence number cannot be used again.
        DropHeld(ep, h);
        return rc;
    }
    if (ep->State != T_OUTCON && !Connected(ep->State)) return TliFail(TOUTSTATE);
    int rc = KindOf(ep)->SndDis(ep, Fd, udata);
    // The endpoint is idle even when the kind reports an error, and a disconnect from the peer
    // that was still waiting is discarded with the connection.
    ep->State = T_IDLE;
    ep->DiscPending = false;
    return rc;
}

int t_rcvdis(int Fd, t_discon *Discon)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (Listening(ep)) {
        (void)KindOf(ep)->Look(ep, Fd);
        for (tli_held &h : ep->Held) {
            if (!h.Gone) continue;
            if (Discon != nullptr) {
                Discon->reason = h.Reason;
                Discon->sequence = h.Sequence;
                Discon->udata.len = 0;
            }
            // Erasing breaks the loop's iterators, so the function must return straight after it.
            // Further withdrawn callers are taken by further calls.
            DropHeld(ep, &h);
            return 0;
        }
        return TliFail(TNODIS);
    }
    // The disconnect may have arrived unnoticed, so the kind is asked to look; what counts
    // afterwards is DiscPending, not the event it returns.
    if (!ep->DiscPending && (ep->State == T_OUTCON || Connected(ep->State))) (void)KindOf(ep)->Look(ep, Fd);
    if (!ep->DiscPending) return TliFail(TNODIS);
    if (Discon != nullptr) {
        // When the data does not fit, the disconnect stays pending and can be taken again with a
        // larger buffer. A null Discon takes it and drops the details.
        if (!Put(&Discon->udata, ep->DiscData, ep->DiscLen)) return TliFail(TBUFOVFLW);
        Discon->reason = ep->DiscReason;
        Discon->sequence = -1;
    }
    ep->DiscPending = false;
    ep->State = T_IDLE;
    return 0;
}

int t_sndrel(int Fd)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (ep->Dev->Info.servtype != T_COTS_ORD) return TliFail(TNOTSUPPORT);
    if (ep->DiscPending) return TliFail(TLOOK);
    if (ep->State != T_DATAXFER && ep->State != T_INREL) return TliFail(TOUTSTATE);
    if (KindOf(ep)->SndRel(ep, Fd) != 0) return -1;
    // The first release leaves T_OUTREL, waiting for the peer's; if the peer released first
    // (T_INREL), both directions are done and the endpoint is idle. t_rcvrel does the same from
    // the other side.
    ep->State = ep->State == T_DATAXFER ? T_OUTREL : T_IDLE;
    return 0;
}

int t_rcvrel(int Fd)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (ep->Dev->Info.servtype != T_COTS_ORD) return TliFail(TNOTSUPPORT);
    if (ep->DiscPending) return TliFail(TLOOK);
    if (ep->State != T_DATAXFER && ep->State != T_OUTREL) return TliFail(TOUTSTATE);
    if (KindOf(ep)->RcvRel(ep, Fd) != 0) return -1;
    ep->State = ep->State == T_DATAXFER ? T_INREL : T_IDLE;
    return 0;
}

int t_optmgmt(int Fd, struct t_optmgmt *Req, struct t_optmgmt *Ret)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return -1;
    if (Req == nullptr || Ret == nullptr) {
        errno = EINVAL;
        return TliFail(TSYSERR);
    }
    const long flags = Req->flags;
    if (flags != T_NEGOTIATE && flags != T_CHECK && flags != T_DEFAULT) return TliFail(TBADFLAG);
    if (Req->opt.len > Room(ep->Dev->Info.options) || (Req->opt.len > 0 && Req->opt.buf == nullptr))
        return TliFail(TBADOPT);
    // The answer has the same length as the request, so one check up front covers the copies in
    // the loop.
    if (Ret->opt.maxlen < Req->opt.len || (Req->opt.len > 0 && Ret->opt.buf == nullptr)) return TliFail(TBUFOVFLW);
    // Each option: its header, then its value; the answer repeats the list
    // with the values in force.
    size_t at = 0;
    const size_t end = Req->opt.len;
    while (at < end) {
        t_opthdr h;
        if (end - at < sizeof h) return TliFail(TBADOPT);
        // Headers and values are copied out because the buffer need not be aligned for them.
        memcpy(&h, Req->opt.buf + at, sizeof h);
        // The subtraction cannot wrap, since the test above has shown that a whole header is left.
        // Only 4-byte integer values are accepted.
        if (h.len != sizeof(int32_t) || end - at - sizeof h < sizeof(int32_t)) return TliFail(TBADOPT);
        int32_t value = 0;
        memcpy(&value, Req->opt.buf + at + sizeof h, sizeof value);
        int v = value;
        if (flags == T_NEGOTIATE && setsockopt(Fd, h.level, h.name, &v, sizeof v) != 0) return TliFail(TBADOPT);
        socklen_t l = sizeof v;
        // Reads back after setting because the kernel may hold another value than the one asked
        // for; Linux, for one, doubles SO_RCVBUF.
        if (getsockopt(Fd, h.level, h.name, &v, &l) != 0) return TliFail(TBADOPT);
        value = v;
        memcpy(Ret->opt.buf + at, &h, sizeof h);
        memcpy(Ret->opt.buf + at + sizeof h, &value, sizeof value);
        at += sizeof h + sizeof value;
    }
    Ret->opt.len = static_cast<unsigned>(end);
    Ret->flags = T_SUCCESS;
    return 0;
}

void *t_alloc(int Fd, int StructType, int Fields)
{
    tli_ep *ep = Ep(Fd);
    if (ep == nullptr) return nullptr;
    const t_info &in = ep->Dev->Info;
    bool ok = true;
    void *rec = nullptr;
    switch (StructType) {
    case T_BIND: {
        auto *b = static_cast<struct t_bind *>(calloc(1, sizeof(struct t_bind)));
        if (b != nullptr && (Fields & T_ADDR)) ok = Alloc(&b->addr, Room(in.addr));
        rec = b;
        break;
    }
    case T_OPTMGMT: {
        auto *o = static_cast<struct t_optmgmt *>(calloc(1, sizeof(struct t_optmgmt)));
        if (o != nullptr && (Fields & T_OPT)) ok = Alloc(&o->opt, Room(in.options));
        rec = o;
        break;
    }
    case T_CALL: {
        auto *c = static_cast<t_call *>(calloc(1, sizeof(t_call)));
        if (c != nullptr) {
            // Alloc stands before "&& ok" so that it runs even after an earlier failure, while
            // that failure is still remembered.
            if (Fields & T_ADDR) ok = Alloc(&c->addr, Room(in.addr)) && ok;
            if (Fields & T_OPT) ok = Alloc(&c->opt, Room(in.options)) && ok;
            if (Fields & T_UDATA) ok = Alloc(&c->udata, Room(in.connect)) && ok;
        }
        rec = c;
        break;
    }
    case T_DIS: {
        auto *d = static_cast<t_discon *>(calloc(1, sizeof(t_discon)));
        if (d != nullptr && (Fields & T_UDATA)) ok = Alloc(&d->udata, Room(in.discon));
        rec = d;
        break;
    }
    case T_INFO:
        rec = calloc(1, sizeof(t_info));
        break;
    default:
        errno = EINVAL;
        t_errno = TSYSERR;
        return nullptr;
    }
    if (rec == nullptr || !ok) {
        // calloc left the unfilled buffer pointers null, so t_free can release a half-built
        // record. errno is set after it, so the caller sees ENOMEM.
        if (rec != nullptr) (void)t_free(rec, StructType);
        errno = ENOMEM;
        t_errno = TSYSERR;
        return nullptr;
    }
    return rec;
}

// StructType must be the one given to t_alloc, as it decides which buffers are freed. An unknown
// type frees nothing, and a null Ptr is accepted whatever the type.
int t_free(void *Ptr, int StructType)
{
    if (Ptr == nullptr) return 0;
    switch (StructType) {
    case T_BIND:
        free(static_cast<struct t_bind *>(Ptr)->addr.buf);
        break;
    case T_OPTMGMT:
        free(static_cast<struct t_optmgmt *>(Ptr)->opt.buf);
        break;
    case T_CALL: {
        auto *c = static_cast<t_call *>(Ptr);
        free(c->addr.buf);
        free(c->opt.buf);
        free(c->udata.buf);
        break;
    }
    case T_DIS:
        free(static_cast<t_discon *>(Ptr)->udata.buf);
        break;
    case T_INFO:
        break;
    default:
        errno = EINVAL;
        return TliFail(TSYSERR);
    }
    free(Ptr);
    return 0;
}
