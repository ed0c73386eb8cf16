// Configuration files that are opened once and re-read when they change.
//
// A file counts as changed when its modification time (with nanoseconds),
// inode, device or size differ from those of the last read, so a change in
// the same second and a file replaced by rename are both seen. The stream
// is close-on-exec; it is reopened only when the path names another file.
#pragma once

#include <cstdio>
#include <ctime>
#include <sys/types.h>

struct vys_file_id {
    dev_t Dev;
    ino_t Ino;
    off_t Size;
    timespec Mtime;
};

struct vys_reload {
    const char *Path;   // fixed path of the file
    FILE *Fp;           // open stream, null until the first open
    vys_file_id Open;   // identity of the file behind Fp
};

#define VYS_RELOAD_INIT(path) {(path), nullptr, {}}

// True when both identities name the same contents.
bool VysFileIdSame(const vys_file_id *A, const vys_file_id *B);

// Reads the identity of the file now at R->Path (stat, EINTR retried).
// 0, or -1 with errno set.
int VysReloadStat(const vys_reload *R, vys_file_id *Id);

// Gives the stream rewound to its start, opening it (close-on-exec) at the
// first call or reopening it when the path now names another file, and
// fills *Id with the identity of what the stream reads. Results: 0;
// 11011 the file cannot be opened (the old stream, if any, is closed);
// 11024 its status cannot be read.
int VysReloadOpen(vys_reload *R, FILE **Fp, vys_file_id *Id);

// 1 when the file at R->Path differs from *Last, or cannot be examined; else 0.
// A null Last (never read) counts as changed.
int VysReloadChanged(const vys_reload *R, const vys_file_id *Last);

// Closes the stream (for tests and for programs that drop a file).
void VysReloadClose(vys_reload *R);
