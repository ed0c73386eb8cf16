// TCP addresses: "port/host" to an IPv4 socket address, and back to the
// printable calling address.
//
// Binary (16 bytes): family AF_INET in host order (2), port high byte first
// (2), IPv4 address in network order (4), 8 zero bytes. *Length is 8.
#include "addr_text.h"
#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_trace.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace vys_addr;

// Converts between address text and the bytes of an IPv4 socket address. VysTcpGetAddr checks the
// port, isolates the host, resolves it and then overwrites the text in the caller's buffer with
// the binary form; on an error return the text is still intact. A host is first tried as a dotted
// address and goes to the resolver only if it could be a name. VysTcpCommAddr reads the same byte
// layout back into printable host and port.
enum { TCP_ADDR_LEN = 16, TCP_LENGTH_OUT = 8, TCP_LOCAL_PORT = 1203 };

static bool AllDigits(const char *s, size_t n)
{
    // Without this an empty port, as in "/host", would pass and be read as port 0.
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

static bool DigitsAndDots(const char *s)
{
    for (; *s; ++s)
        if (!(*s == '.' || (*s >= '0' && *s <= '9'))) return false;
    return true;
}

int VysTcpGetAddr(int *Length, uchar *AddrBuff)
{
    static const char Name[] = "VysTcpGetAddr";
    VysTraceScope t(Name);
    int len = TextLen(AddrBuff);
    if (len < 0) return VYS_EBADADDR;
    const char *text = reinterpret_cast<const char *>(AddrBuff);
    const char *slash = static_cast<const char *>(memchr(text, '/', static_cast<size_t>(len)));
    // Five digits at most keep the sum below small, up to 99999; the true upper limit is tested
    // later.
    if (slash == nullptr || !AllDigits(text, static_cast<size_t>(slash - text)) || slash - text > 5)
        return VYS_EBADADDR;
    long port = 0;
    for (const char *p = text; p < slash; ++p) port = port * 10 + (*p - '0');

    char host[VYS_ADDR_BUF];
    const char *hs = slash + 1;
    // A second slash ends the host, and whatever follows it is ignored.
    const char *he = static_cast<const char *>(memchr(hs, '/', static_cast<size_t>(text + len - hs)));
    if (he == nullptr) he = text + len;
    size_t hl = static_cast<size_t>(he - hs);
    if (hl == 0) return VYS_EBADADDR;
    // At least one digit and a slash come before the host, so it has at most 80 - 2 = 78
    // characters and fits with its NUL.
    memcpy(host, hs, hl);
    host[hl] = '\0';

    // The local port is shifted by the instance number, but only for these three spellings of the
    // local host.
    if (port == TCP_LOCAL_PORT &&
        (strcmp(host, "127.0.0.1") == 0 || strcmp(host, "0.0.0.0") == 0 || strcmp(host, "localhost") == 0))
        port += VysHdInstance(-1);
    // Tested after the shift, so that the final port is known to fit into two bytes.
    if (port > 65535) return VYS_EBADADDR;

    in_addr ip{};
    if (inet_pton(AF_INET, host, &ip) != 1) {
        // A dotted text that is not an IPv4 address is malformed, never 0.0.0.0.
        if (DigitsAndDots(host)) return VYS_EBADADDR;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        int gai = getaddrinfo(host, nullptr, &hints, &res);
        if (gai != 0 || res == nullptr) {
            VysTxtTrcF(Name, "Unknown host %s", host);
            if (res != nullptr) freeaddrinfo(res);
            return VYS_ENOTFOUND;
        }
        // Only the first result is used; the hints limit the list to AF_INET, which makes the cast
        // valid.
        ip = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }

    uchar out[TCP_ADDR_LEN] = {};
    sa_family_t fam = AF_INET;
    memcpy(out, &fam, 2);
    // Port 1203 is 0x04B3 and is stored as 04 B3, whatever the byte order of the machine.
    out[2] = static_cast<uchar>(port >> 8);
    out[3] = static_cast<uchar>(port & 0xff);
    memcpy(out + 4, &ip.s_addr, 4);
    memcpy(AddrBuff, out, TCP_ADDR_LEN);
    *Length = TCP_LENGTH_OUT;
    return VYS_OK;
}

int VysTcpCommAddr(uchar *RawAddr, int RawAddrLen, address *Addr)
{
    // Port at bytes 2-3, address at 4-7 of the socket address.
    if (RawAddr == nullptr || RawAddrLen < 8) return 1;
    int n = snprintf(reinterpret_cast<char *>(Addr->Nsap), sizeof Addr->Nsap, "%u.%u.%u.%u", RawAddr[4], RawAddr[5],
                     RawAddr[6], RawAddr[7]);
    Addr->NsapLen = n;
    // Bytes 04 B3 give 4 * 256 + 179 = "1203".
    n = snprintf(reinterpret_cast<char *>(Addr->Tsap), sizeof Addr->Tsap, "%d", RawAddr[2] << 8 | RawAddr[3]);
    Addr->TsapLen = n;
    return VYS_OK;
}
