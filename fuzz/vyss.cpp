// The session layer's reading of what the peer sends: one session with the
// layer on over an in-memory row whose stream is the peer's bytes. Byte 6:
// called side (bit 0; else a calling side whose connect reads the accept and
// runs the exchanges), notify function installed (bit 1), level 0 (bit 2);
// the setting bytes are those of the framing target. Then receives (now and
// then a primitive sent, or VyssAsync with the next byte of the stream) until
// the stream is used up or the session fails, and the flush of the disconnect.
#include "fuzz_memrow.h"

#include "vys_ipc.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vyss.h"

#include <cstdint>
#include <memory>

namespace {

// Input while the stream has bytes left; at its end a wait times out, as a
// peer that sends nothing more.
int StreamWait(event_table *E, int N, int)
{
    if (fuzz::MemIn.Pos == fuzz::MemIn.End) return 0;
    for (int i = 0; i < N; ++i) E[i].RcvEvents = E[i].ReqEvents;
    return N;
}

constinit const transport_funcs LayerRow = {
    .Connect = fuzz::MemConnect, .Disconnect = fuzz::MemDisconnect, .ListenInit = nullptr, .Listen = nullptr,
    .Accept = nullptr, .Open = nullptr, .Close = nullptr, .Send = fuzz::MemSend, .Sendx = fuzz::MemSendx,
    .Receive = fuzz::MemReceive, .RecWait = fuzz::MemRecWait, .WaitEvent = StreamWait, .FdControl = nullptr,
    .IOControl = nullptr, .Sync = nullptr, .Supported = 0, .SendV = fuzz::MemSendV, .RecWaitV = fuzz::MemRecWaitV,
};

int Notify(VYS_SREF, VYS_PMCB M)
{
    FUZZ_CHECK(M->Function == VYSS_NOTIFY);
    FUZZ_CHECK(M->QualLength >= 0 && M->QualLength <= 255 && M->DataLength >= 0 && M->DataLength <= 1024);
    return 0;
}

bool Delivered(int Rc)
{
    return Rc == VYS_OK || Rc == VYS_EMOREDATA || Rc == VYS_EQUALCUT || Rc == VYS_EQUALCUTMORE ||
           Rc == VYS_EEXPEDITED || Rc == VYS_EQUALCUTEXP;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietHooks();
    setenv("QUANVYSS", "1", 1);
    VysInitSS();
    FUZZ_CHECK(VyssCapable() == 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 7) return 0;
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    const uint8_t how = Data[6];
    fuzz::mem_stream &In = fuzz::MemIn;
    In.Pos += 1;
    VYS_SREF h = fuzz::MemSession(set.Tsdu);
    VysSetTpRow(VYS_SW_SOCKET, &LayerRow);
    ConTable[h].Tp = &LayerRow;
    FUZZ_CHECK(VyssSetNotify((how & 2) ? Notify : nullptr, nullptr) == VYS_OK);

    bool open;
    if (how & 1) {
        open = VyssRcvConnectFlags(h, VYSS_CF_BIT) == VYS_OK;
    } else {
        int rc = fuzz::MemAttempt(h, (how & 4) ? 0 : 1, false);
        FUZZ_CHECK(rc >= 0);
        open = rc == VYS_OK;
    }

    const int qroom = set.QualRoom, droom = set.DataRoom;
    std::unique_ptr<uchar[]> qual(new uchar[qroom ? qroom : 1]);
    std::unique_ptr<uchar[]> data(new uchar[droom ? droom : 1]);
    static const VYS_FUNCTION prims[3] = {VYSS_P_SYSTYPE, VYSS_P_NOTIFY, 0x6999};
    for (int call = 0; open && call < 200; ++call) {
        if (call % 5 == 4) {
            uchar q[3] = {'q', 'u', 'a'};
            mcb p = {.Function = prims[call % 3], .Reference = 1, .QualLength = 3, .DataLength = 0, .QualBuffer = q,
                     .DataBuffer = nullptr, .MaxQualLength = 0, .MaxDataLength = 0};
            int rc = VysSendMsg(h, &p);
            FUZZ_CHECK(rc == VYS_OK || rc == VYSS_ENONOTIFY || rc == VYS_EPEERGONE || rc >= VYS_ECODEBASE);
            continue;
        }
        if (call % 7 == 6 && In.Pos < In.End) {
            int rc = VyssAsync(h, *In.Pos);
            FUZZ_CHECK(rc == 0 || rc == VYSS_HANDLED);
            continue;
        }
        mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = -1, .QualBuffer = qual.get(),
                 .DataBuffer = data.get(), .MaxQualLength = qroom, .MaxDataLength = droom};
        int rc = VysGeneralReceive(h, &m, (set.Modes >> (call % 7)) & 1);
        if (Delivered(rc)) {
            FUZZ_CHECK(m.QualLength >= 0 && m.QualLength <= qroom);
            FUZZ_CHECK(m.DataLength >= 0 && m.DataLength <= droom);
            continue;
        }
        if (rc == VYS_ENOMSG && (In.Pos < In.End || ConTable[h].SessionMsgH != nullptr)) continue;
        break;
    }

    (void)VyssFlushCircuit(h, VYS_ETIMEOUT);
    (void)VyssDisconnected(h);
    // Nothing of the circuit stays: no held message, primitives pass as they are.
    FUZZ_CHECK(ConTable[h].SessionMsgH == nullptr);
    mcb p = {.Function = VYSS_P_SYSTYPE, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = nullptr, .MaxQualLength = 0, .MaxDataLength = 0};
    FUZZ_CHECK(VyssSnd(h, &p) == VYS_OK);
    FUZZ_CHECK(In.Pos <= In.End);
    ConTable[h].FileDesc = 1000;
    ConTable[h].Status = VYS_ST_OPEN;
    VysFreeConnRef(h);
    return 0;
}
