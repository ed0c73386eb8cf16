// Start, stop or report listening of hubd's listening entries.
#include <cstring>

#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_trace.h"
#include "vys_utils.h"

// Asks hubd in a single exchange to apply a listening command, then hands back the return code and
// status of its acknowledgement, with request and reply sharing one message buffer.
int VysListen(const char *Name, LSTN_CMD Command, LSTN_STATUS *Status)
{
    VysEETrc("VysListen", VYS_ENTRY);
    int rc = VYS_OK;
    size_t n = Name ? strlen(Name) : 0;   // no name: all entries
    // A name of 51 characters or more is answered as not found without asking hubd; one of 50
    // still goes out.
    if (n > 50) {
        rc = VYS_ENOTFOUND;
    } else {
        ipc_msgs m;
        std::memset(&m, 0, sizeof(m));
        m.CtrlListen.MsgType = IPC_LISTEN_CTRL;
        m.CtrlListen.Command = Command;
        if (n) std::memcpy(m.CtrlListen.Lstn, Name, n);
        rc = VysHubdRequestConfirmed(&m, sizeof(ipc_ctrl_listen), &m, [](const ipc_msgs *A) {
            return A->Hdr.MsgType == IPC_LISTEN_CTRL_ACK && A->CtrlListenAck.RetCode == VYS_EUSERID;
        });
        if (rc == VYS_OK) {
            if (m.Hdr.MsgType != IPC_LISTEN_CTRL_ACK) {
                rc = VYS_EIPCTYPE;
            } else {
                VysTxtTrc("VysListen", "Reply from hubd ok, using its return code");
                rc = m.CtrlListenAck.RetCode;
                // Status is written only after an acknowledgement of the right type, so a caller
                // cannot rely on it after other failures.
                if (Status) *Status = m.CtrlListenAck.Status;
            }
        }
    }
    VysEETrc("VysListen", VYS_EXIT);
    return rc;
}
