// The relay's session text: hubd writes it, rewire reads it.
#include "vys_rewire.h"

#include <cstdio>
#include <cstring>

#include "vys_codes.h"
#include "vys_settings.h"

namespace {

// A text item with its blanks and '%' written as escapes. false when it does not fit.
bool PutText(char *Out, size_t Size, size_t *At, const char *Text)
{
    for (const char *p = Text; *p != '\0'; ++p) {
        const char *piece = *p == ' ' ? "%20" : *p == '%' ? "%25" : nullptr;
        size_t n = piece != nullptr ? 3 : 1;
        // The comparison keeps one byte free for the separator or terminator that follows, and
        // nothing of a piece is written unless all of it fits.
        if (*At + n >= Size) return false;
        if (piece != nullptr)
            memcpy(Out + *At, piece, 3);
        else
            Out[*At] = *p;
        *At += n;
    }
    return true;
}

bool PutNumber(char *Out, size_t Size, size_t *At, int Value)
{
    int n = snprintf(Out + *At, Size - *At, "%d", Value);
    // snprintf may already have written a cut number here; the position stays put and
    // VysRewireOutFormat empties the text.
    if (n < 0 || static_cast<size_t>(n) >= Size - *At) return false;
    *At += static_cast<size_t>(n);
    return true;
}

// Decodes the item [From, To) into a 51-byte field.
bool GetText(char (&Field)[VYS_SC_TEXT + 1], const char *From, const char *To)
{
    size_t n = 0;
    for (const char *p = From; p < To; ++p) {
        char c = *p;
        if (c == '%') {
            // Only the two escapes that PutText writes are accepted. The length test keeps the
            // look-ahead inside the item, so "ab%2" is refused.
            if (To - p < 3 || p[1] != '2' || (p[2] != '0' && p[2] != '5')) return false;
            c = p[2] == '0' ? ' ' : '%';
            p += 2;
        }
        // The limit counts decoded characters, so an item full of escapes may be three times as
        // long as the field.
        if (n == VYS_SC_TEXT) return false;
        Field[n++] = c;
    }
    Field[n] = '\0';
    return true;
}

bool GetNumber(const char *From, const char *To, int Lo, int Hi, int *Out)
{
    char text[16];
    size_t n = static_cast<size_t>(To - From);
    // Items end at a blank, not at a terminator, hence the copy. Fifteen characters fit, more than
    // the eleven of "-2147483647"; an empty number is refused.
    if (n == 0 || n >= sizeof text) return false;
    memcpy(text, From, n);
    text[n] = '\0';
    return VysParseInt(text, Lo, Hi, Out);
}

} // namespace

// Writes four numbers, six texts and Reference, split by single blanks, in the order
// VysRewireOutParse expects. An empty text shows as two blanks in a row and is read back as empty.
// If anything does not fit, Out becomes an empty string rather than a cut record.
int VysRewireOutFormat(const vys_sconnect *S, char *Out, size_t Size)
{
    if (Size == 0) return VYS_EBADMSG;
    size_t at = 0;
    const int numbers[] = {S->Protocol, S->Class, S->Flags, S->Timeout};
    const char *const texts[] = {S->System, S->Userid, S->Lineid, S->Account, S->ServerName, S->ClientId};
    bool ok = true;
    for (int v : numbers) {
        ok = ok && PutNumber(Out, Size, &at, v) && at + 1 < Size;
        if (ok) Out[at++] = ' ';
    }
    for (const char *t : texts) {
        ok = ok && PutText(Out, Size, &at, t) && at + 1 < Size;
        if (ok) Out[at++] = ' ';
    }
    ok = ok && PutNumber(Out, Size, &at, S->Reference);
    if (!ok) {
        Out[0] = '\0';
        return VYS_EBADMSG;
    }
    Out[at] = '\0';
    return VYS_OK;
}

int VysRewireOutParse(const char *Text, vys_sconnect *S, int *Items)
{
    const char *from[VYS_REWIREOUT_ITEMS], *to[VYS_REWIREOUT_ITEMS];
    int n = 0;
    const char *p = Text;
    for (;;) {
        const char *blank = strchr(p, ' ');
        const char *end = blank != nullptr ? blank : p + strlen(p);
        if (n < VYS_REWIREOUT_ITEMS) {
            from[n] = p;
            to[n] = end;
        }
        // Counting goes on after the arrays are full, so Items gets the true number and surplus
        // items are refused instead of ignored.
        ++n;
        if (blank == nullptr) break;
        p = blank + 1;
    }
    if (Items != nullptr) *Items = n;
    if (n != VYS_REWIREOUT_ITEMS) return VYS_EBADMSG;
    memset(S, 0, sizeof *S);
    int rev = 0, cls = 0, flags = 0, timeout = 0, hop = 0;
    char (*const fields[])[VYS_SC_TEXT + 1] = {&S->System, &S->Userid, &S->Lineid, &S->Account, &S->ServerName,
                                                &S->ClientId};
    bool ok = GetNumber(from[0], to[0], 0, 255, &rev) && GetNumber(from[1], to[1], 0, 255, &cls) &&
              GetNumber(from[2], to[2], -2147483647, 2147483647, &flags) &&
              GetNumber(from[3], to[3], -2147483647, 2147483647, &timeout) &&
              GetNumber(from[10], to[10], 0, 255, &hop);
    for (int i = 0; ok && i < 6; ++i) ok = GetText(*fields[i], from[4 + i], to[4 + i]);
    if (!ok) {
        memset(S, 0, sizeof *S);
        return VYS_EBADMSG;
    }
    S->Protocol = static_cast<unsigned char>(rev);
    S->Class = static_cast<unsigned char>(cls);
    // Just the low eight bits are kept: 300 becomes 44 and -1 becomes 255.
    S->Flags = flags & 0xFF;
    S->Timeout = timeout & 0xFF;
    S->Reference = static_cast<unsigned char>(hop);
    return VYS_OK;
}
