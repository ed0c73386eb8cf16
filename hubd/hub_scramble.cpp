// Password scrambler ("+" form) and its settings file.
#include "hub_scramble.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "vys_codes.h"
#include "vys_fd.h"
#include "vys_trace.h"

namespace {

// Explore, ScrKeyStart and ScrKeyNext read these values directly, so scrambling and unscrambling
// agree only while ScrCur stays the same between them.
scr_params ScrCur = ScrDefaultParams;
bool ScrLoaded = false;   // ScrCur holds the file's reading or ScrSetParams
int ScrLoadRc = VYS_OK;   // result of that reading

// Modulus of at least 1 keeps the % in ScrKeyStart defined. A Mask up to 0x1F flips only the low
// five bits, so a byte from 0x20 to 0x7F stays in that range (0x41 ^ 0x1F is 0x5E) and Explore can
// undo itself.
bool ScrValid(const scr_params *P)
{
    return P->Modulus >= 1 && P->Modulus <= 127 && P->Step >= 1 && P->Step <= 127 && P->Mask >= 0 &&
           P->Mask <= 0x1F;
}

// One "keyword number" line into P; false for anything else.
bool ScrParseLine(char *Line, scr_params *P)
{
    // Blank lines and '#' lines count as good and leave P alone.
    char *s = Line + strspn(Line, " \t");
    if (*s == 0 || *s == '\n' || *s == '#') return true;
    size_t kw = strcspn(s, " \t");
    char *num = s + kw + strspn(s + kw, " \t");
    errno = 0;
    char *end;
    // Base 0 takes decimal, hex and octal: "step 0x10" sets 16, "step 010" sets 8.
    long v = strtol(num, &end, 0);
    // A missing number, an overflow of long and a value that the casts to int below would change
    // are all refused.
    if (end == num || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    end += strspn(end, " \t\r\n");
    if (*end != 0) return false;
    // The length is compared as well as the letters, so "steps 3" is not taken for "step". A
    // repeated keyword overwrites the earlier value.
    if (kw == 7 && strncmp(s, "modulus", 7) == 0)
        P->Modulus = static_cast<int>(v);
    else if (kw == 4 && strncmp(s, "step", 4) == 0)
        P->Step = static_cast<int>(v);
    else if (kw == 4 && strncmp(s, "mask", 4) == 0)
        P->Mask = static_cast<int>(v);
    else
        return false;
    return true;
}

// Keywords the file leaves out keep what the caller put into P. The ranges are checked once, after
// the last line.
int ScrReadStream(FILE *f, const char *Path, scr_params *P)
{
    char line[128];
    int n = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        n++;
        size_t len = strlen(line);
        // A full buffer without a newline means the line goes on; its rest would otherwise be
        // parsed as a line of its own.
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            VysTxtTrcF("ScrReadParams", "%s: line %d too long", Path, n);
            return VYS_EBADVALUE;
        }
        if (!ScrParseLine(line, P)) {
            VysTxtTrcF("ScrReadParams", "%s: bad line %d", Path, n);
            return VYS_EBADVALUE;
        }
    }
    if (ferror(f)) {
        VysTxtTrcF("ScrReadParams", "%s: read failed", Path);
        return VYS_EBADVALUE;
    }
    if (!ScrValid(P)) {
        VysTxtTrcF("ScrReadParams", "%s: value out of range", Path);
        return VYS_EBADVALUE;
    }
    return VYS_OK;
}

}  // namespace

// A file that does not exist is no error and gives the defaults. Other failures return
// VYS_EBADVALUE, also with the defaults in Out.
int ScrReadParams(const char *Path, scr_params *Out)
{
    VysTraceScope ts("ScrReadParams");
    *Out = ScrDefaultParams;
    int fd;
    do
        fd = open(Path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return VYS_OK;
        VysTxtTrcF("ScrReadParams", "open %s failed, errno %d", Path, errno);
        return VYS_EBADVALUE;
    }
    unique_fd guard(fd);
    // The check is made on the open descriptor, not the path, so the file checked is the file
    // read. Any group or other bit fails: 0640 & 077 leaves 040.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        VysTxtTrcF("ScrReadParams", "%s must be a regular file of root with mode 0600", Path);
        return VYS_EBADVALUE;
    }
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) return VYS_EBADVALUE;
    // The stream owns the descriptor now and fclose closes it; a guard still holding it would
    // close it a second time.
    guard.release();
    scr_params p = ScrDefaultParams;
    int rc = ScrReadStream(f, Path, &p);
    fclose(f);
    if (rc == VYS_OK) *Out = p;
    return rc;
}

// Null forgets the current values, so the next ScrGetParams reads the file again. Values out of
// range leave the current ones in force.
int ScrSetParams(const scr_params *P)
{
    if (P == nullptr) {
        ScrCur = ScrDefaultParams;
        ScrLoaded = false;
        ScrLoadRc = VYS_OK;
        return VYS_OK;
    }
    if (!ScrValid(P)) return VYS_EBADVALUE;
    ScrCur = *P;
    ScrLoaded = true;
    ScrLoadRc = VYS_OK;
    return VYS_OK;
}

// The file is read once. A failed reading is remembered too, and its code comes back on each call
// until ScrSetParams changes the state.
int ScrGetParams(scr_params *Out)
{
    if (!ScrLoaded) {
        ScrLoadRc = ScrReadParams(ScrParamFile, &ScrCur);
        ScrLoaded = true;
    }
    *Out = ScrCur;
    return ScrLoadRc;
}

char ScrSeed(const char *Text, size_t Len)
{
    return Len == 0 ? 0 : Text[Len - 1];
}

// XOR with the same key restores the byte: with Mask 0x1F and key 3, 'A' becomes 'B' and 'B'
// becomes 'A'. Bytes outside 0x20 to 0x7F pass unchanged.
signed char Explore(signed char Key, signed char Byte)
{
    unsigned char b = static_cast<unsigned char>(Byte);
    if (b < 0x20 || b > 0x7F) return Byte;
    return static_cast<signed char>(b ^ (static_cast<unsigned char>(Key) & ScrCur.Mask));
}

// Letters move 13 places within their case, so a second call restores them: 'A' to 'N', 'N' to
// 'A'.
signed char Decay(signed char Byte)
{
    unsigned char b = static_cast<unsigned char>(Byte);
    if (b >= 'A' && b <= 'Z') return static_cast<signed char>('A' + (b - 'A' + 13) % 26);
    if (b >= 'a' && b <= 'z') return static_cast<signed char>('a' + (b - 'a' + 13) % 26);
    return Byte;
}

namespace {

signed char ScrKeyStart(char Seed)
{
    return static_cast<signed char>(static_cast<signed char>(Seed) % ScrCur.Modulus);
}

// The sum is cut to eight bits: key 250 as unsigned with Step 10 gives 260, stored as 4.
signed char ScrKeyNext(signed char Key)
{
    return static_cast<signed char>(static_cast<unsigned char>(Key) + ScrCur.Step);
}

}  // namespace

// Out needs room for '+', the text and the final zero; Count leaves out the zero. "ab" needs 4
// bytes and gives Count 3. On failure Count is 0 and Out, if it has room, is empty.
int Roquet(char Seed, const char *Clear, int *Count, char *Out, size_t OutSize)
{
    VysTraceScope ts("Roquet");
    *Count = 0;
    if (OutSize > 0) Out[0] = 0;
    scr_params p;
    // Needed for its effect on ScrCur: the first call loads the file's values, which the key
    // functions below use.
    if (int rc = ScrGetParams(&p); rc != VYS_OK) return rc;
    size_t len = strlen(Clear);
    if (len > INT_MAX - 2 || OutSize < len + 2) return VYS_ETOOLONG;
    signed char key = ScrKeyStart(Seed);
    Out[0] = '+';
    for (size_t i = 0; i < len; i++) {
        Out[i + 1] = static_cast<char>(Decay(Explore(key, static_cast<signed char>(Clear[i]))));
        key = ScrKeyNext(key);
    }
    Out[len + 1] = 0;
    *Count = static_cast<int>(len + 1);
    return VYS_OK;
}

// Length includes the leading '+', which is skipped unread, so Length bytes hold the result and
// its final zero.
int Scyens(char Seed, int Length, const char *Scrambled, char *Out, size_t OutSize)
{
    VysTraceScope ts("Scyens");
    if (OutSize > 0) Out[0] = 0;
    scr_params p;
    if (int rc = ScrGetParams(&p); rc != VYS_OK) return rc;
    if (Length <= 1) return OutSize > 0 ? VYS_OK : VYS_ETOOLONG;
    if (OutSize < static_cast<size_t>(Length)) return VYS_ETOOLONG;
    signed char key = ScrKeyStart(Seed);
    for (int i = 1; i < Length; i++) {
        // The steps of Roquet in reverse order, since they do not commute. With key bits 1, 'A'
        // became '@', which Decay leaves alone; Explore then gives 'A'. Explore first would give
        // 'A' and Decay would turn it into 'N'.
        Out[i - 1] = static_cast<char>(Explore(key, Decay(static_cast<signed char>(Scrambled[i]))));
        key = ScrKeyNext(key);
    }
    Out[Length - 1] = 0;
    return VYS_OK;
}
