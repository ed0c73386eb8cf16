// Password scrambler: literal forms, round trips, the printable rule and the
// settings file.
#include "hub_scramble.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "auth_ns.h"
#include "vys_codes.h"

namespace {

class Scramble : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ScrSetParams(&ScrDefaultParams), VYS_OK); }
    void TearDown() override { ASSERT_EQ(ScrSetParams(&ScrDefaultParams), VYS_OK); }

    static std::string Scr(char Seed, const std::string &Clear)
    {
        char out[300];
        int count = -1;
        EXPECT_EQ(Roquet(Seed, Clear.c_str(), &count, out, sizeof out), VYS_OK);
        EXPECT_EQ(count, static_cast<int>(Clear.size() + 1));
        return std::string(out, static_cast<size_t>(count < 0 ? 0 : count));
    }
    static std::string Unscr(char Seed, const std::string &Form)
    {
        char out[300];
        EXPECT_EQ(Scyens(Seed, static_cast<int>(Form.size()), Form.data(), out, sizeof out), VYS_OK);
        return out;
    }
};

// Defaults: modulus 13, step 7, mask 0x1F. Worked by hand:
//   seed 'b' (98): key 7, 14, 21; "abc" -> mix 'f','l','v' -> rotate 's','y','i'.
//   seed 'e' (101): key 10, 17, 24, 31, 38, 45; "secret" -> 'y','t','{','m','c','y'
//     -> rotate 'l','g','{','z','p','l'.
//   seed 0xE9 (-23): key -10, -3 (low bits 0x16, 0x1D); "A1" -> 'W',',' -> 'J',','.
//   seed 'v' (118): key 1, 8; "pw" -> 'q', 0x7F -> 'd', 0x7F.
TEST_F(Scramble, LiteralForms)
{
    struct Case { char seed; const char *clear; const char *form; } cases[] = {
        {'b', "abc", "+syi"},
        {'e', "secret", "+lg{zpl"},
        {static_cast<char>(0xE9), "A1", "+J,"},
        {'v', "pw", "+d\x7f"},
        {'x', "", "+"},
        {0, "", "+"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Scr(c.seed, c.clear), c.form) << c.clear;
        EXPECT_EQ(Unscr(c.seed, c.form), c.clear) << c.clear;
    }
}

TEST_F(Scramble, ShortFormsGiveEmptyText)
{
    char out[4] = "zz";
    EXPECT_EQ(Scyens('a', 1, "+", out, sizeof out), VYS_OK);
    EXPECT_STREQ(out, "");
    strcpy(out, "zz");
    EXPECT_EQ(Scyens('a', 0, "", out, sizeof out), VYS_OK);
    EXPECT_STREQ(out, "");
}

// Every printable text comes back with every seed, and its form stays within
// 0x20..0x7F: never NUL, a line feed or a byte above 0x7F. The long text
// runs the key through its 8-bit wrap.
TEST_F(Scramble, RoundTripKeepsPrintableRange)
{
    std::string all;
    for (int c = 0x20; c <= 0x7E; c++) all += static_cast<char>(c);
    const std::string texts[] = {all, "a", "Passw0rd!", "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
                                 "zZ aA mM nN"};
    for (int seed = 0; seed < 256; seed++)
        for (const std::string &t : texts) {
            std::string f = Scr(static_cast<char>(seed), t);
            ASSERT_EQ(f.size(), t.size() + 1);
            ASSERT_EQ(f[0], '+');
            for (size_t i = 1; i < f.size(); i++) {
                unsigned char b = static_cast<unsigned char>(f[i]);
                ASSERT_TRUE(b >= 0x20 && b <= 0x7F) << "seed " << seed << " byte " << int(b);
            }
            ASSERT_EQ(Unscr(static_cast<char>(seed), f), t) << "seed " << seed;
        }
}

// Bytes outside 0x20..0x7F are not mixed: UTF-8 passwords round-trip, and a
// form never gains NUL, a line feed or a session-text end mark (0xFE, 0xFF).
TEST_F(Scramble, OtherBytesPassUnchanged)
{
    const std::string t = "\x01\x0a\x1f\xc3\xa9\xe1\xfe\xff";
    for (int seed = 0; seed < 256; seed++) {
        std::string f = Scr(static_cast<char>(seed), t);
        EXPECT_EQ(f.substr(1), t) << seed;
        EXPECT_EQ(Unscr(static_cast<char>(seed), f), t) << seed;
    }
}

TEST_F(Scramble, RotationOnlyTouchesLetters)
{
    struct Case { int in, out; } cases[] = {
        {'A', 'N'}, {'M', 'Z'}, {'N', 'A'}, {'Z', 'M'}, {'a', 'n'}, {'m', 'z'}, {'n', 'a'}, {'z', 'm'},
        {'@', '@'}, {'[', '['}, {'`', '`'}, {'{', '{'}, {'0', '0'}, {0x7F, 0x7F}, {0xC1, 0xC1}, {0xFF, 0xFF},
    };
    for (const Case &c : cases)
        EXPECT_EQ(static_cast<unsigned char>(Decay(static_cast<signed char>(c.in))), c.out) << c.in;
    for (int b = 0; b < 256; b++) {
        bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        if (!letter) {
            EXPECT_EQ(static_cast<unsigned char>(Decay(static_cast<signed char>(b))), b) << b;
        }
    }
}

TEST_F(Scramble, MixingKeepsLowBitsOfKeyOnly)
{
    EXPECT_EQ(Explore(0x07, 'a'), 'f');
    EXPECT_EQ(Explore(static_cast<signed char>(0xE7), 'a'), 'f');   // high key bits ignored
    EXPECT_EQ(Explore(0x1F, '~'), 'a');
    EXPECT_EQ(Explore(0x1F, '\n'), '\n');                           // not in 0x20..0x7F
}

TEST_F(Scramble, SmallBuffersAreRefused)
{
    char out[4] = "zz";
    int count = 9;
    EXPECT_EQ(Roquet('a', "abc", &count, out, 4), VYS_ETOOLONG);   // needs 5
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Roquet('a', "ab", &count, out, 4), VYS_OK);
    EXPECT_EQ(count, 3);
    strcpy(out, "zz");
    EXPECT_EQ(Scyens('a', 5, "+abcd", out, 4), VYS_ETOOLONG);      // needs 5
    EXPECT_STREQ(out, "");
}

// An empty text has no last character; nothing before it is read (a read
// before the allocation fails under the address sanitizer).
TEST_F(Scramble, EmptySeedTextReadsNothingBefore)
{
    auto text = std::make_unique<char[]>(1);
    text[0] = 0;
    EXPECT_EQ(ScrSeed(text.get(), 0), 0);
    EXPECT_EQ(ScrSeed("joe", 3), 'e');
    EXPECT_EQ(ScrSeed("joe,x", 3), 'e');
}

TEST_F(Scramble, ParametersChangeTheForm)
{
    const std::string base = Scr('b', "abc");
    scr_params p{.Modulus = 5, .Step = 3, .Mask = 0x0F};
    ASSERT_EQ(ScrSetParams(&p), VYS_OK);
    // seed 98 % 5 = 3: keys 3, 6, 9 -> 'b', 'd', 'j' -> 'o', 'q', 'w'.
    EXPECT_EQ(Scr('b', "abc"), "+oqw");
    EXPECT_EQ(Unscr('b', "+oqw"), "abc");
    EXPECT_NE(Scr('b', "abc"), base);

    const scr_params bad[] = {
        {.Modulus = 0, .Step = 7, .Mask = 0x1F},
        {.Modulus = 13, .Step = 0, .Mask = 0x1F},
        {.Modulus = 128, .Step = 7, .Mask = 0x1F},
        {.Modulus = 13, .Step = 7, .Mask = 0x20},
        {.Modulus = 13, .Step = 7, .Mask = -1},
    };
    for (const scr_params &b : bad) EXPECT_EQ(ScrSetParams(&b), VYS_EBADVALUE);
    EXPECT_EQ(Scr('b', "abc"), "+oqw");   // unchanged by the refusals
}

TEST(ScrambleSettings, FileReading)
{
    TempDir d;
    struct Case { const char *text; mode_t mode; int rc; scr_params want; } cases[] = {
        {"# settings\nmodulus 5\nstep 3\nmask 0x0f\n", 0600, VYS_OK, {5, 3, 0x0F}},
        {"step 9\n\n   # only the step\n", 0400, VYS_OK, {13, 9, 0x1F}},
        {"modulus 5\n", 0640, VYS_EBADVALUE, ScrDefaultParams},       // group may read
        {"modulus 5\n", 0602, VYS_EBADVALUE, ScrDefaultParams},       // others may write
        {"modulus five\n", 0600, VYS_EBADVALUE, ScrDefaultParams},
        {"mask 0x20\n", 0600, VYS_EBADVALUE, ScrDefaultParams},       // would leave the printable range
        {"modulus 0\n", 0600, VYS_EBADVALUE, ScrDefaultParams},
        {"seed 3\n", 0600, VYS_EBADVALUE, ScrDefaultParams},
        {"step 3 4\n", 0600, VYS_EBADVALUE, ScrDefaultParams},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(WriteFile(d / "scr", c.text, c.mode));
        scr_params got{};
        EXPECT_EQ(ScrReadParams((d / "scr").c_str(), &got), c.rc) << c.text;
        EXPECT_EQ(got.Modulus, c.want.Modulus) << c.text;
        EXPECT_EQ(got.Step, c.want.Step) << c.text;
        EXPECT_EQ(got.Mask, c.want.Mask) << c.text;
    }
    scr_params got{};
    EXPECT_EQ(ScrReadParams((d / "none").c_str(), &got), VYS_OK);
    EXPECT_EQ(got.Modulus, ScrDefaultParams.Modulus);
    EXPECT_EQ(ScrReadParams(d.path().c_str(), &got), VYS_EBADVALUE);   // a directory
}

// The settings file at its fixed place: read on first use; an invalid one
// stops the scrambler instead of producing forms that peers cannot read.
TEST(ScrambleSettings, FixedFileOnFirstUse)
{
    ASSERT_EQ(ScrSetParams(nullptr), VYS_OK);
    std::string r = RunWithPrivateEtc([] {
        if (!WriteFile(ScrParamFile, "modulus 5\nstep 3\nmask 0x0f\n", 0600)) return std::string("write failed");
        char out[8];
        int count;
        if (Roquet('b', "abc", &count, out, sizeof out) != VYS_OK || std::string(out) != "+oqw")
            return std::string("file not used: ") + out;
        return std::string();
    });
    EXPECT_EQ(r, "");
    r = RunWithPrivateEtc([] {
        if (!WriteFile(ScrParamFile, "modulus 5\n", 0644)) return std::string("write failed");
        char out[8];
        int count;
        if (Roquet('b', "abc", &count, out, sizeof out) != VYS_EBADVALUE) return std::string("scrambled anyway");
        if (Scyens('b', 4, "+oqw", out, sizeof out) != VYS_EBADVALUE) return std::string("unscrambled anyway");
        return std::string();
    });
    EXPECT_EQ(r, "");
}

}  // namespace
