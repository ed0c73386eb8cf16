// The signal layer (set without SA_RESTART, hold, release) and the SIGIO
// arming of a descriptor. Each case runs in a child of its own, so that its
// handlers and mask never reach the other tests.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_signal.h"
#include "vys_tpshared.h"

namespace {

volatile sig_atomic_t Got;
volatile sig_atomic_t HeldInside;
void Count(int) { Got = Got + 1; }
void Record(int Sig)
{
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    HeldInside = sigismember(&now, Sig) == 1 && sigismember(&now, SIGUSR2) == 1;
    Got = Got + 1;
}

// Runs Body in a child; its exit status is the number of the first failed check.
int InChild(int (*Body)())
{
    pid_t pid = fork();
    if (pid == 0) _exit(Body());
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

TEST(Signals, AnInterruptedReadReturnsInsteadOfRestarting)
{
    EXPECT_EQ(InChild([] {
                  if (VysSigSet(SIGALRM, Count) != 0) return 1;
                  int p[2];
                  if (pipe(p) != 0) return 2;
                  alarm(1);
                  char c;
                  ssize_t n = read(p[0], &c, 1);   // nobody writes: only the signal ends it
                  if (n != -1 || errno != EINTR) return 3;
                  return Got == 1 ? 0 : 4;
              }),
              0);
}

TEST(Signals, HandlerRunsWithItsSignalAndTheExtraSetHeld)
{
    EXPECT_EQ(InChild([] {
                  const sigset_t also = VysSigList({SIGUSR2});
                  if (VysSigSet(SIGUSR1, Record, &also) != 0) return 1;
                  raise(SIGUSR1);
                  if (Got != 1 || !HeldInside) return 2;
                  // Afterwards nothing stays held.
                  sigset_t now;
                  sigprocmask(SIG_BLOCK, nullptr, &now);
                  return sigismember(&now, SIGUSR1) == 0 && sigismember(&now, SIGUSR2) == 0 ? 0 : 3;
              }),
              0);
}

TEST(Signals, HeldSignalWaitsUntilReleasedOrTheWait)
{
    EXPECT_EQ(InChild([] {
                  if (VysSigSet(SIGUSR1, Count) != 0 || VysSigSet(SIGUSR2, Count) != 0) return 1;
                  if (VysSigHold(SIGUSR1) != 0) return 2;
                  raise(SIGUSR1);
                  if (Got != 0) return 3;   // pending, not delivered
                  if (VysSigRelse(SIGUSR1) != 0 || Got != 1) return 4;

                  // A set held; the wait mask lets exactly that set through.
                  const sigset_t both = VysSigList({SIGUSR1, SIGUSR2});
                  sigset_t before;
                  if (VysSigHoldSet(both, &before) != 0) return 5;
                  if (sigismember(&before, SIGUSR1) == 1) return 6;   // the mask before the call
                  sigset_t wait = VysSigWaitMask(VysSigList({SIGUSR2}));
                  if (sigismember(&wait, SIGUSR1) != 1 || sigismember(&wait, SIGUSR2) != 0) return 7;
                  raise(SIGUSR1);
                  raise(SIGUSR2);
                  if (Got != 1) return 8;
                  if (ppoll(nullptr, 0, nullptr, &wait) != -1 || errno != EINTR) return 9;
                  if (Got != 2) return 10;   // SIGUSR2 only; SIGUSR1 still pending
                  if (VysSigRelseSet(both) != 0 || Got != 3) return 11;
                  if (VysSigHold(SIGUSR1) != 0 || VysSigSetMask(nullptr) != 0) return 12;
                  sigset_t now;
                  sigprocmask(SIG_BLOCK, nullptr, &now);
                  return sigismember(&now, SIGUSR1) == 0 ? 0 : 13;
              }),
              0);
}

TEST(Signals, DefaultRangePassesOverWhatCannotBeCaught)
{
    EXPECT_EQ(InChild([] {
                  if (VysSigSet(SIGUSR1, SIG_IGN) != 0 || VysSigSet(SIGTERM, Count) != 0) return 1;
                  if (VysSigDefaultRange(1, 29) != 0) return 2;   // SIGKILL and SIGSTOP lie inside
                  struct sigaction sa;
                  for (int s : {SIGUSR1, SIGTERM}) {
                      if (sigaction(s, nullptr, &sa) != 0 || sa.sa_handler != SIG_DFL) return 3;
                  }
                  return 0;
              }),
              0);
}

// Arming: the owner named, O_ASYNC, and the other status flags kept or
// replaced; disarming clears O_ASYNC only (that input then raises SIGIO is
// the socket suite's).
TEST(Sigio, OwnerAndStatusFlags)
{
    EXPECT_EQ(InChild([] {
                  int sv[2];
                  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
                  if (fcntl(sv[0], F_SETFL, O_NONBLOCK) != 0) return 2;
                  if (VysArmSigio(sv[0], true) != VYS_OK) return 3;
                  int fl = fcntl(sv[0], F_GETFL);
                  if (!(fl & O_ASYNC) || !(fl & O_NONBLOCK)) return 4;   // kept
                  if (fcntl(sv[0], F_GETOWN) != getpid()) return 5;
                  if (VysArmSigio(sv[0], false) != VYS_OK) return 6;
                  fl = fcntl(sv[0], F_GETFL);
                  if ((fl & O_ASYNC) || !(fl & O_NONBLOCK)) return 7;

                  // Asynchronous notification only, owned by the parent of this child.
                  pid_t parent = getppid();
                  if (VysArmSigio(sv[0], true, parent, VYS_SIGIO_ONLY) != VYS_OK) return 8;
                  fl = fcntl(sv[0], F_GETFL);
                  if (!(fl & O_ASYNC) || (fl & O_NONBLOCK)) return 9;
                  if (fcntl(sv[0], F_GETOWN) != parent) return 10;
                  // The test runner must not get the SIGIO of the hang-up at the end.
                  if (VysArmSigio(sv[0], false) != VYS_OK) return 12;
                  close(sv[0]);
                  close(sv[1]);

                  // A bad descriptor fails with the code and its errno.
                  errno = 0;
                  if (VysArmSigio(-1, true) != VYS_ECLOEXEC || errno != EBADF) return 11;
                  return 0;
              }),
              0);
}

}  // namespace
