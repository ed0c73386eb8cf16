// GoogleTest checks inside a forked child: the child runs its body with a
// reporter that writes every failed check (kind, file, line, message) to a
// descriptor; the parent reads those records and raises each failure in the
// calling test at the child's file and line. A fatal failure in the child
// (ASSERT_*) ends the body and is fatal in the parent too.
//
//   int p[2]; pipe2(p, O_CLOEXEC);
//   child:  _exit(vys_child::RunReporting(p[1], [&] { EXPECT_EQ(f(), 3); }));
//   parent: close(p[1]); std::string r = vys_child::ReadAll(p[0], deadline);
//           vys_child::Raise(r, "child");
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace vys_child {

// Record: kind (1 byte: 'n' non-fatal, 'f' fatal), line (4 bytes), then file
// and message, each a 4-byte length and its bytes (host order: the reader is
// the writer's own parent).
inline void PutU32(std::string *Out, uint32_t V) { Out->append(reinterpret_cast<const char *>(&V), 4); }

inline bool WriteAll(int Fd, const std::string &S)
{
    size_t off = 0;
    while (off < S.size()) {
        ssize_t n = write(Fd, S.data() + off, S.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Installed in the child for the body's time: every failure goes to Fd at once,
// so what was reported before the child died still reaches the parent.
class Reporter : public ::testing::ScopedFakeTestPartResultReporter {
public:
    explicit Reporter(int Fd)
        : ScopedFakeTestPartResultReporter(INTERCEPT_ONLY_CURRENT_THREAD, &ignored_), fd_(Fd)
    {
    }
    void ReportTestPartResult(const ::testing::TestPartResult &R) override
    {
        if (!R.failed()) return;
        ++failures;
        std::string rec(1, R.fatally_failed() ? 'f' : 'n');
        PutU32(&rec, static_cast<uint32_t>(R.line_number()));
        std::string file = R.file_name() != nullptr ? R.file_name() : "";
        std::string msg = R.message() != nullptr ? R.message() : "";
        PutU32(&rec, static_cast<uint32_t>(file.size()));
        rec += file;
        PutU32(&rec, static_cast<uint32_t>(msg.size()));
        rec += msg;
        WriteAll(fd_, rec);
    }
    int failures = 0;

private:
    ::testing::TestPartResultArray ignored_;
    int fd_;
};

// Child side: runs Body, reporting its failures on Fd. 0 when no check failed, else 1.
inline int RunReporting(int Fd, const std::function<void()> &Body)
{
    Reporter r(Fd);
    Body();
    fflush(nullptr);
    return r.failures == 0 ? 0 : 1;
}

// Parent side: everything readable from Fd until its end or the deadline
// (CLOCK_MONOTONIC milliseconds; the descriptor is left open).
inline long long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads what is there without waiting for more (0 ms) or until the end or
// the deadline; true when the end was seen.
inline bool ReadSome(int Fd, std::string *Out, long long Deadline)
{
    for (int i = 0; i < 1000000; ++i) {
        long long left = Deadline - NowMs();
        pollfd p{Fd, POLLIN, 0};
        int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(Fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        Out->append(buf, static_cast<size_t>(n));
    }
    return false;
}

// Raises each failure recorded in Records in the calling test, the message
// led by Who ("in host a: ..."). Returns the number raised.
inline int Raise(const std::string &Records, const std::string &Who)
{
    int n = 0;
    size_t at = 0;
    auto u32 = [&](uint32_t *v) {
        if (Records.size() - at < 4) return false;
        memcpy(v, Records.data() + at, 4);
        at += 4;
        return true;
    };
    while (at < Records.size()) {
        char kind = Records[at++];
        uint32_t line = 0, flen = 0, mlen = 0;
        if (!u32(&line) || !u32(&flen) || Records.size() - at < flen) break;
        std::string file = Records.substr(at, flen);
        at += flen;
        if (!u32(&mlen) || Records.size() - at < mlen) break;
        std::string msg = Records.substr(at, mlen);
        at += mlen;
        ::testing::internal::AssertHelper(kind == 'f' ? ::testing::TestPartResult::kFatalFailure
                                                      : ::testing::TestPartResult::kNonFatalFailure,
                                          file.c_str(), static_cast<int>(line), ("[" + Who + "] " + msg).c_str()) =
            ::testing::Message();
        ++n;
    }
    if (at < Records.size()) ADD_FAILURE() << "[" << Who << "] a check's report was cut short";
    return n;
}

} // namespace vys_child
