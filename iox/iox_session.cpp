// iox: process-wide state, the session calls and the request cycle.
#include "iox.h"
#include "iox_state.h"

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vys_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Keeps the one session of the process and runs the request cycle over it. RfcConnect opens a
// session and RfcSetAccount takes one in by handle; both store it in Iox, and IoxRequest sends and
// receives over the handle found there. A reply larger than its buffer leaves a rest waiting,
// marked in ReadRestRetCode or DropRest, which IoxDropRest must empty before the next message goes
// out. The calls share Iox and the static buffers and take no lock, so callers must not let them
// overlap.
iox_state Iox = {
    .Shandle = {.Handle = 0, .State = IOX_NOSESSION},
    .FileMode = RF_OPEN_DEFAULT,
    .DictMode = 0,
    .LockMode = RF_LOCK_DEFAULT,
    .SelectMode = 0,
    .WriteFlags = {0, 0},
    .WriteFlagsLen = 0,
    .ReadFlagsDate = {},
    .ReadFlagsDateLen = 0,
    .ReadRestRetCode = 0,
    .DropRest = 0,
    .Retrievals = "",
    .Updates = "",
};

namespace {

enum {
    IOX_CONNECT_FLAGS = 0,
    IOX_CONNECT_TIMEOUT = 1,    // minutes
    IOX_TEXT_LEN = 256,         // user or account text with its password
};

// Text, then "," and Secret when Secret is not empty. 0, or -1 when it does not fit.
int JoinSecret(const char *Text, const char *Secret, char (&Out)[IOX_TEXT_LEN])
{
    // snprintf returns the length the full text would have, so n of 256 or more means it was cut.
    // A Text of 200 characters with a Secret of 55 makes 256 and gives -1; with 54 it just fits.
    int n = *Secret ? snprintf(Out, sizeof Out, "%s,%s", Text, Secret) : snprintf(Out, sizeof Out, "%s", Text);
    return n < 0 || static_cast<size_t>(n) >= sizeof Out ? -1 : 0;
}

const char *OrEmpty(const char *s) { return s ? s : ""; }

} // namespace

void IoxResetOpenOptions()
{
    Iox.FileMode = RF_OPEN_DEFAULT;
    Iox.DictMode = 0;
}

void IoxStoreHeader(const uint8_t *Hdr, size_t Len)
{
    // The length is stored uncut: a 14-byte header stores 14 while 10 bytes are copied, so a
    // reader of ReadFlagsDate must bound itself by IOX_HDR_LEN as well.
    Iox.ReadFlagsDateLen = static_cast<int>(Len);
    memcpy(Iox.ReadFlagsDate, Hdr, std::min<size_t>(Len, IOX_HDR_LEN));
}

int IoxDropRest()
{
    // Either mark means a rest is waiting. With neither set, a receive here would wait for a
    // message that no request has asked for.
    if (Iox.ReadRestRetCode != RFC_EMOREDATA && !Iox.DropRest) return 0;
    static char rest[IOX_REPLY_DATA];
    int drc;
    do {
        mcb skip = {.Function = 0,
                    .Reference = 0,
                    .QualLength = 0,
                    .DataLength = 0,
                    .QualBuffer = nullptr,
                    .DataBuffer = reinterpret_cast<uchar *>(rest),
                    .MaxQualLength = 0,
                    .MaxDataLength = IOX_REPLY_DATA};
        drc = VysRecWaitMsg(Iox.Shandle.Handle, &skip);
    } while (drc == VYS_EMOREDATA);
    // Both marks are cleared even when the receive failed, so the next request does not try to
    // drain again.
    Iox.ReadRestRetCode = 0;
    Iox.DropRest = 0;
    // The receive offers no room for a qualifier, so a cut one counts as success.
    return drc == VYS_EQUALCUT ? 0 : drc;
}

int IoxRequest(uint16_t Function, long Ref, const uint8_t *Qual, size_t QualLen, const void *Data, size_t DataLen,
               iox_reply *Reply, char *RData, int RDataLen)
{
    *Reply = iox_reply{};
    if (QualLen > RF_MAX_QUAL) return VYS_EQUALLONG;
    // The rest of an item the caller did not fetch is dropped, so it is never
    // taken for this request's reply.
    if (int drc = IoxDropRest(); drc != 0) return drc;
    // Just the low byte of Ref is sent: 0x1234 goes out as 0x34.
    mcb out = {.Function = Function,
               .Reference = static_cast<VYS_REF>(Ref & 0xFF),
               .QualLength = static_cast<int>(QualLen),
               .DataLength = static_cast<int>(DataLen),
               .QualBuffer = const_cast<uint8_t *>(Qual),
               .DataBuffer = static_cast<uchar *>(const_cast<void *>(Data)),
               .MaxQualLength = 0,
               .MaxDataLength = 0};
    int rc = VysSendMsg(Iox.Shandle.Handle, &out);
    if (rc != 0) return rc;

    static char replyData[IOX_REPLY_DATA];
    // Without a caller's buffer the data lands in a static one and RDataLen is ignored; the caller
    // then gets the lengths, the qualifier and the code, but not the data.
    if (!RData) {
        RData = replyData;
        RDataLen = IOX_REPLY_DATA;
    }
    mcb in = {.Function = 0,
              .Reference = 0,
              .QualLength = 0,
              .DataLength = 0,
              .QualBuffer = Reply->Qual,
              .DataBuffer = reinterpret_cast<uchar *>(RData),
              .MaxQualLength = RF_MAX_QUAL,
              .MaxDataLength = RDataLen};
    rc = VysRecWaitMsg(Iox.Shandle.Handle, &in);
    // Copied before rc is checked, so these fields are set after a failed receive too; Arrived
    // tells whether they describe a reply.
    Reply->Function = in.Function;
    Reply->Reference = in.Reference;
    Reply->QualLength = in.QualLength;
    Reply->DataLength = in.DataLength;
    if (rc != 0 && rc != VYS_EMOREDATA) return rc;
    Reply->Arrived = 1;
    // The rest of a reply is dropped by the next request unless the caller
    // takes it over for RfcReadRest.
    if (rc == VYS_EMOREDATA) Iox.DropRest = 1;
    // A refusal takes precedence over VYS_EMOREDATA, but DropRest is already set by then, so the
    // rest of a long refusal is still drained.
    if (in.Function != 0) return VysSetError(in.Function);
    return rc;
}

int RfcStartUp()
{
    VysTraceScope t("RfcStartUp");
    return 0;
}

int RlcStartUp()
{
    VysTraceScope t("RlcStartUp");
    return 0;
}

int RfcConnect(const char *System, const char *User, const char *Password, const char *Account,
               const char *AccountPassword)
{
    VysTraceScope t("RfcConnect");
    System = OrEmpty(System);
    User = OrEmpty(User);
    Password = OrEmpty(Password);
    Account = OrEmpty(Account);
    AccountPassword = OrEmpty(AccountPassword);
    // An IOX_SHARED session does not stop a connect: on success its handle is replaced without
    // being disconnected.
    if (Iox.Shandle.State == IOX_CONNECTED) return RFC_ECONNECTED;
    {
        char u[64], a[64];
        VysTxtTrcF("RfcConnect", "system %s user %s account %s", System, VysSecretCut(User, u, sizeof u),
                   VysSecretCut(Account, a, sizeof a));
    }

    char userText[IOX_TEXT_LEN], accountText[IOX_TEXT_LEN], system[IOX_TEXT_LEN], server[] = "FILEHOST";
    if (JoinSecret(User, Password, userText) != 0 || JoinSecret(Account, AccountPassword, accountText) != 0)
        return VYS_EUSERID;
    if (snprintf(system, sizeof system, "%s", System) >= static_cast<int>(sizeof system)) return RFC_EUNKNOWNSYS;

    // The wrappers' connect: flags with 0x04 (the account may carry a password), time-out 1 minute.
    VYS_SREF h = 0;
    int rc = VysConnect(&h, system, static_cast<int>(strlen(system)), userText, static_cast<int>(strlen(userText)),
                        accountText, static_cast<int>(strlen(accountText)), server, static_cast<int>(strlen(server)),
                        static_cast<VYS_FLAGS>(static_cast<int>(IOX_CONNECT_FLAGS) | VYS_CF_ACCOUNTPW), IOX_CONNECT_TIMEOUT);
    // Wiped before rc is looked at, so a failed connect clears the passwords too. Unlike a plain
    // memset, explicit_bzero is not optimized away.
    explicit_bzero(userText, sizeof userText);
    explicit_bzero(accountText, sizeof accountText);
    if (rc == VYS_ENOTFOUND) return RFC_EUNKNOWNSYS;
    if (rc != 0) return rc;
    Iox.Shandle = {.Handle = h, .State = IOX_CONNECTED};
    return 0;
}

int RfcDisconnect()
{
    VysTraceScope t("RfcDisconnect");
    if (Iox.Shandle.State == IOX_NOSESSION) return RFC_ENOSESSION;
    int rc = VysDisconnectEx(Iox.Shandle.Handle, 0);
    // The handle is forgotten whatever the disconnect returned, so a second call gives
    // RFC_ENOSESSION.
    Iox.Shandle = {.Handle = 0, .State = IOX_NOSESSION};
    return rc;
}

int RfcGetAccount(long *Handle)
{
    VysTraceScope t("RfcGetAccount");
    if (Iox.Shandle.State == IOX_NOSESSION) return RFC_ENOACCOUNT;
    *Handle = Iox.Shandle.Handle;
    // Once the handle is given out the session counts as shared, and RfcConnect and RfcSetAccount
    // no longer refuse to replace it.
    Iox.Shandle.State = IOX_SHARED;
    return 0;
}

int RfcSetAccount(long Handle)
{
    VysTraceScope t("RfcSetAccount");
    if (Iox.Shandle.State == IOX_CONNECTED) return RFC_ECONNECTED;
    // Handles are 16 bits wide here: 0x10005 is taken in as 5.
    Iox.Shandle = {.Handle = static_cast<VYS_SREF>(Handle & 0xFFFF), .State = IOX_SHARED};
    return 0;
}
