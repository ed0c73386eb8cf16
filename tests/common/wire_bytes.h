// Hand-written wire bytes for tests that speak to hubd raw.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vys_fixture {

// Bytes as lower-case hexadecimal, two digits a byte.
inline std::string HexOf(const void *Bytes, size_t N)
{
    static const char D[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(Bytes);
    std::string h;
    h.reserve(2 * N);
    for (size_t i = 0; i < N; ++i) {
        h += D[p[i] >> 4];
        h += D[p[i] & 15];
    }
    return h;
}
inline std::string HexOf(const std::string &Bytes) { return HexOf(Bytes.data(), Bytes.size()); }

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

// A level-1 session connect of a terminal session to System for Userid
// (its password after a comma), from client id HUBSYS*a.
inline std::string ScLevel1(const std::string &System, const std::string &Userid, const std::string &Lineid)
{
    std::string d = std::string("\x11\x00\x00", 3) + System + "\xFE" + Userid + "\xFE" + Lineid + "\xFE\xFE\xFE" +
                    "HUBSYS*a\xFF";
    return Header(0x8001, 0, 0, static_cast<unsigned>(d.size())) + d;
}
// A level-0 session connect of Class to System for Server (the user id
// and clear-text password in its second text).
inline std::string ScLevel0(int Class, const std::string &System, const std::string &Userid,
                            const std::string &Server, const std::string &Lineid)
{
    std::string d = std::string(1, static_cast<char>(Class)) + std::string("\x00\x00", 2) + System + "\xFE" +
                    Userid + "\xFE" + Server + "\xFE" "HUBSYS*a\xFE" + Lineid + "\xFE";
    return Header(0x8001, 0, 0, static_cast<unsigned>(d.size())) + d;
}

// Hexadecimal text of a table of wire bytes, without its blanks ("60 01" -> "6001").
inline std::string Hex(const std::string &Spaced)
{
    std::string h;
    for (char c : Spaced)
        if (c != ' ') h += c;
    return h;
}

// The messages of a byte stream in hexadecimal, one per message (header,
// qualifier, data); a message cut short comes last, as far as it goes.
inline std::vector<std::string> MessagesOf(const std::string &Stream)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < Stream.size()) {
        size_t len = 8;
        if (Stream.size() - at >= 8) {
            auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(Stream[at + i])); };
            len += b(3) + (b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7));
        }
        out.push_back(HexOf(Stream.substr(at, len)));
        at += len < Stream.size() - at ? len : Stream.size() - at;
    }
    return out;
}

} // namespace vys_fixture
