// outprint: the generic handler (row 0), the rules every handler follows
// (send, post-connect loop, pre-disconnect), and the table of handler rows.
#include "op_state.h"

#include "vys_codes.h"

// ---- Rules shared by the handlers ---------------------------------------------------

int OpSendRule(char Counter, const uchar *Buf, int Length, const char *FailText, bool Disc)
{
    int rc = Tpi->Send(Outprint.TpiFd, const_cast<uchar *>(Buf), Length, 0, TsduSize, &DiscDesc);
    if (rc == VYS_OK) return 0;
    if (VysDbgOn(Counter, 0))
        VysDbgLine(__FILE__, __LINE__, __func__, Counter, false, "%s: %d\n",
                   FailText != nullptr ? FailText : "Send failed", rc);
    if (rc == VYS_EPEERGONE) {
        if (Disc && VysDbgOn(Counter, 0)) VysDbgLine(__FILE__, __LINE__, __func__, Counter, false, "Disconnected\n");
        DiscRcvd = True;
    }
    return -1;
}

int OpPostConnectLoop(char Counter, int HeaderRoom, int MaxChars, OP_FILLHDR Fill)
{
    for (;;) {
        int DataLength = HeaderRoom, BlockFlags = 0;
        int rc = PostConnect(&DataLength, MaxChars, Prot->OutprintCharMap, &BlockFlags);
        if (rc != 0) return rc;
        if (static_cast<unsigned>(BlockFlags) & OP_ENDMARK) return 0;
        if (VysDbgOn(Counter, 1))
            VysDbgLine(__FILE__, __LINE__, __func__, Counter, false, "PostConnect data length: %d\n", DataLength);
        if (Fill != nullptr) Fill(DataLength);
        if (OpSendRule(Counter, Outprint.SendBuf, DataLength) != 0) return -1;
    }
}

int OpPreDisconRule(char Counter, int HeaderRoom, OP_FILLHDR Fill, OP_EOJSYNC EndOfJob)
{
    int DataLength = HeaderRoom;
    PreDiscon(&DataLength, Prot->OutprintCharMap);
    if (DataLength <= HeaderRoom) return EndOfJob(0);
    if (VysDbgOn(Counter, 1))
        VysDbgLine(__FILE__, __LINE__, __func__, Counter, false, "PreDisconnect data length: %d\n", DataLength);
    if (Fill != nullptr) Fill(DataLength);
    if (OpSendRule(Counter, Outprint.SendBuf, DataLength) != 0) return -1;
    return EndOfJob(0);
}

// ---- Row 0 ------------------------------------------------------------------------------

int DefaultPreConnect(uchar **HeaderPtr, int *HeaderLen)
{
    VYS_DBG_ENTER('a');
    VYS_DBG_DTL('a', "Hdr: 0x%p Len: %#x\n", static_cast<void *>(*HeaderPtr), static_cast<unsigned>(*HeaderLen));
    *HeaderLen = Outprint.CUDLen;
    *HeaderPtr = Outprint.CUDPtr;
    int rc = PreConnect();
    VYS_DBG_DTL('a', "Hdr: 0x%p Len: %d\n", static_cast<void *>(*HeaderPtr), *HeaderLen);
    VYS_DBG_RETURN('a', rc);
}

int DefaultPostConnect()
{
    VYS_DBG_ENTER('b');
    if (Outprint.Flags & OPF_GOAHEAD)
        if (int rc = WaitForSignal(); rc != 0) VYS_DBG_RETURN('b', rc);
    VYS_DBG_RETURN('b', OpPostConnectLoop('b', 0, OP_BLOCK, nullptr));
}

int DefaultPreSend(int *DataLength, int *Flags)
{
    VYS_DBG_ENTER('c');
    *DataLength = 0;
    *Flags = 0;
    VYS_DBG_DTL('c', "Len: %#x Flags %#x\n", static_cast<unsigned>(*DataLength), static_cast<unsigned>(*Flags));
    int rc = PreSend(DataLength, OP_BLOCK, Prot->OutprintCharMap, Prot->OutprintEOJSync, Flags);
    VYS_DBG_DTL('c', "Len: %d Flags: %#x\n", *DataLength, static_cast<unsigned>(*Flags));
    VYS_DBG_RETURN('c', rc);
}

int DefaultPostSend()
{
    VYS_DBG_ENTER('d');
    PostSend();
    VYS_DBG_RETURN('d', 0);
}

int DefaultPreDiscon()
{
    VYS_DBG_ENTER('e');
    VYS_DBG_RETURN('e', OpPreDisconRule('e', 0, nullptr, DefaultEOJSync));
}

int DefaultPostDiscon()
{
    VYS_DBG_ENTER('f');
    PostDiscon();
    VYS_DBG_RETURN('f', 0);
}

void DefaultCharMap(uchar Char, int *Offset)
{
    if (*Offset < 0 || *Offset >= OP_SENDBUF) return;   // never beyond the buffer
    Outprint.SendBuf[*Offset] = Char;
    ++*Offset;
    VYS_DBG_DTL2('g', "Char:'%c' Offset:%d Length:1\n", Char, *Offset);
}

int DefaultEOJSync(int)
{
    VYS_DBG_ENTER('h');
    EOJSync();
    VYS_DBG_RETURN('h', 0);
}

// ---- The table -----------------------------------------------------------------------------

#define OP_GENERIC_ROW                                                                                        \
    {                                                                                                         \
        .OutprintPreConnect = DefaultPreConnect, .OutprintPostConnect = DefaultPostConnect,                   \
        .OutprintPreSend = DefaultPreSend, .OutprintPostSend = DefaultPostSend,                               \
        .OutprintPreDiscon = DefaultPreDiscon, .OutprintPostDiscon = DefaultPostDiscon,                       \
        .OutprintCharMap = DefaultCharMap, .OutprintEOJSync = DefaultEOJSync,                                 \
    }

constexpr ProtoFuncs OutprintFuncs[OP_NTYPES] = {
    OP_GENERIC_ROW,   // 0 generic
    OP_GENERIC_ROW,   // 1 TNET
    OP_GENERIC_ROW,   // 2 ZDX
    OP_GENERIC_ROW,   // 3 Y13
    OP_GENERIC_ROW,   // 4 FF
    OP_GENERIC_ROW,   // 5 LPR
};

// Every slot of every row is filled.
static constexpr bool RowsComplete()
{
    for (const ProtoFuncs &r : OutprintFuncs)
        if (r.OutprintPreConnect == nullptr || r.OutprintPostConnect == nullptr || r.OutprintPreSend == nullptr ||
            r.OutprintPostSend == nullptr || r.OutprintPreDiscon == nullptr || r.OutprintPostDiscon == nullptr ||
            r.OutprintCharMap == nullptr || r.OutprintEOJSync == nullptr)
            return false;
    return true;
}
static_assert(RowsComplete());
