// Incremental reader of one message (8-byte header, qualifier, data) from a
// transport row, into a buffer of the caller's. It keeps only how far the
// message has come, so it serves a non-blocking descriptor in a poll loop
// (each input event reads what is there, "no data yet" until the message is
// whole) and a blocking read (one call returns the whole message) alike.
//
//   vys_frame f;  VysFrameInit(&f);
//   for each input event:
//       rc = VysFrameRead(&f, buf, sizeof buf, &conn, VYS_FRAME_NOWAIT, Check, ctx);
//       11006: wait for the next event; 0: the message is buf[0 .. f.Have)
//   then VysFrameInit(&f) for the next message.
//
// The buffer is passed at every call, so the reader may live in an array
// that grows.
#pragma once

#include "vys_types.h"
#include "vys_wire.h"

enum : int {
    VYS_FRAME_NOWAIT = 0,   // the row's Receive: returns with what is there
    VYS_FRAME_WAIT = 1,     // the row's RecWait: waits for every byte
};

struct vys_frame {
    int Have;    // bytes of the current message in the buffer
    int Flags;   // transport flags of the last read (2: expedited)
};

inline void VysFrameInit(vys_frame *F) { *F = vys_frame{0, 0}; }

// The header of the message in Buf, once F->Have is 8 or more.
inline bool VysFrameHasHeader(const vys_frame *F) { return F->Have >= VYS_HDR_LEN; }

// Called once, when the header has just become whole and before any byte of
// the body is read: 0 goes on; any other value ends the read with it and the
// body stays in the transport.
typedef int (*VYS_FRAME_CHECK)(const vys_hdr *Hdr, void *Ctx);

// Reads the current message into Buf (Room bytes) from Cb's descriptor with
// the row's Receive (VYS_FRAME_NOWAIT) or RecWait (VYS_FRAME_WAIT). Returns
// 0 when the message is whole (F->Have = 8 + qualifier + data); 11006 when a
// non-blocking read found no more bytes (call again on the next event);
// Check's result; 11036 when the body does not fit Room (the header is in
// Buf); 11103 for a read that gives more than asked, or a waiting read that
// gives nothing; else the row's code (11100 the peer has gone, with its
// disconnect data in Cb->DiscInfo).
[[nodiscard]] int VysFrameRead(vys_frame *F, uint8_t *Buf, int Room, conn_blk *Cb, int Mode,
                               VYS_FRAME_CHECK Check = nullptr, void *Ctx = nullptr);
