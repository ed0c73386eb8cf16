// Stands in for TERMHOST (and BYTEHOST, BYTEMOD) on a test host. Writes "<its own path>.rec" as it
// goes: argv[N]=..., env=..., uid=, one "fd N [socket]" line per open
// descriptor, then what it did on the session descriptor argv[1]. What it
// does is read from "<its own path>.mode":
//   accept   the called side: sends the 22-byte accept block, then logs
//            every piece it receives as "got <hex>" until the peer goes
//            ("peer gone"), at most 20 s
//   caller   the calling side: sends one message (function 0x0101, data
//            "hello") and closes ("sent")
//   raw      the called side of a character circuit: as accept, but
//            without the accept block
//   hold     the called side that never accepts: "holding", then waits
//            (at most 20 s) until "<its own path>.release" exists ("released")
//            or the peer goes ("peer gone")
// Either way it then gives its session (argv[4]) back to hubd ("freed rc=N").
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "../fixtures/fd_list.h"
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "vys_utils.h"

extern char **environ;

namespace {

FILE *Rec;

void Line(const char *Fmt, const char *Text)
{
    fprintf(Rec, Fmt, Text);
    fflush(Rec);
}

bool WriteAll(int Fd, const unsigned char *P, size_t N)
{
    while (N > 0) {
        ssize_t n = send(Fd, P, N, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        P += n;
        N -= static_cast<size_t>(n);
    }
    return true;
}

long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Logs what arrives until the peer goes (at most 20 s).
void Drain(int Fd)
{
    long end = NowMs() + 20000;
    for (;;) {
        long left = end - NowMs();
        if (left <= 0) {
            Line("%s\n", "no end in time");
            return;
        }
        pollfd p = {Fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        unsigned char buf[512];
        ssize_t n = recv(Fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Line("%s\n", "peer gone");
            return;
        }
        char hex[2 * sizeof buf + 1];
        for (ssize_t i = 0; i < n; ++i) snprintf(hex + 2 * i, 3, "%02x", buf[i]);
        Line("got %s\n", hex);
    }
}

void Accept(int Fd)
{
    static const unsigned char Block[22] = {0, 0, 0, 0, 0, 0, 0, 14};
    Line("%s\n", WriteAll(Fd, Block, sizeof Block) ? "accept sent" : "accept not sent");
    Drain(Fd);
}

void Hold(int Fd, const char *Release)
{
    Line("%s\n", "holding");
    for (int i = 0; i < 1000; ++i) {
        if (access(Release, F_OK) == 0) {
            Line("%s\n", "released");
            return;
        }
        pollfd p = {Fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            unsigned char buf[512];
            if (recv(Fd, buf, sizeof buf, 0) == 0) {
                Line("%s\n", "peer gone");
                return;
            }
        }
    }
    Line("%s\n", "no end in time");
}

void Caller(int Fd)
{
    static const unsigned char Msg[] = {0x01, 0x01, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
    Line("%s\n", WriteAll(Fd, Msg, sizeof Msg) ? "sent" : "not sent");
}

} // namespace

int main(int argc, char **argv)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 6);
    if (n <= 0) return 2;
    self[n] = '\0';
    char path[PATH_MAX + 8];
    snprintf(path, sizeof path, "%s.mode", self);
    char mode[16] = "";
    if (FILE *m = fopen(path, "re")) {
        if (fgets(mode, sizeof mode, m) == nullptr) mode[0] = '\0';
        fclose(m);
    }
    mode[strcspn(mode, "\n")] = '\0';
    // Descriptors first: the record file must not show up among them.
    std::string fds = FixtureFdList();
    snprintf(path, sizeof path, "%s.rec", self);
    Rec = fopen(path, "we");
    if (Rec == nullptr) return 3;
    for (int i = 0; i < argc; ++i) fprintf(Rec, "argv[%d]=%s\n", i, argv[i]);
    for (char **e = environ; *e; ++e) fprintf(Rec, "env=%s\n", *e);
    fprintf(Rec, "uid=%d\n%s", static_cast<int>(getuid()), fds.c_str());
    fflush(Rec);
    if (argc < 5) {
        Line("%s\n", "too few arguments");
        return 4;
    }
    int fd = atoi(argv[1]);
    if (strcmp(mode, "accept") == 0)
        Accept(fd);
    else if (strcmp(mode, "raw") == 0)
        Drain(fd);
    else if (strcmp(mode, "hold") == 0)
        Hold(fd, (std::string(self) + ".release").c_str());
    else
        Caller(fd);
    close(fd);
    char rc[16];
    snprintf(rc, sizeof rc, "%d", VysSendFreeMsg(atoi(argv[4])));
    Line("freed rc=%s\n", rc);
    fclose(Rec);
    return 0;
}
