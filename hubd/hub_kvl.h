// Kvl session accounting and KVLHOST (hub_kvl.cpp).
#pragma once

#include <cstddef>

#include "vys_ipc.h"
#include "vys_types.h"

enum { VYS_KVL_SERVICES = 7 };   // PQNT_RSA .. KVL_RPRINT (KvlServiceList)

// Start: builds /etc/KVL-SESSIONS from /etc/KVL-CONFIG and keeps the
// configured numbers. 0, or 11069 (no configuration: nothing written and no
// event; a file that cannot be opened: an event).
int VysKvlInitSessions();

// KVL SESSION request (21) or release (22): answers 23 or 24 (the reason in
// ErrorString) and writes the audit line. 0, or 11002 for a refusal.
int VysKvlUpdateSessions(ipc_msgs *Msg, int Length);

// The destination of the route file whose printable address (by the
// address module HwType) is the caller's: its name into KvlHost (empty when
// none). 0, or 11013 when none matches.
int VysGetKvlHostName(const address *Calling, int HwType, char *KvlHost, size_t Size);

// For tests: other file paths (null: the standard ones); forgets the table.
void HubSetKvlPaths(const char *Config, const char *Sessions);
