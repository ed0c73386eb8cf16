// Session-layer entry points used by the session connect and accept. The
// layer itself is not in this build: each call acts as a layer that is off
// (no bit set, nothing exchanged) and returns 0.
#pragma once

#include "vys_types.h"

// Calling side: may mark the session-connect message (bit 0x02 in data byte 1).
int VyssSndConnectReq(VYS_SREF Shandle, VYS_PMCB ConnectMsg);
// Sees a received message; non-zero means the layer consumed it. On the
// accept it may take its confirmation bit out of data byte 6.
int VyssRcv(VYS_SREF Shandle, VYS_PMCB Message);
// Called side: the caller's connect flags as hubd passed them.
int VyssRcvConnectFlags(VYS_SREF Shandle, int ConnectFlags);
// Called side: may mark the accept block (bit 0x02 in data byte 6).
int VyssSndConnectRsp(VYS_SREF Shandle, VYS_PMCB AcceptMsg);
// Calling side, after a successful connect: system information and features.
int VyssConnectSucceeded(VYS_SREF Shandle);
