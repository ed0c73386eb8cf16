// SunLink OSI addresses: "LL,TT../LL,NN.." or "LL,TT../I/EEEEEEEEEEEE",
// turned into TSEL length, TSEL, NSAP length, NSAP; every pair must be two
// hex digits. And the builder of the printable calling address.
#include "addr_text.h"
#include "vys_codes.h"
#include "vys_trace.h"

#include <cstdio>
#include <cstring>

using namespace vys_addr;

int VysAsciiToHex(const uchar *Pair, uchar *Result)
{
    int hi = HexDigit(Pair[0]);
    int lo = hi < 0 ? -1 : HexDigit(Pair[1]);
    if (hi < 0 || lo < 0) return VYS_EBADADDR;
    *Result = static_cast<uchar>(hi << 4 | lo);
    return VYS_OK;
}

// N strict pairs from c into Out.
static int StrictBytes(text_cur *c, int N, uchar *Out)
{
    if (c->Left() < 2 * N) return VYS_EBADADDR;
    for (int i = 0; i < N; ++i, c->Pos += 2)
        if (VysAsciiToHex(c->Pos, &Out[i]) != VYS_OK) return VYS_EBADADDR;
    return VYS_OK;
}

static int SunParse(const uchar *Text, int Len, uchar *Out, int *OutLen)
{
    // Separators are skipped by position; only the room is checked.
    text_cur c = {Text, Text + Len};
    uchar tlen = 0, nlen = 0;
    uchar tsel[VYS_ADDR_BUF], nsap[VYS_ADDR_BUF];
    if (StrictBytes(&c, 1, &tlen) != VYS_OK || c.Left() < 1) return VYS_EBADADDR;
    c.Pos += 1;
    if (StrictBytes(&c, tlen, tsel) != VYS_OK || c.Left() < 2) return VYS_EBADADDR;
    c.Pos += 1;
    if (c.Pos[0] == 'I') {
        if (c.Left() < 2) return VYS_EBADADDR;
        c.Pos += 2;
        nlen = 6;
    } else {
        if (StrictBytes(&c, 1, &nlen) != VYS_OK || c.Left() < 1) return VYS_EBADADDR;
        c.Pos += 1;
    }
    if (StrictBytes(&c, nlen, nsap) != VYS_OK) return VYS_EBADADDR;
    if (tlen + nlen + 2 > VYS_ADDR_BUF) return VYS_EBADADDR;
    int n = 0;
    Out[n++] = tlen;
    memcpy(Out + n, tsel, tlen);
    n += tlen;
    Out[n++] = nlen;
    memcpy(Out + n, nsap, nlen);
    n += nlen;
    *OutLen = n;
    return VYS_OK;
}

int VysSunLinkOSIGetAddr(int *Length, uchar *AddrBuff)
{
    VysTraceScope t("VysSunLinkOSIGetAddr");
    int len = TextLen(AddrBuff);
    if (len < 0) return VYS_EBADADDR;
    uchar out[VYS_ADDR_BUF];
    int outlen = 0;
    if (SunParse(AddrBuff, len, out, &outlen) != VYS_OK) {
        VysTxtTrc("VysSunLinkOSIGetAddr", "Bad address");
        return VYS_EBADADDR;
    }
    memcpy(AddrBuff, out, static_cast<size_t>(outlen));
    *Length = outlen;
    return VYS_OK;
}

// Each byte as two lower-case hex digits, NUL-terminated; Room includes the NUL.
static int HexText(const uchar *Bytes, int N, uchar *Out, int Room)
{
    if (2 * N + 1 > Room) return -1;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < N; ++i) {
        Out[2 * i] = static_cast<uchar>(digits[Bytes[i] >> 4]);
        Out[2 * i + 1] = static_cast<uchar>(digits[Bytes[i] & 0x0f]);
    }
    Out[2 * N] = '\0';
    return 2 * N;
}

int VysSunLinkOSICommAddr(uchar *RawAddr, int RawAddrLen, address *Addr)
{
    static const char Name[] = "VysSunLinkOSICommAddr";
    VysTraceScope t(Name);
    // TSEL length, TSEL, NSAP length, NSAP: every length checked against the input.
    if (RawAddr == nullptr || RawAddrLen < 2) return 1;
    int tlen = RawAddr[0];
    VysBufTrc(Name, "TSEL length", RawAddr, 1);
    if (1 + tlen + 1 > RawAddrLen) return 1;
    int nlen = RawAddr[1 + tlen];
    VysBufTrc(Name, "NSAP length", RawAddr + 1 + tlen, 1);
    if (1 + tlen + 1 + nlen > RawAddrLen) return 1;
    if (2 * nlen + 1 > static_cast<int>(sizeof Addr->Nsap) || 2 * tlen + 1 > static_cast<int>(sizeof Addr->Tsap))
        return 1;
    Addr->NsapLen = HexText(RawAddr + 2 + tlen, nlen, Addr->Nsap, sizeof Addr->Nsap);
    Addr->TsapLen = HexText(RawAddr + 1, tlen, Addr->Tsap, sizeof Addr->Tsap);
    VysTxtTrc(Name, reinterpret_cast<const char *>(Addr->Nsap));
    VysTxtTrc(Name, reinterpret_cast<const char *>(Addr->Tsap));
    return 0;
}
