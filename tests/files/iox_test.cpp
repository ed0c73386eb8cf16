// iox calls against a real FILEHOST: the client connects through the
// library (hubd's queue played by the queue fixture), the test plays the
// called hubd and hands the endpoint to FILEHOST; the files on disk are
// checked byte for byte.
#include "files_host.h"
#include "iox.h"
#include "vys_codes.h"
#include "vys_rf.h"
#include "vys_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace fh;

namespace {

// Runs Client (the iox calls) against a FILEHOST of a private host.
void WithIox(const std::function<std::string()> &Client)
{
    std::string r = InPrivateHost([&]() -> std::string {
        HUBQ_CHECK(mkdir("/tmp/files/SALES", 0755) == 0 || errno == EEXIST);
        HubqFixture fx;
        int lsn = -1;
        HUBQ_CHECK_EQ(StartBothEnds(fx, &lsn), std::string());
        Filehost fh;
        HUBQ_CHECK_EQ(fh.Start(), std::string());

        Proc client = Spawn([&]() -> std::string {
            setenv("QUANLINEID", "171", 1);
            return Client();
        });

        // The called hubd: the connection, its session connect, the hand-over.
        int fd = AcceptOne(lsn);
        HUBQ_CHECK(fd >= 0);
        Bytes sc;
        HUBQ_CHECK(ReadMessage(fd, &sc));
        HUBQ_CHECK(sc.size() < 8 + 4096);
        HUBQ_CHECK_EQ(sc[0] << 8 | sc[1], 0x8001);
        HUBQ_CHECK(WaitRecord(fx, IPC_SERVER_ACK));
        HUBQ_CHECK_EQ(HandOver(fd), 0);
        close(fd);
        close(lsn);

        std::string msg = Join(client, 30);   // a client that fails without a word: "child failed"
        if (!msg.empty()) return msg + "\n" + ReadText("/tmp/filehost.err");
        HUBQ_CHECK(fh.Wait());
        HUBQ_CHECK(WIFEXITED(fh.status) && WEXITSTATUS(fh.status) == 0);

        // The client announced its user id with the password after a comma.
        int announces = 0;
        for (const HubqRecord &rec : fx.Records()) {
            if (rec.type != IPC_CLIENT_ANNOUNCE) continue;
            announces++;
            HUBQ_CHECK_EQ(rec.Str(offsetof(ipc_client_msg, Userid), 51), std::string("usr,s3cret"));
            HUBQ_CHECK_EQ(rec.Str(offsetof(ipc_client_msg, ServerName), 51), std::string("FILEHOST"));
        }
        HUBQ_CHECK_EQ(announces, 1);
        return "";
    });
    EXPECT_EQ(r, "");
}

const char Sales[] = "/tmp/files/SALES";

} // namespace

TEST(Iox, CallsWithoutSession)
{
    long h = 0;
    EXPECT_EQ(RfcDisconnect(), RFC_ENOSESSION);
    EXPECT_EQ(RfcGetAccount(&h), RFC_ENOACCOUNT);
    EXPECT_EQ(RfcStartUp(), 0);
    EXPECT_EQ(RlcStartUp(), 0);
    EXPECT_EQ(RgcStartUp(), 0);
    RgcShutDownServices();
    // Refused before anything is sent.
    EXPECT_EQ(RfcRenameFile("A,B", "X,C"), RFC_EBADNAME);
    EXPECT_EQ(RfcRenameFile("AB,B", "A,C"), RFC_EBADNAME);   // the whole file part counts
    EXPECT_EQ(RfcRenameFile("A", "X,C"), RFC_EBADNAME);
    EXPECT_EQ(RfcCreateFile('*', 0x10, "", "1,1"), RFC_EBADNAME);
    char id[300];
    memset(id, 'i', sizeof id);
    char buf[16];
    int len = -1;
    EXPECT_EQ(RfcRead(1, id, 256, buf, sizeof buf, &len), VYS_EQUALLONG);
    EXPECT_EQ(RfcReadRest(1, buf, sizeof buf, &len), RFC_ENOTWAITING);
    // The text buffer is one static buffer.
    EXPECT_EQ(RgcErrMsg(2004), RgcErrMsg(2005));
}

TEST(Iox, RecordFileRoundTrip)
{
    WithIox([]() -> std::string {
        // Traced with every switch on: the password never shows.
        setenv("JX_TRACE", "255", 1);
        HUBQ_CHECK(freopen("/tmp/client.err", "w", stderr) != nullptr);
        HUBQ_CHECK_EQ(RfcConnect("SYS", "usr", "s3cret", nullptr, ""), 0);
        VysSetTrc(0);
        fflush(stderr);
        std::string trace = ReadText("/tmp/client.err");
        HUBQ_CHECK(trace.find("RfcConnect") != std::string::npos);
        HUBQ_CHECK(trace.find("s3cret") == std::string::npos);
        HUBQ_CHECK_EQ(RfcConnect("SYS", "usr", "s3cret", "", ""), RFC_ECONNECTED);
        HUBQ_CHECK_EQ(RfcCreateFile('*', 0, "/tmp/files/NEWFILE", nullptr), 0);
        HUBQ_CHECK(Exists("/tmp/files/NEWFILE"));
        HUBQ_CHECK_EQ(RfcCreateFile('*', 0, "/tmp/files/NEWFILE", nullptr), RFC_EEXISTS);

        long ref = 0;
        HUBQ_CHECK_EQ(RfcOpenFile(Sales, &ref), 0);
        HUBQ_CHECK(ref > 2);
        long ref2 = 0;
        HUBQ_CHECK_EQ(RfcOpenFile(Sales, &ref2), RFC_EALREADYOPEN);

        // Text item: attribute marks are newlines on disk.
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "A", 1, "x\xFEy", 3), 0);
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/A"), std::string("x\ny\n"));
        char buf[4096];
        int len = -1;
        HUBQ_CHECK_EQ(RfcRead(ref, "A", 1, buf, sizeof buf, &len), 0);
        HUBQ_CHECK_EQ(std::string(buf, static_cast<size_t>(len)), std::string("x\xFEy"));
        short type = -1, date = -1;
        RfcGetHeader(&type, &date);   // the default open is in header mode
        HUBQ_CHECK_EQ(type, 0);
        HUBQ_CHECK_EQ(date, 1111);

        // A binary item: the header is pending until a write succeeds.
        RfcSetHeader(2);
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "..", 2, "no", 2), RFC_ENOITEM);
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "BIN", 3, "\0\xFE\n", 3), 0);
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/BIN"), std::string("\0\xFE\n", 3));
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "TXT", 3, "1\xFE" "2", 3), 0);   // no header any more
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/TXT"), std::string("1\n2\n"));
        HUBQ_CHECK_EQ(RfcRead(ref, "BIN", 3, buf, sizeof buf, &len), 0);
        HUBQ_CHECK_EQ(std::string(buf, static_cast<size_t>(len)), std::string("\0\xFE\n", 3));
        RfcGetHeader(&type, &date);
        HUBQ_CHECK_EQ(type, 2);

        // An item larger than the buffer comes in pieces.
        std::string big(5000, 'b');
        for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
        HUBQ_CHECK_EQ(RfcWrite(ref, "BIG", 3, big.data(), 4), VYS_ENOSERVICE);   // keeps a lock: not served
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "BIG", 3, big.data(), static_cast<int>(big.size())), 0);
        std::string got;
        HUBQ_CHECK_EQ(RfcRead(ref, "BIG", 3, buf, 2048, &len), RFC_EMOREDATA);
        HUBQ_CHECK_EQ(len, 0);
        got.append(buf, 2048);
        HUBQ_CHECK_EQ(RfcReadRest(ref, buf, 2048, &len), RFC_EMOREDATA);
        got.append(buf, static_cast<size_t>(len));
        HUBQ_CHECK_EQ(RfcReadRest(ref, buf, 2048, &len), 0);
        got.append(buf, static_cast<size_t>(len));
        HUBQ_CHECK_EQ(RfcReadRest(ref, buf, 2048, &len), RFC_ENOTWAITING);
        HUBQ_CHECK(got == big);
        // A rest left unfetched is dropped: the next read gets its own reply.
        HUBQ_CHECK_EQ(RfcRead(ref, "BIG", 3, buf, 2048, &len), RFC_EMOREDATA);
        HUBQ_CHECK_EQ(RfcRead(ref, "TXT", 3, buf, sizeof buf, &len), 0);
        HUBQ_CHECK_EQ(std::string(buf, static_cast<size_t>(len)), std::string("1\xFE" "2"));
        HUBQ_CHECK_EQ(RfcReadRest(ref, buf, 2048, &len), RFC_ENOTWAITING);

        HUBQ_CHECK_EQ(RfcRead(ref, "NONE", 4, buf, sizeof buf, &len), RFC_ENOITEM);
        HUBQ_CHECK_EQ(RfcRead(ref + 1, "A", 1, buf, sizeof buf, &len), RFC_EBADREF);
        HUBQ_CHECK_EQ(RfcLockRead(ref, "A", 1, buf, sizeof buf, &len), VYS_ENOSERVICE);   // not served
        HUBQ_CHECK_EQ(RfcDelete(ref, "A", 1), 0);
        HUBQ_CHECK(!Exists("/tmp/files/SALES/A"));
        HUBQ_CHECK_EQ(RfcDelete(ref, "A", 1), RFC_ENOITEM);
        HUBQ_CHECK_EQ(RfcClose(ref), 0);

        // Read-only open: an existing item is not replaced.
        RfcSetFileOptions(4);
        HUBQ_CHECK_EQ(RfcOpenFile(Sales, &ref), 0);
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "TXT", 3, "new", 3), RFC_ENOUPDATE);
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/TXT"), std::string("1\n2\n"));
        HUBQ_CHECK_EQ(RfcClose(ref), 0);
        HUBQ_CHECK_EQ(RfcOpenFile(Sales, &ref), 0);   // update again
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "TXT", 3, "new", 3), 0);
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/TXT"), std::string("new\n"));
        HUBQ_CHECK_EQ(RfcClear(ref), 0);
        HUBQ_CHECK(!Exists("/tmp/files/SALES/TXT") && !Exists("/tmp/files/SALES/BIG"));
        HUBQ_CHECK_EQ(RfcClose(ref), 0);

        HUBQ_CHECK_EQ(RfcRenameFile("/tmp/files/NEWFILE", "/tmp/files/OTHER"), VYS_ENOSERVICE);
        HUBQ_CHECK_EQ(RfcClearFile("/tmp/files/NONE"), RFC_ENOFILE);
        HUBQ_CHECK_EQ(RfcDeleteFile("/tmp/files/NEWFILE"), 0);
        HUBQ_CHECK(!Exists("/tmp/files/NEWFILE"));

        long h = 0;
        HUBQ_CHECK_EQ(RfcGetAccount(&h), 0);
        HUBQ_CHECK(h != 0);
        HUBQ_CHECK_EQ(RfcDisconnect(), 0);
        HUBQ_CHECK_EQ(RfcDisconnect(), RFC_ENOSESSION);
        return "";
    });
}

// ---- requests on the wire --------------------------------------------------------------

namespace {

const Bytes Ok = H({0, 0, 6, 0, 0, 0, 0, 0});   // Function 0, reference 6, empty parts

} // namespace

TEST(Iox, RequestsOnTheWire)
{
    const int AM = 0xFE, VM = 0xFD;
    std::vector<Exchange> script = {
        // Function(2) Reference(1) QualLength(1) DataLength(4) qualifier data
        {"read-only open", H({0x82, 0x20, 0, 3, 0, 0, 0, 1, 'U', 'R', 0x30, 'F'}),
         H({0, 0, 5, 0, 0, 0, 0, 4, AM, AM, AM, AM})},
        {"open with the default mode again", H({0x82, 0x20, 0, 3, 0, 0, 0, 1, 'U', 'R', 0x70, 'F'}),
         H({0x10, 0x05, 0, 0, 0, 0, 0, 0})},
        {"dictionary open", H({0x82, 0x20, 0, 3, 0, 0, 0, 6, 'U', 'R', 0x70, 'D', 'I', 'C', 'T', ' ', 'F'}),
         H({0, 0, 6, 0, 0, 0, 0, 4, AM, AM, AM, AM})},
        {"write with a header, refused", H({0x80, 0x60, 6, 4, 0, 0, 0, 2, 'A', AM, 0x00, 0x02, 'x', 'y'}),
         H({0x10, 0x14, 6, 0, 0, 0, 0, 0})},
        {"the header again", H({0x80, 0x60, 6, 4, 0, 0, 0, 2, 'A', AM, 0x00, 0x02, 'x', 'y'}), Ok},
        {"no header after success", H({0x80, 0x60, 6, 1, 0, 0, 0, 2, 'A', 'x', 'y'}), Ok},
        {"header 3 clears", H({0x80, 0x5c, 6, 1, 0, 0, 0, 1, 'B', 'z'}), Ok},
        {"lock read", H({0x80, 0x58, 6, 2, 0, 0, 0, 0, 0x80, 'A'}),
         H({0, 0, 6, 6, 0, 0, 0, 3, 0x00, 0x04, '1', '2', '3', '4', 'a', 'b', 'c'})},
        {"lock mode 1", H({0x80, 0x59, 6, 4, 0, 0, 0, 0, 0x00, 'A', AM, '3'}), Ok},
        {"lock mode 2", H({0x80, 0x58, 6, 2, 0, 0, 0, 0, 0x40, 'C'}), H({0x10, 0x20, 6, 0, 0, 0, 0, 0})},
        {"read attribute", H({0x80, 0x52, 6, 4, 0, 0, 0, 0, 'A', AM, '1', '2'}), Ok},
        {"create with sizes", H({0x82, 0x21, 0, 12, 0, 0, 0, 5, 'R', 0x20, '1', AM, '1', AM, '1', '1', AM, '1', AM, AM,
                                 'S', 'A', 'L', 'E', 'S'}),
         Ok},
        {"create a data section with lock codes",
         H({0x82, 0x21, 0, 12, 0, 0, 0, 3, 'R', 0x00, AM, AM, '7', AM, AM, 'a', VM, 'b', AM, 'c', 'F', ',', 'S'}), Ok},
        {"create of a type, lock codes used up", H({0x82, 0x21, 0, 7, 0, 0, 0, 1, 'X', 0x20, AM, AM, AM, AM, AM, 'G'}),
         Ok},
        {"rename a section", H({0x82, 0x25, 0, 1, 0, 0, 0, 5, 'R', 'A', ',', 'B', AM, 'C'}), Ok},
        {"delete file", H({0x82, 0x22, 0, 0, 0, 0, 0, 1, 'F'}), Ok},
        {"append", H({0x82, 0x96, 6, 1, 0, 0, 0, 1, 'A', 'q'}), Ok},
        {"unlock all", H({0x80, 0x5a, 6, 0, 0, 0, 0, 0}), Ok},
        {"close", H({0x80, 0x80, 6, 0, 0, 0, 0, 0}), Ok},
    };
    WithScriptedHost(script, []() -> std::string {
        HUBQ_CHECK_EQ(RfcConnect("SYS", "usr", "", nullptr, nullptr), 0);
        long ref = 0;
        RfcSetFileOptions(4);
        HUBQ_CHECK_EQ(RfcOpenFile("F", &ref), 0);
        HUBQ_CHECK_EQ(ref, 5);
        HUBQ_CHECK_EQ(RfcOpenFile("F", &ref), RFC_EALREADYOPEN);
        HUBQ_CHECK_EQ(ref, 0);
        RfcSetFileOptions(2);
        HUBQ_CHECK_EQ(RfcOpenFile("F", &ref), 0);
        HUBQ_CHECK_EQ(ref, 6);
        RfcSetHeader(2);
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "A", 1, "xy", 2), RFC_EDENIED);
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "A", 1, "xy", 2), 0);
        HUBQ_CHECK_EQ(RfcWriteUnlock(ref, "A", 1, "xy", 2), 0);
        RfcSetHeader(4);
        RfcSetHeader(3);
        HUBQ_CHECK_EQ(RfcInsert(ref, "B", 1, "z", 1), 0);
        char buf[64];
        int len = -1;
        HUBQ_CHECK_EQ(RfcLockRead(ref, "A", 1, buf, sizeof buf, &len), 0);
        HUBQ_CHECK_EQ(std::string(buf, static_cast<size_t>(len)), std::string("abc"));
        short type = -1, date = -1;
        RfcGetHeader(&type, &date);
        HUBQ_CHECK_EQ(type, 4);
        HUBQ_CHECK_EQ(date, 1234);
        RfcSetLockMode(1);
        HUBQ_CHECK_EQ(RfcLockReadAttr(ref, "A", 1, 3, buf, sizeof buf, &len), 0);
        RfcGetHeader(&type, &date);
        HUBQ_CHECK_EQ(type, 0);
        HUBQ_CHECK_EQ(date, 0);
        RfcSetLockMode(2);
        HUBQ_CHECK_EQ(RfcLockRead(ref, "C", 1, buf, sizeof buf, &len), -1);   // 4128 has no code
        RfcSetLockMode(0);
        HUBQ_CHECK_EQ(RfcReadAttr(ref, "A", 1, 12, buf, sizeof buf, &len), 0);
        HUBQ_CHECK_EQ(RfcCreateFile('*', 0x10, "SALES", "11,1"), 0);
        RfcSetRetUpdLocks("a,b", "c");
        HUBQ_CHECK_EQ(RfcCreateFile('*', 0x18, "F,S", "7,"), 0);
        HUBQ_CHECK_EQ(RfcCreateFile('X', 0, "G", nullptr), 0);
        HUBQ_CHECK_EQ(RfcRenameFile("A,B", "A,C"), 0);
        HUBQ_CHECK_EQ(RfcDeleteFile("F"), 0);
        HUBQ_CHECK_EQ(RfcWriteAppend(ref, "A", 1, "q", 1), 0);
        HUBQ_CHECK_EQ(RfcUnlockAll(ref), 0);
        HUBQ_CHECK_EQ(RfcClose(ref), 0);
        HUBQ_CHECK_EQ(RfcDisconnect(), 0);
        return "";
    });
}

// The list calls against a real FILEHOST: a list of every item, walked to its
// end once (then the host has no list), and a selection whose file iox opens.
TEST(Iox, ListsFromFilehost)
{
    WithIox([]() -> std::string {
        HUBQ_CHECK_EQ(RfcConnect("SYS", "usr", "s3cret", "", ""), 0);
        long ref = 0;
        HUBQ_CHECK_EQ(RfcOpenFile(Sales, &ref), 0);
        for (std::string id : {"ONE", "TWO", "THREE"})
            HUBQ_CHECK_EQ(RfcWriteUnlock(ref, id.data(), static_cast<int>(id.size()), "x", 1), 0);
        HUBQ_CHECK(mkdir("/tmp/files/SALES/SUB", 0755) == 0);   // not an item

        rlc_list *list = nullptr;
        HUBQ_CHECK_EQ(RlcMakeList(ref, &list), 0);
        std::vector<std::string> ids;
        char id[IOX_ID_ROOM];
        int idlen = 0, rc;
        while ((rc = RlcNext(list, id, sizeof id, &idlen)) == 0) ids.emplace_back(id, static_cast<size_t>(idlen));
        HUBQ_CHECK_EQ(rc, RLC_EENDOFLIST);
        HUBQ_CHECK_EQ(RlcNext(list, id, sizeof id, &idlen), RLC_ENOLIST);
        std::sort(ids.begin(), ids.end());
        HUBQ_CHECK(ids == (std::vector<std::string>{"ONE", "THREE", "TWO"}));
        HUBQ_CHECK_EQ(RlcCloseList(list), 0);
        // An id longer than the buffer: 2013, and the list has moved past it.
        HUBQ_CHECK_EQ(RlcMakeList(ref, &list), 0);
        HUBQ_CHECK_EQ(RlcNext(list, id, 2, &idlen), RFC_EIDLONG);
        HUBQ_CHECK_EQ(RlcNext(list, id, 2, &idlen), RFC_EIDLONG);
        HUBQ_CHECK_EQ(RlcNext(list, id, 2, &idlen), RFC_EIDLONG);
        HUBQ_CHECK_EQ(RlcNext(list, id, 2, &idlen), RLC_EENDOFLIST);
        HUBQ_CHECK_EQ(RlcCloseList(list), 0);
        // FILEHOST serves neither read next item nor saved lists.
        HUBQ_CHECK_EQ(RlcMakeList(ref, &list), 0);
        int len = 0;
        char buf[64];
        HUBQ_CHECK_EQ(RlcReadNextItem(list, ref, id, &idlen, buf, sizeof buf, &len), VYS_ENOSERVICE);
        HUBQ_CHECK_EQ(RlcCloseList(list), 0);
        list = reinterpret_cast<rlc_list *>(1);
        HUBQ_CHECK_EQ(RlcGetList(Sales, "L", &list), RFC_EALREADYOPEN);   // SALES is open
        HUBQ_CHECK(list == nullptr);
        HUBQ_CHECK_EQ(RfcClose(ref), 0);
        list = reinterpret_cast<rlc_list *>(1);
        HUBQ_CHECK_EQ(RlcGetList(Sales, "L", &list), VYS_ENOSERVICE);   // opened, then closed again
        HUBQ_CHECK(list == nullptr);

        // A selection on a file iox opens and closes; the sentence is ignored.
        HUBQ_CHECK_EQ(RlcSelect(0, Sales, "WITH NOTHING", &list), 0);
        HUBQ_CHECK_EQ(list->Kind, RLC_KIND_SELECT);
        int n = 0;
        while ((rc = RlcNext(list, id, sizeof id, &idlen)) == 0) n++;
        HUBQ_CHECK_EQ(rc, RLC_EENDOFLIST);
        HUBQ_CHECK_EQ(n, 3);
        HUBQ_CHECK_EQ(RlcCloseList(list), 0);
        HUBQ_CHECK_EQ(RfcOpenFile(Sales, &ref), 0);   // closed by RlcCloseList
        // An empty directory has no list: the first next gives 5009.
        HUBQ_CHECK_EQ(RfcClear(ref), 0);
        HUBQ_CHECK_EQ(RlcMakeList(ref, &list), 0);
        HUBQ_CHECK_EQ(RlcNext(list, id, sizeof id, &idlen), RLC_ENOLIST);
        HUBQ_CHECK_EQ(RlcCloseList(list), 0);
        HUBQ_CHECK_EQ(RfcClose(ref), 0);
        // A select of a file that does not exist hands out no handle.
        list = reinterpret_cast<rlc_list *>(1);
        HUBQ_CHECK_EQ(RlcSelect(0, "/tmp/files/NONE", "", &list), RFC_ENOFILE);
        HUBQ_CHECK(list == nullptr);
        HUBQ_CHECK_EQ(RfcDisconnect(), 0);
        return "";
    });
}
