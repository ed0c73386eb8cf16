// conterm: the state shared by its command loop and its ZDX client, and
// the functions each area offers the others.
#pragma once

#include <csignal>
#include <cstddef>
#include <termios.h>

#include "vys_types.h"
#include "vys_zdx.h"

// ---- Settings and the connection record -------------------------------------

enum { CT_CMDLEN = 300, CT_SYSLEN = 300 };
enum { CT_INTERACTIVE = 2, CT_SCRIPTED = 1 };
enum { CT_BGCLIENT = 3 };
enum { CT_CMDMODE = 1, CT_REMOTEMODE = 2 };

struct ct_conn {
    int connection;            // 1 while a session is open
    char curr_conn[CT_SYSLEN];
    VYS_SREF streamfd;         // the session handle
    long sent_packets;
    long rec_packets;
    char establish[40];        // ctime of the connect
};

struct ct_settings {
    int GO_LOCAL_MODE;         // escape key back to command mode
    int TRANS;                 // 1 plain output, 0 through the translator
    int DEBUG;                 // 1 dump on standard error, 2 off
    int LOG;                   // 1 dump appended to RRC_LOG
    int ContermMode;           // CT_INTERACTIVE or CT_SCRIPTED
    int ClientMode;            // CT_BGCLIENT or 0
    int BGNDPROC_DISKEY;       // ends conterm in background-process client mode
    int BACKSPACE_I;           // the terminal's erase character
    char Server[51];           // background-process server name
};

extern ct_conn CtConn;
extern ct_settings CtSet;

// ---- Read state of the ZDX client ----------------------------------------------

enum { CT_RING = 301, CT_FIELD = 300 };

struct ct_read {
    int OutReads;              // 1 while a host read is outstanding
    int LenRead;               // field length of the current read
    uchar Command[CT_FIELD];   // the field being built
    int length;
    int RRC_ECHO, SDT, BACK_PROC, CTRLX, ECHO_TERMINATOR, TERM_ON_BACK, MUST_TERMINATE, DEL_ON_EX_MASK;
    uchar mask;
    zdx_ext_mask ExMask;
    int HAVE_SET_EXMASK;
    uchar R_BACKSPACE_I;
    int TYPE_AHEAD;
    uchar MsTOut, LsTOut;      // read time-out; both 0: none
    int TimeoutSet;            // a read time-out is running
    unsigned ReadNo;           // counts the reads the host asked for
    uchar DefTerms[ZDX_NDEFTERMS];
    int rrc_mode;
};

struct ct_ring {
    uchar Slot[CT_RING];
    int First, Last;           // -1 when empty
    int Count;
};

extern ct_read CtRd;
extern ct_ring CtRing;

// ---- Type-ahead ring (ct_zdx.cpp) ---------------------------------------------------

int PutAhead(uchar c);          // 0 stored, -1 full
int FetchFirst(uchar *c);       // 0 and the oldest character, -1 empty
int InAhead();
void ClearAhead();
// 1 while a further key has a slot; the keyboard is read only then, so a
// key typed into a full ring waits in the terminal's input queue.
int RoomAhead();

// ---- ZDX client (ct_zdx.cpp) --------------------------------------------------------

// Read state to its defaults (the settings are untouched).
void CtResetRead();
// Takes waiting characters into the outstanding read (nothing without one).
void CtSatisfyRead();
// Sends the field with Reason as read data, empties it, no read outstanding.
void CtEndField(uchar Reason);
// 1 when c ends the field under the current rules.
int IsTerminator(uchar c);
// Handles one received message, or one further part of it (Continued).
void CtHandleMessage(const mcb *m, int Continued);
// Receives and handles messages until none is waiting; leaves on a failure.
void RrcFromNetwork();
// The break key in remote mode: the keys waiting and the field are dropped
// (the host's abort would drop them), so the read the host asks for next
// stays outstanding for the abort to end; then the break goes out.
void CtSendBreak();
// Sends one ZDX message; leaves on a failure.
void RrcToNetwork(VYS_FUNCTION Function, VYS_REF Reference, int QualLength, int DataLength, const uchar *Qual,
                  const uchar *Data);
// Message dumps of xdebug and xlogging.
void CtDump(int Outgoing, const mcb *m);
// Bell, cursor back etc.: a terminfo string capability to the terminal.
void CtCap(const char *Name);
// Echo bytes to the terminal.
void CtEcho(const uchar *p, size_t n);

// ---- Terminal and remote mode (ct_term.cpp) ---------------------------------------------

extern struct termios CtSavedModes;   // the modes as found
extern struct termios CtRemoteModes;  // the remote keyboard modes
extern volatile sig_atomic_t CtGotBreak, CtGotPoll;

// Reads the modes as found (exit 16 when it cannot).
void CtInitModes();
// Sets the remote keyboard modes (exit 17 when it cannot).
void CtSetKeyboardModes();
// Puts the modes saved at start back: 0, or -1.
int CtRestoreModes();
// Signal handlers and the signal mask of the waits.
void CtInstallSignals();
// The SIGPOLL handler: 0, or -1 when it cannot be installed.
int CtInstallPoll();
// The one blocking wait: ppoll with the held signals let in.
struct pollfd;
int CtWait(pollfd *Fds, int N, int TimeoutMs);
// One key from standard input, never blocking: 1, 0 at its end, or -1 (EAGAIN
// when no key waits any more).
ssize_t CtReadKey(unsigned char *Key);
// Runs remote mode until the escape key.
void CtRemoteMode();
// Prints the escape key as the status command shows it.
void CtPrintEscape();
// Disconnects an open session, restores the terminal and exits.
[[noreturn]] void CtLeave(int Status);
// Prints the error-file text of Code.
void CtErrText(int Code, char *Out);
// The message text of Number (the failure text when the lookup fails).
const char *CtMsg(int Number, char *Out);
// The signal mask as found, for a program about to be executed.
void CtUnblockForExec();
// Runs Command through the shell without the installation group.
void CtShell(const char *Command);

// ---- Command loop (ct_cmd.cpp) ------------------------------------------------------------

// Applies the command line: the first command into First (empty: none).
// Returns -1 to exit with status 2.
int CtParseArgs(int argc, char **argv, char *First, size_t FirstSize);
void CtReadSettings();
// Runs one command line.
void CtExecute(char *Line);
// The prompt loop; never returns.
[[noreturn]] void CtCommandLoop(char *First);
// Connect step of open: one call, replaceable by a test build.
int CtConnect(VYS_SREF *Handle, char *System, char *User, char *Account, char *Server, VYS_FLAGS Flags);
// After a successful connect: signals and the connection record, then remote mode.
void CtOpened(VYS_SREF Handle, const char *System);
