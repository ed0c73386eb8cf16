// The relay's session text (JX_REWIREOUT): what hubd writes, rewire reads
// back unchanged; what is not such a text is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vys_codes.h"
#include "vys_rewire.h"

namespace {

// Builds a record from six strings and fixed numbers, so the expected texts all start with "1 2 48
// 5" (Flags 0x30 is 48) and end in 3. snprintf cuts a string that is too long for its field and
// terminates it.
vys_sconnect Record(const char *System, const char *Userid, const char *Lineid, const char *Account,
                    const char *Server, const char *ClientId)
{
    vys_sconnect s{};
    snprintf(s.System, sizeof s.System, "%s", System);
    snprintf(s.Userid, sizeof s.Userid, "%s", Userid);
    snprintf(s.Lineid, sizeof s.Lineid, "%s", Lineid);
    snprintf(s.Account, sizeof s.Account, "%s", Account);
    snprintf(s.ServerName, sizeof s.ServerName, "%s", Server);
    snprintf(s.ClientId, sizeof s.ClientId, "%s", ClientId);
    s.Protocol = 1;
    s.Class = 2;
    s.Flags = 0x30;
    s.Timeout = 5;
    s.Reference = 3;
    return s;
}

TEST(RewireOut, WrittenAndReadBack)
{
    // Blanks and percent signs are the worst case for length, since each is written as three
    // characters: 50 of them take 150, and six such fields up to 900 before the numbers and
    // separators are added.
    const std::string fifty(50, ' '), percents(50, '%');
    struct Case {
        vys_sconnect s;
        // The expected texts show the format. Empty fields keep their separators, so six of them
        // leave seven blanks in a row. A percent sign is escaped as well: the account "%20"
        // becomes "%2520" and so does not come back as a blank.
        const char *text;   // null: not compared
    } const cases[] = {
        {Record("FAR", "joe,+secret", "L1", "acc", "srv", "A*joe"), "1 2 48 5 FAR joe,+secret L1 acc srv A*joe 3"},
        {Record("FAR", "joe", "L1", "", "", "A*joe"), "1 2 48 5 FAR joe L1   A*joe 3"},
        {Record("", "", "", "", "", ""), "1 2 48 5       3"},
        {Record("FAR", "joe,+a b%c", "L 1", "%20", "s r v", "A*joe"),
         "1 2 48 5 FAR joe,+a%20b%25c L%201 %2520 s%20r%20v A*joe 3"},
        {Record(fifty.c_str(), percents.c_str(), fifty.c_str(), percents.c_str(), fifty.c_str(), percents.c_str()),
         nullptr},
        {Record("\t\x01\xfd", "joe,+~!#", "L-1-2", "a\tb", "/usr/bin/keshserver", "A*joe"), nullptr},
    };
    for (const Case &c : cases) {
        char text[VYS_REWIREOUT_MAX];
        ASSERT_EQ(VysRewireOutFormat(&c.s, text, sizeof text), VYS_OK) << c.s.Userid;
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text);
        }
        // The text has to stay on one line, whatever control characters the fields hold.
        EXPECT_EQ(strchr(text, '\n'), nullptr);
        // Left uninitialised on purpose of the comparison below: the bytes match only if the
        // parser sets the whole record, including what follows the end of each string.
        vys_sconnect back;
        int items = 0;
        ASSERT_EQ(VysRewireOutParse(text, &back, &items), VYS_OK) << text;
        EXPECT_EQ(items, VYS_REWIREOUT_ITEMS);
        // Both records start zeroed: read back, every byte is the same.
        EXPECT_EQ(memcmp(&c.s, &back, sizeof back), 0) << text;
    }
    // The longest record needs all the room there is, and no more.
    char small[20];
    // Case 4 is the record of blanks and percent signs, far too long for 20 bytes. A refusal must
    // leave an empty string, not the part that fitted.
    vys_sconnect s = cases[4].s;
    EXPECT_EQ(VysRewireOutFormat(&s, small, sizeof small), VYS_EBADMSG);
    EXPECT_STREQ(small, "");
}

TEST(RewireOut, Reading)
{
    // The item count is the number of blanks plus one, so an empty text has 1 item and a trailing
    // blank adds one. Eleven items are necessary but not enough: a bad number, a reference outside
    // 0 to 255, a cut-off escape or an overlong field is still refused. So is %41, although it
    // would decode to a plain letter.
    struct Case {
        const char *text;
        int rc;
        int items;
    } const cases[] = {
        {"1 2 16 5 FAR joe L1 acc srv A*joe 0", VYS_OK, 11},
        {"1 2 16 5 FAR joe L1 acc srv A*joe", VYS_EBADMSG, 10},
        {"1 2 16 5 FAR joe L1 acc srv A*joe 0 ", VYS_EBADMSG, 12},
        // Three blanks between the time-out and the user id: one item too many.
        {"1 2 16 5   joe L1 acc srv A*joe 0", VYS_EBADMSG, 12},
        {"", VYS_EBADMSG, 1},
        {"1 2 x 5 FAR joe L1 acc srv A*joe 0", VYS_EBADMSG, 11},
        {"1 2 16 5 FAR joe L1 acc srv A*joe 256", VYS_EBADMSG, 11},
        {"1 2 16 5 FAR joe L1 acc srv A*joe -1", VYS_EBADMSG, 11},
        {"1 2 16 5 FAR joe L1 acc srv A*joe ", VYS_EBADMSG, 11},
        {"1 2 16 5 FAR joe%2 L1 acc srv A*joe 0", VYS_EBADMSG, 11},
        {"1 2 16 5 FAR joe% L1 acc srv A*joe 0", VYS_EBADMSG, 11},
        {"1 2 16 5 FAR joe%41 L1 acc srv A*joe 0", VYS_EBADMSG, 11},
        {"1 2 16 5 FAR %20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20"
         "%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20 L1 acc srv A*joe 0",
         VYS_EBADMSG, 11},   // 51 bytes once decoded
        {"1 2 16 5 FAR %20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20"
         "%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20%20 L1 acc srv A*joe 0",
         VYS_OK, 11},   // 50
    };
    for (const Case &c : cases) {
        vys_sconnect s;
        // Starts at a value that no case expects, which proves that the count is set on refusals
        // too.
        int items = -1;
        EXPECT_EQ(VysRewireOutParse(c.text, &s, &items), c.rc) << c.text;
        EXPECT_EQ(items, c.items) << c.text;
    }
    // Flags and time-out keep their low 8 bits.
    vys_sconnect s;
    // 272 is 256 + 16 and leaves 0x10; 300 is 256 + 44 and leaves 44. The reference is not reduced
    // in this way: 255 is its highest value, and 256 is refused in the cases above. The item count
    // may be left out of the call.
    ASSERT_EQ(VysRewireOutParse("0 1 272 300 FAR joe L1 acc srv A*joe 255", &s), VYS_OK);
    EXPECT_EQ(s.Flags, 0x10);
    EXPECT_EQ(s.Timeout, 44);
    EXPECT_EQ(s.Reference, 255);
    EXPECT_EQ(s.Class, 1);
    EXPECT_EQ(s.Protocol, 0);
}

} // namespace
