// A session between two test hosts: the server and its hubd stand-in on one
// host, the client and its own on the other, the transport over a veth link.
#include "kit.h"
#include "session_helpers.h"

namespace {

const char ServerAddr[] = "10.77.5.1";
const char ClientAddr[] = "10.77.5.2";
enum { SERVER_PORT = 5501 };

} // namespace

TEST(SessionHosts, ClientAndServerOnTwoHosts)
{
    if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
    hostkit::Host a = hostkit::Host::Start("srvhost");
    ASSERT_TRUE(a.Ok()) << a.Error();
    hostkit::Host b = hostkit::Host::Start("clihost");
    ASSERT_TRUE(b.Ok()) << b.Error();
    std::string err;
    ASSERT_TRUE(hostkit::Net::Link(a, b, std::string(ServerAddr) + "/24", std::string(ClientAddr) + "/24", &err))
        << err;

    // The called host: hubd's queue and hand-over, and a server that announces itself.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    kit::Child called = kit::Child::InHost(a, [&] {
        close(ready[0]);
        EXPECT_EQ([&]() -> std::string {
            int port = SERVER_PORT;
            int lsn = Listener(&port, ServerAddr);
            HUBQ_CHECK(lsn >= 0);
            HubqFixture fx;
            HUBQ_CHECK_EQ(fx.Start(Rules({ManagerAck()}), "/tmp/rec"), std::string());
            Proc server = Spawn(ServerSession);
            HUBQ_CHECK(write(ready[1], "r", 1) == 1);
            HUBQ_CHECK_EQ(HubdHandOver(lsn, fx), std::string());
            HUBQ_CHECK_EQ(Join(server), std::string());
            HUBQ_CHECK(!Exists(SockName));
            HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
            HUBQ_CHECK_EQ(OfType(fx, IPC_FREE_RESOURCE)[0].As<ipc_free_msg>().MsgResourceNumber,
                          static_cast<int>(SERVER_SESSION));
            close(lsn);
            return "";
        }(), "") << "called host";
    });
    close(ready[1]);
    char r = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);

    // The calling host: its own hubd stand-in names the route to the called host.
    kit::InHost(b, [&] {
        EXPECT_EQ([&]() -> std::string {
            HubqFixture fx;
            HUBQ_CHECK_EQ(fx.Start(Rules({ClientAck(SERVER_PORT, 0, "", ServerAddr)}), "/tmp/rec"), std::string());
            std::string c = ClientSession();
            HUBQ_CHECK_EQ(c, std::string());
            HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
            HUBQ_CHECK_EQ(OfType(fx, IPC_FREE_RESOURCE)[0].As<ipc_free_msg>().MsgResourceNumber,
                          static_cast<int>(CLIENT_SESSION));
            return "";
        }(), "") << "calling host";
    });
    EXPECT_TRUE(called.Join(60000));
}
