// The session-connect message, at both levels: one record, its encoder and
// its decoder. The library's connect writes it, hubd's incoming channels read
// it, and the relay reads and writes it again.
//
// Message: header with function 0x8001, qualifier length 0; data bytes:
//   byte  level 1                          level 0
//   0     0x10 + Class                     Class (revision 0)
//   1     connect flags (low 8 bits)       connect flags
//   2     time-out in minutes (low 8 bits) time-out in minutes
//   3..   System FE Userid FE Lineid FE    System FE Account FE ServerName FE
//         Account FE ServerName FE         ClientId FE Lineid FE
//         ClientId FF
// Header Reference: the hop count at level 1, 0 at level 0. Each text goes
// without terminator and holds at most 50 bytes; an empty text is just its
// end mark, and no text holds FE or FF.
//
// Level 0 carries no user id: its second text is the caller's account. The
// record keeps it as Account; hubd takes it for the user id it checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vys_wire.h"

enum : int {
    VYS_CONNECT_REQUEST = 0x8001,   // function of the session-connect message
    VYS_SC_TEXT = 50,           // bytes of one text
    VYS_SC_LEAD = 3,            // class, flags and time-out before the texts
    VYS_SC_DATA_MAX = 309,      // data of the largest message (level 1, six full texts)
    VYS_SC_MSG_MAX = VYS_HDR_LEN + VYS_SC_DATA_MAX,
    VYS_SC_MARK_NEXT = 0xFE,    // ends a text another one follows
    VYS_SC_MARK_LAST = 0xFF,    // ends the last text of level 1
};

// Connect flags (the message carries the low 8 bits).
enum : int {
    VYS_CF_SESSLAYER = 0x02,   // on the wire only: the caller offers the session layer
    VYS_CF_ACCOUNTPW = 0x04,   // account carries ',' and a password; removed before sending
    VYS_CF_RELAYED = 0x10,     // relayed by rewire; removed before sending
    SERVER_NOSTART = 0x20,     // the called hubd waits for a server to announce itself
};

// The message, decoded. Texts are terminated; Flags and Timeout travel as
// their low 8 bits.
struct vys_sconnect {
    char System[51];       // system or database named; empty: the called host
    char Userid[51];       // user id, maybe ',' and a password (level 1 only)
    char Account[51];      // account; at level 0 the second text
    char ServerName[51];
    char ClientId[51];     // caller's system name, '*' and its user
    char Lineid[51];
    unsigned char Reference;   // header reference: the hop count
    unsigned char Protocol;    // revision: 1 or 0 (data byte 0, high four bits)
    unsigned char Class;       // IPC_CLASS_TERMINAL or IPC_CLASS_PROGRAM (data byte 0, low four bits)
    int Flags;
    int Timeout;               // minutes
};

// The result code for a text of S that holds an end mark, naming its field:
// 11013 System, 11014 Userid or Account, 11016 ServerName, 11018 ClientId or
// Lineid; 0 when none does.
[[nodiscard]] int VysScCheckTexts(const vys_sconnect *S);

// Writes the message of S at the level S->Protocol (1 or 0) into Buf (Room
// bytes): header and data. *Length gets the whole length. 0; a code of
// VysScCheckTexts; 11068 for another level; 11018 when it does not fit Room.
[[nodiscard]] int VysScEncode(const vys_sconnect *S, uint8_t *Buf, int Room, int *Length);

// Checks a header for a session connect: 0; 11066 for another function, a
// qualifier or data above VYS_SC_DATA_MAX; 11063 for data shorter than the
// three leading bytes.
[[nodiscard]] int VysScCheckHeader(const vys_hdr *Hdr);

// Decodes the message data (DataLength bytes from data byte 0) into S, with
// the header's Reference. 0; 11068 for a revision above 1; 11051 for a text
// longer than 50 bytes or one that runs past the data (the last text may end
// with the data and is then cut at 50); 11063 for data shorter than three
// bytes. Only bytes inside the data are looked at.
[[nodiscard]] int VysScDecode(const uint8_t *Data, int DataLength, unsigned char Reference, vys_sconnect *S);

// The texts alone, from data byte 3 (Remaining bytes), at Level 1 or 0;
// 0 or 11051 as above.
[[nodiscard]] int VysScDecodeTexts(const uint8_t *Texts, int Remaining, int Level, vys_sconnect *S);

// ---- "user,password" -------------------------------------------------------

// A user id or account with an optional password after its first ','.
struct vys_userpw {
    size_t UserLength;      // bytes before the first ',' (the whole text without one)
    const char *Password;   // what follows the ',' (an empty text without one)
    bool HasPassword;       // the text holds a ','
};
vys_userpw VysSplitUserPw(const char *Text);

// The user part of Text into Out (OutSize bytes, terminated): its length, or
// -1 when it does not fit (Out is then empty).
int VysUserPart(const char *Text, char *Out, size_t OutSize);
