// utmp and wtmp entries of remote logins.
#include "vys_utmp.h"

#include "vys_event.h"
#include "vys_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <paths.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

// Records remote logins and retires the records when a session ends. MakeUtmpEntry builds a record
// from the line, the user and UtmpPid and puts it into the utmp file between GetutmpLock and
// FreeutmpLock. Removal finds live records by process id, marks them dead in place and appends
// each to the wtmp file. UtmpPid has to be set before MakeUtmpEntry or Rmut runs; the file paths
// and the lock descriptor are shared through statics.
pid_t UtmpPid;
char UtmpLine[VYS_UTMP_LINE_MAX];

static char UtmpPath[256] = _PATH_UTMP;
static char WtmpPath[256] = _PATH_WTMP;
static int LockFd = -1;

// Null selects the system default for that file, so two nulls undo an earlier override.
void VysSetUtmpFiles(const char *Utmp, const char *Wtmp)
{
    snprintf(UtmpPath, sizeof UtmpPath, "%s", Utmp != nullptr ? Utmp : _PATH_UTMP);
    snprintf(WtmpPath, sizeof WtmpPath, "%s", Wtmp != nullptr ? Wtmp : _PATH_WTMP);
}
const char *VysUtmpFile() { return UtmpPath; }
const char *VysWtmpFile() { return WtmpPath; }

static void LogErrno(const char *Text) { VysLogEvent(ServName, errno, Text); }

void GetutmpLock()
{
    VysTraceScope trace("GetutmpLock");
    int fd;
    while ((fd = open(UtmpPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        LogErrno("Failed to open /etc/utmp");
        return;
    }
    // Kept even if the lock below fails, so that FreeutmpLock still closes the descriptor.
    LockFd = fd;
    int rc;
    while ((rc = lockf(LockFd, F_LOCK, 0)) != 0 && errno == EINTR) {
    }
    if (rc != 0) LogErrno("Failed to lock utmp file");
}

void FreeutmpLock()
{
    VysTraceScope trace("FreeutmpLock");
    if (LockFd < 0) return;
    // lockf works from the current offset, so the rewind makes the unlock cover the range that was
    // locked from offset 0.
    if (lseek(LockFd, 0, SEEK_SET) == 0 && lockf(LockFd, F_ULOCK, 0) != 0) LogErrno("Failed to unlock utmp file");
    // close is not retried on Linux: the descriptor is gone after EINTR too.
    close(LockFd);
    LockFd = -1;
}

// Copies text into a fixed field without a terminator when it fills it.
template <size_t N> static void Field(char (&Dst)[N], const char *Src, size_t Len)
{
    memset(Dst, 0, N);
    memcpy(Dst, Src, Len < N ? Len : N);
}

void VysFillUtmpEntry(struct utmp *Entry, const char *Line, const char *User, const char *LoginString, pid_t Pid,
                      long Seconds)
{
    memset(Entry, 0, sizeof *Entry);
    Entry->ut_type = LoginString != nullptr && strcmp(LoginString, "UNIX") == 0 ? LOGIN_PROCESS : USER_PROCESS;
    Entry->ut_pid = Pid;
    size_t ll = strlen(Line);
    if (ll > 32) ll = 32;
    Field(Entry->ut_line, Line, ll);
    char id[4] = {'P', 'T', 0, 0};
    if (ll >= 2) {
        id[2] = Line[ll - 2];
        id[3] = Line[ll - 1];
    } else if (ll == 1) {
        id[2] = Line[0];
    }
    memcpy(Entry->ut_id, id, sizeof id);
    const char *u = User != nullptr ? User : "";
    // The name ends at the first comma; null, empty or a leading comma falls back to LOGIN.
    size_t ul = strcspn(u, ",");
    if (ul == 0) {
        u = "LOGIN";
        ul = 5;
    }
    if (ul > 32) ul = 32;
    Field(Entry->ut_user, u, ul);
    Entry->ut_tv.tv_sec = static_cast<int32_t>(Seconds);
}

void MakeUtmpEntry(const char *Line, char *User, const char *LoginString)
{
    VysTraceScope trace("MakeUtmpEntry");
    // Cuts the caller's own buffer, so User must be writable.
    if (User != nullptr) User[strcspn(User, ",")] = '\0';
    GetutmpLock();
    struct utmp e;
    VysFillUtmpEntry(&e, Line, User, LoginString, UtmpPid, static_cast<long>(time(nullptr)));
    utmpname(UtmpPath);
    setutent();
    if (pututline(&e) == nullptr) {
        char text[200];
        snprintf(text, sizeof text, "MakeUtmpEntry - pututline failed with user = %.32s device = %.32s pid = %d",
                 e.ut_user, e.ut_line, static_cast<int>(UtmpPid));
        LogErrno(text);
    }
    endutent();
    FreeutmpLock();
}

static void AppendWtmp(const struct utmp *e)
{
    int fd;
    while ((fd = open(WtmpPath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW)) < 0 && errno == EINTR) {
    }
    ssize_t n = -1;
    if (fd >= 0) {
        while ((n = write(fd, e, sizeof *e)) < 0 && errno == EINTR) {
        }
        close(fd);
    }
    // Covers a failed open too, as n is still -1 then. A short write sets no errno, so EIO is
    // supplied for the log.
    if (n != static_cast<ssize_t>(sizeof *e)) {
        if (n >= 0) errno = EIO;
        LogErrno("Failed open or write of wtmp");
    }
}

int UtmpRemoveUtmpByPid(pid_t Pid)
{
    VysTraceScope trace("UtmpRemoveUtmpByPid");
    // Records from VysFillUtmpEntry carry ut_session 0, so a zero Pid would match them and retire
    // other logins.
    if (Pid <= 0) return 0;
    std::vector<struct utmp> found;
    utmpname(UtmpPath);
    setutent();
    for (struct utmp *u; (u = getutent()) != nullptr;) {
        bool live = u->ut_type == USER_PROCESS || u->ut_type == LOGIN_PROCESS || u->ut_type == INIT_PROCESS;
        // Copied because getutent reuses its buffer and pututline moves the file position; updates
        // wait until the scan is done.
        if (live && (u->ut_pid == Pid || u->ut_session == Pid)) found.push_back(*u);
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    for (struct utmp &e : found) {
        e.ut_type = DEAD_PROCESS;
        e.ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
        e.ut_tv.tv_usec = static_cast<int32_t>(now.tv_usec);
        setutent();   // pututline finds the entry by its id from the start
        if (pututline(&e) == nullptr) {
            char text[200];
            snprintf(text, sizeof text, "Rmut - pututline failed with user = %.32s device = %.32s pid = %d",
                     e.ut_user, e.ut_line, static_cast<int>(Pid));
            LogErrno(text);
        }
        AppendWtmp(&e);
    }
    endutent();
    // Counts the matches, including those whose update failed.
    return static_cast<int>(found.size());
}

// LinePath only reaches the trace; the records are chosen by UtmpPid.
void Rmut(const char *LinePath)
{
    VysTraceScope trace("Rmut");
    VysTxtTrcF("Rmut", "line %s pid %d", LinePath != nullptr ? LinePath : "", static_cast<int>(UtmpPid));
    UtmpRemoveUtmpByPid(UtmpPid);
}

void NoUtmp() { Rmut(UtmpLine); }
