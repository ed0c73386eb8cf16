// hubd's Kvl session accounting: a configuration file (the input up to its
// first NUL) turned into the sessions file, then requests and releases
// (each: a byte of type and service, then a host name up to a NUL) through
// the dispatch, against the sessions file as it stands. Private /etc and a
// private IPC namespace; the answers are taken off the queue.
#include "fuzz_common.h"

#include "hub_daemon.h"
#include "hub_kvl.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_ipc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

static conn_blk Blocks[2];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox(CLONE_NEWIPC, true);
    ServName = "HD";
    HubInstallHooks();
    fuzz::QuietHooks();
    VysUseFixedTable(Blocks, 2);
    HubPid = getpid();
    VysIpcQid = msgget(IPC_PRIVATE, IPC_CREAT | 0660);
    if (VysIpcQid < 0) fuzz::Skip("msgget");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size > 4096) return 0;
    const uint8_t *end = Data + Size;
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(Data, 0, Size));
    const uint8_t *cfgEnd = nul != nullptr ? nul : end;
    FILE *f = fopen("/etc/KVL-CONFIG", "we");
    if (f == nullptr) abort();
    fwrite(Data, 1, static_cast<size_t>(cfgEnd - Data), f);
    fclose(f);
    HubSetKvlPaths(nullptr, nullptr);
    (void)VysKvlInitSessions();
    for (const uint8_t *p = nul != nullptr ? nul + 1 : end; p < end;) {
        const uint8_t head = *p++;
        const uint8_t *stop = static_cast<const uint8_t *>(memchr(p, 0, static_cast<size_t>(end - p)));
        if (stop == nullptr) stop = end;
        ipc_msgs m;
        memset(&m, 0, sizeof m);
        m.Kvl.MsgDest = VYS_IPC_TO_HUBD;
        m.Kvl.MsgType = (head & 0x80) ? IPC_KVL_SESSION_REL : IPC_KVL_SESSION_REQ;
        m.Kvl.MsgVersion = VYS_IPC_VERSION;
        m.Kvl.ReturnKey = getpid();
        m.Kvl.KVLService = (head & 0x7F) - 8;   // some outside 0 to 6
        size_t n = static_cast<size_t>(stop - p);
        memcpy(m.Kvl.Source, p, n < sizeof m.Kvl.Source ? n : sizeof m.Kvl.Source);
        memcpy(m.Kvl.Destination, p, n < sizeof m.Kvl.Destination ? n : sizeof m.Kvl.Destination);
        if (head & 0x40) memcpy(m.Kvl.ErrorString, p, n < sizeof m.Kvl.ErrorString ? n : sizeof m.Kvl.ErrorString);
        (void)VysProcessIpcMsg(&m, sizeof(ipc_kvl_msg));
        ipc_msgs a;
        int guard = 0;
        while (msgrcv(VysIpcQid, &a, sizeof a - sizeof(long), 0, IPC_NOWAIT | MSG_NOERROR) >= 0 && ++guard < 100) {
            FUZZ_CHECK(a.Hdr.MsgType == IPC_KVL_SESSION_ACK || a.Hdr.MsgType == IPC_KVL_SESSION_NAK);
        }
        p = stop < end ? stop + 1 : end;
    }
    // Every line of the sessions file still ends with its newline.
    FILE *s = fopen("/etc/KVL-SESSIONS", "re");
    if (s != nullptr) {
        std::string all;
        char buf[512];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, s)) > 0) all.append(buf, got);
        fclose(s);
        FUZZ_CHECK(all.empty() || all.back() == '\n');
    }
    return 0;
}
