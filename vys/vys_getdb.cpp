// Data-base path of a local database entry, asked of hubd.
#include <cstring>

#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_trace.h"
#include "vys_utils.h"

// Asks hubd for the data-base path of a named system and copies it into the caller's buffer. The
// name and the buffer size are checked first, so a bad call sends nothing. One message union holds
// the request and then the reply, whose type is checked before its return code and path are read.
int VysGetDBasePath(const char *System, char *Path, int PathSize)
{
    VysEETrc("VysGetDBasePath", VYS_ENTRY);
    int rc = VYS_OK;
    size_t n = System ? strlen(System) : 0;
    if (n == 0 || n > 50) {
        rc = VYS_ENOTFOUND;
    } else if (PathSize < 0) {
        // A negative size would turn huge in the size_t cast below.
        rc = VYS_EROUTECOPY;
    } else {
        ipc_msgs m;
        std::memset(&m, 0, sizeof(m));
        m.GetDbPath.MsgType = IPC_GET_DBASE_PATH;
        std::memcpy(m.GetDbPath.System, System, n);
        rc = VysHubdRequest(&m, sizeof(ipc_getdbasepath_msg), &m);
        if (rc != VYS_OK) {
            VysTxtTrc("VysGetDBasePath", "Send/Receive IPC error");
        } else if (m.Hdr.MsgType != IPC_GET_DBASE_PATH_ACK) {
            rc = VYS_EIPCTYPE;
        } else {
            rc = m.GetDbPathAck.RetCode;
            if (rc == VYS_OK && VysIpcText(Path, static_cast<size_t>(PathSize), m.GetDbPathAck.Path) < 0) {
                VysTxtTrc("VysGetDBasePath", "Path too long for supplied buffer");
                rc = VYS_EDBPATHBUF;
            }
        }
    }
    VysEETrc("VysGetDBasePath", VYS_EXIT);
    return rc;
}
