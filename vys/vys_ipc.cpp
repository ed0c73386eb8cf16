// hubd's message queue: finding it, sending and receiving.
#include "vys_ipc.h"
#include "vys_conn.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#ifndef MSG_COPY
#define MSG_COPY 040000   // Linux: copy the message at an index, leave it queued
#endif

#include "vys_codes.h"
#include "vys_settings.h"
#include "vys_trace.h"
#include "vys_utils.h"

namespace {

int HdInstance = -1;     // -1: JXINSTANCE not read yet
// Once true, KeyValue is final: a later VysHdInstance call no longer changes the key.
bool KeyKnown = false;
int KeyValue = 0;

// msgrcv into Buffer; clears the bytes past what arrived. Returns the message
// size including MsgDest, or -1 with errno.
int RcvInto(int IpcQid, long MsgType, ipc_msgs *Buffer, int Flags)
{
    // Received into a local first, so Buffer stays untouched when the receive fails.
    ipc_msgs in;
    ssize_t n;
    do {
        VysGroupScope g;
        // msgrcv counts only what follows the leading long, hence the subtraction here and the
        // addition below. MSG_NOERROR cuts an oversized message instead of leaving it stuck in the
        // queue.
        n = msgrcv(IpcQid, &in, sizeof(in) - sizeof(long), MsgType, Flags | MSG_NOERROR);
        // A blocking wait is abandoned on a signal only when the program asks
        // for it (InterruptAction 2).
    } while (n < 0 && errno == EINTR && (Flags & IPC_NOWAIT || InterruptAction == 1));
    if (n < 0) return -1;
    size_t whole = static_cast<size_t>(n) + sizeof(long);
    std::memset(Buffer, 0, sizeof(*Buffer));
    std::memcpy(Buffer, &in, whole);
    explicit_bzero(&in, whole);   // a message may carry a password: one copy is enough
    return static_cast<int>(whole);
}

} // namespace

// Tells whether a message addressed to hubd is among the first Waiting entries of the queue,
// without removing any. In doubt it answers true: when there are more than VYS_IPC_LOOK to look
// at, or when a copy fails for a reason other than ENOMSG.
bool VysRequestWaits(int IpcQid, unsigned long Waiting)
{
    if (Waiting == 0) return false;
    if (Waiting > VYS_IPC_LOOK) return true;
    struct {
        long Dest;
        char Text[8192];
    } copy;
    for (unsigned long i = 0; i < Waiting; ++i) {
        ssize_t n;
        do {
            VysGroupScope g;
            // With MSG_COPY the type argument is an index from 0, and Linux requires IPC_NOWAIT
            // with it. Only Dest matters, so a text over 8192 bytes may be cut.
            n = msgrcv(IpcQid, &copy, sizeof copy.Text, static_cast<long>(i), IPC_NOWAIT | MSG_COPY | MSG_NOERROR);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno != ENOMSG;   // the queue shrank meanwhile: the rest was looked at
        if (copy.Dest == VYS_IPC_TO_HUBD) return true;
    }
    return false;
}

// A value of 0 or more sets the instance; a negative one asks for it, reading JXINSTANCE if none
// is set yet and keeping the result. Set it before the first VysGetHubdKey, which keeps the key it
// derives.
int VysHdInstance(int Instance)
{
    if (Instance >= 0) {
        HdInstance = Instance;
        return HdInstance;
    }
    if (HdInstance < 0) {
        long long v = 0;
        const char *e = getenv("JXINSTANCE");
        if (e != nullptr && !VysParseInt(e, 0LL, INT_MAX, &v)) {
            VysTxtTrc("VysHdInstance", "JXINSTANCE is not a number, using 0");
            v = 0;
        }
        HdInstance = static_cast<int>(v);
        VysTxtTrcF("VysHdInstance", "Using session manager instance %d", HdInstance);
    }
    return HdInstance;
}

// Takes the key from HUBDQ if that is set, else from the base plus the instance, and remembers it.
// A malformed HUBDQ is an error, not a fallback, and is not remembered, so the next call parses
// again.
int VysGetHubdKey(int *Key)
{
    *Key = 0;
    if (!KeyKnown) {
        const char *q = getenv("HUBDQ");
        if (q != nullptr) {
            // hubd writes the key with "%d"; an unsigned rendering is taken too.
            long long v = 0;
            // Zero is refused because it equals IPC_PRIVATE, which names no shared queue.
            if (!VysParseInt(q, INT_MIN, UINT_MAX, &v) || v == 0) return VYS_EHUBDQ;
            // A key of -2 may arrive as "-2" or "4294967294"; both end as -2 after the two casts.
            KeyValue = static_cast<int>(static_cast<unsigned>(v));
        } else {
            // Unsigned addition wraps where a signed one would overflow.
            KeyValue = static_cast<int>(static_cast<unsigned>(VYS_IPC_KEY_BASE) +
                                        static_cast<unsigned>(VysHdInstance(-1)));
        }
        KeyKnown = true;
    }
    *Key = KeyValue;
    return VYS_OK;
}

int VysGetHubdQid(int *IpcQid)
{
    VysEETrc("VysGetHubdQid", VYS_ENTRY);
    *IpcQid = -1;
    int key = 0;
    int rc = VysGetHubdKey(&key);
    // With creation bits 0 a missing queue is reported, not made.
    if (rc == VYS_OK && VysIpcInit(key, IpcQid, 0) != VYS_OK) rc = VYS_ENOHUBD;
    VysEETrc("VysGetHubdQid", VYS_EXIT);
    return rc;
}

// Finds the queue of Key, or with IPC_CREAT also makes it and hands it to the installation's
// group. IpcQid stays -1 unless every step worked.
int VysIpcInit(int Key, int *IpcQid, int CreateBits)
{
    VysEETrc("VysIpcInit", VYS_ENTRY);
    *IpcQid = -1;
    int rc = VYS_OK;
    gid_t gid = 0;
    bool create = (CreateBits & IPC_CREAT) != 0;
    // A new queue must belong to the installation's group from the start, so
    // look the group up before creating anything.
    if (create && VysInstallGid(&gid) != VYS_OK) {
        VysTxtTrcF("VysIpcInit", "installation group %s not found", VysInstallGroupName());
        rc = VYS_EMSGGET;
    }
    int q = -1;
    if (rc == VYS_OK) {
        VysGroupScope g;
        q = msgget(static_cast<key_t>(Key), CreateBits | VYS_IPC_MODE);
        if (q < 0) {
            VysSSTrc("VysIpcInit", "Msgget() IPC failure");
            rc = VYS_EMSGGET;
        }
    }
    if (rc == VYS_OK && create) {
        msqid_ds ds;
        std::memset(&ds, 0, sizeof(ds));
        // IPC_SET writes owner, group, mode and size limit together, so the current values are
        // read first.
        int r = msgctl(q, IPC_STAT, &ds);
        if (r == 0) {
            ds.msg_perm.gid = gid;
            ds.msg_perm.mode = VYS_IPC_MODE;
            r = msgctl(q, IPC_SET, &ds);
        }
        if (r != 0) {
            VysSSTrc("VysIpcInit", "Msgctl() IPC set group failure");
            int e = errno;
            (void)msgctl(q, IPC_RMID, nullptr);
            errno = e;
            rc = VYS_EMSGGET;
        }
    }
    if (rc == VYS_OK) *IpcQid = q;
    VysEETrc("VysIpcInit", VYS_EXIT);
    return rc;
}

int VysIpcDelete(int IpcQid)
{
    VysEETrc("VysIpcDelete", VYS_ENTRY);
    int rc = VYS_OK;
    VysGroupScope g;
    if (msgctl(IpcQid, IPC_RMID, nullptr) != 0) {
        VysSSTrc("VysIpcDelete", "Msgctl() IPC Delete Q failure");
        rc = VYS_EMSGRMV;
    }
    VysEETrc("VysIpcDelete", VYS_EXIT);
    return rc;
}

// Size covers the whole message with its leading long. The version is stamped into the caller's
// own message, which must be writable. The send blocks while the queue is full and is repeated
// after a signal, whatever InterruptAction says.
int VysIpcSndMsg(int IpcQid, void *Msg, int Size)
{
    VysEETrc("VysIpcSndMsg", VYS_ENTRY);
    int rc = VYS_OK;
    if (Msg == nullptr || Size < static_cast<int>(sizeof(ipc_msg)) || Size > VYS_IPC_MAX_MSG) {
        VysTxtTrcF("VysIpcSndMsg", "bad message size %d", Size);
        rc = VYS_EMSGSND;
    } else {
        static_cast<ipc_msg *>(Msg)->MsgVersion = VYS_IPC_VERSION;
        if (VysIpcTraceOn) {
            // The trace reads the whole layout of the type: give it a full copy.
            ipc_msgs copy;
            std::memset(&copy, 0, sizeof(copy));
            std::memcpy(&copy, Msg, static_cast<size_t>(Size));
            VysIpcTrc("VysIpcSndMsg", &copy);
        }
        int r;
        do {
            VysGroupScope g;
            r = msgsnd(IpcQid, Msg, static_cast<size_t>(Size) - sizeof(long), 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            VysSSTrc("VysIpcSndMsg", "MSGSND() failed on IPC Message Queue");
            rc = VYS_EMSGSND;
        }
    }
    VysEETrc("VysIpcSndMsg", VYS_EXIT);
    return rc;
}

// Length may be null here, but not in VysIpcRcvMsg. On a version mismatch the message has already
// left the queue, and Buffer and Length are filled in.
int VysIpcRcvWaitMsg(int IpcQid, long MsgType, ipc_msgs *Buffer, int *Length)
{
    VysEETrc("VysIpcRcvWaitMsg", VYS_ENTRY);
    int rc = VYS_OK;
    if (Length) *Length = 0;
    int n = RcvInto(IpcQid, MsgType, Buffer, 0);
    if (n < 0 && errno == EINTR) {
        VysTxtTrc("VysIpcRcvWaitMsg", "wait interrupted");
        rc = VYS_EINTR;
    } else if (n < 0) {
        VysSSTrc("VysIpcRcvWaitMsg", "Msgrcv() error on IPC Message Queue");
        rc = VYS_EMSGRCV;
    } else {
        if (Length) *Length = n;
        if (Buffer->Hdr.MsgVersion != VYS_IPC_VERSION) rc = VYS_EIPCVERSION;
    }
    VysEETrc("VysIpcRcvWaitMsg", VYS_EXIT);
    return rc;
}

// The polling twin of VysIpcRcvWaitMsg. An empty queue returns the plain errno value ENOMSG and is
// not traced as a failure.
int VysIpcRcvMsg(int IpcQid, long MsgType, ipc_msgs *Buffer, int *Length)
{
    VysEETrc("VysIpcRcvMsg", VYS_ENTRY);
    int rc = VYS_OK;
    *Length = 0;
    int n = RcvInto(IpcQid, MsgType, Buffer, IPC_NOWAIT);
    if (n < 0) {
        if (errno == ENOMSG) {
            rc = ENOMSG;
        } else {
            VysSSTrc("VysIpcRcvMsg", "Msgrcv() failed on IPC Message Queue");
            rc = VYS_EMSGRCV;
        }
    } else {
        *Length = n;
        if (Buffer->Hdr.MsgVersion != VYS_IPC_VERSION) rc = VYS_EIPCVERSION;
    }
    VysEETrc("VysIpcRcvMsg", VYS_EXIT);
    return rc;
}
