// The outgoing user mapping: the network id a Client Announce presents on
// its destination, and the scrambled account of a server.
#include <cstdio>
#include <cstring>

#include "hub_pass.h"
#include "hub_scramble.h"
#include "hub_users.h"
#include "vys_codes.h"
#include "vys_event.h"
#include "vys_sconnect.h"
#include "vys_trace.h"

namespace {

// User, ',' and the "+" form of Password keyed by Seed into Out, within
// VYS_NETID_MAX and OutSize.
int JoinScrambled(const char *User, size_t ULen, const char *Password, char Seed, char *Out, size_t OutSize)
{
    size_t plen = strlen(Password);
    size_t total = ULen + 2 + plen;   // user ',' '+' form
    if (total > VYS_NETID_MAX || total >= OutSize) {
        VysTxtTrc("VysGetNetid", "network id too long");
        return VYS_EUSERID;
    }
    memcpy(Out, User, ULen);
    Out[ULen] = ',';
    int count;
    int rc = Roquet(Seed, Password, &count, Out + ULen + 1, OutSize - ULen - 1);
    if (rc != VYS_OK) Out[0] = 0;
    return rc;
}

}  // namespace

int VysGetNetid(const char *ThisUserid, const char *ThisGroupid, const char *Userid, const char *System, int Class,
                int Flags, char *Netid, size_t NetidSize)
{
    VysTraceScope ts("VysGetNetid");
    if (NetidSize == 0) return VYS_EUSERID;
    Netid[0] = 0;
    if (Userid == nullptr) Userid = "";
    if (Flags & VYS_CF_RELAYED) {
        VysTxtTrc("VysGetNetid", "Rewire");
        return HubCopyNetid(Userid, Netid, NetidSize);
    }
    if (*Userid != 0) {
        VysTxtTrc("VysGetNetid", "supplied userid");
        const vys_userpw split = VysSplitUserPw(Userid);
        if (!split.HasPassword) return HubCopyNetid(Userid, Netid, NetidSize);
        size_t ulen = split.UserLength;
        char ub[51];
        VysTxtTrc("VysGetNetid", "supplied password");
        VysTxtTrc("VysGetNetid", VysSecretCut(Userid, ub, sizeof ub));
        return JoinScrambled(Userid, ulen, split.Password, ScrSeed(Userid, ulen), Netid, NetidSize);
    }

    VysTxtTrc("VysGetNetid", "Null userid");
    if (int rc = VysExtractNetid(System, ThisUserid, ThisGroupid, Netid, NetidSize); rc != VYS_OK) return rc;
    if (Netid[0] != 0 || Class != IPC_CLASS_PROGRAM) return VYS_OK;

    // A client/server session needs a user id on its destination; nothing
    // of the local account (its password hash least of all) stands in.
    VysTxtTrc("VysGetNetid", "No USERS-FILE entry");
    char ub[51], text[VYS_EVENT_LINE_LEN];
    snprintf(text, sizeof text, "VysGetNetid: no users-file entry maps user %s for %.50s",
             VysSecretCut(ThisUserid != nullptr ? ThisUserid : "", ub, sizeof ub), System != nullptr ? System : "");
    VysLogEvent("HD", VYS_EUSERID, text);
    return VYS_EUSERID;
}

int EncAccPwd(const char *Account, const char *Password, char *Out, size_t OutSize, const char *ServerName)
{
    VysTraceScope ts("EncAccPwd");
    if (OutSize == 0) return VYS_EUSERID;
    Out[0] = 0;
    size_t slen = VysSplitUserPw(ServerName).UserLength;
    return JoinScrambled(Account, strlen(Account), Password, ScrSeed(ServerName, slen), Out, OutSize);
}
