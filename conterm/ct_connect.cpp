// conterm's connect: the terminal session to the named system. A test build
// (CT_TEST_HANDOFF, never installed) takes an already connected descriptor
// from CT_TEST_FD instead, to reach a scripted host without hubd, or answers
// with the result code in CT_TEST_RC.
#include "ct_state.h"

#include <cstdlib>
#include <cstring>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_session.h"

#ifdef CT_TEST_HANDOFF
#include "vys_sock.h"

static int TestHandoff(VYS_SREF *Handle)
{
    const char *code = getenv("CT_TEST_RC");
    if (code != nullptr) return atoi(code);
    const char *v = getenv("CT_TEST_FD");
    if (v == nullptr) return -1;
    VysSetTpRow(VYS_SW_SOCKET, &SocTpRow);
    VYS_SREF h = 0;
    int rc = VysGetConnRef(&h);
    if (rc != VYS_OK) return rc;
    VysInitTransProvider(h, VYS_SW_SOCKET, VYS_HW_TCP);
    ConTable[h].FileDesc = atoi(v);
    ConTable[h].TsduSize = 4096;
    ConTable[h].ServiceType = 0;
    ConTable[h].ResourceNumber = -1;
    *Handle = h;
    return VYS_OK;
}
#endif

int CtConnect(VYS_SREF *Handle, char *System, char *User, char *Account, char *Server, VYS_FLAGS Flags)
{
    *Handle = 0;
#ifdef CT_TEST_HANDOFF
    int t = TestHandoff(Handle);
    if (t >= 0) return t;
#endif
    return VysTerminalConnect(Handle, System, static_cast<int>(strlen(System)), User, static_cast<int>(strlen(User)),
                              Account, static_cast<int>(strlen(Account)), Server, static_cast<int>(strlen(Server)),
                              Flags, 0);
}
