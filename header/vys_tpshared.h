// Provider helpers shared by the socket and TLI rows: the wait for events,
// descriptor status flags, ioctl, the SIGIO arming of a descriptor, the
// Nagle setting and the disconnect that carries a diagnostic.
#pragma once

#include "vys_types.h"

#include <sys/types.h>

// -1 until read from JX_DISABLENAGLE (absent: 1); non-zero sets TCP_NODELAY on
// connected endpoints. hubd sets it itself before its first connect or accept.
extern int DisableNagle;

// Polls NumEntries entries (same layout as struct pollfd) for at most Timeout ms
// (-1 for ever). Returns the number of entries with events, 0 on time-out,
// 11075 when a signal interrupted it and InterruptAction is 2, -1 on failure.
// With InterruptAction 1 an interrupted wait goes on for the time that is left.
int TliWaitEvent(event_table *EventTable, int NumEntries, int Timeout);

// Sets (Setting 1) or clears (any other value) the file-status flag bits Flag
// of Fd. 0; 11075 when interrupted and InterruptAction is 2; -1 on failure.
int TliFcntl(int Fd, int Flag, uchar Setting);

// ioctl(Fd, Request, Argument), repeated on EINTR. The ioctl's result, or
// 11054 when it fails.
int TliIOctl(int Fd, int Request, int Argument);

// What VysArmSigio does with the other file-status flags of the descriptor.
enum vys_sigio_flags {
    VYS_SIGIO_KEEP = 0,   // O_ASYNC is added to (or taken from) the flags as they are
    VYS_SIGIO_ONLY = 1,   // arming: the flags become O_ASYNC alone (O_NONBLOCK and the rest go)
};

// Data notification on a descriptor: On true makes Owner (0: this process)
// the owner (F_SETOWN) and sets O_ASYNC, so input raises SIGIO there; On
// false clears O_ASYNC, which every holder does before the descriptor goes
// to another process (Owner and Flags then play no part). 0, or 11054 when
// fcntl fails; errno is that of the failed call.
int VysArmSigio(int Fd, bool On, pid_t Owner = 0, vys_sigio_flags Flags = VYS_SIGIO_KEEP);

// Refuses or ends a connection with a diagnostic: the peer diagnostic of Code
// (VysSetError) goes into Blk->DiscInfo (Length 2, big-endian). Over a
// transport without disconnect data (sockets, the TLI TCP device) it is sent
// in band instead, as an 8-byte message whose Function is the diagnostic,
// unless DiscPend says the peer is gone, and the connection ends in order
// (VysReleaseDrained: half-closed, the caller's input taken, then a plain
// release), so that the peer reads it and then the end, not a reset.
// Otherwise the row's Disconnect (abortive, DiscInfo as user data where the
// endpoint carries it) releases the endpoint at once. Blk->FileDesc becomes
// -1. Returns the release's result.
int VysDisconnectDiag(conn_blk *Blk, int Code, int DiscPend);
