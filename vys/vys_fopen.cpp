// Configuration-file streams, close-on-exec, the password cache and lock files.
#include "vys_fopen.h"

#include "vys_codes.h"
#include "vys_event.h"
#include "vys_trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Keeps resources that are set up once and then shared by the whole process: a read-only stream
// per configuration file and the password entry of the current user, along with lock files. The
// open functions go through OpenCached, which opens on first use and rewinds afterwards, so all
// callers of one function share a stream and its position. VysInit opens the error files and fills
// the password cache up front; the other streams open on demand. A lock is the mere existence of a
// file, made by VysLock and removed by VysUnlock.
int FdSetCloseOnExec(int Fd)
{
    int rc;
    do {
        errno = 0;
        rc = fcntl(Fd, F_SETFD, FD_CLOEXEC);
    } while (rc == -1 && errno == EINTR);
    return rc == -1 ? VYS_ECLOEXEC : VYS_OK;
}

// Takes over Fp: on failure the stream is closed and must not be used again, and errno still tells
// why because it is saved across fclose.
FILE *SetCloseOnExec(FILE *Fp)
{
    if (Fp == nullptr) return nullptr;
    int fd = fileno(Fp);
    if (fd < 0 || FdSetCloseOnExec(fd) != VYS_OK) {
        int e = errno;
        fclose(Fp);
        errno = e;
        return nullptr;
    }
    return Fp;
}

// One cached read-only stream per file.
struct cached_file {
    const char *Name;   // traced name of the opener
    const char *Path;
    // Null until the first successful open. Callers get this very pointer, so closing it would
    // leave a dead stream here for the next rewind.
    FILE *Fp;
};

static cached_file UsersFile = {"VysOpenUsersFile", VYS_USERS_FILE, nullptr};
static cached_file RouteFile = {"VysOpenRouteFile", VYS_ROUTE_FILE, nullptr};
static cached_file ErrFile = {"VysOpenErrFile", VYS_ERR_FILE, nullptr};
static cached_file RfcErrFile = {"VysOpenRfcErrFile", VYS_RFCERR_FILE, nullptr};
static cached_file RlcErrFile = {"VysOpenRlcErrFile", VYS_RLCERR_FILE, nullptr};

static FILE *OpenCached(cached_file *F)
{
    VysEETrc(F->Name, VYS_ENTRY);
    if (F->Fp != nullptr) {
        // rewind also clears the end-of-file mark, so a file read to its end can be read again.
        // The stream stays on the file first opened: one renamed into its place is seen only after
        // a reopen.
        rewind(F->Fp);
    } else {
        FILE *fp;
        do {
            errno = 0;
            fp = fopen(F->Path, "re");
        } while (fp == nullptr && errno == EINTR);
        if (fp == nullptr) {
            VysSSTrc(F->Name, F->Path);
        } else {
            // On failure fp is already closed and null is stored, so the next call opens afresh.
            F->Fp = SetCloseOnExec(fp);
            if (F->Fp == nullptr) VysSSTrc(F->Name, "SetCloseOnExec");
        }
    }
    VysEETrc(F->Name, VYS_EXIT);
    return F->Fp;
}

FILE *VysOpenUsersFile() { return OpenCached(&UsersFile); }
FILE *VysOpenRouteFile() { return OpenCached(&RouteFile); }
FILE *VysOpenErrFile() { return OpenCached(&ErrFile); }
FILE *VysOpenRfcErrFile() { return OpenCached(&RfcErrFile); }
FILE *VysOpenRlcErrFile() { return OpenCached(&RlcErrFile); }

FILE *VysReOpenUsersFile()
{
    VysEETrc("VysReOpenUsersFile", VYS_ENTRY);
    if (UsersFile.Fp == nullptr) {
        VysEETrc("VysReOpenUsersFile", VYS_EXIT);
        return VysOpenUsersFile();
    }
    FILE *fp = freopen(UsersFile.Path, "re", UsersFile.Fp);
    if (fp == nullptr) {
        VysSSTrc("VysReOpenUsersFile", "freopen");   // the old stream is closed by freopen
        UsersFile.Fp = nullptr;
    } else {
        UsersFile.Fp = SetCloseOnExec(fp);
    }
    VysEETrc("VysReOpenUsersFile", VYS_EXIT);
    return UsersFile.Fp;
}

// Password cache: the entry of getuid() with own copies of name and password.
static int PwFilled;
static struct passwd PwEntry;

struct passwd *VysGetPwUid()
{
    VysEETrc("VysGetPwUid", VYS_ENTRY);
    if (!PwFilled) {
        errno = 0;
        struct passwd *pw = getpwuid(getuid());
        if (pw == nullptr) {
            VysEETrc("VysGetPwUid", VYS_EXIT);
            return nullptr;
        }
        // pw points into storage that a later getpwuid may overwrite, hence the copies.
        char *name = strdup(pw->pw_name ? pw->pw_name : "");
        char *pass = strdup(pw->pw_passwd ? pw->pw_passwd : "");
        if (name == nullptr || pass == nullptr) {
            free(name);
            free(pass);
            VysEETrc("VysGetPwUid", VYS_EXIT);
            return nullptr;
        }
        // Fields not copied below, such as pw_dir and pw_shell, stay null.
        PwEntry = passwd{};
        PwEntry.pw_name = name;
        PwEntry.pw_passwd = pass;
        PwEntry.pw_uid = pw->pw_uid;
        PwEntry.pw_gid = pw->pw_gid;
        PwFilled = 1;
    }
    VysEETrc("VysGetPwUid", VYS_EXIT);
    return &PwEntry;
}

static int LockPath(const char *Name, char *Path, size_t Size)
{
    int n = snprintf(Path, Size, VYS_LOCK_DIR "%s", Name);
    // snprintf returns the length it needed: with Size 256, a length of 255 fits with its
    // terminator and 256 counts as cut off.
    return (n < 0 || static_cast<size_t>(n) >= Size) ? -1 : 0;
}

int VysUnlock(const char *ID, const char *Name)
{
    VysEETrc("VysUnlock", VYS_ENTRY);
    char path[256];
    int rc = VYS_OK;
    if (LockPath(Name, path, sizeof path) != 0) {
        errno = ENAMETOOLONG;
        rc = VYS_ELOCK;
    } else if (unlink(path) != 0 && errno != ENOENT) {
        rc = VYS_ELOCK;
    }
    if (rc != VYS_OK) {
        int e = errno;
        char text[300];
        snprintf(text, sizeof text, "Cannot unlock %s", Name);
        VysLogEvent(ID, e, text);
    }
    VysEETrc("VysUnlock", VYS_EXIT);
    return rc;
}

int VysLock(const char *ID, const char *Name)
{
    VysEETrc("VysLock", VYS_ENTRY);
    char path[256];
    char text[300];
    if (LockPath(Name, path, sizeof path) != 0) {
        snprintf(text, sizeof text, "Failed to open lock file %.200s", Name);
        VysLogEvent(ID, ENAMETOOLONG, text);
        VysEETrc("VysLock", VYS_EXIT);
        return VYS_ELOCK;
    }
    // Five failed attempts each sleep a second while tries goes from 5 to 0; the sixth removes the
    // file.
    int tries = 5;
    for (;;) {
        int fd;
        do {
            // O_EXCL makes test and creation one step, so just one contender succeeds. Only the
            // file's existence counts, so mode 0 and an immediate close are enough.
            fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
        } while (fd == -1 && errno == EINTR);
        if (fd >= 0) {
            close(fd);
            VysEETrc("VysLock", VYS_EXIT);
            return VYS_OK;
        }
        if (errno != EEXIST) {
            int e = errno;
            snprintf(text, sizeof text, "Failed to open lock file %s", path);
            VysLogEvent(ID, e, text);
            VysEETrc("VysLock", VYS_EXIT);
            return VYS_ELOCK;
        }
        if (tries != 0) {
            // Counts down 5..0 before the one override; below 0 it only waits.
            --tries;
            sleep(1);
            continue;
        }
        snprintf(text, sizeof text, "Timed out waiting for lock %s, overriding", Name);
        VysLogEvent(ID, 0, text);
        if (VysUnlock(ID, Name) != VYS_OK) {
            VysEETrc("VysLock", VYS_EXIT);
            return VYS_ELOCK;
        }
        // Goes back to open without a pause; another process may win there, and then this one
        // waits.
        tries = -1;
    }
}

int VysInit()
{
    VysEETrc("VysInit", VYS_ENTRY);
    int rc = VYS_OK;
    if (VysOpenErrFile() == nullptr || VysOpenRfcErrFile() == nullptr || VysOpenRlcErrFile() == nullptr)
        rc = VYS_EERRFILE;
    else if (VysGetPwUid() == nullptr)
        rc = VYS_EUSERID;
    VysEETrc("VysInit", VYS_EXIT);
    return rc;
}

ssize_t VysGetLine(char **Line, size_t *Cap, FILE *F)
{
    for (;;) {
        errno = 0;
        ssize_t n = getline(Line, Cap, F);
        // Only an interrupted read is tried again; otherwise -1 means end of file or an error.
        if (n >= 0 || errno != EINTR || feof(F)) return n;
        clearerr(F);
    }
}
