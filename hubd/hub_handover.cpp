// Hand-over of an accepted endpoint to a matched server. At match time the
// MANAGER ACK names the rendezvous (or the listening device when the
// transport cannot pass endpoints) and a record of the hand-over is kept;
// on the server's SERVER ACK the descriptor is passed to the name the
// server bound, after checking that it is a socket of that server's uid.
// On ACK, NAK, time-out or the server's death hubd closes its copy and the
// channel.
#include "hub_serv.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_fdpass.h"
#include "vys_tpshared.h"
#include "vys_trace.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct handover {
    int InUse;
    int Channel;
    pid_t Pid;
    int Session;   // session entry handed to the server
    uid_t Uid;
    int PassFd;
    int AcceptFd;
    conn_blk Conn;   // rows to close with
    timer_request *Timer;
    char Path[108];  // the rendezvous name the server binds
};

enum { MAX_HANDOVERS = 256 };
handover Table[MAX_HANDOVERS];

handover *Find(int Channel)
{
    for (handover &h : Table)
        if (h.InUse && h.Channel == Channel) return &h;
    return nullptr;
}

// hubd's copy and the channel go; the record is freed.
void Finish(handover *H, int Code)
{
    if (H->Timer != nullptr) {
        StopTimer(H->Timer);
        H->Timer = nullptr;
    }
    conn_blk cb = H->Conn;
    cb.FileDesc = H->AcceptFd;
    // A server that never confirmed frees nothing: its session entry goes with the call.
    bool own = ResourceAllocated(H->Session) && VysResources.Table[H->Session].Pid == H->Pid;
    cb.ResourceNumber = Code != VYS_OK && own ? H->Session : -1;
    HubEndCall(H->Channel, &cb, Code != VYS_OK ? HUB_CALL_REFUSED : HUB_CALL_PASSED, Code);
    H->InUse = 0;
}

int Expired(void *Service, int, const char *)
{
    auto *h = static_cast<handover *>(Service);
    if (!h->InUse) return VYS_OK;
    if (h->Timer != nullptr) CompleteTimer(h->Timer);   // fired: off the queue
    h->Timer = nullptr;
    HubEvent(h->Pid, "Hand-over of channel %d not confirmed in time, see pid", h->Channel);
    Finish(h, VYS_ETIMEOUT);
    return VYS_OK;
}

} // namespace

int HubHandoverStart(int Channel, pid_t Pid, int Session, int PassFd, const char *ListenDevice, ipc_daemon_ack_msg *Ack)
{
    static const char Name[] = "HubHandoverStart";
    VysTraceScope t(Name);
    int fd = -1;
    int *spipe = nullptr;
    int rc = GetAcceptFdAndSPipe(Channel, &fd, &spipe);
    if (rc != VYS_OK) return rc;
    if (Find(Channel) != nullptr) return VYS_ENOSERVICE;   // one hand-over per channel
    uid_t uid = 0;
    if (HubProcUid(Pid, &uid) != 0) return VYS_EPEERGONE;
    handover *h = nullptr;
    for (handover &e : Table)
        if (!e.InUse) {
            h = &e;
            break;
        }
    if (h == nullptr) return VYS_ENOMEM;
    *h = handover{.InUse = 1, .Channel = Channel, .Pid = Pid, .Session = Session, .Uid = uid, .PassFd = PassFd, .AcceptFd = fd,
                  .Conn = Channels[Channel].EndPoint.ConEntry, .Timer = nullptr, .Path = ""};
    if (PassFd) {
        // A name that something already holds is passed over for another.
        rc = VysPickRendezvous(fd, Ack->Device, sizeof Ack->Device, h->Path, sizeof h->Path);
        if (rc != VYS_OK) {
            h->InUse = 0;
            return rc;
        }
    }
    rc = AddTimer(HUB_HANDOVER_TIMEOUT, Expired, h, &h->Timer);
    if (rc != VYS_OK) {
        h->InUse = 0;
        return rc;
    }
    if (PassFd) {
        Ack->StrPipeChannel = static_cast<short>(fd);
    } else {
        snprintf(Ack->Device, sizeof Ack->Device, "%s", ListenDevice ? ListenDevice : "");
        Ack->StrPipeChannel = 0;
    }
    VysTxtTrcF(Name, "Channel %d fd %d for pid %d", Channel, fd, static_cast<int>(Pid));
    return VYS_OK;
}

int HubTrustServerAck(const ipc_msgs *Msg)
{
    const ipc_server_ack_msg &m = Msg->ServerAck;
    handover *h = Find(m.TransportChannel);
    if (h == nullptr || h->Pid != m.ReturnKey) {
        HubEvent(m.ReturnKey, "Server Ack/Nak for channel %d refused: not the matched server, see pid",
                 m.TransportChannel);
        return VYS_EUSERID;
    }
    return VYS_OK;
}

int VysProcessServerAck(ipc_msgs *Msg, int)
{
    static const char Name[] = "VysProcessServerAck";
    VysTraceScope t(Name);
    const ipc_server_ack_msg &m = Msg->ServerAck;
    handover *h = Find(m.TransportChannel);
    if (h == nullptr) return VYS_OK;
    int rc = VYS_OK;
    if (m.MsgType == IPC_SERVER_ACK && h->PassFd) {
        // SIGIO must not follow the descriptor into the server.
        (void)VysArmSigio(h->AcceptFd, false);
        rc = SendFdInSockAt(h->AcceptFd, h->Path, h->Uid);
        if (rc != VYS_OK) VysCreateLogEvent(rc, "VysProcessServerAck,SendFdInSockAt");
    }
    Finish(h, VYS_OK);   // on NAK the server gives its session back itself
    return rc;
}

void HubTidyHandovers()
{
    for (handover &h : Table)
        if (h.InUse && !HubProcAlive(h.Pid)) {
            HubEvent(h.Pid, "Matched server died before it confirmed channel %d, see pid", h.Channel);
            Finish(&h, VYS_EPEERGONE);
        }
}

int HubHandoversPending()
{
    int n = 0;
    for (const handover &h : Table) n += h.InUse;
    return n;
}

void HubResetHandovers()
{
    for (handover &h : Table)
        if (h.InUse) Finish(&h, VYS_EPEERGONE);
}
