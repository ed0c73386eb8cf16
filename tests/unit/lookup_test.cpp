// Destination lookup on route files: databases on other systems, alternative
// hosts with their retry timers, the default destination, BEX routes,
// incoming systems and the listening-entry services.
//
// As for the reader, each test runs in a forked child with tmpfs over /etc
// and /tmp in a private mount namespace.
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_route.h"
#include "vys_timer.h"

#include "../common/sandbox_gtest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs Body in a child with empty private /etc and /tmp; the test fails
// when the child does, and is skipped where namespaces are refused.
void InPrivateEtc(const std::function<void()> &Body)
{
    vys_sandbox::RunTest(vys_sandbox::Layout{.flags = 0, .tmp = true, .etcTmpfs = true, .etcOverlay = false,
                                            .usrOverlay = false, .devVys = false},
                         Body, 60, true);
}

void WriteRoute(const std::string &Text)
{
    FILE *f = fopen(VYS_ROUTE_PATH, "w");
    ASSERT_NE(f, nullptr);
    fwrite(Text.data(), 1, Text.size(), f);
    fclose(f);
}

std::vector<std::string> Events;
void CatchEvent(const char *Line) { Events.emplace_back(Line); }
int CountEvents(const char *Part)
{
    int n = 0;
    for (auto &e : Events)
        if (e.find(Part) != std::string::npos) ++n;
    return n;
}

std::vector<timer_request *> Timers;
void CatchTimer(timer_request *T) { Timers.push_back(T); }

std::string Dest(const char *Name, const char *Dev, int Sw, int Hw, const char *Addr, const char *Info = "")
{
    return std::string(Name) + ":D:\n\t:" + Dev + ":" + std::to_string(Sw) + " " + std::to_string(Hw) + ":\n\t:" +
           Addr + ":\n\t:" + Info + ":\n";
}
std::string Lstn(const char *Name, const char *Dev, const char *Addr, const char *Info = "")
{
    return std::string(Name) + ":*:\n\t:" + Dev + ":1 1:\n\t:" + Addr + ":\n\t:" + Info + ":\n";
}

std::string Str(const uchar *p) { return reinterpret_cast<const char *>(p); }

// One lookup: result, descriptor address, entry type, system text after it.
struct lookup {
    int Rc;
    std::string Addr;
    ROUTE_FILE_TYPE Type;
    std::string System;
    int UNum;
};

lookup Look(const char *Name, int UNum = 0)
{
    char sys[51] = {};
    snprintf(sys, sizeof sys, "%s", Name);
    host_descriptor h{};
    ROUTE_FILE_TYPE t = DEntry;
    int u = UNum;
    int rc = VysGetDestSysInfo(sys, &h, &t, &u);
    return {rc, Str(h.NetworkAddr), t, sys, u};
}

const std::string Base = "THIS:S:\n" + Lstn("LSTN", "tcp", "1203/myhost", "RSA") +
                         Dest("SYSA", "tcp", 1, 1, "1/sysa") + Dest("X1", "tcp", 1, 1, "1/x1") +
                         Dest("X2", "tcp", 1, 1, "1/x2") + Dest("X3", "tcp", 1, 1, "1/x3") +
                         Dest("RAWD", "raw", 1, 7, "1/raw") + Dest("TN", "tcp", 1, 1, "23/tn", "BEX TNET") +
                         Dest("NOLSTN", "other", 1, 1, "9/far") +
                         "PROD:Q:\n\t:SYSA,PRODDB:\n"
                         "SYSA:Q:\n\t:X1,SHADOW:\n"
                         "QQ:Q:\n\t:PROD:\n"
                         "QALT:Q:\n\t:ALT:\n"
                         "ALT:U:\n\t:X1:\n\t:X2,60:\n\t:X3:\n\t::\n"
                         "UQ:U:\n\t:PROD:\n\t::\n"
                         "UU:U:\n\t:ALT:\n\t::\n"
                         "EMPTYU:U:\n\t::\n"
                         "HB:H:\n"
                         "DB1:L:\n\t:/db/one:\n\t:/quan:\n\t:-:\n";

void UseRoute(const std::string &Text = Base)
{
    HwFuncs[1].Supported = VYS_HW_USABLE;   // TCP usable
    HwFuncs[7].Supported = 0;               // RAW unusable (the table is writable; this is a child)
    VysEventHook(CatchEvent);
    static const vys_hub_hooks hooks = {.TQueue = CatchTimer, .TDeQueue = nullptr, .HdLogEvent = nullptr};
    VysSetHubHooks(&hooks);
    WriteRoute(Text);
}

TEST(RouteLookup, DestinationsAndDatabases)
{
    InPrivateEtc([] {
        UseRoute();
        lookup l = Look("SYSA");   // both a D and a Q entry: the D wins
        EXPECT_EQ(l.Rc, 0);
        EXPECT_EQ(l.Addr, "1/sysa");
        EXPECT_EQ(l.Type, DEntry);
        EXPECT_EQ(l.System, "SYSA");

        l = Look("PROD");
        EXPECT_EQ(l.Rc, 0);
        EXPECT_EQ(l.Addr, "1/sysa");
        EXPECT_EQ(l.Type, QEntry);
        EXPECT_EQ(l.System, "PRODDB");

        EXPECT_EQ(Look("QQ").Rc, VYS_EBADVALUE);   // a Q naming a Q
        EXPECT_EQ(Look("RAWD").Rc, VYS_ENOTSUPPORTED);
        EXPECT_EQ(Look("HB").Rc, VYS_ENOHEARTBEAT);
        EXPECT_EQ(Look("NOWHERE").Rc, VYS_ENOTFOUND);
        EXPECT_EQ(Look("EMPTYU").Rc, VYS_ENOALTHOST);
        EXPECT_EQ(Look("UU").Rc, VYS_EBADVALUE);   // a U host naming a U

        // A U host naming a Q: the database name comes back in System.
        l = Look("UQ");
        EXPECT_EQ(l.Rc, 0);
        EXPECT_EQ(l.Type, QEntry);
        EXPECT_EQ(l.System, "PRODDB");
        EXPECT_EQ(l.UNum, 1);
        // A Q naming a U.
        l = Look("QALT");
        EXPECT_EQ(l.Rc, 0);
        EXPECT_EQ(l.Addr, "1/x1");
        EXPECT_EQ(l.System, "QALT");   // a Q without ",DBASE" names its own entry name
    });
}

TEST(RouteLookup, AlternativeHosts)
{
    InPrivateEtc([] {
        UseRoute();
        lookup l = Look("ALT", 0);
        EXPECT_EQ(l.Rc, 0);
        EXPECT_EQ(l.Addr, "1/x1");
        EXPECT_EQ(l.UNum, 1);
        l = Look("ALT", 1);   // X1 failed (time-out 0: only passed over)
        EXPECT_EQ(l.Rc, 0);
        EXPECT_EQ(l.Addr, "1/x2");
        EXPECT_EQ(l.UNum, 2);
        EXPECT_TRUE(Timers.empty());
        l = Look("ALT", 2);   // X2 failed: marked, event, retry timer of 60 s
        EXPECT_EQ(l.Rc, 0);
        EXPECT_EQ(l.Addr, "1/x3");
        EXPECT_EQ(l.UNum, 3);
        EXPECT_EQ(CountEvents("Alternative host X2 for ALT failed, timeout = 60"), 1);
        ASSERT_EQ(Timers.size(), 1u);
        EXPECT_EQ(Timers[0]->Timeout, 60);
        generalptr *g;
        ASSERT_EQ(VysFindName("ALT", RouteFile[0].UHead, &g), 0);
        EXPECT_EQ(g->C.Alt->NextHost->State, Failed);
        EXPECT_EQ(Look("ALT", 3).Rc, VYS_ENOALTHOST);
        EXPECT_EQ(Look("ALT", 4).Rc, VYS_ENOALTHOST);

        // A new attempt skips the failed host.
        l = Look("ALT", 1);
        EXPECT_EQ(l.Addr, "1/x3");
        EXPECT_EQ(l.UNum, 3);

        // Failing X2 again while it is held back queues nothing more.
        l = Look("ALT", 2);
        EXPECT_EQ(Timers.size(), 1u);

        // The retry timer expires: X2 is Operational again, its record freed.
        timer_request *t = Timers[0];
        Timers.clear();
        EXPECT_EQ(t->CompletionRoutine(t->Service, 0, nullptr), 0);
        EXPECT_EQ(g->C.Alt->NextHost->State, Operational);
        EXPECT_EQ(CountEvents("CmpltnAltHost:Alternative host X2 for ALT state = Failed being set Operational"), 1);
        l = Look("ALT", 1);
        EXPECT_EQ(l.Addr, "1/x2");
        EXPECT_EQ(l.UNum, 2);
    });
}

TEST(RouteLookup, AllHostsFailedOnFirstAttempt)
{
    InPrivateEtc([] {
        UseRoute();
        ASSERT_EQ(ReadRouteFile(0, 1), 0);
        generalptr *g;
        ASSERT_EQ(VysFindName("ALT", RouteFile[0].UHead, &g), 0);
        for (u_descriptor *u = g->C.Alt; u; u = u->NextHost) u->State = Failed;
        lookup l = Look("ALT", 0);
        EXPECT_EQ(l.Rc, 0);
        EXPECT_EQ(l.Addr, "1/x1");
        EXPECT_EQ(l.UNum, 1);
        for (u_descriptor *u = g->C.Alt; u; u = u->NextHost) EXPECT_EQ(u->State, Operational);
        EXPECT_EQ(CountEvents("11057"), 1);

        // The same with UNum 1 gives 11057 and leaves them Failed.
        for (u_descriptor *u = g->C.Alt; u; u = u->NextHost) u->State = Failed;
        EXPECT_EQ(Look("ALT", 1).Rc, VYS_ENOALTHOST);
        EXPECT_EQ(g->C.Alt->NextHost->State, Failed);
    });
}

TEST(RouteLookup, RetryOfAnEntryThatChanged)
{
    InPrivateEtc([] {
        UseRoute();
        ASSERT_EQ(Look("ALT", 2).Rc, 0);
        ASSERT_EQ(Timers.size(), 1u);
        // The file is re-read and ALT is now a destination.
        WriteRoute(Base + "\n" + Dest("ALT", "tcp", 1, 1, "1/alt"));
        std::string b = Base;
        size_t p = b.find("ALT:U:");
        b.replace(p, 6, "OLDALT:U:");
        WriteRoute(b + Dest("ALT", "tcp", 1, 1, "1/alt"));
        EXPECT_EQ(Look("ALT").Addr, "1/alt");
        timer_request *t = Timers[0];
        EXPECT_EQ(t->CompletionRoutine(t->Service, 0, nullptr), 0);
        EXPECT_EQ(CountEvents("CmpltnAltHost:Alternative host ALT for number 1 changed type"), 1);
    });
}

TEST(RouteLookup, DefaultDestination)
{
    InPrivateEtc([] {
        UseRoute(Base + Dest("DFLT", "tcp", 1, 1, "1203/?.example"));
        char dflt[] = "DFLT";
        DefaultDest = dflt;
        DefaultOn = 1;
        lookup l = Look("SYSX");
        EXPECT_EQ(l.Rc, 0);
        EXPECT_EQ(l.Addr, "1203/SYSX.example");
        EXPECT_EQ(l.System, "SYSX");
        EXPECT_EQ(Look("SYSY").Addr, "1203/SYSY.example");
        // The stored record keeps its mark.
        EXPECT_EQ(Look("DFLT").Addr, "1203/?.example");
        // Names that may not go into an address, or do not fit it.
        EXPECT_EQ(Look("a/b").Rc, VYS_EBADVALUE);
        EXPECT_EQ(Look("a b").Rc, VYS_EBADVALUE);
        EXPECT_EQ(Look(std::string(50, 'n').c_str()).Addr, "1203/" + std::string(50, 'n') + ".example");
        WriteRoute(Base + Dest("DFLT", "tcp", 1, 1, ("1203/?" + std::string(30, 'e')).c_str()));
        EXPECT_EQ(Look(std::string(50, 'n').c_str()).Rc, VYS_EBADVALUE);
        EXPECT_EQ(Look("ok-name_1.x").Addr, "1203/ok-name_1.x" + std::string(30, 'e'));
        // A new default entry without a mark: the name is appended.
        WriteRoute(Base + Dest("DFLT", "tcp", 1, 1, "1203/host"));
        EXPECT_EQ(Look("Z").Addr, "1203/hostZ");
        // Names in the file are not affected; off means not found.
        EXPECT_EQ(Look("SYSA").Addr, "1/sysa");
        DefaultOn = 0;
        EXPECT_EQ(Look("SYSX").Rc, VYS_ENOTFOUND);
        DefaultDest = nullptr;
    });
}

TEST(RouteLookup, ConnectInfoAndBexRoutes)
{
    InPrivateEtc([] {
        UseRoute();
        char sys[51] = "TN";
        host_descriptor dest{}, local{};
        ROUTE_FILE_TYPE t;
        int u = 0;
        char me[51] = {};
        EXPECT_EQ(VysGetConnectInfo(sys, &dest, &t, &u, &local, me), VYS_EBEXROUTE);
        EXPECT_EQ(Str(dest.NetworkAddr), "23/tn");
        EXPECT_EQ(Str(local.Device), "tcp");
        EXPECT_EQ(Str(local.NetworkAddr), "1203/myhost");
        EXPECT_STREQ(me, "THIS");   // the S entry wins over the listening entry's name

        char sys2[51] = "NOLSTN";
        host_descriptor l2;
        memset(&l2, 0x55, sizeof l2);
        EXPECT_EQ(VysGetConnectInfo(sys2, &dest, &t, &u, &l2, me), 0);
        EXPECT_EQ(Str(l2.Device), "");
        EXPECT_EQ(Str(l2.NetworkAddr), "");
        EXPECT_EQ(Str(l2.NetworkInfo), "");
        EXPECT_EQ(l2.SwType, 1);
        EXPECT_EQ(l2.HwType, 1);

        // An empty system is this system.
        WriteRoute(Base + Dest("THIS", "tcp", 1, 1, "1/self"));
        char empty[51] = "";
        EXPECT_EQ(VysGetConnectInfo(empty, &dest, &t, &u, &local, me), 0);
        EXPECT_STREQ(empty, "THIS");
        EXPECT_EQ(Str(dest.NetworkAddr), "1/self");
    });
}

TEST(RouteLookup, ThisSystemName)
{
    InPrivateEtc([] {
        UseRoute();
        char me[51] = "unchanged";
        VysThisSystemName(me);
        EXPECT_STREQ(me, "THIS");
        WriteRoute(Dest("SYSA", "tcp", 1, 1, "1/a"));
        strcpy(me, "unchanged");
        VysThisSystemName(me);
        EXPECT_STREQ(me, "unchanged");
        WriteRoute(std::string(50, 'S') + ":S:\n");
        VysThisSystemName(me);
        EXPECT_STREQ(me, "unchanged");
    });
}

TEST(RouteLookup, IncomingSystems)
{
    InPrivateEtc([] {
        UseRoute();
        struct {
            const char *Name;
            const char *Type;
            int Rc;
        } cases[] = {{"THIS", "*", 0}, {"DB1", "L", 0}, {"SYSA", "D", VYS_ERELAY}, {"PROD", "Q", VYS_ERELAY},
                     {"ALT", "U", VYS_ERELAY}, {"NOWHERE", "", VYS_ENOTFOUND}};
        for (auto &c : cases) {
            char type[2] = {'?', '?'};
            quandel_descriptor q{};
            EXPECT_EQ(Vys2GetIncomingSysInfo(c.Name, type, &q), c.Rc) << c.Name;
            EXPECT_STREQ(type, c.Type) << c.Name;
            if (strcmp(c.Name, "DB1") == 0) {
                EXPECT_EQ(Str(q.DataBasePath), "/db/one");
                EXPECT_EQ(Str(q.QuanRoot), "/quan");
            }
        }
        // Listening entries count as this system once read into copy 0.
        ASSERT_EQ(ReadRouteFile(0, VYS_RF_LSTNS), 0);
        char type[2];
        quandel_descriptor q{};
        EXPECT_EQ(Vys2GetIncomingSysInfo("LSTN", type, &q), 0);
        EXPECT_STREQ(type, "*");
    });
}

TEST(RouteLookup, ListeningEntries)
{
    InPrivateEtc([] {
        UseRoute(Lstn("L1", "tcp", "1203/a") + Lstn("L2", "tcp", "1204/b"));
        ASSERT_EQ(ReadRouteFile(0, VYS_RF_LSTNS), 0);
        host_descriptor *h;
        int i = 0;
        ASSERT_EQ(GetNamedLstnEntry("L2", &h, &i), 0);
        EXPECT_EQ(i, 1);
        EXPECT_EQ(Str(h->NetworkAddr), "1204/b");
        EXPECT_EQ(GetNamedLstnEntry("L9", &h, &i), VYS_ENOTFOUND);
        EXPECT_EQ(h, nullptr);

        std::vector<std::string> seen;
        int idx = -1;
        for (int n = 0; n <= VysGetEndPoints(0); ++n) {
            GetNextLstnEntry(&h, &idx);
            seen.push_back(h ? Str(h->NetworkAddr) : "null");
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"1203/a", "1204/b", "null"}));
        EXPECT_EQ(idx, 2);   // three steps from -1

        // A changed entry and a new one: only the changed one is copied, in place.
        ASSERT_EQ(GetNamedLstnEntry("L1", &h, &i), 0);
        host_descriptor *live = h;
        WriteRoute(Lstn("L1", "tcp", "1300/a", "RSA") + Lstn("L2", "tcp", "1204/b") + Lstn("L3", "tcp", "9/c"));
        EXPECT_EQ(UpdateNamedLstnEntry("L3"), VYS_ENOTFOUND);
        EXPECT_EQ(VysGetEndPoints(0), 2);
        EXPECT_EQ(UpdateNamedLstnEntry("L1"), 0);
        EXPECT_EQ(Str(live->NetworkAddr), "1300/a");
        EXPECT_EQ(Str(live->NetworkInfo), "RSA");
        EXPECT_EQ(UpdateNamedLstnEntry(nullptr), VYS_ENOTFOUND);   // L3 skipped, the others copied
        time_t t1 = 0;
        EXPECT_EQ(VysGetRFLstnTime(1, &t1), 0);
        EXPECT_GT(t1, 0);

        // Local info comes from copy 1.
        char sys[51];
        host_descriptor lh{};
        EXPECT_EQ(VysGetLocalSysInfo(sys, &lh, "tcp"), 0);
        EXPECT_STREQ(sys, "L1");
        EXPECT_EQ(VysGetLocalSysInfo(sys, &lh, "x25"), VYS_ENOTFOUND);
        EXPECT_STREQ(sys, "");
    });
}

TEST(RouteLookup, DestinationWalk)
{
    InPrivateEtc([] {
        UseRoute(Dest("A", "tcp", 1, 1, "1/a") + Dest("B", "tcp", 1, 1, "1/b"));
        host_descriptor *h = nullptr;
        char *name = nullptr;
        ASSERT_EQ(VysGetNextDest(&h, &name), 0);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(name, "A");
        // The file changes during the walk: the record in hand stays valid.
        WriteRoute(Dest("C", "tcp", 1, 1, "1/c"));
        EXPECT_EQ(Str(h->NetworkAddr), "1/a");
        ASSERT_EQ(VysGetNextDest(&h, &name), 0);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(name, "B");
        ASSERT_EQ(VysGetNextDest(&h, &name), 0);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(name, nullptr);
        // A new walk reads the new file.
        ASSERT_EQ(VysGetNextDest(&h, &name), 0);
        EXPECT_STREQ(name, "C");
        // A lookup that re-reads under a walk ends the walk instead of using freed records.
        WriteRoute(Dest("D", "tcp", 1, 1, "1/d") + Dest("E", "tcp", 1, 1, "1/e"));
        EXPECT_EQ(Look("D").Rc, 0);
        ASSERT_EQ(VysGetNextDest(&h, &name), 0);
        EXPECT_EQ(h, nullptr);
    });
}

TEST(RouteLookup, StateStrings)
{
    EXPECT_STREQ(GetAltHostStateString(1), "Failed");
    EXPECT_STREQ(GetAltHostStateString(0), "Operational");
    EXPECT_STREQ(GetAltHostStateString(7), "Operational");
}

} // namespace
