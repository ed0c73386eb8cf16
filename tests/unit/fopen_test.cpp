// Configuration-file streams, close-on-exec, the password cache and lock files.
#include "texts_sandbox.h"

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_event.h"
#include "vys_fopen.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using texts_sandbox::Record;
using texts_sandbox::Sandboxed;
using texts_sandbox::WriteFile;

namespace {

// CollectEvent fills this once a test installs it with VysEventHook. A forked child appends to its
// own copy, so the waiter in the first lock test has to send its count back through a pipe.
std::vector<std::string> Events;
void CollectEvent(const char *Line) { Events.emplace_back(Line); }

double SecondsSince(std::chrono::steady_clock::time_point Start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// "ID>time, code, text\n" -> "ID|code|text"
std::string Shape(const std::string &Line)
{
    // The three searches run before anything is tested. If c1 is missing, c1 + 2 wraps round to 1
    // and c2 may hit a meaningless place, so the test below must look at each position and not at
    // c2 alone. Taking the text from c2 to the end keeps commas inside it, as in "lock stale,
    // overriding".
    size_t gt = Line.find('>');
    size_t c1 = Line.find(", ", gt);
    size_t c2 = Line.find(", ", c1 + 2);
    // The question mark cannot match an expected shape, and the raw line then shows up in the
    // failed comparison.
    if (gt == std::string::npos || c1 == std::string::npos || c2 == std::string::npos) return "?" + Line;
    std::string text = Line.substr(c2 + 2);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return Line.substr(0, gt) + "|" + Line.substr(c1 + 2, c2 - c1 - 2) + "|" + text;
}

TEST(Lock, SecondProcessWaitsUntilTheFirstReleases)
{
    Sandboxed([] {
        ASSERT_EQ(VysLock("TABLER", VYS_ROUTE_LOCK), 0);
        struct stat st;
        ASSERT_EQ(stat("/tmp/.RouteFileLock", &st), 0);
        // The file carries no data and no permission bits; its existence is the lock. That is why
        // an empty file written by hand serves as a held lock in the tests below.
        EXPECT_EQ(st.st_mode & 07777, 0u);
        EXPECT_EQ(st.st_size, 0);

        // Expectations that fail in the forked child would not reach this process, so the child
        // writes its result code, waiting time and event count as one text line, which sscanf
        // splits again below.
        int pfd[2];
        ASSERT_EQ(pipe(pfd), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            VysEventHook(CollectEvent);
            auto start = std::chrono::steady_clock::now();
            int rc = VysLock("HD", VYS_ROUTE_LOCK);
            char out[64];
            int n = snprintf(out, sizeof out, "%d %.3f %zu", rc, SecondsSince(start), Events.size());
            (void)!write(pfd[1], out, static_cast<size_t>(n));
            _exit(0);
        }
        // With this copy of the write end closed, a child that dies without writing makes the read
        // return 0 and the assertion fail. Left open, it would keep the read waiting for good.
        close(pfd[1]);
        // The waiter tries once a second; give it two failed tries.
        usleep(1500 * 1000);
        // The release comes about 1.5 s in. Tries at about 0 s and 1 s fail and the one at about 2
        // s succeeds, which lies between the bounds 1.4 and 3.5 checked below.
        ASSERT_EQ(VysUnlock("TABLER", VYS_ROUTE_LOCK), 0);
        char in[64] = {};
        ASSERT_GT(read(pfd[0], in, sizeof in - 1), 0);
        waitpid(pid, nullptr, 0);
        int rc = -1;
        double took = 0;
        size_t events = 99;
        ASSERT_EQ(sscanf(in, "%d %lf %zu", &rc, &took, &events), 3);
        EXPECT_EQ(rc, 0);
        EXPECT_GE(took, 1.4);
        EXPECT_LT(took, 3.5);   // got it at the next try, long before an override
        EXPECT_EQ(events, 0u);
        EXPECT_EQ(access("/tmp/.RouteFileLock", F_OK), 0);   // now held by the waiter
    });
}

TEST(Lock, LeftBehindLockIsOverriddenAfterSixTries)
{
    Sandboxed([] {
        VysEventHook(CollectEvent);
        ASSERT_TRUE(WriteFile("/tmp/stale", ""));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(VysLock("HD", "stale"), 0);
        double took = SecondsSince(start);
        // Six tries one second apart have five waits between them, so about 5 s pass; the bounds
        // leave room for a loaded machine.
        EXPECT_GE(took, 4.5);
        EXPECT_LT(took, 7.0);
        ASSERT_EQ(Events.size(), 1u);
        EXPECT_EQ(Shape(Events[0]), "HD|0|Timed out waiting for lock stale, overriding");
        // After the override the caller holds the lock like any other, and its unlock removes the
        // file.
        EXPECT_EQ(VysUnlock("HD", "stale"), 0);
        EXPECT_NE(access("/tmp/stale", F_OK), 0);
    }, 20);
}

TEST(Lock, UncreatableLockFailsAtOnce)
{
    Sandboxed([] {
        VysEventHook(CollectEvent);
        // A read-only mount makes creation fail with EROFS even for root, whom permission bits
        // would not stop.
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(VysLock("TABLER", VYS_ROUTE_LOCK), VYS_ELOCK);
        // Less than the one-second pause between tries, so the failure was reported without a
        // retry.
        EXPECT_LT(SecondsSince(start), 0.9);
        ASSERT_EQ(Events.size(), 1u);
        EXPECT_EQ(Shape(Events[0]), "TABLER|" + std::to_string(EROFS) + "|Failed to open lock file /tmp/.RouteFileLock");
    });
}

TEST(Lock, UnlockNotHeldAndUnlockFailure)
{
    Sandboxed([] {
        VysEventHook(CollectEvent);
        EXPECT_EQ(VysUnlock("HD", "nothing"), 0);
        EXPECT_TRUE(Events.empty());

        // The order matters: the lock file has to be created while the mount is writable, and the
        // remount then makes its removal fail with EROFS although the file exists.
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, nullptr), 0);
        ASSERT_TRUE(WriteFile("/tmp/held", ""));
        ASSERT_EQ(mount("none", "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        EXPECT_EQ(VysUnlock("HD", "held"), VYS_ELOCK);
        ASSERT_EQ(Events.size(), 1u);
        EXPECT_EQ(Shape(Events[0]), "HD|" + std::to_string(EROFS) + "|Cannot unlock held");
    });
}

TEST(ConfigFiles, SameStreamRewoundAndCloseOnExec)
{
    Sandboxed([] {
        unlink(VYS_ROUTE_FILE);
        EXPECT_EQ(VysOpenRouteFile(), nullptr);
        ASSERT_TRUE(WriteFile(VYS_ROUTE_FILE, "first line\nsecond line\n"));
        FILE *fp = VysOpenRouteFile();   // the failed open is tried again
        ASSERT_NE(fp, nullptr);
        char line[64];
        ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
        // "first line\n" is 11 bytes long. The second open must hand back the same stream and set
        // it from 11 to 0, or a caller would start reading at the second line.
        EXPECT_EQ(ftell(fp), 11);
        EXPECT_EQ(VysOpenRouteFile(), fp);
        EXPECT_EQ(ftell(fp), 0);
        ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
        EXPECT_STREQ(line, "first line\n");

        int fd = fileno(fp);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        // A program started by exec does not have the descriptor.
        char script[64];
        // The shell's test exits with 1 if the descriptor is absent, and the child exits with 127
        // if exec itself failed, so the expected 1 cannot come from a shell that did not start.
        snprintf(script, sizeof script, "test -e /proc/self/fd/%d", fd);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", script, static_cast<char *>(nullptr));
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1);
    });
}

TEST(ConfigFiles, ReOpenUsersFileSeesAReplacedFile)
{
    Sandboxed([] {
        ASSERT_TRUE(WriteFile(VYS_USERS_FILE, "old\n"));
        FILE *fp = VysOpenUsersFile();
        ASSERT_NE(fp, nullptr);
        // Written under another name and renamed over the old one, the file gets a new inode. The
        // open stream stays on the old inode until the reopen goes back to the path.
        ASSERT_TRUE(WriteFile("/etc/USERS-FILE.new", "new\n"));
        ASSERT_EQ(rename("/etc/USERS-FILE.new", VYS_USERS_FILE), 0);
        char line[16];
        ASSERT_NE(fgets(line, sizeof line, VysOpenUsersFile()), nullptr);
        EXPECT_STREQ(line, "old\n");   // the open stream still reads the old file
        fp = VysReOpenUsersFile();
        ASSERT_NE(fp, nullptr);
        ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
        EXPECT_STREQ(line, "new\n");
        EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(VysOpenUsersFile(), fp);

        unlink(VYS_USERS_FILE);
        EXPECT_EQ(VysReOpenUsersFile(), nullptr);
        ASSERT_TRUE(WriteFile(VYS_USERS_FILE, "again\n"));
        fp = VysReOpenUsersFile();   // opens anew after the failed reopen
        ASSERT_NE(fp, nullptr);
        ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
        EXPECT_STREQ(line, "again\n");
    });
}

TEST(ConfigFiles, CloseOnExecHelpers)
{
    EXPECT_EQ(FdSetCloseOnExec(-1), VYS_ECLOEXEC);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(FdSetCloseOnExec(fds[0]), 0);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    FILE *fp = fdopen(fds[1], "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(SetCloseOnExec(fp), fp);
    EXPECT_TRUE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
    // Closes fds[1] as well, since the stream took that descriptor over; fds[0] is still closed by
    // hand.
    fclose(fp);
    close(fds[0]);
    EXPECT_EQ(SetCloseOnExec(nullptr), nullptr);
}

TEST(PwCache, RootEntryCachedAndUnknownUser)
{
    Sandboxed([] {
        struct passwd *pw = VysGetPwUid();
        ASSERT_NE(pw, nullptr);
        EXPECT_STREQ(pw->pw_name, "root");
        EXPECT_EQ(pw->pw_uid, 0u);
        EXPECT_EQ(VysGetPwUid(), pw);
    });
    Sandboxed([] {
        // All three error files are put in place first, so that the failure of VysInit below can
        // be laid to the user id and not to a missing file. They are written before setuid gives
        // up root.
        for (const char *f : {VYS_ERR_FILE, VYS_RFCERR_FILE, VYS_RLCERR_FILE})
            ASSERT_TRUE(WriteFile(f, Record("1;x;")));
        ASSERT_EQ(setuid(54321), 0);   // a user id without a password entry
        EXPECT_EQ(VysGetPwUid(), nullptr);
        EXPECT_EQ(VysInit(), VYS_EUSERID);
    });
    Sandboxed([] {
        // The reverse case: the user is known and two files are present, so the one missing file
        // decides the result.
        unlink(VYS_RLCERR_FILE);
        ASSERT_TRUE(WriteFile(VYS_ERR_FILE, Record("1;x;")));
        ASSERT_TRUE(WriteFile(VYS_RFCERR_FILE, Record("1;x;")));
        EXPECT_EQ(VysInit(), VYS_EERRFILE);
    });
}

} // namespace
