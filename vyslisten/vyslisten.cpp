// vyslisten: starts, stops or reports listening on hubd's listening entries.
//   vyslisten NAME | ALL        start
//   vyslisten -n NAME | ALL     stop
//   vyslisten -s NAME           report
// Exit status 0, or 1 after a usage or a failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vys_errors.h"
#include "vys_ipc.h"
#include "vys_utils.h"

namespace {

[[noreturn]] void VysListenUsage()
{
    fprintf(stderr, "useage: {-n} [name | ALL]\n");
    fprintf(stderr, "or    : -s name\n");
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    // One name, the last argument; with two arguments the first is -n or -s.
    if (argc < 2 || argc > 3) VysListenUsage();
    bool stop = false, status = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "+ns")) != -1) {
        switch (c) {
        case 'n':
            stop = true;
            break;
        case 's':
            status = true;
            break;
        default:
            VysListenUsage();
        }
    }
    if (optind != argc - 1 || (stop && status) || (argc == 3) != (stop || status)) VysListenUsage();
    const char *name = argv[optind];

    LSTN_STATUS st = NotListening;
    int rc;
    if (status) {
        rc = VysListen(name, LSTN_CMD::Status, &st);
    } else {
        // "ALL", exactly, is every entry.
        rc = VysListen(strcmp(name, "ALL") == 0 ? nullptr : name, stop ? LSTN_CMD::Stop : LSTN_CMD::Start, &st);
    }
    if (rc != 0) {
        char text[VYS_RECORD_LEN + 1] = "";
        (void)VycError(rc, text);
        fprintf(stderr, "START/STOP/STATUS LISTEN FAILED -\n%s\n", text);
        return 1;
    }
    if (status) printf("%s:%slistening\n", name, st == Listening ? "" : "not ");
    return 0;
}
