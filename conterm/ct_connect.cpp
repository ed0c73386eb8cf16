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
#include "vys_server.h"
#include "vys_settings.h"
#include "vys_sock.h"

#include <climits>

static int TestHandoff(VYS_SREF *Handle)
{
    if (getenv("CT_TEST_RC") != nullptr) return VysEnvInt("CT_TEST_RC", INT_MIN, INT_MAX, 0);
    const vys_endpoint ep = {.FileDesc = VysEnvInt("CT_TEST_FD", 0, INT_MAX, -1), .TsduSize = 4096,
                             .ServiceType = 0, .ResourceNumber = -1, .SwType = VYS_SW_SOCKET, .HwType = VYS_HW_TCP};
    if (ep.FileDesc < 0) return -1;
    VysSetTpRow(VYS_SW_SOCKET, &SocTpRow);
    const char *failed = nullptr;
    return VysAdoptEndpoint(&ep, Handle, &failed);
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
