// Retix OSI addresses: "LL,TT../LL,NN.." or "LL,TT../I/EEEEEEEEEEEE/SS",
// turned into NSAP length, NSAP, TSAP length, TSAP.
//
// Text           | binary
// ---------------+---------------------------------------------------
// LL,TT..        | TSAP selector (LL bytes, at most 32)
// LL,NN..        | NSAP (LL bytes, at most 40)
// I/EE../SS      | NSAP 0x49 0x00 0x01, Ethernet address (6), LSAP (1)
#include "addr_text.h"
#include "vys_codes.h"
#include "vys_trace.h"

#include <cstring>

namespace vys_addr {

// Supplies the loose parsing helpers that work on a text cursor, and uses them to turn one address
// text into length-prefixed binary. VysRetixGetAddr measures the text and RetixParse splits it at
// the slashes, reads the TSAP selector first and then either the Ethernet form or a plain NSAP.
// The output has the opposite order, NSAP before TSAP, so both are held in local arrays until the
// whole text has been accepted.
int LooseLength(text_cur *c, uchar Sep, int *Len)
{
    if (c->Left() < 3 || c->Pos[2] != Sep) return VYS_EBADADDR;
    *Len = LooseHex(c->Pos);
    c->Pos += 3;
    return VYS_OK;
}

// The room is checked before the first pair, so a failure leaves cursor and output untouched. Bad
// digits are no error: "G1" becomes 0.
int LooseBytes(text_cur *c, int N, uchar *Out)
{
    if (N < 0 || c->Left() < 2 * N) return VYS_EBADADDR;
    for (int i = 0; i < N; ++i, c->Pos += 2)
        Out[i] = LooseHex(c->Pos);
    return VYS_OK;
}

// A caller that needs the slash compares the result with End; one that reads the last part can use
// End as its limit.
const uchar *NextSlash(const text_cur *c)
{
    const void *s = memchr(c->Pos, '/', static_cast<size_t>(c->Left()));
    return s == nullptr ? c->End : static_cast<const uchar *>(s);
}

} // namespace vys_addr

using namespace vys_addr;

enum { RETIX_NSAP_MAX = 40, RETIX_TSAP_MAX = 32 };

static int RetixParse(const uchar *Text, int Len, uchar *Out, int *OutLen)
{
    text_cur all = {Text, Text + Len};
    const uchar *slash = NextSlash(&all);
    if (slash == all.End) return VYS_EBADADDR;

    // TSAP selector: within the first part.
    text_cur tc = {Text, slash};
    int tlen = 0;
    uchar tsap[RETIX_TSAP_MAX];
    int rc = LooseLength(&tc, ',', &tlen);
    if (rc != VYS_OK) return rc;
    // Must come before LooseBytes, which does not know the size of tsap. LL is hex, so "20" means
    // 32 and passes, while "21" is refused.
    if (tlen > RETIX_TSAP_MAX) return VYS_EBADADDR;
    if ((rc = LooseBytes(&tc, tlen, tsap)) != VYS_OK) return rc;

    text_cur nc = {slash + 1, all.End};
    const uchar *nend = NextSlash(&nc);
    uchar nsap[RETIX_NSAP_MAX];
    int nlen = 0;
    // Only a part that is exactly "I" selects the Ethernet form; any other part must start with a
    // length and a comma.
    if (nend - nc.Pos == 1 && nc.Pos[0] == 'I') {
        // Ethernet form: I/EEEEEEEEEEEE/SS[:...]
        if (nend == nc.End) return VYS_EBADADDR;
        text_cur ec = {nend + 1, nc.End};
        const uchar *eend = NextSlash(&ec);
        if (eend == ec.End || eend - ec.Pos < 12) return VYS_EBADADDR;
        nsap[0] = 0x49;
        nsap[1] = 0x00;
        nsap[2] = 0x01;
        text_cur e6 = {ec.Pos, eend};
        if ((rc = LooseBytes(&e6, 6, nsap + 3)) != VYS_OK) return rc;
        text_cur sc = {eend + 1, nc.End};
        const void *colon = memchr(sc.Pos, ':', static_cast<size_t>(sc.Left()));
        if (colon != nullptr) sc.End = static_cast<const uchar *>(colon);
        if (sc.Left() < 1) return VYS_EBADADDR;
        nsap[9] = LooseHex(sc.Pos);   // one digit or two
        // Three fixed bytes, six Ethernet bytes and the LSAP.
        nlen = 10;
    } else {
        text_cur hc = {nc.Pos, nend};
        if ((rc = LooseLength(&hc, ',', &nlen)) != VYS_OK) return rc;
        if (nlen > RETIX_NSAP_MAX) return VYS_EBADADDR;
        if ((rc = LooseBytes(&hc, nlen, nsap)) != VYS_OK) return rc;
    }

    // At most 1 + 40 + 1 + 32 = 74 bytes are written. "02,0102/I/0800200A0B0C/FE" gives 0A, 49 00
    // 01 08 00 20 0A 0B 0C FE, 02, 01 02: 14 bytes.
    int n = 0;
    Out[n++] = static_cast<uchar>(nlen);
    memcpy(Out + n, nsap, static_cast<size_t>(nlen));
    n += nlen;
    Out[n++] = static_cast<uchar>(tlen);
    memcpy(Out + n, tsap, static_cast<size_t>(tlen));
    n += tlen;
    *OutLen = n;
    return VYS_OK;
}

int VysRetixGetAddr(int *Length, uchar *AddrBuff)
{
    VysTraceScope t("VysRetixGetAddr");
    int len = TextLen(AddrBuff);
    if (len < 0) return VYS_EBADADDR;
    uchar out[VYS_ADDR_BUF];
    int outlen = 0;
    int rc = RetixParse(AddrBuff, len, out, &outlen);
    if (rc != VYS_OK) {
        VysTxtTrc("VysRetixGetAddr", "Bad address");
        return rc;
    }
    // The binary form may contain zero bytes, so from here on only the length tells where it ends.
    memcpy(AddrBuff, out, static_cast<size_t>(outlen));
    *Length = outlen;
    return VYS_OK;
}
