// termhost: the terminal server. State shared by its modules, beside what it
// shares with the character servers (th_core.h).
//
// The process runs signal-driven around one wait: the handlers only set
// flags, and SIGIO (network input), SIGCHLD (end of the login side), SIGUSR1
// (death of the terminal-control process) and SIGUSR2 (stop of
// background-process mode) stay blocked except inside the waits of the
// network side, so no handler work ever runs in the middle of another update.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/types.h>

#include "th_core.h"
#include "vys_types.h"

enum TERM_CONTROL_STATE { RReleased = 0, AAllocated = 1, AAttached = 2, WaitingToAttach = 3, WaitingSyncCon = 4 };

// TH_BUF: a batch of output while it is paced (a pause follows each); with
// no pause the login's output is read TH_READ bytes at a time.
enum { TH_BUF = 240, TH_READ = 4096 };

extern int Bp;
extern int Connected;
extern pid_t BpPid;
extern TERM_CONTROL_STATE TermControlState;
extern int OutReads;
extern int SyncCon;
extern int ReleaseStarted;
extern int Options, Mask, Timeout, ReadLength;
extern uchar TtyBuff[TH_READ];
// The most one read of the login's output takes.
inline size_t ThOutRead() { return Delay == 0 ? TH_READ : TH_BUF; }
// The login's user (argument 7 before its comma) and whether the database
// login runs: the program that takes the terminal over runs as that user.
extern char LoginUser[64];
extern int VornLogin;

extern volatile sig_atomic_t GotUsr1, GotUsr2;

// Common end: disconnect (FREE RESOURCE goes with it), close the utmp entry,
// exit 0.
[[noreturn]] void RrsCleanUp();

// ZDX host side (th_zdx.cpp).
void MakeZdxPacket(uint16_t Function, const uchar *Qual, int QualLength, const uchar *Data, int DataLength);
void InitPortServices();
void SendLongRead();
void SendReadRequest();
void SendWriteData(const uchar *Bytes, size_t Length);
void SendSyncReq();
void SendAbort();
void RrsFromNetwork();
void RrsStartOrderlyRelease();
// Screen output of one master read, then the pause.
void RrsToNetwork(const uchar *Bytes, size_t Count);
void TCPDied();
// Terminal control: one request of a program in the login, and the replies.
void AnalysePseudoMessage(const uchar *Body, size_t Length);
void SendPseudoShortAck(int Type);
// Input on Fd raises SIGIO in this process: owner and status flags set to
// asynchronous notification only. A failure ends the process.
void SetPollOnFd(int Fd);

// Pseudo-terminal, login side and network loop (th_pty.cpp).
[[noreturn]] void RrsPseudoTerminal(char *User, const char *LoginString, const char *Program, const char *ProgArgs,
                                    TERM_TYPE Type, const char *Argument, int ResourceNumber);

// Background-process mode (th_bp.cpp).
extern int BlmMode;
extern uchar LastKey;
// Set where the session ends in this mode: the network loop goes back to
// waiting for a client.
extern int BackToAccept;
// The mode bytes of the program's output (0xE1 mode 1, 0xEB mode 0).
void BpScanModes(const uchar *Bytes, size_t Count);
// Waits for a client (the accept loop); returns connected.
void BpAcceptLoop(const char *User, const char *ServerName);
// The keys of a read into the program's terminal, through the key filter;
// after a disconnect key BackToAccept is set.
void BpKeys(const uchar *Keys, size_t Count);
// The peer went: drain, disconnect sequence, back to waiting.
void BpPeerGone();
// SIGUSR2: the program is told to end, termhost ends.
[[noreturn]] void RrsBpDie();
