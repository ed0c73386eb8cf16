// The remote command messages, as kesh and keshserver take them: the input
// is a stream of messages (8-byte header, qualifier, data), each read into
// the receive buffers both sides use, a long one in pieces as the receive
// delivers it.
#include "fuzz_common.h"

#include "kesh_msg.h"
#include "vys_wire.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static uint8_t qual[KESH_RECV_QUAL], data[KESH_RECV_DATA];
    size_t at = 0;
    while (Size - at >= VYS_HDR_LEN) {
        const vys_hdr h = VysGetHdr(Data + at);
        at += VYS_HDR_LEN;
        size_t q = h.QualLength < Size - at ? h.QualLength : Size - at;
        mcb m = {.Function = h.Function, .Reference = h.Reference, .QualLength = static_cast<int>(q), .DataLength = 0,
                 .QualBuffer = qual, .DataBuffer = data, .MaxQualLength = sizeof qual, .MaxDataLength = sizeof data};
        memcpy(qual, Data + at, q);
        at += q;
        size_t left = h.DataLength < Size - at ? h.DataLength : Size - at;
        do {
            size_t piece = left < sizeof data ? left : sizeof data;
            memcpy(data, Data + at, piece);
            m.DataLength = static_cast<int>(piece);
            at += piece;
            left -= piece;
            const kesh_server_msg s = KeshServerMsg(&m);
            if (s.Kind == KESH_S_OUTPUT || s.Kind == KESH_S_ERROR) {
                FUZZ_CHECK(s.Data == data && s.Length == m.DataLength && s.Length > 0);
            } else if (s.Kind == KESH_S_STATUS) {
                FUZZ_CHECK(s.Status >= 0 && s.Status <= 0xFFFF);
                int code = KeshExitCode(s.Status);
                FUZZ_CHECK(code >= 0 && code <= 255);
            }
            const kesh_client_msg c = KeshClientMsg(&m);
            if (c.Kind == KESH_C_INPUT) FUZZ_CHECK(c.Data == data && c.Length == m.DataLength && c.Length > 0);
            if (c.Kind == KESH_C_REACCEPT) FUZZ_CHECK(c.Minutes >= 0 && c.Minutes <= 255);
        } while (left > 0);
    }
    // The command text of the stream's bytes as words.
    const char *words[4] = {reinterpret_cast<const char *>(qual), "a", "b", ""};
    qual[sizeof qual - 1] = '\0';
    char text[KESH_CMD_MAX + 1];
    int n = KeshCommandText(4, words, text, sizeof text);
    FUZZ_CHECK(n == -1 || (n <= KESH_CMD_MAX && static_cast<size_t>(n) == strlen(text)));
    return 0;
}
