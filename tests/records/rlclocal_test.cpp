// Local record-file layer on temporary directories, with the site program
// stand-in installed as JXROOT/bin/FILEHOST.FTYPE.
#include "rlc_local.h"
#include "vys_codes.h"

#include "../unit/stderr_capture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One installation root per test program: the layer may keep the root it
// found first.
class RootEnv : public ::testing::Environment {
public:
    // Static so that tests can reach the log and the program link under the root.
    static std::string Root;
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/rlc-root-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        Root = t;
        fs::create_directories(Root + "/bin");
        fs::create_symlink(RLC_FTYPE_FIXTURE, Root + "/bin/FILEHOST.FTYPE");
        // Set before the first test runs, and so before a test can make the layer look for its
        // root.
        setenv("JXROOT", Root.c_str(), 1);
        setenv("RLC_FTYPE_LOG", (Root + "/ftype.log").c_str(), 1);
    }
    // remove_all deletes the link itself and does not follow it, so the built fixture program
    // survives.
    void TearDown() override { fs::remove_all(Root); }
};
std::string RootEnv::Root;
// Registered during static initialisation, before the tests are run. GoogleTest takes ownership of
// the object and deletes it.
[[maybe_unused]] auto *const TheRoot = ::testing::AddGlobalTestEnvironment(new RootEnv);

// The count includes the descriptor that the directory scan itself holds, so results are good for
// comparing with each other, not as absolute numbers.
int OpenFds()
{
    int n = 0;
    for (auto &e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

class Rlc : public ::testing::Test {
protected:
    std::string Dir;
    void SetUp() override
    {
        char t[] = "/tmp/rlc-dir-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        Dir = t;
        // Fixes the mask so that the permission checks do not depend on the shell that started the
        // tests.
        umask(022);
    }
    // The layer holds one open file for the whole process, so a file left open would make the next
    // test's open fail with DA_EALREADYOPEN. The result is ignored because many tests have already
    // closed it.
    void TearDown() override
    {
        (void)DACloseFile();
        fs::remove_all(Dir);
    }
    std::string P(const std::string &name) const { return Dir + "/" + name; }
    void Put(const std::string &name, const std::string &content) const
    {
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the layer reads it.
        std::ofstream(P(name), std::ios::binary) << content;
    }
    std::string Get(const std::string &name) const
    {
        std::ifstream f(P(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    bool Exists(const std::string &path) const
    {
        struct stat st;
        // lstat looks at the entry itself, so a link counts as existing even when its target does
        // not.
        return lstat(path.c_str(), &st) == 0;
    }
    // A failed ASSERT leaves this helper but not the test that called it, so the test would go on
    // with nothing open.
    void Open(int update)
    {
        int ref = -1;
        ASSERT_EQ(DAOpenFile(update, Dir.c_str(), &ref), 0);
        ASSERT_GE(ref, 0);
    }
    // Without rc a failed read fails the test; with rc the caller judges the code and gets an
    // empty string. The bytes are copied by length, which keeps NUL bytes.
    std::string ReadWhole(int binary, const char *id, int *rc = nullptr)
    {
        char *buf = nullptr;
        int len = -1;
        int r = DAReadItem(binary, id, &buf, &len);
        if (rc) *rc = r;
        else EXPECT_EQ(r, 0) << id;
        return r == 0 ? std::string(buf, static_cast<size_t>(len)) : std::string();
    }
    std::string ReadPart(const char *id, long pos, int length, int *rc = nullptr)
    {
        char *buf = nullptr;
        int len = -1;
        int r = DAReadPartialItem(id, &buf, &len, pos, length);
        if (rc) *rc = r;
        else EXPECT_EQ(r, 0) << id;
        return r == 0 ? std::string(buf, static_cast<size_t>(len)) : std::string();
    }
    // An empty list ends with DA_ENOLIST and one with items with DA_EEND, so both are accepted.
    // The bound of 100 stops a list that would never end.
    std::set<std::string> ListAll(int *others)
    {
        std::set<std::string> ids;
        EXPECT_EQ(DAGenItemIdList(others), 0);
        char *id;
        int rc, n = 0;
        while ((rc = DAReadItemIdList(&id)) == 0 && n++ < 100) ids.insert(id);
        EXPECT_TRUE(rc == DA_EEND || rc == DA_ENOLIST) << rc;
        return ids;
    }
};

// Kept apart from the text around it because in a single literal "\xFEB" the B would be read as
// part of the hex escape.
const std::string FE = "\xFE";

TEST_F(Rlc, OpenAndClose)
{
    // The odd start value shows that a failed open stores 0 in the reference.
    int ref = 77;
    EXPECT_EQ(DAOpenFile(0, P("missing").c_str(), &ref), DA_ENOTOPEN);
    EXPECT_EQ(ref, 0);
    Put("plain", "x");
    ref = 77;
    EXPECT_EQ(DAOpenFile(0, P("plain").c_str(), &ref), DA_ENOTOPEN);
    EXPECT_EQ(ref, 0);
    EXPECT_EQ(DACloseFile(), DA_ENOTOPEN);

    ASSERT_EQ(DAOpenFile(1, Dir.c_str(), &ref), 0);
    // Close-on-exec keeps the directory's descriptor from being passed on to programs the process
    // starts.
    EXPECT_EQ(fcntl(ref, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int second = 55;
    EXPECT_EQ(DAOpenFile(0, Dir.c_str(), &second), DA_EALREADYOPEN);
    // Unlike an open that fails on its path, one refused because a file is already open leaves the
    // reference untouched.
    EXPECT_EQ(second, 55);
    EXPECT_EQ(DACloseFile(), 0);
    EXPECT_EQ(DACloseFile(), DA_ENOTOPEN);
    EXPECT_EQ(fcntl(ref, F_GETFD), -1);  // the stream's descriptor is gone
}

// A path one character longer than the field is refused even when its cut
// form names a directory that exists.
TEST_F(Rlc, LongDirectoryPathRefusedNotCut)
{
    std::string fits = Dir + "/";
    // Pads the path to RLC_PATH_LEN - 1 characters, which leaves one place for the terminating
    // NUL.
    fits += std::string(RLC_PATH_LEN - 1 - fits.size(), 'd');
    ASSERT_EQ(fits.size(), static_cast<size_t>(RLC_PATH_LEN - 1));
    std::string over = fits + "e";
    fs::create_directory(fits);
    // Both directories exist, so a call that cut the longer path would find the shorter one and
    // succeed, or clear or delete the wrong directory.
    fs::create_directory(over);
    int ref;
    EXPECT_EQ(DAOpenFile(0, over.c_str(), &ref), DA_ENOTOPEN);
    EXPECT_EQ(DACreateFile((over + "x").c_str()), DA_EMKDIR);
    EXPECT_FALSE(Exists(over + "x"));
    EXPECT_EQ(DAClearFile(over.c_str()), DA_ENOTOPEN);
    EXPECT_EQ(DADeleteFile(over.c_str()), DA_ENOTOPEN);
    EXPECT_TRUE(Exists(over));
    ASSERT_EQ(DAOpenFile(0, fits.c_str(), &ref), 0);
    EXPECT_EQ(DACloseFile(), 0);
}

TEST_F(Rlc, CreateFile)
{
    EXPECT_EQ(DACreateFile(P("new").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(P("new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // This relies on the mask of 022 from SetUp, which takes the write bit from group and others:
    // 0777 comes out as 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(DACreateFile(P("new").c_str()), DA_EEXISTS);
    EXPECT_EQ(DACreateFile(P("no/such/parent").c_str()), DA_EMKDIR);
}

TEST_F(Rlc, TextItemsRoundTrip)
{
    Put("AB", "A\nB\n");
    Put("NL", "\n");
    Put("E", "");
    Open(1);
    EXPECT_EQ(ReadWhole(0, "AB"), "A" + FE + "B");
    EXPECT_EQ(ReadWhole(0, "NL"), "");
    char *buf = nullptr;
    int len = -1;
    // Called directly because ReadWhole hides the pointer. An empty item still has to give a
    // non-null buffer with length 0.
    ASSERT_EQ(DAReadItem(0, "E", &buf, &len), 0);
    EXPECT_NE(buf, nullptr);
    EXPECT_EQ(len, 0);
    // The partial form keeps the final newline as a mark.
    EXPECT_EQ(ReadPart("AB", 0, 0), "A" + FE + "B" + FE);

    std::string data = "A" + FE + "B";
    ASSERT_EQ(DAWriteItem(0, 0, "AB", data.data(), static_cast<int>(data.size())), 0);
    // Marks become newlines and a final newline is added, so three bytes of data make a file of
    // four.
    EXPECT_EQ(Get("AB"), "A\nB\n");
    EXPECT_EQ(data, "A" + FE + "B");  // the caller's data is left as it was
}

TEST_F(Rlc, BinaryItemsPassUnchanged)
{
    // The length is given because the data holds a NUL, where the string would otherwise end.
    const std::string raw("x\n\xFE\0y\n", 6);
    Open(1);
    ASSERT_EQ(DAWriteItem(1, 0, "BIN", raw.data(), static_cast<int>(raw.size())), 0);
    EXPECT_EQ(Get("BIN"), raw);
    EXPECT_EQ(ReadWhole(1, "BIN"), raw);
    // Text read of the same bytes: final newline dropped, newlines to marks.
    EXPECT_EQ(ReadWhole(0, "BIN"), std::string("x\xFE\xFE\0y", 5));
    // An empty binary block is no failure and writes nothing.
    ASSERT_EQ(DAWriteItem(1, 0, "EMPTY", "", 0), 0);
    EXPECT_EQ(Get("EMPTY"), "");
}

TEST_F(Rlc, WholeItemInPieces)
{
    Open(1);
    std::string p1 = "AB" + FE, p2 = "C", p3 = "D";
    // The second argument says that more is to come and keeps the item open. The last call passes
    // 0, and the closing newline is added just then: "AB\n", "C" and "D" end as "AB\nCD\n".
    ASSERT_EQ(DAWriteItem(0, 1, "IT", p1.data(), 3), 0);
    ASSERT_EQ(DAWriteItem(0, 1, "IT", p2.data(), 1), 0);
    ASSERT_EQ(DAWriteItem(0, 0, "IT", p3.data(), 1), 0);
    EXPECT_EQ(Get("IT"), "AB\nCD\n");
    // An unfinished piecewise write is closed with the file.
    ASSERT_EQ(DAWriteItem(1, 1, "HALF", "xy", 2), 0);
    // Counted while both the half-written item and the directory are open, so closing must release
    // two descriptors.
    int fds = OpenFds();
    ASSERT_EQ(DACloseFile(), 0);
    EXPECT_EQ(OpenFds(), fds - 2);  // the item and the directory
    EXPECT_EQ(Get("HALF"), "xy");
}

TEST_F(Rlc, UpdateFlagGuardsExistingItems)
{
    Put("OLD", "keep\n");
    Open(0);
    EXPECT_EQ(DAWriteItem(0, 0, "OLD", "new", 3), DA_ENOUPDATE);
    EXPECT_EQ(Get("OLD"), "keep\n");
    // Without the update flag, existing items are protected but new ones may still be created.
    EXPECT_EQ(DAWriteItem(0, 0, "FRESH", "new", 3), 0);
    EXPECT_EQ(Get("FRESH"), "new\n");
    ASSERT_EQ(DACloseFile(), 0);
    Open(1);
    EXPECT_EQ(DAWriteItem(0, 0, "OLD", "new", 3), 0);
    EXPECT_EQ(Get("OLD"), "new\n");
}

TEST_F(Rlc, DeleteItem)
{
    EXPECT_EQ(DADeleteItem("X"), DA_ENOTOPEN);
    Put("X", "1");
    fs::create_directory(P("SUB"));
    // Opened without update on purpose: the flag does not stop a deletion. A subdirectory is not
    // an item and is left in place.
    Open(0);
    EXPECT_EQ(DADeleteItem("X"), 0);
    EXPECT_FALSE(Exists(P("X")));
    EXPECT_EQ(DADeleteItem("X"), DA_ENOITEM);
    EXPECT_EQ(DADeleteItem("SUB"), DA_ENOITEM);
    EXPECT_TRUE(Exists(P("SUB")));
}

TEST_F(Rlc, NothingOpen)
{
    char *buf, *id;
    int len, others = 5;
    EXPECT_EQ(DAReadItem(0, "X", &buf, &len), DA_ENOTOPEN);
    EXPECT_EQ(DAWriteItem(0, 0, "X", "a", 1), DA_ENOTOPEN);
    EXPECT_EQ(DAGenItemIdList(&others), DA_ENOTOPEN);
    EXPECT_EQ(others, 0);
    // The id reader reports the missing list, while DAReadListData, which also reads the item,
    // reports that no file is open.
    EXPECT_EQ(DAReadItemIdList(&id), DA_ENOLIST);
    EXPECT_EQ(DAReadListData(0, &id, &buf, &len), DA_ENOTOPEN);
    EXPECT_EQ(DAClear(), DA_ENOTOPEN);
    EXPECT_EQ(ReadFile("X", &buf, &len, 0, 0), DA_ENOTOPEN);
    EXPECT_EQ(WriteFile(0, "X", "a", 0, 1), DA_ENOTOPEN);
}

TEST_F(Rlc, ItemIdList)
{
    Put("ONE", "1\n");
    Put("TWO", "2\n");
    fs::create_directory(P("SUB"));
    Open(0);
    int others = 0;
    // Compared as a set because a directory scan has no fixed order. The subdirectory is counted
    // in others; "." and ".." are not.
    EXPECT_EQ(ListAll(&others), (std::set<std::string>{"ONE", "TWO"}));
    EXPECT_EQ(others, 1);
    // End reported once, then no list.
    char *id;
    EXPECT_EQ(DAReadItemIdList(&id), DA_ENOLIST);

    ASSERT_EQ(DAGenItemIdList(&others), 0);
    char *buf;
    int len;
    std::set<std::string> seen;
    for (int i = 0; i < 2; i++) {
        // Moves to the next id and reads its item in one call. The text rules apply, so "1\n"
        // comes back as "1".
        ASSERT_EQ(DAReadListData(0, &id, &buf, &len), 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), id == std::string("ONE") ? "1" : "2");
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(DAReadListData(0, &id, &buf, &len), DA_EEND);
    EXPECT_EQ(DAReadListData(0, &id, &buf, &len), DA_ENOLIST);
}

TEST_F(Rlc, EmptyDirectoryHasNoList)
{
    fs::create_directory(P("SUB"));
    Open(0);
    int others = 0;
    // Building a list succeeds even when it finds no items, but the first read then gives
    // DA_ENOLIST and not DA_EEND.
    ASSERT_EQ(DAGenItemIdList(&others), 0);
    EXPECT_EQ(others, 1);
    char *id;
    EXPECT_EQ(DAReadItemIdList(&id), DA_ENOLIST);
}

// Entries that are gone by the time they are examined (a link whose target
// vanished looks the same to the scan) are skipped, and so are entries that
// cannot be examined or whose names do not fit an id; the rest is listed.
TEST_F(Rlc, ListSkipsVanishedAndUnexaminableEntries)
{
    Put("GOOD", "g");
    Put("TARGET", "t");
    fs::create_symlink(P("TARGET"), P("LINK"));
    fs::create_symlink(P("gone"), P("DANGLING"));
    // A link to itself cannot be resolved, so examining it fails with an error other than "not
    // found".
    fs::create_symlink(P("LOOP"), P("LOOP"));
    Put(std::string(RLC_ID_LEN + 1, 'L'), "long");
    Put(std::string(RLC_ID_LEN, 'K'), "fits");
    Open(0);
    int others = 0;
    EXPECT_EQ(ListAll(&others),
              (std::set<std::string>{"GOOD", "TARGET", "LINK", std::string(RLC_ID_LEN, 'K')}));
    // Three entries are left out of the list, yet the count of others is 1, so skipped entries are
    // not all counted.
    EXPECT_EQ(others, 1);
}

// Items removed after the list was built: their reads fail with "no such
// item", the others are read, and a new list leaves them out.
TEST_F(Rlc, ItemsVanishAfterList)
{
    for (int i = 0; i < 40; i++) Put("I" + std::to_string(i), "x");
    Open(1);
    int others = 0;
    ASSERT_EQ(DAGenItemIdList(&others), 0);
    // Removes I0, I2 and so on up to I38, which leaves 20 of the 40 items.
    for (int i = 0; i < 40; i += 2) fs::remove(P("I" + std::to_string(i)));
    char *id, *buf;
    int len, rc, ok = 0, gone = 0, n = 0;
    // A failed read must still move on to the next id; otherwise the first missing item would be
    // met again and again until the bound of 100.
    while ((rc = DAReadListData(0, &id, &buf, &len)) != DA_EEND && n++ < 100) {
        if (rc == 0) ok++;
        else if (rc == DA_ENOITEM) gone++;
        else ADD_FAILURE() << rc;
    }
    EXPECT_EQ(ok, 20);
    EXPECT_EQ(gone, 20);
    EXPECT_EQ(ListAll(&others).size(), 20u);
    EXPECT_EQ(others, 0);
}

TEST_F(Rlc, ClearAndDeleteFiles)
{
    std::string a = P("A"), b = P("B");
    fs::create_directory(a);
    fs::create_directory(b);
    std::ofstream(a + "/1") << "1";
    std::ofstream(a + "/2") << "2";
    std::ofstream(b + "/1") << "1";
    // A subdirectory cannot be removed as an item, so it blocks the deletion of b but not its
    // clearing.
    fs::create_directory(b + "/SUB");

    // The open file keeps its list across work on other directories.
    Put("X", "x");
    Put("Y", "y");
    Open(0);
    int others;
    ASSERT_EQ(DAGenItemIdList(&others), 0);
    char *first;
    ASSERT_EQ(DAReadItemIdList(&first), 0);
    // Copied at once, so the comparison below does not depend on what later calls do with the
    // buffer.
    std::string firstId = first;

    // The refusal has to come before any item is removed, which the next line checks: b/1 is still
    // there.
    EXPECT_EQ(DADeleteFile(b.c_str()), DA_ENOTITEMS);
    EXPECT_TRUE(Exists(b + "/1"));
    EXPECT_EQ(DAClearFile(b.c_str()), 0);
    EXPECT_FALSE(Exists(b + "/1"));
    EXPECT_TRUE(Exists(b + "/SUB"));
    EXPECT_EQ(DADeleteFile(a.c_str()), 0);
    EXPECT_FALSE(Exists(a));
    EXPECT_EQ(DADeleteFile(a.c_str()), DA_ENOTOPEN);
    EXPECT_EQ(DAClearFile(a.c_str()), DA_ENOTOPEN);

    char *next;
    ASSERT_EQ(DAReadItemIdList(&next), 0);
    // If the list had started over and returned the first id again, the set would have one member
    // and the comparison would fail.
    EXPECT_EQ(std::set<std::string>({firstId, next}), (std::set<std::string>{"X", "Y"}));
    EXPECT_EQ(DAReadItemIdList(&next), DA_EEND);
    EXPECT_EQ(ReadWhole(0, "X"), "x");

    // Clears the items of the open file, even though it was opened without update, and leaves
    // subdirectories alone.
    EXPECT_EQ(DAClear(), 0);
    EXPECT_FALSE(Exists(P("X")));
    EXPECT_FALSE(Exists(P("Y")));
    EXPECT_TRUE(Exists(b));
    EXPECT_EQ(DAClear(), 0);  // no items: nothing to do
}

// Ids that are not one path component never reach the file system.
TEST_F(Rlc, BadIdsRefused)
{
    // The file is opened one level down so that "../victim" names a real item that a careless path
    // join would reach.
    fs::create_directory(P("in"));
    Put("victim", "keep");
    std::string dir = P("in");
    int ref;
    ASSERT_EQ(DAOpenFile(1, dir.c_str(), &ref), 0);
    const std::string ids[] = {"", ".", "..", "../victim", "a/b", "/etc", std::string(RLC_ID_LEN + 1, 'x')};
    for (const std::string &id : ids) {
        char *buf;
        int len;
        EXPECT_EQ(DAReadItem(0, id.c_str(), &buf, &len), DA_ENOITEM) << id;
        EXPECT_EQ(DAWriteItem(0, 0, id.c_str(), "w", 1), DA_ENOITEM) << id;
        EXPECT_EQ(DADeleteItem(id.c_str()), DA_ENOITEM) << id;
        EXPECT_EQ(ReadFile(id.c_str(), &buf, &len, 0, 0), DA_ENOITEM) << id;
        EXPECT_EQ(WriteFile(0, id.c_str(), "w", -1, 1), DA_ENOITEM) << id;
    }
    EXPECT_EQ(Get("victim"), "keep");
    // Shows that the refused writes created nothing, not even under a shortened form of the id
    // that is too long.
    EXPECT_TRUE(fs::is_empty(dir));
    // The longest id is fine.
    std::string longest(RLC_ID_LEN, 'k');
    EXPECT_EQ(DAWriteItem(1, 0, longest.c_str(), "w", 1), 0);
}

// An item path longer than its buffer is refused, not cut.
TEST_F(Rlc, LongItemPathRefused)
{
    std::string deep = Dir + "/";
    deep += std::string(RLC_PATH_LEN - 1 - deep.size(), 'd');
    fs::create_directory(deep);
    int ref;
    ASSERT_EQ(DAOpenFile(1, deep.c_str(), &ref), 0);
    // Directory, slash and id together make RLC_ITEMPATH_LEN - 1 characters, leaving one for the
    // NUL. The other id is one longer.
    std::string fits(RLC_ITEMPATH_LEN - 1 - deep.size() - 1, 'i');
    std::string over = fits + "j";
    EXPECT_EQ(DAWriteItem(1, 0, over.c_str(), "w", 1), DA_ENOITEM);
    EXPECT_EQ(WriteFile(1, over.c_str(), "w", 0, 1), DA_ENOITEM);
    EXPECT_TRUE(fs::is_empty(deep));
    EXPECT_EQ(DAWriteItem(1, 0, fits.c_str(), "w", 1), 0);
}

// Targets that are no regular files: nothing blocks, nothing is truncated,
// no descriptor stays open.
TEST_F(Rlc, NonRegularTargets)
{
    // A plain open of a FIFO for reading waits for a writer, so a layer that did this would hang
    // the test here.
    ASSERT_EQ(mkfifo(P("FIFO").c_str(), 0666), 0);
    fs::create_symlink("/dev/null", P("DEV"));
    fs::create_directory(P("SUB"));
    Open(1);
    int fds = OpenFds();
    for (const char *id : {"FIFO", "DEV", "SUB"}) {
        char *buf;
        int len;
        EXPECT_EQ(DAReadItem(0, id, &buf, &len), DA_ENOITEM) << id;
        EXPECT_EQ(ReadFile(id, &buf, &len, 0, 0), DA_ENOITEM) << id;
        for (long off : {-1L, 0L, 1L}) EXPECT_EQ(WriteFile(0, id, "w", off, 1), DA_ENOITEM) << id << off;
        // Whole-item writes refuse such targets with DA_EDENIED, while WriteFile answers
        // DA_ENOITEM at each of the three offsets.
        EXPECT_EQ(DAWriteItem(0, 0, id, "w", 1), DA_EDENIED) << id;
        EXPECT_EQ(DADeleteItem(id), DA_ENOITEM) << id;
        EXPECT_EQ(OpenFds(), fds) << id;
    }
    EXPECT_TRUE(Exists(P("FIFO")));
}

TEST_F(Rlc, WriteFileOffsets)
{
    Put("H", "HELLO");
    Open(1);
    // An offset may be at most the current size: 5 appends to "HELLO" and 6 is past the end. The
    // last row shows that marks are converted but no final newline is added, unlike in
    // DAWriteItem.
    struct Case {
        long offset;
        const char *data;
        int rc;
        const char *after;
    } cases[] = {
        {0, "ab", 0, "abLLO"},
        {2, "xy", 0, "HExyO"},
        {5, "ab", 0, "HELLOab"},        // exactly at the end appends
        {6, "ab", DA_EEND, "HELLO"},
        {-1, "ab", 0, "ab"},            // emptied first
        {-1, "a\xFE", 0, "a\n"},
    };
    for (auto &c : cases) {
        Put("H", "HELLO");
        EXPECT_EQ(WriteFile(0, "H", c.data, c.offset, static_cast<int>(strlen(c.data))), c.rc) << c.offset;
        EXPECT_EQ(Get("H"), c.after) << c.offset;
    }
    // A missing item: created at offsets -1 and 0 only.
    EXPECT_EQ(WriteFile(0, "M", "z", 1, 1), DA_ENOITEM);
    EXPECT_FALSE(Exists(P("M")));
    // With no mask the new item shows exactly the mode it was created with. The usual mask is put
    // back right after the call.
    umask(0);
    EXPECT_EQ(WriteFile(0, "M", "z", 0, 1), 0);
    umask(022);
    struct stat st;
    ASSERT_EQ(stat(P("M").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0674u);
    EXPECT_EQ(Get("M"), "z");
    // Binary writes keep the marks.
    EXPECT_EQ(WriteFile(1, "M", "\xFE", 1, 1), 0);
    EXPECT_EQ(Get("M"), "z\xFE");

    StderrCapture cap;
    // H still holds "a\n" from the last table row, hence the size of 2 in the message.
    EXPECT_EQ(WriteFile(0, "H", "ab", 9, 2), DA_EEND);
    EXPECT_EQ(cap.Take(),
              "WriteFile: Itemid = H offset = 9, writelen = 2\n"
              "Requested offset = 9, size of file = 2\n");
    ASSERT_EQ(DACloseFile(), 0);
    Open(0);
    EXPECT_EQ(WriteFile(0, "H", "ab", 0, 2), DA_ENOUPDATE);
}

TEST_F(Rlc, PartialReads)
{
    Put("T", "ab\ncd\n");
    Put("B", std::string("ab\n\0d\n", 6));
    Put("E", "");
    Open(0);
    // T has six bytes, so offset 1 and length 3 cover "b", the newline and "c".
    EXPECT_EQ(ReadPart("T", 1, 3), "b" + FE + "c");
    EXPECT_EQ(ReadPart("T", 4, 100), "d" + FE);       // cut at the end
    EXPECT_EQ(ReadPart("T", 5, 0), "ab" + FE + "cd" + FE);  // length 0: the whole item
    int rc;
    // Offset 6 equals the size and leaves nothing to read, which counts as the end. For the same
    // reason the empty item gives DA_EEND at offset 0, even with length 0.
    ReadPart("T", 6, 1, &rc);
    EXPECT_EQ(rc, DA_EEND);
    ReadPart("T", -1, 1, &rc);
    EXPECT_EQ(rc, DA_EEND);
    ReadPart("E", 0, 0, &rc);
    EXPECT_EQ(rc, DA_EEND);
    ReadPart("NONE", 0, 0, &rc);
    EXPECT_EQ(rc, DA_ENOITEM);
    // The site program finds the NUL byte: binary, newlines kept.
    EXPECT_EQ(ReadPart("B", 0, 0), std::string("ab\n\0d\n", 6));

    StderrCapture cap;
    ReadPart("T", 1, 2);
    EXPECT_EQ(cap.Take(), "ReadFile: Item T offset 1 length required 2\nFile " + P("T") + " is text\n");
}

// A whole read can leave the choice to the site program, as partial reads do.
TEST_F(Rlc, WholeReadBySiteProgram)
{
    Put("T", "a\nb\n");
    Put("B", std::string("a\0\nb\n", 5));
    Open(0);
    StderrCapture cap;
    // Passing DA_BYSITE in place of the binary flag asks the program. A text result still follows
    // the whole-read rule and drops the final newline.
    EXPECT_EQ(ReadWhole(DA_BYSITE, "T"), "a" + FE + "b");
    EXPECT_EQ(ReadWhole(DA_BYSITE, "B"), std::string("a\0\nb\n", 5));
    EXPECT_EQ(cap.Take(), "File " + P("T") + " is text\nFile " + P("B") + " is binary\n");
}

// The site program gets the item path as its one argument, with no shell
// between: shell words in the id stay literal.
TEST_F(Rlc, SiteProgramRunsWithoutShell)
{
    const std::string log = RootEnv::Root + "/ftype.log";
    // The log grows with each run of the program in earlier tests, so it is removed to make this
    // test's run the first line.
    fs::remove(log);
    const std::string id = "a b;touch PWNED $(touch PWNED2)";
    Put(id, "text\n");
    Open(0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A shell would run the touch commands in the current directory, so this makes their files
    // appear where the checks at the end look.
    ASSERT_EQ(chdir(Dir.c_str()), 0);
    // The program's standard output does not reach ours.
    fflush(stdout);
    // The fixture prints "text" or "binary", so a leak would make this file longer than 0. It is
    // unlinked at once but stays usable through its descriptor. The flush before this keeps
    // earlier buffered output from landing in it.
    char tmpl[] = "/tmp/rlc-stdout-XXXXXX";
    int out = mkstemp(tmpl);
    ASSERT_GE(out, 0);
    unlink(tmpl);
    int saved = dup(1);
    dup2(out, 1);
    StderrCapture cap;
    EXPECT_EQ(ReadPart(id.c_str(), 0, 0), "text" + FE);
    cap.Take();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(lseek(out, 0, SEEK_END), 0);
    close(out);
    // Goes back before TearDown removes the directory the process is standing in.
    ASSERT_EQ(chdir(cwd), 0);
    std::ifstream f(log);
    std::string line;
    ASSERT_TRUE(std::getline(f, line));
    // The fixture logs its argument count and then the arguments, so "1|" and the whole path prove
    // that the id was not split at its spaces.
    EXPECT_EQ(line, "1|" + P(id));
    EXPECT_FALSE(Exists(P("PWNED")));
    EXPECT_FALSE(Exists(P("PWNED2")));
}

TEST_F(Rlc, SiteProgramMissingMeansText)
{
    const std::string prog = RootEnv::Root + "/bin/FILEHOST.FTYPE";
    fs::rename(prog, prog + ".off");
    // A NUL byte makes the item binary to the program, so a result of text can only come from the
    // program being absent.
    Put("B", std::string("\0", 1));
    StderrCapture cap;
    int fds = OpenFds();
    int t = GetFileType(P("B").c_str());
    int fdsAfter = OpenFds();
    std::string err = cap.Take();
    // Put back before the checks, so that a failed one cannot leave later tests without the
    // program.
    fs::rename(prog + ".off", prog);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(err, "popen or pclose failed: No such file or directory\nFile " + P("B") + " is text\n");
    EXPECT_EQ(fdsAfter, fds);
    // The same item is binary once the program is back, so the earlier failure was not remembered.
    EXPECT_EQ(GetFileType(P("B").c_str()), 1);
}

} // namespace
