// Terminal control through pseudo messages: the program side.
#include "vys_term.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_fdpass.h"
#include "vys_ipc.h"
#include "vys_settings.h"
#include "vys_signal.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

// Lets a program obtain and use a terminal connection by exchanging small frames with termhost
// over its own standard output and standard input. A frame is a magic, a length byte and a body,
// and the terminal is put into raw mode around each exchange. VysAllocTerm registers with hubd,
// asks termhost for the connection, receives its descriptor over a local socket and fills a
// ConTable slot. After that the order is attach, detach and release, with TermStatus deciding
// which call is allowed and TermRef holding the one handle. The signal handler calls share that
// state, and a detach is refused while the handler is released.
int VysTermGm = VYS_TERM_MAGIC_DEFAULT;

namespace {

enum { TERM_NONE = 0, TERM_ALLOCATED = 1, TERM_ATTACHED = 2 };

int TermStatus = TERM_NONE;
// 1 after VysReleaseHandler has let SIGIO through; the set, clear and hold calls and a new
// allocation put it back to 0. VysTermDetach insists on 0.
int Handler = 0;
int RawMode = 0;
termios SavedModes;
VYS_SREF TermRef = 0;   // 0: none (handle 0 is never given out)

void Trace(const char *Name, int Rc)
{
    if (Rc != VYS_OK) VysTxtTrcF(Name, "result %d", Rc);
    VysEETrc(Name, VYS_EXIT);
}

// Standard input raw: no processing either way, 8 bits, no echo, no
// editing, no signal characters; a read returns after one byte.
int EnterRaw()
{
    // A request sent with KeepRaw leaves raw mode on, and the read of its answer enters here
    // again. Without this return the second call would save the raw modes over the user's own, and
    // LeaveRaw could not bring them back.
    if (RawMode) return VYS_OK;
    if (tcgetattr(0, &SavedModes) != 0) return VYS_ETERMRAW;
    termios t = SavedModes;
    t.c_iflag = 0;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 127;
    if (tcsetattr(0, TCSANOW, &t) != 0) return VYS_ETERMRAW;
    RawMode = 1;
    return VYS_OK;
}

int LeaveRaw()
{
    if (!RawMode) return VYS_OK;
    RawMode = 0;
    int rc;
    // TCSADRAIN lets written output leave before the modes change, so the end of a frame still
    // goes out unprocessed. A signal during that wait only causes another try.
    while ((rc = tcsetattr(0, TCSADRAIN, &SavedModes)) != 0 && errno == EINTR) {
    }
    return rc == 0 ? VYS_OK : VYS_ETERMRESTORE;
}

long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// One byte of standard input before Deadline: 0, 11020 (end of input or
// time-out) or 11152.
int ReadByte(uchar *B, long Deadline)
{
    for (;;) {
        // Deadline is an absolute time, so what is left is worked out anew after each signal or
        // empty poll, and interruptions cannot stretch the wait.
        long left = Deadline - NowMs();
        if (left <= 0) return VYS_ETIMEOUT;
        pollfd p = {.fd = 0, .events = POLLIN, .revents = 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return VYS_ESTDIN;
        if (r <= 0) continue;
        ssize_t n = read(0, B, 1);
        if (n == 1) return VYS_OK;
        if (n == 0) return VYS_ETIMEOUT;
        if (errno != EINTR && errno != EAGAIN) return VYS_ESTDIN;
    }
}

// The test for 0 makes a caller's handle of 0 fail while no terminal is allocated, when TermRef is
// 0 as well.
int CheckHandle(VYS_SREF Handle) { return TermRef != 0 && Handle == TermRef ? VYS_OK : VYS_EBADHANDLE; }

// DEREGISTER TERMINAL CONTROL PID for the session.
int Deregister(int ResourceNumber)
{
    ipc_dereg_pid_msg m;
    memset(&m, 0, sizeof m);
    m.MsgType = IPC_DEREGISTER_TERMCTL;
    m.ResourceNumber = ResourceNumber;
    return VysHubdRequest(&m, sizeof m, nullptr);
}

} // namespace

void VysSetMagic()
{
    // VysAllocTerm calls this before its first frame, since sending, searching and reading all
    // compare against the value stored here.
    VysTermGm = VysEnvInt("QUANPSEUDOMETA", INT_MIN, INT_MAX, VYS_TERM_MAGIC_DEFAULT);
}

// The bytes are copied as the int lies in memory, so the magic on the wire follows this machine's
// byte order.
void VysTermMagic(uchar Out[VYS_PSEUDO_MAGIC]) { memcpy(Out, &VysTermGm, VYS_PSEUDO_MAGIC); }

size_t VysPseudoFrame(uchar *Out, size_t OutSize, const uchar *Body, size_t N)
{
    // The length travels in one byte, hence the limit of 255. A body that is too long or does not
    // fit Out yields 0 and leaves Out untouched.
    if (N > 255 || OutSize < VYS_PSEUDO_HDR + N) return 0;
    VysTermMagic(Out);
    Out[VYS_PSEUDO_MAGIC] = static_cast<uchar>(N);
    if (N > 0) memcpy(Out + VYS_PSEUDO_HDR, Body, N);
    return VYS_PSEUDO_HDR + N;
}

vys_pseudo_find VysFindPseudoFrame(const uchar *Bytes, size_t Count, size_t From, size_t *At, size_t *BodyLength)
{
    uchar magic[VYS_PSEUDO_MAGIC];
    VysTermMagic(magic);
    for (size_t p = From; p + VYS_PSEUDO_HDR < Count; ++p) {
        // Comparing the first byte alone skips most ordinary terminal output without a call to
        // memcmp.
        if (Bytes[p] != magic[0] || memcmp(Bytes + p, magic, VYS_PSEUDO_MAGIC) != 0) continue;
        *At = p;
        *BodyLength = Bytes[p + VYS_PSEUDO_MAGIC];
        // The loop condition keeps p + VYS_PSEUDO_HDR below Count, so the subtraction cannot wrap.
        // With a length byte of 10 and only 4 bytes after the header the result is incomplete; At
        // and BodyLength are set in that case too.
        return *BodyLength <= Count - p - VYS_PSEUDO_HDR ? VYS_PSEUDO_FRAME : VYS_PSEUDO_INCOMPLETE;
    }
    return VYS_PSEUDO_NONE;
}

// Reads numbers separated by spaces until the array is full, the text ends or a word is not a
// number. Count tells how many were good even on failure, and text after the last wanted number is
// not looked at.
int VysParseAllocText(const char *Text, size_t Length, int Numbers[VYS_TERM_ALLOC_NUMBERS], int *Count)
{
    *Count = 0;
    size_t i = 0;
    while (*Count < VYS_TERM_ALLOC_NUMBERS) {
        while (i < Length && Text[i] == ' ') ++i;
        if (i >= Length || Text[i] == '\0') break;
        char word[16];
        size_t n = 0;
        while (i < Length && Text[i] != ' ' && Text[i] != '\0') {
            // Characters beyond the room in word are counted but not stored, so the check after
            // the loop can tell. A word of 15 characters passes (15 + 1 is not above 16), one of
            // 16 ends the parse.
            if (n + 1 < sizeof word) word[n] = Text[i];
            ++n;
            ++i;
        }
        if (n + 1 > sizeof word) break;
        word[n] = '\0';
        if (!VysParseInt(word, INT_MIN, INT_MAX, &Numbers[*Count])) break;
        ++*Count;
    }
    return *Count == VYS_TERM_ALLOC_NUMBERS ? VYS_OK : VYS_EBADMSG;
}

// Writes the whole frame in raw mode. With KeepRaw the terminal stays raw after success, so an
// answer is neither echoed nor held back for a newline; the caller must then read it with
// VysGetPseudoMsg or call LeaveRaw. A failed write restores the modes here.
int VysSendPseudoMsg(const uchar *Frame, int Length, int KeepRaw)
{
    static const char Name[] = "VysSendPseudoMsg";
    VysEETrc(Name, VYS_ENTRY);
    int rc = EnterRaw();
    if (rc != VYS_OK) {
        Trace(Name, rc);
        return rc;
    }
    size_t done = 0;
    while (done < static_cast<size_t>(Length)) {
        ssize_t n = write(1, Frame + done, static_cast<size_t>(Length) - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Standard output may be non-blocking. The poll only paces the retries: its result is not
        // used, and the number of tries has no limit.
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {.fd = 1, .events = POLLOUT, .revents = 0};
            poll(&p, 1, 100);
            continue;
        }
        (void)LeaveRaw();
        Trace(Name, VYS_ESTDOUT);
        return VYS_ESTDOUT;
    }
    if (!KeepRaw) rc = LeaveRaw();
    Trace(Name, rc);
    return rc;
}

int VysPseudoReq(int Type, int KeepRaw)
{
    static const char Name[] = "VysPseudoReq";
    VysEETrc(Name, VYS_ENTRY);
    uchar body = static_cast<uchar>(Type);
    uchar frame[VYS_PSEUDO_HDR + 1];
    size_t n = VysPseudoFrame(frame, sizeof frame, &body, 1);
    int rc = VysSendPseudoMsg(frame, static_cast<int>(n), KeepRaw);
    Trace(Name, rc);
    return rc;
}

// Skips input up to the magic, then reads the length byte and the body. Whatever the outcome it
// leaves raw mode, including one kept on by the request before it, and a read error takes
// precedence over a restore error. Length stays 0 on failure.
int VysGetPseudoMsg(uchar *Buffer, int Size, int *Length)
{
    static const char Name[] = "VysGetPseudoMsg";
    VysEETrc(Name, VYS_ENTRY);
    *Length = 0;
    int rc = EnterRaw();
    uchar magic[VYS_PSEUDO_MAGIC], seen[VYS_PSEUDO_MAGIC] = {0, 0, 0, 0};
    VysTermMagic(magic);
    // One deadline covers magic, length and body together, so a slow trickle of bytes or a user
    // who keeps typing cannot prolong the wait.
    const long deadline = NowMs() + VYS_TERM_ANSWER_WAIT * 1000L;
    // The magic is the last four bytes read: what came before it (keys the
    // user typed meanwhile) is dropped.
    size_t have = 0;
    while (rc == VYS_OK) {
        uchar b;
        rc = ReadByte(&b, deadline);
        if (rc != VYS_OK) break;
        // Sliding by one byte instead of restarting after a mismatch keeps a magic that begins
        // inside a failed partial match.
        memmove(seen, seen + 1, VYS_PSEUDO_MAGIC - 1);
        seen[VYS_PSEUDO_MAGIC - 1] = b;
        // The count keeps the zeros that seen starts with from passing for input: a magic of 0 0 0
        // 5 would otherwise match after the single byte 5.
        if (++have >= VYS_PSEUDO_MAGIC && memcmp(seen, magic, VYS_PSEUDO_MAGIC) == 0) break;
    }
    uchar n = 0;
    if (rc == VYS_OK) rc = ReadByte(&n, deadline);
    // The body must be shorter than Size, so a buffer of 6 takes at most 5 bytes.
    if (rc == VYS_OK && static_cast<int>(n) >= Size) rc = VYS_EANSWERLONG;
    for (int i = 0; rc == VYS_OK && i < n; ++i) rc = ReadByte(Buffer + i, deadline);
    if (rc == VYS_OK) *Length = n;
    int restore = LeaveRaw();
    if (rc == VYS_OK) rc = restore;
    Trace(Name, rc);
    return rc;
}

// VYS_OK does not by itself mean that a terminal was allocated. Without a usable QUANLINEID
// TermType is 3, and with a last digit other than 1 it is that digit; both return VYS_OK with
// Handle untouched and nothing registered. Only type 1 goes on to the exchange with termhost.
int VysAllocTerm(int *TermType, VYS_SREF *Handle)
{
    static const char Name[] = "VysAllocTerm";
    VysInitTrace();
    VysEETrc(Name, VYS_ENTRY);
    *TermType = 3;
    if (TermStatus != TERM_NONE) {
        Trace(Name, VYS_ETERMALLOC);
        return VYS_ETERMALLOC;
    }
    const char *lineid = getenv("QUANLINEID");
    if (lineid == nullptr || lineid[0] == '\0') {
        VysEETrc(Name, VYS_EXIT);
        return VYS_OK;
    }
    size_t len = strlen(lineid);
    if (len >= 51) {
        Trace(Name, VYS_ELINEIDLONG);
        return VYS_ELINEIDLONG;
    }
    char digit = lineid[len - 1];
    if (digit < '0' || digit > '9') {
        VysEETrc(Name, VYS_EXIT);
        return VYS_OK;
    }
    *TermType = digit - '0';
    if (*TermType != 1) {
        VysEETrc(Name, VYS_EXIT);
        return VYS_OK;
    }

    // hubd learns which process controls the terminal, so that termhost
    // hears of its death.
    char number[51];
    memcpy(number, lineid, len - 1);
    number[len - 1] = '\0';
    ipc_alloc_term_msg reg;
    memset(&reg, 0, sizeof reg);
    reg.MsgType = IPC_REGISTER_TERMCTL;
    if (!VysParseInt(number, 0, INT_MAX, &reg.Lineidnum)) reg.Lineidnum = 0;
    int rc = VysHubdRequest(&reg, sizeof reg, nullptr);
    if (rc != VYS_OK) {
        Trace(Name, rc);
        return rc;
    }

    VysSetMagic();
    // A body has at most 255 bytes, so with this size no answer is refused as too long.
    uchar answer[256];
    int alen = 0;
    rc = VysPseudoReq(TERM_ALLOC_REQ, 1);
    if (rc == VYS_OK) rc = VysGetPseudoMsg(answer, sizeof answer, &alen);
    else (void)LeaveRaw();
    if (rc == VYS_OK && alen >= 1 && answer[0] == TERM_ALLOC_DENIED) rc = VYS_ETERMALLOC;
    else if (rc == VYS_OK && (alen < 1 || answer[0] != TERM_ALLOC_REPLY)) rc = VYS_EIPCTYPE;
    if (rc != VYS_OK) {
        Trace(Name, rc);
        return rc;
    }

    // Granted: from here on a failure gives the allocation back.
    int num[VYS_TERM_ALLOC_NUMBERS] = {0, 0, 0, 0, 0, -1};
    int count = 0;
    int parsed = VysParseAllocText(reinterpret_cast<const char *>(answer + 1), static_cast<size_t>(alen - 1), num,
                                   &count);
    // Stays -1 unless every number was read, so the failure path never deregisters a resource
    // number that termhost did not give.
    const int resource = count == VYS_TERM_ALLOC_NUMBERS ? num[5] : -1;
    int fd = -1;
    VYS_SREF ref = 0;
    // The slot is taken before the parse result is looked at; if none is free that error is the
    // one reported, and ref 0 tells the cleanup there is nothing to free.
    rc = VysGetConnRef(&ref);
    if (rc != VYS_OK) ref = 0;
    if (rc == VYS_OK) rc = parsed;
    if (rc == VYS_OK && (num[0] <= 0 || num[1] < 0 || num[1] > MaxTpProviders || num[2] < 0 ||
                         num[2] > MaxHwProviders || num[3] < 0))
        rc = VYS_EBADMSG;
    if (rc == VYS_OK) {
        // The descriptor: bind the rendezvous termhost named, then ask for it.
        char path[sizeof(sockaddr_un::sun_path)];
        VysBldDevName(path, VysRendezvousPrefix(), num[0]);
        // The socket must exist before TERM_SEND_FD goes out, or termhost could try to deliver the
        // descriptor to a name that is not there yet.
        rc = LstnForFdInSock(path);
        if (rc == VYS_OK) {
            rc = VysPseudoReq(TERM_SEND_FD, 0);
            if (rc == VYS_OK)
                rc = FdRecvFrom(&fd, 0, VYS_FDRECV_TIMEOUT);
            else
                FdRecvAbandon();
        }
    }
    if (rc == VYS_OK) {
        conn_blk *cb = &ConTable[ref];
        cb->FileDesc = fd;
        cb->TsduSize = num[3];
        cb->ServiceType = num[4];
        cb->ResourceNumber = num[5];
        VysInitTransProvider(ref, num[1], num[2]);
        cb->Status = VYS_ST_TAKEN;
        cb->RcvMoreData = 0;
        rc = cb->Tp->Sync(fd);
    }
    // Undoes whatever was reached, each part guarded by its own "none" value: -1 for resource and
    // fd, 0 for ref. Results of the undoing are dropped, so the caller sees the first error.
    if (rc != VYS_OK) {
        (void)VysPseudoReq(TERM_RELEASE, 0);
        if (resource >= 0) (void)Deregister(resource);
        if (ref != 0) {
            ConTable[ref].FileDesc = -1;
            VysFreeConnRef(ref);
        }
        if (fd >= 0) close(fd);
        Trace(Name, rc);
        return rc;
    }
    VysTxtTrcF(Name, "fd = %d, sw = %d hw = %d Servicetype = %d", fd, num[1], num[2], num[4]);
    // The shared state changes only now that everything has worked, so a failed allocation leaves
    // TERM_NONE and can be tried again.
    TermRef = ref;
    TermStatus = TERM_ALLOCATED;
    Handler = 0;
    *Handle = ref;
    VysEETrc(Name, VYS_EXIT);
    return VYS_OK;
}

int VysTermAttach(VYS_SREF Handle)
{
    static const char Name[] = "VysTermAttach";
    VysEETrc(Name, VYS_ENTRY);
    int rc = TermStatus != TERM_ALLOCATED ? VYS_ETERMSTATE : CheckHandle(Handle);
    uchar answer[6];
    int alen = 0;
    if (rc == VYS_OK) {
        rc = VysPseudoReq(TERM_ATTACH_SYNC, 1);
        if (rc == VYS_OK) rc = VysGetPseudoMsg(answer, sizeof answer, &alen);
        else (void)LeaveRaw();
        // Only a body of exactly one byte, the acknowledgement, counts as agreement.
        if (rc == VYS_OK && (alen != 1 || answer[0] != TERM_ATTACH_ACK)) rc = VYS_EBADREPLY;
    }
    if (rc == VYS_OK) {
        conn_blk *cb = &ConTable[TermRef];
        cb->Status = VYS_ST_OPEN;
        int fl = fcntl(cb->FileDesc, F_GETFL);
        VysTxtTrcF(Name, "file flags = %x", fl);
        // An attached connection is used in blocking mode: O_NONBLOCK is taken off and the other
        // file flags are kept.
        if (fl < 0 || fcntl(cb->FileDesc, F_SETFL, fl & ~O_NONBLOCK) != 0) rc = -1;
        TermStatus = TERM_ATTACHED;
    }
    Trace(Name, rc);
    return rc;
}

int VysTermDetach(VYS_SREF Handle)
{
    static const char Name[] = "VysTermDetach";
    VysEETrc(Name, VYS_ENTRY);
    int rc = TermStatus != TERM_ATTACHED || Handler ? VYS_ETERMSTATE : CheckHandle(Handle);
    if (rc == VYS_OK) {
        conn_blk *cb = &ConTable[TermRef];
        // A transport failure while attached: termhost hears of it first.
        if (cb->Status > VYS_ST_TAKEN) rc = VysPseudoReq(TERM_DISCONNECT, 0);
        // The state changes only once this request has gone out; if sending fails the terminal
        // still counts as attached and the detach can be repeated.
        if (rc == VYS_OK) rc = VysPseudoReq(TERM_DETACH_SYNC, 0);
        if (rc == VYS_OK) {
            TermStatus = TERM_ALLOCATED;
            cb->Status = VYS_ST_TAKEN;
        }
    }
    Trace(Name, rc);
    return rc;
}

int VysReleaseTerm(VYS_SREF Handle)
{
    static const char Name[] = "VysReleaseTerm";
    VysEETrc(Name, VYS_ENTRY);
    // An attached terminal has to be detached first. If the release request cannot be sent, the
    // handle and descriptor stay as they were.
    int rc = TermStatus != TERM_ALLOCATED ? VYS_ETERMSTATE : CheckHandle(Handle);
    if (rc == VYS_OK) rc = VysPseudoReq(TERM_RELEASE, 0);
    if (rc == VYS_OK) {
        TermStatus = TERM_NONE;
        conn_blk *cb = &ConTable[TermRef];
        // The resource number is read from the slot, so this has to come before the slot is freed.
        rc = Deregister(cb->ResourceNumber);
        // termhost has the connection back: this copy and the handle go
        // whatever hubd heard.
        if (cb->FileDesc >= 0) close(cb->FileDesc);
        cb->FileDesc = -1;
        VysFreeConnRef(TermRef);
        TermRef = 0;
    }
    Trace(Name, rc);
    return rc;
}

// The SIGPOLL calls: a state check, the handle check, then Step (true when
// it worked, else 11053); Handler becomes Released afterwards.
template <typename F> int HandlerCall(const char *Name, bool StateOk, VYS_SREF Handle, int Released, F Step)
{
    VysEETrc(Name, VYS_ENTRY);
    int rc = !StateOk ? VYS_ETERMSTATE : CheckHandle(Handle);
    // Step runs only after both checks, so the callers' lambdas can rely on TermRef naming a live
    // slot.
    if (rc == VYS_OK && !Step()) rc = VYS_ESIGPOLL;
    if (rc == VYS_OK) Handler = Released;
    Trace(Name, rc);
    return rc;
}

int VysSetAsyncHandler(VYS_SREF Handle, void (*Fn)(int))
{
    return HandlerCall("VysSetAsyncHandler", TermStatus != TERM_NONE, Handle, 0, [&] {
        // The order matters: the handler is in place and SIGIO is held before the descriptor
        // starts to raise it, so Fn does not run until VysReleaseHandler.
        return VysSigSet(SIGIO, Fn) == 0 && VysSigHold(SIGIO) == 0 &&
               VysArmSigio(ConTable[TermRef].FileDesc, true, getpid(), VYS_SIGIO_KEEP) == VYS_OK;
    });
}

int VysClearAsyncHandler(VYS_SREF Handle)
{
    return HandlerCall("VysClearAsyncHandler", TermStatus != TERM_NONE, Handle, 0, [&] {
        // The descriptor stops raising SIGIO first, because the default action of that signal on
        // Linux ends the process.
        return VysArmSigio(ConTable[TermRef].FileDesc, false) == VYS_OK && VysSigSet(SIGIO, SIG_DFL) == 0;
    });
}

int VysHoldHandler(VYS_SREF Handle)
{
    // Needed before VysTermDetach once the handler has been released, as it sets Handler back to
    // 0.
    return HandlerCall("VysHoldHandler", TermStatus != TERM_NONE, Handle, 0, [] { return VysSigHold(SIGIO) == 0; });
}

int VysReleaseHandler(VYS_SREF Handle)
{
    // Unlike the other three calls this one needs an attached terminal, and it is the only one
    // that sets Handler to 1.
    return HandlerCall("VysReleaseHandler", TermStatus == TERM_ATTACHED, Handle, 1,
                       [] { return VysSigRelse(SIGIO) == 0; });
}
