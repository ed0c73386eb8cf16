// The relay's session text JX_REWIREOUT: what hubd hands rewire of an
// incoming session connect, written by hubd and read by rewire.
//
// Eleven items separated by single blanks; an empty text item is just the
// blank after it, so k + 1 blanks between two items mean k empty items:
//   0 revision  1 class  2 connect flags  3 time-out  (decimal)
//   4 system  5 user id (with its ',' and password form)  6 line id
//   7 account  8 server name  9 client id  (texts)
//   10 hop count (decimal: the header reference of the incoming message)
// Inside a text item a blank is written "%20" and a '%' "%25", so that no
// item holds a blank; every other byte stands as it is.
#pragma once

#include <cstddef>

#include "vys_sconnect.h"

enum {
    VYS_REWIREOUT_ITEMS = 11,
    // Room for the longest text: six texts each three times 50 bytes, the numbers, the blanks.
    VYS_REWIREOUT_MAX = 6 * 3 * VYS_SC_TEXT + 5 * 12 + VYS_REWIREOUT_ITEMS,
};

// Writes the text of S (Protocol, Class, Flags, Timeout, the six texts,
// Reference) into Out (Size bytes, terminated). 0, or 11051 when it does
// not fit.
[[nodiscard]] int VysRewireOutFormat(const vys_sconnect *S, char *Out, size_t Size);

// Reads a text made by VysRewireOutFormat into *S. Flags and time-out keep
// their low 8 bits. 0; 11051 for another number of items, a number that is
// not a whole decimal number (the hop count 0 to 255), a '%' that is not
// "%20" or "%25", or a text longer than 50 bytes once decoded. *Items gets
// the number of items found (may be null).
[[nodiscard]] int VysRewireOutParse(const char *Text, vys_sconnect *S, int *Items = nullptr);
