// The framed TLI devices' protocol as another process of the host may send
// it. Byte 0 chooses the reader: 0 the connect request (parsed, and built
// again to the same bytes), 1 the frames of a connection (the rest of the
// input written into the peer's end of a stream pair, read through the
// layer's t_look, t_rcv and t_rcvdis until the stream is used up), 2 a
// caller's datagram at a listener (the rest as its request, with or
// without a connection end, taken by t_listen and refused).
#include "fuzz_common.h"

#include "vys_fdpass.h"
#include "vys_tframe.h"
#include "vys_tlayer.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char kDevice[] = "/tmp/vys-fuzz-tp4";
int Listener = -1;

void Request(const uint8_t *Data, size_t Size)
{
    tli_request r;
    memset(&r, 0x5a, sizeof r);
    tli_request before = r;
    if (TliRequestParse(Data, Size, &r) != TLI_FRAME_OK) {
        FUZZ_CHECK(memcmp(&r, &before, sizeof r) == 0);   // nothing taken from a bad request
        return;
    }
    FUZZ_CHECK(r.AddrLen >= 0 && r.AddrLen <= TLI_ADDR_ROOM && r.CudLen >= 0 && r.CudLen <= TLI_CUD_ROOM);
    unsigned char again[TLI_REQUEST_MAX];
    size_t n = TliRequestBuild(&r, again);
    FUZZ_CHECK(n == Size && memcmp(again, Data, Size) == 0);
    for (size_t i = 0; i <= Size && i < 8; ++i) {
        tli_frame f;
        int rc = TliFrameHeader(Data, i, &f);
        FUZZ_CHECK(rc != TLI_FRAME_OK || i >= TLI_FRAME_HDR);
    }
}

void Frames(const uint8_t *Data, size_t Size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    // The input, then the end: never more than the pair holds, so nothing waits.
    if (Size > 65536) Size = 65536;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (Size > 0 && send(sv[0], Data, Size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) Size = 0;
    shutdown(sv[0], SHUT_WR);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    FUZZ_CHECK(t_sync(sv[1]) == T_DATAXFER);
    char buf[37];
    for (int i = 0; i < 100000; ++i) {
        int ev = t_look(sv[1]);
        if (ev == T_DISCONNECT) {
            char ud[TLI_DISC_ROOM];
            t_discon d{};
            d.udata = netbuf{sizeof ud, 0, ud};
            FUZZ_CHECK(t_rcvdis(sv[1], &d) == 0);
            FUZZ_CHECK(d.udata.len <= TLI_DISC_ROOM);
            break;
        }
        int flags = 0;
        int n = t_rcv(sv[1], buf, sizeof buf, &flags);
        if (n < 0) {
            FUZZ_CHECK(t_errno == TLOOK || t_errno == TNODATA);
            if (t_errno == TNODATA && t_look(sv[1]) == 0) break;   // a frame that never ends
            continue;
        }
        FUZZ_CHECK(n > 0 && n <= static_cast<int>(sizeof buf));
        FUZZ_CHECK((flags & ~(T_MORE | T_EXPEDITED)) == 0);
    }
    t_close(sv[1]);
    close(sv[0]);
}

void Caller(const uint8_t *Data, size_t Size, bool WithEnd)
{
    if (Listener < 0 || Size > 1024) return;
    int pair[2] = {-1, -1};
    if (WithEnd && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    char name[108];
    const unsigned char addr[] = {1, 2, 3};
    TliListenerName(kDevice, addr, 3, name, sizeof name);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool sent = VysSendWithFd(s, name, Data, Size, WithEnd ? pair[1] : -1, MSG_DONTWAIT) >= 0;
    close(s);
    if (pair[1] >= 0) close(pair[1]);
    if (sent) {
        char ab[TLI_ADDR_ROOM], ub[TLI_CUD_ROOM];
        t_call call{};
        call.addr = netbuf{sizeof ab, 0, ab};
        call.udata = netbuf{sizeof ub, 0, ub};
        if (t_listen(Listener, &call) == 0) {
            FUZZ_CHECK(WithEnd && call.addr.len <= TLI_ADDR_ROOM && call.udata.len <= TLI_CUD_ROOM);
            call.udata.len = 0;
            FUZZ_CHECK(t_snddis(Listener, &call) == 0);
        } else {
            FUZZ_CHECK(t_errno == TNODATA);
        }
    }
    if (pair[0] >= 0) close(pair[0]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();
    // A framed device of the test's own, whose names live in the private /tmp.
    static tli_device dev = *TliFindDevice("/dev/vys/tp4-lb0");
    dev.Name = kDevice;
    if (TliAddDevice(&dev) != 0) return 0;
    int fd = t_open(kDevice, O_RDWR | O_NONBLOCK, nullptr);
    char addr[] = {1, 2, 3};
    struct t_bind b{};
    b.addr = netbuf{sizeof addr, sizeof addr, addr};
    b.qlen = 8;
    if (fd >= 0 && t_bind(fd, &b, nullptr) == 0) Listener = fd;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1) return 0;
    switch (Data[0] % 4) {
    case 0: Request(Data + 1, Size - 1); break;
    case 1: Frames(Data + 1, Size - 1); break;
    case 2: Caller(Data + 1, Size - 1, true); break;
    default: Caller(Data + 1, Size - 1, false); break;
    }
    return 0;
}
