// Address modules that convert nothing: the not-supported row members, the
// loopback module and the null calling-address builder.
#include "vys_addr.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_trace.h"

int VysNotSupGetAddr(int *, uchar *)
{
    VysTraceScope t("VysNotSupGetAddr");
    return VYS_ENOTSUPPORTED;
}

int VysNotSupCommAddr(uchar *, int, address *)
{
    VysTraceScope t("VysNotSupCommAddr");
    return 1;
}

// The loopback provider takes the route text as it stands.
int VysLoopBack(int *, uchar *)
{
    VysTraceScope t("VysLoopBack");
    return VYS_OK;
}

int VysNullCommAddr(uchar *, int, address *Addr)
{
    VysTraceScope t("VysNullCommAddr");
    Addr->Nsap[0] = '0';
    Addr->NsapLen = 1;
    Addr->Tsap[0] = '0';
    Addr->TsapLen = 1;
    return VYS_OK;
}
