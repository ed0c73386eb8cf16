// Hand-written wire bytes for tests that speak to hubd raw.
#pragma once

#include <string>

namespace vys_fixture {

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
