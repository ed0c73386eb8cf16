// bex: the terminal client of BEX routes (character circuits without
// sessions): it connects the transport itself and pumps raw bytes, the
// keyboard to the transport and the transport to the screen.
//
//   bex system
//
// Exit status: 1 the keyboard pump ended (end of input, a failed read or
// send) or a signal; 16 / 17 the terminal modes cannot be read / set; 18
// they cannot be put back; 20 not one argument; 21 / 22 the network signal
// cannot be set up; 23 writing to the screen failed; 24 the connect failed;
// 40 the transport ended.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_route.h"
#include "vys_session.h"
#include "vys_signal.h"
#include "vys_tpshared.h"
#include "vys_trace.h"

namespace {

enum { RCV_BUF = 4000, EAGAIN_MAX = 400 };

int Fd = -1;
int TsduSize = 0;
const transport_funcs *Tp = nullptr;
disc_descriptor Disc;
termios Saved;
int SavedFlags = -1;
sigset_t Held, WaitMask;
volatile sig_atomic_t GotIo = 0;

void OnIo(int) { GotIo = 1; }

void ErrText(int Code, char *Out)
{
    Out[0] = '\0';
    VycError(Code, Out);
}

// The terminal as it was, then the end.
[[noreturn]] void BexLeave(int Status)
{
    if (tcsetattr(0, TCSADRAIN, &Saved) != 0) {
        perror("bex:FixTerm failed to reset terminal");
        char text[VYS_RECORD_LEN + 1];
        ErrText(VYS_ETERMRESTORE, text);
        fprintf(stderr, "%s\n", text);
        if (system("stty sane") != 0) {
        }
        Status = 18;
    }
    if (SavedFlags >= 0) fcntl(0, F_SETFL, SavedFlags);
    fflush(stdout);
    exit(Status);
}

// SIGINT, SIGQUIT, SIGTERM, SIGHUP: the same, from the handler.
void OnLeaveSignal(int)
{
    tcsetattr(0, TCSADRAIN, &Saved);
    if (SavedFlags >= 0) fcntl(0, F_SETFL, SavedFlags);
    _exit(1);
}

int BexConnect(const char *System)
{
    static const char Name[] = "BexConnect";
    VysTraceScope trace(Name);
    char sys[51], thissys[51] = "";
    snprintf(sys, sizeof sys, "%s", System);
    host_descriptor dest, local;
    memset(&dest, 0, sizeof dest);
    memset(&local, 0, sizeof local);
    ROUTE_FILE_TYPE type = DEntry;
    int unum = 0;
    int rc = VysGetConnectInfo(sys, &dest, &type, &unum, &local, thissys);
    // Only a BEX route goes on; a session route is none of bex's.
    if (rc == VYS_OK) return VYS_ETOOLONG;
    if (rc != VYS_EBEXROUTE) return rc;
    if (dest.SwType < 0 || dest.SwType > MaxTpProviders || dest.HwType < 0 || dest.HwType > MaxHwProviders)
        return VYS_EBADVALUE;
    Tp = TpFuncs[dest.SwType];
    int service = 0;
    return VysBexTransportConnect(&dest, &local, Tp, HwFuncs[dest.HwType].GetAddr, &Fd, &TsduSize, &service);
}

// Transport to screen: everything waiting.
void BexTpEvent()
{
    static const char Name[] = "BexTpEvent";
    VysTraceScope trace(Name);
    GotIo = 0;
    static uchar buf[RCV_BUF];
    for (;;) {
        int len = RCV_BUF, flags = 0;
        int rc = Tp->Receive(Fd, buf, &len, &flags, &Disc);
        if (rc == VYS_NODATA) return;
        if (rc == VYS_EPEERGONE) {
            char text[VYS_RECORD_LEN + 1] = "";
            VysMessage(28, text);
            printf("%s\n\r", text);
            BexLeave(40);
        }
        if (rc != VYS_OK) {
            char text[80];
            snprintf(text, sizeof text, "BexTpEvent: Receive failed RetCode = %d", rc);
            printf("%s\n\r", text);
            BexLeave(40);
        }
        fflush(stdout);
        for (int done = 0; done < len;) {
            ssize_t n = write(1, buf + done, static_cast<size_t>(len - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                perror("BexTpEvent: write failed");
                BexLeave(23);
            }
            done += static_cast<int>(n);
        }
    }
}

// Keyboard to transport, a byte at a time, until the keyboard ends.
void BexRemote()
{
    static const char Name[] = "BexRemote";
    VysTraceScope trace(Name);
    int empty = 0;
    for (;;) {
        if (GotIo) BexTpEvent();
        pollfd p[2] = {{.fd = 0, .events = POLLIN, .revents = 0}, {.fd = Fd, .events = POLLIN, .revents = 0}};
        int r = ppoll(p, 2, nullptr, &WaitMask);
        if (r < 0 && errno == EINTR) continue;
        if (p[1].revents != 0) BexTpEvent();
        if (r < 0 || p[0].revents == 0) continue;
        uchar b;
        ssize_t n = read(0, &b, 1);
        if (n < 0 && (errno == EINTR || (errno == EAGAIN && ++empty < EAGAIN_MAX))) continue;
        if (n < 0) {
            perror("BexRemote: read system call failed");
            return;
        }
        if (n == 0) return;
        empty = 0;
        int rc = Tp->Send(Fd, &b, 1, 0, TsduSize, &Disc);
        if (rc != VYS_OK) {
            char text[VYS_RECORD_LEN + 1];
            ErrText(rc, text);
            printf("[0x%0x] %s \n", rc, text);
            return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    VysInitTrace();
    if (argc != 2) {
        fprintf(stderr, "bex: Need the destination system name on the command line\n");
        return 20;
    }
    if (tcgetattr(0, &Saved) != 0) {
        char text[VYS_RECORD_LEN + 1];
        ErrText(VYS_ETERMGET, text);
        fprintf(stderr, "%s\n", text);
        return 16;
    }
    SavedFlags = fcntl(0, F_GETFL);
    int rc = BexConnect(argv[1]);
    if (rc != VYS_OK) {
        char text[VYS_RECORD_LEN + 1];
        ErrText(rc, text);
        printf("[0x%0x] %s \n", rc, text);
        BexLeave(24);
    }
    Held = VysSigList({SIGIO});
    VysSigHoldSet(Held);
    WaitMask = VysSigWaitMask(Held);
    if (VysSigSet(SIGIO, OnIo) != 0) {
        perror("bex:main: failed to set the signal handler");
        BexLeave(21);
    }
    if (VysArmSigio(Fd, true, 0, VYS_SIGIO_ONLY) != VYS_OK) {
        perror("bex:main: failed to set the stream to generate signal");
        BexLeave(22);
    }
    // Bytes as they are typed: no line editing, and no local echo (the far
    // side echoes, and a hidden password stays hidden). Signal keys stay.
    termios t = Saved;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    if (tcsetattr(0, TCSADRAIN, &t) != 0) {
        char text[VYS_RECORD_LEN + 1];
        ErrText(VYS_ETERMRAW, text);
        fprintf(stderr, "%s\n", text);
        return 17;
    }
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) VysSigSet(s, OnLeaveSignal);
    BexTpEvent();
    BexRemote();
    BexLeave(1);
}
