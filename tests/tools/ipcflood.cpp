// Floods hubd's queue with well-formed requests whose replies nobody reads.
//
//   ipcflood [-t TYPE] [-n COUNT] [-d MS] [-p PROCS] [-H MS] [-e]
//
//   -t   request type (default 39, SYSTEM NAME REQUEST; any type with a
//        return key), sent with its layout's size and this process's id
//   -n   requests to send in all (default 27000)
//   -d   stop after MS milliseconds (default 5000)
//   -p   processes that send at once (default 4), each its share
//   -H   each sender stays MS milliseconds after its last request (its
//        replies then go to a living process that never reads them)
//   -e   spread the requests evenly over the time (else as fast as possible)
//
// Sends as the library does (waiting while the queue is full), never reads a
// reply, and prints "sent=N ms=T" when every process is done. Exit status 0,
// or 1 when the queue cannot be opened.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vys_ipc.h"

namespace {

long Ms(const timespec &From)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - From.tv_sec) * 1000 + (now.tv_nsec - From.tv_nsec) / 1000000;
}

} // namespace

int main(int argc, char **argv)
{
    int type = IPC_SYSNAME_REQUEST, count = 27000, procs = 4;
    long limit = 5000, hold = 0;
    bool even = false;
    int c;
    while ((c = getopt(argc, argv, "t:n:d:p:H:e")) != -1) {
        switch (c) {
        case 't': type = atoi(optarg); break;
        case 'n': count = atoi(optarg); break;
        case 'd': limit = atol(optarg); break;
        case 'p': procs = atoi(optarg); break;
        case 'H': hold = atol(optarg); break;
        case 'e': even = true; break;
        default:
            fprintf(stderr, "usage: ipcflood [-t TYPE] [-n COUNT] [-d MS] [-p PROCS] [-H MS] [-e]\n");
            return 1;
        }
    }
    int size = VysIpcLayoutSize(type);
    if (size < static_cast<int>(sizeof(ipc_msg_req)) || procs < 1 || count < 0) {
        fprintf(stderr, "ipcflood: bad type, count or processes\n");
        return 1;
    }
    int key = 0;
    int q = VysGetHubdKey(&key) == 0 ? msgget(static_cast<key_t>(key), 0) : -1;
    if (q < 0) {
        fprintf(stderr, "ipcflood: msgget: %s\n", strerror(errno));
        return 1;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int fds[2];
    if (pipe(fds) != 0) return 1;
    for (int p = 0; p < procs; ++p) {
        if (fork() != 0) continue;
        close(fds[0]);
        ipc_msgs m;
        memset(&m, 0, sizeof m);
        m.Req.MsgDest = VYS_IPC_TO_HUBD;
        m.Req.MsgType = type;
        m.Req.MsgVersion = VYS_IPC_VERSION;
        m.Req.ReturnKey = getpid();
        int mine = count / procs + (p < count % procs ? 1 : 0), sent = 0;
        while (sent < mine && Ms(start) < limit) {
            // Evenly: the next request is due when its share of the time has passed.
            while (even && Ms(start) * mine < static_cast<long>(sent) * limit) {
                timespec ts = {0, 200000};
                nanosleep(&ts, nullptr);
            }
            if (msgsnd(q, &m, static_cast<size_t>(size) - sizeof(long), 0) == 0)
                ++sent;
            else if (errno != EINTR)
                break;
        }
        if (write(fds[1], &sent, sizeof sent) != sizeof sent) _exit(1);
        close(fds[1]);
        timespec ts = {hold / 1000, (hold % 1000) * 1000000L};
        while (hold > 0 && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(fds[1]);
    long total = 0;
    int n;
    while (read(fds[0], &n, sizeof n) == sizeof n) total += n;
    printf("sent=%ld ms=%ld\n", total, Ms(start));
    fflush(stdout);
    while (wait(nullptr) > 0) {
    }
    return 0;
}
