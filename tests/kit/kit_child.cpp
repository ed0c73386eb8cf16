// GoogleTest checks in forked children.  See kit_child.h.
#include "kit_child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/child_check.h"

namespace kit {

// Runs a body of checks in a forked child and brings its failures back to the calling test through
// a pipe. The two starters fork and keep the read end; Join lets Collect gather reports until the
// child ends or time runs out, then Kill cleans up and the reports are raised here. A child in a
// host lives in proc_ and a plain fork in pid_, so the steps that wait or kill handle both.
Child::Child(Child &&o) noexcept { *this = std::move(o); }

Child &Child::operator=(Child &&o) noexcept
{
    if (this != &o) {
        Kill();
        who_ = std::move(o.who_);
        proc_ = std::move(o.proc_);
        pid_ = o.pid_;
        fd_ = o.fd_;
        status_ = o.status_;
        reports_ = std::move(o.reports_);
        // The source gives up its pid and descriptor, so its destructor neither kills the moved
        // child nor closes the pipe.
        o.pid_ = o.fd_ = -1;
    }
    return *this;
}

Child::~Child() { Kill(); }

void Child::Kill()
{
    if (proc_.Valid()) proc_ = hostkit::Proc();   // killed and reaped by the Proc
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the number may go to another process, so it is forgotten before Kill can
        // run again.
        pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

Child Child::InHost(const hostkit::Host &H, const std::function<void()> &Body)
{
    Child c;
    c.who_ = "in host " + H.Name();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "kit::Child: pipe";
        return c;
    }
    std::string err;
    c.proc_ = H.Fork(
        [&]() {
            close(p[0]);
            return vys_child::RunReporting(p[1], Body);
        },
        &err);
    // The parent must drop its copy of the write end, or the pipe would never report its end while
    // the parent reads.
    close(p[1]);
    if (!c.proc_.Valid()) {
        close(p[0]);
        ADD_FAILURE() << "kit::Child " << c.who_ << ": " << err;
        return c;
    }
    c.fd_ = p[0];
    return c;
}

Child Child::Fork(const std::function<void()> &Body)
{
    Child c;
    c.who_ = "in a child";
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "kit::Child: pipe";
        return c;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // _exit skips the exit handlers and static destructors copied from the test process.
        _exit(vys_child::RunReporting(p[1], Body));
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        ADD_FAILURE() << "kit::Child: fork";
        return c;
    }
    c.pid_ = pid;
    c.fd_ = p[0];
    return c;
}

// Reads the reports that are there until the child has ended (then the
// rest) or the deadline passes.
void Child::Collect(long long Deadline)
{
    for (int i = 0; i < 1000000; ++i) {
        bool ended = false;
        if (proc_.Valid()) {
            ended = proc_.Wait(0) >= 0;
            if (ended) status_ = proc_.Status();
        } else if (pid_ > 0) {
            int st;
            ended = waitpid(pid_, &st, WNOHANG) == pid_;
            if (ended) {
                pid_ = -1;
                status_ = st;
            }
        }
        if (ended) {
            // Everything the child wrote is in the pipe by now.
            vys_child::ReadSome(fd_, &reports_, vys_child::NowMs());
            return;
        }
        long long now = vys_child::NowMs();
        if (now >= Deadline) return;
        // Waits at most 20 ms before looking at the child again; reading as it runs also keeps a
        // child with many reports from blocking on a full pipe.
        vys_child::ReadSome(fd_, &reports_, std::min(Deadline, now + 20));
    }
}

bool Child::Join(int Ms)
{
    if (!Valid()) return false;
    Collect(vys_child::NowMs() + Ms);
    int st = status_;
    bool late = st < 0;
    // What the child wrote, for the failures below.
    std::string said = proc_.Valid() ? proc_.Out() + proc_.Err() : "";
    if (!said.empty()) said = "; its output:\n" + said;
    // Kill replaces proc_, so the output is taken before it; status_ survives, and -1 there means
    // no end was seen.
    Kill();
    int raised = vys_child::Raise(reports_, who_);
    reports_.clear();
    if (late) {
        ADD_FAILURE() << "[" << who_ << "] the child did not end within " << Ms << " ms (killed)" << said;
        return false;
    }
    if (WIFSIGNALED(st)) {
        ADD_FAILURE() << "[" << who_ << "] the child died by signal " << WTERMSIG(st) << said;
        return false;
    }
    // A non-zero exit is a failure of its own only when no report explains it; with raised == 2
    // the checks have already spoken, and the last line returns false.
    if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && raised == 0)) {
        ADD_FAILURE() << "[" << who_ << "] the child ended with status " << st << " and no failed check" << said;
        return false;
    }
    return raised == 0 && WEXITSTATUS(st) == 0;
}

bool InHost(const hostkit::Host &H, const std::function<void()> &Body, int Ms)
{
    Child c = Child::InHost(H, Body);
    return c.Join(Ms);
}

} // namespace kit
