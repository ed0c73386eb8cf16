// The utmp module: the fields of a new entry, and the closing rule, on
// private utmp and wtmp files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "vys_utmp.h"

namespace {

// Checks what the utmp module writes by reading the raw records back after its calls. The fixture
// gives each test two empty files in a temporary directory and points the module at them, then Put
// plants entries that the closing calls must find or pass over. The module also works from
// process-wide variables, UtmpPid and UtmpLine, which a test sets before the call that needs them.
// ReadAll returns an empty vector for a file it can't open, so an emptiness check alone doesn't
// tell a missing file from an empty one.
std::vector<utmp> ReadAll(const std::string &path)
{
    std::vector<utmp> out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    utmp u;
    while (read(fd, &u, sizeof u) == static_cast<ssize_t>(sizeof u)) out.push_back(u);
    close(fd);
    return out;
}

// A utmp text field that is completely full has no terminating zero, so the length is bounded by
// the field's size.
std::string Fixed(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

class UtmpFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/utmp_test.XXXXXX";
        // mkdtemp replaces the X's in place, so the template must be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        utmp_ = dir_ + "/utmp";
        wtmp_ = dir_ + "/wtmp";
        // Both files must exist beforehand: Put opens utmp without O_CREAT.
        for (const std::string &p : {utmp_, wtmp_}) {
            int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        VysSetUtmpFiles(utmp_.c_str(), wtmp_.c_str());
    }
    void TearDown() override
    {
        VysSetUtmpFiles(nullptr, nullptr);
        unlink(utmp_.c_str());
        unlink(wtmp_.c_str());
        // rmdir removes only an empty directory, so both files go first.
        rmdir(dir_.c_str());
    }
    // An entry as another program (the machine's login) would write it.
    void Put(short type, pid_t pid, pid_t session, const char *id, const char *line, const char *user)
    {
        utmp u;
        memset(&u, 0, sizeof u);
        u.ut_type = type;
        u.ut_pid = pid;
        u.ut_session = session;
        // An id such as "PT/4" fills all four bytes and strncpy then adds no terminator, which is
        // valid for this field.
        strncpy(u.ut_id, id, sizeof u.ut_id);
        strncpy(u.ut_line, line, sizeof u.ut_line);
        strncpy(u.ut_user, user, sizeof u.ut_user);
        // Appending keeps file order equal to the order of the Put calls, which the tests rely on
        // when they index ReadAll's result.
        int fd = open(utmp_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &u, sizeof u), static_cast<ssize_t>(sizeof u));
        close(fd);
    }
    std::string dir_, utmp_, wtmp_;
};

TEST(UtmpEntry, FieldsOfANewEntry)
{
    struct Case {
        const char *line, *user, *login;
        short type;
        const char *wantUser;
    } cases[] = {
        {"pts/12", "alice", "UNIX", LOGIN_PROCESS, "alice"},
        {"pts/3", "", "UNIX", LOGIN_PROCESS, "LOGIN"},
        {"pts/7", "bob,secret", "VORN", USER_PROCESS, "bob"},
        {"pts/40", "carol", "BP", USER_PROCESS, "carol"},
    };
    for (const Case &c : cases) {
        utmp u;
        // The nonzero fill exposes any checked field that the call leaves unset, such as the
        // session, address and host expected to be empty.
        memset(&u, 0x5a, sizeof u);
        VysFillUtmpEntry(&u, c.line, c.user, c.login, 4321, 1700000000);
        EXPECT_EQ(u.ut_type, c.type) << c.line;
        EXPECT_EQ(u.ut_pid, 4321);
        EXPECT_EQ(Fixed(u.ut_line, sizeof u.ut_line), c.line);
        // The id is PT plus the line's last two characters, so a one-digit line keeps its slash:
        // pts/3 gives PT/3.
        EXPECT_EQ(std::string(u.ut_id, 4), "PT" + std::string(c.line).substr(strlen(c.line) - 2))
            << c.line;
        EXPECT_EQ(Fixed(u.ut_user, sizeof u.ut_user), c.wantUser) << c.line;
        EXPECT_EQ(u.ut_tv.tv_sec, 1700000000);
        EXPECT_EQ(u.ut_session, 0);
        EXPECT_EQ(u.ut_addr_v6[0], 0);
        EXPECT_EQ(Fixed(u.ut_host, sizeof u.ut_host), "");
    }
    // pts/12: P, T, 1, 2.
    utmp u;
    VysFillUtmpEntry(&u, "pts/12", "x", "UNIX", 1, 0);
    const char want[4] = {'P', 'T', '1', '2'};
    EXPECT_EQ(memcmp(u.ut_id, want, 4), 0);
}

TEST_F(UtmpFiles, MakeThenCloseWritesDeadEntryAndWtmpRecord)
{
    UtmpPid = 5001;
    // Must be a writable array, because the call cuts the text at the comma.
    char user[] = "alice,pw";
    MakeUtmpEntry("pts/9", user, "UNIX");
    EXPECT_STREQ(user, "alice");   // cut in place
    std::vector<utmp> all = ReadAll(utmp_);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ut_type, LOGIN_PROCESS);
    EXPECT_EQ(all[0].ut_pid, 5001);
    EXPECT_TRUE(ReadAll(wtmp_).empty()) << "nothing goes to wtmp at creation";

    // The line is given with its /dev/ prefix, yet the wtmp record must hold plain pts/9.
    snprintf(UtmpLine, sizeof UtmpLine, "/dev/pts/9");
    NoUtmp();
    all = ReadAll(utmp_);
    // Still one record: closing rewrites the entry where it stands and keeps its user.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(Fixed(all[0].ut_user, sizeof all[0].ut_user), "alice");
    std::vector<utmp> w = ReadAll(wtmp_);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(Fixed(w[0].ut_line, sizeof w[0].ut_line), "pts/9");
    EXPECT_EQ(w[0].ut_pid, 5001);
}

TEST_F(UtmpFiles, CloseTakesEveryLiveEntryOfThePidOrItsSession)
{
    Put(USER_PROCESS, 6001, 6000, "PT/4", "pts/4", "alice");   // taken over by login: shell pid, session ours
    Put(USER_PROCESS, 6000, 0, "ts/4", "pts/4", "alice");      // one of login's own, our pid
    Put(USER_PROCESS, 7000, 7000, "PT/5", "pts/5", "bob");     // another session
    Put(DEAD_PROCESS, 6000, 0, "PT/6", "pts/6", "old");        // already closed
    // Entry 0 matches by session and entry 1 by pid; entry 3 has the pid but is already dead, so
    // the count is 2, as is the number of wtmp records.
    EXPECT_EQ(UtmpRemoveUtmpByPid(6000), 2);
    std::vector<utmp> all = ReadAll(utmp_);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(all[1].ut_type, DEAD_PROCESS);
    EXPECT_EQ(all[2].ut_type, USER_PROCESS);
    EXPECT_EQ(ReadAll(wtmp_).size(), 2u);
}

TEST_F(UtmpFiles, ClosingAPidWithoutEntryWritesNothing)
{
    Put(USER_PROCESS, 7000, 7000, "PT/5", "pts/5", "bob");
    struct stat before, after;
    ASSERT_EQ(stat(utmp_.c_str(), &before), 0);
    EXPECT_EQ(UtmpRemoveUtmpByPid(9999), 0);
    ASSERT_EQ(stat(utmp_.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    // The size check alone would miss an entry rewritten in place, so its type is checked too.
    EXPECT_EQ(ReadAll(utmp_)[0].ut_type, USER_PROCESS);
    EXPECT_TRUE(ReadAll(wtmp_).empty());
}

}  // namespace
