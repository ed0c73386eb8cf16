// ftcli: the command table, help, the shell escape, the settings file and
// the commands other than the transfers.
#include "ftcli.h"

#include "iox.h"
#include "vys_errors.h"
#include "vys_utils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Turns a split command line into an action and applies the settings file at the start.
// FtcliCommand finds the row of the first word in this table and calls its handler, which checks
// its words, asks for missing ones, and passes the work to the Rfc and Rem calls. Handlers share
// one ftcli_settings, where the session fields are filled after a successful connect. Settings
// file lines go through the same FtcliSet as typed ones. The order of the rows matters: the
// FT_ROW_ constants and the help page numbers are counted from it.
constinit const ftcli_com FtcliComs[FT_ROWS] = {
    {MSG_HELP, FtcliHelp},
    {MSG_CONNECT, FtcliConnect},
    {MSG_GET, FtcliGet},
    {MSG_PUT, FtcliPut},
    {MSG_DISCONNECT, FtcliDisconnect},
    {MSG_STATUS, FtcliStatus},
    {MSG_SET, FtcliSet},
    {MSG_CREATEFILE, FtcliCreate_File},
    {MSG_DELETEFILE, FtcliDelete_File},
    {MSG_DELETEITEM, FtcliDelete_Item},
    {MSG_QUIT, FtcliQuit},
};

namespace {

void NoticeWord(int N, const char *Word) { printf("[%s: %s]\n", FtMsg(N), Word); }

// A failed connect or disconnect: the code in hexadecimal and its text.
void ShowCode(int Code)
{
    char text[FT_MSG_LEN];
    (void)VycError(Code, text);
    printf("[%x: %s]\n", Code, text);
}

// Prompt of a command that asks again: the prompt, the command word, a
// blank, and for a dictionary the DICT word and a blank.
std::string CommandPrompt(int Command, int Dict)
{
    std::string p = std::string(FtMsg(MSG_PROMPT)) + FtMsg(Command) + " ";
    if (Dict) p += std::string(FtMsg(MSG_DICT)) + " ";
    return p;
}

// The words so far, each followed by a blank.
std::string WordsSoFar(const ftcli_words *W, int First)
{
    std::string s;
    // Ends at the first empty word, the same rule by which FtCount counts.
    for (int i = First; i < FT_WORDS && W->w[i][0]; i++) s += std::string(W->w[i]) + " ";
    return s;
}

void Page(int First)
{
    for (int m = First; m < First + MSG_HELP_LINES; m++) printf("%s\n", FtMsg(m));
}

// Help on Topic (empty: the main page); -1 for a topic that is no command.
int HelpOn(const char *Topic)
{
    if (!*Topic) {
        Page(MSG_MAIN_HELP);
        return 0;
    }
    int row = IdentifySubCom(Topic);
    // Help on help is the main page and a success; an unknown topic shows the same page but gives
    // -1.
    if (row < 0 || row == FT_ROW_HELP) {
        Page(MSG_MAIN_HELP);
        return row < 0 ? -1 : 0;
    }
    // Rows after help have their pages in table order: row 6, set, starts at 102 + 20 * 5 = 202.
    Page(MSG_CMD_HELP + MSG_HELP_LINES * (row - 1));
    return 0;
}

// on or off by the texts of messages 76 and 77; an empty value is off.
// 1 on, 0 off, -1 neither.
int OnOff(const char *Value)
{
    if (!*Value) return 0;
    int k = FtLookup(Value, MSG_ON, MSG_OFF);
    // FtLookup gives the index within the range, 0 for the text of MSG_ON and 1 for MSG_OFF. An
    // abbreviation that fits both gives -1 and is refused.
    return k < 0 ? -1 : k == 0 ? 1 : 0;
}

// The arguments with "DICT " in front of the file name when the first one is DICT.
std::string FileName(const ftcli_words *W, int Dict)
{
    return Dict ? std::string(FtcliDictWord) + " " + W->w[2] : std::string(W->w[1]);
}

// [DICT] file and at most Extra words more: the checks, then a missing file
// name asked for (DICT kept in front) with Ask or AskDict and the prompt of
// Command. 0, or -1 after a failure was shown.
int FileWords(ftcli_words *W, const ftcli_settings *S, int Extra, int Command, int Ask, int AskDict)
{
    for (;;) {
        // Worked out anew on each pass, because the answer to the prompt may itself begin with
        // DICT. As 0 or 1 it also serves as the shift of the file name's index.
        int dict = FtIsDict(W->w[1]);
        if (!FtArgsOk(W, dict + 1 + Extra, S)) return -1;
        // A lone DICT gives a count of 1 with dict 1, so the name is still missing and is read
        // from word 2 on. An empty answer asks again, and an answer with too many words fails the
        // check above.
        if (FtCount(W, 1) > dict) return 0;
        FtNotice(dict ? AskDict : Ask);
        if (FtAsk(CommandPrompt(Command, dict).c_str(), W, dict + 1, FT_LINE_PLAIN) != 0) {
            printf("\n");
            return -1;
        }
    }
}

} // namespace

// ---- help and the shell escape ---------------------------------------------------------

int FtcliHelp(ftcli_words *W, ftcli_settings *) { return HelpOn(W->w[1]); }

int FtcliHelpAlias(ftcli_words *W, ftcli_settings *)
{
    // Both "?get" and "? get" work: the topic is the rest of the first word or, when that is
    // empty, the next word.
    const char *topic = W->w[0] + 1;   // after the "?"
    if (!*topic) topic = W->w[1];
    (void)HelpOn(topic);
    return 0;
}

void FtcliShell(const char *Command)
{
    // Text still in the buffer would otherwise appear after the output of the command.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The installation's group stays behind: the command runs with the user's own ids.
        if (VysDropInstallGroup() != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", Command, static_cast<char *>(nullptr));
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // buffers.
        _exit(127);
    }
    if (pid < 0) return;
    int st;
    // Waits again when a signal interrupts; the command's exit status is not passed on.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

// ---- session commands -----------------------------------------------------------------

int FtcliConnect(ftcli_words *W, ftcli_settings *S)
{
    // The words may hold passwords, so the work is done on a copy that is wiped on each exit where
    // it has arguments. The caller's words are left as they are.
    ftcli_words w = *W;
    // A connect without arguments during a session skips the prompt and goes straight to the
    // notice that a session exists.
    if (FtCount(&w, 1) > 0 || !S->connected) {
        while (FtCount(&w, 1) == 0) {
            FtNotice(MSG_ASK_CONNECT);
            if (FtAsk(CommandPrompt(MSG_CONNECT, 0).c_str(), &w, 1, FT_LINE_CONNECT) != 0) {
                printf("\n");
                return FT_ECONNECT;
            }
        }
        if (FtCount(&w, 1) > 3) {
            FtNotice(MSG_ARGS);
            explicit_bzero(&w, sizeof w);
            return FT_ECONNECT;
        }
    }
    if (S->connected) {
        // One buffer for each name, since all three are used in the same print.
        char sys[FT_WORD_LEN], user[FT_WORD_LEN], account[FT_WORD_LEN];
        printf("[%s %s %s %s]\n", FtMsg(MSG_ALREADY), FtShown(S->system, sys), FtShown(S->user, user),
               FtShown(S->account, account));
        explicit_bzero(&w, sizeof w);
        return FT_ECONNECT;
    }
    // A pair of double quotes holds the place of an empty word, so an account can be given without
    // a user. The pointers may refer to w, which must stay intact until the copies below are made.
    const char *system = FtUnquote(w.w[1]), *user = FtUnquote(w.w[2]), *account = FtUnquote(w.w[3]);
    int rc = RfcConnect(system, user, "", account, "");
    if (rc != 0) {
        ShowCode(rc);
        explicit_bzero(&w, sizeof w);
        return FT_ECONNECT;
    }
    // Filled only after the connect succeeded, so a failed attempt leaves no names behind.
    FtCopy(S->system, system);
    FtCopy(S->user, user);
    FtCopy(S->account, account);
    S->connected = 1;
    explicit_bzero(&w, sizeof w);
    return FT_OK;
}

int FtcliDisconnect(ftcli_words *W, ftcli_settings *S)
{
    if (!FtArgsOk(W, 0, S)) return FT_EDISCONNECT;
    int rc = RfcDisconnect();
    if (rc != 0) {
        ShowCode(rc);
        return FT_EDISCONNECT;
    }
    // Only a successful disconnect clears the session; after a failure the settings still show it
    // as connected.
    FtcliForget(S);
    return FT_OK;
}

int FtcliStatus(ftcli_words *W, ftcli_settings *S)
{
    // Does not use FtArgsOk, which demands a session: status must work without one too.
    if (FtCount(W, 1) > 0) {
        FtNotice(MSG_ARGS);
        return FT_ESTATUS;
    }
    printf("\n%s\n\n", FtMsg(MSG_ST_TITLE));
    if (S->connected) {
        char shown[FT_WORD_LEN];
        printf("%s %s\n", FtMsg(MSG_ST_SYSTEM), FtShown(S->system, shown));
        printf("%s %s\n", FtMsg(MSG_ST_USER), FtShown(S->user, shown));
        printf("%s %s\n", FtMsg(MSG_ST_ACCOUNT), FtShown(S->account, shown));
    } else {
        printf("%s\n", FtMsg(MSG_ST_NOT_CONNECTED));
    }
    printf("\n");
    printf("%s %s\n", FtMsg(MSG_ST_BIN), FtMsgUpper(S->bin ? MSG_ON : MSG_OFF));
    printf("%s %s\n", FtMsg(MSG_ST_OVERWRITE), FtMsgUpper(S->overwrite ? MSG_ON : MSG_OFF));
    printf("\n");
    return FT_OK;
}

void FtcliDefaults(ftcli_settings *S)
{
    FtCopy(S->mod, FtcliDefaultMod);
    S->bin = 0;
    S->overwrite = 0;
}

int FtcliSet(ftcli_words *W, ftcli_settings *S)
{
    ftcli_words w = *W;
    while (FtCount(&w, 1) == 0) {
        FtNotice(MSG_ASK_OPTION);
        if (FtAsk(CommandPrompt(MSG_SET, 0).c_str(), &w, 1, FT_LINE_PLAIN) != 0) {
            printf("\n");
            return FT_ESET;
        }
    }
    if (FtCount(&w, 1) > 2) {
        FtNotice(MSG_ARGS);
        return FT_ESET;
    }
    const char *value = w.w[2];
    // The cases are offsets from MSG_SET_MOD, so they depend on the four option messages keeping
    // consecutive numbers in this order.
    int option = FtLookup(w.w[1], MSG_SET_MOD, MSG_SET_ALL);
    switch (option) {
    case 0:   // mod: the modulo comes from the create file command itself
        return FT_OK;
    case 1:
    case 2: {
        int bin = option == 1;
        // A missing value counts as off, so the option word alone switches it off. A bad value is
        // reported and the setting keeps its old state.
        int v = OnOff(value);
        if (v < 0) {
            NoticeWord(bin ? MSG_BAD_BIN : MSG_BAD_OVERWRITE, value);
            return FT_ESET;
        }
        (bin ? S->bin : S->overwrite) = v;
        return FT_OK;
    }
    case 3:
        if (*value) {
            FtNotice(MSG_ARGS);
            return FT_ESET;
        }
        FtcliDefaults(S);
        return FT_OK;
    default:
        NoticeWord(MSG_BAD_OPTION, w.w[1]);
        return FT_ESET;
    }
}

// ---- remote file commands -------------------------------------------------------------

int FtcliCreate_File(ftcli_words *W, ftcli_settings *S)
{
    ftcli_words w = *W;
    if (FileWords(&w, S, 1, MSG_CREATEFILE, MSG_ASK_CREATE, MSG_ASK_DICT_CREATE) != 0) return FT_ECREATE;
    int dict = FtIsDict(w.w[1]);
    // DICT moves the words along by one: the modulo is word 3 after DICT and a name, otherwise
    // word 2.
    const char *modulo = w.w[dict ? 3 : 2];
    if (*modulo) {
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(modulo, &end, 10);
        // strtoul alone would accept a sign, so "-5" is caught by the digit test; errno catches a
        // number too large for unsigned long. The number is only checked: the word itself is
        // passed on as typed.
        bool digits = strspn(modulo, "0123456789") == strlen(modulo);
        if (!digits || errno != 0 || v == 0) {
            NoticeWord(MSG_BAD_MODULO, modulo);
            return FT_ECREATE;
        }
    } else {
        // Without a modulo word the setting is used, which FtcliDefaults makes "11".
        modulo = S->mod;
    }
    // Kept in a variable so that the pointer from c_str stays valid during the call.
    std::string name = FileName(&w, dict);
    return RemCreateFile(name.c_str(), modulo, S) == 0 ? FT_OK : FT_ECREATE;
}

int FtcliDelete_File(ftcli_words *W, ftcli_settings *S)
{
    ftcli_words w = *W;
    if (FileWords(&w, S, 0, MSG_DELETEFILE, MSG_ASK_DELETE, MSG_ASK_DICT_DELETE) != 0) return FT_EDELFILE;
    std::string name = FileName(&w, FtIsDict(w.w[1]));
    return RemDeleteFile(name.c_str(), S) == 0 ? FT_OK : FT_EDELFILE;
}

int FtcliDelete_Item(ftcli_words *W, ftcli_settings *S)
{
    ftcli_words w = *W;
    for (;;) {
        int dict = FtIsDict(w.w[1]);
        int n = FtCount(&w, 1);
        int file = dict ? 2 : 1;   // index of the file word; the item follows it
        if (!FtArgsOk(&w, file + 1, S)) return FT_EDELITEM;
        // Complete when exactly the file and the item are there. DICT with a file gives n 2 and
        // file 2, so the item is asked for and read into word 3.
        if (n == file + 1) break;
        std::string prompt;
        // A missing file is asked for first. The answer may hold file and item together, and then
        // the next pass ends the loop.
        if (n < file) {
            FtNotice(dict ? MSG_ASK_DICT_FILE : MSG_ASK_FILE);
            prompt = CommandPrompt(MSG_DELETEITEM, dict);
        } else {
            FtNotice(MSG_ASK_ITEM);
            // Passes 0 for the dictionary because WordsSoFar already repeats a DICT that was
            // typed.
            prompt = CommandPrompt(MSG_DELETEITEM, 0) + WordsSoFar(&w, 1);
        }
        // Reading from n + 1 keeps the words already given, and the next pass checks the whole
        // line again.
        if (FtAsk(prompt.c_str(), &w, n + 1, FT_LINE_PLAIN) != 0) {
            printf("\n");
            return FT_EDELITEM;
        }
    }
    int dict = FtIsDict(w.w[1]);
    std::string name = FileName(&w, dict);
    const char *item = w.w[dict ? 3 : 2];
    // An item word of just "*" stands for the whole contents of the file; the notice is shown only
    // if all deletions succeeded.
    if (strcmp(item, "*") == 0) {
        if (RemDeleteAllItems(name.c_str(), S) != 0) return FT_EDELITEM;
        FtNotice(MSG_ALL_DELETED);
        return FT_OK;
    }
    return RemDeleteItem(name.c_str(), item, S) == 0 ? FT_OK : FT_EDELITEM;
}

int FtcliQuit(ftcli_words *, ftcli_settings *) { return FT_QUIT; }

// ---- the settings file ----------------------------------------------------------------

int FtcliReadSetup(FILE *F, ftcli_settings *S)
{
    // Lines take effect in S as they are read, so a rejected file may already have changed some
    // settings; that is why FtcliSetUp restores the defaults. Comments and empty lines are counted
    // too, so a file of comments is not an empty one.
    int lines = 0;
    for (;;) {
        char line[FT_LINE_LEN];
        size_t n = 0;
        int c;
        // c keeps the character that ended the loop, which tells a finished line from the end of
        // the file.
        while ((c = getc(F)) != EOF && c != '\n') {
            // Tested before storing: 79 characters and a newline pass, an 80th character rejects
            // the file, and there is always room for the terminator.
            if (n == FT_LINE_LEN - 1) {   // longer than 79 characters
                FtNotice(MSG_RC_LONG);
                return -1;
            }
            line[n++] = static_cast<char>(c);
        }
        line[n] = '\0';
        if (c == EOF) {
            if (n > 0) {   // a last line without its newline
                FtNotice(MSG_RC_LONG);
                return -1;
            }
            if (lines == 0) {
                FtNotice(MSG_RC_EMPTY);
                return -1;
            }
            return 0;
        }
        lines++;
        if (n == 0 || line[0] == '#') continue;
        printf("%s", FtMsg(MSG_PROMPT));
        FtEchoLine(line, FT_LINE_COMMAND);
        ftcli_words w;
        FtSplit(line, &w, 0);
        // Any other command, known or not, rejects the file, so a settings file cannot connect,
        // transfer or delete.
        if (IdentifySubCom(w.w[0]) != FT_ROW_SET) {
            NoticeWord(MSG_RC_ONLY_SET, w.w[0]);
            return -1;
        }
        if (FtcliSet(&w, S) != FT_OK) return -1;
    }
}

void FtcliSetUp(ftcli_settings *S)
{
    // Set before looking for a file, so the settings are valid even when there is none.
    FtcliDefaults(S);
    std::string path = FtcliSetUpFileName;
    int where = MSG_RC_HERE;
    FILE *f = fopen(path.c_str(), "re");
    const char *home = getenv("HOME");
    // HOME is tried only when the file here could not be opened. A file here that is rejected does
    // not lead on to the one in HOME.
    if (!f && home) {
        path = std::string(home) + "/" + FtcliSetUpFileName;
        where = MSG_RC_HOME;
        f = fopen(path.c_str(), "re");
    }
    if (!f) return;
    FtNotice(where);
    if (FtcliReadSetup(f, S) != 0) {
        FtNotice(MSG_RC_REJECTED);
        FtcliDefaults(S);
    }
    fclose(f);
}

// ---- one command line ----------------------------------------------------------------

int FtcliCommand(ftcli_words *W, const char *Line, ftcli_settings *S)
{
    if (W->w[0][0] == '!') {
        // The command is taken from the line itself, not from the split words, so its spacing and
        // length survive. The first "!" is the one that starts the first word, even after leading
        // blanks.
        const char *bang = strchr(Line, '!');
        FtcliShell(bang ? bang + 1 : "");
        return FT_OK;
    }
    int row = IdentifySubCom(W->w[0]);
    if (row >= 0) return FtcliComs[row].Handler(W, S);
    // Comes after the table lookup, so a "?" word is a help request only when no row matches it.
    if (W->w[0][0] == '?') return FtcliHelpAlias(W, S);
    // An empty line passes silently. An unknown word is reported but still gives FT_OK, as does a
    // shell escape.
    if (W->w[0][0]) NoticeWord(MSG_UNKNOWN, W->w[0]);
    return FT_OK;
}
