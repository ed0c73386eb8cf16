// utmp and wtmp entries of remote logins, shared by the terminal servers and
// hubd's housekeeping.
//
// Entry made by the login side once its line is open:
//   ut_type  LOGIN_PROCESS (6) for login string "UNIX", else USER_PROCESS (7)
//   ut_pid   the accounted process id (UtmpPid)
//   ut_line  the slave name without "/dev/"
//   ut_id    'P', 'T', the last two characters of the line
//   ut_user  the user (text before the first ','), "LOGIN" when empty
//   ut_tv    the time of creation (seconds); every other field zero
// Closing marks DEAD_PROCESS with the time of closing and appends the record
// to wtmp. The machine's login program takes the entry over (its ut_pid
// becomes the shell, the login side's pid stays in ut_session) and may add
// one of its own, so a close takes every live entry whose ut_pid or
// ut_session is the pid.
//
// Failures are logged with errno under ServName and never end the caller.
#pragma once

#include <sys/types.h>

extern "C" {
struct utmp;
}

enum { VYS_UTMP_LINE_MAX = 64 };

// The process id under which the session's entry stands, and the full slave
// path; both set by the pseudo-terminal set-up.
extern pid_t UtmpPid;
extern char UtmpLine[VYS_UTMP_LINE_MAX];

// Other utmp and wtmp files (null: "/var/run/utmp", "/var/log/wtmp").
void VysSetUtmpFiles(const char *Utmp, const char *Wtmp);
const char *VysUtmpFile();
const char *VysWtmpFile();

// The lockf lock on the utmp file around creation.
void GetutmpLock();
void FreeutmpLock();

// Fills *Entry as the table above says (Entry is cleared first). The user is
// cut at its first ','.
void VysFillUtmpEntry(struct utmp *Entry, const char *Line, const char *User, const char *LoginString, pid_t Pid,
                      long Seconds);

// Creates the entry of UtmpPid for Line ("pts/3"). User is cut at its first
// ',' in place.
void MakeUtmpEntry(const char *Line, char *User, const char *LoginString);

// Closes every live entry whose ut_pid or ut_session is Pid: DEAD_PROCESS,
// the time now, written back, appended to wtmp. Returns the number closed
// (0 writes nothing anywhere).
int UtmpRemoveUtmpByPid(pid_t Pid);

// Closes the entry of UtmpPid. The line's owner and mode are left to devpts.
void Rmut(const char *LinePath);

// Rmut of UtmpLine: the end of a session.
void NoUtmp();
