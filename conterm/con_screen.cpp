// Screen-code translation for conterm.
//
// Host bytes run through a state machine (state 0 is plain text, states 1
// to 14 consume qualifiers and sequences). Capabilities go through tputs
// into the output buffer, which is written once at the end of a message.
// The buffer grows up to ConOutMax and is written out when a message needs
// more, so any amount of space compression reaches the terminal whole.
#include "con_screen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <curses.h>
#include <term.h>

namespace {

struct THISTERM {
    const char *Name;
    const char *Str;   // nullptr when the terminal lacks it
};

enum { CAP_CUP, CAP_CUB1, CAP_CUF1, CAP_HOME, CAP_CLEAR, CAP_BEL, CAP_CUU1, CAP_ED, CAP_EL, CAP_CNORM, CAP_COUNT };

THISTERM Ours[CAP_COUNT] = {
    {.Name = "cup", .Str = nullptr},   {.Name = "cub1", .Str = nullptr}, {.Name = "cuf1", .Str = nullptr},
    {.Name = "home", .Str = nullptr},  {.Name = "clear", .Str = nullptr}, {.Name = "bel", .Str = nullptr},
    {.Name = "cuu1", .Str = nullptr},  {.Name = "ed", .Str = nullptr},   {.Name = "el", .Str = nullptr},
    {.Name = "cnorm", .Str = nullptr},
};

int NLines, NColumns;
int HasStatusLine;
const char *ToStatus, *FromStatus;   // "tsl", "fsl"

// States of the translator.
enum {
    ST_TEXT = 0, ST_FKEY = 1, ST_VIDEO = 2, ST_VPOS = 3, ST_HPOS = 4, ST_ESC = 5, ST_SYSMSG = 6,
    ST_FORMAT = 7, ST_SCREEN = 8, ST_PRIOR = 9, ST_MOVE = 10, ST_FILL = 11, ST_CSI = 12,
    ST_CSIPOS = 13, ST_CSIMODE = 14, ST_COUNT
};

constexpr size_t ConOutStart = 1000;
constexpr size_t ConOutMax = 16384;     // above the 9900 blanks of a 300-byte message
constexpr size_t ConSysMsgMax = 16384;  // characters beyond are dropped
constexpr int ConCsiMax = 100;

int State;
int Count[ST_COUNT];   // qualifier bytes seen in the state
int SetTopBit;
int LineNo, ColNo;
std::vector<uchar> OutBuf;
std::vector<uchar> SysMsg;
char CsiBuf[ConCsiMax];
int CsiLen;

int OutFd = STDOUT_FILENO;

void FlushOut()
{
    if (!OutBuf.empty()) (void)WriteToTerm(OutBuf.data(), OutBuf.size());
    OutBuf.clear();
}

void OutByte(uchar b)
{
    if (OutBuf.size() == OutBuf.capacity()) {
        if (OutBuf.capacity() >= ConOutMax)
            FlushOut();
        else
            OutBuf.reserve(std::min(ConOutMax, std::max(ConOutStart, OutBuf.capacity() * 2)));
    }
    OutBuf.push_back(b);
}

int OutPutc(int c)
{
    OutByte(static_cast<uchar>(c));
    return c;
}

void OutCap(const char *s)
{
    if (s != nullptr) (void)tputs(s, 1, OutPutc);
}

void OutCup(int Line, int Col)
{
    if (Ours[CAP_CUP].Str != nullptr) OutCap(tparm(Ours[CAP_CUP].Str, static_cast<long>(Line), static_cast<long>(Col)));
}

void OutToStatus()
{
    if (ToStatus != nullptr) OutCap(tparm(ToStatus, 0L));
}

void OutSysMsg()
{
    for (uchar b : SysMsg) OutByte(b);
}

void Blanks(int n)
{
    for (int i = 0; i < n; i++) OutByte(' ');
    ColNo += n;
}

int IsSysMsgChar(uchar b) { return b == 0x07 || (b >= 0x20 && b <= 0xDF); }

// The byte's two hexadecimal digits read as a decimal number, stopping at
// a digit A to F.
int HexAsDecimal(uchar b)
{
    int hi = b >> 4, lo = b & 0x0F;
    if (hi > 9) return 0;
    if (lo > 9) return hi;
    return hi * 10 + lo;
}

// Decimal text of n characters; -1 when empty or not all digits.
int CsiNumber(const char *p, int n)
{
    if (n <= 0) return -1;
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return -1;
        if (v < 100000) v = v * 10 + (p[i] - '0');
    }
    return v;
}

void CsiPosition()
{
    const char *semi = static_cast<const char *>(std::memchr(CsiBuf, ';', static_cast<size_t>(CsiLen)));
    if (semi == nullptr) return;
    int nline = static_cast<int>(semi - CsiBuf);
    int line = CsiNumber(CsiBuf, nline);
    int col = CsiNumber(semi + 1, CsiLen - nline - 2);   // up to the final "H"
    if (line < 0 || col < 0) return;
    if (line > NLines || col > NColumns) {
        OutByte('\n');
        LineNo++;
    } else {
        OutCup(line, col);
        LineNo = line;
        ColNo = col;
    }
}

void Enter(int s)
{
    State = s;
    Count[s] = 0;
}

// Consumes one qualifier byte; back to plain text after n of them.
void Qualifiers(int n)
{
    if (++Count[State] >= n) State = ST_TEXT;
}

void Control(uchar b)
{
    switch (b) {
    case 0x01: OutCap(Ours[CAP_HOME].Str); LineNo = 0; ColNo = 0; break;
    case 0x02: Enter(ST_FKEY); break;
    case 0x03: Enter(ST_VIDEO); break;
    case 0x06: OutCap(Ours[CAP_CUF1].Str); ColNo++; break;
    case 0x07: OutCap(Ours[CAP_BEL].Str); break;
    case 0x08:
    case 0x15: OutCap(Ours[CAP_CUB1].Str); if (ColNo > 0) ColNo--; break;
    case 0x0A: OutByte('\n'); LineNo++; break;
    case 0x0B: Enter(ST_VPOS); break;
    case 0x0C: OutCap(Ours[CAP_CLEAR].Str); LineNo = 0; ColNo = 0; break;
    case 0x0D: OutByte('\r'); ColNo = 0; break;
    case 0x10: Enter(ST_HPOS); break;
    case 0x1A: OutCap(Ours[CAP_CUU1].Str); if (LineNo > 0) LineNo--; break;
    case 0x1B: Enter(ST_ESC); break;
    case 0x1D: SetTopBit = 1; break;
    default: break;
    }
}

void Extended(uchar b)
{
    switch (b) {
    case 0xE2: OutCap(Ours[CAP_CNORM].Str); break;
    case 0xE3:
        SysMsg.clear();
        if (HasStatusLine) OutToStatus();
        Enter(ST_SYSMSG);
        break;
    case 0xE5:
        if (HasStatusLine) OutCap(FromStatus);
        break;
    case 0xE7: Enter(ST_FORMAT); break;
    case 0xE8:
        if (HasStatusLine) {
            OutToStatus();
            OutSysMsg();
            OutCap(FromStatus);
        }
        break;
    case 0xEA: Enter(ST_SCREEN); break;
    case 0xEC: Enter(ST_PRIOR); break;
    case 0xED: Enter(ST_MOVE); break;
    case 0xEF: Enter(ST_FILL); break;
    default: break;
    }
}

void Text(uchar b)
{
    if (b <= 0x1F) {
        Control(b);
    } else if (b <= 0x7F) {
        OutByte(b);
        ColNo++;
    } else if (b <= 0x9F) {
        Blanks(1);   // video field code
    } else if (b <= 0xBF) {
        Blanks(b - 0x9E);   // space compression
    } else if (b <= 0xDF) {
        OutByte(b);
        ColNo++;
    } else {
        Extended(b);
    }
}

int IsCsiFinal(uchar b) { return b >= 0x40 && b <= 0x7E; }

void Translate(uchar b)
{
    if (SetTopBit) {
        SetTopBit = 0;
        b |= 0x80;
    }
    switch (State) {
    case ST_TEXT: Text(b); break;
    case ST_FKEY: Qualifiers(2); break;
    case ST_VIDEO:
        Blanks(1);
        State = ST_TEXT;
        break;
    case ST_VPOS: {
        int line = b & 0x1F;
        if (line > NLines) {
            OutByte('\n');
            LineNo++;
        } else {
            OutCup(line, ColNo);
            LineNo = line;
        }
        State = ST_TEXT;
        break;
    }
    case ST_HPOS: {
        int col = HexAsDecimal(b);
        if (col < 80) {
            OutCup(LineNo, col);
            ColNo = col;
        }
        State = ST_TEXT;
        break;
    }
    case ST_ESC:
        switch (b) {
        case 'J': OutCap(Ours[CAP_ED].Str); State = ST_TEXT; break;
        case 'K': OutCap(Ours[CAP_EL].Str); State = ST_TEXT; break;
        case 'D': case 'R': case 'T': case 'U': State = ST_TEXT; break;
        case '[': Enter(ST_CSI); break;
        default: break;   // ignored, the escape goes on
        }
        break;
    case ST_SYSMSG:
        if (b == 0xE5 || !IsSysMsgChar(b)) {
            OutSysMsg();
            if (HasStatusLine) OutCap(FromStatus);
            State = ST_TEXT;
        } else if (NLines > 0 && SysMsg.size() < ConSysMsgMax) {
            SysMsg.push_back(b);
        }
        break;
    case ST_FORMAT: Qualifiers(4); break;
    case ST_SCREEN: State = ST_TEXT; break;
    case ST_PRIOR: State = ST_TEXT; break;
    case ST_MOVE: Qualifiers(6); break;
    case ST_FILL: Qualifiers(5); break;
    case ST_CSI:
        CsiLen = 0;
        if (b == '<') {
            Enter(ST_CSIMODE);
        } else if (b == 'c' || IsCsiFinal(b)) {
            // A sequence without parameters: nothing to position.
            State = ST_TEXT;
        } else {
            CsiBuf[CsiLen++] = static_cast<char>(b);
            Enter(ST_CSIPOS);
        }
        break;
    case ST_CSIPOS:
        if (CsiLen == ConCsiMax) {
            // Too long to be a position: drop the sequence.
            CsiLen = 0;
            State = ST_TEXT;
            break;
        }
        CsiBuf[CsiLen++] = static_cast<char>(b);
        if (b == 'H') CsiPosition();
        if (IsCsiFinal(b)) {
            // Any final byte ends the sequence; only "H" positions.
            CsiLen = 0;
            State = ST_TEXT;
        }
        break;
    case ST_CSIMODE:
        if ((Count[State] == 0 && b != '1') || (Count[State] == 1 && b != '2') || Count[State] == 2)
            State = ST_TEXT;
        else
            Count[State]++;
        break;
    default: State = ST_TEXT; break;
    }
}

// Adds JXROOT/share/terminfo to the terminfo search list once.
void AddOwnTerminfo()
{
    const char *root = getenv("JXROOT");
    std::string dir = std::string(root != nullptr && *root != '\0' ? root : "/usr/VYS") + "/share/terminfo";
    const char *dirs = getenv("TERMINFO_DIRS");
    std::string list = dirs != nullptr ? dirs : "";
    std::string padded = ":" + list + ":";
    if (padded.find(":" + dir + ":") != std::string::npos) return;
    // An empty list keeps the compiled-in places; ours comes after them.
    list = list.empty() ? dir : list + ":" + dir;
    setenv("TERMINFO_DIRS", list.c_str(), 1);
}

}   // namespace

void ConSetOutputFd(int Fd) { OutFd = Fd; }

int SetupTerminfo()
{
    if (getenv("TERM") == nullptr) setenv("TERM", CON_DEFAULT_TERM, 1);
    AddOwnTerminfo();
    // Nothing may point into a description that is freed here.
    for (THISTERM &t : Ours) t.Str = nullptr;
    ToStatus = FromStatus = nullptr;
    HasStatusLine = 0;
    NLines = NColumns = 0;
    if (cur_term != nullptr) (void)del_curterm(cur_term);
    // The description's own numbers: no window size or LINES/COLUMNS in
    // their place, so an absent number is seen as absent.
    use_env(FALSE);
    int err = 0;
    if (setupterm(nullptr, OutFd, &err) != OK) return -1;
    for (THISTERM &t : Ours) {
        char *s = tigetstr(t.Name);
        if (s == reinterpret_cast<char *>(-1)) return -1;
        t.Str = s;
    }
    NLines = tigetnum("lines");
    NColumns = tigetnum("cols");
    if (NLines < 0 || NColumns < 0) return -1;
    HasStatusLine = tgetflag("hs") > 0;
    char *s = tigetstr("tsl");
    ToStatus = s == reinterpret_cast<char *>(-1) ? nullptr : s;
    s = tigetstr("fsl");
    FromStatus = s == reinterpret_cast<char *>(-1) ? nullptr : s;
    return 0;
}

void ConvertBuff(int Translate_, const uchar *Bytes, int Count_)
{
    if (Count_ <= 0) return;
    if (Translate_ != 0) {
        (void)WriteToTerm(Bytes, static_cast<size_t>(Count_));
        return;
    }
    OutBuf.clear();
    for (int i = 0; i < Count_; i++) Translate(Bytes[i]);
    FlushOut();
}

int ExecCap(const char *Name)
{
    char *s = tigetstr(Name);
    if (s == reinterpret_cast<char *>(-1)) return -1;
    if (s != nullptr) (void)putp(s);
    (void)fflush(stdout);
    return 0;
}

int WriteToTerm(const uchar *Buf, size_t Len)
{
    size_t done = 0;
    while (done < Len) {
        ssize_t n = write(OutFd, Buf + done, Len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {.fd = OutFd, .events = POLLOUT, .revents = 0};
            (void)poll(&p, 1, 1000);
            continue;
        }
        char text[64];
        snprintf(text, sizeof text, "to write = %d written =%d", static_cast<int>(Len), static_cast<int>(done));
        perror(text);
        return -1;
    }
    return 0;
}

void ConResetTranslator()
{
    State = ST_TEXT;
    std::memset(Count, 0, sizeof Count);
    SetTopBit = 0;
    LineNo = 0;
    ColNo = 0;
    OutBuf.clear();
    SysMsg.clear();
    CsiLen = 0;
}
