// Read-only configuration files opened once per process, close-on-exec
// descriptors, the cached password entry of the process's user, and lock
// files under /tmp.
#pragma once

#include <cstdio>
#include <pwd.h>
#include <sys/types.h>

#define VYS_USERS_FILE "/etc/USERS-FILE"
#define VYS_ROUTE_FILE "/etc/ROUTE-FILE"
#define VYS_ERR_FILE "/etc/ERRMSG-FILE"
#define VYS_RFCERR_FILE "/etc/RFCERRMSG-FILE"
#define VYS_RLCERR_FILE "/etc/RLCERRMSG-FILE"
#define VYS_MESSAGE_FILE "/etc/MESSAGE-FILE"
#define VYS_LOCK_DIR "/tmp/"
#define VYS_ROUTE_LOCK ".RouteFileLock"

// Each returns the file's stream, rewound when it was open already; the
// stream stays open for the life of the process. Null when the file cannot
// be opened or marked close-on-exec (the next call tries again).
FILE *VysOpenUsersFile();
FILE *VysOpenRouteFile();
FILE *VysOpenErrFile();
FILE *VysOpenRfcErrFile();
FILE *VysOpenRlcErrFile();

// Reopens the users file on its stream so a replaced file is read afresh.
// Null when that fails; the next call then opens the file anew.
FILE *VysReOpenUsersFile();

// Sets FD_CLOEXEC, retrying EINTR: 0, or 11054.
int FdSetCloseOnExec(int Fd);

// getline(3) that goes on after a read a signal cut short: the line's
// length with its line feed, or -1 at the end of the file or on a failure.
ssize_t VysGetLine(char **Line, size_t *Cap, FILE *F);

// Marks the stream's descriptor close-on-exec and returns the stream; on
// failure closes the stream and returns null.
FILE *SetCloseOnExec(FILE *Fp);

// The password entry of getuid(), cached after the first successful call
// (name and password field are own copies). Null when there is none.
struct passwd *VysGetPwUid();

// Takes the lock file /tmp/Name: 0, or 11069. Waits in 1-second steps; after
// six tries a lock left behind is overridden once. ID names the service
// under which lock events are logged.
int VysLock(const char *ID, const char *Name);

// Removes /tmp/Name: 0 (also when it is missing), or 11069 with an event.
int VysUnlock(const char *ID, const char *Name);

// Opens the three error files and fills the password cache: 0, 11058 or 11014.
int VysInit();
