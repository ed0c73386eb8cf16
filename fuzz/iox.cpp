// iox's reply decoding: a sequence of iox calls (picked by byte 6) against
// a server whose replies are the rest of the input (setting bytes as in the
// framing target), over an in-memory row. RfcClose is left out: it drains
// waiting messages a second apart.
#include "fuzz_iox.h"

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    return 0;
}

// A caller's item buffer of exactly its room.
struct item_buf {
    std::unique_ptr<char[]> B;
    int Room;
    explicit item_buf(int N) : B(new char[N ? N : 1]), Room(N) {}
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 8) return 0;
    const uint8_t calls = Data[6], room = Data[7];
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    fuzz::MemIn.Pos += 2;   // the call selectors
    if (fuzz::MemIn.Pos > fuzz::MemIn.End) return 0;
    VYS_SREF h = fuzz::IoxSession(set.Tsdu);
    RfcSetHeader(0);
    RfcSetLockMode(0);
    IoxResetOpenOptions();

    item_buf buf(room * 16);
    long ref = 0;
    int len = -1;
    for (int i = 0; i < 8 && fuzz::MemIn.Pos < fuzz::MemIn.End; ++i) {
        int rc = 0;
        len = -1;
        switch ((calls >> (i % 4 * 2)) & 3) {
        case 0:
            rc = RfcOpenFile("FILE", &ref);
            FUZZ_CHECK(ref >= 0 && ref <= 255);
            break;
        case 1:
            switch (i & 3) {
            case 0: rc = RfcRead(ref, "ITEM", 4, buf.B.get(), buf.Room, &len); break;
            case 1: rc = RfcReadAttr(ref, "ITEM", 4, 3, buf.B.get(), buf.Room, &len); break;
            case 2: rc = RfcLockRead(ref, "ITEM", 4, buf.B.get(), buf.Room, &len); break;
            default: rc = RfcLockReadAttr(ref, "ITEM", 4, 1, buf.B.get(), buf.Room, &len); break;
            }
            FUZZ_CHECK(len >= 0 && len <= buf.Room);
            break;
        case 2:
            rc = RfcReadRest(ref, buf.B.get(), buf.Room, &len);
            FUZZ_CHECK(len >= 0 && len <= buf.Room);
            break;
        default:
            switch (i & 3) {
            case 0: rc = RfcWrite(ref, "ITEM", 4, "data", 4); break;
            case 1: rc = RfcDelete(ref, "ITEM", 4); break;
            case 2: rc = RfcWriteAttr(ref, "ITEM", 4, 2, "v", 1); break;
            default: rc = RfcCreateFile('R', 0, "NEW", "1,2"); break;
            }
            break;
        }
        fuzz::IoxHeaderChecked();
        (void)rc;
    }
    fuzz::IoxEnd(h);
    return 0;
}
