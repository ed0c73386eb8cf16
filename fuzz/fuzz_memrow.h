// An in-memory transport row: receives deliver the bytes of a buffer (as
// many per read as the test sets), sends are counted and dropped.
#pragma once

#include "fuzz_common.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_ipc.h"
#include "vys_session.h"

#include <climits>
#include <cstdint>

namespace fuzz {

struct mem_stream {
    const uint8_t *Pos, *End;
    int Chunk;       // most bytes one read delivers
    int EmptyEvery;  // every n-th read delivers nothing (0: never)
    int Expedited;   // reads report the expedited flag
    int Reads;
    long Sent;       // bytes sent
    uint8_t Disc[2]; // disconnect data the end of the stream reports
    int DiscLen;
};
inline mem_stream MemIn;

inline int MemDeliver(uchar *Buffer, int *Length, int *Flags)
{
    FUZZ_CHECK(*Length >= 0);
    ++MemIn.Reads;
    int n = *Length;
    if (MemIn.EmptyEvery && MemIn.Reads % MemIn.EmptyEvery == 0) n = 0;
    if (n > MemIn.Chunk) n = MemIn.Chunk;
    if (n > MemIn.End - MemIn.Pos) n = static_cast<int>(MemIn.End - MemIn.Pos);
    memcpy(Buffer, MemIn.Pos, static_cast<size_t>(n));
    MemIn.Pos += n;
    *Length = n;
    *Flags = MemIn.Expedited ? 2 : 0;
    return VYS_OK;
}

inline int MemReceive(int, uchar *Buffer, int *Length, int *Flags, disc_descriptor *)
{
    if (MemIn.Pos == MemIn.End) {
        *Length = 0;
        return VYS_NODATA;
    }
    return MemDeliver(Buffer, Length, Flags);
}

inline int MemRecWait(int, uchar *Buffer, int *Length, int *Flags, disc_descriptor *Disc)
{
    if (MemIn.Pos == MemIn.End) {
        *Length = 0;
        if (Disc != nullptr && MemIn.DiscLen > 0) {
            memcpy(Disc->Data, MemIn.Disc, static_cast<size_t>(MemIn.DiscLen));
            Disc->Length = MemIn.DiscLen;
        }
        return VYS_EPEERGONE;   // the peer closed
    }
    return MemDeliver(Buffer, Length, Flags);
}

inline int MemSend(int, uchar *Buffer, int Length, int, int, disc_descriptor *)
{
    FUZZ_CHECK(Length >= 0 && (Length == 0 || Buffer != nullptr));
    MemIn.Sent += Length;
    return VYS_OK;
}

inline int MemSendx(int Fd, uchar *Buffer, int Length, disc_descriptor *D) { return MemSend(Fd, Buffer, Length, 0, 0, D); }

inline int MemSendV(int, const iovec *Pieces, int Count, disc_descriptor *)
{
    FUZZ_CHECK(Count >= 0);
    for (int i = 0; i < Count; ++i) {
        FUZZ_CHECK(Pieces[i].iov_len == 0 || Pieces[i].iov_base != nullptr);
        MemIn.Sent += static_cast<long>(Pieces[i].iov_len);
    }
    return VYS_OK;
}

// Fills every piece, in as many reads as the stream's chunks take; a stream
// that keeps delivering nothing is a failed receive.
inline int MemRecWaitV(int Fd, const iovec *Pieces, int Count, int *Flags, disc_descriptor *Disc)
{
    FUZZ_CHECK(Count >= 0);
    *Flags = 0;
    for (int i = 0; i < Count; ++i) {
        FUZZ_CHECK(Pieces[i].iov_len <= static_cast<size_t>(INT_MAX));
        uchar *p = static_cast<uchar *>(Pieces[i].iov_base);
        int left = static_cast<int>(Pieces[i].iov_len), idle = 0;
        while (left > 0) {
            int n = left;
            int rc = MemRecWait(Fd, p, &n, Flags, Disc);
            if (rc != VYS_OK) return rc;
            if (n == 0 && ++idle > 100) return VYS_ERECEIVE;
            if (n > 0) idle = 0;
            p += n;
            left -= n;
        }
    }
    return VYS_OK;
}

inline int MemDisconnect(int, int, int, disc_descriptor *, int) { return VYS_OK; }

inline int MemConnect(uchar *, uchar *, uchar *, int *Fd, int *Tsdu, int *ServiceType, GETADDR, int, uchar *)
{
    *Fd = 1000;
    *ServiceType = 0;
    if (*Tsdu <= 0) *Tsdu = 4096;
    return VYS_OK;
}

// Input is always there (the stream is in memory).
inline int MemWaitEvent(event_table *E, int N, int)
{
    for (int i = 0; i < N; ++i) E[i].RcvEvents = E[i].ReqEvents;
    return N;
}

inline constinit const transport_funcs MemRow = {
    .Connect = MemConnect, .Disconnect = MemDisconnect, .ListenInit = nullptr, .Listen = nullptr, .Accept = nullptr,
    .Open = nullptr, .Close = nullptr, .Send = MemSend, .Sendx = MemSendx, .Receive = MemReceive,
    .RecWait = MemRecWait, .WaitEvent = MemWaitEvent, .FdControl = nullptr, .IOControl = nullptr, .Sync = nullptr,
    .Supported = 0, .SendV = MemSendV, .RecWaitV = MemRecWaitV,
};

// Six setting bytes: TSDU size, qualifier room, data room (12 bits), bytes
// per read, empty reads, expedited flag and receive modes.
struct mem_setup {
    int Tsdu, QualRoom, DataRoom, Modes;
};
inline mem_setup MemStart(const uint8_t *Data, size_t Size)
{
    static const int tsdus[4] = {4096, 1024, 128, 16};
    mem_setup s = {tsdus[Data[0] & 3], Data[1], (Data[2] << 4 | (Data[3] >> 4)) & 0xFFF, Data[5] >> 1};
    MemIn = {Data + 6, Data + Size, (Data[3] & 0x0F) == 0 ? 1 << 20 : (Data[3] & 0x0F), Data[4] >> 5, Data[5] & 1,
             0, 0, {0, 0}, 0};
    return s;
}

// A session handle on the row (the socket row's slot is given to it).
inline VYS_SREF MemSession(int Tsdu)
{
    VysSetTpRow(VYS_SW_SOCKET, &MemRow);
    VYS_SREF h = 0;
    if (VysGetConnRef(&h) != VYS_OK) abort();
    VysInitTransProvider(h, VYS_SW_SOCKET, VYS_HW_TCP);
    ConTable[h].FileDesc = 1000;
    ConTable[h].TsduSize = Tsdu;
    ConTable[h].ServiceType = 0;
    ConTable[h].ResourceNumber = 0;
    return h;
}

// One session-connect attempt on the row at Level, as alice to FILEHOST (a
// terminal session without a server when Terminal): the connect's result.
inline int MemAttempt(VYS_SREF H, int Level, bool Terminal)
{
    ipc_client_msg s{};
    s.MsgDest = VYS_IPC_TO_HUBD;
    s.MsgType = IPC_CLIENT_ANNOUNCE;
    (void)VysIpcPut(s.System, "SYSA");
    (void)VysIpcPut(s.Userid, "alice");
    (void)VysIpcPut(s.ServerName, Terminal ? "" : "FILEHOST");
    (void)VysIpcPut(s.Lineid, "UNIX-1");
    s.Class = Terminal ? IPC_CLASS_TERMINAL : IPC_CLASS_PROGRAM;
    s.Timeout = 1;
    host_descriptor local{}, dest{};
    memcpy(dest.Device, "tcp", 4);
    memcpy(dest.NetworkAddr, "1203/127.0.0.1", 15);
    dest.SwType = VYS_SW_SOCKET;
    dest.HwType = VYS_HW_TCP;
    local = dest;
    return VysAttemptConnection(&ConTable[H], &s, H, &local, &dest, Level);
}

}   // namespace fuzz
