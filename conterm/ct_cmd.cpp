// conterm's command line, settings file and command loop.
#include "ct_state.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "con_screen.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"

extern char **environ;

// The state of the one connection; a zeroed ct_conn means not connected. Commands test the
// connection member, not curr_conn, which CmdOpen fills before the connect has succeeded.
ct_conn CtConn;
// Some values are not plain booleans. TRANS is 0 when screen codes are translated and 1 when they
// are not; DEBUG is 1 for on and 2 for off; LOG is 1 or 0. The default GO_LOCAL_MODE, 29, is the
// character code of Ctrl-].
ct_settings CtSet = {.GO_LOCAL_MODE = 29, .TRANS = 1, .DEBUG = 2, .LOG = 0, .ContermMode = CT_INTERACTIVE,
                     .ClientMode = 0, .BGNDPROC_DISKEY = 2, .BACKSPACE_I = 0x7F, .Server = {}};

// ---- Command line ------------------------------------------------------------------

static int StartsWithB(const char *a) { return a[0] == '-' && a[1] == 'b'; }

// Turns the arguments into an "OPEN system user account" line that CtCommandLoop runs like a typed
// command. An argument starting with -b selects background client mode and is rewritten to the -r
// form first: "-b srv sys joe" sets Server to srv, becomes "-r sys joe" and yields "OPEN sys joe".
// Returns -1 only when nothing follows -r, and main then exits with status 2.
int CtParseArgs(int argc, char **argv, char *First, size_t FirstSize)
{
    // An empty First tells CtCommandLoop that there is no initial command, so it goes straight to
    // the prompt.
    First[0] = 0;
    char *args[64];
    int n = 0;
    for (int i = 1; i < argc && n < 63; i++) args[n++] = argv[i];
    int firstB = -1;
    for (int i = 0; i < n; i++)
        if (StartsWithB(args[i])) {
            firstB = i;
            break;
        }
    if (firstB >= 0) {
        CtSet.ClientMode = CT_BGCLIENT;
        // The server name is the argument after the first -b. It stays empty when nothing follows,
        // or when the last argument is itself a -b.
        const char *srv = StartsWithB(args[n - 1]) || firstB + 1 >= n ? "" : args[firstB + 1];
        snprintf(CtSet.Server, sizeof CtSet.Server, "%s", srv);
        char *kept[64];
        int k = 0;
        // The -r put in front makes a background client run in scripted mode through the same test
        // as a typed -r. At least the -b itself is dropped below, so k never exceeds n and the
        // copy back fits.
        kept[k++] = const_cast<char *>("-r");
        for (int i = 0; i < n; i++) {
            if (StartsWithB(args[i])) {
                i++;   // and the argument after it
                continue;
            }
            kept[k++] = args[i];
        }
        memcpy(args, kept, sizeof(char *) * static_cast<size_t>(k));
        n = k;
    }
    int at = 0;
    if (n > 0 && strcmp(args[0], "-r") == 0) {
        CtSet.ContermMode = CT_SCRIPTED;
        at = 1;
        if (n == 1) return -1;
    }
    if (at >= n) return 0;
    const char *sys = args[at];
    // An empty user is written as two quote characters. CtExecute splits at blanks, so a missing
    // word would move the account into the user's place; CmdOpen turns the quotes back into an
    // empty user.
    const char *user = at + 1 < n ? (args[at + 1][0] ? args[at + 1] : "\"\"") : "";
    int len = snprintf(First, FirstSize, "OPEN %s %s", sys, user);
    // The account is appended only if the first part was not truncated; otherwise First + len
    // would point past the buffer.
    if (at + 2 < n && len >= 0 && static_cast<size_t>(len) < FirstSize)
        snprintf(First + len, FirstSize - static_cast<size_t>(len), " %s", args[at + 2]);
    // The password now lives in First only; nothing else shows it.
    if (at + 1 < n) {
        // args holds the argv pointers themselves, so this overwrites the process's own argument
        // text: "joe,pw" becomes "joe,".
        char *comma = strchr(args[at + 1], ',');
        if (comma != nullptr) memset(comma + 1, 0, strlen(comma + 1));
    }
    return 0;
}

// ---- Settings file ----------------------------------------------------------------------

static void Lower(char *s)
{
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char above 0x7F can have.
    for (; *s; s++) *s = static_cast<char>(tolower(static_cast<uchar>(*s)));
}

// Reads "keyword value" lines from .conterm in the home directory into CtSet. Without HOME or the
// file the defaults stay, and unknown keywords or values are ignored. main calls it after the
// arguments are parsed and before the first command runs.
void CtReadSettings()
{
    const char *home = getenv("HOME");
    if (home == nullptr) return;
    std::string path = std::string(home) + "/.conterm";
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == nullptr) return;
    char line[80];
    while (fgets(line, 79, fp) != nullptr) {
        line[strcspn(line, "\r\n")] = 0;
        Lower(line);
        // The value starts right after the first space, so a second space becomes part of it and
        // "yes" or "on" no longer matches. Only the number for "escape" tolerates it, because
        // strtol skips leading blanks.
        char *sp = strchr(line, ' ');
        if (sp == nullptr) continue;
        *sp = 0;
        const char *val = sp + 1;
        if (strcmp(line, "translate") == 0) {
            if (strcmp(val, "yes") == 0) CtSet.TRANS = 0;
            if (strcmp(val, "no") == 0) CtSet.TRANS = 1;
        } else if (strcmp(line, "xdebug") == 0) {
            if (strcmp(val, "on") == 0) CtSet.DEBUG = 1;
            if (strcmp(val, "off") == 0) CtSet.DEBUG = 2;
        } else if (strcmp(line, "escape") == 0) {
            char *end = nullptr;
            long v = strtol(val, &end, 10);
            // Here the escape is a decimal character code from 1 to 254, whereas CmdSet takes the
            // character itself. end == val means that no digits were found.
            if (end != val && v > 0 && v < 255) CtSet.GO_LOCAL_MODE = static_cast<int>(v);
        }
    }
    fclose(fp);
}

// ---- Line input -----------------------------------------------------------------------

// One line of standard input into Buf (at most Size - 1 characters; the rest
// of a longer line is dropped). 0, or -1 at the end of input. The interrupt
// key leaves with status 20.
static int ReadLine(char *Buf, size_t Size)
{
    size_t n = 0;
    // Tells an end of input before any byte (-1) from one after a partial line, which is still
    // returned as a line.
    int any = 0;
    for (;;) {
        // Tested on every pass: a signal that interrupts CtWait or CtReadKey with EINTR brings
        // control back here before the next wait.
        if (CtGotBreak) CtLeave(20);
        pollfd p = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        int r = CtWait(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        uchar c;
        ssize_t got = CtReadKey(&c);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            Buf[n] = 0;
            return any ? 0 : -1;
        }
        any = 1;
        if (c == '\n') break;
        // Keeps one place for the terminating zero; further characters are read and dropped up to
        // the newline, so they do not turn up as the next command.
        if (n + 1 < Size) Buf[n++] = static_cast<char>(c);
    }
    Buf[n] = 0;
    if (n > 0 && Buf[n - 1] == '\r') Buf[--n] = 0;
    return 0;
}

// Asks for the password without echo; "" when none was typed.
static void AskPassword(char *Out, size_t Size)
{
    // Works on a copy, so CtSavedModes keeps its echo flags for later use.
    struct termios t = CtSavedModes;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // In canonical mode the terminal driver handles the erase keys, so ReadLine needs no editing
    // of its own.
    t.c_lflag |= ICANON;
    (void)tcsetattr(STDIN_FILENO, TCSADRAIN, &t);
    printf("USER PASSWORD :");
    (void)fflush(stdout);
    if (ReadLine(Out, Size) != 0) Out[0] = 0;
    printf("\n");
    CtSetKeyboardModes();
}

// ---- Commands ---------------------------------------------------------------------------

enum { CT_MAXWORDS = 8 };
// The words of one command. The pointers lead into the line that CtExecute splits, so they hold
// only while that command runs.
struct ct_words {
    char *w[CT_MAXWORDS];
    int n;
};

// Run receives the split words and the unsplit line. Only CmdShell gets the line's text; CtExecute
// clears it for the others.
struct ct_command {
    const char *Word;
    void (*Run)(ct_words *W, const char *Line);
};

static void CmdHelp(ct_words *, const char *);
static void CmdOpen(ct_words *W, const char *);
static void CmdExit(ct_words *, const char *) { CtLeave(0); }
static void CmdSet(ct_words *W, const char *);
static void CmdClose(ct_words *, const char *);
static void CmdRemote(ct_words *, const char *);
static void CmdStatus(ct_words *, const char *);
static void CmdShell(ct_words *, const char *Line);

// A command may be shortened to any unique prefix, so a new entry can make an existing
// abbreviation ambiguous: "co" means connect, but "c" fits close as well. CtExecute uses the index
// from Lookup directly in this table.
static const ct_command CtCommands[] = {
    {.Word = "help", .Run = CmdHelp},     {.Word = "open", .Run = CmdOpen},
    {.Word = "exit", .Run = CmdExit},     {.Word = "set", .Run = CmdSet},
    {.Word = "quit", .Run = CmdExit},     {.Word = "close", .Run = CmdClose},
    {.Word = "remote", .Run = CmdRemote}, {.Word = "status", .Run = CmdStatus},
    {.Word = "connect", .Run = CmdOpen},  {.Word = "disconnect", .Run = CmdClose},
    {.Word = "!", .Run = CmdShell},       {.Word = "?", .Run = CmdHelp},
};
static_assert(std::size(CtCommands) == 12);

// The order is tied to the switch in CmdSet: 0 translate, 1 escape, 2 xdebug, and xlogging as the
// default case.
static const char *const CtSetOptions[] = {"translate", "escape", "xdebug", "xlogging"};

// Index of the entry that Word names by a unique case-insensitive prefix; -1
// none, -2 more than one.
static int Lookup(const char *Word, const char *const *Words, int N)
{
    size_t len = strlen(Word);
    int found = -1;
    for (int i = 0; i < N; i++) {
        if (strncasecmp(Words[i], Word, len) != 0) continue;
        // A full match wins at once, even if the word is also a prefix of another entry.
        if (strlen(Words[i]) == len) return i;
        // A second match gives -2, and further ones keep it there. With the command table, "s"
        // first finds set (3), then status (7), and ends as -2.
        found = found == -1 ? i : -2;
    }
    return found;
}

static void CmdHelp(ct_words *, const char *)
{
    char t[100], a[100];
    printf("\n%s :\n\n", CtMsg(2, t));
    struct {
        const char *w1, *w2;
        int msg;
    } rows[] = {{"help", "?", 31},  {"open", "connect", 32}, {"close", "disconnect", 36}, {"status", nullptr, 38},
                {"set", nullptr, 34}, {"remote", nullptr, 37}, {"!", nullptr, 35},           {"exit", "quit", 33}};
    for (const auto &r : rows) {
        if (r.w2 != nullptr)
            snprintf(a, sizeof a, "%s or %s", r.w1, r.w2);
        else
            snprintf(a, sizeof a, "%s", r.w1);
        printf("%-22s%s\n", a, CtMsg(r.msg, t));
        if (r.msg == 34) printf("%-22s%s\n", "", "xdebug and xlogging (RRC_LOG) record every keystroke, passwords too");
    }
    printf("\n");
}

// Error-file text of a failed connect in background-process client mode.
static void BgText(int rc)
{
    char text[100];
    switch (rc) {
    case VYS_ENOTFOUND: puts("SYSTEM NOT FOUND"); return;
    case VYS_EUSERID: puts("INCORRECT USER OR USER PASSWORD"); return;
    case VYS_ETIMEOUT: puts("BACKGROUND PROCESSOR UNAVAILABLE"); return;
    case VYS_EPEERGONE: puts("BACKGROUND PROCESSOR DISCONNECTED"); return;
    default:
        // Other codes get the general error text, put in capitals like the fixed lines above.
        CtErrText(rc, text);
        for (char *p = text; *p; p++) *p = static_cast<char>(toupper(static_cast<uchar>(*p)));
        puts(text);
    }
}

// Becomes bex for a BEX route; returns 11044 when bex cannot be started.
static int RrcBexRemote(const char *System)
{
    static const char Name[] = "RrcBexRemote";
    VysEETrc(Name, VYS_ENTRY);
    std::string bex = std::string(VysJxRoot(nullptr)) + "/bin/bex";
    (void)CtRestoreModes();
    if (CtSet.DEBUG == 1) {
        for (char **e = environ; *e != nullptr; e++) printf("%s\n", *e);
        printf("RrcBexRemote: execing %s\n", bex.c_str());
    }
    (void)fflush(stdout);
    // The value reported when the group cannot be dropped and no exec is tried.
    int err = EPERM;
    if (VysDropInstallGroup() == VYS_OK) {
        // Blocked signals stay blocked across an exec, so they are released for bex first.
        // CtInstallSignals below sets up conterm's own handling again if the exec returns.
        CtUnblockForExec();
        execl(bex.c_str(), "bex", System, static_cast<char *>(nullptr));
        // Saved at once, since the calls that follow may change errno.
        err = errno;
        CtInstallSignals();
    }
    if (CtSet.DEBUG == 1) printf("RrcBexRemote: exec failed with %x\n", err);
    CtSetKeyboardModes();
    VysEETrc(Name, VYS_EXIT);
    return VYS_EEXEC;
}

// Opens a connection from "open system [user[,password] [account]]". Handles one connection at a
// time. On success it hands over to CtOpened, which enters remote mode; on failure it returns to
// the prompt, or exits with status 2 in scripted mode.
static void CmdOpen(ct_words *W, const char *)
{
    char t[100];
    if (CtConn.connection) {
        printf("%s %s\n", CtMsg(4, t), CtConn.curr_conn);
        return;
    }
    char sys[CT_SYSLEN] = "", user[CT_CMDLEN] = "", acct[CT_CMDLEN] = "";
    if (W->n > 1) snprintf(sys, sizeof sys, "%s", W->w[1]);
    if (W->n > 2 && strcmp(W->w[2], "\"\"") != 0) snprintf(user, sizeof user, "%s", W->w[2]);
    // Wipes the word inside CtExecute's line; user already holds the copy needed below.
    if (W->n > 2) explicit_bzero(W->w[2], strlen(W->w[2]));   // the line may hold the password
    if (W->n > 3) snprintf(acct, sizeof acct, "%s", W->w[3]);
    snprintf(CtConn.curr_conn, sizeof CtConn.curr_conn, "%s", sys);
    const char *qacc = getenv("QUANACC");
    // In scripted mode QUANACC replaces an account given on the command line.
    if (CtSet.ContermMode == CT_SCRIPTED && qacc != nullptr) snprintf(acct, sizeof acct, "%s", qacc);
    if (CtSet.ContermMode == CT_INTERACTIVE) printf("%s '%s'\n", CtMsg(5, t), sys);
    size_t ul = strlen(user);
    // The comma decides about the prompt: "joe" asks for a password, "joe,pw" is used as it
    // stands, and "joe," means no password, so the comma is removed and nothing is asked. An empty
    // user is not asked either.
    if (ul > 0 && strchr(user, ',') == nullptr) {
        char pw[CT_CMDLEN];
        AskPassword(pw, sizeof pw);
        // The 1 counts the comma, and the strict comparison leaves room for the terminating zero,
        // which the memcpy brings along.
        if (ul + 1 + strlen(pw) < sizeof user) {
            user[ul] = ',';
            memcpy(user + ul + 1, pw, strlen(pw) + 1);
        }
        explicit_bzero(pw, sizeof pw);
    } else if (ul > 0 && user[ul - 1] == ',') {
        user[ul - 1] = 0;
    }
    VYS_FLAGS flags = CtSet.ClientMode == CT_BGCLIENT ? 0x20 : 0;
    VYS_SREF h = 0;
    (void)fflush(stdout);
    int rc = CtConnect(&h, sys, user, acct, CtSet.Server, static_cast<VYS_FLAGS>(flags | 0x04));
    explicit_bzero(user, sizeof user);
    explicit_bzero(acct, sizeof acct);
    if (CtGotBreak) {
        // The interrupt may arrive although the connect succeeded. The handle is known only here,
        // so it is recorded in CtConn before leaving.
        if (rc == VYS_OK) {
            CtConn.connection = 1;
            CtConn.streamfd = h;
        }
        CtLeave(20);
    }
    // A successful exec does not return, so rc is always an error after this call and takes the
    // failure path below.
    if (rc == VYS_EBEXROUTE) rc = RrcBexRemote(sys);
    if (rc != VYS_OK) {
        if (CtSet.ClientMode == CT_BGCLIENT) {
            BgText(rc);
        } else {
            CtErrText(rc, t);
            printf("[0x%0x] %s \n", rc, t);
        }
        if (CtSet.ContermMode == CT_SCRIPTED) CtLeave(2);
        return;
    }
    CtOpened(h, sys);
}

// Remote mode with the standard-input status flags kept around it.
static void EnterRemote()
{
    // CtRemoteMode may change the status flags. They belong to the open file, which other
    // processes such as the shell can share, so they are put back afterwards if they could be
    // read.
    int fl = fcntl(STDIN_FILENO, F_GETFL);
    CtRemoteMode();
    if (fl >= 0) (void)fcntl(STDIN_FILENO, F_SETFL, fl);
    (void)ExecCap("clear");
}

// Records the new connection, arranges for its input to be signalled and enters remote mode.
// CtConn is filled before the steps that can fail, so CtLeave runs with the connection recorded.
// Those failures end the program with status 22 or 23.
void CtOpened(VYS_SREF Handle, const char *System)
{
    char t[100];
    CtConn.connection = 1;
    CtConn.streamfd = Handle;
    snprintf(CtConn.curr_conn, sizeof CtConn.curr_conn, "%s", System);
    if (CtInstallPoll() != 0) {
        CtErrText(VYS_ENOTFOUND, t);
        fprintf(stderr, "%s\n", t);
        CtLeave(22);
    }
    // Asynchronous notification only, to this process.
    if (VysArmSigio(ConTable[Handle].FileDesc, true, getpid(), VYS_SIGIO_ONLY) != VYS_OK) {
        CtErrText(VYS_ENOTFOUND, t);
        fprintf(stderr, "%s\n", t);
        CtLeave(23);
    }
    time_t now = time(nullptr);
    if (ctime_r(&now, CtConn.establish) == nullptr) CtConn.establish[0] = 0;
    // ctime_r ends its text with a newline; CmdStatus adds its own.
    CtConn.establish[strcspn(CtConn.establish, "\n")] = 0;
    EnterRemote();
}

// Returns to a connection that stayed open while the user was at the prompt.
static void CmdRemote(ct_words *, const char *)
{
    char t[100];
    if (!CtConn.connection) {
        printf("%s\n", CtMsg(12, t));
        return;
    }
    EnterRemote();
}

static void CmdClose(ct_words *, const char *)
{
    char t[100];
    if (!CtConn.connection) {
        printf("%s\n", CtMsg(11, t));
        return;
    }
    (void)VysDisconnect(CtConn.streamfd);
    // Clearing the whole structure also resets the connection flag, which lets CmdOpen connect
    // again.
    CtConn = ct_conn{};
}

static int OneOf(const char *v, std::initializer_list<const char *> l)
{
    for (const char *s : l)
        if (strcmp(v, s) == 0) return 1;
    return 0;
}

// Changes CtSet for the running program only; the settings file is not written.
static void CmdSet(ct_words *W, const char *)
{
    char t[100];
    if (W->n < 2) {
        printf("%s\n", CtMsg(6, t));
        return;
    }
    int opt = Lookup(W->w[1], CtSetOptions, 4);
    if (opt < 0) {
        printf("%s\n", CtMsg(10, t));
        return;
    }
    if (W->n < 3) {
        printf("%s\n", CtMsg(7, t));
        return;
    }
    char *v = W->w[2];
    // The escape value keeps its case, because the character itself is the setting: "A" and "a"
    // are different keys.
    if (opt != 1) Lower(v);
    switch (opt) {
    case 0:
        // A lone "o" is refused, since it could begin either "on" or "off".
        if (OneOf(v, {"yes", "ye", "y", "on"}))
            CtSet.TRANS = 0;
        else if (OneOf(v, {"no", "n", "off", "of"}))
            CtSet.TRANS = 1;
        else
            printf("%s\n", CtMsg(8, t));
        return;
    case 1: {
        // Only the first character counts: "set escape 29" selects the character "2" (code 50),
        // while "escape 29" in the settings file selects code 29.
        int c = static_cast<uchar>(v[0]);
        if (c >= 1 && c <= 254)
            CtSet.GO_LOCAL_MODE = c;
        else
            printf("%s\n", CtMsg(9, t));
        return;
    }
    case 2:
        if (strcmp(v, "on") == 0)
            CtSet.DEBUG = 1;
        else if (OneOf(v, {"off", "of"}))
            CtSet.DEBUG = 2;
        else
            printf("%s\n", CtMsg(8, t));
        return;
    default:
        if (strcmp(v, "on") == 0)
            CtSet.LOG = 1;
        else if (OneOf(v, {"off", "of"}))
            CtSet.LOG = 0;
        else
            printf("%s\n", CtMsg(8, t));
        return;
    }
}

static void CmdStatus(ct_words *, const char *)
{
    char t[100];
    printf("\n");
    if (CtConn.connection) {
        printf("%s %s\n", CtMsg(13, t), CtConn.curr_conn);
        printf("%s %s\n", CtMsg(17, t), CtConn.establish);
    } else {
        printf("%s\n", CtMsg(11, t));
    }
    printf("%s : \n\n", CtMsg(18, t));
    printf("  %s : ", CtMsg(20, t));
    CtPrintEscape();
    printf("  %s : ", CtMsg(21, t));
    printf("%s\n", CtMsg(CtSet.TRANS == 0 ? 24 : 25, t));
    printf("\n");
}

// Passes on everything after the first "!" of the unsplit line, so blanks and quotes reach CtShell
// unchanged: "!ls -l" gives "ls -l", and "!" alone gives an empty string. The terminal modes are
// restored for the command and set again after it.
static void CmdShell(ct_words *, const char *Line)
{
    const char *bang = strchr(Line, '!');
    (void)CtRestoreModes();
    CtShell(bang != nullptr ? bang + 1 : "");
    CtSetKeyboardModes();
}

// Splits Line in place and runs the command its first word names. Words beyond the eighth are
// dropped, and an empty line does nothing.
void CtExecute(char *Line)
{
    // strtok writes zeros into Line, so the shell command needs this copy taken beforehand.
    char whole[CT_CMDLEN];
    snprintf(whole, sizeof whole, "%s", Line);
    ct_words w{};
    for (char *p = strtok(Line, " \t\r\n"); p != nullptr && w.n < CT_MAXWORDS; p = strtok(nullptr, " \t\r\n"))
        w.w[w.n++] = p;
    if (w.n == 0) return;
    // "!ls" without a blank is a single word that Lookup would not match with "!", so it is caught
    // here. A "!" standing alone goes through the table.
    if (w.w[0][0] == '!' && w.w[0][1] != 0) {
        CmdShell(&w, whole);
        return;
    }
    const char *words[std::size(CtCommands)];
    for (size_t i = 0; i < std::size(CtCommands); i++) words[i] = CtCommands[i].Word;
    int i = Lookup(w.w[0], words, static_cast<int>(std::size(CtCommands)));
    // An unknown word (-1) and an ambiguous one (-2) get the same message.
    if (i < 0) {
        char t[100];
        printf("? '%s': %s\n", w.w[0], CtMsg(1, t));
        return;
    }
    // Cleared before the command runs, because an "open" line may hold a password and remote mode
    // can last long.
    if (CtCommands[i].Run != CmdShell) explicit_bzero(whole, sizeof whole);
    CtCommands[i].Run(&w, whole);
}

// The first command as it is echoed: the password part of the user cut off.
static void EchoFirst(const char *First)
{
    char copy[CT_CMDLEN];
    snprintf(copy, sizeof copy, "%s", First);
    char *sp1 = strchr(copy, ' ');
    char *sp2 = sp1 != nullptr ? strchr(sp1 + 1, ' ') : nullptr;
    if (sp2 != nullptr) {
        char *comma = strchr(sp2 + 1, ',');
        char *sp3 = strchr(sp2 + 1, ' ');
        // A comma after the third space belongs to the account and is left alone.
        if (comma != nullptr && (sp3 == nullptr || comma < sp3)) {
            // "user,secret acct" -> "user, acct"
            size_t rest = sp3 != nullptr ? strlen(sp3) : 0;
            // Without an account only the terminating zero is moved: "user,secret" becomes
            // "user,". The ranges can overlap, hence memmove.
            memmove(comma + 1, sp3 != nullptr ? sp3 : comma + 1 + strlen(comma + 1), rest + 1);
        }
    }
    printf("conterm> %s\t\n", copy);
    explicit_bzero(copy, sizeof copy);
}

// Runs the initial command, if there is one, and then prompts without end; the program ends
// through CtLeave or by becoming bex. Each line is wiped after use because it may contain a
// password.
void CtCommandLoop(char *First)
{
    char line[CT_CMDLEN];
    if (First[0] != 0) {
        if (CtSet.ContermMode == CT_INTERACTIVE) EchoFirst(First);
        // CtExecute changes the line it is given, so it gets a copy, and First can be wiped before
        // a possibly long session starts.
        snprintf(line, sizeof line, "%s", First);
        explicit_bzero(First, strlen(First));
        CtExecute(line);
        explicit_bzero(line, sizeof line);
    }
    for (;;) {
        // The modes first: a key typed once the prompt shows is read by them.
        (void)CtRestoreModes();
        printf("conterm> ");
        (void)fflush(stdout);
        int rc = ReadLine(line, sizeof line);
        CtSetKeyboardModes();
        // End of input at the prompt ends the program with status 16.
        if (rc != 0) {
            char t[100];
            CtErrText(VYS_EKEYBOARD, t);
            fprintf(stderr, "%s\n", t);
            CtLeave(16);
        }
        CtExecute(line);
        explicit_bzero(line, sizeof line);
    }
}
