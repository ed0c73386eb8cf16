// Terminal control through pseudo messages, between termhost and a program
// in its database login (termctl_fixture, driven by commands typed at the
// terminal): the program side of the library, termhost's extraction of the
// frames from the screen output, its states and replies, the hand-over of
// the connection, and SIGUSR1 (hubd's report of the program's death).
#include "th_session.h"

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "vys_ipc.h"
#include "vys_term.h"

using namespace th_test;

namespace {

const std::vector<std::string> kDbEnv = {"QUANPATH=/usr/local/bin/termctl", "QUANDBPATH=db", "QUANROOT=",
                                         "QUANACC=", "QUANLINEID=1231"};

std::string Hex(const std::string &Bytes) { return kit::HexOf(Bytes); }

class TermctlE2E : public TermhostE2E {
protected:
    // A database login running the program; its "ready" seen.
    void StartProgram(const std::vector<std::string> &Extra = {})
    {
        std::vector<std::string> env = kDbEnv;
        env.insert(env.end(), Extra.begin(), Extra.end());
        StartSession(kUser, "VORN", env);
        ASSERT_TRUE(term_.WaitScreen("ready")) << term_.screen_;
    }

    // Types a command; returns the program's answer line that starts with Prefix.
    std::string Do(const std::string &Command, const std::string &Prefix, int Ms = 15000)
    {
        term_.Mark();
        term_.Type(Command + "\r");
        // The echo of the command line comes first: the answer follows it.
        if (!term_.After(Command + "\r\n", Ms)) return "<no echo>";
        if (!term_.WaitScreen(Prefix, Ms)) return "<no answer> " + term_.screen_;
        size_t at = term_.screen_.rfind(Prefix);
        size_t end = term_.screen_.find("\r\n", at);
        if (end == std::string::npos) {
            term_.WaitScreen("\r\n", 2000);
            end = term_.screen_.find("\r\n", at);
        }
        return term_.screen_.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    std::string Magic()
    {
        std::string m = Do("magic", "magic ");
        return m.size() == 14 ? m.substr(6) : "";
    }

    int EventCount(const std::string &Text) { return kit::Count(EventLog(), Text); }
    // Waits for the N-th event line with Text; the terminal is served meanwhile.
    bool WaitEvents(const std::string &Text, int N, int Ms = 10000)
    {
        return term_.Pump([&] { return EventCount(Text) >= N; }, Ms);
    }
    // The program's process inside the host.
    int ProgramPid()
    {
        hostkit::RunResult r = host_.Run({"pgrep", "-x", "termctl"});
        return r.Ok() ? atoi(r.out.c_str()) : -1;
    }
    // termhost's pid inside the host, as th_hub reported it.
    int TermhostPid()
    {
        const std::string out = th_.proc.Out();
        size_t at = out.find("child ");
        return at == std::string::npos ? -1 : atoi(out.c_str() + at + 6);
    }

    void Bye()
    {
        term_.Type("bye\r");
        ASSERT_TRUE(term_.WaitClosed(15000)) << term_.screen_;
        EXPECT_EQ(TermhostExit(), 0) << th_.proc.Out();
    }
};

// Allocate, attach (the terminal's read is ended first), talk to the terminal
// on the connection itself, detach, release; termhost carries the screen
// before and after. hubd hears of the program by type 34 and type 35.
TEST_F(TermctlE2E, AllocateAttachTalkDetachRelease)
{
    StartProgram();
    EXPECT_EQ(Do("alloc", "alloc rc="), "alloc rc=0 type=1");
    // The allocation text: rendezvous number, rows, TSDU size, service type, session.
    const std::string events = EventLog();
    EXPECT_NE(events.find(" 1 1 4096 0 " + std::to_string(kResource)), std::string::npos) << events;
    std::vector<HubqRecord> reg = QueueRecords(IPC_REGISTER_TERMCTL);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].As<ipc_alloc_term_msg>().Lineidnum, 123);
    EXPECT_EQ(reg[0].As<ipc_alloc_term_msg>().ReturnKey, ProgramPid());
    // termhost removed the rendezvous name after sending.
    EXPECT_EQ(host_.Run({"sh", "-c", "ls /dev/vys/sock | grep -c '^so-' || true"}).out, "0\n");

    const int aborts = term_.aborts;
    const size_t longReads = term_.Count(0xC052);
    term_.Mark();
    term_.Type("attach\r");
    ASSERT_TRUE(term_.WaitScreen("ATTACHED")) << term_.screen_;
    EXPECT_EQ(term_.aborts, aborts + 1) << "the outstanding read is ended before the hand-over";
    EXPECT_TRUE(term_.WaitScreen("attach rc=0")) << "output while attached still goes out\n" << term_.screen_;
    term_.Type("hi there\r");
    ASSERT_TRUE(term_.WaitScreen("GOT hi there")) << term_.screen_;
    ASSERT_TRUE(term_.WaitScreen("detach rc=0")) << term_.screen_;
    EXPECT_EQ(term_.Count(0xC052), longReads + 1) << "termhost reads again after the detach";
    EXPECT_EQ(Do("release", "release rc="), "release rc=0");
    std::vector<HubqRecord> dereg = QueueRecords(IPC_DEREGISTER_TERMCTL);
    ASSERT_EQ(dereg.size(), 1u);
    EXPECT_EQ(dereg[0].As<ipc_dereg_pid_msg>().ResourceNumber, kResource);
    // The program gave its copy of the connection back.
    hostkit::RunResult fds = host_.Run({"sh", "-c", "ls -l /proc/" + std::to_string(ProgramPid()) + "/fd"});
    EXPECT_EQ(fds.out.find("socket:"), std::string::npos) << fds.out;
    // A second round on the same session.
    EXPECT_EQ(Do("alloc", "alloc rc="), "alloc rc=0 type=1");
    EXPECT_EQ(Do("release", "release rc="), "release rc=0");
    Bye();
}

// Each request in each state: outside its state it is logged and ignored.
TEST_F(TermctlE2E, RequestsAgainstTheState)
{
    StartProgram();
    const std::string m = Magic();
    ASSERT_EQ(m.size(), 8u) << term_.screen_;
    EXPECT_EQ(m, Hex(std::string("\x56\x34\x12\x00", 4))) << "the default magic in host order";
    struct row {
        std::string command;   // raw frame bytes after the magic, or an ask
        std::string answer;    // the program's answer line ("" for raw)
        std::string event;     // the event line's code and text
    };
    const row rows[] = {
        // Nothing allocated.
        {"raw " + m + "0102", "", ", 0, TermControlState in incorrect state for ATTACH"},
        {"raw " + m + "0103", "", ", 0, Detach in incorrect state"},
        {"raw " + m + "0104", "", ", 0, Release in incorrect state"},
        {"raw " + m + "0108", "", ", 0, Disconnect in incorrect state"},
        {"raw " + m + "0109", "", ", 0, Send fd in incorrect state"},
        {"raw " + m + "0107", "", ", 7, Invalid pseudo mesaage"},
        {"raw " + m + "0100", "", ", 0, Invalid pseudo mesaage"},
        {"raw " + m + "020101", "", ", 2, AnalysePseudo, Invalid length"},
        // Allocated once; a second allocation is denied.
        {"ask " + m + "0101", "answer 05", ""},
        {"ask " + m + "0101", "answer 06", ", 0, Term Alloc denied"},
        {"raw " + m + "0103", "", ", 1, Detach in incorrect state"},
        {"raw " + m + "0108", "", ", 1, Disconnect in incorrect state"},
        // No rendezvous bound: nothing is sent, the allocation is dropped.
        {"raw " + m + "0109", "", "Send fd refused"},
        {"raw " + m + "0104", "", ", 0, Release in incorrect state"},
        // A frame that ends exactly with the output is handled.
        {"raw 7879" + m + "0104", "", ", 0, Release in incorrect state"},
    };
    for (const row &r : rows) {
        const int before = r.event.empty() ? 0 : EventCount(r.event);
        std::string got = Do(r.command, r.answer.empty() ? "raw done rc=" : "answer ");
        if (r.answer.empty())
            EXPECT_EQ(got, "raw done rc=0") << r.command;
        else
            EXPECT_EQ(got.substr(0, r.answer.size()), r.answer) << r.command << ": " << got;
        if (!r.event.empty()) {
            EXPECT_TRUE(WaitEvents(r.event, before + 1)) << r.command << "\n" << EventLog();
        }
    }
    // A frame whose body would need one more byte goes out as screen output.
    term_.Mark();
    // (200 body bytes announced: the program's next line cannot complete it.)
    int incomplete = EventCount(", 200, RrsToNetwork, Incomplete pseudo message");
    EXPECT_EQ(Do("raw 6162" + m + "c801", "raw done rc="), "raw done rc=0");
    EXPECT_TRUE(WaitEvents(", 200, RrsToNetwork, Incomplete pseudo message", incomplete + 1)) << EventLog();
    std::string partial = std::string("ab") + std::string("\x56\x34\x12\x00", 4) + "\xc8\x01";
    EXPECT_NE(term_.screen_.find(partial), std::string::npos) << Hex(term_.screen_);
    // A frame of another magic is screen output, no request.
    EXPECT_EQ(Do("raw 785634120104", "raw done rc="), "raw done rc=0");
    EXPECT_NE(term_.screen_.find(std::string("\x78\x56\x34\x12\x01\x04", 6)), std::string::npos);
    Bye();
}

// Keys typed while the program waits for an answer are dropped up to the
// magic; a magic whose second byte is again its first is still found.
TEST_F(TermctlE2E, KeysBeforeTheAnswerAreDropped)
{
    // Both ends take the magic from the setting (the login from its profile):
    // 0x00455555, bytes 55 55 45 00 in host order.
    ASSERT_EQ(host_.WriteFile("/tmp/home/thuser/.vysprofile", "QUANPSEUDOMETA=4543829; export QUANPSEUDOMETA\n"),
              0);
    StartProgram({"QUANPSEUDOMETA=4543829"});
    const std::string m = Magic();
    ASSERT_EQ(m, "55554500");
    // A request termhost does not answer: the program waits for its answer,
    // and the answer comes from the keyboard behind some noise.
    const int before = EventCount(", 0, Detach in incorrect state");
    term_.Mark();
    term_.Type("ask " + m + "0103\r");
    ASSERT_TRUE(WaitEvents(", 0, Detach in incorrect state", before + 1)) << EventLog() << Hex(term_.screen_);
    term_.Type(std::string("zz\x55\x55\x55\x45\x00\x02\x07\x2a", 10));
    ASSERT_TRUE(term_.WaitScreen("answer 072a")) << Hex(term_.screen_);
    // Nothing of the noise reached the next command.
    EXPECT_EQ(Do("magic", "magic "), "magic " + m);
    EXPECT_EQ(term_.screen_.find("unknown"), std::string::npos) << term_.screen_;
    // Both ends use the magic of the setting.
    EXPECT_EQ(Do("alloc", "alloc rc="), "alloc rc=0 type=1");
    EXPECT_EQ(Do("release", "release rc="), "release rc=0");
    Bye();
}

// A line id of a character session: nothing is allocated, nothing is sent.
TEST_F(TermctlE2E, CharacterSessionAllocatesNothing)
{
    StartProgram({"QUANLINEID=1230"});
    EXPECT_EQ(Do("alloc", "alloc rc="), "alloc rc=0 type=0");
    EXPECT_TRUE(QueueRecords(IPC_REGISTER_TERMCTL).empty());
    EXPECT_EQ(EventLog().find("Term Alloc"), std::string::npos);
    EXPECT_EQ(Do("attach", "attach rc="), "attach rc=" + std::to_string(VYS_ETERMSTATE));
    Bye();
}

// Detach is refused while SIGPOLL is released, and works once it is held.
TEST_F(TermctlE2E, DetachWhileTheHandlerIsReleased)
{
    StartProgram();
    EXPECT_EQ(Do("alloc", "alloc rc="), "alloc rc=0 type=1");
    EXPECT_EQ(Do("handler", "handler "), "handler released=" + std::to_string(VYS_ETERMSTATE) + " held=0");
    EXPECT_EQ(Do("release", "release rc="), "release rc=0");
    Bye();
}

// A rendezvous name that is not the session user's gets no descriptor; the
// allocation is dropped and the session goes on.
TEST_F(TermctlE2E, HandOverRefusedToAnotherUsersName)
{
    StartProgram();
    const std::string m = Magic();
    std::string a = Do("ask " + m + "0101", "answer ");
    ASSERT_EQ(a.substr(0, 9), "answer 05") << a;
    // The text after the type byte: the rendezvous number first.
    std::string text;
    for (size_t i = 9; i + 1 < a.size(); i += 2) text += static_cast<char>(strtol(a.substr(i, 2).c_str(), nullptr, 16));
    const int number = atoi(text.c_str());
    ASSERT_GT(number, 0) << text;
    char path[108];
    snprintf(path, sizeof path, "/dev/vys/sock/so-%02d", number);
    // root binds the name before the program could.
    std::string err;
    Proc holder = host_.Fork(
        [p = std::string(path)] {
            int s = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", p.c_str());
            if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return 1;
            printf("bound\n");
            fflush(stdout);
            sleep(60);
            return 0;
        },
        &err);
    ASSERT_TRUE(holder.WaitOutput("bound", 10000)) << err << holder.Err();
    const int refused = EventCount("Send fd refused");
    EXPECT_EQ(Do("raw " + m + "0109", "raw done rc="), "raw done rc=0");
    EXPECT_TRUE(WaitEvents("Send fd refused", refused + 1)) << EventLog();
    EXPECT_TRUE(host_.Exists(path)) << "the name is left to its owner";
    // Dropped: a release is in the wrong state now.
    const int wrong = EventCount(", 0, Release in incorrect state");
    EXPECT_EQ(Do("raw " + m + "0104", "raw done rc="), "raw done rc=0");
    EXPECT_TRUE(WaitEvents(", 0, Release in incorrect state", wrong + 1)) << EventLog();
    Bye();
}

// SIGUSR1 (hubd: the terminal-control process died): attached, termhost ends
// the program's read, synchronises and reads again; in another state the
// allocation is only dropped.
TEST_F(TermctlE2E, TerminalControlDeathInEachState)
{
    StartProgram();
    const int th = TermhostPid();
    ASSERT_GT(th, 0);
    auto usr1 = [&] { return host_.Run({"kill", "-USR1", std::to_string(th)}).Ok(); };
    // Nothing allocated: nothing is sent.
    size_t before = term_.functions.size();
    ASSERT_TRUE(usr1());
    term_.Pump([] { return false; }, 500);
    EXPECT_EQ(term_.functions.size(), before);
    EXPECT_EQ(term_.syncRequests, 0);
    // Allocated: dropped (the program's release is then in the wrong state).
    EXPECT_EQ(Do("alloc", "alloc rc="), "alloc rc=0 type=1");
    ASSERT_TRUE(usr1());
    term_.Pump([] { return false; }, 300);
    const int wrong = EventCount(", 0, Release in incorrect state");
    EXPECT_EQ(Do("release", "release rc="), "release rc=0");
    EXPECT_TRUE(WaitEvents(", 0, Release in incorrect state", wrong + 1)) << EventLog();
    // Attached: abort, sync request, a new long read after the confirm.
    EXPECT_EQ(Do("alloc", "alloc rc="), "alloc rc=0 type=1");
    term_.Mark();
    term_.Type("hold\r");
    ASSERT_TRUE(term_.WaitScreen("HOLDING")) << term_.screen_;
    const int aborts = term_.aborts;
    const size_t longReads = term_.Count(0xC052);
    ASSERT_TRUE(usr1());
    ASSERT_TRUE(term_.Pump([&] { return term_.syncRequests == 1 && term_.Count(0xC052) == longReads + 1; }, 10000))
        << term_.syncRequests;
    EXPECT_EQ(term_.aborts, aborts + 1);
    EXPECT_TRUE(WaitEvents("TCPDied: attached terminal control process has died", 1)) << EventLog();
    EXPECT_TRUE(WaitEvents("HandleSyncConfirm: sync confirm is for a death of terminal control process", 1));
    // The program is still stuck in its hold: its end ends the login.
    ASSERT_EQ(host_.Run({"pkill", "-KILL", "-x", "termctl"}).status, 0);
    ASSERT_TRUE(term_.WaitClosed(15000)) << term_.screen_;
    EXPECT_EQ(TermhostExit(), 0) << th_.proc.Out();
}

}  // namespace
