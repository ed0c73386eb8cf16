// One message of hubd's queue as a test tool wrote it down: the reply that
// ipcraw prints, a message the queue fixture recorded. Read as the layouts
// of header/vys_ipc.h with As<T>().
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vys_fixture {

struct IpcRecord {
    int type = 0;
    int version = 0;
    int size = 0;    // bytes, MsgDest included
    long dest = 0;
    std::vector<unsigned char> bytes;

    // The message as layout T (the bytes past the message are zero).
    template <class T> T As() const
    {
        T t;
        std::memset(static_cast<void *>(&t), 0, sizeof t);
        std::memcpy(static_cast<void *>(&t), bytes.data(), bytes.size() < sizeof t ? bytes.size() : sizeof t);
        return t;
    }
    // Raw views, for messages that are not a layout (wrong sizes on purpose).
    int Int(size_t Off) const
    {
        int v = 0;
        if (Off + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + Off, 4);
        return v;
    }
    std::string Str(size_t Off, size_t N = 51) const
    {
        std::string s;
        for (size_t i = Off; i < Off + N && i < bytes.size() && bytes[i] != 0; ++i) s += static_cast<char>(bytes[i]);
        return s;
    }
};

// Reads "type=T version=V size=S dest=D hex=BYTES" from Line (which may lead
// with other words): false when the fields before hex= are not there.
inline bool ParseIpcRecord(const std::string &Line, IpcRecord *R)
{
    size_t at = Line.find("type=");
    if (at == std::string::npos ||
        sscanf(Line.c_str() + at, "type=%d version=%d size=%d dest=%ld", &R->type, &R->version, &R->size, &R->dest) != 4)
        return false;
    R->bytes.clear();
    size_t hex = Line.find("hex=", at);
    if (hex == std::string::npos) return true;
    for (size_t i = hex + 4; i + 1 < Line.size() && R->bytes.size() < 4096; i += 2) {
        unsigned v = 0;
        if (sscanf(Line.c_str() + i, "%2x", &v) != 1) break;
        R->bytes.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

} // namespace vys_fixture
