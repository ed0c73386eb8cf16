// iox's list, lock and locate calls on the wire: the called host plays the
// file service from a script and checks every request byte for byte.
#include "files_host.h"
#include "iox.h"
#include "vys_codes.h"
#include "vys_rf.h"

#include <gtest/gtest.h>

using namespace fh;

namespace {

// The attribute mark, the byte that parts the fields of names, qualifiers and headers below. As a
// constant that fits in a byte it can stand in a brace list of bytes without a cast.
const int AM = 0xFE;

// Reply: Function 0 with the reference, qualifier and data given.
Bytes Reply(int Ref, const Bytes &Qual = {}, const Bytes &Data = {}, int Function = 0)
{
    // Eight header bytes: function (high byte first), reference, qualifier length, then a
    // four-byte data length whose upper two bytes stay 0. 300 bytes of data give 0, 0, 1, 44. A
    // qualifier must stay below 256 bytes and data below 65536, or the length no longer matches
    // what follows.
    Bytes b = {static_cast<uint8_t>(Function >> 8), static_cast<uint8_t>(Function), static_cast<uint8_t>(Ref),
               static_cast<uint8_t>(Qual.size()), 0, 0, static_cast<uint8_t>(Data.size() >> 8),
               static_cast<uint8_t>(Data.size())};
    b.insert(b.end(), Qual.begin(), Qual.end());
    b.insert(b.end(), Data.begin(), Data.end());
    return b;
}
// A refusal is a reply whose function field holds the code instead of 0, with both parts empty.
Bytes Refuse(int Ref, int Code) { return Reply(Ref, {}, {}, Code); }

// Request: function, reference, qualifier, data.
Bytes Req(int Function, int Ref, const Bytes &Qual = {}, const Bytes &Data = {})
{
    // Requests and replies share one layout, so only the argument order changes: the function
    // moves from last to first.
    return Reply(Ref, Qual, Data, Function);
}

// Takes its first argument by value, so the append works on a copy. It joins an id given as text
// to the mark and header bytes behind it.
Bytes Cat2(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes OpenAnswer = {AM, AM, AM, AM};

} // namespace

TEST(IoxList, RequestsOnTheWire)
{
    // Larger than the 64-byte buffer of the client below, so it forces the "more data" results,
    // and longer than 255, so the length needs its second byte.
    const Bytes big(300, 'z');
    std::vector<Exchange> script = {
        // Select modes: set once, sent once, then 0 again; an unknown option is 0.
        {"select 0x40 with a sentence", Req(0x8281, 6, {0x40}, B("WITH A")), Reply(6)},
        {"select mode back to 0", Req(0x8281, 6, {0x00}), Reply(6)},
        {"option 0x20 is mode 0", Req(0x8281, 6, {0x00}), Refuse(6, RFP_NOLIST)},
        {"select 0xC0", Req(0x8281, 6, {0xC0}), Reply(6)},
        // A saved list of the default list file, commas of its name as marks.
        {"open the default list file", Req(0x8220, 0, B({'U', 'R', 0x70}), B("POINTER-FILE")),
         Reply(7, {}, OpenAnswer)},
        {"get list by its bare name", Req(0x8282, 7, B({'L', AM, '1'})), Reply(7)},
        {"next id too long for the buffer", Req(0x8289, 7), Reply(7, B("ABCDEF"))},
        {"next id", Req(0x8289, 7), Reply(7, B("ABCDE"))},
        {"end of the list", Req(0x8289, 7), Refuse(7, RFP_ENDOFLIST)},
        {"save the list in a named file", Req(0x8285, 7, B({AM, 'F', AM, 'S'})), Reply(7)},
        {"close the list's file", Req(0x8080, 7), Reply(7)},
        // A saved list in a named file that the host does not have: its file is closed again.
        {"open the named file", Req(0x8220, 0, B({'U', 'R', 0x70}), B("F")), Reply(8, {}, OpenAnswer)},
        {"get list in a file", Req(0x8282, 8, B({AM, 'F', AM, 'L'})), Refuse(8, RFP_NOLIST)},
        {"close after the refusal", Req(0x8080, 8), Reply(8)},
        // A selection on a file that iox opens, refused: the file is closed, no handle.
        {"open for select", Req(0x8220, 0, B({'U', 'R', 0x70}), B("F")), Reply(9, {}, OpenAnswer)},
        {"select refused", Req(0x8281, 9, {0x00}, B("SSELECT F")), Refuse(9, RFP_OTHER)},
        {"close after the refused select", Req(0x8080, 9), Reply(9)},
        // A list of the caller's open file; its close sends nothing.
        {"make list", Req(0x8281, 6, {0x00}), Reply(6)},
        {"read next item of the list", Req(0x828a, 6, {6}),
         Reply(6, Cat2(B("ID1"), B({AM, 0x00, 0x04, '7', '7'})), B("item"))},
        {"read next item, no list byte, id without header", Req(0x828a, 6), Reply(6, B("ID2"), B("x"))},
        {"read next item larger than the buffer", Req(0x828a, 6, {6}), Reply(6, B("ID3"), big)},
        {"read next item at the end", Req(0x828a, 6, {6}), Refuse(6, RFP_ENDOFLIST)},
        {"next id for a lock read", Req(0x8289, 6), Reply(6, B("K"))},
        {"lock read of it", Req(0x8058, 6, B({0x80, 'K'})), Reply(6, B({0, 0}), B("locked"))},
        // Lock, locate, read and lock.
        {"lock with mode 1", Req(0x8057, 6, B({0x00, 'K'})), Reply(6)},
        {"lock with the default mode", Req(0x8057, 6, B({0x80, 'K'})), Reply(6)},
        {"locate", Req(0x8054, 6, B("K")), Refuse(6, RFP_NOITEM)},
        {"read and lock, larger than the buffer", Req(0x8051, 6, B("BIG")), Reply(6, {}, big)},
        {"the next request gets its own reply", Req(0x8054, 6, B("K")), Reply(6)},
        {"read and lock", Req(0x8051, 6, B("K")), Reply(6, B({0x00, 0x02}), B("bin"))},
        // Deleting saved lists: reference 0.
        {"delete list", Req(0x8288, 0, B({'A', AM, 'B'})), Reply(0)},
        {"delete list in a file", Req(0x8288, 0, B({AM, 'F', AM, 'X'})), Reply(0)},
    };
    // The calls below follow the script's order. A call added, dropped or moved here needs the
    // same change in the exchanges above, since each request is compared with the entry whose turn
    // it is.
    WithScriptedHost(script, [big]() -> std::string {
        HUBQ_CHECK_EQ(RfcConnect("SYS", "usr", "", nullptr, nullptr), 0);
        IoxSetSelectOptions(0x40);
        HUBQ_CHECK_EQ(IoxSelect(6, "WITH A"), 0);
        // No option is set in between: the 0x40 went out with the select before, so this one must
        // send 0.
        HUBQ_CHECK_EQ(IoxSelect(6, nullptr), 0);
        IoxSetSelectOptions(0x20);
        HUBQ_CHECK_EQ(IoxSelect(6, ""), RLC_ENOLIST);
        IoxSetSelectOptions(0xC0);
        HUBQ_CHECK_EQ(IoxSelect(6, ""), 0);

        rlc_list *list = nullptr;
        // An empty file name stands for POINTER-FILE, and the comma in "L,1" goes out as a mark.
        // The handle keeps reference 7 from the open's reply, which next, save and close then
        // send.
        HUBQ_CHECK_EQ(RlcGetList("", "L,1", &list), 0);
        HUBQ_CHECK(list != nullptr);
        HUBQ_CHECK_EQ(list->Kind, RLC_KIND_GOT);
        HUBQ_CHECK_EQ(list->FileRef, 7);
        char id[IOX_ID_ROOM];
        int idlen = -1;
        // The room is given as 5. The six characters of "ABCDEF" are refused and the length is set
        // to 0, while the five of "ABCDE" just fit, so an id needs no room for a terminator.
        HUBQ_CHECK_EQ(RlcNext(list, id, 5, &idlen), RFC_EIDLONG);
        HUBQ_CHECK_EQ(idlen, 0);
        HUBQ_CHECK_EQ(RlcNext(list, id, 5, &idlen), 0);
        HUBQ_CHECK_EQ(std::string(id, static_cast<size_t>(idlen)), std::string("ABCDE"));
        HUBQ_CHECK_EQ(RlcNext(list, id, 5, &idlen), RLC_EENDOFLIST);
        HUBQ_CHECK_EQ(RlcSaveList(list, "F", "S"), 0);
        HUBQ_CHECK_EQ(RlcCloseList(list), 0);

        // A pointer that is not null and is never followed: the check after the call then proves
        // that the failing call itself stored null.
        list = reinterpret_cast<rlc_list *>(1);
        HUBQ_CHECK_EQ(RlcGetList("F", "L", &list), RLC_ENOLIST);
        HUBQ_CHECK(list == nullptr);
        list = reinterpret_cast<rlc_list *>(1);
        // Reference 0 with a name makes iox open the file itself, so it must also close reference
        // 9 before it returns the error.
        HUBQ_CHECK_EQ(RlcSelect(0, "F", "SSELECT F", &list), RFC_EFAILED);
        HUBQ_CHECK(list == nullptr);

        HUBQ_CHECK_EQ(RlcMakeList(6, &list), 0);
        HUBQ_CHECK_EQ(list->Kind, RLC_KIND_MADE);
        char buf[64];
        int len = -1;
        // The reply's qualifier is the id, a mark, the two-byte type 0x0004 and the date as digits
        // "77". Only "ID1" may come back as the id; the rest is read through RfcGetHeader.
        HUBQ_CHECK_EQ(RlcReadNextItem(list, 6, id, &idlen, buf, sizeof buf, &len), 0);
        HUBQ_CHECK_EQ(std::string(id, static_cast<size_t>(idlen)), std::string("ID1"));
        HUBQ_CHECK_EQ(std::string(buf, static_cast<size_t>(len)), std::string("item"));
        short type = -1, date = -1;
        RfcGetHeader(&type, &date);
        HUBQ_CHECK_EQ(type, 4);
        HUBQ_CHECK_EQ(date, 77);
        // List number 0 leaves the list byte out of the request, where the calls with 6 send it.
        HUBQ_CHECK_EQ(IoxReadSeq(6, 0, id, &idlen, buf, sizeof buf, &len), 0);
        HUBQ_CHECK_EQ(std::string(id, static_cast<size_t>(idlen)), std::string("ID2"));
        RfcGetHeader(&type, &date);   // an id without a mark leaves the header as it was
        HUBQ_CHECK_EQ(type, 4);
        std::string got;
        HUBQ_CHECK_EQ(RlcReadNextItem(list, 6, id, &idlen, buf, sizeof buf, &len), RFC_EMOREDATA);
        HUBQ_CHECK_EQ(len, 0);
        HUBQ_CHECK_EQ(std::string(id, static_cast<size_t>(idlen)), std::string("ID3"));
        // On this first result the length is 0 although the buffer is full, so the whole buffer is
        // taken and not the length.
        got.append(buf, sizeof buf);
        // Declared outside the loop because the last piece comes with 0, not with RFC_EMOREDATA,
        // and is appended after it. With full pieces the remaining 236 bytes arrive as 64, 64, 64
        // and 44.
        int rc;
        while ((rc = RfcReadRest(6, buf, sizeof buf, &len)) == RFC_EMOREDATA) got.append(buf, static_cast<size_t>(len));
        HUBQ_CHECK_EQ(rc, 0);
        got.append(buf, static_cast<size_t>(len));
        HUBQ_CHECK_EQ(got, std::string(big.begin(), big.end()));
        HUBQ_CHECK_EQ(RlcReadNextItem(list, 6, id, &idlen, buf, sizeof buf, &len), RLC_EENDOFLIST);
        // One call, two requests: the next id, then a lock read of that id. The lock byte is 0x80
        // because no lock mode has been set yet.
        HUBQ_CHECK_EQ(RlcLockReadNextItem(list, 6, id, &idlen, buf, sizeof buf, &len), 0);
        HUBQ_CHECK_EQ(std::string(id, static_cast<size_t>(idlen)), std::string("K"));
        HUBQ_CHECK_EQ(std::string(buf, static_cast<size_t>(len)), std::string("locked"));
        HUBQ_CHECK_EQ(RlcCloseList(list), 0);   // kind 2: nothing sent

        RfcSetLockMode(1);
        HUBQ_CHECK_EQ(IoxLock(6, "K", 1), 0);
        RfcSetLockMode(0);
        HUBQ_CHECK_EQ(IoxLock(6, "K", 1), 0);
        HUBQ_CHECK_EQ(IoxLocate(6, "K", 1), RFC_ENOITEM);
        // Unlike the list read above, this call keeps no rest: the code is VYS_EMOREDATA, and
        // RfcReadRest finds nothing waiting. The locate after it shows that the unread bytes are
        // not taken for its reply.
        HUBQ_CHECK_EQ(IoxReadLock(6, "BIG", 3, buf, sizeof buf, &len), VYS_EMOREDATA);
        HUBQ_CHECK_EQ(len, 0);
        HUBQ_CHECK_EQ(RfcReadRest(6, buf, sizeof buf, &len), RFC_ENOTWAITING);
        HUBQ_CHECK_EQ(IoxLocate(6, "K", 1), 0);
        // Here the reply's qualifier is the bare two-byte type, with neither id nor mark before
        // it.
        HUBQ_CHECK_EQ(IoxReadLock(6, "K", 1, buf, sizeof buf, &len), 0);
        HUBQ_CHECK_EQ(std::string(buf, static_cast<size_t>(len)), std::string("bin"));
        RfcGetHeader(&type, &date);
        HUBQ_CHECK_EQ(type, 2);

        HUBQ_CHECK_EQ(IoxDeleteList("A,B", 3), 0);
        HUBQ_CHECK_EQ(RlcDeleteList("F", "X"), 0);
        // A null handle is refused without a request, so the script has no entry for it.
        HUBQ_CHECK_EQ(RlcCloseList(nullptr), RLC_ENOLIST);
        HUBQ_CHECK_EQ(RfcDisconnect(), 0);
        return "";
    });
}
