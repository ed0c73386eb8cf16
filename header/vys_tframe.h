// The framed protocol of the TLI layer's framed devices (vys_tframed.cpp):
// the connect request a caller sends to a listener's name and the frames of
// a connection, with their reader and writer. Both are read from other
// processes of the host, so every length is checked before use.
//
// Connect request (one datagram; the caller's end of the connection travels
// with it in SCM_RIGHTS):
//   offset 0  1 byte   version, 1
//          1  1 byte   calling address length A (0..80)
//          2  A bytes  calling address
//        2+A  1 byte   user data length U (0..80)
//        3+A  U bytes  user data
// Frame, high byte first:
//   offset 0  1 byte   type: 'C' confirm, 'D' data, 'X' expedited, 'R' disconnect
//          1  1 byte   flags: 0x01 the unit goes on in the next frame ('D' only)
//          2  2 bytes  payload length
//          4           payload: 'C' user data (0..80); 'D' data; 'X' data (1..16);
//                      'R' the reason (4 bytes, signed) and user data (0..64)
#pragma once

#include <cstddef>

enum {
    TLI_ADDR_ROOM = 80,   // an address, as the layer keeps it
    TLI_CUD_ROOM = 80,    // user data of a connect request or confirm
    TLI_DISC_ROOM = 64,   // user data of a disconnect
    TLI_EXP_ROOM = 16,    // an expedited unit
    TLI_REQUEST_VERSION = 1,
    TLI_REQUEST_MAX = 3 + TLI_ADDR_ROOM + TLI_CUD_ROOM,
    TLI_FRAME_HDR = 4,
    TLI_FRAME_MORE = 0x01,
};

enum : unsigned char {
    TLI_FRAME_CONFIRM = 'C',
    TLI_FRAME_DATA = 'D',
    TLI_FRAME_EXPEDITED = 'X',
    TLI_FRAME_DISCONNECT = 'R',
};

// Results of the readers.
enum { TLI_FRAME_OK = 0, TLI_FRAME_SHORT = 1, TLI_FRAME_BAD = 2 };

struct tli_frame {
    unsigned char Type;
    unsigned char Flags;
    unsigned Length;   // of the payload
};

struct tli_request {
    int AddrLen;
    unsigned char Addr[TLI_ADDR_ROOM];
    int CudLen;
    unsigned char Cud[TLI_CUD_ROOM];
};

// A frame's header from the first Length bytes: TLI_FRAME_OK with *Out;
// TLI_FRAME_SHORT when fewer than 4 bytes are there; TLI_FRAME_BAD for a
// type, flags or length the protocol does not have (*Out untouched).
int TliFrameHeader(const unsigned char *Bytes, size_t Length, tli_frame *Out);
// Writes a header of 4 bytes.
void TliFrameBuild(unsigned char *Out, int Type, int Flags, unsigned Length);

// A whole connect request of exactly Length bytes: TLI_FRAME_OK with *Out,
// else TLI_FRAME_BAD (*Out untouched).
int TliRequestParse(const unsigned char *Bytes, size_t Length, tli_request *Out);
// Writes a request (Out holds TLI_REQUEST_MAX bytes); its length.
size_t TliRequestBuild(const tli_request *Req, unsigned char *Out);

// The name a listener of Device at the binary address Addr is bound at:
// the device, ".", the address in hex (or ".h" and a digest of it when the
// name would not fit Size). 0, or -1 for an address of more than 80 bytes.
int TliListenerName(const char *Device, const unsigned char *Addr, int Length, char *Out, size_t Size);
