// Message file: numbered user-facing texts in 80-byte records. No tracing:
// programs that print messages use this without the trace module.
#include "vys_errors.h"
#include "vys_fopen.h"

#include <cstdio>
#include <cstring>

static FILE *MsgFp;

static int MsgFail(char *String, const char *Text, int Result)
{
    snprintf(String, VYS_RECORD_LEN, "%s", Text);
    return Result;
}

int VysMessage(int Number, char *String)
{
    String[0] = '\0';
    if (MsgFp == nullptr) {
        FILE *fp = fopen(VYS_MESSAGE_FILE, "re");
        if (fp == nullptr) return MsgFail(String, "Could not open message file", -1);
        MsgFp = SetCloseOnExec(fp);   // closes the stream when it fails
        if (MsgFp == nullptr) return MsgFail(String, "Could not set close on exec", -1);
    }
    switch (VysReadRecord(MsgFp, static_cast<long>(Number) - 1, String)) {
    case VYS_REC_OK: return 0;
    case VYS_REC_SEEK: return MsgFail(String, "Failed to locate correct message", -2);
    case VYS_REC_READ: return MsgFail(String, "Failed to read message from file", -3);
    case VYS_REC_NONUMBER: return MsgFail(String, "Failed to read number", -4);
    default: return MsgFail(String, "Failed to read message", -5);
    }
}
