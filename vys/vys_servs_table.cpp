// Connection table, session handles and the small shared session services.
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_trace.h"
#include "vyss.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps the connection blocks in one array and hands them out by index, with two chains threaded
// through their Link fields: blocks ready for reuse and blocks in use. VysGetConnRef moves a block
// from the first chain to the second, VysFreeConnRef moves it back, and the array grows by one
// block only when the first chain is empty. Growth may move the array, so a conn_blk pointer must
// not be kept across VysGetConnRef, while an index stays good. VysUseFixedTable replaces all this
// with a table the caller owns.
conn_blk *ConTable;
int VysSystemResourceCount = 1;
int VysFreeListHead = -1;
int VysAllocListHead = -1;
int VysAllocated;
char VysDBaseName[51];
uint8_t VysRewireHopCount;
char *VysRewireClientId;
int InterruptAction = 1;

static bool FixedTable;  // hubd's two-block table: never grown, no handles

void VysUseFixedTable(conn_blk *Blocks, int Count)
{
    ConTable = Blocks;
    memset(Blocks, 0, sizeof(conn_blk) * static_cast<size_t>(Count));
    for (int i = 0; i < Count; i++) {
        // After the memset both fields would be 0, which is a real index and a real descriptor, so
        // -1 marks them as unset.
        Blocks[i].Link = -1;
        Blocks[i].FileDesc = -1;
    }
    VysSystemResourceCount = Count;
    VysFreeListHead = -1;
    VysAllocListHead = -1;
    VysAllocated = 0;
    // With both chains empty and growth refused, VysGetConnRef returns VYS_ENOMEM from here on.
    FixedTable = true;
}

// Adds one block to the array and makes it the free list.
static int GrowTable()
{
    if (FixedTable) return VYS_ENOMEM;
    size_t n = static_cast<size_t>(VysSystemResourceCount) + 1;
    conn_blk *t;
    if (VysSystemResourceCount == 1 || ConTable == nullptr) {
        // block 0 is never handed out but exists, so handle 0 means "no session"
        n = 2;
        t = static_cast<conn_blk *>(calloc(n, sizeof(conn_blk)));
        if (t != nullptr) t[0].Link = -1, t[0].FileDesc = -1;
    } else {
        // The result goes to t first, so a failed realloc leaves ConTable and its blocks as they
        // were.
        t = static_cast<conn_blk *>(realloc(ConTable, n * sizeof(conn_blk)));
        if (t != nullptr) memset(&t[n - 1], 0, sizeof(conn_blk));
    }
    if (t == nullptr) return VYS_ENOMEM;
    ConTable = t;
    ConTable[n - 1].Link = -1;
    ConTable[n - 1].FileDesc = -1;
    // The free chain is empty whenever this runs, so overwriting its head loses no block. The
    // first growth gives count 2 and head 1, the next count 3 and head 2.
    VysFreeListHead = static_cast<int>(n - 1);
    VysSystemResourceCount = static_cast<int>(n);
    return VYS_OK;
}

int VysGetConnRef(VYS_PSREF NewRef)
{
    static const char Name[] = "VysGetConnRef";
    VysEETrc(Name, VYS_ENTRY);
    *NewRef = 0;
    if (VysFreeListHead == -1) {
        int rc = GrowTable();
        if (rc != VYS_OK) {
            VysTxtTrc(Name, "cannot grow connection table");
            VysEETrc(Name, VYS_EXIT);
            return rc;
        }
    }
    int h = VysFreeListHead;
    // Checked before any link changes, so a refused table stays as it was found. Index 0 is
    // refused because it stands for no session.
    if (h <= 0 || h >= VysSystemResourceCount || VysAllocated + 1 > VysSystemResourceCount ||
        VysAllocated + 1 < 0) {
        VysTxtTrc(Name, "inconsistent connection table");
        VysEETrc(Name, VYS_EXIT);
        return -1;
    }
    VysFreeListHead = ConTable[h].Link;
    ConTable[h].Link = VysAllocListHead;
    VysAllocListHead = h;
    VysAllocated++;
    VysTxtTrcF(Name, "Resource allocated = %d", h);
    conn_blk *cb = &ConTable[h];
    // A fresh entry: no endpoint, no resource, no disconnect data.
    cb->Status = VYS_ST_OPEN;
    cb->FileDesc = -1;
    cb->ResourceNumber = -1;
    memset(&cb->DiscInfo, 0, sizeof cb->DiscInfo);
    cb->SessionMsgH = nullptr;
    cb->RcvMoreData = 0;
    *NewRef = static_cast<VYS_SREF>(h);
    VysEETrc(Name, VYS_EXIT);
    return VYS_OK;
}

// Takes the block out of the in-use chain and only marks it free; its descriptor is not closed
// here and the other fields wait for VysGetConnRef to reset them. A handle that is not in the
// chain, such as one already freed, changes nothing.
void VysFreeConnRef(VYS_SREF OldRef)
{
    static const char Name[] = "VysFreeConnRef";
    VysEETrc(Name, VYS_ENTRY);
    VysTxtTrcF(Name, "Resource freed = %d", OldRef);
    if (OldRef == 0 || OldRef >= VysSystemResourceCount) {
        VysTxtTrc(Name, "illegal resource reference");
        VysEETrc(Name, VYS_EXIT);
        return;
    }
    int prev = -1;
    int cur = VysAllocListHead;
    // Bounds the walk by the number of blocks, so a chain that loops cannot hang it.
    int guard = VysSystemResourceCount;
    while (cur != -1 && cur != OldRef && guard-- > 0) {
        prev = cur;
        cur = ConTable[cur].Link;
    }
    if (cur != OldRef) {
        VysEETrc(Name, VYS_EXIT);
        return;
    }
    conn_blk *cb = &ConTable[cur];
    cb->Status = VYS_ST_FREE;
    if (prev == -1)
        VysAllocListHead = cb->Link;
    else
        ConTable[prev].Link = cb->Link;
    // Pushed at the front, so the block freed last is handed out first. With 2 -> 1 in use,
    // freeing 1 leaves 2 alone and the next request gets 1 without growth.
    cb->Link = VysFreeListHead;
    VysFreeListHead = cur;
    if (--VysAllocated < 0) VysTxtTrc(Name, "inconsistent allocated count");
    VysEETrc(Name, VYS_EXIT);
}

int VysCheckShandle(VYS_SREF Shandle)
{
    static const char Name[] = "VysCheckShandle";
    int rc = VYS_OK;
    // The range tests come first because the last one indexes the table. Only the low seven bits
    // count there: a status of 0x80 is still a bad handle.
    if (Shandle == 0 || Shandle >= VysSystemResourceCount || ConTable == nullptr ||
        (ConTable[Shandle].Status & 0x7f) == 0)
        rc = VYS_EBADHANDLE;
    else if (ConTable[Shandle].Status == VYS_EPEERGONE)
        rc = VYS_EPEERGONE;
    if (rc == VYS_OK)
        VysTxtTrc(Name, "Shandle ok");
    else
        VysTxtTrcF(Name, "Shandle check failed: %d", rc);
    return rc;
}

int VysSetDBaseName(const char *DBaseName, int DBaseNameLength)
{
    // The field holds 50 characters and its terminator.
    if (DBaseNameLength > 50) return VYS_ETOOLONG;
    // A negative length is taken as an empty name.
    if (DBaseNameLength < 0) DBaseNameLength = 0;
    memcpy(VysDBaseName, DBaseName, static_cast<size_t>(DBaseNameLength));
    VysDBaseName[DBaseNameLength] = 0;
    return VYS_OK;
}

int VysSetInterruptAction(int Action)
{
    if (Action != 1 && Action != 2) return VYS_EBADACTION;
    InterruptAction = Action;
    return VYS_OK;
}

void VysInitSS()
{
    static bool done;
    if (done) return;
    // Set before the attempt, so a failed start is not tried again and the hooks then stay unset.
    done = true;
    if (VyssInit(VYSS_LOCAL_SYSTEM_TYPE, VysSendMsg, VycQRcv, VycQDrop, nullptr, VycGetUcbH) != VYS_OK ||
        !VyssCapable())
        return;
    // Static, so the address given to VysSetSsHooks stays valid after the return.
    static const vys_ss_hooks Hooks = {.Capable = VyssCapable, .Snd = VyssSnd, .Rcv = VyssRcv, .MsgCpy = VyssMsgCpy,
                                       .FlushCircuit = VyssFlushCircuit, .Disconnected = VyssDisconnected};
    VysSetSsHooks(&Hooks);
}

int VycQRcv(VYS_SREF Shandle, mcb *MsgH)
{
    int rc = VysCheckShandle(Shandle);
    // Only notes where the message is to go; nothing is received here.
    if (rc == VYS_OK) ConTable[Shandle].SessionMsgH = MsgH;
    return rc;
}

int VycQDrop(VYS_SREF, mcb *) { return VYS_OK; }

void *VycGetUcbH(int Size)
{
    static void *ucb;
    // The first positive Size that succeeds fixes the block; later calls get the same one whatever
    // Size they pass, and a failed calloc is tried again.
    if (ucb == nullptr && Size > 0) ucb = calloc(1, static_cast<size_t>(Size));
    return ucb;
}

uint8_t VyxUInt8(long v) { return static_cast<uint8_t>(v); }
int VyxInt(long v) { return static_cast<int>(v); }
unsigned int VyxUInt(unsigned long v) { return static_cast<unsigned int>(v); }
long VyxPtrLong(void *p) { return reinterpret_cast<long>(p); }
ALIGN_T *VyxAlign(void *p) { return static_cast<ALIGN_T *>(p); }
