// Raw addresses: the whole text is hex pairs, one byte each. An odd last
// digit becomes a byte of its own; digits are not validated.
#include "addr_text.h"
#include "vys_codes.h"
#include "vys_trace.h"

using namespace vys_addr;

int VysRawGetAddr(int *Length, uchar *AddrBuff)
{
    VysTraceScope t("VysRawGetAddr");
    int len = TextLen(AddrBuff);
    if (len < 0) len = VYS_ADDR_BUF;   // no terminator: convert what the buffer holds
    int n = 0;
    // Byte n is written at n from text at 2n, so the conversion never overtakes itself.
    for (int i = 0; i < len; i += 2) {
        uchar pair[2] = {AddrBuff[i], i + 1 < len ? AddrBuff[i + 1] : static_cast<uchar>('\0')};
        AddrBuff[n++] = LooseHex(pair);
    }
    *Length = n;
    return VYS_OK;
}
