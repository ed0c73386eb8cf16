// The client's connect against the real hubd: hubd answers the announce from
// its route file; the destination's listening endpoint is a scripted peer on
// the same test host that accepts the session.
#include "kit.h"
#include "session_helpers.h"

namespace {

class SessionHubd : public kit::HubdTest {};

} // namespace

TEST_F(SessionHubd, ClientConnectsThroughHubd)
{
    ASSERT_TRUE(StartHubd());

    // The destination FAR of the route file listens on 7102/127.0.0.2: it
    // takes the session connect, accepts, and waits for the caller to go.
    kit::Peer peer = kit::Peer::Listen(host, "127.0.0.2", 7102,
                                       kit::Script().Message().Send(std::string(AcceptBlock.begin(), AcceptBlock.end())).Eof());
    ASSERT_TRUE(peer.Valid()) << peer.Error();

    EXPECT_EQ(kit::CallText(host, []() -> std::string {
        char sys[] = "FAR", usr[] = "user1", srv[] = "srv", acc[] = "";
        VYS_SREF h = 0;
        HUBQ_CHECK_EQ(VysConnect(&h, sys, 3, usr, 5, acc, 0, srv, 3, 0, 1), 0);
        HUBQ_CHECK(h != 0);
        HUBQ_CHECK_EQ(VysDisconnect(h), 0);
        return "";
    }), "");

    EXPECT_TRUE(peer.Done(20000));

    // Level 1, class 2, no system (FAR is the called host itself), the user id
    // as given, the line id, no account, the server, and hubd's client id.
    std::string m = peer.Received();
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
