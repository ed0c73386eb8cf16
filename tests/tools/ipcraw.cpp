// Sends raw messages of any type, size and contents on hubd's queue and
// prints the replies.
//
//   ipcraw [-k KEY] -t TYPE [-s SIZE] [-d DEST] [-V VERSION] [-N]
//          [-i OFF=V] [-h OFF=V] [-b OFF=V] [-l OFF=V] [-S OFF=TEXT]
//          [-x OFF=HEX] [-w MS] [-a ADDR] [-H MS] [--then <the same for the next message>]...
//
//   -k   queue key (default: the library's, from HUBDQ or JXINSTANCE)
//   -t   MsgType; -s bytes sent, MsgDest included (default: the type's layout,
//        else 24); -d MsgDest (default 1); -V MsgVersion (default 14)
//   -N   leave offset 16 alone (by default it gets this process's id)
//   -i/-h/-b/-l  an int, short, byte or long at byte offset OFF; -S a text
//        (its NUL included when it fits); -x bytes given in hexadecimal;
//        a value "@R.O" (for -i/-h/-b/-l) is the int at
//        offset O of the R-th reply received so far (from 0), "@me" this
//        process's id
//   -w   wait up to MS milliseconds for a reply (default 5000; 0: send only)
//   -a   queue type of the reply (default: this process's id)
//   -H   stay MS milliseconds after this message (and its reply)
//   --then  another message, sent afterwards by the same process
//
// Prints "pid=P" and, for each reply, one line
//   reply type=T version=V size=S dest=D hex=<every byte>
// Exit status: 0 sent (and answered when waiting), 2 a reply did not come in
// time, 1 bad arguments or a failed queue call (the reason on standard error).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/msg.h>
#include <unistd.h>
#include <vector>

#include "vys_ipc.h"

namespace {

unsigned char Msg[VYS_IPC_MAX_MSG + 8];
std::vector<std::vector<unsigned char>> Replies;   // every reply so far, in order

int Usage()
{
    fprintf(stderr, "usage: ipcraw [-k KEY] -t TYPE [-s SIZE] [-d DEST] [-V VERSION] [-N] "
                    "[-i|-h|-b|-l OFF=V] [-S OFF=TEXT] [-x OFF=HEX] [-w MS] [-a ADDR] [-H MS] [--then ...]\n");
    return 1;
}

bool Field(const char *Arg, long *Off, std::string *Value)
{
    const char *eq = strchr(Arg, '=');
    if (eq == nullptr) return false;
    char *end = nullptr;
    *Off = strtol(Arg, &end, 0);
    if (end != eq || *Off < 0 || *Off >= VYS_IPC_MAX_MSG) return false;
    *Value = eq + 1;
    return true;
}

bool Put(char Kind, const char *Arg)
{
    long off = 0;
    std::string v;
    if (!Field(Arg, &off, &v)) return false;
    size_t room = VYS_IPC_MAX_MSG - static_cast<size_t>(off);
    long long n = strtoll(v.c_str(), nullptr, 0);
    if (Kind != 'S' && Kind != 'x' && v == "@me") {
        n = getpid();
    } else if (Kind != 'S' && Kind != 'x' && !v.empty() && v[0] == '@') {
        unsigned r = 0, o = 0;
        if (sscanf(v.c_str(), "@%u.%u", &r, &o) != 2 || r >= Replies.size() || o + 4 > Replies[r].size()) return false;
        int x;
        memcpy(&x, Replies[r].data() + o, 4);
        n = x;
    }
    switch (Kind) {
    case 'i': {
        if (room < 4) return false;
        int x = static_cast<int>(n);
        memcpy(Msg + off, &x, 4);
        return true;
    }
    case 'h': {
        if (room < 2) return false;
        short x = static_cast<short>(n);
        memcpy(Msg + off, &x, 2);
        return true;
    }
    case 'b':
        Msg[off] = static_cast<unsigned char>(n);
        return true;
    case 'l': {
        if (room < 8) return false;
        long x = static_cast<long>(n);
        memcpy(Msg + off, &x, 8);
        return true;
    }
    case 'x': {
        if (v.size() % 2 != 0 || v.size() / 2 > room) return false;
        for (size_t i = 0; i < v.size(); i += 2) {
            unsigned b = 0;
            if (sscanf(v.c_str() + i, "%2x", &b) != 1) return false;
            Msg[off + i / 2] = static_cast<unsigned char>(b);
        }
        return true;
    }
    case 'S': {
        size_t len = v.size() + 1 <= room ? v.size() + 1 : room;
        memcpy(Msg + off, v.data(), len < v.size() ? len : v.size());
        if (len > v.size()) Msg[off + v.size()] = 0;
        return true;
    }
    }
    return false;
}

// One message: parses its arguments, sends it and waits for its reply.
// 0, 2 (no reply in time) or 1; *Queue is opened on the first message.
int Step(int argc, char **argv, int *Queue)
{
    int key = 0, haveKey = 0, haveType = 0, type = 0, size = -1, version = VYS_IPC_VERSION, pidAt16 = 1, waitMs = 5000;
    long dest = VYS_IPC_TO_HUBD, addr = getpid(), holdMs = 0;
    struct Pending { char kind; const char *arg; };
    Pending fields[128];
    int nfields = 0;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "k:t:s:d:V:Ni:h:b:l:S:x:w:a:H:")) != -1) {
        switch (c) {
        case 'k': key = static_cast<int>(strtoll(optarg, nullptr, 0)); haveKey = 1; break;
        case 't': type = atoi(optarg); haveType = 1; break;
        case 's': size = atoi(optarg); break;
        case 'd': dest = strtol(optarg, nullptr, 0); break;
        case 'V': version = atoi(optarg); break;
        case 'N': pidAt16 = 0; break;
        case 'i': case 'h': case 'b': case 'l': case 'S': case 'x':
            if (nfields == 128) return Usage();
            fields[nfields++] = {static_cast<char>(c), optarg};
            break;
        case 'w': waitMs = atoi(optarg); break;
        case 'a': addr = strtol(optarg, nullptr, 0); break;
        case 'H': holdMs = atol(optarg); break;
        default: return Usage();
        }
    }
    if (!haveType || optind != argc) return Usage();
    if (size < 0) size = VysIpcLayoutSize(type) > 0 ? VysIpcLayoutSize(type) : 24;
    if (size < 16 || size > VYS_IPC_MAX_MSG) return Usage();

    memset(Msg, 0, sizeof Msg);
    memcpy(Msg, &dest, 8);
    memcpy(Msg + 8, &type, 4);
    memcpy(Msg + 12, &version, 4);
    if (pidAt16) {
        int self = getpid();
        memcpy(Msg + 16, &self, 4);
    }
    for (int i = 0; i < nfields; ++i)
        if (!Put(fields[i].kind, fields[i].arg)) return Usage();

    if (*Queue < 0) {
        if (!haveKey && VysGetHubdKey(&key) != 0) {
            fprintf(stderr, "ipcraw: no queue key\n");
            return 1;
        }
        *Queue = msgget(static_cast<key_t>(key), 0);
        if (*Queue < 0) {
            fprintf(stderr, "ipcraw: msgget: %s\n", strerror(errno));
            return 1;
        }
        printf("pid=%d\n", static_cast<int>(getpid()));
        fflush(stdout);
    }
    int q = *Queue;
    int r;
    do {
        r = msgsnd(q, Msg, static_cast<size_t>(size) - sizeof(long), 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        fprintf(stderr, "ipcraw: msgsnd: %s\n", strerror(errno));
        return 1;
    }
    int rc = 0;
    if (waitMs > 0) {
        unsigned char in[VYS_IPC_MAX_MSG + 8];
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            ssize_t n = msgrcv(q, in, VYS_IPC_MAX_MSG - sizeof(long), addr, IPC_NOWAIT | MSG_NOERROR);
            if (n >= 0) {
                long d;
                int t, v;
                memcpy(&d, in, 8);
                memcpy(&t, in + 8, 4);
                memcpy(&v, in + 12, 4);
                int whole = static_cast<int>(n) + 8;
                printf("reply type=%d version=%d size=%d dest=%ld hex=", t, v, whole, d);
                for (int i = 0; i < whole; ++i) printf("%02x", in[i]);
                printf("\n");
                Replies.emplace_back(in, in + whole);
                fflush(stdout);
                break;
            }
            if (errno != ENOMSG && errno != EINTR) {
                fprintf(stderr, "ipcraw: msgrcv: %s\n", strerror(errno));
                return 1;
            }
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (ms >= waitMs) {
                rc = 2;
                break;
            }
            timespec ts = {0, 2000000};
            nanosleep(&ts, nullptr);
        }
    }
    if (holdMs > 0) {
        timespec ts = {holdMs / 1000, (holdMs % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    int queue = -1;
    int rc = 0;
    for (int first = 1; first <= argc;) {
        int last = first;
        while (last < argc && strcmp(argv[last], "--then") != 0) ++last;
        // Each message's arguments as a vector of its own, with the program's name first.
        char *args[256];
        int n = 0;
        args[n++] = argv[0];
        for (int i = first; i < last && n < 255; ++i) args[n++] = argv[i];
        args[n] = nullptr;
        int r = Step(n, args, &queue);
        if (r == 1) return 1;
        if (r == 2) rc = 2;
        first = last + 1;
    }
    return rc;
}
