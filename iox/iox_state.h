// iox's process-wide state and the request cycle shared by its calls.
#pragma once

#include "vys_codes.h"
#include "vys_rf.h"
#include "vys_types.h"

#include <cstddef>
#include <cstdint>

enum {
    IOX_NOSESSION = 0,
    IOX_CONNECTED = 1,      // opened by RfcConnect
    IOX_SHARED = 2,         // handed out or taken in
    IOX_REPLY_DATA = 1024,  // data buffer of a reply that carries no item
    IOX_DRAIN_BUF = 10000,  // buffer of RfcClose's draining receives
    IOX_LOCKS_LEN = 1024,
    IOX_LOCKS_MAX = 254,    // characters kept of each lock-code text
    IOX_HDR_LEN = 10,       // bytes kept of a read header
};

struct iox_handle {
    VYS_SREF Handle;
    int State;
};

struct iox_state {
    iox_handle Shandle;
    uint8_t FileMode;
    uint8_t DictMode;
    uint8_t LockMode;
    uint8_t SelectMode;
    uint8_t WriteFlags[2];
    int WriteFlagsLen;
    uint8_t ReadFlagsDate[IOX_HDR_LEN];
    int ReadFlagsDateLen;
    int ReadRestRetCode;
    int DropRest;           // 1: the rest of a reply nobody may fetch is waiting
    char Retrievals[IOX_LOCKS_LEN];
    char Updates[IOX_LOCKS_LEN];
};

extern iox_state Iox;

// Resets the open options (FileMode, DictMode) to their defaults.
void IoxResetOpenOptions();

// Stores an item header as the header of the last item read: its length as
// received, at most IOX_HDR_LEN of its bytes.
void IoxStoreHeader(const uint8_t *Hdr, size_t Len);

// Receives and drops the rest of a reply still waiting (RfcRead's 2005 that
// was not fetched, IoxReadLock's 11005): 0, or the receive's failure.
int IoxDropRest();

// The rest of the last reply is left for RfcReadRest (pending mark 2005).
inline void IoxKeepRest()
{
    Iox.ReadRestRetCode = RFC_EMOREDATA;
    Iox.DropRest = 0;
}

// One request and its reply. Qual and Data make the request; the reply's
// qualifier goes to a 255-byte buffer and its data to RData (RDataLen bytes
// of room, IOX_REPLY_DATA when RData is null). Reply receives Function,
// Reference and the lengths. Returns the send or receive result unchanged
// (11005 included: the rest is dropped by the next request unless the
// caller keeps it with IoxKeepRest); a complete reply with Function 0 gives
// 0, a refusal the code VysSetError gives for it.
struct iox_reply {
    int Arrived;        // 1 when a reply (or its first piece) was received
    int Function;
    int Reference;
    int QualLength;
    int DataLength;
    uint8_t Qual[RF_MAX_QUAL];
};
int IoxRequest(uint16_t Function, long Ref, const uint8_t *Qual, size_t QualLen, const void *Data, size_t DataLen,
               iox_reply *Reply, char *RData, int RDataLen);
