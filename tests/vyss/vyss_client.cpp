// The session layer's test client:
//   vyss_client SYSTEM USER SERVER [notify] [primitives]
// connects to SERVER (which has announced itself) with the wrappers, sends
// 0x1234 "ping" and reads the answer, and disconnects with reason 11020.
// "notify" installs a notify function before the connect; "primitives" asks
// the layer for the peer's system type (0x6801) and notifies the peer
// (0x7803 "hello") before the ping. Prints one line per step:
//   connect rc=N, systype N, notify rc=N, reply FFFF 'QUAL' 'DATA',
//   disconnect rc=N. Exit 0 when the connect and the ping worked.
#include <cstdio>
#include <cstring>
#include <string>

#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vyss.h"

namespace {

int Notified(VYS_SREF, VYS_PMCB) { return 0; }

int Send(VYS_SREF H, VYS_FUNCTION F, const char *Qual, const char *Data)
{
    mcb m = {.Function = F, .Reference = 0, .QualLength = static_cast<int>(strlen(Qual)),
             .DataLength = static_cast<int>(strlen(Data)), .QualBuffer = reinterpret_cast<uchar *>(const_cast<char *>(Qual)),
             .DataBuffer = reinterpret_cast<uchar *>(const_cast<char *>(Data)),
             .MaxQualLength = 0, .MaxDataLength = 0};
    return VysSendMsg(H, &m);
}

int Receive(VYS_SREF H, mcb *M, uchar *Q, uchar *D)
{
    *M = mcb{.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = Q, .DataBuffer = D,
             .MaxQualLength = 255, .MaxDataLength = 1024};
    return VysRecWaitMsg(H, M);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: vyss_client SYSTEM USER SERVER [notify] [primitives]\n");
        return 2;
    }
    bool notify = false, primitives = false;
    for (int i = 4; i < argc; ++i) {
        notify |= strcmp(argv[i], "notify") == 0;
        primitives |= strcmp(argv[i], "primitives") == 0;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    VysInitSS();
    if (notify) printf("set notify rc=%d\n", VyssSetNotify(Notified, nullptr));
    VycSetConnectOptions(SERVER_NOSTART, 1);
    VYS_SREF h = 0;
    int rc = VycConnect(&h, argv[1], argv[2], "", argv[3]);
    printf("connect rc=%d\n", rc);
    if (rc != VYS_OK) return 1;
    uchar q[256], d[1024];
    mcb m{};
    if (primitives) {
        rc = Send(h, VYSS_P_SYSTYPE, "", "");
        if (rc == VYS_OK) rc = Receive(h, &m, q, d);
        printf("systype %d (function %04x, rc=%d)\n", m.QualLength == 1 ? q[0] : -1, m.Function, rc);
        printf("notify rc=%d\n", Send(h, VYSS_P_NOTIFY, "hello", ""));
    }
    rc = Send(h, 0x1234, "", "ping");
    if (rc == VYS_OK) rc = Receive(h, &m, q, d);
    printf("reply %04x '%.*s' '%.*s' rc=%d\n", m.Function, m.QualLength, reinterpret_cast<char *>(q), m.DataLength,
           reinterpret_cast<char *>(d), rc);
    printf("disconnect rc=%d\n", VysDisconnectEx(h, VYS_ETIMEOUT));
    return rc == VYS_OK ? 0 : 1;
}
