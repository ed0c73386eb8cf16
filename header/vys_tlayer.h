// The TLI layer: connection-oriented transport endpoints with the TLI calls
// (t_open, t_bind, t_connect, t_listen, t_accept, t_snd, t_rcv, t_snddis,
// t_sndrel and the rest), their records and constants, over Linux sockets.
//
// An endpoint is a real socket descriptor: poll, fcntl (its own O_NONBLOCK is
// the blocking mode of every call), F_SETOWN/O_ASYNC, descriptor passing and
// exec work on it as on any socket. The layer reads nothing ahead of what a
// call delivers, so another process that holds the same descriptor sees the
// same stream. Its per-endpoint state (device, TLI state, pending events) is
// kept per process, keyed by the descriptor and the socket behind it: the
// first call on an endpoint that this process did not open (inherited,
// received, or a number reused for another socket) rebuilds it from the
// descriptor. t_close and t_unbind drop this process's hold of the socket and
// never touch the connection itself.
//
// Devices are named like device files ("/dev/vys/tcp0"); each has a kind (the
// transport behind it) and the provider information that t_open and
// t_getinfo report. A call fails with -1 and t_errno (TSYSERR: errno says
// why; an interrupted call is TSYSERR with EINTR and is not repeated here).
#pragma once

#include <cstdint>

// ---- Constants ------------------------------------------------------------------

// Service types.
enum { T_COTS = 1, T_COTS_ORD = 2 };

// Data flags of t_snd and t_rcv.
enum { T_MORE = 0x001, T_EXPEDITED = 0x002 };

// Events reported by t_look.
enum {
    T_LISTEN = 0x0001,       // a connect indication waits
    T_CONNECT = 0x0002,      // the connect confirmation waits
    T_DATA = 0x0004,         // normal data
    T_EXDATA = 0x0008,       // expedited data
    T_DISCONNECT = 0x0010,   // a disconnect (or a withdrawn connect indication)
    T_ERROR = 0x0020,
    T_ORDREL = 0x0080,       // the peer's orderly release
};

// t_errno values.
enum {
    TBADADDR = 1,      // address not in the device's form
    TBADOPT = 2,       // option buffer not in the option layout, or an option refused
    TACCES = 3,
    TBADF = 4,         // not an endpoint
    TNOADDR = 5,       // no address could be given
    TOUTSTATE = 6,     // call out of sequence for the endpoint's state
    TBADSEQ = 7,       // no held caller of that sequence number
    TSYSERR = 8,       // system error: see errno
    TLOOK = 9,         // an event waits (t_look)
    TBADDATA = 10,     // user data longer than the device carries
    TBUFOVFLW = 11,    // a buffer of the caller's is too small
    TFLOW = 12,        // flow control: nothing sent (non-blocking)
    TNODATA = 13,      // nothing there yet (non-blocking)
    TNODIS = 14,       // no disconnect waits
    TBADFLAG = 16,
    TNOREL = 17,       // no orderly release waits
    TNOTSUPPORT = 18,  // the device lacks it
    TSTATECHNG = 19,   // the state is changing
    TBADQLEN = 20,     // t_listen on an endpoint bound without a queue
    TADDRBUSY = 23,    // the address is in use
};

// Endpoint states (t_getstate).
enum { T_UNBND = 1, T_IDLE = 2, T_OUTCON = 3, T_INCON = 4, T_DATAXFER = 5, T_OUTREL = 6, T_INREL = 7 };

// t_alloc record types and fields.
enum { T_BIND = 1, T_OPTMGMT = 2, T_CALL = 3, T_DIS = 4, T_INFO = 7 };
enum { T_ADDR = 0x01, T_OPT = 0x02, T_UDATA = 0x04, T_ALL = 0xffff };

// t_optmgmt flags.
enum { T_NEGOTIATE = 0x004, T_CHECK = 0x008, T_DEFAULT = 0x010, T_SUCCESS = 0x020, T_FAILURE = 0x040 };

// Limits in t_info: no limit, and not offered by the device.
enum { T_INFINITE = -1, T_INVALID = -2 };

extern int t_errno;

// ---- Records ----------------------------------------------------------------------

struct netbuf {
    unsigned int maxlen;   // size of buf
    unsigned int len;      // bytes in use
    char *buf;
};

// What a device offers: sizes in bytes, T_INFINITE or T_INVALID.
struct t_info {
    long addr;       // largest binary address
    long options;    // largest option buffer
    long tsdu;       // largest data unit; 0: a stream without unit boundaries
    long etsdu;      // largest expedited unit
    long connect;    // user data of a connect request or confirm
    long discon;     // user data of a disconnect
    long servtype;   // T_COTS or T_COTS_ORD
};

struct t_bind {
    netbuf addr;
    unsigned qlen;   // 0: an endpoint that connects; above 0: a listener
};

struct t_call {
    netbuf addr;
    netbuf opt;
    netbuf udata;
    int sequence;
};

struct t_discon {
    netbuf udata;
    int reason;
    int sequence;
};

struct t_optmgmt {
    netbuf opt;
    long flags;
};

// The option layout of t_optmgmt: a sequence of options, each this header in
// host order followed by its value (len bytes, padded to 4); the level and
// name are setsockopt()'s. The callers use whole-int values: 16 bytes each.
struct t_opthdr {
    int32_t level;
    int32_t name;
    int32_t len;   // bytes of the value
};
struct t_intopt {
    t_opthdr hdr;
    int32_t value;
};
static_assert(sizeof(t_opthdr) == 12 && sizeof(t_intopt) == 16, "option layout");

// ---- The device table -------------------------------------------------------------

struct tli_kind;   // how a device's endpoints work (vys/vys_tkind.h)

enum tli_kind_id {
    TLI_KIND_TCP = 1,      // plain TCP: meets any TCP peer
    TLI_KIND_FRAMED = 2,   // framed protocol over local stream sockets
};

struct tli_device {
    const char *Name;       // as a route entry names it
    tli_kind_id KindId;
    const tli_kind *Kind;
    t_info Info;
    unsigned MaxQlen;       // the largest queue length a bind is granted
};

// The device of that name, or null.
const tli_device *TliFindDevice(const char *Name);

// Adds a device to the table (tests: devices with other limits); its name
// must be new. The device must outlive its use. 0, or -1 when the table is
// full or the name is taken.
int TliAddDevice(const tli_device *Device);

// A test hook: while it answers non-zero for a call of t_accept on a
// listening descriptor, that call fails with TLOOK. Null: no hook.
extern int (*TliAcceptLookHook)(int ListenFd);

// ---- Calls ------------------------------------------------------------------------

// Opens an endpoint of the device Path; Flags: O_RDWR with O_NONBLOCK and
// O_CLOEXEC honoured. Info (may be null) receives the device's information.
int t_open(const char *Path, int Flags, t_info *Info);
// Binds Fd: Req null or with an empty address binds any address; a queue
// length of 0 makes an endpoint that connects (its port is the kernel's
// choice, so it never takes a listener's address), above 0 a listener. Ret
// (may be null) receives the bound address and the granted queue length.
int t_bind(int Fd, struct t_bind *Req, struct t_bind *Ret);
int t_unbind(int Fd);
int t_close(int Fd);
int t_getinfo(int Fd, t_info *Info);
int t_getstate(int Fd);
// The event waiting on Fd (0 when none), or -1.
int t_look(int Fd);
// Rebuilds the state of an endpoint from its descriptor: its state, or -1.
int t_sync(int Fd);

int t_connect(int Fd, t_call *SndCall, t_call *RcvCall);
int t_rcvconnect(int Fd, t_call *Call);
// Poll events that announce the end of a pending connect on Fd (the
// confirmation or the refusal), besides POLLIN and POLLPRI.
short t_connectevents(int Fd);

int t_listen(int Fd, t_call *Call);
int t_accept(int Fd, int ResFd, t_call *Call);

int t_snd(int Fd, char *Buf, unsigned NBytes, int Flags);
int t_rcv(int Fd, char *Buf, unsigned NBytes, int *Flags);

// Abortive disconnect; on a listener Call->sequence refuses one held caller.
int t_snddis(int Fd, t_call *Call);
int t_rcvdis(int Fd, t_discon *Discon);
int t_sndrel(int Fd);
int t_rcvrel(int Fd);

int t_optmgmt(int Fd, struct t_optmgmt *Req, struct t_optmgmt *Ret);

// A record of StructType with buffers for Fields, sized from Fd's device.
void *t_alloc(int Fd, int StructType, int Fields);
int t_free(void *Ptr, int StructType);
