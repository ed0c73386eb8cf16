// Bounds-checked cursors over wire and IPC bytes.
// Wire integers are big-endian (N = network order); IPC messages are host order (H).
// A get that does not fit consumes nothing and returns VYS_WIRE_SHORT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Reads and writes integers and byte runs through a pair of pointers, position and end, comparing
// the room left with the size needed before touching memory. A caller opens a cursor or writer
// over its own buffer and chains gets or puts, each moving the position on only when it succeeds;
// CurEnd then tells whether the input was used up. The plain helpers and the header pair take bare
// pointers and check nothing, so their caller must guarantee the size.
enum { VYS_WIRE_OK = 0, VYS_WIRE_SHORT = -2, VYS_WIRE_TRAILING = -3 };

struct msg_cur {
    const uint8_t *pos;
    const uint8_t *end;
};

inline msg_cur CurInit(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return msg_cur{b, b + n};
}
inline size_t CurLeft(const msg_cur *c) { return static_cast<size_t>(c->end - c->pos); }

[[nodiscard]] inline int CurGetN8(msg_cur *c, uint8_t *v)
{
    if (CurLeft(c) < 1) return VYS_WIRE_SHORT;
    *v = c->pos[0];
    c->pos += 1;
    return VYS_WIRE_OK;
}
[[nodiscard]] inline int CurGetN16(msg_cur *c, uint16_t *v)
{
    if (CurLeft(c) < 2) return VYS_WIRE_SHORT;
    *v = static_cast<uint16_t>(c->pos[0] << 8 | c->pos[1]);
    c->pos += 2;
    return VYS_WIRE_OK;
}
// Each byte is widened to 32 bits before its shift, since 0x80 or more shifted by 24 would
// overflow int. Bytes 00 00 01 02 give 258.
[[nodiscard]] inline int CurGetN32(msg_cur *c, uint32_t *v)
{
    if (CurLeft(c) < 4) return VYS_WIRE_SHORT;
    *v = static_cast<uint32_t>(c->pos[0]) << 24 | static_cast<uint32_t>(c->pos[1]) << 16 |
         static_cast<uint32_t>(c->pos[2]) << 8 | static_cast<uint32_t>(c->pos[3]);
    c->pos += 4;
    return VYS_WIRE_OK;
}
[[nodiscard]] inline int CurGetBytes(msg_cur *c, void *out, size_t n)
{
    // Comparing n with the room left, not pos + n with end, keeps a huge n from overflowing the
    // pointer.
    if (CurLeft(c) < n) return VYS_WIRE_SHORT;
    // memcpy must not get a null pointer even for zero bytes, so an empty run skips it.
    if (n) std::memcpy(out, c->pos, n);
    c->pos += n;
    return VYS_WIRE_OK;
}
[[nodiscard]] inline int CurSkip(msg_cur *c, size_t n)
{
    if (CurLeft(c) < n) return VYS_WIRE_SHORT;
    c->pos += n;
    return VYS_WIRE_OK;
}
// Host-order integer of an IPC message.
template <typename T> [[nodiscard]] inline int CurGetH(msg_cur *c, T *v)
{
    if (CurLeft(c) < sizeof(T)) return VYS_WIRE_SHORT;
    // pos may be misaligned for T, so the value is copied bytewise, without a byte swap.
    std::memcpy(v, c->pos, sizeof(T));
    c->pos += sizeof(T);
    return VYS_WIRE_OK;
}
[[nodiscard]] inline int CurEnd(const msg_cur *c) { return c->pos == c->end ? VYS_WIRE_OK : VYS_WIRE_TRAILING; }

// Writer: checks room before every put.
struct msg_out {
    // Next byte to write. The start is not kept, so a caller who needs the length written must
    // remember it.
    uint8_t *pos;
    uint8_t *end;
};
inline msg_out OutInit(void *p, size_t n)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    return msg_out{b, b + n};
}
inline size_t OutLeft(const msg_out *o) { return static_cast<size_t>(o->end - o->pos); }
[[nodiscard]] inline int OutPutN8(msg_out *o, uint8_t v)
{
    if (OutLeft(o) < 1) return VYS_WIRE_SHORT;
    *o->pos++ = v;
    return VYS_WIRE_OK;
}
[[nodiscard]] inline int OutPutN16(msg_out *o, uint16_t v)
{
    if (OutLeft(o) < 2) return VYS_WIRE_SHORT;
    o->pos[0] = static_cast<uint8_t>(v >> 8);
    o->pos[1] = static_cast<uint8_t>(v);
    o->pos += 2;
    return VYS_WIRE_OK;
}
[[nodiscard]] inline int OutPutN32(msg_out *o, uint32_t v)
{
    // Checked for all four bytes at once, so a short buffer never receives part of an integer.
    if (OutLeft(o) < 4) return VYS_WIRE_SHORT;
    o->pos[0] = static_cast<uint8_t>(v >> 24);
    o->pos[1] = static_cast<uint8_t>(v >> 16);
    o->pos[2] = static_cast<uint8_t>(v >> 8);
    o->pos[3] = static_cast<uint8_t>(v);
    o->pos += 4;
    return VYS_WIRE_OK;
}
[[nodiscard]] inline int OutPutBytes(msg_out *o, const void *p, size_t n)
{
    if (OutLeft(o) < n) return VYS_WIRE_SHORT;
    if (n) std::memcpy(o->pos, p, n);
    o->pos += n;
    return VYS_WIRE_OK;
}

// Plain big-endian helpers for fixed places in a buffer the caller has sized.
inline void PutN16(uint8_t *p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }
inline void PutN32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24); p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8); p[3] = static_cast<uint8_t>(v);
}
inline uint16_t GetN16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetN32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// The 8-byte message header.
enum { VYS_HDR_LEN = 8, VYS_MAX_QUAL = 255 };
struct vys_hdr {
    uint16_t Function;
    uint8_t Reference;
    uint8_t QualLength;
    uint32_t DataLength;
};
// p needs VYS_HDR_LEN bytes. Function 0xC050, reference 0, qualifier length 2 and data length 0
// become C0 50 00 02 00 00 00 00.
inline void VysPutHdr(uint8_t *p, const vys_hdr &h)
{
    PutN16(p, h.Function);
    p[2] = h.Reference;
    p[3] = h.QualLength;
    PutN32(p + 4, h.DataLength);
}
// QualLength cannot exceed VYS_MAX_QUAL, being one byte, but DataLength may be any 32-bit value.
inline vys_hdr VysGetHdr(const uint8_t *p) { return vys_hdr{GetN16(p), p[2], p[3], GetN32(p + 4)}; }
