// outprint: the route step (destination entry, handler word, call user data,
// the go-ahead word) and the rows it binds.
#include "op_state.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_route.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// The words of the network information after "BEX", each in a slot of its own.
static char NetWords[OP_WORDS][sizeof(host_descriptor::NetworkInfo) + 1];

// Every pointer is cleared first, so the words end at the first null slot. The pointers aim into
// static storage that the next call overwrites. "BEX FF/12" gives slot 0 "FF" and slot 1 "/12";
// words beyond OP_WORDS are dropped.
void SplitNetInfo(const char *Info)
{
    for (auto &p : Outprint.NetInfoPtr) p = nullptr;
    // Blank-separated words of the text.
    struct piece { const char *At; size_t Len; };
    // Words need a blank between them, so a text no longer than the field cannot fill this array.
    // A caller must keep Info within that length.
    piece raw[sizeof(host_descriptor::NetworkInfo)];
    int nraw = 0;
    for (const char *p = Info; *p != '\0';) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        const char *b = p;
        while (*p != '\0' && *p != ' ') ++p;
        raw[nraw++] = {b, static_cast<size_t>(p - b)};
    }
    // Unless the handler word is LPR, a "/" after other text starts a word
    // (the editor writes call user data straight after a word: "BEX FF/12").
    const bool lpr = nraw > 1 && raw[1].Len == 3 && memcmp(raw[1].At, "LPR", 3) == 0;
    int slot = -1;   // the first piece is "BEX" itself
    for (int i = 0; i < nraw && slot < OP_WORDS; ++i) {
        const char *p = raw[i].At;
        const char *end = p + raw[i].Len;
        while (p < end && slot < OP_WORDS) {
            // Starting one past p keeps a leading "/" inside its word and makes each pass advance:
            // "/12/34" becomes "/12" and "/34".
            const char *q = p + 1;
            if (!lpr)
                while (q < end && *q != '/') ++q;
            else
                q = end;
            if (slot >= 0) {
                size_t n = static_cast<size_t>(q - p);
                memcpy(NetWords[slot], p, n);
                NetWords[slot][n] = '\0';
                Outprint.NetInfoPtr[slot] = NetWords[slot];
            }
            ++slot;
            p = q;
        }
    }
}

int OpHexDigit(int C)
{
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

int OpHexPair(const char *Two)
{
    const int hi = OpHexDigit(static_cast<unsigned char>(Two[0]));
    // The second character is read only when the first is a hex digit, so a lone terminator is
    // never passed over.
    const int lo = hi < 0 ? -1 : OpHexDigit(static_cast<unsigned char>(Two[1]));
    return lo < 0 ? -1 : hi << 4 | lo;
}

// Out needs (Len + 1) / 2 bytes: "123" packs to 0x12 0x30 and returns 2. When a bad digit is met,
// the pairs before it are already in Out.
int OpHexPack(const char *Text, size_t Len, uchar *Out)
{
    for (size_t i = 0; i < Len; i += 2) {
        const char two[2] = {Text[i], i + 1 < Len ? Text[i + 1] : '0'};
        const int b = OpHexPair(two);
        if (b < 0) return -1;
        Out[i / 2] = static_cast<uchar>(b);
    }
    return static_cast<int>((Len + 1) / 2);
}

// Takes the digits without their "/". The limit of 26 digits packs to 13 bytes, exactly the size
// of CUDBuff. CUDLen and CUDPtr change only on success.
int ConvertCUD(const char *SrcPtr)
{
    VYS_DBG_ENTER('7');
    const size_t len = strlen(SrcPtr);
    if (len == 0 || len > OP_CUDTEXT) {
        VYS_DBG_ERR('7', "CUD length incorrect: %s\n", SrcPtr);
        VYS_DBG_RETURN('7', -1);
    }
    VYS_DBG_DTL('7', "Call User Data: %s\n", SrcPtr);
    const int n = OpHexPack(SrcPtr, len, CUDBuff);
    if (n < 0) {
        VYS_DBG_ERR('7', "Incorrect CUD format: %s\n", SrcPtr);
        VYS_DBG_RETURN('7', -1);
    }
    Outprint.CUDLen = n;
    Outprint.CUDPtr = CUDBuff;
    VYS_DBG_RETURN('7', 0);
}

static const struct {
    const char *Word;
    int Type;
} HandlerWords[] = {
    {"TNET", OPT_TNET}, {"ZDX", OPT_ZDX}, {"Y13", OPT_Y13}, {"FF", OPT_FF}, {"LPR", OPT_LPR},
};

int GetRouteInfo()
{
    VYS_DBG_ENTER('2');
    VYS_DBG_DTL('2', "Opening printing device: %s\n", Outprint.Device);
    memset(Outprint.DestHost.NetworkInfo, 0, sizeof Outprint.DestHost.NetworkInfo);
    ROUTE_FILE_TYPE entry = DEntry;
    int unum = 0;
    char thisSys[VYS_NAME_MAX + 1] = "";
    int rc = VysGetConnectInfo(Outprint.Device, &Outprint.DestHost, &entry, &unum, &Outprint.ThisHost, thisSys);
    // The one accepted result is VYS_EBEXROUTE; any other, zero included, ends the route step.
    if (rc != VYS_EBEXROUTE) {
        VYS_DBG_ERR('2', "Not an BEX entry\n");
        VYS_DBG_RETURN('2', -1);
    }

    // The field may be full with no terminator, so the copy has one byte more.
    char info[sizeof Outprint.DestHost.NetworkInfo + 1];
    memcpy(info, Outprint.DestHost.NetworkInfo, sizeof Outprint.DestHost.NetworkInfo);
    info[sizeof info - 1] = '\0';
    SplitNetInfo(info);

    Outprint.Type = OPT_GENERIC;
    if (const char *w = Outprint.NetInfoPtr[0]; w != nullptr)
        for (const auto &h : HandlerWords)
            if (strcmp(w, h.Word) == 0) Outprint.Type = h.Type;
    if (Outprint.Type == OPT_GENERIC)
        VYS_DBG_DTL('2', "Protocol: GENERIC\n");
    else
        VYS_DBG_DTL('2', "Protocol: %s\n", Outprint.NetInfoPtr[0]);

    int result = 0;
    // The scan starts at word 0, so call user data works without a handler word. If several "/"
    // words occur, the last one wins.
    for (int i = 0; i < OP_WORDS && Outprint.NetInfoPtr[i] != nullptr; ++i) {
        const char *w = Outprint.NetInfoPtr[i];
        if (w[0] == '/' && Outprint.Type != OPT_LPR) {
            result = ConvertCUD(w + 1);
            // A conversion failure stops the scan only; the checks and the binding below still run
            // before it is returned.
            if (result != 0) break;
        } else if (strcmp(w, "Q") == 0) {
            VYS_DBG_DTL('2', "Q Protocol specified\n");
            Outprint.Flags |= OPF_GOAHEAD;
            // "Q" and whatever follows it are removed, so call user data must stand before "Q" to
            // be seen.
            for (int j = i; j < OP_WORDS; ++j) Outprint.NetInfoPtr[j] = nullptr;
            break;
        }
    }

    if (Outprint.Flags & OPF_GOAHEAD) {
        if (Outprint.DestHost.HwType != VYS_HW_TCP) {
            VYS_DBG_ERR('2', "Not a TCP/IP circuit\n");
            VYS_DBG_RETURN('2', -1);
        }
        // Relies on the numbering of the types: GENERIC (0) and TNET (1) pass, ZDX (2) and above
        // are refused.
        if (Outprint.Type >= OPT_ZDX) {
            VYS_DBG_ERR('2', "Not compatable with Q protocol\n");
            VYS_DBG_RETURN('2', -1);
        }
    }
    if (Outprint.Type == OPT_ZDX) {
        // The session-connect message has a layout for levels 0 and 1 only.
        const char *lvl = Outprint.NetInfoPtr[1];
        // The level must be the word right after "ZDX": "ZDX 1/12" passes, while "ZDX/12" puts
        // "/12" in this slot and is refused.
        if (lvl == nullptr || (strcmp(lvl, "0") != 0 && strcmp(lvl, "1") != 0)) {
            VYS_DBG_ERR('2', "Incorrect ZDX level: %s\n", lvl != nullptr ? lvl : "(none)");
            VYS_DBG_RETURN('2', -1);
        }
    }
    // The route reader refuses types beyond the tables; never index with one.
    if (Outprint.DestHost.SwType < 0 || Outprint.DestHost.SwType > MaxTpProviders ||
        Outprint.DestHost.HwType < 0 || Outprint.DestHost.HwType > MaxHwProviders) {
        VYS_DBG_ERR('2', "SwType %d or HwType %d out of range\n", Outprint.DestHost.SwType,
                    Outprint.DestHost.HwType);
        VYS_DBG_RETURN('2', -1);
    }
    Tpi = TpFuncs[Outprint.DestHost.SwType];
    Hwi = &HwFuncs[Outprint.DestHost.HwType];
    VYS_DBG_RETURN('2', result);
}
