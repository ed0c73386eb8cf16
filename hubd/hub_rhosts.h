// The line-id hosts and rhosts check of hubd -x: a caller whose line id
// names a trusted host, and whose remote user that host's rhosts rules
// admit as the session's local user, needs no password.
//
// File "/etc/LINEIDHOSTS-FILE" (kept by the administrator), as read:
//     # comment            lines of blanks and comments are skipped
//     LINEID HOST ...      a line id, blanks, a host name; the rest is ignored
// Lines are taken up to 80 characters. A line id ending in '-' loses it;
// then by its '-' signs it is a domain (0: matches every line id whose text
// up to its first '-' is it), a partial (1: up to the second '-') or a full
// entry (2: that line id). Three or more stop the reading (11089): the
// entries before stay, and the file is not read again until it changes.
//
// The line id and the client id are texts of the caller's own. So the host
// the file names must resolve to the very address the connection came from,
// and the rhosts rules are asked about that address, not about the name.
#pragma once

#include <cstdio>

#include "hub_net.h"
#include "vys_reload.h"
#include "vys_route.h"

struct lineid_hosts_file {
    vys_file_id Stamp;    // identity of the file at its last reading
    int Loaded;           // 0: never read (or the file went away)
    generalptr *Full;     // Type 'p', C.Text the host name; file order
    generalptr *Partial;
    generalptr *Domain;
};

extern lineid_hosts_file LineidHostsFile;

// The file's path, "/etc/LINEIDHOSTS-FILE" unless set (tests); the entries
// in memory are dropped.
void HubSetLineidHostsPath(const char *Path);

// Brings LineidHostsFile up to date: read again when the file changed. 0;
// 11011 no file (the entries are dropped); 11024 its status cannot be read;
// else the reading's result.
[[nodiscard]] int ReadLineidHostsFile();

// Reads a whole file into LF (appending): 0; 11089 a line id with three
// or more '-'; 11022 out of memory.
[[nodiscard]] int ExtractLineidHostsFile(FILE *F, lineid_hosts_file *LF);

void FreeLineidHostsFile(lineid_hosts_file *LF);

// The host name of Lineid (full, then partial, then domain entries): 0 with
// *Host (valid until the next reading); 11080 for a line id over 50
// characters; 11013 no entry; the reading's codes.
[[nodiscard]] int GetHostByLineid(const char *Lineid, const char **Host);

// The check. 0 when Peer is an IP address, Lineid names a host that
// resolves to it, and the rhosts rules for that address admit the remote
// user (ClientId after its first '*') as Userid (up to its first ',');
// hosts.equiv is not consulted for a local user of uid 0. 11066 when -x is
// off, the session was relayed, Peer is no IP address, or the host is not
// known or not the peer; 11089 a client id without '*'; 11014 refused.
[[nodiscard]] int ValidateRhosts(const char *Lineid, const char *ClientId, const char *Userid, const hub_peer *Peer,
                                 int Relayed);
