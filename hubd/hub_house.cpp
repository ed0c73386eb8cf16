// Housekeeping: the periodic look at the session owners while sessions
// exist. The run itself comes with its own module; this is its timer's
// completion routine.
#include "hub_daemon.h"
#include "hub_serv.h"

#include "vys_codes.h"
#include "vys_trace.h"

// Until the run exists the period only ends, so that the next session
// switches the timer on again.
int HubHousekeeping(void *, int, const char *)
{
    VysTraceScope t("HubHousekeeping");
    VysTidyServerQ();
    HubTidyHandovers();
    VysDisableTimer();
    // Hand-overs and waiting servers are looked at again while there are any.
    if (HubHandoversPending() > 0 || VysServerList.First != nullptr) VysEnableTimer();
    return VYS_OK;
}
