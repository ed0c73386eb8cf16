// Test address module: "a.b.c.d:port" to a 16-byte IPv4 socket address.
#pragma once

#include "vys_codes.h"
#include "vys_types.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

// Parses the text in AddrBuff and overwrites it there with a sockaddr_in, whose size goes to
// Length. A missing colon or a host that is not dotted decimal returns VYS_EBADADDR and changes
// neither.
inline int TestGetAddr(int *Length, uchar *AddrBuff)
{
    char text[81];
    // Works on a copy, because splitting at the colon writes into the text.
    snprintf(text, sizeof text, "%s", reinterpret_cast<char *>(AddrBuff));
    char *colon = strchr(text, ':');
    if (colon == nullptr) return VYS_EBADADDR;
    *colon = 0;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(atoi(colon + 1)));
    if (inet_pton(AF_INET, text, &in.sin_addr) != 1) return VYS_EBADADDR;
    memcpy(AddrBuff, &in, sizeof in);
    *Length = sizeof in;
    return VYS_OK;
}
