// IPC message reading: the input is one message as another process could
// put it on a queue (8-byte type first). It goes through a real System V
// queue of a private IPC namespace and the library's receive, then the text
// fields and the trace rendering read it.
#include "fuzz_common.h"

#include "vys_codes.h"
#include "vys_ipc.h"

#include <climits>
#include <cstdint>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

static int Qid = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWIPC) != 0) fuzz::Skip("unshare(CLONE_NEWIPC)");
    Qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (Qid < 0) fuzz::Skip("msgget");
    fuzz::QuietHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < sizeof(long) || Size > 2048) return 0;
    std::vector<uint8_t> m(Data, Data + Size);
    long type;
    memcpy(&type, m.data(), sizeof type);
    if (type <= 0) {
        type = type == LONG_MIN ? 1 : (type == 0 ? 1 : -type);
        memcpy(m.data(), &type, sizeof type);
    }
    if (msgsnd(Qid, m.data(), Size - sizeof(long), IPC_NOWAIT) != 0) abort();

    ipc_msgs buf;
    memset(&buf, 0x5A, sizeof buf);
    int len = -1;
    int rc = VysIpcRcvMsg(Qid, 0, &buf, &len);
    FUZZ_CHECK(rc == VYS_OK || rc == VYS_EIPCVERSION);
    FUZZ_CHECK(len >= static_cast<int>(sizeof(long)) && len <= VYS_IPC_MAX_MSG);
    FUZZ_CHECK(len == static_cast<int>(Size < VYS_IPC_MAX_MSG ? Size : VYS_IPC_MAX_MSG));
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&buf);
    for (int i = len; i < VYS_IPC_MAX_MSG; ++i) FUZZ_CHECK(b[i] == 0);   // cleared past the message

    char out[1200];
    VysIpcFormat("fuzz", &buf, out, sizeof out);
    FUZZ_CHECK(memchr(out, 0, sizeof out) != nullptr);
    const char *name = VysIpcTypeName(buf.Hdr.MsgType);
    FUZZ_CHECK(name != nullptr);
    int ls = VysIpcLayoutSize(buf.Hdr.MsgType);
    FUZZ_CHECK(ls == 0 || (ls >= 16 && ls <= VYS_IPC_MAX_MSG));

    // Text fields as the receivers read them.
    char t[256];
    (void)VysIpcText(t, sizeof t, buf.Client.System);
    (void)VysIpcText(t, sizeof t, buf.Client.ServerName);
    (void)VysIpcText(t, 8, buf.Client.System);
    FUZZ_CHECK(memchr(t, 0, 8) != nullptr);
    return 0;
}
