// FILEHOST against a small raw client: requests and replies byte for byte,
// the codes of the failure cases, batch and read-all sequences, large
// messages, and the files on disk.
#include "files_host.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_rf.h"

#include <gtest/gtest.h>
#include <map>
#include <thread>

using namespace fh;

namespace {

// Both markers are negative, so neither can equal a value taken from a reply, where the function
// is 16 bits and the reference 8 bits, both unsigned. ANY is still sent when it stands as a
// request's reference: Msg cuts -2 to the byte 0xFE, so those steps send reference 254.
enum { OWN = -1, ANY = -2 };

// The defaults of -1 can't come off the wire, so a Reply that was never filled in fails a
// comparison with a real code or reference.
struct Reply {
    int func = -1;
    int ref = -1;
    Bytes qual, data;
};

// Builds the eight-byte header, numbers high byte first, followed by the qualifier and then the
// data. A data length of 70000 becomes 00 01 11 70. The qualifier length has a single byte, so
// Qual must not exceed 255 bytes or the header would no longer match what follows it.
Bytes Msg(int Func, int Ref, const Bytes &Qual, const Bytes &Data)
{
    size_t d = Data.size();
    Bytes m = {static_cast<uint8_t>(Func >> 8),
               static_cast<uint8_t>(Func),
               static_cast<uint8_t>(Ref),
               static_cast<uint8_t>(Qual.size()),
               static_cast<uint8_t>(d >> 24),
               static_cast<uint8_t>(d >> 16),
               static_cast<uint8_t>(d >> 8),
               static_cast<uint8_t>(d)};
    m.insert(m.end(), Qual.begin(), Qual.end());
    m.insert(m.end(), Data.begin(), Data.end());
    return m;
}

// Takes exactly one message off the stream by reading the header first and then as many bytes as
// it announces. A reply nobody reads therefore stays in front of the next one. Raw, when given,
// receives the message put together again for checks of the exact bytes.
bool Read(int Fd, Reply *r, Bytes *Raw = nullptr, int Ms = 10000)
{
    uint8_t h[8];
    if (!ReadFull(Fd, h, 8, Ms)) return false;
    // The cast on h[4] makes that shift unsigned and wide; as a plain int, a byte of 0x80 or more
    // would be shifted into the sign bit. The next check limits the allocation to 1 MiB when the
    // stream is out of step and the length is nonsense.
    size_t d = static_cast<size_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
    if (d > (1u << 20)) return false;
    r->func = h[0] << 8 | h[1];
    r->ref = h[2];
    r->qual.assign(h[3], 0);
    r->data.assign(d, 0);
    if (h[3] && !ReadFull(Fd, r->qual.data(), h[3], Ms)) return false;
    if (d && !ReadFull(Fd, r->data.data(), d, Ms)) return false;
    if (Raw) *Raw = Cat({Bytes(h, h + 8), r->qual, r->data});
    return true;
}

// True when the peer ended the connection (end of file or reset) without
// sending anything more.
bool Closed(int Fd)
{
    // Bytes still waiting make read return more than 0, which counts as not closed. The reset has
    // to be accepted too, because a peer that closes its socket with unread input can make this
    // read fail with ECONNRESET instead of returning 0.
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    uint8_t b[64];
    ssize_t n = read(Fd, b, sizeof b);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// One row of a request table. The last three fields have defaults, so a row that expects an empty
// reply stops after want. The default wantRef compares the reply with the session's current
// reference; rows that expect 0 there while a reference is set must say so.
struct Step {
    const char *name;
    int func;
    int ref;            // OWN: the reference of the last OPEN reply
    Bytes qual, data;
    int want;           // reply Function; ANY: no reply expected
    Bytes wantQual = {}, wantData = {};
    int wantRef = OWN;
};

// The byte that separates the fields of a qualifier. It also stands for a newline inside a text
// item: the file text a, newline, b, newline is read as 'a' FE 'b'.
const int AM = 0xFE;
const char Sales[] = "/tmp/files/SALES";

// Runs Steps on one session; "" or what differed. An OPEN reply with 0
// sets the reference for the later steps.
std::string RunSteps(int Fd, const std::vector<Step> &Steps, int *Ref)
{
    // Steps build on each other, so the first difference ends the run and the later steps are not
    // sent. The caller's Ref carries over from one call to the next, which lets a test run a
    // second table on the same open file.
    for (const Step &s : Steps) {
        int ref = s.ref == OWN ? *Ref : s.ref;
        if (!WriteFull(Fd, Msg(s.func, ref, s.qual, s.data))) return std::string(s.name) + ": send";
        // Nothing is read here, so a reply that should not have come is picked up by the next step
        // that expects one, and the failure then shows under that step's name.
        if (s.want == ANY) continue;
        Reply r;
        if (!Read(Fd, &r)) return std::string(s.name) + ": no reply";
        // This must come before wantRef is worked out, so that a successful OPEN is compared with
        // the reference it has just delivered. A refused OPEN leaves Ref alone, and so does CLOSE,
        // which is how later steps can send a reference that is no longer valid.
        if (s.func == RF_OPEN && r.func == 0) *Ref = r.ref;
        int wantRef = s.wantRef == OWN ? *Ref : s.wantRef;
        if (r.func != s.want) return std::string(s.name) + ": code " + std::to_string(r.func);
        if (wantRef != ANY && r.ref != wantRef) return std::string(s.name) + ": ref " + std::to_string(r.ref);
        if (r.qual != s.wantQual) return std::string(s.name) + ": qualifier '" + S(r.qual) + "'";
        if (r.data != s.wantData) return std::string(s.name) + ": data '" + S(r.data) + "'";
    }
    return "";
}

// A session with a private host; Body gets the client end.
void WithFilehost(const std::function<std::string(int Fd, Filehost &fh)> &Body)
{
    // The checks inside hand their result back as text, and only the final comparison with the
    // empty string reports to gtest. A failing body also gets the contents of /tmp/filehost.err,
    // and in that case the exit status is not looked at.
    std::string r = InPrivateHost([&]() -> std::string {
        HubqFixture fx;
        Filehost fh;
        int fd = -1;
        std::string e = ConnectFilehost(fx, fh, &fd);
        if (!e.empty()) return e;
        e = Body(fd, fh);
        // Closing the client end is what ends FILEHOST's session, so it has to precede the wait;
        // the other way round both sides would wait for each other. A body may already have waited
        // itself, as the client-gone test does, so Wait has to cope with a second call.
        if (fd >= 0) close(fd);
        if (!e.empty()) return e + "\n" + ReadText("/tmp/filehost.err");
        HUBQ_CHECK(fh.Wait());
        HUBQ_CHECK(WIFEXITED(fh.status) && WEXITSTATUS(fh.status) == 0);
        return "";
    });
    EXPECT_EQ(r, "");
}

const Bytes OpenData = B(Sales);
// The third byte holds the mode. Set against 0x20 of the read-only open, 0x40 adds update and 0x10
// adds header mode, so 0x60 is update alone and 0x70 is both.
const Bytes OpenUpdate = B({'U', 'R', 0x60});     // update, no header mode
const Bytes OpenHeader = B({'U', 'R', 0x70});     // the default: update and header mode
const Bytes OpenReadOnly = B({'U', 'R', 0x20});
const Bytes FourMarks = B({AM, AM, AM, AM});
// The qualifier of a read reply in header mode: two bytes for the kind of item, 00 00 for text and
// 00 02 for binary, then four '1' characters.
const Bytes FhHeader = B({0x00, 0x00, '1', '1', '1', '1'});

} // namespace

// Compares the raw message, so the length fields are checked as sent and not only as Read decodes
// them. The reference in the expected bytes comes from the reply itself; what is tested about it
// is that it lies above 2, the last of the standard descriptors.
TEST(Filehost, OpenReplyIsFourMarksWithTheDirectoryDescriptorAsReference)
{
    WithFilehost([](int fd, Filehost &) -> std::string {
        HUBQ_CHECK(mkdir(Sales, 0755) == 0);
        HUBQ_CHECK(WriteFull(fd, Msg(RF_OPEN, 0, OpenUpdate, OpenData)));
        Reply r;
        Bytes raw;
        HUBQ_CHECK(Read(fd, &r, &raw));
        HUBQ_CHECK(r.ref > 2);   // a descriptor number of the server
        // Function 0, the reference, no qualifier, four data bytes: FE FE FE FE.
        HUBQ_CHECK(raw == B({0x00, 0x00, r.ref, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFE, 0xFE, 0xFE, 0xFE}));
        return "";
    });
}

// Runs one session through the single-item requests and their refusals. With no file open the
// codes differ by request: a read gets RFP_BADREF, a write RFP_NOFILE. The same pair is expected
// again after the close.
TEST(Filehost, RequestTable)
{
    WithFilehost([](int fd, Filehost &) -> std::string {
        int ref = 0;
        // The order of the rows matters. Until the open succeeds, the reference is 0 and replies
        // carry 0. After the close the old number is still sent, and the refusals must return it.
        // The id rows fix the limit between 55 bytes, accepted, and 56, refused.
        std::vector<Step> steps = {
            {"read with nothing open", RF_READ, 0, B("A"), {}, RFP_BADREF},
            {"write with nothing open", RF_WRITE, 0, B("A"), B("x"), RFP_NOFILE},
            {"create", RF_CREATE_FILE, 0, B({'R', 0x20, AM, AM, AM, AM, AM}), OpenData, 0, {}, {}, 0},
            {"create again", RF_CREATE_FILE, 0, {}, OpenData, RFP_EXISTS, {}, {}, 0},
            {"create where no parent is", RF_CREATE_FILE, 0, {}, B("/tmp/files/no/such"), RFP_OTHER, {}, {}, 0},
            {"open missing", RF_OPEN, 0, OpenUpdate, B("/tmp/files/MISSING"), RFP_NOFILE, {}, {}, 0},
            {"open", RF_OPEN, 0, OpenUpdate, OpenData, 0, {}, FourMarks},
            {"open while open", RF_OPEN, 0, OpenUpdate, OpenData, RFP_ALREADYOPEN},
            {"write text", RF_WRITE, OWN, B("A1"), B({'x', AM, 'y'}), 0},
            {"read text", RF_READ, OWN, B("A1"), {}, 0, {}, B({'x', AM, 'y'})},
            {"replace (open for update)", RF_WRITE, OWN, B("A1"), B({'x', AM, 'z'}), 0},
            {"wrong reference", RF_READ, ANY, B("A1"), {}, RFP_BADREF},
            {"missing item", RF_READ, OWN, B("nope"), {}, RFP_NOITEM},
            {"id ..", RF_READ, OWN, B(".."), {}, RFP_NOITEM},
            {"id .", RF_DELETE, OWN, B("."), {}, RFP_NOITEM},
            {"id with /", RF_WRITE, OWN, B("../escape"), B("x"), RFP_NOITEM},
            {"id with NUL", RF_READ, OWN, B({'A', 0, '1'}), {}, RFP_NOITEM},
            {"empty id", RF_READ, OWN, {}, {}, RFP_NOITEM},
            {"id of 56 bytes", RF_WRITE, OWN, Bytes(56, 'i'), B("x"), RFP_NOITEM},
            {"id of 55 bytes", RF_WRITE, OWN, Bytes(55, 'i'), B("x"), 0},
            {"not served", RF_READ_LOCK, OWN, B("A1"), {}, RFP_NOTSERVED, {}, {}, 0},
            {"delete", RF_DELETE, OWN, B("A1"), {}, 0},
            {"delete again", RF_DELETE, OWN, B("A1"), {}, RFP_NOITEM},
            {"end of batch outside it", RF_END_OF_BATCH, OWN, {}, {}, RFP_ENDOFBATCH},
            {"close", RF_CLOSE, OWN, {}, {}, 0},
            {"close again", RF_CLOSE, OWN, {}, {}, RFP_BADREF},
            {"read after close", RF_READ, OWN, B("A1"), {}, RFP_BADREF},
            {"write after close", RF_WRITE, OWN, B("A1"), B("x"), RFP_NOFILE},
        };
        std::string e = RunSteps(fd, steps, &ref);
        HUBQ_CHECK_EQ(e, std::string());
        // Storing a text item adds a final newline, so the one byte sent is two bytes on disk.
        HUBQ_CHECK_EQ(ReadText(std::string(Sales) + "/" + std::string(55, 'i')), std::string("x\n"));
        HUBQ_CHECK(!Exists("/tmp/escape"));
        HUBQ_CHECK(!Exists(std::string(Sales) + "/A1"));
        return "";
    });
}

TEST(Filehost, UpdateModeHeaderModeAndBinaryItems)
{
    WithFilehost([](int fd, Filehost &) -> std::string {
        HUBQ_CHECK(mkdir(Sales, 0755) == 0);
        // The final newline belongs to the file and not to the item: a full read returns 'a' FE
        // 'b', without a mark for the last line.
        int w = open("/tmp/files/SALES/T", O_WRONLY | O_CREAT, 0644);
        HUBQ_CHECK(w >= 0 && write(w, "a\nb\n", 4) == 4 && close(w) == 0);
        // A binary item (the stand-in site program: it holds a NUL byte) with
        // newlines and a final newline that must come back unchanged.
        const Bytes bin = B({0x00, '\n', 0xFE, 'q', '\n'});
        w = open("/tmp/files/SALES/BIN", O_WRONLY | O_CREAT, 0644);
        HUBQ_CHECK(w >= 0 && write(w, bin.data(), bin.size()) == 5 && close(w) == 0);
        int ref = 0;
        // Without update an existing item is refused but a new one is still created, hence the
        // writes to T and N. In header mode the kind bytes after the id decide how '1' FE '2' is
        // stored: 00 02 keeps it as it is, 00 00 turns the mark into a newline and adds a final
        // one. A partial read covers the file's bytes, so there the last newline does come back as
        // a mark.
        std::vector<Step> steps = {
            {"open read-only", RF_OPEN, 0, OpenReadOnly, OpenData, 0, {}, FourMarks},
            {"no header outside header mode", RF_READ, OWN, B("T"), {}, 0, {}, B({'a', AM, 'b'})},
            {"existing item, not for update", RF_WRITE, OWN, B("T"), B("new"), RFP_NOUPDATE},
            {"new item, not for update", RF_WRITE, OWN, B("N"), B("new"), 0},
            {"close", RF_CLOSE, OWN, {}, {}, 0},
            {"open short qualifier", RF_OPEN, 0, B("U"), OpenData, 0, {}, FourMarks},
            {"short qualifier is mode 0", RF_WRITE, OWN, B("T"), B("x"), RFP_NOUPDATE},
            {"close 2", RF_CLOSE, OWN, {}, {}, 0},
            {"open header mode", RF_OPEN, 0, OpenHeader, OpenData, 0, {}, FourMarks},
            {"text header", RF_READ, OWN, B("T"), {}, 0, FhHeader, B({'a', AM, 'b'})},
            {"binary header and bytes", RF_READ, OWN, B("BIN"), {}, 0, B({0x00, 0x02, '1', '1', '1', '1'}), bin},
            {"binary write", RF_WRITE, OWN, B({'W', AM, 0x00, 0x02}), B({'1', AM, '2'}), 0},
            {"text write in header mode", RF_WRITE, OWN, B({'V', AM, 0x00, 0x00}), B({'1', AM, '2'}), 0},
            {"partial read has the header", RF_READ_PARTIAL, OWN, B({'T', AM, '1', AM, '0'}), {}, 0, FhHeader,
             B({'a', AM, 'b', AM})},
        };
        std::string e = RunSteps(fd, steps, &ref);
        HUBQ_CHECK_EQ(e, std::string());
        // T must still hold its first contents after both refused writes, the one under the
        // read-only open and the one under the short qualifier.
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/T"), std::string("a\nb\n"));
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/N"), std::string("new\n"));
        // The literal is split because a hex escape takes every hex digit that follows; written in
        // one piece, the 2 would become part of the escape.
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/W"), std::string("1\xFE" "2"));
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/V"), std::string("1\n2\n"));
        return "";
    });
}

TEST(Filehost, PartialTransfers)
{
    WithFilehost([](int fd, Filehost &) -> std::string {
        HUBQ_CHECK(mkdir(Sales, 0755) == 0);
        int ref = 0;
        // Joins id, offset and length with marks. A null len leaves out the last mark as well,
        // which gives the two-field form the writes use; a read in that form is refused.
        auto q = [](const char *id, const char *off, const char *len) {
            Bytes b = B(id);
            b.push_back(AM);
            Bytes o = B(off);
            b.insert(b.end(), o.begin(), o.end());
            if (len) {
                b.push_back(AM);
                Bytes l = B(len);
                b.insert(b.end(), l.begin(), l.end());
            }
            return b;
        };
        // Offsets count from 1. P starts as "ab", newline, "c", four bytes, so a write at 5
        // appends and makes seven. The write at 2 then replaces one byte. Reading 3 bytes from 2
        // gives 'B' FE 'c', 100 bytes from 7 are cut to "f", and length 0 means up to the end.
        // Offset 8 is already past the end for a read.
        std::vector<Step> steps = {
            {"open", RF_OPEN, 0, OpenUpdate, OpenData, 0, {}, FourMarks},
            {"write creates at offset 0", RF_WRITE_PARTIAL, OWN, q("P", "0", nullptr), B({'a', 'b', AM, 'c'}), 0},
            {"write at the end appends", RF_WRITE_PARTIAL, OWN, q("P", "5", nullptr), B("def"), 0},
            {"write inside", RF_WRITE_PARTIAL, OWN, q("P", "2", nullptr), B("B"), 0},
            {"write beyond the end", RF_WRITE_PARTIAL, OWN, q("P", "10", nullptr), B("x"), RFP_BEYONDEND},
            {"write to a missing item", RF_WRITE_PARTIAL, OWN, q("M", "3", nullptr), B("x"), RFP_NOITEM},
            {"offset 1 creates without truncating", RF_WRITE_PARTIAL, OWN, q("O", "1", nullptr), B("xyz"), 0},
            {"offset 1 again", RF_WRITE_PARTIAL, OWN, q("O", "1", nullptr), B("X"), 0},
            {"three marks", RF_WRITE_PARTIAL, OWN, Cat({q("P", "1", "2"), B({AM, '3'})}), B("zz"), RFP_NOITEM},
            {"offset not decimal", RF_WRITE_PARTIAL, OWN, q("P", "x", nullptr), B("zz"), RFP_NOITEM},
            {"bad id", RF_WRITE_PARTIAL, OWN, q("..", "0", nullptr), B("zz"), RFP_NOITEM},
            {"read part", RF_READ_PARTIAL, OWN, q("P", "2", "3"), {}, 0, {}, B({'B', AM, 'c'})},
            {"length cut at the end", RF_READ_PARTIAL, OWN, q("P", "7", "100"), {}, 0, {}, B({'f'})},
            {"offset 1 length 0", RF_READ_PARTIAL, OWN, q("P", "1", "0"), {}, 0, {}, B({'a', 'B', AM, 'c', 'd', 'e', 'f'})},
            {"offset past the end", RF_READ_PARTIAL, OWN, q("P", "8", "1"), {}, RFP_BEYONDEND},
            {"offset 0", RF_READ_PARTIAL, OWN, q("P", "0", "1"), {}, RFP_BEYONDEND},
            {"one mark", RF_READ_PARTIAL, OWN, q("P", "1", nullptr), {}, RFP_NOITEM},
            {"missing item", RF_READ_PARTIAL, OWN, q("M", "1", "0"), {}, RFP_NOITEM},
            {"bad id read", RF_READ_PARTIAL, OWN, q("a/b", "1", "0"), {}, RFP_NOITEM},
            {"create empty", RF_WRITE_PARTIAL, OWN, q("E", "0", nullptr), {}, 0},
            {"empty item cannot be read", RF_READ_PARTIAL, OWN, q("E", "1", "0"), {}, RFP_BEYONDEND},
            {"close", RF_CLOSE, OWN, {}, {}, 0},
            {"open read-only", RF_OPEN, 0, OpenReadOnly, OpenData, 0, {}, FourMarks},
            {"not for update", RF_WRITE_PARTIAL, OWN, q("P", "1", nullptr), B("x"), RFP_OTHER},
        };
        std::string e = RunSteps(fd, steps, &ref);
        HUBQ_CHECK_EQ(e, std::string());
        // No final newline here: unlike a whole write, a partial one turns marks into newlines but
        // adds nothing. O keeps its "yz", which shows that writing at offset 1 does not cut the
        // file.
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/P"), std::string("aB\ncdef"));
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/O"), std::string("Xyz"));
        HUBQ_CHECK(!Exists("/tmp/files/SALES/M"));
        return "";
    });
}

TEST(Filehost, SelectAndReadNext)
{
    WithFilehost([](int fd, Filehost &) -> std::string {
        HUBQ_CHECK(mkdir(Sales, 0755) == 0 && mkdir("/tmp/files/EMPTY", 0755) == 0);
        // The sub-directory must not turn up in the selection, must survive the clearing of the
        // file, and is then the reason why deleting the file fails.
        HUBQ_CHECK(mkdir("/tmp/files/SALES/sub", 0755) == 0);
        int ref = 0;
        // The end of a list is reported once, with RFP_ENDOFLIST; after that there is no list and
        // the code is RFP_NOLIST. Selecting in an empty directory still answers 0, but it leaves
        // no list, so the first RF_READNEXT gets RFP_NOLIST straight away.
        std::vector<Step> steps = {
            {"open", RF_OPEN, 0, OpenUpdate, OpenData, 0, {}, FourMarks},
            {"next without select", RF_READNEXT, OWN, {}, {}, RFP_NOLIST},
            {"write", RF_WRITE, OWN, B("ONE"), B("1"), 0},
            {"select", RF_SELECT, OWN, {}, {}, 0},
            {"next", RF_READNEXT, OWN, {}, {}, 0, B("ONE")},
            {"end of list", RF_READNEXT, OWN, {}, {}, RFP_ENDOFLIST},
            {"after the end", RF_READNEXT, OWN, {}, {}, RFP_NOLIST},
            {"close", RF_CLOSE, OWN, {}, {}, 0},
            {"open empty", RF_OPEN, 0, OpenUpdate, B("/tmp/files/EMPTY"), 0, {}, FourMarks},
            {"select empty", RF_SELECT, OWN, {}, {}, 0},
            {"no list from an empty directory", RF_READNEXT, OWN, {}, {}, RFP_NOLIST},
            {"close 2", RF_CLOSE, OWN, {}, {}, 0},
            {"clear file", RF_CLEAR_FILE, 0, {}, OpenData, 0, {}, {}, 0},
            {"delete file with a sub-directory", RF_DELETE_FILE, 0, {}, OpenData, RFP_OTHER, {}, {}, 0},
            {"delete missing file", RF_DELETE_FILE, 0, {}, B("/tmp/files/NONE"), RFP_NOFILE, {}, {}, 0},
            {"delete empty file", RF_DELETE_FILE, 0, {}, B("/tmp/files/EMPTY"), 0, {}, {}, 0},
        };
        std::string e = RunSteps(fd, steps, &ref);
        HUBQ_CHECK_EQ(e, std::string());
        HUBQ_CHECK(!Exists("/tmp/files/SALES/ONE"));
        HUBQ_CHECK(Exists("/tmp/files/SALES/sub"));
        HUBQ_CHECK(!Exists("/tmp/files/EMPTY"));
        return "";
    });
}

TEST(Filehost, BatchRepliesOnlyToFailures)
{
    WithFilehost([](int fd, Filehost &) -> std::string {
        HUBQ_CHECK(mkdir(Sales, 0755) == 0);
        int ref = 0;
        // The three ANY rows are sent without waiting, so a reply to one of them would be taken
        // for the answer to the ".." row and fail there. End of batch returns RFP_ENDOFBATCH even
        // when no batch is on, so that code alone proves little; the last row shows that batch
        // mode has really ended.
        std::vector<Step> steps = {
            {"open", RF_OPEN, 0, OpenUpdate, OpenData, 0, {}, FourMarks},
            {"batch write outside batch mode", RF_BATCH_WRITE, OWN, B("B0"), B("no"), RFP_NOTBATCH},
            {"batch on", RF_WRITE_SEQ_ALL, OWN, {}, {}, 0},
            {"first", RF_BATCH_WRITE, OWN, B("B1"), B({'1', AM, '1'}), ANY},
            {"second", RF_BATCH_WRITE, OWN, B("B2"), B("2"), ANY},
            {"large, in pieces", RF_BATCH_WRITE, OWN, B("BIG"), Bytes(70000, 'g'), ANY},
            {"refused in batch", RF_BATCH_WRITE, OWN, B(".."), B("x"), RFP_NOITEM},
            {"wrong reference in batch", RF_BATCH_WRITE, ANY, B("B3"), B("x"), RFP_BADREF},
            {"read in batch is answered", RF_READ, OWN, B("B2"), {}, 0, {}, B("2")},
            {"select in batch is answered", RF_SELECT, OWN, {}, {}, 0},
            {"end of batch", RF_END_OF_BATCH, OWN, {}, {}, RFP_ENDOFBATCH},
            {"batch off again", RF_BATCH_WRITE, OWN, B("B4"), B("x"), RFP_NOTBATCH},
        };
        std::string e = RunSteps(fd, steps, &ref);
        HUBQ_CHECK_EQ(e, std::string());
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/B1"), std::string("1\n1\n"));
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/B2"), std::string("2\n"));
        HUBQ_CHECK(ReadText("/tmp/files/SALES/BIG") == std::string(70000, 'g') + "\n");
        for (const char *n : {"B0", "B3", "B4"}) HUBQ_CHECK(!Exists(std::string(Sales) + "/" + n));
        return "";
    });
}

TEST(Filehost, ReadAllStream)
{
    WithFilehost([](int fd, Filehost &) -> std::string {
        HUBQ_CHECK(mkdir(Sales, 0755) == 0);
        int ref = 0;
        // RF_READ_SEQ_ALL is answered with 0 first, and the outcome follows in messages of its
        // own. RunSteps reads one reply per step, so the rest, here the missing list, has to be
        // read by hand.
        std::vector<Step> steps = {
            {"open", RF_OPEN, 0, OpenHeader, OpenData, 0, {}, FourMarks},
            {"stream without a list", RF_READ_SEQ_ALL, OWN, {}, {}, 0},
        };
        std::string e = RunSteps(fd, steps, &ref);
        HUBQ_CHECK_EQ(e, std::string());
        Reply r;
        HUBQ_CHECK(Read(fd, &r));
        HUBQ_CHECK_EQ(r.func, static_cast<int>(RFP_NOLIST));

        // The two refused streams must send their code and nothing more, or the next row would
        // read a leftover message. The file is still open from the first table, and ref still
        // holds its reference.
        steps = {
            {"write a", RF_WRITE, OWN, B("a"), B({'1', AM, '2'}), 0},
            {"write b", RF_WRITE, OWN, B("b"), B("3"), 0},
            {"qualifier not empty", RF_READ_SEQ_ALL, OWN, B("x"), {}, RFP_OTHER},
            {"wrong reference", RF_READ_SEQ_ALL, ANY, {}, {}, RFP_BADREF},
            {"select", RF_SELECT, OWN, {}, {}, 0},
            {"stream", RF_READ_SEQ_ALL, OWN, {}, {}, 0},
        };
        HUBQ_CHECK_EQ(RunSteps(fd, steps, &ref), std::string());
        // Items are collected by id because the order in which a directory yields its entries is
        // not fixed.
        std::map<std::string, Bytes> items;
        for (int i = 0; i < 2; i++) {
            HUBQ_CHECK(Read(fd, &r));
            HUBQ_CHECK_EQ(r.func, 0);
            HUBQ_CHECK_EQ(r.ref, ref);
            // One byte of id, one mark and the six header bytes. Taking only the first byte as the
            // key further down works because both ids are one character long.
            HUBQ_CHECK_EQ(r.qual.size(), 8u);   // id, FE, 00 00 "1111"
            HUBQ_CHECK(Bytes(r.qual.begin() + 1, r.qual.end()) == Cat({B({AM}), FhHeader}));
            items[std::string(1, static_cast<char>(r.qual[0]))] = r.data;
        }
        HUBQ_CHECK(items["a"] == B({'1', AM, '2'}));
        HUBQ_CHECK(items["b"] == B("3"));
        HUBQ_CHECK(Read(fd, &r));
        HUBQ_CHECK_EQ(r.func, static_cast<int>(RFP_ENDOFBATCH));
        HUBQ_CHECK(r.qual.empty() && r.data.empty());
        // The list is used up.
        steps = {{"next after the stream", RF_READNEXT, OWN, {}, {}, RFP_NOLIST}};
        return RunSteps(fd, steps, &ref);
    });
}

TEST(Filehost, LargeWriteIsOneItemAndOneReply)
{
    WithFilehost([](int fd, Filehost &) -> std::string {
        HUBQ_CHECK(mkdir(Sales, 0755) == 0);
        int ref = 0;
        Bytes big(100000);
        // The period of 23 does not divide 32768, the most data FILEHOST takes in one receive, so
        // a piece that was lost, repeated or swapped would break the pattern.
        for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>('a' + i % 23);
        // 100000 bytes arrive as three pieces of 32768 and one of 1696. When the write is refused,
        // the remaining pieces must still be consumed and only one reply sent; otherwise item
        // bytes would be taken for the next header and the "still serving" read would fail.
        std::vector<Step> steps = {
            {"open", RF_OPEN, 0, OpenUpdate, OpenData, 0, {}, FourMarks},
            {"large write", RF_WRITE, OWN, B("L"), big, 0},
            {"large refused write", RF_WRITE, OWN, B(".."), big, RFP_NOITEM},
            {"large write, wrong reference", RF_WRITE, ANY, B("L2"), big, RFP_BADREF},
            {"large batch write outside batch", RF_BATCH_WRITE, OWN, B("L3"), big, RFP_NOTBATCH},
            {"still serving", RF_READ, OWN, B("L"), {}, 0, {}, big},
            {"close", RF_CLOSE, OWN, {}, {}, 0},
            {"open read-only", RF_OPEN, 0, OpenReadOnly, OpenData, 0, {}, FourMarks},
            {"large write without update", RF_WRITE, OWN, B("L"), B("short"), RFP_NOUPDATE},
            {"large one too", RF_WRITE, OWN, B("L"), big, RFP_NOUPDATE},
        };
        HUBQ_CHECK_EQ(RunSteps(fd, steps, &ref), std::string());
        std::string want(big.begin(), big.end());
        HUBQ_CHECK(ReadText("/tmp/files/SALES/L") == want + "\n");
        for (const char *n : {"L2", "L3"}) HUBQ_CHECK(!Exists(std::string(Sales) + "/" + n));
        return "";
    });
}

TEST(Filehost, RequestWithCutDataEndsTheSessionUnanswered)
{
    // Requests whose data exceeds the server's buffer, other than the item
    // writes: nothing is done and the session ends without a reply.
    struct Case {
        const char *name;
        int func;
        Bytes qual;
    } cases[] = {
        {"read", RF_READ, B("A")},
        {"create", RF_CREATE_FILE, {}},
        {"partial write", RF_WRITE_PARTIAL, B({'A', AM, '0'})},
    };
    // Each case needs a session of its own, since the request ends it. WithFilehost then also
    // checks that FILEHOST left with status 0, so the end is an orderly one and not a crash.
    for (const Case &c : cases) {
        WithFilehost([&](int fd, Filehost &) -> std::string {
            HUBQ_CHECK(mkdir(Sales, 0755) == 0);
            int ref = 0;
            std::vector<Step> steps = {{"open", RF_OPEN, 0, OpenUpdate, OpenData, 0, {}, FourMarks}};
            HUBQ_CHECK_EQ(RunSteps(fd, steps, &ref), std::string());
            // The path and the filler make 40014 bytes, more than the 32768 that fit one receive.
            Bytes data = Cat({B("/tmp/files/NEW"), Bytes(40000, 'x')});
            HUBQ_CHECK(WriteFull(fd, Msg(c.func, ref, c.qual, data)));
            HUBQ_CHECK(Closed(fd));
            HUBQ_CHECK(!Exists("/tmp/files/NEW"));
            HUBQ_CHECK(!Exists("/tmp/files/SALES/A"));
            return "";
        });
    }
}

TEST(Filehost, ClientGoneEndsFilehostWithStatusZero)
{
    WithFilehost([](int fd, Filehost &fh) -> std::string {
        // shutdown ends the connection but keeps the descriptor open, so WithFilehost can close it
        // afterwards without hitting a number that has been given away again.
        shutdown(fd, SHUT_RDWR);
        HUBQ_CHECK(fh.Wait());
        HUBQ_CHECK(WIFEXITED(fh.status));
        HUBQ_CHECK_EQ(WEXITSTATUS(fh.status), 0);
        return "";
    });
}

TEST(Filehost, AcceptFailureEndsWithStatus255)
{
    std::string r = InPrivateHost([]() -> std::string {
        Filehost fh;   // no queue of hubd in this host
        HUBQ_CHECK_EQ(fh.Start(), std::string());
        HUBQ_CHECK(fh.Wait());
        HUBQ_CHECK(WIFEXITED(fh.status));
        HUBQ_CHECK_EQ(WEXITSTATUS(fh.status), 255);
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Filehost, PieceThatFailsIsTheReplyAndTheRestIsDropped)
{
    WithFilehost([](int fd, Filehost &) -> std::string {
        // A record file on a file system with room for 40000 bytes.
        HUBQ_CHECK(mkdir(Sales, 0755) == 0);
        // The mount has to come before the open: the session's reference is a directory
        // descriptor, and one opened earlier would go on pointing at the directory beneath the
        // mount.
        HUBQ_CHECK(mount("tmpfs", Sales, "tmpfs", 0, "size=40k") == 0);
        int ref = 0;
        // The first piece of 32768 bytes fits and the second does not. The failure is the one
        // reply to the whole write, and the pieces after it are dropped. The delete answers 0, so
        // the part already written stays on disk as FULL until it is removed.
        std::vector<Step> steps = {
            {"open", RF_OPEN, 0, OpenUpdate, OpenData, 0, {}, FourMarks},
            {"write beyond the room", RF_WRITE, OWN, B("FULL"), Bytes(100000, 'f'), RFP_OTHER},
            {"make room", RF_DELETE, OWN, B("FULL"), {}, 0},
            {"still serving", RF_WRITE, OWN, B("SMALL"), B("s"), 0},
        };
        HUBQ_CHECK_EQ(RunSteps(fd, steps, &ref), std::string());
        HUBQ_CHECK_EQ(ReadText("/tmp/files/SALES/SMALL"), std::string("s\n"));
        return "";
    });
}

namespace {

// One message as the dump shows it, built byte by byte: the title,
// "Function:%x, Reference:%d", "QualLen:%d, DataLen:%d", the qualifier and
// the data bytes as they are, "MaxQLen %d, MaxDLen:%d".
std::string DumpText(const char *Title, int Func, int Ref, const Bytes &Q, const Bytes &D, int MaxQ, int MaxD)
{
    // The function is printed in hex without leading zeros. Qualifier and data are appended byte
    // by byte, since they may hold NUL bytes, at which a %s format would stop.
    char line[128];
    std::string s = Title;
    snprintf(line, sizeof line, "Function:%x, Reference:%d\n", Func, Ref);
    s += line;
    snprintf(line, sizeof line, "QualLen:%d, DataLen:%d\n", static_cast<int>(Q.size()), static_cast<int>(D.size()));
    s += line;
    s += "QualBuffer: ";
    for (uint8_t c : Q) s.push_back(static_cast<char>(c));
    s += "\nDataBuffer: ";
    for (uint8_t c : D) s.push_back(static_cast<char>(c));
    snprintf(line, sizeof line, "\nMaxQLen %d, MaxDLen:%d\n", MaxQ, MaxD);
    return s + line;
}
const char In[] = "MESSAGE in to my FILEHOST\n", Out[] = "MESSAGE out from my FILEHOST\n";

// Everything written into a pipe until its last writer closes it.
struct PipeReader {
    // The thread alone appends to got until Collect has joined it, so no lock is needed, but got
    // must not be read before that.
    int fd[2] = {-1, -1};
    std::string got;
    std::thread t;
    bool Open()
    {
        // Close-on-exec keeps stray copies of the write end out of started programs; a forgotten
        // copy would mean the reader never sees the end of file. The thread has to drain the pipe
        // while FILEHOST runs, because a full pipe would block its dump and with it the session.
        if (pipe2(fd, O_CLOEXEC) != 0) return false;
        t = std::thread([this] {
            char b[65536];
            ssize_t n;
            while ((n = read(fd[0], b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
        });
        return true;
    }
    std::string Collect()
    {
        // Our own write end must go before the join, or the thread would wait for ever for an end
        // of file. Any other writer has to be finished too. A second call does nothing but return
        // the text, as the destructor relies on.
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
        if (t.joinable()) t.join();
        return got;
    }
    ~PipeReader()
    {
        // Joins first: destroying a std::thread that is still joinable ends the program, and the
        // read end must stay open while the thread uses it.
        Collect();
        if (fd[0] >= 0) close(fd[0]);
    }
};

} // namespace

TEST(Filehost, DumpOnAPipeIsEveryMessageByteForByte)
{
    std::string r = InPrivateHost([]() -> std::string {
        HUBQ_CHECK(mkdir(Sales, 0755) == 0);
        PipeReader out;
        HUBQ_CHECK(out.Open());
        HubqFixture fx;
        Filehost fh;
        fh.Out = out.fd[1];
        int fd = -1;
        std::string e = ConnectFilehost(fx, fh, &fd);
        if (!e.empty()) return e;
        close(out.fd[1]);   // FILEHOST holds the only writer now
        // Collect closes whatever number is stored here, and by then the old one may belong to
        // another descriptor.
        out.fd[1] = -1;

        // Every byte value, over more than one receive of FILEHOST.
        Bytes item(40000);
        // Since 7 is odd, any block of 256 bytes holds each value once, and i / 256 shifts each
        // block by one: item[0] is 0, item[256] is 1. Blocks next to each other therefore differ,
        // and misplaced data shows.
        for (size_t i = 0; i < item.size(); i++) item[i] = static_cast<uint8_t>(i * 7 + i / 256);
        const Bytes odd = B({0x00, 0x01, 0xFF, '\n', AM}), odd2 = B({AM, 0x00});
        std::string want;
        Reply r;
        // r keeps only the latest reply, so the lambda reply must add it to want before the next
        // exchange overwrites it.
        auto exchange = [&](int Func, int Ref, const Bytes &Q, const Bytes &D) {
            return WriteFull(fd, Msg(Func, Ref, Q, D)) && Read(fd, &r);
        };
        auto in = [&](int Func, int Ref, const Bytes &Q, const Bytes &D, int MaxD = 32768) {
            want += DumpText(In, Func, Ref, Q, D, 255, MaxD);
        };
        auto reply = [&] { want += DumpText(Out, r.func, r.ref, r.qual, r.data, 255, 32768); };

        HUBQ_CHECK(exchange(RF_OPEN, 0, OpenUpdate, OpenData));
        HUBQ_CHECK_EQ(r.func, 0);
        int ref = r.ref;
        in(RF_OPEN, 0, OpenUpdate, OpenData);
        reply();
        // A write in two pieces: the first receive learns the whole length.
        HUBQ_CHECK(exchange(RF_WRITE, ref, B("ITEM"), item));
        HUBQ_CHECK_EQ(r.func, 0);
        // The 40000 bytes come in two receives. The first shows the full length as MaxDLen; the
        // second is dumped as a message with function 0, reference 0 and no qualifier, carrying
        // the remaining 7232 bytes with the usual 32768.
        in(RF_WRITE, ref, B("ITEM"), Bytes(item.begin(), item.begin() + 32768), static_cast<int>(item.size()));
        in(0, 0, {}, Bytes(item.begin() + 32768, item.end()));
        reply();
        HUBQ_CHECK(exchange(RF_READ, ref, B("ITEM"), {}));
        HUBQ_CHECK_EQ(r.func, 0);
        // The write stored the item as text and added a newline. The NUL bytes make it binary when
        // read, so that newline is not taken off again and the reply is longer than what was sent.
        HUBQ_CHECK(r.data.size() > item.size());
        in(RF_READ, ref, B("ITEM"), {});
        reply();
        HUBQ_CHECK(exchange(0x7777, 5, odd, odd2));
        HUBQ_CHECK_EQ(r.func, static_cast<int>(RFP_NOTSERVED));
        in(0x7777, 5, odd, odd2);
        reply();
        HUBQ_CHECK(exchange(RF_CLOSE, ref, {}, {}));
        in(RF_CLOSE, ref, {}, {});
        reply();
        // The end of the session: the failed receive's text.
        close(fd);
        char text[80];
        VycError(VYS_EPEERGONE, text);
        want += text;
        // FILEHOST holds the last write end, so its exit is what lets the reader finish and
        // Collect return the complete dump.
        HUBQ_CHECK(fh.Wait());
        HUBQ_CHECK(WIFEXITED(fh.status) && WEXITSTATUS(fh.status) == 0);
        std::string got = out.Collect();
        if (got != want) {
            size_t at = 0;
            while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
            return "dumps differ at byte " + std::to_string(at) + " of " + std::to_string(want.size()) +
                   " (got " + std::to_string(got.size()) + "): '" + want.substr(at > 40 ? at - 40 : 0, 80) + "'";
        }
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Filehost, NoDumpWhereNobodyCanReadIt)
{
    // Standard output on the null device: nothing is written there (the
    // item's bytes would be). Standard output closed: the descriptor the
    // session gets may be number 1, and the replies stay exact.
    for (int out : {static_cast<int>(Filehost::NULL_OUT), static_cast<int>(Filehost::CLOSED_OUT)}) {
        std::string r = InPrivateHost([out]() -> std::string {
            HUBQ_CHECK(mkdir(Sales, 0755) == 0);
            Bytes item(200000, 'r');
            // The NUL makes the item binary, so the read must return exactly these 200000 bytes
            // with no newline or mark changed.
            item[0] = 0;   // binary
            {
                FILE *f = fopen("/tmp/files/SALES/BIG", "we");
                HUBQ_CHECK(f != nullptr);
                HUBQ_CHECK(fwrite(item.data(), 1, item.size(), f) == item.size());
                fclose(f);
            }
            HubqFixture fx;
            Filehost fh;
            fh.Out = out;
            int fd = -1;
            std::string e = ConnectFilehost(fx, fh, &fd);
            if (!e.empty()) return e;
            int ref = 0;
            std::vector<Step> steps = {
                {"open", RF_OPEN, 0, OpenUpdate, OpenData, 0, {}, FourMarks},
                {"read", RF_READ, OWN, B("BIG"), {}, 0, {}, item},
                {"unknown", 0x7777, 0, B("x"), B("y"), RFP_NOTSERVED, {}, {}, 0},
            };
            HUBQ_CHECK_EQ(RunSteps(fd, steps, &ref), std::string());
            // Bytes FILEHOST wrote with write() so far (its socket sends are not counted).
            std::string io = ReadText("/proc/" + std::to_string(fh.pid) + "/io");
            // The figure has to be taken while FILEHOST is still running, before the close below
            // ends it. Writes to the null device count here as well, so a dump sent there would
            // not go unnoticed.
            size_t at = io.find("wchar: ");
            HUBQ_CHECK(at != std::string::npos);
            long written = atol(io.c_str() + at + 7);
            // A dump of the read reply alone would add more than 200000 bytes; the limit leaves
            // room for small writes that have nothing to do with it.
            HUBQ_CHECK(written < 10000);
            close(fd);
            HUBQ_CHECK(fh.Wait());
            HUBQ_CHECK(WIFEXITED(fh.status) && WEXITSTATUS(fh.status) == 0);
            return "";
        });
        EXPECT_EQ(r, "") << out;
    }
}
