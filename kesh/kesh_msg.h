// The remote command messages (8-byte header, qualifier, data; function
// codes of the terminal protocol with meanings of their own):
//
//   function  direction         reference           qualifier           data
//   0xC052    client -> server  0                   none                the command: each word after one blank
//   0xC060    client -> server  0                   none                standard input, 1 to 1000 bytes
//   0xC060    client -> server  0                   "EOF"               none: end of input
//   0xC060    server -> client  1 output, 2 error   none                output, 1 to 1000 bytes
//   0xC08E    server -> client  0                   wait status, 2 bytes (high byte first)
//   0xC08F    client -> server  0                   re-accept minutes, 1 byte (1 to 255)
//
// Both sides receive into a 255-byte qualifier and an 1100-byte data buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vys_types.h"
#include "vys_zdx.h"

enum {
    KESH_COMMAND = ZDX_LONG_READ,
    KESH_DATA = ZDX_WRITE_DATA,
    KESH_STATUS = ZDX_SYNC_REQUEST,
    KESH_REACCEPT = ZDX_SYNC_CONFIRM,
    KESH_REF_OUTPUT = 1,
    KESH_REF_ERROR = 2,
    KESH_PIECE = 1000,      // bytes of input or output per message
    KESH_CMD_MAX = 1024,    // characters of the command text
    KESH_RECV_QUAL = 255,
    KESH_RECV_DATA = 1100,
    KESH_SERVER_CMD = 1099, // bytes of the first message the server takes for the command
};

inline constexpr char KeshServerName[] = "/usr/bin/keshserver";   // what the client asks for
inline constexpr char KeshServerAccept[] = "keshserver";          // what the server accepts as
inline constexpr char KeshEof[] = "EOF";

// A message from the server, as the client takes it.
enum kesh_server_kind { KESH_S_OUTPUT, KESH_S_ERROR, KESH_S_STATUS, KESH_S_DROP };
struct kesh_server_msg {
    int Kind;
    const uint8_t *Data;   // output bytes (KESH_S_OUTPUT, KESH_S_ERROR)
    int Length;
    int Status;            // the 16-bit wait status (KESH_S_STATUS)
};
// Data of function 0xC060 with reference 1 or 2 is output; 0xC08E with a
// qualifier of two bytes or more gives the status; everything else is
// dropped (a status without its two bytes too).
kesh_server_msg KeshServerMsg(const mcb *M);

// A message from the client, as the server takes it during a command.
enum kesh_client_kind { KESH_C_INPUT, KESH_C_EOF, KESH_C_REACCEPT, KESH_C_NONE };
struct kesh_client_msg {
    int Kind;
    const uint8_t *Data;   // input bytes (KESH_C_INPUT)
    int Length;
    int Minutes;           // KESH_C_REACCEPT: the first qualifier byte
};
// A qualifier beginning "EOF" ends the input; 0xC08F with a qualifier asks
// for a re-accept; the data of any other message is input (none: nothing).
kesh_client_msg KeshClientMsg(const mcb *M);

// The exit status the client ends with for a wait status: 128 plus the
// signal number (low 7 bits) for a command ended by a signal, else its exit code.
int KeshExitCode(int Status);

// The command text of Count words: each preceded by one blank, into Out
// (Size bytes, terminated). Its length, or -1 without words or when it
// would exceed KESH_CMD_MAX characters or Size.
int KeshCommandText(int Count, const char *const *Words, char *Out, size_t Size);

// The error-file text of Code, in a buffer of its own that the next call
// overwrites.
const char *KeshErrorText(int Code);
