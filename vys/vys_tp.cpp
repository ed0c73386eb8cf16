// Transport provider and address-module tables, and the not-supported row.
#include "vys_addr.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_sock.h"
#include "vys_tli.h"
#include "vys_trace.h"

#include <cstdio>

// Every slot of a provider this build lacks answers "not supported".
static int NsConnect(uchar *, uchar *, uchar *, int *ConnectFd, int *, int *, GETADDR, int, uchar *)
{
    *ConnectFd = -1;
    return VYS_ENOTSUPPORTED;
}
static int NsDisconnect(int, int, int, disc_descriptor *, int) { return VYS_ENOTSUPPORTED; }
// The out-parameters that get a value are written through without a null test, so callers must
// pass real pointers even to a provider that is absent.
static int NsListenInit(int *ListenFd, uchar *, uchar *, GETADDR)
{
    *ListenFd = -1;
    return VYS_ENOTSUPPORTED;
}
static int NsListen(int) { return VYS_ENOTSUPPORTED; }
// Clearing MoreCalls along with the descriptor tells the caller that no further call is waiting,
// so a loop that runs while the flag is set ends after this failure.
static int NsAccept(int, int *AcceptFd, int *, int *, uchar *, uchar *MoreCalls, uchar *, GETADDR, uchar *, int *,
                    uchar *, int *)
{
    *AcceptFd = -1;
    *MoreCalls = 0;
    return VYS_ENOTSUPPORTED;
}
static int NsOpen(int *Fd, char *, int *, int *)
{
    *Fd = -1;
    return VYS_ENOTSUPPORTED;
}
static int NsClose(int, VYSBOOL, VYSBOOL) { return VYS_ENOTSUPPORTED; }
static int NsSend(int, uchar *, int, int, int, disc_descriptor *) { return VYS_ENOTSUPPORTED; }
static int NsSendx(int, uchar *, int, disc_descriptor *) { return VYS_ENOTSUPPORTED; }
// Length goes to zero so that a caller who looks at the count before the return code finds no
// data. The buffer itself is left untouched.
static int NsReceive(int, uchar *, int *Length, int *, disc_descriptor *)
{
    *Length = 0;
    return VYS_ENOTSUPPORTED;
}
// Unlike most of its neighbours, this stub and NsIOControl return plain -1, so a test against
// VYS_ENOTSUPPORTED alone does not catch them.
static int NsWaitEvent(event_table *, int, int) { return -1; }
static int NsFdControl(int, int, uchar) { return VYS_ENOTSUPPORTED; }
static int NsIOControl(int, int, int) { return -1; }
static int NsSync(int) { return VYS_ENOTSUPPORTED; }

// Receive and RecWait share one stub because their signatures match. With these slots filled, a
// caller can go through the row without testing each pointer first.
constinit const transport_funcs VysNotSupTpRow = {
    .Connect = NsConnect,
    .Disconnect = NsDisconnect,
    .ListenInit = NsListenInit,
    .Listen = NsListen,
    .Accept = NsAccept,
    .Open = NsOpen,
    .Close = NsClose,
    .Send = NsSend,
    .Sendx = NsSendx,
    .Receive = NsReceive,
    .RecWait = NsReceive,
    .WaitEvent = NsWaitEvent,
    .FdControl = NsFdControl,
    .IOControl = NsIOControl,
    .Sync = NsSync,
    .Supported = 0,
};


// Highest valid index, not a count: 1 here means rows 0 and 1. MaxHwProviders works the same way,
// with 8 for nine rows. A new row means raising the constant and the matching static_assert
// together.
const int MaxTpProviders = 1;
const int MaxHwProviders = 8;

constinit const transport_funcs *TpFuncs[] = {
    &TliTpRow,        // 0 TLI
    &SocTpRow,        // 1 SOCKET
};
static_assert(sizeof TpFuncs / sizeof TpFuncs[0] == 2);

// TELVA2, Corvan X25, KESTRIX and QVL have no provider on this platform.
#define VYS_HW_NONE {.GetAddr = VysNotSupGetAddr, .CommAddr = VysNotSupCommAddr, .Supported = 0}
// Position is the HwType value, so absent providers keep their place; removing one would renumber
// those after it.
constinit hardware_funcs HwFuncs[] = {
    VYS_HW_NONE,                                                                          // 0 TELVA2
    {.GetAddr = VysTcpGetAddr, .CommAddr = VysTcpCommAddr, .Supported = VYS_HW_USABLE},  // 1 TCP
    {.GetAddr = VysRetixGetAddr, .CommAddr = VysNullCommAddr, .Supported = VYS_HW_USABLE},  // 2 RETIX
    {.GetAddr = VysLoopBack, .CommAddr = VysNullCommAddr, .Supported = VYS_HW_USABLE},      // 3 LOOPBACK
    VYS_HW_NONE,                                                                          // 4 Corvan X25
    VYS_HW_NONE,                                                                          // 5 KESTRIX
    VYS_HW_NONE,                                                                          // 6 QVL
    {.GetAddr = VysRawGetAddr, .CommAddr = VysNullCommAddr, .Supported = VYS_HW_USABLE},    // 7 RAW
    {.GetAddr = VysSunLinkOSIGetAddr, .CommAddr = VysSunLinkOSICommAddr, .Supported = VYS_HW_USABLE},  // 8 SUNLINK OSI
};
#undef VYS_HW_NONE
static_assert(sizeof HwFuncs / sizeof HwFuncs[0] == 9);

// Swaps one table entry and returns the previous row, which the caller can pass back later to
// restore it. Only the pointer is stored, so Row must outlive its use. A null return means nothing
// was changed.
const transport_funcs *VysSetTpRow(int Index, const transport_funcs *Row)
{
    if (Index < 0 || Index > MaxTpProviders || Row == nullptr) return nullptr;
    const transport_funcs *old = TpFuncs[Index];
    TpFuncs[Index] = Row;
    return old;
}

const transport_funcs *VysGetTpRow(int Index)
{
    if (Index < 0 || Index > MaxTpProviders) return nullptr;
    return TpFuncs[Index];
}

// SwType must be 0 to 1 and HwType 0 to 8, since both are used directly as subscripts.
void VysInitTransProvider(VYS_SREF Shandle, int SwType, int HwType)
{
    static const char Name[] = "VysInitTransProvider";
    VysEETrc(Name, VYS_ENTRY);
    conn_blk *cb = &ConTable[Shandle];
    cb->SoftwareIndex = static_cast<uint8_t>(SwType);
    cb->HardwareIndex = static_cast<uint8_t>(HwType);
    // The row pointer is copied, so a later VysSetTpRow does not affect this connection until it
    // is initialised again.
    cb->Tp = TpFuncs[SwType];
    cb->Hw = &HwFuncs[HwType];
    VysTxtTrcF(Name, "SwType %d HwType %d", SwType, HwType);
    VysEETrc(Name, VYS_EXIT);
}
