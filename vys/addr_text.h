// Small helpers shared by the address modules (private to the library).
#pragma once

#include "vys_addr.h"

#include <cstring>

namespace vys_addr {

// Length of the NUL-terminated text in a GetAddr buffer, or -1 when the
// buffer holds no terminator within its 81 bytes.
inline int TextLen(const uchar *AddrBuff)
{
    const void *z = memchr(AddrBuff, '\0', VYS_ADDR_BUF);
    return z == nullptr ? -1 : static_cast<int>(static_cast<const uchar *>(z) - AddrBuff);
}

inline int HexDigit(uchar c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A pair converted as far as its leading hex digits go (0 when none).
inline uchar LooseHex(const uchar *p)
{
    int v = 0;
    for (int i = 0; i < 2; ++i) {
        int d = HexDigit(p[i]);
        if (d < 0) break;
        v = v * 16 + d;
    }
    return static_cast<uchar>(v);
}

// A parse position inside [Pos, End) of the text.
struct text_cur {
    const uchar *Pos;
    const uchar *End;
    int Left() const { return static_cast<int>(End - Pos); }
};

// Reads LL (two hex digits, loose) and checks the separator after it is
// Sep: 0 with the length, else 11012.
int LooseLength(text_cur *c, uchar Sep, int *Len);
// Reads N loose hex pairs into Out (room checked by the caller); 11012 when
// the text has fewer than 2*N characters left.
int LooseBytes(text_cur *c, int N, uchar *Out);
// Position of the next '/' at or after c->Pos, or End.
const uchar *NextSlash(const text_cur *c);

} // namespace vys_addr
