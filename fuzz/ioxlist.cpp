// iox's list calls against replies from the input (setting bytes as in the
// framing target), over an in-memory row: bytes 6 to 8 pick eight calls
// (three bits each, low bits first), byte 9 is the caller's id and item room.
// The calls that may close a file (RfcClose drains a second apart) are left out.
#include "fuzz_iox.h"

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 10) return 0;
    const unsigned calls = Data[6] | Data[7] << 8 | Data[8] << 16;
    const int room = Data[9];
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    fuzz::MemIn.Pos += 4;
    if (fuzz::MemIn.Pos > fuzz::MemIn.End) return 0;
    VYS_SREF h = fuzz::IoxSession(set.Tsdu);
    IoxSetSelectOptions(0);

    std::unique_ptr<char[]> buf(new char[room + 1]);
    char id[IOX_ID_ROOM];
    rlc_list *list = nullptr;
    for (int i = 0; i < 8 && fuzz::MemIn.Pos < fuzz::MemIn.End; ++i) {
        int idlen = -1, len = -1, rc = 0;
        switch ((calls >> (i * 3)) & 7) {
        case 0:
            if (!list && RlcMakeList(3, &list) != 0) FUZZ_CHECK(list == nullptr);
            break;
        case 1:
            rc = list ? RlcNext(list, id, room, &idlen) : IoxReadNext(3, id, &idlen);
            FUZZ_CHECK(idlen >= 0 && idlen <= (list ? room : IOX_ID_ROOM));
            break;
        case 2:
            if (list) rc = RlcReadNextItem(list, 3, id, &idlen, buf.get(), room, &len);
            else rc = IoxReadSeq(3, 0, id, &idlen, buf.get(), room, &len);
            FUZZ_CHECK(idlen >= 0 && idlen <= IOX_ID_ROOM && len >= 0 && len <= room);
            break;
        case 3:
            rc = RfcReadRest(3, buf.get(), room, &len);
            FUZZ_CHECK(len >= 0 && len <= room);
            break;
        case 4:
            rc = IoxReadLock(3, "K", 1, buf.get(), room, &len);
            FUZZ_CHECK(len >= 0 && len <= room);
            break;
        case 5:
            if (list) rc = RlcLockReadNextItem(list, 3, id, &idlen, buf.get(), room, &len);
            FUZZ_CHECK(len <= room);
            break;
        case 6:
            rc = IoxLocate(3, "K", 1);
            break;
        default:
            rc = IoxSelect(3, "SSELECT");
            break;
        }
        fuzz::IoxHeaderChecked();
        (void)rc;
    }
    if (list) FUZZ_CHECK(RlcCloseList(list) == 0);   // kind 2: nothing is sent
    fuzz::IoxEnd(h);
    return 0;
}
