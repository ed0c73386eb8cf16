// The settings reader: decimal texts as numbers in a range, and the same
// texts as environment settings. Byte 0 picks the range, the rest is the text.
#include "fuzz_common.h"

#include "vys_settings.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct range {
    long long lo, hi;
};
const range Ranges[] = {
    {0, 10}, {INT_MIN, INT_MAX}, {0, INT_MAX}, {INT_MIN, UINT_MAX}, {LLONG_MIN, LLONG_MAX}, {-5, -5},
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1) return 0;
    const range r = Ranges[Data[0] % (sizeof Ranges / sizeof Ranges[0])];
    std::string text(reinterpret_cast<const char *>(Data + 1), Size - 1);
    text = text.substr(0, text.find('\0'));

    long long v = 12345;
    bool ok = VysParseInt(text.c_str(), r.lo, r.hi, &v);
    if (ok) {
        // A number taken is in its range and reads back the same.
        FUZZ_CHECK(v >= r.lo && v <= r.hi);
        char again[32];
        snprintf(again, sizeof again, "%lld", v);
        long long w = 0;
        FUZZ_CHECK(VysParseInt(again, r.lo, r.hi, &w) && w == v);
        FUZZ_CHECK(!text.empty() && text.find_first_of(" \t\n") == std::string::npos);
    } else {
        FUZZ_CHECK(v == 12345);
    }

    if (r.lo >= INT_MIN && r.hi <= INT_MAX) {
        const int lo = static_cast<int>(r.lo), hi = static_cast<int>(r.hi);
        setenv("VYS_FUZZ_SETTING", text.c_str(), 1);
        int e = VysEnvInt("VYS_FUZZ_SETTING", lo, hi, 777);
        FUZZ_CHECK(ok ? e == static_cast<int>(v) : e == 777);
        int f = VysEnvFlag("VYS_FUZZ_SETTING", 9);
        FUZZ_CHECK(f == 0 || f == 1 || f == 9);
        unsetenv("VYS_FUZZ_SETTING");
    }
    return 0;
}
