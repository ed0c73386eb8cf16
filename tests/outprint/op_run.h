// Runs outprint (or the spooler fixture in front of it) as a child process:
// standard output is a SOCK_SEQPACKET socket, so every write the program
// makes arrives as one packet and block sizes can be checked; standard
// error goes to a memory file; standard input is a pipe the test writes, a
// file, or nothing.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace op_test {

enum class In { Null, Pipe, File };
enum class Out { Packets, Closed };

struct Spec {
    std::vector<std::string> argv;
    std::vector<std::string> env;   // added to the environment
    In in = In::Null;
    std::string inFile;             // In::File
    Out out = Out::Packets;
};

class Proc {
public:
    Proc() = default;
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    ~Proc()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) close(fd);
    }

    bool Start(const Spec &S)
    {
        signal(SIGPIPE, SIG_IGN);   // the program may end before it read all the test wrote
        int sp[2] = {-1, -1}, ip[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return false;
        if (S.in == In::Pipe && pipe2(ip, O_CLOEXEC) != 0) return false;
        err_ = memfd_create("op-stderr", MFD_CLOEXEC);
        if (err_ < 0) return false;
        if (S.out == Out::Closed) {
            close(sp[0]);   // the reader is gone before the first write
            sp[0] = -1;
        }
        std::vector<char *> av, ev;
        for (auto &a : S.argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        std::vector<std::string> envs;
        for (char **e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
        for (auto &e : S.env) envs.push_back(e);
        for (auto &e : envs) ev.push_back(const_cast<char *>(e.c_str()));
        ev.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            int infd = S.in == In::Pipe ? ip[0]
                       : S.in == In::File ? open(S.inFile.c_str(), O_RDONLY)
                                          : open("/dev/null", O_RDONLY);
            dup2(infd, 0);
            dup2(sp[1], 1);
            dup2(err_, 2);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            execve(av[0], av.data(), ev.data());
            _exit(127);
        }
        close(sp[1]);
        out_ = sp[0];
        if (S.in == In::Pipe) {
            close(ip[0]);
            in_ = ip[1];
        }
        return true;
    }

    pid_t Pid() const { return pid_; }

    // Writes to the program's standard input (In::Pipe).
    bool Write(const std::string &Bytes)
    {
        size_t done = 0;
        while (done < Bytes.size()) {
            ssize_t n = write(in_, Bytes.data() + done, Bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void CloseIn()
    {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // The next packet of standard output within Ms; false at its end or on time-out.
    bool Packet(std::string *P, int Ms = 20000)
    {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, Ms) != 1) return false;
        char buf[65536];
        ssize_t n = recv(out_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        P->assign(buf, static_cast<size_t>(n));
        return true;
    }

    // Reads the rest of standard output and waits for the end (within Ms):
    // the wait status, -1 when the program had to be killed.
    int Finish(int Ms = 30000)
    {
        CloseIn();
        std::string p;
        while (Packet(&p, Ms)) packets.push_back(p);
        int st = -1;
        for (int waited = 0; pid_ > 0; waited += 20) {
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) break;
            if (waited >= Ms) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                st = -1;
                break;
            }
            usleep(20000);
        }
        pid_ = -1;
        err.clear();
        lseek(err_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
        status = st;
        return st;
    }

    int ExitCode() const { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    std::string Output() const
    {
        std::string all;
        for (auto &p : packets) all += p;
        return all;
    }

    std::vector<std::string> packets;   // standard output, one entry a write
    std::string err;                    // standard error
    int status = -1;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

// Runs Argv to its end with Input on a pipe (In::Pipe) or nothing.
inline void RunOp(Proc *P, const std::vector<std::string> &Argv, const std::string &Input = "",
                const std::vector<std::string> &Env = {}, In Mode = In::Pipe)
{
    Spec s;
    s.argv = Argv;
    s.env = Env;
    s.in = Mode;
    if (!P->Start(s)) return;
    if (Mode == In::Pipe) P->Write(Input);
    P->Finish();
}

} // namespace op_test
