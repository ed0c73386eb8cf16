// adi_from_kvl: joins a connection that a Kvl host opened to this host's ADI
// listening entry with an onward session of this system. hubd starts the
// site's wrapper on the accepted connection (descriptor 3, named by
//     [--letters] fd tsdu servicetype resource sw hw tsap calledaddress
// of which the first six are read); the wrapper sets KVLUID, ADI_SYSTEM,
// ADI_ACCOUNT, ADI_USERID and ADI_SERVER and executes this program in its own
// process. It serves only a caller that hubd named as a Kvl host of the route
// file (KVLHOST), and only as the user KVLUID, never as root.
// Exit 0 after a transfer, 1 when the pair could not be set up.
#include "adi_xfer.h"

#include "vyc_servs.h"
#include "vys_become.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_dbg.h"
#include "vys_event.h"
#include "vys_server.h"
#include "vys_settings.h"
#include "vys_trace.h"
#include "vys_utils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace {

const char *Env(const char *Name)
{
    const char *v = getenv(Name);
    return v != nullptr ? v : "";
}

// Becomes the user KVLUID names, keeping the installation group for hubd's
// queue: 0, or the code with *Why the event text.
int BecomeKvlUser(const char **Why)
{
    int uid = 0;
    if (!VysParseInt(getenv("KVLUID"), 1, INT_MAX, &uid)) {
        *Why = "Main,KVLUID not set or not a user other than root";
        return VYS_EUSERID;
    }
    const passwd *pw = getpwuid(static_cast<uid_t>(uid));
    if (pw == nullptr) {
        *Why = "Main,KVLUID names no user";
        return VYS_EUSERID;
    }
    gid_t inst = VYS_NO_GROUP;
    if (VysInstallGid(&inst) != VYS_OK) inst = VYS_NO_GROUP;
    int step = 0;
    if (VysBecomeUser(pw, &step, inst) != VYS_OK) {
        VYS_DBG_IF('1', 1, "setuid to %d failed with %d\n", uid, errno);
        static char why[80];
        snprintf(why, sizeof why, "Main,become KVLUID %d,%s", uid, VysBecomeStepName(step));
        *Why = why;
        return VYS_EUSERID;
    }
    return VYS_OK;
}

// Ends a start-up that cannot go on (see VysFailedStart), after main's exit line.
[[noreturn]] void Fail(const vys_endpoint &Ep, VYS_SREF Kvl, int Code, const char *Text, int Flags)
{
    (void)VysDbgReturn(__FILE__, __LINE__, "main", '1', 1);
    VysFailedStart(Ep.ResourceNumber, Kvl, Code, Text, Flags);
}

} // namespace

int main(int argc, char **argv)
{
    AdiStart(&argc, argv, "AF");
    VYS_DBG_ENTER('1');
    vys_endpoint ep;
    int rc = VysEndpointParse(argc, argv, &ep);
    if (rc != VYS_OK) {
        VYS_DBG_ERR('1', "Arguments not valid, RetCode = %d\n", rc);
        Fail(ep, 0, rc, "Main,arguments not valid", 0);
    }
    // The Kvl endpoint first: only then may the event log take a descriptor.
    VYS_SREF kvl = 0;
    const char *failed = nullptr;
    rc = VysAdoptEndpoint(&ep, &kvl, &failed);
    VysEnableHubLog();
    if (rc != VYS_OK) {
        VYS_DBG_ERR('1', "Sync failed, RetCode = %d\n", rc);
        Fail(ep, kvl, rc, failed, VYS_START_DISCONNECT);
    }
    if (Env("KVLHOST")[0] == '\0') {
        VYS_DBG_ERR('1', "The caller is no Kvl host of the route file\n");
        Fail(ep, kvl, VYS_ENOTFOUND, "Main,KVLHOST empty: caller unknown",
                       VYS_START_DISCONNECT);
    }
    if ((rc = BecomeKvlUser(&failed)) != VYS_OK) {
        VYS_DBG_ERR('1', "%s\n", failed);
        Fail(ep, kvl, rc, failed, VYS_START_DISCONNECT);
    }
    VysInitTrace();

    VYS_SREF h = 0;
    rc = VycConnect(&h, Env("ADI_SYSTEM"), Env("ADI_USERID"), Env("ADI_ACCOUNT"), Env("ADI_SERVER"));
    if (rc != VYS_OK) {
        VYS_DBG_ERR('1', "VycConnect failed, RetCode = %d\n", rc);
        Fail(ep, kvl, rc, "Main,VycConnect", VYS_START_DISCONNECT);
    }
    int fd = -1;
    if ((rc = VycGetFd(h, &fd)) != VYS_OK) {
        VYS_DBG_ERR('1', "VycGetFd failed, RetCode = %d\n", rc);
        (void)VycDisconnect(h);
        Fail(ep, kvl, rc, "Main,VycGetFd", VYS_START_DISCONNECT);
    }
    const conn_blk &k = ConTable[kvl];
    DataXfer(h, fd, k.FileDesc, ep.SwType, ep.ServiceType, ep.TsduSize);
    // The Kvl session is over.
    if ((rc = VysSendFreeMsg(ep.ResourceNumber)) != VYS_OK) VysCreateLogEvent(rc, "Main,VysSendFreeMsg");
    VYS_DBG_RETURN('1', 0);
}
