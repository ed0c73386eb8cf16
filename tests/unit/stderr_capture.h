// Captures what a piece of code writes to standard error (descriptor 2).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Points descriptor 2 at an unlinked temporary file from construction until Take or the
// destructor, whichever comes first. Take restores the old descriptor, then rewinds the file and
// returns its bytes.
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        char tmpl[] = "/tmp/vys-stderr-XXXXXX";
        fd_ = mkstemp(tmpl);
        unlink(tmpl);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture()
    {
        Restore();
        if (fd_ >= 0) close(fd_);
    }
    std::string Take()
    {
        Restore();
        std::string out;
        lseek(fd_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
private:
    void Restore()
    {
        // The -1 stored below turns a repeated call into a no-op, so the destructor may follow
        // Take.
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
};
