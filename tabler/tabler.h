// tabler: interactive maintenance of the route file and the users file.
//
//   tabler -v                      the version on standard error
//   tabler usersfile 1..7          users-file commands (3vordi: root's password change)
//   tabler WORD add|delete|list|prtlist|verify|edit
//
// Every command loads the file it works on into memory (blank lines
// dropped) and works on that copy; a change is committed by replacing the
// whole file: under the lock the file is read again, the change applied,
// the result read by the system's own reader, written to a new file beside
// it, synced and renamed over the old one. Nothing is written otherwise.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vys_route.h"

// ---- Globals ----------------------------------------------------------------

extern const char route_file[];   // "/etc/ROUTE-FILE"
extern const char users_path[];   // "/etc/USERS-FILE"
extern const char RouteFileLock[];
extern const char Version[];

// The memory copy of the file in hand, blank lines dropped, and the file's
// bytes as loaded (what an edit or delete must still find at its commit).
extern std::string file_buffer;
extern std::string file_loaded;

// One route entry or users-file record: the offset of its first byte and
// of the byte after its last one, in file_buffer.
struct sys_entry {
    size_t Start;
    size_t End;
};
extern std::vector<sys_entry> sys_record;   // sys_max = sys_record.size()

// ---- Prompting (tb_io.cpp) ----------------------------------------------------

// Prints "\n" and Prompt, reads a line (at most 1000 characters kept) and
// returns the answer cut to Size - 1 characters when longer than Size. "q"
// and the end of input restore the terminal and end the program with 1.
std::string get_input(int Size, const char *Prompt);
// "y" or "Y".
bool TbYes(const char *Prompt);
// Asks until the leading decimal digits of the answer (none: 0) lie in
// Low..High, printing Error after each miss.
int GetValidIntInput(int Low, int High, const char *Prompt, const char *Error);
// "\ncommit entry [y,(n),q] :": 0 on yes, else "\nnot committed.\n" and -1.
int commit_entry();
// 0 when every character is a hexadecimal (decimal) digit, the empty text too; else -1.
int is_string_hex(const std::string &S);
int is_string_dec(const std::string &S);
void StringToUpperCase(std::string &S);
extern const char HexComplaint[];   // "\nA-F, a-f, 0-9 digits only."
extern const char ReaderComplaint[]; // "\ninvalid for the ROUTE-FILE reader.\n"

// Terminal echo for password prompts (tcgetattr/tcsetattr on standard
// input). Echo comes back on every way out: TbEchoOn, "q", the end of
// input, SIGINT, SIGTERM and SIGHUP (TbInstallSignals).
void TbEchoOff();
void TbEchoOn();
void TbInstallSignals();
[[noreturn]] void TbQuit(int Status);

// 0 when Path exists and is a directory (Kind '2') or is not one (Kind
// '4'); else its message and -1.
int TablerPath(const std::string &Path, char Kind);

// Network types and their default devices.
enum tb_net { NET_UNKNOWN = 0, NET_NULL = 2, NET_FULL = 4, NET_LOOP = 8, NET_X25 = 16, NET_WEX = 32, NET_TCP = 64 };
struct tb_net_device {
    tb_net Net;
    const char *Device;
};
inline constexpr tb_net_device TbNetDevices[] = {
    {NET_NULL, "/dev/vys/tp4-nnw0"}, {NET_FULL, "/dev/vys/tp4-fnw0"}, {NET_LOOP, "/dev/vys/tp4-lb0"},
    {NET_X25, "/dev/vys/x250"},      {NET_WEX, "/dev/vys/wex0"},      {NET_TCP, "/dev/vys/tcp0"},
};

// Machine families of the provider defaults.
enum tb_machine { TB_I386, TB_SUN, TB_M88K, TB_AIX, TB_OTHER };
// 0 with the family; -1 after "\nCouldn't get machine name.\n".
int machine_type(tb_machine *Family);

// ---- Privileges (tb_main.cpp) ---------------------------------------------------

// Installed set-uid root, tabler runs with the caller's rights; the users-file
// command "7" alone raises them for its reads of the users file and the
// scrambler's setting and for its rewrite.
void TbRaise();
void TbLower();
// Gives root up for good (command "7" once it has written, and every way out).
void TbDropRoot();

// ---- Files (tb_file.cpp) ----------------------------------------------------------

// Loads Path into file_buffer (blank lines dropped) and file_loaded: 0, or
// -2 after the Part's message.
int load_file(const char *Path);
// The entries of the route file, the records of the users file, in file_buffer.
void IndexRoute();
std::vector<sys_entry> IndexRouteText(const std::string &T);
void IndexUsers();
std::vector<sys_entry> IndexUsersText(const std::string &T);
// Lines [Start, End) of file_buffer as one text.
std::string EntryText(size_t Index);

// Which file a commit replaces, and how its new text is checked.
enum tb_kind { TB_ROUTE, TB_USERS };

// Commits a change of Path: takes the lock, reads the file as it is now,
// lets Change turn that text into the new one (a non-zero result refuses:
// Change has said why), has the new text read by the system's reader
// (Check, for the users file, then looks at what it read), writes it whole
// and renames it into place. 0 when written; -1 otherwise, the reason
// printed ("not committed" or the write message).
// How replaces the file whole either way; it names the open in the message
// when the new file cannot be made (TB_APPEND for new entries and records).
struct users_file;   // hub_users.h
enum tb_how { TB_REWRITE, TB_APPEND };
int TbCommit(tb_kind Kind, const char *Path, const std::function<int(std::string &Text)> &Change,
             const std::function<int(const users_file &Read)> &Check = nullptr, tb_how How = TB_REWRITE);
// A change that needs the file as loaded: replaces the text with
// file_buffer, or refuses when the file changed since it was loaded.
int TbWhole(std::string &Text, const char *Path);

// The route file read by the library's parser (both kinds) into *Rf:
// Text given, or the file itself. 0 or the reader's code.
int TbParseRoute(const std::string &Text, routefile *Rf);
int TbParseRouteFile(routefile *Rf);
// The reader's error text of a code.
std::string TbErrorText(int Code);

// ---- Route entries (tb_route.cpp) ---------------------------------------------------

// Name of the entry starting at Start (the text before its first ':', with
// the white space before it skipped), and the letter after it.
std::string EntryName(const std::string &T, size_t Start);
char EntryLetter(const std::string &T, size_t Start);
// 1-based index of an entry whose name is Name (and letter, when not 0), else 0.
int find_sys_name(const std::string &Name, char Letter);
int sys_name_exists(const std::string &Name);

// Entry forms by their skeletons.
enum tb_form { TB_OSI, TB_HOSTNAME, TB_TCP, TB_QUANDEL, TB_BELMARX, TB_QTYPE, TB_ALT, TB_LOCAL, TB_HEARTBEAT,
               TB_CORRUPT };
extern const char trans_pattern[], host_pattern[], tcp_pattern[], qx_bx_pattern[], q_pattern[], lh_pattern[],
    subrec_pattern[], wex_pattern[];
// 0 when the text from Start fits Pattern (Mode '4' route entries, '5'
// users-file sub-records), else non-zero.
int match_pattern(const std::string &T, size_t Start, const char *Pattern, char Mode);
tb_form EntryForm(const std::string &T, size_t Start);

// A field of an entry: [B, E) in the text.
struct tb_field {
    size_t B = 0, E = 0;
    bool Found = false;
};
// The fields of an entry, by what they hold (absent ones not Found).
struct tb_fields {
    tb_field Name, Type, Device, Iface, Provider, Address, Info, Comment;
    std::vector<tb_field> Addr;   // the address split at '/' (OSI, TCP)
    std::vector<tb_field> Lines;  // fields of the continuation lines, in order (L, Q, U)
    size_t End = 0;               // end of the entry's last field line
};
tb_fields map_entry(const std::string &T, size_t Start, size_t End);
std::string Field(const std::string &T, const tb_field &F);

// "\nSystem name        : "... for the entry [Start, End) of T.
void display_system(const std::string &T, size_t Start, size_t End);
// The numbered name list with its pauses: the number picked in a pause, or 0.
int list_systems();
// Count lines by Line (0-based), pausing with ":" after the 23rd and then
// every 22 more: a number 1..Count typed there is returned at once, else 0.
int TbPagedList(int Count, const std::function<void(int)> &Line);
// The letter's kind word of the name list.
const char *KindWord(const std::string &T, size_t Start);

// load_file and IndexRoute of the route file, which is also read by the
// library's parser: a file that does not read is reported at once. 0 or -2.
int TbLoadRoute();
// Route commands.
void add_details();
void route_list(bool ToFile);
void route_delete();
void route_edit();
void route_verify();
// "\nline %d too long." for each line of Raw of 79 characters or more.
void check_comments(const std::string &Raw);
// 1 when the reader keeps an OSI TSAP ("NN,DIGITS") as typed; else the
// complaint is printed and 0.
bool TbTsapKept(const std::string &Tsap);
// Is a name acceptable to the reader ("\ninvalid for the ROUTE-FILE reader.\n" when not).
bool TbNameOk(const std::string &Name);
// Is a line of this length acceptable (at most 79 characters).
bool TbLineOk(size_t Length);

// ---- Users file (tb_users.cpp) ------------------------------------------------------

void users_command(const std::string &Word);
