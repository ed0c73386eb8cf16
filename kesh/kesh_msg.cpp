// The remote command messages, as each side reads them.
#include "kesh_msg.h"

#include <cstring>

#include "vys_errors.h"

kesh_server_msg KeshServerMsg(const mcb *M)
{
    kesh_server_msg r = {KESH_S_DROP, nullptr, 0, 0};
    // Output without bytes, or with a reference other than 1 or 2, fails here and, as its function
    // is not KESH_STATUS, stays KESH_S_DROP.
    if (M->Function == KESH_DATA && M->DataLength > 0 && M->DataBuffer != nullptr &&
        (M->Reference == KESH_REF_OUTPUT || M->Reference == KESH_REF_ERROR)) {
        r.Kind = M->Reference == KESH_REF_OUTPUT ? KESH_S_OUTPUT : KESH_S_ERROR;
        // Points into the caller's receive buffer, so use it before the next receive into that
        // buffer.
        r.Data = M->DataBuffer;
        r.Length = M->DataLength;
    } else if (M->Function == KESH_STATUS && M->QualLength >= 2 && M->QualBuffer != nullptr) {
        r.Kind = KESH_S_STATUS;
        r.Status = M->QualBuffer[0] << 8 | M->QualBuffer[1];
    }
    return r;
}

kesh_client_msg KeshClientMsg(const mcb *M)
{
    kesh_client_msg r = {KESH_C_NONE, nullptr, 0, 0};
    const size_t eof = sizeof KeshEof - 1;
    // Tested before the function code and the data, so any data sent along with this qualifier is
    // ignored.
    if (M->QualBuffer != nullptr && M->QualLength >= static_cast<int>(eof) && memcmp(M->QualBuffer, KeshEof, eof) == 0) {
        r.Kind = KESH_C_EOF;
    } else if (M->Function == KESH_REACCEPT && M->QualLength >= 1 && M->QualBuffer != nullptr) {
        r.Kind = KESH_C_REACCEPT;
        r.Minutes = M->QualBuffer[0];
    } else if (M->DataLength > 0 && M->DataBuffer != nullptr) {
        r.Kind = KESH_C_INPUT;
        r.Data = M->DataBuffer;
        r.Length = M->DataLength;
    }
    return r;
}

int KeshExitCode(int Status)
{
    const int low = Status & 0xFF;
    // The mask strips the core-dump bit: 0x8B (signal 11 with core) gives 128 + 11 = 139, while
    // 0x0300 skips this line and gives 3.
    if (low != 0) return 128 + (low & 0x7F);
    return (Status >> 8) & 0xFF;
}

int KeshCommandText(int Count, const char *const *Words, char *Out, size_t Size)
{
    if (Count <= 0 || Size == 0) return -1;
    size_t at = 0;
    for (int i = 0; i < Count; ++i) {
        size_t n = strlen(Words[i]);
        // Checked before each copy; >= Size keeps a byte for the terminator. "ls", "-l" becomes "
        // ls -l", length 6. On -1, Out may hold earlier words, unterminated.
        if (at + 1 + n > KESH_CMD_MAX || at + 1 + n >= Size) return -1;
        Out[at++] = ' ';
        memcpy(Out + at, Words[i], n);
        at += n;
    }
    Out[at] = '\0';
    return static_cast<int>(at);
}

const char *KeshErrorText(int Code)
{
    static char text[256];
    (void)VycError(Code, text);
    return text;
}
