// Settings from the environment and decimal numbers from text: what is
// taken as a number, and what falls back to the default.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vys_settings.h"

namespace {

// Rejected rows carry a value of 0 that is not compared: the loop then expects the output to keep
// its old content.
struct parse_case {
    const char *text;
    long long lo, hi;
    bool ok;
    long long value;
};

TEST(Settings, WholeDecimalNumbersInRange)
{
    const parse_case cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"-5", -10, 10, true, -5},
        {"+7", 0, 10, true, 7},
        {"007", 0, 10, true, 7},
        {"", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},   // no blanks before
        {"5 ", 0, 10, false, 0},   // nor after
        {"5x", 0, 10, false, 0},
        {"0x10", 0, 100, false, 0},   // decimal only
        {"-", -10, 10, false, 0},
        {"+-3", -10, 10, false, 0},
        {"2147483647", 0, INT_MAX, true, INT_MAX},
        {"2147483648", 0, INT_MAX, false, 0},
        {"4294967295", INT_MIN, UINT_MAX, true, 4294967295LL},
        {"99999999999999999999", LLONG_MIN, LLONG_MAX, false, 0},   // overflow
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
    };
    for (const parse_case &c : cases) {
        // No row has -42 as its value, so a write on failure shows up as well as a missing write
        // on success.
        long long v = -42;
        EXPECT_EQ(VysParseInt(c.text, c.lo, c.hi, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.ok ? c.value : -42) << '"' << c.text << '"';
    }
    long long v = 1;
    EXPECT_FALSE(VysParseInt(nullptr, 0LL, 10LL, &v));
    int i = 3;
    EXPECT_TRUE(VysParseInt("-2147483648", INT_MIN, INT_MAX, &i));
    EXPECT_EQ(i, INT_MIN);
    // One above the limit. The variable still holds INT_MIN from the call before, and a refused
    // number must leave it so.
    EXPECT_FALSE(VysParseInt("60001", 0, 60000, &i));
    EXPECT_EQ(i, INT_MIN);
}

// The two readers part ways on numbers outside 0 to 500: for 501 the integer falls back to 77,
// while the flag is 1, as for any nonzero number in the table. Text that is no whole number, such
// as 12ms, gives both defaults.
struct env_case {
    const char *value;   // null: unset
    int asInt;           // VysEnvInt(name, 0, 500, 77)
    int asFlag;          // VysEnvFlag(name, 5)
};

TEST(Settings, EnvironmentIntegersAndFlagsFallBackToTheirDefault)
{
    const env_case cases[] = {
        {nullptr, 77, 5}, {"", 77, 5},     {"0", 0, 0},       {"500", 500, 1}, {"501", 77, 1},
        {"-1", 77, 1},    {"12ms", 77, 5}, {"yes", 77, 5},    {" 3", 77, 5},   {"99999999999", 77, 1},
    };
    for (const env_case &c : cases) {
        if (c.value != nullptr)
            setenv("VYS_SETTING_TEST", c.value, 1);
        else
            unsetenv("VYS_SETTING_TEST");
        // A marker that both readers must leave in place, whatever their conversion does to errno
        // on the way.
        errno = ENOTTY;
        EXPECT_EQ(VysEnvInt("VYS_SETTING_TEST", 0, 500, 77), c.asInt) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(VysEnvFlag("VYS_SETTING_TEST", 5), c.asFlag) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(errno, ENOTTY);
    }
    unsetenv("VYS_SETTING_TEST");
}

}  // namespace
