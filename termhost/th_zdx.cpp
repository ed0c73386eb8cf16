// termhost's host side of the ZDX terminal protocol.
#include "termhost.h"

#include "vys_codes.h"
#include "vys_fdpass.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_servs.h"
#include "vys_signal.h"
#include "vys_sock.h"
#include "vys_term.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utmp.h"
#include "vys_wire.h"
#include "vys_zdx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// Speaks the ZDX protocol with the terminal on behalf of the login behind the master.
// RrsFromNetwork takes in messages and passes keys to the login, and RrsToNetwork sends the
// login's output and picks out the pseudo messages by which a program in the login asks for the
// connection. TermControlState says who has the connection, and nothing is received here while it
// is AAttached. OutReads keeps the terminal to one outstanding read, and SyncCon makes breaks and
// read data be ignored until the terminal confirms a synchronisation.
static mcb SendBuffer;
// Each ReceiveOne reuses these buffers, so a message must be dealt with before the next is
// received.
static uchar RcvQual[TH_BUF], RcvData[TH_BUF];
static mcb RcvBuffer;

// Without a connection the message is dropped and the call returns as usual, so callers change
// their state the same way in both cases. A failed send ends the session through RrsCleanUp.
void MakeZdxPacket(uint16_t Function, const uchar *Qual, int QualLength, const uchar *Data, int DataLength)
{
    static const char Name[] = "MakeZdxPacket";
    VysEETrc(Name, VYS_ENTRY);
    SendBuffer = mcb{.Function = Function, .Reference = 0, .QualLength = QualLength, .DataLength = DataLength,
                     .QualBuffer = const_cast<uchar *>(Qual), .DataBuffer = const_cast<uchar *>(Data),
                     .MaxQualLength = QualLength, .MaxDataLength = DataLength};
    if (Connected) {
        VysTxtTrcF(Name, "function 0x%04X qualifier %d data %d", Function, QualLength, DataLength);
        int rc = VysSendMsg(Ref, &SendBuffer);
        if (rc != VYS_OK) {
            VysCreateLogEvent(rc, nullptr);
            VysEETrc(Name, VYS_EXIT);
            RrsCleanUp();
        }
    }
    VysEETrc(Name, VYS_EXIT);
}

void SendAbort() { MakeZdxPacket(ZDX_ABORT, nullptr, 0, nullptr, 0); }

void SendLongRead()
{
    VysTraceScope trace("SendLongRead");
    // A second read while one is outstanding ends the session, so every path that leads here must
    // first have seen the earlier read answered or cancelled by a sync.
    if (OutReads != 0) {
        VysCreateLogEvent(VYS_ELONGREADPENDING, nullptr);
        RrsCleanUp();
    }
    uchar q[ZDX_QL_LONG_READ];
    msg_out o = OutInit(q, sizeof q);
    zdx_long_read lr = {.Options = static_cast<uint8_t>(Options), .Mask = static_cast<uint8_t>(Mask),
                        .Timeout = static_cast<uint16_t>(Timeout), .Length = static_cast<uint16_t>(ReadLength)};
    if (ZdxPutLongRead(&o, &lr) != VYS_WIRE_OK) RrsCleanUp();
    OutReads = 1;
    MakeZdxPacket(ZDX_LONG_READ, q, sizeof q, nullptr, 0);
}

void SendReadRequest()
{
    VysTraceScope trace("SendReadRequest");
    if (OutReads != 0) {
        VysCreateLogEvent(VYS_EREADPENDING, nullptr);
        RrsCleanUp();
    }
    OutReads = 1;
    uchar q[ZDX_QL_READ_FIELD];
    msg_out o = OutInit(q, sizeof q);
    if (ZdxPutReadField(&o, ZDX_TH_FIELD_LENGTH) != VYS_WIRE_OK) RrsCleanUp();
    MakeZdxPacket(ZDX_READ_FIELD, q, sizeof q, nullptr, 0);
}

// Cuts the bytes into pieces of the size ZdxWritePiece gives and sends each as its own message. A
// length of 0 sends nothing, which RrsToNetwork relies on when a pseudo message stands at the very
// start or end of the output.
void SendWriteData(const uchar *Bytes, size_t Length)
{
    VysTraceScope trace("SendWriteData");
    // The messages of more than one piece leave together in full segments.
    const bool batch = Connected && ZdxWritePiece(Length) < Length;
    if (batch) SocBatch(ConTable[Ref].FileDesc, true);
    while (Length > 0) {
        size_t n = ZdxWritePiece(Length);
        MakeZdxPacket(ZDX_WRITE_DATA, nullptr, 0, Bytes, static_cast<int>(n));
        Bytes += n;
        Length -= n;
    }
    // batch was fixed before the loop changed Length, so batching is switched off exactly when it
    // was switched on.
    if (batch) SocBatch(ConTable[Ref].FileDesc, false);
}

void SendSyncReq()
{
    VysTraceScope trace("SendSyncReq");
    // Set before the request goes out; from here breaks and read data are dropped as belonging to
    // the time before the sync, until HandleSyncConfirm clears it.
    SyncCon = 1;
    MakeZdxPacket(ZDX_SYNC_REQUEST, nullptr, 0, nullptr, 0);
}

void InitPortServices()
{
    VysTraceScope trace("InitPortServices");
    uchar ta[ZDX_QL_TYPE_AHEAD];
    msg_out o = OutInit(ta, sizeof ta);
    if (ZdxPutTypeAhead(&o, ZDX_TH_TYPE_AHEAD) != VYS_WIRE_OK) RrsCleanUp();
    MakeZdxPacket(ZDX_TYPE_AHEAD, ta, sizeof ta, nullptr, 0);
    MakeZdxPacket(ZDX_BACKSPACE_SEQ, ZdxThBackspace, ZDX_QL_BACKSPACE_SEQ, nullptr, 0);
    // Leaves one read outstanding, the state from which the rest of the exchange starts.
    SendLongRead();
}

// Directs the descriptor's SIGIO to the network side. It is called again whenever the connection
// comes back from a program, which may have made itself the owner.
void SetPollOnFd(int Fd)
{
    if (VysArmSigio(Fd, true, Pids, VYS_SIGIO_ONLY) != VYS_OK) {
        VysEventF(static_cast<int>(Pids), "I_SETSIG set failed, errno = %d", errno);
        RrsCleanUp();
    }
}

// ---- terminal control ------------------------------------------------------------

// Owner and status flags of the transport descriptor while an attach waits:
// the program in the login may have made them its own.
static pid_t SavedOwner;
static int SavedFlags;
// The descriptor went to the program of this allocation.
static int FdSent;

static void SavePollSettings(int Fd)
{
    SavedOwner = fcntl(Fd, F_GETOWN);
    SavedFlags = fcntl(Fd, F_GETFL);
    if (SavedOwner < 0 || SavedFlags < 0) {
        VysEventF(static_cast<int>(Pids), "F_GETOWN or F_GETFL failed errno = %d", errno);
        RrsCleanUp();
    }
    VysTxtTrcF("SavePollSettings", "OriginalHandlerPid = %d OriginalFileFlags = 0x%x", static_cast<int>(SavedOwner),
               SavedFlags);
}

// Hands owner and flags back as the program had set them. In between, the network side had taken
// the signals over to receive the answer to its abort.
static void RestorePollSettings(int Fd)
{
    VysTxtTrcF("RestorePollSettings", "OriginalHandlerPid = %d OriginalFileFlags = 0x%x",
               static_cast<int>(SavedOwner), SavedFlags);
    if (fcntl(Fd, F_SETOWN, SavedOwner) != 0 || fcntl(Fd, F_SETFL, SavedFlags) != 0) {
        VysEventF(static_cast<int>(Pids), "F_SETOWN or F_SETFL failed errno = %d", errno);
        RrsCleanUp();
    }
}

// A reply of one byte, written into the master.
void SendPseudoShortAck(int Type)
{
    // What is written into the master reaches the program as terminal input, so the frame header
    // is what lets it tell a reply from keys.
    uchar body = static_cast<uchar>(Type);
    uchar frame[VYS_PSEUDO_HDR + 1];
    size_t n = VysPseudoFrame(frame, sizeof frame, &body, 1);
    WritePseudo(frame, n);
}

static void SendTermAttachAck() { SendPseudoShortAck(TERM_ATTACH_ACK); }

// The rendezvous name the program was told to bind.
static char Rendezvous[sizeof(sockaddr_un::sun_path)];

static void SendAllocReply()
{
    const conn_blk &cb = ConTable[Ref];
    // The name derived from this process and the descriptor, unless
    // something holds it already: then one no one can foresee.
    int number = static_cast<int>(Pids) * 10 + FileDesc;
    if (VysPickRendezvousNumber(number, &number, Rendezvous, sizeof Rendezvous) != VYS_OK)
        VysBldDevName(Rendezvous, VysRendezvousPrefix(), number);
    uchar body[80];
    body[0] = TERM_ALLOC_REPLY;
    char *text = reinterpret_cast<char *>(body + 1);
    // Six numbers of at most 11 characters and five blanks make 71, so the text fits in the 79
    // bytes after the type byte.
    int n = snprintf(text, sizeof body - 1, "%d %d %d %d %d %d", number, cb.SoftwareIndex, cb.HardwareIndex,
                     cb.TsduSize, cb.ServiceType, cb.ResourceNumber);
    VysEventF(n + 1, "%s", text);
    uchar frame[VYS_PSEUDO_HDR + sizeof body];
    // The body is the type byte, n characters and the terminating null: a text of 15 characters
    // makes a body of 17 bytes.
    size_t len = VysPseudoFrame(frame, sizeof frame, body, static_cast<size_t>(n) + 2);
    WritePseudo(frame, len);
}

// The user the program runs as: the database login's user, else the owner
// of the line (the Unix login gives the line to its user).
static bool SessionUid(uid_t *Uid)
{
    // LoginUser is the name given at the start. With /bin/login another user may sign in, so there
    // the name is not relied on and the line's present owner is looked up instead.
    if (LoginUser[0] != '\0' && (VornLogin || Bp)) {
        passwd *pw = getpwnam(LoginUser);
        if (pw == nullptr) return false;
        *Uid = pw->pw_uid;
        return true;
    }
    char line[VYS_UTMP_LINE_MAX];
    struct stat st;
    if (ptsname_r(Master, line, sizeof line) != 0 || stat(line, &st) != 0) return false;
    *Uid = st.st_uid;
    return true;
}

// Request 9: the transport descriptor to the program's rendezvous. A
// receiver that is not the session's user gets nothing and loses the
// allocation; only a failed send ends the session.
static void PassDescriptor()
{
    uid_t uid = 0;
    if (!SessionUid(&uid) || VysCheckRendezvous(Rendezvous, uid) != VYS_OK) {
        VysEventF(static_cast<int>(uid), "Send fd refused: %s is not the session user's", Rendezvous);
        TermControlState = RReleased;
        return;
    }
    int rc = SendFdInSockAt(FileDesc, Rendezvous, uid);
    if (rc != VYS_OK) {
        VysCreateLogEvent(rc, "AnalysePseudo,SendFdInSock");
        RrsCleanUp();
    }
    // Allows one pass for each allocation; the next TERM_ALLOC_REQ clears it.
    FdSent = 1;
}

// Moves the terminal control state on a request of one byte. The usual round is RReleased,
// AAllocated, AAttached, back to AAllocated on detach and to RReleased on release, with
// WaitingToAttach in between if a read is outstanding. A request that does not fit the state is
// logged and changes nothing; only a refused allocation is also answered.
void AnalysePseudoMessage(const uchar *Body, size_t Length)
{
    VysTraceScope trace("AnalysePseudoMessage");
    if (Length != 1) {
        VysEventF(static_cast<int>(Length), "AnalysePseudo, Invalid length");
        return;
    }
    const int state = TermControlState;
    switch (Body[0]) {
    case TERM_ALLOC_REQ:
        if (state != RReleased) {
            VysEventF(0, "Term Alloc denied");
            SendPseudoShortAck(TERM_ALLOC_DENIED);
            break;
        }
        SendAllocReply();
        FdSent = 0;
        TermControlState = AAllocated;
        break;
    case TERM_ATTACH_SYNC:
        if (state != AAllocated) {
            VysEventF(state, "TermControlState in incorrect state for ATTACH");
        } else if (OutReads == 0) {
            SendTermAttachAck();
            TermControlState = AAttached;
        } else {
            // The terminal's read is ended first; its answer completes the attach.
            SavePollSettings(FileDesc);
            SetPollOnFd(FileDesc);
            SendAbort();
            // No acknowledgement yet: RrsFromNetwork goes on receiving in this state, and
            // HandleReadData sends it when the aborted read comes back.
            TermControlState = WaitingToAttach;
        }
        break;
    case TERM_DISCONNECT:
        if (state != AAttached) {
            VysEventF(state, "Disconnect in incorrect state");
            break;
        }
        ConTable[Ref].Status = VYS_ST_ATTACHDISC;
        VysEventF(state, "Disconnect in attached process");
        // A disconnect is a detach with the status marked first. state still holds AAttached, so
        // the test below passes.
        [[fallthrough]];
    case TERM_DETACH_SYNC:
        if (state != AAttached) {
            VysEventF(state, "Detach in incorrect state");
            break;
        }
        SetPollOnFd(FileDesc);
        TermControlState = AAllocated;
        // No read can be outstanding here, because an attach completes only once OutReads is 0.
        SendLongRead();
        break;
    case TERM_RELEASE:
        if (state != AAllocated) {
            VysEventF(state, "Release in incorrect state");
            break;
        }
        SetPollOnFd(FileDesc);
        TermControlState = RReleased;
        break;
    case TERM_SEND_FD:
        if (state != AAllocated || FdSent) {
            VysEventF(state, "Send fd in incorrect state");
            break;
        }
        PassDescriptor();
        break;
    default:
        VysEventF(Body[0], "Invalid pseudo mesaage");
        break;
    }
}

void RrsToNetwork(const uchar *Bytes, size_t Count)
{
    VysTraceScope trace("RrsToNetwork");
    // Pseudo messages come out of the output; the rest is screen output. A
    // frame split over two reads is not put together.
    size_t start = 0, from = 0, at = 0, n = 0;
    for (;;) {
        vys_pseudo_find f = VysFindPseudoFrame(Bytes, Count, from, &at, &n);
        if (f == VYS_PSEUDO_NONE) break;
        if (f == VYS_PSEUDO_INCOMPLETE) {
            VysEventF(static_cast<int>(n), "RrsToNetwork, Incomplete pseudo message");
            // Only the search moves on. start stays, so the bytes of the incomplete frame still go
            // out as screen output.
            from = at + 1;
            continue;
        }
        // Output in front of the request goes first, so the terminal has it before the request can
        // hand the connection over. With a frame at offset 5, bytes 0 to 4 are sent here.
        SendWriteData(Bytes + start, at - start);
        AnalysePseudoMessage(Bytes + at + VYS_PSEUDO_HDR, n);
        start = from = at + VYS_PSEUDO_HDR + n;
    }
    SendWriteData(Bytes + start, Count - start);
    // poll without descriptors serves as a sleep of Delay milliseconds, once for each call and not
    // for each message.
    if (Delay != 0 && poll(nullptr, 0, Delay) < 0 && errno != EINTR)
        VysEventF(errno, "RrsToNetwork:poll failed see errno");
}

// Takes the connection back from an attached program that died. What reads it left at the terminal
// is not known here, so an abort and a sync request clear them, and HandleSyncConfirm then
// releases the state and starts a new read. In other states the connection was never handed over,
// and the state is simply released.
void TCPDied()
{
    VysTraceScope trace("TCPDied");
    if (TermControlState == AAttached) {
        VysEventF(static_cast<int>(Pids), "TCPDied: attached terminal control process has died");
        SetPollOnFd(FileDesc);
        SendAbort();
        TermControlState = WaitingSyncCon;
        SendSyncReq();
    } else {
        TermControlState = RReleased;
    }
}

static void HandleSyncConfirm()
{
    VysTraceScope trace("HandleSyncConfirm");
    if (TermControlState == WaitingSyncCon) {
        VysEventF(static_cast<int>(Pids), "HandleSyncConfirm: sync confirm is for a death of terminal control process");
        TermControlState = RReleased;
    }
    if (TtyProcessDied) {
        VysEventF(static_cast<int>(Pids), "HandleSyncConfirm: and process died");
        int rc = VysDisconnect(Ref);
        Ref = 0;
        if (rc != VYS_OK) VysCreateLogEvent(rc, "HandleSyncConfirm,VysDisconnect");
        NoUtmp();
        exit(0);
    }
    // After the sync no answer to an earlier read is expected. Both marks are cleared before
    // SendLongRead, which would otherwise end the session over the old read.
    OutReads = 0;
    SyncCon = 0;
    SendLongRead();
}

static void HandleReadData()
{
    OutReads = 0;
    if (TermControlState == WaitingToAttach) {
        // The answer to the abort of an attach: the program gets the connection.
        RestorePollSettings(FileDesc);
        // The owner and flags are already restored at this point, since the program may use the
        // connection as soon as it sees the acknowledgement.
        TermControlState = AAttached;
        SendTermAttachAck();
        return;
    }
    // This answers a read of the program that died, so its keys are not for the login.
    if (TermControlState == WaitingSyncCon) return;
    msg_cur c = CurInit(RcvQual, static_cast<size_t>(RcvBuffer.QualLength));
    uint8_t reason = 0;
    if (ZdxGetReadData(&c, &reason) != VYS_WIRE_OK) {
        VysCreateLogEvent(VYS_EREADREASON, nullptr);
        RrsCleanUp();
    }
    switch (reason) {
    case ZDX_RSN_TIMEOUT:
        SendReadRequest();
        break;
    case ZDX_RSN_ABORTED:
        // Last step of a break: ZDX_BREAK made RrsFromNetwork send an abort, the terminal returned
        // its read as aborted, and now the login gets its interrupt character.
        RrsInterrupt();
        SendLongRead();
        break;
    case ZDX_RSN_TERMINATOR:
    case ZDX_RSN_FULL:
        if (Bp) {
            BpKeys(RcvData, static_cast<size_t>(RcvBuffer.DataLength));
            if (BackToAccept) break;   // the client was sent away
        } else {
            WritePseudo(RcvData, static_cast<size_t>(RcvBuffer.DataLength));
        }
        // The keys are delivered before more are asked for, so a login that is slow to take input
        // also slows the terminal.
        SendReadRequest();
        break;
    default:
        VysCreateLogEvent(VYS_EREADREASON, nullptr);
        RrsCleanUp();
    }
}

// One received message, or the end. 0 when nothing was waiting.
static int ReceiveOne()
{
    // The block is built anew because the last receive changed its lengths. The result is the code
    // of VysReceiveMsg, and the callers take VYS_ENOMSG to mean that nothing was waiting.
    RcvBuffer = mcb{.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = RcvQual,
                    .DataBuffer = RcvData, .MaxQualLength = TH_BUF, .MaxDataLength = TH_BUF};
    return VysReceiveMsg(Ref, &RcvBuffer);
}

void RrsFromNetwork()
{
    static const char Name[] = "RrsFromNetwork";
    VysEETrc(Name, VYS_ENTRY);
    // Reads until nothing is waiting, as one SIGIO may stand for several messages. The conditions
    // are tested again after each one, because handling it can attach a program, send the client
    // away or clear Ref.
    while (TermControlState != AAttached && !BackToAccept && Ref != 0) {
        int rc = ReceiveOne();
        if (rc == VYS_ENOMSG) break;
        // In background-process mode the loss of a client does not end the program, so this must
        // be tested before the general case below.
        if (rc == VYS_EPEERGONE && Bp) {
            BpPeerGone();
            break;
        }
        if (rc == VYS_EPEERGONE) {
            ThLogText(VYS_EPEERGONE, VYS_EDISCONNECTED);
            RrsCleanUp();
        }
        if (rc == VYS_EMOREDATA || rc == VYS_EQUALCUT || rc == VYS_EQUALCUTMORE) {
            // Longer than any terminal message: the rest is dropped below.
            VysTxtTrcF(Name, "oversized message 0x%04X (%d)", RcvBuffer.Function, rc);
        } else if (rc != VYS_OK && rc != VYS_EEXPEDITED) {
            VysCreateLogEvent(rc, nullptr);
            RrsCleanUp();
        }
        if (rc == VYS_EMOREDATA || rc == VYS_EQUALCUTMORE) {
            // Drain the data of this message so the next one starts clean.
            uint16_t fn = RcvBuffer.Function;
            int more;
            do {
                RcvBuffer.MaxDataLength = TH_BUF;
                RcvBuffer.MaxQualLength = TH_BUF;
                more = VysRecWaitMsg(Ref, &RcvBuffer);
            } while (more == VYS_EMOREDATA || more == VYS_EQUALCUTMORE);
            if (more != VYS_OK && more != VYS_EQUALCUT) {
                VysCreateLogEvent(more, nullptr);
                RrsCleanUp();
            }
            // The drain receives into the same block, so the code of the message is put back for
            // the switch.
            RcvBuffer.Function = fn;
        }
        switch (RcvBuffer.Function) {
        case ZDX_BREAK:
            if (!SyncCon) SendAbort();
            break;
        case ZDX_SYNC_CONFIRM:
            HandleSyncConfirm();
            break;
        case ZDX_READ_DATA:
            if (!SyncCon) HandleReadData();
            break;
        default:
            // An unexpected message is answered by a sync, whose confirmation starts again with a
            // fresh long read.
            SendSyncReq();
            break;
        }
    }
    VysEETrc(Name, VYS_EXIT);
}

void RrsStartOrderlyRelease()
{
    static const char Name[] = "RrsStartOrderlyRelease";
    VysEETrc(Name, VYS_ENTRY);
    VysSigSet(SIGCHLD, SIG_IGN);
    // From here WritePseudo stops writing, and a failed or empty read in ReadPseudo ends the
    // process.
    TtyProcessDied = 1;
    ReleaseStarted = 1;
    if (!Connected) {
        // Background-process mode between clients: nobody to synchronise with.
        VysEETrc(Name, VYS_EXIT);
        return;
    }
    SendSyncReq();
    // Bounded also for local sessions: a terminal that never confirms must not
    // keep the session.
    int wait = TermType == LocalZDX ? 30000 : 3000;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Milliseconds since the start; the second term may be negative. From 10.9 s to 12.1 s it
        // is 2000 - 800 = 1200, which leaves 1800 of a wait of 3000.
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        int rc = spent >= wait ? VYS_ETIMEOUT : VysWaitEvent(Ref, 1, static_cast<int>(wait - spent));
        // The time left is worked out again on each pass, so neither signals nor other messages
        // lengthen the wait.
        if (rc == VYS_EINTR) continue;
        if (rc != VYS_OK) {
            VysEventF(rc, "VysWaitEvent failed for SYNC CONFIRM");
            break;
        }
        rc = ReceiveOne();
        if (rc == VYS_ENOMSG) continue;
        // A cut or expedited message still carries its function code, which is all that is looked
        // at here. Any other result gives up the wait, and the caller goes on with the end of the
        // session.
        if (rc != VYS_OK && rc != VYS_EMOREDATA && rc != VYS_EQUALCUT && rc != VYS_EQUALCUTMORE &&
            rc != VYS_EEXPEDITED)
            break;
        if (RcvBuffer.Function == ZDX_SYNC_CONFIRM) break;
    }
    VysEETrc(Name, VYS_EXIT);
}
