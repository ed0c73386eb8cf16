// jxkill's reading of its arguments: signal names and numbers, process
// ids. Header only: jxkill links no library, its fuzz target includes it too.
#pragma once

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <strings.h>

namespace jxkill {

struct sig_name {
    const char *Name;
    int Number;
};
inline const sig_name Signals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},     {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT}, {"IOT", SIGIOT},   {"BUS", SIGBUS},   {"FPE", SIGFPE},     {"KILL", SIGKILL},
    {"USR1", SIGUSR1}, {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},
    {"TERM", SIGTERM}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},
    {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU}, {"URG", SIGURG},   {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
    {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO}, {"POLL", SIGPOLL},
    {"PWR", SIGPWR},   {"SYS", SIGSYS},
};

// Decimal text of Lo..Hi, nothing else.
inline bool Number(const char *Text, long Lo, long Hi, long *Out)
{
    const char *p = Text;
    if (*p == '-') ++p;
    if (*p == '\0') return false;
    for (const char *q = p; *q; ++q)
        if (!isdigit(static_cast<unsigned char>(*q))) return false;
    errno = 0;
    long v = strtol(Text, nullptr, 10);
    if (errno != 0 || v < Lo || v > Hi) return false;
    *Out = v;
    return true;
}

// "9", "KILL" or "SIGKILL" in any case: the signal, or -1.
inline int SignalOf(const char *Text)
{
    long n;
    if (Number(Text, 0, NSIG - 1, &n)) return static_cast<int>(n);
    const char *t = strncasecmp(Text, "SIG", 3) == 0 ? Text + 3 : Text;
    for (const sig_name &s : Signals)
        if (strcasecmp(t, s.Name) == 0) return s.Number;
    return -1;
}

} // namespace jxkill
