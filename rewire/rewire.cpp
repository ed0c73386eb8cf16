// rewire: relays a session to a system that this host knows only as a
// destination. hubd starts it on the accepted endpoint (JX_REWIREIN) with
// the caller's session connect (JX_REWIREOUT, vys_rewire.h); rewire opens
// the onward session as a relayed client of the local hubd, answers the
// caller with the accept block or with the onward failure's code, and then
// copies messages both ways until one side fails.
//
// Each direction has a process of its own (this one reads the caller, a
// child reads the onward side), so a message that waits for room on one
// side never stops the messages coming the other way.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_frame.h"
#include "vys_rewire.h"
#include "vys_server.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vys_settings.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"

namespace {

enum {
    HOP_LIMIT_DEFAULT = 4,
    BUFFER_START = VYS_HDR_LEN + 255 + 4096,   // grown to the largest message seen
};

char ClientId[VYS_SC_TEXT + 1];   // the first caller's client id, for the onward connect

// The messages of one direction: the frame reader and its buffer.
struct direction {
    const char *Name;
    VYS_SREF From, To;
    vys_frame Frame;
    std::vector<uint8_t> Buf;
};

int RWSynchronise(const char *ConnectString, VYS_SREF *PtrShandle)
{
    static const char Name[] = "RWSynchronise";
    VysTraceScope t(Name);
    *PtrShandle = 0;
    vys_endpoint ep;
    int rc = VysEndpointParseLine(ConnectString, &ep);
    if (rc != VYS_OK) {
        VysTxtTrcF(Name, "endpoint text not valid: %.60s", ConnectString);
        rc = VYS_EBADMSG;
    } else {
        ep.ResourceNumber = -1;   // hubd keeps no session entry for the relay
        const char *failed = nullptr;
        rc = VysAdoptEndpoint(&ep, PtrShandle, &failed);
        if (rc == VYS_OK)
            VysTxtTrcF(Name, "fd = %d, sw = %d hw = %d Servicetype = %d", ConTable[*PtrShandle].FileDesc, ep.SwType,
                       ep.HwType, ep.ServiceType);
        else
            VysTxtTrc(Name, failed);
    }
    if (rc != VYS_OK) {
        VysSSTrc(Name, "Incoming connection setup failed");
        VysCreateLogEvent(rc, "Rewire RWSynchronise failed");
    }
    return rc;
}

// The onward hop count for an incoming one: 0 (never relayed) gives the
// limit, anything else one less; 0 is no hop left.
int OnwardHop(int Incoming)
{
    if (Incoming == 0) return VysEnvInt("JX_HOP_LIMIT", 1, 255, HOP_LIMIT_DEFAULT);
    return Incoming - 1;
}

void TraceItems(const char *Name, const vys_sconnect &S)
{
    char user[VYS_SC_TEXT + 1], account[VYS_SC_TEXT + 1];
    const char *const texts[] = {S.System, VysSecretCut(S.Userid, user, sizeof user), S.Lineid,
                                 VysSecretCut(S.Account, account, sizeof account), S.ServerName, S.ClientId};
    VysTxtTrcF(Name, "next token = %d", S.Protocol);
    VysTxtTrcF(Name, "next token = %d", S.Class);
    VysTxtTrcF(Name, "next token = %d", S.Flags);
    VysTxtTrcF(Name, "next token = %d", S.Timeout);
    for (const char *t : texts) {
        if (*t == '\0')
            VysTxtTrc(Name, "null token");
        else
            VysTxtTrcF(Name, "next token = %s", t);
    }
    VysTxtTrcF(Name, "next token = %d", S.Reference);
}

int OnwardConnect(const char *ZDXConnect, VYS_SREF *PtrShandle)
{
    static const char Name[] = "OnwardConnect";
    VysTraceScope t(Name);
    *PtrShandle = 0;
    vys_sconnect s;
    int items = 0;
    int rc = VysRewireOutParse(ZDXConnect, &s, &items);
    if (rc != VYS_OK) {
        VysTxtTrcF(Name, "item count = %d", items);
        VysCreateLogEvent(rc, "Rewire Onwardconnect failed");
        return rc;
    }
    TraceItems(Name, s);
    int hop = OnwardHop(s.Reference);
    if (hop == 0) {
        VysSSTrc(Name, "Hop count exceeded");
        VysCreateLogEvent(VYS_EHOPLIMIT, "Rewire Hop count exceeded");
        return VYS_EHOPLIMIT;
    }
    VysRewireHopCount = static_cast<uint8_t>(hop);
    VysTxtTrcF(Name, "Onward hop Count %d", hop);
    // The onward session carries the first caller's line id and client id.
    Stuff(s.Lineid);
    memcpy(ClientId, s.ClientId, sizeof ClientId);
    VysRewireClientId = ClientId;
    // Relayed: the user id and account go on as the first hubd made them,
    // and no session layer is offered onward (none was offered back).
    const VYS_FLAGS flags =
        static_cast<VYS_FLAGS>((s.Flags | VYS_CF_RELAYED) & ~(VYS_CF_ACCOUNTPW | VYS_CF_SESSLAYER) & 0xFF);
    unsetenv("QUANVYSS");
    auto len = [](const char *T) { return static_cast<int>(strlen(T)); };
    if (s.Class == IPC_CLASS_PROGRAM) {
        rc = VysConnect(PtrShandle, s.System, len(s.System), s.Userid, len(s.Userid), s.Account, len(s.Account),
                        s.ServerName, len(s.ServerName), flags, s.Timeout);
        if (rc == VYS_OK) VysTxtTrc(Name, "Onward client/server connect ok");
    } else {
        rc = VysTerminalConnect(PtrShandle, s.System, len(s.System), s.Userid, len(s.Userid), s.Account,
                                len(s.Account), s.ServerName, len(s.ServerName), flags, s.Timeout);
        if (rc == VYS_OK) VysTxtTrc(Name, "Onward terminal connect ok");
    }
    explicit_bzero(&s, sizeof s);
    if (rc != VYS_OK) {
        VysSSTrc(Name, "Outgoing connection failed");
        VysCreateLogEvent(rc, "Rewire Onwardconnect failed");
    }
    return rc;
}

int BackAccept(VYS_SREF Shandle, int RetCode)
{
    VysTraceScope t("BackAccept");
    if (RetCode == VYS_OK) return VysSendAcceptBlock(Shandle);
    // Refused with the onward failure's code, as hubd refuses.
    (void)VysDisconnectDiag(&ConTable[Shandle], RetCode, 0);
    return RetCode;
}

// Reads on the current message of D (Mode as VysFrameRead), growing the
// buffer to a message that does not fit. 0 whole, 11006 not yet, or a code.
int ReadMsg(direction *D, int Mode)
{
    conn_blk *from = &ConTable[D->From];
    for (;;) {
        int rc = VysFrameRead(&D->Frame, D->Buf.data(), static_cast<int>(D->Buf.size()), from, Mode);
        if (rc != VYS_EANSWERLONG) return rc;
        const vys_hdr h = VysGetHdr(D->Buf.data());
        const unsigned long long whole = static_cast<unsigned long long>(VYS_HDR_LEN) + h.QualLength + h.DataLength;
        VysTxtTrcF(D->Name, "alloc data buffer size = %llu", whole);
        if (whole > static_cast<unsigned long long>(INT_MAX)) {
            VysCreateLogEvent(VYS_ENOMEM, "Plug, realloc");
            return VYS_ENOMEM;
        }
        try {
            D->Buf.resize(static_cast<size_t>(whole));
        } catch (const std::bad_alloc &) {
            VysCreateLogEvent(VYS_ENOMEM, "Plug, realloc");
            return VYS_ENOMEM;
        }
    }
}

// Sends the whole message in D's buffer on, unchanged.
int SendMsg(direction *D)
{
    const vys_hdr h = VysGetHdr(D->Buf.data());
    uint8_t *body = D->Buf.data() + VYS_HDR_LEN;
    mcb m = {.Function = h.Function, .Reference = h.Reference, .QualLength = h.QualLength,
             .DataLength = static_cast<int>(h.DataLength), .QualBuffer = body, .DataBuffer = body + h.QualLength,
             .MaxQualLength = h.QualLength, .MaxDataLength = static_cast<int>(h.DataLength)};
    int rc = VycSendMsg(D->To, &m);
    VysFrameInit(&D->Frame);
    return rc;
}

// The onward side's direction, in a process of its own: waits for each
// message and sends it back. Its result goes to Report.
[[noreturn]] void BackwardsMain(direction *D, int Report)
{
    signal(SIGTERM, SIG_DFL);
    int rc;
    do {
        rc = ReadMsg(D, VYS_FRAME_WAIT);
        if (rc == VYS_OK) rc = SendMsg(D);
    } while (rc == VYS_OK);
    VysTxtTrcF(D->Name, "ended: %d", rc);
    ssize_t w;
    do {
        w = write(Report, &rc, sizeof rc);
    } while (w < 0 && errno == EINTR);
    _exit(0);
}

int Rewire(VYS_SREF ShandleIn, VYS_SREF ShandleOut)
{
    static const char Name[] = "Rewire";
    VysTraceScope t(Name);
    int inFd = -1, outFd = -1;
    int rc = VycGetFd(ShandleIn, &inFd);
    if (rc != VYS_OK) {
        VysTxtTrc(Name, "Get fd of incoming fd failed");
        return rc;
    }
    rc = VycGetFd(ShandleOut, &outFd);
    if (rc != VYS_OK) {
        VysTxtTrc(Name, "Get fd of Outgoing fd failed");
        return rc;
    }
    direction in = {"PlugMsg in", ShandleIn, ShandleOut, {}, std::vector<uint8_t>(BUFFER_START)};
    direction out = {"PlugMsg out", ShandleOut, ShandleIn, {}, std::vector<uint8_t>(BUFFER_START)};
    VysFrameInit(&in.Frame);
    VysFrameInit(&out.Frame);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        VysSSTrc(Name, "pipe failed");
        return VYS_ENOSERVICE;
    }
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        VysSSTrc(Name, "fork failed");
        return VYS_ENOPROCESS;
    }
    if (child == 0) {
        close(report[0]);
        BackwardsMain(&out, report[1]);
    }
    close(report[1]);

    for (;;) {
        pollfd p[2] = {{inFd, POLLIN | POLLPRI, 0}, {report[0], POLLIN, 0}};
        VysTxtTrcF(Name, "poll Nfds = %d, Timeout = %d", 2, -1);
        int n = poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            VysSSTrc(Name, "POLL() failed");
            rc = VYS_ESIGPOLL;
            break;
        }
        if (p[1].revents != 0) {
            // The other direction has ended: its result is the relay's.
            int theirs = VYS_EPEERGONE;
            ssize_t r;
            do {
                r = read(report[0], &theirs, sizeof theirs);
            } while (r < 0 && errno == EINTR);
            rc = r == static_cast<ssize_t>(sizeof theirs) ? theirs : VYS_ESIGPOLL;
            break;
        }
        if (p[0].revents == 0) continue;
        rc = ReadMsg(&in, VYS_FRAME_NOWAIT);
        if (rc == VYS_ENOMSG) {
            if ((p[0].revents & (POLLIN | POLLPRI)) == 0) {
                VysTxtTrcF(Name, "poll failed revents in = %x revents out = %x", p[0].revents, 0);
                rc = VYS_ESIGPOLL;
                break;
            }
            continue;
        }
        if (rc == VYS_OK) rc = SendMsg(&in);
        if (rc != VYS_OK) break;
    }
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(report[0]);
    VysEventF(rc, "Rewire terminated");
    if (VycDisconnect(ShandleOut) != VYS_OK) VysTxtTrc(Name, "VycDisconnect of Outgoing failed");
    return rc;
}

} // namespace

int main(int, char **)
{
    ServName = "RW";
    VysInitTrace();
    VysTraceScope t("Main");
    const char *log = getenv("JX_EVENTLOG");
    snprintf(VysEventLogFile, sizeof VysEventLogFile, "%.100s", log != nullptr && *log != '\0' ? log : VYS_EVENT_LOG);
    VysEnableHubLog();

    const char *in = getenv("JX_REWIREIN");
    const char *out = getenv("JX_REWIREOUT");
    if (in == nullptr || out == nullptr) {
        VysCreateLogEvent(VYS_ENOENV, "Rewire no environment");
        return VYS_ENOENV & 0xFF;
    }
    VYS_SREF incoming = 0, onward = 0;
    int rc = RWSynchronise(in, &incoming);
    if (rc != VYS_OK) return rc & 0xFF;
    rc = OnwardConnect(out, &onward);
    rc = BackAccept(incoming, rc);
    if (rc != VYS_OK) {
        if (onward != 0) (void)VycDisconnect(onward);
        return rc & 0xFF;
    }
    rc = Rewire(incoming, onward);
    return rc & 0xFF;
}
