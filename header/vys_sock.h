// Socket provider: TCP over stream sockets, row 1 (SOCKET) of TpFuncs.
// TSDU 4096 on every endpoint; no call user data, no expedited data.
#pragma once

#include "vys_iov.h"
#include "vys_types.h"

extern const transport_funcs SocTpRow;

enum { SOC_TSDU = 4096, SOC_BACKLOG = 200, SOC_ADDRBUF = 80, SOC_ADDRLEN = 16, SOC_MAXPIECES = VYS_IOV_MAX };

// Slots; contracts as the row type states them. Codes: 11092 call user data,
// 11096 socket(), 11097 bind, 11099 connect, 11100 peer closed or reset,
// 11101 close, 11102 send, 11103 receive, 11104 disconnect (fault injection),
// 11108 listen, 11109 accept, 11110/11113 nothing to accept, 11053 poll,
// 11093 poll inconsistency or a transport that takes no more bytes, 13 no data yet.
int SocConnect(uchar *Device, uchar *CalledAddr, uchar *CallingAddr, int *ConnectFd, int *TsduSize,
               int *ServiceType, GETADDR GetAddr, int CudLen, uchar *Cud);
int SocDisconnect(int Fd, int ServiceType, int DiscPend, disc_descriptor *DiscDesc, int ReleaseType);
int SocListenInit(int *ListenFd, uchar *Device, uchar *CalledAddr, GETADDR GetAddr);
int SocListen(int ListenFd);
int SocAccept(int ListenFd, int *AcceptFd, int *TsduSize, int *ServiceType, uchar *Device, uchar *MoreCalls,
              uchar *CalledAddr, GETADDR GetAddr, uchar *CallingAddr, int *CallingAddrLen, uchar *Cud,
              int *CudLen);
int SocOpen(int *Fd, char *Device, int *TsduSize, int *ServiceType);
int SocClose(int Fd, VYSBOOL DoDelay, VYSBOOL Unbind);
int SocSend(int Fd, uchar *Buffer, int Length, int Flags, int TiduSize, disc_descriptor *DiscDesc);
int SocSendX(int Fd, uchar *Buffer, int Length, disc_descriptor *DiscDesc);
int SocReceive(int Fd, uchar *Buffer, int *Length, int *Flags, disc_descriptor *DiscDesc);
int SocRecWait(int Fd, uchar *Buffer, int *Length, int *Flags, disc_descriptor *DiscDesc);
// One message of up to SOC_MAXPIECES pieces in one sendmsg / recvmsg
// (repeated only where a signal or the socket cuts a call short). Empty
// pieces are skipped; more pieces or one without a buffer: 11102 / 11103.
int SocSendV(int Fd, const iovec *Pieces, int Count, disc_descriptor *DiscDesc);
int SocRecWaitV(int Fd, const iovec *Pieces, int Count, int *Flags, disc_descriptor *DiscDesc);
int SocWaitEvent(event_table *EventTable, int NumEntries, int Timeout);
int SocFcntl(int Fd, int Flag, uchar Setting);
int SocIOctl(int Fd, int Request, int Argument);
int SocSync(int Fd);

// Between SocBatch(Fd, true) and SocBatch(Fd, false) the messages sent on a
// TCP session wait in the kernel and leave in full segments; the second call
// sends what waits at once. On another transport it does nothing.
void SocBatch(int Fd, bool On);

// Sets TCP_NODELAY on SockFd unless DisableNagle is 0 (read from
// JX_DISABLENAGLE on first use). Returns the setsockopt() result; callers ignore it.
int SocDisableNagle(int SockFd);
