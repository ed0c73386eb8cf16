// The incremental message reader over the socket row, on a socket pair:
// pieces across input events, the header check, a message that does not
// fit, the peer leaving, and the waiting read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_frame.h"
#include "vys_sock.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Message(uint16_t Function, const std::string &Qual, const std::string &Data)
{
    Bytes m(VYS_HDR_LEN);
    VysPutHdr(m.data(), vys_hdr{Function, 5, static_cast<uint8_t>(Qual.size()), static_cast<uint32_t>(Data.size())});
    m.insert(m.end(), Qual.begin(), Qual.end());
    m.insert(m.end(), Data.begin(), Data.end());
    return m;
}

class FrameReader : public ::testing::Test {
protected:
    int sv[2] = {-1, -1};
    conn_blk cb{};
    vys_frame f{};
    uint8_t buf[64];

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cb.Tp = &SocTpRow;
        cb.FileDesc = sv[0];
        VysFrameInit(&f);
    }
    void TearDown() override
    {
        for (int fd : sv)
            if (fd >= 0) close(fd);
    }
    void Put(const Bytes &B, size_t From, size_t Count)
    {
        ASSERT_EQ(write(sv[1], B.data() + From, Count), static_cast<ssize_t>(Count));
    }
    int Read(VYS_FRAME_CHECK Check = nullptr, void *Ctx = nullptr)
    {
        return VysFrameRead(&f, buf, sizeof buf, &cb, VYS_FRAME_NOWAIT, Check, Ctx);
    }
};

TEST_F(FrameReader, NoDataYetUntilTheMessageIsWhole)
{
    const Bytes m = Message(0x1234, "AB", "xyz");
    // Nothing there; 3 of the header; the other 5 and the qualifier; the data.
    const size_t cuts[] = {0, 3, 10, m.size()};
    size_t at = 0;
    for (size_t c : cuts) {
        Put(m, at, c - at);
        at = c;
        int rc = Read();
        if (c < m.size()) {
            EXPECT_EQ(rc, VYS_ENOMSG) << c;
            EXPECT_EQ(f.Have, static_cast<int>(c));
        } else {
            ASSERT_EQ(rc, VYS_OK);
        }
    }
    EXPECT_EQ(Bytes(buf, buf + f.Have), m);
    // A reader that has its message asks for nothing more: the next one stays.
    const Bytes next = Message(0x0001, "", "n");
    Put(next, 0, next.size());
    EXPECT_EQ(Read(), VYS_OK);
    EXPECT_EQ(f.Have, static_cast<int>(m.size()));
    VysFrameInit(&f);
    ASSERT_EQ(Read(), VYS_OK);
    EXPECT_EQ(Bytes(buf, buf + f.Have), next);
}

TEST_F(FrameReader, TwoMessagesInOneWriteAreReadOneByOne)
{
    Bytes both = Message(0x0101, "", "first");
    const Bytes second = Message(0x0202, "q", "");
    both.insert(both.end(), second.begin(), second.end());
    Put(both, 0, both.size());
    ASSERT_EQ(Read(), VYS_OK);
    EXPECT_EQ(VysGetHdr(buf).Function, 0x0101);
    EXPECT_EQ(f.Have, VYS_HDR_LEN + 5);
    VysFrameInit(&f);
    ASSERT_EQ(Read(), VYS_OK);
    EXPECT_EQ(Bytes(buf, buf + f.Have), second);
}

struct check_log {
    int calls = 0;
    vys_hdr seen{};
    int answer = VYS_OK;
};

int Check(const vys_hdr *H, void *Ctx)
{
    auto *l = static_cast<check_log *>(Ctx);
    ++l->calls;
    l->seen = *H;
    return l->answer;
}

TEST_F(FrameReader, TheHeaderCheckRunsOnceBeforeTheBody)
{
    const Bytes m = Message(0x8001, "", "abcdef");
    check_log log;
    Put(m, 0, 9);   // header and one data byte
    EXPECT_EQ(Read(Check, &log), VYS_ENOMSG);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.seen.Function, 0x8001);
    EXPECT_EQ(log.seen.DataLength, 6u);
    Put(m, 9, m.size() - 9);
    EXPECT_EQ(Read(Check, &log), VYS_OK);
    EXPECT_EQ(log.calls, 1);

    // A refusal ends the read at the header: the body stays in the transport.
    VysFrameInit(&f);
    check_log no;
    no.answer = VYS_ENOTALLOWED;
    const Bytes bad = Message(0x8002, "", "body");
    Put(bad, 0, bad.size());
    EXPECT_EQ(Read(Check, &no), VYS_ENOTALLOWED);
    EXPECT_EQ(f.Have, VYS_HDR_LEN);
    char rest[8];
    EXPECT_EQ(recv(sv[0], rest, sizeof rest, MSG_DONTWAIT), 4);
}

TEST_F(FrameReader, ABodyLongerThanTheBufferIsNotRead)
{
    const Bytes m = Message(0x0000, "", std::string(sizeof buf, 'd'));   // 8 + 64 bytes for 64 of room
    Put(m, 0, m.size());
    EXPECT_EQ(Read(), VYS_EANSWERLONG);
    EXPECT_EQ(f.Have, VYS_HDR_LEN);
    EXPECT_EQ(VysGetHdr(buf).DataLength, sizeof buf);
    // A data length near 2^32 is not taken for a small one.
    char drop[sizeof buf];
    EXPECT_EQ(recv(sv[0], drop, sizeof drop, MSG_DONTWAIT), static_cast<ssize_t>(sizeof drop));   // its body
    VysFrameInit(&f);
    Bytes huge(VYS_HDR_LEN);
    VysPutHdr(huge.data(), vys_hdr{0, 0, 255, 0xFFFFFFFFu});
    Put(huge, 0, huge.size());
    EXPECT_EQ(Read(), VYS_EANSWERLONG);
}

TEST_F(FrameReader, ThePeerLeavingMidMessage)
{
    const Bytes m = Message(0x0001, "", "abc");
    Put(m, 0, 5);
    close(sv[1]);
    sv[1] = -1;
    EXPECT_EQ(Read(), VYS_EPEERGONE);
    EXPECT_EQ(f.Have, 5);
}

TEST_F(FrameReader, AWaitingReadReturnsTheWholeMessage)
{
    const Bytes m = Message(0x4321, "qq", std::string(40, 'w'));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Byte by byte, so the reader waits several times.
        for (uint8_t b : m)
            if (write(sv[1], &b, 1) != 1) _exit(1);
        _exit(0);
    }
    EXPECT_EQ(VysFrameRead(&f, buf, sizeof buf, &cb, VYS_FRAME_WAIT), VYS_OK);
    EXPECT_EQ(Bytes(buf, buf + f.Have), m);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    // Once the peer has gone a waiting read says so.
    close(sv[1]);
    sv[1] = -1;
    VysFrameInit(&f);
    EXPECT_EQ(VysFrameRead(&f, buf, sizeof buf, &cb, VYS_FRAME_WAIT), VYS_EPEERGONE);
}

} // namespace
