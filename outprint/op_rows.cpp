// outprint: its own transport rows: standard output (no destination), the
// LPR handler's spool files (Temp) and its server connection from a
// reserved port (Sock). What an output cannot serve is a "Not Supported"
// stub that traces its name and answers -1.
#include "op_state.h"

#include "vys_codes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// ---- Stubs -------------------------------------------------------------------------

static int NotSup(const char *Name)
{
    // The trace functions are called directly because the name to show is the stub's, which a
    // macro using the current function could not supply.
    VysDbgEnter(__FILE__, __LINE__, Name, '=');
    return VysDbgReturn(__FILE__, __LINE__, Name, '=', -1);
}

// Each stub macro repeats the parameter list of the row slot it fills; a list that differs from
// the slot's type does not compile. The stubs leave all output arguments as the caller set them.
#define OP_STUB_LISTENINIT(fn, name) \
    static int fn(int *, uchar *, uchar *, GETADDR) { return NotSup(name); }
#define OP_STUB_LISTEN(fn, name) \
    static int fn(int) { return NotSup(name); }
#define OP_STUB_ACCEPT(fn, name)                                                                          \
    static int fn(int, int *, int *, int *, uchar *, uchar *, uchar *, GETADDR, uchar *, int *, uchar *,  \
                  int *) { return NotSup(name); }
#define OP_STUB_OPEN(fn, name) \
    static int fn(int *, char *, int *, int *) { return NotSup(name); }
#define OP_STUB_CLOSE(fn, name) \
    static int fn(int, VYSBOOL, VYSBOOL) { return NotSup(name); }
#define OP_STUB_SENDX(fn, name) \
    static int fn(int, uchar *, int, disc_descriptor *) { return NotSup(name); }
// Unlike the working receive functions, this stub does not set *Length to 0, so a caller must look
// at the result before using the length.
#define OP_STUB_RECV(fn, name) \
    static int fn(int, uchar *, int *, int *, disc_descriptor *) { return NotSup(name); }
#define OP_STUB_WAITEVENT(fn, name) \
    static int fn(event_table *, int, int) { return NotSup(name); }
#define OP_STUB_FCNTL(fn, name) \
    static int fn(int, int, uchar) { return NotSup(name); }
#define OP_STUB_IOCTL(fn, name) \
    static int fn(int, int, int) { return NotSup(name); }
#define OP_STUB_SYNC(fn, name) \
    static int fn(int) { return NotSup(name); }
#define OP_STUB_CONNECT(fn, name) \
    static int fn(uchar *, uchar *, uchar *, int *, int *, int *, GETADDR, int, uchar *) { return NotSup(name); }
#define OP_STUB_DISCONNECT(fn, name) \
    static int fn(int, int, int, disc_descriptor *, int) { return NotSup(name); }
#define OP_STUB_SEND(fn, name) \
    static int fn(int, uchar *, int, int, int, disc_descriptor *) { return NotSup(name); }

// ---- StdOut ----------------------------------------------------------------------------

// Writes all of Buf to standard output: 0, or -1 when a write fails.
static int WriteOut(const uchar *Buf, int Length)
{
    // A write may take only part of the data, for example 400 of 950 bytes; the next pass then
    // offers the remaining 550 from offset 400. A Length of 0 succeeds without a write.
    int done = 0;
    while (done < Length) {
        ssize_t n = write(1, Buf + done, static_cast<size_t>(Length - done));
        // An interrupted write took nothing, so the same range is offered again.
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure too, or the loop could go round for ever without
        // progress.
        if (n <= 0) return -1;
        done += static_cast<int>(n);
    }
    return 0;
}

// There is no peer to take call user data, so it becomes the first bytes of the output. ConnectFd
// is not touched, because the send function below uses descriptor 1 whatever it is given.
static int StdOutConnect(uchar *, uchar *, uchar *, int *, int *, int *, GETADDR, int CudLen, uchar *Cud)
{
    VYS_DBG_ENTER(':');
    if (CudLen > 0 && WriteOut(Cud, CudLen) != 0) {
        VYS_DBG_ERR(':', "write failed, errno=%d\n", errno);
        VYS_DBG_RETURN(':', -1);
    }
    VYS_DBG_RETURN(':', 0);
}

// Descriptor 1 stays open for the rest of the process, and nothing needs flushing because the data
// goes straight to write.
static int StdOutDisconnect(int, int, int, disc_descriptor *, int)
{
    VYS_DBG_ENTER(';');
    VYS_DBG_RETURN(';', 0);
}

static int StdOutSend(int, uchar *Buffer, int Length, int, int, disc_descriptor *)
{
    VYS_DBG_ENTER('<');
    if (Length > 0 && WriteOut(Buffer, Length) != 0) {
        VYS_DBG_ERR('<', "write failed, errno=%d\n", errno);
        VYS_DBG_RETURN('<', -1);
    }
    VYS_DBG_RETURN('<', 0);
}

// Answers at once with "no data" and a length of 0, so a caller that polls between sends carries
// on. The waiting form, RecWait, is a stub and fails with -1 instead of blocking.
static int StdOutReceive(int, uchar *, int *Length, int *, disc_descriptor *)
{
    VYS_DBG_ENTER('>');
    *Length = 0;
    VYS_DBG_RETURN('>', VYS_NODATA);
}

OP_STUB_LISTENINIT(StdOutListenInit, "StdOutListenInit/Not Supported")
OP_STUB_LISTEN(StdOutListen, "StdOutListen/Not Supported")
OP_STUB_ACCEPT(StdOutAccept, "StdOutAccept/Not Supported")
OP_STUB_OPEN(StdOutOpen, "StdOutOpen/Not Supported")
OP_STUB_CLOSE(StdOutClose, "StdOutClose/Not Supported")
OP_STUB_SENDX(StdOutSendx, "StdOutSendx/Not Supported")
OP_STUB_RECV(StdOutRecWait, " StdOutRecWait/Not Supported")
OP_STUB_WAITEVENT(StdOutWaitEvent, "StdOutWaitEvent/Not Supported")
OP_STUB_FCNTL(StdOutFcntl, "StdOutFcntl/Not Supported")
OP_STUB_IOCTL(StdOutIOctl, "StdOutIOControl/Not Supported")
OP_STUB_SYNC(StdOutSync, "StdOutSync/Not Supported")

static int StdOutGetAddr(int *, uchar *) { return NotSup("StdOutGetAddr/Not Supported"); }
static int StdOutCommAddr(uchar *, int, address *) { return NotSup("StdOutCommAddr/Not Supported"); }

// Designated initialisers must follow the member order of transport_funcs. Slots that cannot be
// served name a stub, so a call through them yields -1; constinit has the row ready before any
// run-time initialisation.
constinit const transport_funcs StdOut = {
    .Connect = StdOutConnect,
    .Disconnect = StdOutDisconnect,
    .ListenInit = StdOutListenInit,
    .Listen = StdOutListen,
    .Accept = StdOutAccept,
    .Open = StdOutOpen,
    .Close = StdOutClose,
    .Send = StdOutSend,
    .Sendx = StdOutSendx,
    .Receive = StdOutReceive,
    .RecWait = StdOutRecWait,
    .WaitEvent = StdOutWaitEvent,
    .FdControl = StdOutFcntl,
    .IOControl = StdOutIOctl,
    .Sync = StdOutSync,
    .Supported = 0,
};

constinit const hardware_funcs StdOutHdw = {
    .GetAddr = StdOutGetAddr,
    .CommAddr = StdOutCommAddr,
    .Supported = 0,
};

// ---- Temp --------------------------------------------------------------------------------

int TempConnect(uchar *, uchar *, uchar *, int *, int *, int *, GETADDR, int, uchar *);
// Parameter types are part of a C++ function's identity: changing one here declares another
// overload and leaves the Temp row without the function it names.
int TempDisconnect(int, int, int, disc_descriptor *, int);
int TempSend(int, uchar *, int, int, int, disc_descriptor *);

static int TempReceive(int, uchar *, int *Length, int *, disc_descriptor *)
{
    VYS_DBG_ENTER('>');
    *Length = 0;
    VYS_DBG_RETURN('>', VYS_NODATA);   // there is never anything to receive
}

OP_STUB_LISTENINIT(TempListenInit, "TempListenInit/Not Supported")
OP_STUB_LISTEN(TempListen, "TempListen/Not Supported")
OP_STUB_ACCEPT(TempAccept, "TempAccept/Not Supported")
OP_STUB_OPEN(TempOpen, "TempOpen/Not Supported")
OP_STUB_CLOSE(TempClose, "TempClose/Not Supported")
OP_STUB_SENDX(TempSendx, "TempSendx/Not Supported")
OP_STUB_RECV(TempRecWait, "TempRecWait/Not Supported")
OP_STUB_WAITEVENT(TempWaitEvent, "TempWaitEvent/Not Supported")
OP_STUB_FCNTL(TempFcntl, "TempFcntl/Not Supported")
OP_STUB_IOCTL(TempIOctl, "TempIOctl/Not Supported")
OP_STUB_SYNC(TempSync, "TempSync/Not Supported")

constinit const transport_funcs Temp = {
    .Connect = TempConnect,
    .Disconnect = TempDisconnect,
    .ListenInit = TempListenInit,
    .Listen = TempListen,
    .Accept = TempAccept,
    .Open = TempOpen,
    .Close = TempClose,
    .Send = TempSend,
    .Sendx = TempSendx,
    .Receive = TempReceive,
    .RecWait = TempRecWait,
    .WaitEvent = TempWaitEvent,
    .FdControl = TempFcntl,
    .IOControl = TempIOctl,
    .Sync = TempSync,
    .Supported = 0,
};

// ---- Sock ------------------------------------------------------------------------------------

// The connect failures that the retries repeat.
static bool Retryable(int Err)
{
    // The answer decides between VYS_ECONNECT and -1 in SockConnect. ECONNREFUSED, as from a
    // server that is not yet listening, is worth another try; an error outside the list, such as
    // EACCES, is not.
    switch (Err) {
    case EINTR: case EAGAIN: case ENOSR: case EADDRINUSE: case ENETDOWN: case ENETUNREACH: case ECONNRESET:
    case ENOBUFS: case ETIMEDOUT: case ECONNREFUSED: case EHOSTUNREACH: case EALREADY:
        return true;
    default:
        return false;
    }
}

// A write or read that failed because the connection is gone.
static bool Lost(int Err) { return Err == EBADF || Err == ENOLINK || Err == ECONNRESET || Err == EAGAIN; }

// Looks up the service, then the host, then takes a reserved port and connects. *ConnectFd stays
// -1 until the connection stands. Only a failure of connect itself can give VYS_ECONNECT; the
// earlier steps fail with -1.
int SockConnect(uchar *, uchar *CalledAddr, uchar *, int *ConnectFd, int *, int *, GETADDR, int, uchar *)
{
    VYS_DBG_ENTER('[');
    *ConnectFd = -1;
    const servent *se = getservbyname("printer", "tcp");
    if (se == nullptr) {
        OP_REPORT('[', "%s: Unknown service: 'printer', errno=%d.", "SockConnect", errno);
        VYS_DBG_RETURN('[', -1);
    }
    // The value is already in network order, so it goes into sin_port below without htons;
    // converting it again would swap the bytes on a little-endian machine.
    const uint16_t svcPort = static_cast<uint16_t>(se->s_port);   // network order
    char addrText[sizeof(host_descriptor::NetworkAddr) + 1];
    // The precision bounds the read, since the address field may be full with no terminator.
    snprintf(addrText, sizeof addrText, "%.*s", static_cast<int>(sizeof(host_descriptor::NetworkAddr)),
             reinterpret_cast<const char *>(CalledAddr));
    // The host is what follows the first "/": "lp/printhost" connects to "printhost". The text
    // before it is not used here.
    const char *slash = strchr(addrText, '/');
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the copy into a sockaddr_in valid, and it
    // matches the IPv4 socket that rresvport returns.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (slash == nullptr || slash[1] == '\0' || getaddrinfo(slash + 1, nullptr, &hints, &res) != 0 ||
        res == nullptr) {
        OP_REPORT('[', "%s: Unknown host: '%s', errno=%d.", "SockConnect", slash != nullptr ? slash + 1 : addrText,
                  errno);
        VYS_DBG_RETURN('[', -1);
    }
    sockaddr_in to{};
    // Only the first address found is tried. It has to be copied before the list is freed, and the
    // port is filled in afterwards because the lookup was given no service.
    memcpy(&to, res->ai_addr, sizeof to);
    freeaddrinfo(res);
    to.sin_port = svcPort;

    // The value is where the search for a free reserved port starts; rresvport replaces it with
    // the port it bound, which the traces below show. Binding such a port normally needs
    // privilege.
    int lport = 1023;
    int s = rresvport(&lport);
    if (s < 0) {
        OP_REPORT('[', "%s: Could not get reserved TCP port, errno=%d.", "SockConnect", errno);
        VYS_DBG_RETURN('[', -1);
    }
    // Keeps a program started by exec from inheriting the connection and holding it open.
    fcntl(s, F_SETFD, FD_CLOEXEC);
    if (connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        // Saved at once, because the report and close may change errno; it is put back before the
        // return so that the caller sees the connect error.
        const int err = errno;
        const int rc = Retryable(err) ? VYS_ECONNECT : -1;
        OP_REPORT('[', "%s: LPR connection error. Port=%d, RetCode=%d, errno=%d.", "SockConnect", lport, rc, err);
        // Each attempt makes its own socket, so a failed one must be closed here or every retry
        // would leak a descriptor and keep a reserved port.
        close(s);
        errno = err;
        VYS_DBG_RETURN('[', rc);
    }
    *ConnectFd = s;
    VYS_DBG_DTL('[', "Connected from port %d, fd=%d\n", lport, s);
    VYS_DBG_RETURN('[', 0);
}

int SockDisconnect(int Fd, int, int, disc_descriptor *, int)
{
    VYS_DBG_ENTER(']');
    // A descriptor of -1, as SockConnect leaves after a failure, is accepted and nothing is done.
    if (Fd >= 0) {
        // Ends the connection even if another process holds a copy of the descriptor; close alone
        // would give up only this one.
        shutdown(Fd, SHUT_RDWR);
        close(Fd);
    }
    VYS_DBG_RETURN(']', 0);
}

// Returns 0 only when all Length bytes were handed to the socket. VYS_EPEERGONE tells a lost
// connection from other failures, which give -1; part of the buffer may have gone out by then.
int SockSend(int Fd, uchar *Buffer, int Length, int, int, disc_descriptor *)
{
    VYS_DBG_ENTER('+');
    int done = 0;
    while (done < Length) {
        // Without MSG_NOSIGNAL, a write to a closed connection would raise SIGPIPE, which ends the
        // process by default; with it, send fails with EPIPE, handled below.
        ssize_t n = send(Fd, Buffer + done, static_cast<size_t>(Length - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            VYS_DBG_DTL('+', "Interrupted write\n");
            continue;
        }
        if (n < 0) {
            const int err = errno;
            OP_REPORT('+', "%s: Connection lost on write, RetCode=%d, errno=%d.", "SockSend", static_cast<int>(n),
                      err);
            // A reader that has gone (EPIPE) is the peer's disconnect too.
            VYS_DBG_RETURN('+', Lost(err) || err == EPIPE ? VYS_EPEERGONE : -1);
        }
        // A short count is no failure: after 600 of 950 bytes the loop reports it and sends the
        // last 350.
        done += static_cast<int>(n);
        if (done < Length)
            OP_REPORT('+', "%s: Sent %d of %d bytes of buffer, trying again.", "SockSend", done, Length);
    }
    VYS_DBG_RETURN('+', 0);
}

// *Length is the room in Buffer on entry and the number of bytes read on return. It must be above
// 0 on entry, since a read of no bytes would look like the end of the stream. One successful read
// ends the call, so an answer may arrive in pieces over several calls.
int SockRecWait(int Fd, uchar *Buffer, int *Length, int *Flags, disc_descriptor *)
{
    VYS_DBG_ENTER('{');
    if (Flags != nullptr) *Flags = 0;
    for (;;) {
        ssize_t n = recv(Fd, Buffer, static_cast<size_t>(*Length), 0);
        // A signal does not end the wait. *Length is still unchanged here, so the repeated read
        // offers the full buffer.
        if (n < 0 && errno == EINTR) {
            VYS_DBG_DTL('{', "Interrupted read\n");
            continue;
        }
        if (n <= 0) {
            // The end of the stream is the server's disconnect, not an empty answer.
            const int err = n == 0 ? 0 : errno;
            OP_REPORT('{', "%s: Connection lost on read, RetCode=%d, errno=%d.", "SockRecWait", static_cast<int>(n),
                      err);
            *Length = 0;
            // End of stream and the errors of Lost become VYS_EPEERGONE; other errors give -1. In
            // both cases *Length is already 0.
            VYS_DBG_RETURN('{', n == 0 || Lost(err) ? VYS_EPEERGONE : -1);
        }
        *Length = static_cast<int>(n);
        VYS_DBG_RETURN('{', 0);
    }
}

// Here Receive is the stub and RecWait the working function, the reverse of StdOut and Temp:
// answers from the server are read by blocking.
OP_STUB_LISTENINIT(SockListenInit, "SockListenInit/Not Supported")
OP_STUB_LISTEN(SockListen, "SockListen/Not Supported")
OP_STUB_ACCEPT(SockAccept, "SockAccept/Not Supported")
OP_STUB_OPEN(SockOpen, "SockOpen/Not Supported")
OP_STUB_CLOSE(SockClose, "SockClose/Not Supported")
OP_STUB_SENDX(SockSendx, "SockSendx/Not Supported")
OP_STUB_RECV(SockReceive, "SockReceive/Not Supported")
OP_STUB_WAITEVENT(SockWaitEvent, "SockWaitEvent/Not Supported")
OP_STUB_FCNTL(SockFcntl, "SockFcntl/Not Supported")
OP_STUB_IOCTL(SockIOctl, "SockIOctl/Not Supported")
OP_STUB_SYNC(SockSync, "SockSync/Not Supported")

constinit const transport_funcs Sock = {
    .Connect = SockConnect,
    .Disconnect = SockDisconnect,
    .ListenInit = SockListenInit,
    .Listen = SockListen,
    .Accept = SockAccept,
    .Open = SockOpen,
    .Close = SockClose,
    .Send = SockSend,
    .Sendx = SockSendx,
    .Receive = SockReceive,
    .RecWait = SockRecWait,
    .WaitEvent = SockWaitEvent,
    .FdControl = SockFcntl,
    .IOControl = SockIOctl,
    .Sync = SockSync,
    .Supported = 0,
};
