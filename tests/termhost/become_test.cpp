// Become-user: the ids and groups after the switch, and no way back to root.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vys_become.h"
#include "vys_codes.h"

namespace {

// Each switch runs in a forked child, because giving up root cannot be undone and the test process
// needs root again for the next case. The child reports through its exit status, a different
// number for each failed check, and the parent expects 0. Cases that switch are skipped without
// root or a user nobody.
TEST(Become, SwitchesGroupsThenIdsForGood)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    passwd *pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int step = -1;
        if (VysBecomeUser(pw, &step) != VYS_OK || step != VYS_BECOME_OK) _exit(1);
        uid_t r, e, s;
        gid_t rg, eg, sg;
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        // The saved ids count too: a saved uid of 0 would let the process take root back later.
        if (r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) _exit(2);
        gid_t groups[64];
        int n = getgroups(64, groups);
        for (int i = 0; i < n; ++i)
            if (groups[i] == 0) _exit(3);   // root's group left behind
        if (setuid(0) == 0) _exit(4);
        // _exit skips the exit handlers and stdio buffers the child inherited from the test
        // runner.
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The extra group stays beside the user's own groups, once, and the ids are
// the user's all the same.
TEST(Become, ExtraGroupIsKeptAsASupplementaryGroup)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    passwd *pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    const gid_t extra = 4242;   // a group nobody is not a member of
    // Group 4242 has to be added, so it must appear exactly once. The user's own gid may appear
    // once or not at all, since getgroups need not list the effective group.
    for (gid_t asked : {extra, pw->pw_gid}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int step = -1;
            if (VysBecomeUser(pw, &step, asked) != VYS_OK || step != VYS_BECOME_OK) _exit(1);
            if (getuid() != pw->pw_uid || getgid() != pw->pw_gid) _exit(2);
            gid_t groups[64];
            int n = getgroups(64, groups), seen = 0;
            for (int i = 0; i < n; ++i) {
                if (groups[i] == 0) _exit(3);
                if (groups[i] == asked) ++seen;
            }
            if (asked == extra && seen != 1) _exit(4);
            if (asked == pw->pw_gid && seen > 1) _exit(5);   // not added twice
            if (setuid(0) == 0) _exit(6);
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "extra group " << asked;
    }
}

TEST(Become, NoUserIsRefused)
{
    // No fork here: the call is expected to fail with the ids unchanged, and step must then name
    // the group stage.
    int step = 0;
    EXPECT_EQ(VysBecomeUser(nullptr, &step), VYS_EUSERID);
    EXPECT_EQ(step, VYS_BECOME_INITGROUPS);
    EXPECT_STREQ(VysBecomeStepName(VYS_BECOME_SETUID), "setuid");
    EXPECT_STREQ(VysBecomeStepName(VYS_BECOME_SETGROUPS), "setgroups");
}

}  // namespace
