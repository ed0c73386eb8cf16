// Listening endpoints: one transport endpoint per listening entry of the
// route file, armed so that an incoming connection raises SIGPOLL (a POLL
// SIGNAL message), started at start-up and by the listen-control request.
#include "hub_daemon.h"
#include "hub_net.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_tpshared.h"
#include "vys_trace.h"

// TpEndPoints and EventTable run in parallel: one index names the same listener in both, and it
// must be below VysConfiguredEndPoints. AllocListenSpace replaces both arrays together.
ListenEndPoint *TpEndPoints = nullptr;
event_table *EventTable = nullptr;
int VysConfiguredEndPoints = 0;
// Goes up each time the arrays are replaced; a changed value means that pointers into the earlier
// arrays are no longer valid.
int HubListenGeneration = 0;

namespace {

// Compares the whole text, not a prefix, and never reads past the field even if it has no
// terminator.
bool InfoIs(const host_descriptor *H, const char *Text)
{
    return strncmp(reinterpret_cast<const char *>(H->NetworkInfo), Text, sizeof H->NetworkInfo) == 0;
}

// hubd never hands out descriptors 0 to 2: they are kept on /dev/null.
void GuardStdDescriptors()
{
    // open() returns the lowest free descriptor, so going upwards from 0 it normally lands on fd
    // itself; dup2 covers the case where it doesn't.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int n = open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

} // namespace

// Frees the old arrays without closing anything, so listeners must be stopped first or their
// descriptors are lost. On failure both pointers are null, never just one.
int AllocListenSpace(int Count, event_table **Events, ListenEndPoint **EndPoints)
{
    VysTraceScope t("AllocListenSpace");
    ++HubListenGeneration;
    free(*Events);
    free(*EndPoints);
    *Events = nullptr;
    *EndPoints = nullptr;
    // A count of 0 still allocates one entry, so success always means two usable pointers.
    size_t n = Count > 0 ? static_cast<size_t>(Count) : 1;
    *Events = static_cast<event_table *>(calloc(n, sizeof(event_table)));
    *EndPoints = static_cast<ListenEndPoint *>(calloc(n, sizeof(ListenEndPoint)));
    if (*Events == nullptr || *EndPoints == nullptr) {
        free(*Events);
        free(*EndPoints);
        *Events = nullptr;
        *EndPoints = nullptr;
        return VYS_ENOMEM;
    }
    // calloc leaves 0, which is a valid descriptor number, so unused entries are marked with -1.
    for (size_t i = 0; i < n; ++i) {
        (*Events)[i].Fd = -1;
        (*EndPoints)[i].ListenFd = -1;
    }
    return VYS_OK;
}

// A "BM" or "BH" at the end of the info text switches byte mode on or off and is then cut off, so
// "BEXBM" becomes "BEX". The change is made in the shared hardware row and so applies to every
// user of that hardware type. A restart from the shortened text finds no suffix and leaves the row
// as it is.
void VysModifySupport(host_descriptor *Host, hardware_funcs *Rows)
{
    static const char Name[] = "VysModifySupport";
    VysTraceScope t(Name);
    char *info = reinterpret_cast<char *>(Host->NetworkInfo);
    size_t len = strnlen(info, sizeof Host->NetworkInfo);
    if (Host->HwType < 0 || Host->HwType > MaxHwProviders || len < 2) {
        VysTxtTrc(Name, "default selected");
        return;
    }
    hardware_funcs &row = Rows[Host->HwType];
    // strcmp runs to the terminator, so NetworkInfo must have one; VysListenStart sets it before
    // calling.
    if (strcmp(info + len - 2, "BM") == 0) {
        VysTxtTrc(Name, "BYTEMOD selected");
        row.Supported |= VYS_HW_BYTEMOD;
        info[len - 2] = '\0';
    } else if (strcmp(info + len - 2, "BH") == 0) {
        VysTxtTrc(Name, "BYTEHOST selected");
        row.Supported &= ~VYS_HW_BYTEMOD;
        info[len - 2] = '\0';
    } else {
        VysTxtTrc(Name, "default selected");
    }
}

// Takes entry Index from stopped to listening. Listening and the event table entry are set only
// after every step has succeeded, so a failed start leaves the entry stopped and free to be tried
// again.
int VysListenStart(host_descriptor *Host, int Index)
{
    static const char Name[] = "VysListenStart";
    VysTraceScope t(Name);
    if (!InRange(Index, VysConfiguredEndPoints)) return VYS_EROUTECOPY;
    ListenEndPoint &ep = TpEndPoints[Index];
    if (ep.Listening == 1) {
        VysTxtTrc(Name, "Already started");
        return VYS_OK;
    }
    // Both types index the provider tables further down, so they are checked before anything is
    // stored in the entry.
    if (Host->SwType < 0 || Host->SwType > MaxTpProviders || Host->HwType < 0 || Host->HwType > MaxHwProviders ||
        (HwFuncs[Host->HwType].Supported & VYS_HW_USABLE) == 0) {
        VysTxtTrc(Name, "Not supported");
        return VYS_ENOTSUPPORTED;
    }
    // A restart passes the entry's own Host, which needs no copy. Otherwise the entry keeps its
    // own copy and doesn't depend on the route table's storage.
    if (&ep.Host != Host) ep.Host = *Host;
    host_descriptor &h = ep.Host;
    // The fields are used as C strings from here on, so the last byte of each is forced to zero.
    h.Device[sizeof h.Device - 1] = 0;
    h.NetworkAddr[sizeof h.NetworkAddr - 1] = 0;
    h.NetworkInfo[sizeof h.NetworkInfo - 1] = 0;
    char text[VYS_EVENT_LINE_LEN];
    snprintf(text, sizeof text, "Initialising - hw = %d sw = %d\nDevice = %s Address = %s Info = %s", h.HwType,
             h.SwType, reinterpret_cast<char *>(h.Device), reinterpret_cast<char *>(h.NetworkAddr),
             reinterpret_cast<char *>(h.NetworkInfo));
    VysLogEvent(HubServName, 0, text);

    memset(&ep.ConEntry, 0, sizeof ep.ConEntry);
    ep.ConEntry.FileDesc = -1;
    ep.ConEntry.Status = VYS_ST_OPEN;
    ep.ConEntry.SoftwareIndex = static_cast<uint8_t>(h.SwType);
    ep.ConEntry.HardwareIndex = static_cast<uint8_t>(h.HwType);
    ep.ConEntry.Tp = TpFuncs[h.SwType];
    ep.ConEntry.Hw = &HwFuncs[h.HwType];
    ep.HostDesc = &ep.Host;
    if (strncmp(reinterpret_cast<char *>(h.NetworkInfo), "BEX", 3) == 0) {
        ep.IsBex = 1;
        VysModifySupport(&h, HwFuncs);
    } else {
        ep.IsBex = 0;
    }
    // The match is exact: "RSA" gives 1, but "RSA1" gives 0, as does any other text.
    ep.KvlService = InfoIs(&h, "RSA") ? 1 : InfoIs(&h, "ADI") ? 2 : InfoIs(&h, "FTF") ? 3 : InfoIs(&h, "RPRINT") ? 4 : 0;

    // The provider converts the address in place: it gets a copy.
    host_descriptor work = h;
    int rc = ep.ConEntry.Tp->ListenInit(&ep.ListenFd, work.Device, work.NetworkAddr, ep.ConEntry.Hw->GetAddr);
    if (rc == VYS_OK) rc = VysArmSigio(ep.ListenFd, true);
    if (rc == VYS_OK) {
        struct stat st;
        if (fstat(ep.ListenFd, &st) != 0) rc = VYS_EFDSTAT;
    }
    if (rc != VYS_OK) {
        // ListenInit may have produced a descriptor before a later step failed; it is closed here
        // so that it doesn't leak.
        if (ep.ListenFd >= 0) {
            ep.ConEntry.Tp->Close(ep.ListenFd, False, True);
            ep.ListenFd = -1;
        }
        EventTable[Index].Fd = -1;
        return rc;
    }
    ep.ConEntry.FileDesc = ep.ListenFd;
    ep.Listening = 1;
    ep.Backoff = 0;
    EventTable[Index] = event_table{ep.ListenFd, 3, 0};
    VysLogEvent(HubServName, ep.ListenFd, "= listening fd initialised");
    return VYS_OK;
}

// Can be called on an entry that isn't listening, as StartAll does after a failed start. Host is
// kept, which is what makes a restart possible.
void VysListenStop(int Index)
{
    static const char Name[] = "VysListenStop";
    VysTraceScope t(Name);
    if (!InRange(Index, VysConfiguredEndPoints)) return;
    ListenEndPoint &ep = TpEndPoints[Index];
    if (ep.Listening != 1) {
        VysTxtTrc(Name, "Already stopped");
        return;
    }
    ep.ConEntry.Tp->Close(ep.ListenFd, False, True);
    ep.ListenFd = -1;
    ep.ConEntry.FileDesc = -1;
    ep.Listening = 0;
    EventTable[Index] = event_table{-1, 0, 0};
}

void VysRestartListening(int Index)
{
    static const char Name[] = "VysRestartListening";
    VysTraceScope t(Name);
    if (!InRange(Index, VysConfiguredEndPoints)) {
        HubEvent(0, "%s listening index out of bounds = %d, max = %d", Name, Index, VysConfiguredEndPoints);
        // The code below indexes TpEndPoints with no further check, so it relies on this call not
        // returning.
        VysWrapUpSessionManager(0);
    }
    VysListenStop(Index);
    int rc = VysListenStart(&TpEndPoints[Index].Host, Index);
    if (rc != VYS_OK) VysCreateLogEvent(rc, "VysListenStart for restart");
}

void HubRearmListeners()
{
    for (int i = 0; i < VysConfiguredEndPoints; ++i) {
        if (TpEndPoints[i].Listening != 1) continue;
        VysTxtTrcF("VysFork", "index %d is listening", i);
        // A listener that cannot be armed is logged and the loop goes on to the others; its entry
        // stays marked as listening.
        if (VysArmSigio(TpEndPoints[i].ListenFd, true) != VYS_OK) {
            HubEvent(errno, "SETSIG failed, listening index = %d", i);
            VysCreateLogEvent(VYS_ESIGPOLL, "VysFork:Failed to set SETSIG");
        }
    }
}

namespace {

int StartAll()
{
    static const char Name[] = "ProcessListenControl";
    if (VysRouteFileChanged(VYS_RF_LSTNS)) {
        // All listeners are stopped while the old arrays and the old count still belong together;
        // after AllocListenSpace their descriptors could no longer be reached.
        for (int i = 0; i < VysConfiguredEndPoints; ++i) VysListenStop(i);
        int rc = ReadRouteFile(0, VYS_RF_LSTNS);
        if (rc != VYS_OK) VysCreateLogEvent(rc, "ROUTE-FILE ERROR reading listening entries");
        // The count stays 0 until the new arrays exist, so if the allocation fails no loop or
        // range check lets an index through to a null array.
        VysConfiguredEndPoints = 0;
        int count = VysGetEndPoints(0);
        if (AllocListenSpace(count, &EventTable, &TpEndPoints) != VYS_OK) {
            HubEvent(VYS_ENOMEM, "%s:start ALL failed, errno = %d", Name, errno);
            return VYS_ENOMEM;
        }
        VysConfiguredEndPoints = count;
    }
    // One bad entry doesn't hold up the rest: if the second of three fails, the first and third
    // still listen and the second's code is returned.
    int first = VYS_OK;
    host_descriptor *host = nullptr;
    int index = -1;
    for (GetNextLstnEntry(&host, &index); host != nullptr; GetNextLstnEntry(&host, &index)) {
        VysTxtTrcF(Name, "Listening index = %d", index);
        if (!InRange(index, VysConfiguredEndPoints) || TpEndPoints[index].Listening == 1) continue;
        int rc = VysListenStart(host, index);
        if (rc != VYS_OK) {
            VysListenStop(index);
            VysCreateLogEvent(rc, "VysListenStart for all");
            if (first == VYS_OK) first = rc;
        }
    }
    return first;
}

} // namespace

// Command 1 starts, 0 stops and 2 asks for the state; only 2 writes to Status. An empty or null
// name means all endpoints, which works for start and stop, while any other command without a name
// ends as VYS_ENOTFOUND.
int ProcessListenControl(int Command, const char *Name, int *Status)
{
    static const char Fn[] = "ProcessListenControl";
    VysTraceScope t(Fn);
    bool all = Name == nullptr || Name[0] == '\0';
    if (all) {
        VysTxtTrc(Fn, "All endpoints");
        if (Command == 1) return StartAll();
        if (Command == 0) {
            for (int i = 0; i < VysConfiguredEndPoints; ++i) VysListenStop(i);
            return VYS_OK;
        }
    }
    host_descriptor *host = nullptr;
    int index = -1;
    int rc = all ? VYS_ENOTFOUND : GetNamedLstnEntry(Name, &host, &index);
    if (rc != VYS_OK) return rc;
    if (!InRange(index, VysConfiguredEndPoints)) return VYS_ENOTFOUND;
    ListenEndPoint &ep = TpEndPoints[index];
    switch (Command) {
    case 2:
        *Status = ep.Listening;
        return VYS_OK;
    case 0:
        VysListenStop(index);
        return VYS_OK;
    case 1: {
        // Changed when the file differs in any way from the one this entry was
        // last taken from: an edit within the same second counts too.
        rc = ReadRouteFile(1, VYS_RF_LSTNS);
        vys_file_id id{};
        if (rc == VYS_OK) rc = VysGetRFLstnId(1, &id);
        if (rc != VYS_OK) return rc;
        // With an unchanged file the entry is left alone, and the start below returns at once if
        // it is already listening. Otherwise it is stopped first, because VysListenStart would
        // ignore new settings on a running listener.
        if (!VysFileIdSame(&id, &ep.ListenId)) {
            VysListenStop(index);
            rc = UpdateNamedLstnEntry(Name);
            if (rc != VYS_OK) return rc;
            // Recorded only after the entry was updated, so a failed update is tried again at the
            // next request.
            ep.ListenId = id;
            rc = GetNamedLstnEntry(Name, &host, &index);
            if (rc != VYS_OK) return rc;
            ep.Host = *host;
        }
        rc = VysListenStart(&ep.Host, index);
        if (rc != VYS_OK) {
            VysListenStop(index);
            VysCreateLogEvent(rc, "VysListenStart for single");
        }
        return rc;
    }
    default:
        return VYS_EBADVALUE;
    }
}

// The outcome of the command travels to the requester in RetCode; the return value here is VYS_OK
// even when the command failed.
int VysProcessListenCtl(ipc_msgs *Msg, int)
{
    VysTraceScope t("VysProcessListenCtl");
    const ipc_ctrl_listen &m = Msg->CtrlListen;
    char name[51];
    VysIpcText(name, sizeof name, m.Lstn);
    int status = 0;
    ipc_ctrl_listen_ack ack;
    // The whole structure is sent, so it is cleared first to keep leftover stack bytes out of the
    // message.
    memset(&ack, 0, sizeof ack);
    ack.RetCode = ProcessListenControl(static_cast<int>(m.Command), name, &status);
    ack.Status = static_cast<LSTN_STATUS>(status);
    ack.MsgDest = m.ReturnKey;
    ack.MsgType = IPC_LISTEN_CTRL_ACK;
    SendIpc(&ack, sizeof ack);
    return VYS_OK;
}

int HubStartListeners()
{
    VysTraceScope t("HubStartListeners");
    // Must come before the first endpoint is opened, or a listener could be given one of the
    // descriptors 0 to 2.
    GuardStdDescriptors();
    int status = 0;
    return ProcessListenControl(1, nullptr, &status);
}

int HubPollEvent() { return VysProcessTpEvent(); }
