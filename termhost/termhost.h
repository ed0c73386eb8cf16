// termhost: the terminal server. State shared by its modules.
//
// The process runs signal-driven around one wait: the handlers only set
// flags, and SIGIO (network input), SIGCHLD (end of the login side) and
// SIGUSR1 (death of the terminal-control process) stay blocked except inside
// the wait of the network side's loop, so no handler work ever runs in the
// middle of another update.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/types.h>

#include "vys_types.h"

enum TERM_TYPE { Remote = 0, LocalZDX = 1, LocalBEX = 2 };

enum TERM_CONTROL_STATE { RReleased = 0, AAllocated = 1, AAttached = 2, WaitingToAttach = 3, WaitingSyncCon = 4 };

enum { TH_BUF = 240 };

extern VYS_SREF Ref;
extern int FileDesc;
extern TERM_TYPE TermType;
extern int Bp;
extern int Connected;
extern int Delay;
extern int Master, Slave;
extern pid_t BpPid;
extern pid_t Pids;
extern TERM_CONTROL_STATE TermControlState;
extern int OutReads;
extern int SyncCon;
extern int ReleaseStarted;
extern int TtyProcessDied;
extern int Options, Mask, Timeout, ReadLength;
extern uchar TtyBuff[TH_BUF];
// The login's user (argument 7 before its comma) and whether the database
// login runs: the program that takes the terminal over runs as that user.
extern char LoginUser[64];
extern int VornLogin;

extern volatile sig_atomic_t GotPoll, GotChld, GotUsr1;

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

// Pseudo-terminal and login (th_pty.cpp).
[[noreturn]] void RrsPseudoTerminal(char *User, const char *LoginString, const char *Program, const char *ProgArgs,
                                    TERM_TYPE Type, const char *Argument, int ResourceNumber);
int ReadPseudo(uchar *Buffer, size_t Size, int KeepPollHeld);
void WritePseudo(const uchar *Bytes, size_t Count);
void RrsInterrupt();

// Login starts (th_login.cpp).
int StartVornLogin(const char *User, TERM_TYPE Type, const char *Argument, int MasterFd);
// 1 when Name may be given to /bin/login as a user name.
int ThValidUserName(const char *Name);
