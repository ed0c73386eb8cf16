// Heartbeat query: no heartbeat service in this system.
#include <initializer_list>

#include "vys_codes.h"
#include "vys_trace.h"
#include "vys_utils.h"

// Answers every query with VYS_ENOHEARTBEAT, after setting the system name to null and the
// statuses to VYS_HBS_NOTAVAIL; output pointers that are null are skipped.
int HbsApplDbase(const char *Application, char **PrimarySystem, int *Status, int *Status2, int *Status3)
{
    VysEETrc("HbsApplDbase", VYS_ENTRY);
    VysTxtTrc("HbsApplDbase", Application);
    if (PrimarySystem) *PrimarySystem = nullptr;
    for (int *s : {Status, Status2, Status3})
        if (s) *s = VYS_HBS_NOTAVAIL;
    VysEETrc("HbsApplDbase", VYS_EXIT);
    return VYS_ENOHEARTBEAT;
}
