// The terminal side of ZDX for tests.  See zdx_term.h.
#include "zdx_term.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_servs.h"
#include "vys_zdx.h"

namespace kit {

namespace {

// Plays a terminal over a connection of the library, driven entirely by the test's own thread.
// ConnectAccepted opens the socket and checks the accept block, and Connect then places the
// descriptor in a ConTable slot. Messages are received only inside Pump, which passes them to
// Handle; that updates the screen text, the counters and the state of the read. Type and Handle
// both call Feed, which sends a key once a key and an outstanding read are both there. Nothing is
// answered while no wait is running.
long MsSince(ZdxTerm::Clock::time_point T)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ZdxTerm::Clock::now() - T).count());
}

} // namespace

int ConnectAccepted(int Port, bool AcceptBlock, const std::string &Addr, std::string *Why)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    if (inet_pton(AF_INET, Addr.c_str(), &a.sin_addr) != 1) {
        if (fd >= 0) close(fd);
        *Why = "bad address " + Addr;
        return -1;
    }
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        *Why = "connect";
        return -1;
    }
    // The accept block arrives first: 22 bytes, all zero but the length 14.
    unsigned char block[22];
    // Without an accept block the buffer counts as full already, which skips the loop.
    size_t got = AcceptBlock ? 0 : sizeof block;
    auto t0 = ZdxTerm::Clock::now();
    // The 10 seconds cover the whole block, however many pieces it arrives in.
    while (got < sizeof block && MsSince(t0) < 10000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        // Asks for no more than the rest of the block, so ZDX bytes behind it stay in the socket
        // for the library.
        ssize_t n = recv(fd, block + got, sizeof block - got, 0);
        if (n <= 0) {
            close(fd);
            *Why = "connection closed before the accept block";
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    // Only the first 8 bytes are written out; the other 14 are zero by initialization.
    static const unsigned char want[22] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E};
    if (AcceptBlock && (got != sizeof block || memcmp(block, want, sizeof want) != 0)) {
        close(fd);
        *Why = "bad accept block";
        return -1;
    }
    return fd;
}

std::string ZdxTerm::Connect(int Port, bool AcceptBlock, const std::string &Addr)
{
    std::string why;
    int fd = ConnectAccepted(Port, AcceptBlock, Addr, &why);
    if (fd < 0) return why;
    if (VysGetConnRef(&ref_) != VYS_OK) {
        // The descriptor is not yet in ConTable, so Close would not find it and it is closed here.
        close(fd);
        return "no handle";
    }
    owned_ = true;
    conn_blk *cb = &ConTable[ref_];
    cb->FileDesc = fd;
    cb->TsduSize = 4096;
    cb->ServiceType = 0;
    cb->ResourceNumber = 0;
    VysInitTransProvider(ref_, VYS_SW_SOCKET, 1);
    return "";
}

void ZdxTerm::Adopt(VYS_SREF Ref)
{
    // Lets go of an earlier session first; otherwise an owned handle and descriptor would be lost
    // when ref_ is overwritten.
    Close();
    ref_ = Ref;
    owned_ = false;
}

void ZdxTerm::Close()
{
    // An adopted session is only forgotten here, not closed. Since ref_ ends as 0, a second call,
    // such as the destructor's, does nothing.
    if (ref_ != 0 && owned_) {
        if (ConTable[ref_].FileDesc >= 0) close(ConTable[ref_].FileDesc);
        ConTable[ref_].FileDesc = -1;
        VysFreeConnRef(ref_);
    }
    ref_ = 0;
    owned_ = false;
}

bool ZdxTerm::Pump(const std::function<bool()> &Done, int Ms)
{
    auto t0 = Clock::now();
    // Done is tested before any waiting, so a condition that already holds succeeds even with Ms
    // 0.
    while (!Done()) {
        // No further message can come, so the wait ends early instead of using up its time.
        if (closed_ || ref_ == 0) return Done();
        long left = Ms - MsSince(t0);
        if (left <= 0) return false;
        // Waits in slices of at most 200 ms: with 1500 ms left it waits 200, with 50 left it waits
        // 50.
        int rc = VysWaitEvent(ref_, 1, static_cast<int>(left < 200 ? left : 200));
        if (rc == VYS_ETIMEOUT) continue;
        if (rc != VYS_OK) return false;
        unsigned char q[256], d[4096];
        mcb m{};
        m.QualBuffer = q;
        m.DataBuffer = d;
        m.MaxQualLength = 255;
        m.MaxDataLength = sizeof d;
        rc = VysReceiveMsg(ref_, &m);
        // An event need not bring a whole message; keep waiting.
        if (rc == VYS_ENOMSG) continue;
        if (rc == VYS_EPEERGONE) {
            // The loop goes on rather than returning, so that Done sees the new state; WaitClosed
            // succeeds this way.
            closed_ = true;
            closedAt_ = Clock::now();
            continue;
        }
        if (rc != VYS_OK) return false;
        // m points at buffers local to this round, so Handle copies what it keeps.
        Handle(m);
    }
    return true;
}

bool ZdxTerm::WaitScreen(const std::string &Text, int Ms)
{
    return Pump([&] { return screen_.find(Text, mark_) != std::string::npos; }, Ms);
}

bool ZdxTerm::After(const std::string &Text, int Ms)
{
    if (!WaitScreen(Text, Ms)) return false;
    // With the mark at 0 and the screen "login: ", the mark moves to 7. Waiting for the same text
    // again then needs a second occurrence.
    mark_ = screen_.find(Text, mark_) + Text.size();
    return true;
}

void ZdxTerm::Type(const std::string &Keys)
{
    // Keys typed while no read is outstanding stay queued until the host side asks.
    keys_ += Keys;
    Feed();
}

void ZdxTerm::Break() { Send(ZDX_BREAK, nullptr, 0, nullptr, 0); }

void ZdxTerm::SendRaw(uint16_t Fn, const std::vector<unsigned char> &Q, const std::string &D)
{
    Send(Fn, Q.data(), static_cast<int>(Q.size()), reinterpret_cast<const unsigned char *>(D.data()),
         static_cast<int>(D.size()));
}

void ZdxTerm::AnswerTimeout()
{
    // The read is used up, so keys typed from now on wait for the next one.
    readOut_ = false;
    SendRaw(ZDX_READ_DATA, {2});
}

size_t ZdxTerm::Count(uint16_t Fn) const
{
    size_t n = 0;
    for (uint16_t f : functions) n += f == Fn;
    return n;
}

void ZdxTerm::Send(uint16_t Fn, const unsigned char *Q, int Ql, const unsigned char *D, int Dl)
{
    mcb m{};
    m.Function = Fn;
    m.QualLength = Ql;
    m.DataLength = Dl;
    m.QualBuffer = const_cast<unsigned char *>(Q);
    m.DataBuffer = const_cast<unsigned char *>(D);
    // A failed send counts as the end of the session, which stops later waits in Pump.
    if (VysSendMsg(ref_, &m) != VYS_OK) closed_ = true;
}

void ZdxTerm::Feed()
{
    // One read takes one key: after Type("ab") the outstanding read gets "a", and "b" waits for
    // the next read.
    if (!readOut_ || keys_.empty()) return;
    unsigned char reason = 1;   // the field (one character) is full
    unsigned char c = static_cast<unsigned char>(keys_[0]);
    keys_.erase(0, 1);
    readOut_ = false;
    Send(ZDX_READ_DATA, &reason, 1, &c, 1);
}

void ZdxTerm::Handle(const mcb &M)
{
    // Recorded before the switch, so functions that get no special treatment are counted too.
    functions.push_back(M.Function);
    quals.emplace_back(M.QualBuffer, M.QualBuffer + M.QualLength);
    switch (M.Function) {
    case ZDX_WRITE_DATA:
        screen_.append(reinterpret_cast<const char *>(M.DataBuffer), static_cast<size_t>(M.DataLength));
        largestWrite = std::max(largestWrite, static_cast<size_t>(M.DataLength));
        break;
    case ZDX_READ_FIELD:
    case ZDX_LONG_READ:
        readOut_ = true;
        Feed();
        break;
    case ZDX_ABORT: {
        ++aborts;
        // An abort discards the typed-ahead keys. An outstanding read is still answered, with
        // reason 4 and no data; without one nothing is sent.
        keys_.clear();
        if (readOut_) {
            readOut_ = false;
            unsigned char reason = 4;
            Send(ZDX_READ_DATA, &reason, 1, nullptr, 0);
        }
        break;
    }
    case ZDX_SYNC_REQUEST:
        ++syncRequests;
        lastSync = Clock::now();
        // Confirming also drops the queued keys and the outstanding read. With confirmSync false
        // both stay, and the host side gets no answer.
        if (confirmSync) {
            Send(ZDX_SYNC_CONFIRM, nullptr, 0, nullptr, 0);
            keys_.clear();
            readOut_ = false;
        }
        break;
    default:
        break;
    }
}

} // namespace kit
