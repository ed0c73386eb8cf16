// ftcli without a session: command look-up and help, the argument and
// not-connected checks of every command, the settings file, the command
// line, the echo of input that is not a terminal, and the exit status.
#include "ftcli_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

using namespace ftt;

namespace {

// A failed ASSERT inside Prepare leaves only Prepare, so the fatal failure has to be asked for
// here. Without that check the body would run in a box that is only half set up.
void InBox(const std::function<void()> &Body)
{
    vys_sandbox::RunTest(Box(), [&] {
        Prepare();
        if (::testing::Test::HasFatalFailure()) return;
        Body();
    }, 60);
}

// What a command line shows: the prompt, its echo, then Shown.
std::string After(const std::string &Line, const std::string &Shown) { return "ftcli> " + Line + "\n" + Shown; }

// One input line and the start of its output. Where the second field is just the prompt, the
// command must print nothing at all, because the next prompt has to follow the echo directly.
struct Case {
    const char *line;
    const char *shown;   // right after the echo of the line
};

} // namespace

TEST(FtcliCli, CommandLookupAndHelp)
{
    // "disc" fits one command, while "d" also fits deletefile and deleteitem, and "delete" fits
    // those two. "getx" shows that a word longer than the command is no match.
    const Case cases[] = {
        // Capitals are lower-cased; any unique prefix will do.
        {"HELP", " \nftcli copies items between remote record files and local directories.\n"},
        {"He gEt", " \nget [DICT] file item\n \nCopies item"},
        {"STAT", "\nStatus\n\nNot connected\n\nBinary transfer: OFF\nOverwrite: OFF\n\n"},
        {"disc", "[Not connected]\n"},
        // A prefix of two commands, or of none.
        {"d", "[Unknown or ambiguous command: d]\n"},
        {"delete", "[Unknown or ambiguous command: delete]\n"},
        {"getx", "[Unknown or ambiguous command: getx]\n"},
        // The "?" forms: the topic after the "?", or the next word.
        {"?put", " \nput [DICT] file item\n"},
        {"? deletef", " \ndeletefile [DICT] file\n"},
        {"?", " \nftcli copies items"},
        {"?nothing", " \nftcli copies items"},
        {"help d", " \nftcli copies items"},
        {"help help", " \nftcli copies items"},
        {"help quit", " \nquit\n \nLeaves ftcli."},
        // Nothing to do.
        {"", "ftcli> "},
        {"   ", "ftcli> "},
    };
    InBox([&] {
        // All lines go through a single run, and each is then looked up in the whole output by its
        // echo. Two rows with the same line would find the same place, so every line here is
        // different.
        std::string in;
        for (const Case &c : cases) in += std::string(c.line) + "\n";
        FtRun r = Ftcli({}, in);
        // Unknown commands and a disconnect without a connection do not change the exit status.
        EXPECT_EQ(r.status, 0) << r.out;
        for (const Case &c : cases) EXPECT_NE(r.out.find(After(c.line, c.shown)), std::string::npos) << c.line << "\n" << r.out;
        // A page is its 20 lines.
        std::string echo = After("help quit", "");
        size_t at = r.out.find(echo);
        ASSERT_NE(at, std::string::npos);
        // The page is what stands between the echo of its command and the next prompt.
        std::string page = r.out.substr(at + echo.size());
        page = page.substr(0, page.find("ftcli> "));
        EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 20) << page;
        // The line of three blanks is echoed as typed after the prompt's own blank. The input then
        // ends without a quit, which ftcli reports after one more prompt.
        EXPECT_NE(r.out.find("ftcli>    \nftcli> End of input\n"), std::string::npos) << r.out;
    });
}

TEST(FtcliCli, ArgumentAndConnectionChecks)
{
    const char *args = "[Wrong number of arguments]\n";
    const char *off = "[Not connected]\n";
    // The count is checked before the connection: "get a b c" gives the argument error though
    // nothing is connected. The word DICT is not counted, so "get DICT a b" passes that check and
    // "get DICT a b c" fails it. A get or put row added here changes the number of failed
    // transfers expected below.
    const Case cases[] = {
        {"connect a b c d", args},
        {"disconnect x", args},
        {"disconnect", off},
        {"status x", args},
        {"get a b c", args},
        {"get DICT a b c", args},
        {"get a b", off},
        {"get DICT a b", off},
        {"put a b c", args},
        {"put a b", off},
        {"createfile a b c", args},
        {"createfile DICT a 3 x", args},
        {"createfile a 0", off},
        {"createfile DICT a", off},
        {"deletefile a b", args},
        {"deletefile DICT a b", args},
        {"deletefile a", off},
        {"deleteitem a b c", args},
        {"deleteitem DICT a b c", args},
        {"deleteitem a b", off},
        {"deleteitem a", off},
        {"set a b c", args},
        {"set zz on", "[Unknown or ambiguous set option: zz]\n"},
        {"set bin o", "[Invalid bin value, use on or off: o]\n"},
        {"set overwrite x", "[Invalid overwrite value, use on or off: x]\n"},
        {"set all x", args},
        {"set mod 7", "ftcli> "},
        {"set o ON", "ftcli> "},
        {"set b", "ftcli> "},
    };
    InBox([&] {
        std::string in;
        for (const Case &c : cases) in += std::string(c.line) + "\n";
        in += "status\nset all\nstatus\n";
        FtRun r = Ftcli({}, in);
        for (const Case &c : cases) EXPECT_NE(r.out.find(After(c.line, c.shown)), std::string::npos) << c.line << "\n" << r.out;
        // set o ON switched overwrite on, set b (no value) bin off; set all the defaults.
        EXPECT_NE(r.out.find(After("status", "\nStatus\n\nNot connected\n\nBinary transfer: OFF\nOverwrite: ON\n\n")),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(After("status", "\nStatus\n\nNot connected\n\nBinary transfer: OFF\nOverwrite: OFF\n\n")),
                  std::string::npos)
            << r.out;
        // Each get and put counts as a failed transfer.
        EXPECT_NE(r.out.find("[6 transfers failed]\n"), std::string::npos) << r.out;
        // Failed transfers turn the exit status to 1.
        EXPECT_EQ(r.status, 1);
    });
}

TEST(FtcliCli, MissingArgumentsAreAskedFor)
{
    InBox([] {
        // Each question, then the end of input while asking.
        const std::vector<std::pair<std::string, std::string>> asks = {
            {"set\n", "[Which option?]\nftcli> set \n"},
            {"connect\n\n", "[System, user and account?]\nftcli> connect \n[System, user and account?]\nftcli> connect \n"},
        };
        // A question is followed by a prompt that already holds the command. The empty answer to
        // connect brings the same question again, and the end of input then stops the asking.
        for (const auto &[in, want] : asks) {
            FtRun r = Ftcli({}, in);
            EXPECT_NE(r.out.find(want), std::string::npos) << in << r.out;
        }
        // Answers: the set line's words, and the connect words whose passwords never show.
        FtRun r = Ftcli({}, "set\noverwrite on\nstatus\nconnect\nSYS u,Pw1 acct,Pw2\n");
        // The echo shows the command and the answer joined into one line.
        EXPECT_NE(r.out.find("ftcli> set overwrite on\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Overwrite: ON"), std::string::npos) << r.out;
        // Each password is cut from its comma to the end of its word: "u,Pw1" is shown as "u".
        EXPECT_NE(r.out.find("ftcli> connect SYS u acct\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Pw"), std::string::npos) << r.out;
        // Not connected: the file commands ask nothing.
        for (const char *c : {"get", "put", "createfile", "createfile DICT", "deletefile", "deleteitem"}) {
            r = Ftcli({}, std::string(c) + "\n");
            // Told apart by the first letter, which works only while no other command in this list
            // starts with g or p.
            bool transfer = c[0] == 'g' || c[0] == 'p';
            // Compares the whole output and not a part of it, so a question printed before the
            // refusal would fail the test. Only get and put add the line with the count.
            EXPECT_EQ(r.out, After(c, "[Not connected]\nftcli> End of input\n") + (transfer ? "[1 transfers failed]\n" : ""))
                << c;
        }
    });
}

TEST(FtcliCli, SettingsFile)
{
    // One start of ftcli with its settings files. For the files null and "" differ: null leaves
    // the file out, "" writes an empty one, which is an error case of its own.
    struct Rc {
        const char *name;
        const char *here;    // .ftclirc in the working directory (null: none)
        const char *home;    // in HOME (null: none)
        const char *shown;   // what the start shows
        bool overwrite;      // overwrite after the start
        // Rows that leave this out get a status command. A row with its own input has to include
        // one too, because the overwrite setting is read from the status output.
        const char *input = "status\n";
    };
    // The # and 78 letters make 79 characters without the newline, the longest line accepted; the
    // next string has one more. The set before it shows the outcome: overwrite stays on if the
    // file is accepted and returns to off if it is rejected.
    const std::string line79 = "set overwrite on\n#" + std::string(78, 'x') + "\n";
    const std::string line80 = "set overwrite on\n#" + std::string(79, 'x') + "\n";
    // A rejected file undoes the sets that came before the bad line, so those rows expect
    // overwrite off although their first line switched it on. In the last row the file holds only
    // "set", and the answer comes from standard input, not from the file.
    const Rc cases[] = {
        {"blank, comment and a set", "\n# mine\nset overwrite on\n", nullptr,
         "[Settings read from .ftclirc in the current directory]\nftcli> set overwrite on\n", true},
        {"home", nullptr, "set o on\n", "[Settings read from .ftclirc in the home directory]\nftcli> set o on\n", true},
        {"the current directory first", "set bin on\n", "set o on\n",
         "[Settings read from .ftclirc in the current directory]\n", false},
        {"only set commands", "set overwrite on\nconnect SYS u,Secret\n", nullptr,
         "ftcli> connect SYS u\n[Only set commands are allowed in the settings file: connect]\n"
         "[Settings file rejected, defaults used]\n",
         false},
        {"empty", "", nullptr, "[Settings file is empty]\n[Settings file rejected, defaults used]\n", false},
        {"line too long", line80.c_str(), nullptr,
         "[Settings file line too long or not ended]\n[Settings file rejected, defaults used]\n", false},
        {"79 characters are fine", line79.c_str(), nullptr, "[Settings read from .ftclirc in the current directory]\n",
         true},
        {"last line not ended", "set overwrite on", nullptr,
         "[Settings file line too long or not ended]\n[Settings file rejected, defaults used]\n", false},
        {"a failing set", "set overwrite on\nset bin maybe\n", nullptr,
         "[Invalid bin value, use on or off: maybe]\n[Settings file rejected, defaults used]\n", false},
        {"a set that asks reads the next line", "set\n", nullptr, "[Which option?]\nftcli> set overwrite on\nftcli> status\n",
         true, "overwrite on\nstatus\n"},
    };
    InBox([&] {
        for (const Rc &c : cases) {
            // Both files are removed first, or one left by the row before would be read. The
            // result is ignored because the file may not exist.
            unlink((std::string(Work) + "/.ftclirc").c_str());
            unlink((std::string(Home) + "/.ftclirc").c_str());
            if (c.here) {
                ASSERT_TRUE(WriteAll(std::string(Work) + "/.ftclirc", c.here));
            }
            if (c.home) {
                ASSERT_TRUE(WriteAll(std::string(Home) + "/.ftclirc", c.home));
            }
            FtRun r = Ftcli({}, c.input);
            EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.name << "\n" << r.out;
            EXPECT_NE(r.out.find(c.overwrite ? "Overwrite: ON" : "Overwrite: OFF"), std::string::npos)
                << c.name << "\n" << r.out;
            // Holds for each row, but matters for the one with a connect: its line is echoed
            // although the command is refused.
            EXPECT_EQ(r.out.find("Secret"), std::string::npos) << c.name;
        }
    });
}

TEST(FtcliCli, CommandLine)
{
    InBox([] {
        // More than three arguments, or one longer than 79 characters: no connect.
        FtRun r = Ftcli({"a", "b", "c", "d"}, "quit\n");
        // The complaint comes before the first prompt, and the command loop still starts, so quit
        // is read and the status is 0.
        EXPECT_EQ(r.out, "[Wrong number of arguments]\nftcli> quit\n");
        EXPECT_EQ(r.status, 0);
        // 80 characters, one more than an argument may have.
        r = Ftcli({"SYS", std::string(80, 'u')}, "");
        EXPECT_EQ(r.out, "[Wrong number of arguments]\nftcli> End of input\n");
        // One to three: a connect first (here no hubd runs), then the loop.
        r = Ftcli({"SYS", "user,Secret9", ""}, "status\n");
        // Position 0: the failed connect reports before any prompt is shown.
        EXPECT_EQ(r.out.find("[2b16: "), 0u) << r.out;
        EXPECT_NE(r.out.find("Not connected"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Secret9"), std::string::npos) << r.out;
    });
}

// The password of the command line is gone from the process's arguments
// while ftcli runs.
TEST(FtcliCli, ArgumentsAreOverwritten)
{
    InBox([] {
        // The fifo serves as ftcli's input. As long as the test holds the writing end open, ftcli
        // waits at its prompt and its arguments can be looked at.
        ASSERT_EQ(mkfifo("/tmp/ft.fifo", 0600), 0);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/tmp/ft.fifo", O_RDONLY);
            int out = open("/tmp/ft.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Status 126 stands for a failed set-up and 127 for a failed exec. In both cases no
            // prompt appears, and the check on it below fails.
            if (in < 0 || out < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1 || chdir(Work) != 0) _exit(126);
            execl(FTCLI_PROGRAM, "ftcli", "SYS", "user,Secret7", "acct,Other8", static_cast<char *>(nullptr));
            _exit(127);
        }
        // This open waits until the child has opened the fifo for reading, just as the child's
        // open waits for this one.
        int w = open("/tmp/ft.fifo", O_WRONLY);
        ASSERT_GE(w, 0);
        bool prompted = false;
        // The arguments may be read only after the prompt, since before it ftcli may not have
        // overwritten them yet. The wait is at most 500 times 10 ms, about 5 seconds.
        for (int i = 0; i < 500 && !prompted; i++) {
            prompted = ReadAll("/tmp/ft.out").find("ftcli> ") != std::string::npos;
            if (!prompted) usleep(10000);
        }
        std::string cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_TRUE(prompted) << ReadAll("/tmp/ft.out");
        // Proves that the command line was really read; on an empty string the three searches
        // below would succeed without testing anything.
        EXPECT_NE(cmdline.find("ftcli"), std::string::npos);
        EXPECT_EQ(cmdline.find("Secret7"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("Other8"), std::string::npos) << cmdline;
        // The user name has to be gone as well, not just the part after the comma.
        EXPECT_EQ(cmdline.find("user"), std::string::npos) << cmdline;
        ASSERT_EQ(write(w, "quit\n", 5), 5);
        close(w);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    });
}
