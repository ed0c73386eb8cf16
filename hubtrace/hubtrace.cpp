// hubtrace: sets the running hubd's trace mask and asks it to dump its
// tables into its event log.
//   hubtrace [-c] [-r] [-s] [-t LEVEL]
// -c client queue, -r session table, -s server queue; LEVEL in C notation
// (without -t the level is 0: tracing off). Exit status 0; 1 after a usage;
// 2 when the request could not be sent (or not by root).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_ipc.h"
#include "vys_trace.h"
#include "vys_utils.h"

namespace {

[[noreturn]] void HubtraceUsage()
{
    fprintf(stderr,
            "Usage: -c -r -s -t <tracelevel> where tracelevel is a combination of:-\n"
            "\tENTRY/EXIT\t0x%02x\n\tTEXT\t\t0x%02x\n\tBUFFER\t\t0x%02x\n\tTLI\t\t0x%02x\n"
            "\tUNIX error\t0x%02x\n\tX25_TRACE\t0x%02x\n\tPERF_TRACE\t0x%02x\n\tSOC_TRACE\t0x%02x\n"
            "\tIPC_TRACE\t0x%02x\n",
            1, 2, 4, 8, 16, 32, 64, 128, 0);
    exit(1);
}

[[noreturn]] void Failed(int Code)
{
    char text[VYS_RECORD_LEN + 1] = "";
    (void)VycError(Code, text);
    fprintf(stderr, "hubtrace:VysHDDiags failed - %d\n%s\n", Code, text);
    exit(2);
}

// hubd takes the queue's last sender for the sender of the request, and
// looks at that process: stay until the message has left the queue, then a
// moment more for hubd's look, all within a few seconds.
void StayUntilTaken()
{
    enum { Bound = 3000, AfterMs = 200 };
    int qid = -1;
    if (VysGetHubdQid(&qid) != VYS_OK) return;
    VysQueueQuiet(qid, Bound);
    timespec ts = {0, AfterMs * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) HubtraceUsage();
    int client = 0, resource = 0, server = 0, level = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "+crst:?")) != -1) {
        switch (c) {
        case 'c':
            client = 1;
            break;
        case 'r':
            resource = 1;
            break;
        case 's':
            server = 1;
            break;
        case 't':
            level = static_cast<int>(strtol(optarg, nullptr, 0));
            break;
        default:
            HubtraceUsage();
        }
    }
    // Tracing and dumps are root's: hubd would refuse anyone else in silence.
    if (getuid() != 0) Failed(VYS_EUSERID);
    int rc = VysHDDiags(level, client, resource, server);
    if (rc != VYS_OK) Failed(rc);
    StayUntilTaken();
    printf("Session manager tracing level now %d\n", level);
    return 0;
}
