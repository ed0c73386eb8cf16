// LTP addresses: the characters between the first ',' and the next '/',
// taken as they are; and their calling-address builder.
#include "addr_text.h"
#include "vys_codes.h"
#include "vys_trace.h"

#include <cstring>

using namespace vys_addr;

// Cuts the address out of the text in place, so that "a,b/c" leaves "b" with length 1, and fills a
// calling address from raw bytes, with a single '0' as its NSAP.
int VysLtpGetAddr(int *Length, uchar *AddrBuff)
{
    VysTraceScope t("VysLtpGetAddr");
    int len = TextLen(AddrBuff);
    if (len < 0) return VYS_EBADADDR;
    const uchar *comma = static_cast<const uchar *>(memchr(AddrBuff, ',', static_cast<size_t>(len)));
    if (comma == nullptr) return VYS_EBADADDR;
    const uchar *start = comma + 1;
    const uchar *end = AddrBuff + len;
    // The search starts behind the comma, so a slash in front of the comma does not end the
    // address.
    const uchar *slash = static_cast<const uchar *>(memchr(start, '/', static_cast<size_t>(end - start)));
    if (slash != nullptr) end = slash;
    int n = static_cast<int>(end - start);
    if (n == 0) return VYS_EBADADDR;
    // Source and target overlap, which rules out memcpy; the comma dropped in front leaves room
    // for the NUL.
    memmove(AddrBuff, start, static_cast<size_t>(n));
    AddrBuff[n] = '\0';
    *Length = n;
    return VYS_OK;
}

int VysLtpCommAddr(uchar *RawAddr, int RawAddrLen, address *Addr)
{
    VysTraceScope t("VysLtpCommAddr");
    // Length 0 is accepted even with a null pointer and gives an empty TSAP.
    if (RawAddrLen < 0 || RawAddrLen > static_cast<int>(sizeof Addr->Tsap) || (RawAddrLen > 0 && RawAddr == nullptr))
        return 1;
    Addr->Nsap[0] = '0';
    Addr->NsapLen = 1;
    if (RawAddrLen > 0) memcpy(Addr->Tsap, RawAddr, static_cast<size_t>(RawAddrLen));
    Addr->TsapLen = RawAddrLen;
    return VYS_OK;
}
