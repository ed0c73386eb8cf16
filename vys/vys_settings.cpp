// Settings from the environment and decimal numbers from text.
#include "vys_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

// Turns decimal text into a range-checked integer; the int overload and both environment readers
// go through this parser, which writes its result only on success.
bool VysParseInt(const char *Text, long long Lo, long long Hi, long long *Out)
{
    if (Text == nullptr || *Text == '\0') return false;
    // strtoll would take leading blanks; a setting is the number alone.
    if (*Text != '-' && *Text != '+' && (*Text < '0' || *Text > '9')) return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(Text, &end, 10);
    if (errno != 0 || end == Text || *end != '\0' || v < Lo || v > Hi) return false;
    *Out = v;
    return true;
}

bool VysParseInt(const char *Text, int Lo, int Hi, int *Out)
{
    long long v = 0;
    if (!VysParseInt(Text, static_cast<long long>(Lo), static_cast<long long>(Hi), &v)) return false;
    *Out = static_cast<int>(v);
    return true;
}

int VysEnvInt(const char *Name, int Lo, int Hi, int Default)
{
    int v = Default;
    int saved = errno;
    // An unset variable gives a null text, which the parser refuses like a malformed or
    // out-of-range one. A value of 5 for the range 0 to 3 gives Default, not 3.
    if (!VysParseInt(getenv(Name), Lo, Hi, &v)) v = Default;
    // The parser clears errno, so the caller's value is put back.
    errno = saved;
    return v;
}

int VysEnvFlag(const char *Name, int Default)
{
    long long v = 0;
    int saved = errno;
    bool ok = VysParseInt(getenv(Name), LLONG_MIN, LLONG_MAX, &v);
    errno = saved;
    if (!ok) return Default;
    return v != 0 ? 1 : 0;
}
