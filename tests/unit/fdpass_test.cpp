#include "ns_child.h"
#include "vys_codes.h"
#include "vys_fdpass.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

// Child bodies report the first failed check as a distinct exit code.
#define CHECK(n, cond) do { if (!(cond)) return n; } while (0)

TEST(FdPass, RendezvousNames)
{
    char name[64];
    VysBldDevName(name, "/dev/vys/sock/so", 7);
    EXPECT_STREQ(name, "/dev/vys/sock/so-07");
    VysBldDevName(name, "/dev/vys/sock/so", 12);
    EXPECT_STREQ(name, "/dev/vys/sock/so-12");
    VysBldDevName(name, "/dev/vys/sock/so", 123451);
    EXPECT_STREQ(name, "/dev/vys/sock/so-123451");

    ThisIsHubd = 1;
    VysFdRendezvousName(name, 7);
    EXPECT_STREQ(name, "/dev/vys/sock/so-07");
    ThisIsHubd = 0;
    VysFdRendezvousName(name, 5);
    EXPECT_EQ(std::string(name), "/dev/vys/sock/so-" + std::to_string(getpid() * 10 + 5));
}

TEST(FdPass, InstanceNamesDiffer)
{
    int rc = RunInPrivateMounts([] {
        setenv("JXINSTANCE", "2", 1);
        return strcmp(VysRendezvousPrefix(), "/dev/vys/sock/so.2") == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FdPass, HandOverFromRoot)
{
    int rc = RunInPrivateMounts([] {
        int fd = open("/tmp/passed", O_CREAT | O_RDWR, 0600);
        CHECK(1, fd >= 0);
        char name[108];
        VysFdRendezvousName(name, fd);
        CHECK(2, LstnForFdInSock(name) == VYS_OK);
        CHECK(3, SendFdInSockTo(fd, 0) == VYS_OK);
        CHECK(4, access(name, F_OK) != 0);  // the sender removed the name
        int got = -1;
        CHECK(5, FdRecv(&got) == VYS_OK);
        struct stat a, b;
        fstat(fd, &a);
        fstat(got, &b);
        CHECK(6, a.st_ino == b.st_ino && got != fd);
        CHECK(7, (fcntl(got, F_GETFD) & FD_CLOEXEC) != 0);
        CHECK(8, SocFd == -1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FdPass, RefusesNonRootSenderAndEmptyDatagram)
{
    int rc = RunInPrivateMounts([] {
        // A sender of another uid: the descriptor is refused and closed.
        const char *name = "/dev/vys/sock/so-99";
        chmod("/dev/vys/sock", 01777);  // let the other uid reach the name
        CHECK(1, LstnForFdInSock(name) == VYS_OK);
        chmod(name, 0666);
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            int s = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strcpy(sa.sun_path, name);
            int fd = 0;
            char b = 0;
            iovec iov{&b, 1};
            alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
            msghdr m{};
            m.msg_name = &sa;
            m.msg_namelen = sizeof sa;
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = ctl;
            m.msg_controllen = sizeof ctl;
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &fd, sizeof fd);
            _exit(sendmsg(s, &m, 0) == 1 ? 0 : 2);
        }
        int st;
        waitpid(pid, &st, 0);
        CHECK(2, WIFEXITED(st) && WEXITSTATUS(st) == 0);
        int got = -1;
        CHECK(3, FdRecv(&got) == VYS_ENOFD && got == -1);
        CHECK(4, access(name, F_OK) != 0 && SocFd == -1);  // own name removed on failure

        // A datagram without a descriptor.
        CHECK(5, LstnForFdInSock(name) == VYS_OK);
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, name);
        CHECK(6, sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 1);
        CHECK(7, FdRecv(&got) == VYS_ENOFD && SocFd == -1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FdPass, SenderChecksTheName)
{
    int rc = RunInPrivateMounts([] {
        int fd = open("/tmp/f", O_CREAT | O_RDWR, 0600);
        char name[108];
        VysFdRendezvousName(name, fd);
        // A symbolic link in place of the socket.
        CHECK(1, symlink("/tmp/elsewhere", name) == 0);
        CHECK(2, SendFdInSockTo(fd, 0) == VYS_ESEND);
        unlink(name);
        // A socket of another owner.
        CHECK(3, LstnForFdInSock(name) == VYS_OK);
        CHECK(4, SendFdInSockTo(fd, 1234) == VYS_ESEND);
        FdRecvAbandon();
        CHECK(5, access(name, F_OK) != 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FdPass, StaleNameAndTimeOut)
{
    int rc = RunInPrivateMounts([] {
        const char *name = "/dev/vys/sock/so-42";
        CHECK(1, LstnForFdInSock(name) == VYS_OK);
        int keep = SocFd;
        SocFd = -1;  // pretend an earlier run left the name
        CHECK(2, LstnForFdInSock(name) == VYS_EBIND);
        close(keep);
        unlink(name);
        CHECK(3, LstnForFdInSock(name) == VYS_OK);
        int got;
        CHECK(4, FdRecvFrom(&got, 0, 1) == VYS_ERECEIVE);
        CHECK(5, access(name, F_OK) != 0 && SocFd == -1);
        // Stale names of this instance are removed at hubd's start; others stay.
        CHECK(6, LstnForFdInSock("/dev/vys/sock/so-17") == VYS_OK);
        close(SocFd);
        SocFd = -1;
        CHECK(7, LstnForFdInSock("/dev/vys/sock/so.3-17") == VYS_OK);
        close(SocFd);
        SocFd = -1;
        VysCleanRendezvous();
        CHECK(8, access("/dev/vys/sock/so-17", F_OK) != 0);
        CHECK(9, access("/dev/vys/sock/so.3-17", F_OK) == 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Whatever an earlier run or anyone else left under this instance's names
// (a link, a file, a directory, a name of any suffix) goes at the start;
// nothing is followed, and other instances' names stay.
TEST(FdPass, StartRemovesEveryEntryOfTheInstanceFollowingNothing)
{
    int rc = RunInPrivateMounts([] {
        CHECK(1, close(open("/tmp/target", O_CREAT | O_WRONLY, 0600)) == 0);
        CHECK(2, symlink("/tmp/target", "/dev/vys/sock/so-05") == 0);
        CHECK(3, symlink("/tmp", "/dev/vys/sock/so-06") == 0);
        CHECK(4, close(open("/dev/vys/sock/so-07", O_CREAT | O_WRONLY, 0600)) == 0);
        CHECK(5, mkdir("/dev/vys/sock/so-08", 0700) == 0);
        CHECK(6, close(open("/dev/vys/sock/so-rabcdef-09", O_CREAT | O_WRONLY, 0600)) == 0);
        CHECK(7, close(open("/dev/vys/sock/so.4-05", O_CREAT | O_WRONLY, 0600)) == 0);
        CHECK(8, close(open("/dev/vys/sock/sox", O_CREAT | O_WRONLY, 0600)) == 0);
        VysCleanRendezvous();
        for (const char *gone : {"so-05", "so-06", "so-07", "so-08", "so-rabcdef-09"})
            CHECK(9, access((std::string("/dev/vys/sock/") + gone).c_str(), F_OK) != 0 && errno == ENOENT);
        CHECK(10, access("/dev/vys/sock/so.4-05", F_OK) == 0 && access("/dev/vys/sock/sox", F_OK) == 0);
        CHECK(11, access("/tmp/target", F_OK) == 0 && access("/tmp", F_OK) == 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A taken name (a socket, a link, a file) is passed over for one that no
// one can foresee, which the receiver binds from what it is told.
TEST(FdPass, TakenNamesArePassedOver)
{
    int rc = RunInPrivateMounts([] {
        char device[50], path[108];
        CHECK(1, VysPickRendezvous(7, device, sizeof device, path, sizeof path) == VYS_OK);
        CHECK(2, strcmp(device, "/dev/vys/sock/so") == 0 && strcmp(path, "/dev/vys/sock/so-07") == 0);
        CHECK(3, symlink("/tmp/elsewhere", "/dev/vys/sock/so-07") == 0);
        CHECK(4, LstnForFdInSock("/dev/vys/sock/so-08") == VYS_OK);
        close(SocFd);
        SocFd = -1;
        for (int n : {7, 8}) {
            CHECK(5, VysPickRendezvous(n, device, sizeof device, path, sizeof path) == VYS_OK);
            CHECK(6, strncmp(device, "/dev/vys/sock/so-r", 18) == 0 && strlen(device) == 30);
            char expect[108];
            VysBldDevName(expect, device, n);
            CHECK(7, strcmp(expect, path) == 0 && access(path, F_OK) != 0);
            // The receiver binds the name it is told; the sender passes to it.
            int fd = open("/tmp/passed", O_CREAT | O_RDWR, 0600);
            CHECK(8, LstnForFdInSock(path) == VYS_OK);
            CHECK(9, SendFdInSockAt(fd, path, 0) == VYS_OK);
            int got = -1;
            CHECK(10, FdRecv(&got) == VYS_OK && got >= 0);
            close(got);
            close(fd);
        }
        // Two picks never give one name.
        char second[50], spath[108];
        CHECK(11, VysPickRendezvous(7, device, sizeof device, path, sizeof path) == VYS_OK);
        CHECK(12, VysPickRendezvous(7, second, sizeof second, spath, sizeof spath) == VYS_OK);
        CHECK(13, strcmp(device, second) != 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
