// Session-connect processing: decodes the texts of a complete session-connect
// message by its revision, decides what the session is (relay, terminal
// login, named server) and which user check it gets, and starts what serves
// it. Every failure goes back to the channel, which refuses the caller with
// the code as diagnostic.
#include "hub_daemon.h"
#include "hub_net.h"
#include "hub_pass.h"
#include "hub_rhosts.h"

#include <cstring>
#include <pwd.h>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_route.h"
#include "vys_tpshared.h"
#include "vys_trace.h"

namespace {

// Names clients may still ask for under /usr/bin/.
const char *const OldServers[] = {"keshserver", "FILEHOST", "clocksync", ""};

constexpr char OldBin[] = "/usr/bin/";

// The server text as hubd takes it: an old server under /usr/bin/ moves
// into the install root; other names stay as sent.
int VysCopySessionServer(char *Dest)
{
    if (strncmp(Dest, OldBin, sizeof OldBin - 1) != 0) return VYS_OK;
    const char *rest = Dest + sizeof OldBin - 1;
    for (int i = 0; OldServers[i][0] != '\0'; ++i) {
        if (strcmp(rest, OldServers[i]) == 0) {
            char name[VYS_SC_TEXT + 1];
            snprintf(name, sizeof name, "%s", rest);
            return VysResolveServerPath(Dest, name);
        }
    }
    return VYS_OK;
}

// The caller's address as PAM_RHOST: its numeric form, or null.
const char *RHostOf(const session_connect *Sc, char *Text, size_t Size)
{
    int family = 0;
    return HubPeerAddr(&Sc->Peer, &family, nullptr, Text, Size) ? Text : nullptr;
}

// With -x the line-id hosts check first; when it does not pass, the password.
int UserCheck(session_connect *Sc)
{
    if (LineidHostsCheck &&
        ValidateRhosts(Sc->Lineid, Sc->ClientId, Sc->Userid, &Sc->Peer, Sc->Reference != 0) == VYS_OK)
        return VYS_OK;
    char rhost[64];
    return ValidateUseridPassword(Sc->Userid, Sc->Protocol, RHostOf(Sc, rhost, sizeof rhost));
}

// With -c: "YTR-a-b-c" becomes "YTR-b-c" when b is a listed client.
void LineidByClientRewrite(char *Lineid)
{
    static const char Prefix[] = "YTR-";
    const size_t plen = sizeof Prefix - 1;
    if (strncmp(Lineid, Prefix, plen) != 0) return;
    char *dash = strchr(Lineid + plen, '-');
    if (dash == nullptr) return;
    size_t after = strlen(dash + 1);
    if (after < 1 || after > 259) return;
    char client[VYS_SC_TEXT + 1];
    size_t clen = strnlen(dash + 1, VYS_SC_TEXT);   // the field's room: a longer text is cut
    memcpy(client, dash + 1, clen);
    client[clen] = '\0';
    char *last = strrchr(client, '-');
    if (last != nullptr) *last = '\0';
    if (client[0] == '\0' || !VysClientIsOK(client)) return;
    memmove(Lineid + plen, dash + 1, after + 1);
    VysTxtTrcF("VysProcessSessionMsg", "VysProcessSessionMsg:Lineid=%s", Lineid);
}

} // namespace

int VysResolveServerPath(char *Dest, const char *Name)
{
    char path[sizeof VysBinPath + VYS_SC_TEXT + 1];
    int n = snprintf(path, sizeof path, "%s%s", VysBinPath, Name);
    if (n < 0 || n > VYS_SC_TEXT) return VYS_EBADMSG;
    memcpy(Dest, path, static_cast<size_t>(n) + 1);
    return VYS_OK;
}

int HubAdoptSessionConnect(session_connect *Sc)
{
    if (Sc->Protocol == 0) {
        memcpy(Sc->Userid, Sc->Account, sizeof Sc->Userid);
        Sc->Account[0] = '\0';
    }
    return VysCopySessionServer(Sc->ServerName);
}

int ValidateUseridPassword(const char *Userid, int Protocol, const char *RHost)
{
    static const char Name[] = "ValidateUseridPassword";
    VysTraceScope t(Name);
    char user[51];
    int rc = VYS_EUSERCHECK;
    const char *password = VysSplitUserPw(Userid).Password;
    if (VysUserPart(Userid, user, sizeof user) < 0 || user[0] == '\0') {
        VysTxtTrc(Name, "no user id");
    } else if (Protocol == 0 || password[0] == '+') {
        char clear[52];
        const char *pass = password;
        if (Protocol != 0) {
            (void)VysUnscrambleFor(user, password, clear, sizeof clear);
            pass = clear;
        }
        int known = 1;
        rc = HubCheckLogin(user, pass, RHost, &known);
        if (Protocol != 0) explicit_bzero(clear, sizeof clear);
        if (!known) HubEvent(0, "%s: User id '%s' is not known", Name, user);
    } else {
        // Only the scrambled form travels: anything else (an encrypted
        // password above all) is never compared with the shadow file.
        HubEvent(0, "%s: password of '%s' is not in the scrambled form, refused", Name, user);
    }
    if (rc != VYS_OK) {
        HubGuardCheckFailed();
        return VYS_EUSERCHECK;
    }
    return VYS_OK;
}

int VysValidateTerminalSession(session_connect *Sc)
{
    VysTraceScope t("VysValidateTerminalSession");
    if (Sc->Protocol >= 2) return VYS_EREVISION;
    if (Sc->Userid[0] != '\0' && Sc->SystemType[0] == 'L') return UserCheck(Sc);
    return VYS_OK;
}

int VysValidateServerSession(session_connect *Sc)
{
    VysTraceScope t("VysValidateServerSession");
    return UserCheck(Sc);
}

int VysProcessSessionMsg(conn_blk *Conn, session_connect *Sc, int Channel, int EndPointIndex)
{
    static const char Name[] = "VysProcessSessionMsg";
    VysTraceScope t(Name);
    // The entry belongs to the call from now on: a failure returned from
    // here ends the call, and the entry with it.
    int rc = HubCallSession(Conn);
    if (rc != VYS_OK) {
        VysCreateLogEvent(rc, "VysProcessSessionMsg,VysAllocResource");
        return rc;
    }
    const int index = Conn->ResourceNumber;
    if (LineidByClient) LineidByClientRewrite(Sc->Lineid);

    if (Sc->System[0] != '\0') {
        rc = Vys2GetIncomingSysInfo(Sc->System, Sc->SystemType, &Sc->Quandel);
        if (rc == VYS_ERELAY) {
            HubCallDropSession(Conn);   // the relay keeps no entry of its own
            rc = VysStartRewire(Sc, Conn);
            HubEndCall(Channel, Conn, rc == VYS_OK ? HUB_CALL_STARTED : HUB_CALL_REFUSED, rc);
            return rc;
        }
        if (rc != VYS_OK) {
            VysCreateLogEvent(rc, "VysProcessSessionMsg,Vys2GetIncomingSysInfo");
            return rc;
        }
    } else {
        Sc->SystemType[0] = '*';
        Sc->SystemType[1] = '\0';
    }

    bool terminal = false;
    if (Sc->Class == IPC_CLASS_TERMINAL && Sc->ServerName[0] == '\0') {
        VysResources.Table[index].GroupId = 0;
        rc = VysValidateTerminalSession(Sc);
        if (rc == VYS_OK) rc = VysStartTerminalServer(Sc, Conn, 0);
        if (rc != VYS_OK) {
            VysCreateLogEvent(rc, "VysProcessSessionMsg,VysValidateTerminalSession or VysStartTerminalServer");
            return rc;
        }
        terminal = true;
    } else if (Sc->Class == IPC_CLASS_TERMINAL || Sc->Class == IPC_CLASS_PROGRAM) {
        if (Sc->Class == IPC_CLASS_TERMINAL) {
            Sc->SystemType[0] = '*';
            Sc->SystemType[1] = '\0';
        }
        rc = VysValidateServerSession(Sc);
        if (rc != VYS_OK) {
            VysCreateLogEvent(rc, "VysProcessSessionMsg,VysValidateServerSession");
            return rc;
        }
        rc = VysServer(Conn, Sc, Channel, EndPointIndex);
        if (rc != VYS_OK) {
            VysCreateLogEvent(rc, "VysProcessSessionMsg,VysServer");
            return rc;
        }
    } else {
        VysCreateLogEvent(VYS_EBADMSG, "VysProcessSessionMsg,Invalid Session Connect Class");
        return VYS_EBADMSG;
    }

    int sess = ResourceAllocated(index) ? VysResources.Table[index].SessId : 0;
    if (sess != 0) {
        const vys_connect_log log = {.System = Sc->System, .Userid = Sc->Userid, .Account = Sc->Account,
                                     .Server = Sc->ServerName, .ClientId = Sc->ClientId, .Lineid = Sc->Lineid,
                                     .Class = Sc->Class, .Flags = Sc->Flags, .Timeout = Sc->Timeout};
        VysLogInSessConnect(&log, sess);
    }
    VysEnableTimer();
    if (terminal) HubEndCall(Channel, Conn, HUB_CALL_STARTED, VYS_OK);
    return VYS_OK;
}

// The starters and VysServer live with the server side (hub_spawn.cpp, hub_queue.cpp).
