// Signals with System V semantics over sigaction and sigprocmask: set, hold
// and release, in one place for every program.
//
// A handler set here is installed without SA_RESTART, so a blocking call that
// the signal interrupts returns EINTR (the waits of the servers and of hubd's
// queue rely on it); while it runs, its own signal is held. Handlers must be
// async-signal-safe: set a flag, or send without waiting.
//
// The usual shape of a signal-driven program: hold what the handlers serve,
// set the handlers, and release the signals only inside the one wait
// (VysSigWaitMask gives the mask for ppoll or sigsuspend).
#pragma once

#include <csignal>
#include <initializer_list>

typedef void (*vys_sig_handler)(int);

// The set of the listed signals.
sigset_t VysSigList(std::initializer_list<int> Signals);

// Installs Handler (a function, SIG_DFL or SIG_IGN) for Signal, without
// SA_RESTART; while a function handler runs, Signal and those of Also (may
// be null) are held. 0, or -1 with errno.
int VysSigSet(int Signal, vys_sig_handler Handler, const sigset_t *Also = nullptr);

// Holds Signal (blocks it; one that arrives meanwhile stays pending) or
// releases it (a pending one is delivered at once). 0, or -1 with errno.
int VysSigHold(int Signal);
int VysSigRelse(int Signal);

// The same for a set; Old (may be null) receives the mask before the call.
int VysSigHoldSet(const sigset_t &Set, sigset_t *Old = nullptr);
int VysSigRelseSet(const sigset_t &Set);

// Replaces the whole mask (Mask null: nothing held). 0, or -1 with errno.
int VysSigSetMask(const sigset_t *Mask);

// The mask now in force with the signals of Set released: what a wait
// passes to ppoll or sigsuspend so that exactly those signals reach it.
sigset_t VysSigWaitMask(const sigset_t &Set);

// Default action for every signal From..To that can be caught (SIGKILL and
// SIGSTOP are passed over). 0, or -1 with errno of the first failure.
int VysSigDefaultRange(int From, int To);
