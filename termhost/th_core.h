// What termhost and the character servers (bytehost, bytemod) share, built
// once into the static library thcore: the pseudo-terminal and its I/O, the
// slave's set-up, the group registration, the login starts, the trace
// settings and the output delay.
//
// Each program fills ThHooks at start: where a master read's bytes go, what a
// failed master read does, and its common end.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/types.h>

#include "vys_types.h"

enum TERM_TYPE { Remote = 0, LocalZDX = 1, LocalBEX = 2 };

// Process state of the servers (thcore defines it).
extern VYS_SREF Ref;        // the session handle (0: none)
extern int FileDesc;        // the transport descriptor
extern TERM_TYPE TermType;
extern int Delay;           // ms of pause after each batch of output
extern int Master, Slave;   // the pseudo-terminal
extern pid_t Pids;          // the network side's own pid
extern int TtyProcessDied;  // the login side has ended
extern volatile sig_atomic_t GotPoll, GotChld;

// The hooks that end the process never return.
struct th_hooks {
    void (*Output)(const uchar *Bytes, size_t Count);   // a master read's bytes to the network
    void (*ReadFailed)();                               // a master read failed (not EINTR/EAGAIN)
    void (*End)();                                      // the common end
};
extern th_hooks ThHooks;
// ThHooks.End, and an exit should it return.
[[noreturn]] void ThEnd();

// ---- settings at start (th_settings.cpp) -------------------------------------------

// The servers' common command line (termhost's, argv[1] to argv[11]):
// ServName, the file mask, the event log of argv[8]; the login string of
// argv[9] into Login without a final asterisk, *Local set when it had one.
// false (with the usage on standard error) for fewer than ten arguments.
bool ThStartArgs(int Argc, char **Argv, const char *Service, char *Login, size_t Size, bool *Local);
// The slave's modes as termhost gives them (8 bits, CR to NL, XON, canonical
// with echo and signals): 0, or -1 with errno.
int ThSlaveModes(int Fd);
// The banner of a Unix login, "\r\n\r\n<message 44> (<node>)\r\n\r\n", to Out.
void ThBanner(void (*Out)(const uchar *Bytes, size_t Count));

// "<argv0>.cfg": a non-zero decimal trace mask sends standard error to
// "<argv0>.<pid>" and sets the trace switches.
void ThTraceSettings(const char *Argv0);
// "/usr/VYS/chardelay": the output delay in ms (event "Delay after write to Net").
void ThReadDelay();
// An event line with the error-file text of Msg.
void ThLogText(int Code, int Msg);

// ---- the pseudo-terminal (th_tty.cpp) -----------------------------------------------

// Opens /dev/ptmx into Master: 0, or -1 (logged with 11144's text).
int MasterOpen();
// Login side: unlocks and opens the slave (the controlling terminal after
// setsid) and makes the utmp entry of its line for User and LoginString. 0
// or -1 (logged with errno).
int SlaveOpen(char *User, const char *LoginString);
// Login side: the slave's modes (8 bits, CR to NL, XON, canonical with
// echo and signals), then the slave on descriptors 0, 1 and 2.
void SlaveOnStdio();
// REGISTER GROUPID: Pid (the server) owns session ResourceNumber whose login
// leads GroupId. No answer; a queue that cannot be found is logged.
void RegisterGid(int ResourceNumber, pid_t Pid, pid_t GroupId);

// One read of the master into Buffer: the bytes go to ThHooks.Output; the
// count, or 0 (interrupted, nothing there, or a read of 0 while the login
// lives). A failed read runs ThHooks.ReadFailed; a read of 0 after the
// login's end runs ThHooks.End.
int ReadPseudo(uchar *Buffer, size_t Size);
// Writes into the master; a failure ends the process (ThHooks.End).
void WritePseudo(const uchar *Bytes, size_t Count);
// What the master still holds, through ThHooks.Output (non-blocking reads).
void ScoopPseudo(uchar *Buffer, size_t Size);
// The interrupt character of the slave's modes (0x00 when raw).
void RrsInterrupt();

// ---- the login starts (th_login.cpp) ------------------------------------------------

// The database login: returns only on failure (11069, 11014, 11070, 11044, -1).
int StartVornLogin(const char *User, TERM_TYPE Type, const char *Argument, int MasterFd);
// The background program (the administrator's shell words) as User:
// returns only on failure (11069, 11014, 11044).
int StartBgp(const char *Program, const char *Args, const char *User);
// 1 when Name may be given to /bin/login as a user name.
int ThValidUserName(const char *Name);
