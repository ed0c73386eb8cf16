// Address modules: route-file address texts into binary addresses, binary
// addresses into calling-address texts, hex pairs and call user data. The
// first byte picks the module; the rest is the text or the binary address.
// Runs in a private network namespace: a host name never reaches a resolver
// outside.
#include "fuzz_common.h"

#include "vys_addr.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_utils.h"

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox(CLONE_NEWNET);
    fuzz::QuietHooks();
    return 0;
}

static const GETADDR GetAddrs[] = {
    VysTcpGetAddr, VysRetixGetAddr, VysIntelGetAddr, VysSunLinkOSIGetAddr, VysLtpGetAddr, VysRawGetAddr, VysLoopBack,
};
static int (*const CommAddrs[])(uchar *, int, address *) = {
    VysNullCommAddr, VysTcpCommAddr, VysSunLinkOSICommAddr, VysLtpCommAddr,
};

static void OneGetAddr(GETADDR Fn, const uint8_t *Text, size_t Len)
{
    if (Len > VYS_ADDR_BUF - 1) Len = VYS_ADDR_BUF - 1;
    // Exactly the room a caller gives, so a write past it is seen.
    std::unique_ptr<uchar[]> buf(new uchar[VYS_ADDR_BUF]);
    memcpy(buf.get(), Text, Len);
    buf[Len] = '\0';
    int length = -12345;
    int rc = Fn(&length, buf.get());
    if (rc == VYS_OK)
        FUZZ_CHECK(length == -12345 || (length >= 0 && length <= VYS_ADDR_BUF));
    else
        FUZZ_CHECK(length == -12345);
}

static void OneCommAddr(int (*Fn)(uchar *, int, address *), const uint8_t *Raw, size_t Len)
{
    std::unique_ptr<uchar[]> raw(new uchar[Len ? Len : 1]);
    memcpy(raw.get(), Raw, Len);
    address a{};
    int rc = Fn(raw.get(), static_cast<int>(Len), &a);
    if (rc == VYS_OK) {
        FUZZ_CHECK(a.NsapLen >= 0 && a.NsapLen < static_cast<int>(sizeof a.Nsap));
        FUZZ_CHECK(a.TsapLen >= 0 && a.TsapLen <= static_cast<int>(sizeof a.Tsap));
    } else {
        FUZZ_CHECK(a.NsapLen == 0 && a.TsapLen == 0 && a.Nsap[0] == 0 && a.Tsap[0] == 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1) return 0;
    const uint8_t sel = Data[0];
    const uint8_t *p = Data + 1;
    const size_t n = Size - 1;
    const size_t ng = std::size(GetAddrs), nc = std::size(CommAddrs);
    if (sel < ng) {
        OneGetAddr(GetAddrs[sel], p, n);
    } else if (sel < ng + nc) {
        OneCommAddr(CommAddrs[sel - ng], p, n);
    } else if (sel < ng + nc + static_cast<size_t>(MaxHwProviders) + 1) {
        // The rows of the address-module table, as the providers call them.
        const hardware_funcs &row = HwFuncs[sel - ng - nc];
        OneGetAddr(row.GetAddr, p, n);
        OneCommAddr(row.CommAddr, p, n);
    } else if (sel == 0xF0) {
        uchar out = 0xAA;
        if (n >= 2) {
            int rc = VysAsciiToHex(p, &out);
            FUZZ_CHECK(rc == VYS_OK || out == 0xAA);
        }
    } else if (sel == 0xF1) {
        // Call user data: the text, then the room the caller gives.
        std::string text(reinterpret_cast<const char *>(p), n);
        text = text.c_str();
        int room = n > 0 ? p[n - 1] : 0;
        std::unique_ptr<uchar[]> cud(new uchar[room ? room : 1]);
        int length = room;
        int rc = VysGetCud(text.c_str(), &length, cud.get());
        FUZZ_CHECK(rc == VYS_OK ? (length >= 0 && length < (room ? room : 1)) : length == 0);
    }
    return 0;
}
