// clocksync's service loop over a connected socket pair and the library's
// framing: the test is the peer. Its requests are all written before the
// loop runs; closing the peer's end is the disconnect.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "../unit/stderr_capture.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_servs.h"
#include "vys_sock.h"

// The program itself, its main renamed: the test calls its Serve.
#define main clocksync_main
#include "../../clocksync/clocksync.cpp"
#undef main

namespace {

using Bytes = std::vector<uint8_t>;

struct Msg {
    uint16_t Function;
    uint8_t Reference;
    Bytes Qual, Data;
};

VYS_SREF Adopt(int Fd)
{
    VysSetTpRow(VYS_SW_SOCKET, &SocTpRow);
    VYS_SREF h = 0;
    EXPECT_EQ(VysGetConnRef(&h), VYS_OK);
    VysInitTransProvider(h, VYS_SW_SOCKET, VYS_HW_TCP);
    ConTable[h].FileDesc = Fd;
    ConTable[h].TsduSize = SOC_TSDU;
    ConTable[h].ServiceType = 0;
    ConTable[h].ResourceNumber = -1;
    return h;
}

time_t Clock;

struct cs_case {
    const char *what;
    time_t now;
    std::vector<Msg> requests;
    std::vector<Msg> answers;   // what the peer reads back, in order
};

const cs_case Cases[] = {
    {"three requests, three answers of the time, most significant byte first",
     2000000000,
     {{1, 7, {}, {}}, {1, 8, {}, {}}, {1, 255, {}, {}}},
     {{0, 7, {}, {0x77, 0x35, 0x94, 0x00}}, {0, 8, {}, {0x77, 0x35, 0x94, 0x00}},
      {0, 255, {}, {0x77, 0x35, 0x94, 0x00}}}},
    {"the low 32 bits of a later time", 0x123456789LL, {{1, 0, {}, {}}}, {{0, 0, {}, {0x23, 0x45, 0x67, 0x89}}}},
    {"another function is answered 0x1001 and the session goes on",
     1,
     {{2, 3, {}, {}}, {0x8001, 4, {}, {}}, {1, 5, {}, {}}},
     {{0x1001, 3, {}, {}}, {0x1001, 4, {}, {}}, {0, 5, {}, {0, 0, 0, 1}}}},
    {"a request with data ends the session unanswered", 1, {{1, 1, {}, {0xAA, 0xBB}}, {1, 2, {}, {}}}, {}},
    {"a request with a qualifier ends the session unanswered", 1, {{1, 1, {0x01}, {}}, {1, 2, {}, {}}}, {}},
    {"answered, then a message with data ends it", 1, {{1, 1, {}, {}}, {5, 2, {}, {'x'}}}, {{0, 1, {}, {0, 0, 0, 1}}}},
};

TEST(Clocksync, AnswersEachRequestUntilTheSessionEnds)
{
    for (const cs_case &c : Cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        VYS_SREF peer = Adopt(sv[0]), server = Adopt(sv[1]);
        for (const Msg &r : c.requests) {
            Bytes q = r.Qual, d = r.Data;
            mcb m = {.Function = r.Function, .Reference = r.Reference, .QualLength = static_cast<int>(q.size()),
                     .DataLength = static_cast<int>(d.size()), .QualBuffer = q.data(), .DataBuffer = d.data(),
                     .MaxQualLength = static_cast<int>(q.size()), .MaxDataLength = static_cast<int>(d.size())};
            ASSERT_EQ(VysSendMsg(peer, &m), VYS_OK);
        }
        shutdown(sv[0], SHUT_WR);   // the peer has said all it will

        Clock = c.now;
        CsClock = [] { return Clock; };
        StderrCapture err;
        int status = Serve(server);
        std::string report = err.Take();
        EXPECT_EQ(status, 0);
        // Every end is reported: the library's text and the system error.
        EXPECT_NE(report.find("clocksync UNIX"), std::string::npos) << report;
        EXPECT_NE(report.find("\nclocksync:"), std::string::npos) << report;

        close(sv[1]);   // what the server sent stays readable
        for (const Msg &want : c.answers) {
            uint8_t q[255], d[64];
            mcb m = {.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = q,
                     .DataBuffer = d, .MaxQualLength = sizeof q, .MaxDataLength = sizeof d};
            ASSERT_EQ(VysRecWaitMsg(peer, &m), VYS_OK);
            EXPECT_EQ(m.Function, want.Function);
            EXPECT_EQ(m.Reference, want.Reference);
            EXPECT_EQ(m.QualLength, 0);
            EXPECT_EQ(Bytes(d, d + m.DataLength), want.Data);
        }
        // Nothing after the answers: the end (a reset where the server left
        // a message unread).
        uint8_t rest[8];
        EXPECT_LE(recv(sv[0], rest, sizeof rest, 0), 0);
        close(sv[0]);
        VysFreeConnRef(peer);
        VysFreeConnRef(server);
    }
}

// A send that fails ends the server with status 3.
TEST(Clocksync, AFailedSendEndsWithStatusThree)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    VYS_SREF peer = Adopt(sv[0]), server = Adopt(sv[1]);
    mcb m = {.Function = 1, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = nullptr,
             .DataBuffer = nullptr, .MaxQualLength = 0, .MaxDataLength = 0};
    ASSERT_EQ(VysSendMsg(peer, &m), VYS_OK);
    close(sv[0]);   // gone before the answer
    StderrCapture err;
    EXPECT_EQ(Serve(server), 3);
    EXPECT_NE(err.Take().find("\nclocksync:"), std::string::npos);
    close(sv[1]);
    VysFreeConnRef(peer);
    VysFreeConnRef(server);
}

} // namespace
