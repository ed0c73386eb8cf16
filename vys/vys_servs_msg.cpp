// Session services: message framing, sending, receiving, waiting, disconnect.
#include "vys_servs.h"
#include "vys_utils.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_ipc.h"
#include "vys_settings.h"
#include "vys_trace.h"
#include "vys_wire.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

enum { PIECE_MAX = 4096 };   // the providers report TSDU sizes up to 4096

static vys_ss_hooks SsHooks;

void VysSetSsHooks(const vys_ss_hooks *Hooks)
{
    SsHooks = Hooks != nullptr ? *Hooks : vys_ss_hooks{};
}

static bool SsCapable() { return SsHooks.Capable != nullptr && SsHooks.Capable() != 0; }

// ---- requests to hubd ---------------------------------------------------------
static int SendFreeResource(int ResourceNumber) { return VysSendFreeMsg(ResourceNumber); }
// Sends the announce and waits; the answer's type (26 expected) or a failure code.
static int AnnounceAndWait(ipc_start_quan *Msg, ipc_msgs *Answer)
{
    return VysAnnounceMsg(Msg, static_cast<int>(sizeof *Msg), Answer);
}

static int AskStartLocalQuandel(const char *Dest, const char *Dbase, const char *Userid, const char *ThisUserid,
                                const char *Account, const char *Arg)
{
    ipc_start_quan msg{};
    msg.MsgDest = VYS_IPC_TO_HUBD;
    msg.MsgType = IPC_START_LOCAL;
    msg.ReturnKey = getpid();
    if (VysIpcPut(msg.Dest, Dest) != 0 || VysIpcPut(msg.Dbase, Dbase) != 0 || VysIpcPut(msg.Userid, Userid) != 0 ||
        VysIpcPut(msg.ThisUserid, ThisUserid) != 0 || VysIpcPut(msg.Account, Account) != 0 ||
        VysIpcPut(msg.Arg, Arg) != 0)
        return VYS_ETOOLONG;   // lengths were checked: a login name over 50
    ipc_msgs answer{};
    int rc = AnnounceAndWait(&msg, &answer);
    if (rc == IPC_START_LOCAL_ACK) return answer.StartQuanAck.ErrCode;
    return rc >= VYS_ECODEBASE ? rc : VYS_EIPCTYPE;
}

// Sends one piece through the session's row; a failure becomes the Status.
static int SendPiece(conn_blk *cb, uchar *p, int len, int flags)
{
    int rc = cb->Tp->Send(cb->FileDesc, p, len, flags, cb->TsduSize, &cb->DiscInfo);
    if (rc != VYS_OK) cb->Status = rc;
    return rc;
}

// The first transport unit of a message: the header already in Piece, the
// qualifier and the data that fit behind it. Returns its length.
static int FirstPiece(uchar *Piece, const mcb *M, int First)
{
    int q = M->QualLength;
    if (q > 0) memcpy(Piece + VYS_HDR_LEN, M->QualBuffer, static_cast<size_t>(q));
    if (First > 0) memcpy(Piece + VYS_HDR_LEN + q, M->DataBuffer, static_cast<size_t>(First));
    return VYS_HDR_LEN + q + First;
}

int VysSendMsg(VYS_SREF Shandle, VYS_PMCB Message)
{
    static const char Name[] = "VysSendMsg";
    VysEETrc(Name, VYS_ENTRY);
    int rc;
    if (Shandle == 0)
        rc = SsCapable() ? -2 : VYS_EBADHANDLE;
    else
        rc = VysCheckShandle(Shandle);
    if (rc == VYS_OK && (Message->QualLength > VYS_MAX_QUAL || Message->QualLength < 0)) rc = VYS_EQUALLONG;
    if (rc == VYS_OK && (Message->DataLength < 0 || (Message->DataLength > 0 && Message->DataBuffer == nullptr) ||
                         (Message->QualLength > 0 && Message->QualBuffer == nullptr)))
        rc = VYS_EBADVALUE;
    if (rc == VYS_OK && SsHooks.Snd != nullptr) {
        rc = SsHooks.Snd(Shandle, Message);
        if (rc == VYSS_CONSUMED) {
            VysEETrc(Name, VYS_EXIT);
            return VYS_OK;
        }
    }
    if (rc != VYS_OK) {
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    conn_blk *cb = &ConTable[Shandle];
    int q = Message->QualLength;
    int d = Message->DataLength;
    int tsdu = cb->TsduSize < PIECE_MAX ? cb->TsduSize : PIECE_MAX;
    if (tsdu < VYS_HDR_LEN + q) {
        // The first piece must carry the header and the whole qualifier.
        VysTxtTrcF(Name, "TSDU %d cannot carry a qualifier of %d", cb->TsduSize, q);
        VysEETrc(Name, VYS_EXIT);
        return VYS_EQUALLONG;
    }
    uchar piece[PIECE_MAX];
    VysPutHdr(piece, vys_hdr{Message->Function, Message->Reference, static_cast<uint8_t>(q),
                             static_cast<uint32_t>(d)});
    int room = tsdu - VYS_HDR_LEN - q;
    int first = d <= room ? d : room;
    int more = first < d ? 1 : 0;
    // One call for the same bytes in the same order, nothing copied, where
    // that pays (measured with bench/frame_bench; its two-read column at
    // 1 MiB is the one call). A message that fits the TSDU costs less copied
    // into one piece: a vector loses up to about 2 KiB and gains nothing
    // below 4 KiB. Above VYS_SENDV_MAX the two sends win: one call of 1 MiB
    // ran at half their rate, since TCP's pacing (BBR) let such a call return
    // with most of the message unsent, and the receiver then waited on the
    // pacing timer.
    if (more && d <= VYS_SENDV_MAX && cb->Tp->SendV != nullptr) {
        if (VysGetTrc() & VYS_TRC_BUF) VysBufTrc(Name, "TX ZDX Message", piece, FirstPiece(piece, Message, first));
        iovec v[3] = {{piece, VYS_HDR_LEN},
                      {Message->QualBuffer, static_cast<size_t>(q)},
                      {Message->DataBuffer, static_cast<size_t>(d)}};
        rc = cb->Tp->SendV(cb->FileDesc, v, 3, &cb->DiscInfo);
        if (rc != VYS_OK) cb->Status = rc;
    } else {
        int len = FirstPiece(piece, Message, first);
        VysBufTrc(Name, "TX ZDX Message", piece, len);
        rc = SendPiece(cb, piece, len, more);
        if (rc == VYS_OK && more) rc = SendPiece(cb, Message->DataBuffer + first, d - first, 0);
    }
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

int VysSend(VYS_SREF Shandle, unsigned char *Buffer, int Length)
{
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = Length, .QualBuffer = nullptr,
             .DataBuffer = Buffer, .MaxQualLength = 0, .MaxDataLength = 0};
    return VysSendMsg(Shandle, &m);
}

int VysSendMsgX(VYS_SREF Shandle, VYS_PMCB Message)
{
    static const char Name[] = "VysSendMsgX";
    VysEETrc(Name, VYS_ENTRY);
    int rc = VysCheckShandle(Shandle);
    if (rc == VYS_OK && (Message->QualLength > VYS_MAX_QUAL || Message->QualLength < 0)) rc = VYS_EQUALLONG;
    if (rc == VYS_OK && (Message->DataLength < 0 || (Message->DataLength > 0 && Message->DataBuffer == nullptr) ||
                         (Message->QualLength > 0 && Message->QualBuffer == nullptr)))
        rc = VYS_EBADVALUE;
    if (rc == VYS_OK && VYS_HDR_LEN + Message->QualLength + Message->DataLength > 16) rc = VYS_ESHORTLONG;
    if (rc == VYS_OK) {
        uchar piece[16];
        int q = Message->QualLength;
        int d = Message->DataLength;
        VysPutHdr(piece, vys_hdr{Message->Function, Message->Reference, static_cast<uint8_t>(q),
                                 static_cast<uint32_t>(d)});
        if (q > 0) memcpy(piece + VYS_HDR_LEN, Message->QualBuffer, static_cast<size_t>(q));
        if (d > 0) memcpy(piece + VYS_HDR_LEN + q, Message->DataBuffer, static_cast<size_t>(d));
        VysBufTrc(Name, "TX ZDX Message", piece, VYS_HDR_LEN + q + d);
        rc = SendPiece(&ConTable[Shandle], piece, VYS_HDR_LEN + q + d, 0);
    }
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// Reads exactly Length bytes with the waiting receive, in calls of at most
// Chunk bytes. *Flags gets the flags of the last transport read.
static int ReadAll(conn_blk *cb, uchar *Buffer, int Length, int Chunk, int *Flags)
{
    int got = 0;
    int idle = 0;
    while (got < Length) {
        int want = Length - got;
        if (want > Chunk) want = Chunk;
        int l = want;
        int f = 0;
        int rc = cb->Tp->RecWait(cb->FileDesc, Buffer + got, &l, &f, &cb->DiscInfo);
        if (rc != VYS_OK) return rc;
        if (l < 0 || l > want) return VYS_ERECEIVE;
        // A provider that keeps answering with nothing is broken, not slow.
        if (l == 0 && ++idle > 100) return VYS_ERECEIVE;
        if (l > 0) idle = 0;
        got += l;
        *Flags = f;
    }
    return VYS_OK;
}

// Fills the pieces in order: in one call where the row takes pieces, else
// piece by piece in reads of at most Chunk bytes.
static int ReadPieces(conn_blk *cb, const iovec *Pieces, int Count, int Chunk, int *Flags)
{
    if (cb->Tp->RecWaitV != nullptr) return cb->Tp->RecWaitV(cb->FileDesc, Pieces, Count, Flags, &cb->DiscInfo);
    for (int i = 0; i < Count; i++) {
        int rc = ReadAll(cb, static_cast<uchar *>(Pieces[i].iov_base), static_cast<int>(Pieces[i].iov_len), Chunk,
                         Flags);
        if (rc != VYS_OK) return rc;
    }
    return VYS_OK;
}

// Continuation of a message whose data did not fit (Status 2).
static int ReceiveMore(conn_blk *cb, VYS_PMCB Message)
{
    int room = Message->DataBuffer != nullptr && Message->MaxDataLength > 0 ? Message->MaxDataLength : 0;
    int n = cb->RcvMoreData < room ? cb->RcvMoreData : room;
    int chunk = cb->TsduSize > 0 ? cb->TsduSize : PIECE_MAX;
    int flags = 0;
    iovec v = {Message->DataBuffer, static_cast<size_t>(n)};
    int rc = ReadPieces(cb, &v, 1, chunk, &flags);
    if (rc != VYS_OK) {
        cb->Status = rc;
        return rc;
    }
    Message->DataLength = n;
    cb->RcvMoreData -= n;
    VysBufTrc("VysGeneralReceive", "RX data", Message->DataBuffer, n);
    if (cb->RcvMoreData > 0) {
        cb->Status = VYS_ST_MORE;
        return VYS_EMOREDATA;
    }
    cb->RcvMoreData = 0;
    cb->Status = VYS_ST_OPEN;
    return (flags & 2) ? VYS_EEXPEDITED : VYS_OK;
}

// Reads the 8 header bytes. Mode 1 answers 11006 while nothing has arrived.
static int ReadHeader(conn_blk *cb, uchar *Hdr, int Mode)
{
    VYS_RECFUN reader = Mode == 1 ? cb->Tp->Receive : cb->Tp->RecWait;
    int got = 0;
    int idle = 0;
    while (got < VYS_HDR_LEN) {
        int l = VYS_HDR_LEN - got;
        int f = 0;
        int rc = reader(cb->FileDesc, Hdr + got, &l, &f, &cb->DiscInfo);
        if (rc == VYS_NODATA && reader != cb->Tp->RecWait) {
            if (got == 0) return VYS_ENOMSG;
            reader = cb->Tp->RecWait;   // a header once begun is waited for
            continue;
        }
        if (rc != VYS_OK) return rc;
        if (l < 0 || l > VYS_HDR_LEN - got) return VYS_ERECEIVE;
        if (l == 0 && ++idle > 100) return VYS_ERECEIVE;
        if (l > 0) idle = 0;
        got += l;
    }
    return VYS_OK;
}

// Qualifier and data of a new message whose header is Hdr.
static int ReceiveBody(conn_blk *cb, VYS_PMCB Message, const vys_hdr &h)
{
    int qroom = Message->QualBuffer != nullptr ? Message->MaxQualLength : 0;
    int droom = Message->DataBuffer != nullptr && Message->MaxDataLength > 0 ? Message->MaxDataLength : 0;
    if (qroom < 0) qroom = 0;
    int q = h.QualLength;
    int qlen = q < qroom ? q : qroom;
    bool cut = q > qroom;
    // D arrives from the peer: a length an int cannot hold is never read.
    if (h.DataLength > static_cast<uint32_t>(INT_MAX)) return VYS_EBADMSG;
    int d = static_cast<int>(h.DataLength);
    int n = d < droom ? d : droom;
    int flags = 0;
    cb->RcvMoreData = d;
    uchar scratch[VYS_MAX_QUAL];   // the part of a qualifier that does not fit
    iovec v[3] = {{Message->QualBuffer, static_cast<size_t>(qlen)},
                  {scratch, static_cast<size_t>(q - qlen)},
                  {Message->DataBuffer, static_cast<size_t>(n)}};
    int rc = ReadPieces(cb, v, 3, INT_MAX, &flags);
    if (rc != VYS_OK) return rc;
    Message->QualLength = qlen;
    Message->DataLength = n;
    cb->RcvMoreData -= n;
    VysBufTrc("VysGeneralReceive", "RX qualifier", Message->QualBuffer, qlen);
    VysBufTrc("VysGeneralReceive", "RX data", Message->DataBuffer, n);
    if (cb->RcvMoreData > 0) {
        cb->Status = VYS_ST_MORE;
        Message->MaxDataLength = d;
        return cut ? VYS_EQUALCUTMORE : VYS_EMOREDATA;
    }
    cb->RcvMoreData = 0;
    cb->Status = VYS_ST_OPEN;
    if (flags & 2) return cut ? VYS_EQUALCUTEXP : VYS_EEXPEDITED;
    return cut ? VYS_EQUALCUT : VYS_OK;
}

// With the session layer on, the layer sees each message with its whole
// qualifier, whatever room the caller gave (its own messages must be known
// also by a caller that reads data only); the caller then gets the qualifier
// cut to its room, as it would without the layer. VYSS_CONSUMED: the layer took it.
static int ReceiveForLayer(VYS_SREF Shandle, conn_blk *cb, VYS_PMCB Message, const vys_hdr &h)
{
    uchar qual[VYS_MAX_QUAL];
    mcb whole = *Message;
    whole.QualBuffer = qual;
    whole.MaxQualLength = VYS_MAX_QUAL;
    int rc = ReceiveBody(cb, &whole, h);
    if (rc == VYS_OK && SsHooks.Rcv(Shandle, &whole) != 0) return VYSS_CONSUMED;
    int room = Message->QualBuffer != nullptr && Message->MaxQualLength > 0 ? Message->MaxQualLength : 0;
    int n = whole.QualLength < room ? whole.QualLength : room;
    if (n > 0) memcpy(Message->QualBuffer, qual, static_cast<size_t>(n));
    whole.QualBuffer = Message->QualBuffer;
    whole.MaxQualLength = Message->MaxQualLength;
    whole.QualLength = n;
    *Message = whole;
    if (h.QualLength <= room) return rc;
    if (rc == VYS_OK) return VYS_EQUALCUT;
    if (rc == VYS_EMOREDATA) return VYS_EQUALCUTMORE;
    if (rc == VYS_EEXPEDITED) return VYS_EQUALCUTEXP;
    return rc;
}

int VysGeneralReceive(VYS_SREF Shandle, VYS_PMCB Message, int Mode)
{
    static const char Name[] = "VysGeneralReceive";
    VysEETrc(Name, VYS_ENTRY);
    int rc = VysCheckShandle(Shandle);
    if (rc == VYS_OK && Message->MaxQualLength > VYS_MAX_QUAL) rc = VYS_EQUALLONG;
    if (rc != VYS_OK) {
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    conn_blk *cb = &ConTable[Shandle];
    if (cb->SessionMsgH != nullptr && SsHooks.MsgCpy != nullptr) {
        rc = SsHooks.MsgCpy(Message, &cb->SessionMsgH);
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    Message->DataLength = 0;
    if (cb->Status == VYS_ST_MORE) {
        rc = ReceiveMore(cb, Message);
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    for (;;) {
        uchar hdr[VYS_HDR_LEN];
        rc = ReadHeader(cb, hdr, Mode);
        if (rc == VYS_ENOMSG) {
            Message->QualLength = 0;
            Message->DataLength = 0;
            break;
        }
        if (rc != VYS_OK) {
            cb->Status = rc;
            break;
        }
        VysBufTrc(Name, "RX ZDX Header", hdr, VYS_HDR_LEN);
        vys_hdr h = VysGetHdr(hdr);
        Message->Function = h.Function;
        Message->Reference = h.Reference;
        rc = SsHooks.Rcv != nullptr ? ReceiveForLayer(Shandle, cb, Message, h) : ReceiveBody(cb, Message, h);
        if (rc == VYSS_CONSUMED) continue;   // one of the layer's own: the receive goes on
        if (rc == VYS_OK || rc == VYS_EMOREDATA || rc == VYS_EQUALCUT || rc == VYS_EQUALCUTMORE ||
            rc == VYS_EEXPEDITED || rc == VYS_EQUALCUTEXP)
            break;
        cb->Status = rc;   // the message is lost
        break;
    }
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

int VysReceiveMsg(VYS_SREF Shandle, VYS_PMCB Message) { return VysGeneralReceive(Shandle, Message, 1); }

int VysRecWaitMsg(VYS_SREF Shandle, VYS_PMCB Message) { return VysGeneralReceive(Shandle, Message, 0); }

static int ReceiveData(VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength, int Mode)
{
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = Buffer, .MaxQualLength = 0, .MaxDataLength = BufferLength};
    int rc = VysGeneralReceive(Shandle, &m, Mode);
    *RcvLength = m.DataLength;
    if (rc == VYS_EQUALCUT) rc = VYS_OK;
    if (rc == VYS_EQUALCUTMORE) rc = VYS_EMOREDATA;
    return rc;
}

int VysReceive(VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength)
{
    return ReceiveData(Shandle, Buffer, BufferLength, RcvLength, 1);
}

int VysRecWait(VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength)
{
    return ReceiveData(Shandle, Buffer, BufferLength, RcvLength, 0);
}

// Handle check of the wait and the disconnect: free and taken-over blocks are
// refused, a session whose peer is gone is not.
static bool HandleInUse(VYS_SREF Shandle)
{
    return Shandle != 0 && Shandle < VysSystemResourceCount && ConTable != nullptr &&
           (ConTable[Shandle].Status & 0x7f) != 0;
}

int VysWaitEvent(VYS_SREF Shandle, int Event, int Timeout)
{
    static const char Name[] = "VysWaitEvent";
    VysEETrc(Name, VYS_ENTRY);
    int rc;
    if (!HandleInUse(Shandle)) {
        rc = VYS_EBADHANDLE;
    } else if (ConTable[Shandle].SessionMsgH != nullptr) {
        rc = VYS_OK;
    } else {
        conn_blk *cb = &ConTable[Shandle];
        event_table e = {.Fd = cb->FileDesc, .ReqEvents = static_cast<short>(Event), .RcvEvents = 0};
        int n = cb->Tp->WaitEvent(&e, 1, Timeout);
        if (n == VYS_EINTR)
            rc = VYS_EINTR;
        else if (n < 0)
            rc = VYS_EWAIT;
        else if (n == 0)
            rc = VYS_ETIMEOUT;
        else
            rc = VYS_OK;
    }
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

int VysDisconnectEx(VYS_SREF Shandle, int Reason)
{
    static const char Name[] = "VysDisconnectEx";
    static int ReleaseType = -1;
    VysEETrc(Name, VYS_ENTRY);
    if (ReleaseType == -1) {
        ReleaseType = VysEnvFlag("JX_USE_ORDERLY_REL", 0);
        if (ReleaseType == 1) VysTxtTrc(Name, "Using orderly release");
    }
    if (!HandleInUse(Shandle)) {
        VysEETrc(Name, VYS_EXIT);
        return VYS_EBADHANDLE;
    }
    conn_blk *cb = &ConTable[Shandle];
    int gone = cb->Status == VYS_EPEERGONE ? 1 : 0;
    if (Reason == 0 && cb->Status > 255) Reason = cb->Status;
    if (SsHooks.FlushCircuit != nullptr && SsHooks.FlushCircuit(Shandle, Reason) == VYSS_EFLUSHING) {
        VysEETrc(Name, VYS_EXIT);
        return VYSS_EFLUSHING;
    }
    if (cb->FileDesc >= 0) cb->Tp->Disconnect(cb->FileDesc, cb->ServiceType, gone, nullptr, ReleaseType);
    cb->FileDesc = -1;   // released whatever the outcome
    int recorded = SsHooks.Disconnected != nullptr ? SsHooks.Disconnected(Shandle) : 0;
    int rc = SendFreeResource(cb->ResourceNumber);
    if (rc != VYS_OK) VysTxtTrcF(Name, "FREE RESOURCE for %d failed: %d", cb->ResourceNumber, rc);
    // The endpoint is gone, so the handle goes too, whatever hubd heard.
    VysFreeConnRef(Shandle);
    VysEETrc(Name, VYS_EXIT);
    return rc != VYS_OK ? rc : recorded;
}

int VysDisconnect(VYS_SREF Shandle) { return VysDisconnectEx(Shandle, 0); }

static bool LenIn(const char *s, size_t lo, size_t hi)
{
    if (s == nullptr) return lo == 0;
    size_t n = strnlen(s, hi + 1);
    return n >= lo && n <= hi;
}

int VysStartLocalQuandel(char *Dest, char *Dbase, char *Userid, char *Account, char *Arg)
{
    static const char Name[] = "VysStartLocalQuandel";
    VysEETrc(Name, VYS_ENTRY);
    int rc = VYS_OK;
    passwd *pw = nullptr;
    if (!LenIn(Dest, 1, 50))
        rc = VYS_ENOTFOUND;
    else if (!LenIn(Dbase, 1, 50))
        rc = VYS_ETOOLONG;
    else if (!LenIn(Userid, 0, 50))
        rc = VYS_EUSERID;
    else if ((pw = getpwuid(getuid())) == nullptr)
        rc = VYS_EUSERID;
    else if (!LenIn(Account, 0, 50))
        rc = VYS_EUSERID;
    else if (!LenIn(Arg, 0, 80))
        rc = VYS_EROUTECOPY;
    if (rc == VYS_OK)
        rc = AskStartLocalQuandel(Dest, Dbase, Userid != nullptr ? Userid : "", pw->pw_name,
                                  Account != nullptr ? Account : "", Arg != nullptr ? Arg : "");
    VysEETrc(Name, VYS_EXIT);
    return rc;
}
