// Reader of the 80-byte "number;text;" records of the error files and the
// message file.
#include "vys_errors.h"

#include <cerrno>
#include <cstring>

// Next field of a strtok-like split at ';': empty fields are skipped.
// Returns the field start and stores its length, or null when none is left.
static const char *NextField(const char *&Pos, const char *End, size_t *Len)
{
    while (Pos < End && *Pos == ';') ++Pos;
    if (Pos >= End) return nullptr;
    const char *start = Pos;
    while (Pos < End && *Pos != ';') ++Pos;
    *Len = static_cast<size_t>(Pos - start);
    return start;
}

int VysReadRecord(FILE *Fp, long Index, char *Text)
{
    Text[0] = '\0';
    if (Index < 0 || Index > __LONG_MAX__ / VYS_RECORD_LEN) return VYS_REC_SEEK;
    if (fseek(Fp, Index * VYS_RECORD_LEN, SEEK_SET) != 0) return VYS_REC_SEEK;
    char rec[VYS_RECORD_LEN];
    size_t got;
    do {
        clearerr(Fp);
        errno = 0;
        got = fread(rec, 1, sizeof rec, Fp);
    } while (got == 0 && ferror(Fp) && errno == EINTR);
    if (got != sizeof rec) return VYS_REC_READ;

    const char *pos = rec;
    const char *end = static_cast<const char *>(memchr(rec, '\0', sizeof rec));
    if (end == nullptr) end = rec + sizeof rec;
    size_t len = 0;
    if (NextField(pos, end, &len) == nullptr) return VYS_REC_NONUMBER;
    const char *text = NextField(pos, end, &len);
    if (text == nullptr) return VYS_REC_NOTEXT;
    if (len > VYS_RECORD_LEN - 1) len = VYS_RECORD_LEN - 1;
    memcpy(Text, text, len);
    Text[len] = '\0';
    return VYS_REC_OK;
}
