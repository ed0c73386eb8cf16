// Incoming channels: connections accepted on the listening endpoints, read
// without ever blocking until their session-connect message is complete,
// then handed to the session-connect processing. A caller that fails, sends
// something else or stays silent is refused with a diagnostic.
#include "hub_daemon.h"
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
#include "vys_event.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_wire.h"

ChannelEntry *Channels = nullptr;
int NumberChannelsAllocated = 0;
event_table *ZDXPolls = nullptr;
int NumberPollAllocated = 0;
int NFds = 0;

namespace {

int ReCall = 0;        // recursion counter of VysProcessTpEvent
int ResumeIndex = 0;   // of VysReturnEvent

enum { HUB_SC_FUNCTION = 0x8001, HUB_ACCEPT_BACKOFF = 1 };

// Accepts that keep failing (no descriptors left) are retried by this timer
// instead of at every event.
timer_request BackoffTimer;
bool BackoffQueued = false;

int CmpltnBackoff(void *, int, const char *)
{
    BackoffQueued = false;
    for (int i = 0; i < VysConfiguredEndPoints; ++i) TpEndPoints[i].Backoff = 0;
    VysProcessTpEvent();
    return VYS_OK;
}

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

// Block 1 of the connection table serves every read and refusal of a channel.
conn_blk *ScratchFor(const ChannelEntry &C)
{
    ConTable[1] = C.EndPoint.ConEntry;
    ConTable[1].FileDesc = C.AcceptFd;
    ConTable[1].Status = VYS_ST_OPEN;
    return &ConTable[1];
}

long Seconds() { return static_cast<long>(HubNow()); }

// Refuses an accepted connection that gets no channel.
void RefuseBare(const ListenEndPoint &Ep, int Fd, int Code)
{
    conn_blk blk = Ep.ConEntry;
    blk.FileDesc = Fd;
    VysBreakConnection(&blk, Code, 0);
}

} // namespace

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
    if (!ChannelInRange(slot)) {
        HubEvent(slot, "PollIndex out of ZDX structure range");
        VysWrapUpSessionManager(0);
    }
    ChannelEntry &ch = Channels[c];
    int back = ch.PollChannel;   // the slot back reference of entry c stays
    memset(&ch, 0, sizeof ch);
    ch.PollChannel = back;
    ch.InUse = 1;
    ch.ConnectTimer = nullptr;
    ch.AcceptFd = -1;
    ch.HeaderLen = 0;
    ch.DataLen = 0;
    ch.SPipe[0] = ch.SPipe[1] = -1;
    ch.PollIndex = slot;
    Channels[slot].PollChannel = c;
    NoteNFds(slot);
    *Channel = c;
    return VYS_OK;
}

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
    if (PollIndex == NFds - 1) {
        while (NFds > 0 && ZDXPolls[NFds - 1].Fd < 0) --NFds;
        VysTxtTrcF(Name, "New NFds = %d", NFds);
    }
}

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
        LogBuffer(reinterpret_cast<const unsigned char *>(&ch), static_cast<int>(offsetof(ChannelEntry, HeaderBuf)));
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

int AddChannel(int *Channel, int AcceptFd, int EndPointIndex)
{
    VysTraceScope t("AddChannel");
    int rc = AllocChannel(Channel);
    if (rc != VYS_OK) return rc;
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
    if (rc == VYS_OK)
        rc = AddTimer((EventTimeout + 1) / 1000, CmpltnChannel, reinterpret_cast<void *>(static_cast<intptr_t>(*Channel)),
                      &ch.ConnectTimer);
    if (rc != VYS_OK) {
        RemoveChannel(*Channel);
        VysTxtTrc("AddChannel", "fcntl, Tp->IOControl or AddTimer failed");
    }
    return rc;
}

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

int VysBreakConnection(conn_blk *ConEntry, int Code, int DiscPend)
{
    VysTraceScope t("VysBreakConnection");
    if (ConEntry->FileDesc < 0) return VYS_OK;
    ConEntry->DiscInfo.Reason = 128;
    // Its descriptor leaves hubd: no more notification for it.
    VysArmSigio(ConEntry->FileDesc, false);
    return VysDisconnectDiag(ConEntry, Code, DiscPend);
}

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
    ch.ConnectTimer = nullptr;
    VysBreakConnection(ScratchFor(ch), Reason, 0);
    RemoveChannel(c);
    return VYS_OK;
}

int VysRcvSessionMsg(VYS_SREF Shandle, session_connect *SessConn, ChannelEntry *Chan)
{
    static const char Name[] = "VysRcvSessionMsg";
    VysTraceScope t(Name);
    conn_blk &blk = ConTable[Shandle];
    int flags = 0;
    if (Chan->HeaderLen < 8) {
        // Read until the header is whole or nothing is left: an end of the
        // connection behind the bytes must be seen now, it raises no new event.
        while (Chan->HeaderLen < 8) {
            const int want = 8 - Chan->HeaderLen;
            int len = want;
            int rc = blk.Tp->Receive(blk.FileDesc, Chan->HeaderBuf + Chan->HeaderLen, &len, &flags, &blk.DiscInfo);
            if (rc == VYS_NODATA) break;
            if (rc == VYS_OK && (len < 0 || len > want)) rc = VYS_ERECEIVE;
            if (rc != VYS_OK) {
                blk.Status = rc;
                return rc;
            }
            if (len == 0) break;   // a read that gives nothing: the next event goes on
            Chan->HeaderLen += len;
        }
        if (Chan->HeaderLen < 8) {
            VysTxtTrcF(Name, "Received length %d not a ZDX header 8", Chan->HeaderLen);
            return VYS_ENOMSG;
        }
        VysBufTrc(Name, "ZDX header", Chan->HeaderBuf, 8);
    }
    msg_cur cur = CurInit(Chan->HeaderBuf, 8);
    uint16_t function = 0;
    uint8_t ref = 0, qual = 0;
    uint32_t dlen = 0;
    if (CurGetN16(&cur, &function) != VYS_WIRE_OK || CurGetN8(&cur, &ref) != VYS_WIRE_OK ||
        CurGetN8(&cur, &qual) != VYS_WIRE_OK || CurGetN32(&cur, &dlen) != VYS_WIRE_OK)
        return VYS_EBADMSG;
    int rc = VYS_OK;
    if (function != HUB_SC_FUNCTION || qual != 0 || dlen > HUB_SC_DATA_MAX) {
        VysTxtTrc(Name, "Incorrect function code or qualifiers non zero, or datalength too long");
        rc = VYS_ENOTALLOWED;
    } else if (dlen < HUB_SC_DATA_MIN) {
        VysTxtTrcF(Name, "Received data length %u too short", dlen);
        rc = VYS_EBADREPLY;
    }
    if (rc == VYS_OK && Chan->DataLen < static_cast<int>(dlen)) {
        while (Chan->DataLen < static_cast<int>(dlen)) {
            const int want = static_cast<int>(dlen) - Chan->DataLen;
            int len = want;
            int r = blk.Tp->Receive(blk.FileDesc, Chan->DataBuf + Chan->DataLen, &len, &flags, &blk.DiscInfo);
            if (r == VYS_NODATA) break;
            if (r == VYS_OK && (len < 0 || len > want)) r = VYS_ERECEIVE;
            if (r != VYS_OK) {
                blk.Status = r;
                return r;
            }
            if (len == 0) break;
            Chan->DataLen += len;
        }
        if (Chan->DataLen < static_cast<int>(dlen)) {
            VysTxtTrcF(Name, "Received data %d of %u so far", Chan->DataLen, dlen);
            return VYS_ENOMSG;
        }
    }
    if (rc == VYS_OK) {
        memset(SessConn, 0, sizeof *SessConn);
        SessConn->Reference = ref;
        SessConn->Protocol = static_cast<unsigned char>(Chan->DataBuf[0] >> 4);
        SessConn->Class = static_cast<unsigned char>(Chan->DataBuf[0] & 0x0F);
        SessConn->Flags = Chan->DataBuf[1];
        SessConn->Timeout = Chan->DataBuf[2];
        int d = static_cast<int>(dlen);
        if (SessConn->Protocol == 0)
            rc = VysProcessConnectRev0(SessConn, Chan->DataBuf + 3, d);
        else if (SessConn->Protocol == 1)
            rc = VysProcessConnectRev1(SessConn, Chan->DataBuf + 3, d);
        else
            rc = VYS_EREVISION;
    }
    // Only the header: the data carries passwords.
    if (rc != VYS_OK) LogBuffer(Chan->HeaderBuf, 8);
    return rc;
}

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
    for (int i = 0; i < NFds; ++i) {
        if (ZDXPolls[i].Fd < 0) continue;
        int c = Channels[i].PollChannel;
        if (!ChannelInRange(c) || !Channels[c].InUse || Channels[c].PollIndex != i) continue;
        int revents = ZDXPolls[i].RcvEvents;
        if (revents == 0 && (Channels[c].EndPoint.ConEntry.Tp->Supported & VYS_TP_POLLALWAYS) == 0) continue;
        conn_blk *blk = ScratchFor(Channels[c]);
        session_connect sc;
        memset(&sc, 0, sizeof sc);
        int rc = VysRcvSessionMsg(1, &sc, &Channels[c]);
        if (rc == VYS_ENOMSG) {
            VysBufTrc(Name, "ZDX header so far =", Channels[c].HeaderBuf, Channels[c].HeaderLen);
            ZDXPolls[i].RcvEvents = 0;
            continue;
        }
        if (rc != VYS_OK) {
            HubEvent(rc,
                     "%s:VysRcvSessionMsg, revents = %x listen fd = %d accept fd = %d errno = %d TliReason = %d "
                     "transport channel = %d",
                     Name, revents, Channels[c].EndPoint.ListenFd, Channels[c].AcceptFd, errno, 0, c);
            VysBreakConnection(blk, rc, rc == VYS_EPEERGONE ? 3 : 0);
            RemoveChannel(c);
            continue;
        }
        VysPerfTrace(Name, "ZDX receipt", static_cast<int>(Seconds() - Channels[c].Made));
        DeAllocPoll(i);
        Channels[c].PollIndex = -1;
        if (Channels[c].ConnectTimer != nullptr) {
            StopTimer(Channels[c].ConnectTimer);
            Channels[c].ConnectTimer = nullptr;
        }
        rc = VysProcessSessionMsg(1, &sc, c, Channels[c].EndPointIndex);
        if (rc != VYS_OK) {
            char user[51], account[51];
            HubEvent(rc,
                     "%s:VysProcessSessionMsg failed -\nSystem =%s, Userid =%s, Account =%s, Server =%s,\nClass =%d, "
                     "Flags =%d, Timeout =%d, Lineid = %s ClientId = %s\n",
                     Name, sc.System, VysSecretCut(sc.Userid, user, sizeof user),
                     VysSecretCut(sc.Account, account, sizeof account), sc.ServerName, sc.Class, sc.Flags, sc.Timeout,
                     sc.Lineid, sc.ClientId);
            bool queued = rc == VYS_ENOPROCESS && sc.Class != 1;
            if (!queued) {
                // Refused once: a start that took the connection has cleared the
                // block's descriptor, and a channel already removed stays so.
                VysBreakConnection(&ConTable[1], rc, 0);
                if (Channels[c].InUse) RemoveChannel(c);
            }
        }
    }
}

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
        if (TpEndPoints[ResumeIndex].Backoff) {
            e.RcvEvents = 0;
            continue;
        }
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
    int generation = HubListenGeneration;
    if (ListenWithRetry(TpEndPoints[E]) != VYS_OK) return true;
    uchar more = 1;
    while (more) {
        ListenEndPoint &ep = TpEndPoints[E];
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
        if (ep.IsBex || ep.KvlService != 0) {
            address text;
            CallingText(ep, calling, calllen, &text);
            if (ep.IsBex)
                StartBytehost(&ep, fd, &text);
            else
                StartKVLServer(&ep, fd, &text);
            continue;
        }
        int r;
        while ((r = fcntl(fd, F_SETFD, FD_CLOEXEC)) == -1 && errno == EINTR) {
        }
        if (r == -1) HubEvent(errno, "VysProcessTpEvent: FdSetCloseOnExec failed");
        int channel = -1;
        rc = AddChannel(&channel, fd, E);
        if (rc != VYS_OK) {
            VysCreateLogEvent(rc, "VysProcessTpEvent:AddChannel failed");
            RefuseBare(ep, fd, rc);
            continue;
        }
        if (more) {
            ProcessIpc(1);
            if (HubListenGeneration != generation || !InRange(E, VysConfiguredEndPoints)) return false;
        }
    }
    return true;
}

} // namespace

int VysProcessTpEvent()
{
    static const char Name[] = "VysProcessTpEvent";
    VysTraceScope t(Name);
    if (ReCall++ > 0) {
        HubEvent(ReCall, "VysProcessTpEvent:recursive call, see ReCall");
        return VYS_OK;
    }
    for (;;) {
        int e = -1;
        while (VysReturnEvent(&e) == VYS_OK) {
            VysTxtTrc(Name, "Process New Connection Indication");
            if (!AcceptAll(e)) {
                ResumeIndex = 0;
                break;
            }
        }
        PollChannel();
        if (--ReCall > 0) {
            ReCall = 1;
            continue;
        }
        break;
    }
    return VYS_OK;
}
