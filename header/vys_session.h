// Opening sessions: the client's connect and the server's accept.
//
// The session-connect message and the connect flags: vys_sconnect.h.
//
// Accept block, 22 bytes: header with function 0 (a refusal carries a peer
// diagnostic there instead), reference 0, qualifier length 0, data length 14
// (00 00 00 0E), then 14 data bytes, all zero but data byte 6 (offset 14):
// bit 0x02 the server runs the session layer; any other non-zero value tells
// a terminal caller that the logon was dropped to character mode.
#pragma once

#include "vys_ipc.h"
#include "vys_sconnect.h"
#include "vys_types.h"

enum : int {
    VYS_ACCEPT_LEN = 22,
    VYS_ACCEPT_DATA = 14,
    VYS_ACCEPT_FLAGBYTE = 6,        // data byte with the session-layer bit
    VYS_CONNECT_BUF = 4096,         // room for the message and for the answer
};

// Opens a client/server session (class 2) to Server on System. Timeout (in
// minutes) goes to the called side and sets the wait for the accept. On
// success *Shandle is the new handle, else 0. Results: 0; 11013 system over
// 50; 11014 user id or account over 50, or no passwd entry; 11016 server
// name not 1..50; 11020 no accept in time; 11037 the answer is no accept;
// the code of hubd's MANAGER NAK; the called side's refusal as a library
// code; queue, line-id and transport codes. Texts that hold the end marks
// FE or FF are refused with the field's code.
int VysConnect(VYS_PSREF Shandle, char *System, int SystemLength, char *Userid, int UseridLength, char *Account,
               int AccountLength, char *Server, int ServerLength, VYS_FLAGS Flags, int Timeout);

// Opens a terminal session (class 1); Server may be empty. 11035 when the
// called side dropped the logon to character mode; else as VysConnect.
int VysTerminalConnect(VYS_PSREF Shandle, char *System, int SystemLength, char *Userid, int UseridLength,
                       char *Account, int AccountLength, char *Server, int ServerLength, VYS_FLAGS Flags,
                       int Timeout);

// Announce, attempt at level 1 (and at level 0 when the peer does not take
// level 1), and the retries with alternative hosts that hubd names.
int VysGeneralConnect(VYS_PSREF Shandle, ipc_client_msg *SessionMsg);

// One transport connect and session-connect exchange at Level 1 or 0. On
// failure the transport is released (with the failure's diagnostic where the
// peer is still there) and ConEntry->FileDesc is -1.
int VysAttemptConnection(conn_blk *ConEntry, ipc_client_msg *SessionMsg, VYS_SREF Shandle,
                         host_descriptor *LocalHost, host_descriptor *DestHost, int Level);

// The transport connect of a BEX destination (a character circuit: no
// session connect): call user data from the text of Dest's NetworkInfo after
// its "BEX", then Tp's Connect from Local's address to Dest's on Dest's
// device. 0 with *Fd, *TsduSize and *ServiceType; 11018 for call user data
// that is not hexadecimal; the provider's codes.
int VysBexTransportConnect(const host_descriptor *Dest, const host_descriptor *Local, const transport_funcs *Tp,
                           GETADDR GetAddr, int *Fd, int *TsduSize, int *ServiceType);

// Milliseconds the connect waits for the accept: Timeout minutes (0 counts
// as 1), increased by a tenth.
int VysAcceptWaitLimit(int Timeout);

// Waits for a session to the server named by Userid, Account and ServerName
// (hubd matches it with a waiting caller); AcceptTimeout and
// AcceptFlags are hubd's (flag 0x01: time-out in seconds; 0x02, 0x04, 0x08:
// account, user id and server name compared without regard to case; time-out
// 0: only a caller already waiting). On success *Shandle is the new handle
// and ClientId and Lineid (51 bytes each) receive the caller's, with their
// lengths; else *Shandle is 0. Results: 0; 11014 user id not 1..50 or account
// over 50; 11016 server name not 1..50; 11020 no caller in time; the code of
// hubd's MANAGER NAK; provider, descriptor-passing and queue codes. An
// account is announced without what follows its first ",".
int VysAccept(VYS_PSREF Shandle, char *Userid, int UseridLength, char *Account, int AccountLength, char *ServerName,
              int ServerLength, VYS_FLAGS AcceptFlags, int AcceptTimeout, char *ClientId, int *ClientIdLength,
              char *Lineid, int *LineidLength);

// Asks hubd to refuse the waiting caller that matches these names (hubd
// refuses it with 11078). 0 a caller was refused; 11020 none matched; 11014
// user id not 1..50 or account over 50; 11016 server name not 1..50 or reject
// text not 1..40; 11039; queue codes.
int VysAcceptRejected(char *Userid, int UseridLength, char *Account, int AccountLength, char *ServerName,
                      int ServerLength, char *RejectText, int RejectTextLength);

// Checks a received answer of Size bytes: with at least 8 bytes, qualifier
// length 0 and 8 + data length equal to Size, the library code of its
// function (0 accepted, a peer diagnostic's code, -1 for a diagnostic without
// one); otherwise 11037.
int VysValidateSessionAccept(unsigned char *Buffer, int Size);

// Writes the 22-byte accept block into Buffer.
void VysBuildAcceptBlock(uchar *Buffer);
