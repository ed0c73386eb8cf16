// Ending a connection in order: half-close, drain, release.
#include "vys_drain.h"

#include "vys_codes.h"
#include "vys_trace.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static vys_drain_taker Taker = nullptr;

void VysSetDrainTaker(vys_drain_taker New) { Taker = New; }

long VysDrainNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

vys_drain_state VysDrainInput(int Fd, int *Budget)
{
    unsigned char sink[4096];
    while (*Budget > 0) {
        pollfd p = {Fd, POLLIN, 0};
        int n = poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p.revents & POLLNVAL) != 0) return VYS_DRAIN_ENDED;
        if (n == 0) return VYS_DRAIN_PENDING;
        // Readable, at its end or failed: the read tells which, and never waits.
        size_t want = static_cast<size_t>(*Budget) < sizeof sink ? static_cast<size_t>(*Budget) : sizeof sink;
        ssize_t got = read(Fd, sink, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return VYS_DRAIN_PENDING;
        if (got <= 0) return VYS_DRAIN_ENDED;
        *Budget -= static_cast<int>(got);
    }
    return VYS_DRAIN_SPENT;
}

bool VysDrainStep(vys_drain_rec *Rec)
{
    static const char Name[] = "VysDrainStep";
    if (Rec->Fd < 0) return true;
    vys_drain_state s = VysDrainInput(Rec->Fd, &Rec->Budget);
    bool late = VysDrainNow() >= Rec->Deadline;
    if (s == VYS_DRAIN_PENDING && !late) return false;
    VysTxtTrcF(Name, "fd %d released: %s", Rec->Fd,
               s == VYS_DRAIN_ENDED ? "the peer ended" : s == VYS_DRAIN_SPENT ? "byte budget spent" : "time is up");
    Rec->Result = Rec->Tp->Disconnect(Rec->Fd, Rec->ServiceType, 0, &Rec->DiscInfo, Rec->ReleaseType);
    Rec->Fd = -1;
    return true;
}

int VysReleaseDrained(conn_blk *Blk, int ReleaseType)
{
    static const char Name[] = "VysReleaseDrained";
    VysEETrc(Name, VYS_ENTRY);
    vys_drain_rec rec = {
        .Tp = Blk->Tp,
        .Fd = Blk->FileDesc,
        .ServiceType = Blk->ServiceType,
        .ReleaseType = ReleaseType,
        .DiscInfo = Blk->DiscInfo,
        .Budget = VYS_DRAIN_BYTES,
        .Deadline = VysDrainNow() + VYS_DRAIN_MS,
        .Result = VYS_OK,
    };
    Blk->FileDesc = -1;
    // The peer reads the end of the stream after the last byte sent. Only
    // sockets have a half-close; elsewhere the release ends both ways.
    if (shutdown(rec.Fd, SHUT_WR) == -1 && errno != ENOTSOCK) VysTxtTrcF(Name, "shutdown failed, errno = %d", errno);
    if (!VysDrainStep(&rec) && (Taker == nullptr || !Taker(&rec))) {
        // No loop to take it: wait here, within the deadline.
        while (!VysDrainStep(&rec)) {
            long left = rec.Deadline - VysDrainNow();
            pollfd p = {rec.Fd, POLLIN, 0};
            (void)poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        }
    }
    VysEETrc(Name, VYS_EXIT);
    return rec.Result;
}
