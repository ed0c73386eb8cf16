// GoogleTest checks in forked children: inside a test host, or a plain fork
// of the test. Failures (EXPECT_*, ASSERT_*) reach the calling test at the
// child's file and line; a child that dies or outlives its time is a
// failure too.
//
//   kit::InHost(host, [&] { EXPECT_EQ(VysGetThisSysName(name), 0); });
//   kit::Child c = kit::Child::InHost(host, [&] { ... });   // in the background
//   ... the test goes on meanwhile ...
//   c.Join(20000);
#pragma once

#include <functional>
#include <string>

#include "hostkit.h"

namespace kit {

class Child {
public:
    // Starts Body in a child inside H (the host's namespaces), or in a plain
    // fork of the test. Check Valid(); a child that could not start is a
    // failure of the calling test.
    static Child InHost(const hostkit::Host &H, const std::function<void()> &Body);
    static Child Fork(const std::function<void()> &Body);

    Child() = default;
    Child(Child &&o) noexcept;
    Child &operator=(Child &&o) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();   // an unjoined child is killed

    bool Valid() const { return fd_ >= 0; }
    // Waits up to Ms for the end and raises the child's failures here; false
    // when the child failed a check, died, or did not end in time.
    bool Join(int Ms = 30000);

private:
    void Collect(long long Deadline);
    void Kill();
    std::string who_;
    hostkit::Proc proc_;   // a child inside a host
    pid_t pid_ = -1;       // a plain fork
    int fd_ = -1;          // read end of the child's reports
    int status_ = -1;      // wait status once ended
    std::string reports_;
};

// Runs Body in a child inside H and waits for it (Ms at most).
bool InHost(const hostkit::Host &H, const std::function<void()> &Body, int Ms = 30000);

} // namespace kit
