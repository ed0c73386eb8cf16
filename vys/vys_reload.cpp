// Configuration files opened once and re-read when changed.
#include "vys_reload.h"

#include "vys_codes.h"
#include "vys_trace.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps a configuration file's stream open between reads and tells from device, inode, size and
// modification time whether the file has changed. VysReloadOpen hands out the stream together with
// the identity that fstat gives for it. The caller keeps that identity with what it parsed and
// later passes it to VysReloadChanged, which compares it with a fresh stat of the path. The stream
// stays the property of the vys_reload, so callers must not close it.
static void IdFromStat(const struct stat *St, vys_file_id *Id)
{
    Id->Dev = St->st_dev;
    Id->Ino = St->st_ino;
    Id->Size = St->st_size;
    Id->Mtime = St->st_mtim;
}

bool VysFileIdSame(const vys_file_id *A, const vys_file_id *B)
{
    return A->Dev == B->Dev && A->Ino == B->Ino && A->Size == B->Size && A->Mtime.tv_sec == B->Mtime.tv_sec &&
           A->Mtime.tv_nsec == B->Mtime.tv_nsec;
}

int VysReloadStat(const vys_reload *R, vys_file_id *Id)
{
    struct stat st;
    int rc;
    do rc = stat(R->Path, &st);
    while (rc == -1 && errno == EINTR);
    if (rc == -1) return -1;
    IdFromStat(&st, Id);
    return 0;
}

static int FstatId(int Fd, vys_file_id *Id)
{
    struct stat st;
    int rc;
    do rc = fstat(Fd, &st);
    while (rc == -1 && errno == EINTR);
    if (rc == -1) return -1;
    IdFromStat(&st, Id);
    return 0;
}

void VysReloadClose(vys_reload *R)
{
    if (R->Fp != nullptr) {
        // fclose may overwrite errno, which the fstat failure path of VysReloadOpen still has to
        // hand on.
        int e = errno;
        fclose(R->Fp);
        errno = e;
        R->Fp = nullptr;
    }
    R->Open = vys_file_id{};
}

int VysReloadOpen(vys_reload *R, FILE **Fp, vys_file_id *Id)
{
    *Fp = nullptr;
    if (R->Fp != nullptr) {
        vys_file_id now{};
        // A file replaced by rename has another inode, so the old stream is dropped and the path
        // opened again. A failed stat goes the same way, and the open then decides the result.
        if (VysReloadStat(R, &now) == 0 && now.Dev == R->Open.Dev && now.Ino == R->Open.Ino) {
            // Same file, perhaps rewritten in place: read it again from the start.
            if (FstatId(fileno(R->Fp), &R->Open) != 0) return VYS_EROUTESTAT;
            // Drop what the stream has buffered: a seek that lands inside
            // the buffer would hand out the old contents again.
            (void)fflush(R->Fp);
            rewind(R->Fp);
            *Fp = R->Fp;
            *Id = R->Open;
            return VYS_OK;
        }
        VysReloadClose(R);
    }
    int fd;
    do fd = open(R->Path, O_RDONLY | O_CLOEXEC);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        VysSSTrc("VysReloadOpen", R->Path);
        return VYS_EROUTEOPEN;
    }
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
        return VYS_EROUTEOPEN;
    }
    R->Fp = fp;
    if (FstatId(fd, &R->Open) != 0) {
        VysSSTrc("VysReloadOpen", "fstat failure");
        VysReloadClose(R);
        return VYS_EROUTESTAT;
    }
    *Fp = R->Fp;
    *Id = R->Open;
    return VYS_OK;
}

// Without an earlier identity, or when stat fails, the answer is 1, so doubt leads to a new read.
int VysReloadChanged(const vys_reload *R, const vys_file_id *Last)
{
    if (Last == nullptr) return 1;
    vys_file_id now{};
    if (VysReloadStat(R, &now) != 0) return 1;
    return VysFileIdSame(&now, Last) ? 0 : 1;
}
