// Client wrappers over the session services.
#include "vyc_servs.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_session.h"
#include "vys_trace.h"

#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

// Gives clients a string-based interface to the session services: C strings become pointer and
// length pairs, plain buffers become message blocks, and each call runs inside its own trace
// scope. Connects and accepts read the process-wide defaults below, so the option setters must run
// before the call they are meant to affect. The plain receives share DataReceive, which hides the
// qualifier part of a message, while the Msg variants hand the caller's own block straight
// through.
VYS_FLAGS DefaultConnectFlags = 0;
int DefaultConnectTimeout = 1;
VYS_FLAGS DefaultAcceptFlags = 0;
int DefaultAcceptTimeout = 0;

namespace {

// Longest user name and line id that VycAccept keeps; its buffers add one byte for the terminator.
enum { TEXT_MAX = 50 };

// The session services take non-const texts they never change; a null text is empty.
char *Txt(const char *S)
{
    // Gives a null text a valid address. Txt and Len must be called on the same argument, so that
    // this empty text travels with length 0.
    static char Empty[1] = "";
    return S ? const_cast<char *>(S) : Empty;
}

int Len(const char *S) { return S ? static_cast<int>(strlen(S)) : 0; }

int DataReceive(const char *Name, VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength,
                int Mode)
{
    VysTraceScope t(Name);
    // The block offers no room for a qualifier, and the data lands directly in the caller's
    // buffer.
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = Buffer, .MaxQualLength = 0, .MaxDataLength = BufferLength};
    int rc = VysGeneralReceive(Shandle, &m, Mode);
    // The length is reported on failure too; it stays 0 unless the receive has changed it.
    if (RcvLength) *RcvLength = m.DataLength;
    // The caller asked for no qualifier, so losing one counts as success. When data is also left
    // over, only that part of the result is passed on.
    if (rc == VYS_EQUALCUT) rc = VYS_OK;
    if (rc == VYS_EQUALCUTMORE) rc = VYS_EMOREDATA;
    return rc;
}

} // namespace

int VycConnect(VYS_PSREF Shandle, const char *System, const char *Userid, const char *Account, const char *Server)
{
    VysTraceScope t("VycConnect");
    // The account flag is added for this call alone and the stored defaults stay as they are.
    // VycTerminalConnect passes the defaults unchanged and an empty server text.
    return VysConnect(Shandle, Txt(System), Len(System), Txt(Userid), Len(Userid), Txt(Account), Len(Account),
                      Txt(Server), Len(Server), static_cast<VYS_FLAGS>(DefaultConnectFlags | VYS_CF_ACCOUNTPW),
                      DefaultConnectTimeout);
}

int VycTerminalConnect(VYS_PSREF Shandle, const char *System, const char *Userid, const char *Account)
{
    VysTraceScope t("VycTerminalConnect");
    return VysTerminalConnect(Shandle, Txt(System), Len(System), Txt(Userid), Len(Userid), Txt(Account),
                              Len(Account), Txt(""), 0, DefaultConnectFlags, DefaultConnectTimeout);
}

int VycSetConnectOptions(VYS_FLAGS Flags, int Timeout)
{
    VysTraceScope t("VycSetConnectOptions");
    DefaultConnectFlags = Flags;
    // Only the low eight bits are kept: 300 becomes 44 and -1 becomes 255.
    DefaultConnectTimeout = Timeout & 0xFF;
    return VYS_OK;
}

int VycSetAcceptOptions(VYS_FLAGS Flags, int Timeout)
{
    VysTraceScope t("VycSetAcceptOptions");
    DefaultAcceptFlags = Flags;
    DefaultAcceptTimeout = Timeout & 0xFF;
    return VYS_OK;
}

// Accepts a session under the name of the real user id. Shandle must not be null, and it is 0
// after every failure. Lineid may be null, otherwise it needs room for 51 bytes.
int VycAccept(VYS_PSREF Shandle, const char *Account, const char *Server, char *ClientId, char *Lineid)
{
    VysTraceScope t("VycAccept");
    *Shandle = 0;
    if (Lineid) Lineid[0] = '\0';
    passwd pw, *res = nullptr;
    char buf[4096];
    // A missing entry gives return value 0 with a null result, so both are tested. The name in the
    // result points into buf, which must stay alive until it is copied.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr) return VYS_EUSERID;
    char user[TEXT_MAX + 1];
    snprintf(user, sizeof user, "%s", res->pw_name);
    char line[TEXT_MAX + 1] = "";
    int clientLen = 0, lineLen = 0;
    int rc = VysAccept(Shandle, user, Len(user), Txt(Account), Len(Account), Txt(Server), Len(Server),
                       DefaultAcceptFlags, DefaultAcceptTimeout, ClientId, &clientLen, line, &lineLen);
    if (rc != VYS_OK) {
        *Shandle = 0;
        return rc;
    }
    if (lineLen > TEXT_MAX) {
        // No session stays open behind a failure.
        line[TEXT_MAX] = '\0';
        (void)VysDisconnectEx(*Shandle, 0);
        *Shandle = 0;
        return VYS_ELINEIDBUF;
    }
    if (Lineid) memcpy(Lineid, line, strlen(line) + 1);
    return VYS_OK;
}

int VycDisconnect(VYS_SREF Shandle)
{
    VysTraceScope t("VycDisconnect");
    return VysDisconnectEx(Shandle, 0);
}

int VycDisconnectEx(VYS_SREF Shandle, int Reason)
{
    VysTraceScope t("VycDisconnect");
    return VysDisconnectEx(Shandle, Reason);
}

int VycSend(VYS_SREF Shandle, unsigned char *Buffer, int Length)
{
    VysTraceScope t("VycSend");
    mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = Length, .QualBuffer = nullptr,
             .DataBuffer = Buffer, .MaxQualLength = 0, .MaxDataLength = Length};
    return VysSendMsg(Shandle, &m);
}

int VycSendMsg(VYS_SREF Shandle, VYS_PMCB Message)
{
    VysTraceScope t("VycSendMsg");
    return VysSendMsg(Shandle, Message);
}

int VycSendMsgX(VYS_SREF Shandle, VYS_PMCB Message)
{
    VysTraceScope t("VycSendMsgX");
    return VysSendMsgX(Shandle, Message);
}

int VycReceive(VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength)
{
    // Mode 1 here against mode 0 in VycRecWait is the sole difference; the two Msg variants use
    // the same pair.
    return DataReceive("VycReceive", Shandle, Buffer, BufferLength, RcvLength, 1);
}

int VycRecWait(VYS_SREF Shandle, unsigned char *Buffer, int BufferLength, int *RcvLength)
{
    return DataReceive("VycRecWait", Shandle, Buffer, BufferLength, RcvLength, 0);
}

int VycReceiveMsg(VYS_SREF Shandle, VYS_PMCB Message)
{
    VysTraceScope t("VycReceiveMsg");
    return VysGeneralReceive(Shandle, Message, 1);
}

int VycRecWaitMsg(VYS_SREF Shandle, VYS_PMCB Message)
{
    VysTraceScope t("VycRecWaitMsg");
    return VysGeneralReceive(Shandle, Message, 0);
}

int VycWaitEvent(VYS_SREF Shandle, int Event, int Timeout)
{
    VysTraceScope t("VycWaitEvent");
    return VysWaitEvent(Shandle, Event, Timeout);
}

// The handle is ignored, so the action does not depend on the session named.
int VycSetInterruptAction(VYS_SREF, int Action)
{
    VysTraceScope t("VycSetInterruptAction");
    return VysSetInterruptAction(Action);
}

int VycGetFd(VYS_SREF Shandle, int *Fd)
{
    VysTraceScope t("VycGetFd");
    // The table and the range are tested before the entry is touched. Status counts without its
    // top bit, so 0x80 alone is still a bad handle.
    if (Shandle == 0 || ConTable == nullptr || Shandle >= VysSystemResourceCount ||
        (ConTable[Shandle].Status & 0x7F) == 0)
        return VYS_EBADHANDLE;
    const conn_blk &cb = ConTable[Shandle];
    // The transport must permit handing out its descriptor. Fd is written on success only, and it
    // receives the connection's own descriptor, not a duplicate.
    if (cb.Tp == nullptr || (cb.Tp->Supported & VYS_TP_PASSFD) == 0) return VYS_ENOTALLOWED;
    *Fd = cb.FileDesc;
    return VYS_OK;
}
