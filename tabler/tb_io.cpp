// Prompting: questions and answers, echo control, path and machine checks.
#include "tabler.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include "vys_signal.h"

// Questions go through get_input, on which the yes/no, commit and number prompts are built; an
// answer of q, or end of input before any character, leaves the program there through TbQuit.
// Turning echo off stores the terminal's modes in Saved and marks EchoIsOff. TbEchoOn, TbQuit and
// the signal handler all put the modes back through one function that acts only while the mark is
// set. The checks on strings, paths and the machine answer 0 for success and -1 for failure.
const char HexComplaint[] = "\nA-F, a-f, 0-9 digits only.";
const char ReaderComplaint[] = "\ninvalid for the ROUTE-FILE reader.\n";

namespace {

enum { LINE_MAX_KEPT = 1000 };

// The terminal's modes while echo is off, for every way out.
termios Saved;
volatile sig_atomic_t EchoIsOff = 0;

void RestoreEcho()
{
    if (EchoIsOff) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
        EchoIsOff = 0;
    }
}

void OnSignal(int Signal)
{
    RestoreEcho();   // tcsetattr is async-signal-safe
    (void)VysSigSet(Signal, SIG_DFL);
    // A signal is normally blocked while its own handler runs, so it is released here once the
    // default action is back; raise then ends the process by that same signal, and the parent sees
    // the true cause.
    sigset_t s = VysSigList({Signal});
    (void)VysSigRelseSet(s);
    raise(Signal);
}

} // namespace

void TbInstallSignals()
{
    for (int s : {SIGINT, SIGTERM, SIGHUP}) (void)VysSigSet(s, OnSignal);
}

void TbEchoOff()
{
    termios t;
    if (EchoIsOff || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &t) != 0) return;
    Saved = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Saved is filled before the mark is set, and the mark is set before the modes change, so a
    // signal between these steps finds modes it can put back.
    EchoIsOff = 1;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

void TbEchoOn() { RestoreEcho(); }

void TbQuit(int Status)
{
    RestoreEcho();
    TbDropRoot();
    fflush(stdout);
    exit(Status);
}

std::string get_input(int Size, const char *Prompt)
{
    printf("\n%s", Prompt);
    fflush(stdout);
    std::string line;
    int c;
    bool any = false;
    while ((c = getchar()) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < LINE_MAX_KEPT) line += static_cast<char>(c);
    }
    if (c == EOF && ferror(stdin) && errno == EINTR) clearerr(stdin);
    // An empty line is an answer, since its newline sets any; only end of input before the first
    // character, or a lone q, quits.
    if (!any || line == "q") TbQuit(1);
    if (Size > 0 && line.size() > static_cast<size_t>(Size)) line.resize(static_cast<size_t>(Size - 1));
    return line;
}

bool TbYes(const char *Prompt)
{
    std::string a = get_input(2, Prompt);
    return a == "y" || a == "Y";
}

int GetValidIntInput(int Low, int High, const char *Prompt, const char *Error)
{
    for (;;) {
        std::string a = get_input(20, Prompt);
        long v = 0;
        // Takes the leading digits and stops at the first other character: "12x" gives 12, and an
        // empty answer gives 0, which is refused and asked again when Low is 1.
        for (char c : a) {
            if (c < '0' || c > '9') break;
            v = v * 10 + (c - '0');
            if (v > 1000000000L) break;
        }
        if (v >= Low && v <= High) return static_cast<int>(v);
        printf("%s", Error);
    }
}

int commit_entry()
{
    if (TbYes("\ncommit entry [y,(n),q] :")) return 0;
    printf("\nnot committed.\n");
    return -1;
}

int is_string_hex(const std::string &S)
{
    for (char c : S)
        if (!isxdigit(static_cast<unsigned char>(c))) return -1;
    return 0;
}

int is_string_dec(const std::string &S)
{
    for (char c : S)
        if (c < '0' || c > '9') return -1;
    return 0;
}

void StringToUpperCase(std::string &S)
{
    for (char &c : S) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

int TablerPath(const std::string &Path, char Kind)
{
    struct stat st;
    if (stat(Path.c_str(), &st) != 0) {
        printf("\npath does not exist.");
        return -1;
    }
    bool dir = S_ISDIR(st.st_mode);
    if (Kind == '2' && !dir) {
        printf("\nnot a valid directory");
        return -1;
    }
    if (Kind == '4' && dir) {
        printf("\n\nnot an execuatable file");
        return -1;
    }
    return 0;
}

int machine_type(tb_machine *Family)
{
    utsname u;
    if (uname(&u) != 0) {
        printf("\nCouldn't get machine name.\n");
        return -1;
    }
    if (strcmp(u.machine, "i386") == 0)
        *Family = TB_I386;
    else if (strncmp(u.machine, "sun", 3) == 0)
        *Family = TB_SUN;
    else if (strcmp(u.machine, "m88k") == 0 || strcmp(u.machine, "M88100") == 0)
        *Family = TB_M88K;
    else if (strncmp(u.sysname, "AIX", 3) == 0)
        *Family = TB_AIX;
    else
        *Family = TB_OTHER;
    return 0;
}
