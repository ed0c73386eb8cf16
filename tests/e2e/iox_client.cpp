// A small record-file client on iox:
//   iox_client SYSTEM USER PASSWORD FILE
// connects to FILEHOST on SYSTEM as USER, creates the record file FILE,
// writes items, reads them whole and in pieces, renames one (read, write
// under the new id, delete), deletes one, lists the rest, and disconnects.
// The partial read, which iox has no call for, goes as a plain message on
// iox's own session. Prints "ok <step>" lines and
// "list <ids>"; on a failure "FAIL <step>: <code>" and exit 1.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "iox.h"
#include "vys_codes.h"
#include "vys_rf.h"
#include "vys_servs.h"

namespace {

int Failed(const char *Step, int Code, const std::string &More = "")
{
    printf("FAIL %s: %d %s\n", Step, Code, More.c_str());
    return 1;
}

#define CHECK(step, expr, want)                                          \
    do {                                                                 \
        int rc_ = (expr);                                                \
        if (rc_ != (want)) return Failed(step, rc_, RgcErrMsg(rc_));     \
        printf("ok %s\n", step);                                         \
    } while (0)

// One request on the session and its reply: the reply's code (its
// Function), or the library's code when the exchange failed.
int Request(VYS_SREF H, uint16_t Function, long Ref, const std::string &Qual, std::string *RQual, std::string *RData)
{
    std::string q = Qual;
    mcb m = {.Function = Function, .Reference = static_cast<VYS_REF>(Ref & 0xFF), .QualLength = static_cast<int>(q.size()),
             .DataLength = 0, .QualBuffer = reinterpret_cast<unsigned char *>(q.data()), .DataBuffer = nullptr,
             .MaxQualLength = static_cast<int>(q.size()), .MaxDataLength = 0};
    int rc = VysSendMsg(H, &m);
    if (rc != VYS_OK) return rc;
    static unsigned char qb[256], db[8192];
    mcb r = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = qb, .DataBuffer = db,
             .MaxQualLength = 255, .MaxDataLength = sizeof db};
    rc = VysRecWaitMsg(H, &r);
    if (rc != VYS_OK) return rc;
    if (RQual) RQual->assign(reinterpret_cast<char *>(qb), static_cast<size_t>(r.QualLength));
    if (RData) RData->assign(reinterpret_cast<char *>(db), static_cast<size_t>(r.DataLength));
    return r.Function;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: iox_client SYSTEM USER PASSWORD FILE\n");
        return 2;
    }
    const char *file = argv[4];
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CHECK("startup", RfcStartUp(), 0);
    CHECK("connect", RfcConnect(argv[1], argv[2], argv[3], "", ""), 0);
    CHECK("create", RfcCreateFile('*', 0, file, nullptr), 0);
    CHECK("create again", RfcCreateFile('*', 0, file, nullptr), RFC_EEXISTS);
    long ref = 0;
    CHECK("open", RfcOpenFile(file, &ref), 0);

    // A text item (attribute marks are lines on disk), a binary item, a large one.
    const std::string text = "widget\xFE" "12\xFE" "3.50";
    CHECK("write text", RfcWriteUnlock(ref, "ORDER1", 6, text.data(), static_cast<int>(text.size())), 0);
    RfcSetHeader(2);
    CHECK("write binary", RfcWriteUnlock(ref, "BLOB", 4, "\x00\x01\xFE\n\xFF", 5), 0);
    std::string big(6000, ' ');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    CHECK("write large", RfcWriteUnlock(ref, "BIG", 3, big.data(), static_cast<int>(big.size())), 0);
    CHECK("write doomed", RfcWriteUnlock(ref, "DOOMED", 6, "x", 1), 0);

    // Whole reads.
    char buf[8192];
    int len = -1;
    CHECK("read text", RfcRead(ref, "ORDER1", 6, buf, sizeof buf, &len), 0);
    if (std::string(buf, static_cast<size_t>(len)) != text) return Failed("text item", len);
    CHECK("read binary", RfcRead(ref, "BLOB", 4, buf, sizeof buf, &len), 0);
    if (std::string(buf, static_cast<size_t>(len)) != std::string("\x00\x01\xFE\n\xFF", 5))
        return Failed("binary item", len);
    short type = -1, date = -1;
    RfcGetHeader(&type, &date);
    if (type != 2) return Failed("binary header", type);
    CHECK("read missing", RfcRead(ref, "NONE", 4, buf, sizeof buf, &len), RFC_ENOITEM);

    // In pieces: a buffer smaller than the item, then the rest.
    std::string got;
    CHECK("read large, first piece", RfcRead(ref, "BIG", 3, buf, 4096, &len), RFC_EMOREDATA);
    got.append(buf, 4096);
    CHECK("read large, rest", RfcReadRest(ref, buf, 4096, &len), 0);
    got.append(buf, static_cast<size_t>(len));
    if (got != big) return Failed("large item", static_cast<int>(got.size()));

    long h = 0;
    CHECK("session handle", RfcGetAccount(&h), 0);
    VYS_SREF sess = static_cast<VYS_SREF>(h & 0xFFFF);
    // A partial read: 5 bytes from offset 3 (counted from 1).
    std::string rq, rd;
    CHECK("partial read", Request(sess, RF_READ_PARTIAL, ref, std::string("BIG") + "\xFE" "3" "\xFE" "5", &rq, &rd), 0);
    if (rd != "cdefg") return Failed("partial data", static_cast<int>(rd.size()), rd);
    CHECK("partial read beyond the end",
          Request(sess, RF_READ_PARTIAL, ref, std::string("BIG") + "\xFE" "7000" "\xFE" "5", nullptr, nullptr),
          RFP_BEYONDEND);

    // Rename ORDER1 to ORDER2: filehost does not serve renames of files, so
    // the item is written under the new id and the old one deleted.
    CHECK("rename file not served", RfcRenameFile(file, (std::string(file) + "2").c_str()),
          VYS_ENOSERVICE);
    CHECK("read for rename", RfcRead(ref, "ORDER1", 6, buf, sizeof buf, &len), 0);
    CHECK("write new id", RfcWriteUnlock(ref, "ORDER2", 6, buf, len), 0);
    CHECK("delete old id", RfcDelete(ref, "ORDER1", 6), 0);
    CHECK("delete", RfcDelete(ref, "DOOMED", 6), 0);
    CHECK("delete again", RfcDelete(ref, "DOOMED", 6), RFC_ENOITEM);
    CHECK("delete bad id", RfcDelete(ref, "..", 2), RFC_ENOITEM);

    // The list of item ids, to its end; then the host has no list.
    rlc_list *list = nullptr;
    CHECK("make list", RlcMakeList(ref, &list), 0);
    std::vector<std::string> ids;
    char id[IOX_ID_ROOM];
    int idlen = 0, rc;
    while ((rc = RlcNext(list, id, sizeof id, &idlen)) == 0) ids.emplace_back(id, static_cast<size_t>(idlen));
    if (rc != RLC_EENDOFLIST) return Failed("next to the end", rc, RgcErrMsg(rc));
    CHECK("next after the end", RlcNext(list, id, sizeof id, &idlen), RLC_ENOLIST);
    CHECK("close list", RlcCloseList(list), 0);
    std::sort(ids.begin(), ids.end());
    std::string names;
    for (const std::string &i : ids) names += (names.empty() ? "" : ",") + i;
    printf("list %s\n", names.c_str());

    CHECK("close", RfcClose(ref), 0);
    CHECK("disconnect", RfcDisconnect(), 0);
    CHECK("disconnect again", RfcDisconnect(), RFC_ENOSESSION);
    printf("done\n");
    return 0;
}
