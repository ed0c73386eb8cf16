// conterm's side of the ZDX terminal protocol: the type-ahead ring, the
// field reader, the network handler, sending, and the message dumps.
#include "ct_state.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <term.h>
#include <unistd.h>

#include "con_screen.h"
#include "vys_codes.h"
#include "vys_servs.h"
#include "vys_wire.h"

// Runs a terminal's side of a conversation with a host. RrcFromNetwork receives until no message
// waits and hands each part to CtHandleMessage, which changes the reader state in CtRd or starts a
// read. A read is filled by CtSatisfyRead, which takes keys from CtRing, edits and echoes them
// into CtRd.Command, and lets CtEndField return the field through RrcToNetwork. Keys that come
// before a read wait in the ring, and a half-typed field waits in CtRd between calls. Both
// directions pass through CtDump, and a protocol or transport failure ends the program through
// CtLeave.
ct_read CtRd;
// Count alone tells an empty ring from a full one; First and Last are -1 while it is empty.
ct_ring CtRing = {.Slot = {}, .First = -1, .Last = -1, .Count = 0};

// ---- Type-ahead ring --------------------------------------------------------------

int PutAhead(uchar c)
{
    // A full ring refuses the new byte and keeps the old ones; RoomAhead lets a caller ask
    // beforehand.
    if (CtRing.Count >= CT_RING) return -1;
    // Last moves on by one and wraps: from CT_RING - 1, or from -1 in an empty ring, it goes to
    // slot 0.
    CtRing.Last = CtRing.Last < 0 || CtRing.Last == CT_RING - 1 ? 0 : CtRing.Last + 1;
    // The first byte into an empty ring is also the oldest, so First must leave -1 here or
    // FetchFirst would index with it.
    if (CtRing.Count == 0) CtRing.First = CtRing.Last;
    CtRing.Slot[CtRing.Last] = c;
    CtRing.Count++;
    return 0;
}

int FetchFirst(uchar *c)
{
    // On an empty ring *c is left untouched, so callers must test the result before using it.
    if (CtRing.Count == 0) return -1;
    *c = CtRing.Slot[CtRing.First];
    // Taking the last byte puts both indexes back to -1, the state PutAhead expects of an empty
    // ring.
    if (--CtRing.Count == 0)
        CtRing.First = CtRing.Last = -1;
    else
        CtRing.First = CtRing.First == CT_RING - 1 ? 0 : CtRing.First + 1;
    return 0;
}

int InAhead() { return CtRing.Count; }

int RoomAhead() { return CtRing.Count < CT_RING; }

void ClearAhead()
{
    CtRing.First = CtRing.Last = -1;
    CtRing.Count = 0;
}

// ---- Field reader -------------------------------------------------------------------

void CtResetRead()
{
    // The whole record is replaced, which also drops an outstanding read and a half-typed field,
    // so the defaults must be assigned after this line.
    CtRd = ct_read{};
    CtRd.LenRead = 76;
    CtRd.BACK_PROC = 1;
    CtRd.MUST_TERMINATE = 1;
    CtRd.mask = 6;
    CtRd.R_BACKSPACE_I = ZDX_BS;
    CtRd.TYPE_AHEAD = 1;
    memcpy(CtRd.DefTerms, ZdxDefTerms, sizeof CtRd.DefTerms);
    CtRd.rrc_mode = CT_CMDMODE;
}

static uchar Options()
{
    // Packs the separate flags into the option bits that a long read carries; the ZDX_LONG_READ
    // case unpacks the same bits, so a new option needs both places.
    return static_cast<uchar>((CtRd.RRC_ECHO ? ZDX_OPT_ECHO : 0) | (CtRd.SDT ? ZDX_OPT_SDT : 0) |
                              (CtRd.BACK_PROC ? ZDX_OPT_BACK_PROC : 0) | (CtRd.CTRLX ? ZDX_OPT_CTRLX : 0) |
                              (CtRd.ECHO_TERMINATOR ? ZDX_OPT_ECHO_TERM : 0) |
                              (CtRd.TERM_ON_BACK ? ZDX_OPT_TERM_ON_BACK : 0) |
                              (CtRd.MUST_TERMINATE ? ZDX_OPT_MUST_TERM : 0) |
                              (CtRd.DEL_ON_EX_MASK ? ZDX_OPT_EXMASK : 0));
}

// Builds the rules afresh from CtRd for each byte, so a changed mask or option counts from the
// next key on. A bad mask is reported and the byte then treated as ordinary text.
int IsTerminator(uchar c)
{
    zdx_term_rules r = {.Options = Options(), .Mask = CtRd.mask, .Backspace = CtRd.R_BACKSPACE_I,
                        .HaveExMask = CtRd.HAVE_SET_EXMASK, .ExMask = CtRd.ExMask};
    int t = ZdxIsTerminator(&r, c);
    if (t == ZDX_TERM_BADMASK) {
        char text[100];
        CtErrText(VYS_EEXTMASK, text);
        fprintf(stderr, "%s\r\n", text);
        return 0;
    }
    return t == ZDX_TERM_YES;
}

void CtCap(const char *Name)
{
    const char *s = tigetstr(Name);
    // tigetstr gives null for a capability the terminal lacks and -1 for a name that is no string
    // capability; neither may reach strlen.
    if (s == nullptr || s == reinterpret_cast<const char *>(-1)) return;
    CtEcho(reinterpret_cast<const uchar *>(s), strlen(s));
}

// Text that printf still holds is flushed first, so it cannot come out after these bytes.
void CtEcho(const uchar *p, size_t n)
{
    (void)fflush(stdout);
    (void)WriteToTerm(p, n);
}

static void EchoByte(uchar b) { CtEcho(&b, 1); }

void CtEndField(uchar Reason)
{
    // The length is saved and the read closed before sending, because RrcToNetwork may leave the
    // program instead of returning. The bytes in Command are not cleared, so they can still be
    // sent from there.
    int n = CtRd.length;
    CtRd.length = 0;
    CtRd.OutReads = 0;
    CtRd.TimeoutSet = 0;
    RrcToNetwork(ZDX_READ_DATA, 0, ZDX_QL_READ_DATA, n, &Reason, CtRd.Command);
}

void CtSatisfyRead()
{
    uchar c;
    // Keys are taken only while a read is outstanding; the rest stay in the ring for the next
    // read. When the ring runs dry first, the partial field stays in Command and a later call goes
    // on with it.
    while (CtRd.OutReads && FetchFirst(&c) == 0) {
        if (IsTerminator(c)) {
            // The terminator is sent as the last byte of the field. If Command is already full it
            // is left out, but the field still ends.
            if (CtRd.length < CT_FIELD) CtRd.Command[CtRd.length++] = c;
            if (CtRd.RRC_ECHO && CtRd.ECHO_TERMINATOR) EchoByte(c);
            CtEndField(ZDX_RSN_TERMINATOR);
            return;
        }
        // Terminators were tested first, so a backspace that counts as one has already ended the
        // field. With BACK_PROC off the byte goes on as ordinary input.
        if ((c == ZDX_BS || c == CtRd.R_BACKSPACE_I) && CtRd.BACK_PROC) {
            if (CtRd.length > 0) {
                CtRd.length--;
                if (CtRd.RRC_ECHO) {
                    // One step left, a blank over the old character, and one step left again erase
                    // it on screen.
                    CtCap("cub1");
                    EchoByte(' ');
                    CtCap("cub1");
                }
            }
            continue;   // the keys typed after it are not held back
        }
        // Ctrl-X empties the field; Ctrl-R shows on a new line what it holds so far. Neither key
        // is stored.
        if (CtRd.CTRLX && (c == ZDX_CTRL_X || c == ZDX_CTRL_R)) {
            CtEcho(reinterpret_cast<const uchar *>("\r\n"), 2);
            if (c == ZDX_CTRL_X)
                CtRd.length = 0;
            else
                CtEcho(CtRd.Command, static_cast<size_t>(CtRd.length));
            continue;
        }
        // Both start as the key itself, which stands if ZdxSdtMap changes nothing; its result is
        // therefore ignored.
        uchar stored = c, echo = c;
        if (CtRd.SDT) (void)ZdxSdtMap(c, &stored, &echo);
        // LenRead comes from the host and may exceed CT_FIELD, so this separate check is what
        // keeps the store below inside Command.
        if (CtRd.length >= CT_FIELD) continue;
        // The last place is kept for the terminator. With LenRead 76, 75 characters are stored;
        // the next ordinary one rings the bell and is dropped, while a terminator would have been
        // taken above.
        if (CtRd.MUST_TERMINATE && CtRd.length + 1 == CtRd.LenRead) {
            CtCap("bel");
            return;
        }
        CtRd.Command[CtRd.length++] = stored;
        if (CtRd.RRC_ECHO) EchoByte(echo);
        // Reached when no terminator is required: with LenRead 1 the first ordinary key completes
        // the read.
        if (CtRd.length >= CtRd.LenRead) {
            CtEndField(ZDX_RSN_FULL);
            return;
        }
    }
}

// ---- Sending and receiving ---------------------------------------------------------------

[[noreturn]] static void PeerGone()
{
    char text[100];
    (void)CtRestoreModes();   // the text is shown with the output modes as found
    if (CtSet.ClientMode == CT_BGCLIENT)
        printf("%s\n", "BACKGROUND PROCESSOR DISCONNECTED");
    else
        printf("%s\n", CtMsg(28, text));
    CtConn.connection = 0;   // the transport is gone; the leave routine frees the handle
    (void)VysDisconnect(CtConn.streamfd);
    CtLeave(CtSet.ContermMode == CT_SCRIPTED ? 1 : 5);
}

void RrcToNetwork(VYS_FUNCTION Function, VYS_REF Reference, int QualLength, int DataLength, const uchar *Qual,
                  const uchar *Data)
{
    // An mcb also serves receiving, where its buffers are written, so its pointers are not const
    // and sending needs the casts.
    mcb m = {.Function = Function, .Reference = Reference, .QualLength = QualLength, .DataLength = DataLength,
             .QualBuffer = const_cast<uchar *>(Qual), .DataBuffer = const_cast<uchar *>(Data),
             .MaxQualLength = QualLength, .MaxDataLength = DataLength};
    // Dumped before the send, so a message that fails to go out still appears in the dump.
    CtDump(1, &m);
    int rc = VysSendMsg(CtConn.streamfd, &m);
    if (rc == VYS_EPEERGONE) PeerGone();
    if (rc != VYS_OK) {
        char text[100];
        CtErrText(VYS_ENETSEND, text);
        fprintf(stderr, "\n%s = %0x\n", text, rc);
        CtLeave(8);
    }
    // Counts only messages that were sent; both failure paths above leave the program.
    CtConn.sent_packets++;
}

// Ends the program for an unknown function and for a qualifier that is short or cannot be decoded.
// It does not return, so callers need no error path after it.
[[noreturn]] static void BadMessage(VYS_FUNCTION Function)
{
    char text[100];
    CtErrText(VYS_ENOFD, text);
    fprintf(stderr, "\n%s = 0x%x\n", text, Function);
    CtLeave(11);
}

// Cursor over the fixed layout of a qualifier; a shorter one is refused.
static msg_cur Qual(const mcb *m, int Need)
{
    // A longer qualifier is accepted, but the cursor covers only the first Need bytes.
    if (m->QualLength < Need) BadMessage(m->Function);
    return CurInit(m->QualBuffer, static_cast<size_t>(Need));
}

void CtSendBreak()
{
    // Drops the waiting keys and the partial field before telling the host. An outstanding read
    // stays open and takes the keys typed afterwards.
    ClearAhead();
    CtRd.length = 0;
    RrcToNetwork(ZDX_BREAK, 0, 0, 0, nullptr, nullptr);
}

static VYS_FUNCTION PartOf;   // function of a message still arriving in parts

void CtHandleMessage(const mcb *m, int Continued)
{
    // A message is acted on at its first part. Later parts take the function remembered in PartOf,
    // which the first part sets on the next line.
    VYS_FUNCTION f = Continued ? PartOf : m->Function;
    PartOf = f;
    if (Continued) {
        // Only screen output has data worth keeping beyond the first part.
        if (f == ZDX_WRITE_DATA) {
            (void)fflush(stdout);
            ConvertBuff(CtSet.TRANS, m->DataBuffer, m->DataLength);
        }
        return;
    }
    switch (f) {
    case ZDX_ABORT:
        ClearAhead();
        // Emptied before CtEndField, so the reply to an aborted read carries no data. Without an
        // outstanding read nothing is sent.
        CtRd.length = 0;
        if (CtRd.OutReads) CtEndField(ZDX_RSN_ABORTED);
        return;
    case ZDX_READ_FIELD: {
        msg_cur c = Qual(m, ZDX_QL_READ_FIELD);
        uint16_t len = 0;
        if (ZdxGetReadField(&c, &len) != VYS_WIRE_OK) BadMessage(f);
        // This message brings only a length; echo, mask, options and timeout stay as the last long
        // read or CtResetRead left them.
        CtRd.LenRead = len;
        CtRd.OutReads = 1;
        CtRd.ReadNo++;
        CtRd.TimeoutSet = CtRd.MsTOut != 0 || CtRd.LsTOut != 0;
        // Keys typed ahead may complete the read at once, so the reply can be sent before this
        // call returns.
        CtSatisfyRead();
        return;
    }
    case ZDX_LONG_READ: {
        msg_cur c = Qual(m, ZDX_QL_LONG_READ);
        zdx_long_read lr{};
        if (ZdxGetLongRead(&c, &lr) != VYS_WIRE_OK) BadMessage(f);
        // Each option is set or cleared here, and the values last beyond this read: later
        // ZDX_READ_FIELD messages use them too.
        CtRd.RRC_ECHO = (lr.Options & ZDX_OPT_ECHO) != 0;
        CtRd.SDT = (lr.Options & ZDX_OPT_SDT) != 0;
        CtRd.BACK_PROC = (lr.Options & ZDX_OPT_BACK_PROC) != 0;
        CtRd.CTRLX = (lr.Options & ZDX_OPT_CTRLX) != 0;
        CtRd.ECHO_TERMINATOR = (lr.Options & ZDX_OPT_ECHO_TERM) != 0;
        CtRd.TERM_ON_BACK = (lr.Options & ZDX_OPT_TERM_ON_BACK) != 0;
        CtRd.MUST_TERMINATE = (lr.Options & ZDX_OPT_MUST_TERM) != 0;
        CtRd.DEL_ON_EX_MASK = (lr.Options & ZDX_OPT_EXMASK) != 0;
        CtRd.mask = lr.Mask;
        // The timeout is kept as two bytes: 300 (0x012C) gives MsTOut 0x01 and LsTOut 0x2C.
        CtRd.MsTOut = static_cast<uchar>(lr.Timeout >> 8);
        CtRd.LsTOut = static_cast<uchar>(lr.Timeout & 0xFF);
        CtRd.LenRead = lr.Length;
        CtRd.OutReads = 1;
        CtRd.ReadNo++;
        CtRd.TimeoutSet = lr.Timeout != 0;
        CtSatisfyRead();
        return;
    }
    case ZDX_WRITE_DATA:
        (void)fflush(stdout);
        ConvertBuff(CtSet.TRANS, m->DataBuffer, m->DataLength);
        return;
    case ZDX_EXT_MASK: {
        msg_cur c = Qual(m, ZDX_QL_EXT_MASK);
        if (ZdxGetExtMask(&c, &CtRd.ExMask) != VYS_WIRE_OK) BadMessage(f);
        // Set only after the mask was decoded, since IsTerminator passes flag and mask on
        // together.
        CtRd.HAVE_SET_EXMASK = 1;
        return;
    }
    case ZDX_TYPE_AHEAD: {
        msg_cur c = Qual(m, ZDX_QL_TYPE_AHEAD);
        uint8_t cmd = 0;
        if (ZdxGetTypeAhead(&c, &cmd) != VYS_WIRE_OK) BadMessage(f);
        // Switching type-ahead on or off leaves the keys in the ring; only the discard command
        // drops them. CTRLX, once set by the edit form, stays on until a long read without that
        // option or a reset.
        switch (cmd) {
        case ZDX_TA_ON: CtRd.TYPE_AHEAD = 1; return;
        case ZDX_TA_ON_EDIT: CtRd.TYPE_AHEAD = 1; CtRd.CTRLX = 1; return;
        case ZDX_TA_OFF: CtRd.TYPE_AHEAD = 0; return;
        case ZDX_TA_DISCARD: ClearAhead(); return;
        case ZDX_TA_COUNT: {
            uchar q[ZDX_QL_TYPE_AHEAD_COUNT];
            PutN16(q, static_cast<uint16_t>(InAhead()));
            RrcToNetwork(ZDX_TYPE_AHEAD_COUNT, 0, sizeof q, 0, q, nullptr);
            return;
        }
        default: {
            char text[100];
            CtErrText(VYS_ETYPEAHEAD, text);
            fprintf(stderr, "\n%s = %d\n", text, cmd);
            CtLeave(12);
        }
        }
    }
    case ZDX_BACKSPACE_SEQ: {
        msg_cur c = Qual(m, ZDX_QL_BACKSPACE_SEQ);
        zdx_backspace bs{};
        if (ZdxGetBackspace(&c, &bs) != VYS_WIRE_OK) BadMessage(f);
        CtRd.R_BACKSPACE_I = bs.Char;
        return;
    }
    case ZDX_SYNC_REQUEST:
        // The confirmation goes out first, then all input state is dropped. An outstanding read is
        // forgotten without a ZDX_READ_DATA reply.
        RrcToNetwork(ZDX_SYNC_CONFIRM, 0, 0, 0, nullptr, nullptr);
        ClearAhead();
        CtRd.length = 0;
        CtRd.OutReads = 0;
        CtRd.TimeoutSet = 0;
        return;
    default:
        BadMessage(f);
    }
}

void RrcFromNetwork()
{
    static uchar qual[VYS_MAX_QUAL];
    static uchar data[CT_FIELD];
    // Static, because the function may return on VYS_ENOMSG between two parts and must know at the
    // next call that a message is unfinished.
    static int more;   // the last receive left part of its message waiting
    for (;;) {
        mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = qual,
                 .DataBuffer = data, .MaxQualLength = sizeof qual, .MaxDataLength = sizeof data};
        int rc = VysReceiveMsg(CtConn.streamfd, &m);
        if (rc == VYS_ENOMSG) return;
        if (rc == VYS_EPEERGONE) PeerGone();
        // More data and expedited are normal outcomes of a receive; any other code but VYS_OK ends
        // the program.
        if (rc != VYS_OK && rc != VYS_EMOREDATA && rc != VYS_EEXPEDITED) {
            char text[100];
            CtErrText(VYS_ENETRECV, text);
            fprintf(stderr, "\n%s  = %0x\n", text, rc);
            CtLeave(7);
        }
        // The old value must be read before it is replaced. Three receives giving more, more, OK
        // are handled with continued 0, 1, 1, and rec_packets rises once.
        int continued = more;
        more = rc == VYS_EMOREDATA;
        if (!continued) {
            CtConn.rec_packets++;
        } else {
            // Gives a later part the function of its first part, so the dump shows it as well.
            m.Function = PartOf;
        }
        CtDump(0, &m);
        CtHandleMessage(&m, continued);
    }
}

// ---- Message dumps ----------------------------------------------------------------------------

// RRC_LOG holds keystrokes, passwords included: the owner's file only, never
// followed through a link.
static int LogFd = -1;

static int OpenLog()
{
    // Opened at the first dump and kept open. After a failure LogFd stays negative, so the next
    // message tries again.
    if (LogFd >= 0) return LogFd;
    int fd;
    while ((fd = open("RRC_LOG", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) < 0 &&
           errno == EINTR) {
    }
    LogFd = fd;
    return fd;
}

static void LogAppend(const char *s, size_t n)
{
    size_t done = 0;
    // write may take only part of the text, so the rest is offered again. An error other than an
    // interruption silently drops what remains.
    while (done < n) {
        ssize_t w = write(LogFd, s + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

static void LogF(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
static void LogF(const char *Fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, Fmt);
    int n = vsnprintf(buf, sizeof buf, Fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs: for 600 characters only the 511 that fit
    // in buf are written.
    if (n > 0) LogAppend(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

static void DumpStderr(int Outgoing, const mcb *m)
{
    struct termios t;
    int have = tcgetattr(STDIN_FILENO, &t) == 0;
    // With output processing off, a newline would not return to the first column, so it is
    // switched on for the dump. If standard input is no terminal, nothing is changed.
    if (have && !(t.c_oflag & OPOST)) {
        struct termios on = t;
        on.c_oflag |= OPOST;
        (void)tcsetattr(STDIN_FILENO, TCSADRAIN, &on);
    }
    fprintf(stderr, Outgoing ? "\nOutgoing  **********************************\n"
                             : "\nIncoming **********************************\n");
    fprintf(stderr, "Function code  : 0x%x \n", m->Function);
    fprintf(stderr, "Reference no : %d\n", m->Reference);
    fprintf(stderr, "Qualifier length  : %d\n", m->QualLength);
    fprintf(stderr, "Data length : %d\n", m->DataLength);
    fprintf(stderr, "Qualifier string  : ");
    for (int i = 0; i < m->QualLength; i++) fprintf(stderr, "0x%x ", m->QualBuffer[i]);
    fprintf(stderr, "\nData string  : ");
    for (int i = 0; i < m->DataLength; i++) {
        fprintf(stderr, "0x%x ", m->DataBuffer[i]);
        if (i % 12 == 11) fprintf(stderr, "\n");
    }
    fprintf(stderr, "\nEnd Debug  **************************************\n");
    (void)fflush(stderr);
    // Comes after the flush and waits for output to drain, so the whole dump is shown before the
    // old modes return.
    if (have && !(t.c_oflag & OPOST)) (void)tcsetattr(STDIN_FILENO, TCSADRAIN, &t);
}

static void DumpLog(int Outgoing, const mcb *m)
{
    if (OpenLog() < 0) return;
    time_t now = time(nullptr);
    char when[64];
    if (ctime_r(&now, when) == nullptr) when[0] = 0;
    when[strcspn(when, "\n")] = 0;
    LogF(Outgoing ? "\nOutgoing debug **********************************\n"
                  : "\nIncoming debug **********************************\n");
    LogF("Process id : %d\n", static_cast<int>(getpid()));
    LogF("Message timed at : %s\n", when);
    LogF("Function code : 0x%x \n", m->Function);
    LogF("Reference no : %d\n", m->Reference);
    LogF("Qualifier length : %d\n", m->QualLength);
    LogF("Data length : %d\n", m->DataLength);
    LogF("Qualifier string : ");
    for (int i = 0; i < m->QualLength; i++) {
        // Breaks before bytes 13, 25 and so on, so an exact multiple of 12 leaves no blank line.
        if (i > 0 && i % 12 == 0) LogF("\n");
        LogF("0x%x ", m->QualBuffer[i]);
    }
    LogF("\nData string :\n");
    // Room for the 20 characters of a row and the terminator.
    char text[21];
    int t = 0;
    for (int i = 0; i < m->DataLength; i++) {
        uchar b = m->DataBuffer[i];
        LogF("%02x ", b);
        text[t++] = isprint(b) ? static_cast<char>(b) : '.';
        // A row ends after 20 bytes or at the last byte: 45 bytes give rows of 20, 20 and 5.
        if (t == 20 || i == m->DataLength - 1) {
            text[t] = 0;
            LogF("%s\n", text);
            t = 0;
        }
    }
    LogF("\nEnd debug ***************************************\n");
}

void CtDump(int Outgoing, const mcb *m)
{
    if (CtSet.DEBUG == 1) DumpStderr(Outgoing, m);
    if (CtSet.LOG == 1) DumpLog(Outgoing, m);
}
