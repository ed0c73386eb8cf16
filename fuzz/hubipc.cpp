// hubd's IPC message handlers, fed through the dispatch its main loop uses
// (VysProcessIpcMsg) after the receive the loop uses. Input: one queue
// message (8-byte type first). Bit 0 of the first type byte set puts this
// process's id into the return key, so the requests of a live sender are
// served too. Private /etc, /tmp and /usr (logs) and a private IPC
// namespace; the replies are taken off hubd's queue after each message.
#include "fuzz_common.h"

#include "hub_daemon.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_ipc.h"
#include "vys_utils.h"

#include <climits>
#include <cstdint>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

static conn_blk Blocks[2];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox(CLONE_NEWIPC, true);
    ServName = "HD";
    HubInstallHooks();
    fuzz::QuietHooks();
    if (VysInitGenerateLineidnum() != 0) abort();
    VysUseFixedTable(Blocks, 2);
    HubPid = getpid();
    VysIpcQid = msgget(IPC_PRIVATE, IPC_CREAT | 0660);
    if (VysIpcQid < 0) fuzz::Skip("msgget");
    return 0;
}

static void Drain()
{
    ipc_msgs m;
    int guard = 0;
    while (msgrcv(VysIpcQid, &m, sizeof m - sizeof(long), 0, IPC_NOWAIT | MSG_NOERROR) >= 0 && ++guard < 1000) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < sizeof(long) || Size > 1024) return 0;
    std::vector<uint8_t> m(Data, Data + Size);
    long type;
    memcpy(&type, m.data(), sizeof type);
    if (type <= 0) type = type == 0 || type == LONG_MIN ? 1 : -type;
    memcpy(m.data(), &type, sizeof type);
    if ((Data[0] & 1) && Size >= 20) {
        pid_t me = getpid();
        memcpy(m.data() + 16, &me, sizeof me);
    }
    if (msgsnd(VysIpcQid, m.data(), Size - sizeof(long), IPC_NOWAIT) != 0) abort();

    ipc_msgs buf;
    int len = 0;
    int rc = VysIpcRcvMsg(VysIpcQid, 0, &buf, &len);
    if (rc == VYS_OK) (void)VysProcessIpcMsg(&buf, len);
    else if (rc == VYS_EIPCVERSION) IncompatIpc(&buf);
    Drain();
    return 0;
}
