// hubd's queue: layouts, key, send and receive on real System V queues, the
// request functions against the queue fixture, the group rule, and the IPC trace.
#include <gtest/gtest.h>

#include <cstddef>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "../common/hubq_client.h"
#include "stderr_capture.h"
#include "vys_codes.h"
#include "vys_ipc.h"
#include "vys_trace.h"
#include "vys_utils.h"

namespace {

// ---- layouts -----------------------------------------------------------------

struct Layout {
    const char *name;
    // Holds sizeof minus the wanted size, so 0 is a match. The type is unsigned: a struct 8 bytes
    // too short shows up as 2^64 - 8, not as -8.
    size_t size;
    std::vector<std::pair<size_t, size_t>> offsets;   // actual, expected
};

// offsetof needs the type and member as written tokens, which a function could not take. The cast
// makes both halves size_t, so the later comparison does not mix signed and unsigned.
#define AT(T, F, O) std::make_pair(offsetof(T, F), static_cast<size_t>(O))

// Sizes here count the leading 8-byte MsgDest, which is why MsgType sits at 8. The kernel's own
// count leaves that long out: ipc_free_msg is 24 bytes here and 16 as msgrcv reports it.
TEST(IpcLayout, SizesAndOffsets)
{
    // Text fields are 51 bytes and follow each other without padding, while numbers are aligned.
    // In ipc_client_msg, System at 20 ends at 71 where Userid starts; in ipc_client_ack_msg,
    // Account at 71 ends at 122 and Local waits for 124. Widening one field moves everything
    // behind it, so these rows fail together.
    const Layout table[] = {
        {"ipc_msg", sizeof(ipc_msg) - 16, {AT(ipc_msg, MsgDest, 0), AT(ipc_msg, MsgType, 8), AT(ipc_msg, MsgVersion, 12)}},
        {"ipc_msg_req", sizeof(ipc_msg_req) - 24, {AT(ipc_msg_req, ReturnKey, 16)}},
        {"ipc_ack_msg", sizeof(ipc_ack_msg) - 24, {AT(ipc_ack_msg, MsgInfo, 16)}},
        {"ipc_client_msg", sizeof(ipc_client_msg) - 448,
         {AT(ipc_client_msg, ReturnKey, 16), AT(ipc_client_msg, System, 20), AT(ipc_client_msg, Userid, 71),
          AT(ipc_client_msg, Account, 122), AT(ipc_client_msg, ServerName, 173), AT(ipc_client_msg, ClientId, 224),
          AT(ipc_client_msg, Lineid, 275), AT(ipc_client_msg, Class, 326), AT(ipc_client_msg, AltHost, 328),
          AT(ipc_client_msg, ResourceNumber, 332), AT(ipc_client_msg, Flags, 336), AT(ipc_client_msg, Timeout, 340),
          AT(ipc_client_msg, ThisUserid, 344), AT(ipc_client_msg, ThisGroupid, 395)}},
        {"ipc_client_ack_msg", sizeof(ipc_client_ack_msg) - 680,
         {AT(ipc_client_ack_msg, MsgInfo, 16), AT(ipc_client_ack_msg, Userid, 20), AT(ipc_client_ack_msg, Account, 71),
          AT(ipc_client_ack_msg, Local, 124), AT(ipc_client_ack_msg, Dest, 344),
          AT(ipc_client_ack_msg, EntryType, 564), AT(ipc_client_ack_msg, QSystem, 568),
          AT(ipc_client_ack_msg, ClientId, 619), AT(ipc_client_ack_msg, AltHost, 672)}},
        {"host_descriptor", sizeof(host_descriptor) - 220,
         {AT(host_descriptor, Device, 0), AT(host_descriptor, NetworkAddr, 50), AT(host_descriptor, SwType, 132),
          AT(host_descriptor, HwType, 136), AT(host_descriptor, NetworkInfo, 140)}},
        {"ipc_server_msg", sizeof(ipc_server_msg) - 232,
         {AT(ipc_server_msg, ReturnKey, 16), AT(ipc_server_msg, Timeout, 20), AT(ipc_server_msg, Flags, 24),
          AT(ipc_server_msg, DBaseName, 28), AT(ipc_server_msg, Userid, 79), AT(ipc_server_msg, Account, 130),
          AT(ipc_server_msg, ServerName, 181)}},
        {"ipc_daemon_ack_msg", sizeof(ipc_daemon_ack_msg) - 200,
         {AT(ipc_daemon_ack_msg, ReturnKey, 16), AT(ipc_daemon_ack_msg, MsgInfo, 20),
          AT(ipc_daemon_ack_msg, TransportChannel, 24), AT(ipc_daemon_ack_msg, StrPipeChannel, 26),
          AT(ipc_daemon_ack_msg, SoftwareIndex, 28), AT(ipc_daemon_ack_msg, HardwareIndex, 32),
          AT(ipc_daemon_ack_msg, EndPoint, 36), AT(ipc_daemon_ack_msg, ConnectFlags, 40),
          AT(ipc_daemon_ack_msg, ClientId, 44), AT(ipc_daemon_ack_msg, Lineid, 95),
          AT(ipc_daemon_ack_msg, Device, 146)}},
        {"ipc_server_ack_msg", sizeof(ipc_server_ack_msg) - 32,
         {AT(ipc_server_ack_msg, ReturnKey, 16), AT(ipc_server_ack_msg, TransportChannel, 20),
          AT(ipc_server_ack_msg, SoftwareIndex, 22), AT(ipc_server_ack_msg, EndPoint, 24)}},
        {"ipc_free_msg", sizeof(ipc_free_msg) - 24, {AT(ipc_free_msg, MsgResourceNumber, 16), AT(ipc_free_msg, Pid, 20)}},
        {"ipc_lineid_req_msg", sizeof(ipc_lineid_req_msg) - 72,
         {AT(ipc_lineid_req_msg, ReturnKey, 16), AT(ipc_lineid_req_msg, Lineidnum, 20)}},
        {"ipc_lineid_res_msg", sizeof(ipc_lineid_res_msg) - 72,
         {AT(ipc_lineid_res_msg, Reason, 16), AT(ipc_lineid_res_msg, Lineid, 20)}},
        {"ipc_getdbasepath_msg", sizeof(ipc_getdbasepath_msg) - 72,
         {AT(ipc_getdbasepath_msg, ReturnKey, 16), AT(ipc_getdbasepath_msg, System, 20)}},
        {"ipc_getdbasepath_ack", sizeof(ipc_getdbasepath_ack) - 128,
         {AT(ipc_getdbasepath_ack, RetCode, 16), AT(ipc_getdbasepath_ack, Path, 20)}},
        {"ipc_serverrej_msg", sizeof(ipc_serverrej_msg) - 272,
         {AT(ipc_serverrej_msg, ReturnKey, 16), AT(ipc_serverrej_msg, DBaseName, 20), AT(ipc_serverrej_msg, Userid, 71),
          AT(ipc_serverrej_msg, Account, 122), AT(ipc_serverrej_msg, ServerName, 173),
          AT(ipc_serverrej_msg, RejectText, 224)}},
        {"ipc_serverrej_res_msg", sizeof(ipc_serverrej_res_msg) - 24, {AT(ipc_serverrej_res_msg, Reason, 16)}},
        {"ipc_kvl_msg", sizeof(ipc_kvl_msg) - 208,
         {AT(ipc_kvl_msg, ReturnKey, 16), AT(ipc_kvl_msg, KVLService, 20), AT(ipc_kvl_msg, Source, 24),
          AT(ipc_kvl_msg, Destination, 74), AT(ipc_kvl_msg, ErrorString, 124)}},
        {"ipc_start_quan", sizeof(ipc_start_quan) - 360,
         {AT(ipc_start_quan, ReturnKey, 16), AT(ipc_start_quan, Dest, 20), AT(ipc_start_quan, Dbase, 71),
          AT(ipc_start_quan, Userid, 122), AT(ipc_start_quan, ThisUserid, 173), AT(ipc_start_quan, Account, 224),
          AT(ipc_start_quan, Arg, 275)}},
        {"ipc_start_quan_ack", sizeof(ipc_start_quan_ack) - 24, {AT(ipc_start_quan_ack, ErrCode, 16)}},
        {"ipc_hd_trace_msg", sizeof(ipc_hd_trace_msg) - 32,
         {AT(ipc_hd_trace_msg, Level, 16), AT(ipc_hd_trace_msg, Client, 20), AT(ipc_hd_trace_msg, Resource, 24),
          AT(ipc_hd_trace_msg, Server, 28)}},
        {"ipc_reg_gid", sizeof(ipc_reg_gid) - 32,
         {AT(ipc_reg_gid, Pid, 16), AT(ipc_reg_gid, MsgResourceRef, 20), AT(ipc_reg_gid, GroupId, 24)}},
        {"ipc_get_lineidnum", sizeof(ipc_get_lineidnum) - 24,
         {AT(ipc_get_lineidnum, ReturnKey, 16), AT(ipc_get_lineidnum, GroupId, 20)}},
        {"ipc_get_lineidnum_ack", sizeof(ipc_get_lineidnum_ack) - 32,
         {AT(ipc_get_lineidnum_ack, RetCode, 16), AT(ipc_get_lineidnum_ack, Lineidnum, 20),
          AT(ipc_get_lineidnum_ack, TermType, 24), AT(ipc_get_lineidnum_ack, ZdxFlags, 28)}},
        {"ipc_reg_lineid", sizeof(ipc_reg_lineid) - 72, {AT(ipc_reg_lineid, Pid, 16), AT(ipc_reg_lineid, Lineid, 20)}},
        {"ipc_reg_lineid_ack", sizeof(ipc_reg_lineid_ack) - 24,
         {AT(ipc_reg_lineid_ack, Reason, 16), AT(ipc_reg_lineid_ack, ResourceNumber, 20)}},
        {"ipc_alloc_term_msg", sizeof(ipc_alloc_term_msg) - 24,
         {AT(ipc_alloc_term_msg, ReturnKey, 16), AT(ipc_alloc_term_msg, Lineidnum, 20)}},
        {"ipc_dereg_pid_msg", sizeof(ipc_dereg_pid_msg) - 24,
         {AT(ipc_dereg_pid_msg, ReturnKey, 16), AT(ipc_dereg_pid_msg, ResourceNumber, 20)}},
        {"ipc_ctrl_listen", sizeof(ipc_ctrl_listen) - 80,
         {AT(ipc_ctrl_listen, ReturnKey, 16), AT(ipc_ctrl_listen, Command, 20), AT(ipc_ctrl_listen, Lstn, 24)}},
        {"ipc_ctrl_listen_ack", sizeof(ipc_ctrl_listen_ack) - 24,
         {AT(ipc_ctrl_listen_ack, Status, 16), AT(ipc_ctrl_listen_ack, RetCode, 20)}},
        {"ipc_sysname_req_msg", sizeof(ipc_sysname_req_msg) - 24, {AT(ipc_sysname_req_msg, ReturnKey, 16)}},
        {"ipc_sysname_res_msg", sizeof(ipc_sysname_res_msg) - 72,
         {AT(ipc_sysname_res_msg, Reason, 16), AT(ipc_sysname_res_msg, SysName, 20)}},
        {"ipc_free2_msg", sizeof(ipc_free2_msg) - 72,
         {AT(ipc_free2_msg, MsgResourceNumber, 16), AT(ipc_free2_msg, Pid, 20), AT(ipc_free2_msg, Reason, 24)}},
        {"ipc_tabler_msg", sizeof(ipc_tabler_msg) - 24, {AT(ipc_tabler_msg, Request, 16)}},
        {"ipc_msgs", sizeof(ipc_msgs) - 680, {}},
    };
    // EXPECT rather than ASSERT lets one run report each struct and field that moved.
    for (const Layout &l : table) {
        EXPECT_EQ(l.size, 0u) << l.name << " size differs by " << l.size;
        // The index printed on failure counts from 0 in the order of the row above. ipc_msgs has
        // an empty list, so just its size is checked: 680, the same as ipc_client_ack_msg, the
        // largest row.
        for (size_t i = 0; i < l.offsets.size(); ++i)
            EXPECT_EQ(l.offsets[i].first, l.offsets[i].second) << l.name << " field " << i;
    }
}

// Ties the message type number to the struct sizes of the test above, so a type mapped to the
// wrong struct is caught even when both structs are laid out correctly. Type 8 gives 24, for
// instance, and type 12 gives 680.
TEST(IpcLayout, SizeOfEveryType)
{
    // The catalogue: type -> bytes passed to the queue.
    const int sizes[41] = {0,   448, 232, 32, 32, 24, 200, 24,  24,  16,  16,  16, 680, 16,
                           72,  72,  72,  72, 128, 272, 24, 208, 208, 208, 208, 360, 24, 32,
                           32,  24,  32,  72, 24,  24,  24, 24,  72,  80,  24,  24,  72};
    for (int t = 0; t <= 40; ++t) EXPECT_EQ(VysIpcLayoutSize(t), sizes[t]) << "type " << t;
    // One past each end of the table must give 0, the same answer as type 0, and not an index
    // outside it.
    EXPECT_EQ(VysIpcLayoutSize(41), 0);
    EXPECT_EQ(VysIpcLayoutSize(-1), 0);
}

// Text that came over the queue cannot be relied on to end in a NUL, so VysIpcText has to stop at
// the field's own size.
TEST(IpcLayout, ReceivedTextWithoutTerminatorIsBounded)
{
    ipc_sysname_res_msg m;
    std::memset(m.SysName, 'A', sizeof(m.SysName));   // 51 letters, no NUL
    char out[80];
    // The last byte of a 51-byte field is given up for the terminator: 51 letters in, 50 out.
    EXPECT_EQ(VysIpcText(out, sizeof(out), m.SysName), 50);
    EXPECT_EQ(std::string(out), std::string(50, 'A'));
    // 50 characters and a NUL do not fit in 10 bytes. The result is -1 and not a shortened text.
    EXPECT_EQ(VysIpcText(out, 10, m.SysName), -1);
    // The buffer still held 50 letters from the call before, so an empty string shows that the
    // failing call cleared it.
    EXPECT_STREQ(out, "");
}

// ---- key -------------------------------------------------------------------------

TEST(IpcKey, FromInstanceAndHubdq)
{
    struct Case {
        // HUBDQ replaces the whole key and beats the instance. Trailing characters, plain words
        // and 0 are refused; 0 is IPC_PRIVATE to msgget, which can never name a queue shared by
        // key.
        const char *hubdq;   // null: unset
        const char *instance;
        int rc;
        // Unsigned, so that keys with the top bit set can be written in hex. Without HUBDQ the key
        // is 0xAAAA0000 plus the instance. In decimal, -1431699453 + 4294967296 = 2863267843,
        // which is 0xAAAA0003.
        unsigned key;
    } cases[] = {
        {nullptr, nullptr, VYS_OK, 0xAAAA0000u},
        {nullptr, "3", VYS_OK, 0xAAAA0003u},
        {"12345", "3", VYS_OK, 12345u},
        {"-1431699453", nullptr, VYS_OK, 0xAAAA0003u},   // hubd writes the key with %d
        {"0", nullptr, VYS_EHUBDQ, 0},
        {"abc", nullptr, VYS_EHUBDQ, 0},
        {"12x", nullptr, VYS_EHUBDQ, 0},
    };
    for (const Case &c : cases) {
        // A key once worked out is kept, so each case needs a run of its own; sharing one would
        // hand the first good key to the cases after it. An empty string returned from the lambda
        // means the case passed.
        std::string r = RunInPrivateIpc([&]() -> std::string {
            // The variable is removed explicitly because the test run may have inherited one from
            // its environment.
            if (c.hubdq) setenv("HUBDQ", c.hubdq, 1); else unsetenv("HUBDQ");
            if (c.instance) setenv("JXINSTANCE", c.instance, 1); else unsetenv("JXINSTANCE");
            // -7 is not the key of any case, so a call that succeeds without storing a key is
            // noticed.
            int key = -7;
            HUBQ_CHECK_EQ(VysGetHubdKey(&key), c.rc);
            if (c.rc == VYS_OK) HUBQ_CHECK_EQ(static_cast<unsigned>(key), c.key);
            // Worked out once: a later change of the environment does not count.
            setenv("HUBDQ", "777", 1);
            int again = -7;
            // Failing cases are not asked again: HUBDQ is valid by now, and this test leaves open
            // whether a failure is remembered.
            if (c.rc == VYS_OK) {
                HUBQ_CHECK_EQ(VysGetHubdKey(&again), VYS_OK);
                // Reading the environment a second time would give 777 here.
                HUBQ_CHECK_EQ(again, key);
            }
            return "";
        });
        EXPECT_EQ(r, "") << (c.hubdq ? c.hubdq : "(unset)");
    }
}

// The instance set by a call goes before JXINSTANCE. The setter has to run before the first
// VysGetHubdKey, since the key is fixed from then on.
TEST(IpcKey, InstanceSetterWins)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        setenv("JXINSTANCE", "5", 1);
        unsetenv("HUBDQ");
        HUBQ_CHECK_EQ(VysHdInstance(2), 2);
        // A negative argument changes nothing and returns the instance in force, so the 2 set
        // above stays.
        HUBQ_CHECK_EQ(VysHdInstance(-1), 2);
        int key = 0;
        HUBQ_CHECK_EQ(VysGetHubdKey(&key), VYS_OK);
        // 0xAAAA0000 + 2; with JXINSTANCE in charge it would end in 5.
        HUBQ_CHECK_EQ(static_cast<unsigned>(key), 0xAAAA0002u);
        return "";
    });
    EXPECT_EQ(r, "");
}

// ---- queue calls -------------------------------------------------------------------

// A queue of the test's own at key 4242 with the root group (JX_GROUP=0).
std::string OwnQueue(int *qid)
{
    // The returned text is empty on success. Callers must test it and return it themselves,
    // because a failed check here ends just this helper.
    setenv("JX_GROUP", "0", 1);
    HUBQ_CHECK_EQ(VysIpcInit(4242, qid, IPC_CREAT | IPC_EXCL), VYS_OK);
    return "";
}

// Covers the life of a queue: create, refuse a second create, open by key, remove, and the create
// that fails over its group.
TEST(IpcQueue, CreateGivesModeAndGroupAndIsExclusive)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        setenv("JX_GROUP", "4321", 1);
        int qid = -1;
        HUBQ_CHECK_EQ(VysIpcInit(4242, &qid, IPC_CREAT | IPC_EXCL), VYS_OK);
        msqid_ds ds;
        HUBQ_CHECK_EQ(msgctl(qid, IPC_STAT, &ds), 0);
        // The mask keeps the nine permission bits. 0660 gives read and write to owner and group
        // and nothing to others, which is what the group test further down depends on.
        HUBQ_CHECK_EQ(ds.msg_perm.mode & 0777, 0660u);
        HUBQ_CHECK_EQ(ds.msg_perm.gid, 4321u);
        int again = -1;
        // IPC_EXCL makes a second create fail although the queue exists and could be opened; the
        // id handed back must stay -1 so that it cannot be taken for a queue.
        HUBQ_CHECK_EQ(VysIpcInit(4242, &again, IPC_CREAT | IPC_EXCL), VYS_EMSGGET);
        HUBQ_CHECK_EQ(again, -1);
        int opened = -1;
        // With flags 0 the call opens and never creates, so it must find the id made above.
        HUBQ_CHECK_EQ(VysIpcInit(4242, &opened, 0), VYS_OK);
        HUBQ_CHECK_EQ(opened, qid);
        HUBQ_CHECK_EQ(VysIpcDelete(qid), VYS_OK);
        // The id is stale after the first removal, so the same call now reports an error.
        HUBQ_CHECK_EQ(VysIpcDelete(qid), VYS_EMSGRMV);
        // Without the group no queue is left behind.
        setenv("JX_GROUP", "no-such-group-here", 1);
        HUBQ_CHECK_EQ(VysIpcInit(4243, &qid, IPC_CREAT | IPC_EXCL), VYS_EMSGGET);
        // Looks by key without IPC_CREAT: -1 means the failed create left nothing that a later
        // exclusive create would trip over.
        HUBQ_CHECK_EQ(msgget(4243, 0), -1);
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(IpcQueue, SendStampsVersionAndReceiveChecksIt)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        int qid = -1;
        std::string e = OwnQueue(&qid);
        if (!e.empty()) return e;
        ipc_free_msg m{};
        m.MsgDest = 1;
        m.MsgType = IPC_FREE_RESOURCE;
        // A wrong version on purpose: the send has to overwrite it with 14, and it does so in the
        // caller's own struct, as the check after the send shows.
        m.MsgVersion = 3;
        m.MsgResourceNumber = 9;
        m.Pid = 77;
        HUBQ_CHECK_EQ(VysIpcSndMsg(qid, &m, sizeof(m)), VYS_OK);
        HUBQ_CHECK_EQ(m.MsgVersion, 14);
        // Raw bytes as they sit on the queue (host order).
        unsigned char raw[sizeof(long) + 64];
        // The size given to msgrcv leaves out the leading long, so the buffer is 64 bytes plus
        // that long.
        ssize_t n = msgrcv(qid, raw, 64, 1, IPC_NOWAIT);
        HUBQ_CHECK_EQ(n, 16);
        // Four little-endian ints: type 8, version 14, resource 9, pid 77.
        const unsigned char expect[16] = {8, 0, 0, 0, 14, 0, 0, 0, 9, 0, 0, 0, 77, 0, 0, 0};
        // Skips the 8 bytes of MsgDest, which msgrcv puts in front of the data.
        HUBQ_CHECK(std::memcmp(raw + 8, expect, 16) == 0);

        // Version 13 on the queue: received, but 11083.
        ipc_msg old{};
        old.MsgDest = 55;
        old.MsgType = IPC_LINEID_ACK;
        old.MsgVersion = 13;
        // Goes round VysIpcSndMsg, which would stamp 14 over the 13. The 8 is the type and the
        // version, without the long.
        HUBQ_CHECK_EQ(msgsnd(qid, &old, 8, 0), 0);
        ipc_msgs buf;
        int len = 0;
        // A version mismatch is reported after the message has been taken off the queue, and the
        // buffer and length are filled in all the same, so a caller can still see what arrived.
        HUBQ_CHECK_EQ(VysIpcRcvMsg(qid, 55, &buf, &len), VYS_EIPCVERSION);
        // Lengths from the receive functions count the long again: 8 of data + 8 = 16.
        HUBQ_CHECK_EQ(len, 16);
        HUBQ_CHECK_EQ(buf.Hdr.MsgType, IPC_LINEID_ACK);

        // Sizes outside 16..680 are refused before anything is sent.
        HUBQ_CHECK_EQ(VysIpcSndMsg(qid, &m, 15), VYS_EMSGSND);
        HUBQ_CHECK_EQ(VysIpcSndMsg(qid, &m, 681), VYS_EMSGSND);
        // Type 0 asks for whatever message comes first, so ENOMSG proves that neither refused send
        // left anything behind.
        HUBQ_CHECK_EQ(VysIpcRcvMsg(qid, 0, &buf, &len), ENOMSG);
        return "";
    });
    EXPECT_EQ(r, "");
}

// The two receives differ in how they treat the buffer: an empty queue must not touch it, while a
// message that arrives must define every byte of it.
TEST(IpcQueue, EmptyReceiveLeavesBufferAndLongMessageIsCut)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        int qid = -1;
        std::string e = OwnQueue(&qid);
        if (!e.empty()) return e;
        ipc_msgs buf;
        // A pattern other than 0, so that a receive which clears the buffer before it looks at the
        // queue would be caught.
        std::memset(&buf, 0x5A, sizeof(buf));
        int len = -1;
        HUBQ_CHECK_EQ(VysIpcRcvMsg(qid, 1, &buf, &len), ENOMSG);
        for (size_t i = 0; i < sizeof(buf); ++i) HUBQ_CHECK_EQ(reinterpret_cast<unsigned char *>(&buf)[i], 0x5A);

        // A message longer than the union is taken, cut to 680 bytes; a short
        // one leaves the rest of the buffer cleared.
        std::vector<unsigned char> big(8 + 900, 0x11);
        // The header is built by hand over the filler: 8 bytes of destination, then type and
        // version. The version has to be 14, or the receive would answer with a version error
        // instead of VYS_OK.
        long dest = 1;
        std::memcpy(big.data(), &dest, 8);
        int type = 2, ver = 14;
        std::memcpy(big.data() + 8, &type, 4);
        std::memcpy(big.data() + 12, &ver, 4);
        // A direct msgsnd, because VysIpcSndMsg refuses more than 680 bytes.
        HUBQ_CHECK_EQ(msgsnd(qid, big.data(), 900, 0), 0);
        HUBQ_CHECK_EQ(VysIpcRcvWaitMsg(qid, 1, &buf, &len), VYS_OK);
        // 8 bytes of MsgDest and 672 of the 900 data bytes; the other 228 are gone from the queue
        // too.
        HUBQ_CHECK_EQ(len, 680);
        ipc_msg shortMsg{1, IPC_POLL_SIGNAL, 0};
        HUBQ_CHECK_EQ(VysIpcSndMsg(qid, &shortMsg, sizeof(shortMsg)), VYS_OK);
        HUBQ_CHECK_EQ(VysIpcRcvWaitMsg(qid, 1, &buf, &len), VYS_OK);
        HUBQ_CHECK_EQ(len, 16);
        // These bytes held 0x11 from the long message. Zeros here mean that a reader looking at a
        // field beyond a short message finds 0 and not leftovers.
        for (size_t i = 16; i < sizeof(buf); ++i) HUBQ_CHECK_EQ(reinterpret_cast<unsigned char *>(&buf)[i], 0);
        return "";
    });
    EXPECT_EQ(r, "");
}

// Has to exist although it does nothing: by default SIGUSR1 kills the process, and an ignored
// signal would not interrupt the system call.
void OnUsr1(int) {}

// Runs fn in a child with SIGUSR1 interrupting (no SA_RESTART); the parent
// signals it while it sits in system call nr, then calls release.
std::string InterruptInSyscall(long nr, const std::function<int()> &fn, const std::function<std::string()> &release)
{
    // fn and release run in different processes. fn's result comes back as an exit status, and the
    // two share nothing but the queue, whose id stays valid across fork.
    pid_t pid = fork();
    if (pid < 0) return "fork";
    if (pid == 0) {
        struct sigaction sa{};
        // The struct starts zeroed, so sa_flags stays 0.
        sa.sa_handler = OnUsr1;
        sigaction(SIGUSR1, &sa, nullptr);
        // _exit leaves without running the exit handlers and stream flushes that the child copied
        // from its parent.
        _exit(fn());
    }
    std::string e;
    // Two interruptions: the call must go back into the same wait each time.
    for (int i = 0; i < 2 && e.empty(); ++i) {
        // The signal may be sent only once the child is seen in the call; any earlier it would hit
        // the child outside the wait and interrupt nothing.
        if (!HubqWaitInSyscall(pid, nr)) e = "child never waited in the call";
        else kill(pid, SIGUSR1);
    }
    // A third look after two signals: the loop confirms the wait before each signal, so the return
    // from the second one has to be checked here.
    if (e.empty() && !HubqWaitInSyscall(pid, nr)) e = "child did not go back into the call";
    if (e.empty()) e = release();
    int st = 0;
    // After a failure the child may still be blocked, and the waitpid below would then never
    // return.
    if (!e.empty()) kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // An earlier error is kept, since the status of a child killed above would say less about the
    // cause.
    if (e.empty() && !(WIFEXITED(st) && WEXITSTATUS(st) == 0))
        e = "child status " + std::to_string(st);
    return e;
}

// A full queue makes the sender block. The signals arrive during that wait, and the message must
// still go out once there is room.
TEST(IpcQueue, InterruptedSendIsRepeated)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        int qid = -1;
        std::string e = OwnQueue(&qid);
        if (!e.empty()) return e;
        msqid_ds ds;
        HUBQ_CHECK_EQ(msgctl(qid, IPC_STAT, &ds), 0);
        // Lowers the limit to 64 data bytes, so that a single filler message is enough to fill the
        // queue.
        ds.msg_qbytes = 64;
        HUBQ_CHECK_EQ(msgctl(qid, IPC_SET, &ds), 0);
        unsigned char filler[8 + 64] = {};
        long one = 1;
        std::memcpy(filler, &one, 8);
        HUBQ_CHECK_EQ(msgsnd(qid, filler, 64, IPC_NOWAIT), 0);   // the queue is full now
        e = InterruptInSyscall(
            SYS_msgsnd,
            [qid]() {
                // Addressed to type 2, while the filler has type 1, so each can be taken from the
                // queue without touching the other.
                ipc_msg_req m{2, IPC_SYSNAME_REQUEST, 0, 4};
                return VysIpcSndMsg(qid, &m, sizeof(m)) == VYS_OK ? 0 : 1;
            },
            [qid]() -> std::string {
                unsigned char buf[8 + 64];
                // Taking out the 64-byte filler makes room for the 16 data bytes of the blocked
                // send.
                HUBQ_CHECK_EQ(msgrcv(qid, buf, 64, 1, 0), 64);
                return "";
            });
        if (!e.empty()) return e;
        ipc_msgs got;
        int len = 0;
        HUBQ_CHECK_EQ(VysIpcRcvMsg(qid, 2, &got, &len), VYS_OK);
        // The key 4 set in the child shows that the message came through with its content.
        HUBQ_CHECK_EQ(got.Req.ReturnKey, 4);
        return "";
    });
    EXPECT_EQ(r, "");
}

// The two halves need opposite behaviour from one loop: an interrupted wait is started again,
// while a wait that fails because the queue is gone must end and not be repeated.
TEST(IpcQueue, InterruptedWaitIsRepeatedAndRemovalEndsIt)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        int qid = -1;
        std::string e = OwnQueue(&qid);
        if (!e.empty()) return e;
        e = InterruptInSyscall(
            SYS_msgrcv,
            [qid]() {
                ipc_msgs m;
                // Checks the type as well, so a wait that returned early with an empty buffer
                // would not pass.
                return VysIpcRcvWaitMsg(qid, 9, &m) == VYS_OK && m.Hdr.MsgType == IPC_TIMER_SIGNAL ? 0 : 1;
            },
            [qid]() -> std::string {
                ipc_msg m{9, IPC_TIMER_SIGNAL, 0};
                HUBQ_CHECK_EQ(VysIpcSndMsg(qid, &m, sizeof(m)), VYS_OK);
                return "";
            });
        if (!e.empty()) return e;
        // The queue goes away under a waiting receive: 11033.
        e = InterruptInSyscall(
            SYS_msgrcv,
            [qid]() {
                ipc_msgs m;
                return VysIpcRcvWaitMsg(qid, 9, &m) == VYS_EMSGRCV ? 0 : 1;
            },
            [qid]() -> std::string {
                // Removing a queue wakes its waiting receivers with an error, so the child needs
                // no message to get free.
                HUBQ_CHECK_EQ(VysIpcDelete(qid), VYS_OK);
                return "";
            });
        return e;
    });
    EXPECT_EQ(r, "");
}

// ---- requests through the fixture -----------------------------------------------------

TEST(IpcRequest, NoQueueGives11030FromEveryRequest)
{
    // Runs without a fixture, so nothing has made a queue under the default key. Requests that
    // would wait for an answer must also return at once here and not hang.
    std::string r = RunInPrivateIpc([]() -> std::string {
        unsetenv("HUBDQ");
        // Starts at 0 because 0 can be a real queue id; the call must store -1 to say there is
        // none.
        int qid = 0;
        HUBQ_CHECK_EQ(VysGetHubdQid(&qid), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(qid, -1);
        char buf[128];
        int len = 0;
        // Set to Listening beforehand, so that the check at the end can tell whether VysListen
        // wrote to it on failure.
        LSTN_STATUS st = Listening;
        ipc_msgs ans;
        ipc_client_msg cm{};
        ipc_serverrej_msg rm{};
        ipc_kvl_msg km{};
        ipc_server_ack_msg sa{};
        sa.MsgType = IPC_SERVER_ACK;
        HUBQ_CHECK_EQ(VysHDDiags(3, 1, 1, 1), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysStartHDTrace(3), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysGetThisSysName(buf), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysGetDBasePath("QDB", buf, sizeof(buf)), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysListen(nullptr, LSTN_CMD::Start, &st), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysSendFreeMsg(3), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysAnnounceMsg(&cm, sizeof(cm), &ans), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysSendReplyMsg(&sa, sizeof(sa)), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysServerReject(&rm, sizeof(rm), &ans), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysKvlSessionReqRel(&km, sizeof(km), &ans), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysDecryptLineid("171", buf, &len), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(VysGetInitLevel("UNIX-0-pts/1"), VYS_ENOHUBD);
        HUBQ_CHECK_EQ(st, Listening);   // untouched
        return "";
    });
    EXPECT_EQ(r, "");
}

// A bad key must keep its own code on the way through the request functions and not turn into the
// one for an absent hubd, both for a request with an answer and for one without.
TEST(IpcRequest, BadHubdqGives11056)
{
    std::string r = RunInPrivateIpc([]() -> std::string {
        setenv("HUBDQ", "0", 1);
        char buf[64];
        HUBQ_CHECK_EQ(VysGetThisSysName(buf), VYS_EHUBDQ);
        HUBQ_CHECK_EQ(VysHDDiags(1, 0, 0, 0), VYS_EHUBDQ);
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(IpcRequest, SystemNameRequestAndReply)
{
    // A rule names a request type, the type of the answer, and values by byte offset. This one
    // answers type 39 with type 40, the number 0 at offset 16 (Reason) and the text at offset 20
    // (SysName), the offsets checked in the layout test.
    std::string r = HubqWithFixture({"on 39 reply 40 int 16 0 str 20 HOSTA"}, [](HubqFixture &fx) -> std::string {
        // Filled beforehand so that the comparison cannot pass on an unwritten buffer. 51 bytes is
        // 50 characters and the NUL.
        char name[51] = "junk";
        HUBQ_CHECK_EQ(VysGetThisSysName(name), VYS_OK);
        HUBQ_CHECK_EQ(std::string(name), "HOSTA");
        auto recs = fx.Records();
        HUBQ_CHECK_EQ(recs.size(), 1u);
        HUBQ_CHECK_EQ(recs[0].type, 39);
        HUBQ_CHECK_EQ(recs[0].version, 14);
        // 16 bytes of header and the 4-byte return key, rounded up to 24 by the alignment of the
        // long.
        HUBQ_CHECK_EQ(recs[0].size, 24);
        HUBQ_CHECK_EQ(recs[0].dest, 1L);
        // The return key is the caller's process id, which keeps the answers for several clients
        // on one queue apart.
        HUBQ_CHECK_EQ(recs[0].Int(16), static_cast<int>(getpid()));
        return "";
    });
    EXPECT_EQ(r, "");
}

// An answer has to pass the type and version checks before its reason counts. A reason other than
// 0 is then returned to the caller as it stands.
TEST(IpcRequest, UnexpectedAnswers)
{
    struct Case {
        const char *rule;
        int rc;
    } cases[] = {
        {"on 39 reply 13", VYS_EIPCTYPE},                 // incompatible library
        {"on 39 reply 40 version 13", VYS_EIPCVERSION},   // answer of another version
        {"on 39 reply 38", VYS_EIPCTYPE},
        {"on 39 reply 40 int 16 11013", 11013},           // hubd's own reason
    };
    for (const Case &c : cases) {
        std::string r = HubqWithFixture({c.rule}, [&](HubqFixture &) -> std::string {
            char name[51];
            HUBQ_CHECK_EQ(VysGetThisSysName(name), c.rc);
            return "";
        });
        EXPECT_EQ(r, "") << c.rule;
    }
}

TEST(IpcRequest, DatabasePath)
{
    struct Case {
        const char *rule;
        const char *system;
        // The size told to the function, not the size of the real buffer. 7 and 8 sit on both
        // sides of the limit for "/db/qdb", which has 7 characters and a NUL.
        int size;
        int rc;
        const char *path;
    } cases[] = {
        {"on 17 reply 18 int 16 0 str 20 /db/qdb", "QDB", 64, VYS_OK, "/db/qdb"},
        {"on 17 reply 18 int 16 11018", "QDB", 64, 11018, ""},
        {"on 17 reply 18 int 16 11074", "HOSTB", 64, 11074, ""},
        {"on 17 reply 18 int 16 0 str 20 /db/qdb", "QDB", 7, VYS_EDBPATHBUF, ""},   // 7 characters need 8 bytes
        {"on 17 reply 18 int 16 0 str 20 /db/qdb", "QDB", 8, VYS_OK, "/db/qdb"},
        {"on 17 reply 20", "QDB", 64, VYS_EIPCTYPE, ""},
    };
    for (const Case &c : cases) {
        std::string r = HubqWithFixture({c.rule}, [&](HubqFixture &fx) -> std::string {
            // Larger than each size in the table, so an overrun of the size passed would still
            // land inside the array.
            char path[128] = "";
            HUBQ_CHECK_EQ(VysGetDBasePath(c.system, path, c.size), c.rc);
            if (c.rc == VYS_OK) HUBQ_CHECK_EQ(std::string(path), std::string(c.path));
            auto recs = fx.Records();
            // One request is recorded in the failing cases too: the length of the path is known
            // only from the answer, so the size check cannot come before the send.
            HUBQ_CHECK_EQ(recs.size(), 1u);
            HUBQ_CHECK_EQ(recs[0].size, 72);
            HUBQ_CHECK_EQ(recs[0].Str(20, 51), std::string(c.system));
            return "";
        });
        EXPECT_EQ(r, "") << c.rule << " size " << c.size;
    }
}

TEST(IpcRequest, DatabasePathArgumentsCheckedBeforeSending)
{
    // The rule would answer whatever was sent, so a request that slipped through would not leave
    // the test hanging; it would show in the record count.
    std::string r = HubqWithFixture({"on any reply 18"}, [](HubqFixture &fx) -> std::string {
        char path[8];
        HUBQ_CHECK_EQ(VysGetDBasePath("", path, 8), VYS_ENOTFOUND);
        // 51 characters leave no room for the NUL in the 51-byte System field. The name is
        // refused, not cut, since a cut name could match another system.
        HUBQ_CHECK_EQ(VysGetDBasePath(std::string(51, 'S').c_str(), path, 8), VYS_ENOTFOUND);
        HUBQ_CHECK_EQ(VysGetDBasePath("QDB", path, -1), VYS_EROUTECOPY);
        HUBQ_CHECK_EQ(fx.Records().size(), 0u);
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(IpcRequest, ListenControl)
{
    // Both rules match type 37. The first is used up after one answer, so the second call gets the
    // second rule: status 0 with return code 11013.
    std::string r = HubqWithFixture({"on 37 reply 38 int 16 1 int 20 0 times 1", "on 37 reply 38 int 16 0 int 20 11013"},
                                    [](HubqFixture &fx) -> std::string {
        // Starts at the opposite of the first answer, so both calls below have to change it.
        LSTN_STATUS st = NotListening;
        HUBQ_CHECK_EQ(VysListen(nullptr, LSTN_CMD::Start, &st), VYS_OK);
        HUBQ_CHECK_EQ(st, Listening);
        HUBQ_CHECK_EQ(VysListen("HUB", LSTN_CMD::Status, &st), 11013);
        // The status is stored even though the call returns an error, unlike the case without a
        // queue, where it stays as it was.
        HUBQ_CHECK_EQ(st, NotListening);
        HUBQ_CHECK_EQ(VysListen(std::string(51, 'N').c_str(), LSTN_CMD::Stop, &st), VYS_ENOTFOUND);
        auto recs = fx.Records();
        HUBQ_CHECK_EQ(recs.size(), 2u);
        // Lstn starts at 24 and takes 51 bytes, which ends at 75 and is rounded up to 80. The
        // refused third call is missing from the count above.
        HUBQ_CHECK_EQ(recs[0].size, 80);
        HUBQ_CHECK_EQ(recs[0].Int(20), 1);                  // Start
        HUBQ_CHECK_EQ(recs[0].Str(24, 51), std::string());  // all entries
        HUBQ_CHECK_EQ(recs[1].Int(20), 2);                  // Status
        HUBQ_CHECK_EQ(recs[1].Str(24, 51), std::string("HUB"));
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(IpcRequest, MessagesWithoutAnswer)
{
    std::string r = HubqWithFixture({"on any none"}, [](HubqFixture &fx) -> std::string {
        HUBQ_CHECK_EQ(VysSendFreeMsg(5), VYS_OK);
        HUBQ_CHECK_EQ(VysHDDiags(0x13, 1, 0, 1), VYS_OK);
        HUBQ_CHECK_EQ(VysStartHDTrace(7), VYS_OK);
        ipc_server_ack_msg sa{};
        sa.MsgType = IPC_SERVER_NAK;
        sa.TransportChannel = 6;
        sa.SoftwareIndex = 1;
        sa.EndPoint = 2;
        HUBQ_CHECK_EQ(VysSendReplyMsg(&sa, sizeof(sa)), VYS_OK);
        // The last is taken when the fixture has seen all four.
        std::vector<HubqRecord> recs;
        // These calls return as soon as the message is queued, so the fixture may still be
        // reading. Polls about once a millisecond for up to 5000 rounds, then lets the count check
        // below report what is missing.
        for (int i = 0; i < 5000 && recs.size() < 4; ++i) {
            recs = fx.Records();
            if (recs.size() < 4) usleep(1000);
        }
        HUBQ_CHECK_EQ(recs.size(), 4u);
        const pid_t me = getpid();
        // FREE RESOURCE: session number, then this process id.
        HUBQ_CHECK_EQ(recs[0].type, 8);
        HUBQ_CHECK_EQ(recs[0].size, 24);
        HUBQ_CHECK_EQ(recs[0].Int(16), 5);
        HUBQ_CHECK_EQ(recs[0].Int(20), static_cast<int>(me));
        // VYS_HD_TRACE: level and the three switches.
        HUBQ_CHECK_EQ(recs[1].type, 27);
        HUBQ_CHECK_EQ(recs[1].size, 32);
        HUBQ_CHECK_EQ(recs[1].Int(16), 0x13);
        HUBQ_CHECK_EQ(recs[1].Int(20), 1);
        HUBQ_CHECK_EQ(recs[1].Int(24), 0);
        HUBQ_CHECK_EQ(recs[1].Int(28), 1);
        HUBQ_CHECK_EQ(recs[2].Int(16), 7);
        // The OR is 0 only if all three switches are 0: VysStartHDTrace sends a level and leaves
        // the switches off.
        HUBQ_CHECK_EQ(recs[2].Int(20) | recs[2].Int(24) | recs[2].Int(28), 0);
        // SERVER NAK: return key and the endpoint fields.
        HUBQ_CHECK_EQ(recs[3].type, 4);
        HUBQ_CHECK_EQ(recs[3].size, 32);
        // The caller left ReturnKey at 0, so VysSendReplyMsg must have filled in the process id.
        HUBQ_CHECK_EQ(recs[3].Int(16), static_cast<int>(me));
        // TransportChannel is two bytes at 20 and SoftwareIndex starts at 22. Reading the low byte
        // of each is enough for values this small.
        HUBQ_CHECK_EQ(recs[3].bytes[20], 6);
        HUBQ_CHECK_EQ(recs[3].bytes[22], 1);
        HUBQ_CHECK_EQ(recs[3].Int(24), 2);
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(IpcRequest, AnnounceRejectAndKvl)
{
    std::vector<std::string> rules = {
        "on 1 reply 12 int 16 5 str 20 netuser times 1", "on 1 reply 7 int 16 11013 times 1", "on 1 reply 9",
        "on 2 reply 5", "on 19 reply 20 int 16 11020", "on 21 reply 23", "on 22 reply 24"};
    // Type 1 has three rules: the first two serve one announce each and the third takes the next.
    // The order of the calls below therefore has to match the order of the rules.
    std::string r = HubqWithFixture(rules, [](HubqFixture &fx) -> std::string {
        ipc_client_msg cm{};
        cm.MsgType = IPC_CLIENT_ANNOUNCE;
        VysIpcPut(cm.System, "HOSTB");
        cm.ResourceNumber = -1;
        ipc_msgs ans;
        // On success the exchange functions return the type of the answer, not VYS_OK. A refusal
        // is therefore also a normal return, with its reason in the answer.
        HUBQ_CHECK_EQ(VysAnnounceMsg(&cm, sizeof(cm), &ans), IPC_CLIENT_ANNOUNCE_ACK);
        HUBQ_CHECK_EQ(ans.ClientAck.MsgInfo, 5);
        HUBQ_CHECK_EQ(std::string(ans.ClientAck.Userid), "netuser");
        HUBQ_CHECK_EQ(VysAnnounceMsg(&cm, sizeof(cm), &ans), IPC_MANAGER_NAK);
        HUBQ_CHECK_EQ(ans.Ack.MsgInfo, 11013);
        // Type 9 is no valid answer to an announce, so the result is an error code and not the
        // type.
        HUBQ_CHECK_EQ(VysAnnounceMsg(&cm, sizeof(cm), &ans), VYS_EIPCTYPE);

        // The answer may overwrite the announce itself.
        ipc_msgs sm;
        std::memset(&sm, 0, sizeof(sm));
        sm.Server.MsgType = IPC_SERVER_ANNOUNCE;
        // The length is that of the server message, 232, not of the whole union. Request and
        // answer share one buffer, so the request must be fully sent before the answer is stored.
        HUBQ_CHECK_EQ(VysAnnounceMsg(&sm, sizeof(ipc_server_msg), &sm), IPC_MANAGER_TIMEOUT);

        // MsgType is left at 0, yet the record below shows type 19: VysServerReject sets it
        // itself. The reason in its answer comes back as the return code.
        ipc_serverrej_msg rm{};
        VysIpcPut(rm.RejectText, "go away");
        HUBQ_CHECK_EQ(VysServerReject(&rm, sizeof(rm), &ans), VYS_ETIMEOUT);

        ipc_kvl_msg km{};
        km.MsgType = IPC_KVL_SESSION_REQ;
        HUBQ_CHECK_EQ(VysKvlSessionReqRel(&km, sizeof(km), &ans), IPC_KVL_SESSION_ACK);
        km.MsgType = IPC_KVL_SESSION_REL;
        HUBQ_CHECK_EQ(VysKvlSessionReqRel(&km, sizeof(km), &ans), IPC_KVL_SESSION_NAK);

        auto recs = fx.Records();
        // Three client announces, one server announce, one reject and two KVL requests, which puts
        // the reject at index 4.
        HUBQ_CHECK_EQ(recs.size(), 7u);
        HUBQ_CHECK_EQ(recs[0].size, 448);
        HUBQ_CHECK_EQ(recs[0].Str(20, 51), std::string("HOSTB"));
        HUBQ_CHECK_EQ(recs[0].Int(332), -1);
        HUBQ_CHECK_EQ(recs[4].type, 19);
        HUBQ_CHECK_EQ(recs[4].size, 272);
        HUBQ_CHECK_EQ(recs[4].Str(224, 41), std::string("go away"));
        HUBQ_CHECK_EQ(recs[5].size, 208);
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(IpcRequest, QueueRemovedWhileWaiting)
{
    // The rule takes the request and never answers, so the child stays in its receive until the
    // queue goes.
    std::string r = HubqWithFixture({"on 39 none"}, [](HubqFixture &fx) -> std::string {
        pid_t pid = fork();
        if (pid == 0) {
            char name[51];
            _exit(VysGetThisSysName(name) == VYS_EMSGRCV ? 0 : 1);
        }
        // Stopping before the child is in msgrcv could make it fail while opening or sending,
        // which gives another code.
        HUBQ_CHECK(HubqWaitInSyscall(pid, SYS_msgrcv));
        fx.Stop();
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        HUBQ_CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        return "";
    });
    EXPECT_EQ(r, "");
}

// ---- the group rule ----------------------------------------------------------------

constexpr gid_t TestGroup = 47011;   // the queue's group; the user is not in it
// BecomeTestUser uses the same number as the group id, so it must differ from TestGroup.
constexpr uid_t TestUser = 47012;

// Becomes the test user, outside the group.
bool BecomeTestUser()
{
    // Groups go first: after setresuid the process no longer has the right to change them. Real,
    // effective and saved ids are all set, so there is no way back, and a failed step stops the
    // chain.
    return setgroups(0, nullptr) == 0 && setresgid(TestUser, TestUser, TestUser) == 0 &&
           setresuid(TestUser, TestUser, TestUser) == 0;
}

TEST(IpcGroup, OutsiderCannotUseQueueButSetgidClientCan)
{
    // A setgid copy of the probe client in a directory the test user can reach.
    char dir[] = "/tmp/vys-ipcgrp-XXXXXX";
    // mkdtemp makes the directory with mode 0700, which the test user could not enter; hence the
    // chmod that follows.
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0755), 0);
    std::string probe = std::string(dir) + "/ipc_probe";
    {
        std::string src = std::string(VYS_BINARY_DIR) + "/tests/fixtures/ipc_probe";
        int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0) << src;
        // Starts with access for the owner alone and is opened to others only after content, group
        // and mode are settled. O_EXCL refuses a file that is already there.
        int out = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        ASSERT_GE(out, 0);
        char buf[65536];
        ssize_t n;
        while ((n = read(in, buf, sizeof(buf))) > 0) ASSERT_EQ(write(out, buf, static_cast<size_t>(n)), n);
        close(in);
        // Has to be closed before the probe is run: exec of a file still open for writing fails
        // with ETXTBSY.
        close(out);
        ASSERT_EQ(chown(probe.c_str(), 0, TestGroup), 0);
        ASSERT_EQ(chmod(probe.c_str(), 02755), 0);   // after chown, which clears it
    }

    std::string r = RunInPrivateIpc([&]() -> std::string {
        unsetenv("HUBDQ");
        unsetenv("JXINSTANCE");
        std::string rec = HubqRecordPath();
        HubqFixture fx;
        // JX_GROUP goes to the fixture alone, so its queue belongs to TestGroup while this process
        // keeps its own settings.
        std::string e = fx.Start({"on 39 reply 40 str 20 HOSTA"}, rec, {"JX_GROUP=" + std::to_string(TestGroup)});
        if (!e.empty()) return e;
        // Fetched here because the outsider cannot open the queue by key. With the id in hand, the
        // child can test that sending and reading are refused as well.
        const int qid = fx.Qid();

        // The user alone: neither open, send nor read.
        pid_t pid = fork();
        if (pid == 0) {
            if (!BecomeTestUser()) _exit(10);
            int q = 0;
            // A queue that may not be opened looks the same to the caller as no queue at all.
            if (VysGetHubdQid(&q) != VYS_ENOHUBD) _exit(11);
            ipc_msg_req m{1, IPC_SYSNAME_REQUEST, 14, getpid()};
            errno = 0;
            if (msgsnd(qid, &m, sizeof(m) - sizeof(long), IPC_NOWAIT) == 0 || errno != EACCES) _exit(12);
            ipc_msgs in;
            errno = 0;
            // EACCES, not ENOMSG: the permission is checked before the kernel looks for a message,
            // so an outsider does not learn whether the queue is empty.
            if (msgrcv(qid, &in, sizeof(in) - sizeof(long), 0, IPC_NOWAIT) >= 0 || errno != EACCES) _exit(13);
            _exit(0);
        }
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        // The child's exit code names the step that failed: 10 for the change of user, 11 open, 12
        // send, 13 receive.
        HUBQ_CHECK_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
        HUBQ_CHECK_EQ(fx.Records().size(), 0u);

        // The same user through the setgid client.
        int p[2];
        HUBQ_CHECK_EQ(pipe2(p, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            // The copy on descriptor 1 does not inherit close-on-exec, so it is the one end of the
            // pipe that survives execv.
            dup2(p[1], 1);
            if (!BecomeTestUser()) _exit(10);
            setenv("JX_GROUP", "0", 1);   // not taken by a set-id program
            char *argv[] = {probe.data(), nullptr};
            execv(probe.c_str(), argv);
            _exit(127);
        }
        // While the parent holds a write end, the read loop below would never see the end of the
        // output.
        close(p[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        close(p[0]);
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        HUBQ_CHECK_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
        const std::string u = std::to_string(TestUser), g = std::to_string(TestGroup);
        // The probe runs with the user's own effective group and the queue's group kept as its
        // saved one, and its request still succeeds. Once the saved group is dropped as well, the
        // same user gets 11030, the outsider's result.
        std::string want = "gids real=" + u + " effective=" + u + " saved=" + g + "\n" +
                           "group=vys\n" +
                           "sysname rc=0 name=HOSTA\n" +
                           "dropped rc=0 real=" + u + " effective=" + u + " saved=" + u + "\n" +
                           "after-drop rc=11030\n";
        HUBQ_CHECK_EQ(out, want);
        auto recs = fx.Records();
        HUBQ_CHECK_EQ(recs.size(), 1u);
        // execv keeps the process id, so the return key in the record must be the pid from fork. A
        // single record also shows that the attempt after the drop never reached the queue.
        HUBQ_CHECK_EQ(recs[0].Int(16), static_cast<int>(pid));
        fx.Stop();
        unlink(rec.c_str());
        return "";
    });
    unlink(probe.c_str());
    rmdir(dir);
    EXPECT_EQ(r, "");
}

// ---- the IPC trace --------------------------------------------------------------------

TEST(IpcTrace, LineFormats)
{
    // One buffer shared by all cases. Each fill clears it first, so fields of an earlier, longer
    // message cannot leak into the next line.
    ipc_msgs m;
    struct Case {
        std::function<void()> fill;
        const char *want;
    } cases[] = {
        {[&] {
             std::memset(&m, 0, sizeof(m));
             m.Client = ipc_client_msg{};
             m.Client.MsgDest = 1;
             m.Client.MsgType = 1;
             m.Client.MsgVersion = 14;
             m.Client.ReturnKey = 321;
             VysIpcPut(m.Client.System, "HOSTB");
             // The trace prints Userid and Account only up to the first comma, so "bob,secret"
             // appears as "bob" and what follows stays out of the log.
             VysIpcPut(m.Client.Userid, "bob,secret");
             VysIpcPut(m.Client.Account, "acct,pw");
             VysIpcPut(m.Client.ServerName, "SRV");
             VysIpcPut(m.Client.ClientId, "HOSTA*bob");
             VysIpcPut(m.Client.Lineid, "UNIX-0-pts/1");
             m.Client.Class = 2;
             m.Client.ResourceNumber = -1;
             m.Client.Flags = 4;
             m.Client.Timeout = 1;
             VysIpcPut(m.Client.ThisUserid, "bob");
             VysIpcPut(m.Client.ThisGroupid, "staff");
         },
         "F : CLIENT ANNOUNCE 14 from:321 to:1 System: HOSTB, Userid: bob, Account: acct, ServerName: SRV, "
         "ClientId: HOSTA*bob, Lineid: UNIX-0-pts/1, Class: 2, AltHost: 0, ResourceNumber: -1, Flags: 4, "
         "Timeout: 1, ThisUserid: bob, ThisGroupid: staff.\n"},
        {[&] {
             std::memset(&m, 0, sizeof(m));
             m.Free = ipc_free_msg{1, 8, 14, 5, 99};
         },
         "F : FREE RESOURCE 14 from:-1 to:1 Resource No: 5, pid: 99,.\n"},
        {[&] {
             std::memset(&m, 0, sizeof(m));
             // A message without a return key is shown as from:-1. The 11013 in MsgInfo is not
             // part of the line.
             m.Ack = ipc_ack_msg{44, 7, 14, 11013};
         },
         "F : MANAGER NAK 14 from:-1 to:44 .\n"},
        {[&] {
             std::memset(&m, 0, sizeof(m));
             m.GetLineidnumAck = ipc_get_lineidnum_ack{12, 30, 14, 0, 17, VysZDX, 0x3c};
         },
         "F : GET LINEIDNUM ACK 14 from:-1 to:12 RetCode: 0, Lineidnum: 17, TermType VysZDX, ZdxFlags 3c.\n"},
        {[&] {
             std::memset(&m, 0, sizeof(m));
             // With a RetCode other than 0 the line stops after the code; the case before it, with
             // 0, goes on to the line id, terminal type and flags.
             m.GetLineidnumAck = ipc_get_lineidnum_ack{12, 30, 14, 11084, 0, VysChar, 0};
         },
         "F : GET LINEIDNUM ACK 14 from:-1 to:12 RetCode: 11084.\n"},
        {[&] {
             std::memset(&m, 0, sizeof(m));
             // Type 36 has a layout and a return key, so "from" shows 50, but its fields are not
             // formatted and it is written as UNKNOWN. The type 99 below has no key to show and
             // gets -1.
             m.LineidReq = ipc_lineid_req_msg{1, 36, 14, 50, "UNIX-0-pts/2"};
         },
         "F : UNKNOWN 14 from:50 to:1 message type value = 36.\n"},
        {[&] {
             std::memset(&m, 0, sizeof(m));
             m.Hdr = ipc_msg{1, 99, 13};
         },
         "F : UNKNOWN 13 from:-1 to:1 message type value = 99.\n"},
        {[&] {
             std::memset(&m, 0, sizeof(m));
             m.CtrlListenAck = ipc_ctrl_listen_ack{8, 38, 14, Listening, 0};
         },
         "F : STOP/START LISTENING ACK 14 from:-1 to:8 Status: 1, RetCode 0.\n"},
    };
    // fill has to run right before the format call, as the cases overwrite each other in m.
    for (const Case &c : cases) {
        c.fill();
        char out[800];
        VysIpcFormat("F", &m, out, sizeof(out));
        EXPECT_EQ(std::string(out), std::string(c.want));
    }
}

// Fills each field to its widest, to show that the formatter's own space is enough for the longest
// announce.
TEST(IpcTrace, LongestAnnounceIsNotCut)
{
    ipc_client_msg m{};
    m.MsgDest = 1;
    m.MsgType = IPC_CLIENT_ANNOUNCE;
    m.MsgVersion = 14;
    for (char *f : {m.System, m.Userid, m.Account, m.ServerName, m.ClientId, m.Lineid, m.ThisUserid, m.ThisGroupid})
        memset(f, 'W', 51);   // not even terminated
    // Ten digits and a sign, 11 characters, the widest an int can print.
    m.AltHost = m.ResourceNumber = m.Flags = m.Timeout = -2147483647;
    char out[1200];
    VysIpcFormat("VysIpcSndMsg", &m, out, sizeof(out));
    std::string s(out);
    // The full stop and line feed come last, so a line cut anywhere would lose them.
    EXPECT_EQ(s.substr(s.size() - 2), ".\n");
    // The last field must show 50 letters and then the end: the 51st is dropped, and nothing is
    // read on past the field.
    EXPECT_NE(s.find("ThisGroupid: " + std::string(50, 'W') + ".\n"), std::string::npos);
}

TEST(IpcTrace, SendWritesOneLineOnlyWhenSwitchedOn)
{
    std::string r = HubqWithFixture({"on any none"}, [](HubqFixture &) -> std::string {
        // Puts the switches in a known state, in case the environment or earlier code turned the
        // trace on.
        VysSetTrc(0);
        std::string off, on;
        {
            // The capture gets a scope of its own, so it has ended before the switch is changed
            // and the second one starts.
            StderrCapture cap;
            HUBQ_CHECK_EQ(VysStartHDTrace(3), VYS_OK);
            off = cap.Take();
        }
        VysSetIpcTrc(1);
        {
            StderrCapture cap;
            HUBQ_CHECK_EQ(VysStartHDTrace(3), VYS_OK);
            on = cap.Take();
        }
        VysSetTrc(0);   // clears the IPC switch
        HUBQ_CHECK_EQ(VysIpcTraceOn, 0);
        HUBQ_CHECK_EQ(off, std::string());
        // "<ctime without its line feed> VysIpcSndMsg : VYS_HD_TRACE 14 from:-1 to:1 ."
        HUBQ_CHECK(on.size() > 25);
        // The comparison runs to the end of the captured text, so a second line would fail it too.
        HUBQ_CHECK_EQ(on.substr(24), std::string(" VysIpcSndMsg : VYS_HD_TRACE 14 from:-1 to:1 .\n"));
        return "";
    });
    EXPECT_EQ(r, "");
}

} // namespace
