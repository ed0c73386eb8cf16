// vys_print -sSYSTEM [-uUSER] [-aACCOUNT] [-rSERVER] [-qQUEUE] [-oOPTIONS]
//           [-nCOPIES] [-fFILE] [-dDEBUG] [-lLINES] [-tTABS] [-wMINUTES]
// Prints a file (or standard input) on a printer queue of a database host:
// a session to its printer server, then the assign, open, data and close
// packets, each answered by the server. The first problem ends the program
// with its own exit status.
#include "pr_answer.h"

#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_trace.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {


enum : uint16_t {
    PR_ASSIGN = 0x8110,
    PR_OPEN = 0x8100,
    PR_DATA = 0x8102,
    PR_CLOSE = 0x8101,
};

enum {
    PR_REFERENCE = 1,
    PR_ASSIGN_BUF = 100,        // assign data: queue, options, copies, each ended by a mark
    PR_PACKET_MARK = 950,       // a buffer holding more than this is sent
    PR_PRINT_BUF = 1000,
    PR_TEXT_LEN = 80,
    PR_MS_PER_MINUTE = 60000,
    PR_CONNECT_TIMEOUT = 1,     // minutes
};
static_assert(PR_PACKET_MARK + 1 <= PR_PRINT_BUF, "the packet that crosses the mark fits the buffer");

const char PrintLogPath[] = "/tmp/PRINTLOG";
const uint8_t Mark = 0xFE;

struct pr_settings {
    std::string System;
    std::string User;
    std::string Account = "SERVERS";
    std::string Server = "PRINTER-SERVER";
    std::string Queue = "STANDARD";
    std::string Options;
    std::string Copies = "1";
    std::string File;           // empty: standard input
    int Debug = 0;
    int LineExpand = 1;
    int TabExpand = 8;
    int WaitMinutes = 5;
};

pr_settings Set;
FILE *Log = nullptr;        // the debug log; null while debug is off
VYS_SREF Handle = 0;
int Input = STDIN_FILENO;

// A debug line: "%s : %d" with a code or count, else "%s".
void PrintLog(const char *Text, int Code, bool WithCode = true)
{
    if (!Log) return;
    if (WithCode)
        fprintf(Log, "%s : %d\n", Text, Code);
    else
        fprintf(Log, "%s\n", Text);
    fflush(Log);
}
void PrintLog(const char *Text) { PrintLog(Text, 0, false); }

void PrintLogF(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintLogF(const char *Fmt, ...)
{
    if (!Log) return;
    char text[512];
    va_list ap;
    va_start(ap, Fmt);
    vsnprintf(text, sizeof text, Fmt, ap);
    va_end(ap);
    PrintLog(text);
}

// "Reason : <text of Code>" with the code.
void Reason(int Code)
{
    char text[PR_TEXT_LEN];
    (void)VycError(Code, text);
    std::string line = std::string("Reason : ") + text;
    PrintLog(line.c_str(), Code);
}

[[noreturn]] void Leave(int Status)
{
    if (Log) fflush(Log);
    exit(Status);
}

// Disconnects (result not looked at) and ends with Status.
[[noreturn]] void Fail(int Status)
{
    (void)VycDisconnect(Handle);
    Leave(Status);
}

// A decimal option value; out of range values are held at the limits.
int Number(const char *Text)
{
    errno = 0;
    long v = strtol(Text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Options: each one argument of "-", the letter and the value. Returns 0 or
// the exit status of a letter not in the table. Values of -u and -a are
// overwritten once copied.
int ParseOptions(int Argc, char **Argv)
{
    for (int i = 1; i < Argc; i++) {
        char *a = Argv[i];
        if (a[0] != '-') continue;
        char *v = a + (a[1] ? 2 : 1);
        switch (a[1]) {
        case 's': Set.System = v; break;
        case 'u': Set.User = v; explicit_bzero(v, strlen(v)); break;
        case 'a': Set.Account = v; explicit_bzero(v, strlen(v)); break;
        case 'r': Set.Server = v; break;
        case 'q': Set.Queue = v; break;
        case 'o': Set.Options = v; break;
        case 'n': Set.Copies = v; break;
        case 'f': Set.File = v; break;
        case 'd': Set.Debug = Number(v); break;
        case 'l': Set.LineExpand = Number(v); break;
        case 't': Set.TabExpand = Number(v); break;
        case 'w': Set.WaitMinutes = Number(v); break;
        default: return PR_BADOPTION;
        }
    }
    // The assign data must fit its buffer: queue, options, copies and their marks.
    if (Set.Queue.size() + Set.Options.size() + Set.Copies.size() + 3 > PR_ASSIGN_BUF) return PR_BADOPTION;
    return PR_OK;
}

// The debug log: standard output when standard error is a terminal, else
// /tmp/PRINTLOG, appended to with the user's own ids; it must be a regular
// file of the user (no link followed, nothing else written to).
int OpenLog()
{
    if (isatty(STDERR_FILENO)) {
        Log = stdout;
        return PR_OK;
    }
    int fd = open(PrintLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return PR_NOLOG;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() ||
        fcntl(fd, F_SETFL, O_APPEND) != 0 || !(Log = fdopen(fd, "a"))) {
        close(fd);
        return PR_NOLOG;
    }
    return PR_OK;
}

std::string Cut(const std::string &Text) { return Text.substr(0, Text.find(',')); }

void LogSettings()
{
    PrintLogF("\nDebug level:\t%d", Set.Debug);
    PrintLogF("System name:\t%s", Set.System.c_str());
    PrintLogF("User name:\t%s", Cut(Set.User).c_str());
    PrintLogF("Account name:\t%s", Cut(Set.Account).c_str());
    PrintLogF("Server name:\t%s", Set.Server.c_str());
    PrintLogF("Queue name:\t%s", Set.Queue.c_str());
    PrintLogF("Options: \t%s", Set.Options.c_str());
    PrintLogF("Copies:  \t%s", Set.Copies.c_str());
    PrintLogF("Line Expand:\t%d", Set.LineExpand);
    PrintLogF("Tab Expand:\t%d", Set.TabExpand);
    PrintLogF("Waittime:\t%d", Set.WaitMinutes);
    PrintLogF("File name:\t%s\n", Set.File.c_str());
}

// Milliseconds of the wait for an answer: 0 does not wait, negative waits without limit.
int WaitMs()
{
    if (Set.WaitMinutes < 0) return -1;
    if (Set.WaitMinutes > INT_MAX / PR_MS_PER_MINUTE) return INT_MAX;
    return Set.WaitMinutes * PR_MS_PER_MINUTE;
}

// Waits for the answer to a packet; anything but an accepting answer ends the program.
void GetOK(VYS_SREF H)
{
    pr_answer a = PrGetAnswer(H, WaitMs());
    if (a.Status == PR_OK) return;
    PrintLog(a.Why, a.Code);
    if (a.Reason) Reason(a.Code);
    Fail(a.Status);
}

// Sends one packet and waits for its answer.
void PrMakeZdxPacket(VYS_SREF H, uint16_t Function, int Reference, int QualLength, int DataLength, uchar *Qual,
                     uchar *Data)
{
    mcb m = {.Function = Function, .Reference = static_cast<VYS_REF>(Reference), .QualLength = QualLength,
             .DataLength = DataLength, .QualBuffer = Qual, .DataBuffer = Data, .MaxQualLength = QualLength,
             .MaxDataLength = DataLength};
    int rc = VycSendMsg(H, &m);
    if (rc != VYS_OK) {
        PrintLog("Failed to send data", rc);
        Reason(rc);
        Fail(PR_NOSEND);
    }
    GetOK(H);
}

void PrConnect()
{
    (void)VycSetConnectOptions(0, PR_CONNECT_TIMEOUT);
    PrintLog("Connecting");
    int rc = VycConnect(&Handle, Set.System.c_str(), Set.User.c_str(), Set.Account.c_str(), Set.Server.c_str());
    explicit_bzero(Set.User.data(), Set.User.size());
    explicit_bzero(Set.Account.data(), Set.Account.size());
    if (rc != VYS_OK) {
        std::string line = "Failed to connect to " + Set.System;
        PrintLog(line.c_str(), rc);
        Reason(rc);
        Leave(PR_NOCONNECT);
    }
}

void PrAssign()
{
    uchar data[PR_ASSIGN_BUF];
    size_t n = 0;
    for (const std::string *t : {&Set.Queue, &Set.Options, &Set.Copies}) {
        memcpy(data + n, t->data(), t->size());
        n += t->size();
        data[n++] = Mark;
    }
    PrintLog("Sending : Assign form queue");
    PrMakeZdxPacket(Handle, PR_ASSIGN, PR_REFERENCE, 0, static_cast<int>(n), nullptr, data);
}

void PrOpen()
{
    PrintLog("Sending : Open print job");
    PrMakeZdxPacket(Handle, PR_OPEN, PR_REFERENCE, 0, 0, nullptr, nullptr);
}

// The print buffer; it is sent as soon as it holds more than the mark.
struct print_buf {
    uchar B[PR_PRINT_BUF];
    int Len = 0;

    void Send()
    {
        PrintLog("Sending Bytes", Len);
        PrMakeZdxPacket(Handle, PR_DATA, PR_REFERENCE, 0, Len, nullptr, B);
        Len = 0;
    }
    void Put(uchar c)
    {
        B[Len++] = c;
        if (Len > PR_PACKET_MARK) Send();
    }
};

void PrWrite()
{
    static print_buf out;
    uchar in[4096];
    for (;;) {
        ssize_t n = read(Input, in, sizeof in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {   // an input that cannot be read has not ended
            PrintLogF("Failed to read file : %s", Set.File.empty() ? "standard input" : Set.File.c_str());
            Fail(PR_NOFILE);
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; i++) {
            uchar c = in[i];
            if (c == '\n') {
                if (Set.LineExpand) out.Put('\r');
                out.Put('\n');
            } else if (c == '\t') {
                if (Set.TabExpand == 0) out.Put('\t');
                for (int k = 0; k < Set.TabExpand; k++) out.Put(' ');
            } else {
                out.Put(c);
            }
        }
    }
    if (out.Len > 0) out.Send();
}

void PrClose()
{
    PrintLog("Sending : Close print job");
    PrMakeZdxPacket(Handle, PR_CLOSE, PR_REFERENCE, 0, 0, nullptr, nullptr);
}

void PrDisconnect()
{
    PrintLog("Disconnecting ");
    int rc = VycDisconnect(Handle);
    if (rc != VYS_OK) {
        PrintLog("Failed to disconnect");
        Reason(rc);
        Leave(PR_NODISCONNECT);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return PR_NOARGS;
    if (int rc = ParseOptions(argc, argv); rc != PR_OK) return rc;
    // Library tracing stays off, also at the connect that reads JX_TRACE again.
    unsetenv("JX_TRACE");
    VysSetTrc(0);
    if (Set.Debug) {
        if (OpenLog() != PR_OK) return PR_NOLOG;
        PrintLog("*****QUANDEL_PRINT*******");
    }
    if (Set.System.empty()) {
        PrintLog("Destination not supplied");
        Leave(PR_NOSYSTEM);
    }
    if (!Set.File.empty()) {
        Input = open(Set.File.c_str(), O_RDONLY | O_CLOEXEC);
        if (Input < 0) {
            PrintLogF("Failed to open file : %s", Set.File.c_str());
            Leave(PR_NOFILE);
        }
    }
    LogSettings();

    PrConnect();
    PrAssign();
    PrOpen();
    PrWrite();
    PrClose();
    PrDisconnect();
    Leave(PR_OK);
}
