// Uses a TLI endpoint that it inherited over exec:
//   tli_exec_peer FD TEXT
// makes it usable with the row's Sync, checks that the layer sees it
// connected, sends TEXT through the row and reads one reply into standard
// output. Exit 0 when all worked; 10 + the step that failed otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vys_codes.h"
#include "vys_tlayer.h"
#include "vys_tli.h"

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    int fd = atoi(argv[1]);
    if (TliTpRow.Sync(fd) != VYS_OK) return 11;
    if (t_getstate(fd) != T_DATAXFER) return 12;
    int tsdu = 0, service = 0;
    if (TliEndpointInfo(fd, &tsdu, &service) != VYS_OK || tsdu != 4096) return 13;
    disc_descriptor dd{};
    if (TliTpRow.Send(fd, reinterpret_cast<unsigned char *>(argv[2]), static_cast<int>(strlen(argv[2])), 0, tsdu,
                      &dd) != VYS_OK)
        return 14;
    unsigned char buf[256];
    int len = sizeof buf - 1, flags = 0;
    if (TliTpRow.RecWait(fd, buf, &len, &flags, &dd) != VYS_OK) return 15;
    buf[len] = 0;
    printf("%s service=%d\n", reinterpret_cast<char *>(buf), service);
    return 0;
}
