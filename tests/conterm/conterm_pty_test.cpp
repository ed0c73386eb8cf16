// conterm end to end under a pseudo-terminal: the command line and its exit
// statuses, the prompt's commands, and remote mode against a scripted host
// (reads, time-outs, field editing, terminators, break, sync, screen output).
#include "ct_pty.h"

#include <sys/stat.h>

using ct::Bytes;
using ct::Host;
using ct::Msg;
using ct::Term;

namespace {

class Conterm : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<Term> term;
    Host host;

    void SetUp() override
    {
        char tmpl[] = "/tmp/conterm-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        term = std::make_unique<Term>(dir);
    }
    void TearDown() override
    {
        term.reset();
        host.Close();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A new conterm and host for the next case of a table.
    void Fresh()
    {
        term = std::make_unique<Term>(dir);
        host.Close();
        host = Host{};
    }
    // conterm with a session to the scripted host, in remote mode.
    void StartRemote(std::vector<std::string> Args = {"sys"}, std::vector<std::string> Extra = {})
    {
        auto [c, s] = ct::TcpPair();
        ASSERT_GE(c, 0);
        term->Start(Args, c, Extra);
        close(c);
        host.Adopt(s);
        if (Args.empty() || (Args[0] != "-r" && Args[0] != "-b")) {
            ASSERT_TRUE(term->WaitFor("Escape key is")) << term->Screen;
        } else {
            // Scripted mode shows nothing: an answered count says remote mode runs.
            Msg m;
            ASSERT_EQ(host.Send(ZDX_TYPE_AHEAD, {ZDX_TA_COUNT}), 0);
            ASSERT_EQ(host.Recv(&m), 0) << term->Screen;
            ASSERT_EQ(m.Function, ZDX_TYPE_AHEAD_COUNT);
        }
    }
    // A long read: options, mask, time-out, field length.
    void LongRead(uint8_t Options, uint8_t Mask, uint16_t Timeout, uint16_t Length)
    {
        ASSERT_EQ(host.Send(ZDX_LONG_READ, {Options, Mask, 0, 0, static_cast<uchar>(Timeout >> 8),
                                            static_cast<uchar>(Timeout), static_cast<uchar>(Length >> 8),
                                            static_cast<uchar>(Length)}),
                  0);
    }
    // The next message must be read data with Reason and Data.
    void ExpectRead(uint8_t Reason, const std::string &Data)
    {
        Msg m;
        ASSERT_EQ(host.Recv(&m), 0) << term->Screen;
        ASSERT_EQ(m.Function, ZDX_READ_DATA);
        EXPECT_EQ(m.Qual, Bytes{Reason});
        EXPECT_EQ(std::string(m.Data.begin(), m.Data.end()), Data);
    }
};

// ---- Command line -------------------------------------------------------------------

struct form_case {
    const char *Name;
    std::vector<std::string> Args;
    const char *Ready;      // shown before the keys are typed ("" types nothing)
    std::string Keys;
    std::string Expect;     // on the screen
    int Status;
};

// Without a hand-over descriptor the connect has no hubd to talk to (11030).
const form_case FormCases[] = {
    {"r_alone", {"-r"}, "", "", "", 2},
    {"exit", {}, "conterm> ", "exit\r", "conterm> ", 0},
    {"quit_prefix", {}, "conterm> ", "qu\r", "conterm> ", 0},
    {"end_of_input", {}, "conterm> ", "\x04", "conterm> ", 16},
    {"interrupt_at_prompt", {}, "conterm> ", "\x03", "conterm> ", 20},
    {"scripted_connect_fails", {"-r", "sys"}, "", "", "[0x2b16]", 2},
    {"interactive_connect_fails", {"sys"}, "\r\nconterm> ", "exit\r", "conterm> OPEN sys \t\r\nTrying 'sys'", 0},
    {"bg_client_asks_password", {"-b", "srv", "sys", "user"}, "USER PASSWORD :", "pw\r", "USER PASSWORD :", 2},
};

TEST_F(Conterm, CommandLineForms)
{
    for (const form_case &c : FormCases) {
        SCOPED_TRACE(c.Name);
        term = std::make_unique<Term>(dir);
        term->Start(c.Args, -1);
        if (c.Ready[0] != 0) {
            ASSERT_TRUE(term->WaitFor(c.Ready)) << term->Screen;
            term->Type(c.Keys);
        }
        EXPECT_EQ(term->Wait(), c.Status) << term->Screen;
        EXPECT_NE(term->Screen.find(c.Expect), std::string::npos) << term->Screen;
    }
}

struct bg_text_case {
    int Code;
    const char *Text;
};

const bg_text_case BgTextCases[] = {
    {11013, "SYSTEM NOT FOUND"},
    {11014, "INCORRECT USER OR USER PASSWORD"},
    {11020, "BACKGROUND PROCESSOR UNAVAILABLE"},
    {11100, "BACKGROUND PROCESSOR DISCONNECTED"},
};

TEST_F(Conterm, BackgroundClientConnectTexts)
{
    for (const bg_text_case &c : BgTextCases) {
        SCOPED_TRACE(c.Code);
        term = std::make_unique<Term>(dir);
        term->Start({"-b", "srv", "sys"}, -1, {"CT_TEST_RC=" + std::to_string(c.Code)});
        EXPECT_EQ(term->Wait(), 2) << term->Screen;
        EXPECT_NE(term->Screen.find(c.Text), std::string::npos) << term->Screen;
    }
}

// An installation root of the test's own: bin/bex as given, the build's
// terminal descriptions.
std::string OwnRoot(const std::string &Dir, const char *Bex)
{
    std::string root = Dir + "/root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/bin").c_str(), 0755);
    symlink(CT_JXROOT "/share", (root + "/share").c_str());
    if (Bex != nullptr) {
        std::ofstream(root + "/bin/bex") << Bex;
        chmod((root + "/bin/bex").c_str(), 0755);
    }
    return root;
}

TEST_F(Conterm, BexRouteBecomesBex)
{
    std::string root = OwnRoot(dir, "#!/bin/sh\necho \"bex-args:$#:$*\"\ngrep SigBlk /proc/self/status\n");
    term->Start({"-r", "sys"}, -1, {"CT_TEST_RC=11079", "JXROOT=" + root});
    EXPECT_EQ(term->Wait(), 0) << term->Screen;
    EXPECT_NE(term->Screen.find("bex-args:1:sys"), std::string::npos) << term->Screen;
    // bex starts with no signal held back.
    EXPECT_NE(term->Screen.find("SigBlk:\t0000000000000000"), std::string::npos) << term->Screen;
}

TEST_F(Conterm, SetgidInstallationGroupIsDroppedBeforeBex)
{
    std::string root = OwnRoot(dir, "#!/bin/sh\ngrep '^Gid:' /proc/self/status\n");
    // conterm installed set-group-id to a group of its own.
    std::string prog = root + "/bin/conterm";
    ASSERT_TRUE(ct::CopyFile(CT_SETGID_PROGRAM, prog));
    ASSERT_EQ(chown(prog.c_str(), 0, 4242), 0);
    ASSERT_EQ(chmod(prog.c_str(), 02755), 0);
    term->Program = prog;
    term->Start({"-r", "sys"}, -1, {"CT_TEST_RC=11079", "JXROOT=" + root});
    EXPECT_EQ(term->Wait(), 0) << term->Screen;
    // Real, effective, saved and file-system group: none is the installation's.
    EXPECT_NE(term->Screen.find("Gid:\t0\t0\t0\t0"), std::string::npos) << term->Screen;
    EXPECT_EQ(term->Screen.find("4242"), std::string::npos) << term->Screen;
}

TEST_F(Conterm, BexThatCannotStartGivesTheExecCode)
{
    std::string root = OwnRoot(dir, nullptr);
    term->Start({"-r", "sys"}, -1, {"CT_TEST_RC=11079", "JXROOT=" + root});
    EXPECT_EQ(term->Wait(), 2) << term->Screen;
    EXPECT_NE(term->Screen.find("[0x2b24]"), std::string::npos) << term->Screen;
}

TEST_F(Conterm, BackgroundClientFailureTextIsUpperCase)
{
    term->Start({"-b", "srv", "sys", "user"}, -1);
    ASSERT_TRUE(term->WaitFor("USER PASSWORD :"));
    term->Type("secret\r");
    EXPECT_EQ(term->Wait(), 2);
    // The typed password is not echoed.
    EXPECT_EQ(term->Screen.find("secret"), std::string::npos) << term->Screen;
    std::string s = term->Screen.substr(term->Screen.find("USER PASSWORD :") + 15);
    bool upper = false;
    for (char ch : s) {
        if (islower(static_cast<uchar>(ch))) {
            upper = false;
            break;
        }
        if (isupper(static_cast<uchar>(ch))) upper = true;
    }
    EXPECT_TRUE(upper) << s;
}

TEST_F(Conterm, PasswordOnTheCommandLineIsNeitherShownNorKept)
{
    term->Start({"sys", "user,topsecret", "acct"}, -1);
    ASSERT_TRUE(term->WaitFor("conterm> OPEN sys user, acct\t"));
    ASSERT_TRUE(term->WaitFor("\nconterm> ", 5000, term->Screen.find("OPEN") + 4));
    std::ifstream cmd("/proc/" + std::to_string(term->Pid) + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args.find("topsecret"), std::string::npos);
    EXPECT_NE(args.find("user,"), std::string::npos);
    term->Type("exit\r");
    EXPECT_EQ(term->Wait(), 0);
    EXPECT_EQ(term->Screen.find("topsecret"), std::string::npos) << term->Screen;
}

TEST_F(Conterm, UserWithoutPasswordIsAskedWithoutEcho)
{
    term->Start({}, -1);
    ASSERT_TRUE(term->Command("open sys user"));
    ASSERT_TRUE(term->WaitFor("USER PASSWORD :"));
    term->Type("hidden\r");
    ASSERT_TRUE(term->WaitFor("[0x2b16]"));
    ASSERT_TRUE(term->Command("exit"));
    EXPECT_EQ(term->Wait(), 0);
    EXPECT_EQ(term->Screen.find("hidden"), std::string::npos) << term->Screen;
}

// ---- Prompt commands -------------------------------------------------------------------

struct prompt_case {
    std::vector<std::string> Lines;
    const char *Expect;
};

const prompt_case PromptCases[] = {
    {{"c"}, "? 'c': unknown or ambiguous command"},
    {{"frob"}, "? 'frob': unknown or ambiguous command"},
    {{"cl"}, "No session open"},
    {{"remote"}, "No session open, use open first"},
    {{"HeLp"}, "open or connect       connect to a system"},
    {{"?"}, "record every keystroke"},
    {{"set"}, "Missing option"},
    {{"set x"}, "Unknown or ambiguous option"},
    {{"set tr"}, "Missing value"},
    {{"set tr maybe"}, "Invalid value"},
    {{"set tr y", "status"}, "Screen translation : on"},
    {{"set escape ^]", "status"}, "Escape key : ^\r\n"},
    {{"status"}, "Escape key : CTRL ]"},
    {{"!echo shell-$((6*7))"}, "shell-42"},
};

TEST_F(Conterm, PromptCommands)
{
    for (const prompt_case &c : PromptCases) {
        SCOPED_TRACE(c.Lines[0]);
        term = std::make_unique<Term>(dir);
        term->Start({}, -1);
        for (const std::string &l : c.Lines) ASSERT_TRUE(term->Command(l)) << term->Screen;
        EXPECT_TRUE(term->WaitFor(c.Expect)) << term->Screen;
        ASSERT_TRUE(term->Command("exit")) << term->Screen;
        EXPECT_EQ(term->Wait(), 0) << term->Screen;
    }
}

TEST_F(Conterm, MissingMessageFileShowsTheFailureText)
{
    term->MessageFile = false;
    term->Start({}, -1);
    ASSERT_TRUE(term->Command("close"));
    EXPECT_TRUE(term->WaitFor("Could not open message file\r\n")) << term->Screen;
    ASSERT_TRUE(term->Command("frob"));
    EXPECT_TRUE(term->WaitFor("? 'frob': Could not open message file")) << term->Screen;
    ASSERT_TRUE(term->Command("exit"));
    EXPECT_EQ(term->Wait(), 0);
}

TEST_F(Conterm, SettingsFileTakesADecimalEscape)
{
    std::ofstream(dir + "/.conterm") << "ESCAPE 1\ntranslate yes\nnonsense here\n";
    term->Start({}, -1);
    ASSERT_TRUE(term->Command("status"));
    EXPECT_TRUE(term->WaitFor("Escape key : CTRL A")) << term->Screen;
    EXPECT_TRUE(term->WaitFor("Screen translation : on")) << term->Screen;
    ASSERT_TRUE(term->Command("exit"));
    EXPECT_EQ(term->Wait(), 0);
}

// ---- Remote mode ---------------------------------------------------------------------------

TEST_F(Conterm, TermhostReadsOneKeyAtATime)
{
    StartRemote();
    host.Opening();
    term->Type("a");
    ExpectRead(ZDX_RSN_FULL, "a");
    ASSERT_EQ(host.Send(ZDX_READ_FIELD, {0, 1}), 0);
    term->Type("\x08");
    ExpectRead(ZDX_RSN_TERMINATOR, "\x08");
    ASSERT_EQ(host.Send(ZDX_READ_FIELD, {0, 1}), 0);
    term->Type("\n");
    ExpectRead(ZDX_RSN_TERMINATOR, "\n");
}

TEST_F(Conterm, ScreenOutputLargerThanTheBufferIsShownWhole)
{
    StartRemote();
    std::string big;
    for (int i = 0; i < 1000; i++) big += static_cast<char>('a' + i % 26);
    big += "<end>";
    ASSERT_EQ(host.Send(ZDX_WRITE_DATA, {}, Bytes(big.begin(), big.end())), 0);
    ASSERT_TRUE(term->WaitFor("<end>")) << term->Screen.size();
    EXPECT_NE(term->Screen.find(big), std::string::npos);
    // Still in step: the next message is handled.
    host.Opening();
    term->Type("z");
    ExpectRead(ZDX_RSN_FULL, "z");
}

struct edit_case {
    const char *Name;
    uint8_t Options, Mask;
    uint16_t Length;
    std::string Keys;
    uint8_t Reason;
    std::string Data;
    std::string Echo;   // on the screen after the keys
};

const edit_case EditCases[] = {
    {"return_terminates", ZDX_OPT_ECHO, 0x02, 20, "ab\r", ZDX_RSN_TERMINATOR, "ab\r", "ab"},
    {"backspace_deletes", ZDX_OPT_ECHO | ZDX_OPT_BACK_PROC, 0x02, 20, "abc\x08" "d\r", ZDX_RSN_TERMINATOR, "abd\r",
     "abc\x08 \x08" "d"},
    {"host_backspace_char", ZDX_OPT_BACK_PROC, 0x02, 20, "ab\x7f" "c\r", ZDX_RSN_TERMINATOR, "ac\r", ""},
    {"full_field", 0, 0x02, 3, "xyzw\r", ZDX_RSN_FULL, "xyz", ""},
    {"must_terminate_refuses_last", ZDX_OPT_MUST_TERM, 0x02, 3, "abc", ZDX_RSN_TERMINATOR, "ab\r", "\x07"},
    {"sdt_maps_controls", ZDX_OPT_ECHO | ZDX_OPT_SDT, 0x02, 20, "\x1f\x1c\r", ZDX_RSN_TERMINATOR, "\xff\xfc\r",
     "_\\"},
    {"ctrl_x_empties", ZDX_OPT_CTRLX, 0x02, 20, "abc\x18" "de\r", ZDX_RSN_TERMINATOR, "de\r", ""},
    {"ctrl_r_shows", ZDX_OPT_CTRLX, 0x02, 20, "ab\x12\r", ZDX_RSN_TERMINATOR, "ab\r", "\r\nab"},
    {"echo_terminator", ZDX_OPT_ECHO | ZDX_OPT_ECHO_TERM, 0x01, 20, "q\x9b", ZDX_RSN_TERMINATOR, "q\x9b",
     "q\x9b"},
    {"escape_terminates_mask_32", 0, 0x20, 20, "k\x1b", ZDX_RSN_TERMINATOR, "k\x1b", ""},
    {"graphic_mask", ZDX_OPT_EXMASK, 1, 20, "\x01\x02" "A", ZDX_RSN_TERMINATOR, "\x01\x02" "A", ""},
    {"control_mask", ZDX_OPT_EXMASK, 2, 20, "AB\t", ZDX_RSN_TERMINATOR, "AB\t", ""},
};

TEST_F(Conterm, FieldEditingAndTerminators)
{
    for (const edit_case &c : EditCases) {
        SCOPED_TRACE(c.Name);
        Fresh();
        StartRemote();
        ASSERT_EQ(host.Send(ZDX_BACKSPACE_SEQ, {0x7f, 0x1B, 0x5B, 0x44}), 0);
        size_t from = term->Screen.size();
        LongRead(c.Options, c.Mask, 0, c.Length);
        term->Type(c.Keys);
        if (c.Options & ZDX_OPT_MUST_TERM) {
            // The refused key stops the field until the next key.
            ASSERT_TRUE(term->WaitFor("\x07", 2000, from));
            term->Type("\r");
        }
        ExpectRead(c.Reason, c.Data);
        if (!c.Echo.empty()) {
            EXPECT_TRUE(term->WaitFor(c.Echo, 2000, from)) << term->Screen.substr(from);
        }
    }
}

TEST_F(Conterm, ReadTimesOutWithTheCharactersTypedSoFar)
{
    StartRemote();
    LongRead(ZDX_OPT_ECHO, 0x02, 5, 20);
    term->Type("ab");
    ASSERT_TRUE(term->WaitFor("ab"));
    long t0 = ct::NowMs();
    ExpectRead(ZDX_RSN_TIMEOUT, "ab");
    EXPECT_GE(ct::NowMs() - t0, 300);
    // No key at all: reason 2 and no data.
    LongRead(0, 0x02, 2, 20);
    ExpectRead(ZDX_RSN_TIMEOUT, "");
}

// The count the host is told once the typed keys have arrived (bounded).
Bytes CountReaches(Host &H, Bytes Want)
{
    Msg m;
    long end = ct::NowMs() + 5000;
    do {
        if (H.Send(ZDX_TYPE_AHEAD, {ZDX_TA_COUNT}) != 0 || H.Recv(&m) != 0) return Bytes{};
    } while (m.Qual != Want && ct::NowMs() < end);
    return m.Qual;
}

TEST_F(Conterm, BreakAbortAndSync)
{
    StartRemote();
    LongRead(0, 0x02, 0, 20);
    term->Type("par");
    term->Type("\x03");   // the interrupt key of the terminal
    Msg m;
    ASSERT_EQ(host.Recv(&m), 0);
    EXPECT_EQ(m.Function, ZDX_BREAK);
    ASSERT_EQ(host.Send(ZDX_ABORT), 0);
    ExpectRead(ZDX_RSN_ABORTED, "");
    // An abort with no read outstanding sends nothing; the count request
    // after it is the next answer. Keys typed after that answer wait in the
    // ring (they reach conterm in their own time, by another way than the
    // host's messages).
    ASSERT_EQ(host.Send(ZDX_ABORT), 0);
    ASSERT_EQ(host.Send(ZDX_TYPE_AHEAD, {ZDX_TA_COUNT}), 0);
    ASSERT_EQ(host.Recv(&m), 0);
    EXPECT_EQ(m.Function, ZDX_TYPE_AHEAD_COUNT);
    EXPECT_EQ(m.Qual, (Bytes{0, 0}));
    term->Type("xyz");
    EXPECT_EQ(CountReaches(host, {0, 3}), (Bytes{0, 3}));
    // A sync request is confirmed and forgets the waiting characters.
    ASSERT_EQ(host.Send(ZDX_SYNC_REQUEST), 0);
    ASSERT_EQ(host.Recv(&m), 0);
    EXPECT_EQ(m.Function, ZDX_SYNC_CONFIRM);
    ASSERT_EQ(host.Send(ZDX_TYPE_AHEAD, {ZDX_TA_COUNT}), 0);
    ASSERT_EQ(host.Recv(&m), 0);
    EXPECT_EQ(m.Qual, (Bytes{0, 0}));
}

TEST_F(Conterm, TypeAheadOffRingsTheBell)
{
    StartRemote();
    ASSERT_EQ(host.Send(ZDX_TYPE_AHEAD, {ZDX_TA_OFF}), 0);
    ASSERT_EQ(host.Send(ZDX_TYPE_AHEAD, {ZDX_TA_COUNT}), 0);
    Msg m;
    ASSERT_EQ(host.Recv(&m), 0);
    size_t from = term->Screen.size();
    term->Type("k");
    EXPECT_TRUE(term->WaitFor("\x07", 2000, from));
    ASSERT_EQ(host.Send(ZDX_TYPE_AHEAD, {ZDX_TA_COUNT}), 0);
    ASSERT_EQ(host.Recv(&m), 0);
    EXPECT_EQ(m.Qual, (Bytes{0, 0}));
}

// Keys that are all different within a ring's length: a lost or doubled one shows.
std::string Keys(size_t N)
{
    std::string k;
    for (size_t i = 0; i < N; i++) k += static_cast<char>('!' + i % 94);
    return k;
}

TEST_F(Conterm, TypeAheadRingHolds301CharactersAndTheRestWait)
{
    StartRemote();
    std::string keys = Keys(400);
    size_t from = term->Screen.size();
    term->Type(keys);
    ASSERT_EQ(CountReaches(host, {0x01, 0x2D}), (Bytes{0x01, 0x2D}));
    // The ring is full: conterm reads no further key, the terminal keeps them.
    EXPECT_TRUE(term->WaitWaiting(99)) << term->Waiting();
    LongRead(0, 0x02, 0, 1);
    ExpectRead(ZDX_RSN_FULL, keys.substr(0, 1));
    // A slot freed: the next key moves in from the terminal.
    EXPECT_TRUE(term->WaitWaiting(98)) << term->Waiting();
    EXPECT_EQ(CountReaches(host, {0x01, 0x2D}), (Bytes{0x01, 0x2D}));
    // Every key arrives, in order, one read at a time.
    std::string got = keys.substr(0, 1);
    for (size_t i = 1; i < keys.size(); i++) {
        ASSERT_EQ(host.Send(ZDX_READ_FIELD, {0, 1}), 0);
        Msg m;
        ASSERT_EQ(host.Recv(&m), 0) << i;
        ASSERT_EQ(m.Function, ZDX_READ_DATA) << i;
        got.append(m.Data.begin(), m.Data.end());
    }
    EXPECT_EQ(got, keys);
    EXPECT_EQ(term->Waiting(), 0);
    EXPECT_EQ(term->Screen.find('\x07', from), std::string::npos) << "a key was refused with the bell";
}

struct full_break_case {
    const char *Name;
    bool ReadFirst;   // the host asks for a read before it sees the break
};

// The break key while the ring is full and further keys wait in the
// terminal: the break goes out at once, and the read the host asked for
// before it saw the break is still outstanding for its abort, which ends it
// with reason 4 and no data. The keys the terminal held are discarded with
// the interrupt, as the terminal does for any program.
const full_break_case FullBreakCases[] = {
    {"abort_only", false},
    {"read_then_abort", true},
};

TEST_F(Conterm, BreakKeyWorksWhileTheRingIsFull)
{
    for (const full_break_case &c : FullBreakCases) {
        SCOPED_TRACE(c.Name);
        Fresh();
        StartRemote();
        LongRead(0, 0x02, 0, 20);
        term->Type(Keys(350));
        // 20 keys fill the field (reason 1), 301 fill the ring, 29 wait.
        Msg m;
        ASSERT_EQ(host.Recv(&m), 0);
        ASSERT_EQ(m.Function, ZDX_READ_DATA);
        ASSERT_EQ(m.Data.size(), 20u);
        ASSERT_EQ(CountReaches(host, {0x01, 0x2D}), (Bytes{0x01, 0x2D}));
        ASSERT_TRUE(term->WaitWaiting(29)) << term->Waiting();
        term->Type("\x03");
        ASSERT_EQ(host.Recv(&m), 0);
        EXPECT_EQ(m.Function, ZDX_BREAK);
        if (c.ReadFirst) {
            ASSERT_EQ(host.Send(ZDX_READ_FIELD, {0, 1}), 0);
        }
        ASSERT_EQ(host.Send(ZDX_ABORT), 0);
        if (c.ReadFirst) {
            ExpectRead(ZDX_RSN_ABORTED, "");
        }
        EXPECT_EQ(CountReaches(host, {0, 0}), (Bytes{0, 0}));
        EXPECT_EQ(term->Waiting(), 0);
        // The keyboard is read again.
        LongRead(0, 0x02, 0, 1);
        term->Type("z");
        ExpectRead(ZDX_RSN_FULL, "z");
    }
}

struct end_case {
    const char *Name;
    std::vector<std::string> Args;
    int Action;   // 0 host disconnects, 1 unknown function, 2 unknown type-ahead command, 3 key 0x02
    int Status;
    const char *Expect;
};

const end_case EndCases[] = {
    {"peer_gone_interactive", {"sys"}, 0, 5, "Connection closed by the remote system"},
    {"peer_gone_scripted", {"-r", "sys"}, 0, 1, "Connection closed by the remote system"},
    {"unknown_function", {"sys"}, 1, 11, "0xc099"},
    {"unknown_type_ahead", {"sys"}, 2, 12, "= 9"},
    {"bg_client_disconnect_key", {"-b", "srv", "sys"}, 3, 21, ""},
    {"bg_client_peer_gone", {"-b", "srv", "sys"}, 0, 1, "BACKGROUND PROCESSOR DISCONNECTED"},
};

TEST_F(Conterm, SessionEnds)
{
    for (const end_case &c : EndCases) {
        SCOPED_TRACE(c.Name);
        Fresh();
        StartRemote(c.Args);
        if (c.Args[0] == "-r" || c.Args[0] == "-b") {
            // Scripted mode: the session is up once the first read is answered.
            host.Opening();
            term->Type("a");
            ExpectRead(ZDX_RSN_FULL, "a");
        }
        if (c.Action == 0) host.Close();
        if (c.Action == 1) {
            ASSERT_EQ(host.Send(0xC099), 0);
        }
        if (c.Action == 2) {
            ASSERT_EQ(host.Send(ZDX_TYPE_AHEAD, {9}), 0);
        }
        if (c.Action == 3) term->Type("\x02");
        EXPECT_EQ(term->Wait(), c.Status) << term->Screen;
        EXPECT_NE(term->Screen.find(c.Expect), std::string::npos) << term->Screen;
    }
}

struct break_case {
    const char *Name;
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    std::string Key;
    int Break;   // 1 the key sends a break, 0 it is an ordinary key
};

const break_case BreakCases[] = {
    {"terminal_interrupt_key", {"sys"}, {}, "\x03", 1},
    {"quanbreak_caret", {"sys"}, {"QUANBREAK=^B"}, "\x02", 1},
    {"quanbreak_plain", {"sys"}, {"QUANBREAK=k"}, "k", 1},
    {"quanbreak_empty", {"sys"}, {"QUANBREAK="}, "\x03", 0},
    {"scripted_has_none", {"-r", "sys"}, {}, "\x03", 0},
    {"quit_key_is_a_key", {"sys"}, {}, "\x1c", 0},
};

TEST_F(Conterm, BreakKey)
{
    for (const break_case &c : BreakCases) {
        SCOPED_TRACE(c.Name);
        Fresh();
        StartRemote(c.Args, c.Env);
        LongRead(0, 0x02, 0, 1);
        term->Type(c.Key);
        Msg m;
        ASSERT_EQ(host.Recv(&m), 0);
        if (c.Break) {
            EXPECT_EQ(m.Function, ZDX_BREAK);
        } else {
            EXPECT_EQ(m.Function, ZDX_READ_DATA);
            EXPECT_EQ(std::string(m.Data.begin(), m.Data.end()), c.Key);
        }
    }
}

struct translate_case {
    const char *Setting;   // the set command typed first ("" none)
    std::string Data;      // write data from the host
    std::string Screen;    // what the q5 terminal is sent
};

// TERM is unset in these runs: the project's q5 description is used.
const translate_case TranslateCases[] = {
    {"", "A\x0c" "B", "A\x0c" "B"},
    {"set translate yes", "A\x0c" "B", "A\x1b[H\x1b[J" "B"},
    {"set translate yes", "x\x06y\x07", "x\x1b[Cy\x07"},
    {"set translate no", "x\x06y", "x\x06y"},
};

TEST_F(Conterm, ScreenTranslationSetting)
{
    for (const translate_case &c : TranslateCases) {
        SCOPED_TRACE(std::string(c.Setting) + " " + c.Screen);
        Fresh();
        auto [fc, fs] = ct::TcpPair();
        term->Start({}, fc);
        close(fc);
        host.Adopt(fs);
        if (c.Setting[0] != 0) {
            ASSERT_TRUE(term->Command(c.Setting));
        }
        ASSERT_TRUE(term->Command("open sys"));
        ASSERT_TRUE(term->WaitFor("Escape key is")) << term->Screen;
        size_t from = term->Screen.size();
        ASSERT_EQ(host.Send(ZDX_WRITE_DATA, {}, Bytes(c.Data.begin(), c.Data.end())), 0);
        EXPECT_TRUE(term->WaitFor(c.Screen, 3000, from)) << term->Screen.substr(from);
    }
}

TEST_F(Conterm, DebugDumpOnStandardError)
{
    auto [fc, fs] = ct::TcpPair();
    term->Start({}, fc);
    close(fc);
    host.Adopt(fs);
    ASSERT_TRUE(term->Command("set xdebug on"));
    ASSERT_TRUE(term->Command("open sys"));
    ASSERT_TRUE(term->WaitFor("Escape key is"));
    ASSERT_EQ(host.Send(ZDX_READ_FIELD, {0, 5}), 0);
    ASSERT_TRUE(term->WaitFor("Incoming **********************************\r\nFunction code  : 0xc050 \r\n"))
        << term->Screen;
    EXPECT_TRUE(term->WaitFor("Qualifier string  : 0x0 0x5 \r\n")) << term->Screen;
    term->Type("\x1d");
    ASSERT_TRUE(term->Command("exit"));
    EXPECT_EQ(term->Wait(), 0);
}

TEST_F(Conterm, EscapeKeyReturnsToThePromptAndBack)
{
    StartRemote();
    term->Mark = term->Screen.size();
    term->Type("\x1d");
    ASSERT_TRUE(term->Command("status"));
    ASSERT_TRUE(term->WaitFor("Connected to sys")) << term->Screen;
    ASSERT_TRUE(term->Command("open other"));
    ASSERT_TRUE(term->WaitFor("Already connected to sys")) << term->Screen;
    ASSERT_TRUE(term->Command("remote"));
    ASSERT_TRUE(term->WaitFor("Escape key is", 5000, term->Mark));
    host.Opening();
    term->Type("m");
    ExpectRead(ZDX_RSN_FULL, "m");
    term->Type("\x1d");
    ASSERT_TRUE(term->Command("close"));
    ASSERT_TRUE(term->Command("status"));
    ASSERT_TRUE(term->WaitFor("No session open", 5000, term->Mark)) << term->Screen;
    ASSERT_TRUE(term->Command("exit"));
    EXPECT_EQ(term->Wait(), 0);
    // The host saw the session end.
    Msg m;
    EXPECT_EQ(host.Recv(&m), VYS_EPEERGONE);
}

TEST_F(Conterm, LogFileIsPrivateAndNeverFollowsALink)
{
    std::string target = dir + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), (dir + "/RRC_LOG").c_str()), 0);
    auto [c, s] = ct::TcpPair();
    term->Start({}, c);
    close(c);
    host.Adopt(s);
    ASSERT_TRUE(term->Command("set xlogging on"));
    ASSERT_TRUE(term->Command("open sys"));
    ASSERT_TRUE(term->WaitFor("Escape key is"));
    host.Opening();
    term->Type("a");
    ExpectRead(ZDX_RSN_FULL, "a");
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0);   // nothing written through the link
    ASSERT_EQ(unlink((dir + "/RRC_LOG").c_str()), 0);
    term->Mark = term->Screen.size();
    term->Type("\x1d");
    ASSERT_TRUE(term->Command("remote"));
    ASSERT_TRUE(term->WaitFor("Escape key is", 5000, term->Mark));
    ASSERT_EQ(host.Send(ZDX_READ_FIELD, {0, 1}), 0);
    term->Type("b");
    ExpectRead(ZDX_RSN_FULL, "b");
    ASSERT_EQ(lstat((dir + "/RRC_LOG").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream log(dir + "/RRC_LOG");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Outgoing debug"), std::string::npos);
    EXPECT_NE(text.find("Function code : 0xc051"), std::string::npos);
}

}   // namespace
