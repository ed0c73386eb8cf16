// adi_to_kvl: the server of a database entry that joins its sessions with a
// Kvl host. hubd starts it as the session's user with
//     adi_to_kvl [--letters] -T S -c server -d system      (QUANACC: the account)
// It connects to the Kvl host of the route destination "server", accepts the
// waiting session for that server and database, and copies data until either
// side ends (exit 0). When the pair cannot be set up, hubd refuses the caller
// with the reason (exit 1).
#include "adi_xfer.h"

#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_dbg.h"
#include "vys_event.h"
#include "vys_session.h"
#include "vys_tli.h"
#include "vys_trace.h"

#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

// Asks hubd to refuse the waiting caller with Reason (cut to what it takes).
void Refuse(const char *Reason)
{
    char text[ADI_REASON_LEN + 1];
    snprintf(text, sizeof text, "%s", Reason);
    const passwd *pw = getpwuid(getuid());
    char user[ADI_NAME_LEN + 1];
    snprintf(user, sizeof user, "%s", pw != nullptr ? pw->pw_name : "");
    int rc = VysAcceptRejected(user, static_cast<int>(strlen(user)), Account, static_cast<int>(strlen(Account)),
                               Server, static_cast<int>(strlen(Server)), text, static_cast<int>(strlen(text)));
    if (rc != VYS_OK) VYS_DBG_ERR('1', "VysAcceptRejected failed, RetCode = %d\n", rc);
}

} // namespace

int main(int argc, char **argv)
{
    AdiStart(&argc, argv, "AT");
    VYS_DBG_ENTER('1');
    VysInitTrace();
    AdiGetArgs(argc, argv);
    // Every refusal names the database, so that hubd finds the caller.
    (void)VysSetDBaseName(DBaseName, static_cast<int>(strlen(DBaseName)));

    char reason[96];
    if (Type[0] != 'S') {
        snprintf(reason, sizeof reason, "Only client/server sessions supported");
        Refuse(reason);
        VYS_DBG_RETURN('1', 1);
    }
    int kvl = -1, sw = 0, service = 0, tidu = 0;
    int rc = AdiOnwardConnect(Destination, &kvl, &sw, &service, &tidu);
    if (rc == VYS_OK) {
        VYS_SREF h = 0;
        char client[ADI_NAME_LEN + 1] = "", line[ADI_NAME_LEN + 1] = "";
        rc = VycAccept(&h, Account, Server, client, line);
        if (rc == VYS_OK) {
            int fd = -1;
            rc = VycGetFd(h, &fd);
            if (rc == VYS_OK) {
                DataXfer(h, fd, kvl, sw, service, tidu);
                VYS_DBG_RETURN('1', 0);
            }
            (void)VycDisconnect(h);
        }
        disc_descriptor none{};
        (void)TpFuncs[sw]->Disconnect(kvl, service, 0, &none, 0);
    }
    VYS_DBG_ERR('1', "Set-up failed, RetCode = %d TliReason = %d\n", rc, TliReason);
    snprintf(reason, sizeof reason, "Vyc reason = %d TliReason = %d", rc, TliReason);
    Refuse(reason);
    VYS_DBG_RETURN('1', 1);
}
