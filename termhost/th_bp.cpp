// termhost's background-process mode: the program runs on its own terminal
// for good, and is lent to one client at a time. It learns of a client's
// coming and going by key sequences written into its terminal:
//   disconnect   mode 0: 02        mode 1: 22 E2
//   reconnect    B8 E2
// The program switches the mode by writing E1 (mode 1) or EB (mode 0). In
// mode 1 a key 22 is held until the next key shows whether it begins the
// disconnect keys (22 and a key k with k & F2 == E2).
#include "termhost.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vyc_servs.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vys_signal.h"
#include "vys_trace.h"
#include "vys_utmp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int BlmMode;
uchar LastKey;
int BackToAccept;

namespace {

enum : uchar { KEY_HELD = 0x22, MODE_1 = 0xE1, MODE_0 = 0xEB, KEY_DISC0 = 0x02 };
enum { MAX_ACCEPT_MINUTES = 240 };

void Pause20()
{
    timespec t = {0, 20 * 1000 * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Drains what the program wrote (its mode bytes are still looked at): the
// number of bytes thrown away. Nothing once the orderly release has begun.
int BgpFlushPseudo()
{
    static const char Name[] = "BgpFlushPseudo";
    VysTraceScope trace(Name);
    if (ReleaseStarted) return 0;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int flags = fcntl(Master, F_GETFL);
    if (flags < 0 || fcntl(Master, F_SETFL, flags | O_NONBLOCK) != 0) ThLogText(errno, VYS_ESTDIN);
    int sum = 0, empty = 0, zeros = 0;
    while (empty < 2 && zeros < 100) {
        ssize_t n = read(Master, TtyBuff, TH_BUF);
        if (n > 0) {
            BpScanModes(TtyBuff, static_cast<size_t>(n));
            sum += static_cast<int>(n);
            empty = 0;
        } else if (n == 0) {
            ++zeros;
        } else if (errno == EINTR) {
            empty = 0;
        } else if (errno == EAGAIN) {
            if (++empty == 1) Pause20();
        } else if (errno == EIO) {
            break;   // the program's end: its SIGCHLD follows
        } else {
            ThLogText(errno, VYS_ESTDIN);
            RrsCleanUp();
        }
    }
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    VysPerfTrace(Name, "ConsecutiveNullReads (seconds)", static_cast<int>(t1.tv_sec - t0.tv_sec));
    if (flags >= 0 && fcntl(Master, F_SETFL, flags) != 0) ThLogText(errno, VYS_ESTDIN);
    return sum;
}

void BlmXBpDiscSequence(int Mode)
{
    static const uchar Mode0[] = {KEY_DISC0}, Mode1[] = {KEY_HELD, 0xE2};
    if (Mode == 1)
        WritePseudo(Mode1, sizeof Mode1);
    else
        WritePseudo(Mode0, sizeof Mode0);
}

// The client is told to go: disconnect sequence, the session ends, and the
// network loop goes back to waiting.
void SendBlmXBpDiscSequence(int Mode)
{
    VysTraceScope trace("SendBlmXBpDiscSequence");
    BlmXBpDiscSequence(Mode);
    LastKey = 0;
    OutReads = 0;
    SyncCon = 0;
    TermControlState = RReleased;
    if (Ref != 0) {
        int rc = VysDisconnect(Ref);
        if (rc != VYS_OK) VysCreateLogEvent(rc, "SendBlmXBpDiscSequence,VycDisconnect");
    }
    Ref = 0;
    FileDesc = -1;
    Connected = 0;
    BackToAccept = 1;
}

// One wait for a client; SIGCHLD and SIGUSR2 end it early (the queue wait
// is given up on a signal meanwhile).
int AcceptOnce(const char *User, const char *Server, int Minutes, VYS_SREF *Handle)
{
    const sigset_t open = VysSigList({SIGCHLD, SIGUSR2});
    const int before = InterruptAction;
    VysSetInterruptAction(2);
    VysSigRelseSet(open);
    int rc = VYS_EINTR;
    if (!GotChld && !GotUsr2)
        rc = VysAccept(Handle, const_cast<char *>(User), static_cast<int>(strlen(User)), const_cast<char *>(""), 0,
                       const_cast<char *>(Server), static_cast<int>(strlen(Server)), 0, Minutes, nullptr, nullptr,
                       nullptr, nullptr);
    VysSigHoldSet(open);
    VysSetInterruptAction(before);
    return rc;
}

} // namespace

void BpScanModes(const uchar *Bytes, size_t Count)
{
    for (size_t i = 0; i < Count; ++i) {
        if (Bytes[i] == MODE_1) {
            BlmMode = 1;
        } else if (Bytes[i] == MODE_0) {
            // A key held in mode 1 is the program's after all.
            if (BlmMode == 1 && LastKey == KEY_HELD) WritePseudo(&LastKey, 1);
            BlmMode = 0;
            LastKey = 0;
        }
    }
}

void BpAcceptLoop(const char *User, const char *ServerName)
{
    static const char Name[] = "BpAcceptLoop";
    VysTraceScope trace(Name);
    // Nobody is logged in on the line while no client is there.
    NoUtmp();
    for (int i = 0; i < 10; ++i) {
        Pause20();
        if (BgpFlushPseudo() == 0) break;
        BlmXBpDiscSequence(BlmMode);
    }
    Connected = 0;
    int minutes = 1;
    VYS_SREF h = 0;
    for (;;) {
        int rc = AcceptOnce(User, ServerName, minutes, &h);
        if (GotChld || GotUsr2) {
            if (rc == VYS_OK) {
                Ref = h;
                FileDesc = ConTable[h].FileDesc;
            }
            return;
        }
        if (rc == VYS_OK) break;
        VysTxtTrcF(Name, "no client in %d minutes: %d", minutes, rc);
        // Output while nobody listens: the program hears it went nowhere.
        if (BgpFlushPseudo() > 0) {
            BlmXBpDiscSequence(BlmMode);
            minutes = 1;
        } else {
            minutes = minutes * 2 > MAX_ACCEPT_MINUTES ? MAX_ACCEPT_MINUTES : minutes * 2;
        }
    }
    Ref = h;
    int fd = -1;
    int rc = VycGetFd(Ref, &fd);
    if (rc != VYS_OK) VysCreateLogEvent(rc, "VycGetFd failed");
    FileDesc = fd;
    SetPollOnFd(FileDesc);
    Connected = 1;
    OutReads = 0;
    SyncCon = 0;
    BgpFlushPseudo();
    static const uchar Reconnect[] = {0xB8, 0xE2};
    WritePseudo(Reconnect, sizeof Reconnect);
    InitPortServices();
}

void BpKeys(const uchar *Keys, size_t Count)
{
    for (size_t i = 0; i < Count && !BackToAccept; ++i) {
        const uchar k = Keys[i];
        if ((BlmMode == 0 && k == KEY_DISC0) || (BlmMode == 1 && LastKey == KEY_HELD && (k & 0xF2) == 0xE2)) {
            BgpFlushPseudo();
            SendBlmXBpDiscSequence(BlmMode);
            return;
        }
        if (BlmMode == 0) {
            WritePseudo(&k, 1);
            continue;
        }
        if (LastKey == KEY_HELD) {
            // The held key goes with this one; a second 22 is held in its turn.
            const uchar two[2] = {KEY_HELD, k};
            WritePseudo(two, k == KEY_HELD ? 1 : 2);
        } else if (k != KEY_HELD) {
            WritePseudo(&k, 1);
        }
        LastKey = k;
    }
}

void BpPeerGone()
{
    BgpFlushPseudo();
    SendBlmXBpDiscSequence(BlmMode);
}

void RrsBpDie()
{
    VysTraceScope trace("RrsBpDie");
    VysSigSet(SIGCHLD, SIG_IGN);
    if (BpPid > 0 && kill(BpPid, SIGTERM) != 0) VysEventF(static_cast<int>(BpPid), "Failed to send SIGUSR2 to process");
    if (Ref != 0) {
        (void)VysDisconnect(Ref);
        Ref = 0;
    }
    NoUtmp();
    exit(0);
}
