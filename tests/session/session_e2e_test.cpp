// A session between two test hosts: the server and its hubd stand-in on one
// host, the client and its own on the other, the transport over a veth link.
#include "hostkit.h"
#include "session_helpers.h"

namespace {

const char ServerAddr[] = "10.77.5.1";
const char ClientAddr[] = "10.77.5.2";
enum { SERVER_PORT = 5501 };

// Runs Body inside Host; its failure text comes back through a file there.
int CallWithText(const hostkit::Host &Host, const std::function<std::string()> &Body, std::string *Why)
{
    int rc = Host.Call([&]() -> int {
        std::string msg = Body();
        if (!msg.empty()) {
            FILE *f = fopen("/tmp/why", "we");
            if (f) {
                fputs(msg.c_str(), f);
                fclose(f);
            }
        }
        return msg.empty() ? 0 : 1;
    });
    if (rc != 0) *Why = Host.ReadFile("/tmp/why");
    return rc;
}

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
    fflush(stdout);
    fflush(stderr);
    pid_t called = fork();
    ASSERT_GE(called, 0);
    if (called == 0) {
        close(ready[0]);
        std::string why;
        int rc = CallWithText(a, [&]() -> std::string {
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
            HUBQ_CHECK_EQ(OfType(fx, IPC_FREE_RESOURCE)[0].Int(16), static_cast<int>(SERVER_SESSION));
            close(lsn);
            return "";
        }, &why);
        if (rc != 0) fprintf(stderr, "called host: %s\n", why.c_str());
        _exit(rc == 0 ? 0 : 1);
    }
    close(ready[1]);
    char r = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);

    // The calling host: its own hubd stand-in names the route to the called host.
    std::string why;
    EXPECT_EQ(CallWithText(b, [&]() -> std::string {
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({ClientAck(SERVER_PORT, 0, "", ServerAddr)}), "/tmp/rec"), std::string());
        std::string c = ClientSession();
        HUBQ_CHECK_EQ(c, std::string());
        HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
        HUBQ_CHECK_EQ(OfType(fx, IPC_FREE_RESOURCE)[0].Int(16), static_cast<int>(CLIENT_SESSION));
        return "";
    }, &why), 0) << why;

    int st = 0;
    while (waitpid(called, &st, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "called host failed (see standard error)";
}
