// Scalar types, the message block and the transport/address rows of the
// session interface. Shared by the library and every program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

typedef unsigned char uchar;
typedef unsigned long ulong;

typedef uint16_t VYS_SREF;       // session handle: index into ConTable
typedef VYS_SREF *VYS_PSREF;
typedef uint16_t VYS_FUNCTION;   // message function code
typedef uint8_t VYS_REF;         // message reference
typedef uint8_t VYS_FLAGS;       // connect and accept flags
typedef uint8_t VYS_TIMEOUT;     // time-out in minutes

enum VYSBOOL { False = 0, True = 1 };

// Message block: the caller owns both buffers.
struct mcb {
    VYS_FUNCTION Function;
    VYS_REF Reference;
    int QualLength;
    int DataLength;
    uchar *QualBuffer;
    uchar *DataBuffer;
    int MaxQualLength;
    int MaxDataLength;
};
typedef mcb VYS_MCB;
typedef mcb *VYS_PMCB;

// Disconnect information exchanged with the providers.
struct disc_descriptor {
    int Reason;
    int Length;
    uchar Data[64];
};

// One descriptor to wait on; same layout as struct pollfd.
struct event_table {
    int Fd;
    short ReqEvents;
    short RcvEvents;
};

// Printable transport address filled by a CommAddr slot.
struct address {
    uchar Nsap[81];
    uchar Tsap[65];
    int NsapLen;
    int TsapLen;
};

// Address conversion, in place: text in, binary address and its length out.
typedef int (*GETADDR)(int *Length, uchar *AddrBuff);
typedef int (*VYS_RECFUN)(int Fd, uchar *Buffer, int *Length, int *Flags, disc_descriptor *DiscDesc);

// Transport provider row; the slot order is fixed.
struct transport_funcs {
    int (*Connect)(uchar *Device, uchar *CalledAddr, uchar *CallingAddr, int *ConnectFd, int *TsduSize,
                   int *ServiceType, GETADDR GetAddr, int CudLen, uchar *Cud);
    int (*Disconnect)(int Fd, int ServiceType, int DiscPend, disc_descriptor *DiscDesc, int ReleaseType);
    int (*ListenInit)(int *ListenFd, uchar *Device, uchar *CalledAddr, GETADDR GetAddr);
    int (*Listen)(int ListenFd);
    int (*Accept)(int ListenFd, int *AcceptFd, int *TsduSize, int *ServiceType, uchar *Device, uchar *MoreCalls,
                  uchar *CalledAddr, GETADDR GetAddr, uchar *CallingAddr, int *CallingAddrLen, uchar *Cud,
                  int *CudLen);
    int (*Open)(int *Fd, char *Device, int *TsduSize, int *ServiceType);
    int (*Close)(int Fd, VYSBOOL DoDelay, VYSBOOL Unbind);
    int (*Send)(int Fd, uchar *Buffer, int Length, int Flags, int TsduSize, disc_descriptor *DiscDesc);
    int (*Sendx)(int Fd, uchar *Buffer, int Length, disc_descriptor *DiscDesc);
    VYS_RECFUN Receive;
    VYS_RECFUN RecWait;
    int (*WaitEvent)(event_table *EventTable, int NumEntries, int Timeout);
    int (*FdControl)(int Fd, int Flag, uchar Setting);
    int (*IOControl)(int Fd, int Request, int Argument);
    int (*Sync)(int Fd);
    int Supported;
    // Optional, null where a row has none. SendV sends the pieces in order as
    // one message; RecWaitV fills the pieces in order with exactly their
    // lengths, waiting. Results as Send and RecWait.
    int (*SendV)(int Fd, const iovec *Pieces, int Count, disc_descriptor *DiscDesc) = nullptr;
    int (*RecWaitV)(int Fd, const iovec *Pieces, int Count, int *Flags, disc_descriptor *DiscDesc) = nullptr;
};

// Address-module row.
struct hardware_funcs {
    GETADDR GetAddr;
    int (*CommAddr)(uchar *RawAddr, int RawAddrLen, address *Addr);
    int Supported;
};

// Supported bits, named by value.
enum {
    VYS_TP_PASSFD = 1,      // endpoint can be passed to a running server
    VYS_TP_POLLALWAYS = 2,  // hubd reads channels without a poll event
    VYS_HW_USABLE = 1,      // provider usable
    VYS_HW_BYTEMOD = 2,     // character sessions served by bytemod
};

// SwType values.
enum { VYS_SW_TLI = 0, VYS_SW_SOCKET = 1, VYS_SW_X25 = 2, VYS_SW_WEX = 3 };
// HwType values.
enum {
    VYS_HW_TELVA2 = 0, VYS_HW_TCP = 1, VYS_HW_RETIX = 2, VYS_HW_LOOPBACK = 3, VYS_HW_CORVAN = 4,
    VYS_HW_KESTRIX = 5, VYS_HW_QVL = 6, VYS_HW_RAW = 7, VYS_HW_SUNLINK = 8,
};

struct stats_info {
    int TxCount;
    int RxCount;
    int TxMsgCount;
    int RxMsgCount;
};

// Connection block: one per session handle.
struct conn_blk {
    int Link;
    int FileDesc;
    int Status;
    int TsduSize;
    int ServiceType;
    int ResourceNumber;
    disc_descriptor DiscInfo;
    stats_info StatsInfo;
    uint8_t SoftwareIndex;
    uint8_t HardwareIndex;
    const transport_funcs *Tp;
    const hardware_funcs *Hw;
    int RcvMoreData;
    mcb *SessionMsgH;
};

// conn_blk.Status values besides result codes.
enum {
    VYS_ST_FREE = 0,
    VYS_ST_OPEN = 1,
    VYS_ST_MORE = 2,        // data of the last message not all read
    VYS_ST_ATTACHDISC = 3,  // attached process disconnected (termhost); treated like 1
    VYS_ST_TAKEN = 128,     // endpoint taken over by terminal control
};

// Route-file record of a transport destination or listening endpoint; the same
// record travels in IPC messages, so its layout is fixed (220 bytes).
struct host_descriptor {
    uchar Device[50];
    uchar NetworkAddr[80];
    int SwType;
    int HwType;
    uchar NetworkInfo[80];
};
static_assert(sizeof(host_descriptor) == 220, "host_descriptor layout");

// Kind of a resolved route entry.
enum ROUTE_FILE_TYPE : int { DEntry = 0, QEntry = 1 };
