// Inside the TLI layer: the per-endpoint state and the row of a device kind.
// The calls (vys_tlayer.cpp) check states, sizes and arguments and keep the
// state; a kind (vys_ttcp.cpp, ...) moves the bytes over its sockets.
#pragma once

#include "vys_tframe.h"
#include "vys_tlayer.h"

#include <sys/types.h>
#include <vector>

// A caller that a listener holds from t_listen until t_accept or a refusal.
struct tli_held {
    int Fd = -1;            // the caller's connection; the layer's own descriptor
    int Sequence = 0;
    bool Gone = false;      // the caller withdrew
    int Reason = 0;         // and why
    unsigned char Addr[TLI_ADDR_ROOM] = {};
    int AddrLen = 0;
    unsigned char Cud[TLI_CUD_ROOM] = {};
    int CudLen = 0;
};

struct tli_ep {
    bool Used = false;
    dev_t SockDev = 0;       // the socket behind the descriptor
    ino_t SockIno = 0;
    const tli_device *Dev = nullptr;
    int State = T_UNBND;
    unsigned Qlen = 0;       // granted queue length; above 0 on a listener

    // A disconnect that has arrived and not yet been taken by t_rcvdis.
    bool DiscPending = false;
    int DiscReason = 0;
    int DiscLen = 0;
    unsigned char DiscData[TLI_DISC_ROOM] = {};

    // A listener's callers.
    std::vector<tli_held> Held;
    int NextSequence = 1;

    // The address bound with queue length 0 (the calling address of a connect).
    unsigned char Addr[TLI_ADDR_ROOM] = {};
    int AddrLen = 0;

    // Framed kinds: the unit being read, and a listener's name.
    int UnitType = 0;        // 0 between units
    long UnitLeft = 0;       // bytes of its current piece still in the stream
    bool UnitMore = false;   // further pieces follow
    char Path[108] = {};     // the name a listener is bound at ("" none)
};

// A kind's operations. Each returns 0 (or a count) or -1 with t_errno set;
// the calls have checked the state and the sizes against the device.
struct tli_kind {
    // A fresh unbound socket for an endpoint of Dev: flags are O_NONBLOCK and
    // O_CLOEXEC. The descriptor, or -1 with errno.
    int (*Socket)(const tli_device *Dev, int Flags);
    // Whether a socket of this domain and type is one of this kind's.
    bool (*Claims)(int Domain, int Type);
    // Fills Ep (device, state) from the descriptor of an endpoint that this
    // process did not open.
    void (*Rebuild)(tli_ep *Ep, int Fd, int Domain, int Type);
    // Binds: Addr null for any address; Qlen 0 connects, above 0 listens.
    // *Granted receives the queue length; Ret's address (may be null) the bound one.
    int (*Bind)(tli_ep *Ep, int Fd, const netbuf *Addr, unsigned Qlen, unsigned *Granted, netbuf *Ret);
    // Starts the connect (T_OUTCON). Non-blocking: TNODATA.
    int (*Connect)(tli_ep *Ep, int Fd, const t_call *Snd, bool Blocking);
    // Takes the confirmation: 0 and T_DATAXFER; TNODATA; TLOOK with a
    // disconnect recorded.
    int (*RcvConnect)(tli_ep *Ep, int Fd, t_call *Call, bool Blocking);
    // The event of a connected or connecting endpoint, recording a
    // disconnect it meets; a listener's withdrawals and new callers.
    int (*Look)(tli_ep *Ep, int Fd);
    // Takes the next caller into Held: 0; TNODATA.
    int (*Listen)(tli_ep *Ep, int Fd, bool Blocking, tli_held *Held);
    // Gives Held's connection to the responding endpoint Res at ResFd.
    int (*Accept)(tli_ep *Ep, tli_held *Held, int ResFd, tli_ep *Res, const netbuf *Udata);
    int (*Snd)(tli_ep *Ep, int Fd, const char *Buf, unsigned NBytes, int Flags);
    int (*Rcv)(tli_ep *Ep, int Fd, char *Buf, unsigned NBytes, int *Flags);
    // Abortive disconnect of the connection (Udata may be empty).
    int (*SndDis)(tli_ep *Ep, int Fd, const netbuf *Udata);
    // Refuses a held caller; its descriptor is closed by the call.
    int (*Refuse)(tli_ep *Ep, tli_held *Held, const netbuf *Udata);
    int (*SndRel)(tli_ep *Ep, int Fd);
    // Takes the peer's orderly release: 0; TNOREL.
    int (*RcvRel)(tli_ep *Ep, int Fd);
    // This process lets go of the endpoint (t_unbind, t_close): a listener's name goes.
    void (*Release)(tli_ep *Ep);
    // Besides POLLIN and POLLPRI, the events that end a pending connect.
    short ConnectEvents;
};

extern const tli_kind TliTcpKind;
extern const tli_kind TliFramedKind;

// Helpers of the calls for the kinds.

// -1 with t_errno Err (TSYSERR keeps errno).
int TliFail(int Err);
// Puts the socket New in place of the one behind Fd (dup3; Fd keeps its
// close-on-exec and O_NONBLOCK) and closes New; Ep follows the new socket.
// 0, or -1 with TSYSERR.
int TliReplace(tli_ep *Ep, int Fd, int New);
// Records a disconnect that has arrived.
void TliNoteDisc(tli_ep *Ep, int Reason, const unsigned char *Data, int Length);
// Whether Fd is in non-blocking mode.
bool TliNonBlocking(int Fd);
// A stream socket of Domain for an endpoint, with t_open's O_NONBLOCK and
// O_CLOEXEC of Flags: the descriptor, or -1 with errno.
int TliStreamSocket(int Domain, int Flags);
// Whether a failed call's errno means the connection is gone (not a try again).
bool TliGone(int Err);
// Fd's poll events among Events within Ms milliseconds (-1 waits as long as
// it takes): the events, 0 when none came, or -1 with errno.
int TliReady(int Fd, short Events, int Ms);
// The device of the table for a kind (the first of that kind), or one whose
// name begins a socket's path (Prefix may be null).
const tli_device *TliDeviceOfKind(tli_kind_id Kind, const char *Path);
