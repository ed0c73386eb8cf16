// Session layer: circuit blocks, the exchanges after a connect, the
// primitives, the flush of a disconnect and the delivery of the messages the
// layer holds for the application.
#include "vyss.h"

#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vys_settings.h"
#include "vys_trace.h"
#include "vys_wire.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

int VyssActive;            // 1 once VyssInit switched the layer on
VYSS_GETUCB VyssGetUcbH;   // where the control block came from

namespace {

enum { ASYNC_QUAL = 255, ASYNC_DATA = 1024, FLUSH_DATA = 1000, KEPT_STEP = 65536, QUAL_ROOM = 255 };

VYSS_UCB *TheUcb;   // kept from VyssInit: VyssAsync may run in a signal handler

bool Off() { return !VyssActive || TheUcb == nullptr; }

long long NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The first four qualifier bytes as a big-endian number, 0 when there are fewer.
uint32_t QualN32(const mcb *M)
{
    return M->QualBuffer != nullptr && M->QualLength >= 4 ? GetN32(M->QualBuffer) : 0;
}

mcb Block(uchar *Qual, int QualRoom, uchar *Data, int DataRoom)
{
    return mcb{.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = Qual,
               .DataBuffer = Data, .MaxQualLength = QualRoom, .MaxDataLength = DataRoom};
}

// The session's locally queued message, or null for a handle beyond the table.
mcb **QueueOf(VYS_SREF Shandle)
{
    if (ConTable == nullptr || Shandle == 0 || Shandle >= VysSystemResourceCount) return nullptr;
    return &ConTable[Shandle].SessionMsgH;
}

int Queue(VYS_SREF Shandle, mcb *M)
{
    return TheUcb->QRcv != nullptr ? TheUcb->QRcv(Shandle, M) : VYSS_ENOPCB;
}

int Consumed(VYS_SREF Shandle, VYS_PMCB M)
{
    if (TheUcb->QDrop != nullptr) (void)TheUcb->QDrop(Shandle, M);
    return VYSS_CONSUMED;
}

// ---- circuit blocks ---------------------------------------------------------------

VYSS_SCB *VyssScbFind(VYS_SREF Shandle)
{
    for (VYSS_SCB *s = TheUcb != nullptr ? TheUcb->ScbList : nullptr; s != nullptr && s->SRef <= Shandle; s = s->Link)
        if (s->SRef == Shandle) return s;
    return nullptr;
}

// A zero-filled block linked in handle order: 0, 14006, or 14007 when the
// handle has one already (the new block is not linked).
int VyssScbAlloc(VYS_SREF Shandle, int AmClient, VYSS_SCB **Scb)
{
    *Scb = nullptr;
    VYSS_SCB **at = &TheUcb->ScbList;
    while (*at != nullptr && (*at)->SRef < Shandle) at = &(*at)->Link;
    if (*at != nullptr && (*at)->SRef == Shandle) return VYSS_ESCBEXISTS;
    auto *s = static_cast<VYSS_SCB *>(calloc(1, sizeof(VYSS_SCB)));
    if (s == nullptr) return VYSS_ENOMEM;
    s->SRef = Shandle;
    s->AmClient = AmClient;
    s->SndMsg = Block(s->SndQualBuffer, sizeof s->SndQualBuffer, s->SndDataBuffer, sizeof s->SndDataBuffer);
    s->RcvMsg = Block(s->RcvQualBuffer, sizeof s->RcvQualBuffer, s->RcvDataBuffer, sizeof s->RcvDataBuffer);
    s->Link = *at;
    *at = s;
    *Scb = s;
    VysTxtTrcF("VyssScbAlloc", "circuit %d (%s)", Shandle, AmClient ? "calling" : "called");
    return VYS_OK;
}

void VyssScbFree(VYS_SREF Shandle)
{
    for (VYSS_SCB **at = &TheUcb->ScbList; *at != nullptr; at = &(*at)->Link) {
        VYSS_SCB *s = *at;
        if (s->SRef != Shandle) continue;
        *at = s->Link;
        // The session must not keep pointing into the block.
        if (mcb **q = QueueOf(Shandle); q != nullptr && (*q == &s->RcvMsg || *q == &s->KeptMsg)) *q = nullptr;
        free(s->KeptMsg.DataBuffer);
        free(s);
        return;
    }
}

// ---- the layer's own messages -----------------------------------------------------

// A request of the calling side, from the circuit's send block.
int SendRequest(VYSS_SCB *S, VYS_FUNCTION Function, const uchar *Qual, int QualLength)
{
    S->SndMsg = Block(S->SndQualBuffer, sizeof S->SndQualBuffer, S->SndDataBuffer, sizeof S->SndDataBuffer);
    S->SndMsg.Function = Function;
    S->SndMsg.QualLength = QualLength;
    memcpy(S->SndQualBuffer, Qual, static_cast<size_t>(QualLength));
    return TheUcb->QSnd(S->SRef, &S->SndMsg);
}

// An answer, from a block of its own: it may go out from within a receive
// that VyssAsync made in a signal handler, while a request is being sent.
int SendAnswer(VYS_SREF Shandle, VYS_FUNCTION Function, const uchar *Qual, int QualLength)
{
    uchar q[4];
    memcpy(q, Qual, static_cast<size_t>(QualLength));
    mcb m = Block(q, sizeof q, nullptr, 0);
    m.Function = Function;
    m.QualLength = QualLength;
    return TheUcb->QSnd(Shandle, &m);
}

// The accept of a calling circuit: the circuit counts as confirmed; without
// the peer's bit it is released, with it the bit is taken out of the block
// so that the accept checks see a plain accept.
void AcceptSeen(VYSS_SCB *S, VYS_PMCB M)
{
    S->Confirmed = 1;
    TheUcb->AwaitedConfirms--;
    if (M->DataBuffer != nullptr && M->DataLength > VYS_ACCEPT_FLAGBYTE &&
        (M->DataBuffer[VYS_ACCEPT_FLAGBYTE] & VYSS_CF_BIT) != 0) {
        M->DataBuffer[VYS_ACCEPT_FLAGBYTE] &= static_cast<uchar>(~VYSS_CF_BIT);
        VysTxtTrc("VyssRcv", "peer runs the session layer");
        return;
    }
    VysTxtTrc("VyssRcv", "peer does not run the session layer");
    VyssScbFree(S->SRef);
}

// A session connect that the process reads itself: a caller that offers the
// layer gets a called circuit, and the bit is taken out.
void ConnectSeen(VYS_SREF Shandle, VYS_PMCB M)
{
    if (M->DataBuffer == nullptr || M->DataLength < 2 || (M->DataBuffer[1] & VYSS_CF_BIT) == 0) return;
    M->DataBuffer[1] &= static_cast<uchar>(~VYSS_CF_BIT);
    VYSS_SCB *s = nullptr;
    (void)VyssScbAlloc(Shandle, 0, &s);
}

// Queues the local answer to 0x6801; after a kept message when one waits.
void QueueTypeAnswer(VYSS_SCB *S)
{
    S->RcvMsg = Block(S->RcvQualBuffer, sizeof S->RcvQualBuffer, S->RcvDataBuffer, sizeof S->RcvDataBuffer);
    S->RcvMsg.Function = VYSS_P_SYSTYPE_RSP;
    S->RcvMsg.QualLength = 1;
    S->RcvQualBuffer[0] = static_cast<uchar>(S->RemoteSystemType);
    S->RcvState = vyss_queued{};
    mcb **q = QueueOf(S->SRef);
    if (q != nullptr && *q == &S->KeptMsg)
        S->AnswerAfterKept = 1;
    else
        (void)Queue(S->SRef, &S->RcvMsg);
}

// ---- the exchanges after a connect ------------------------------------------------

// Makes room for Need bytes of kept data: false when memory is short.
bool KeptRoom(VYSS_SCB *S, int Need)
{
    if (Need <= S->KeptRoom) return true;
    void *p = realloc(S->KeptMsg.DataBuffer, static_cast<size_t>(Need));
    if (p == nullptr) return false;
    S->KeptMsg.DataBuffer = static_cast<uchar *>(p);
    S->KeptRoom = Need;
    return true;
}

// The rest of a message whose first part M holds in the kept buffer, read
// as it arrives (the buffer grows with what came, never on the header's
// word alone). *Expedited tells how it ended.
int ReadRest(VYSS_SCB *S, mcb *M, long long Deadline, int *Expedited)
{
    const int total = M->MaxDataLength;
    int got = M->DataLength;
    int rc = VYS_EMOREDATA;
    while (rc == VYS_EMOREDATA) {
        int want = total - got < KEPT_STEP ? total - got : KEPT_STEP;
        long long left = Deadline - NowMs();
        if (left <= 0) return VYS_ETIMEOUT;
        if (!KeptRoom(S, got + want)) {
            // No room: the rest is read and dropped, so the stream stays whole.
            uchar drop[FLUSH_DATA];
            do {
                mcb d = Block(nullptr, 0, drop, sizeof drop);
                rc = VycRecWaitMsg(S->SRef, &d);
            } while (rc == VYS_EMOREDATA);
            return VYSS_ENOMEM;
        }
        mcb c = Block(nullptr, 0, S->KeptMsg.DataBuffer + got, want);
        rc = VyssRecWaitMsg(S->SRef, &c, static_cast<int>(left));
        if (rc != VYS_OK && rc != VYS_EMOREDATA && rc != VYS_EEXPEDITED) return rc;
        got += c.DataLength;
    }
    *Expedited = rc == VYS_EEXPEDITED;
    M->DataLength = got;
    return VYS_OK;
}

// Waits (20 seconds at most) for the answer Want, whose qualifier goes to
// Qual (255 bytes) and its length to *QualLength. A message that comes
// instead is kept whole and queued for the application: 14009.
int AwaitAnswer(VYSS_SCB *S, VYS_FUNCTION Want, uchar *Qual, int *QualLength)
{
    const long long deadline = NowMs() + VYSS_FLUSH_WAIT_MS;
    for (;;) {
        long long left = deadline - NowMs();
        if (left <= 0) return VYS_ETIMEOUT;
        mcb m = Block(S->KeptQual, sizeof S->KeptQual, S->KeptMsg.DataBuffer, S->KeptRoom);
        int rc = VyssRecWaitMsg(S->SRef, &m, static_cast<int>(left));
        if (rc == VYS_ENOMSG) continue;   // only a layer message came
        int expedited = rc == VYS_EEXPEDITED;
        if (rc == VYS_EMOREDATA) rc = ReadRest(S, &m, deadline, &expedited);
        if (rc != VYS_OK && rc != VYS_EEXPEDITED) return rc;
        if (m.Function == Want) {
            memcpy(Qual, S->KeptQual, static_cast<size_t>(m.QualLength));
            *QualLength = m.QualLength;
            return VYS_OK;
        }
        VysTxtTrcF("VyssConnectSucceeded", "function %#x came instead of %#x: kept", m.Function, Want);
        S->KeptMsg = mcb{.Function = m.Function, .Reference = m.Reference, .QualLength = m.QualLength,
                         .DataLength = m.DataLength, .QualBuffer = S->KeptQual, .DataBuffer = S->KeptMsg.DataBuffer,
                         .MaxQualLength = QUAL_ROOM, .MaxDataLength = S->KeptRoom};
        S->KeptState = vyss_queued{.Begun = 0, .Offset = 0, .Expedited = expedited};
        (void)Queue(S->SRef, &S->KeptMsg);
        return VYSS_EBADFUNC;
    }
}

// One request and its answer; an answer that did not come is owed.
int Exchange(VYSS_SCB *S, VYS_FUNCTION Request, const uchar *Qual, int QualLength, uchar *Answer,
             int *AnswerLength)
{
    *AnswerLength = 0;
    int rc = SendRequest(S, Request, Qual, QualLength);
    if (rc != VYS_OK) return rc;
    VYS_FUNCTION want = Request == VYSS_SYSINFO_REQ ? VYSS_SYSINFO_RSP : VYSS_NEGOTIATE_RSP;
    rc = AwaitAnswer(S, want, Answer, AnswerLength);
    if (rc != VYS_OK) S->Owed = want;
    return rc;
}

// Holds the library's traces while VyssAsync works (they use stdio).
struct TraceHold {
    int Mask = VysGetTrc();
    int Ipc = VysIpcTraceOn;
    TraceHold() { VysSetTrc(0); }
    ~TraceHold()
    {
        VysSetTrc(Mask);
        VysSetIpcTrc(Ipc);
    }
};

} // namespace

// ---- start and switches --------------------------------------------------------------

int VyssInit(int LocalSystemType, VYSS_QFUNC QSnd, VYSS_QFUNC QRcv, VYSS_QFUNC QDrop, VYSS_QFUNC QNotify,
             VYSS_GETUCB GetUcbH)
{
    static const char Name[] = "VyssInit";
    VysTraceScope trace(Name);
    if (VysEnvFlag("QUANVYSS", 0) == 0) {
        VysTxtTrc(Name, "session layer off");
        return VYS_OK;
    }
    auto *u = GetUcbH != nullptr ? static_cast<VYSS_UCB *>(GetUcbH(sizeof(VYSS_UCB))) : nullptr;
    if (u == nullptr || QSnd == nullptr) return VYSS_ENOPCB;
    u->LocalSystemType = LocalSystemType;
    u->QSnd = QSnd;
    u->QRcv = QRcv;
    u->QDrop = QDrop;
    if (u->RcvMsg.QualBuffer == nullptr) {
        // VyssAsync's receive block, made now: it may run in a signal handler.
        auto *q = static_cast<uchar *>(malloc(ASYNC_QUAL));
        auto *d = static_cast<uchar *>(malloc(ASYNC_DATA));
        if (q != nullptr && d != nullptr) {
            u->RcvMsg = Block(q, ASYNC_QUAL, d, ASYNC_DATA);
        } else {
            free(q);
            free(d);
            VysTxtTrc(Name, "no receive block for VyssAsync");
        }
    }
    VyssGetUcbH = GetUcbH;
    TheUcb = u;
    (void)VyssSetNotify(QNotify, nullptr);
    VyssActive = 1;
    VysTxtTrc(Name, "session layer on");
    return VYS_OK;
}

int VyssCapable() { return Off() ? 0 : 1; }

int VyssSetNotify(VYSS_QFUNC New, VYSS_QFUNC *Old)
{
    VysTraceScope trace("VyssSetNotify");
    if (TheUcb == nullptr) return VYSS_ENOPCB;
    if (Old != nullptr) *Old = TheUcb->QNotify;
    TheUcb->QNotify = New;
    if (New != nullptr)
        TheUcb->AvailableFeatures |= VYSS_FEATURE_NOTIFY;
    else
        TheUcb->AvailableFeatures &= ~static_cast<uint32_t>(VYSS_FEATURE_NOTIFY);
    return VYS_OK;
}

// ---- connect and accept ------------------------------------------------------------

int VyssSndConnectReq(VYS_SREF Shandle, VYS_PMCB ConnectMsg)
{
    if (Off()) return VYS_OK;
    VysTraceScope trace("VyssSndConnectReq");
    if (ConnectMsg->DataBuffer == nullptr || ConnectMsg->DataLength < 2) return VYS_OK;
    VYSS_SCB *s = nullptr;
    int rc = VyssScbAlloc(Shandle, 1, &s);
    if (rc != VYS_OK) {
        VysTxtTrcF("VyssSndConnectReq", "no calling circuit: %d", rc);
        return rc;
    }
    TheUcb->AwaitedConfirms++;
    ConnectMsg->DataBuffer[1] |= VYSS_CF_BIT;
    return VYS_OK;
}

int VyssRcvConnectFlags(VYS_SREF Shandle, int ConnectFlags)
{
    if (Off()) return VYS_OK;
    VysTraceScope trace("VyssRcvConnectFlags");
    if ((ConnectFlags & VYSS_CF_BIT) == 0) return VYS_OK;
    VYSS_SCB *s = nullptr;
    return VyssScbAlloc(Shandle, 0, &s);
}

int VyssSndConnectRsp(VYS_SREF Shandle, VYS_PMCB AcceptMsg)
{
    if (Off()) return VYS_OK;
    VysTraceScope trace("VyssSndConnectRsp");
    if (VyssScbFind(Shandle) == nullptr) return VYS_OK;
    if (AcceptMsg->DataBuffer != nullptr && AcceptMsg->DataLength > VYS_ACCEPT_FLAGBYTE)
        AcceptMsg->DataBuffer[VYS_ACCEPT_FLAGBYTE] |= VYSS_CF_BIT;
    return VYS_OK;
}

int VyssConnectSucceeded(VYS_SREF Shandle)
{
    static const char Name[] = "VyssConnectSucceeded";
    if (Off()) return VYS_OK;
    VysTraceScope trace(Name);
    VYSS_SCB *s = VyssScbFind(Shandle);
    if (s == nullptr || !s->AmClient || !s->Confirmed) return VYS_OK;

    uchar q[4];
    uchar answer[QUAL_ROOM];
    int len = 0;
    q[0] = static_cast<uchar>(TheUcb->LocalSystemType);
    int rc = Exchange(s, VYSS_SYSINFO_REQ, q, 1, answer, &len);
    if (rc != VYS_OK) {
        VysTxtTrcF(Name, "no system information: %d", rc);
        return rc;
    }
    s->RemoteSystemType = len >= 1 ? answer[0] : 0;
    VysTxtTrcF(Name, "remote system type %d", s->RemoteSystemType);

    uint32_t offer = TheUcb->AvailableFeatures;
    if (offer == s->Features) return VYS_OK;
    PutN32(q, offer);
    rc = Exchange(s, VYSS_NEGOTIATE_REQ, q, 4, answer, &len);
    if (rc == VYS_OK)
        s->Features = offer & (len >= 4 ? GetN32(answer) : 0);
    else if (rc == VYSS_EBADFUNC)
        s->Features = 0;
    VysTxtTrcF(Name, "features %#x (%d)", s->Features, rc);
    return rc;
}

// ---- receive and send ----------------------------------------------------------------

int VyssRcv(VYS_SREF Shandle, VYS_PMCB Message)
{
    if (Off()) return 0;
    VysTraceScope trace("VyssRcv");
    VYSS_SCB *s = VyssScbFind(Shandle);
    if (s == nullptr) {
        if (Message->Function == VYS_CONNECT_REQUEST) ConnectSeen(Shandle, Message);
        return 0;
    }
    if (Message->Function == 0 && s->AmClient && !s->Confirmed && TheUcb->AwaitedConfirms > 0) {
        AcceptSeen(s, Message);
        return 0;
    }
    if (s->Owed != 0 && Message->Function == s->Owed) {
        VysTxtTrcF("VyssRcv", "late answer %#x dropped", Message->Function);
        s->Owed = 0;
        return Consumed(Shandle, Message);
    }
    uchar q[4];
    switch (Message->Function) {
    case VYSS_FLUSH_REQ:
        s->HadFlush = 1;
        s->DisconnectReason = static_cast<int>(QualN32(Message));
        VysTxtTrcF("VyssRcv", "peer flushes, reason %d", s->DisconnectReason);
        (void)SendAnswer(Shandle, VYSS_FLUSH_CONFIRM, q, 0);
        return Consumed(Shandle, Message);
    case VYSS_SYSINFO_REQ:
        s->RemoteSystemType = Message->QualBuffer != nullptr && Message->QualLength >= 1 ? Message->QualBuffer[0] : 0;
        q[0] = static_cast<uchar>(TheUcb->LocalSystemType);
        (void)SendAnswer(Shandle, VYSS_SYSINFO_RSP, q, 1);
        return Consumed(Shandle, Message);
    case VYSS_NEGOTIATE_REQ: {
        uint32_t own = TheUcb->AvailableFeatures | (s->AmClient ? 0u : uint32_t{VYSS_FEATURE_NOTIFY});
        uint32_t offer = QualN32(Message);
        PutN32(q, offer & own);
        if (SendAnswer(Shandle, VYSS_NEGOTIATE_RSP, q, 4) == VYS_OK) s->Features = own & offer;
        return Consumed(Shandle, Message);
    }
    default:
        return 0;
    }
}

int VyssSnd(VYS_SREF Shandle, VYS_PMCB Message)
{
    if (Off()) return VYS_OK;
    VysTraceScope trace("VyssSnd");
    if ((Message->Function & VYSS_PRIM_MASK) != VYSS_PRIM_BITS) return VYS_OK;
    VYSS_SCB *s = VyssScbFind(Shandle);
    if (s == nullptr) return VYS_OK;   // a session without the layer: sent as it is
    switch (Message->Function) {
    case VYSS_P_SYSTYPE:
        QueueTypeAnswer(s);
        return VYSS_CONSUMED;
    case VYSS_P_NOTIFY: {
        if ((s->Features & VYSS_FEATURE_NOTIFY) == 0) return VYSS_ENONOTIFY;
        mcb n = *Message;   // the caller's block stays as it gave it
        n.Function = VYSS_NOTIFY;
        int rc = TheUcb->QSnd(Shandle, &n);
        return rc == VYS_OK ? VYSS_CONSUMED : rc;
    }
    default:
        VysTxtTrcF("VyssSnd", "primitive %#x dropped", Message->Function);
        return VYSS_CONSUMED;
    }
}

int VyssMsgCpy(VYS_PMCB Dest, mcb **Queued)
{
    VysTraceScope trace("VyssMsgCpy");
    mcb *m = *Queued;
    VYSS_SCB *s = TheUcb != nullptr ? TheUcb->ScbList : nullptr;
    while (s != nullptr && m != &s->RcvMsg && m != &s->KeptMsg) s = s->Link;
    if (s == nullptr) {
        *Queued = nullptr;
        return VYSS_ENOSCB;
    }
    vyss_queued *st = m == &s->RcvMsg ? &s->RcvState : &s->KeptState;
    bool first = !st->Begun;
    bool cut = false;
    if (first) {
        st->Begun = 1;
        st->Offset = 0;
        Dest->Function = m->Function;
        Dest->Reference = m->Reference;
        int room = Dest->QualBuffer != nullptr && Dest->MaxQualLength > 0 ? Dest->MaxQualLength : 0;
        int n = m->QualLength < room ? m->QualLength : room;
        if (n > 0) memcpy(Dest->QualBuffer, m->QualBuffer, static_cast<size_t>(n));
        Dest->QualLength = n;
        cut = m->QualLength > room;
    }
    int room = Dest->DataBuffer != nullptr && Dest->MaxDataLength > 0 ? Dest->MaxDataLength : 0;
    int left = m->DataLength - st->Offset;
    int n = left < room ? left : room;
    if (n > 0) memcpy(Dest->DataBuffer, m->DataBuffer + st->Offset, static_cast<size_t>(n));
    Dest->DataLength = n;
    st->Offset += n;
    if (st->Offset < m->DataLength) {
        if (!first) return VYS_EMOREDATA;
        Dest->MaxDataLength = m->DataLength;
        return cut ? VYS_EQUALCUTMORE : VYS_EMOREDATA;
    }
    st->Begun = 0;
    *Queued = nullptr;
    if (m == &s->KeptMsg && s->AnswerAfterKept) {
        s->AnswerAfterKept = 0;
        *Queued = &s->RcvMsg;
    }
    if (st->Expedited) return cut ? VYS_EQUALCUTEXP : VYS_EEXPEDITED;
    return cut ? VYS_EQUALCUT : VYS_OK;
}

// ---- disconnect -------------------------------------------------------------------------

int VyssFlushCircuit(VYS_SREF Shandle, int Reason)
{
    static const char Name[] = "VyssFlushCircuit";
    if (Off()) return VYS_OK;
    VysTraceScope trace(Name);
    VYSS_SCB *s = VyssScbFind(Shandle);
    if (s == nullptr) return VYS_OK;
    if (s->Flushing > 0) return VYSS_EFLUSHING;
    s->Flushing++;
    uchar qual[QUAL_ROOM], data[FLUSH_DATA];
    if (s->HadFlush) {
        // The peer is going: normally this read sees it go.
        mcb m = Block(qual, sizeof qual, data, sizeof data);
        return VyssRecWaitMsg(Shandle, &m, VYSS_FLUSH_WAIT_MS);
    }
    s->DisconnectReason = Reason;
    if (!s->Confirmed || Reason == VYS_EPEERGONE) return VYS_OK;

    uchar q[4];
    PutN32(q, static_cast<uint32_t>(Reason));
    s->SndMsg = Block(s->SndQualBuffer, sizeof s->SndQualBuffer, s->SndDataBuffer, sizeof s->SndDataBuffer);
    s->SndMsg.Function = VYSS_FLUSH_REQ;
    s->SndMsg.QualLength = 4;
    memcpy(s->SndQualBuffer, q, 4);
    int rc = VycSendMsg(Shandle, &s->SndMsg);
    if (rc != VYS_OK) {
        VysTxtTrcF(Name, "flush request not sent: %d", rc);
        return rc;
    }
    for (;;) {
        // The qualifier room takes every message of the layer whole.
        mcb m = Block(qual, sizeof qual, data, sizeof data);
        rc = VyssRecWaitMsg(Shandle, &m, VYSS_FLUSH_WAIT_MS);
        if (rc == VYS_ENOMSG) continue;
        if (rc != VYS_OK && rc != VYS_EMOREDATA && rc != VYS_EQUALCUT && rc != VYS_EQUALCUTMORE &&
            rc != VYS_EEXPEDITED && rc != VYS_EQUALCUTEXP) {
            VysTxtTrcF(Name, "no flush confirm: %d", rc);
            return rc;
        }
        if (m.Function == VYSS_FLUSH_CONFIRM) return VYS_OK;
    }
}

int VyssRelease(VYS_SREF Shandle)
{
    if (Off()) return 0;
    VysTraceScope trace("VyssRelease");
    VYSS_SCB *s = VyssScbFind(Shandle);
    if (s == nullptr) return 0;
    if (s->AmClient && !s->Confirmed && TheUcb->AwaitedConfirms > 0) TheUcb->AwaitedConfirms--;
    int reason = s->DisconnectReason;
    VyssScbFree(Shandle);
    return reason;
}

int VyssDisconnected(VYS_SREF Shandle) { return VyssRelease(Shandle); }

int VyssRecWaitMsg(VYS_SREF Shandle, VYS_PMCB Message, int Ms)
{
    VysTraceScope trace("VyssRecWaitMsg");
    int rc = VysWaitEvent(Shandle, 1, Ms);
    if (rc != VYS_OK) return rc;
    return VycReceiveMsg(Shandle, Message);
}

// ---- arrivals seen by the application ---------------------------------------------------

int VyssAsync(VYS_SREF Shandle, int FirstByte)
{
    if (Off() || (FirstByte & 0xE8) != 0x60) return 0;
    VYSS_SCB *s = VyssScbFind(Shandle);
    if (s == nullptr || !s->AmClient) return 0;
    if (mcb **q = QueueOf(Shandle); q == nullptr || *q != nullptr) return 0;   // a held message goes first
    mcb *m = &TheUcb->RcvMsg;
    if (m->QualBuffer == nullptr || m->DataBuffer == nullptr) return 0;
    int rc;
    bool notified = false;
    {
        TraceHold hold;
        m->MaxQualLength = ASYNC_QUAL;
        m->MaxDataLength = ASYNC_DATA;
        rc = VysGeneralReceive(Shandle, m, 1);
        if (rc == VYS_OK && m->Function == VYSS_NOTIFY && TheUcb->QNotify != nullptr) {
            (void)TheUcb->QNotify(Shandle, m);
            notified = true;
        }
        // A long message is read to its end and dropped.
        while (rc == VYS_EMOREDATA) {
            m->MaxDataLength = ASYNC_DATA;
            rc = VysGeneralReceive(Shandle, m, 1);
        }
    }
    VysTxtTrcSafe("VyssAsync", notified ? "notification passed on" : "message taken");
    return VYSS_HANDLED;
}
