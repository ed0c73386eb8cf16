// The test side of the scripted peer.  See kit_peer.h.
#include "kit_peer.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "kit_raw.h"

namespace kit {

// Each call appends exactly one line, so the Nth call on a Script is step N of the peer's reports
// and of WaitStep. Take(5) adds "take 5"; a step without an argument is its bare kind, with no
// space after it.
Script &Script::Add(const char *Kind, const std::string &Arg)
{
    text_ += Kind;
    if (!Arg.empty()) text_ += " " + Arg;
    text_ += "\n";
    return *this;
}

std::string Script::Hex(const std::string &Bytes) { return HexOf(Bytes); }

// After goes behind the script path because kit_peer finds its arguments by position: the optional
// calling address and user data follow SCRIPT. A failure is left in error_, which Valid() and
// Done() check.
Peer Peer::Run(const hostkit::Host &H, const std::vector<std::string> &Args, const Script &S,
               const std::vector<std::string> &After)
{
    Peer p;
    // The process id keeps test processes apart and the counter keeps the peers of one process
    // apart, so no running peer's script is overwritten.
    static std::atomic<int> seq{0};
    std::string path = "/tmp/kit-peer-" + std::to_string(getpid()) + "-" + std::to_string(++seq) + ".script";
    if (H.WriteFile(path, S.Text()) != 0) {
        p.error_ = "script " + path + " not written in " + H.Name();
        return p;
    }
    std::string err;
    std::vector<std::string> argv = {hostkit::KitProgram("kit_peer")};
    argv.insert(argv.end(), Args.begin(), Args.end());
    argv.push_back(path);
    argv.insert(argv.end(), After.begin(), After.end());
    p.proc_ = H.Spawn(argv, {}, &err);
    if (!p.proc_.Valid()) p.error_ = "kit_peer in " + H.Name() + ": " + err;
    return p;
}

Peer Peer::Listen(const hostkit::Host &H, const std::string &Addr, int Port, const Script &S)
{
    Peer p = Run(H, {"listen", Addr, std::to_string(Port)}, S);
    // Holds the requested port only until Listening() reads the one really bound, which differs
    // when Port is 0.
    p.port_ = Port;
    return Listening(std::move(p));
}

Peer Peer::Listening(Peer p)
{
    if (!p.error_.empty()) return p;
    if (!p.proc_.WaitOutput("listening ", 10000)) {
        p.error_ = "kit_peer does not listen: " + p.Transcript() + p.proc_.Err();
        return p;
    }
    std::string out = p.proc_.Out();
    // A TLI listener reports "listening 0", so Port() stays 0 there.
    sscanf(out.c_str() + out.find("listening "), "listening %d", &p.port_);
    return p;
}

// Returns without waiting for the connection, so the program under test may start listening
// afterwards. A connect that never succeeds shows up in Done().
Peer Peer::Connect(const hostkit::Host &H, const std::string &Addr, int Port, const Script &S)
{
    Peer p = Run(H, {"connect", Addr, std::to_string(Port)}, S);
    p.port_ = Port;
    return p;
}

Peer Peer::TliListen(const hostkit::Host &H, const std::string &Device, int HwType, const std::string &Addr,
                     const Script &S)
{
    return Listening(Run(H, {"tli-listen", Device, std::to_string(HwType), Addr}, S));
}

Peer Peer::TliConnect(const hostkit::Host &H, const std::string &Device, int HwType, const std::string &Addr,
                      const Script &S, const std::string &Calling, const std::string &Cud)
{
    std::vector<std::string> after;
    // User data alone still needs the calling argument in front of it, since kit_peer tells the
    // two apart by position.
    if (!Calling.empty() || !Cud.empty()) after = {Calling.empty() ? "" : Calling, HexOf(Cud)};
    return Run(H, {"tli-connect", Device, std::to_string(HwType), Addr}, S, after);
}

::testing::AssertionResult Peer::Done(int Ms)
{
    if (!error_.empty()) return ::testing::AssertionFailure() << error_;
    int st = proc_.Wait(Ms);
    if (st < 0)
        return ::testing::AssertionFailure() << "the peer's script did not end within " << Ms << " ms:\n"
                                             << Transcript();
    // The error output is added because kit_peer writes usage and bad script lines there, not in
    // the transcript.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return ::testing::AssertionFailure() << "the peer's script failed (status " << st << "):\n"
                                             << Transcript() << proc_.Err();
    return ::testing::AssertionSuccess();
}

std::string Peer::Transcript() const { return proc_.Out(); }

namespace {

// Decodes digit pairs from From on: "got 4869" from 4 gives "Hi". It stops at the first pair that
// is not hexadecimal and ignores an odd last digit.
std::string Unhexed(const std::string &Line, size_t From)
{
    std::string bytes;
    for (size_t i = From; i + 1 < Line.size(); i += 2) {
        unsigned v = 0;
        if (sscanf(Line.c_str() + i, "%2x", &v) != 1) break;
        bytes.push_back(static_cast<char>(v));
    }
    return bytes;
}

} // namespace

// Joins the reads of all connections, including bytes that no step has taken.
std::string Peer::Received() const
{
    std::string bytes;
    std::istringstream in(proc_.Out());
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("got ", 0) == 0) bytes += Unhexed(line, 4);
    return bytes;
}

int Peer::PeerPort() const
{
    std::istringstream in(proc_.Out());
    std::string line;
    while (std::getline(in, line)) {
        char addr[64];
        int port = -1;
        // With several ReportPeer steps the first report wins.
        if (sscanf(line.c_str(), "peer %63s %d", addr, &port) == 2) return port;
    }
    return -1;
}

// The space after the number keeps step 1 from matching "ok 12 ".
bool Peer::WaitStep(int N, int Ms) { return proc_.WaitOutput("ok " + std::to_string(N) + " ", Ms); }

std::vector<std::string> Peer::Units() const
{
    std::vector<std::string> units;
    std::string unit;
    std::istringstream in(proc_.Out());
    std::string line;
    while (std::getline(in, line)) {
        // A unit may arrive in several reads: "got 6865", "got 6c6c6f", "unit" gives "hello".
        if (line.rfind("got ", 0) == 0) unit += Unhexed(line, 4);
        if (line == "unit") {
            units.push_back(unit);
            unit.clear();
        }
        // Drops a unit that the previous connection left unfinished, so it does not run into the
        // next caller's first one.
        if (line == "connected") unit.clear();
    }
    return units;
}

// Later callers replace earlier ones. An empty result means either no report yet or a report
// without bytes.
std::string Peer::Reported(const std::string &Lead) const
{
    std::string found;
    std::istringstream in(proc_.Out());
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(Lead, 0) == 0) found = Unhexed(line, Lead.size());
    return found;
}

} // namespace kit
