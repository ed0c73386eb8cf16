// Local record-file layer over Unix directories.
#include "rlc_local.h"

#include "vys_codes.h"
#include "vys_fd.h"
#include "vys_rf.h"
#include "vys_utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// Presents a Unix directory as a record file whose items are the regular files in it. DAOpenFile
// puts the directory into State, and the item and list calls work on that one open file until
// DACloseFile. Text items hold newlines on disk and RF_AM marks in memory, converted on each read
// and write, while binary items pass unchanged. DAGenItemIdList must build the id list before
// DAReadItemIdList or DAReadListData can walk it. Buffers and ids handed out belong to State, so
// callers must not free them.
struct rlc_node {
    rlc_node *Next;
    char Id[RLC_ID_LEN + 1];
};
static_assert(sizeof(rlc_node) <= 64, "a list node is a 64-byte block");

// Plain data on purpose of use: WithDirectory copies the whole struct aside and back, so a new
// field must survive such a copy and needs a value in both initializers.
struct rlc_state {
    DIR *Dir;                   // open record file; null when none
    char Path[RLC_PATH_LEN];    // its path, empty when none
    int ListActive;             // 1 while an item-id list exists
    rlc_node *ListHead;
    rlc_node *ListCursor;       // next node to hand out
    int Update;                 // existing items may be replaced
    char *ReadBuf;              // last item read
    int WriteFd;                // item being written in pieces; -1 otherwise
};

rlc_state State = {nullptr, "", 0, nullptr, nullptr, 0, nullptr, -1};

// Handed out for an item of length zero, so a successful DAReadItem does not return a null buffer.
// ReadBuf stays null then, and this array is not passed to free.
char EmptyItem[1];

void FreeList(rlc_state *s)
{
    for (rlc_node *n = s->ListHead; n;) {
        rlc_node *next = n->Next;
        free(n);
        n = next;
    }
    s->ListHead = s->ListCursor = nullptr;
    s->ListActive = 0;
}

void FreeReadBuf()
{
    free(State.ReadBuf);
    State.ReadBuf = nullptr;
}

// Abandons a write in pieces. What has already been written stays in the item, and the next
// DAWriteItem opens its item afresh.
void DropWrite()
{
    if (State.WriteFd >= 0) close(State.WriteFd);
    State.WriteFd = -1;
}

// Builds "path/id" for a valid id of the open file; DA_ENOITEM otherwise.
int ItemPath(const char *Id, char (&Out)[RLC_ITEMPATH_LEN])
{
    Out[0] = '\0';
    // The scan stops one past the limit, which is enough to tell an overlong id from one of
    // exactly RLC_ID_LEN characters.
    size_t n = strnlen(Id, RLC_ID_LEN + 1);
    if (n > RLC_ID_LEN || !RfItemIdOk(Id, n)) return DA_ENOITEM;
    int k = snprintf(Out, sizeof Out, "%s/%s", State.Path, Id);
    if (k < 0 || static_cast<size_t>(k) >= sizeof Out) {
        Out[0] = '\0';
        return DA_ENOITEM;
    }
    return VYS_OK;
}

// O_CLOEXEC keeps these descriptors out of the program GetFileType starts, and O_NOCTTY keeps a
// terminal device from becoming the controlling terminal.
int OpenRetry(const char *Path, int Flags, mode_t Mode = 0)
{
    int fd;
    do fd = open(Path, Flags | O_CLOEXEC | O_NOCTTY, Mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens item Id of the open file for reading: its path (left in Path) must
// name a regular file, opened without blocking so a swapped-in pipe cannot
// hang us, and the descriptor is checked again after the open.
int OpenItemRead(const char *Id, char (&Path)[RLC_ITEMPATH_LEN], unique_fd *Fd, struct stat *St)
{
    if (!State.Dir) return DA_ENOTOPEN;
    int rc = ItemPath(Id, Path);
    if (rc != 0) return rc;
    if (stat(Path, St) != 0 || !S_ISREG(St->st_mode)) return DA_ENOITEM;
    unique_fd fd(OpenRetry(Path, O_RDONLY | O_NONBLOCK));
    if (!fd) return errno == EACCES || errno == EPERM ? DA_EDENIED : DA_ENOITEM;
    if (fstat(fd.get(), St) != 0) return DA_ESTAT;
    if (!S_ISREG(St->st_mode)) return DA_ENOITEM;
    *Fd = std::move(fd);
    return VYS_OK;
}

// Reads up to N bytes at Pos; *Got is short only at the end of the file.
int ReadAt(int Fd, char *Buf, size_t N, off_t Pos, size_t *Got)
{
    size_t done = 0;
    while (done < N) {
        // pread may return less than asked, so the loop goes on from Pos + done. With 100 wanted
        // and 60 returned, the next call asks for 40 at Pos + 60.
        ssize_t r = pread(Fd, Buf + done, N - done, Pos + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return DA_EREAD;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    *Got = done;
    return VYS_OK;
}

int WriteAll(int Fd, const char *P, size_t N, off_t *Pos)
{
    while (N > 0) {
        // With Pos the write goes to that offset and moves it on; without Pos it continues at the
        // descriptor's own offset, which is how the pieces of DAWriteItem follow each other.
        ssize_t w = Pos ? pwrite(Fd, P, N, *Pos) : write(Fd, P, N);
        if (w < 0 && errno == EINTR) continue;
        // A zero return counts as failure too, since retrying it could loop forever.
        if (w <= 0) return DA_EWRITE;
        P += w;
        N -= static_cast<size_t>(w);
        if (Pos) *Pos += w;
    }
    return VYS_OK;
}

// Writes a block, text blocks with every mark turned into a newline (through
// a bounce buffer, so the caller's data stays as it is).
int WriteBlock(int Fd, int Binary, const char *Data, size_t N, off_t *Pos)
{
    if (Binary) return WriteAll(Fd, Data, N, Pos);
    char chunk[8192];
    while (N > 0) {
        // 20000 bytes go out as 8192, 8192 and 3616. One mark becomes one newline, so lengths and
        // offsets are the same in memory and on disk.
        size_t k = N < sizeof chunk ? N : sizeof chunk;
        for (size_t i = 0; i < k; i++)
            chunk[i] = static_cast<uint8_t>(Data[i]) == RF_AM ? '\n' : Data[i];
        int rc = WriteAll(Fd, chunk, k, Pos);
        if (rc != 0) return rc;
        Data += k;
        N -= k;
    }
    return VYS_OK;
}

void NewlinesToMarks(char *P, size_t N)
{
    for (size_t i = 0; i < N; i++)
        if (P[i] == '\n') P[i] = static_cast<char>(RF_AM);
}

int CloseChecked(unique_fd *Fd)
{
    // Released first so that the destructor does not close the number a second time, when it might
    // already belong to another file. Callers use this to see a close error, which the destructor
    // could not report.
    int fd = Fd->release();
    return close(fd) == 0 ? int{VYS_OK} : int{DA_ECLOSE};
}

// Deletes every item of the current directory; with NoOthers, a directory
// holding other entries gives DA_ENOTITEMS before anything is deleted.
int DeleteAllItems(int NoOthers)
{
    int others = 0;
    // This replaces any id list the caller had on the current file, and the list is gone
    // afterwards.
    int rc = DAGenItemIdList(&others);
    if (rc != 0) return rc;
    if (NoOthers && others) {
        FreeList(&State);
        return DA_ENOTITEMS;
    }
    int first = VYS_OK;
    char *id;
    while ((rc = DAReadItemIdList(&id)) == 0) {
        int d = DADeleteItem(id);
        // A failed delete does not stop the loop: the remaining items are still tried and the
        // first error is returned.
        if (d != 0 && first == 0) first = d;
    }
    FreeList(&State);
    return first;
}

// Runs Work with the directory Path as the current record file, then puts
// the former state back.
int WithDirectory(const char *Path, int (*Work)(void *), void *Arg)
{
    if (strnlen(Path, RLC_PATH_LEN) >= RLC_PATH_LEN) return DA_ENOTOPEN;
    DIR *d = MyOpenDir(Path);
    if (!d) return DA_ENOTOPEN;
    // The caller's open file, list, read buffer and unfinished write are set aside whole. Work
    // sees a fresh state, so the frees below touch just what Work created.
    rlc_state saved = State;
    State = rlc_state{d, "", 0, nullptr, nullptr, 0, nullptr, -1};
    memcpy(State.Path, Path, strlen(Path) + 1);
    int rc = Work(Arg);
    FreeList(&State);
    FreeReadBuf();
    closedir(State.Dir);
    State = saved;
    return rc;
}

int ClearWork(void *) { return DeleteAllItems(0); }

int DeleteWork(void *Arg)
{
    // Items must go first because rmdir refuses a directory that is not empty. A subdirectory
    // gives DA_ENOTITEMS here, with the items still in place.
    int rc = DeleteAllItems(1);
    if (rc != 0) return rc;
    return rmdir(static_cast<const char *>(Arg)) == 0 ? int{VYS_OK} : int{DA_ERMDIR};
}

} // namespace

DIR *MyOpenDir(const char *Path)
{
    int fd = OpenRetry(Path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
    DIR *d = fdopendir(fd);
    // fdopendir takes over the descriptor on success, so it is closed here on failure alone.
    if (!d) close(fd);
    return d;
}

int DAOpenFile(int Update, const char *Path, int *Ref)
{
    if (State.Dir) return DA_EALREADYOPEN;
    size_t n = strnlen(Path, RLC_PATH_LEN);
    // A path without a terminator within RLC_PATH_LEN is refused unopened, which guarantees that
    // the copy of n + 1 bytes below fits State.Path.
    DIR *d = n < RLC_PATH_LEN ? MyOpenDir(Path) : nullptr;
    if (!d) {
        State.Path[0] = '\0';
        *Ref = 0;
        return DA_ENOTOPEN;
    }
    State.Dir = d;
    memcpy(State.Path, Path, n + 1);
    State.Update = Update ? 1 : 0;
    *Ref = dirfd(d);
    return VYS_OK;
}

int DACloseFile()
{
    State.Update = 0;
    if (!State.Dir) return DA_ENOTOPEN;
    FreeReadBuf();
    FreeList(&State);
    DropWrite();
    // This also closes the descriptor that DAOpenFile returned as the file reference, so the
    // reference is dead from here on.
    closedir(State.Dir);
    State.Dir = nullptr;
    State.Path[0] = '\0';
    return VYS_OK;
}

int DACreateFile(const char *Path)
{
    if (strnlen(Path, RLC_PATH_LEN) >= RLC_PATH_LEN) return DA_EMKDIR;
    if (mkdir(Path, 0755) == 0) return VYS_OK;
    if (errno == EACCES || errno == EPERM || errno == EROFS) return DA_ENOPERM;
    if (errno == EEXIST) return DA_EEXISTS;
    return DA_EMKDIR;
}

int DAClearFile(const char *Path) { return WithDirectory(Path, ClearWork, nullptr); }

int DADeleteFile(const char *Path) { return WithDirectory(Path, DeleteWork, const_cast<char *>(Path)); }

int DAClear()
{
    if (!State.Dir) return DA_ENOTOPEN;
    return DeleteAllItems(0);
}

int DAReadItem(int Binary, const char *Id, char **Buf, int *Len)
{
    *Len = 0;
    char path[RLC_ITEMPATH_LEN];
    unique_fd fd;
    struct stat st;
    int rc = OpenItemRead(Id, path, &fd, &st);
    if (rc != 0) return rc;
    // The previous item's buffer is released once the new item is open, so a call that fails on a
    // missing item leaves the earlier buffer usable.
    FreeReadBuf();
    if (st.st_size > INT_MAX) return DA_ENOMEM;
    if (Binary == DA_BYSITE) Binary = GetFileType(path);
    size_t size = static_cast<size_t>(st.st_size), got = 0;
    char *buf = nullptr;
    if (size > 0) {
        if (!(buf = static_cast<char *>(malloc(size)))) return DA_ENOMEM;
        if ((rc = ReadAt(fd.get(), buf, size, 0, &got)) != 0) {
            free(buf);
            return rc;
        }
    }
    if (!Binary) {
        // One final newline is the terminator DAWriteItem adds, not data. "a\nb\n" comes back as
        // a, mark, b with length 3, and "a\n\n" as a and a mark. The buffer has no ending zero
        // byte, so callers must go by Len.
        if (got > 0 && buf[got - 1] == '\n') got--;
        NewlinesToMarks(buf, got);
    }
    // The buffer is not yet in State.ReadBuf, so a failure has to free it here.
    if ((rc = CloseChecked(&fd)) != 0) {
        free(buf);
        return rc;
    }
    State.ReadBuf = buf;
    *Buf = buf ? buf : EmptyItem;
    *Len = static_cast<int>(got);
    return VYS_OK;
}

int DAWriteItem(int Binary, int More, const char *Id, const char *Data, int Len)
{
    if (!State.Dir) return DA_ENOTOPEN;
    // A negative length is the way to cancel a write in pieces.
    if (Len < 0) {
        DropWrite();
        return DA_EWRITE;
    }
    // Id is looked at for the first piece alone; while WriteFd is open, later pieces go to that
    // item whatever Id they carry.
    if (State.WriteFd < 0) {
        char path[RLC_ITEMPATH_LEN];
        int rc = ItemPath(Id, path);
        if (rc != 0) return rc;
        // Without update an existing item is refused by the create itself,
        // so nothing can slip in between a probe and the open.
        int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (State.Update ? 0 : O_EXCL);
        unique_fd fd(OpenRetry(path, flags, 0666));
        if (!fd) return errno == EEXIST ? DA_ENOUPDATE : DA_EDENIED;
        struct stat st;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return DA_EDENIED;
        // Emptied after the regular-file check instead of with O_TRUNC in the open, so nothing is
        // cut before the target is known.
        if (st.st_size > 0 && ftruncate(fd.get(), 0) != 0) return DA_EDENIED;
        State.WriteFd = fd.release();
    }
    int rc = WriteBlock(State.WriteFd, Binary, Data, static_cast<size_t>(Len), nullptr);
    // The closing newline follows the last piece alone; adding it to each piece would split the
    // item. DAReadItem takes it off again.
    if (rc == 0 && !Binary && !More) rc = WriteAll(State.WriteFd, "\n", 1, nullptr);
    if (rc != 0) {
        DropWrite();
        return rc;
    }
    if (More) return VYS_OK;
    int fd = State.WriteFd;
    // Cleared before the close, so a failed close does not leave a stale descriptor for the next
    // write.
    State.WriteFd = -1;
    return close(fd) == 0 ? int{VYS_OK} : int{DA_ECLOSE};
}

int DADeleteItem(const char *Id)
{
    if (!State.Dir) return DA_ENOTOPEN;
    char path[RLC_ITEMPATH_LEN];
    int rc = ItemPath(Id, path);
    if (rc != 0) return rc;
    struct stat st;
    // stat follows a symbolic link, so a link to a regular file passes as an item; unlink then
    // removes the link and not its target.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return DA_ENOITEM;
    if (unlink(path) == 0) return VYS_OK;
    return errno == EACCES || errno == EPERM ? DA_EDENIED : DA_EREMOVE;
}

int DAGenItemIdList(int *Others)
{
    *Others = 0;
    if (!State.Dir) return DA_ENOTOPEN;
    FreeList(&State);
    // Rewinding keeps the stream's descriptor, which the caller holds as the
    // file reference.
    rewinddir(State.Dir);
    int dfd = dirfd(State.Dir);
    // tail points at the link to fill next, first ListHead and then each node's Next, so ids keep
    // directory order and the first node needs no special case.
    rlc_node **tail = &State.ListHead;
    for (;;) {
        // readdir returns null both at the end and on error; errno tells them apart only if it was
        // zero before the call.
        errno = 0;
        struct dirent *e = readdir(State.Dir);
        if (!e) {
            if (errno != 0) {
                FreeList(&State);
                return DA_ESTAT;
            }
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, 0) != 0) {
            // Gone since the directory was read: not an entry any more.
            if (errno != ENOENT) *Others = 1;
            continue;
        }
        size_t n = strlen(e->d_name);
        if (!S_ISREG(st.st_mode) || n > RLC_ID_LEN) {
            *Others = 1;
            continue;
        }
        rlc_node *node = static_cast<rlc_node *>(malloc(sizeof(rlc_node)));
        if (!node) {
            FreeList(&State);
            return DA_ENOMEM;
        }
        node->Next = nullptr;
        memcpy(node->Id, e->d_name, n + 1);
        *tail = node;
        tail = &node->Next;
    }
    State.ListCursor = State.ListHead;
    // An empty directory succeeds but leaves no active list, so the next read gives DA_ENOLIST and
    // not DA_EEND.
    State.ListActive = State.ListHead != nullptr;
    return VYS_OK;
}

int DAReadItemIdList(char **Id)
{
    // With two items the calls return both ids, then DA_EEND once, then DA_ENOLIST. An id points
    // into its node and is valid until the list is freed, not just until the next call.
    if (!State.ListActive) return DA_ENOLIST;
    if (!State.ListCursor) {
        State.ListActive = 0;
        return DA_EEND;
    }
    *Id = State.ListCursor->Id;
    State.ListCursor = State.ListCursor->Next;
    return VYS_OK;
}

int DAReadListData(int Binary, char **Id, char **Buf, int *Len)
{
    if (!State.Dir) return DA_ENOTOPEN;
    // The cursor moves on before the item is read, so after a failed read the next call continues
    // with the following item.
    int rc = DAReadItemIdList(Id);
    if (rc != 0) return rc;
    return DAReadItem(Binary, *Id, Buf, Len);
}

int DAReadPartialItem(const char *Id, char **Buf, int *Len, long Position, int Length)
{
    return ReadFile(Id, Buf, Len, Position, Length);
}

int DAWritePartialItem(int Binary, const char *Id, const char *Data, long Offset, int Length)
{
    return WriteFile(Binary, Id, Data, Offset, Length);
}

int ReadFile(const char *Id, char **Buf, int *Len, long Position, int Length)
{
    *Len = 0;
    char path[RLC_ITEMPATH_LEN];
    unique_fd fd;
    struct stat st;
    int rc = OpenItemRead(Id, path, &fd, &st);
    if (rc != 0) return rc;
    fprintf(stderr, "ReadFile: Item %s offset %ld length required %d\n", Id, Position, Length);
    // Position equal to the size is already the end, so an empty item gives DA_EEND even at
    // Position 0.
    if (Position < 0 || Position >= st.st_size) return DA_EEND;
    if (Length < 0) return DA_EREAD;
    off_t pos = Position;
    off_t n = st.st_size - pos;
    // Length 0 asks for the whole item and overrides Position. For 100 bytes and Position 40,
    // Length 0 returns all 100, Length 80 the remaining 60, and Length 20 just 20.
    if (Length == 0) {
        pos = 0;
        n = st.st_size;
    } else if (Length < n) {
        n = Length;
    }
    FreeReadBuf();
    if (n > INT_MAX) return DA_ENOMEM;
    int binary = GetFileType(path);
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(n)));
    if (!buf) return DA_ENOMEM;
    size_t got;
    if ((rc = ReadAt(fd.get(), buf, static_cast<size_t>(n), pos, &got)) != 0) {
        free(buf);
        return rc;
    }
    // Unlike DAReadItem, a final newline is not dropped but becomes a mark, as a slice may end
    // anywhere in the item.
    if (!binary) NewlinesToMarks(buf, got);
    if ((rc = CloseChecked(&fd)) != 0) {
        free(buf);
        return rc;
    }
    State.ReadBuf = buf;
    *Buf = buf;
    *Len = static_cast<int>(got);
    return VYS_OK;
}

int WriteFile(int Binary, const char *Id, const char *Data, long Offset, int Length)
{
    fprintf(stderr, "WriteFile: Itemid = %s offset = %ld, writelen = %d\n", Id, Offset, Length);
    if (!State.Dir) return DA_ENOTOPEN;
    if (!State.Update) return DA_ENOUPDATE;
    if (Offset < -1 || Length < 0) return DA_EWRITE;
    char path[RLC_ITEMPATH_LEN];
    int rc = ItemPath(Id, path);
    if (rc != 0) return rc;
    // The target must be a regular file before it is opened for writing:
    // opening a pipe or device could block or act on it.
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) return DA_ENOITEM;
    } else if (errno != ENOENT || Offset > 0) {
        return DA_ENOITEM;
    }
    int flags = O_WRONLY | O_NONBLOCK | (Offset > 0 ? 0 : O_CREAT);
    unique_fd fd(OpenRetry(path, flags, 0674));
    if (!fd) return DA_EDENIED;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return DA_ENOITEM;
    // Offset -1 replaces the item, while 0 overwrites in place. Writing 4 bytes to a 10-byte item
    // leaves 4 bytes with -1 and 10 with 0.
    if (Offset == -1 && st.st_size > 0 && ftruncate(fd.get(), 0) != 0) return DA_EWRITE;
    off_t pos = Offset == -1 ? 0 : Offset;
    // An offset equal to the size appends; anything beyond is refused, so no hole arises. For 10
    // bytes, 10 is accepted and 11 gives DA_EEND.
    if (Offset != -1 && st.st_size < pos) {
        fprintf(stderr, "Requested offset = %ld, size of file = %ld\n", Offset, static_cast<long>(st.st_size));
        return DA_EEND;
    }
    if ((rc = WriteBlock(fd.get(), Binary, Data, static_cast<size_t>(Length), &pos)) != 0) return rc;
    return CloseChecked(&fd);
}

// Asks an external program about the path: exit status 0 means binary, and any other outcome,
// including a failure to run it, means text. Each call starts a process and waits for it.
int GetFileType(const char *Path)
{
    char prog[RLC_ITEMPATH_LEN + 64];
    int binary = 0;
    int k = snprintf(prog, sizeof prog, "%s/bin/FILEHOST.FTYPE", VysJxRoot(nullptr));
    int pfd[2] = {-1, -1};
    if (k < 0 || static_cast<size_t>(k) >= sizeof prog) {
        errno = ENAMETOOLONG;
        perror("popen or pclose failed");
    } else if (pipe2(pfd, O_CLOEXEC) != 0) {
        perror("popen or pclose failed");
    } else {
        // The program's output is not read: it goes to /dev/null.
        unique_fd rd(pfd[0]), wr(pfd[1]);
        unique_fd null(OpenRetry("/dev/null", O_WRONLY));
        char *argv[] = {prog, const_cast<char *>(Path), nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            if (null) {
                // dup2 onto the same number would do nothing and leave close-on-exec set, so that
                // case clears the flag by hand. A real dup2 copy does not carry the flag.
                if (null.get() == STDOUT_FILENO) fcntl(STDOUT_FILENO, F_SETFD, 0);
                else dup2(null.get(), STDOUT_FILENO);
            }
            execv(prog, argv);
            int e = errno;
            ssize_t w = write(wr.get(), &e, sizeof e);
            (void)w;
            // _exit skips the stdio flush, so output buffered in the parent is not written twice.
            _exit(127);
        }
        // The parent's write end must be closed before the read below. A successful exec closes
        // the child's copy, and the read then ends with 0 bytes; were this one open, it would
        // never end.
        wr.reset();
        null.reset();
        if (pid < 0) {
            perror("popen or pclose failed");
        } else {
            int e = 0;
            ssize_t r;
            do r = read(rd.get(), &e, sizeof e);
            while (r < 0 && errno == EINTR);
            int st = 0;
            pid_t w;
            do w = waitpid(pid, &st, 0);
            while (w < 0 && errno == EINTR);
            // A full int arrives just when execv failed, and it carries the child's errno for
            // perror.
            if (r == static_cast<ssize_t>(sizeof e)) {
                errno = e;
                perror("popen or pclose failed");
            } else if (w != pid) {
                perror("popen or pclose failed");
            } else {
                binary = WIFEXITED(st) && WEXITSTATUS(st) == 0;
            }
        }
    }
    fprintf(stderr, "File %s is %s\n", Path, binary ? "binary" : "text");
    return binary;
}
