// Intel-form OSI addresses: "LL,TT../x/EEEEEEEEEEEE/SS" (SS may be "-").
//
// Binary: NSAP length 11, NSAP 0x49 0x00 0x00, Ethernet address (6 bytes),
// LSAP (1), 0x00; then TSAP length and TSAP. The NSAP part of the text is
// required but not used.
#include "addr_text.h"
#include "vys_codes.h"
#include "vys_trace.h"

#include <cstring>

using namespace vys_addr;

// Turns the text of one address into its binary form within the caller's own buffer.
// VysIntelGetAddr measures the text and hands it to IntelParse, which walks the slash-separated
// parts with the shared cursor helpers and builds the result in a separate buffer. The result is
// copied back only after the whole text has parsed, so a bad address leaves the caller's text as
// it was.
enum { INTEL_NSAP_LEN = 11, INTEL_TSAP_MAX = VYS_ADDR_BUF - INTEL_NSAP_LEN - 2 };

static int IntelParse(const uchar *Text, int Len, uchar *Out, int *OutLen)
{
    text_cur all = {Text, Text + Len};
    const uchar *s1 = NextSlash(&all);
    if (s1 == all.End) return VYS_EBADADDR;

    // TSAP: length, any one separator, the bytes.
    if (s1 - Text < 3) return VYS_EBADADDR;
    text_cur tc = {Text, s1};
    int tlen = LooseHex(tc.Pos);
    tc.Pos += 3;
    uchar tsap[INTEL_TSAP_MAX];
    // The limit is 81 - 11 - 2 = 68, so two length bytes, the NSAP and the longest TSAP exactly
    // fill the output buffer.
    if (tlen > INTEL_TSAP_MAX) return VYS_EBADADDR;
    int rc = LooseBytes(&tc, tlen, tsap);
    if (rc != VYS_OK) return rc;

    text_cur nc = {s1 + 1, all.End};
    const uchar *s2 = NextSlash(&nc);
    if (s2 == nc.End || s2 == nc.Pos) return VYS_EBADADDR;

    text_cur ec = {s2 + 1, all.End};
    const uchar *s3 = NextSlash(&ec);
    if (s3 == ec.End || s3 - ec.Pos < 12) return VYS_EBADADDR;
    uchar nsap[INTEL_NSAP_LEN] = {0x49, 0x00, 0x00};
    text_cur e6 = {ec.Pos, s3};
    if ((rc = LooseBytes(&e6, 6, nsap + 3)) != VYS_OK) return rc;

    text_cur sc = {s3 + 1, all.End};
    const void *colon = memchr(sc.Pos, ':', static_cast<size_t>(sc.Left()));
    if (colon != nullptr) sc.End = static_cast<const uchar *>(colon);
    if (sc.Left() < 1) return VYS_EBADADDR;
    // One digit is enough: LooseHex stops at the NUL or colon behind it, so "7" gives 0x07.
    nsap[9] = sc.Pos[0] == '-' ? 0 : LooseHex(sc.Pos);
    nsap[10] = 0x00;

    int n = 0;
    // "02,0102/x/0800200A0B0C/FE" becomes 0B, then 49 00 00 08 00 20 0A 0B 0C FE 00, then 02 and
    // 01 02: 15 bytes.
    Out[n++] = INTEL_NSAP_LEN;
    memcpy(Out + n, nsap, INTEL_NSAP_LEN);
    n += INTEL_NSAP_LEN;
    Out[n++] = static_cast<uchar>(tlen);
    memcpy(Out + n, tsap, static_cast<size_t>(tlen));
    n += tlen;
    *OutLen = n;
    return VYS_OK;
}

int VysIntelGetAddr(int *Length, uchar *AddrBuff)
{
    VysTraceScope t("VysIntelGetAddr");
    int len = TextLen(AddrBuff);
    if (len < 0) return VYS_EBADADDR;
    uchar out[VYS_ADDR_BUF];
    int outlen = 0;
    int rc = IntelParse(AddrBuff, len, out, &outlen);
    if (rc != VYS_OK) {
        VysTxtTrc("VysIntelGetAddr", "Bad address");
        return rc;
    }
    memcpy(AddrBuff, out, static_cast<size_t>(outlen));
    *Length = outlen;
    return VYS_OK;
}
