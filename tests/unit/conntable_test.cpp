#include "vys_codes.h"
#include "vys_conn.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ConnTable, AllocateReuseAndCheck)
{
    VYS_SREF a, b, c, d;
    ASSERT_EQ(VysGetConnRef(&a), VYS_OK);
    EXPECT_EQ(a, 1);
    VysFreeConnRef(a);
    ASSERT_EQ(VysGetConnRef(&a), VYS_OK);
    EXPECT_EQ(a, 1);  // freed block is the next one handed out

    ASSERT_EQ(VysGetConnRef(&b), VYS_OK);
    ASSERT_EQ(VysGetConnRef(&c), VYS_OK);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    int size = VysSystemResourceCount;
    VysFreeConnRef(b);
    ASSERT_EQ(VysGetConnRef(&d), VYS_OK);
    EXPECT_EQ(d, 2);
    EXPECT_EQ(VysSystemResourceCount, size);  // reused without growing

    EXPECT_EQ(VysCheckShandle(a), VYS_OK);
    EXPECT_EQ(VysCheckShandle(0), VYS_EBADHANDLE);
    EXPECT_EQ(VysCheckShandle(static_cast<VYS_SREF>(VysSystemResourceCount)), VYS_EBADHANDLE);
    ConTable[c].Status = VYS_ST_TAKEN;
    EXPECT_EQ(VysCheckShandle(c), VYS_EBADHANDLE);
    ConTable[c].Status = VYS_EPEERGONE;
    EXPECT_EQ(VysCheckShandle(c), VYS_EPEERGONE);
    ConTable[c].Status = VYS_ST_ATTACHDISC;
    EXPECT_EQ(VysCheckShandle(c), VYS_OK);

    VysFreeConnRef(c);
    EXPECT_EQ(VysCheckShandle(c), VYS_EBADHANDLE);
    int head = VysFreeListHead, allocated = VysAllocated;
    VysFreeConnRef(c);  // twice: the free list stays as it was
    EXPECT_EQ(VysFreeListHead, head);
    EXPECT_EQ(VysAllocated, allocated);
    VysFreeConnRef(0);
    VysFreeConnRef(9999);
    EXPECT_EQ(VysAllocated, allocated);

    VysFreeConnRef(a);
    VysFreeConnRef(d);
    EXPECT_EQ(VysAllocated, 0);
}

TEST(ConnTable, InconsistentListIsRefused)
{
    VYS_SREF h;
    ASSERT_EQ(VysGetConnRef(&h), VYS_OK);
    VysFreeConnRef(h);
    int saved = VysFreeListHead;
    VysFreeListHead = VysSystemResourceCount + 5;  // beyond the table
    EXPECT_EQ(VysGetConnRef(&h), -1);
    EXPECT_EQ(h, 0);
    VysFreeListHead = saved;
}

TEST(ConnTable, NewBlockStartsClean)
{
    VYS_SREF h;
    ASSERT_EQ(VysGetConnRef(&h), VYS_OK);
    ConTable[h].DiscInfo.Length = 7;
    ConTable[h].DiscInfo.Reason = 3;
    ConTable[h].FileDesc = 12;
    ConTable[h].ResourceNumber = 5;
    ConTable[h].RcvMoreData = 9;
    mcb m{};
    ConTable[h].SessionMsgH = &m;
    VysFreeConnRef(h);
    ASSERT_EQ(VysGetConnRef(&h), VYS_OK);
    EXPECT_EQ(ConTable[h].Status, VYS_ST_OPEN);
    EXPECT_EQ(ConTable[h].DiscInfo.Length, 0);
    EXPECT_EQ(ConTable[h].DiscInfo.Reason, 0);
    EXPECT_EQ(ConTable[h].FileDesc, -1);
    EXPECT_EQ(ConTable[h].ResourceNumber, -1);
    EXPECT_EQ(ConTable[h].RcvMoreData, 0);
    EXPECT_EQ(ConTable[h].SessionMsgH, nullptr);
    EXPECT_EQ(VycQRcv(h, &m), VYS_OK);
    EXPECT_EQ(ConTable[h].SessionMsgH, &m);
    EXPECT_EQ(VycQRcv(0, &m), VYS_EBADHANDLE);
    VysFreeConnRef(h);
}

TEST(ConnTable, SmallServices)
{
    char name[60];
    memset(name, 'n', sizeof name);
    EXPECT_EQ(VysSetDBaseName(name, 50), VYS_OK);
    EXPECT_EQ(strlen(VysDBaseName), 50u);
    EXPECT_EQ(VysSetDBaseName("short", 5), VYS_OK);
    EXPECT_EQ(VysSetDBaseName(name, 51), VYS_ETOOLONG);
    EXPECT_STREQ(VysDBaseName, "short");

    EXPECT_EQ(VysSetInterruptAction(0), VYS_EBADACTION);
    EXPECT_EQ(InterruptAction, 1);
    EXPECT_EQ(VysSetInterruptAction(2), VYS_OK);
    EXPECT_EQ(InterruptAction, 2);
    EXPECT_EQ(VysSetInterruptAction(1), VYS_OK);

    void *u = VycGetUcbH(16);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(VycGetUcbH(4096), u);
}

TEST(ProviderTables, RowsAreBoundAndNeverNull)
{
    for (int sw = 0; sw <= MaxTpProviders; sw++) {
        const transport_funcs *r = TpFuncs[sw];
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->Connect && r->Disconnect && r->ListenInit && r->Listen && r->Accept && r->Open &&
                    r->Close && r->Send && r->Sendx && r->Receive && r->RecWait && r->WaitEvent &&
                    r->FdControl && r->IOControl && r->Sync);
    }
    for (int hw = 0; hw <= MaxHwProviders; hw++) {
        EXPECT_NE(HwFuncs[hw].GetAddr, nullptr);
        EXPECT_NE(HwFuncs[hw].CommAddr, nullptr);
        EXPECT_EQ(HwFuncs[hw].Supported & VYS_HW_BYTEMOD, 0);
    }
    VYS_SREF h;
    ASSERT_EQ(VysGetConnRef(&h), VYS_OK);
    VysInitTransProvider(h, VYS_SW_SOCKET, VYS_HW_TCP);
    EXPECT_EQ(ConTable[h].SoftwareIndex, 1);
    EXPECT_EQ(ConTable[h].HardwareIndex, 1);
    EXPECT_EQ(ConTable[h].Tp, TpFuncs[1]);
    EXPECT_EQ(ConTable[h].Hw, &HwFuncs[1]);
    VysFreeConnRef(h);

    // A program can put in its own row and take it back.
    static const transport_funcs mine = VysNotSupTpRow;
    const transport_funcs *old = VysSetTpRow(0, &mine);
    EXPECT_EQ(TpFuncs[0], &mine);
    EXPECT_EQ(VysSetTpRow(0, old), &mine);
    EXPECT_EQ(VysSetTpRow(2, &mine), nullptr);

    // The not-supported members.
    int len = 5;
    uchar buf[81] = "x";
    EXPECT_EQ(VysNotSupGetAddr(&len, buf), VYS_ENOTSUPPORTED);
    address a{};
    EXPECT_EQ(VysNotSupCommAddr(buf, 1, &a), 1);
}

TEST(ConnTable, FixedTwoBlockVariant)
{
    // Runs in a child: it replaces the process's table.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static conn_blk blocks[2];
        VysUseFixedTable(blocks, 2);
        VYS_SREF h = 9;
        int rc = VysGetConnRef(&h);
        _exit(rc == VYS_ENOMEM && h == 0 && ConTable == blocks ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
