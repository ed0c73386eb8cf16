// Move-only owner of a descriptor, for local code between open and hand-over.
#pragma once

#include <cerrno>
#include <unistd.h>

// Closes the one descriptor it holds when destroyed or given another, unless release() has handed
// it over first; -1 means empty.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    // On self-move, release() has already left fd_ at -1, so reset closes nothing and stores the
    // number back.
    unique_fd &operator=(unique_fd &&o) noexcept { reset(o.release()); return *this; }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1) noexcept
    {
        // close may change errno, which an early return may still have to report.
        if (fd_ >= 0) { int e = errno; ::close(fd_); errno = e; }
        fd_ = fd;
    }
private:
    int fd_ = -1;
};
