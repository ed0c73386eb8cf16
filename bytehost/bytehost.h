// bytehost: the character server. It relays plain bytes between the
// transport endpoint hubd hands it and a pseudo-terminal on which the login
// runs (no session messages, no ZDX). Its network side is the static library
// bhcore, so that tests can drive it over a transport row of their own.
#pragma once

#include <cstddef>

#include "th_core.h"
#include "vys_types.h"

enum { BH_BUF = 1000 };

// Transport to pseudo-terminal (SIGIO): every unit waiting; expedited data
// becomes the interrupt character.
void CrrsFromNetwork();
// Pseudo-terminal output to the transport, then the output delay.
void RrsToNetwork(const uchar *Bytes, size_t Count);
// The end of the login (SIGCHLD): what is left goes out, then the end.
[[noreturn]] void CrrsPing();
// bytehost's common end: utmp entry closed, transport released (release
// type 1 for local circuits), FREE RESOURCE, exit 0.
[[noreturn]] void RrsCleanUp();
// Pseudo-terminal and fork: the login side starts the login, the network
// side relays until the end. Never returns.
[[noreturn]] void CrrsPseudoTerminal(char *User, const char *LoginString, const char *Argument, int ResourceNumber);
