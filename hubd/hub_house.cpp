// Housekeeping: hubd never waits for its children and a process that ends
// without disconnecting sends no FREE RESOURCE, so while sessions exist a
// run every HousekeepingInterval seconds looks at each session's owner:
// an owner found gone is freed one run later (its FREE RESOURCE may still
// be on the way), its utmp entries are closed and the messages queued for
// it dropped; a terminal server whose terminal-control process died is told
// with SIGUSR1; waiting servers and hand-overs whose process is gone go too.
#include "hub_daemon.h"
#include "hub_serv.h"

#include <cerrno>
#include <csignal>

#include "vys_codes.h"
#include "vys_event.h"
#include "vys_trace.h"
#include "vys_utmp.h"

namespace {

const char Name[] = "VysProcessHouseKeepingEvent";

enum proc_state { ALIVE, GONE, UNKNOWN };

// kill(Pid, 0), with an ended process that nobody reaped counted as gone.
proc_state Probe(pid_t Pid)
{
    if (kill(Pid, 0) == 0 || errno == EPERM) return HubProcAlive(Pid) ? ALIVE : GONE;
    return errno == ESRCH ? GONE : UNKNOWN;
}

// The terminal-control process of entry E died: only a termhost that this
// hubd forked, still running as its child, is told.
void TerminalControlDied(ResourceEntry &E)
{
    const pid_t owner = E.Pid, tc = E.TermPid;
    E.TermPid = 0;
    if (!E.TermServer || !HubIsOwnTermhost(owner)) {
        HubEvent(owner, "%s:Terminal control process died, pid = %d, see SERV pid", Name, tc);
        return;
    }
    if (kill(owner, SIGUSR1) != 0) {
        HubEvent(owner, "%s:Terminal control process died, pid = %d and kill to SERV failed, errno = %d, see SERV pid",
                 Name, tc, errno);
        return;
    }
    HubEvent(owner, "%s:Terminal control process died, pid = %d, see SERV pid", Name, tc);
}

void LookAt(int Index)
{
    ResourceEntry &e = VysResources.Table[Index];
    if (e.Pid == 0 || e.Pid == 1) return;
    VysTxtTrcF(Name, "Entry = %d, pid = %d", Index, e.Pid);
    switch (Probe(e.Pid)) {
    case ALIVE:
        VysTxtTrc(Name, "Client/Server alive");
        if (e.TermPid != 0 && Probe(e.TermPid) == GONE) TerminalControlDied(e);
        return;
    case GONE:
        if (e.PendingDeath != 1 && e.SessId != 0) {
            e.PendingDeath = 1;
            VysTxtTrc(Name, "Client/Server has died");
            HubEvent(e.Pid, "Process death pending for sessid %d", e.SessId);
            return;
        }
        e.RefCount = 1;
        VysTxtTrc(Name, "Client/Server has finally died");
        // The login's entries (the login program may have added its own
        // under the login's session), then the owner's.
        if (e.LoginPid > 1) UtmpRemoveUtmpByPid(e.LoginPid);
        UtmpRemoveUtmpByPid(e.Pid);
        VysTidyClientQ(e.Pid, Index);
        return;
    case UNKNOWN:
        VysTxtTrc(Name, "Kill Failure");
        HubEvent(VYS_EKILL, "%s", Name);
        return;
    }
}

} // namespace

int VysStartHouseTimer()
{
    VysDisableTimer();
    // Hand-overs and waiting servers are looked at as long as there are any.
    if (VysResourceInUse > 0 || HubHandoversPending() > 0 || VysServerList.First != nullptr) VysEnableTimer();
    return VYS_OK;
}

int HubHousekeeping(void *, int, const char *)
{
    VysTraceScope t(Name);
    // GetNextAlloc remembers the successor, so an entry freed here is no trouble.
    for (int i = GetNextAlloc(1); i != -1; i = GetNextAlloc(0)) LookAt(i);
    VysTidyServerQ();
    HubTidyHandovers();
    return VysStartHouseTimer();
}
