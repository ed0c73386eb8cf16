// The session layer between a library end and a peer that the test plays on
// the wire, byte for byte: hubd's queue is the queue fixture, the transport
// loopback TCP (calling side) or a socket pair that "hubd" hands over
// (called side). Every body runs in a child with private IPC and mount
// namespaces; the layer is switched per process, before its first connect.
#include "vyss_helpers.h"

namespace {

// The caller of the tests: QUANVYSS=1, optionally a notify function.
struct Notified {
    int count = 0;
    std::string text;
};
Notified Got;
int NotifyFn(VYS_SREF, VYS_PMCB M)
{
    Got.count++;
    char f[16];
    snprintf(f, sizeof f, "%04x '", M->Function);
    Got.text = f + std::string(reinterpret_cast<char *>(M->QualBuffer), static_cast<size_t>(M->QualLength)) + "' '" +
               std::string(reinterpret_cast<char *>(M->DataBuffer), static_cast<size_t>(M->DataLength)) + "'";
    return 0;
}

std::string CallerOn(bool Notify)
{
    Layer("1");
    VysInitSS();
    HUBQ_CHECK_EQ(VyssCapable(), 1);
    if (Notify) HUBQ_CHECK_EQ(VyssSetNotify(NotifyFn, nullptr), 0);
    return "";
}

// One session in a private host: the raw server runs Script in a child, this
// process connects with the layer on (and a notify function when Notify)
// and runs Caller on the handle. "" or what went wrong.
std::string CallerSession(bool Notify, const std::function<std::string(int)> &Script,
                          const std::function<std::string(VYS_SREF, HubqFixture &)> &Caller)
{
    return InPrivateHost([&]() -> std::string {
        HubqFixture fx;
        int lsn = -1;
        HUBQ_CHECK_EQ(CallerSetUp(fx, &lsn), std::string());
        Proc server = RawServer(lsn, 0x22, 0x02, Script);
        HUBQ_CHECK_EQ(CallerOn(Notify), std::string());
        VYS_SREF h = 0;
        HUBQ_CHECK_EQ(Connect(&h), 0);
        std::string c = Caller(h, fx);
        std::string srv = Join(server, 90);
        close(lsn);
        HUBQ_CHECK_EQ(c, std::string());
        HUBQ_CHECK_EQ(srv, std::string());
        return "";
    });
}

// The exchange of a raw server with a caller that installed no notify function.
std::string PlainExchange(int Fd)
{
    VYSS_EXPECT(Fd, SysInfoReq);
    VYSS_PUT(Fd, SysInfoRsp);
    return "";
}

// The end of a raw server's script: the caller's flush with reason 0, confirmed.
std::string FlushAndEnd(int Fd)
{
    VYSS_EXPECT(Fd, "6000 00 04 00000000 00000000");
    VYSS_PUT(Fd, FlushConfirm);
    HUBQ_CHECK(Ended(Fd));
    return "";
}

// ---- the exchanges after the connect, and the primitives ------------------------------

struct ExchangeCase {
    const char *name;
    bool notify;                // the caller installed a notify function
    std::string typeAnswer;     // the server's answer to 0x6001
    std::string featureAnswer;  // its answer to 0x6002 ("": none may come)
    int remoteType;             // what 0x6801 reports
    int notifyRc;               // result of sending 0x7803
};

TEST(SessionLayer, CallerLearnsTypeAndAgreesOnFeatures)
{
    const ExchangeCase cases[] = {
        {"no notify function: no negotiation", false, "4001 00 01 00000000 07", "", 7, VYSS_ENONOTIFY},
        {"notify offered and agreed", true, SysInfoRsp, "4002 00 04 00000000 00000001", 16, 0},
        {"notify offered, the peer declines", true, SysInfoRsp, "4002 00 04 00000000 00000000", 16, VYSS_ENONOTIFY},
    };
    for (const ExchangeCase &c : cases) {
        std::string r = CallerSession(c.notify, [&](int fd) -> std::string {
            VYSS_EXPECT(fd, SysInfoReq);
            VYSS_PUT(fd, c.typeAnswer);
            if (!c.featureAnswer.empty()) {
                VYSS_EXPECT(fd, "6002 00 04 00000000 00000001");
                VYSS_PUT(fd, c.featureAnswer);
            }
            // 0x7803 as 0x7003 when agreed; 0x6801 and the other primitive never leave.
            if (c.notifyRc == 0) VYSS_EXPECT(fd, "7003 05 02 00000003" + HexOf("hi") + HexOf("abc"));
            VYSS_EXPECT(fd, "1111 00 00 00000004" + HexOf("done"));
            return FlushAndEnd(fd);
        }, [&](VYS_SREF h, HubqFixture &) -> std::string {
            HUBQ_CHECK_EQ(Send(h, VYSS_P_SYSTYPE, 0, "", ""), 0);
            In type = Receive(h);
            HUBQ_CHECK_EQ(type.rc, 0);
            HUBQ_CHECK_EQ(type.Text(), "4801 0 '" + std::string(1, static_cast<char>(c.remoteType)) + "' ''");
            HUBQ_CHECK_EQ(Send(h, VYSS_P_NOTIFY, 5, "hi", "abc"), c.notifyRc);
            HUBQ_CHECK_EQ(Send(h, 0x6999, 0, "x", "y"), 0);   // another primitive: dropped
            HUBQ_CHECK_EQ(Send(h, 0x1111, 0, "", "done"), 0);
            HUBQ_CHECK_EQ(VysDisconnect(h), 0);
            return "";
        });
        SESSION_EXPECT_OK(r, c.name);
    }
}

// ---- the flush of a disconnect --------------------------------------------------------

TEST(SessionLayer, DisconnectFlushesItsReasonUnlessThePeerHasGone)
{
    // Reason 11020: 60 00 00 04 00 00 00 00 00 00 2B 0C, answered by 40 00 00 00 00 00 00 00.
    std::string r = CallerSession(false, [](int fd) -> std::string {
        HUBQ_CHECK_EQ(PlainExchange(fd), std::string());
        VYSS_EXPECT(fd, "6000 00 04 00000000 00002b0c");
        VYSS_PUT(fd, "40 00 00 00 00 00 00 00");
        HUBQ_CHECK(Ended(fd));
        return "";
    }, [](VYS_SREF h, HubqFixture &) -> std::string {
        HUBQ_CHECK_EQ(VysDisconnectEx(h, VYS_ETIMEOUT), VYS_ETIMEOUT);   // the recorded reason
        return "";
    });
    SESSION_EXPECT_OK(r);

    // The peer has gone (11100): no flush goes out.
    r = CallerSession(false, [](int fd) -> std::string {
        HUBQ_CHECK_EQ(PlainExchange(fd), std::string());
        HUBQ_CHECK(shutdown(fd, SHUT_WR) == 0);
        HUBQ_CHECK(Ended(fd));   // end of file, and no message before it
        return "";
    }, [](VYS_SREF h, HubqFixture &) -> std::string {
        HUBQ_CHECK_EQ(Receive(h).rc, VYS_EPEERGONE);
        HUBQ_CHECK_EQ(VysDisconnect(h), VYS_EPEERGONE);
        return "";
    });
    SESSION_EXPECT_OK(r);
}

VYS_SREF InnerHandle;
int InnerRc = -1;
int InnerPipe = -1;
void DisconnectFromHandler(int)
{
    InnerRc = VysDisconnect(InnerHandle);
    uint8_t b = 1;
    (void)!write(InnerPipe, &b, 1);
}

TEST(SessionLayer, DisconnectDuringTheFlushReturns14010)
{
    int ran[2];
    ASSERT_EQ(pipe2(ran, O_CLOEXEC), 0);
    InnerPipe = ran[1];
    // The server holds its confirm until the caller's handler has run.
    std::string r = CallerSession(false, [&](int fd) -> std::string {
        HUBQ_CHECK_EQ(PlainExchange(fd), std::string());
        VYSS_EXPECT(fd, "6000 00 04 00000000 00002b0c");
        HUBQ_CHECK(kill(getppid(), SIGALRM) == 0);
        uint8_t b = 0;
        HUBQ_CHECK(ReadFull(ran[0], &b, 1));
        VYSS_PUT(fd, FlushConfirm);
        HUBQ_CHECK(Ended(fd));
        return "";
    }, [](VYS_SREF h, HubqFixture &fx) -> std::string {
        struct sigaction sa {};
        sa.sa_handler = DisconnectFromHandler;
        sigaction(SIGALRM, &sa, nullptr);
        InnerHandle = h;
        HUBQ_CHECK_EQ(VysDisconnectEx(h, VYS_ETIMEOUT), VYS_ETIMEOUT);
        HUBQ_CHECK_EQ(InnerRc, VYSS_EFLUSHING);   // the inner disconnect did nothing
        HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
        HUBQ_CHECK_EQ(OfType(fx, IPC_FREE_RESOURCE).size(), 1u);
        return "";
    });
    close(ran[0]);
    close(ran[1]);
    SESSION_EXPECT_OK(r);
}

// ---- messages that come instead of an answer ---------------------------------------------

// A server that speaks first: its greeting comes before the answer to
// 0x6001 and reaches the application whole, in parts when its rooms are
// short; the late answer is consumed, and the next message follows.
struct Part {
    int rc, qualLength, dataLength;
};
struct KeptCase {
    const char *name;
    int qualRoom, dataRoom;
    std::vector<Part> parts;
};

TEST(SessionLayer, GreetingOfAServerThatSpeaksFirstIsDeliveredWhole)
{
    const int D = 70000;   // more than the circuit's own room, more than one step of its growth
    std::string data(D, ' ');
    for (int i = 0; i < D; ++i) data[static_cast<size_t>(i)] = static_cast<char>('a' + i % 23);
    const KeptCase cases[] = {
        {"whole", 255, D, {{0, 4, D}}},
        {"qualifier cut", 2, D, {{VYS_EQUALCUT, 2, D}}},
        {"data in parts", 255, 30000, {{VYS_EMOREDATA, 4, 30000}, {VYS_EMOREDATA, 4, 30000}, {0, 4, 10000}}},
        {"both cut", 2, 30000, {{VYS_EQUALCUTMORE, 2, 30000}, {VYS_EMOREDATA, 2, 30000}, {0, 2, 10000}}},
    };
    for (const KeptCase &c : cases) {
        // With a notify function: no features are asked after the greeting.
        std::string r = CallerSession(true, [&](int fd) -> std::string {
            HUBQ_CHECK(WriteFull(fd, Cat({FromHex("4242 07 04 00011170" + HexOf("QUAL")),
                                          Bytes(data.begin(), data.end())})));
            VYSS_EXPECT(fd, SysInfoReq);
            VYSS_PUT(fd, SysInfoRsp);   // late: owed, consumed
            VYSS_PUT(fd, "1111 00 00 00000003" + HexOf("nex"));
            return FlushAndEnd(fd);
        }, [&](VYS_SREF h, HubqFixture &) -> std::string {
            HUBQ_CHECK_EQ(VysWaitEvent(h, 1, 0), 0);   // held: ready at once
            std::vector<uchar> d(static_cast<size_t>(D));
            uchar q[255] = {0};
            std::string got;
            // One block for all parts, its rooms set before each, as an application does.
            mcb m = Room(q, c.qualRoom, d.data(), c.dataRoom);
            for (size_t i = 0; i < c.parts.size(); ++i) {
                m.MaxQualLength = c.qualRoom;
                m.MaxDataLength = c.dataRoom;
                int rc = VysRecWaitMsg(h, &m);
                HUBQ_CHECK_EQ(rc, c.parts[i].rc);
                HUBQ_CHECK_EQ(m.Function, 0x4242);
                HUBQ_CHECK_EQ(m.Reference, 7);
                HUBQ_CHECK_EQ(m.QualLength, c.parts[i].qualLength);
                HUBQ_CHECK_EQ(m.DataLength, c.parts[i].dataLength);
                if (i == 0 && c.parts.size() > 1) HUBQ_CHECK_EQ(m.MaxDataLength, D);
                got.append(reinterpret_cast<char *>(d.data()), static_cast<size_t>(m.DataLength));
            }
            HUBQ_CHECK_EQ(std::string(reinterpret_cast<char *>(q), 2), std::string("QU"));
            HUBQ_CHECK(got == data);
            In next = Receive(h);
            HUBQ_CHECK_EQ(next.rc, 0);
            HUBQ_CHECK_EQ(next.Text(), std::string("1111 0 '' 'nex'"));
            // The type never came in time: 0.
            HUBQ_CHECK_EQ(Send(h, VYSS_P_SYSTYPE, 0, "", ""), 0);
            HUBQ_CHECK_EQ(Receive(h).Text(), std::string("4801 0 '") + '\0' + "' ''");
            HUBQ_CHECK_EQ(VysDisconnect(h), 0);
            return "";
        });
        SESSION_EXPECT_OK(r, c.name);
    }
}

TEST(SessionLayer, AnswerFunctionsAreOrdinaryWhenNoAnswerIsOwed)
{
    std::string r = CallerSession(false, [](int fd) -> std::string {
        HUBQ_CHECK_EQ(PlainExchange(fd), std::string());
        VYSS_PUT(fd, "4001 00 01 00000000 33");
        VYSS_PUT(fd, "4000 09 00 00000002 6f6b");
        return FlushAndEnd(fd);
    }, [](VYS_SREF h, HubqFixture &) -> std::string {
        HUBQ_CHECK_EQ(Receive(h).Text(), std::string("4001 0 '3' ''"));
        HUBQ_CHECK_EQ(Receive(h).Text(), std::string("4000 9 '' 'ok'"));
        HUBQ_CHECK_EQ(VysDisconnect(h), 0);
        return "";
    });
    SESSION_EXPECT_OK(r);
}

// A server that never reads: each wait of the exchange ends after 20
// seconds, the connect succeeds all the same, and the answer that comes in
// the end is never delivered.
TEST(SessionLayer, ServerThatNeverAnswersDoesNotHangTheConnect)
{
    std::string r = CallerSession(false, [](int fd) -> std::string {
        VYSS_EXPECT(fd, SysInfoReq);
        // Nothing more comes until the caller's connect has given up.
        pollfd p{fd, POLLIN, 0};
        HUBQ_CHECK_EQ(poll(&p, 1, 60000), 1);
        VYSS_EXPECT(fd, "1111 00 00 00000002" + HexOf("hi"));
        VYSS_PUT(fd, SysInfoRsp);
        VYSS_PUT(fd, "2222 00 00 00000002" + HexOf("yo"));
        return FlushAndEnd(fd);
    }, [](VYS_SREF h, HubqFixture &) -> std::string {
        HUBQ_CHECK_EQ(Send(h, 0x1111, 0, "", "hi"), 0);
        HUBQ_CHECK_EQ(Receive(h).Text(), std::string("2222 0 '' 'yo'"));
        HUBQ_CHECK_EQ(VysDisconnect(h), 0);
        return "";
    });
    SESSION_EXPECT_OK(r);
}

// ---- a failed connect ------------------------------------------------------------------

// The first attempt fails after the session connect went out with the
// layer's bit; the next session connect on the same handle is marked again
// and runs the exchange.
struct FailCase {
    const char *name;
    std::string answer;   // "" the peer just closes
    bool sameConnect;     // the connect itself retries (level 0)
    int rc;               // the first connect's result
};

TEST(SessionLayer, FailedConnectLeavesNoCircuitBehind)
{
    const FailCase cases[] = {
        {"refused in band", "1084 00 00 00000000", false, VYS_EUSERID},
        {"peer closes", "", false, VYS_EPEERGONE},
        {"malformed accept with the layer's bit", "0000 00 01 0000000e 41 000000000000 02 00000000000000", true, 0},
    };
    for (const FailCase &c : cases) {
        std::string r = InPrivateHost([&]() -> std::string {
            HubqFixture fx;
            int lsn = -1;
            HUBQ_CHECK_EQ(CallerSetUp(fx, &lsn), std::string());
            Proc server = Spawn([&]() -> std::string {
                int fd = AcceptOne(lsn);
                Bytes sc;
                HUBQ_CHECK(fd >= 0 && ReadMessage(fd, &sc));
                HUBQ_CHECK_EQ(static_cast<int>(sc[9]), 0x22);
                if (!c.answer.empty()) {
                    VYSS_PUT(fd, c.answer);
                    HUBQ_CHECK(Drained(fd));
                }
                close(fd);
                fd = AcceptOne(lsn);
                HUBQ_CHECK(fd >= 0 && ReadMessage(fd, &sc));
                HUBQ_CHECK_EQ(static_cast<int>(sc[9]), 0x22);
                VYSS_PUT(fd, AcceptWith(0x02));
                HUBQ_CHECK_EQ(PlainExchange(fd), std::string());
                return FlushAndEnd(fd);
            });
            HUBQ_CHECK_EQ(CallerOn(false), std::string());
            VYS_SREF h = 0;
            HUBQ_CHECK_EQ(Connect(&h), c.rc);
            if (!c.sameConnect) HUBQ_CHECK_EQ(Connect(&h), 0);
            HUBQ_CHECK_EQ(h, 1);   // the same handle
            HUBQ_CHECK_EQ(VysDisconnect(h), 0);
            HUBQ_CHECK_EQ(Join(server), std::string());
            close(lsn);
            return "";
        });
        SESSION_EXPECT_OK(r, c.name);
    }
}

// ---- arrivals taken by the application's own handler ------------------------------------

struct AsyncCase {
    const char *name;
    std::string message;
    int rc;
    std::string notified;   // "" not passed on
};

TEST(SessionLayer, AsyncPassesNotificationsToTheNotifyFunction)
{
    const std::string long7003 = "7003 00 00 00000800" + HexOf(std::string(2048, 'L'));
    const AsyncCase cases[] = {
        {"notification", "7003 00 02 00000003" + HexOf("hi") + HexOf("abc"), VYSS_HANDLED, "7003 'hi' 'abc'"},
        {"not a layer function", "1234 00 00 00000002 6f6b", 0, ""},
        {"long notification: read and dropped", long7003, VYSS_HANDLED, ""},
        {"another layer function: dropped", "6123 00 00 00000001 21", VYSS_HANDLED, ""},
    };
    int step[2];
    ASSERT_EQ(pipe2(step, O_CLOEXEC), 0);
    std::string r = CallerSession(true, [&](int fd) -> std::string {
        HUBQ_CHECK_EQ(PlainExchange(fd), std::string());
        VYSS_EXPECT(fd, "6002 00 04 00000000 00000001");
        VYSS_PUT(fd, "4002 00 04 00000000 00000001");
        for (const AsyncCase &c : cases) {
            uint8_t b = 0;
            HUBQ_CHECK(ReadFull(step[0], &b, 1, 30000));
            VYSS_PUT(fd, c.message);
            VYSS_PUT(fd, "1111 00 00 00000004" + HexOf("next"));
        }
        return FlushAndEnd(fd);
    }, [&](VYS_SREF h, HubqFixture &) -> std::string {
        int fd = -1;
        HUBQ_CHECK_EQ(VycGetFd(h, &fd), 0);
        for (const AsyncCase &c : cases) {
            Got = Notified{};
            HUBQ_CHECK(write(step[1], "s", 1) == 1);
            HUBQ_CHECK_EQ(VysWaitEvent(h, 1, 10000), 0);
            uint8_t first = 0;
            HUBQ_CHECK_EQ(recv(fd, &first, 1, MSG_PEEK), 1);
            HUBQ_CHECK_EQ(VyssAsync(h, first), c.rc);
            HUBQ_CHECK_EQ(Got.count, c.notified.empty() ? 0 : 1);
            HUBQ_CHECK_EQ(Got.text, c.notified);
            In in = Receive(h);
            if (c.rc == 0) {   // the message stays for the application
                HUBQ_CHECK_EQ(in.Text(), std::string("1234 0 '' 'ok'"));
                in = Receive(h);
            }
            HUBQ_CHECK_EQ(in.Text(), std::string("1111 0 '' 'next'"));
        }
        HUBQ_CHECK_EQ(VysDisconnect(h), 0);
        return "";
    });
    close(step[0]);
    close(step[1]);
    SESSION_EXPECT_OK(r);
}

// The same from a SIGIO handler that looks at the first byte itself.
VYS_SREF AsyncHandle;
volatile sig_atomic_t AsyncRc = -1;
void OnInput(int)
{
    int fd = -1;
    uint8_t first = 0;
    if (VycGetFd(AsyncHandle, &fd) == 0 && recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1)
        AsyncRc = VyssAsync(AsyncHandle, first);
}

TEST(SessionLayer, AsyncRunsInASignalHandler)
{
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    std::string r = CallerSession(true, [&](int fd) -> std::string {
        HUBQ_CHECK_EQ(PlainExchange(fd), std::string());
        VYSS_EXPECT(fd, "6002 00 04 00000000 00000001");
        VYSS_PUT(fd, "4002 00 04 00000000 00000001");
        uint8_t b = 0;
        HUBQ_CHECK(ReadFull(go[0], &b, 1, 30000));
        VYSS_PUT(fd, "7003 00 04 00000000" + HexOf("ring"));
        return FlushAndEnd(fd);
    }, [&](VYS_SREF h, HubqFixture &) -> std::string {
        AsyncHandle = h;
        int fd = -1;
        HUBQ_CHECK_EQ(VycGetFd(h, &fd), 0);
        struct sigaction sa {};
        sa.sa_handler = OnInput;
        sigaction(SIGIO, &sa, nullptr);
        Got = Notified{};
        HUBQ_CHECK_EQ(VysArmSigio(fd, true), 0);
        HUBQ_CHECK(write(go[1], "g", 1) == 1);
        for (int i = 0; i < 1000 && AsyncRc == -1; ++i) usleep(10000);
        HUBQ_CHECK_EQ(VysArmSigio(fd, false), 0);
        HUBQ_CHECK_EQ(static_cast<int>(AsyncRc), VYSS_HANDLED);
        HUBQ_CHECK_EQ(Got.text, std::string("7003 'ring' ''"));
        HUBQ_CHECK_EQ(VysDisconnect(h), 0);
        return "";
    });
    close(go[0]);
    close(go[1]);
    SESSION_EXPECT_OK(r);
}

// ---- the called side ------------------------------------------------------------------------

TEST(SessionLayer, CalledSideAnswersAndRecordsThePeersReason)
{
    std::string r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        Proc server;
        int raw = -1;
        HUBQ_CHECK_EQ(ServerSetUp(fx, 0x22, &server, []() -> std::string {
            Layer("1");
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, 0);
            // The layer's requests are answered inside the receive; the notification is ordinary.
            In n = Receive(a.h);
            HUBQ_CHECK_EQ(n.rc, 0);
            HUBQ_CHECK_EQ(n.Text(), std::string("7003 0 'hi' ''"));
            HUBQ_CHECK_EQ(Send(a.h, VYSS_P_SYSTYPE, 0, "", ""), 0);
            HUBQ_CHECK_EQ(Receive(a.h).Text(), std::string("4801 0 '\x07' ''"));
            HUBQ_CHECK_EQ(Send(a.h, VYSS_P_NOTIFY, 0, "yo", ""), 0);
            HUBQ_CHECK_EQ(Receive(a.h).rc, VYS_EPEERGONE);   // after the flush the caller went
            HUBQ_CHECK_EQ(VysDisconnect(a.h), VYS_ETIMEOUT);   // the reason its flush carried
            return "";
        }, &raw), std::string());
        VYSS_EXPECT(raw, AcceptWith(0x02));
        VYSS_PUT(raw, "6001 00 01 00000000 07");
        VYSS_EXPECT(raw, SysInfoRsp);
        // Its own features hold notify even without a notify function.
        VYSS_PUT(raw, "6002 00 04 00000000 00000006");
        VYSS_EXPECT(raw, "4002 00 04 00000000 00000000");
        VYSS_PUT(raw, "6002 00 04 00000000 00000003");
        VYSS_EXPECT(raw, "4002 00 04 00000000 00000001");
        VYSS_PUT(raw, "7003 00 02 00000000" + HexOf("hi"));
        VYSS_EXPECT(raw, "7003 00 02 00000000" + HexOf("yo"));
        VYSS_PUT(raw, "6000 00 04 00000000 00002b0c");
        VYSS_EXPECT(raw, FlushConfirm);
        close(raw);
        HUBQ_CHECK_EQ(Join(server), std::string());
        return "";
    });
    SESSION_EXPECT_OK(r);
}

TEST(SessionLayer, CalledSideWithoutTheLayerIgnoresTheOffer)
{
    std::string r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        Proc server;
        int raw = -1;
        HUBQ_CHECK_EQ(ServerSetUp(fx, 0x22, &server, []() -> std::string {
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, 0);
            HUBQ_CHECK_EQ(Receive(a.h).Text(), std::string("6001 0 '\x10' ''"));
            HUBQ_CHECK_EQ(Receive(a.h).rc, VYS_EPEERGONE);
            HUBQ_CHECK_EQ(VysDisconnect(a.h), 0);
            return "";
        }, &raw), std::string());
        VYSS_EXPECT(raw, AcceptWith(0x00));
        VYSS_PUT(raw, SysInfoReq);
        close(raw);
        HUBQ_CHECK_EQ(Join(server), std::string());
        return "";
    });
    SESSION_EXPECT_OK(r);
}

// An accept that fails after hubd passed the caller's offer keeps no
// circuit: the next accept on the same handle, for a caller that offers
// nothing, sends a plain accept.
TEST(SessionLayer, FailedAcceptLeavesNoCircuitBehind)
{
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    std::string r = InPrivateHost([&]() -> std::string {
        // A stale file at the rendezvous name makes the first pick-up fail.
        int f = open(SockName, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        HUBQ_CHECK(f >= 0);
        close(f);
        std::string offered = ManagerAck(0x22);
        offered.replace(0, 5, "on 2 times 1 ");
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({offered, ManagerAck(0x20)}), "/tmp/rec"), std::string());
        Proc server = Spawn([&]() -> std::string {
            Layer("1");
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, VYS_EBIND);
            uint8_t b = 0;
            HUBQ_CHECK(write(ready[1], "r", 1) == 1 && ReadFull(go[0], &b, 1));
            a = Accept();
            HUBQ_CHECK_EQ(a.rc, 0);
            HUBQ_CHECK_EQ(a.h, 1);
            HUBQ_CHECK_EQ(Receive(a.h).rc, VYS_EPEERGONE);
            HUBQ_CHECK_EQ(VysDisconnect(a.h), 0);
            return "";
        });
        uint8_t b = 0;
        HUBQ_CHECK(ReadFull(ready[0], &b, 1));
        HUBQ_CHECK(unlink(SockName) == 0);
        HUBQ_CHECK(write(go[1], "g", 1) == 1);
        HUBQ_CHECK(WaitRecord(fx, IPC_SERVER_ACK));
        int sp[2];
        HUBQ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) == 0);
        HUBQ_CHECK_EQ(HandOver(sp[0]), 0);
        close(sp[0]);
        VYSS_EXPECT(sp[1], AcceptWith(0x00));
        close(sp[1]);
        HUBQ_CHECK_EQ(Join(server), std::string());
        return "";
    });
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    SESSION_EXPECT_OK(r);
}

// A server that reads data only (no qualifier room): the layer's requests are
// still its own, and the application sees only the data sent to it.
TEST(SessionLayer, CalledSideOnDataOnlyReceives)
{
    std::string r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        Proc server;
        int raw = -1;
        HUBQ_CHECK_EQ(ServerSetUp(fx, 0x22, &server, []() -> std::string {
            Layer("1");
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, 0);
            uchar buf[64];
            int got = -1;
            HUBQ_CHECK_EQ(VycRecWait(a.h, buf, sizeof buf, &got), 0);
            HUBQ_CHECK_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(got)), std::string("data"));
            HUBQ_CHECK_EQ(VycRecWait(a.h, buf, sizeof buf, &got), VYS_EPEERGONE);
            HUBQ_CHECK_EQ(VysDisconnect(a.h), VYS_ETIMEOUT);
            return "";
        }, &raw), std::string());
        VYSS_EXPECT(raw, AcceptWith(0x02));
        VYSS_PUT(raw, "6001 00 01 00000000 07");
        VYSS_EXPECT(raw, SysInfoRsp);
        VYSS_PUT(raw, "6002 00 04 00000000 00000001");
        VYSS_EXPECT(raw, "4002 00 04 00000000 00000001");
        VYSS_PUT(raw, "1111 00 02 00000004" + HexOf("qq") + HexOf("data"));
        VYSS_PUT(raw, "6000 00 04 00000000 00002b0c");
        VYSS_EXPECT(raw, FlushConfirm);
        close(raw);
        HUBQ_CHECK_EQ(Join(server), std::string());
        return "";
    });
    SESSION_EXPECT_OK(r);
}

// ---- the switch ------------------------------------------------------------------------------

TEST(SessionLayer, OnlyANonZeroNumberSwitchesItOn)
{
    const struct {
        const char *value;
        int on;
    } cases[] = {{"1", 1}, {"2", 1}, {"-1", 1}, {"0", 0}, {"on", 0}, {"1x", 0}, {"", 0}, {nullptr, 0}};
    for (const auto &c : cases) {
        std::string r = InPrivateHost([&]() -> std::string {
            Layer(c.value);
            VysInitSS();
            HUBQ_CHECK_EQ(VyssCapable(), c.on);
            mcb m = Room(nullptr, 0, nullptr, 0);
            HUBQ_CHECK_EQ(VysSendMsg(0, &m), c.on ? -2 : VYS_EBADHANDLE);
            HUBQ_CHECK_EQ(VyssSetNotify(NotifyFn, nullptr), c.on ? 0 : VYSS_ENOPCB);
            return "";
        });
        SESSION_EXPECT_OK(r, (c.value ? c.value : "unset"));
    }
}

} // namespace
