// Session connect and accept between real processes: hubd's queue is played
// by the queue fixture, hubd's hand-over of the endpoint by the test (as
// root, over the rendezvous name), remote peers by raw loopback TCP peers.
// Every body runs in a child with private IPC and mount namespaces, with
// fresh tmpfs mounts on /dev/vys and /tmp.
#include "session_helpers.h"


// ---- end to end -----------------------------------------------------------------------

TEST(Session, ServerAndClientCompleteExchangeAndDisconnect)
{
    std::string r = InPrivateHost([]() -> std::string {
        int port = 0;
        int lsn = Listener(&port);
        HUBQ_CHECK(lsn >= 0);
        HubqFixture fx;
        std::string e = fx.Start(Rules({ClientAck(port), ManagerAck()}), "/tmp/rec");
        HUBQ_CHECK_EQ(e, std::string());

        Proc server = Spawn(ServerSession);
        Proc client = Spawn(ClientSession);
        HUBQ_CHECK_EQ(HubdHandOver(lsn, fx), std::string());
        std::string s = Join(server), c = Join(client);
        HUBQ_CHECK_EQ(s, std::string());
        HUBQ_CHECK_EQ(c, std::string());
        HUBQ_CHECK(!Exists(SockName));

        std::vector<HubqRecord> ann = OfType(fx, IPC_SERVER_ANNOUNCE);
        HUBQ_CHECK_EQ(ann.size(), 1u);
        HUBQ_CHECK_EQ(Text(ann[0], offsetof(ipc_server_msg, Userid)), std::string("usr"));
        HUBQ_CHECK_EQ(Text(ann[0], offsetof(ipc_server_msg, Account)), std::string("acct"));   // password cut
        HUBQ_CHECK_EQ(Text(ann[0], offsetof(ipc_server_msg, ServerName)), std::string("srv"));
        HUBQ_CHECK_EQ(ann[0].Int(offsetof(ipc_server_msg, Timeout)), 1);
        std::vector<HubqRecord> ack = OfType(fx, IPC_SERVER_ACK);
        HUBQ_CHECK_EQ(ack.size(), 1u);
        HUBQ_CHECK_EQ(Short(ack[0], offsetof(ipc_server_ack_msg, TransportChannel)), 3);
        HUBQ_CHECK_EQ(ack[0].bytes[offsetof(ipc_server_ack_msg, SoftwareIndex)], 1);
        HUBQ_CHECK_EQ(ack[0].Int(offsetof(ipc_server_ack_msg, EndPoint)), 5);
        std::vector<HubqRecord> cl = OfType(fx, IPC_CLIENT_ANNOUNCE);
        HUBQ_CHECK_EQ(cl.size(), 1u);
        HUBQ_CHECK_EQ(cl[0].size, static_cast<int>(sizeof(ipc_client_msg)));
        HUBQ_CHECK_EQ(cl[0].Int(offsetof(ipc_client_msg, ResourceNumber)), -1);
        HUBQ_CHECK_EQ(cl[0].Int(offsetof(ipc_client_msg, AltHost)), 0);
        HUBQ_CHECK_EQ(cl[0].bytes[offsetof(ipc_client_msg, Class)], 2);
        HUBQ_CHECK_EQ(Text(cl[0], offsetof(ipc_client_msg, ThisUserid)), std::string("root"));
        // Both ends told hubd that their session is free.
        HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE, 2));
        std::vector<int> freed;
        for (const HubqRecord &f : OfType(fx, IPC_FREE_RESOURCE)) freed.push_back(f.Int(offsetof(ipc_free_msg, MsgResourceNumber)));
        std::sort(freed.begin(), freed.end());
        HUBQ_CHECK(freed == (std::vector<int>{CLIENT_SESSION, SERVER_SESSION}));
        close(lsn);
        return "";
    });
    SESSION_EXPECT_OK(r);
}

// ---- the session-connect message on the wire ----------------------------------------

// Each case: the peer's answers on successive connections, the connect's
// result, and how many session connects the peer saw.
struct RetryCase {
    const char *name;
    std::vector<PeerStep> steps;
    int rc;
    uint8_t hops;   // rewire hop count: the level-1 Reference
};

// The session connect read back field by field: header, the three leading
// bytes, the texts between their end marks, and the mark after each.
struct DecodedConnect {
    uint16_t function = 0;
    uint8_t reference = 0, qualLength = 0;
    uint32_t dataLength = 0;
    uint8_t revision = 0, cls = 0, flags = 0, timeout = 0;
    std::vector<std::string> texts;
    std::vector<uint8_t> marks;
};
DecodedConnect Decode(const Bytes &m)
{
    DecodedConnect d;
    if (m.size() < 11) return d;
    d.function = static_cast<uint16_t>(m[0] << 8 | m[1]);
    d.reference = m[2];
    d.qualLength = m[3];
    d.dataLength = static_cast<uint32_t>(m[4]) << 24 | m[5] << 16 | m[6] << 8 | m[7];
    d.revision = m[8] >> 4;
    d.cls = m[8] & 0x0F;
    d.flags = m[9];
    d.timeout = m[10];
    std::string t;
    for (size_t i = 11; i < m.size(); ++i) {
        if (m[i] == 0xFE || m[i] == 0xFF) {
            d.texts.push_back(t);
            d.marks.push_back(m[i]);
            t.clear();
        } else {
            t += static_cast<char>(m[i]);
        }
    }
    return d;
}

TEST(Session, ConnectMessagesAndLevelZeroRetry)
{
    const Bytes malformed = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes refuse11068 = {0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};   // diagnostic 4098
    const RetryCase cases[] = {
        {"malformed accept, then accept", {{malformed}, {AcceptBlock}}, 0, 0},
        {"level-1 refusal, then accept", {{refuse11068}, {AcceptBlock}}, 0, 3},
        {"malformed twice", {{malformed}, {malformed}}, VYS_EBADACCEPT, 0},
    };
    // Level 1: header 80 01 00 00 00 00 00 28; 12 20 02; six texts, FF at the end.
    const Bytes level1 = Cat({{0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x12, 0x20, 0x02}, T("SYS"), FE,
                              T("usr"), FE, T("UNIX-0-tty1"), FE, T("acc"), FE, T("srv"), FE, T("CLIENT01"), FF});
    // Level 0: header 80 01 00 00 00 00 00 24; 02 20 02; five texts (no user id), each with FE.
    const Bytes level0 = Cat({{0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x02, 0x20, 0x02}, T("SYS"), FE,
                              T("acc"), FE, T("srv"), FE, T("CLIENT01"), FE, T("UNIX-0-tty1"), FE});
    for (const RetryCase &c : cases) {
        std::string r = InPrivateHost([&]() -> std::string {
            int port = 0;
            int lsn = Listener(&port);
            HUBQ_CHECK(lsn >= 0);
            HubqFixture fx;
            HUBQ_CHECK_EQ(fx.Start(Rules({ClientAck(port)}), "/tmp/rec"), std::string());
            Peer peer = StartPeer(lsn, c.steps);
            VysRewireHopCount = c.hops;
            VYS_SREF h = 99;
            int rc = Connect(&h);
            HUBQ_CHECK_EQ(rc, c.rc);
            if (rc == 0) {
                HUBQ_CHECK(h != 0);
                HUBQ_CHECK_EQ(VysDisconnect(h), 0);
            } else {
                HUBQ_CHECK_EQ(h, 0);
                HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
                HUBQ_CHECK_EQ(OfType(fx, IPC_FREE_RESOURCE)[0].Int(16), static_cast<int>(CLIENT_SESSION));
            }
            HUBQ_CHECK_EQ(Join(peer.proc), std::string());
            std::vector<Bytes> got = Captured(peer);
            HUBQ_CHECK_EQ(got.size(), 2u);
            Bytes want1 = level1;
            want1[2] = c.hops;
            HUBQ_CHECK(got[0] == want1);
            HUBQ_CHECK(got[1] == level0);

            DecodedConnect d1 = Decode(got[0]), d0 = Decode(got[1]);
            HUBQ_CHECK_EQ(d1.function, 0x8001);
            HUBQ_CHECK_EQ(d1.reference, c.hops);
            HUBQ_CHECK_EQ(d1.qualLength, 0);
            HUBQ_CHECK_EQ(d1.dataLength, 40u);   // 9 + 3 + 3 + 11 + 3 + 3 + 8
            HUBQ_CHECK_EQ(d1.revision, 1);
            HUBQ_CHECK_EQ(d1.cls, 2);
            HUBQ_CHECK_EQ(d1.flags, SERVER_NOSTART);
            HUBQ_CHECK_EQ(d1.timeout, 2);
            HUBQ_CHECK(d1.texts == (std::vector<std::string>{"SYS", "usr", "UNIX-0-tty1", "acc", "srv", "CLIENT01"}));
            HUBQ_CHECK(d1.marks == (std::vector<uint8_t>{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF}));
            HUBQ_CHECK_EQ(d0.function, 0x8001);
            HUBQ_CHECK_EQ(d0.reference, 0);
            HUBQ_CHECK_EQ(d0.dataLength, 36u);   // 8 + 3 + 3 + 3 + 8 + 11
            HUBQ_CHECK_EQ(d0.revision, 0);
            HUBQ_CHECK_EQ(d0.cls, 2);
            HUBQ_CHECK(d0.texts == (std::vector<std::string>{"SYS", "acc", "srv", "CLIENT01", "UNIX-0-tty1"}));
            HUBQ_CHECK(d0.marks == (std::vector<uint8_t>(5, 0xFE)));
            close(lsn);
            return "";
        });
        SESSION_EXPECT_OK(r, c.name);
    }
}

// ---- refusals seen by the client -------------------------------------------------------

struct RefusalCase {
    const char *name;
    uchar cls;
    Bytes reply;   // empty: the peer just closes
    int rc;
    Bytes back;    // what the client sends before it goes (empty: not read)
};

TEST(Session, ClientUnderstandsRefusals)
{
    Bytes charMode = AcceptBlock;
    charMode[14] = 0x04;
    Bytes block11066 = AcceptBlock;
    block11066[0] = 0x10, block11066[1] = 0x93;   // diagnostic 4243 in the accept's place
    const RefusalCase cases[] = {
        // The tables map the diagnostic of 11015 (4228) to 11014.
        {"in-band refusal 4228", IPC_CLASS_PROGRAM, {0x10, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, VYS_EUSERID, {}},
        {"refusal in an accept block", IPC_CLASS_PROGRAM, block11066, VYS_ENOTALLOWED, {}},
        {"peer just closes", IPC_CLASS_PROGRAM, {}, VYS_EPEERGONE, {}},
        // 4128 is a diagnostic without a library code: read like unknown disconnect data.
        {"in-band refusal 4128", IPC_CLASS_PROGRAM, {0x10, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, VYS_EPEERGONE, {}},
        {"terminal dropped to character mode", IPC_CLASS_TERMINAL, charMode, VYS_ECHARMODE,
         {0x10, 0x93, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"terminal accepted", IPC_CLASS_TERMINAL, AcceptBlock, 0, {}},
    };
    for (const RefusalCase &c : cases) {
        std::string r = InPrivateHost([&]() -> std::string {
            int port = 0;
            int lsn = Listener(&port);
            HUBQ_CHECK(lsn >= 0);
            HubqFixture fx;
            HUBQ_CHECK_EQ(fx.Start(Rules({ClientAck(port)}), "/tmp/rec"), std::string());
            Peer peer = StartPeer(lsn, {PeerStep{c.reply, !c.back.empty()}});
            VYS_SREF h = 99;
            int rc = Connect(&h, c.cls);
            HUBQ_CHECK_EQ(rc, c.rc);
            if (rc == 0) HUBQ_CHECK_EQ(VysDisconnect(h), 0);
            else HUBQ_CHECK_EQ(h, 0);
            HUBQ_CHECK_EQ(Join(peer.proc), std::string());
            std::vector<Bytes> got = Captured(peer);
            HUBQ_CHECK_EQ(got.size(), c.back.empty() ? 1u : 2u);
            HUBQ_CHECK_EQ(got[0][8], c.cls == IPC_CLASS_TERMINAL ? 0x11 : 0x12);
            if (!c.back.empty()) HUBQ_CHECK(got[1] == c.back);
            HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));   // the session number goes back in every case
            HUBQ_CHECK_EQ(VysAllocated, 0);
            close(lsn);
            return "";
        });
        SESSION_EXPECT_OK(r, c.name);
    }
}

TEST(Session, ConnectRetriesAlternativeHostAndTakesNak)
{
    std::string r = InPrivateHost([]() -> std::string {
        int dead = 0, port = 0;
        int d = Listener(&dead);
        HUBQ_CHECK(d >= 0);
        close(d);   // nothing listens there any more
        int lsn = Listener(&port);
        HUBQ_CHECK(lsn >= 0);
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({ClientAck(dead, 1, "times 1"), ClientAck(port, 0)}), "/tmp/rec"),
                      std::string());
        Peer peer = StartPeer(lsn, {PeerStep{AcceptBlock, false}});
        VYS_SREF h = 0;
        // Flags 0x04 and 0x10 go to hubd but never on the wire.
        HUBQ_CHECK_EQ(Connect(&h, IPC_CLASS_PROGRAM, SERVER_NOSTART | VYS_CF_ACCOUNTPW | VYS_CF_RELAYED), 0);
        HUBQ_CHECK_EQ(VysDisconnect(h), 0);
        HUBQ_CHECK_EQ(Join(peer.proc), std::string());
        std::vector<Bytes> got = Captured(peer);
        HUBQ_CHECK_EQ(got.size(), 1u);
        HUBQ_CHECK_EQ(got[0][9], 0x20);
        std::vector<HubqRecord> ann = OfType(fx, IPC_CLIENT_ANNOUNCE);
        HUBQ_CHECK_EQ(ann.size(), 2u);
        HUBQ_CHECK_EQ(ann[0].Int(offsetof(ipc_client_msg, Flags)), 0x34);
        HUBQ_CHECK_EQ(ann[1].Int(offsetof(ipc_client_msg, Flags)), 0x34);
        HUBQ_CHECK_EQ(ann[1].Int(offsetof(ipc_client_msg, AltHost)), 1);
        HUBQ_CHECK_EQ(ann[1].Int(offsetof(ipc_client_msg, ResourceNumber)), static_cast<int>(CLIENT_SESSION));
        close(lsn);
        return "";
    });
    SESSION_EXPECT_OK(r);

    r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({"on 1 reply 7 int 16 11067"}), "/tmp/rec"), std::string());
        VYS_SREF h = 99;
        HUBQ_CHECK_EQ(Connect(&h), VYS_ENOROUTE);
        HUBQ_CHECK_EQ(h, 0);
        HUBQ_CHECK_EQ(VysAllocated, 0);
        return "";
    });
    SESSION_EXPECT_OK(r);
}

TEST(Session, ConnectChecksItsArguments)
{
    char t51[52];
    memset(t51, 'x', 51);
    t51[51] = 0;
    char a[] = "a", fe[] = "u\xFEx";
    struct Case {
        const char *name;
        char *sys, *usr, *srv;
        int sysLen, usrLen, srvLen;
        int rc;
    } cases[] = {
        {"system of 51", t51, a, a, 51, 1, 1, VYS_ENOTFOUND},
        {"user id of 51", a, t51, a, 1, 51, 1, VYS_EUSERID},
        {"no server name", a, a, a, 1, 1, 0, VYS_ESERVERNAME},
        {"server name of 51", a, a, t51, 1, 1, 51, VYS_ESERVERNAME},
    };
    for (const Case &c : cases) {
        VYS_SREF h = 5;
        EXPECT_EQ(VysConnect(&h, c.sys, c.sysLen, c.usr, c.usrLen, a, 0, c.srv, c.srvLen, 0, 0), c.rc) << c.name;
        EXPECT_EQ(h, 0) << c.name;
    }
    EXPECT_EQ(VysAllocated, 0);

    // A user id holding an end mark never reaches the wire.
    std::string r = InPrivateHost([&]() -> std::string {
        int port = 0;
        int lsn = Listener(&port);
        HubqFixture fx;
        std::string ack = ClientAck(port);
        ack.replace(ack.find(" usr "), 5, std::string(" u\xFEx "));
        HUBQ_CHECK_EQ(fx.Start(Rules({ack}), "/tmp/rec"), std::string());
        setenv("QUANLINEID", "171", 1);
        VYS_SREF h = 0;
        HUBQ_CHECK_EQ(VysConnect(&h, a, 1, fe, 3, a, 1, a, 1, 0, 0), VYS_EUSERID);
        pollfd p{lsn, POLLIN, 0};
        HUBQ_CHECK_EQ(poll(&p, 1, 0), 0);   // no transport connect was made
        close(lsn);
        return "";
    });
    SESSION_EXPECT_OK(r);
}

// ---- the accept ------------------------------------------------------------------------

TEST(Session, AcceptRefusesDescriptorFromNonRootSender)
{
    std::string r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({ManagerAck()}), "/tmp/rec"), std::string());
        Proc server = Spawn([]() -> std::string {
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, VYS_ENOFD);
            HUBQ_CHECK_EQ(a.h, 0);
            HUBQ_CHECK_EQ(VysAllocated, 0);
            return "";
        });
        HUBQ_CHECK(WaitRecord(fx, IPC_SERVER_ACK));
        Proc sender = Spawn([]() -> std::string {
            int sp[2];
            HUBQ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) == 0);
            // Any local user who can reach the name: the datagram goes out, and
            // only the receiver's check stands in the way.
            HUBQ_CHECK(chmod(SockName, 0777) == 0);
            HUBQ_CHECK(setgroups(0, nullptr) == 0 && setgid(0) == 0 && setuid(65534) == 0);
            (void)HandOver(sp[0]);   // its removal of the name fails: the name is not its own
            return "";
        });
        HUBQ_CHECK_EQ(Join(sender), std::string());
        HUBQ_CHECK_EQ(Join(server), std::string());
        HUBQ_CHECK(!Exists(SockName));
        HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
        HUBQ_CHECK_EQ(OfType(fx, IPC_FREE_RESOURCE)[0].Int(16), static_cast<int>(SERVER_SESSION));
        return "";
    });
    SESSION_EXPECT_OK(r);
}

TEST(Session, HandOverRefusesLinkAndForeignOwnerThenServes)
{
    std::string r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({ManagerAck()}), "/tmp/rec"), std::string());
        Proc server = Spawn([]() -> std::string {
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, 0);
            HUBQ_CHECK_EQ(VysDisconnect(a.h), 0);
            return "";
        });
        HUBQ_CHECK(WaitRecord(fx, IPC_SERVER_ACK));
        int sp[2];
        HUBQ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) == 0);
        // A symbolic link at the name (even to the right socket) is not sent to.
        HUBQ_CHECK(rename(SockName, "/dev/vys/sock/real-40") == 0);
        HUBQ_CHECK(symlink("real-40", SockName) == 0);
        HUBQ_CHECK_EQ(HandOver(sp[0]), VYS_ESEND);
        HUBQ_CHECK(unlink(SockName) == 0 && rename("/dev/vys/sock/real-40", SockName) == 0);
        // A socket owned by another uid than the server's is not sent to.
        HUBQ_CHECK_EQ(HandOver(sp[0], 4242), VYS_ESEND);
        HUBQ_CHECK(Exists(SockName));
        HUBQ_CHECK_EQ(HandOver(sp[0]), 0);
        close(sp[0]);
        Bytes block(VYS_ACCEPT_LEN);
        HUBQ_CHECK(ReadFull(sp[1], block.data(), block.size()));
        HUBQ_CHECK(block == AcceptBlock);
        HUBQ_CHECK_EQ(Join(server), std::string());
        close(sp[1]);
        return "";
    });
    SESSION_EXPECT_OK(r);
}

struct AcceptFailCase {
    const char *name;
    std::string rule;
    bool staleName;
    int rc;
    int reply;   // SERVER ACK/NAK type expected, 0 none
};

TEST(Session, AcceptFailures)
{
    const AcceptFailCase cases[] = {
        {"manager nak", "on 2 reply 7 int 16 11013", false, VYS_ENOTFOUND, 0},
        {"manager timeout", "on 2 reply 5", false, VYS_ETIMEOUT, 0},
        {"stale rendezvous name", ManagerAck(), true, VYS_EBIND, IPC_SERVER_NAK},
    };
    for (const AcceptFailCase &c : cases) {
        std::string r = InPrivateHost([&]() -> std::string {
            if (c.staleName) {
                int f = open(SockName, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                HUBQ_CHECK(f >= 0);
                close(f);
            }
            HubqFixture fx;
            HUBQ_CHECK_EQ(fx.Start(Rules({c.rule}), "/tmp/rec"), std::string());
            AcceptResult a = Accept();
            HUBQ_CHECK_EQ(a.rc, c.rc);
            HUBQ_CHECK_EQ(a.h, 0);
            HUBQ_CHECK_EQ(VysAllocated, 0);
            if (c.reply) {
                HUBQ_CHECK(WaitRecord(fx, c.reply));
                HUBQ_CHECK(WaitRecord(fx, IPC_FREE_RESOURCE));
                HUBQ_CHECK_EQ(Short(OfType(fx, c.reply)[0], offsetof(ipc_server_ack_msg, TransportChannel)), 3);
            }
            HUBQ_CHECK_EQ(SocFd, -1);
            return "";
        });
        SESSION_EXPECT_OK(r, c.name);
    }

    // Arguments are checked before anything is asked of hubd.
    char t51[52];
    memset(t51, 's', 51);
    t51[51] = 0;
    char u[] = "usr";
    char cid[51], lid[51];
    int cl = 0, ll = 0;
    VYS_SREF h = 3;
    EXPECT_EQ(VysAccept(&h, u, 3, u, 0, t51, 51, 0, 0, cid, &cl, lid, &ll), VYS_ESERVERNAME);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(VysAccept(&h, u, 0, u, 0, u, 3, 0, 0, cid, &cl, lid, &ll), VYS_EUSERID);
    EXPECT_EQ(VysAccept(&h, u, 3, t51, 51, u, 3, 0, 0, cid, &cl, lid, &ll), VYS_EUSERID);
    EXPECT_EQ(VysAllocated, 0);
}

TEST(Session, AcceptRejected)
{
    std::string r = InPrivateHost([]() -> std::string {
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start({"on 19 times 1 reply 20 int 16 0", "on 19 reply 20 int 16 11020"}, "/tmp/rec"),
                      std::string());
        char usr[] = "usr", acc[] = "acct,pw", srv[] = "srv", why[] = "busy";
        HUBQ_CHECK_EQ(VysAcceptRejected(usr, 3, acc, 7, srv, 3, why, 4), 0);
        HUBQ_CHECK_EQ(VysAcceptRejected(usr, 3, acc, 7, srv, 3, why, 4), VYS_ETIMEOUT);
        std::vector<HubqRecord> rej = OfType(fx, IPC_SERVER_REJECT);
        HUBQ_CHECK_EQ(rej.size(), 2u);
        HUBQ_CHECK_EQ(rej[0].size, static_cast<int>(sizeof(ipc_serverrej_msg)));
        HUBQ_CHECK_EQ(Text(rej[0], offsetof(ipc_serverrej_msg, Userid)), std::string("usr"));
        HUBQ_CHECK_EQ(Text(rej[0], offsetof(ipc_serverrej_msg, Account)), std::string("acct"));
        HUBQ_CHECK_EQ(Text(rej[0], offsetof(ipc_serverrej_msg, ServerName)), std::string("srv"));
        HUBQ_CHECK_EQ(rej[0].Str(offsetof(ipc_serverrej_msg, RejectText), 41), std::string("busy"));
        return "";
    });
    SESSION_EXPECT_OK(r);

    char u[] = "usr", t41[42];
    memset(t41, 'r', 41);
    t41[41] = 0;
    EXPECT_EQ(VysAcceptRejected(u, 3, u, 0, u, 3, t41, 41), VYS_ESERVERNAME);
    EXPECT_EQ(VysAcceptRejected(u, 3, u, 0, u, 3, t41, 0), VYS_ESERVERNAME);
    EXPECT_EQ(VysAcceptRejected(u, 3, u, 0, u, 0, t41, 4), VYS_ESERVERNAME);
    EXPECT_EQ(VysAcceptRejected(u, 0, u, 0, u, 3, t41, 4), VYS_EUSERID);
}

// ---- the accept block and its check ------------------------------------------------------

TEST(Session, AcceptBlockAndItsCheck)
{
    uchar b[VYS_ACCEPT_LEN];
    VysBuildAcceptBlock(b);
    EXPECT_TRUE(Bytes(b, b + VYS_ACCEPT_LEN) == AcceptBlock);

    Bytes qual1 = AcceptBlock;
    qual1[3] = 1;
    Bytes refusal = AcceptBlock;
    refusal[0] = 0x10, refusal[1] = 0x84;   // diagnostic 4228
    Bytes unknown = AcceptBlock;
    unknown[0] = 0x12, unknown[1] = 0x34;   // no diagnostic
    struct Case {
        const char *name;
        Bytes b;
        int size;
        int rc;
    } cases[] = {
        {"accept of 22", AcceptBlock, 22, 0},
        {"size 21", AcceptBlock, 21, VYS_EBADACCEPT},
        {"qualifier length 1", qual1, 22, VYS_EBADACCEPT},
        {"header only", {0, 0, 0, 0, 0, 0, 0, 0}, 8, 0},
        {"7 bytes", {0, 0, 0, 0, 0, 0, 0}, 7, VYS_EBADACCEPT},
        {"refusal 4228", refusal, 22, VYS_EUSERID},
        {"function without a code", unknown, 22, -1},
        {"data length beyond the size", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8}, 8, VYS_EBADACCEPT},
    };
    for (Case &c : cases) EXPECT_EQ(VysValidateSessionAccept(c.b.data(), c.size), c.rc) << c.name;
}

TEST(Session, WaitForTheAcceptIsTimeoutAndATenth)
{
    const struct {
        int timeout, ms;
    } cases[] = {{0, 66000}, {1, 66000}, {2, 132000}, {10, 660000}, {-3, 66000}, {INT_MAX, INT_MAX}};
    for (auto c : cases) EXPECT_EQ(VysAcceptWaitLimit(c.timeout), c.ms) << c.timeout;
}

TEST(Session, ConnectTraceHidesPasswords)
{
    std::string r = InPrivateHost([]() -> std::string {
        int port = 0;
        int lsn = Listener(&port);
        HUBQ_CHECK(lsn >= 0);
        std::string ack = ClientAck(port);
        ack.replace(ack.find(" usr "), 5, " usr,pw ");
        ack.replace(ack.find(" acc "), 5, " acc,+SCR ");
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({ack}), "/tmp/rec"), std::string());
        Peer peer = StartPeer(lsn, {PeerStep{AcceptBlock, false}});
        int trace = open("/tmp/trace", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        HUBQ_CHECK(trace >= 0);
        int saved = dup(2);
        dup2(trace, 2);
        setenv("JX_TRACE", "6", 1);   // text lines and buffer dumps
        VYS_SREF h = 0;
        int rc = Connect(&h);
        setenv("JX_TRACE", "0", 1);
        VysSetTrc(0);
        dup2(saved, 2);
        close(saved);
        HUBQ_CHECK_EQ(rc, 0);
        HUBQ_CHECK_EQ(VysDisconnect(h), 0);
        HUBQ_CHECK_EQ(Join(peer.proc), std::string());
        std::vector<Bytes> got = Captured(peer);
        HUBQ_CHECK_EQ(got.size(), 1u);

        const Bytes sent = Cat({{0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x12, 0x20, 0x02}, T("SYS"), FE,
                                T("usr,pw"), FE, T("UNIX-0-tty1"), FE, T("acc,+SCR"), FE, T("srv"), FE,
                                T("CLIENT01"), FF});
        const Bytes shown = Cat({{0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x12, 0x20, 0x02}, T("SYS"), FE,
                                 T("usr"), FE, T("UNIX-0-tty1"), FE, T("acc"), FE, T("srv"), FE, T("CLIENT01"), FF});
        HUBQ_CHECK(got[0] == sent);   // the peer gets the texts whole
        std::string text;
        char buf[4096];
        ssize_t n;
        lseek(trace, 0, SEEK_SET);
        while ((n = read(trace, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(trace);
        auto dump = [](const Bytes &b) {
            std::string d(4096, '\0');
            d.resize(VysFormatDump(b.data(), static_cast<int>(b.size()), d.data(), d.size()));
            return d;
        };
        HUBQ_CHECK(text.find("ZDX CONNECT") != std::string::npos);
        HUBQ_CHECK(text.find(dump(shown)) != std::string::npos);
        HUBQ_CHECK(text.find(dump(sent)) == std::string::npos);
        close(lsn);
        return "";
    });
    SESSION_EXPECT_OK(r);
}
