// Ending a connection so that the peer reads what this side sent last (a
// refusal above all) and then the end of the stream, never a reset.
//
// A stream transport answers with a reset when a descriptor is closed while
// input is still unread, or when input arrives after the close; a peer that
// gets the reset before it has read everything may lose the rest. So this
// side first ends its sending (the peer then reads the end after the last
// byte sent), takes and drops whatever the peer still sends until the peer
// ends too, within a budget of bytes and time, and only then releases the
// endpoint through its row's Disconnect.
//
// The steps work on the row's descriptor with poll and read, whatever the
// transport; the half-close is a socket's shutdown for writing (other
// descriptors have none and skip it).
//
//   conn_blk *cb = ...;                      // the refusal has been sent
//   VysReleaseDrained(cb, 0);                // cb->FileDesc is -1 afterwards
#pragma once

#include "vys_types.h"

// Bounds of one ending: the bytes taken from the peer and the time given to it.
enum {
    VYS_DRAIN_BYTES = 256 * 1024,
    VYS_DRAIN_MS = 2000,
};

// Where an ending stands after a step.
enum vys_drain_state {
    VYS_DRAIN_ENDED,     // the peer has ended (or the connection failed): nothing more will come
    VYS_DRAIN_PENDING,   // nothing waiting now; the peer has not ended yet
    VYS_DRAIN_SPENT,     // the byte budget is used up
};

// Reads and drops, without waiting, what the peer has sent on Fd: at most
// *Budget bytes, which it lowers by what was taken.
vys_drain_state VysDrainInput(int Fd, int *Budget);

// One ending in progress: the endpoint, how its row releases it, and what is
// left of its bounds.
struct vys_drain_rec {
    const transport_funcs *Tp;   // its Disconnect releases the endpoint at the end
    int Fd;
    int ServiceType;
    int ReleaseType;
    disc_descriptor DiscInfo;    // handed to Disconnect
    int Budget;                  // bytes still to take
    long Deadline;               // monotonic milliseconds (VysDrainNow) after which it is released anyway
    int Result;                  // Disconnect's result, once released
};

// The monotonic clock in milliseconds, as Deadline counts it.
long VysDrainNow();

// One step of an ending that never waits: drains, and releases the endpoint
// when the peer has ended, the budget is spent or the deadline has passed.
// true once released (Rec->Fd is then -1, Rec->Result the release's
// result); false while it goes on.
bool VysDrainStep(vys_drain_rec *Rec);

// A program's own loop that serves endings without waiting (hubd): given an
// ending that is not done after its first step, it keeps the record and
// steps it (VysDrainStep) as the descriptor's input comes and its time runs
// out, and answers true; false leaves the wait to the caller.
using vys_drain_taker = bool (*)(const vys_drain_rec *Rec);
// Installs Taker (null: none, the default).
void VysSetDrainTaker(vys_drain_taker Taker);

// Ends the connection of Blk in order after what has been sent on it and
// releases its endpoint (the row's Disconnect with ReleaseType and
// Blk->DiscInfo); Blk->FileDesc becomes -1. With a taker installed the
// ending goes on in its loop; without one, or when it declines, this call
// waits for it, at most VYS_DRAIN_MS.
// Returns the release's result, or 0 when the ending goes on elsewhere.
int VysReleaseDrained(conn_blk *Blk, int ReleaseType);
