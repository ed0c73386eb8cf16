// The library's small services: line ids, the requests to hubd, call user
// data, the installation root and group, and the heartbeat stub. The debug
// hold VysTrap is declared in vys_trace.h, the descriptor-passing names
// (VysBldDevName) in vys_fdpass.h.
//
// Every request function finds hubd's queue first (VysGetHubdQid) and returns
// its failure (11030, 11056); sends with MsgDest 1 and ReturnKey = getpid();
// and, where it waits, waits without a time-out for the answer addressed to
// its own process id (11033 when the queue goes away meanwhile, 11083 for an
// answer of another version, 11039 for an answer of another type).
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "vys_ipc.h"
#include "vys_types.h"

// ---- Line ids -------------------------------------------------------------

enum { VYS_LINEID_BUILD = 0x01 };   // VysGetLineid: build a line id when there is no QUANLINEID

// Line id of this process into Lineid; *Length holds the buffer size on entry
// and the line id's length on return. The kept line id, else the one behind
// QUANLINEID (asked of hubd), else with VYS_LINEID_BUILD the "UNIX-" or
// "UPROC-" form. 0; 11080 when it does not fit (nothing copied); 11082 with no
// QUANLINEID and no build asked for; 11017 for a terminal path without a second
// "/"; the codes of VysDecryptLineid.
[[nodiscard]] int VysGetLineid(char *Lineid, int *Length, int Options);

// Asks hubd for the line id behind a QUANLINEID value (number and terminal-type
// digit). 0 with the line id (Lineid needs 51 bytes) and its length; 11081 for
// a value of 51 characters or more; 11017 for a value without a number part;
// hubd's reason from a LINEID NAK, which is kept and returned by every later
// call without asking again; queue codes (not kept).
[[nodiscard]] int VysDecryptLineid(const char *EncodedLineid, char *Lineid, int *Length);

// This system's serial number as decimal text (Serial needs 11 bytes), "0"
// when none is available. It is read from the host id file (/etc/hostid).
void VysGetSysSerial(char *Serial);
// Test hook: another host id file (null restores the default).
void VysSetHostidPath(const char *Path);

// Keeps a line id (at most 50 characters) in the process's private encoded form.
void Stuff(const char *Lineid);
// Writes the kept line id into Lineid (51 bytes) and returns 1; 0 when none is kept.
int Ret(char *Lineid);

// Asks hubd for the line-id number of Lineid and sets QUANLINEID to it and the
// digit 3. 0; 11080 for 51 characters or more; 11085 for an empty one; 11084
// when the environment cannot be set; hubd's reason from a LINEID NAK; queue codes.
[[nodiscard]] int VysGetInitLevel(const char *Lineid);

// ---- Requests to hubd -------------------------------------------------------

// Sends a request (Size bytes, 24 to 680) with MsgDest 1 and ReturnKey =
// getpid(); with Answer, waits for the answer addressed to this process (the
// caller checks its type). 0 or a queue code.
[[nodiscard]] int VysHubdRequest(void *Msg, int Size, ipc_msgs *Answer);
// hubd serves what only root may do (and root acting for another user) only
// when the kernel confirms the sender, which it cannot while other messages
// wait in the queue; it then refuses with 11014. A request of root goes
// through this: a refusal that Refused recognises is tried again, up to
// VYS_CONFIRM_TRIES times, each after the queue has been quiet (or
// VYS_CONFIRM_PAUSE_MS have passed). Other processes send once.
enum { VYS_CONFIRM_TRIES = 5, VYS_CONFIRM_PAUSE_MS = 200 };
[[nodiscard]] int VysHubdRequestConfirmed(void *Msg, int Size, ipc_msgs *Answer,
                                          bool (*Refused)(const ipc_msgs *Answer));
// Waits until hubd's queue IpcQid holds no message, at most Ms milliseconds.
void VysQueueQuiet(int IpcQid, int Ms);

// Sends a message to hubd with MsgDest 1 only (layouts without ReturnKey).
[[nodiscard]] int VysHubdSend(void *Msg, int Size);

// Sends an announce built by the caller (CLIENT ANNOUNCE, SERVER ANNOUNCE or
// START LOCAL PROCESS; Size bytes, 24 to 680) and waits. Returns the answer's
// type when it is 5, 6, 7, 12 or 26 (Answer holds it; Answer may be Msg
// itself), else 11039, or a queue code.
[[nodiscard]] int VysAnnounceMsg(void *Msg, int Size, ipc_msgs *Answer);

// Sends a message that has no answer (SERVER ACK, SERVER NAK): 0 or a queue code.
[[nodiscard]] int VysSendReplyMsg(void *Msg, int Size);

// FREE RESOURCE for a session number, with this process id: 0 or a queue code.
[[nodiscard]] int VysSendFreeMsg(int ResourceNumber);

// SERVER REJECT with the caller's names and text; waits for the response:
// its Reason (0, or 11020 when no waiting client matched), 11039, or a queue code.
[[nodiscard]] int VysServerReject(ipc_serverrej_msg *Msg, int Size, ipc_msgs *Answer);

// Kvl session request (21) or release (22) built by the caller; waits. The
// answer's type 23 (granted) or 24 (refused), 11039, or a queue code.
[[nodiscard]] int VysKvlSessionReqRel(ipc_kvl_msg *Msg, int Size, ipc_msgs *Answer);

// This system's name as hubd knows it, into System (51 bytes). 0, hubd's
// non-zero Reason, 11039, or a queue code.
[[nodiscard]] int VysGetThisSysName(char *System);

// Data-base path of a local database entry into Path (PathSize bytes). 0;
// 11013 for an empty name or one over 50 characters; 11089 for a negative
// PathSize; 11018 not a local database entry; 11074 a destination entry;
// 11088 when the path does not fit; 11039; queue codes.
[[nodiscard]] int VysGetDBasePath(const char *System, char *Path, int PathSize);

// Starts, stops or reports listening of a listening entry (null Name: all).
// hubd's RetCode, with its Status in *Status; 11013 for a name over 50
// characters; 11039; queue codes.
[[nodiscard]] int VysListen(const char *Name, LSTN_CMD Command, LSTN_STATUS *Status);

// ---- Other services -----------------------------------------------------------

// Call user data from hexadecimal text. *Length holds the buffer size on entry
// and the byte count on return (0 after a failure). A leading "DV" puts the
// header 0x83 0x03 0x00 <digit count> first. 0; 11018 for a digit that is not
// hexadecimal; 11092 when the bytes do not fit (the count must stay below the size).
[[nodiscard]] int VysGetCud(const char *Text, int *Length, uchar *Cud);

// Installation root, found once and kept: JXROOT; else, when ProgramPath holds
// a "/", the parent of the program's directory; else the parent of the
// directory of /proc/self/exe; else "/usr/VYS". A root found from a path is
// also put into the environment as JXROOT. The current directory is never
// taken for the program's directory.
const char *VysJxRoot(const char *ProgramPath);

// Heartbeat query for an application's primary system. A stub here: traces
// the name, sets each status argument given to 20003 and returns 11095.
int HbsApplDbase(const char *Application, char **PrimarySystem, int *Status, int *Status2, int *Status3);
enum { VYS_HBS_NOTAVAIL = 20003 };

// ---- Installation group ---------------------------------------------------------
// hubd's queue and the descriptor-passing rendezvous directory belong to root
// and the installation's group. Client programs are installed setgid to it,
// use it for those two only and drop it before they exec anything else.

// Name of the installation's group: JX_GROUP when set, not empty, and the
// process is not running set-id (a set-id program never takes it from its
// environment); else the built-in default (VYS_INSTALL_GROUP, "vys").
// JX_GROUP may also be a decimal group id.
const char *VysInstallGroupName();

// Its group id: 0, or 11013 when no such group exists.
[[nodiscard]] int VysInstallGid(gid_t *Gid);

// While a set-group-id program runs, the library keeps the installation's
// group as saved group id only: its effective group id is the real one (set
// when the library is loaded), so the files it creates and the programs it
// executes never get the group. VysGroupRaise makes the group effective for
// one queue or rendezvous call, VysGroupLower takes it back; both keep errno
// and do nothing in a process that is not set-group-id.
void VysGroupRaise();
void VysGroupLower();
struct VysGroupScope {
    VysGroupScope() { VysGroupRaise(); }
    ~VysGroupScope() { VysGroupLower(); }
    VysGroupScope(const VysGroupScope &) = delete;
    VysGroupScope &operator=(const VysGroupScope &) = delete;
};

// Drops a group gained by a set-group-id program: effective and saved group
// ids become the real one. 0 (also when there was nothing to drop), or 11054
// when the kernel refused or the group still holds; the caller must not exec then.
[[nodiscard]] int VysDropInstallGroup();
