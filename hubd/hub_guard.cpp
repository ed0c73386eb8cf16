// The password guard: a caller whose password check failed gets its refusal
// only after HUB_PASS_DELAY seconds, by hubd's timer, and until then every
// further session connect of the same caller (the same network address)
// waits before it is looked at. So one caller cannot have more than one
// password checked in that time, however many connections it opens, while
// other callers are served as usual.
#include "hub_net.h"

#include "hub_daemon.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vys_codes.h"
#include "vys_event.h"
#include "vys_trace.h"

namespace {

enum {
    HUB_GUARD_CALLERS = 1024,   // callers remembered at once
    HUB_GUARD_PARKED = 512,     // calls held at once
};

struct caller_rec {
    char Addr[INET6_ADDRSTRLEN];
    time_t Until;   // HubNow() seconds: no check before then
};
caller_rec Callers[HUB_GUARD_CALLERS];

// A call that waits: to be refused (Refusal non-zero) or looked at again.
struct parked {
    parked *Next;
    int Channel;
    int Refusal;
    session_connect Sc;
    timer_request *Timer;
};
parked *Parked = nullptr;
int ParkedCount = 0;

char Caller[INET6_ADDRSTRLEN];
bool CheckFailed = false;

caller_rec *Find(const char *Addr)
{
    for (caller_rec &c : Callers)
        if (c.Addr[0] != 0 && strcmp(c.Addr, Addr) == 0) return &c;
    return nullptr;
}

// A record for Addr: its own, else a free or expired one, else the one that
// expires first.
caller_rec *Take(const char *Addr)
{
    caller_rec *c = Find(Addr);
    if (c != nullptr) return c;
    time_t now = HubNow();
    caller_rec *best = &Callers[0];
    for (caller_rec &r : Callers) {
        if (r.Addr[0] == 0 || r.Until <= now) {
            best = &r;
            break;
        }
        if (r.Until < best->Until) best = &r;
    }
    snprintf(best->Addr, sizeof best->Addr, "%s", Addr);
    best->Until = 0;
    return best;
}

void Unlink(parked *P)
{
    if (HubUnlink(&Parked, P)) --ParkedCount;
}

void Release(parked *P)
{
    explicit_bzero(&P->Sc, sizeof P->Sc);
    free(P);
}

int Expired(void *Service, int, const char *)
{
    auto *p = static_cast<parked *>(Service);
    if (p->Timer != nullptr) CompleteTimer(p->Timer);   // fired: off the queue
    p->Timer = nullptr;
    Unlink(p);
    int c = p->Channel;
    if (ChannelInRange(c) && Channels[c].InUse) {
        conn_blk conn = HubCallConn(Channels[c]);
        if (p->Refusal != 0)
            HubEndCall(c, &conn, HUB_CALL_REFUSED, p->Refusal);
        else
            HubServeCall(c, &conn, &p->Sc);
    }
    Release(p);
    return VYS_OK;
}

// Holds the call of Channel for Seconds; false when too many are held.
bool Park(int Channel, const session_connect *Sc, int Refusal, int Seconds)
{
    if (ParkedCount >= HUB_GUARD_PARKED) return false;
    auto *p = static_cast<parked *>(calloc(1, sizeof(parked)));
    if (p == nullptr) return false;
    p->Channel = Channel;
    p->Refusal = Refusal;
    if (Sc != nullptr) p->Sc = *Sc;
    if (AddTimer(Seconds, Expired, p, &p->Timer) != VYS_OK) {
        Release(p);
        return false;
    }
    p->Next = Parked;
    Parked = p;
    ++ParkedCount;
    return true;
}

} // namespace

void HubGuardBegin(int Channel)
{
    CheckFailed = false;
    snprintf(Caller, sizeof Caller, "local");
    if (!ChannelInRange(Channel)) return;
    // The caller's address as the accept gave it.
    int family = 0;
    char text[INET6_ADDRSTRLEN];
    if (HubPeerAddr(&Channels[Channel].Peer, &family, nullptr, text, sizeof text))
        snprintf(Caller, sizeof Caller, "%s", text);
}

void HubGuardCheckFailed()
{
    CheckFailed = true;
    Take(Caller)->Until = HubNow() + HUB_PASS_DELAY;
}

bool HubGuardHold(int Channel, const session_connect *Sc)
{
    const caller_rec *c = Find(Caller);
    time_t now = HubNow();
    if (c == nullptr || c->Until <= now) return false;
    if (Park(Channel, Sc, 0, static_cast<int>(c->Until - now))) {
        VysTxtTrcF("HubGuardHold", "channel %d of %s waits %ds", Channel, Caller, static_cast<int>(c->Until - now));
        return true;
    }
    // Too many calls wait already: this one is refused at once, unchecked.
    conn_blk conn = HubCallConn(Channels[Channel]);
    HubEndCall(Channel, &conn, HUB_CALL_REFUSED, VYS_EUSERCHECK);
    return true;
}

bool HubGuardRefuseLater(int Channel, conn_blk *Conn, int Code)
{
    if (!CheckFailed) return false;
    CheckFailed = false;
    HubCallDropSession(Conn);   // nothing is kept for a refused call while it waits
    if (Park(Channel, nullptr, Code, HUB_PASS_DELAY)) return true;
    HubEndCall(Channel, Conn, HUB_CALL_REFUSED, Code);
    return true;
}

int HubGuardHeld() { return ParkedCount; }

void HubResetGuard()
{
    while (Parked != nullptr) {
        parked *p = Parked;
        Unlink(p);
        if (p->Timer != nullptr) StopTimer(p->Timer);
        Release(p);
    }
    memset(Callers, 0, sizeof Callers);
    CheckFailed = false;
}
