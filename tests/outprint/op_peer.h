// A scripted printer on loopback TCP for the sandboxed tests: a thread that
// accepts one connection and runs its steps (expect, send, read until, read
// n bytes, silence, close), keeping every byte it received. The end-to-end
// tests use the test kit's scripted peer between hosts instead.
#pragma once

#include "../common/loopback.h"

#include <atomic>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace op_test {

struct Step {
    enum Kind { Expect, Send, Until, ReadN, Silence, Rest, Close } What;
    std::string Bytes;   // Expect, Send, Until
    int N = 0;           // ReadN bytes, Silence milliseconds
};
inline Step ExpectB(const std::string &B) { return {Step::Expect, B, 0}; }
inline Step SendB(const std::string &B) { return {Step::Send, B, 0}; }
inline Step UntilB(const std::string &B) { return {Step::Until, B, 0}; }
inline Step ReadN(int N) { return {Step::ReadN, "", N}; }
inline Step Silence(int Ms) { return {Step::Silence, "", Ms}; }
inline Step Rest() { return {Step::Rest, "", 0}; }   // everything up to the other side's end
inline Step CloseNow() { return {Step::Close, "", 0}; }

class LoopPeer {
public:
    explicit LoopPeer(std::vector<Step> S, int TimeoutMs = 30000) : steps_(std::move(S)), tmo_(TimeoutMs)
    {
        lsn_ = vys_fixture::Listener(&port_);
        th_ = std::thread([this] { Serve(); });
    }
    ~LoopPeer()
    {
        Join();
        if (lsn_ >= 0) close(lsn_);
    }
    int Port() const { return port_; }
    void Join()
    {
        if (th_.joinable()) th_.join();
    }
    // After Join: every step held (else Why() says which did not).
    bool Ok() const { return failed_.empty(); }
    const std::string &Why() const { return failed_; }
    const std::string &Received() const { return got_; }
    bool Closed() const { return closed_; }
    // Steps done so far (while the peer runs).
    int StepsDone() const { return done_; }

private:
    bool Read1(int C, int Ms, char *B)
    {
        pollfd p{C, POLLIN, 0};
        if (poll(&p, 1, Ms) != 1) return false;
        if (read(C, B, 1) != 1) return false;
        got_.push_back(*B);
        return true;
    }
    void Serve()
    {
        int c = vys_fixture::AcceptOne(lsn_, tmo_);
        if (c < 0) {
            failed_ = "no connection";
            return;
        }
        char b;
        for (size_t i = 0; i < steps_.size() && failed_.empty(); ++i) {
            const Step &s = steps_[i];
            const std::string at = "step " + std::to_string(i + 1) + ": ";
            switch (s.What) {
            case Step::Expect: {
                const size_t from = got_.size();
                while (got_.size() - from < s.Bytes.size() && Read1(c, tmo_, &b)) {}
                if (got_.compare(from, std::string::npos, s.Bytes) != 0) failed_ = at + "expected other bytes";
                break;
            }
            case Step::Send:
                if (write(c, s.Bytes.data(), s.Bytes.size()) != static_cast<ssize_t>(s.Bytes.size()))
                    failed_ = at + "send failed";
                usleep(50000);   // a step of its own on the wire
                break;
            case Step::Until: {
                const size_t from = got_.size();
                while (got_.find(s.Bytes, from) == std::string::npos && Read1(c, tmo_, &b)) {}
                if (got_.find(s.Bytes, from) == std::string::npos) failed_ = at + "never came";
                break;
            }
            case Step::ReadN:
                for (int k = 0; k < s.N; ++k)
                    if (!Read1(c, tmo_, &b)) {
                        failed_ = at + "short";
                        break;
                    }
                break;
            case Step::Silence: {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, s.N) != 0) failed_ = at + "bytes came during the silence";
                break;
            }
            case Step::Rest:
                while (Read1(c, tmo_, &b)) {}
                break;
            case Step::Close: break;
            }
            if (s.What == Step::Close) break;
            if (failed_.empty()) ++done_;
        }
        close(c);   // unread bytes make it a reset
        closed_ = true;
    }
    std::vector<Step> steps_;
    int tmo_;
    int port_ = 0;
    int lsn_ = -1;
    std::thread th_;
    std::string got_;
    std::string failed_;
    std::atomic<bool> closed_{false};
    std::atomic<int> done_{0};
};

} // namespace op_test
