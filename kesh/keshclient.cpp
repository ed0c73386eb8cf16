// kesh: runs one shell command on a remote system. Standard input goes to
// the command, its output and error output come back apart, and kesh ends
// with the command's exit status (128 plus the signal for a killed one).
//
// Server messages are announced by SIGIO. SIGIO is held everywhere but in
// the waits (ppoll, sigsuspend); the waits let its handler only raise a
// flag, and the messages are taken right after. Before each send kesh
// waits for the session to take it, taking the server's messages
// meanwhile, so neither side ever blocks while the other waits for it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "kesh_msg.h"
#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_settings.h"
#include "vys_signal.h"
#include "vys_sock.h"
#include "vys_tpshared.h"

namespace {

VYS_SREF Shandle;
int SessionFd = -1;
unsigned char ReAcceptTimeout;   // minutes; 0: none asked for
sigset_t WaitMask;               // the mask of the waits: SIGIO released
volatile sig_atomic_t InputPending;
bool Finishing;                  // the status has come: no more messages are taken

const char Usage[] = "usage:-\nkesh system [-l userid,pwd] [-t re-accept timeout (max 255 mins)] command\nor\n"
                     "kesh [-l userid,pwd] [-t re-accept timeout (max 255 mins)] system command\n";

[[noreturn]] void KeshCUsage()
{
    fputs(Usage, stderr);
    exit(1);
}

[[noreturn]] void DisconnectExit(int Status)
{
    (void)VycDisconnect(Shandle);
    exit(Status);
}

void OnSigio(int) { InputPending = 1; }

void WriteAll(int Fd, const uint8_t *Data, size_t Length)
{
    while (Length > 0) {
        ssize_t n = write(Fd, Data, Length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;   // nobody reads it: the rest goes nowhere
        Data += n;
        Length -= static_cast<size_t>(n);
    }
}

// Output of the messages taken in one round, written in one go per
// descriptor (and in the order it came when it changes descriptor).
struct {
    uint8_t Buf[64 * 1024];
    size_t Length;
    int Fd;
} Out;

void Flush()
{
    WriteAll(Out.Fd, Out.Buf, Out.Length);
    Out.Length = 0;
}

void Put(int Fd, const uint8_t *Data, int Length)
{
    if (Out.Length > 0 && (Out.Fd != Fd || Out.Length + static_cast<size_t>(Length) > sizeof Out.Buf)) Flush();
    Out.Fd = Fd;
    if (static_cast<size_t>(Length) > sizeof Out.Buf) {
        WriteAll(Fd, Data, static_cast<size_t>(Length));
        return;
    }
    memcpy(Out.Buf + Out.Length, Data, static_cast<size_t>(Length));
    Out.Length += static_cast<size_t>(Length);
}

void KeshCSendMessage(int Function, const char *Qual, int QualLength, const uint8_t *Data, int DataLength);

// The command has ended with Status: the re-accept answer when one was
// asked for, then the end.
[[noreturn]] void Finish(int Status)
{
    Finishing = true;
    if (ReAcceptTimeout != 0) {
        char minutes = static_cast<char>(ReAcceptTimeout);
        KeshCSendMessage(KESH_REACCEPT, &minutes, 1, nullptr, 0);
        uint8_t q[KESH_RECV_QUAL], d[KESH_RECV_DATA];
        int rc;
        do {
            mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q,
                     .DataBuffer = d, .MaxQualLength = sizeof q, .MaxDataLength = sizeof d};
            rc = VycRecWaitMsg(Shandle, &m);
        } while (rc == VYS_OK || rc == VYS_EMOREDATA || rc == VYS_EQUALCUT || rc == VYS_EQUALCUTMORE);
        if (rc != VYS_EPEERGONE) fprintf(stderr, "\nkeshclient expected disconnect error = %s\n", KeshErrorText(rc));
    }
    DisconnectExit(KeshExitCode(Status));
}

// Takes every server message there is (SIGIO held).
void get_server_output()
{
    InputPending = 0;
    static uint8_t qual[KESH_RECV_QUAL], data[KESH_RECV_DATA];
    // Kept between receives: the rest of a long message comes as its own kind.
    static mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = qual,
                    .DataBuffer = data, .MaxQualLength = sizeof qual, .MaxDataLength = sizeof data};
    for (;;) {
        m.MaxQualLength = sizeof qual;
        m.MaxDataLength = sizeof data;
        int rc = VycReceiveMsg(Shandle, &m);
        if (rc == VYS_ENOMSG) {
            Flush();
            return;
        }
        // A message longer than the buffer comes in pieces of the same kind.
        if (rc != VYS_OK && rc != VYS_EMOREDATA && rc != VYS_EQUALCUT && rc != VYS_EQUALCUTMORE) {
            Flush();
            fprintf(stderr, "\nkeshclient get_server_output - VycReceiveMsg %s - (error code) %d\n", KeshErrorText(rc),
                    rc);
            DisconnectExit(1);
        }
        const kesh_server_msg s = KeshServerMsg(&m);
        switch (s.Kind) {
        case KESH_S_OUTPUT: Put(1, s.Data, s.Length); break;
        case KESH_S_ERROR: Put(2, s.Data, s.Length); break;
        case KESH_S_STATUS:
            Flush();
            Finish(s.Status);
        default: break;
        }
    }
}

// Waits with SIGIO released for Events on Fd; server messages that come
// meanwhile are taken. The events that came.
short WaitFor(int Fd, short Events)
{
    for (;;) {
        if (InputPending && !Finishing) get_server_output();
        pollfd p = {Fd, Events, 0};
        int n = ppoll(&p, 1, nullptr, &WaitMask);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            perror("\nppoll()");
            DisconnectExit(1);
        }
        if (n > 0) return p.revents;
    }
}

void KeshCSendMessage(int Function, const char *Qual, int QualLength, const uint8_t *Data, int DataLength)
{
    (void)WaitFor(SessionFd, POLLOUT);
    mcb m = {.Function = static_cast<VYS_FUNCTION>(Function), .Reference = 0, .QualLength = QualLength,
             .DataLength = DataLength, .QualBuffer = reinterpret_cast<uchar *>(const_cast<char *>(Qual)),
             .DataBuffer = const_cast<uchar *>(Data), .MaxQualLength = QualLength, .MaxDataLength = DataLength};
    int rc = VycSendMsg(Shandle, &m);
    if (rc != VYS_OK) {
        fprintf(stderr, "\nkeshclient - VycSend Error %s\n", KeshErrorText(rc));
        DisconnectExit(1);
    }
}

void connect_to_server(const char *System, const char *Userid)
{
    int rc = VycConnect(&Shandle, System, Userid, "", KeshServerName);
    if (rc != VYS_OK) {
        fprintf(stderr, "\nkeshclient - VycConnect %s\n", KeshErrorText(rc));
        exit(1);
    }
    const sigset_t io = VysSigList({SIGIO});
    if (VysSigHoldSet(io) != 0 || VysSigSet(SIGIO, OnSigio) != 0) {
        perror("\nsigset()");
        DisconnectExit(1);
    }
    WaitMask = VysSigWaitMask(io);
    rc = VycGetFd(Shandle, &SessionFd);
    if (rc != VYS_OK) {
        fprintf(stderr, "\nkeshclient - VycGetFd: %s\n", KeshErrorText(rc));
        DisconnectExit(1);
    }
    if (VysArmSigio(SessionFd, true) != VYS_OK) {
        perror("\nioctl()");
        DisconnectExit(1);
    }
    InputPending = 1;   // whatever came before the arming
}

[[noreturn]] void get_command_data()
{
    // What one read gives goes out in messages of at most KESH_PIECE bytes.
    static uint8_t buf[16 * KESH_PIECE];
    for (;;) {
        (void)WaitFor(0, POLLIN);
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            fprintf(stderr, "\nkeshclient fatal read error-errno=%d\n", errno);
            DisconnectExit(1);
        }
        if (n == 0) break;
        SocBatch(SessionFd, true);
        for (ssize_t at = 0; at < n; at += KESH_PIECE)
            KeshCSendMessage(KESH_DATA, nullptr, 0, buf + at, static_cast<int>(std::min<ssize_t>(n - at, KESH_PIECE)));
        SocBatch(SessionFd, false);
    }
    KeshCSendMessage(KESH_DATA, KeshEof, sizeof KeshEof - 1, nullptr, 0);
    for (;;) {
        if (InputPending) get_server_output();
        sigsuspend(&WaitMask);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) KeshCUsage();
    const char *system = nullptr;
    char *userid = nullptr;
    opterr = 0;
    optind = 1;
    if (argv[1][0] != '-') {
        system = argv[1];
        optind = 2;
    }
    int opt;
    while ((opt = getopt(argc, argv, "+l:t:")) != -1) {
        switch (opt) {
        case 'l': {
            // The password goes no further than this copy.
            free(userid);
            userid = strdup(optarg);
            if (userid == nullptr) exit(1);
            if (char *comma = strchr(optarg, ','); comma != nullptr)
                for (char *p = comma + 1; *p != '\0'; ++p) *p = 'x';
            break;
        }
        case 't': {
            long long minutes = 0;
            if (!VysParseInt(optarg, -2147483647LL, 2147483647LL, &minutes)) KeshCUsage();
            if (minutes < 0 || minutes > 255) {
                fputs("Timeout too large\n", stderr);
                KeshCUsage();
            }
            ReAcceptTimeout = static_cast<unsigned char>(minutes);
            break;
        }
        default: KeshCUsage();
        }
    }
    if (system == nullptr) {
        if (optind >= argc) KeshCUsage();
        system = argv[optind++];
    }
    static char command[KESH_CMD_MAX + 1];
    int length = KeshCommandText(argc - optind, argv + optind, command, sizeof command);
    if (length < 0) KeshCUsage();

    connect_to_server(system, userid != nullptr ? userid : "");
    if (userid != nullptr) {
        explicit_bzero(userid, strlen(userid));
        free(userid);
    }
    KeshCSendMessage(KESH_COMMAND, nullptr, 0, reinterpret_cast<uint8_t *>(command), length);
    get_command_data();
}
