// The client wrappers: defaults, the descriptor of a session, accept for a
// process without a passwd entry, null texts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_sock.h"

namespace {

TEST(VycServs, OptionsKeepTheLowEightBitsOfTheTimeout)
{
    EXPECT_EQ(DefaultConnectFlags, 0);
    EXPECT_EQ(DefaultConnectTimeout, 1);
    EXPECT_EQ(DefaultAcceptFlags, 0);
    EXPECT_EQ(DefaultAcceptTimeout, 0);
    EXPECT_EQ(VycSetConnectOptions(0x20, 300), 0);
    EXPECT_EQ(DefaultConnectFlags, 0x20);
    EXPECT_EQ(DefaultConnectTimeout, 44);
    EXPECT_EQ(VycSetAcceptOptions(0x01, 257), 0);
    EXPECT_EQ(DefaultAcceptFlags, 0x01);
    EXPECT_EQ(DefaultAcceptTimeout, 1);
    VycSetConnectOptions(0, 1);
    VycSetAcceptOptions(0, 0);
}

TEST(VycServs, GetFdOnlyForOpenSessionsOfAPassingTransport)
{
    int fd = -7;
    EXPECT_EQ(VycGetFd(0, &fd), VYS_EBADHANDLE);
    EXPECT_EQ(VycGetFd(60000, &fd), VYS_EBADHANDLE);
    VYS_SREF h = 0;
    ASSERT_EQ(VysGetConnRef(&h), VYS_OK);
    conn_blk &cb = ConTable[h];
    cb.Status = VYS_ST_FREE;
    cb.FileDesc = 9;
    cb.Tp = &SocTpRow;
    EXPECT_EQ(VycGetFd(h, &fd), VYS_EBADHANDLE);   // no status bit of an open session
    cb.Status = VYS_ST_OPEN;
    if (SocTpRow.Supported & VYS_TP_PASSFD) {
        EXPECT_EQ(VycGetFd(h, &fd), VYS_OK);
        EXPECT_EQ(fd, 9);
    }
    transport_funcs row = SocTpRow;
    row.Supported &= ~VYS_TP_PASSFD;
    cb.Tp = &row;
    fd = -7;
    EXPECT_EQ(VycGetFd(h, &fd), VYS_ENOTALLOWED);
    EXPECT_EQ(fd, -7);
    cb.Tp = &SocTpRow;
    cb.Status = VYS_ST_FREE;
    cb.FileDesc = -1;
    VysFreeConnRef(h);
}

TEST(VycServs, AcceptWithoutPasswdEntryAsksNobody)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to become a user without an entry";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No hubd is asked: with no queue in reach the code would differ.
        if (setgid(54321) != 0 || setuid(54321) != 0) _exit(3);
        VYS_SREF h = 7;
        char client[51] = "x", line[51] = "junk";
        int rc = VycAccept(&h, "", "srv", client, line);
        _exit(rc == VYS_EUSERID && h == 0 && line[0] == '\0' ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(VycServs, NullTextsAreEmpty)
{
    // A client/server connect without a server name fails before anything is sent.
    VYS_SREF h = 5;
    EXPECT_EQ(VycConnect(&h, "SYS", "joe", nullptr, nullptr), VYS_ESERVERNAME);
    EXPECT_EQ(h, 0);
}

} // namespace
