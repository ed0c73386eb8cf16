// Local record-file layer: a record file is a directory, an item a regular
// file in it named by the item id, the file's content the item.
//
// Text items keep attribute marks (0xFE) as newlines on disk:
//   whole read     a final newline is dropped, then every newline becomes 0xFE
//   partial read   every newline becomes 0xFE
//   whole write    every 0xFE becomes a newline; the last piece gets one newline
//   partial write  every 0xFE becomes a newline
// Binary items pass unchanged.
//
// One record file per process is open at a time. Functions return 0 or a
// local code DA_* of vys_codes.h (4097..4116); these are not wire codes, each
// caller maps them. A failed read drops the read buffer, a failed write the
// write stream; otherwise a failure leaves the state as it was.
//
// Limits: a directory path holds at most RLC_PATH_LEN - 1 characters, an item
// id at most RLC_ID_LEN characters, an item path (directory "/" id) at most
// RLC_ITEMPATH_LEN - 1. Longer ones are refused, never cut. An item id is one
// path component (RfItemIdOk of vys_rf.h); any other id is refused with
// DA_ENOITEM and never reaches the file system.
//
// The site program JXROOT/bin/FILEHOST.FTYPE decides text or binary where the
// layer is asked to (GetFileType): it gets the item path as its only argument
// and exits 0 for a binary item.
#pragma once

#include <dirent.h>

enum {
    RLC_PATH_LEN = 208,         // directory path field, terminator included
    RLC_ITEMPATH_LEN = 256,     // item path buffer, terminator included
    RLC_ID_LEN = 55,            // longest item id (the list node's field)
    DA_BYSITE = -1,             // binary argument: let GetFileType decide
};

// Opens Path as a directory stream (close-on-exec); null when it does not
// exist or is no directory. The caller closes the stream.
DIR *MyOpenDir(const char *Path);

// Opens the record file Path; Update 1 lets whole writes replace items.
// 0 and *Ref = the descriptor number of the directory stream; DA_EALREADYOPEN
// (*Ref unchanged); DA_ENOTOPEN when the directory cannot be opened or the
// path is too long (*Ref = 0).
[[nodiscard]] int DAOpenFile(int Update, const char *Path, int *Ref);
// Closes the open record file, its list, read buffer and unfinished write.
// 0, DA_ENOTOPEN.
[[nodiscard]] int DACloseFile();

// Makes the directory Path (mode 0755): 0, DA_ENOPERM (access denied,
// read-only file system), DA_EEXISTS, DA_EMKDIR (other, or path too long).
[[nodiscard]] int DACreateFile(const char *Path);
// Deletes every item of the directory Path, then the directory. The open
// file's state is kept. 0; DA_ENOTOPEN (cannot open); DA_ENOTITEMS (other
// entries present, nothing deleted); DA_ERMDIR; or the first item failure.
[[nodiscard]] int DADeleteFile(const char *Path);
// Deletes every item of the directory Path; the open file's state is kept.
// 0; DA_ENOTOPEN; the first failure.
[[nodiscard]] int DAClearFile(const char *Path);
// Deletes every item of the open file (its item-id list is used up).
[[nodiscard]] int DAClear();

// Reads a whole item. Binary 1 binary, 0 text, DA_BYSITE by GetFileType.
// *Buf (owned by the layer until the next read or the close) and *Len
// describe it; an empty item gives *Len 0 and a non-null *Buf.
// 0; DA_ENOTOPEN; DA_ENOITEM (missing, not regular, bad id, cannot open);
// DA_EDENIED; DA_ESTAT; DA_ENOMEM; DA_EREAD; DA_ECLOSE.
[[nodiscard]] int DAReadItem(int Binary, const char *Id, char **Buf, int *Len);
// Writes a whole item or one piece of it (More 1: more pieces follow; the
// item stays open and later pieces go to it whatever their id).
// 0; DA_ENOTOPEN; DA_ENOITEM (bad id); DA_ENOUPDATE (item exists, file not
// open for update; nothing written); DA_EDENIED (cannot open for writing,
// not a regular file); DA_EWRITE; DA_ECLOSE. Data is not changed.
[[nodiscard]] int DAWriteItem(int Binary, int More, const char *Id, const char *Data, int Len);
// 0; DA_ENOTOPEN; DA_ENOITEM (missing, not regular, bad id); DA_EDENIED; DA_EREMOVE.
[[nodiscard]] int DADeleteItem(const char *Id);

// Builds the item-id list of the open file in directory order. Entries that
// are no regular files set *Others (also entries that cannot be examined or
// whose names do not fit an id); entries that vanish during the scan are
// skipped. A directory without items leaves no list.
// 0; DA_ENOTOPEN; DA_ENOMEM; DA_ESTAT (the directory cannot be read).
[[nodiscard]] int DAGenItemIdList(int *Others);
// Next id of the list (owned by the layer until the next list or the close).
// 0; DA_ENOLIST; DA_EEND once at the end (then DA_ENOLIST).
[[nodiscard]] int DAReadItemIdList(char **Id);
// Next id and its item (DAReadItemIdList, then DAReadItem).
[[nodiscard]] int DAReadListData(int Binary, char **Id, char **Buf, int *Len);

// Partial transfers: the same as ReadFile and WriteFile.
[[nodiscard]] int DAReadPartialItem(const char *Id, char **Buf, int *Len, long Position, int Length);
[[nodiscard]] int DAWritePartialItem(int Binary, const char *Id, const char *Data, long Offset, int Length);

// Partial read from the 0-based Position; Length 0 reads the whole item from
// its first byte, any other length is cut at the end of the item. Text or
// binary by GetFileType. 0; DA_ENOTOPEN; DA_ENOITEM; DA_EDENIED; DA_ESTAT;
// DA_EEND (position outside the item); DA_ENOMEM; DA_EREAD; DA_ECLOSE.
[[nodiscard]] int ReadFile(const char *Id, char **Buf, int *Len, long Position, int Length);
// Partial write. Offset -1: create or empty the item, write at 0; 0: create
// it when missing, write at 0; n > 0: the item must exist, write at n
// (exactly at its end appends). A new item gets mode 0674 (less the umask).
// The target is checked to be a regular file before anything is written or
// truncated. 0; DA_ENOTOPEN; DA_ENOUPDATE (file not open for update);
// DA_ENOITEM (missing, not regular, bad id); DA_EDENIED (cannot open);
// DA_EEND (item shorter than the position); DA_EWRITE; DA_ECLOSE.
[[nodiscard]] int WriteFile(int Binary, const char *Id, const char *Data, long Offset, int Length);

// Runs the site program on Path (no shell) and waits for it: 1 binary (exit
// status 0), 0 text (any other status, or the program could not be run).
int GetFileType(const char *Path);
