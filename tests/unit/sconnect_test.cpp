// The session-connect codec: the message bytes of both levels both ways, the
// header and text rules, and the "user,password" split.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_sconnect.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the pieces byte for byte. A bare literal ends at its first zero byte when it becomes a
// std::string, so the 11 leading bytes of a message, which contain zeros, are passed as strings
// with an explicit length. No terminator is added; an end mark has to be part of the piece.
Bytes Cat(std::initializer_list<std::string> Parts)
{
    Bytes b;
    for (const std::string &p : Parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Builds a record from plain values. snprintf cuts a text to its field and keeps the terminator,
// so an overlong text is shortened here without notice; the 50-letter texts of the largest message
// need fields of at least 51 bytes to come through whole.
vys_sconnect Rec(int Level, int Class, int Flags, int Timeout, int Reference, const char *System, const char *Userid,
                 const char *Lineid, const char *Account, const char *Server, const char *ClientId)
{
    vys_sconnect s;
    memset(&s, 0, sizeof s);
    snprintf(s.System, sizeof s.System, "%s", System);
    snprintf(s.Userid, sizeof s.Userid, "%s", Userid);
    snprintf(s.Lineid, sizeof s.Lineid, "%s", Lineid);
    snprintf(s.Account, sizeof s.Account, "%s", Account);
    snprintf(s.ServerName, sizeof s.ServerName, "%s", Server);
    snprintf(s.ClientId, sizeof s.ClientId, "%s", ClientId);
    // Level, class and hop count are narrowed to one byte here, while flags and time-out are
    // stored whole. That lets a test hand the encoder 0x1234 or 300 and see what it does with the
    // upper bits.
    s.Protocol = static_cast<unsigned char>(Level);
    s.Class = static_cast<unsigned char>(Class);
    s.Flags = Flags;
    s.Timeout = Timeout;
    s.Reference = static_cast<unsigned char>(Reference);
    return s;
}

// Texts are compared up to their terminator and numbers one by one. A memcmp of the records would
// also look at padding and at bytes behind the terminators, where equal records may differ.
// EXPECT, not ASSERT, lets one run report several differing fields.
void ExpectSame(const vys_sconnect &A, const vys_sconnect &B, const char *What)
{
    EXPECT_STREQ(A.System, B.System) << What;
    EXPECT_STREQ(A.Userid, B.Userid) << What;
    EXPECT_STREQ(A.Lineid, B.Lineid) << What;
    EXPECT_STREQ(A.Account, B.Account) << What;
    EXPECT_STREQ(A.ServerName, B.ServerName) << What;
    EXPECT_STREQ(A.ClientId, B.ClientId) << What;
    EXPECT_EQ(A.Protocol, B.Protocol) << What;
    EXPECT_EQ(A.Class, B.Class) << What;
    EXPECT_EQ(A.Flags, B.Flags) << What;
    EXPECT_EQ(A.Timeout, B.Timeout) << What;
    EXPECT_EQ(A.Reference, B.Reference) << What;
}

// A record and its message, read and written by the pair.
struct wire_case {
    const char *what;
    vys_sconnect rec;
    Bytes msg;
};

TEST(SessionConnectCodec, BothLevelsBothWays)
{
    // The header takes 8 bytes, with the data length big-endian in the last four. Data byte 0
    // holds the level in its high half and the class in its low half: 0x12 is level 1, class 2. In
    // the first case the texts with their marks take 4+4+12+4+4+9 = 37 bytes, and 3 for class,
    // flags and time-out make 40, or 0x28. The largest message has 3 + 6*51 = 309 data bytes, or
    // 0x135.
    const wire_case cases[] = {
        // Class 2, flags 0x20, time-out 2; texts of 3, 3, 11, 3, 3 and 8 bytes.
        {"level 1",
         Rec(1, IPC_CLASS_PROGRAM, SERVER_NOSTART, 2, 0, "SYS", "usr", "UNIX-0-tty1", "acc", "srv", "CLIENT01"),
         Cat({std::string("\x80\x01\x00\x00\x00\x00\x00\x28\x12\x20\x02", 11), "SYS\xFE", "usr\xFE", "UNIX-0-tty1\xFE",
              "acc\xFE", "srv\xFE", "CLIENT01\xFF"})},
        // The same at level 0: no user id; the account is the second text.
        {"level 0", Rec(0, IPC_CLASS_PROGRAM, SERVER_NOSTART, 2, 0, "SYS", "", "UNIX-0-tty1", "acc", "srv", "CLIENT01"),
         Cat({std::string("\x80\x01\x00\x00\x00\x00\x00\x24\x02\x20\x02", 11), "SYS\xFE", "acc\xFE", "srv\xFE",
              "CLIENT01\xFE", "UNIX-0-tty1\xFE"})},
        {"level 1, relayed twice, every text empty",
         Rec(1, IPC_CLASS_TERMINAL, 0, 0, 2, "", "", "", "", "", ""),
         Cat({std::string("\x80\x01\x02\x00\x00\x00\x00\x09\x11\x00\x00", 11), "\xFE\xFE\xFE\xFE\xFE\xFF"})},
        {"level 1, the largest message",
         Rec(1, IPC_CLASS_TERMINAL, 0xFF, 255, 0, std::string(50, 's').c_str(), std::string(50, 'u').c_str(),
             std::string(50, 'l').c_str(), std::string(50, 'a').c_str(), std::string(50, 'v').c_str(),
             std::string(50, 'c').c_str()),
         Cat({std::string("\x80\x01\x00\x00\x00\x00\x01\x35\x11\xFF\xFF", 11), std::string(50, 's') + "\xFE",
              std::string(50, 'u') + "\xFE", std::string(50, 'l') + "\xFE", std::string(50, 'a') + "\xFE",
              std::string(50, 'v') + "\xFE", std::string(50, 'c') + "\xFF"})},
    };
    for (const wire_case &c : cases) {
        uint8_t buf[VYS_SC_MSG_MAX];
        int len = 0;
        ASSERT_EQ(VysScEncode(&c.rec, buf, sizeof buf, &len), VYS_OK) << c.what;
        EXPECT_EQ(Bytes(buf, buf + len), c.msg) << c.what;
        // Reading starts from the expected bytes and not from buf, so a mistake made alike by the
        // encoder and the decoder cannot cancel itself out.
        const vys_hdr h = VysGetHdr(c.msg.data());
        EXPECT_EQ(VysScCheckHeader(&h), VYS_OK) << c.what;
        vys_sconnect back;
        // The decoder is given the data behind the header, so the hop count, which travels in
        // header byte 2, has to be passed separately. ASSERT matters here: back is uninitialised
        // until a decode succeeds.
        ASSERT_EQ(VysScDecode(c.msg.data() + VYS_HDR_LEN, static_cast<int>(h.DataLength), h.Reference, &back), VYS_OK)
            << c.what;
        ExpectSame(back, c.rec, c.what);
    }
}

TEST(SessionConnectCodec, TheEncoderOnlySendsWhatTheCalledSideCanRead)
{
    vys_sconnect s = Rec(1, IPC_CLASS_PROGRAM, 0x1234, 300, 7, "SYS", "usr", "lid", "acc", "srv", "cid");
    uint8_t buf[VYS_SC_MSG_MAX];
    int len = 0;
    // Flags and time-out go as their low 8 bits.
    ASSERT_EQ(VysScEncode(&s, buf, sizeof buf, &len), VYS_OK);
    EXPECT_EQ(buf[8 + 1], 0x34);
    EXPECT_EQ(buf[8 + 2], 300 & 0xFF);
    EXPECT_EQ(buf[2], 7);   // the hop count at level 1 ...
    // Reference is still 7 in the record; the level alone decides whether it reaches header byte
    // 2.
    s.Protocol = 0;
    ASSERT_EQ(VysScEncode(&s, buf, sizeof buf, &len), VYS_OK);
    EXPECT_EQ(buf[2], 0);   // ... and none at level 0
    // A text holding an end mark is refused with its field's code; nothing is written.
    struct mark_case {
        // Points into s itself, so a byte stored through it changes the very record that is
        // encoded next.
        char *field;
        int rc;
    };
    // The record is still at level 0 during this loop. A mark in Userid is refused all the same,
    // although a level 0 message carries no user id: the texts are checked regardless of level.
    for (uint8_t mark : {uint8_t{0xFE}, uint8_t{0xFF}}) {
        const mark_case marks[] = {{s.System, VYS_ENOTFOUND},     {s.Userid, VYS_EUSERID},
                                   {s.Account, VYS_EUSERID},      {s.ServerName, VYS_ESERVERNAME},
                                   {s.ClientId, VYS_EBADVALUE},   {s.Lineid, VYS_EBADVALUE}};
        for (const mark_case &m : marks) {
            // Each of the six texts has three letters, so byte 1 lies inside the text. Putting it
            // back leaves one bad text per case, and with it one possible return code.
            char saved = m.field[1];
            m.field[1] = static_cast<char>(mark);
            EXPECT_EQ(VysScCheckTexts(&s), m.rc);
            EXPECT_EQ(VysScEncode(&s, buf, sizeof buf, &len), m.rc);
            // Before the first refusal len still held the length of the last good message, so 0
            // shows that the encoder resets it on failure.
            EXPECT_EQ(len, 0);
            m.field[1] = saved;
        }
    }
    s.Protocol = 2;
    EXPECT_EQ(VysScEncode(&s, buf, sizeof buf, &len), VYS_EREVISION);
    s.Protocol = 1;
    // This record needs 8 + 3 + 6*4 = 35 bytes, so a 20-byte buffer is refused.
    EXPECT_EQ(VysScEncode(&s, buf, 20, &len), VYS_EBADVALUE);
}

TEST(SessionConnectCodec, HeaderRules)
{
    struct hdr_case {
        vys_hdr h;
        int rc;
    };
    // The data length must be at least 3 (class, flags, time-out) and at most VYS_SC_DATA_MAX,
    // both included. Too short and too long have different codes. The last case guards the
    // unsigned comparison: taken as signed, 0xFFFFFFFF would be -1 and be reported as too short.
    const hdr_case cases[] = {
        {{0x8001, 0, 0, 3}, VYS_OK},
        {{0x8001, 9, 0, VYS_SC_DATA_MAX}, VYS_OK},
        {{0x8001, 0, 0, VYS_SC_DATA_MAX + 1}, VYS_ENOTALLOWED},
        {{0x8002, 0, 0, 3}, VYS_ENOTALLOWED},
        {{0x8001, 0, 1, 3}, VYS_ENOTALLOWED},
        {{0x8001, 0, 0, 2}, VYS_EBADREPLY},
        {{0x8001, 0, 0, 0xFFFFFFFFu}, VYS_ENOTALLOWED},
    };
    for (const hdr_case &c : cases)
        EXPECT_EQ(VysScCheckHeader(&c.h), c.rc) << c.h.Function << " " << int(c.h.QualLength) << " " << c.h.DataLength;
}

TEST(SessionConnectCodec, DecoderTextRules)
{
    struct text_case {
        const char *what;
        std::string data;   // from data byte 0
        int rc;
    };
    const std::string u50(50, 'u'), u51(51, 'u'), c60(60, 'c');
    const std::string one("\x11\x00\x00", 3), zero("\x02\x00\x00", 3);
    // A text that others follow must end with its mark within 50 bytes. The last one is treated
    // more gently: it may end with the data, and 60 bytes are cut to 50. Literals are split after
    // "\xFE" where a, c or another hex digit follows, since the escape would otherwise swallow
    // that letter.
    const text_case cases[] = {
        {"empty texts are their marks", one + "\xFE\xFE\xFE\xFE\xFE\xFF", VYS_OK},
        {"a text of 50 bytes", one + "\xFE" + u50 + "\xFE\xFE\xFE\xFE\xFF", VYS_OK},
        {"a text of 51 bytes", one + "\xFE" + u51 + "\xFE\xFE\xFE\xFE\xFF", VYS_EBADMSG},
        {"the last text ends with the data and is cut at 50", one + "\xFE\xFE\xFE\xFE\xFE" + c60, VYS_OK},
        {"a text running past the data", one + "SYS", VYS_EBADMSG},
        {"a second text running past the data", one + "SYS\xFEusr", VYS_EBADMSG},
        {"no texts at all", one, VYS_EBADMSG},
        {"level 0: five texts", zero + "SYS\xFE" "acc\xFEsrv\xFE" "cid\xFElid\xFE", VYS_OK},
        {"level 0: the last text may end with the data", zero + "\xFE\xFE\xFE\xFElid", VYS_OK},
        {"revision 2", std::string("\x21\x00\x00", 3) + "\xFE\xFE\xFE\xFE\xFE\xFF", VYS_EREVISION},
        {"shorter than class, flags and time-out", std::string("\x11\x00", 2), VYS_EBADREPLY},
    };
    for (const text_case &c : cases) {
        // The data in a buffer of its own size: nothing past it is looked at.
        std::vector<uint8_t> d(c.data.begin(), c.data.end());
        vys_sconnect s;
        EXPECT_EQ(VysScDecode(d.data(), static_cast<int>(d.size()), 0, &s), c.rc) << c.what;
    }
    vys_sconnect s;
    const std::string cut = one + "\xFE\xFE\xFE\xFE\xFE" + c60;
    ASSERT_EQ(VysScDecode(reinterpret_cast<const uint8_t *>(cut.data()), static_cast<int>(cut.size()), 0, &s), VYS_OK);
    EXPECT_EQ(std::string(s.ClientId), std::string(50, 'c'));
    // Data byte 0 is 0x02, so level 0 and class 2; 0x10 and 0x05 are the flags and the time-out
    // checked below.
    const std::string lev0 = std::string("\x02\x10\x05", 3) + "SYS\xFE" "acc,pw\xFEsrv\xFE" "cid\xFElid\xFE";
    ASSERT_EQ(VysScDecode(reinterpret_cast<const uint8_t *>(lev0.data()), static_cast<int>(lev0.size()), 0, &s),
              VYS_OK);
    EXPECT_STREQ(s.Account, "acc,pw");   // the codec keeps level 0's second text as the account
    EXPECT_STREQ(s.Userid, "");
    EXPECT_EQ(s.Flags, 0x10);
    EXPECT_EQ(s.Timeout, 5);
}

TEST(UserPassword, SplitAtTheFirstComma)
{
    struct split_case {
        const char *text;
        const char *user;
        const char *password;
        // Tells "joe," from "joe": both give an empty password, but the first has a comma and so
        // counts as having one.
        bool has;
    };
    const split_case cases[] = {
        {"joe,secret", "joe", "secret", true}, {"joe", "joe", "", false},    {",pw", "", "pw", true},
        {"joe,", "joe", "", true},             {"a,b,c", "a", "b,c", true}, {"", "", "", false},
    };
    for (const split_case &c : cases) {
        vys_userpw u = VysSplitUserPw(c.text);
        // The user part is a length into the caller's text and not a terminated string, so it has
        // to be cut out by UserLength.
        EXPECT_EQ(std::string(c.text, u.UserLength), c.user) << c.text;
        EXPECT_STREQ(u.Password, c.password) << c.text;
        EXPECT_EQ(u.HasPassword, c.has) << c.text;
        char out[51];
        EXPECT_EQ(VysUserPart(c.text, out, sizeof out), static_cast<int>(strlen(c.user))) << c.text;
        EXPECT_STREQ(out, c.user) << c.text;
    }
    vys_userpw none = VysSplitUserPw(nullptr);
    EXPECT_EQ(none.UserLength, 0u);
    EXPECT_FALSE(none.HasPassword);
    // Four bytes hold three letters and the terminator: "abcd" fails and "abc" just fits. The
    // "xyz" put in beforehand makes it visible that a failure empties the buffer.
    char small[4] = "xyz";
    EXPECT_EQ(VysUserPart("abcd,pw", small, sizeof small), -1);   // does not fit: left empty
    EXPECT_STREQ(small, "");
    EXPECT_EQ(VysUserPart("abc,pw", small, sizeof small), 3);
    EXPECT_STREQ(small, "abc");
}

} // namespace
