// outprint: the generic handler (row 0), the rules every handler follows
// (send, post-connect loop, pre-disconnect), and the table of handler rows.
#include "op_state.h"

#include "vys_codes.h"

// ---- Rules shared by the handlers ---------------------------------------------------

int OpSendRule(const char *Func, char Counter, const uchar *Buf, int Length, const char *FailText)
{
    // The cast only fits Buf to the transport's signature. Callers may pass constant data, such as
    // the static 0xFF byte of FFEOJSync, so a transport must not write into this buffer.
    int rc = Tpi->Send(Outprint.TpiFd, const_cast<uchar *>(Buf), Length, 0, TsduSize, &DiscDesc);
    if (rc == VYS_OK) return 0;
    if (VysDbgOn(Counter, 0))
        VysDbgLine(__FILE__, __LINE__, Func, Counter, false, "%s: %d\n", FailText != nullptr ? FailText : "Send failed",
                   rc);
    // A peer that has gone is recorded here; other send failures return the same -1, so a caller
    // that must tell the two apart has to look at DiscRcvd.
    if (rc == VYS_EPEERGONE) DiscRcvd = True;
    return -1;
}

// Turns a failed transport call into the -1 the handlers return, and records in DiscRcvd when the
// cause was a peer that has gone. File, Line and Func come from the caller, so that the debug line
// shows the place of the failure and not this helper. Other codes leave no line here; the caller
// reports them.
int OpLostAt(const char *File, int Line, const char *Func, char Counter, int Rc)
{
    if (Rc == VYS_EPEERGONE) {
        if (VysDbgOn(Counter, 0)) VysDbgLine(File, Line, Func, Counter, false, "Disconnected\n");
        DiscRcvd = True;
    }
    return -1;
}

// Sends the post-connect data block by block until PostConnect sets OP_ENDMARK, which gives 0, or
// fails, which gives its own code. HeaderRoom bytes are kept at the front of each block, and Fill,
// when given, completes them once the length is known.
int OpPostConnectLoop(const char *Func, char Counter, int HeaderRoom, int MaxChars, OP_FILLHDR Fill)
{
    for (;;) {
        // Both start afresh for each block: the length already counts the header room, and a flag
        // from the last block must not end the loop.
        int DataLength = HeaderRoom, BlockFlags = 0;
        int rc = PostConnect(&DataLength, MaxChars, Prot->OutprintCharMap, &BlockFlags);
        if (rc != 0) return rc;
        // The mark is tested before the send, so a length that comes together with it is not sent.
        if (static_cast<unsigned>(BlockFlags) & OP_ENDMARK) return 0;
        if (VysDbgOn(Counter, 1))
            VysDbgLine(__FILE__, __LINE__, Func, Counter, false, "PostConnect data length: %d\n", DataLength);
        if (Fill != nullptr) Fill(DataLength);
        if (OpSendRule(Func, Counter, Outprint.SendBuf, DataLength) != 0) return -1;
    }
}

int OpPreDisconRule(const char *Func, char Counter, int HeaderRoom, OP_FILLHDR Fill, OP_EOJSYNC EndOfJob)
{
    int DataLength = HeaderRoom;
    PreDiscon(&DataLength, Prot->OutprintCharMap);
    // The count began at HeaderRoom, so a value no larger means that nothing was mapped. With a
    // HeaderRoom of 4, a result of 4 would be a bare header and is not sent, while 5 sends five
    // bytes. The end of job follows either way, unless the send fails.
    if (DataLength <= HeaderRoom) return EndOfJob(0);
    if (VysDbgOn(Counter, 1))
        VysDbgLine(__FILE__, __LINE__, Func, Counter, false, "PreDisconnect data length: %d\n", DataLength);
    if (Fill != nullptr) Fill(DataLength);
    if (OpSendRule(Func, Counter, Outprint.SendBuf, DataLength) != 0) return -1;
    return EndOfJob(0);
}

// ---- Row 0 ------------------------------------------------------------------------------

int DefaultPreConnect(uchar **HeaderPtr, int *HeaderLen)
{
    VYS_DBG_ENTER('a');
    VYS_DBG_DTL('a', "Hdr: 0x%p Len: %#x\n", static_cast<void *>(*HeaderPtr), static_cast<unsigned>(*HeaderLen));
    *HeaderLen = Outprint.CUDLen;
    *HeaderPtr = Outprint.CUDPtr;
    // The caller's header values were copied before this call, so a change that PreConnect made to
    // CUDLen or CUDPtr would not reach the caller.
    int rc = PreConnect();
    VYS_DBG_DTL('a', "Hdr: 0x%p Len: %d\n", static_cast<void *>(*HeaderPtr), *HeaderLen);
    VYS_DBG_RETURN('a', rc);
}

int DefaultPostConnect()
{
    VYS_DBG_ENTER('b');
    // With this flag no block goes out until WaitForSignal has returned 0; another result ends the
    // phase with nothing sent.
    if (Outprint.Flags & OPF_GOAHEAD)
        if (int rc = WaitForSignal(); rc != 0) VYS_DBG_RETURN('b', rc);
    VYS_DBG_RETURN('b', OpPostConnectLoop(__func__, 'b', 0, OP_BLOCK, nullptr));
}

int DefaultPreSend(int *DataLength, int *Flags)
{
    VYS_DBG_ENTER('c');
    *DataLength = 0;
    *Flags = 0;
    VYS_DBG_DTL('c', "Len: %#x Flags %#x\n", static_cast<unsigned>(*DataLength), static_cast<unsigned>(*Flags));
    // The mapper and the end-of-job function come from Prot, not from this row. That is why the FF
    // row can keep this slot and still have its own FFEOJSync used.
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

// The end-of-job function is named here and not taken from Prot, so a row whose own function must
// run in this phase needs its own slot, as FF has. The LPR row keeps this one and sends its last
// job from LprPostDiscon instead.
int DefaultPreDiscon()
{
    VYS_DBG_ENTER('e');
    VYS_DBG_RETURN('e', OpPreDisconRule(__func__, 'e', 0, nullptr, DefaultEOJSync));
}

int DefaultPostDiscon()
{
    VYS_DBG_ENTER('f');
    PostDiscon();
    VYS_DBG_RETURN('f', 0);
}

// Appends one byte to SendBuf unchanged: 'A' at offset 5 is stored at index 5 and leaves the
// offset at 6. Outside the buffer the byte is dropped without a report and the offset stays as it
// was.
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

// Every slot is named: a slot left out fails the build (missing-field-initializers).
constinit const ProtoFuncs OutprintFuncs[OP_NTYPES] = {
    OP_GENERIC_ROW,   // 0 generic
    {
        // 1 "TNET"
        .OutprintPreConnect = DefaultPreConnect, .OutprintPostConnect = TelnetPostConnect,
        .OutprintPreSend = DefaultPreSend, .OutprintPostSend = DefaultPostSend,
        .OutprintPreDiscon = TelnetPreDiscon, .OutprintPostDiscon = DefaultPostDiscon,
        .OutprintCharMap = TelnetCharMap, .OutprintEOJSync = TelnetEOJSync,
    },
    {
        // 2 "ZDX"
        .OutprintPreConnect = DefaultPreConnect, .OutprintPostConnect = ZDXPostConnect,
        .OutprintPreSend = ZDXPreSend, .OutprintPostSend = DefaultPostSend,
        .OutprintPreDiscon = ZDXPreDiscon, .OutprintPostDiscon = DefaultPostDiscon,
        .OutprintCharMap = DefaultCharMap, .OutprintEOJSync = ZDXEOJSync,
    },
    {
        // 3 "Y13": its end of job ends the call, so it runs only from the pre-disconnect phase
        .OutprintPreConnect = Y13PreConnect, .OutprintPostConnect = Y13PostConnect,
        .OutprintPreSend = Y13PreSend, .OutprintPostSend = DefaultPostSend,
        .OutprintPreDiscon = Y13PreDiscon, .OutprintPostDiscon = DefaultPostDiscon,
        .OutprintCharMap = DefaultCharMap, .OutprintEOJSync = DefaultEOJSync,
    },
    {
        // 4 "FF"
        .OutprintPreConnect = DefaultPreConnect, .OutprintPostConnect = DefaultPostConnect,
        .OutprintPreSend = DefaultPreSend, .OutprintPostSend = DefaultPostSend,
        .OutprintPreDiscon = FFPreDiscon, .OutprintPostDiscon = DefaultPostDiscon,
        .OutprintCharMap = DefaultCharMap, .OutprintEOJSync = FFEOJSync,
    },
    {
        // 5 "LPR"
        .OutprintPreConnect = LprPreConnect, .OutprintPostConnect = DefaultPostConnect,
        .OutprintPreSend = LprPreSend, .OutprintPostSend = DefaultPostSend,
        .OutprintPreDiscon = DefaultPreDiscon, .OutprintPostDiscon = LprPostDiscon,
        .OutprintCharMap = DefaultCharMap, .OutprintEOJSync = LprEOJSync,
    },
};
