// The ADI gateways: a session of this system joined with a raw transport
// connection to a Kvl host, and the data copied between them until either
// side ends.
//
//   adi_to_kvl     started by hubd as the server of a database entry; it
//                  connects to the Kvl host itself and accepts the session
//   adi_from_kvl   started by hubd (through the site's wrapper) on a
//                  connection a Kvl host opened; it opens the onward session
//
// The Kvl side carries no session protocol. Each Kvl message becomes one
// session message of function 0 without qualifier; a session message
// reaches the Kvl host as its data bytes only (its qualifier is dropped).
// A Kvl message is a unit of the transport where the transport has units
// (the framed TLI devices: the "more" flag of a receive), else whatever has
// arrived (sockets, the TCP device).
//
// Tracing: the "--letters" debug counters (vys_dbg.h). Counter '1': main,
// AdiGetArgs and DataXfer; 'b': AllocSpace, MsgForKvl and MsgFromKvl;
// AdiOnwardConnect follows Debug[0] alone.
#pragma once

#include "vys_types.h"

// The transfer buffer, shared by both directions; it grows and never shrinks.
extern uchar *Data;
extern int SizeOfData;

enum {
    ADI_STREAM_ROOM = 4096,   // least room for what has arrived, and for the first piece of a unit
    ADI_NAME_LEN = 50,        // names and texts of the command line
    ADI_REASON_LEN = 40,      // the longest refusal text hubd takes
};

// Grows Data to at least SizeRequired bytes (exactly that size when it grows):
// 0, or 11022 when it cannot (Data stays as it was).
[[nodiscard]] int AllocSpace(int SizeRequired);

// One session message to the Kvl host: received whole (the buffer grows
// to a message longer than it), its qualifier dropped, then sent with the
// Kvl row's Send in TiduSize pieces. 0, or the receive's or the send's code;
// 11022 when the buffer cannot grow. A receive that finds nothing is 0.
[[nodiscard]] int MsgForKvl(VYS_SREF Shandle, int TpFd, int SwType, int TiduSize);

// One Kvl message to the session, as one message of function 0 without
// qualifier. 0, the receive's code (11100 when the Kvl host has gone),
// 11022, or the session send's code.
[[nodiscard]] int MsgFromKvl(VYS_SREF Shandle, int TpFd, int SwType);

// Copies in both directions, each only after its destination was seen
// writable, until a move fails, poll fails or reports a hang-up or an error
// (11053; a side that hung up first gives what it still holds); then
// disconnects the session and releases the Kvl connection (orderly where
// its service type allows it). Every end is traced, none returned.
void DataXfer(VYS_SREF Shandle, int ShandleFd, int TpFd, int SwType, int ServiceType, int TiduSize);

// The start of both programs: the debug switch taken from the arguments,
// the exit line's form and the service name of event lines.
void AdiStart(int *Argc, char **Argv, const char *Service);

// adi_to_kvl's state from its command line and environment.
extern char Account[ADI_NAME_LEN + 1];
extern char Server[ADI_NAME_LEN + 1];
extern char Destination[ADI_NAME_LEN + 1];
extern char DBaseName[ADI_NAME_LEN + 1];
extern char Type[ADI_NAME_LEN + 1];

// Reads "-T type -c server -d system" (other options are ignored) and
// QUANACC into the texts above; a text longer than its field is cut.
void AdiGetArgs(int Argc, char **Argv);

// Connects to the Kvl host of the route destination System, which must be a
// "BEX" route: its network information after "BEX" is the call user data.
// 0 with the endpoint in *KvlFd and its row, service type and TSDU size;
// 11074 for a destination that is no "BEX" route (nothing is connected);
// 11018 for call user data that is not hexadecimal or rows out of range;
// else the lookup's or the connect's code.
[[nodiscard]] int AdiOnwardConnect(const char *System, int *KvlFd, int *SwType, int *ServiceType, int *TiduSize);
