// TLI provider: row 0 (TLI) of TpFuncs, over the TLI layer (vys_tlayer.h).
//
// One source in two builds: the library's row (TliTpRow, the initial
// TpFuncs[0]), whose listening slots return 0 and open nothing, and hubd's
// (HubTliTpRow, linked into hubd only, put in place at its start), which
// listens and accepts, holds SIGALRM inside every TLI call and logs its TLI
// errors under hubd's service name up to JX_LOGTLI (default 3; 0 in the
// library's build, whose lines read "UP:<function>").
//
// Callers use the slots through the row; the contracts are those of the row
// type. Settings: JX_SENDDELAY, JX_TLI_CONNECT_TO (ms, read at every
// connect, default 120000), JXRELEASETMO (s), JX_LOGTLI, JX_FAILFNAME (one
// wrapper name such as "T_snd" whose calls then fail), JX_TCPKEEPALIVE,
// JX_DISABLENAGLE; hubd's build also JX_TLI_COTS_QLEN and
// JX_TLI_COTSORD_QLEN (default 200 each).
#pragma once

#include "vys_types.h"

extern const transport_funcs TliTpRow;      // the library's build
extern const transport_funcs HubTliTpRow;   // hubd's build

// Reason of the last disconnect the provider received (a TLI disconnect
// reason; over the TCP device the errno); -1 before any. One variable for
// the process, whichever build's row is in use.
extern int TliReason;

// The TSDU size reported to callers: Tsdu, or 4096 when it is -1, 0 or above 4096.
int TliNormalTsdu(long Tsdu);

// TSDU size (normalised) and service type of an endpoint, from its device:
// 0, or 11098 when the endpoint cannot be examined.
int TliEndpointInfo(int Fd, int *TsduSize, int *ServiceType);

// Whether the endpoint's disconnect can carry user data (a refusal then
// travels in it); false for the TCP device and for descriptors that are no
// endpoint.
bool TliCarriesDiscData(int Fd);

// Whether the endpoint's device delivers data in units with an end mark (a
// receive's "more" flag says that a unit goes on); false for the TCP
// device's stream and for descriptors that are no endpoint.
bool TliKeepsUnits(int Fd);
