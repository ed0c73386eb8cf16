// The test side of the scripted peer.  See kit_peer.h.
#include "kit_peer.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "kit_raw.h"

namespace kit {

Script &Script::Add(const char *Kind, const std::string &Arg)
{
    text_ += Kind;
    if (!Arg.empty()) text_ += " " + Arg;
    text_ += "\n";
    return *this;
}

std::string Script::Hex(const std::string &Bytes) { return HexOf(Bytes); }

Peer Peer::Run(const hostkit::Host &H, const char *Mode, const std::string &Addr, int Port, const Script &S)
{
    Peer p;
    static std::atomic<int> seq{0};
    std::string path = "/tmp/kit-peer-" + std::to_string(getpid()) + "-" + std::to_string(++seq) + ".script";
    if (H.WriteFile(path, S.Text()) != 0) {
        p.error_ = "script " + path + " not written in " + H.Name();
        return p;
    }
    std::string err;
    p.proc_ = H.Spawn({hostkit::KitProgram("kit_peer"), Mode, Addr, std::to_string(Port), path}, {}, &err);
    if (!p.proc_.Valid()) p.error_ = "kit_peer in " + H.Name() + ": " + err;
    p.port_ = Port;
    return p;
}

Peer Peer::Listen(const hostkit::Host &H, const std::string &Addr, int Port, const Script &S)
{
    Peer p = Run(H, "listen", Addr, Port, S);
    if (!p.error_.empty()) return p;
    if (!p.proc_.WaitOutput("listening ", 10000)) {
        p.error_ = "kit_peer does not listen: " + p.Transcript() + p.proc_.Err();
        return p;
    }
    std::string out = p.proc_.Out();
    sscanf(out.c_str() + out.find("listening "), "listening %d", &p.port_);
    return p;
}

Peer Peer::Connect(const hostkit::Host &H, const std::string &Addr, int Port, const Script &S)
{
    return Run(H, "connect", Addr, Port, S);
}

::testing::AssertionResult Peer::Done(int Ms)
{
    if (!error_.empty()) return ::testing::AssertionFailure() << error_;
    int st = proc_.Wait(Ms);
    if (st < 0)
        return ::testing::AssertionFailure() << "the peer's script did not end within " << Ms << " ms:\n"
                                             << Transcript();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return ::testing::AssertionFailure() << "the peer's script failed (status " << st << "):\n"
                                             << Transcript() << proc_.Err();
    return ::testing::AssertionSuccess();
}

std::string Peer::Transcript() const { return proc_.Out(); }

std::string Peer::Received() const
{
    std::string bytes;
    std::istringstream in(proc_.Out());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("got ", 0) != 0) continue;
        for (size_t i = 4; i + 1 < line.size(); i += 2) {
            unsigned v = 0;
            if (sscanf(line.c_str() + i, "%2x", &v) != 1) break;
            bytes.push_back(static_cast<char>(v));
        }
    }
    return bytes;
}

int Peer::PeerPort() const
{
    std::istringstream in(proc_.Out());
    std::string line;
    while (std::getline(in, line)) {
        char addr[64];
        int port = -1;
        if (sscanf(line.c_str(), "peer %63s %d", addr, &port) == 2) return port;
    }
    return -1;
}

bool Peer::WaitStep(int N, int Ms) { return proc_.WaitOutput("ok " + std::to_string(N) + " ", Ms); }

} // namespace kit
