// The session layer's test server, which announces itself:
//   vyss_server NAME
// accepts one session to NAME for its login name (30 seconds at most),
// prints "accept rc=N", then one line "got FFFF 'QUAL' 'DATA'" per message
// and answers 0x1234 with 0x4321 "pong"; when a receive fails it prints
// "receive rc=N" and "disconnect rc=N" (the reason its own disconnect
// returns). Exit 0 when the accept worked.
#include <cstdio>

#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_servs.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vyss_server NAME\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    VycSetAcceptOptions(0x01, 30);   // seconds
    VYS_SREF h = 0;
    char client[64] = "", line[64] = "";
    int rc = VycAccept(&h, "", argv[1], client, line);
    printf("accept rc=%d\n", rc);
    if (rc != VYS_OK) return 1;
    for (int i = 0; i < 100; ++i) {
        uchar q[256], d[1024];
        mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q, .DataBuffer = d,
                 .MaxQualLength = 255, .MaxDataLength = sizeof d};
        rc = VysRecWaitMsg(h, &m);
        if (rc != VYS_OK) break;
        printf("got %04x '%.*s' '%.*s'\n", m.Function, m.QualLength, reinterpret_cast<char *>(q), m.DataLength,
               reinterpret_cast<char *>(d));
        if (m.Function == 0x1234) {
            uchar pong[] = "pong";
            mcb r = {.Function = 0x4321, .Reference = 0, .QualLength = 0, .DataLength = 4, .QualBuffer = nullptr,
                     .DataBuffer = pong, .MaxQualLength = 0, .MaxDataLength = 0};
            if ((rc = VysSendMsg(h, &r)) != VYS_OK) break;
        }
    }
    printf("receive rc=%d\n", rc);
    printf("disconnect rc=%d\n", VysDisconnect(h));
    return 0;
}
