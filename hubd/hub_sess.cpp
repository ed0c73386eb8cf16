// Session table (resources) and line-id registry.
//
// The table is a heap array grown in steps of 20 and never shrunk; every
// entry is on the allocated list or the free list (index-linked). An entry
// is allocated while its RefCount is 1 or more.
#include "hub_daemon.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vys_codes.h"
#include "vys_event.h"
#include "vys_settings.h"
#include "vys_trace.h"

// An index of -1 ends either list. With no table yet, the first VysAllocResource goes through
// Grow.
hub_resources VysResources = {.Table = nullptr, .Count = 0, .AllocHead = -1, .FreeHead = -1};
// Number of entries on the allocated list; it must stay within 0 and VysResources.Count.
int VysResourceInUse = 0;
// The next session id. It starts at 1 because SessId 0 marks an entry without one.
int SessCount = 1;
// The line-id number given out last; VysGenerateLineidnum counts on from here.
int LineidnumCount = 0;

namespace {

enum { GROW_STEP = 20 };
int NextAlloc = -1;   // successor remembered by GetNextAlloc

// realloc may move the table, so a ResourceEntry pointer or reference does not survive an
// allocation; keep the index instead. When realloc fails, the old table and its lists stay as they
// were.
int Grow()
{
    int count = VysResources.Count + GROW_STEP;
    auto *t = static_cast<ResourceEntry *>(realloc(VysResources.Table, sizeof(ResourceEntry) * count));
    if (t == nullptr) {
        HubEvent(VYS_ENOMEM, VysResources.Table == nullptr ? "VysAllocResource, malloc" : "VysAllocResource, realloc");
        return VYS_ENOMEM;
    }
    memset(t + VysResources.Count, 0, sizeof(ResourceEntry) * GROW_STEP);
    VysResources.Table = t;
    HubEvent(count, "VysAllocResource: New resource allocation, see count");
    // The new entries, in index order, become the free list.
    for (int i = VysResources.Count; i < count; ++i) {
        // Growing from 20 to 40 links 20 to 21 and so on up to 39, which takes the old FreeHead.
        t[i].Next = (i + 1 < count) ? i + 1 : VysResources.FreeHead;
        t[i].RefCount = 0;
        t[i].GroupId = -1;
        t[i].TermType = VysUnknown;
    }
    VysResources.FreeHead = VysResources.Count;
    VysResources.Count = count;
    return VYS_OK;
}

// Fills the header in place, so Msg must begin with the fields of ipc_msg.
void Reply(void *Msg, int Size, long Dest, int Type)
{
    auto *h = static_cast<ipc_msg *>(Msg);
    h->MsgDest = Dest;
    h->MsgType = Type;
    SendIpc(Msg, Size);
}

} // namespace

int ResourceInRange(int Index) { return Index >= 0 && Index < VysResources.Count ? 1 : 0; }

// The range is tested first, so any index, even one straight from a message, can be passed in.
int ResourceAllocated(int Index) { return ResourceInRange(Index) && VysResources.Table[Index].RefCount >= 1 ? 1 : 0; }

// Moves the head of the free list to the head of the allocated list with one reference. Index is
// -1 when this fails. Lineid keeps its former text until the caller writes it; Lineidnum 0 keeps
// HubLineidToNumber from matching it meanwhile.
int VysAllocResource(int *Index)
{
    VysTraceScope t("VysAllocResource");
    *Index = -1;
    if (VysResources.FreeHead == -1) {
        int rc = Grow();
        if (rc != VYS_OK) return rc;
    }
    int i = VysResources.FreeHead;
    if (!ResourceInRange(i)) {
        HubEvent(i, "VysAllocResource: NewResource out of range, wrapping up");
        VysWrapUpSessionManager(0);
    }
    // Taken only after Grow, which may have moved the table.
    ResourceEntry &e = VysResources.Table[i];
    // FreeHead must take e.Next before the next line overwrites it, or the rest of the free list
    // is lost.
    VysResources.FreeHead = e.Next;
    e.Next = VysResources.AllocHead;
    VysResources.AllocHead = i;
    e.Pid = 1;
    e.Lineidnum = 0;
    e.SessId = SessCount++;
    e.GroupId = -1;
    e.TermPid = 0;
    e.RefCount = 1;
    e.TermType = VysUnknown;
    e.PendingDeath = 0;
    e.ZdxFlags = 0;
    e.LoginPid = 0;
    e.TermServer = 0;
    // More entries in use than the table holds means the lists or the count are damaged.
    if (++VysResourceInUse > VysResources.Count) {
        HubEvent(VysResourceInUse, "VysAllocResource: Allocated out of range, wrapping up");
        VysWrapUpSessionManager(0);
    }
    VysTxtTrcF("VysAllocResource", "Resource allocated = %d", i);
    *Index = i;
    return VYS_OK;
}

// For an entry that is not to use up a session id. With SessCount at 7 the entry first gets 7 and
// the count becomes 8; then the entry is set to 0 and the count back to 7, so the next session
// still gets 7.
int Vys2AllocResource(int *Index)
{
    int rc = VysAllocResource(Index);
    if (rc == VYS_OK) {
        VysResources.Table[*Index].SessId = 0;
        --SessCount;
    }
    return rc;
}

// Gives back one reference. The entry moves to the free list only when the last one goes; an index
// out of range or an entry already free is logged and left alone.
void VysDeAllocResource(int Index)
{
    VysTraceScope t("VysDeAllocResource");
    VysTxtTrcF("VysDeAllocResource", "Resource freed = %d", Index);
    if (!ResourceInRange(Index)) {
        HubEvent(Index, "VysDeAllocResource: Old resource out of range");
        return;
    }
    ResourceEntry &e = VysResources.Table[Index];
    if (e.RefCount <= 0) {
        char text[300];
        snprintf(text, sizeof text,
                 "RefCount negative pid = %d lineidnum = %d sessid = %d grpid = %d termpid =%d RefCount = %d "
                 "Termtype = %d PendingDeath = %d Zdxflags = %d Lineid = %.50s",
                 e.Pid, e.Lineidnum, e.SessId, e.GroupId, e.TermPid, e.RefCount, static_cast<int>(e.TermType),
                 e.PendingDeath, e.ZdxFlags, e.Lineid);
        HubEvent(Index, "%s", text);
        // A free entry stays where it is: freeing it again would put it on the free list twice.
        return;
    }
    // With references left, the entry stays on the allocated list but loses its session id:
    // RefCount 2 becomes 1 and SessId 0.
    if (--e.RefCount != 0) {
        e.SessId = 0;
        VysTxtTrcF("VysDeAllocResource", "RefCount = %d", e.RefCount);
        return;
    }
    // The list is linked one way only, so the predecessor is found by walking from the head. The
    // guard ends the walk after Count steps even if the links form a loop.
    int prev = -1;
    int cur = VysResources.AllocHead;
    int guard = VysResources.Count;
    while (cur != -1 && cur != Index && guard-- > 0) {
        prev = cur;
        cur = VysResources.Table[cur].Next;
    }
    if (cur != Index) {
        HubEvent(Index, "VysDeAllocResource: Old resource not found");
        return;
    }
    if (prev == -1)
        VysResources.AllocHead = e.Next;
    else
        VysResources.Table[prev].Next = e.Next;
    // Lets a GetNextAlloc walk go on when the entry it would visit next is freed. This must come
    // before e.Next is turned into a free-list link, or the walk would stray onto the free list.
    if (NextAlloc == Index) NextAlloc = e.Next;
    e.Next = VysResources.FreeHead;
    VysResources.FreeHead = Index;
    if (--VysResourceInUse < 0) {
        HubEvent(VysResourceInUse, "VysDeAllocResource: No alloc negative, wrapping up");
        VysWrapUpSessionManager(0);
    }
}

// Walks the allocated list: nonzero First starts at the head, zero goes on, and -1 is the end. The
// successor is remembered before returning, so the caller may free the entry it got. There is one
// remembered position, so walks cannot be nested. Entries allocated during a walk go to the head
// and are not visited.
int GetNextAlloc(int First)
{
    int i = First ? VysResources.AllocHead : NextAlloc;
    if (i >= VysResources.Count) {
        HubEvent(i, "GetNextAlloc: Next resource out of range, wrapping up");
        VysWrapUpSessionManager(0);
    }
    // At the end NextAlloc stays -1, so further calls with First 0 return -1 again.
    NextAlloc = (i >= 0) ? VysResources.Table[i].Next : -1;
    VysTxtTrcF("GetNextAlloc", "Next resource = %d", i);
    return i;
}

// The heading goes through VysLogEvent, the rows straight to the event file's stream, one per
// allocated entry, newest allocation first.
void PrintResource()
{
    VysTraceScope t("PrintResource");
    VysLogEvent(HubServName, 0, "Resource Structures:");
    FILE *fp = VysGetEventFp();
    if (fp == nullptr) return;
    fseek(fp, 0, SEEK_END);
    fputs("rsrc Next\tPid  Died Sessid Gid TC-Pid Refs ZDXflg   lineid\n", fp);
    int n = 0;
    // Counting n against Count ends the loop even if the links are damaged; the lookups below do
    // the same.
    for (int i = VysResources.AllocHead; i != -1 && n < VysResources.Count; i = VysResources.Table[i].Next, ++n) {
        const ResourceEntry &e = VysResources.Table[i];
        fprintf(fp, "%4d %4d %6d %s %6d %3d %6d %d\t  0x%02x %.50s\n", i, e.Next, e.Pid,
                e.PendingDeath == 1 ? "True" : "Flse", e.SessId, e.GroupId, e.TermPid, e.RefCount, e.ZdxFlags,
                e.Lineid);
    }
    fprintf(fp, "%d resource entries\n", n);
    fflush(fp);
}

// Seeds rand and picks the starting number, so it belongs before the first VysGenerateLineidnum.
// Returns 1 when the clock cannot be read, with the counter unchanged.
int VysInitGenerateLineidnum()
{
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) return 1;
    srand(static_cast<unsigned>(now));
    LineidnumCount = rand();
    // rand may return 0, which stands for "no number" in the table.
    if (LineidnumCount <= 0) LineidnumCount = 1;
    return 0;
}

// Adds a random step of 1 to 32766 to the last number. A step of 0 is drawn again, since it would
// repeat that number.
int VysGenerateLineidnum(int *Number)
{
    int inc;
    while ((inc = rand() % 32767) == 0) VysTxtTrcF("VysGenerateLineidnum", "LineidnumIncrement = %i", inc);
    // The counter wraps within 1..INT_MAX: a line-id number is never 0 or negative.
    long long next = static_cast<long long>(LineidnumCount) + inc;
    // One subtraction is enough, as the step is far below INT_MAX. A counter 5 below INT_MAX with
    // step 10 wraps to 5.
    if (next > INT_MAX) next -= INT_MAX;
    LineidnumCount = static_cast<int>(next);
    *Number = LineidnumCount;
    return VYS_OK;
}

// Finds the line id for a number sent as text. The result travels in the reply, ACK or NAK, and
// the return value is VYS_OK either way.
int VysProcessLineidDecrypt(ipc_msgs *Msg, int)
{
    VysTraceScope t("VysProcessLineidDecrypt");
    char text[51];
    VysIpcText(text, sizeof text, Msg->LineidReq.Lineidnum);
    long dest = Msg->LineidReq.ReturnKey;
    ipc_lineid_res_msg res;
    memset(&res, 0, sizeof res);
    int number = 0;
    // 0 is not looked up: entries without a line-id number hold 0 and would match.
    if (VysParseInt(text, INT_MIN, INT_MAX, &number) && number != 0) {
        for (int i = VysResources.AllocHead, n = 0; i != -1 && n < VysResources.Count;
             i = VysResources.Table[i].Next, ++n) {
            const ResourceEntry &e = VysResources.Table[i];
            if (e.Lineidnum != number) continue;
            VysTxtTrc("VysProcessLineidDecrypt", "Lineidnum found ok");
            // Copies the whole field, so the last byte is then set to zero to make sure the text
            // ends.
            memcpy(res.Lineid, e.Lineid, sizeof res.Lineid);
            res.Lineid[sizeof res.Lineid - 1] = '\0';
            Reply(&res, sizeof res, dest, IPC_LINEID_ACK);
            return VYS_OK;
        }
    }
    res.Reason = VYS_ENOLINEID;
    Reply(&res, sizeof res, dest, IPC_LINEID_NAK);
    return VYS_OK;
}

// The reverse of VysProcessLineidDecrypt: the request's Lineidnum field carries the line id here,
// and the number goes back as decimal text in Lineid. If several entries share a line id, the one
// allocated last answers, because the list starts with the newest.
int HubLineidToNumber(ipc_msgs *Msg, int)
{
    VysTraceScope t("HubLineidToNumber");
    char lineid[51];
    VysIpcText(lineid, sizeof lineid, Msg->LineidReq.Lineidnum);
    long dest = Msg->LineidReq.ReturnKey;
    ipc_lineid_res_msg res;
    memset(&res, 0, sizeof res);
    if (lineid[0] != '\0') {
        for (int i = VysResources.AllocHead, n = 0; i != -1 && n < VysResources.Count;
             i = VysResources.Table[i].Next, ++n) {
            const ResourceEntry &e = VysResources.Table[i];
            if (e.Lineidnum == 0 || strncmp(e.Lineid, lineid, sizeof e.Lineid) != 0) continue;
            snprintf(res.Lineid, sizeof res.Lineid, "%d", e.Lineidnum);
            Reply(&res, sizeof res, dest, IPC_LINEID_ACK);
            return VYS_OK;
        }
    }
    res.Reason = VYS_ENOLINEID;
    Reply(&res, sizeof res, dest, IPC_LINEID_NAK);
    return VYS_OK;
}

// Stores the process group of a login in its entry. The message must name an allocated entry and
// the pid recorded there; a refusal is only logged, and no reply is sent.
int HdRegisterGid(ipc_msgs *Msg, int)
{
    VysTraceScope t("HdRegisterGid");
    const ipc_reg_gid &m = Msg->RegGid;
    int i = m.MsgResourceRef;
    if (!ResourceAllocated(i) || VysResources.Table[i].Pid != m.Pid) {
        HubEvent(m.Pid, "HdRegisterGid: Invalid Resource = %d", i);
        return VYS_OK;
    }
    ResourceEntry &e = VysResources.Table[i];
    // Only 0 is open for registration. A new entry has -1 until HdRegisterLineid or
    // VysProcessSessionMsg sets 0, and ExtractLineidnum puts -1 back, so a group cannot be
    // replaced or registered again after its answer.
    if (e.GroupId != 0) {
        HubEvent(m.Pid, "HdRegisterGid: Invalid - = %d sessid = %d groupid = %d", e.GroupId, e.SessId, m.GroupId);
        return VYS_OK;
    }
    e.GroupId = m.GroupId;
    e.LoginPid = m.GroupId;   // the login's own pid: it leads its session and group
    VysTxtTrcF("HdRegisterGid", "Resource:%d, Pid:%d, PGid:%d", i, m.Pid, m.GroupId);
    return VYS_OK;
}

// Gives a process group the line-id number and terminal values of its entry. Both outcomes use the
// same message type, so the receiver has to look at RetCode.
int ExtractLineidnum(ipc_msgs *Msg, int)
{
    VysTraceScope t("ExtractLineidnum");
    int group = Msg->GetLineidnum.GroupId;
    long dest = Msg->GetLineidnum.ReturnKey;
    ipc_get_lineidnum_ack ack;
    memset(&ack, 0, sizeof ack);
    // 0 and -1 are states of GroupId, not groups; searching for them would hit entries that have
    // no group registered.
    if (group != 0 && group != -1) {
        for (int i = VysResources.AllocHead, n = 0; i != -1 && n < VysResources.Count;
             i = VysResources.Table[i].Next, ++n) {
            ResourceEntry &e = VysResources.Table[i];
            if (e.GroupId != group) continue;
            e.GroupId = -1;   // a group is answered once
            ack.RetCode = 0;
            ack.Lineidnum = e.Lineidnum;
            ack.TermType = e.TermType;
            ack.ZdxFlags = e.ZdxFlags;
            Reply(&ack, sizeof ack, dest, IPC_GET_LINEIDNUM_ACK);
            return VYS_OK;
        }
    }
    ack.RetCode = VYS_ENOGROUP;
    VysTxtTrcF("ExtractLineidnum", "resource not found for groupid %d", group);
    Reply(&ack, sizeof ack, dest, IPC_GET_LINEIDNUM_ACK);
    return VYS_OK;
}

// Creates the entry for a line id and answers the sender with its index, which HdRegisterGid later
// expects as MsgResourceRef. The sender's pid is both the owner of the entry and the address of
// the reply.
int HdRegisterLineid(ipc_msgs *Msg, int)
{
    VysTraceScope t("HdRegisterLineid");
    pid_t pid = Msg->RegLineid.Pid;
    char lineid[51];
    VysIpcText(lineid, sizeof lineid, Msg->RegLineid.Lineid);
    ipc_reg_lineid_ack ack;
    memset(&ack, 0, sizeof ack);
    int i = -1;
    int rc = VysAllocResource(&i);
    if (rc != VYS_OK) {
        ack.Reason = rc;
        Reply(&ack, sizeof ack, pid, IPC_REGISTER_LINEID_NAK);
        return VYS_OK;
    }
    // The timer goes on once the entry exists, so that the new session is looked after.
    VysEnableTimer();
    ResourceEntry &e = VysResources.Table[i];
    snprintf(e.Lineid, sizeof e.Lineid, "%s", lineid);
    e.Pid = pid;
    VysGenerateLineidnum(&e.Lineidnum);
    // Opens the entry for HdRegisterGid, which refuses the -1 set by VysAllocResource.
    e.GroupId = 0;
    VysTxtTrcF("HdRegisterLineid", "Resource:%d, Lineidnum:%d, Lineid:%s", i, e.Lineidnum, e.Lineid);
    VysLogInTel(e.Lineid, e.SessId);
    ack.Reason = 0;
    ack.ResourceNumber = i;
    Reply(&ack, sizeof ack, pid, IPC_REGISTER_LINEID_ACK);
    return VYS_OK;
}

// Notes the terminal server's pid in the entry with the given line-id number. The first pid stays;
// a later one is logged and dropped until DeRegTerminalPid clears the field. Number 0 is ignored,
// since it would match entries that have none.
int RegTerminalPid(ipc_msgs *Msg, int)
{
    VysTraceScope t("RegTerminalPid");
    const ipc_alloc_term_msg &m = Msg->AllocTerm;
    if (m.Lineidnum == 0) return VYS_OK;
    for (int i = VysResources.AllocHead, n = 0; i != -1 && n < VysResources.Count;
         i = VysResources.Table[i].Next, ++n) {
        ResourceEntry &e = VysResources.Table[i];
        if (e.Lineidnum != m.Lineidnum) continue;
        if (e.TermPid == 0)
            e.TermPid = m.ReturnKey;
        else
            HubEvent(m.ReturnKey, "RegTerminalPid: Already allocated, LINEIDNUM = %d, SERVER pid = %d, see pid",
                     m.Lineidnum, e.Pid);
        return VYS_OK;
    }
    HubEvent(m.ReturnKey, "RegTerminalPid: Invalid LINEIDNUM = %d see pid", m.Lineidnum);
    return VYS_OK;
}

// Finds the entry by its index, not by line-id number as RegTerminalPid does. Clearing TermPid
// lets a new pid be registered; the entry and its references are not touched.
int DeRegTerminalPid(ipc_msgs *Msg, int)
{
    VysTraceScope t("DeRegTerminalPid");
    const ipc_dereg_pid_msg &m = Msg->DeregPid;
    if (!ResourceAllocated(m.ResourceNumber)) {
        HubEvent(m.ReturnKey, "%s: Invalid Resource = %d", "DeRegTerminalPid", m.ResourceNumber);
        return VYS_OK;
    }
    ResourceEntry &e = VysResources.Table[m.ResourceNumber];
    if (e.TermPid != 0)
        e.TermPid = 0;
    else
        HubEvent(m.ReturnKey, "DeRegTerminalPid: Terminal pid not allocated, LINEIDNUM = %d, SERV pid =%d, see pid",
                 e.Lineidnum, e.Pid);
    return VYS_OK;
}

// Goes back to the state before the first allocation, so every index and reference held elsewhere
// becomes invalid. LineidnumCount is kept, and line-id numbers go on from the last one.
void HubResetResources()
{
    free(VysResources.Table);
    VysResources = {.Table = nullptr, .Count = 0, .AllocHead = -1, .FreeHead = -1};
    VysResourceInUse = 0;
    SessCount = 1;
    // Without this a continued GetNextAlloc walk would use an index into the freed table.
    NextAlloc = -1;
}
