// The client's connect against the real hubd: hubd answers the announce from
// its route file; the destination's listening endpoint is a raw peer on the
// same test host that accepts the session.
#include "kit.h"
#include "session_helpers.h"

namespace {

class SessionHubd : public kit::HubdTest {};

} // namespace

TEST_F(SessionHubd, ClientConnectsThroughHubd)
{
    ASSERT_TRUE(StartHubd());

    // The destination FAR of the route file listens on 7102/127.0.0.2.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    kit::Child peer = kit::Child::InHost(host, [&] {
        close(ready[0]);
        EXPECT_EQ([&]() -> std::string {
            int port = 7102;
            int lsn = Listener(&port, "127.0.0.2");
            HUBQ_CHECK(lsn >= 0);
            HUBQ_CHECK(write(ready[1], "r", 1) == 1);
            int fd = AcceptOne(lsn);
            HUBQ_CHECK(fd >= 0);
            Bytes m;
            HUBQ_CHECK(ReadMessage(fd, &m));
            FILE *f = fopen("/tmp/connect.bin", "we");
            HUBQ_CHECK(f != nullptr);
            HUBQ_CHECK(fwrite(m.data(), 1, m.size(), f) == m.size());
            fclose(f);
            HUBQ_CHECK(send(fd, AcceptBlock.data(), AcceptBlock.size(), MSG_NOSIGNAL) == 22);
            HUBQ_CHECK(WaitEof(fd));
            close(fd);
            close(lsn);
            return "";
        }(), "") << "peer";
    });
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char r = 0;
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);

    EXPECT_EQ(kit::CallText(host, []() -> std::string {
        char sys[] = "FAR", usr[] = "user1", srv[] = "srv", acc[] = "";
        VYS_SREF h = 0;
        HUBQ_CHECK_EQ(VysConnect(&h, sys, 3, usr, 5, acc, 0, srv, 3, 0, 1), 0);
        HUBQ_CHECK(h != 0);
        HUBQ_CHECK_EQ(VysDisconnect(h), 0);
        return "";
    }), "");

    EXPECT_TRUE(peer.Join(20000));

    // Level 1, class 2, no system (FAR is the called host itself), the user id
    // as given, the line id, no account, the server, and hubd's client id.
    std::string m = host.ReadFile("/tmp/connect.bin");
    ASSERT_GE(m.size(), 11u);
    EXPECT_EQ(static_cast<uchar>(m[0]), 0x80);
    EXPECT_EQ(static_cast<uchar>(m[1]), 0x01);
    EXPECT_EQ(static_cast<uchar>(m[8]), 0x12);
    std::vector<std::string> texts;
    std::string t;
    for (size_t i = 11; i < m.size(); ++i) {
        uchar c = static_cast<uchar>(m[i]);
        if (c == 0xFE || c == 0xFF) {
            texts.push_back(t);
            t.clear();
        } else {
            t += m[i];
        }
    }
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "");
    EXPECT_EQ(texts[1], "user1");
    EXPECT_EQ(texts[2].rfind("UNIX-", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3], "");
    EXPECT_EQ(texts[4], "srv");
    EXPECT_EQ(texts[5], "HUBSYS*root");
    EXPECT_EQ(static_cast<uchar>(m.back()), 0xFF);
}
