// START LOCAL PROCESS (queue type 25, answer type 26): hubd opens an
// outgoing terminal session for a local program and puts a terminal server
// on it. The work runs in a child of hubd; the answer comes from the child
// once the session stands (or from hubd when no child could be made).
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "hub_net.h"
#include "vys_ipc.h"
#include "vys_route.h"
#include "vys_types.h"

// Queue handler of type 25: session entry with line id "UNET-<serial>-<Dest>"
// and a new line-id number, then the child. Always 0 (answers are sent).
int VysStartLocalProcess(ipc_msgs *Msg, int Length);

// Sender check of type 25: the requesting process (ReturnKey) must exist and
// run with real uid 0 or that of ThisUserid; else 11014.
int HubTrustStartLocal(const ipc_msgs *Msg);

// The child's part (does not return): user check, classification of Dbase,
// connect to Dest, type 26 with 0, terminal server in mode 1 or 2. Index is
// the session entry the parent made for it.
[[noreturn]] void VysStartLocalChild(const ipc_start_quan *Msg, int Index);

// Sends type 26 with Code to ReturnKey (from hubd or from its child).
void VysSendSLPAck(pid_t ReturnKey, int Code);

// In the child: type 26 with Code to ReturnKey; a non-zero Code is logged
// ("VysExitChild") and the session entry Index is given back. Exits 1.
[[noreturn]] void VysExitChild(pid_t ReturnKey, int Index, int Code);

// Connects the scratch block (handle 1) to Dest for the local terminal
// session of entry Index: a class-1 session connect at level 1, logged as an
// outgoing connect, or, for a BEX route, the transport alone. *Mode becomes
// 1 (session) or 2 (BEX circuit). 0 or the code of the failing step.
int MakeZDXTConnectHD(const char *Dest, const char *User, int Index, int *Mode);

// Transport connect of a BEX route into Cb (rows, support bit, call user
// data from the network info after "BEX"). 0 or a code.
int VysBexConnect(host_descriptor *Dest, host_descriptor *Local, conn_blk *Cb);

// Client id "<this system>*<user>" (at most 50 characters) into Out.
void VysGenClientId(char *Out, size_t Size, const char *ThisSystem, const char *User);

// Copies a database descriptor into a session connect.
void VysUpdateSessionMsg(session_connect *Sc, const quandel_descriptor *Q);

// The terminal server with an argument text (argv[10]). Mode 0 forks and
// returns 0 or 11025. Modes 1 and 2 exec in the calling (already forked)
// process: they return only on failure (11051 arguments, 11044 exec), after
// logging it; the endpoint is left open for the caller to tear down.
int VysStartTerminalServer(session_connect *Sc, conn_blk *Cb, int Mode, const char *Arg);
