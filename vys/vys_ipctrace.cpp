// One trace line per message of hubd's queue, and the requests that change
// hubd's own trace switches.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_trace.h"
#include "vys_utils.h"

namespace {

// A received text field, terminated; user ids and accounts also cut at ','.
// As large as the field, so a line of them is known to fit its buffer.
template <size_t N> struct Txt {
    // Wrapped in a struct because an array cannot be returned by value.
    char b[N];
};
// The terminator goes to index n, so VysIpcTextLen has to return less than N. The result is a
// temporary whose b lasts until the end of the full statement, which covers the snprintf calls in
// Detail.
template <size_t N> Txt<N> Plain(const char (&Field)[N])
{
    Txt<N> t;
    size_t n = VysIpcTextLen(Field);
    std::memcpy(t.b, Field, n);
    t.b[n] = '\0';
    return t;
}
// Goes through Plain first, since a received field need not be terminated and VysSecretCut is
// handed a bare pointer for it.
template <size_t N> Txt<N> Cut(const char (&Field)[N])
{
    Txt<N> p = Plain(Field);
    Txt<N> t;
    VysSecretCut(p.b, t.b, sizeof(t.b));
    return t;
}

const char *TermTypeName(int t)
{
    static const char *const names[] = {"VysChar", "VysZDX", "VysTelnet", "VysUnknown"};
    // The value comes from a message and may lie outside the table, so both bounds are tested
    // before indexing.
    return (t >= 0 && t <= 3) ? names[t] : "VysUnknown";
}

// Writes the type-specific part of a trace line. MsgType picks the union member to read, so m must
// hold the complete layout of its type, as VysIpcFormat arranges. Out stays empty for a named type
// without a case.
void Detail(const ipc_msgs *m, char *Out, size_t OutSize)
{
    Out[0] = '\0';
    switch (m->Hdr.MsgType) {
    case IPC_CLIENT_ANNOUNCE: {
        const ipc_client_msg &c = m->Client;
        // User ids, accounts and server names go through Cut, so that what follows a comma stays
        // out of the trace; a new field of that kind needs Cut as well.
        snprintf(Out, OutSize,
                 "System: %s, Userid: %s, Account: %s, ServerName: %s, ClientId: %s, Lineid: %s, Class: %d, "
                 "AltHost: %d, ResourceNumber: %d, Flags: %d, Timeout: %d, ThisUserid: %s, ThisGroupid: %s",
                 Plain(c.System).b, Cut(c.Userid).b, Cut(c.Account).b, Cut(c.ServerName).b, Plain(c.ClientId).b,
                 Plain(c.Lineid).b, c.Class, c.AltHost, c.ResourceNumber, c.Flags, c.Timeout, Cut(c.ThisUserid).b,
                 Plain(c.ThisGroupid).b);
        break;
    }
    case IPC_SERVER_ANNOUNCE: {
        const ipc_server_msg &s = m->Server;
        snprintf(Out, OutSize, "DBaseName: %s, Userid: %s, Account: %s, ServerName: %s, Flags: %d, Timeout: %d",
                 Plain(s.DBaseName).b, Cut(s.Userid).b, Cut(s.Account).b, Cut(s.ServerName).b, s.Flags, s.Timeout);
        break;
    }
    case IPC_SERVER_ACK:
    case IPC_SERVER_NAK:
        snprintf(Out, OutSize, "TransportChannel: %d, SoftwareIndex: %d, EndPoint: %d",
                 m->ServerAck.TransportChannel, m->ServerAck.SoftwareIndex, m->ServerAck.EndPoint);
        break;
    case IPC_MANAGER_ACK: {
        const ipc_daemon_ack_msg &d = m->DaemonAck;
        snprintf(Out, OutSize,
                 "MsgInfo: %d, TransportChannel: %d, StrPipeChannel: %d, SoftwareIndex: %d, HardwareIndex: %d, "
                 "EndPoint: %d, ConnectFlags: %d, ClientId: %s, Lineid: %s, Device: %s",
                 d.MsgInfo, d.TransportChannel, d.StrPipeChannel, d.SoftwareIndex, d.HardwareIndex, d.EndPoint,
                 d.ConnectFlags, Plain(d.ClientId).b, Plain(d.Lineid).b, Plain(d.Device).b);
        break;
    }
    case IPC_FREE_RESOURCE:
        snprintf(Out, OutSize, "Resource No: %d, pid: %d,", m->Free.MsgResourceNumber, m->Free.Pid);
        break;
    case IPC_LINEID_REQUEST:
        snprintf(Out, OutSize, "Lineidnum: %s", Plain(m->LineidReq.Lineidnum).b);
        break;
    case IPC_LINEID_ACK:
    case IPC_LINEID_NAK:
        snprintf(Out, OutSize, "Reason: %d, Lineid: %s", m->LineidRes.Reason, Plain(m->LineidRes.Lineid).b);
        break;
    case IPC_GET_DBASE_PATH:
        snprintf(Out, OutSize, "System: %s", Plain(m->GetDbPath.System).b);
        break;
    case IPC_GET_DBASE_PATH_ACK:
        snprintf(Out, OutSize, "RetCode: %d, DbasePath: %s", m->GetDbPathAck.RetCode, Plain(m->GetDbPathAck.Path).b);
        break;
    case IPC_SERVER_REJECT_RES:
        snprintf(Out, OutSize, "RetCode: %d", m->ServerRejRes.Reason);
        break;
    case IPC_REGISTER_GROUPID:
        snprintf(Out, OutSize, "MsgResourceRef: %d, Pid: %d, Groupid: %d", m->RegGid.MsgResourceRef, m->RegGid.Pid,
                 m->RegGid.GroupId);
        break;
    case IPC_GET_LINEIDNUM:
        snprintf(Out, OutSize, "Groupid: %d", m->GetLineidnum.GroupId);
        break;
    case IPC_GET_LINEIDNUM_ACK: {
        const ipc_get_lineidnum_ack &a = m->GetLineidnumAck;
        // With a non-zero return code the remaining fields are left out of the line.
        if (a.RetCode != 0)
            snprintf(Out, OutSize, "RetCode: %d", a.RetCode);
        else
            snprintf(Out, OutSize, "RetCode: %d, Lineidnum: %d, TermType %s, ZdxFlags %x", a.RetCode, a.Lineidnum,
                     TermTypeName(a.TermType), a.ZdxFlags);
        break;
    }
    case IPC_REGISTER_LINEID:
        snprintf(Out, OutSize, "LINEID %s", Plain(m->RegLineid.Lineid).b);
        break;
    case IPC_REGISTER_LINEID_ACK:
    case IPC_REGISTER_LINEID_NAK:
        snprintf(Out, OutSize, "Reason = %d ResourceNumber = %d", m->RegLineidAck.Reason,
                 m->RegLineidAck.ResourceNumber);
        break;
    case IPC_REGISTER_TERMCTL:
        snprintf(Out, OutSize, "Lineidnum: %d", m->AllocTerm.Lineidnum);
        break;
    case IPC_DEREGISTER_TERMCTL:
        snprintf(Out, OutSize, "ResourceNumber: %d", m->DeregPid.ResourceNumber);
        break;
    case IPC_LISTEN_CTRL:
        snprintf(Out, OutSize, "Listen Name: %s", Plain(m->CtrlListen.Lstn).b);
        break;
    case IPC_LISTEN_CTRL_ACK:
        snprintf(Out, OutSize, "Status: %d, RetCode %d", static_cast<int>(m->CtrlListenAck.Status),
                 m->CtrlListenAck.RetCode);
        break;
    default:
        // An unknown type has only its number to show.
        if (VysIpcType(m->Hdr.MsgType).TraceName == nullptr)
            snprintf(Out, OutSize, "message type value = %d", m->Hdr.MsgType);
        break;   // named types without a detail
    }
}

} // namespace

// Builds one line in Out from the caller's name, the type name, version, sender, destination and
// detail. Msg must be at least as long as ipc_msg, and as long as the layout its type calls for.
void VysIpcFormat(const char *FName, const void *Msg, char *Out, size_t OutSize)
{
    // Copy no more than the layout of the type into a cleared buffer, so a
    // caller's smaller message is never read past its layout.
    ipc_msgs m;
    std::memset(&m, 0, sizeof(m));
    // The header is copied first because its type decides how much more may be read. A type whose
    // layout size is not above sizeof(ipc_msg) gets no second copy, and its other fields stay
    // zero.
    std::memcpy(&m, Msg, sizeof(ipc_msg));
    int size = VysIpcLayoutSize(m.Hdr.MsgType);
    if (size > static_cast<int>(sizeof(ipc_msg))) std::memcpy(&m, Msg, static_cast<size_t>(size));

    char detail[1024];
    Detail(&m, detail, sizeof(detail));
    // Only types flagged IPC_T_RETURNKEY have their ReturnKey read; the others show from:-1.
    int from = (VysIpcType(m.Hdr.MsgType).Flags & IPC_T_RETURNKEY) ? m.Req.ReturnKey : -1;
    snprintf(Out, OutSize, "%s : %s %d from:%d to:%ld %s.\n", FName ? FName : "", VysIpcTypeName(m.Hdr.MsgType),
             m.Hdr.MsgVersion, from, m.Hdr.MsgDest, detail);
}

// Prints a line with the time in front to standard error. It returns at once when tracing is off
// or IpcMsg is null, so callers need no test of their own.
void VysIpcTrc(const char *FName, const void *IpcMsg)
{
    if (!VysIpcTraceOn || IpcMsg == nullptr) return;
    char line[1200];
    time_t now = time(nullptr);
    char tbuf[32];
    if (ctime_r(&now, tbuf) == nullptr) tbuf[0] = '\0';
    tbuf[24] = '\0';   // ctime's 24 characters without the line feed
    // Normally n is 25, the 24 characters and a blank, which leaves 1175 of the 1200 bytes for
    // VysIpcFormat. Without a time n is 1.
    int n = snprintf(line, sizeof(line), "%s ", tbuf);
    VysIpcFormat(FName, IpcMsg, line + n, sizeof(line) - static_cast<size_t>(n));
    // One write, so a line is not split by another writer.
    size_t len = strlen(line);
    ssize_t w;
    do {
        // Repeated only when a signal came before any byte was written; other failures are ignored
        // and the caller does not learn of them.
        w = write(STDERR_FILENO, line, len);
    } while (w < 0 && errno == EINTR);
}

// Sends hubd a set of trace switches. No reply is read, so VYS_OK means only that the message was
// queued, not that hubd acted on it.
int VysHDDiags(int TraceLevel, int Client, int Resource, int Server)
{
    VysEETrc("VysHDDiags", VYS_ENTRY);
    int qid = -1;
    int rc = VysGetHubdQid(&qid);
    if (rc == VYS_OK) {
        ipc_hd_trace_msg m;
        // Clears padding and fields not set below, so no stray stack bytes go out with the
        // message.
        std::memset(&m, 0, sizeof(m));
        m.MsgDest = VYS_IPC_TO_HUBD;
        m.MsgType = IPC_HD_TRACE;
        m.Level = TraceLevel;
        m.Client = Client;
        m.Resource = Resource;
        m.Server = Server;
        // hubd takes this only from a sender it can confirm as root: it has
        // no answer to retry on, so it waits for a quiet queue first.
        VysQueueQuiet(qid, VYS_CONFIRM_TRIES * VYS_CONFIRM_PAUSE_MS);
        // Sent whether or not the queue became quiet.
        rc = VysIpcSndMsg(qid, &m, sizeof(m));
    }
    VysEETrc("VysHDDiags", VYS_EXIT);
    return rc;
}

// Passes on the trace level alone; the client, resource and server values go out as 0 in the same
// message.
int VysStartHDTrace(int TraceLevel)
{
    VysEETrc("VysStartHDTrace", VYS_ENTRY);
    int rc = VysHDDiags(TraceLevel, 0, 0, 0);
    VysEETrc("VysStartHDTrace", VYS_EXIT);
    return rc;
}
