// TLI provider: the slots of row 0 over the TLI layer, the wrappers of its
// calls, its error lines and its options. One source, two builds: the
// library's (this file in libvys) and hubd's (VYS_TLI_HUBD set, compiled
// into hubd), which adds the listening half, holds SIGALRM inside every TLI
// call and logs under hubd's service name. Everything but the rows (and, in
// the library's build, the shared variables) has internal linkage, so no
// name is defined twice in hubd.
#include "vys_tli.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_fdpass.h"
#include "vys_settings.h"
#include "vys_tlayer.h"
#include "vys_tpshared.h"
#include "vys_trace.h"

#ifdef VYS_TLI_HUBD
#include "vys_signal.h"
#endif

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef VYS_TLI_HUBD
// Reason code of the last disconnect taken, stored by TliRcvDisc and TliDisconnect and, in hubd's
// build, by TliListen. It is one value for the whole process, not one per endpoint, so read it
// right after the call that reported the disconnect; -1 means none has been taken yet.
int TliReason = -1;

// Turns the provider's TSDU limit into a usable piece size from 1 to 4096. Zero (no message
// units), the negative markers T_INFINITE and T_INVALID, and anything above the cap become 4096:
// 1024 stays 1024, while 0, -1 and 65536 each give 4096.
int TliNormalTsdu(long Tsdu) { return Tsdu <= 0 || Tsdu > 4096 ? 4096 : static_cast<int>(Tsdu); }

// Reads the limits straight from the endpoint. On failure neither output is written, so the caller
// must not use them unless VYS_OK came back.
int TliEndpointInfo(int Fd, int *TsduSize, int *ServiceType)
{
    t_info info;
    if (t_getinfo(Fd, &info) != 0) return VYS_EALLOC;
    *TsduSize = TliNormalTsdu(info.tsdu);
    *ServiceType = static_cast<int>(info.servtype);
    return VYS_OK;
}

// t_getinfo that leaves errno and t_errno as they were: false when Fd is no endpoint.
static bool QuietInfo(int Fd, t_info *Info)
{
    int e = errno, te = t_errno;
    bool ok = t_getinfo(Fd, Info) == 0;
    errno = e;
    t_errno = te;
    return ok;
}

// True when the provider lets a disconnect carry user data, whether up to a fixed size or without
// limit. T_INVALID, 0 and a descriptor that is no TLI endpoint all give false, with errno and
// t_errno left alone, so it can be asked of any descriptor.
bool TliCarriesDiscData(int Fd)
{
    t_info info;
    return QuietInfo(Fd, &info) && (info.discon > 0 || info.discon == T_INFINITE);
}

// In TLI a tsdu of 0 means the provider has no message units and hands over a plain byte stream.
// Any other value, the negative markers included, counts as keeping units here; a descriptor that
// is no endpoint gives false.
bool TliKeepsUnits(int Fd)
{
    t_info info;
    return QuietInfo(Fd, &info) && info.tsdu != 0;
}
#endif

namespace {

#ifdef VYS_TLI_HUBD
// Highest level of error line that reaches the event log when JX_LOGTLI is not set. The lines here
// use levels 3 and 4, so at 3 hubd logs the failures but not the minor events of level 4.
constexpr int LOGTLI_DEFAULT = 3;
const char *Source() { return ServName != nullptr ? ServName : ""; }
#else
// At 0 neither level 3 nor level 4 passes the test in TliLogError, so by default the library sends
// its lines to the trace and none to the event log.
constexpr int LOGTLI_DEFAULT = 0;
const char *Source() { return "UP"; }
#endif

enum { ADDR_BUF = 128, DISC_ROOM = 64, OPT_LEN = 16, RCV_DRAIN = 1024 };

// ---- Error lines ------------------------------------------------------------------

int LogLevel()
{
    // Read from the environment once and then kept: the range starts at 0, so a negative value can
    // stand for "not read yet". A later change of JX_LOGTLI has no effect on a running process.
    static int level = -1;
    if (level < 0) level = VysEnvInt("JX_LOGTLI", 0, INT_MAX, LOGTLI_DEFAULT);
    return level;
}

// Every line goes to the trace; the event log gets it when the level allows. The code is put
// directly before the text, which is why the texts begin with "=": code 9 and "=t_errno, t_look"
// read "9=t_errno, t_look".
void TliLogError(int Level, const char *Function, int Code, const char *Text)
{
    // Callers go on testing t_errno and errno after they have logged, so whatever the trace and
    // the event log do to them is undone at the end.
    int e = errno, te = t_errno;
    char source[80];
    snprintf(source, sizeof source, "%s:%s", Source(), Function);
    char line[VYS_EVENT_LINE_LEN];
    snprintf(line, sizeof line, "%d%s", Code, Text);
    VysTliTrc(Function, line);
    if (LogLevel() >= Level) VysLogEvent(source, Code, Text);
    errno = e;
    t_errno = te;
}

void TliLogErrorF(int Level, const char *Function, int Code, const char *Fmt, ...) __attribute__((format(printf, 4, 5)));
void TliLogErrorF(int Level, const char *Function, int Code, const char *Fmt, ...)
{
    char text[VYS_EVENT_LINE_LEN];
    va_list ap;
    va_start(ap, Fmt);
    vsnprintf(text, sizeof text, Fmt, ap);
    va_end(ap);
    TliLogError(Level, Function, Code, text);
}

// The same with the endpoint's current event appended.
void TliLogErrorEx(int Level, const char *Function, int Code, const char *Text, int Fd)
{
    // Calls t_look itself and not the T_look wrapper: the wrapper would overwrite the saved values
    // and the Injected flag, and could log a failure of its own in the middle of this line. The
    // errors are put back because the caller may still need those of the failed call.
    int e = errno, te = t_errno;
    int ev = t_look(Fd);
    errno = e;
    t_errno = te;
    TliLogErrorF(Level, Function, Code, "%s, TLI event=%d", Text, ev);
}

// The table relies on the states from T_UNBND to T_INREL being consecutive numbers in this order.
// A failed t_getstate (-1) or any state outside that range gives "UNKNOWN" instead of an index
// outside the table.
const char *StateName(int State)
{
    static const char *const Names[] = {"T_UNBND", "T_IDLE", "T_OUTCON", "T_INCON", "T_DATAXFER", "T_OUTREL", "T_INREL"};
    return State >= T_UNBND && State <= T_INREL ? Names[State - T_UNBND] : "UNKNOWN";
}

// Hex text of Len bytes (cut to fit Out).
const char *Hex(const uchar *Bytes, int Len, char *Out, size_t Size)
{
    // Each byte takes two digits and the ending zero needs one place more, so the loop stops while
    // n + 3 still fits. Len bytes therefore need 2 * Len + 1 characters: 33 for 16 bytes. With Len
    // 0 the result is an empty string.
    size_t n = 0;
    for (int i = 0; i < Len && n + 3 <= Size; ++i) n += static_cast<size_t>(snprintf(Out + n, Size - n, "%02x", Bytes[i]));
    if (Size > 0) Out[n < Size ? n : Size - 1] = 0;
    return Out;
}

// ---- Wrappers -----------------------------------------------------------------------

int SavedErrno, SavedTErrno;
// Like the saved errno and t_errno, this is a single variable shared by all wrappers. Wrapped
// calls must therefore not nest, and Undo has to run directly after its own wrapper, before
// another one clears the flag.
bool Injected;   // the last wrapper's call worked and was counted as failed

#ifdef VYS_TLI_HUBD
// Set by HoldAlarm and read by the ReleaseAlarm that ends the same wrapper. It records whether
// SIGALRM was already blocked before the call, in which case the wrapper must not unblock it.
bool AlarmWasHeld;

// Blocks SIGALRM so that hubd's timer cannot interrupt the TLI call, and takes from the old mask
// whether the caller had blocked it already. If blocking fails, the call is still made, without
// the protection.
void HoldAlarm(const char *Name)
{
    sigset_t old;
    if (VysSigHoldSet(VysSigList({SIGALRM}), &old) != 0) {
        AlarmWasHeld = true;   // nothing to give back
        TliLogError(3, Name, errno, "=errno, sighold failed");
        return;
    }
    AlarmWasHeld = sigismember(&old, SIGALRM) == 1;
}

void ReleaseAlarm(const char *Name)
{
    if (AlarmWasHeld) return;   // held by the caller: it stays so
    // Releasing the signal can let a pending SIGALRM run at once. The errno of the TLI call is
    // kept over that, since the wrapper's caller tests it next.
    int e = errno;
    if (VysSigRelse(SIGALRM) != 0) TliLogError(3, Name, errno, "=errno, sigrelse failed");
    errno = e;
}
#else
void HoldAlarm(const char *) {}
void ReleaseAlarm(const char *) {}
#endif

// 1 to make the call (again), 0 when the wrapper is done.
int TliInterrupted(int Fd, int *Result, const char *Name)
{
    // A result of -2 marks the first round, before any call was made. It clears the leftovers of
    // an earlier call, blocks the alarm, and sets errno and t_errno to 0 so that what is found
    // afterwards belongs to this call. No path returns 0 without releasing the alarm.
    if (*Result == -2) {
        *Result = -1;
        Injected = false;
        // Descriptors up to 0 are not traced; T_open and T_free pass -1 because they have no
        // endpoint to name.
        if (Fd > 0) VysTxtTrcF(Name, "fildes=%d", Fd);
        HoldAlarm(Name);
        SavedErrno = errno;
        SavedTErrno = t_errno;
        errno = 0;
        t_errno = 0;
        return 1;
    }
    if (*Result >= 0) {
        // Fault injection: the call worked, but VysFailFName may ask for it to be reported as
        // failed. The caller then sees -1 with TSYSERR, and Injected tells Undo that there is a
        // real result to take back.
        if (VysFailFName(Name) != 0) {
            *Result = -1;
            t_errno = TSYSERR;
            Injected = true;
        } else {
            // A call that worked leaves errno and t_errno as they were before it. Code that logs
            // an earlier error after a successful T_look or T_free depends on this.
            errno = SavedErrno;
            t_errno = SavedTErrno;
        }
        ReleaseAlarm(Name);
        return 0;
    }
    // An interrupted call is repeated when InterruptAction is 1, with the alarm still held and the
    // first saved errors untouched. Otherwise the caller gets -1 with TSYSERR and EINTR, which
    // RcvFailure turns into VYS_EINTR.
    if (t_errno == TSYSERR && errno == EINTR) {
        if (InterruptAction == 1) {
            TliLogError(3, Name, t_errno, "=t_errno, retrying t_function");
            errno = 0;
            t_errno = 0;
            return 1;
        }
        TliLogError(4, Name, t_errno, "=t_errno, not retrying t_function");
        ReleaseAlarm(Name);
        return 0;
    }
    // What a non-blocking call or an event answers is a minor event.
    int level = t_errno == TLOOK || t_errno == TNODATA ? 4 : 3;
    TliLogErrorF(level, Name, t_errno, "=t_errno, errno=%d", errno);
    ReleaseAlarm(Name);
    return 0;
}

// Runs Call for as long as TliInterrupted answers 1, starting from the -2 that makes it prepare
// the first round. Call must give a negative value on failure, because anything from 0 up is taken
// as success.
template <class F> int Wrap(int Fd, const char *Name, F Call)
{
    int result = -2;
    while (TliInterrupted(Fd, &result, Name)) result = Call();
    return result;
}

// Undoes a call that worked but was counted as failed (fault injection),
// so that nothing it made is left behind.
template <class F> void Undo(F Call)
{
    if (!Injected) return;
    int e = errno, te = t_errno;
    Call();
    // The clean-up call must not hide the injected failure, so its own errors are dropped and the
    // caller still finds TSYSERR.
    errno = e;
    t_errno = te;
}

int T_open(const char *Path, int Flags, t_info *Info)
{
    // The descriptor is kept apart from the result, because fault injection turns the result into
    // -1 and Undo would otherwise have nothing to close.
    int fd = -1;
    int rc = Wrap(-1, "T_open", [&] { return fd = t_open(Path, Flags, Info); });
    Undo([&] { (void)t_close(fd); });
    return rc;
}
int T_bind(int Fd, struct t_bind *Req, struct t_bind *Ret) { return Wrap(Fd, "T_bind", [&] { return t_bind(Fd, Req, Ret); }); }
int T_unbind(int Fd) { return Wrap(Fd, "T_unbind", [&] { return t_unbind(Fd); }); }
int T_close(int Fd) { return Wrap(Fd, "T_close", [&] { return t_close(Fd); }); }
int T_connect(int Fd, t_call *Snd, t_call *Rcv) { return Wrap(Fd, "T_connect", [&] { return t_connect(Fd, Snd, Rcv); }); }
int T_rcvconnect(int Fd, t_call *Call) { return Wrap(Fd, "T_rcvconnect", [&] { return t_rcvconnect(Fd, Call); }); }
int T_getstate(int Fd) { return Wrap(Fd, "T_getstate", [&] { return t_getstate(Fd); }); }
int T_look(int Fd) { return Wrap(Fd, "T_look", [&] { return t_look(Fd); }); }
int T_snd(int Fd, uchar *Buf, int N, int Flags)
{
    return Wrap(Fd, "T_snd", [&] { return t_snd(Fd, reinterpret_cast<char *>(Buf), static_cast<unsigned>(N), Flags); });
}
int T_rcv(int Fd, uchar *Buf, int N, int *Flags)
{
    return Wrap(Fd, "T_rcv", [&] { return t_rcv(Fd, reinterpret_cast<char *>(Buf), static_cast<unsigned>(N), Flags); });
}
int T_snddis(int Fd, t_call *Call) { return Wrap(Fd, "T_snddis", [&] { return t_snddis(Fd, Call); }); }
int T_rcvdis(int Fd, t_discon *Dis) { return Wrap(Fd, "T_rcvdis", [&] { return t_rcvdis(Fd, Dis); }); }
int T_sndrel(int Fd) { return Wrap(Fd, "T_sndrel", [&] { return t_sndrel(Fd); }); }
int T_rcvrel(int Fd) { return Wrap(Fd, "T_rcvrel", [&] { return t_rcvrel(Fd); }); }
int T_sync(int Fd) { return Wrap(Fd, "T_sync", [&] { return t_sync(Fd); }); }
int T_optmgmt(int Fd, struct t_optmgmt *Req, struct t_optmgmt *Ret)
{
    return Wrap(Fd, "T_optmgmt", [&] { return t_optmgmt(Fd, Req, Ret); });
}
int T_free(void *Ptr, int Type) { return Wrap(-1, "T_free", [&] { return t_free(Ptr, Type); }); }
#ifdef VYS_TLI_HUBD
int T_listen(int Fd, t_call *Call)
{
    int rc = Wrap(Fd, "T_listen", [&] { return t_listen(Fd, Call); });
    // If fault injection fails a listen that worked, the caller's indication is already out of the
    // layer and would never be answered. Call holds its sequence number by then, so the refusal
    // goes to the right caller.
    Undo([&] { (void)t_snddis(Fd, Call); });
    return rc;
}
int T_accept(int Fd, int ResFd, t_call *Call) { return Wrap(Fd, "T_accept", [&] { return t_accept(Fd, ResFd, Call); }); }
#endif

// t_alloc returns a pointer, so Wrap does not fit; the loop turns it into 0 or -1 for
// TliInterrupted. The record belongs to the caller and must go back through T_free with the same
// Type.
void *T_alloc(int Fd, int Type, int Fields)
{
    void *p = nullptr;
    int result = -2;
    while (TliInterrupted(Fd, &result, "T_alloc")) {
        p = t_alloc(Fd, Type, Fields);
        result = p != nullptr ? 0 : -1;
    }
    // Failed by fault injection: the record goes first.
    Undo([&] { (void)t_free(p, Type); });
    return result < 0 ? nullptr : p;
}

// T_waitevent: 0 when the endpoint has an event, 11020 on time-out, else TliWaitEvent's answer.
int T_waitevent(int Fd, int Timeout)
{
    event_table e = {.Fd = Fd, .ReqEvents = POLLIN | POLLPRI, .RcvEvents = 0};
    int n = TliWaitEvent(&e, 1, Timeout);
    if (n > 0) return 0;
    return n == 0 ? VYS_ETIMEOUT : n;
}

// Diagnostic help for a failed step: traces the endpoint's state by name, or logs why it could not
// be had, and reports nothing back to the caller.
void TliPrintState(const char *Function, int Fd)
{
    int s = T_getstate(Fd);
    if (s < 0)
        TliLogError(3, Function, t_errno, "=t_errno, t_getstate()");
    else
        VysTxtTrc(Function, StateName(s));
}

// ---- Settings -----------------------------------------------------------------------

int TliPollSendDelay = -1;

// TliConnect and TliSync call this, so one of them should run before TliSend, which would read the
// -1 of "not set" as a 1 ms wait. The lower limit is INT_MIN + 1 because TliSend negates negative
// values, and -INT_MIN does not fit an int.
void TliGetSendDelayEnv()
{
    if (TliPollSendDelay == -1) TliPollSendDelay = VysEnvInt("JX_SENDDELAY", INT_MIN + 1, INT_MAX, 0);
}

// JXRELEASETMO is in seconds and the result in milliseconds: 5 gives 5000. The upper limit of
// INT_MAX / 1000 keeps the product from overflowing. With 0, the default, TliDisconnect waits for
// the release without a limit.
int ReleaseTimeout()
{
    static int ms = -1;
    if (ms < 0) ms = VysEnvInt("JXRELEASETMO", 0, INT_MAX / 1000, 0) * 1000;
    return ms;
}

// ---- Options ------------------------------------------------------------------------

// Negotiates one whole-int option at 1 on Fd: 0, 11098, 11116 or 11094.
int Negotiate(int Fd, int Level, int Name, int ServiceType, const char *Function, const char *What, const char *OptText)
{
    // The text in What is used as a format and must take four numbers in this order: service type,
    // flags, opt.maxlen and OPT_LEN. OptText is printed as it stands, before the option in hex.
    auto *req = static_cast<struct t_optmgmt *>(T_alloc(Fd, T_OPTMGMT, T_ALL));
    auto *ret = static_cast<struct t_optmgmt *>(T_alloc(Fd, T_OPTMGMT, T_ALL));
    // All three cases share one exit. The maxlen test has to come before the memcpy below, since
    // the option is written into a buffer whose size the provider decides. Whichever record was
    // obtained is freed here.
    if (req == nullptr || ret == nullptr || req->opt.maxlen < OPT_LEN) {
        TliLogError(3, Function, t_errno, "=t_errno, t_alloc t_optmgmt or maxlen too small");
        if (req != nullptr) (void)T_free(req, T_OPTMGMT);
        if (ret != nullptr) (void)T_free(ret, T_OPTMGMT);
        return VYS_EALLOC;
    }
    t_intopt opt = {.hdr = {.level = Level, .name = Name, .len = 4}, .value = 1};
    memcpy(req->opt.buf, &opt, sizeof opt);
    req->opt.len = sizeof opt;
    req->flags = T_NEGOTIATE;
    char hex[2 * OPT_LEN + 1];
    VysTxtTrcF(Function, What, ServiceType, static_cast<unsigned>(req->flags), req->opt.maxlen, OPT_LEN);
    VysTxtTrcF(Function, "%s%s", OptText, Hex(reinterpret_cast<uchar *>(req->opt.buf), OPT_LEN, hex, sizeof hex));
    int rc = VYS_OK;
    if (T_optmgmt(Fd, req, ret) < 0) {
        TliLogError(3, Function, t_errno, "=t_errno, t_optmgmt");
        rc = VYS_EOPTMGMT;
    }
    // Both records are freed whatever happened before. In the second line T_free stands before "&&
    // freed", so a failure on req does not skip ret. A failed free changes the answer only if the
    // negotiation itself went well, so the first error is the one reported.
    bool freed = T_free(req, T_OPTMGMT) == 0;
    freed = T_free(ret, T_OPTMGMT) == 0 && freed;
    if (!freed) {
        TliLogError(4, Function, t_errno, "=t_errno, t_free");
        if (rc == VYS_OK) rc = VYS_ETERMALLOC;
    }
    return rc;
}

// Switches on TCP_NODELAY unless JX_DISABLENAGLE is 0, and only for T_COTS_ORD endpoints. The
// setting is read once into the shared DisableNagle. TliConnect and TliAccept ignore the result,
// so a refused option costs speed but not the connection.
int TliDisableNagle(int Fd, int ServiceType)
{
    static const char Name[] = "TliDisableNagle";
    VysTraceScope t(Name);
    if (DisableNagle == -1) DisableNagle = VysEnvInt("JX_DISABLENAGLE", INT_MIN, INT_MAX, 1);
    if (DisableNagle == 0 || ServiceType != T_COTS_ORD) {
        VysTxtTrcF(Name, "Retaining Nagle algorithm, service type %d.", ServiceType);
        return VYS_OK;
    }
    VysTxtTrcF(Name, "Disabling Nagle algorithm, service type %d.", ServiceType);
    // The option's level is the protocol number of tcp, looked up in the system's protocol
    // database. Without that entry nothing is negotiated and VYS_ENOTALLOWED comes back.
    const protoent *p = getprotobyname("tcp");
    if (p == nullptr) {
        TliLogError(3, Name, t_errno, "=t_errno, getprotobyname failed");
        return VYS_ENOTALLOWED;
    }
    return Negotiate(Fd, p->p_proto, TCP_NODELAY, ServiceType, Name,
                     "no delay - service type = %d flags = %x\nopt.maxlen = %d size of DisableNagleOption = %d",
                     "no delay opt = ");
}

// Asks for SO_KEEPALIVE so that the system notices a peer that vanished without a disconnect.
// JX_TCPKEEPALIVE set to 0 turns it off. TliConnect, TliAccept and TliListenInit ignore the
// result.
int TliKeepAlive(int Fd, int ServiceType)
{
    static const char Name[] = "TliKeepAlive";
    VysTraceScope t(Name);
    static int keep = -1;
    if (keep == -1) {
        keep = VysEnvInt("JX_TCPKEEPALIVE", INT_MIN, INT_MAX, 1);
        VysTxtTrcF(Name, "JX_TCPKEEPALIVE = %d", keep);
    }
    if (keep == 0) return VYS_OK;
    if (ServiceType != T_COTS_ORD) {
        VysTxtTrcF(Name, "No keep alive - service type = %d", ServiceType);
        return VYS_OK;
    }
    return Negotiate(Fd, SOL_SOCKET, SO_KEEPALIVE, ServiceType, Name,
                     "keep alive - service type = %d flags = %x\nopt.maxlen = %d size of KeepAliveOption = %d",
                     "Keep alive opt = ");
}

// ---- Disconnects --------------------------------------------------------------------

// Takes a pending release or disconnect: 11100 when one was taken, 0 when
// none waits, or the failure.
int TliRcvDisc(int Fd, disc_descriptor *DiscDesc)
{
    static const char Name[] = "TliRcvDisc";
    // Callers use this both as a check and to explain a failed call. Any event other than the two
    // handled here, and a t_look that fails, gives VYS_OK, after which the caller reports its own
    // error.
    int ev = T_look(Fd);
    if (ev == T_ORDREL) {
        if (T_rcvrel(Fd) < 0) {
            TliLogError(3, Name, t_errno, "=t_errno, t_rcvrel()");
            return VYS_ERCVREL;
        }
        // The peer's orderly release is answered with our own at once, which completes the release
        // in both directions. The connection is then over for the caller, so the code is the same
        // as for a disconnect; DiscDesc is not filled in this case.
        if (T_sndrel(Fd) < 0) {
            TliLogError(3, Name, t_errno, "=t_errno, t_sndrel()");
            return VYS_ESNDREL;
        }
        VysTxtTrc(Name, "Orderley release received");
        return VYS_EPEERGONE;
    }
    if (ev == T_DISCONNECT) {
        char data[DISC_ROOM];
        t_discon d;
        memset(&d, 0, sizeof d);
        // The user data is received into a local buffer of DISC_ROOM bytes, so a null DiscDesc
        // still lets the disconnect be taken off the endpoint. The netbuf fields are, in order,
        // the room, the length and the address.
        d.udata = netbuf{sizeof data, 0, data};
        if (T_rcvdis(Fd, &d) < 0) {
            TliLogError(3, Name, t_errno, "=t_errno, t_rcvdis()");
            return VYS_ERCVDIS;
        }
        TliReason = d.reason;
        if (DiscDesc != nullptr) {
            DiscDesc->Reason = d.reason;
            DiscDesc->Length = static_cast<int>(d.udata.len);
            memcpy(DiscDesc->Data, data, d.udata.len);
        }
        VysTxtTrcF(Name, "Disconnect received TliReason = %d", TliReason);
        return VYS_EPEERGONE;
    }
    return VYS_OK;
}

// Abortive disconnect with user data from DiscDesc (may be null); on a
// listener Sequence names the caller to refuse (-1 otherwise).
int TliSendAbortive(int Fd, int Sequence, disc_descriptor *DiscDesc)
{
    static const char Name[] = "TliSendAbortive";
    // If no record can be had, a plain disconnect without sequence or data is still tried, so the
    // connection is not left standing for lack of memory.
    auto *call = static_cast<t_call *>(T_alloc(Fd, T_CALL, T_ALL));
    if (call == nullptr) {
        TliLogError(3, Name, t_errno, "=t_errno, t_alloc of t_call");
        (void)T_snddis(Fd, nullptr);
        return VYS_EALLOC;
    }
    call->sequence = Sequence;
    if (DiscDesc != nullptr && DiscDesc->Length > 0) {
        unsigned n = static_cast<unsigned>(DiscDesc->Length);
        // The data is cut to the smaller of the descriptor's array and the provider's buffer. A
        // provider that takes no disconnect data leaves maxlen at 0, and then nothing is copied
        // and the disconnect goes out without data.
        if (n > sizeof DiscDesc->Data) n = sizeof DiscDesc->Data;
        if (n > call->udata.maxlen) n = call->udata.maxlen;
        if (n > 0) memcpy(call->udata.buf, DiscDesc->Data, n);
        call->udata.len = n;
        VysBufTrc(Name, "Disconnect User Data", DiscDesc->Data, static_cast<int>(n));
    }
    if (T_snddis(Fd, call) < 0) {
        TliLogErrorEx(3, Name, t_errno, "=t_errno, t_snddis", Fd);
        (void)T_free(call, T_CALL);
        return VYS_ESNDDIS;
    }
    if (T_free(call, T_CALL) < 0) {
        TliLogError(4, Name, t_errno, "=t_errno, t_free of TCall");
        return VYS_EALLOC;
    }
    return VYS_OK;
}

// ---- Slots --------------------------------------------------------------------------

int TliClose(int Fd, VYSBOOL, VYSBOOL Unbind)
{
    // The unnamed second parameter has no effect. A failed unbind is logged together with the
    // endpoint's state and does not stop the close, so the descriptor is given up either way.
    static const char Name[] = "TliClose";
    VysTraceScope t(Name);
    if (Unbind) {
        VysTxtTrc(Name, "unbinding before close");
        if (T_unbind(Fd) < 0) {
            TliLogError(3, Name, t_errno, "=t_errno, t_unbind failure being ignored");
            TliPrintState(Name, Fd);
        }
    }
    if (T_close(Fd) < 0) {
        TliLogError(3, Name, t_errno, "=t_errno, t_close()");
        return VYS_ECLOSE;
    }
    return VYS_OK;
}

// A copy of a route address converted by GetAddr: 0 with the binary form
// in Out and its length, or the module's code.
int Convert(const uchar *Text, GETADDR GetAddr, uchar (&Out)[ADDR_BUF], int *Len)
{
    // GetAddr converts in place: Out holds the text on entry and the binary address on return, and
    // Len goes in as the room and comes out as the length. At most 80 characters are taken into
    // the zeroed 128 bytes, so the text is terminated even when the source is not.
    memset(Out, 0, sizeof Out);
    size_t n = strnlen(reinterpret_cast<const char *>(Text), 80);
    memcpy(Out, Text, n);
    *Len = ADDR_BUF;
    return GetAddr(Len, Out);
}

// Puts a converted address into a record's buffer: false when it does not fit.
bool PutAddr(netbuf *Nb, const uchar *Addr, int Len)
{
    // The record's buffer was sized by t_alloc from the provider's address limit, so a longer
    // address is refused and not cut: half an address would name another place.
    if (Len < 0 || static_cast<unsigned>(Len) > Nb->maxlen) return false;
    if (Len > 0) memcpy(Nb->buf, Addr, static_cast<size_t>(Len));
    Nb->len = static_cast<unsigned>(Len);
    return true;
}

// Opens, binds and connects one endpoint. The connect is started without blocking so that the wait
// for the confirmation can be limited, and the endpoint is set back to blocking before it is
// handed over. ConnectFd, TsduSize and ServiceType are of use only with VYS_OK; on failure
// ConnectFd is -1.
int TliConnect(uchar *Device, uchar *CalledAddr, uchar *CallingAddr, int *ConnectFd, int *TsduSize, int *ServiceType,
               GETADDR GetAddr, int CudLen, uchar *Cud)
{
    static const char Name[] = "TliConnect";
    VysTraceScope t(Name);
    TliGetSendDelayEnv();
    *ConnectFd = -1;
    t_info info;
    int fd = T_open(reinterpret_cast<char *>(Device), O_RDWR | O_CLOEXEC, &info);
    if (fd < 0) {
        TliLogError(3, Name, t_errno, "=t_errno, t_open()");
        return VYS_EOPEN;
    }
    // Until the connect is made, every return closes the endpoint.
    auto fail = [&](int Code) {
        (void)TliClose(fd, False, False);
        *ConnectFd = -1;
        return Code;
    };
    // Checked before any bind or connect: T_INFINITE means no limit, T_INVALID means no user data
    // at all, and otherwise the data must fit. With a limit of 32, a CudLen of 40 ends in
    // VYS_ECUDLONG, while 32 goes on.
    if (CudLen > 0 && info.connect != T_INFINITE && (info.connect == T_INVALID || info.connect < CudLen)) {
        TliLogErrorF(3, Name, VYS_ECUDLONG, "User data - length requested = %d, supported = %ld", CudLen, info.connect);
        return fail(VYS_ECUDLONG);
    }
    uchar addr[ADDR_BUF];
    int len = 0;
    bool bound = false;
    if (CallingAddr != nullptr && CallingAddr[0] != 0) {
        auto *b = static_cast<struct t_bind *>(T_alloc(fd, T_BIND, T_ALL));
        if (b == nullptr) {
            TliLogError(3, Name, t_errno, "=t_errno, t_alloc of t_bind");
            return fail(VYS_EALLOC);
        }
        int rc = Convert(CallingAddr, GetAddr, addr, &len);
        if (rc != VYS_OK) {
            TliLogError(3, Name, rc, "=RetCode, GetAddr() failed on CallingAddr");
            (void)T_free(b, T_BIND);
            return fail(rc);
        }
        // A queue length of 0 says that this endpoint will not listen for callers. If the wished
        // address does not fit or cannot be bound, the endpoint falls back to an address chosen by
        // the provider, so a bad calling address alone does not stop the connect.
        b->qlen = 0;
        bound = PutAddr(&b->addr, addr, len) && T_bind(fd, b, nullptr) == 0;
        if (!bound) bound = T_bind(fd, nullptr, nullptr) == 0;
        if (T_free(b, T_BIND) != 0) bound = false;
    } else {
        // Without a calling address the provider chooses one. A first failure is followed by one
        // more try before the connect is given up.
        bound = T_bind(fd, nullptr, nullptr) == 0 || T_bind(fd, nullptr, nullptr) == 0;
    }
    if (!bound) {
        TliLogErrorEx(3, Name, t_errno, "=t_errno, t_bind or t_free", fd);
        return fail(VYS_EBIND);
    }
    *ServiceType = static_cast<int>(info.servtype);
    (void)TliDisableNagle(fd, *ServiceType);

    auto *call = static_cast<t_call *>(T_alloc(fd, T_CALL, T_ALL));
    if (call == nullptr) {
        TliLogError(3, Name, t_errno, "=t_errno, t_alloc() of t_call");
        return fail(VYS_EALLOC);
    }
    int rc = Convert(CalledAddr, GetAddr, addr, &len);
    if (rc != VYS_OK || !PutAddr(&call->addr, addr, len)) {
        if (rc == VYS_OK) rc = VYS_EBADADDR;
        TliLogError(3, Name, rc, "=RetCode, GetAddr() failed on CalledAddr");
        (void)T_free(call, T_CALL);
        return fail(rc);
    }
    char hex[2 * ADDR_BUF + 1];
    VysTxtTrcF(Name, "Called address %s length = %d", Hex(addr, len, hex, sizeof hex), len);
    if (CudLen > 0) {
        unsigned n = static_cast<unsigned>(CudLen) < call->udata.maxlen ? static_cast<unsigned>(CudLen) : call->udata.maxlen;
        memcpy(call->udata.buf, Cud, n);
        call->udata.len = n;
    }

    // From here on a failure also disconnects.
    auto abandon = [&](int Code) {
        TliLogError(3, Name, t_errno, "=t_errno, TliFcntl failed");
        (void)TliSendAbortive(fd, -1, nullptr);
        (void)TliClose(fd, False, False);
        (void)T_free(call, T_CALL);
        *ConnectFd = -1;
        return Code;
    };
    *ConnectFd = fd;
    rc = TliFcntl(fd, O_NONBLOCK, 1);
    if (rc != VYS_OK) return abandon(rc);
    // On a non-blocking endpoint t_connect answers -1 with TNODATA when the request is on its way.
    // That is the good case here; every other outcome ends the attempt.
    if (T_connect(fd, call, nullptr) != -1 || t_errno != TNODATA) {
        TliLogErrorEx(3, Name, t_errno, "=t_errno, async t_connect failed", fd);
        return abandon(VYS_ECONNECT);
    }
    // The limit for the peer's answer is in milliseconds, two minutes by default, and is read
    // again for each connect.
    const int wait = VysEnvInt("JX_TLI_CONNECT_TO", 0, INT_MAX, 120000);
    event_table e = {.Fd = fd, .ReqEvents = static_cast<short>(POLLIN | POLLPRI | t_connectevents(fd)), .RcvEvents = 0};
    int n = TliWaitEvent(&e, 1, wait);
    if (n == 0) {
        VysTxtTrc(Name, "Timed out the connect confirm");
        return abandon(VYS_ECONNTMO);
    }
    if (n < 0 || n == VYS_EINTR) return abandon(n);
    // An event does not yet mean a connection: a refusal also wakes the wait and makes
    // t_rcvconnect fail. TliRcvDisc then takes the disconnect, which sets TliReason, and
    // VYS_EPEERGONE tells a refusing peer from other failures. The descriptor is local because the
    // caller passes none.
    if (T_rcvconnect(fd, nullptr) < 0) {
        TliLogErrorEx(3, Name, t_errno, "=t_errno, t_rcvconnect failed", fd);
        disc_descriptor own;
        memset(&own, 0, sizeof own);
        return abandon(TliRcvDisc(fd, &own) == VYS_EPEERGONE ? VYS_EPEERGONE : VYS_ECONNFAIL);
    }
    // TliRecWait and the release wait in TliDisconnect count on t_rcv to block, so the mode set
    // for the connect is taken back before the endpoint is handed over.
    rc = TliFcntl(fd, O_NONBLOCK, 0);
    if (rc != VYS_OK) return abandon(rc);
    if (T_free(call, T_CALL) != 0) {
        TliLogError(4, Name, t_errno, "=t_errno, t_free of Sndcall");
        // The pointer is cleared so that abandon does not pass the same record to T_free a second
        // time.
        call = nullptr;
        return abandon(VYS_EALLOC);
    }
    (void)TliKeepAlive(fd, *ServiceType);
    *TsduSize = TliNormalTsdu(info.tsdu);
    return VYS_OK;
}

// Ends a connection by the way that fits its state, and then unbinds and closes on every path, so
// Fd must not be used afterwards, whatever is returned. A DiscPend other than 0 skips straight to
// the close. The first error is the one reported.
int TliDisconnect(int Fd, int ServiceType, int DiscPend, disc_descriptor *DiscDesc, int ReleaseType)
{
    static const char Name[] = "TliDisconnect";
    VysTraceScope t(Name);
    const int tmo = ReleaseTimeout();
    int rc = VYS_OK;
    if (DiscPend == 0) {
        // The peer has disconnected already, so there is nothing to send. The waiting disconnect
        // is taken to get its reason into TliReason, and then the endpoint is closed.
        if (T_look(Fd) == T_DISCONNECT) {
            auto *d = static_cast<t_discon *>(T_alloc(Fd, T_DIS, T_ALL));
            if (d == nullptr) {
                TliLogError(3, Name, t_errno, "=t_errno, t_alloc of t_discon");
                (void)TliClose(Fd, False, True);
                return VYS_EALLOC;
            }
            if (T_rcvdis(Fd, d) < 0) {
                TliLogError(3, Name, t_errno, "=t_errno, t_rcvdis");
                (void)T_free(d, T_DIS);
                (void)TliClose(Fd, False, True);
                return VYS_ERCVDIS;
            }
            TliReason = d->reason;
            if (T_free(d, T_DIS) != 0) {
                TliLogError(4, Name, t_errno, "=t_errno, t_free of DiscInfo");
                rc = VYS_EALLOC;
            }
        } else if (int state = T_getstate(Fd); state != T_DATAXFER && !(state < 0 && t_errno == TSTATECHNG)) {
            VysTxtTrcF(Name, "Disconnect in state %s: nothing sent", StateName(state));
        } else if (ReleaseType == 1 && ServiceType == T_COTS_ORD) {
            if (T_sndrel(Fd) < 0) {
                TliLogError(3, Name, t_errno, "=t_errno, t_sndrel");
                (void)TliClose(Fd, False, True);
                return VYS_ESNDREL;
            }
            VysTxtTrc(Name, "waiting for release response");
            bool timedOut = false;
            // Data that the peer sent before its release stands in front of it, so it is read and
            // thrown away. When the release arrives, t_rcv fails with TLOOK and the loop ends.
            // With a time-out set, each round waits anew, so the limit applies to each silence and
            // not to the whole drain.
            for (;;) {
                if (tmo > 0) {
                    int w = T_waitevent(Fd, tmo);
                    if (w != 0) {
                        VysTxtTrc(Name, "Timed out waiting for release response.");
                        TliLogError(3, Name, w, "timed out waiting for release response.");
                        rc = w;
                        timedOut = true;
                        break;
                    }
                }
                uchar drop[RCV_DRAIN];
                int flags = 0;
                int n = T_rcv(Fd, drop, sizeof drop, &flags);
                if (n < 1) break;
                VysTxtTrc(Name, "data received before release response");
            }
            // After a time-out no release has come in, so t_rcvrel is left out and the endpoint is
            // simply closed. Otherwise the failure of the last t_rcv is the expected end of the
            // drain, hence the minor level 4.
            if (!timedOut) {
                TliLogErrorEx(4, Name, t_errno, "=t_errno, last t_rcv before t_rcvrel", Fd);
                if (T_rcvrel(Fd) < 0) {
                    TliLogError(3, Name, t_errno, "=t_errno, t_rcvrel");
                    VysTxtTrcF(Name, "Event on failure to receive orderly release %d", T_look(Fd));
                    rc = VYS_ERCVREL;
                } else {
                    VysTxtTrc(Name, "release response received");
                }
            }
        } else if (ReleaseType == 2) {
            VysTxtTrcF(Name, "Raw release, tli state=%s", StateName(state));
        } else {
            VysTxtTrcF(Name, "Abortive disconnect, tli state=%s", StateName(state));
            rc = TliSendAbortive(Fd, -1, DiscDesc);
        }
    }
    // The unbind is asked for here because the endpoint was bound for this one connection.
    int c = TliClose(Fd, False, True);
    if (c != VYS_OK) {
        TliLogError(3, Name, t_errno, "=t_errno, TliClose");
        if (rc == VYS_OK) rc = VYS_ECLOSE;
    }
    return rc;
}

// Opens no endpoint itself: Device names what LstnForFdInSock listens on, and its answer is
// returned. The two unnamed outputs are not written.
int TliOpen(int *Fd, char *Device, int *, int *)
{
    VysTraceScope t("TliOpen");
    *Fd = -1;   // the endpoint comes later, through FdRecv
    return LstnForFdInSock(Device);
}

int TliSend(int Fd, uchar *Buffer, int Length, int Flags, int TsduSize, disc_descriptor *DiscDesc)
{
    static const char Name[] = "TliSend";
    VysTraceScope t(Name);
    // A disconnect or release that is already waiting is taken before anything is written, so the
    // caller learns that the peer has gone, with the data in DiscDesc, and not of a failed send.
    int ev = T_look(Fd);
    if (ev < 0) {
        TliLogError(3, Name, t_errno, "=t_errno, t_look");
        return VYS_ELOOK;
    }
    if (ev == T_DISCONNECT || ev == T_ORDREL) return TliRcvDisc(Fd, DiscDesc);
    const int tsdu = TsduSize > 0 ? TsduSize : 4096;
    int sent = 0;
    while (sent < Length) {
        const int rest = Length - sent;
        // Cuts the buffer into pieces of at most one TSDU and marks all but the last with T_MORE,
        // so the peer sees one unit. With 10000 bytes and a TSDU of 4096 the pieces are 4096 and
        // 4096 with T_MORE, then 1808 with the caller's Flags. A Length of 0 sends nothing.
        const int piece = rest <= tsdu ? rest : tsdu;
        const int flags = rest <= tsdu ? Flags : (Flags | T_MORE);
        // A negative delay waits that long before each piece: -50 pauses 50 ms. Polling with no
        // events asked for works as a sleep, which an error or hang-up on the endpoint can cut
        // short.
        if (TliPollSendDelay < 0) {
            int ms = -TliPollSendDelay;
            VysTxtTrcF(Name, "Waiting for %dms", ms);
            pollfd p = {Fd, 0, 0};
            int n = poll(&p, 1, ms);
            if (n != 0) VysTxtTrcF(Name, "Poll failure for timeout of %dms = %d", ms, n);
        } else if (TliPollSendDelay > 0) {
            pollfd p = {Fd, POLLOUT, 0};
            int n = poll(&p, 1, 0);
            if (n < 0) VysTxtTrcF(Name, "Initial poll failure = %d", n);
            if (n == 0) {
                n = poll(&p, 1, -1);
                if (n < 0) VysTxtTrcF(Name, "Poll failure = %d", n);
                VysTxtTrcF(Name, "Waiting for %dms", TliPollSendDelay);
                pollfd q = {Fd, 0, 0};
                n = poll(&q, 1, TliPollSendDelay);
                if (n != 0) VysTxtTrcF(Name, "Poll failure for timeout of %dms = %d", TliPollSendDelay, n);
            }
        }
        timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        int n = T_snd(Fd, Buffer + sent, piece, flags);
        clock_gettime(CLOCK_MONOTONIC, &b);
        if (n < 0) {
            // The peer's disconnect or release met on the way reads as such.
            if (t_errno == TLOOK) {
                int d = TliRcvDisc(Fd, DiscDesc);
                if (d != VYS_OK) return d;
            }
            TliLogErrorEx(3, Name, t_errno, "=t_errno, t_snd", Fd);
            return VYS_ESEND;
        }
        char text[40];
        snprintf(text, sizeof text, "t_snd of %d bytes", n);
        VysPerfTrace(Name, text, static_cast<int>((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000));
        // t_snd may take less than the piece, so the position moves by what was accepted. The next
        // round works out the size and the T_MORE mark again from what is left.
        sent += n;
    }
    return VYS_OK;
}

int TliSendX(int Fd, uchar *Buffer, int Length, disc_descriptor *DiscDesc)
{
    static const char Name[] = "TliSendX";
    VysTraceScope t(Name);
    // Expedited data is limited to 16 bytes and goes out in a single t_snd, so a longer buffer is
    // refused before the endpoint is touched.
    if (Length > 16) return VYS_ESHORTLONG;
    int ev = T_look(Fd);
    if (ev < 0) {
        TliLogError(3, Name, t_errno, "=t_errno, t_look");
        return VYS_ELOOK;
    }
    if (ev == T_DISCONNECT || ev == T_ORDREL) return TliRcvDisc(Fd, DiscDesc);
    if (T_snd(Fd, Buffer, Length, T_EXPEDITED) < 0) {
        TliLogError(3, Name, t_errno, "=t_errno, t_snd");
        return VYS_ESEND;
    }
    return VYS_OK;
}

// A failed t_rcv: the disconnect or release it met, 11075 when interrupted
// and not retried, else 11103.
int RcvFailure(const char *Name, int Fd, disc_descriptor *DiscDesc)
{
    // The interrupt is tested first, before another wrapper runs. If TliRcvDisc then finds
    // nothing, its successful T_look has restored t_errno, so the line below still shows the error
    // of t_rcv.
    if (t_errno == TSYSERR && errno == EINTR) return VYS_EINTR;
    int d = TliRcvDisc(Fd, DiscDesc);
    if (d != VYS_OK) return d;
    TliLogError(3, Name, t_errno, "=t_errno, t_rcv");
    return VYS_ERECEIVE;
}

// Reads what is there without waiting. Length holds the room on entry and the bytes read on
// return. Flags is set only with VYS_OK, and VYS_NODATA means that nothing at all had arrived.
int TliReceive(int Fd, uchar *Buffer, int *Length, int *Flags, disc_descriptor *DiscDesc)
{
    static const char Name[] = "TliReceive";
    VysTraceScope t(Name);
    *Flags = 0;
    const int room = *Length;
    *Length = 0;
    // The endpoint's own mode is restored afterwards.
    int fl = fcntl(Fd, F_GETFL);
    // If the mode cannot be read, the endpoint counts as blocking, so it is switched and switched
    // back. An endpoint that was already non-blocking is left so.
    const bool wasNonBlocking = fl != -1 && (fl & O_NONBLOCK);
    if (!wasNonBlocking && TliFcntl(Fd, O_NONBLOCK, 1) != VYS_OK) return VYS_EROUTESTAT;
    int rc = VYS_OK;
    int flags = 0;
    // Goes on while the unit has more to come and there is room. If the data runs out in the
    // middle, what was read is still returned and T_MORE is added by hand: with room for 100 and
    // 60 bytes here, the caller gets 60 and knows that the unit is not complete.
    while (*Length < room) {
        int n = T_rcv(Fd, Buffer + *Length, room - *Length, &flags);
        if (n < 0) {
            if (t_errno == TNODATA) {
                if (*Length == 0)
                    rc = VYS_NODATA;
                else
                    flags |= T_MORE;
            } else {
                rc = RcvFailure(Name, Fd, DiscDesc);
            }
            break;
        }
        *Length += n;
        if ((flags & T_MORE) == 0) break;
    }
    if (rc == VYS_OK) *Flags = flags;
    // The mode is put back after a failed read too. Failing to do so becomes the answer only when
    // the read itself went well.
    if (!wasNonBlocking && TliFcntl(Fd, O_NONBLOCK, 0) != VYS_OK && rc == VYS_OK) rc = VYS_EROUTESTAT;
    return rc;
}

// The blocking partner of TliReceive: it returns when the unit is complete or the room is full,
// and it does not touch the endpoint's mode. Flags stays 0 on failure, although Length may already
// count bytes that were read.
int TliRecWait(int Fd, uchar *Buffer, int *Length, int *Flags, disc_descriptor *DiscDesc)
{
    static const char Name[] = "TliRecWait";
    VysTraceScope t(Name);
    *Flags = 0;
    const int room = *Length;
    *Length = 0;
    int flags = 0;
    while (*Length < room) {
        int n = T_rcv(Fd, Buffer + *Length, room - *Length, &flags);
        if (n < 0) {
            if (t_errno == TNODATA) {
                // Someone made the endpoint non-blocking: wait for the data.
                event_table e = {.Fd = Fd, .ReqEvents = POLLIN | POLLPRI, .RcvEvents = 0};
                // Waits without a time limit, then tries t_rcv again; bytes already read are kept.
                // An interrupted wait goes back to the caller as VYS_EINTR.
                int w = TliWaitEvent(&e, 1, -1);
                if (w >= 0 && w != VYS_EINTR) continue;
                return w == VYS_EINTR ? VYS_EINTR : VYS_ERECEIVE;
            }
            return RcvFailure(Name, Fd, DiscDesc);
        }
        *Length += n;
        if ((flags & T_MORE) == 0) break;
    }
    *Flags = flags;
    return VYS_OK;
}

// t_sync makes the TLI library in this process learn about an endpoint that it did not open
// itself, such as one passed from another process. The other slots that work on such a descriptor
// need this first.
int TliSync(int Fd)
{
    static const char Name[] = "TliSync";
    VysTraceScope t(Name);
    TliGetSendDelayEnv();
    if (T_sync(Fd) < 0) {
        TliLogError(3, Name, t_errno, "=t_errno, t_sync");
        return VYS_ESYNC;
    }
    return VYS_OK;
}

#ifdef VYS_TLI_HUBD
// ---- The listening half (hubd) ------------------------------------------------------

// A connect indication taken with t_listen and not yet accepted or dropped.
struct conn_ind {
    conn_ind *next;
    int ListenFd;
    t_call *Call;
};

// TliAccept copies up to this many bytes of each, and reports the length after the cut. The
// caller's CallingAddr and Cud buffers must therefore have room for 80 bytes.
constexpr unsigned CALL_COPY = 80;   // caller address and user data handed up

conn_ind *QInConHead, *QInConTail;
// Tells TliAccept which indication the last TliListen dropped. The node is already deleted by
// then, so the pointer may be compared with another but not followed. TliListen clears it at the
// start of each call.
const conn_ind *LastDiscoConnInd;

// Has to be negotiated before the bind: it lets hubd bind its listening address again while old
// connections on that address are still winding down.
int TliReuseAddr(int Fd, int ServiceType)
{
    static const char Name[] = "TliReuseAddr";
    if (ServiceType != T_COTS_ORD) {
        VysTxtTrcF(Name, "No reuse address - service type = %d", ServiceType);
        return VYS_OK;
    }
    return Negotiate(Fd, SOL_SOCKET, SO_REUSEADDR, ServiceType, Name,
                     "reuse address - service type = %d flags = %x\nopt.maxlen = %d size of ReuseAddrOption = %d",
                     "reuse address opt = ");
}

// Both settings are read together the first time and kept, so testing cots alone is enough. They
// limit how many callers may wait unanswered on a listening endpoint.
void QueueLengths(int *Cots, int *CotsOrd)
{
    static int cots = -1, ord = -1;
    if (cots < 0) {
        cots = VysEnvInt("JX_TLI_COTS_QLEN", 0, INT_MAX, 200);
        ord = VysEnvInt("JX_TLI_COTSORD_QLEN", 0, INT_MAX, 200);
    }
    *Cots = cots;
    *CotsOrd = ord;
}

// On failure Node is null and nothing is left allocated. On success the node is not in the queue
// yet, so the caller has to pass it to TliQConnInd.
int TliAllocConnInd(conn_ind **Node, int Fd)
{
    static const char Name[] = "TliAllocConnInd";
    *Node = new (std::nothrow) conn_ind{nullptr, -1, nullptr};
    if (*Node == nullptr) {
        TliLogError(3, Name, errno, "=errno, malloc failed");
        return VYS_ENOMEM;
    }
    (*Node)->Call = static_cast<t_call *>(T_alloc(Fd, T_CALL, T_ALL));
    if ((*Node)->Call == nullptr) {
        TliLogError(3, Name, t_errno, "=t_errno, t_alloc of t_call failed");
        delete *Node;
        *Node = nullptr;
        return VYS_EALLOC;
    }
    return VYS_OK;
}

// Appends at the tail, which lets Oldest find the first arrival by walking from the head. From
// here on the queue owns the node, and TliDQConnInd is the way to get rid of it.
int TliQConnInd(conn_ind *Node, int ListenFd)
{
    static const char Name[] = "TliQConnInd";
    Node->ListenFd = ListenFd;
    Node->next = nullptr;
    if (QInConHead == nullptr) {
        VysTxtTrc(Name, "Q empty");
        QInConHead = QInConTail = Node;
    } else {
        VysTxtTrc(Name, "Q not empty");
        QInConTail->next = Node;
        QInConTail = Node;
    }
    return VYS_OK;
}

// Unlinks the node and frees its record and itself, so every pointer to it is dead afterwards. A
// node that is not in the queue is only logged: it is neither read nor freed.
void TliDQConnInd(conn_ind *Node)
{
    static const char Name[] = "TliDQConnInd";
    conn_ind *prev = nullptr;
    conn_ind *n = QInConHead;
    while (n != nullptr && n != Node) {
        prev = n;
        n = n->next;
    }
    if (n == nullptr) {
        TliLogErrorF(3, Name, 0, "TliDQConnInd, failed to find connect indication 0x%p", static_cast<void *>(Node));
        return;
    }
    if (prev == nullptr) {
        VysTxtTrc(Name, "entry found at beginning of Q");
        QInConHead = n->next;
    } else {
        VysTxtTrc(Name, n->next == nullptr ? "entry found at the end of Q" : "entry found in the middle of Q");
        prev->next = n->next;
    }
    // Removing the last node moves the tail back to the one before it. If the node was also the
    // first, prev is null, so head and tail both become null and the queue is empty again.
    if (QInConTail == n) QInConTail = prev;
    if (T_free(n->Call, T_CALL) != 0) TliLogError(3, Name, t_errno, "=t_errno, TliDQConnInd, t_free failed");
    delete n;
}

conn_ind *Oldest(int ListenFd)
{
    for (conn_ind *n = QInConHead; n != nullptr; n = n->next)
        if (n->ListenFd == ListenFd) return n;
    return nullptr;
}

// Opens a listening endpoint and binds it to CalledAddr. On success ListenFd holds it, ready for
// TliListen; on every failure it is -1 and nothing stays open.
int TliListenInit(int *ListenFd, uchar *Device, uchar *CalledAddr, GETADDR GetAddr)
{
    static const char Name[] = "TliListenInit";
    VysTraceScope t(Name);
    t_info info;
    int fd = T_open(reinterpret_cast<char *>(Device), O_RDWR | O_CLOEXEC, &info);
    *ListenFd = fd;
    if (fd < 0) {
        TliLogErrorF(3, Name, 0, "TliListenInit:t_open failed t_errno=%d errno=%d Device=%s", t_errno, errno,
                     reinterpret_cast<char *>(Device));
        return VYS_EOPEN;
    }
    struct t_bind *req = nullptr, *ret = nullptr;
    // Every failure from here on closes the endpoint and frees its records.
    auto fail = [&](int Code) {
        if (req != nullptr) (void)T_free(req, T_BIND);
        if (ret != nullptr) (void)T_free(ret, T_BIND);
        (void)TliClose(fd, False, False);
        *ListenFd = -1;
        return Code;
    };
    int r;
    // Sets close-on-exec with fcntl as well as through the t_open flags, repeating the call if a
    // signal interrupts it, so that programs started by hubd do not inherit the listening
    // endpoint.
    while ((r = fcntl(fd, F_SETFD, FD_CLOEXEC)) == -1 && errno == EINTR) {
    }
    if (r == -1) {
        VysTxtTrc(Name, "fcntl Failure");
        return fail(-1);
    }
    (void)TliReuseAddr(fd, static_cast<int>(info.servtype));
    req = static_cast<struct t_bind *>(T_alloc(fd, T_BIND, T_ALL));
    ret = static_cast<struct t_bind *>(T_alloc(fd, T_BIND, T_ALL));
    if (req == nullptr || ret == nullptr) {
        TliLogError(3, Name, t_errno, "=t_errno, t_alloc of t_bind");
        return fail(VYS_EALLOC);
    }
    uchar addr[ADDR_BUF];
    int len = 0;
    int rc = Convert(CalledAddr, GetAddr, addr, &len);
    if (rc != VYS_OK) return fail(rc);
    if (!PutAddr(&req->addr, addr, len)) return fail(VYS_EBADADDR);
    char hex[2 * ADDR_BUF + 1];
    VysTxtTrcF(Name, "Listening address is %s length = %d", Hex(addr, len, hex, sizeof hex), len);
    int cots = 0, ord = 0;
    QueueLengths(&cots, &ord);
    // A queue length above 0 is what makes the endpoint able to take connect indications.
    req->qlen = static_cast<unsigned>(info.servtype == T_COTS_ORD ? ord : cots);
    TliLogError(3, Name, static_cast<int>(req->qlen), "=qlen, Request qlen");
    if (T_bind(fd, req, ret) < 0) {
        TliLogErrorEx(3, Name, t_errno, "=t_errno, t_bind()", fd);
        return fail(VYS_EBIND);
    }
    // The provider may grant another queue length than the one asked for; that is logged and
    // accepted, unless 0 was asked for. With the length as asked, the bound address must match
    // byte for byte, because callers could not reach hubd at a different one.
    if (ret->qlen != req->qlen) {
        TliLogError(3, Name, static_cast<int>(ret->qlen), "=qlen, t_bind() returned different qlen");
        if (req->qlen == 0) return fail(VYS_EBIND);
    } else if (ret->addr.len != req->addr.len || memcmp(ret->addr.buf, req->addr.buf, req->addr.len) != 0) {
        VysTxtTrcF(Name, "Bound address different - %s length = %d",
                   Hex(reinterpret_cast<uchar *>(ret->addr.buf), static_cast<int>(ret->addr.len), hex, sizeof hex),
                   static_cast<int>(ret->addr.len));
        TliLogError(3, Name, fd, "=ListenFd, bound address different");
        return fail(VYS_EBIND);
    }
    bool freed = T_free(req, T_BIND) == 0;
    freed = T_free(ret, T_BIND) == 0 && freed;
    // Both records are gone, so the pointers are cleared before fail can run and free them again.
    req = ret = nullptr;
    if (!freed) {
        TliLogError(4, Name, t_errno, "=t_errno, t_free");
        return fail(VYS_EBIND);
    }
    (void)TliKeepAlive(fd, static_cast<int>(info.servtype));
    return VYS_OK;
}

// Takes one event from the listening endpoint. VYS_OK covers two outcomes: a new caller was
// queued, or a waiting caller withdrew and was dropped, in which case LastDiscoConnInd is set.
// TliAccept also calls this in the middle of an accept.
int TliListen(int ListenFd)
{
    static const char Name[] = "TliListen";
    VysTraceScope t(Name);
    LastDiscoConnInd = nullptr;
    int ev = T_look(ListenFd);
    if (ev < 0) {
        TliLogErrorF(3, Name, ListenFd, "=ListenFd, t_look failed t_errno = %d errno = %d", t_errno, errno);
        return VYS_ELOOK;
    }
    if (ev == 0) {
        TliLogError(3, Name, ListenFd, "=ListenFd, TliListen: No event exists");
        VysTxtTrc(Name, "NO event rcvd");
        return VYS_ENOCONNIND;
    }
    if (ev == T_LISTEN) {
        VysTxtTrc(Name, "Rcvd T_LISTEN event");
        conn_ind *node = nullptr;
        int rc = TliAllocConnInd(&node, ListenFd);
        if (rc == VYS_OK) rc = TliQConnInd(node, ListenFd);
        if (rc != VYS_OK) {
            TliLogError(3, Name, t_errno, "=t_errno, TliQConnInd failed");
            return rc;
        }
        VysTxtTrc(Name, "Listen for next connection");
        // The node is queued before t_listen fills its record, so a failed listen has to take it
        // out again through TliDQConnInd, which frees both.
        if (T_listen(ListenFd, node->Call) < 0) {
            TliLogErrorEx(3, Name, t_errno, "=t_errno, t_listen failed", ListenFd);
            TliDQConnInd(node);
            return VYS_ELISTEN;
        }
        VysTxtTrcF(Name, "Sequence = %d", node->Call->sequence);
        return VYS_OK;
    }
    if (ev == T_DISCONNECT) {
        VysTxtTrc(Name, "Rcvd T_DISCONNECT event");
        auto *d = static_cast<t_discon *>(T_alloc(ListenFd, T_DIS, T_ALL));
        if (d == nullptr) {
            TliLogError(3, Name, t_errno, "=t_errno, t_alloc of t_discon failed");
            return VYS_EALLOC;
        }
        if (T_rcvdis(ListenFd, d) < 0) {
            TliLogError(3, Name, t_errno, "=t_errno, t_rcvdis failed");
            (void)T_free(d, T_DIS);
            return VYS_ERCVDIS;
        }
        TliReason = d->reason;
        // Sequence numbers tell callers apart on one listening endpoint, so the endpoint is
        // compared as well. The pointer is noted before the node is dropped, because TliAccept
        // needs it to see whether its own caller went away.
        conn_ind *match = nullptr;
        for (conn_ind *n = QInConHead; n != nullptr && match == nullptr; n = n->next)
            if (n->ListenFd == ListenFd && n->Call->sequence == d->sequence) match = n;
        if (match != nullptr) {
            LastDiscoConnInd = match;
            TliDQConnInd(match);
        } else {
            TliLogError(3, Name, d->sequence, "=sequence, t_rcvdis - No sequence match");
        }
        TliLogErrorF(3, Name, ListenFd, "=ListenFd, received disconnect reason=%d sequence=%d", d->reason, d->sequence);
        (void)T_free(d, T_DIS);
        return VYS_OK;
    }
    if (ev == T_ERROR) {
        TliLogError(3, Name, t_errno, "=t_errno, T_ERROR received");
        VysTxtTrc(Name, "Rcvd T_ERROR event");
        return VYS_ENOCONNIND;
    }
    TliLogError(3, Name, ev, "=TLI event, unexpected event");
    VysTxtTrc(Name, "NO event rcvd");
    return VYS_ENOCONNIND;
}

// Refuses the caller of Node and drops its indication.
void Refuse(int ListenFd, conn_ind *Node)
{
    (void)TliSendAbortive(ListenFd, Node->Call->sequence, nullptr);
    TliDQConnInd(Node);
}

// The nanosecond part may be negative and the sum is still right: from 1.9 s to 3.1 s it is 2 -
// 0.8 = 1.2.
double Seconds(const timespec &A, const timespec &B) { return static_cast<double>(B.tv_sec - A.tv_sec) + (B.tv_nsec - A.tv_nsec) / 1e9; }

int TliAccept(int ListenFd, int *AcceptFd, int *TsduSize, int *ServiceType, uchar *Device, uchar *MoreCalls,
              uchar *CalledAddr, GETADDR GetAddr, uchar *CallingAddr, int *CallingAddrLen, uchar *Cud, int *CudLen)
{
    static const char Name[] = "TliAccept";
    VysTraceScope t(Name);
    *AcceptFd = -1;
    // Each round tries the oldest waiting caller of this endpoint. One that withdrew or could not
    // be accepted is dropped and the next is tried; the loop ends with a connection, a failure, or
    // VYS_ENOCONNWAIT when the queue has no more for ListenFd.
    for (;;) {
        *MoreCalls = 1;
        conn_ind *node = Oldest(ListenFd);
        if (node == nullptr) {
            TliLogError(3, Name, ListenFd, "=ListenFd, no outstanding connection found");
            *MoreCalls = 0;
            return VYS_ENOCONNWAIT;
        }
        timespec t0, t1, t2, t3;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        t_info info;
        int res = T_open(reinterpret_cast<char *>(Device), O_RDWR | O_CLOEXEC, &info);
        if (res < 0) {
            TliLogErrorF(3, Name, ListenFd, "=ListenFd, t_open t_errno=%d errno=%d Device = %s", t_errno, errno,
                         reinterpret_cast<char *>(Device));
            Refuse(ListenFd, node);
            *MoreCalls = Oldest(ListenFd) != nullptr;
            return VYS_EOPEN;
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        // For failures between t_open and the accept: the caller is refused so that it does not
        // wait for an answer that will not come, then the new endpoint is closed. MoreCalls is
        // worked out last, when the refused node is out of the queue.
        auto fail = [&](int Code) {
            Refuse(ListenFd, node);
            (void)T_close(res);
            *MoreCalls = Oldest(ListenFd) != nullptr;
            return Code;
        };
        // ServiceType goes in as the type of the listening endpoint and comes out as that of the
        // accepted one. With T_COTS_ORD the provider chooses the address, with one retry; other
        // types try CalledAddr first.
        if (*ServiceType == T_COTS_ORD) {
            VysTxtTrc(Name, "T_COTS_ORD - no bind address required");
            if (T_bind(res, nullptr, nullptr) < 0 && T_bind(res, nullptr, nullptr) < 0) {
                TliLogError(3, Name, t_errno, "=t_errno, t_bind() null address");
                return fail(VYS_EBIND);
            }
        } else {
            uchar addr[ADDR_BUF];
            int len = 0;
            int rc = Convert(CalledAddr, GetAddr, addr, &len);
            if (rc != VYS_OK) {
                TliLogErrorF(3, Name, ListenFd, "=ListenFd, GetAddr addr=%s", reinterpret_cast<char *>(CalledAddr));
                return fail(rc);
            }
            auto *req = static_cast<struct t_bind *>(T_alloc(res, T_BIND, T_ALL));
            auto *ret = static_cast<struct t_bind *>(T_alloc(res, T_BIND, T_ALL));
            if (req == nullptr || ret == nullptr) {
                TliLogErrorF(3, Name, ListenFd, "=ListenFd, t_alloc t_errno = %d errno = %d Device = %s", t_errno,
                             errno, reinterpret_cast<char *>(Device));
                if (req != nullptr) (void)T_free(req, T_BIND);
                if (ret != nullptr) (void)T_free(ret, T_BIND);
                return fail(VYS_EALLOC);
            }
            req->qlen = 0;
            bool ok = PutAddr(&req->addr, addr, len) && T_bind(res, req, ret) == 0;
            if (ok && (ret->qlen != req->qlen || ret->addr.len != req->addr.len ||
                       memcmp(ret->addr.buf, req->addr.buf, req->addr.len) != 0)) {
                char h1[2 * ADDR_BUF + 1], h2[2 * ADDR_BUF + 1];
                TliLogErrorF(4, Name, ListenFd,
                             "=ListenFd, warning t_bound address not as requested qlen=%u len=%u response qlen=%u "
                             "len=%u devic =%s %s %s",
                             req->qlen, req->addr.len, ret->qlen, ret->addr.len, reinterpret_cast<char *>(Device),
                             Hex(reinterpret_cast<uchar *>(req->addr.buf), static_cast<int>(req->addr.len), h1, sizeof h1),
                             Hex(reinterpret_cast<uchar *>(ret->addr.buf), static_cast<int>(ret->addr.len), h2, sizeof h2));
            }
            // If the wished address does not fit or is refused, an address of the provider's
            // choice will do. A bound address that differs from the request is only a warning
            // here, unlike in TliListenInit, since callers do not dial this endpoint.
            if (!ok) ok = T_bind(res, nullptr, nullptr) == 0;
            bool freed = T_free(req, T_BIND) == 0;
            freed = T_free(ret, T_BIND) == 0 && freed;
            if (!freed) TliLogErrorF(3, Name, ListenFd, "=ListenFd, t_free t_errno=%d errno=%d", t_errno, errno);
            if (!ok) return fail(VYS_EBIND);
        }
        clock_gettime(CLOCK_MONOTONIC, &t2);

        // The responding endpoint of an accept that did not happen: 0, or 11101.
        auto closeResponding = [&]() {
            if (T_close(res) == 0) return static_cast<int>(VYS_OK);
            TliLogError(3, Name, t_errno, "=t_errno, t_close() on responding fd");
            *MoreCalls = Oldest(ListenFd) != nullptr;
            return static_cast<int>(VYS_ECLOSE);
        };
        // Kept outside the node, because TliListen may delete the node during the loop below, and
        // the log line after that still needs the number.
        const int sequence = node->Call->sequence;   // the node may go in line
        int inLine = 0;
        bool withdrawn = false;
        // t_accept fails with TLOOK while another event waits on the listening endpoint, so each
        // such event is taken by TliListen and the accept is tried again. Three new callers
        // arriving meanwhile mean three rounds and three more nodes in the queue.
        for (;;) {
            VysTxtTrc(Name, "Accept next connection");
            if (T_accept(ListenFd, res, node->Call) == 0) break;
            if (t_errno != TLOOK) {
                TliLogErrorF(3, Name, ListenFd, "=ListenFd, TliAccept:t_accept rejected t_errno=%d errno=%d sequence=%d",
                             t_errno, errno, node->Call->sequence);
                Refuse(ListenFd, node);   // no caller is left waiting in the layer
                withdrawn = true;
                break;
            }
            // A new event on the listening endpoint, handled in line.
            int rc = TliListen(ListenFd);
            // The node is still in the queue here: TliListen drops another node than its own new
            // one only on the path that returns VYS_OK, so refusing it is valid.
            if (rc != VYS_OK) {
                TliLogError(3, Name, ListenFd, "=ListenFd, listen failure, accept suspended");
                Refuse(ListenFd, node);
                if (int c = closeResponding(); c != VYS_OK) return c;
                *MoreCalls = Oldest(ListenFd) != nullptr;
                return VYS_ENOCONNIND;
            }
            // The caller being accepted has withdrawn. TliListen has already freed its node, so
            // node may be compared here but not used or refused.
            if (LastDiscoConnInd == node) {
                TliLogError(3, Name, sequence, "=Sequence, ConnInd disconnected");
                withdrawn = true;   // the node is gone already
                break;
            }
            ++inLine;
        }
        // The responding endpoint was opened and bound for the lost caller, so it is closed, and
        // the next round opens a fresh one.
        if (withdrawn) {
            if (int c = closeResponding(); c != VYS_OK) return c;
            continue;   // the next indication of this endpoint, if any
        }
        clock_gettime(CLOCK_MONOTONIC, &t3);
        if (inLine > 0) TliLogError(4, Name, inLine, "=TliEvents listen events handled inline");
        VysPerfTrace(Name, "t_open", static_cast<int>(Seconds(t0, t1)));
        VysPerfTrace(Name, "t_bind", static_cast<int>(Seconds(t1, t2)));
        VysPerfTrace(Name, "t_accept", static_cast<int>(Seconds(t2, t3)));
        // The record c belongs to the node, so address and user data have to be copied out before
        // TliDQConnInd frees both.
        t_call *c = node->Call;
        int alen = static_cast<int>(c->addr.len < CALL_COPY ? c->addr.len : CALL_COPY);
        memcpy(CallingAddr, c->addr.buf, static_cast<size_t>(alen));
        *CallingAddrLen = alen;
        int ulen = static_cast<int>(c->udata.len < CALL_COPY ? c->udata.len : CALL_COPY);
        if (ulen > 0) memcpy(Cud, c->udata.buf, static_cast<size_t>(ulen));
        *CudLen = ulen;
        char hex[2 * CALL_COPY + 1];
        VysTxtTrcF(Name, "Calling address is %s length = %d", Hex(CallingAddr, alen, hex, sizeof hex), alen);
        VysTxtTrcF(Name, "Call user data is %s length = %d", Hex(Cud, ulen, hex, sizeof hex), ulen);
        TliDQConnInd(node);
        *AcceptFd = res;
        *TsduSize = TliNormalTsdu(info.tsdu);
        *ServiceType = static_cast<int>(info.servtype);
        (void)TliKeepAlive(res, *ServiceType);
        *MoreCalls = Oldest(ListenFd) != nullptr;
        (void)TliDisableNagle(res, *ServiceType);
        return VYS_OK;
    }
}
#else
// The library has no listening half.
int TliListenInit(int *ListenFd, uchar *, uchar *, GETADDR)
{
    *ListenFd = -1;
    return VYS_OK;
}
int TliListen(int) { return VYS_OK; }
// Reports success without a connection: AcceptFd is -1 and the lengths are 0, so a caller has to
// look at the descriptor. TsduSize and ServiceType are not written.
int TliAccept(int, int *AcceptFd, int *, int *, uchar *, uchar *MoreCalls, uchar *, GETADDR, uchar *, int *CallingAddrLen,
              uchar *, int *CudLen)
{
    *AcceptFd = -1;
    *MoreCalls = 0;
    *CallingAddrLen = 0;
    *CudLen = 0;
    return VYS_OK;
}
#endif

} // namespace

#ifdef VYS_TLI_HUBD
// Gives the table a different name in each build, so that hubd can hold its own row next to the
// library's.
#define VYS_TLI_ROW HubTliTpRow
#else
#define VYS_TLI_ROW TliTpRow
#endif

// The table through which the functions above are reached from outside. With constinit it is
// filled at compile time, so it can be used while other static objects are still being set up.
constinit const transport_funcs VYS_TLI_ROW = {
    .Connect = TliConnect,
    .Disconnect = TliDisconnect,
    .ListenInit = TliListenInit,
    .Listen = TliListen,
    .Accept = TliAccept,
    .Open = TliOpen,
    .Close = TliClose,
    .Send = TliSend,
    .Sendx = TliSendX,
    .Receive = TliReceive,
    .RecWait = TliRecWait,
    .WaitEvent = TliWaitEvent,
    .FdControl = TliFcntl,
    .IOControl = TliIOctl,
    .Sync = TliSync,
    .Supported = VYS_TP_PASSFD,
};
