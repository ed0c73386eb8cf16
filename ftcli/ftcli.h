// ftcli: the interactive file transfer program. Copies items between remote
// record files (iox) and local directories (the local record-file layer),
// creates and deletes remote files and items. Every text it shows is a
// record of the message file.
#pragma once

#include <cstdio>

enum {
    FT_WORD_LEN = 80,       // a word of a command line, terminator included
    FT_LINE_LEN = 80,       // an input line, terminator included
    FT_WORDS = 5,           // words of a command line
    FT_MSG_LEN = 80,        // a message text
    FT_XFER_BUF = 2048,     // transfer buffer: remote items come in pieces of this size
    FT_LIST_ID = 98,        // longest remote id of a "*" get
};

// Message numbers.
enum {
    MSG_HELP = 61, MSG_CONNECT = 62, MSG_GET = 63, MSG_PUT = 64, MSG_DISCONNECT = 65, MSG_STATUS = 66,
    MSG_SET = 67, MSG_CREATEFILE = 68, MSG_DELETEFILE = 69, MSG_DELETEITEM = 70, MSG_QUIT = 71,
    MSG_SET_MOD = 72, MSG_SET_BIN = 73, MSG_SET_OVERWRITE = 74, MSG_SET_ALL = 75,
    MSG_ON = 76, MSG_OFF = 77,
    MSG_PROMPT = 78, MSG_DICT = 79, MSG_ASK_REMOTE = 80, MSG_ASK_LOCAL = 81,
    MSG_MAIN_HELP = 82,     // 82..101
    MSG_CMD_HELP = 102,     // page of command row k: 102 + 20 (k - 1) .. 121 + 20 (k - 1)
    MSG_HELP_LINES = 20,
    MSG_END_OF_INPUT = 302, MSG_ARGS = 303, MSG_UNKNOWN = 304, MSG_FAILED_XFERS = 305,
    MSG_RC_HERE = 306, MSG_RC_REJECTED = 307, MSG_RC_HOME = 308, MSG_RC_EMPTY = 309, MSG_RC_LONG = 310,
    MSG_RC_ONLY_SET = 312,
    MSG_ALREADY = 313, MSG_NOT_CONNECTED = 314,
    MSG_ST_TITLE = 315, MSG_ST_SYSTEM = 316, MSG_ST_USER = 317, MSG_ST_ACCOUNT = 318, MSG_ST_BIN = 319,
    MSG_ST_OVERWRITE = 320, MSG_ST_NOT_CONNECTED = 321,
    MSG_BAD_OPTION = 322, MSG_BAD_MODULO = 323,
    MSG_ASK_DICT_CREATE = 324, MSG_ASK_CREATE = 325, MSG_ASK_DICT_DELETE = 326, MSG_ASK_DELETE = 327,
    MSG_ASK_ITEM = 328, MSG_ASK_DICT_FILE = 329, MSG_ASK_FILE = 330, MSG_ALL_DELETED = 331,
    MSG_ASK_DICT_LOCAL = 326,   // the same text asks for the directory after a lone DICT
    MSG_ASK_CONNECT = 332, MSG_ASK_OPTION = 333, MSG_BAD_BIN = 335, MSG_BAD_OVERWRITE = 336,
    MSG_REMOTE_DENIED = 337, MSG_EXISTS = 338, MSG_TRANSFERRED = 339, MSG_LOCAL_DENIED = 340,
    MSG_LOCAL_BASE = 341,   // local codes 4097..4116
    MSG_LOCAL_OTHER = 361, MSG_OUT_OF = 364,
};

// Handler results.
enum {
    FT_OK = 0,
    FT_EGET = 9000, FT_EPUT = 9001, FT_QUIT = 9002, FT_ECONNECT = 9003, FT_EDISCONNECT = 9004,
    FT_ESTATUS = 9005, FT_ESET = 9006, FT_ECREATE = 9007, FT_EDELFILE = 9008, FT_EDELITEM = 9009,
};

inline constexpr char FtcliDefaultMod[] = "11";
inline constexpr char FtcliSetUpFileName[] = ".ftclirc";
inline constexpr char FtcliDictWord[] = "DICT";      // the argument that names a dictionary (exact case)
inline constexpr char FtcliEmptyWord[] = "\"\"";     // a pair of double quotes: an empty word

struct ftcli_settings {
    char system[FT_WORD_LEN];
    char user[FT_WORD_LEN];       // as typed: may hold a comma and a password
    char account[FT_WORD_LEN];    // likewise
    char mod[FT_WORD_LEN];
    int bin;
    int overwrite;
    int connected;
};

// A command line: words[0] the command, words 1..4 its arguments; missing ones empty.
struct ftcli_words {
    char w[FT_WORDS][FT_WORD_LEN];
};

typedef int (*ftcli_handler)(ftcli_words *Words, ftcli_settings *S);
struct ftcli_com {
    int Message;
    ftcli_handler Handler;
};
extern const ftcli_com FtcliComs[11];
enum { FT_ROW_HELP = 0, FT_ROW_CONNECT = 1, FT_ROW_SET = 6, FT_ROWS = 11 };

// ---- ftcli_io.cpp: texts, input, words ---------------------------------------------

// Text of message N (in one of a few rotating buffers, so several may be
// used in one print); the failure text when it cannot be read.
const char *FtMsg(int N);
// Upper-cased text of message N.
const char *FtMsgUpper(int N);

// 1 when input lines are echoed (standard input is not a terminal).
extern int FtcliEcho;

// What a line is read for: its echo cuts passwords accordingly.
enum ftcli_line_kind {
    FT_LINE_COMMAND = 0,    // a command line: a connect command has its user and account cut
    FT_LINE_CONNECT = 1,    // the connect prompt: words 0..2 are system, user, account
    FT_LINE_PLAIN = 2,
};
// Reads one line (at most 79 characters kept, the rest dropped) into Line
// and echoes it when FtcliEcho is set. 0, or -1 at the end of input (a last
// line without a newline is dropped).
int FtReadLine(char (&Line)[FT_LINE_LEN], ftcli_line_kind Kind);
// Prints Prompt ("%s", flushed), then reads a line of words into W (from
// word First on; earlier words are kept). 0, or -1 at the end of input.
int FtAsk(const char *Prompt, ftcli_words *W, int First, ftcli_line_kind Kind);
// Splits Line at white space into W's words from First on (the rest empty).
void FtSplit(const char *Line, ftcli_words *W, int First);
// Echo of a line: the line itself, or, when it is a connect (Kind), its
// words with the user and account cut at their first comma.
void FtEchoLine(const char *Line, ftcli_line_kind Kind);

// Number of non-empty words from First on (words stop at the first empty one).
int FtCount(const ftcli_words *W, int First);
// Index among messages First..Last whose text Word (lower-cased) is a prefix
// of; -1 when none or more than one.
int FtLookup(const char *Word, int First, int Last);
// Row of FtcliComs for Word, or -1.
int IdentifySubCom(const char *Word);
// Word for display: cut at its first comma; a pair of double quotes when empty.
const char *FtShown(const char *Word, char (&Out)[FT_WORD_LEN]);
// A word of a pair of double quotes is empty.
const char *FtUnquote(const char *Word);
// Copies at most FT_WORD_LEN - 1 characters.
void FtCopy(char (&To)[FT_WORD_LEN], const char *From);
// A notice: message N as "[%s]\n".
void FtNotice(int N);
// 1 when Word is the DICT argument (exact case).
int FtIsDict(const char *Word);
// The checks a file command makes first: at most Most argument words (else
// message 303), and a session (else 314). 1 when both hold.
int FtArgsOk(const ftcli_words *W, int Most, const ftcli_settings *S);

// ---- ftcli_cmds.cpp: commands, help, settings file -------------------------------------

int FtcliHelp(ftcli_words *W, ftcli_settings *S);
int FtcliHelpAlias(ftcli_words *W, ftcli_settings *S);
int FtcliConnect(ftcli_words *W, ftcli_settings *S);
int FtcliDisconnect(ftcli_words *W, ftcli_settings *S);
int FtcliStatus(ftcli_words *W, ftcli_settings *S);
int FtcliSet(ftcli_words *W, ftcli_settings *S);
int FtcliCreate_File(ftcli_words *W, ftcli_settings *S);
int FtcliDelete_File(ftcli_words *W, ftcli_settings *S);
int FtcliDelete_Item(ftcli_words *W, ftcli_settings *S);
int FtcliQuit(ftcli_words *W, ftcli_settings *S);
void FtcliShell(const char *Command);

// Defaults: mod "11", bin and overwrite off (the session fields are kept).
void FtcliDefaults(ftcli_settings *S);
// Reads the settings file F: 0, or -1 when it is rejected (its message is
// printed; the caller then puts the defaults back).
int FtcliReadSetup(FILE *F, ftcli_settings *S);
// Looks for the settings file in the current directory, then in HOME, and reads it.
void FtcliSetUp(ftcli_settings *S);
// Runs the handler of a command line. 9002 ends the loop.
int FtcliCommand(ftcli_words *W, const char *Line, ftcli_settings *S);

// ---- ftcli_xfer.cpp: transfers and reporting ------------------------------------------

int FtcliGet(ftcli_words *W, ftcli_settings *S);
int FtcliPut(ftcli_words *W, ftcli_settings *S);
int GetTransfer(const char *Remote, const char *Item, const char *Local, ftcli_settings *S);
int PutTransfer(const char *Remote, const char *Item, const char *Local, ftcli_settings *S);
int RemCreateFile(const char *Name, const char *Modulo, ftcli_settings *S);
int RemDeleteFile(const char *Name, ftcli_settings *S);
int RemDeleteItem(const char *File, const char *Item, ftcli_settings *S);
int RemDeleteAllItems(const char *File, ftcli_settings *S);
// A local result through its message ("[%s]\n").
void FtcliError(int Code);
// Session-ending library codes end the session: disconnected, names cleared.
void CheckFatal(int Code, ftcli_settings *S);
// An iox failure: its text ("[%s]\n"), then CheckFatal.
void FtcliReport(int Code, ftcli_settings *S);
// Clears the session fields (the password words are overwritten).
void FtcliForget(ftcli_settings *S);
