// Terminal control through pseudo messages: a program inside a login served
// by termhost takes the session's connection over for a while.
//
// Frame, both directions (written to the terminal, read from it):
//   4 bytes  magic: the bytes of VysTermGm in memory order (host order)
//   1 byte   n, the number of body bytes
//   n bytes  body: the message type first; the allocation reply carries more
// Requests have a one-byte body. The allocation reply is 5, then the text
// "%d %d %d %d %d %d" and its NUL: rendezvous number, SwType, HwType, TSDU
// size, service type, resource number.
//
// States of the program side: none -alloc-> allocated -attach-> attached
// -detach-> allocated -release-> none. While attached the program owns the
// connection; termhost neither reads nor writes it.
#pragma once

#include <cstddef>

#include "vys_types.h"

// The magic of both ends (same host, so host byte order).
extern int VysTermGm;
enum : int { VYS_TERM_MAGIC_DEFAULT = 0x123456 };

enum : uchar {
    TERM_ALLOC_REQ = 1,
    TERM_ATTACH_SYNC = 2,
    TERM_DETACH_SYNC = 3,
    TERM_RELEASE = 4,
    TERM_ALLOC_REPLY = 5,
    TERM_ALLOC_DENIED = 6,
    TERM_ATTACH_ACK = 7,
    TERM_DISCONNECT = 8,
    TERM_SEND_FD = 9,
};

enum : size_t {
    VYS_PSEUDO_MAGIC = 4,    // magic bytes
    VYS_PSEUDO_HDR = 5,      // magic and length byte
    VYS_PSEUDO_MAX = 5 + 255,
};

// Seconds the program waits for an answer of termhost.
enum { VYS_TERM_ANSWER_WAIT = 30 };

// Sets VysTermGm from QUANPSEUDOMETA (decimal) or the default 0x123456.
void VysSetMagic();
// The four magic bytes.
void VysTermMagic(uchar Out[VYS_PSEUDO_MAGIC]);
// Builds the frame of Body (N bytes, at most 255) into Out: its length, or 0
// when it does not fit.
size_t VysPseudoFrame(uchar *Out, size_t OutSize, const uchar *Body, size_t N);

// Where a frame starts in Bytes[From, Count): the search looks at every
// position p with p < Count - 5 whose four bytes are the magic.
enum vys_pseudo_find {
    VYS_PSEUDO_NONE = 0,        // no magic left
    VYS_PSEUDO_FRAME = 1,       // *At: the magic; *BodyLength: n, the body lies wholly in Bytes
    VYS_PSEUDO_INCOMPLETE = 2,  // *At: a magic whose body would pass Count (n in *BodyLength)
};
vys_pseudo_find VysFindPseudoFrame(const uchar *Bytes, size_t Count, size_t From, size_t *At, size_t *BodyLength);

// The numbers of an allocation reply's text (Text holds Length bytes, not
// necessarily terminated). 0, or 11051 for fewer than six numbers; *Count
// gets how many were read (Numbers holds six).
enum { VYS_TERM_ALLOC_NUMBERS = 6 };
int VysParseAllocText(const char *Text, size_t Length, int Numbers[VYS_TERM_ALLOC_NUMBERS], int *Count);

// ---- the program side ---------------------------------------------------------------
// Results: 0 or a code (11001 another handle, 11093 not in the state for
// the call, 11094 already allocated or denied; the others as named).

// Allocates the session's connection: TermType gets the terminal-type digit
// of QUANLINEID (3 without one). 0 with nothing allocated when QUANLINEID is
// unset or not a ZDX session (digit other than 1); 0 with *Handle set when
// allocated; 11081 for a QUANLINEID of 51 characters or more; 11094 when an
// allocation exists or termhost denied it; 11039 for another reply; 11051 for
// an allocation text of fewer than six numbers; the codes of the steps. A
// failure after termhost granted the allocation releases it again (request 4
// and the deregistration at hubd) before it returns.
int VysAllocTerm(int *TermType, VYS_SREF *Handle);
// Hands the connection to this program: 0, 11063 for an answer other than
// the acknowledgement, -1 when the descriptor's flags cannot be changed.
int VysTermAttach(VYS_SREF Handle);
// Gives the connection back; a transport failure recorded meanwhile is
// reported first (request 8). 11093 also while SIGPOLL is released.
int VysTermDetach(VYS_SREF Handle);
// Ends the allocation; the received descriptor is closed.
int VysReleaseTerm(VYS_SREF Handle);

// SIGPOLL (SIGIO) for data on the connection: installs Handler, holds the
// signal and has the descriptor signal this process. 11053 when the signal
// cannot be set up.
int VysSetAsyncHandler(VYS_SREF Handle, void (*Handler)(int));
int VysClearAsyncHandler(VYS_SREF Handle);
int VysHoldHandler(VYS_SREF Handle);
// Releases SIGPOLL, so that the handler runs; only while attached.
int VysReleaseHandler(VYS_SREF Handle);

// Steps of the module, also used by test programs.
// Writes request Type; KeepRaw leaves standard input raw for an answer.
int VysPseudoReq(int Type, int KeepRaw);
// Writes Frame to standard output with standard input in raw mode.
int VysSendPseudoMsg(const uchar *Frame, int Length, int KeepRaw);
// Reads an answer (standard input raw): the body into Buffer (Size bytes),
// its length into *Length. Bytes before the magic are dropped. 11020 at the
// end of input or after VYS_TERM_ANSWER_WAIT seconds, 11036 for a body of
// Size bytes or more, 11152 for a read error, 11136 when the modes cannot be
// restored.
int VysGetPseudoMsg(uchar *Buffer, int Size, int *Length);
