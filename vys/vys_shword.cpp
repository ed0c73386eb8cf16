// One name as one literal shell word.
#include "vys_shword.h"

#include <cstring>

size_t VysShellWordSize(const char *Name)
{
    size_t n = 3;   // two quotes and the terminator
    for (const char *p = Name ? Name : ""; *p; ++p) n += *p == '\'' ? 4 : 1;
    return n;
}

int VysShellWord(char *Out, size_t Size, const char *Name)
{
    if (Out == nullptr || Size == 0) return -1;
    if (Name == nullptr) Name = "";
    if (VysShellWordSize(Name) > Size) {
        if (Size >= 3) memcpy(Out, "''", 3);
        else Out[0] = '\0';
        return -1;
    }
    char *o = Out;
    *o++ = '\'';
    for (const char *p = Name; *p; ++p) {
        if (*p == '\'') {
            memcpy(o, "'\\''", 4);   // close, escaped quote, reopen
            o += 4;
        } else {
            *o++ = *p;
        }
    }
    *o++ = '\'';
    *o = '\0';
    return 0;
}
