// Hand-written wire bytes for tests that speak to hubd raw.
#pragma once

#include <string>

namespace vys_fixture {

// Bytes as lower-case hexadecimal, two digits a byte.
inline std::string HexOf(const std::string &Bytes)
{
    static const char D[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : Bytes) {
        h += D[c >> 4];
        h += D[c & 15];
    }
    return h;
}

// The 8-byte message header, big-endian.
inline std::string Header(unsigned Function, unsigned Ref, unsigned Qual, unsigned Length)
{
    std::string h;
    h += static_cast<char>(Function >> 8);
    h += static_cast<char>(Function & 0xFF);
    h += static_cast<char>(Ref);
    h += static_cast<char>(Qual);
    for (int s = 24; s >= 0; s -= 8) h += static_cast<char>((Length >> s) & 0xFF);
    return h;
}

} // namespace vys_fixture
