// Route-file reader and the lookups on its parsed copies.
#include "vys_route.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_fopen.h"
#include "vys_ipc.h"
#include "vys_trace.h"
#include "vys_utils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>


// Turns the route file into linked lists and answers lookups on them. ReadRouteFile fills one of
// two copies, with destinations and listening entries in separate passes, and parses a kind again
// only when the file's identity differs from the stored one. Copy 0 serves the destination lookups
// and hands out listening entries; copy 1 takes fresh listening entries, which
// UpdateNamedLstnEntry copies into copy 0. DestLookup follows Q, H and U entries until a D entry
// gives the host. The lists are shared by all calls, so a new read can free nodes that an earlier
// call returned.
routefile RouteFile[2];
// Names the D entry that serves as a pattern for unknown names; FindDestName falls back on it only
// while this is set and DefaultOn is nonzero.
char *DefaultDest;
int DefaultOn;

static vys_reload RouteStream = VYS_RELOAD_INIT(VYS_ROUTE_PATH);

// Bumped whenever copy 0's destination lists or either listening list is
// rebuilt, so walks and the default split notice that old nodes are gone.
static unsigned long DestGeneration = 1;
static unsigned long LstnGeneration = 1;

enum { HBS_OK = 0, HBS_NOTPRIMARY = 20002 };

// ---- Lists ------------------------------------------------------------------

int VysFindName(const char *Name, generalptr *List, generalptr **Node)
{
    *Node = nullptr;
    for (generalptr *g = List; g != nullptr; g = g->Next)
        if (strcmp(g->Name, Name) == 0) {
            *Node = g;
            return VYS_OK;
        }
    return VYS_ENOTFOUND;
}

// The list takes over Record only on success; after a failure the caller still owns it and must
// free it. The name is copied. Nodes go to the end, so the list keeps file order and VysFindName
// returns the first of two equal names.
int VysAddToQ(const char *Name, void *Record, generalptr **List, int Type)
{
    generalptr *g = static_cast<generalptr *>(calloc(1, sizeof *g));
    char *n = strdup(Name);
    // Both allocations are tested together; free accepts null, so whichever one succeeded is
    // released.
    if (g == nullptr || n == nullptr) {
        free(g);
        free(n);
        return VYS_ENOMEM;
    }
    g->Name = n;
    g->Type = static_cast<char>(Type);
    g->C.Any = Record;
    generalptr **tail = List;
    while (*tail != nullptr) tail = &(*tail)->Next;
    *tail = g;
    return VYS_OK;
}

static void FreeAltChain(u_descriptor *u)
{
    while (u != nullptr) {
        // The link must be read before the node that holds it is freed.
        u_descriptor *next = u->NextHost;
        free(u->UHost);
        free(u);
        u = next;
    }
}

// The type letter of a node decides how its record is freed, so a node must carry the letter that
// fits its record. The caller's head is cleared first, and the emptied list can be filled again at
// once.
void VysFreeList(generalptr **List)
{
    generalptr *g = *List;
    *List = nullptr;
    while (g != nullptr) {
        generalptr *next = g->Next;
        switch (g->Type) {
        case 'Q':
            if (g->C.QEntry != nullptr) {
                free(g->C.QEntry->DBaseName);
                free(g->C.QEntry->QHost);
            }
            free(g->C.QEntry);
            break;
        case 'H':
            if (g->C.HBeat != nullptr) free(g->C.HBeat->Application);
            free(g->C.HBeat);
            break;
        case 'U':
            FreeAltChain(g->C.Alt);
            break;
        case 'u':
        case 'g':
            // These nodes hold a list of their own, which is freed by the same routine before the
            // node goes.
            VysFreeList(&g->C.Sub);
            break;
        // ParseStream adds these nodes with a null record, so there is just the name to free.
        case 'S':
            break;
        default:   // '*', 'D', 'L', 's', 'p': one plain record
            free(g->C.Any);
            break;
        }
        free(g->Name);
        free(g);
        g = next;
    }
}

// ---- Line reading -------------------------------------------------------------

struct rf_line {
    char Text[VYS_LINE_MAX + 1];
    int Len;
    bool TooLong;
};

// Reads one whole line (without its line feed): 1, or 0 at the end of the file.
static int GetLine(FILE *Fp, rf_line *L)
{
    L->Len = 0;
    L->TooLong = false;
    int c;
    bool any = false;
    while ((c = getc(Fp)) != EOF) {
        any = true;
        if (c == '\n') break;
        // The rest of an over-long line is read and dropped, so the next call starts on the next
        // line. Text keeps the first part for the trace.
        if (L->Len < VYS_LINE_MAX)
            L->Text[L->Len++] = static_cast<char>(c);
        else
            L->TooLong = true;
    }
    L->Text[L->Len] = '\0';
    // A last line without a line feed still counts, and an empty line gives 1 with Len 0. Only
    // when no character at all was left does the caller see the end.
    return any ? 1 : 0;
}

static const char *SkipBlanks(const char *s)
{
    while (*s == ' ' || *s == '\t') ++s;
    return s;
}

// Parse state of one ReadRouteFile pass.
struct parse_ctx {
    routefile *Rf;
    int Flags;
    bool Retry;   // lock or include not had: leave the read time so the next call tries again
};

static const char RName[] = "ReadRouteFile";

// Next continuation line of an entry; 11018 at the end of the file or for a
// line that is too long or has nothing before its first colon.
static int ContLine(FILE *Fp, rf_line *L)
{
    if (GetLine(Fp, L) == 0) {
        VysTxtTrc(RName, "Unexpected end of ROUTE-FILE");
        return VYS_EBADVALUE;
    }
    if (L->TooLong) {
        VysTxtTrcF(RName, "Line too long: %.40s", L->Text);
        return VYS_EBADVALUE;
    }
    if (L->Len == 0 || L->Text[0] == ':') {
        VysTxtTrcF(RName, "Bad field line: %s", L->Text);
        return VYS_EBADVALUE;
    }
    return VYS_OK;
}

// The field between the first and the second colon, NUL-terminated in place.
static int Field(rf_line *L, char **F, int *Len)
{
    // Whatever stands before the first colon is a label and is not checked. For "Addr:1500/hostA:"
    // F points at "1500/hostA" and Len is 10. F points into the line buffer, so it holds only
    // until the next line is read into it.
    char *c1 = strchr(L->Text, ':');
    char *c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
    if (c2 == nullptr) {
        VysTxtTrcF(RName, "Field without colons: %s", L->Text);
        return VYS_EBADVALUE;
    }
    *c2 = '\0';
    *F = c1 + 1;
    *Len = static_cast<int>(c2 - c1 - 1);
    return VYS_OK;
}

static int FieldLine(FILE *Fp, rf_line *L, char **F, int *Len)
{
    int rc = ContLine(Fp, L);
    return rc != VYS_OK ? rc : Field(L, F, Len);
}

// Skips N lines of an entry of a kind this pass does not read.
static int SkipLines(FILE *Fp, int N)
{
    rf_line l;
    for (int i = 0; i < N; ++i) {
        // The end of the file inside a skipped entry is no error in this pass; ParseStream meets
        // the same end at its next read and stops.
        if (GetLine(Fp, &l) == 0) return VYS_OK;
        if (l.TooLong) {
            VysTxtTrcF(RName, "Line too long: %.40s", l.Text);
            return VYS_EBADVALUE;
        }
    }
    return VYS_OK;
}

// Decimal digits only, at most Max.
static bool Decimal(const char *S, size_t N, long Max, long *Out)
{
    if (N == 0) return false;
    long v = 0;
    for (size_t i = 0; i < N; ++i) {
        if (S[i] < '0' || S[i] > '9') return false;
        v = v * 10 + (S[i] - '0');
        // Testing after each digit stops a long run before v can overflow. With Max 99, "100"
        // fails at its third digit.
        if (v > Max) return false;
    }
    *Out = v;
    return true;
}

// Copies at most Room-1 characters; false when Src is longer.
static bool CopyField(uchar *Dst, size_t Room, const char *Src, size_t N)
{
    // Nothing is written on failure, so Dst keeps its old contents. The longest text taken is
    // Room-1 characters, which leaves the last byte for the terminator.
    if (N >= Room) return false;
    memcpy(Dst, Src, N);
    Dst[N] = '\0';
    return true;
}

// Normalises the address text of a host line into Out (80 bytes).
static int ReadAddress(const char *A, int Len, bool Listening, uchar *Out)
{
    const char *slash = static_cast<const char *>(memchr(A, '/', static_cast<size_t>(Len)));
    // Both sides of the slash must hold something, so "/host" and "1500/" are refused.
    if (slash == nullptr || slash == A || slash + 1 == A + Len) {
        VysTxtTrcF(RName, "Bad address %s", A);
        return VYS_EBADVALUE;
    }
    const char *rest = slash + 1;
    // The comma is looked for only before the slash, so a comma in the rest does not turn a port
    // address into the OSI form.
    const char *comma = static_cast<const char *>(memchr(A, ',', static_cast<size_t>(slash - A)));
    char buf[160];
    int n;
    if (comma != nullptr) {
        // OSI form N,T/REST: rewritten only when both are decimal and fit "%02d,%04d".
        long nv, tv;
        if (!Decimal(A, static_cast<size_t>(comma - A), 99, &nv) ||
            !Decimal(comma + 1, static_cast<size_t>(slash - comma - 1), 9999, &tv)) {
            // When the two parts are not decimal or are too large, the text is taken over as it
            // stands, provided it is shorter than 80 characters.
            if (!CopyField(Out, 80, A, static_cast<size_t>(Len))) {
                VysTxtTrc(RName, "Address too long");
                return VYS_EBADVALUE;
            }
            return VYS_OK;
        }
        // Listening entries, and the one fixed address compared here, are shifted by the value
        // VysHdInstance returns. If that is 2, a listening "1,203/X" becomes "01,0205/X"; a
        // destination "1,203/X" becomes "01,0203/X".
        if (tv == 203 && (Listening || strcmp(rest, "I/000000000000/FE") == 0)) tv += VysHdInstance(-1);
        if (tv > 9999) {
            VysTxtTrc(RName, "Address too long");
            return VYS_EBADVALUE;
        }
        n = snprintf(buf, sizeof buf, "%02ld,%04ld/%s", nv, tv, rest);
    } else {
        long port;
        if (!Decimal(A, static_cast<size_t>(slash - A), 65535, &port)) {
            VysTxtTrcF(RName, "Bad port in %s", A);
            return VYS_EBADVALUE;
        }
        // Five port digits, the slash and 73 characters make 79, which leaves the last of the 80
        // bytes for the terminator.
        if (strlen(rest) > 73) {
            VysTxtTrc(RName, "Address too long");
            return VYS_EBADVALUE;
        }
        // The shift is for listening entries and for destinations on the local machine. With an
        // instance value of 1, "1203/localhost" becomes "1204/localhost", while a destination
        // "1203/hostB" keeps its port.
        if (port == 1203 && (Listening || strcmp(rest, "127.0.0.1") == 0 || strcmp(rest, "localhost") == 0))
            port += VysHdInstance(-1);
        // The range is tested a second time because the shift above may have moved the port.
        if (port > 65535) {
            VysTxtTrcF(RName, "Bad port in %s", A);
            return VYS_EBADVALUE;
        }
        n = snprintf(buf, sizeof buf, "%ld/%s", port, rest);
    }
    if (n < 0 || n >= 80) {
        VysTxtTrc(RName, "Address too long");
        return VYS_EBADVALUE;
    }
    memcpy(Out, buf, static_cast<size_t>(n) + 1);
    return VYS_OK;
}

// The three host lines of a '*' or 'D' entry.
static int HostLines(FILE *Fp, bool Listening, host_descriptor *H)
{
    rf_line l;
    char *f;
    int flen;
    int rc = ContLine(Fp, &l);
    if (rc != VYS_OK) return rc;
    // Line 1: ":DEVICE:SW HW:"
    char *c1 = strchr(l.Text, ':');
    char *c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
    char *c3 = c2 ? strchr(c2 + 1, ':') : nullptr;
    // All three colons are needed before the lengths are worked out below, since those subtract
    // the pointers from each other.
    if (c3 == nullptr) {
        VysTxtTrc(RName, "Failed extracting device and types");
        return VYS_EBADVALUE;
    }
    if (c2 - c1 - 1 > 49) {
        VysTxtTrc(RName, "Device too long");
        return VYS_EBADVALUE;
    }
    if (c2 - c1 - 1 == 0) {
        VysTxtTrc(RName, "Empty device");
        return VYS_EBADVALUE;
    }
    CopyField(H->Device, sizeof H->Device, c1 + 1, static_cast<size_t>(c2 - c1 - 1));
    char *blank = static_cast<char *>(memchr(c2 + 1, ' ', static_cast<size_t>(c3 - c2 - 1)));
    long sw, hw;
    // The software type ends at the first blank and the hardware type must be digits right up to
    // the third colon, so exactly one blank may stand between them: "1 2" is taken, "1  2" is not.
    if (blank == nullptr || !Decimal(c2 + 1, static_cast<size_t>(blank - c2 - 1), MaxTpProviders, &sw)) {
        VysTxtTrc(RName, "Software type out of range");
        return VYS_EBADVALUE;
    }
    if (!Decimal(blank + 1, static_cast<size_t>(c3 - blank - 1), MaxHwProviders, &hw)) {
        VysTxtTrc(RName, "Hardware type out of range");
        return VYS_EBADVALUE;
    }
    H->SwType = static_cast<int>(sw);
    H->HwType = static_cast<int>(hw);

    // Line 2: the address.
    if ((rc = FieldLine(Fp, &l, &f, &flen)) != VYS_OK) return rc;
    if ((rc = ReadAddress(f, flen, Listening, H->NetworkAddr)) != VYS_OK) return rc;

    // Line 3: the info, between the first and the last colon.
    if ((rc = ContLine(Fp, &l)) != VYS_OK) return rc;
    char *first = strchr(l.Text, ':');
    char *last = strrchr(l.Text, ':');
    if (first == nullptr) {
        VysTxtTrc(RName, "Failed extracting networkinfo");
        return VYS_EBADVALUE;
    }
    // The last colon ends the info, so the info may hold colons itself: "Info:a:b:" gives "a:b". A
    // line with a single colon gives an empty info.
    size_t ilen = last > first ? static_cast<size_t>(last - first - 1) : 0;
    CopyField(H->NetworkInfo, sizeof H->NetworkInfo, first + 1, ilen);
    return VYS_OK;
}

static int ReadHostEntry(parse_ctx *Ctx, FILE *Fp, const char *Name, char Type)
{
    host_descriptor *h = static_cast<host_descriptor *>(calloc(1, sizeof *h));
    if (h == nullptr) return VYS_ENOMEM;
    // Only a '*' entry counts as listening, which decides in ReadAddress whether a well-known port
    // is shifted for any host or just for local ones.
    int rc = HostLines(Fp, Type == '*', h);
    if (rc != VYS_OK) {
        VysTxtTrc(RName, "Failed extracting */D from ROUTE-FILE");
        free(h);
        return rc;
    }
    VysTxtTrcF(RName, "NetworkAddr=%s", reinterpret_cast<char *>(h->NetworkAddr));
    generalptr **list = Type == '*' ? &Ctx->Rf->ListenHead : &Ctx->Rf->DestHead;
    if ((rc = VysAddToQ(Name, h, list, Type)) != VYS_OK) {
        // VysAddToQ leaves the record with its caller when it fails, so it is freed here.
        free(h);
        return rc;
    }
    // Counted only after the node is in the list, so EndPoints matches the number of nodes in
    // ListenHead.
    if (Type == '*') ++Ctx->Rf->EndPoints;
    return VYS_OK;
}

static int ReadQuanEntry(parse_ctx *Ctx, FILE *Fp, const char *Name)
{
    quandel_descriptor q{};
    rf_line l;
    char *f;
    int flen;
    int rc;
    if ((rc = FieldLine(Fp, &l, &f, &flen)) != VYS_OK) return rc;
    if (!CopyField(q.DataBasePath, sizeof q.DataBasePath, f, static_cast<size_t>(flen))) {
        VysTxtTrc(RName, "Database path too long");
        return VYS_EBADVALUE;
    }
    if ((rc = FieldLine(Fp, &l, &f, &flen)) != VYS_OK) return rc;
    if (!CopyField(q.QuanRoot, sizeof q.QuanRoot, f, static_cast<size_t>(flen))) {
        VysTxtTrc(RName, "QUANROOT too long");
        return VYS_EBADVALUE;
    }
    if ((rc = FieldLine(Fp, &l, &f, &flen)) != VYS_OK) return rc;
    if (flen == 0) {
        VysTxtTrc(RName, "Missing executable");
        return VYS_EBADVALUE;
    }
    // A dash stands for no executable: QuandelPath then stays empty from the initialisation of q.
    // An empty field is an error instead, caught above.
    if (strcmp(f, "-") != 0 && !CopyField(q.QuandelPath, sizeof q.QuandelPath, f, static_cast<size_t>(flen))) {
        VysTxtTrc(RName, "Executable too long");
        return VYS_EBADVALUE;
    }
    VysTxtTrcF(RName, "Path = %s, QUANROOT = %s, Executable = %s", reinterpret_cast<char *>(q.DataBasePath),
               reinterpret_cast<char *>(q.QuanRoot), reinterpret_cast<char *>(q.QuandelPath));
    // The record is allocated only after all three fields have passed, so the error returns above
    // have nothing to free.
    quandel_descriptor *r = static_cast<quandel_descriptor *>(malloc(sizeof *r));
    if (r == nullptr) return VYS_ENOMEM;
    *r = q;
    if ((rc = VysAddToQ(Name, r, &Ctx->Rf->QuanHead, 'L')) != VYS_OK) free(r);
    return rc;
}

static int ReadQEntry(parse_ctx *Ctx, FILE *Fp, const char *Name)
{
    rf_line l;
    char *f;
    int flen;
    int rc = FieldLine(Fp, &l, &f, &flen);
    if (rc != VYS_OK) return rc;
    char *comma = strchr(f, ',');
    const char *host = f;
    const char *db = Name;
    if (comma != nullptr) {
        *comma = '\0';
        // The field is "host,database" or just "host". For an entry named PAY, "sys1,paydb" gives
        // host sys1 and database paydb, while "sys1" alone gives the entry name PAY as the
        // database.
        db = comma + 1;
    }
    // Names longer than VYS_NAME_MAX are refused here because the lookups later copy them into
    // buffers of VYS_NAME_MAX + 1 bytes.
    if (*host == '\0' || *db == '\0' || strlen(host) > VYS_NAME_MAX || strlen(db) > VYS_NAME_MAX) {
        VysTxtTrcF(RName, "Bad database entry %s", Name);
        return VYS_EBADVALUE;
    }
    q_descriptor *q = static_cast<q_descriptor *>(calloc(1, sizeof *q));
    if (q == nullptr) return VYS_ENOMEM;
    q->QHost = strdup(host);
    q->DBaseName = strdup(db);
    if (q->QHost == nullptr || q->DBaseName == nullptr || VysAddToQ(Name, q, &Ctx->Rf->QHead, 'Q') != VYS_OK) {
        // The record is zeroed by calloc, so a string that was not allocated is null and can be
        // passed to free.
        free(q->QHost);
        free(q->DBaseName);
        free(q);
        return VYS_ENOMEM;
    }
    return VYS_OK;
}

static int ReadAltEntry(parse_ctx *Ctx, FILE *Fp, const char *Name)
{
    // The chain is built apart from the route copy and linked in only once the whole entry has
    // been read, so a bad line leaves no half entry behind.
    u_descriptor *head = nullptr;
    u_descriptor **tail = &head;
    int rc = VYS_OK;
    for (;;) {
        rf_line l;
        if (GetLine(Fp, &l) == 0 || l.TooLong) {
            VysTxtTrc(RName, "Error reading ROUTE-FILE or too few colons");
            rc = VYS_EBADVALUE;
            break;
        }
        char *first = strchr(l.Text, ':');
        char *last = strrchr(l.Text, ':');
        if (first == nullptr || last == first) {
            VysTxtTrc(RName, "Error reading ROUTE-FILE or too few colons");
            rc = VYS_EBADVALUE;
            break;
        }
        *last = '\0';
        char *f = first + 1;
        // The entry has no line count; it ends at a line with nothing between its first and last
        // colon, such as "::". Reaching the end of the file before that is an error.
        if (*f == '\0') break;   // end of the list
        char *comma = strchr(f, ',');
        // A host line is "host" or "host,timeout". Without a time-out the value stays 0, and
        // AltWalk then does not mark this host as failed.
        long tmo = 0;
        if (comma != nullptr) {
            *comma = '\0';
            // The upper limit is 31,622,400, which fits the int that Timeout is stored in.
            if (!Decimal(comma + 1, strlen(comma + 1), 86400L * 366, &tmo)) {
                VysTxtTrcF(RName, "Bad time-out for %s", f);
                rc = VYS_EBADVALUE;
                break;
            }
        }
        if (*f == '\0' || strlen(f) > VYS_NAME_MAX) {
            VysTxtTrcF(RName, "Bad alternative host in %s", Name);
            rc = VYS_EBADVALUE;
            break;
        }
        u_descriptor *u = static_cast<u_descriptor *>(calloc(1, sizeof *u));
        // free is given either null or a record whose UHost is null, so nothing else has to be
        // released.
        if (u == nullptr || (u->UHost = strdup(f)) == nullptr) {
            free(u);
            rc = VYS_ENOMEM;
            break;
        }
        u->State = Operational;
        u->Timeout = static_cast<int>(tmo);
        *tail = u;
        // Hosts are appended in file order, and this order matters: UNum and FailedUNum count
        // positions in the chain.
        tail = &u->NextHost;
    }
    if (rc == VYS_OK) rc = VysAddToQ(Name, head, &Ctx->Rf->UHead, 'U');
    // On any failure the chain belongs to no list, so it is freed here. An entry without hosts is
    // stored with a null chain, for which AltWalk returns VYS_ENOALTHOST.
    if (rc != VYS_OK) FreeAltChain(head);
    return rc;
}

static int SkipAltEntry(FILE *Fp)
{
    rf_line l;
    // This kind has no fixed number of lines, so SkipLines cannot pass over it.
    while (GetLine(Fp, &l) != 0) {
        if (l.TooLong) {
            VysTxtTrcF(RName, "Line too long: %.40s", l.Text);
            return VYS_EBADVALUE;
        }
        if (strncmp(SkipBlanks(l.Text), "::", 2) == 0) break;
    }
    return VYS_OK;
}

// The entry is a single line and its name doubles as the application, so ParseStream has no lines
// to skip when it leaves out this kind.
static int ReadHEntry(parse_ctx *Ctx, const char *Name)
{
    h_descriptor *h = static_cast<h_descriptor *>(calloc(1, sizeof *h));
    if (h == nullptr || (h->Application = strdup(Name)) == nullptr) {
        free(h);
        return VYS_ENOMEM;
    }
    int rc = VysAddToQ(Name, h, &Ctx->Rf->HHead, 'H');
    if (rc != VYS_OK) {
        free(h->Application);
        free(h);
    }
    return rc;
}

static int ParseStream(parse_ctx *Ctx, FILE *Fp, int Depth, bool *AnyLine);

static int ReadInclude(parse_ctx *Ctx, FILE *Fp, int Depth)
{
    rf_line l;
    char *f;
    int flen;
    // Includes are followed in both passes, since the file may hold either kind. Its entries join
    // the same lists at the place of the include, because Ctx is handed on.
    int rc = FieldLine(Fp, &l, &f, &flen);
    if (rc != VYS_OK) return rc;
    if (flen == 0) {
        VysTxtTrc(RName, "Missing include path");
        return VYS_EBADVALUE;
    }
    // The route file itself has depth 0, so at most VYS_INCLUDE_MAX files are nested below it. The
    // limit also ends a file that includes itself.
    if (Depth >= VYS_INCLUDE_MAX) {
        VysTxtTrcF(RName, "Too many nested includes at %s", f);
        return VYS_EINCLUDEDEPTH;
    }
    FILE *inc;
    do {
        errno = 0;
        inc = fopen(f, "re");
    } while (inc == nullptr && errno == EINTR);
    if (inc == nullptr) {
        VysTxtTrcF(RName, "Failed to open include file %s", f);
        // Without this the copy would be marked as read and the include not looked for again until
        // the route file itself changed.
        Ctx->Retry = true;
        return VYS_EROUTEOPEN;
    }
    bool any = false;
    rc = ParseStream(Ctx, inc, Depth + 1, &any);
    fclose(inc);
    return rc;
}

static int ParseStream(parse_ctx *Ctx, FILE *Fp, int Depth, bool *AnyLine)
{
    const bool dests = Ctx->Flags & VYS_RF_DESTS;
    const bool lstns = Ctx->Flags & VYS_RF_LSTNS;
    rf_line l;
    int rc = VYS_OK;
    // The first error ends the pass, but entries added before it stay in the lists.
    while (rc == VYS_OK && GetLine(Fp, &l) != 0) {
        *AnyLine = true;
        const char *s = SkipBlanks(l.Text);
        // Blank lines and comments are allowed only between entries; inside an entry ContLine
        // refuses an empty line, and other lines are taken as fields.
        if (*s == '\0' || *s == '#') continue;   // over-long comments are skipped too
        if (l.TooLong) {
            VysTxtTrcF(RName, "Line too long: %.40s", s);
            rc = VYS_EBADVALUE;
            break;
        }
        const char *c1 = strchr(s, ':');
        if (c1 == nullptr) {
            VysTxtTrcF(RName, "System %s has no terminating :", s);
            rc = VYS_EBADVALUE;
            break;
        }
        char name[VYS_LINE_MAX + 1];
        // The name runs from the first character that is not blank to the colon. It cannot outgrow
        // the buffer, since both are sized for a whole line.
        size_t nlen = static_cast<size_t>(c1 - s);
        memcpy(name, s, nlen);
        name[nlen] = '\0';
        if (strchr(c1 + 1, ':') == nullptr) {
            VysTxtTrcF(RName, "System %s, type has no terminating :", name);
            rc = VYS_EBADVALUE;
            break;
        }
        if (nlen == 0 || nlen > VYS_NAME_MAX) {
            VysTxtTrcF(RName, "Bad entry name %s", name);
            rc = VYS_EBADVALUE;
            break;
        }
        // The type is the single character after the first colon; the text from there to the
        // second colon is not examined further.
        char type = c1[1];
        switch (type) {
        case '*':
            // A skipped entry must use up as many lines as its reader would, or its field lines
            // would be taken for new entries. A change to a reader's line count has to be made
            // here too.
            rc = lstns ? ReadHostEntry(Ctx, Fp, name, type) : SkipLines(Fp, 3);
            break;
        case 'D':
            rc = dests ? ReadHostEntry(Ctx, Fp, name, type) : SkipLines(Fp, 3);
            break;
        case 'L':
            rc = dests ? ReadQuanEntry(Ctx, Fp, name) : SkipLines(Fp, 3);
            break;
        case 'Q':
            rc = dests ? ReadQEntry(Ctx, Fp, name) : SkipLines(Fp, 1);
            break;
        case 'U':
            rc = dests ? ReadAltEntry(Ctx, Fp, name) : SkipAltEntry(Fp);
            break;
        case 'H':
            if (dests) rc = ReadHEntry(Ctx, name);
            break;
        case 'S':
            if (dests) rc = VysAddToQ(name, nullptr, &Ctx->Rf->SHead, 'S');
            break;
        case 'I':
            rc = ReadInclude(Ctx, Fp, Depth);
            break;
        default:
            VysTxtTrcF(RName, "Invalid type %c", type == ':' ? ' ' : type);
            rc = VYS_EBADVALUE;
            break;
        }
    }
    return rc;
}

static void FreeDestLists(routefile *Rf)
{
    VysFreeList(&Rf->QuanHead);
    VysFreeList(&Rf->DestHead);
    VysFreeList(&Rf->QHead);
    VysFreeList(&Rf->HHead);
    VysFreeList(&Rf->UHead);
    VysFreeList(&Rf->SHead);
}

// One pass over the route file for the kinds in Flags, under the lock. The
// lists are rebuilt only once the lock is held: without it they keep what
// the last read gave and the read is tried again at the next call.
static int ParseRouteFile(routefile *Rf, int Flags, FILE *Fp, const vys_file_id *Id)
{
    if (VysLock(VYS_ROUTE_LOCK_ID, VYS_ROUTE_LOCK_NAME) != VYS_OK) return VYS_ELOCK;
    // The two passes share one stream, and the pass for destinations leaves it at its end, so each
    // pass starts by going back.
    rewind(Fp);
    if (Flags & VYS_RF_DESTS) {
        VysTxtTrc(RName, "ROUTE-FILE being re-read for dests after mod");
        FreeDestLists(Rf);
        // The copy counts as unread from here on. If an include cannot be opened it stays so, and
        // the next call reads again.
        Rf->RfReadTime = 0;
        Rf->RfRead = 0;
        // Only copy 0 counts, because the destination walk and VysGetDestSysInfo work on that
        // copy.
        if (Rf == &RouteFile[0]) ++DestGeneration;
    } else {
        VysTxtTrc(RName, "ROUTE-FILE being re-read for lstns after mod");
        VysFreeList(&Rf->ListenHead);
        Rf->EndPoints = 0;
        Rf->RfLstnReadTime = 0;
        Rf->RfLstnRead = 0;
        // Raised for either copy, so a listening walk ends after a new read of copy 1 as well.
        ++LstnGeneration;
    }
    parse_ctx ctx = {.Rf = Rf, .Flags = Flags, .Retry = false};
    bool any = false;
    int rc = ParseStream(&ctx, Fp, 0, &any);
    // A failed unlock is logged by VysUnlock; the parse result stands.
    (void)VysUnlock(VYS_ROUTE_LOCK_ID, VYS_ROUTE_LOCK_NAME);
    if (!any) VysLogEvent(VYS_ROUTE_LOCK_ID, 0, "ROUTE-FILE is empty");
    if (Flags & VYS_RF_LSTNS) VysTxtTrcF(RName, "Number of listening endpoints = %d", Rf->EndPoints);
    // A parse error is not retried until the file changes; a missing include is.
    if (!ctx.Retry) {
        if (Flags & VYS_RF_DESTS) {
            // Id was taken before the parse. If the file is rewritten in between, its identity
            // differs from the stored one and the next call reads again.
            Rf->RfId = *Id;
            Rf->RfRead = 1;
            Rf->RfReadTime = Id->Mtime.tv_sec;
        } else {
            Rf->RfLstnId = *Id;
            Rf->RfLstnRead = 1;
            Rf->RfLstnReadTime = Id->Mtime.tv_sec;
        }
    }
    return rc;
}

int ReadRouteFile(int RouteFileNum, int Flags)
{
    VysTraceScope t(RName);
    if (RouteFileNum < 0 || RouteFileNum > 1) {
        VysTxtTrcF(RName, "ROUTE-FILE index %d out of range", RouteFileNum);
        return VYS_EROUTECOPY;
    }
    FILE *fp = nullptr;
    vys_file_id id{};
    int rc = VysReloadOpen(&RouteStream, &fp, &id);
    if (rc != VYS_OK) {
        if (rc == VYS_EROUTESTAT) VysTxtTrc(RName, "fstat failure");
        return rc;
    }
    routefile *rf = &RouteFile[RouteFileNum];
    // Each kind has its own identity and read flag, so a call for one kind neither reads nor frees
    // the lists of the other.
    if ((Flags & VYS_RF_DESTS) && !(rf->RfRead && VysFileIdSame(&rf->RfId, &id)))
        rc = ParseRouteFile(rf, VYS_RF_DESTS, fp, &id);
    // A failed read of the destinations also holds back the listening entries in a call that asks
    // for both.
    if (rc == VYS_OK && (Flags & VYS_RF_LSTNS) && !(rf->RfLstnRead && VysFileIdSame(&rf->RfLstnId, &id)))
        rc = ParseRouteFile(rf, VYS_RF_LSTNS, fp, &id);
    return rc;
}

// Appends to Out without the lock, the change check or the read marks that ReadRouteFile uses. Out
// must start with valid or empty lists; entries read before an error stay in it, and
// VysFreeRouteCopy releases them.
int VysParseRouteStream(FILE *Fp, int Flags, routefile *Out)
{
    VysTraceScope t("VysParseRouteStream");
    parse_ctx ctx = {.Rf = Out, .Flags = Flags, .Retry = false};
    bool any = false;
    return ParseStream(&ctx, Fp, 0, &any);
}

void VysFreeRouteCopy(routefile *Rf)
{
    FreeDestLists(Rf);
    VysFreeList(&Rf->ListenHead);
    *Rf = routefile{};
}

int VysRouteFileChanged(int Flags)
{
    VysTraceScope t("VysRouteFileChanged");
    const routefile *rf = &RouteFile[0];
    // Looks at copy 0 only. A copy that was not read yet passes a null identity, which
    // VysReloadChanged answers with 1.
    if ((Flags & VYS_RF_DESTS) && VysReloadChanged(&RouteStream, rf->RfRead ? &rf->RfId : nullptr)) return 1;
    if ((Flags & VYS_RF_LSTNS) && VysReloadChanged(&RouteStream, rf->RfLstnRead ? &rf->RfLstnId : nullptr))
        return 1;
    return 0;
}

int VysGetRFLstnTime(int RouteFileNum, time_t *Time)
{
    if (RouteFileNum < 0 || RouteFileNum > 1) {
        VysTxtTrcF("VysGetRFLstnTime", "ROUTE-FILE index %d out of range", RouteFileNum);
        return VYS_EROUTECOPY;
    }
    *Time = RouteFile[RouteFileNum].RfLstnReadTime;
    return VYS_OK;
}

int VysGetRFLstnId(int RouteFileNum, vys_file_id *Id)
{
    if (RouteFileNum < 0 || RouteFileNum > 1) {
        VysTxtTrcF("VysGetRFLstnId", "ROUTE-FILE index %d out of range", RouteFileNum);
        return VYS_EROUTECOPY;
    }
    // Before a completed read the identity is all zero, so the caller can tell that state by
    // comparing with an empty vys_file_id.
    const routefile &rf = RouteFile[RouteFileNum];
    *Id = rf.RfLstnRead ? rf.RfLstnId : vys_file_id{};
    return VYS_OK;
}

int VysGetEndPoints(int RouteFileNum)
{
    // There is no way to report an error through a count, so an index out of range is answered
    // from copy 0.
    if (RouteFileNum < 0 || RouteFileNum > 1) RouteFileNum = 0;
    return RouteFile[RouteFileNum].EndPoints;
}

// ---- Default destination ----------------------------------------------------------

struct default_split {
    // DestGeneration starts at 1, so the zero of a fresh Split differs from it and the first use
    // always makes the split.
    unsigned long Generation;   // DestGeneration at the split; 0 = none
    char Head[80];
    char Tail[80];
    bool HasMark;
};
static default_split Split;

static bool AddressName(const char *Name)
{
    if (*Name == '\0') return false;
    // Slashes and commas are kept out because ReadAddress gives them a meaning within an address.
    // The cast is needed since isalnum is undefined for negative values other than EOF.
    for (const char *p = Name; *p; ++p)
        if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-' || *p == '_')) return false;
    return true;
}

static int UseDefault(const char *Name, generalptr *Dflt, host_descriptor *Out)
{
    static const char FName[] = "FindDestName";
    // The address is split once for each rebuild of the destination lists of copy 0 and then
    // reused for every unknown name.
    if (Split.Generation != DestGeneration) {
        VysTxtTrc(FName, "Possible new default entry in ROUTE-FILE");
        const char *addr = reinterpret_cast<const char *>(Dflt->C.Host->NetworkAddr);
        const char *q = strchr(addr, '?');
        Split.HasMark = q != nullptr;
        size_t hl = q ? static_cast<size_t>(q - addr) : strlen(addr);
        // ReadAddress stores at most 79 characters and a terminator, so the part before the mark
        // fits Head even when there is no mark.
        memcpy(Split.Head, addr, hl);
        Split.Head[hl] = '\0';
        snprintf(Split.Tail, sizeof Split.Tail, "%s", q ? q + 1 : "");
        Split.Generation = DestGeneration;
    }
    VysTxtTrc(FName, "Using default");
    if (!AddressName(Name)) {
        VysTxtTrc(FName, "Name not fit for an address");
        return VYS_EBADVALUE;
    }
    if (!Split.HasMark) VysTxtTrc(FName, "No ? found to replace in default");
    char addr[160];
    // The name takes the place of the question mark: the pattern "1500/?.local" and the name db1
    // give "1500/db1.local".
    int n = snprintf(addr, sizeof addr, "%s%s%s", Split.Head, Name, Split.Tail);
    // snprintf returns the full length even if addr was too small, so one test covers both
    // buffers. sizeof does not evaluate Out, which may be null here.
    if (n < 0 || n >= static_cast<int>(sizeof Out->NetworkAddr)) {
        VysTxtTrc(FName, "Default address too long");
        return VYS_EBADVALUE;
    }
    if (Out != nullptr) {
        *Out = *Dflt->C.Host;
        memcpy(Out->NetworkAddr, addr, static_cast<size_t>(n) + 1);
    }
    return VYS_OK;
}

static int FindNamed(const char *Name, routefile *Rf, generalptr **Node)
{
    // The order decides when a name occurs under several kinds: D comes before Q, then U, then H.
    // The lists of the types S, L and '*' are not searched.
    if (VysFindName(Name, Rf->DestHead, Node) == VYS_OK || VysFindName(Name, Rf->QHead, Node) == VYS_OK ||
        VysFindName(Name, Rf->UHead, Node) == VYS_OK || VysFindName(Name, Rf->HHead, Node) == VYS_OK)
        return VYS_OK;
    return VYS_ENOTFOUND;
}

int FindDestName(const char *Name, routefile *Rf, generalptr **Node, host_descriptor *DefaultHost, int *UsedDefault)
{
    if (UsedDefault != nullptr) *UsedDefault = 0;
    if (FindNamed(Name, Rf, Node) == VYS_OK) return VYS_OK;
    if (!DefaultOn || DefaultDest == nullptr) return VYS_ENOTFOUND;
    generalptr *d;
    if (VysFindName(DefaultDest, Rf->DestHead, &d) != VYS_OK) return VYS_ENOTFOUND;
    // The node returned for a default still holds the address with its question mark. The finished
    // address is in DefaultHost alone, so callers must test UsedDefault before they take the host
    // from the node.
    int rc = UseDefault(Name, d, DefaultHost);
    if (rc != VYS_OK) return rc;
    *Node = d;
    if (UsedDefault != nullptr) *UsedDefault = 1;
    return VYS_OK;
}

// ---- Destination lookup ---------------------------------------------------------

static const char GName[] = "VysGetDestSysInfo";

// Kinds being resolved in one lookup: each may appear once.
struct look_ctx {
    // The flags are set on entry and not cleared during a lookup, which bounds the recursion. U to
    // Q to H to D is allowed, but two Q entries that name each other end in VYS_EBADVALUE at the
    // second one.
    bool InQ, InH, InU;
};

static int DestLookup(look_ctx *Ctx, char *System, host_descriptor *DestHost, ROUTE_FILE_TYPE *EntryType,
                      int *UNum);

static void CopyName(char *Dst, const char *Src)
{
    // Dst must have room for VYS_NAME_MAX + 1 bytes; this also holds for the System buffers that
    // callers hand in. A longer name is cut.
    snprintf(Dst, VYS_NAME_MAX + 1, "%s", Src);
}

// Nested lookup of Name; a resolution that ends on a `Q` leaves its database name in System.
static int Nested(look_ctx *Ctx, const char *Name, char *System, host_descriptor *DestHost,
                  ROUTE_FILE_TYPE *EntryType, int *UNum)
{
    char sys[VYS_NAME_MAX + 1];
    CopyName(sys, Name);
    *EntryType = DEntry;
    int rc = DestLookup(Ctx, sys, DestHost, EntryType, UNum);
    // If PROD is a U entry whose host Q1 is a Q entry for database payroll, System changes from
    // PROD to payroll. When the chain ends without a Q, System keeps the name it came with.
    if (*EntryType == QEntry) CopyName(System, sys);
    return rc;
}

static int AltWalk(look_ctx *Ctx, generalptr *Node, char *System, host_descriptor *DestHost,
                   ROUTE_FILE_TYPE *EntryType, int *UNum)
{
    if (Ctx->InU) {
        VysTxtTrc(GName, "Alternative host referring to another alternative host");
        return VYS_EBADVALUE;
    }
    Ctx->InU = true;
    u_descriptor *first = Node->C.Alt;
    if (first == nullptr) return VYS_ENOALTHOST;
    // UNum is the position, counted from 1, of the host used last, and 0 or less on the first try.
    // A caller whose connection failed passes back the value it got, which makes that host the
    // failed one.
    const int unum = *UNum > 0 ? *UNum : 0;
    VysTxtTrcF(GName, "UNum = %d", unum);

    // The host at position unum (from 1) is the one that failed.
    u_descriptor *failed = nullptr;
    u_descriptor *next = first;
    // With hosts A, B, C and UNum 1, failed is A and next is B. With UNum 3, failed is C and next
    // is null; with UNum 4 the loop itself runs out.
    for (int i = 0; i < unum; ++i) {
        if (next == nullptr) {
            VysTxtTrc(GName, "Run out of alternative hosts");
            return VYS_ENOALTHOST;
        }
        VysTxtTrcF(GName, "Alternative host %s for %s, state %s", next->UHost, Node->Name,
                   GetAltHostStateString(next->State));
        failed = next;
        next = next->NextHost;
    }
    if (failed != nullptr) VysTxtTrc(GName, "This system has failed");

    int rc = VYS_OK;
    int pos = unum + 1;
    // Position and pointer move together. If B is marked Failed after UNum 1, next becomes C and
    // pos goes from 2 to 3, so the value handed back still names the host used.
    while (next != nullptr && next->State == Failed) {
        VysTxtTrcF(GName, "Skipping alternative host %s for %s, state %s", next->UHost, Node->Name,
                   GetAltHostStateString(next->State));
        next = next->NextHost;
        ++pos;
    }
    if (next == nullptr) {
        VysTxtTrcF(GName, "No alternative host operational %s", Node->Name);
        // After at least one try the search is over. On a first try every host is marked Failed,
        // so all are set back to Operational and the search starts at the first, as an attempt is
        // better than none.
        if (unum != 0) {
            rc = VYS_ENOALTHOST;
        } else {
            VysTxtTrc(GName, "All hosts found non-operational in 1st pass");
            for (u_descriptor *u = first; u != nullptr; u = u->NextHost) u->State = Operational;
            next = first;
            pos = 1;
        }
        VysCreateLogEvent(VYS_ENOALTHOST, Node->Name);
    }

    if (failed != nullptr && failed->Timeout > 0) {
        // A host already marked has had its failure handled, so it is not logged again and no
        // second retry is queued for it.
        if (failed->State == Failed) {
            VysTxtTrc(GName, "Host already failed");
        } else {
            char text[200];
            snprintf(text, sizeof text, "Alternative host %s for %s failed, timeout = %d", failed->UHost,
                     Node->Name, failed->Timeout);
            VysLogEvent(VYS_ROUTE_LOCK_ID, unum, text);
            failed->State = Failed;
            alt_host_retry *r = static_cast<alt_host_retry *>(calloc(1, sizeof *r));
            char *sys = strdup(Node->Name);
            if (r == nullptr || sys == nullptr) {
                free(r);
                free(sys);
                if (rc == VYS_OK) rc = VYS_ENOMEM;
            } else {
                r->System = sys;
                // UNum counts from 1 and FailedUNum from 0. For UNum 2 the value is 1, and
                // CmpltnAltHost takes one step from the head to reach the second host.
                r->FailedUNum = unum - 1;
                // Once queued, the record must live until the timer runs out; CmpltnAltHost gets
                // it back through Service and frees it with its name.
                r->Timer.Service = r;
                r->Timer.Timeout = failed->Timeout;
                r->Timer.CompletionRoutine = CmpltnAltHost;
                VysTQueue(&r->Timer);
            }
        }
    }
    // Returned only now, so that the last host of the chain is also marked and gets its timer when
    // no other host is left.
    if (rc != VYS_OK) return rc;

    rc = Nested(Ctx, next->UHost, System, DestHost, EntryType, UNum);
    *UNum = pos;
    VysTxtTrcF(GName, "Next UNum = %d", pos);
    return rc;
}

static int DestLookup(look_ctx *Ctx, char *System, host_descriptor *DestHost, ROUTE_FILE_TYPE *EntryType,
                      int *UNum)
{
    generalptr *node = nullptr;
    host_descriptor dflt{};
    int used = 0;
    int rc = FindDestName(System, &RouteFile[0], &node, &dflt, &used);
    if (rc != VYS_OK) return rc;
    switch (node->Type) {
    case 'D': {
        *DestHost = used ? dflt : *node->C.Host;
        if (!(HwFuncs[DestHost->HwType].Supported & VYS_HW_USABLE)) return VYS_ENOTSUPPORTED;
        *EntryType = DEntry;
        VysTxtTrcF(GName, "Device = %s, Add = %s, swtype =%d hwtype = %d Info = %s",
                   reinterpret_cast<char *>(DestHost->Device), reinterpret_cast<char *>(DestHost->NetworkAddr),
                   DestHost->SwType, DestHost->HwType, reinterpret_cast<char *>(DestHost->NetworkInfo));
        return VYS_OK;
    }
    case 'Q': {
        if (Ctx->InQ) return VYS_EBADVALUE;
        Ctx->InQ = true;
        char sys[VYS_NAME_MAX + 1];
        // The host is looked up through a local buffer, so its name does not reach System; the
        // caller gets the database name instead.
        CopyName(sys, node->C.QEntry->QHost);
        rc = DestLookup(Ctx, sys, DestHost, EntryType, UNum);
        CopyName(System, node->C.QEntry->DBaseName);
        *EntryType = QEntry;
        return rc;
    }
    case 'H': {
        if (Ctx->InH) return VYS_EBADVALUE;
        Ctx->InH = true;
        char *primary = nullptr;
        int status = 0;
        (void)HbsApplDbase(node->C.HBeat->Application, &primary, &status, nullptr, nullptr);
        VysTxtTrcF(GName, "HeartBeat Appl = %s, primary = %s status = %d", node->C.HBeat->Application,
                   primary ? primary : "", status);
        // A primary is used with either of the two accepted statuses; any other status, or no
        // primary, ends the lookup.
        if ((status != HBS_OK && status != HBS_NOTPRIMARY) || primary == nullptr) return VYS_ENOHEARTBEAT;
        return Nested(Ctx, primary, System, DestHost, EntryType, UNum);
    }
    case 'U':
        return AltWalk(Ctx, node, System, DestHost, EntryType, UNum);
    default:
        VysTxtTrcF(GName, "Unrecognised type = %c", node->Type);
        return VYS_EBADVALUE;
    }
}

int VysGetDestSysInfo(char *System, host_descriptor *DestHost, ROUTE_FILE_TYPE *EntryType, int *UNum)
{
    VysTraceScope t(GName);
    VysTxtTrc(GName, System);
    int rc = ReadRouteFile(0, VYS_RF_DESTS);
    if (rc != VYS_OK) return rc;
    look_ctx ctx = {false, false, false};
    *EntryType = DEntry;
    rc = DestLookup(&ctx, System, DestHost, EntryType, UNum);
    // DestHost is filled in this case too. The code tells the caller that the info starts with
    // BEX, and VysGetConnectInfo goes on with it as with VYS_OK.
    if (rc == VYS_OK && strncmp(reinterpret_cast<char *>(DestHost->NetworkInfo), "BEX", 3) == 0) rc = VYS_EBEXROUTE;
    return rc;
}

// ---- This system and listening entries ------------------------------------------

void VysThisSystemName(char *ThisSysName)
{
    VysTraceScope t("VysThisSystemName");
    (void)ReadRouteFile(0, VYS_RF_DESTS);
    // An S entry wins over the first listening entry. The read above covers destinations only, so
    // listening entries are those copy 0 already holds. With neither, ThisSysName is left as it
    // was.
    const generalptr *g = RouteFile[0].SHead ? RouteFile[0].SHead : RouteFile[0].ListenHead;
    if (g != nullptr && strlen(g->Name) < VYS_NAME_MAX) strcpy(ThisSysName, g->Name);
}

int VysGetLocalSysInfo(char *System, host_descriptor *LocalHost, const char *Device)
{
    VysTraceScope t("VysGetLocalSysInfo");
    System[0] = '\0';
    // Copy 1 is read so that the listening entries of copy 0, to which callers may hold pointers,
    // are not freed.
    int rc = ReadRouteFile(1, VYS_RF_LSTNS);
    if (rc == VYS_OK) {
        rc = VYS_ENOTFOUND;
        for (const generalptr *g = RouteFile[1].ListenHead; g != nullptr; g = g->Next)
            if (strcmp(reinterpret_cast<const char *>(g->C.Host->Device), Device) == 0) {
                CopyName(System, g->Name);
                *LocalHost = *g->C.Host;
                rc = VYS_OK;
                break;
            }
    }
    // The S entry names this system whatever the device, so it replaces the name found above and
    // is given even when no listening entry matched.
    if (RouteFile[0].SHead != nullptr) CopyName(System, RouteFile[0].SHead->Name);
    return rc;
}

int VysGetConnectInfo(char *System, host_descriptor *DestHost, ROUTE_FILE_TYPE *EntryType, int *UNum,
                      host_descriptor *LocalHost, char *ThisSysName)
{
    static const char Name[] = "VysGetConnectInfo";
    VysTraceScope t(Name);
    // An empty name means this system itself, so its own name is filled in before the lookup.
    if (System[0] == '\0') VysThisSystemName(System);
    int rc = VysGetDestSysInfo(System, DestHost, EntryType, UNum);
    if (rc == VYS_OK || rc == VYS_EBEXROUTE) {
        char dev[sizeof DestHost->Device + 1];
        memcpy(dev, DestHost->Device, sizeof DestHost->Device);
        dev[sizeof DestHost->Device] = '\0';
        if (VysGetLocalSysInfo(ThisSysName, LocalHost, dev) != VYS_OK) {
            VysTxtTrcF(Name, "No listening entry for dest %s", System);
            *LocalHost = host_descriptor{};
            // With no listening entry on this device, LocalHost still gets the types of the
            // destination, and the result of the lookup stands.
            LocalHost->SwType = DestHost->SwType;
            LocalHost->HwType = DestHost->HwType;
        }
    }
    return rc;
}

int Vys2GetIncomingSysInfo(const char *System, char SystemType[2], quandel_descriptor *QuanInfo)
{
    VysTraceScope t("Vys2GetIncomingSysInfo");
    SystemType[0] = SystemType[1] = '\0';
    (void)ReadRouteFile(0, VYS_RF_DESTS);
    routefile *rf = &RouteFile[0];
    generalptr *g;
    // Names of this system are tested first, then L entries, then destinations, so a name that
    // occurs in several lists is taken as local.
    if (VysFindName(System, rf->SHead, &g) == VYS_OK || VysFindName(System, rf->ListenHead, &g) == VYS_OK) {
        SystemType[0] = '*';
        return VYS_OK;
    }
    if (VysFindName(System, rf->QuanHead, &g) == VYS_OK) {
        SystemType[0] = 'L';
        *QuanInfo = *g->C.Quan;
        return VYS_OK;
    }
    int rc = FindDestName(System, rf, &g);
    if (rc != VYS_OK) return rc;
    SystemType[0] = g->Type;
    // The name is known but belongs to a destination, not to this system. SystemType holds the
    // kind of its entry, or D when the default was used.
    return VYS_ERELAY;
}

int GetNamedLstnEntry(const char *Name, host_descriptor **Host, int *Index)
{
    VysTraceScope t("GetNamedLstnEntry");
    *Host = nullptr;
    *Index = -1;
    int i = 0;
    // Searches copy 0 as it stands, without reading the file. Index counts from 0, and Host points
    // into the list, so it holds until those entries are read again.
    for (generalptr *g = RouteFile[0].ListenHead; g != nullptr; g = g->Next, ++i)
        if (strcmp(g->Name, Name) == 0) {
            *Host = g->C.Host;
            *Index = i;
            return VYS_OK;
        }
    return VYS_ENOTFOUND;
}

static generalptr *LastLstn;
static unsigned long LastLstnGen;

void GetNextLstnEntry(host_descriptor **Host, int *Index)
{
    static const char Name[] = "GetNextLstnEntry";
    VysTraceScope t(Name);
    generalptr *g;
    // The position is kept in a static, so one walk can run at a time. A caller starts with Index
    // -1 and calls until Host is null; Index then equals the number of entries passed.
    if (*Index == -1) {
        VysTxtTrc(Name, "1st time");
        g = RouteFile[0].ListenHead;
        LastLstnGen = LstnGeneration;
    } else if (LastLstn == nullptr || LastLstnGen != LstnGeneration) {
        g = nullptr;   // past the end, or the entries were re-read under the walk
    } else {
        g = LastLstn->Next;
    }
    LastLstn = g;
    *Host = g ? g->C.Host : nullptr;
    ++*Index;
}

int UpdateNamedLstnEntry(const char *Name)
{
    VysTraceScope t("UpdateNamedLstnEntry");
    int rc = ReadRouteFile(1, VYS_RF_LSTNS);
    if (rc != VYS_OK) return rc;
    const bool all = Name == nullptr || *Name == '\0';
    if (!all) {
        // A null or empty name stands for all entries.
        generalptr *g1;
        if (VysFindName(Name, RouteFile[1].ListenHead, &g1) != VYS_OK) return VYS_ENOTFOUND;
        generalptr *g0;
        if (VysFindName(Name, RouteFile[0].ListenHead, &g0) != VYS_OK) return VYS_ENOTFOUND;
        *g0->C.Host = *g1->C.Host;
        return VYS_OK;
    }
    for (generalptr *g1 = RouteFile[1].ListenHead; g1 != nullptr; g1 = g1->Next) {
        generalptr *g0;
        if (VysFindName(g1->Name, RouteFile[0].ListenHead, &g0) != VYS_OK) {
            // The others are still updated, and the caller learns at the end that an entry had no
            // counterpart. Entries found only in copy 1 are not added to copy 0.
            rc = VYS_ENOTFOUND;
            continue;
        }
        *g0->C.Host = *g1->C.Host;
    }
    return rc;
}

static generalptr *LastDest;
static unsigned long LastDestGen;

int VysGetNextDest(host_descriptor **Host, char **Name)
{
    static const char FName[] = "VysGetNextDest";
    VysTraceScope t(FName);
    int rc = VYS_OK;
    generalptr *g;
    // A null Host starts the walk, and the file is read only then. Later calls use Host just as a
    // sign that the walk goes on; the position comes from LastDest. At the end Host is null again,
    // so one more call starts over.
    if (*Host == nullptr) {
        VysTxtTrc(FName, "1st dest");
        rc = ReadRouteFile(0, VYS_RF_DESTS);
        g = RouteFile[0].DestHead;
        // Taken after the read, which may itself have raised the generation.
        LastDestGen = DestGeneration;
    } else if (LastDest == nullptr || LastDestGen != DestGeneration) {
        g = nullptr;   // the list was rebuilt by another lookup: the walk ends
    } else {
        g = LastDest->Next;
    }
    LastDest = g;
    if (g == nullptr) {
        VysTxtTrc(FName, "End of list, pointer NULL");
        *Host = nullptr;
        *Name = nullptr;
    } else {
        *Host = g->C.Host;
        *Name = g->Name;
    }
    return rc;
}

const char *GetAltHostStateString(int State)
{
    return State == Failed ? "Failed" : "Operational";
}

int CmpltnAltHost(void *Service, int, const char *)
{
    static const char Name[] = "CmpltnAltHost";
    VysTraceScope t(Name);
    alt_host_retry *r = static_cast<alt_host_retry *>(Service);
    generalptr *g;
    char text[200];
    // The entry is looked up by name because the lists may have been rebuilt since the timer was
    // queued, so a kept pointer could be stale. If the name is gone, there is nothing to reset.
    if (FindNamed(r->System, &RouteFile[0], &g) == VYS_OK) {
        if (g->Type != 'U') {
            snprintf(text, sizeof text, "%s:Alternative host %s for number %d changed type", Name, r->System,
                     r->FailedUNum);
            VysCreateLogEvent(VYS_ENOTFOUND, text);
        } else {
            u_descriptor *u = g->C.Alt;
            // The chain may be shorter than when the host failed, so the walk also stops at its
            // end.
            for (int i = 0; u != nullptr && i < r->FailedUNum; ++i) u = u->NextHost;
            if (u == nullptr || r->FailedUNum < 0) {
                VysTxtTrc(Name, "Run out of alternative hosts");
            } else {
                snprintf(text, sizeof text, "%s:Alternative host %s for %s state = %s being set Operational", Name,
                         u->UHost, r->System, GetAltHostStateString(u->State));
                VysLogEvent(VYS_ROUTE_LOCK_ID, u->State, text);
                u->State = Operational;
            }
        }
    }
    // The timer was the last holder of the record, so it is released on each path, including those
    // that reset nothing.
    free(r->System);
    free(r);
    return VYS_OK;
}
