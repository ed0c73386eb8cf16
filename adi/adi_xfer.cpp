// The transfer of the ADI gateways: the buffer, one message each way, and
// the loop that moves them.
#include "adi_xfer.h"

#include "vyc_servs.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_dbg.h"
#include "vys_event.h"
#include "vys_tlayer.h"
#include "vys_tli.h"
#include "vys_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <vector>

uchar *Data = nullptr;
int SizeOfData = 0;

namespace {

// A dump of the data after its title line, at the detail level of 'b'.
void DumpData(const char *Func, int Line, const char *Title, const uchar *Bytes, int Length)
{
    if (!VysDbgOn('b', 2)) return;
    VysDbgLine(__FILE__, Line, Func, 'b', false, "%s\n", Title);
    // 53 characters a line of 8 bytes, and the terminator.
    std::vector<char> text(static_cast<size_t>(Length / 8 + 1) * 53 + 1);
    size_t n = VysFormatDump(Bytes, Length, text.data(), text.size());
    fwrite(text.data(), 1, n, stderr);
    fflush(stderr);
}

// Whether the Kvl connection delivers units with an end mark.
bool KeepsUnits(int SwType, int TpFd) { return SwType == VYS_SW_TLI && TliKeepsUnits(TpFd); }

} // namespace

void AdiStart(int *Argc, char **Argv, const char *Service)
{
    VysDbgSwitch(Argc, Argv);
    VysDbgSetExitLabel("RetCode = ");
    ServName = Service;
}

int AllocSpace(int SizeRequired)
{
    VYS_DBG_ENTER('b');
    if (SizeRequired > SizeOfData || Data == nullptr) {
        const int size = SizeRequired > 0 ? SizeRequired : 1;
        void *grown = realloc(Data, static_cast<size_t>(size));
        if (grown == nullptr) {
            VYS_DBG_ERR('b', "No memory for %d bytes\n", size);
            VYS_DBG_RETURN('b', VYS_ENOMEM);
        }
        VYS_DBG_DTL2('b', "%s %d bytes\n", Data == nullptr ? "Allocated" : "Reallocated", size);
        Data = static_cast<uchar *>(grown);
        SizeOfData = size;
    }
    VYS_DBG_RETURN('b', VYS_OK);
}

int MsgForKvl(VYS_SREF Shandle, int TpFd, int SwType, int TiduSize)
{
    VYS_DBG_ENTER('b');
    if (AllocSpace(1) != VYS_OK) VYS_DBG_RETURN('b', VYS_ENOMEM);
    // No qualifier buffer: a qualifier is dropped.
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = Data, .MaxQualLength = 0, .MaxDataLength = SizeOfData};
    int rc = VycRecWaitMsg(Shandle, &m);
    int length = m.DataLength;
    if (rc == VYS_EMOREDATA || rc == VYS_EQUALCUTMORE) {
        // The block's maximum data length is now the message's whole length.
        const int whole = m.MaxDataLength;
        VYS_DBG_DTL2('b', "Message of %d bytes, %d received\n", whole, length);
        if (whole <= length || AllocSpace(whole) != VYS_OK) VYS_DBG_RETURN('b', VYS_ENOMEM);
        mcb rest = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
                    .DataBuffer = Data + length, .MaxQualLength = 0, .MaxDataLength = whole - length};
        rc = VycRecWaitMsg(Shandle, &rest);
        if (rc != VYS_OK && rc != VYS_EQUALCUT) {
            VYS_DBG_ERR('b', "RecWait failed, RetCode = %d\n", rc);
            VYS_DBG_RETURN('b', rc);
        }
        length += rest.DataLength;
    }
    if (rc == VYS_OK || rc == VYS_EQUALCUT) {
        DumpData(__func__, __LINE__, "Data to KVL", Data, length);
        disc_descriptor disc{};
        rc = TpFuncs[SwType]->Send(TpFd, Data, length, 0, TiduSize, &disc);
        if (rc != VYS_OK) VYS_DBG_ERR('b', "Send failed, RetCode = %d\n", rc);
        VYS_DBG_RETURN('b', rc);
    }
    if (rc == VYS_ENOMSG) {
        VYS_DBG_DTL2('b', "no data for receive\n");
        VYS_DBG_RETURN('b', VYS_OK);
    }
    VYS_DBG_ERR('b', "RecWait failed, RetCode = %d\n", rc);
    VYS_DBG_RETURN('b', rc);
}

int MsgFromKvl(VYS_SREF Shandle, int TpFd, int SwType)
{
    VYS_DBG_ENTER('b');
    const transport_funcs *tp = TpFuncs[SwType];
    disc_descriptor disc{};
    int length = 0;
    int flags = 0;
    int rc = AllocSpace(ADI_STREAM_ROOM);
    if (rc == VYS_OK && KeepsUnits(SwType, TpFd)) {
        // A unit: the pieces up to the one without "more", the buffer
        // growing by the length of the piece just read.
        int got = SizeOfData;
        rc = tp->RecWait(TpFd, Data, &got, &flags, &disc);
        length = got;
        while (rc == VYS_OK && flags == T_MORE && got > 0) {
            if (AllocSpace(length + got) != VYS_OK) {
                rc = VYS_ENOMEM;
                break;
            }
            rc = tp->RecWait(TpFd, Data + length, &got, &flags, &disc);
            if (rc == VYS_OK) length += got;
        }
    } else if (rc == VYS_OK) {
        // A stream: what has arrived is the message.
        int got = SizeOfData;
        rc = VysRecvUpTo(tp, TpFd, Data, &got, &flags, &disc);
        length = rc == VYS_OK ? got : 0;
    }
    VYS_DBG_DTL2('b', "Length received = %d\n", length);
    if (rc != VYS_OK) {
        VYS_DBG_ERR('b', "RecWait failed, RetCode = %d\n", rc);
        VYS_DBG_RETURN('b', rc);
    }
    DumpData(__func__, __LINE__, "Data from KVL", Data, length);
    rc = VycSend(Shandle, Data, length);
    if (rc != VYS_OK) VYS_DBG_ERR('b', "VycSend failed, RetCode = %d\n", rc);
    VYS_DBG_RETURN('b', rc);
}

void DataXfer(VYS_SREF Shandle, int ShandleFd, int TpFd, int SwType, int ServiceType, int TiduSize)
{
    VYS_DBG_ENTER('1');
    enum { SESS = 0, KVL = 1 };
    constexpr short In = POLLIN | POLLPRI;
    pollfd p[2] = {{.fd = ShandleFd, .events = POLLOUT, .revents = 0}, {.fd = TpFd, .events = POLLOUT, .revents = 0}};
    int rc = VYS_OK;
    while (rc == VYS_OK) {
        VYS_DBG_TIMED('1', 2, "events = %x %x Timeout = %d\n", p[SESS].events, p[KVL].events, -1);
        p[SESS].revents = p[KVL].revents = 0;
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            VYS_DBG_ERR('1', "POLL() failed errno = %d\n", errno);
            rc = VYS_ESIGPOLL;
            break;
        }
        const short sess = p[SESS].revents, kvl = p[KVL].revents;
        if ((sess & ~p[SESS].events) != 0 || (kvl & ~p[KVL].events) != 0) {
            VYS_DBG_ERR('1', "poll failed revents in = %x revents out = %x\n", sess, kvl);
            // A side that hung up may still hold what it sent before (a
            // framed device's peer hangs up with its last units unread):
            // that is moved first, and its receive then reports the end.
            rc = VYS_OK;
            if ((kvl & (POLLHUP | POLLERR | POLLNVAL)) == POLLHUP)
                while (rc == VYS_OK) rc = MsgFromKvl(Shandle, TpFd, SwType);
            if ((sess & (POLLHUP | POLLERR | POLLNVAL)) == POLLHUP)
                while (rc == VYS_OK) rc = MsgForKvl(Shandle, TpFd, SwType, TiduSize);
            if (rc == VYS_OK) rc = VYS_ESIGPOLL;
            break;
        }
        // A side seen writable lets the other side be read.
        if (sess & POLLOUT) {
            p[SESS].events &= ~POLLOUT;
            p[KVL].events |= In;
        }
        if (kvl & POLLOUT) {
            p[KVL].events &= ~POLLOUT;
            p[SESS].events |= In;
        }
        if (sess & In) {
            p[SESS].events &= ~In;
            p[KVL].events |= POLLOUT;
            rc = MsgForKvl(Shandle, TpFd, SwType, TiduSize);
        }
        // The Kvl side is served in this round unless the session's move failed.
        if (rc == VYS_OK && (kvl & In)) {
            p[KVL].events &= ~In;
            p[SESS].events |= POLLOUT;
            rc = MsgFromKvl(Shandle, TpFd, SwType);
        }
    }
    VYS_DBG_TIMED('1', 2, "Transfer ended, RetCode = %d\n", rc);
    if (VycDisconnect(Shandle) != VYS_OK) VYS_DBG_ERR('1', "VycDisconnect failed\n");
    disc_descriptor none{};
    if (TpFuncs[SwType]->Disconnect(TpFd, ServiceType, 0, &none, 1) != VYS_OK) VYS_DBG_ERR('1', "Disconnect failed\n");
    VYS_DBG_RETURN_VOID('1');
}
