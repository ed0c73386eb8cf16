// The servers' pseudo-terminal: master I/O, the slave's set-up in the login
// side, the interrupt character and the group registration with hubd.
#include "th_core.h"

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_ipc.h"
#include "vys_trace.h"
#include "vys_utils.h"
#include "vys_utmp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static int EagainCount;

int MasterOpen()
{
    Master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master >= 0) return 0;
    VysEventF(errno, "open of pseudo master failed - see errno");
    ThLogText(static_cast<int>(Pids), VYS_EPTYMASTER);
    return -1;
}

int ReadPseudo(uchar *Buffer, size_t Size)
{
    static const char Name[] = "ReadPseudo";
    VysEETrc(Name, VYS_ENTRY);
    ssize_t n = read(Master, Buffer, Size);
    if (n < 0) {
        int e = errno;
        if ((e == EINTR || e == EAGAIN) && !TtyProcessDied && !GotChld) {
            if (e == EAGAIN && ++EagainCount > 99) {
                VysEventF(static_cast<int>(Pids), "EAGAINs on master read, see pid");
                EagainCount = 0;
            }
            VysEETrc(Name, VYS_EXIT);
            return 0;
        }
        if (e != EIO) {
            char text[VYS_RECORD_LEN + 1] = "";
            VycError(VYS_ESTDIN, text);
            VysEventF(e, "%s rval = %d", text, static_cast<int>(n));
        }
        if (ThHooks.ReadFailed != nullptr) ThHooks.ReadFailed();
        ThEnd();
    }
    if (n == 0) {
        if (TtyProcessDied) ThEnd();
        VysEventF(errno, "Pseudo tty read unknown return, rval = %d pid = %d", 0, static_cast<int>(Pids));
        VysEETrc(Name, VYS_EXIT);
        return 0;
    }
    ThHooks.Output(Buffer, static_cast<size_t>(n));
    VysEETrc(Name, VYS_EXIT);
    return static_cast<int>(n);
}

void WritePseudo(const uchar *Bytes, size_t Count)
{
    VysTraceScope trace("WritePseudo");
    static uchar Scratch[256];
    size_t done = 0;
    while (done < Count && !TtyProcessDied) {
        // While the login's input is full its output is read: a login that
        // writes then would otherwise wait for the server as it waits for it.
        pollfd p = {.fd = Master, .events = POLLOUT | POLLIN, .revents = 0};
        int r = poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && (p.revents & POLLOUT)) {
            // Room for one byte is all that the wait tells.
            ssize_t n = write(Master, Bytes + done, 1);
            if (n == 1) {
                done++;
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        } else if (r > 0 && (p.revents & POLLIN)) {
            ReadPseudo(Scratch, sizeof Scratch);
            continue;
        } else if (r > 0) {
            return;   // the login side has gone: the loop sees its end
        }
        ThLogText(errno, VYS_EPTYWRITE);
        ThEnd();
    }
}

void ScoopPseudo(uchar *Buffer, size_t Size)
{
    VysTraceScope trace("ScoopPseudo");
    int fl = fcntl(Master, F_GETFL);
    if (fl < 0 || fcntl(Master, F_SETFL, fl | O_NONBLOCK) != 0) VysEventF(errno, "ScoopPseudo,fcntl O_NONBLOCK");
    for (int rounds = 0; rounds < 10000; ++rounds) {
        ssize_t n;
        while ((n = read(Master, Buffer, Size)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            if (n < 0 && errno != EIO && errno != EAGAIN) ThLogText(errno, VYS_ESTDIN);
            return;
        }
        ThHooks.Output(Buffer, static_cast<size_t>(n));
    }
}

// Raw: none of the input, output or local flags that process characters.
static bool IsRaw(const termios &t)
{
    const tcflag_t in = PARMRK | INPCK | ISTRIP | INLCR | IGNCR | IUCLC | IXON | IXOFF;
    const tcflag_t out = OLCUC | OFILL | TABDLY;
    const tcflag_t loc = ISIG | ICANON;
    return (t.c_iflag & in) == 0 && (t.c_oflag & out) == 0 && (t.c_lflag & loc) == 0;
}

void RrsInterrupt()
{
    VysTraceScope trace("RrsInterrupt");
    termios t;
    uchar c;
    if (tcgetattr(Master, &t) != 0) {
        ThLogText(errno, VYS_ETERMGET);
        c = 0x03;   // modes unknown: the usual interrupt character
    } else if (IsRaw(t)) {
        c = 0x00;
    } else {
        c = t.c_cc[VINTR];
        if (c >= 0x80) c = 0x7F;
    }
    WritePseudo(&c, 1);
}

void RegisterGid(int ResourceNumber, pid_t Pid, pid_t GroupId)
{
    VysTraceScope trace("RegisterGid");
    ipc_reg_gid m;
    memset(&m, 0, sizeof m);
    m.MsgType = IPC_REGISTER_GROUPID;
    m.MsgVersion = VYS_IPC_VERSION;
    m.Pid = Pid;
    m.MsgResourceRef = ResourceNumber;
    m.GroupId = static_cast<int>(GroupId);
    int rc = VysHubdSend(&m, sizeof m);
    if (rc != VYS_OK) VysCreateLogEvent(rc, "RegisterGid:Failed to get HD Qid");
}

int SlaveOpen(char *User, const char *LoginString)
{
    VysTraceScope trace("SlaveOpen");
    if (unlockpt(Master) != 0) {
        VysEventF(errno, "unlockpt failed - see errno");
        return -1;
    }
    char name[VYS_UTMP_LINE_MAX];
    if (ptsname_r(Master, name, sizeof name) != 0) {
        VysEventF(errno, "ptsname failed - see errno");
        return -1;
    }
    Slave = open(name, O_RDWR | O_CLOEXEC);
    if (Slave < 0) {
        VysEventF(errno, "Slave open for %s failed", name);
        return -1;
    }
    // After setsid the first terminal opened is the controlling one; make sure.
    ioctl(Slave, TIOCSCTTY, 0);
    snprintf(UtmpLine, sizeof UtmpLine, "%s", name);
    const char *line = strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
    MakeUtmpEntry(line, User, LoginString);
    return 0;
}

void SlaveOnStdio()
{
    (void)ThSlaveModes(Slave);
    if (Slave <= 2) {
        int up = fcntl(Slave, F_DUPFD_CLOEXEC, 3);
        if (up >= 0) Slave = up;
    }
    // dup2 replaces descriptor 0, which held the transport on this side.
    for (int fd = 0; fd <= 2; ++fd) dup2(Slave, fd);
    close(Slave);
    Slave = -1;
}
