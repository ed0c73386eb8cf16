// ftcli's transfers and remote commands against a file service played by the
// test (hubd's queue played by the queue fixture): every request is seen, the
// local directories are checked byte for byte.
#include "ftcli_run.h"

#include "../common/client_peer.h"
#include "../files/files_host.h"
#include "vys_codes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace ftt;
using fh::Bytes;

namespace {

// This byte parts the fields of an item and of Q; a text get turns it into a line break in the
// local file.
const char AM = '\xFE';
const char Local[] = "/tmp/ft/local";

// One request as WithService cuts it out of a message. For item requests Q begins with the id; for
// OPEN and the file commands D is the file name.
struct Req {
    int Fn = 0;
    int Ref = 0;
    std::string Q, D;
};

// A record-file service over in-memory files, with faults on request.
struct FakeService {
    struct Item {
        std::string Data;
        bool Binary = false;
    };
    // File name to item id to item. The maps are sorted, so SELECT lists ids in byte order, and
    // the expected outputs below count on that order.
    std::map<std::string, std::map<std::string, Item>> Files;
    std::set<std::string> Denied;        // items whose read is refused with 4116
    std::string DieAt;                   // READ of this item drops the connection
    std::set<std::string> NoList;        // files whose SELECT builds no list (as filehost's empty directories)
    std::vector<Req> Seen;
    int Connections = 0;

    // One file is open at a time, and item requests work on it whatever reference they carry. A
    // dropped connection resets nothing; the next OPEN does.
    std::string Open;                    // the open file
    int OpenMode = 0;
    std::vector<std::string> List;
    size_t Next = 0;
    bool HasList = false;

    static Bytes Msg(int Fn, int Ref, const std::string &Q, const std::string &D)
    {
        return vys_fixture::PeerMsg(Fn, Ref, Q, D);
    }

    // The answer to R, or an empty message to drop the connection.
    Bytes Answer(const Req &R)
    {
        // Recorded before anything can refuse it, so Of also returns requests that were denied or
        // answered with a dropped connection.
        Seen.push_back(R);
        const int ref = 5;
        switch (R.Fn) {
        case 0x8220:   // OPEN
            if (!Files.count(R.D)) return Msg(RFP_NOFILE, 0, "", "");
            Open = R.D;
            // The mode is the third byte of a three-byte Q. WRITE looks at its 0x40 bit, which is
            // set with overwrite on (0x70) and clear with it off (0x30).
            OpenMode = R.Q.size() == 3 ? static_cast<uint8_t>(R.Q[2]) : 0;
            HasList = false;
            return Msg(0, ref, "", std::string(4, AM));
        case 0x8080:   // CLOSE
            Open.clear();
            return Msg(0, ref, "", "");
        case 0x8050: {   // READ
            if (R.Q == DieAt) return {};
            if (Denied.count(R.Q)) return Msg(RFP_DENIED, ref, "", "");
            auto &f = Files[Open];
            auto it = f.find(R.Q);
            if (it == f.end()) return Msg(RFP_NOITEM, ref, "", "");
            // Six bytes: a zero, 2 for binary or 0 for text, and "1111". The explicit length keeps
            // the zero byte, which would otherwise end the literal.
            std::string hdr = std::string("\0", 1) + (it->second.Binary ? "\x02" : std::string("\0", 1)) + "1111";
            return Msg(0, ref, hdr, it->second.Data);
        }
        case 0x8060: {   // WRITE
            // Q is the id alone, or the id, a mark and a header. The bytes BIN, 0xFE, 0, 2 give
            // mark 3, id "BIN" and a last byte of 2, so binary; "BIG" has no mark and is stored as
            // text.
            size_t mark = R.Q.find(AM);
            std::string id = R.Q.substr(0, mark);
            auto &f = Files[Open];
            // An item already there is replaced only if OPEN came with 0x40; new ids are written
            // in either mode.
            if (f.count(id) && !(OpenMode & 0x40)) return Msg(RFP_NOUPDATE, ref, "", "");
            f[id] = Item{R.D, mark != std::string::npos && (R.Q.back() & 2)};
            return Msg(0, ref, "", "");
        }
        case 0x8068:   // DELETE
            return Msg(Files[Open].erase(R.Q) ? 0 : RFP_NOITEM, ref, "", "");
        case 0x8281:   // SELECT
            List.clear();
            // The ids are copied, so writes and deletes during the walk do not disturb Next.
            for (auto &[id, item] : Files[Open]) List.push_back(id);
            Next = 0;
            // SELECT itself succeeds even for a file in NoList; the client learns of it at
            // READNEXT. An empty file still has a list, one that ends at once.
            HasList = !NoList.count(Open);
            return Msg(0, ref, "", "");
        case 0x8289:   // READNEXT
            if (!HasList) return Msg(RFP_NOLIST, ref, "", "");
            if (Next == List.size()) {
                HasList = false;
                return Msg(RFP_ENDOFLIST, ref, "", "");
            }
            return Msg(0, ref, List[Next++], "");
        case 0x8221:   // CREATE_FILE
            if (Files.count(R.D)) return Msg(RFP_EXISTS, 0, "", "");
            Files[R.D];
            return Msg(0, 0, "", "");
        case 0x8222:   // DELETE_FILE
            return Msg(Files.erase(R.D) ? 0 : RFP_NOFILE, 0, "", "");
        case 0x8224:   // CLEAR_FILE
            // Checked first because operator[] would create a missing file.
            if (!Files.count(R.D)) return Msg(RFP_NOFILE, 0, "", "");
            Files[R.D].clear();
            return Msg(0, 0, "", "");
        default:
            return Msg(RFP_NOTSERVED, 0, "", "");
        }
    }
    std::vector<Req> Of(int Fn) const
    {
        std::vector<Req> r;
        for (const Req &q : Seen)
            if (q.Fn == Fn) r.push_back(q);
        return r;
    }
};

// Runs ftcli with Input against Svc (in a private host with the texts in
// /etc); the test's body then looks at the result.
void WithService(FakeService &Svc, const std::string &Input, const std::vector<std::string> &Env,
                 const std::function<void(const FtRun &, FakeService &)> &Check,
                 const std::function<void()> &Setup = [] {})
{
    std::string r = fh::InPrivateHost([&]() -> std::string {
        if ((mkdir("/tmp/.sandbox", 0755) != 0 && errno != EEXIST) || !vys_sandbox::Overlay("/etc", "etc"))
            return "overlay on /etc";
        // Writes into /etc, so the overlay must be in place, and makes the parent of Local, so the
        // mkdir has to follow.
        Prepare();
        if (mkdir(Local, 0755) != 0) return "local dir";
        Setup();
        int port = 0;
        int lsn = fh::Listener(&port);
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(fh::Rules({fh::ClientAck(port)}), "/tmp/rec"), std::string());
        std::vector<std::string> env = {"HOME=" + std::string(Home), "QUANLINEID=171"};
        env.insert(env.end(), Env.begin(), Env.end());
        vys_fixture::ClientRun c = vys_fixture::RunClientAgainstPeer(
            lsn, {FTCLI_PROGRAM}, Input, env, Work, [&](const Bytes &m) {
                // The function comes high byte first (0x82, 0x20 gives 0x8220) and byte 3 is the
                // length of Q. Q starts at byte 8 and D takes the rest: with a Q of 3 bytes D
                // starts at byte 11.
                Req q{.Fn = m[0] << 8 | m[1], .Ref = m[2], .Q = std::string(m.begin() + 8, m.begin() + 8 + m[3]),
                      .D = std::string(m.begin() + 8 + m[3], m.end())};
                Bytes a = Svc.Answer(q);
                return vys_fixture::PeerAnswer{.Msg = a, .Drop = a.empty(), .DelayMs = 0};
            });
        close(lsn);
        Svc.Connections = static_cast<int>(c.Connects.size());
        if (c.Status < 0) return "ftcli did not end: " + c.Out;
        FtRun run{.status = c.Status, .out = c.Out};
        Check(run, Svc);
        // The checks run inside the lambda, so their failure is passed out as text and fails the
        // comparison outside as well.
        return ::testing::Test::HasFailure() ? "a check failed" : "";
    });
    EXPECT_EQ(r, "");
}

std::string Connect() { return "connect SYS usr\n"; }

std::string Big(size_t N)
{
    std::string s(N, ' ');
    for (size_t i = 0; i < N; i++) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

} // namespace

// The order of the commands matters: each put sends back the local file that an earlier get wrote.
TEST(FtcliXfer, GetAndPutOfOneItem)
{
    FakeService svc;
    const std::string big = Big(5000);
    svc.Files["F"]["BIG"] = {big, false};
    // The literal is split because "b" is a hex digit and would be read as part of the escape.
    svc.Files["F"]["TXT"] = {"a\xFE" "b", false};
    svc.Files["F"]["BIN"] = {std::string("\0\xFE\n", 3), true};
    std::string in = Connect() +
                     "get F BIG\n" + Local + "\n"
                     "get F TXT\n" + Local + "\n"
                     "get F BIN\n" + Local + "\n"
                     "get F TXT\n" + Local + "\n"          // exists: overwrite is off
                     "get F NONE\n" + Local + "\n"
                     "set overwrite on\n"
                     "get F TXT\n" + Local + "\n"
                     "put F BIG\n" + Local + "\n"
                     "set bin on\n"
                     "put F BIN\n" + Local + "\n"
                     "get F ../x\n" + Local + "\n"
                     "quit\n";
    WithService(svc, in, {}, [&](const FtRun &r, FakeService &s) {
        // A text get ends the local file with a newline that the item does not have. BIN comes
        // unchanged because its header says binary; "set bin on" comes only later in the input.
        EXPECT_EQ(ReadAll(std::string(Local) + "/BIG"), big + "\n");
        EXPECT_EQ(ReadAll(std::string(Local) + "/TXT"), "a\nb\n");
        EXPECT_EQ(ReadAll(std::string(Local) + "/BIN"), std::string("\0\xFE\n", 3));
        EXPECT_NE(r.out.find("*\n[1 items transferred]\nftcli> "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[Item exists and overwrite is off]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[Item not found]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[Access denied]\n"), std::string::npos) << r.out;
        // The refused get read nothing remote: BIG, TXT, BIN, NONE, TXT.
        std::vector<Req> reads = s.Of(0x8050);
        ASSERT_EQ(reads.size(), 5u);
        // Index 3 is NONE only because the second get of TXT, stopped by the existing local file,
        // sent no READ.
        EXPECT_EQ(reads[3].Q, "NONE");
        // Overwrite off opens read-only, on for update.
        std::vector<Req> opens = s.Of(0x8220);
        ASSERT_GE(opens.size(), 7u);
        EXPECT_EQ(static_cast<uint8_t>(opens[0].Q[2]), 0x30);
        // Five gets come before "set overwrite on", so with one open for each, index 5 belongs to
        // a later command. 0x70 is 0x30 plus the 0x40 bit that WRITE asks for.
        EXPECT_EQ(static_cast<uint8_t>(opens[5].Q[2]), 0x70);
        // Puts: text with marks for newlines and no header; binary with the header.
        std::vector<Req> writes = s.Of(0x8060);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].Q, "BIG");
        // The local file has 5001 bytes; its closing newline is dropped again, so a text item
        // survives the round trip.
        EXPECT_EQ(writes[0].D, big);
        EXPECT_EQ(writes[1].Q, std::string("BIN\xFE\0\x02", 6));
        EXPECT_EQ(writes[1].D, std::string("\0\xFE\n", 3));
        EXPECT_NE(r.out.find("[3 transfers failed]\n"), std::string::npos) << r.out;   // TXT kept, NONE, ../x
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(s.Of(0x8080).size(), opens.size());   // every open file closed again
    });
}

// The gets fill the local directory that the two puts then send, so the order of the commands
// fixes the counts.
TEST(FtcliXfer, AllItems)
{
    FakeService svc;
    // The two long ids meet different limits: 60 characters are too many for a local item, which
    // skips that item, while the 99 in LONG exceed the buffer's 98, which ends the transfer.
    const std::string id60(60, 'L');
    auto &f = svc.Files["F"];
    f["A"] = {"1", false};
    f["HAVE"] = {"new", false};
    f["NOPE"] = {"2", false};
    f["Z"] = {Big(3000), false};
    f[id60] = {"3", false};
    svc.Denied = {"NOPE"};
    svc.Files["EMPTY"];
    svc.Files["LONG"][std::string(99, 'Q')] = {"x", false};
    svc.Files["LONG"]["A"] = {"y", false};
    svc.Files["NOLIST"]["A"] = {"z", false};
    svc.NoList = {"NOLIST"};
    std::string in = Connect() +
                     "get F *\n" + Local + "\n"
                     "get EMPTY *\n" + Local + "\n"
                     "get NOLIST *\n" + Local + "\n"
                     "get LONG *\n" + Local + "\n"
                     "put EMPTY *\n" + Local + "\n"
                     "put EMPTY *\n" + Local + "\n"
                     "quit\n";
    auto setup = [] { ASSERT_TRUE(WriteAll(std::string(Local) + "/HAVE", "old\n")); };
    WithService(svc, in, {}, [&](const FtRun &r, FakeService &s) {
        EXPECT_EQ(ReadAll(std::string(Local) + "/A"), "1\n");
        EXPECT_EQ(ReadAll(std::string(Local) + "/HAVE"), "old\n");
        EXPECT_EQ(ReadAll(std::string(Local) + "/Z"), Big(3000) + "\n");
        // In list order: A, HAVE (exists), L... (too long for a local item), NOPE (remote denied), Z.
        EXPECT_NE(r.out.find("*\nHAVE [exists, not overwritten]\n" + id60 +
                             " [access denied in the local directory]\nNOPE [not accessible on the remote system]\n*\n"
                             "[2 out of 5 items transferred]\nftcli> "),
                  std::string::npos)
            << r.out;
        // The long id and the denied item were never read; the larger item was.
        std::set<std::string> read;
        for (const Req &q : s.Of(0x8050)) read.insert(q.Q);
        // The set joins the reads of the whole run. NOPE is in it because the service records a
        // request before refusing it; the ids of 60 and 99 characters are absent, so no READ was
        // sent for them.
        EXPECT_EQ(read, (std::set<std::string>{"A", "HAVE", "NOPE", "Z"}));
        // A list without ids: nothing tried. No list at all: a failed transfer.
        EXPECT_NE(r.out.find("ftcli> get EMPTY *\nlocal directory: " + std::string(Local) +
                             "\n\n[0 out of 0 items transferred]\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("ftcli> get NOLIST *\nlocal directory: " + std::string(Local) + "\n[No item list]\n"),
                  std::string::npos)
            << r.out;
        // An id over 98 characters ends the transfer (A came first and exists).
        EXPECT_NE(r.out.find("\nA [exists, not overwritten]\n[Item id too long for the buffer]\n"), std::string::npos)
            << r.out;
        // The first put sends every local item (A, HAVE, Z), the second finds them all there.
        EXPECT_NE(r.out.find("***\n[3 out of 3 items transferred]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" [exists, not overwritten]\n[0 out of 3 items transferred]\n"), std::string::npos) << r.out;
        EXPECT_EQ(s.Files["EMPTY"].size(), 3u);
        // The two are NOLIST and LONG. A run that gets through its list is not counted, even with
        // 2 out of 5 or 0 out of 3 items transferred.
        EXPECT_NE(r.out.find("[2 transfers failed]\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1);
    }, setup);
}

// A session that dies mid-run: the get fails, status shows no session, and
// a new connect works.
TEST(FtcliXfer, SessionThatDies)
{
    FakeService svc;
    svc.Files["F"]["A"] = {"1", false};
    svc.Files["F"]["B"] = {"2", false};
    svc.DieAt = "B";
    // The second get has no directory line after it: without a session it is refused before that
    // question, and the next line must be a command. Overwrite is turned on because the first run
    // already stored A.
    std::string in = Connect() + "get F *\n" + Local + "\nstatus\nget F A\n" + Connect() +
                     "status\nset overwrite on\nget F A\n" + Local + "\nquit\n";
    WithService(svc, in, {}, [&](const FtRun &r, FakeService &s) {
        EXPECT_NE(r.out.find("*[Remote system disconnected]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ftcli> status\n\nStatus\n\nNot connected\n\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ftcli> get F A\n[Not connected]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nSystem: SYS\nUser: usr\nAccount: \"\"\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("*\n[1 items transferred]\n"), std::string::npos) << r.out;
        EXPECT_EQ(s.Connections, 2);
        EXPECT_EQ(ReadAll(std::string(Local) + "/A"), "1\n");
        // The two are the run cut off at B and the get tried without a session; the last get
        // succeeds.
        EXPECT_NE(r.out.find("[2 transfers failed]\n"), std::string::npos) << r.out;
    });
}

// bin forces gets binary only with QWJ_ALLOWFORCE_BIN; binary items always come unchanged.
TEST(FtcliXfer, BinarySetting)
{
    for (const char *force : {"", "QWJ_ALLOWFORCE_BIN=0", "QWJ_ALLOWFORCE_BIN=1"}) {
        FakeService svc;
        svc.Files["F"]["T"] = {"x\xFEy", false};
        svc.Files["F"]["B"] = {"x\xFEy", true};
        std::string in = Connect() + "set bin on\nget F T\n" + Local + "\nget F B\n" + Local + "\nquit\n";
        std::vector<std::string> env;
        // The empty case adds no setting at all, which is tested apart from an explicit 0.
        if (*force) env.push_back(force);
        WithService(svc, in, env, [&](const FtRun &r, FakeService &) {
            bool forced = std::string(force) == "QWJ_ALLOWFORCE_BIN=1";
            EXPECT_EQ(ReadAll(std::string(Local) + "/T"), forced ? "x\xFEy" : "x\ny\n") << force << r.out;
            EXPECT_EQ(ReadAll(std::string(Local) + "/B"), "x\xFEy") << force;
            EXPECT_EQ(r.status, 0) << r.out;
        });
    }
}

// A command that lacks an argument asks for it, takes the next input line as the answer and then
// shows itself again in full.
TEST(FtcliXfer, RemoteFileCommands)
{
    FakeService svc;
    svc.Files["F"]["A"] = {"1", false};
    svc.Files["F"]["B"] = {"2", false};
    svc.Files["G"]["C"] = {"3", false};
    std::string in = Connect() +
                     "createfile NEW 7\n"
                     "createfile NEW\n"                // exists
                     "createfile X 0\ncreatefile X 1a\n"
                     "createfile\nNEW2\n"
                     "createfile DICT\nD2 3\n"
                     "deleteitem F A\n"
                     "deleteitem F A\n"                // gone
                     "deleteitem\nF\nB\n"
                     "deleteitem G *\n"
                     "deletefile\nNEW\n"
                     "deletefile DICT D2\n"
                     "deletefile NONE\n"
                     "disconnect\nquit\n";
    WithService(svc, in, {}, [&](const FtRun &r, FakeService &s) {
        std::vector<Req> creates = s.Of(0x8221);
        // Four: NEW, NEW again, NEW2 and DICT D2. The modulos 0 and 1a are refused before a
        // request is sent.
        ASSERT_EQ(creates.size(), 4u) << r.out;
        // After R and 0x20 come fields closed by marks, here 1, 1, 7, 1 and an empty one; 7 is the
        // modulo typed. The literal is split after the 0x20 so that the digit is not read into the
        // escape.
        EXPECT_EQ(creates[0].Q, std::string("R\x20" "1\xFE" "1\xFE" "7\xFE" "1\xFE\xFE", 11));
        EXPECT_EQ(creates[0].D, "NEW");
        EXPECT_EQ(creates[1].Q, std::string("R\x20" "1\xFE" "1\xFE" "11\xFE" "1\xFE\xFE", 12));   // the mod setting
        EXPECT_EQ(creates[2].D, "NEW2");
        // For a dictionary the number typed, 3, goes into the first field and the third stays
        // empty.
        EXPECT_EQ(creates[3].Q, std::string("R\x20" "3\xFE" "1\xFE\xFE\xFE\xFE", 9));   // a dictionary
        EXPECT_EQ(creates[3].D, "DICT D2");
        EXPECT_NE(r.out.find("[File already exists]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[Invalid modulo: 0]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[Invalid modulo: 1a]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ftcli> createfile\n[Name of the file to create?]\nftcli> createfile NEW2\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("ftcli> createfile DICT\n[Dictionary of which file?]\nftcli> createfile DICT D2 3\n"),
                  std::string::npos)
            << r.out;
        // Items: read-only opens (overwrite is off), the deletes, every file closed.
        std::vector<Req> deletes = s.Of(0x8068);
        // Two for A, the second finding nothing, and one for B. "deleteitem G *" is not among
        // them: it sends a single CLEAR_FILE instead.
        ASSERT_EQ(deletes.size(), 3u);
        EXPECT_EQ(deletes[2].Q, "B");
        EXPECT_NE(r.out.find("ftcli> deleteitem\n[Which file?]\nftcli> deleteitem F\n[Which item?]\nftcli> deleteitem F B\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("[Item not found]\n"), std::string::npos) << r.out;
        for (const Req &o : s.Of(0x8220)) EXPECT_EQ(static_cast<uint8_t>(o.Q[2]), 0x30);
        EXPECT_EQ(s.Of(0x8220).size(), s.Of(0x8080).size());
        EXPECT_TRUE(s.Files["F"].empty());
        EXPECT_NE(r.out.find("ftcli> deleteitem G *\n[All items deleted]\n"), std::string::npos) << r.out;
        EXPECT_TRUE(s.Files["G"].empty());
        EXPECT_EQ(s.Of(0x8224).size(), 1u);
        // Files.
        EXPECT_FALSE(s.Files.count("NEW"));
        EXPECT_FALSE(s.Files.count("DICT D2"));
        EXPECT_NE(r.out.find("ftcli> deletefile\n[Name of the file to delete?]\nftcli> deletefile NEW\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("ftcli> deletefile NONE\n[File not found or cannot be opened]\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("ftcli> disconnect\nftcli> quit\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;   // none of these is a transfer
    });
}
