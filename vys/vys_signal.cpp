// Signals: set without SA_RESTART, hold and release.
#include "vys_signal.h"

#include <cerrno>
#include <cstring>

// Wraps sigaction and sigprocmask so that callers can install handlers, block and unblock signals
// by list or singly, and work out the mask to wait with.
sigset_t VysSigList(std::initializer_list<int> Signals)
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : Signals) sigaddset(&s, sig);
    return s;
}

int VysSigSet(int Signal, vys_sig_handler Handler, const sigset_t *Also)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = Handler;
    if (Also != nullptr)
        sa.sa_mask = *Also;
    else
        sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART; the signal itself is held while its handler runs
    return sigaction(Signal, &sa, nullptr);
}

int VysSigHoldSet(const sigset_t &Set, sigset_t *Old) { return sigprocmask(SIG_BLOCK, &Set, Old); }

int VysSigRelseSet(const sigset_t &Set) { return sigprocmask(SIG_UNBLOCK, &Set, nullptr); }

int VysSigHold(int Signal) { return VysSigHoldSet(VysSigList({Signal})); }

int VysSigRelse(int Signal) { return VysSigRelseSet(VysSigList({Signal})); }

int VysSigSetMask(const sigset_t *Mask)
{
    sigset_t none;
    sigemptyset(&none);
    // A null Mask installs the empty set, which unblocks everything.
    return sigprocmask(SIG_SETMASK, Mask != nullptr ? Mask : &none, nullptr);
}

sigset_t VysSigWaitMask(const sigset_t &Set)
{
    sigset_t now;
    sigemptyset(&now);
    // With a null new set this only reads the current mask; the caller gets a copy without the
    // signals of Set and nothing is installed.
    sigprocmask(SIG_BLOCK, nullptr, &now);
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&Set, s) == 1) sigdelset(&now, s);
    return now;
}

int VysSigDefaultRange(int From, int To)
{
    int rc = 0, err = 0;
    for (int s = From; s <= To; ++s) {
        // These two cannot have their action changed, so sigaction would fail on them.
        if (s == SIGKILL || s == SIGSTOP) continue;
        // A failure does not stop the loop; the errno of the first one is kept, since later calls
        // may overwrite it.
        if (VysSigSet(s, SIG_DFL) != 0 && rc == 0) {
            rc = -1;
            err = errno;
        }
    }
    if (rc != 0) errno = err;
    return rc;
}
