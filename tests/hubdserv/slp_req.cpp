// A local program that asks hubd for a terminal session with a terminal
// server on this host's end:
//   slpreq DEST DBASE USERID ACCOUNT ARG
// Prints "rc=N" (the code of the type-26 answer); exit 0 when N is 0.
#include <cstdio>

#include "vys_servs.h"

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: slpreq DEST DBASE USERID ACCOUNT ARG\n");
        return 2;
    }
    int rc = VysStartLocalQuandel(argv[1], argv[2], argv[3], argv[4], argv[5]);
    printf("rc=%d\n", rc);
    return rc == 0 ? 0 : 1;
}
