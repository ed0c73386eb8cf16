// Listening endpoints: the table of endpoints hubd starts from the route
// file's listening entries, and the endpoint events of a POLL SIGNAL.
// The endpoints themselves are not built yet: the table is empty.
#include "hub_daemon.h"

#include "vys_codes.h"
#include "vys_trace.h"

int VysConfiguredEndPoints = 0;

int HubStartListeners()
{
    VysTraceScope t("HubStartListeners");
    VysConfiguredEndPoints = 0;
    return VYS_OK;
}

int HubPollEvent()
{
    VysTraceScope t("HubPollEvent");
    return VYS_OK;
}
