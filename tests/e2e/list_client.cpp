// The list, lock and locate calls of iox against a database host's file
// service (the fixture on the called host answers from its script):
//   list_client SYSTEM USER PASSWORD
// Prints "ok <step>" lines and what came back; on a failure
// "FAIL <step>: <code>" and exit 1.
#include <cstdio>
#include <string>

#include "iox.h"
#include "vys_codes.h"

namespace {

int Failed(const char *Step, int Code)
{
    printf("FAIL %s: %d %s\n", Step, Code, RgcErrMsg(Code));
    return 1;
}

#define CHECK(step, expr, want)                          \
    do {                                                 \
        int rc_ = (expr);                                \
        if (rc_ != (want)) return Failed(step, rc_);     \
        printf("ok %s\n", step);                         \
    } while (0)

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: list_client SYSTEM USER PASSWORD\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CHECK("connect", RfcConnect(argv[1], argv[2], argv[3], "", ""), 0);

    // A selection on a file iox opens, walked to its end, saved under a name.
    rlc_list *list = nullptr;
    IoxSetSelectOptions(0x80);
    CHECK("select", RlcSelect(0, "ORDERS", "WITH QTY > 5", &list), 0);
    char id[IOX_ID_ROOM];
    int idlen = 0, rc;
    while ((rc = RlcNext(list, id, sizeof id, &idlen)) == 0) printf("id %.*s\n", idlen, id);
    CHECK("end of the selection", rc, RLC_EENDOFLIST);
    CHECK("save list", RlcSaveList(list, "", "BIG,ONES"), 0);
    CHECK("close selection", RlcCloseList(list), 0);

    // The saved list, read item by item.
    CHECK("get list", RlcGetList("", "BIG,ONES", &list), 0);
    char buf[64];
    int len = 0;
    CHECK("read next item", RlcReadNextItem(list, 3, id, &idlen, buf, sizeof buf, &len), 0);
    short type = 0, date = 0;
    RfcGetHeader(&type, &date);
    printf("item %.*s type %d date %d: %.*s\n", idlen, id, type, date, len, buf);
    CHECK("lock and read next item", RlcLockReadNextItem(list, 3, id, &idlen, buf, sizeof buf, &len), 0);
    printf("item %.*s: %.*s\n", idlen, id, len, buf);
    CHECK("end of the saved list", RlcReadNextItem(list, 3, id, &idlen, buf, sizeof buf, &len), RLC_EENDOFLIST);
    CHECK("close saved list", RlcCloseList(list), 0);
    list = reinterpret_cast<rlc_list *>(1);
    CHECK("get a list the host does not have", RlcGetList("SAVED", "L1", &list), RLC_ENOLIST);
    if (list) return Failed("no handle", -1);

    // Lock, locate, read and lock on a file of the caller's.
    long ref = 0;
    CHECK("open", RfcOpenFile("ORDERS", &ref), 0);
    RfcSetLockMode(2);
    CHECK("lock", IoxLock(ref, "ORD1", 4), 0);
    CHECK("locate a missing item", IoxLocate(ref, "ORD9", 4), RFC_ENOITEM);
    CHECK("read and lock a large item", IoxReadLock(ref, "BIG", 3, buf, sizeof buf, &len), VYS_EMOREDATA);
    CHECK("locate", IoxLocate(ref, "ORD1", 4), 0);
    CHECK("delete list", RlcDeleteList("", "BIG,ONES"), 0);
    CHECK("read a large item", RfcRead(ref, "BIG", 3, buf, sizeof buf, &len), RFC_EMOREDATA);
    CHECK("close after a large answer", RfcClose(ref), 0);
    CHECK("disconnect", RfcDisconnect(), 0);
    printf("done\n");
    return 0;
}
