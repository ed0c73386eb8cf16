// Record-file qualifier layouts against literal bytes.
#include "vys_rf.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps the list so that B({7}) is one byte of value 7, never seven zero bytes. The ints let
// character literals stand beside values such as 0xFE.
Bytes B(std::initializer_list<int> v)
{
    // An empty list gives an empty vector, which the tests use for "no bytes written" and "no
    // header".
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Runs a builder into a buffer of Room bytes.
template <typename F> Bytes Build(F f, size_t Room = 255, int *Rc = nullptr)
{
    // OutInit is told Room, not the size of this array, so a caller must keep Room at or below
    // 512.
    uint8_t buf[512];
    msg_out o = OutInit(buf, Room);
    int rc = f(&o);
    // Passing Rc hands the result code to the caller, as the tests for full buffers need. Without
    // it, a code other than VYS_WIRE_OK fails the test on the spot.
    if (Rc) *Rc = rc;
    else EXPECT_EQ(rc, VYS_WIRE_OK);
    // The result runs from the start of the buffer to the builder's final position, so it holds
    // what was written and not the whole room.
    return Bytes(buf, o.pos);
}

TEST(RfProto, RequestCodes)
{
    struct { uint16_t code; uint16_t want; } t[] = {
        {RF_CLEAR, 0x8024}, {RF_READ, 0x8050}, {RF_READ_LOCK, 0x8051}, {RF_READ_ATTR, 0x8052},
        {RF_LOCATE, 0x8054}, {RF_UNLOCK, 0x8056}, {RF_LOCK, 0x8057}, {RF_LOCK_READ, 0x8058},
        {RF_LOCK_READ_ATTR, 0x8059}, {RF_UNLOCK_ALL, 0x805a}, {RF_INSERT_UNLOCK, 0x805b},
        {RF_INSERT, 0x805c}, {RF_WRITE, 0x8060}, {RF_WRITE_KEEP, 0x8061},
        {RF_WRITE_ATTR_UNLOCK, 0x8066}, {RF_WRITE_ATTR, 0x8067}, {RF_DELETE, 0x8068},
        {RF_CLOSE, 0x8080}, {RF_OPEN, 0x8220}, {RF_CREATE_FILE, 0x8221}, {RF_DELETE_FILE, 0x8222},
        {RF_CLEAR_FILE, 0x8224}, {RF_RENAME_FILE, 0x8225}, {RF_BATCH_WRITE, 0x8260},
        {RF_SELECT, 0x8281}, {RF_GET_LIST, 0x8282}, {RF_SAVE_LIST, 0x8285}, {RF_DELETE_LIST, 0x8288},
        {RF_READNEXT, 0x8289}, {RF_READ_SEQ, 0x828a}, {RF_READ_SEQ_ALL, 0x828d},
        {RF_WRITE_SEQ_ALL, 0x828e}, {RF_END_OF_BATCH, 0x8290}, {RF_READ_PARTIAL, 0x8294},
        {RF_WRITE_PARTIAL, 0x8295}, {RF_WRITE_APPEND, 0x8296},
    };
    for (auto &c : t) EXPECT_EQ(c.code, c.want);
    EXPECT_EQ(RF_AM, 0xFE);
    EXPECT_EQ(RF_VM, 0xFD);
    EXPECT_EQ(RF_OPEN_DEFAULT, 0x70);
    // Taking the update bit away from 0x70 leaves 0x30, the mode byte that the read-only open case
    // expects below.
    EXPECT_EQ(RF_OPEN_READONLY, RF_OPEN_DEFAULT & ~RF_OPEN_UPDATE);
    EXPECT_EQ(std::string(RF_SERVER), "FILEHOST");
}

// The builders run while the table is being filled, so a bad result code is reported by Build
// before the loop compares bytes, and without the case name.
TEST(RfProto, BuildersAgainstLiteralBytes)
{
    // Null strings count as empty. The six strings follow the flag with a mark between neighbours,
    // so six empty ones still give five marks: 2 + 5 = 7 bytes.
    const rf_create plain = {'R', 0x20, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const rf_create sales = {'R', 0x20, "1", "1", "11", "1", nullptr, nullptr};
    // Empty strings must give the same layout as null ones. The literal is split after \xFD
    // because a hex escape takes in all hex digits that follow, and B is one.
    const rf_create locks = {'R', 0x00, "", "", "", "", "A\xFD" "B", "C"};
    const rf_bytes flags2 = {reinterpret_cast<const uint8_t *>("\x02"), 1};
    // Zero arguments differ by builder: a write type of 0 adds nothing after the id and a sequence
    // reference of 0 writes no byte, but a partial offset of 0 is written as the digit '0'. A
    // comma in a list name becomes a mark ("L,1" gives L, 0xFE, 1), while one in a rename id stays
    // a comma.
    struct Case {
        const char *name;
        Bytes got;
        Bytes want;
    } cases[] = {
        {"id", Build([](msg_out *o) { return RfPutId(o, "AB", 2); }), B({'A', 'B'})},
        {"write no header", Build([](msg_out *o) { return RfPutWriteQual(o, "AB", 2, 0); }), B({'A', 'B'})},
        {"write binary header", Build([](msg_out *o) { return RfPutWriteQual(o, "AB", 2, 2); }),
         B({'A', 'B', 0xFE, 0x00, 0x02})},
        {"attribute", Build([](msg_out *o) { return RfPutAttrQual(o, "X", 1, 12); }), B({'X', 0xFE, '1', '2'})},
        {"lock", Build([](msg_out *o) { return RfPutLockQual(o, 0xC0 & RF_LOCK_MASK, "X", 1); }), B({0x80, 'X'})},
        {"lock attr", Build([](msg_out *o) { return RfPutLockAttrQual(o, 0x40, "X", 1, 3); }),
         B({0x40, 'X', 0xFE, '3'})},
        {"open default", Build([](msg_out *o) { return RfPutOpenQual(o, RF_OPEN_DEFAULT); }), B({'U', 'R', 0x70})},
        {"open read-only", Build([](msg_out *o) { return RfPutOpenQual(o, RF_OPEN_READONLY); }), B({'U', 'R', 0x30})},
        // type, flag and five empty attributes: 7 bytes
        {"create plain", Build([&](msg_out *o) { return RfPutCreateQual(o, &plain); }),
         B({'R', 0x20, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE})},
        // the 12-byte record of a file SALES with sizes 11,1
        {"create sales", Build([&](msg_out *o) { return RfPutCreateQual(o, &sales); }),
         B({'R', 0x20, '1', 0xFE, '1', 0xFE, '1', '1', 0xFE, '1', 0xFE, 0xFE})},
        {"create locks", Build([&](msg_out *o) { return RfPutCreateQual(o, &locks); }),
         B({'R', 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 'A', 0xFD, 'B', 0xFE, 'C'})},
        {"select", Build([](msg_out *o) { return RfPutSelectQual(o, 0xC0); }), B({0xC0})},
        {"seq ref 0", Build([](msg_out *o) { return RfPutSeqQual(o, 0); }), B({})},
        {"seq ref 7", Build([](msg_out *o) { return RfPutSeqQual(o, 7); }), B({7})},
        {"list name", Build([](msg_out *o) { return RfPutListName(o, nullptr, "L,1"); }), B({'L', 0xFE, '1'})},
        {"list in file", Build([](msg_out *o) { return RfPutListName(o, "F", "L"); }), B({0xFE, 'F', 0xFE, 'L'})},
        {"rename", Build([](msg_out *o) { return RfPutRenameData(o, "A,B", 3, "C", 1); }),
         B({'A', ',', 'B', 0xFE, 'C'})},
        {"read partial", Build([](msg_out *o) { return RfPutReadPartialQual(o, "I", 1, 1, 0); }),
         B({'I', 0xFE, '1', 0xFE, '0'})},
        {"write partial", Build([](msg_out *o) { return RfPutWritePartialQual(o, "I", 1, 25, nullptr); }),
         B({'I', 0xFE, '2', '5'})},
        {"write partial flags", Build([&](msg_out *o) { return RfPutWritePartialQual(o, "I", 1, 0, &flags2); }),
         B({'I', 0xFE, '0', 0xFE, 0x02})},
        {"seq item", Build([](msg_out *o) { return RfPutSeqItemQual(o, "I", 1, 0); }), B({'I'})},
        {"seq item header", Build([](msg_out *o) { return RfPutSeqItemQual(o, "I", 1, 1); }),
         B({'I', 0xFE, 0x00, 0x00, '1', '1', '1', '1'})},
    };
    for (auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // These six bytes are also what the "seq item header" case expects after its mark.
    EXPECT_EQ(Bytes(RF_FH_HEADER, RF_FH_HEADER + 6), B({0x00, 0x00, 0x31, 0x31, 0x31, 0x31}));
    EXPECT_EQ(Bytes(RF_OPEN_REPLY, RF_OPEN_REPLY + 4), B({0xFE, 0xFE, 0xFE, 0xFE}));
}

TEST(RfProto, BuildersRefuseWhenFull)
{
    // An id of 253 bytes plus a 3-byte header does not fit 255.
    std::string id(253, 'x');
    int rc;
    // 253 + 3 = 256 bytes, one more than the room.
    Build([&](msg_out *o) { return RfPutWriteQual(o, id.data(), id.size(), 2); }, 255, &rc);
    EXPECT_EQ(rc, VYS_WIRE_SHORT);
    // The same id without a header takes 253 bytes and must still be accepted.
    Build([&](msg_out *o) { return RfPutWriteQual(o, id.data(), id.size(), 0); }, 255, &rc);
    EXPECT_EQ(rc, VYS_WIRE_OK);
    const rf_create sales = {'R', 0x20, "1", "1", "11", "1", nullptr, nullptr};
    // This record needs 12 bytes, as the "create sales" case shows, so a room of 11 is short by
    // one.
    Build([&](msg_out *o) { return RfPutCreateQual(o, &sales); }, 11, &rc);
    EXPECT_EQ(rc, VYS_WIRE_SHORT);
    // The full form needs 1 + 1 + 6 + 1 + 1 = 10 bytes. The id, the first mark and the six digits
    // already fill all 8.
    Build([](msg_out *o) { return RfPutReadPartialQual(o, "I", 1, 123456, 7); }, 8, &rc);
    EXPECT_EQ(rc, VYS_WIRE_SHORT);
}

// Goes by the length and not by a terminator, so NUL bytes in a field would be kept and compared.
std::string S(const rf_bytes &b) { return std::string(reinterpret_cast<const char *>(b.Ptr), b.Len); }

TEST(RfProto, ItemQualifier)
{
    // The first mark ends the id and the rest is the header. HasMark tells "A" with an empty
    // header from "A" with no mark. A header of 0x00 0x02 or a lone 0x02 means binary; 0x00 0x04
    // and an empty header do not.
    struct Case {
        Bytes q;
        std::string id;
        int mark;
        Bytes hdr;
        int binaryInHeaderMode;
    } cases[] = {
        {B({'A', 'B'}), "AB", 0, B({}), 0},
        {B({'A', 0xFE, 0x00, 0x02}), "A", 1, B({0x00, 0x02}), 1},
        {B({'A', 0xFE, 0x00, 0x04}), "A", 1, B({0x00, 0x04}), 0},
        {B({'A', 0xFE}), "A", 1, B({}), 0},
        {B({0xFE, 0x02}), "", 1, B({0x02}), 1},
        {B({}), "", 0, B({}), 0},
    };
    for (auto &c : cases) {
        msg_cur cur = CurInit(c.q.data(), c.q.size());
        rf_item_qual q;
        ASSERT_EQ(RfGetItemQual(&cur, &q), VYS_WIRE_OK);
        EXPECT_EQ(CurEnd(&cur), VYS_WIRE_OK);
        EXPECT_EQ(S(q.Id), c.id);
        EXPECT_EQ(q.HasMark, c.mark);
        EXPECT_EQ(Bytes(q.Hdr.Ptr, q.Hdr.Ptr + q.Hdr.Len), c.hdr);
        EXPECT_EQ(RfWriteIsBinary(&q, 1), c.binaryInHeaderMode) << c.id;
        // With the second argument 0 the header has no say: even the rows ending in 0x02 must not
        // count as binary.
        EXPECT_EQ(RfWriteIsBinary(&q, 0), 0);
    }
}

TEST(RfProto, OpenQualifier)
{
    struct Case { Bytes q; int rc; uint8_t mode; } cases[] = {
        {B({'U', 'R', 0x70}), VYS_WIRE_OK, 0x70},
        {B({'U', 'R', 0x30}), VYS_WIRE_OK, 0x30},
        {B({'U', 'R'}), RF_EFORM, 0},
        {B({'U', 'R', 0x70, 0x00}), RF_EFORM, 0},
    };
    for (auto &c : cases) {
        msg_cur cur = CurInit(c.q.data(), c.q.size());
        // Starting from 0 lets the refused rows show that no mode was stored, even where 0x70 was
        // present but followed by an extra byte.
        uint8_t mode = 0;
        EXPECT_EQ(RfGetOpenQual(&cur, &mode), c.rc);
        EXPECT_EQ(mode, c.mode);
        // The cursor may reach the end just when the parse succeeds. The refused rows are not
        // empty, so there it must stop short of the end.
        EXPECT_EQ(cur.pos == cur.end, c.rc == VYS_WIRE_OK);
    }
}

TEST(RfProto, PartialQualifiers)
{
    // Both parsers get the same bytes. The read form needs two marks and two numbers; the write
    // form takes one or two marks and treats what follows the second as flags, keeping its first
    // byte, so "345" is length 345 to one and flag '3' to the other. The length 2147483648 is one
    // above the largest 32-bit int. The 19-digit offset would fit a 64-bit long, so its refusal is
    // a limit on digits, not an overflow.
    struct Case {
        const char *name;
        Bytes q;
        int readRc, writeRc;
        std::string id;
        long offset;
        int length, hasFlags;
        uint8_t flags;
    } cases[] = {
        {"read 1 0", B({'I', 0xFE, '1', 0xFE, '0'}), 0, 0, "I", 1, 0, 1, '0'},
        {"read 12 345", B({'I', 'D', 0xFE, '1', '2', 0xFE, '3', '4', '5'}), 0, 0, "ID", 12, 345, 1, '3'},
        {"write one mark", B({'I', 0xFE, '0'}), RF_EFORM, 0, "I", 0, 0, 0, 0},
        {"write flags", B({'I', 0xFE, '7', 0xFE, 0x02, 'x'}), RF_EFORM, 0, "I", 7, 0, 1, 0x02},
        {"write empty flags", B({'I', 0xFE, '7', 0xFE}), RF_EFORM, 0, "I", 7, 0, 1, 0},
        {"three marks", B({'I', 0xFE, '1', 0xFE, '2', 0xFE, '3'}), RF_EFORM, RF_EFORM, "", 0, 0, 0, 0},
        {"no mark", B({'I'}), RF_EFORM, RF_EFORM, "", 0, 0, 0, 0},
        {"empty offset", B({'I', 0xFE, 0xFE, '1'}), RF_EFORM, RF_EFORM, "", 0, 0, 0, 0},
        {"sign", B({'I', 0xFE, '-', '1', 0xFE, '1'}), RF_EFORM, RF_EFORM, "", 0, 0, 0, 0},
        {"letter", B({'I', 0xFE, '1', 'a', 0xFE, '1'}), RF_EFORM, RF_EFORM, "", 0, 0, 0, 0},
        {"length over int", B({'I', 0xFE, '1', 0xFE, '2', '1', '4', '7', '4', '8', '3', '6', '4', '8'}),
         RF_EFORM, 0, "I", 1, 0, 1, '2'},
        {"offset 19 digits", B({'I', 0xFE, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4',
                                '5', '6', '7', '8', '9'}),
         RF_EFORM, RF_EFORM, "", 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        msg_cur cur = CurInit(c.q.data(), c.q.size());
        rf_partial p{};
        int rc = RfGetReadPartialQual(&cur, &p);
        EXPECT_EQ(rc, c.readRc) << c.name;
        EXPECT_EQ(cur.pos == cur.end, rc == 0) << c.name;
        if (rc == 0) {
            EXPECT_EQ(S(p.Id), c.id) << c.name;
            EXPECT_EQ(p.Offset, c.offset) << c.name;
            EXPECT_EQ(p.Length, c.length) << c.name;
        }
        // The cursor is set back to the same bytes. p is not cleared, so it enters the write parse
        // with whatever the read parse left in it.
        cur = CurInit(c.q.data(), c.q.size());
        rc = RfGetWritePartialQual(&cur, &p);
        EXPECT_EQ(rc, c.writeRc) << c.name;
        EXPECT_EQ(cur.pos == cur.end, rc == 0) << c.name;
        // Length is left out here, since the table's length column describes the read form.
        if (rc == 0) {
            EXPECT_EQ(S(p.Id), c.id) << c.name;
            EXPECT_EQ(p.Offset, c.offset) << c.name;
            EXPECT_EQ(p.HasFlags, c.hasFlags) << c.name;
            EXPECT_EQ(p.Flags, c.flags) << c.name;
        }
    }
}

TEST(RfProto, ReadReplyHeader)
{
    // Two type bytes come first, then decimal digits. The number stops at the first other
    // character, so '1', '2', 'x', '3' gives 12. A header of one byte is too short to hold a type
    // and counts as text, even when that byte is 0x02.
    struct Case { Bytes h; int type; long date; } cases[] = {
        {B({0x00, 0x00, '1', '1', '1', '1'}), RF_TYPE_TEXT, 1111},
        {B({0x00, 0x02, '7', '2'}), RF_TYPE_BINARY, 72},
        {B({0x00, 0x06, '5'}), RF_TYPE_4, 5},
        {B({0x80, 0x02}), RF_TYPE_BINARY, 0},
        {B({0x00, 0x00, '1', '2', 'x', '3'}), RF_TYPE_TEXT, 12},
        {B({0x02}), RF_TYPE_TEXT, 0},
        {B({}), RF_TYPE_TEXT, 0},
    };
    for (auto &c : cases) {
        // Both outputs start at -1, so a date of 0 for a short header must have been stored by the
        // call.
        int type = -1;
        long date = -1;
        RfGetItemHeader(c.h.data(), c.h.size(), &type, &date);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(date, c.date);
    }
}

TEST(RfProto, ItemIds)
{
    // An id must be one path component: not empty, not "." or "..", and without a slash or NUL.
    // The length given for "a\0b" keeps the NUL; without it the string would be the acceptable id
    // "a".
    struct Case { std::string id; int ok; } cases[] = {
        {"ITEM", 1}, {"a b;$(x)", 1}, {".x", 1}, {"...", 1},
        {"", 0}, {".", 0}, {"..", 0}, {"a/b", 0}, {"/", 0}, {std::string("a\0b", 3), 0},
    };
    for (auto &c : cases) EXPECT_EQ(RfItemIdOk(c.id.data(), c.id.size()), c.ok) << c.id;
}

// Every truncation and every single-byte change of good qualifiers: the
// parsers return a code and, on failure, leave the cursor where it was.
TEST(RfProto, MutationSweep)
{
    const Bytes good[] = {
        B({'I', 'D', 0xFE, '1', '2', 0xFE, '3'}),
        B({'I', 0xFE, '0', 0xFE, 0x02}),
        B({'U', 'R', 0x70}),
    };
    // The values aim at the edges of the format: a NUL, an extra mark, '/' just below the digits,
    // the top digit, a letter and the highest byte.
    const uint8_t subst[] = {0x00, 0xFE, '/', '9', 'a', 0xFF};
    int runs = 0;
    auto check = [&](const Bytes &q) {
        // Lambdas without captures convert to plain function pointers, which lets four parsers
        // with different output types share one loop.
        int (*parsers[])(msg_cur *) = {
            [](msg_cur *c) { rf_partial p; return RfGetReadPartialQual(c, &p); },
            [](msg_cur *c) { rf_partial p; return RfGetWritePartialQual(c, &p); },
            [](msg_cur *c) { uint8_t m; return RfGetOpenQual(c, &m); },
            [](msg_cur *c) { rf_item_qual i; return RfGetItemQual(c, &i); },
        };
        for (auto *parse : parsers) {
            msg_cur c = CurInit(q.data(), q.size());
            int rc = parse(&c);
            EXPECT_TRUE(rc == VYS_WIRE_OK || rc == RF_EFORM);
            if (rc == VYS_WIRE_OK) EXPECT_EQ(c.pos, c.end);
            else EXPECT_EQ(c.pos, q.data());
            runs++;
        }
    };
    for (const Bytes &g : good) {
        // n runs from 0 to the full size, so both the empty input and the unchanged one are tried.
        for (size_t n = 0; n <= g.size(); n++) check(Bytes(g.begin(), g.begin() + static_cast<long>(n)));
        for (size_t i = 0; i < g.size(); i++)
            for (uint8_t s : subst) {
                Bytes m = g;
                m[i] = s;
                check(m);
            }
    }
    // Guards against loops that quietly do nothing. The real count is 18 truncations plus 15 * 6 =
    // 90 changes, each given to 4 parsers: 432 runs.
    EXPECT_GT(runs, 100);
}

} // namespace
