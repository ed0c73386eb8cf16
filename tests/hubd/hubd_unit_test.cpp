// hubd's modules linked on their own: the timer queue, the session table,
// the clients file and the fork of children.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hub_daemon.h"
#include "vys_codes.h"
#include "vys_event.h"

namespace {

// The timer tests arm the process alarm; it must not end the test program.
const bool AlarmIgnored = [] { return signal(SIGALRM, SIG_IGN) != SIG_ERR; }();

// Shared by the tests: holds the lines logged since the current EventScope began, or since a test
// last cleared it.
std::vector<std::string> Events;
void Catch(const char *Line) { Events.emplace_back(Line); }

// Declare it first in a test, so that the hook comes off on any exit, a failed ASSERT included.
// Scopes don't nest: the end of one removes the hook rather than putting an earlier one back.
struct EventScope {
    EventScope()
    {
        Events.clear();
        VysEventHook(Catch);
    }
    ~EventScope() { VysEventHook(nullptr); }
};

// Matches a piece of a line, so a test can leave out whatever stands before and after it.
bool HasEvent(const std::string &Part)
{
    for (auto &e : Events)
        if (e.find(Part) != std::string::npos) return true;
    return false;
}

// ---- Timers -------------------------------------------------------------------------

std::vector<int> Fired;
// Completion routine that notes which request matured. The request's id travels as the Service
// pointer, cast in Make and cast back here; nothing dereferences it.
int Record(void *Service, int Reason, const char *Text)
{
    EXPECT_EQ(Reason, VYS_ETIMEOUT);
    EXPECT_STREQ(Text, "");
    Fired.push_back(static_cast<int>(reinterpret_cast<intptr_t>(Service)));
    return 0;
}

timer_request Make(int Timeout, int Id, int (*Routine)(void *, int, const char *) = Record)
{
    // Zeroed first, so the members not set below, Next among them, start empty.
    timer_request r{};
    r.Timeout = Timeout;
    r.Service = reinterpret_cast<void *>(static_cast<intptr_t>(Id));
    r.CompletionRoutine = Routine;
    return r;
}

std::vector<int> QueueOrder()
{
    std::vector<int> v;
    for (timer_request *r = TQHead; r != nullptr; r = r->Next)
        v.push_back(static_cast<int>(reinterpret_cast<intptr_t>(r->Service)));
    return v;
}

TEST(HubTimer, EarlierFirstAndEqualTimesInQueueOrder)
{
    EventScope ev;
    // Queued in the order 1, 2, 3 with time-outs 5, 5, 3: request 3 overtakes both, while 1 stays
    // ahead of 2.
    timer_request a = Make(5, 1), b = Make(5, 2), c = Make(3, 3);
    HubTQueue(&a);
    HubTQueue(&b);
    HubTQueue(&c);
    EXPECT_EQ(QueueOrder(), (std::vector<int>{3, 1, 2}));
    // The head is 3 seconds away: the alarm is at most one second after it.
    unsigned left = alarm(0);
    EXPECT_GE(left, 3u);
    EXPECT_LE(left, 4u);
    // Stopping the head does not re-arm the alarm.
    EXPECT_EQ(HubTDeQueue(&c), VYS_OK);
    // Reading the alarm above also cancelled it, so anything but 0 here would mean that the
    // dequeue armed a new one.
    EXPECT_EQ(alarm(0), 0u);
    // The request is gone but others are still queued, which logs "- 2"; the same error on an
    // empty queue, at the end of this test, logs "- 1".
    EXPECT_EQ(HubTDeQueue(&c), VYS_ETIMERQ);
    EXPECT_TRUE(HasEvent(", 11043, VysTDeQueue - 2"));
    // A run before anything is due matures nothing and re-arms for the head.
    Fired.clear();
    EXPECT_EQ(VysProcessTimerEvent(), VYS_OK);
    EXPECT_TRUE(Fired.empty());
    EXPECT_GE(alarm(0), 5u);
    EXPECT_EQ(HubTDeQueue(&a), VYS_OK);
    EXPECT_EQ(HubTDeQueue(&b), VYS_OK);
    EXPECT_EQ(HubTDeQueue(&b), VYS_ETIMERQ);
    EXPECT_TRUE(HasEvent(", 11043, VysTDeQueue - 1"));
}

TEST(HubTimer, DueRequestsFireInOrder)
{
    EventScope ev;
    timer_request a = Make(0, 1), b = Make(0, 2), c = Make(0, 3);
    HubTQueue(&a);
    // alarm(0) would cancel instead of arm, so a time-out of 0 has to become 1 second.
    EXPECT_EQ(alarm(0), 1u);   // time-out 0 arms the shortest alarm
    HubTQueue(&b);
    HubTQueue(&c);
    Fired.clear();
    EXPECT_EQ(VysProcessTimerEvent(), VYS_OK);
    EXPECT_EQ(Fired, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(TQHead, nullptr);
    alarm(0);
}

// Global because it is queued from inside a run and must outlive the routine that queues it.
timer_request Again;
int Requeue(void *Service, int Reason, const char *Text)
{
    Record(Service, Reason, Text);
    HubTQueue(&Again);
    return VYS_EBADMSG;
}

TEST(HubTimer, ARunMaturesOnlyWhatWasQueuedBeforeIt)
{
    EventScope ev;
    timer_request a = Make(0, 1, Requeue);
    // Already due when queued, so a run that also took new requests would give {1, 9} at once
    // instead of {1}.
    Again = Make(0, 9);
    HubTQueue(&a);
    Fired.clear();
    EXPECT_EQ(VysProcessTimerEvent(), VYS_OK);
    EXPECT_EQ(Fired, (std::vector<int>{1}));
    EXPECT_EQ(QueueOrder(), (std::vector<int>{9}));
    // A completion routine's failure is logged and the run goes on.
    EXPECT_TRUE(HasEvent(", 11051, VysProcessTimerEvent: CompletionHandler:"));
    EXPECT_EQ(VysProcessTimerEvent(), VYS_OK);
    EXPECT_EQ(Fired, (std::vector<int>{1, 9}));
    alarm(0);
}

TEST(HubTimer, AddAndStop)
{
    timer_request *t = nullptr;
    // 30 seconds is far longer than the test, so the request is stopped before it can mature.
    ASSERT_EQ(AddTimer(30, Record, nullptr, &t), VYS_OK);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TQHead, t);
    EXPECT_EQ(StopTimer(t), VYS_OK);
    EXPECT_EQ(TQHead, nullptr);
    alarm(0);
}

// ---- Session table -------------------------------------------------------------------

TEST(HubSessions, GrowsByTwentyAndFreesByHolders)
{
    EventScope ev;
    HubResetResources();
    std::vector<int> idx;
    // The first 20 allocations fill the first block; the 21st makes the table grow to 40.
    for (int i = 0; i < 21; ++i) {
        int x = -1;
        ASSERT_EQ(VysAllocResource(&x), VYS_OK);
        idx.push_back(x);
    }
    EXPECT_EQ(VysResources.Count, 40);
    EXPECT_TRUE(HasEvent(", 20, VysAllocResource: New resource allocation, see count"));
    EXPECT_TRUE(HasEvent(", 40, VysAllocResource: New resource allocation, see count"));
    EXPECT_EQ(VysResourceInUse, 21);
    EXPECT_EQ(GetNextAlloc(1), idx.back());   // new entries go to the front

    // Two holders: the first free clears the session id and keeps the entry.
    ResourceEntry &e = VysResources.Table[idx[3]];
    // Stands in for a second holder. The reference stays good because nothing below allocates, so
    // the table can't grow under it.
    e.RefCount = 2;
    VysDeAllocResource(idx[3]);
    EXPECT_EQ(e.SessId, 0);
    EXPECT_TRUE(ResourceAllocated(idx[3]));
    VysDeAllocResource(idx[3]);
    EXPECT_FALSE(ResourceAllocated(idx[3]));
    EXPECT_EQ(VysResourceInUse, 20);
    // A free entry freed again is logged and left alone.
    Events.clear();
    VysDeAllocResource(idx[3]);
    EXPECT_TRUE(HasEvent("RefCount negative"));
    EXPECT_EQ(VysResourceInUse, 20);
    VysDeAllocResource(99);
    EXPECT_TRUE(HasEvent(", 99, VysDeAllocResource: Old resource out of range"));

    // Iterating while freeing the returned entry.
    int n = 0;
    // An argument of 1 starts the walk, 0 continues it and -1 ends it. The limit of 50 stops a
    // walk that would never end; 20 entries are left, 21 less the one freed above.
    for (int i = GetNextAlloc(1); i != -1 && n < 50; i = GetNextAlloc(0), ++n) VysDeAllocResource(i);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(VysResourceInUse, 0);
    HubResetResources();
}

TEST(HubSessions, LineidNumbersNeverZeroOrNegative)
{
    srand(1);
    // Only 47 below the largest int, so 2000 rising numbers cannot fit without wrapping.
    LineidnumCount = 2147483600;   // close to the wrap
    int last = LineidnumCount;
    for (int i = 0; i < 2000; ++i) {
        int n = 0;
        ASSERT_EQ(VysGenerateLineidnum(&n), VYS_OK);
        ASSERT_GT(n, 0);
        ASSERT_NE(n, last);
        last = n;
    }
}

// ---- Clients file ---------------------------------------------------------------------

TEST(HubClients, NamesCommentsAndBlanks)
{
    // A writable array, since mkstemp puts the real name in place of the X's.
    char path[] = "/tmp/hubclientsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "alpha   # the first\n"
                             "   \n"
                             "  \t# only a comment\n"
                             "beta\n"
                             "\n"
                             "gam#ma\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    HubSetClientsPath(path);
    EXPECT_EQ(VysClientIsOK("alpha"), 1);
    EXPECT_EQ(VysClientIsOK("beta"), 1);
    EXPECT_EQ(VysClientIsOK("   "), 1);    // blanks without '#' are a name
    EXPECT_EQ(VysClientIsOK("gam"), 1);
    EXPECT_EQ(VysClientIsOK("gamma"), 0);
    // Blanks before a '#' are cut, so a line with only a comment yields no name, not even a blank
    // one.
    EXPECT_EQ(VysClientIsOK("  \t"), 0);
    EXPECT_EQ(VysClientIsOK("alph"), 0);
    // Replaced by rename: seen at the next check.
    std::string repl = std::string(path) + ".new";
    // Written in full under another name first, so the path never shows a half-written file.
    FILE *f = fopen(repl.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("delta\n", f);
    fclose(f);
    ASSERT_EQ(rename(repl.c_str(), path), 0);
    EXPECT_EQ(VysClientIsOK("delta"), 1);
    EXPECT_EQ(VysClientIsOK("alpha"), 0);
    unlink(path);
    EXPECT_EQ(VysClientIsOK("delta"), 1) << "a file gone keeps what was read";
    HubSetClientsPath("/etc/CLIENTS");
}

TEST(HubStrings, CaseRule)
{
    EXPECT_EQ(VysStrCmp(0, "Abc", "abc") != 0, true);
    EXPECT_EQ(VysStrCmp(1, "Abc", "abc"), 0);
    // The fourth characters differ in any case; only the length of 3 makes these equal.
    EXPECT_EQ(VysStrnCmp(1, "ABCx", "abcy", 3), 0);
    EXPECT_NE(VysStrnCmp(0, "ABCx", "abcy", 3), 0);
}

// ---- Children -------------------------------------------------------------------------

void Nothing(int) {}

TEST(HubFork, ChildResetsTheDaemonsSignals)
{
    struct sigaction sa{};
    sa.sa_handler = Nothing;
    // A fork inherits handlers, so the child finds the defaults only if VysFork itself restores
    // them.
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGIO}) sigaction(s, &sa, nullptr);
    pid_t pid = VysFork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int bad = 0;
        for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGIO}) {
            struct sigaction cur{};
            sigaction(s, nullptr, &cur);
            if (cur.sa_handler != SIG_DFL) ++bad;
        }
        // The count of signals not reset becomes the exit status. _exit keeps the child from
        // running the remaining tests and from flushing output buffers copied from the parent.
        _exit(bad);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    sa.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGIO}) sigaction(s, &sa, nullptr);
    // Back to ignored, not to the default, because an alarm from a timer test would otherwise end
    // the program.
    signal(SIGALRM, SIG_IGN);
    EXPECT_TRUE(AlarmIgnored);
}

} // namespace
