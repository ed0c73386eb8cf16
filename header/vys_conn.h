// Connection table and session handles, and the provider tables.
#pragma once

#include "vys_types.h"

// Provider tables, indexed by SwType and HwType (bounds inclusive).
// TpFuncs holds row pointers so that a program can put in its own row at start.
extern const transport_funcs *TpFuncs[];
extern const int MaxTpProviders;
extern hardware_funcs HwFuncs[];   // writable: hubd sets the bytemod bit at run time
extern const int MaxHwProviders;

// Not-supported row members: every slot of a missing provider answers with these.
int VysNotSupGetAddr(int *Length, uchar *AddrBuff);            // 11086
int VysNotSupCommAddr(uchar *RawAddr, int RawAddrLen, address *Addr);  // 1
extern const transport_funcs VysNotSupTpRow;

// Lets a program put in its own transport row (hubd's TLI variant, test rows).
// Returns the previous row pointer; Index must be 0..MaxTpProviders.
const transport_funcs *VysSetTpRow(int Index, const transport_funcs *Row);
const transport_funcs *VysGetTpRow(int Index);

void VysInitTransProvider(VYS_SREF Shandle, int SwType, int HwType);

// Connection table state (private to the session services; exposed for hubd and tests).
extern conn_blk *ConTable;
extern int VysSystemResourceCount;
extern int VysFreeListHead;
extern int VysAllocListHead;
extern int VysAllocated;
extern char VysDBaseName[51];
extern uint8_t VysRewireHopCount;
extern char *VysRewireClientId;

// Daemon's variant: a fixed table of two blocks (block 1: the outgoing connection
// of the START LOCAL PROCESS child).
void VysUseFixedTable(conn_blk *Blocks, int Count);

// A free entry made fresh: open, FileDesc and ResourceNumber -1, no disconnect data.
int VysGetConnRef(VYS_PSREF NewRef);
void VysFreeConnRef(VYS_SREF OldRef);
int VysCheckShandle(VYS_SREF Shandle);
int VysSetDBaseName(const char *DBaseName, int DBaseNameLength);
int VysSetInterruptAction(int Action);
extern int InterruptAction;   // 1 retry interrupted calls, 2 return 11075
void VysInitSS();
int VycQRcv(VYS_SREF Shandle, mcb *MsgH);
int VycQDrop(VYS_SREF Shandle, mcb *MsgH);
void *VycGetUcbH(int Size);

// Width helpers.
typedef double ALIGN_T;
uint8_t VyxUInt8(long v);
int VyxInt(long v);
unsigned int VyxUInt(unsigned long v);
long VyxPtrLong(void *p);
ALIGN_T *VyxAlign(void *p);
