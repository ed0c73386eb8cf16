// Incoming channels: connections accepted on the listening endpoints, read
// without ever blocking until their session-connect message is complete,
// then handed to the session-connect processing. A caller that fails, sends
// something else or stays silent is refused with a diagnostic.
#include "hub_daemon.h"
#include "hub_kvl.h"
#include "hub_net.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_drain.h"
#include "vys_event.h"
#include "vys_tli.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_wire.h"

// Brings callers from the listening endpoints to a complete session connect without blocking.
// VysProcessTpEvent drives each pass: VysReturnEvent names an endpoint with callers waiting,
// AcceptAll gives them channels or starts another server for them, and PollChannel collects each
// message until HubServeCall can take it. HubEndCall ends calls, and refused connections can
// linger in the table of endings. AllocChannel may move the channel and poll tables when it grows
// them, so a channel is passed between functions by index, and a pointer into either table must
// not be kept across a call that can add one.
ChannelEntry *Channels = nullptr;
int NumberChannelsAllocated = 0;
// Handed straight to poll() as an array of pollfd, so event_table must keep that layout. A
// negative Fd marks a free slot, which poll() skips.
event_table *ZDXPolls = nullptr;
int NumberPollAllocated = 0;
// One past the highest slot in use; slots below it may still be free.
int NFds = 0;

namespace {

int ReCall = 0;        // recursion counter of VysProcessTpEvent
int ResumeIndex = 0;   // of VysReturnEvent

enum { HUB_ACCEPT_BACKOFF = 1 };

// Accepts that keep failing (no descriptors left) are retried by this timer
// instead of at every event.
timer_request BackoffTimer;
bool BackoffQueued = false;

// Lifts the backoff of every endpoint, since one timer serves them all, then runs a full pass to
// take the callers that waited meanwhile.
int CmpltnBackoff(void *, int, const char *)
{
    // Cleared before the pass below, so that an accept failing again in it can queue the timer
    // anew.
    BackoffQueued = false;
    for (int i = 0; i < VysConfiguredEndPoints; ++i) TpEndPoints[i].Backoff = 0;
    VysProcessTpEvent();
    return VYS_OK;
}

// Marks the endpoint so that VysReturnEvent ignores its events until CmpltnBackoff runs. If the
// timer is already queued for another endpoint, this one shares it and is retried correspondingly
// sooner.
void StartBackoff(int Index)
{
    TpEndPoints[Index].Backoff = 1;
    if (BackoffQueued) return;
    memset(&BackoffTimer, 0, sizeof BackoffTimer);
    BackoffTimer.Timeout = HUB_ACCEPT_BACKOFF;
    BackoffTimer.CompletionRoutine = CmpltnBackoff;
    HubTQueue(&BackoffTimer);
    BackoffQueued = true;
}

void NoteNFds(int Slot)
{
    if (Slot >= NFds) {
        NFds = Slot + 1;
        VysTxtTrcF("AllocChannel", "New NFds = %d", NFds);
    }
}

long Seconds() { return static_cast<long>(HubNow()); }

} // namespace

// Grows or first creates an array of Count elements. On failure *Array is untouched and the old
// block stays valid; on success the block may have moved, and the added elements are uninitialised
// until the caller fills them.
int ExtendArray(void **Array, int ElementSize, int Count)
{
    static const char Name[] = "ExtendArray";
    VysTxtTrc(Name, *Array == nullptr ? "1st time" : "successive time");
    if (ElementSize <= 0 || Count <= 0) return VYS_ENOMEM;
    void *p = realloc(*Array, static_cast<size_t>(ElementSize) * static_cast<size_t>(Count));
    if (p == nullptr) return VYS_ENOMEM;
    *Array = p;
    return VYS_OK;
}

// Finds or adds a channel entry and, separately, a poll slot, then links them both ways. The two
// indices can differ, because PollChannel frees the slot of a call being served while its channel
// stays in use. The slot's Fd stays negative until AddChannel fills it in.
int AllocChannel(int *Channel)
{
    static const char Name[] = "AllocChannel";
    VysTraceScope t(Name);
    int c = -1;
    for (int i = 0; i < NumberChannelsAllocated; ++i) {
        if (!Channels[i].InUse) {
            c = i;
            break;
        }
    }
    // No free entry, so the table grows by one. If the slot search then runs out of memory, the
    // new entry is simply left unused and the next call picks it up.
    if (c < 0) {
        void *p = Channels;
        if (ExtendArray(&p, sizeof(ChannelEntry), NumberChannelsAllocated + 1) != VYS_OK) {
            HubEvent(VYS_ENOMEM, "AllocChannel");
            return VYS_ENOMEM;
        }
        Channels = static_cast<ChannelEntry *>(p);
        c = NumberChannelsAllocated++;
        memset(&Channels[c], 0, sizeof Channels[c]);
        Channels[c].PollChannel = -1;
        HubEvent(NumberChannelsAllocated, "Allocate new ZDX receive structures");
    }
    int slot = -1;
    for (int i = 0; i < NumberPollAllocated; ++i) {
        if (ZDXPolls[i].Fd < 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        void *p = ZDXPolls;
        if (ExtendArray(&p, sizeof(event_table), NumberPollAllocated + 1) != VYS_OK) {
            HubEvent(VYS_ENOMEM, "AllocChannel");
            return VYS_ENOMEM;
        }
        ZDXPolls = static_cast<event_table *>(p);
        slot = NumberPollAllocated++;
        ZDXPolls[slot] = event_table{-1, 0, 0};
    }
    // The back reference of a slot is stored in the channel entry with the slot's number, so a
    // slot must also be a valid channel index.
    if (!ChannelInRange(slot)) {
        HubEvent(slot, "PollIndex out of ZDX structure range");
        VysWrapUpSessionManager(0);
    }
    // PollChannel in entry c describes slot c, not channel c. Example: channel 0 is being served
    // and has given up slot 0, which channel 1 then takes, so Channels[0].PollChannel is 1. When
    // entry 0 is reused, clearing that field would cut channel 1 off from its events.
    ChannelEntry &ch = Channels[c];
    int back = ch.PollChannel;   // the slot back reference of entry c stays
    memset(&ch, 0, sizeof ch);
    ch.PollChannel = back;
    ch.InUse = 1;
    ch.ConnectTimer = nullptr;
    ch.AcceptFd = -1;
    VysFrameInit(&ch.Frame);
    ch.SPipe[0] = ch.SPipe[1] = -1;
    ch.PollIndex = slot;
    Channels[slot].PollChannel = c;
    NoteNFds(slot);
    *Channel = c;
    return VYS_OK;
}

// Frees a slot by negating its descriptor, so 7 becomes -7: poll() ignores it and AllocChannel
// sees it as free. The descriptor itself stays open, and the back reference is left behind, which
// is why PollChannel checks it against PollIndex.
void DeAllocPoll(int PollIndex)
{
    static const char Name[] = "DeAllocPoll";
    if (!PollInRange(PollIndex)) {
        HubEvent(PollIndex, "Old Poll out of range");
        return;
    }
    if (ZDXPolls[PollIndex].Fd <= 0) {
        HubEvent(PollIndex, "OldPoll not allocated");
        return;
    }
    ZDXPolls[PollIndex].Fd = -ZDXPolls[PollIndex].Fd;
    ZDXPolls[PollIndex].RcvEvents = 0;
    // Only freeing the top slot can lower NFds, and it then drops past free slots beneath as well.
    // With slot 0 live, 1 and 2 already free and 3 freed now, NFds goes from 4 to 1.
    if (PollIndex == NFds - 1) {
        while (NFds > 0 && ZDXPolls[NFds - 1].Fd < 0) --NFds;
        VysTxtTrcF(Name, "New NFds = %d", NFds);
    }
}

// Gives back the slot, the timer and the entry, but does not close AcceptFd; ending the connection
// is up to the caller, as in HubEndCall. Slot and timer may already be gone when the call was
// being served, hence the tests.
void RemoveChannel(int Channel)
{
    VysTraceScope t("RemoveChannel");
    if (!ChannelInRange(Channel)) {
        HubEvent(Channel, "Old Channel out of range");
        return;
    }
    ChannelEntry &ch = Channels[Channel];
    if (!ch.InUse) {
        HubEvent(Channel, "OldChan not allocated");
        LogBuffer(reinterpret_cast<const unsigned char *>(&ch), static_cast<int>(offsetof(ChannelEntry, Frame)));
        return;
    }
    if (ch.PollIndex >= 0) {
        DeAllocPoll(ch.PollIndex);
        ch.PollIndex = -1;
    }
    if (ch.ConnectTimer != nullptr) {
        StopTimer(ch.ConnectTimer);
        ch.ConnectTimer = nullptr;
    }
    ch.InUse = 0;
}

// Makes a channel for an accepted descriptor, watched by poll and SIGIO and limited by the connect
// timer. On failure the channel is removed again but the descriptor is still open and belongs to
// the caller.
int AddChannel(int *Channel, int AcceptFd, int EndPointIndex)
{
    VysTraceScope t("AddChannel");
    int rc = AllocChannel(Channel);
    if (rc != VYS_OK) return rc;
    // Taken only after AllocChannel, which may have moved the table.
    ChannelEntry &ch = Channels[*Channel];
    ch.AcceptFd = AcceptFd;
    ZDXPolls[ch.PollIndex] = event_table{AcceptFd, POLLIN | POLLPRI, 0};
    ch.EndPointIndex = EndPointIndex;
    const ListenEndPoint &ep = TpEndPoints[EndPointIndex];
    ch.EndPoint.ConEntry = ep.ConEntry;
    ch.EndPoint.Host = ep.Host;
    ch.EndPoint.ListenFd = ep.ListenFd;
    ch.Made = Seconds();
    rc = VysArmSigio(AcceptFd, true);
    // The timer carries the channel's index, not its address, because the table can move before it
    // fires. The added 1 lets a value just short of a full thousand count as one: 59999 and 60000
    // both give 60, while 59998 gives 59.
    if (rc == VYS_OK)
        rc = AddTimer((EventTimeout + 1) / 1000, CmpltnChannel, reinterpret_cast<void *>(static_cast<intptr_t>(*Channel)),
                      &ch.ConnectTimer);
    if (rc != VYS_OK) {
        RemoveChannel(*Channel);
        VysTxtTrc("AddChannel", "fcntl, Tp->IOControl or AddTimer failed");
    }
    return rc;
}

// *SPipe points into the channel table, so it must be used before another channel is allocated.
// Neither output is set when an error is returned.
int GetAcceptFdAndSPipe(int Channel, int *AcceptFd, int **SPipe)
{
    if (!ChannelInRange(Channel)) {
        VysTxtTrcF("GetAcceptFdAndSPipe", "Invalid channel = %d", Channel);
        return VYS_EROUTECOPY;
    }
    if (!Channels[Channel].InUse) return VYS_ETERMSTATE;
    *AcceptFd = Channels[Channel].AcceptFd;
    *SPipe = Channels[Channel].SPipe;
    return VYS_OK;
}

// Ends the connection with Code as its diagnostic. A negative descriptor means it is no longer
// hubd's to end, and the call succeeds without doing anything.
int VysBreakConnection(conn_blk *ConEntry, int Code, int DiscPend)
{
    VysTraceScope t("VysBreakConnection");
    if (ConEntry->FileDesc < 0) return VYS_OK;
    ConEntry->DiscInfo.Reason = 128;
    // Its descriptor leaves hubd: no more notification for it (an ending
    // that goes on in hubd's loop arms its own).
    VysArmSigio(ConEntry->FileDesc, false);
    return VysDisconnectDiag(ConEntry, Code, DiscPend);
}

// ---- Endings of refused connections ----------------------------------------------
//
// A refused caller's connection stays with hubd, half-closed, until the
// caller ends it too or the ending's bounds run out (vys_drain.h): its input
// and its end raise SIGIO as a channel's do, and a timer releases those
// whose time is up. Never more than HUB_ENDINGS_MAX at once: a newcomer
// releases the oldest at once.

namespace {

enum { HUB_ENDINGS_MAX = 64, HUB_ENDINGS_TICK = 1 };

vys_drain_rec Endings[HUB_ENDINGS_MAX];
int EndingsInUse = 0;
timer_request EndingsTimer;
bool EndingsTimerQueued = false;

// The flag goes first, so that HubServeEndings can queue the timer again while endings remain.
int CmpltnEndings(void *, int, const char *)
{
    EndingsTimerQueued = false;
    HubServeEndings();
    return VYS_OK;
}

// Fills the gap with the last record, which keeps the used ones contiguous but changes their
// order.
void ReleaseEnding(int Index)
{
    Endings[Index] = Endings[--EndingsInUse];
}

} // namespace

// Takes over a copy of *Rec and returns true, or returns false when the caller has to finish the
// ending itself.
bool HubDrainLater(const vys_drain_rec *Rec)
{
    VysTraceScope t("HubDrainLater");
    // A forked child only has a copy of this table and does not run the loop that serves it.
    if (HubPid != getpid()) return false;   // a child of hubd waits for its own
    if (EndingsInUse == HUB_ENDINGS_MAX) {
        // The table is full: the record with the earliest deadline makes room. Its deadline is set
        // to 0 so that the step finds its time up, and the slot is reused whatever the step
        // returns.
        int oldest = 0;
        for (int i = 1; i < EndingsInUse; ++i)
            if (Endings[i].Deadline < Endings[oldest].Deadline) oldest = i;
        Endings[oldest].Deadline = 0;
        (void)VysDrainStep(&Endings[oldest]);
        ReleaseEnding(oldest);
    }
    Endings[EndingsInUse++] = *Rec;
    (void)VysArmSigio(Rec->Fd, true);
    if (!EndingsTimerQueued) {
        memset(&EndingsTimer, 0, sizeof EndingsTimer);
        EndingsTimer.Timeout = HUB_ENDINGS_TICK;
        EndingsTimer.CompletionRoutine = CmpltnEndings;
        HubTQueue(&EndingsTimer);
        EndingsTimerQueued = true;
    }
    return true;
}

// Runs on every event pass and on every tick, and keeps the timer going only while endings are
// left.
void HubServeEndings()
{
    // Backwards, because ReleaseEnding moves the last record into the gap. With three in use,
    // releasing 1 moves record 2 there, and that one has already been stepped; counting upwards
    // would skip it.
    for (int i = EndingsInUse - 1; i >= 0; --i)
        if (VysDrainStep(&Endings[i])) ReleaseEnding(i);
    if (EndingsInUse > 0 && !EndingsTimerQueued) {
        // The completion routine is still set: records come only from HubDrainLater, which fills
        // in the timer when it first queues it.
        EndingsTimer.Timeout = HUB_ENDINGS_TICK;
        HubTQueue(&EndingsTimer);
        EndingsTimerQueued = true;
    }
}

// ---- The incoming call ------------------------------------------------------

conn_blk HubCallConn(const ChannelEntry &Chan)
{
    conn_blk c = Chan.EndPoint.ConEntry;
    c.FileDesc = Chan.AcceptFd;
    c.Status = VYS_ST_OPEN;
    c.ResourceNumber = -1;
    memset(&c.DiscInfo, 0, sizeof c.DiscInfo);
    return c;
}

// Reserves a session entry for the call. After a failure the number is -1, the same state
// HubCallDropSession leaves.
int HubCallSession(conn_blk *Conn)
{
    int index = -1;
    int rc = VysAllocResource(&index);
    Conn->ResourceNumber = rc == VYS_OK ? index : -1;
    return rc;
}

// May be repeated: the number is -1 afterwards, so an entry that has since gone to another call is
// not released by mistake.
void HubCallDropSession(conn_blk *Conn)
{
    if (ResourceAllocated(Conn->ResourceNumber)) VysDeAllocResource(Conn->ResourceNumber);
    Conn->ResourceNumber = -1;
}

// The common end of a call, by who owns the connection now. Refused and lost calls are
// disconnected and lose their session entry; started and passed ones keep it, and for a passed one
// only hubd's descriptor is closed. Code matters only for the first two. Channel is -1 for a call
// that never got one.
void HubEndCall(int Channel, conn_blk *Conn, hub_call_end End, int Code)
{
    VysTraceScope t("HubEndCall");
    switch (End) {
    case HUB_CALL_REFUSED:
    case HUB_CALL_LOST:
        // Nothing goes to a descriptor that has already left hubd.
        VysBreakConnection(Conn, Code, End == HUB_CALL_LOST ? 3 : 0);
        HubCallDropSession(Conn);
        break;
    case HUB_CALL_STARTED:
        break;   // the start closed hubd's copy; the entry is the program's
    case HUB_CALL_PASSED:
        if (Conn->FileDesc >= 0) (void)Conn->Tp->Close(Conn->FileDesc, False, False);
        break;
    }
    // Marks the descriptor as gone, so that ending the same block again cannot hit a reused
    // number.
    Conn->FileDesc = -1;
    if (Channel < 0) return;
    // The queue refers to the client by channel number, so it is cleared before RemoveChannel
    // frees that number for another caller.
    HubDropQueuedClient(Channel);
    if (ChannelInRange(Channel) && Channels[Channel].InUse) RemoveChannel(Channel);
}

// Refuses a caller whose message was not complete in time, with the timer's Reason as the code.
// Service is the channel index put in by AddChannel.
int CmpltnChannel(void *Service, int Reason, const char *)
{
    static const char Name[] = "CmpltnChannel";
    VysTraceScope t(Name);
    int c = static_cast<int>(reinterpret_cast<intptr_t>(Service));
    if (!ChannelInRange(c) || !Channels[c].InUse) return VYS_OK;
    ChannelEntry &ch = Channels[c];
    char text[VYS_EVENT_LINE_LEN];
    snprintf(text, sizeof text, "ZDX Connect timed out, Channel = %d Accept fd = %d", c, ch.AcceptFd);
    VysTxtTrc(Name, text);
    VysLogEvent(HubServName, ch.EndPoint.ListenFd, text);
    // The fired timer is off the queue already.
    if (ch.ConnectTimer != nullptr) CompleteTimer(ch.ConnectTimer);
    // Keeps RemoveChannel, reached through HubEndCall, from stopping a timer that has already
    // completed.
    ch.ConnectTimer = nullptr;
    conn_blk conn = HubCallConn(ch);
    HubEndCall(c, &conn, HUB_CALL_REFUSED, Reason);
    return VYS_OK;
}

namespace {

// Tells VysRcvSessionMsg whether an error from VysFrameRead came from the header rules or from the
// transport, since both arrive as its return code.
struct header_check {
    const ChannelEntry *Chan;
    bool Refused;
};

// hubd's rules for the header of a session connect, before its data is read.
int CheckConnectHeader(const vys_hdr *Hdr, void *Ctx)
{
    static const char Name[] = "VysRcvSessionMsg";
    auto *hc = static_cast<header_check *>(Ctx);
    VysBufTrc(Name, "ZDX header", hc->Chan->MsgBuf, VYS_HDR_LEN);
    int rc = VysScCheckHeader(Hdr);
    if (rc == VYS_ENOTALLOWED)
        VysTxtTrc(Name, "Incorrect function code or qualifiers non zero, or datalength too long");
    else if (rc != VYS_OK)
        VysTxtTrcF(Name, "Received data length %u too short", Hdr->DataLength);
    hc->Refused = rc != VYS_OK;
    return rc;
}

} // namespace

// Reads what has arrived and decodes the message once it is whole. VYS_ENOMSG means more is to
// come: the bytes so far stay in Chan->MsgBuf and their count in Chan->Frame, and the next call
// goes on from there. *SessConn is filled only once a complete message has been read.
int VysRcvSessionMsg(conn_blk *Conn, session_connect *SessConn, ChannelEntry *Chan)
{
    static const char Name[] = "VysRcvSessionMsg";
    VysTraceScope t(Name);
    // Everything there is read now: an end of the connection behind the
    // bytes raises no new event.
    header_check hc = {Chan, false};
    int rc = VysFrameRead(&Chan->Frame, Chan->MsgBuf, sizeof Chan->MsgBuf, Conn, VYS_FRAME_NOWAIT,
                          CheckConnectHeader, &hc);
    // Have counts the header too, so it is subtracted for the trace: with 12 bytes behind the
    // header and DataLength 100, the text reads 12 of 100.
    if (rc == VYS_ENOMSG) {
        if (!VysFrameHasHeader(&Chan->Frame))
            VysTxtTrcF(Name, "Received length %d not a ZDX header 8", Chan->Frame.Have);
        else
            VysTxtTrcF(Name, "Received data %d of %u so far", Chan->Frame.Have - VYS_HDR_LEN,
                       VysGetHdr(Chan->MsgBuf).DataLength);
        return rc;
    }
    // A transport failure is recorded in Conn; a refused header goes on below, where it is logged
    // and the buffer wiped.
    if (rc != VYS_OK && !hc.Refused) {
        Conn->Status = rc;   // the transport's failure
        return rc;
    }
    if (rc == VYS_OK) {
        const vys_hdr h = VysGetHdr(Chan->MsgBuf);
        // Cleared first, so that fields the decoder does not set are zero; the peer address comes
        // from the accept, not from the message.
        memset(SessConn, 0, sizeof *SessConn);
        SessConn->Peer = Chan->Peer;
        rc = VysScDecode(Chan->MsgBuf + VYS_HDR_LEN, static_cast<int>(h.DataLength), h.Reference, SessConn);
        if (rc == VYS_OK) rc = HubAdoptSessionConnect(SessConn);
    }
    // Only the header: the data carries passwords.
    if (rc != VYS_OK) LogBuffer(Chan->MsgBuf, VYS_HDR_LEN);
    // The message is read (or refused): its data is not kept.
    explicit_bzero(Chan->MsgBuf + VYS_HDR_LEN, sizeof Chan->MsgBuf - VYS_HDR_LEN);
    return rc;
}

// Polls all channels with timeout 0 and reads those with input. A channel leaves the table when
// its message is complete or its call has failed; otherwise it waits for a later pass.
void PollChannel()
{
    static const char Name[] = "PollChannel";
    VysTraceScope t(Name);
    if (NFds <= 0) return;
    int n;
    while ((n = poll(reinterpret_cast<pollfd *>(ZDXPolls), static_cast<nfds_t>(NFds), 0)) == -1 && errno == EINTR) {
    }
    if (n < 0) {
        HubEvent(errno, "PollChannel,poll, see errno");
        return;
    }
    // NFds is read afresh each round because ending a call can lower it.
    for (int i = 0; i < NFds; ++i) {
        if (ZDXPolls[i].Fd < 0) continue;
        int c = Channels[i].PollChannel;
        // A freed slot keeps its old back reference, so the channel must point back to this slot
        // as well.
        if (!ChannelInRange(c) || !Channels[c].InUse || Channels[c].PollIndex != i) continue;
        int revents = ZDXPolls[i].RcvEvents;
        // Transports with VYS_TP_POLLALWAYS are read even when poll reports nothing for them.
        if (revents == 0 && (Channels[c].EndPoint.ConEntry.Tp->Supported & VYS_TP_POLLALWAYS) == 0) continue;
        conn_blk conn = HubCallConn(Channels[c]);
        session_connect sc;
        memset(&sc, 0, sizeof sc);
        int rc = VysRcvSessionMsg(&conn, &sc, &Channels[c]);
        if (rc == VYS_ENOMSG) {
            VysBufTrc(Name, "ZDX header so far =", Channels[c].MsgBuf,
                      Channels[c].Frame.Have < VYS_HDR_LEN ? Channels[c].Frame.Have : VYS_HDR_LEN);
            ZDXPolls[i].RcvEvents = 0;
            continue;
        }
        if (rc != VYS_OK) {
            HubEvent(rc,
                     "%s:VysRcvSessionMsg, revents = %x listen fd = %d accept fd = %d errno = %d TliReason = %d "
                     "transport channel = %d",
                     Name, revents, Channels[c].EndPoint.ListenFd, Channels[c].AcceptFd, errno, TliReason, c);
            // A peer that has gone is ended as lost, any other failure as refused with its code.
            HubEndCall(c, &conn, rc == VYS_EPEERGONE ? HUB_CALL_LOST : HUB_CALL_REFUSED, rc);
            explicit_bzero(&sc, sizeof sc);
            continue;
        }
        VysPerfTrace(Name, "ZDX receipt", static_cast<int>(Seconds() - Channels[c].Made));
        // The message is complete, so the slot and the timer go before the call is served.
        // Otherwise a later pass would read the connection again, or the timeout would refuse a
        // call already in progress. The channel itself stays in use.
        DeAllocPoll(i);
        Channels[c].PollIndex = -1;
        if (Channels[c].ConnectTimer != nullptr) {
            StopTimer(Channels[c].ConnectTimer);
            Channels[c].ConnectTimer = nullptr;
        }
        HubServeCall(c, &conn, &sc);
        explicit_bzero(&sc, sizeof sc);   // the user id carries a password
    }
}

// Runs a complete session connect through the guard and the session processing. On success, or
// when the guard holds the call, nothing is ended here and the channel is left as it is.
void HubServeCall(int Channel, conn_blk *Conn, session_connect *Sc)
{
    // Events logged here therefore appear under PollChannel.
    static const char Name[] = "PollChannel";
    const int c = Channel;
    HubGuardBegin(c);
    if (HubGuardHold(c, Sc)) return;
    int rc = VysProcessSessionMsg(Conn, Sc, c, Channels[c].EndPointIndex);
    if (rc != VYS_OK) {
        // User id and account go through VysSecretCut before they are logged, because the user id
        // field carries a password.
        char user[51], account[51];
        HubEvent(rc,
                 "%s:VysProcessSessionMsg failed -\nSystem =%s, Userid =%s, Account =%s, Server =%s,\nClass =%d, "
                 "Flags =%d, Timeout =%d, Lineid = %s ClientId = %s\n",
                 Name, Sc->System, VysSecretCut(Sc->Userid, user, sizeof user),
                 VysSecretCut(Sc->Account, account, sizeof account), Sc->ServerName, Sc->Class, Sc->Flags,
                 Sc->Timeout, Sc->Lineid, Sc->ClientId);
        // A failed password check is answered after the guard's delay.
        if (HubGuardRefuseLater(c, Conn, rc)) return;
        // A client/server caller for whom no server could be started stays queued.
        bool queued = rc == VYS_ENOPROCESS && Sc->Class != IPC_CLASS_TERMINAL;
        // The processing may have removed the channel already, so it is ended only if still in
        // use.
        if (!queued && Channels[c].InUse) HubEndCall(c, Conn, HUB_CALL_REFUSED, rc);
    }
}

// Returns one ready endpoint per call and VYS_ESIGPOLL when none is left. It polls only when
// ResumeIndex is 0 and otherwise works through the saved events. With events on 1 and 3, the first
// call polls and returns 1, the second skips 1, whose events are cleared, and returns 3, and the
// third resets the index and reports the end.
int VysReturnEvent(int *Index)
{
    static const char Name[] = "VysReturnEvent";
    if (ResumeIndex == 0 && VysConfiguredEndPoints > 0) {
        for (;;) {
            int n = poll(reinterpret_cast<pollfd *>(EventTable), static_cast<nfds_t>(VysConfiguredEndPoints), 0);
            if (n >= 0) break;
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                HubEvent(errno, "VysReturnEvent, EAGAIN on poll, see errno");
                continue;
            }
            VysCreateLogEvent(VYS_ESIGPOLL, "VysReturnEvent,poll");
            HubEvent(errno, "VysReturnEvent, see errno");
            VysWrapUpSessionManager(0);
        }
    }
    for (; ResumeIndex < VysConfiguredEndPoints; ++ResumeIndex) {
        event_table &e = EventTable[ResumeIndex];
        if (e.Fd < 0 || e.RcvEvents == 0) continue;
        // The event is dropped, not lost: the connection still waits, and CmpltnBackoff starts a
        // new pass for it.
        if (TpEndPoints[ResumeIndex].Backoff) {
            e.RcvEvents = 0;
            continue;
        }
        // Exactly POLLIN: input combined with an error or hangup flag counts as an error and
        // restarts the endpoint.
        if (e.RcvEvents == POLLIN) {
            e.RcvEvents = 0;
            *Index = ResumeIndex;
            return VYS_OK;
        }
        HubEvent(e.Fd, "%s:ERROR index = %d revents = 0x%x, see listening fd", Name, ResumeIndex, e.RcvEvents);
        e.RcvEvents = 0;
        VysRestartListening(ResumeIndex);
    }
    ResumeIndex = 0;
    return VYS_ESIGPOLL;
}

namespace {

// Up to four attempts, with 20 ms before each repeat, so a failing endpoint holds up hubd for
// about 60 ms.
int ListenWithRetry(const ListenEndPoint &Ep)
{
    int rc = Ep.ConEntry.Tp->Listen(Ep.ListenFd);
    for (int tries = 0; rc != VYS_OK && tries < 3; ++tries) {
        VysCreateLogEvent(rc, "VysProcessTpEvent,Listen failed");
        HubEvent(tries + 1, "VysProcessTpEvent, Listen retry");
        usleep(20000);
        rc = Ep.ConEntry.Tp->Listen(Ep.ListenFd);
    }
    return rc;
}

// Turns the raw caller address into text. If that fails, both parts become "0" with length 1,
// after a second clearing that removes anything half written.
void CallingText(const ListenEndPoint &Ep, uchar *Raw, int RawLen, address *Calling)
{
    memset(Calling, 0, sizeof *Calling);
    if (Ep.ConEntry.Hw->CommAddr(Raw, RawLen, Calling) != VYS_OK) {
        VysCreateLogEvent(VYS_EBADVALUE, "VysProcessTpEvent,CommAddr");
        memset(Calling, 0, sizeof *Calling);
        Calling->Nsap[0] = '0';
        Calling->Tsap[0] = '0';
        Calling->NsapLen = 1;
        Calling->TsapLen = 1;
    }
}

// Accepts every waiting connection of endpoint E. false when the listening
// table was replaced meanwhile (by a request served in the queue drain).
bool AcceptAll(int E)
{
    static const char Name[] = "VysProcessTpEvent";
    // Remembered to notice, after ProcessIpc, that the table E refers to has been replaced.
    int generation = HubListenGeneration;
    if (ListenWithRetry(TpEndPoints[E]) != VYS_OK) return true;
    uchar more = 1;
    while (more) {
        // Fetched again for every connection rather than held across ProcessIpc.
        ListenEndPoint &ep = TpEndPoints[E];
        // Accept gets the device and network address from this copy, so a change it made there
        // would not reach the endpoint, unlike the TSDU size and service type.
        host_descriptor work = ep.Host;
        int fd = -1, cudlen = 0, calllen = 0;
        uchar calling[128], cud[128];
        more = 1;
        int rc = ep.ConEntry.Tp->Accept(ep.ListenFd, &fd, &ep.ConEntry.TsduSize, &ep.ConEntry.ServiceType,
                                        work.Device, &more, work.NetworkAddr, ep.ConEntry.Hw->GetAddr, calling,
                                        &calllen, cud, &cudlen);
        if (rc != VYS_OK) {
            if (rc == VYS_ENOCONNIND) {
                VysTxtTrc(Name, "Connection Indication Not Accepted");
            } else if (rc == VYS_ENOCONNWAIT) {
                VysTxtTrc(Name, "CI cancelled by DI");
            } else {
                // Out of descriptors, for one: retry later instead of at every event.
                VysCreateLogEvent(rc, "VysProcessTpEvent,Tp->Accept");
                StartBackoff(E);
            }
            return true;
        }
        // These callers send no session connect to hubd: their server is started with the
        // descriptor at once, and no channel is made.
        if (ep.IsBex || ep.KvlService != 0) {
            address text;
            CallingText(ep, calling, calllen, &text);
            if (ep.IsBex) {
                StartBytehost(&ep, fd, &text);
            } else {
                char kvlhost[51] = "";
                (void)VysGetKvlHostName(&text, ep.ConEntry.HardwareIndex, kvlhost, sizeof kvlhost);
                StartKVLServer(&ep, fd, &text, kvlhost);
            }
            continue;
        }
        int r;
        // Programs that hubd executes later must not inherit this caller's connection, or it would
        // stay open after hubd closes its own copy.
        while ((r = fcntl(fd, F_SETFD, FD_CLOEXEC)) == -1 && errno == EINTR) {
        }
        if (r == -1) HubEvent(errno, "VysProcessTpEvent: FdSetCloseOnExec failed");
        int channel = -1;
        rc = AddChannel(&channel, fd, E);
        if (rc == VYS_OK) {
            hub_peer &peer = Channels[channel].Peer;
            // An empty or oversized address is stored with length 0, not cut. This follows
            // AddChannel because allocation clears the entry.
            peer.Length = calllen > 0 && calllen <= static_cast<int>(sizeof peer.Addr) ? calllen : 0;
            memcpy(peer.Addr, calling, static_cast<size_t>(peer.Length));
            peer.SwType = ep.ConEntry.SoftwareIndex;
        }
        if (rc != VYS_OK) {
            VysCreateLogEvent(rc, "VysProcessTpEvent:AddChannel failed");
            // AddChannel has already undone its channel, so only the connection is left to end.
            conn_blk bare = ep.ConEntry;   // a call without a channel
            bare.FileDesc = fd;
            bare.ResourceNumber = -1;
            HubEndCall(-1, &bare, HUB_CALL_REFUSED, rc);
            continue;
        }
        if (more) {
            // Serves queued requests between two accepts, so a long run of callers does not hold
            // them up. One of them may replace the endpoints, after which E means nothing.
            ProcessIpc(1);
            if (HubListenGeneration != generation || !InRange(E, VysConfiguredEndPoints)) return false;
        }
    }
    return true;
}

} // namespace

// One pass accepts, then reads, then serves endings. Reading after accepting matters: a message
// that arrived before SIGIO was armed for its connection is still picked up in the same pass.
int VysProcessTpEvent()
{
    static const char Name[] = "VysProcessTpEvent";
    VysTraceScope t(Name);
    // A nested call only leaves its count behind and returns; the outer call does its work.
    if (ReCall++ > 0) {
        HubEvent(ReCall, "VysProcessTpEvent:recursive call, see ReCall");
        return VYS_OK;
    }
    for (;;) {
        int e = -1;
        while (VysReturnEvent(&e) == VYS_OK) {
            VysTxtTrc(Name, "Process New Connection Indication");
            if (!AcceptAll(e)) {
                // The saved events belonged to the old table, so the next VysReturnEvent must poll
                // afresh.
                ResumeIndex = 0;
                break;
            }
        }
        PollChannel();
        HubServeEndings();
        // Above 0 means calls arrived during the pass. Two of them make the count 3, which drops
        // to 2 and is set to 1, so a single further pass covers both; a pass without any brings it
        // to 0 and ends the loop.
        if (--ReCall > 0) {
            ReCall = 1;
            continue;
        }
        break;
    }
    return VYS_OK;
}
