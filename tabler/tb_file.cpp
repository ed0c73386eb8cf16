// The memory copy of a file, its index, and the commit that replaces the file.
#include "tabler.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hub_users.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_fd.h"
#include "vys_fopen.h"

const char route_file[] = VYS_ROUTE_FILE;
const char users_path[] = VYS_USERS_FILE;
// TbCommit takes this one lock for the users file as well as the route file, so commits of either
// kind wait for or exclude each other.
const char RouteFileLock[] = VYS_ROUTE_LOCK_NAME;
const char Version[] = "tabler 200.9 14/10/23";

// file_buffer is the copy without empty lines, and file_loaded holds the bytes as read, for
// TbWhole to compare. sys_record holds offsets into file_buffer, so it must be rebuilt after each
// change to that text.
std::string file_buffer;
std::string file_loaded;
std::vector<sys_entry> sys_record;

namespace {

const char LockId[] = "TABLER";

// The whole file at Path into Out: 0, or -1 with errno (ENOMEM, EIO ...).
int ReadWhole(const char *Path, std::string *Out, struct stat *St)
{
    int raw;
    do {
        raw = open(Path, O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    unique_fd fd(raw);
    // The codes tell the steps apart for load_file's messages: -1 for open, -2 for fstat, -3 for
    // read.
    if (!fd) return -1;
    if (fstat(fd.get(), St) != 0) return -2;
    Out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -3;
        if (n == 0) break;
        Out->append(buf, static_cast<size_t>(n));
    }
    return 0;
}

// Blank lines out: a run of line feeds becomes one.
std::string DropEmptyLines(const std::string &T)
{
    std::string out;
    out.reserve(T.size());
    for (char c : T) {
        // The test for an empty out drops leading line feeds as well: "\n\nA\n\nB" becomes "A\nB".
        // A line holding only blanks stays.
        if (c == '\n' && (out.empty() || out.back() == '\n')) continue;
        out += c;
    }
    return out;
}

bool WriteAll(int Fd, const std::string &T)
{
    size_t done = 0;
    while (done < T.size()) {
        // write may take only part of the text, so the loop goes on from done. A result of 0
        // counts as failure, which keeps the loop from spinning.
        ssize_t n = write(Fd, T.data() + done, T.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// NOT_OPENED means that no new file was made, NOT_WRITTEN that one was begun and removed again.
// TbCommit picks its message by this.
enum replaced { REPLACED, NOT_OPENED, NOT_WRITTEN };

// Writes Text as the new file at Path: a new file in the same directory,
// owned and moded as given, synced, renamed over the old one, and the
// directory synced. The old file stays untouched on any failure. A file
// this process may not write, or a directory where the new one cannot be
// made, is NOT_OPENED.
replaced Replace(const std::string &Path, const std::string &Text, uid_t Uid, gid_t Gid, mode_t Mode)
{
    // rename needs rights on the directory only, so the file's own write permission has to be
    // asked for separately, here with the effective ids.
    if (faccessat(AT_FDCWD, Path.c_str(), W_OK, AT_EACCESS) != 0) return NOT_OPENED;
    std::string dir = ".", base = Path;
    if (size_t slash = Path.rfind('/'); slash != std::string::npos) {
        dir = slash == 0 ? "/" : Path.substr(0, slash);
        base = Path.substr(slash + 1);
    }
    // The same directory means the same file system, which rename requires. For "/etc/vys/route"
    // the template is "/etc/vys/.route.tabler-XXXXXX".
    std::string tmpl = dir + "/." + base + ".tabler-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    unique_fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return NOT_OPENED;
    // The owner is set before the mode because chown may clear mode bits. The data is synced
    // before the rename, so that after a crash the name does not lead to unwritten contents.
    bool ok = fchown(fd.get(), Uid, Gid) == 0 && fchmod(fd.get(), Mode) == 0 && WriteAll(fd.get(), Text) &&
              fsync(fd.get()) == 0;
    // Closed by hand because close can still report a write error, which the destructor of
    // unique_fd would have no way to return.
    if (close(fd.release()) != 0) ok = false;
    if (ok) ok = rename(name.data(), Path.c_str()) == 0;
    if (!ok) {
        unlink(name.data());
        return NOT_WRITTEN;
    }
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename has already taken effect, so a failed directory sync does not alter the result.
    if (d) (void)fsync(d.get());
    return REPLACED;
}

} // namespace

int load_file(const char *Path)
{
    // Clearing first means a failed load leaves empty text and no entries. The index is not built
    // here: IndexRoute or IndexUsers has to follow.
    file_buffer.clear();
    file_loaded.clear();
    sys_record.clear();
    struct stat st;
    std::string raw;
    int rc = ReadWhole(Path, &raw, &st);
    if (rc == -1) {
        printf("\ncannot open %s file for read.\n", Path);
        return -2;
    }
    if (rc == -2) {
        printf("\nCould not obtain file size.");
        return -2;
    }
    if (rc != 0) {
        printf("Failed to read all of %s\n", Path);
        perror(Path);
        return -2;
    }
    file_loaded = raw;
    file_buffer = DropEmptyLines(raw);
    return 0;
}

std::vector<sys_entry> IndexRouteText(const std::string &T)
{
    std::vector<sys_entry> idx;
    for (size_t at = 0; at < T.size();) {
        size_t nl = T.find('\n', at);
        size_t end = nl == std::string::npos ? T.size() : nl + 1;
        // As the reader: comments, blank lines and continuation lines start no entry.
        size_t p = T.find_first_not_of(" \t", at);
        bool head = T[at] != '\t' && p != std::string::npos && p < end && T[p] != '#' && T[p] != '\n';
        if (head) {
            // An entry reaches to the next head, so comments after it belong to it, and text
            // before the first head belongs to none. In "A:D:\n\t:f:\n#\nB:H:\n" A covers 0 to 12
            // and B 12 to 17, the end being exclusive.
            if (!idx.empty()) idx.back().End = at;
            idx.push_back({at, T.size()});
        }
        at = end;
    }
    return idx;
}

void IndexRoute() { sys_record = IndexRouteText(file_buffer); }

std::vector<sys_entry> IndexUsersText(const std::string &T)
{
    std::vector<sys_entry> idx;
    bool between = true;   // at the start of the file or after a record's "#" line
    for (size_t at = 0; at < T.size();) {
        size_t nl = T.find('\n', at);
        size_t end = nl == std::string::npos ? T.size() : nl + 1;
        if (between) {
            // As the reader: blank lines and comments between records start none.
            size_t p = T.find_first_not_of(" \t\r\f\v", at);
            bool skip = p == std::string::npos || p >= end || T[p] == '\n' || T[p] == '#';
            if (!skip) {
                idx.push_back({at, T.size()});
                between = false;
            }
        } else if (T[at] == '#') {
            // Inside a record only a '#' in the first column ends it. A last record without that
            // line keeps the end of the text as its End.
            idx.back().End = end;   // the end line belongs to its record
            between = true;
        }
        at = end;
    }
    return idx;
}

void IndexUsers() { sys_record = IndexUsersText(file_buffer); }

std::string EntryText(size_t Index)
{
    // Index is not checked, so it must be below sys_record.size(), and the index must have been
    // built from the present file_buffer.
    const sys_entry &e = sys_record[Index];
    return file_buffer.substr(e.Start, e.End - e.Start);
}

std::string TbErrorText(int Code)
{
    char t[VYS_RECORD_LEN + 1] = "";
    (void)VycError(Code, t);
    return t;
}

int TbParseRoute(const std::string &Text, routefile *Rf)
{
    *Rf = routefile{};
    // fmemopen may refuse a size of zero, so empty text is answered here as a valid route file
    // without entries.
    if (Text.empty()) return VYS_OK;
    FILE *f = fmemopen(const_cast<char *>(Text.data()), Text.size(), "r");
    if (f == nullptr) return VYS_ENOMEM;
    int rc = VysParseRouteStream(f, VYS_RF_DESTS | VYS_RF_LSTNS, Rf);
    fclose(f);
    return rc;
}

int TbParseRouteFile(routefile *Rf)
{
    *Rf = routefile{};
    FILE *f = fopen(route_file, "re");
    if (f == nullptr) return VYS_EROUTEOPEN;
    int rc = VysParseRouteStream(f, VYS_RF_DESTS | VYS_RF_LSTNS, Rf);
    fclose(f);
    return rc;
}

int TbWhole(std::string &Text, const char *Path)
{
    // The comparison uses the bytes as loaded, because file_buffer has lost its empty lines and
    // could differ from an unchanged file. Only on a match does the edited copy replace the whole
    // text.
    if (Text != file_loaded) {
        printf("\n%s changed since it was loaded; not committed.\n", Path);
        return -1;
    }
    Text = file_buffer;
    return 0;
}

int TbCommit(tb_kind Kind, const char *Path, const std::function<int(std::string &Text)> &Change,
             const std::function<int(const users_file &Read)> &Check, tb_how How)
{
    // The file named; through a symbolic link, the file it names.
    char real[PATH_MAX];
    // Renaming over a symbolic link would replace the link itself, so the new file goes to the
    // resolved path. Messages keep the name the caller gave.
    std::string target = realpath(Path, real) != nullptr ? real : Path;
    // The lock is held from the reading to the rename, so Change works on text that no other
    // holder of this lock can alter meanwhile.
    if (VysLock(LockId, RouteFileLock) != VYS_OK) {
        printf("\nnot committed.\n");
        return -1;
    }
    int result = -1;
    std::string text;
    struct stat st;
    if (ReadWhole(target.c_str(), &text, &st) != 0) {
        printf("\ncannot open %s file for read.\n", Path);
        printf("\nnot committed.\n");
    } else if (Change(text) == 0) {
        // What the system's reader makes of the new text.
        int rc = VYS_OK;
        if (Kind == TB_ROUTE) {
            routefile rf{};
            rc = TbParseRoute(text, &rf);
            VysFreeRouteCopy(&rf);
        } else {
            users_file uf{};
            FILE *f = text.empty() ? nullptr : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
            if (!text.empty() && f == nullptr) rc = VYS_ENOMEM;
            if (f != nullptr) {
                rc = ExtractUsersFile(f, &uf);
                fclose(f);
            }
            // Check sees the records only if the parser accepted them, and its refusal is reported
            // as an unreadable users file.
            if (rc == VYS_OK && Check && Check(uf) != 0) rc = VYS_EUSERSFILE;
            FreeUsersFile(&uf);
        }
        if (rc != VYS_OK) {
            printf("\n%s would not be readable: %s\n", Path, TbErrorText(rc).c_str());
            printf("\nnot committed.\n");
        } else {
            // The route file keeps the owner, group and permission bits it had when read; the
            // users file is set to user 0, group 0 and mode 0600 whatever it had.
            const replaced done = Kind == TB_ROUTE ? Replace(target, text, st.st_uid, st.st_gid, st.st_mode & 07777)
                                                   : Replace(target, text, 0, 0, 0600);
            if (done == NOT_OPENED && Kind == TB_USERS && How == TB_APPEND)
                printf("\ncannot open %s file for append.\n", Path);
            else if (done == NOT_OPENED)
                printf("\nCannot open file %s in '%s' mode\n", Path, How == TB_APPEND ? "a" : "w");
            else if (done == NOT_WRITTEN)
                printf("\nwrite error on file %s.\n", Path);
            result = done == REPLACED ? 0 : -1;
        }
        // Clears the text before its memory is released. A plain memset could be dropped by the
        // compiler, since the buffer is not read again.
        explicit_bzero(text.data(), text.size());
    }
    (void)VysUnlock(LockId, RouteFileLock);
    return result;
}
