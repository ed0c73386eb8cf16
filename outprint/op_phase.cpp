// outprint: the printer-independent phases of a job: the character map, the
// prolog and the banner after the connect, the print data read in blocks
// (idle flush, job ends in a pipe), the form feeds at the end, and the
// answer to the spooler's end-of-job signal. Every byte reaches the send
// buffer through the handler's CharMap slot.
#include "op_state.h"

#include "vys_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

// Trace lines of a helper under the name of the phase it serves.
#define OP_AS(fn, c, lvl, ...)                                                                                \
    do {                                                                                                     \
        if (VysDbgOn((c), (lvl))) VysDbgLine(__FILE__, __LINE__, (fn), (c), false, __VA_ARGS__);              \
    } while (0)

// ---- Phase state ----------------------------------------------------------------

static int PostCnctPhase;   // 0 start, 1 prolog, 2 banner
static FILE *ProlFd;
static char Banner[OP_BANNER];
static int BannerLen;
static int BannerIndex;

static uchar ReadBuf[OP_BLOCK];
static int ReadPos;
static int ReadLeft;
static int PipeMode = -1;   // undecided, off, on

void OpPhaseReset()
{
    PostCnctPhase = 0;
    if (ProlFd != nullptr) fclose(ProlFd);
    ProlFd = nullptr;
    Banner[0] = '\0';
    BannerLen = BannerIndex = 0;
    ReadPos = ReadLeft = 0;
    PipeMode = -1;
}

int OpPipeMode() { return PipeMode; }

// ---- Section files (maps and prologs) ---------------------------------------------

int OpSecReadLine(FILE *Fp, char *Line)
{
    int n = 0, c;
    while ((c = getc(Fp)) != EOF) {
        if (c == '\n') {
            Line[n] = '\0';
            return OP_SEC_LINE;
        }
        if (n == OP_SEC_LINEMAX) {
            ungetc(c, Fp);
            Line[n] = '\0';
            return OP_SEC_LONG;
        }
        Line[n++] = static_cast<char>(c);
    }
    Line[n] = '\0';
    return n == 0 ? OP_SEC_EOF : OP_SEC_LONG;
}

bool OpSecSkipped(const char *Line) { return Line[0] == '#' || Line[0] == '\0'; }

bool OpSecHeader(const char *Line) { return strchr(Line, ':') != nullptr; }

int OpSecFind(FILE *Fp, const char *Name)
{
    char line[OP_SEC_LINEMAX + 1];
    const size_t nlen = strlen(Name);
    for (;;) {
        int r = OpSecReadLine(Fp, line);
        if (r != OP_SEC_LINE) return r;
        if (OpSecSkipped(line)) continue;
        const char *colon = strchr(line, ':');
        if (colon != nullptr && static_cast<size_t>(colon - line) == nlen && memcmp(line, Name, nlen) == 0)
            return OP_SEC_LINE;
    }
}

// ---- Character map ----------------------------------------------------------------------

int StoreMap(Map *TabPtr, const char *CharPtr)
{
    VYS_DBG_ENTER('%');
    TabPtr->Length = 0;
    const size_t len = strlen(CharPtr);
    for (size_t i = 0; i < len; i += 2) {
        if (i + 1 >= len || i / 2 > OP_MAPOUT) {
            // A lone digit, or more output bytes than an entry holds.
            VYS_DBG_ERR('%', "Incorrect mapping data length\n");
            VYS_DBG_RETURN('%', -1);
        }
        const int v = OpHexPair(CharPtr + i);
        if (v < 0) {
            VYS_DBG_ERR('%', "Incorrect mapping data format: %.2s\n", CharPtr + i);
            VYS_DBG_RETURN('%', -1);
        }
        const uchar b = static_cast<uchar>(v);
        if (i == 0)
            TabPtr->FromChar = b;
        else
            TabPtr->ToChars[TabPtr->Length++] = b;
    }
    VYS_DBG_RETURN('%', 0);
}

// A map file: "/path:section".
static int BuildMapFromFile(const char *Spec, Map *Tab)
{
    const char *colon = strchr(Spec, ':');
    if (colon == nullptr) {
        OP_AS("PreConnect", 'A', 0, "No colon separator for map name\n");
        return -1;
    }
    if (colon[1] == '\0') {
        OP_AS("PreConnect", 'A', 0, "Map section name not specified\n");
        return -1;
    }
    char path[OP_PATH];
    snprintf(path, sizeof path, "%.*s", static_cast<int>(colon - Spec), Spec);
    const char *section = colon + 1;
    OP_AS("PreConnect", 'A', 1, "Map file: %s\n", path);
    int fd = OpOpenAsUser(path, O_RDONLY, 0);
    FILE *fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) close(fd);
        OP_AS("PreConnect", 'A', 0, "Could not open Map file\n");
        return -1;
    }
    OP_AS("PreConnect", 'A', 1, "Mapping section name: %s\n", section);
    int r = OpSecFind(fp, section);
    if (r != OP_SEC_LINE) {
        if (r == OP_SEC_LONG)
            OP_AS("PreConnect", 'A', 0, "Map line to long\n");
        else
            OP_AS("PreConnect", 'A', 0, "Maps not found for section: %s\n", section);
        fclose(fp);
        return -1;
    }
    int n = 0;
    char line[OP_SEC_LINEMAX + 1];
    for (int count = 0; count < OP_MAPTAB; ++count) {
        r = OpSecReadLine(fp, line);
        if (r == OP_SEC_EOF) break;
        if (r == OP_SEC_LONG) {
            OP_AS("PreConnect", 'A', 0, "Map line to long\n");
            fclose(fp);
            return -1;
        }
        if (OpSecSkipped(line)) continue;
        if (OpSecHeader(line)) break;
        if (strlen(line) >= 23) {
            OP_AS("PreConnect", 'A', 0, "Mapping line to long\n");
            fclose(fp);
            return -1;
        }
        OP_AS("PreConnect", 'A', 1, "Character Map: %s\n", line);
        if (StoreMap(&Tab[n], line) != 0) {
            fclose(fp);
            return -1;
        }
        ++n;
    }
    fclose(fp);
    Tab[n].Length = -1;
    return 0;
}

int BuildMap(const char *Spec, Map *Tab)
{
    Tab[0].Length = -1;
    if (Spec[0] == '/') {
        const int rc = BuildMapFromFile(Spec, Tab);
        if (rc != 0) Tab[0].Length = -1;   // a map that failed is no map at all
        return rc;
    }
    OP_AS("PreConnect", 'A', 1, "Map data: %s\n", Spec);
    int n = 0;
    for (const char *p = Spec; *p != '\0' && n < OP_MAPTAB;) {
        const char *colon = strchr(p, ':');
        const size_t len = colon != nullptr ? static_cast<size_t>(colon - p) : strlen(p);
        if (len > 0) {
            char item[OP_PATH];
            snprintf(item, sizeof item, "%.*s", static_cast<int>(len), p);
            OP_AS("PreConnect", 'A', 1, "Character Map: %s\n", item);
            if (StoreMap(&Tab[n], item) != 0) {
                Tab[0].Length = -1;
                return -1;
            }
            ++n;
        }
        if (colon == nullptr) break;
        p = colon + 1;
    }
    Tab[n].Length = -1;
    return 0;
}

int PreConnect()
{
    VYS_DBG_ENTER('A');
    Outprint.MapPtr[0].Length = -1;
    if (!(Outprint.Flags & OPF_MAP)) VYS_DBG_RETURN('A', 0);
    VYS_DBG_RETURN('A', BuildMap(Outprint.MapFile, Outprint.MapPtr));
}

void CharMapper(uchar RawChar, int *DataLength, OP_CHARMAP CharMap)
{
    if (Outprint.Flags & OPF_MAP) {
        const Map *m = Outprint.MapPtr;
        for (int i = 0; i < OP_MAPTAB && m[i].Length != -1; ++i) {
            if (m[i].FromChar != RawChar) continue;
            if (VysDbgOn('#', 4))
                VysDbgLine(__FILE__, __LINE__, __func__, '#', false, "Char: %c Len: %#x Func: 0x%p\n", RawChar,
                           static_cast<unsigned>(m[i].Length), reinterpret_cast<void *>(CharMap));
            for (int k = 0; k < m[i].Length; ++k) CharMap(m[i].ToChars[k], DataLength);
            if (VysDbgOn('#', 4)) VysDbgLine(__FILE__, __LINE__, __func__, '#', false, "Length: %d\n", *DataLength);
            return;
        }
    }
    CharMap(RawChar, DataLength);
}

// ---- Prolog and banner ------------------------------------------------------------------------

int StoreProlog(const char *CharBuf, int *DataLength, OP_CHARMAP CharMap)
{
    VYS_DBG_ENTER('&');
    const size_t len = strlen(CharBuf);
    for (size_t i = 0; i < len; i += 2) {
        if (i + 1 >= len) {
            VYS_DBG_ERR('&', "Digit not paired: %c\n", CharBuf[i]);
            VYS_DBG_RETURN('&', -1);
        }
        const int v = OpHexPair(CharBuf + i);
        if (v < 0) {
            VYS_DBG_ERR('&', "Must be a hex pair: %.2s\n", CharBuf + i);
            VYS_DBG_RETURN('&', -1);
        }
        CharMap(static_cast<uchar>(v), DataLength);
    }
    VYS_DBG_RETURN('&', 0);
}

static const char *const BannerTitles[] = {
    "\n\nTime and Date     : ", "\n\nHost Machine      : ", "\n\nFile Name         : ",
    "\n\nDevice Name       : ", "\n\nUser ID           : ", "\n\nPrinter Name      : ",
};

static void BannerAdd(char *Banner, const char *Text)
{
    const size_t have = strlen(Banner);
    if (have < OP_BANNER - 1) snprintf(Banner + have, OP_BANNER - have, "%s", Text);
}

void FormBanner(char *Banner)
{
    VYS_DBG_ENTER('$');
    const char *items = Outprint.BannerInfo;
    const size_t n = strlen(items);
    for (size_t i = 0; i + 1 < n; i += 2) {
        char text[OP_PATH + 8];
        const char *title = nullptr;
        switch (items[i + 1]) {
        case 't': {
            title = BannerTitles[0];
            time_t now = time(nullptr);
            struct tm tm{};
            localtime_r(&now, &tm);
            char buf[64];
            if (asctime_r(&tm, buf) == nullptr) buf[0] = '\0';
            snprintf(text, sizeof text, "%s", buf);
            break;
        }
        case 'h': {
            title = BannerTitles[1];
            struct utsname u{};
            if (uname(&u) != 0) u.nodename[0] = '\0';
            snprintf(text, sizeof text, "%s", u.nodename);
            break;
        }
        case 'f': title = BannerTitles[2]; snprintf(text, sizeof text, "%s", Outprint.PrintFile); break;
        case 'd': title = BannerTitles[3]; snprintf(text, sizeof text, "%s", Outprint.Device); break;
        case 'u': {
            title = BannerTitles[4];
            char cut[OP_NAME];
            snprintf(text, sizeof text, "%s", VysSecretCut(Outprint.UserId, cut, sizeof cut));
            break;
        }
        case 'p': title = BannerTitles[5]; snprintf(text, sizeof text, "%s", Outprint.Printer); break;
        default: break;
        }
        if (title == nullptr) continue;
        BannerAdd(Banner, title);
        BannerAdd(Banner, text);
    }
    BannerAdd(Banner, "\f");
    VYS_DBG_RETURN_VOID('$');
}

int PostConnect(int *DataLength, int MaxChars, OP_CHARMAP CharMap, int *Flags)
{
    VYS_DBG_ENTER('B');
    const int saved = *DataLength;
    const bool prolog = Outprint.Flags & OPF_PROLOG;
    const bool banner = Outprint.Flags & OPF_BANNER;
    if (PostCnctPhase == 0) {
        if (!prolog && !banner) {
            *Flags = static_cast<int>(static_cast<unsigned>(*Flags) | OP_ENDMARK);
            VYS_DBG_RETURN('B', 0);
        }
        if (prolog && Outprint.ProlFile[0] == '/') {
            const char *colon = strchr(Outprint.ProlFile, ':');
            if (colon == nullptr || colon[1] == '\0') {
                VYS_DBG_ERR('B', "Printer not specified\n");
                VYS_DBG_RETURN('B', -1);
            }
            char path[OP_PATH];
            snprintf(path, sizeof path, "%.*s", static_cast<int>(colon - Outprint.ProlFile), Outprint.ProlFile);
            VYS_DBG_DTL('B', "Prolog file: %s\n", path);
            int fd = OpOpenAsUser(path, O_RDONLY, 0);
            ProlFd = fd >= 0 ? fdopen(fd, "r") : nullptr;
            if (ProlFd == nullptr) {
                if (fd >= 0) close(fd);
                VYS_DBG_ERR('B', "Could not open Prolog file\n");
                VYS_DBG_RETURN('B', -1);
            }
            VYS_DBG_DTL('B', "Prolog for printer: %s\n", colon + 1);
            int r = OpSecFind(ProlFd, colon + 1);
            if (r != OP_SEC_LINE) {
                if (r == OP_SEC_LONG)
                    VYS_DBG_ERR('B', "Prolog line to long\n");
                else
                    VYS_DBG_ERR('B', "Could not find printer\n");
                fclose(ProlFd);
                ProlFd = nullptr;
                VYS_DBG_RETURN('B', -1);
            }
        }
        if (banner) {
            Banner[0] = '\0';
            FormBanner(Banner);
            BannerLen = static_cast<int>(strlen(Banner));
            BannerIndex = 0;
        }
        PostCnctPhase = 1;
    }
    if (PostCnctPhase == 1) {
        if (prolog && ProlFd != nullptr) {
            char line[OP_SEC_LINEMAX + 1];
            while (*DataLength < MaxChars) {
                int r = OpSecReadLine(ProlFd, line);
                if (r == OP_SEC_EOF || OpSecHeader(line)) {
                    fclose(ProlFd);
                    ProlFd = nullptr;
                    PostCnctPhase = 2;
                    break;
                }
                if (OpSecSkipped(line)) continue;
                VYS_DBG_DTL('B', "Prolog data: %s\n", line);
                if (StoreProlog(line, DataLength, CharMap) != 0) {
                    fclose(ProlFd);
                    ProlFd = nullptr;
                    VYS_DBG_RETURN('B', -1);
                }
            }
        } else if (prolog) {
            if (StoreProlog(Outprint.ProlFile, DataLength, CharMap) != 0) VYS_DBG_RETURN('B', -1);
            PostCnctPhase = 2;
        } else {
            PostCnctPhase = 2;
        }
        if (*DataLength > saved) {
            VYS_DBG_DTL('B', "Len: %d Flags: %#x\n", *DataLength, static_cast<unsigned>(*Flags));
            VYS_DBG_RETURN('B', 0);
        }
        PostCnctPhase = 2;
    }
    // Banner: the map applies to it, not to the prolog.
    if (banner)
        while (*DataLength < MaxChars && BannerIndex < BannerLen)
            CharMapper(static_cast<uchar>(Banner[BannerIndex++]), DataLength, CharMap);
    if (*DataLength <= saved) {
        PostCnctPhase = 0;
        *Flags = static_cast<int>(static_cast<unsigned>(*Flags) | OP_ENDMARK);
    }
    VYS_DBG_DTL('B', "Len: %d Flags: %#x\n", *DataLength, static_cast<unsigned>(*Flags));
    VYS_DBG_RETURN('B', 0);
}

// ---- Print data --------------------------------------------------------------------------------

void OpArmAlarm()
{
    if (!(Outprint.Flags & OPF_IDLE)) return;
    Outprint.Flags &= ~OPF_ALARM;
    alarm(static_cast<unsigned>(Outprint.Interrupt));
}

// Disarms the alarm and drops a SIGALRM that fired but was held.
void OpDisarmAlarm()
{
    if (!(Outprint.Flags & OPF_IDLE)) return;
    alarm(0);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGALRM);
    const timespec none{0, 0};
    while (sigtimedwait(&s, nullptr, &none) == SIGALRM) {}
    Outprint.Flags &= ~OPF_ALARM;
}

// Bytes waiting in the pipe; -1 when it cannot be told.
static int PipeBytes(int Fd)
{
    int n = 0;
    return ioctl(Fd, FIONREAD, &n) == 0 ? n : -1;
}

int PreSend(int *DataLength, int MaxChars, OP_CHARMAP CharMap, OP_EOJSYNC Synchronise, int *Flags)
{
    VYS_DBG_ENTER('C');
    const int saved = *DataLength;
    const char *failed = nullptr;
    int result = 0;
    OpArmAlarm();

    if (PipeMode < 0) {
        PipeMode = 0;
        if (Outprint.Flags & OPF_EOJSYNC) {
            struct stat st{};
            if (fstat(Outprint.PriFd, &st) != 0) {
                failed = "fstat";
                result = -1;
                PipeMode = -1;
                goto Out;
            }
            if (S_ISFIFO(st.st_mode)) {
                PipeMode = 1;
                VYS_DBG_DTL('C', "Using EOJ synchronization\n");
            }
        }
    }

    while (*DataLength < MaxChars) {
        if (ReadLeft == 0) {
            const bool added = *DataLength > saved;
            if (Outprint.Flags & OPF_EOJSIG) {
                // A job ends only once every byte of it has gone out.
                if (added) break;
                int waiting = 0;
                if (PipeMode == 1 && (waiting = PipeBytes(Outprint.PriFd)) < 0) {
                    failed = "ioctl";
                    result = -1;
                    goto Out;
                }
                if (waiting == 0) {
                    VYS_DBG_DTL('C', "Return EOJ SIGUSR1 to parent\n");
                    int r = Synchronise(1);
                    Outprint.Flags &= ~OPF_EOJSIG;
                    if (r != 0) {
                        failed = "Synchronise";
                        result = r;
                        goto Out;
                    }
                    continue;
                }
            }
            int want = OP_BLOCK;
            if (PipeMode == 1) {
                const int n = PipeBytes(Outprint.PriFd);
                if (n < 0) {
                    failed = "ioctl";
                    result = -1;
                    goto Out;
                }
                if (n > OP_BLOCK) {
                    want = OP_BLOCK;
                } else if (n >= 2) {
                    want = n - 1;   // the last byte stays in the pipe
                } else if (n == 1) {
                    if (added) {
                        VYS_DBG_DTL('C', "Leave last byte in pipe?, return data\n");
                        break;
                    }
                    VYS_DBG_DTL('C', "Read last byte in pipe?, no data\n");
                    want = 1;
                } else {
                    want = 1;   // waits for input
                }
                VYS_DBG_DTL2('C', "Reading %d, %d bytes in pipe\n", want, n);
            }
            const int w = OpWaitInput(Outprint.PriFd);
            if (w < 0) {
                failed = "ppoll";
                result = -1;
                goto Out;
            }
            if (w == 0) {   // a signal came while waiting
                if (Outprint.Flags & OPF_ALARM) {
                    Outprint.Flags &= ~OPF_ALARM;
                    if (added) {
                        VYS_DBG_DTL('C', "Read timed out, return data so far\n");
                        break;
                    }
                    VYS_DBG_DTL('C', "Read timed out, no data so try again\n");
                    OpArmAlarm();
                }
                if (Outprint.Flags & OPF_EOJSIG) {
                    if (added) {
                        VYS_DBG_DTL('C', "EOJ SIGUSR1, return final data\n");
                        break;
                    }
                    VYS_DBG_DTL('C', "EOJ SIGUSR1, no data waiting\n");
                }
                continue;
            }
            const ssize_t got = read(Outprint.PriFd, ReadBuf, static_cast<size_t>(want));
            if (got < 0) {
                if (errno == EINTR) continue;
                failed = "read";
                result = -1;
                goto Out;
            }
            if (got == 0) {
                VYS_DBG_DTL('C', "End of file/pipe closed\n");
                break;
            }
            ReadPos = 0;
            ReadLeft = static_cast<int>(got);
            VYS_DBG_DTL2('C', "Read %d bytes\n", ReadLeft);
        }
        CharMapper(ReadBuf[ReadPos++], DataLength, CharMap);
        --ReadLeft;
    }

Out:
    OpDisarmAlarm();
    if (result == 0 && *DataLength <= saved) {
        *Flags = static_cast<int>(static_cast<unsigned>(*Flags) | OP_ENDMARK);
        *DataLength = 0;
    }
    if (failed != nullptr)
        VYS_DBG_ERR('C', "%s failed, errno=%d\n", failed, errno);
    else
        VYS_DBG_DTL('C', "Flags=%#x, DataLength=%d, CharsLeft=%d\n", static_cast<unsigned>(*Flags), *DataLength,
                    ReadLeft);
    VYS_DBG_RETURN('C', result);
}

int PostSend()
{
    VYS_DBG_ENTER('D');
    VYS_DBG_RETURN('D', 0);
}

int PostDiscon()
{
    VYS_DBG_ENTER('F');
    VYS_DBG_RETURN('F', 0);
}

int PreDiscon(int *DataLength, OP_CHARMAP CharMap)
{
    VYS_DBG_ENTER('E');
    for (int i = 0; i < Outprint.FormFeeds; ++i) CharMapper(0x0C, DataLength, CharMap);
    VYS_DBG_RETURN('E', 0);
}

int EOJSync()
{
    VYS_DBG_ENTER('H');
    if (Outprint.Flags & OPF_EOJSIG) {
        Outprint.Flags &= ~OPF_EOJSIG;
        // The spooler that started us, not whoever took over its children.
        if (getppid() == Outprint.ParentPid) kill(Outprint.ParentPid, SIGUSR1);
        VYS_DBG_DTL('H', "Parent PID: %d signalled\n", Outprint.ParentPid);
    }
    VYS_DBG_RETURN('H', 0);
}
