// A print spooler for tests: it execs the back end as its direct child (no
// shell) with a pipe on the child's standard input, feeds the jobs into the
// pipe one after the other, and after each job sends SIGUSR1 and waits for
// the child's SIGUSR1 answer before the next job, with a time-out.
//
//   op_spooler [-o report] [-w ms] [-l] [-n] JOB... -- program args...
//     JOB       text:TEXT (the bytes of TEXT, \xNN escapes), file:PATH (read
//               when its turn comes; a FIFO waits for its writer), bytes:N:C
//               (N bytes of value C), empty
//     -o        the report file (default standard output)
//     -w ms     time-out of each answer and of the child's end (default 30000)
//     -l        no signal after the last job: the pipe is closed instead
//     -n        no signals at all: only feed and close
//
// Report lines: "job N bytes B", "answer N ms T" (T: CLOCK_REALTIME in
// milliseconds, comparable between test hosts), "no answer N",
// "write failed N errno E", "not catching N" (no handler for the signal), "exit S" or "signal S" or "killed".
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

FILE *Report = stdout;

long long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Say(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    vfprintf(Report, Fmt, ap);
    va_end(ap);
    fputc('\n', Report);
    fflush(Report);
}

int Hex(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool JobBytes(const char *Spec, std::string *Out)
{
    Out->clear();
    if (strcmp(Spec, "empty") == 0) return true;
    if (strncmp(Spec, "text:", 5) == 0) {
        for (const char *p = Spec + 5; *p != '\0'; ++p) {
            if (p[0] == '\\' && p[1] == 'x' && Hex(p[2]) >= 0 && Hex(p[3]) >= 0) {
                Out->push_back(static_cast<char>(Hex(p[2]) << 4 | Hex(p[3])));
                p += 3;
            } else {
                Out->push_back(*p);
            }
        }
        return true;
    }
    if (strncmp(Spec, "bytes:", 6) == 0) {
        char *end = nullptr;
        long n = strtol(Spec + 6, &end, 10);
        if (end == nullptr || *end != ':' || n < 0) return false;
        Out->assign(static_cast<size_t>(n), static_cast<char>(strtol(end + 1, nullptr, 0)));
        return true;
    }
    if (strncmp(Spec, "file:", 5) == 0) {
        int fd = open(Spec + 5, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) Out->append(buf, static_cast<size_t>(n));
        close(fd);
        return n == 0;
    }
    return false;
}

// Waits for one of the signals of Set up to Ms; the signal, or 0 on time-out.
int WaitSignal(const sigset_t &Set, long Ms)
{
    timespec t{Ms / 1000, (Ms % 1000) * 1000000L};
    for (;;) {
        int s = sigtimedwait(&Set, nullptr, &t);
        if (s > 0) return s;
        if (errno == EAGAIN) return 0;
        if (errno != EINTR) return 0;
    }
}

// Waits (up to Ms) until Pid catches SIGUSR1: a signal sent before the
// program has set its handler would end it.
bool CatchesUsr1(pid_t Pid, long Ms)
{
    const std::string path = "/proc/" + std::to_string(Pid) + "/status";
    for (long waited = 0; waited <= Ms; waited += 10) {
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr) return false;
        char line[256];
        unsigned long long caught = 0;
        while (fgets(line, sizeof line, f) != nullptr)
            if (strncmp(line, "SigCgt:", 7) == 0) caught = strtoull(line + 7, nullptr, 16);
        fclose(f);
        if (caught & (1ULL << (SIGUSR1 - 1))) return true;
        usleep(10000);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    long waitMs = 30000;
    bool signalLast = true, signals = true;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            Report = fopen(argv[++i], "w");
            if (Report == nullptr) return 2;
        } else if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
            waitMs = strtol(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "-l") == 0) {
            signalLast = false;
        } else if (strcmp(argv[i], "-n") == 0) {
            signals = false;
        } else {
            fprintf(stderr, "op_spooler: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<const char *> jobs;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) jobs.push_back(argv[i]);
    if (i + 1 >= argc) {
        fprintf(stderr, "op_spooler: no program after --\n");
        return 2;
    }
    char **prog = argv + i + 1;

    // The answers and the child's end are taken with sigtimedwait.
    sigset_t waitSet;
    sigemptyset(&waitSet);
    sigaddset(&waitSet, SIGUSR1);
    sigaddset(&waitSet, SIGCHLD);
    sigprocmask(SIG_BLOCK, &waitSet, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 2;
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        dup2(p[0], 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execv(prog[0], prog);
        _exit(127);
    }
    close(p[0]);

    bool gone = false;
    sigset_t answerSet;
    sigemptyset(&answerSet);
    sigaddset(&answerSet, SIGUSR1);
    for (size_t j = 0; j < jobs.size() && !gone; ++j) {
        std::string bytes;
        if (!JobBytes(jobs[j], &bytes)) {
            Say("bad job %zu", j + 1);
            break;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(p[1], bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                Say("write failed %zu errno %d", j + 1, errno);
                gone = true;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (gone) break;
        Say("job %zu bytes %zu", j + 1, bytes.size());
        if (!signals || (j + 1 == jobs.size() && !signalLast)) continue;
        if (!CatchesUsr1(child, waitMs)) {
            Say("not catching %zu", j + 1);
            break;
        }
        kill(child, SIGUSR1);
        // The answer; a child that ends meanwhile ends the feed.
        int s = WaitSignal(waitSet, waitMs);
        if (s == SIGUSR1) {
            Say("answer %zu ms %lld", j + 1, NowMs());
        } else {
            Say("no answer %zu", j + 1);
            if (s == SIGCHLD) gone = true;
        }
    }
    close(p[1]);

    int st = 0;
    long left = waitMs;
    pid_t r;
    while ((r = waitpid(child, &st, WNOHANG)) == 0 && left > 0) {
        WaitSignal(waitSet, left < 100 ? left : 100);
        left -= 100;
    }
    if (r == 0) {
        kill(child, SIGKILL);
        waitpid(child, &st, 0);
        Say("killed");
    } else if (WIFEXITED(st)) {
        Say("exit %d", WEXITSTATUS(st));
    } else if (WIFSIGNALED(st)) {
        Say("signal %d", WTERMSIG(st));
    }
    // A late answer still counts for the log.
    if (WaitSignal(answerSet, 0) == SIGUSR1) Say("late answer");
    return 0;
}
