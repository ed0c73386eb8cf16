// clocksync: the named server "clocksync", which answers time requests.
// hubd starts it as the session's user; it serves one session and ends
// with it.
//
// Messages (session framing; no qualifiers):
//   request            Function 1, no data
//   answer             Function 0, the request's Reference, 4 data bytes:
//                      the time in seconds since 1970 (its low 32 bits),
//                      most significant byte first
//   any other Function answered with Function 0x1001, no data
// A message with a qualifier or data ends the session, as does the peer's
// disconnect (exit status 0); a failed accept exits 1, a failed send 3.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "vyc_servs.h"
#include "vys_errors.h"
#include "vys_types.h"

namespace {

enum : VYS_FUNCTION {
    CS_REQUEST = 1,
    CS_ANSWER = 0,
    CS_UNKNOWN = 0x1001,
};
enum { CS_TIME_BYTES = 4 };

const char Server[] = "clocksync";

// The clock; tests put another in.
time_t (*CsClock)() = [] { return time(nullptr); };

void SSReportError(int Code)
{
    char text[VYS_RECORD_LEN + 1] = "";
    (void)VycError(Code, text);
    perror("clocksync UNIX");
    fprintf(stderr, "clocksync:%s\n", text);
}

// Serves requests until a receive or a send fails: 0 after a failed receive
// (the caller disconnects), 3 after a failed send.
int Serve(VYS_SREF H)
{
    uint8_t answer[CS_TIME_BYTES];
    for (;;) {
        // No room for a qualifier or data: a request carries neither.
        mcb in = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
                  .DataBuffer = nullptr, .MaxQualLength = 0, .MaxDataLength = 0};
        int rc = VycRecWaitMsg(H, &in);
        if (rc != 0) {
            SSReportError(rc);
            return 0;
        }
        mcb out = {.Function = CS_UNKNOWN, .Reference = in.Reference, .QualLength = 0, .DataLength = 0,
                   .QualBuffer = nullptr, .DataBuffer = answer, .MaxQualLength = 0,
                   .MaxDataLength = static_cast<int>(sizeof answer)};
        if (in.Function == CS_REQUEST) {
            const uint32_t now = static_cast<uint32_t>(CsClock());
            answer[0] = static_cast<uint8_t>(now >> 24);
            answer[1] = static_cast<uint8_t>(now >> 16);
            answer[2] = static_cast<uint8_t>(now >> 8);
            answer[3] = static_cast<uint8_t>(now);
            out.Function = CS_ANSWER;
            out.DataLength = CS_TIME_BYTES;
        }
        if ((rc = VycSendMsg(H, &out)) != 0) {
            SSReportError(rc);
            return 3;
        }
    }
}

} // namespace

int main()
{
    VYS_SREF h = 0;
    char clientId[51] = "", lineid[51] = "";
    int rc = VycAccept(&h, "", Server, clientId, lineid);
    if (rc != 0) {
        SSReportError(rc);
        return 1;
    }
    int status = Serve(h);
    if (status == 0) (void)VycDisconnect(h);
    return status;
}
