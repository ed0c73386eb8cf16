// The terminal side of ZDX for tests: answers every read with one key when
// keys are waiting, collects the screen output, answers sync requests
// (unless told not to) and counts what the host side sent.
//
//   kit::ZdxTerm t;
//   ASSERT_EQ(t.Connect(port), "");        // raw TCP: the accept block, then ZDX
//   ASSERT_TRUE(t.After("login: "));       // waits for the text, the mark moves past it
//   t.Type("user\r");
//   t.Break();
//   ASSERT_TRUE(t.WaitClosed(15000));
// A session the library opened (VysTerminalConnect) is taken with Adopt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vys_conn.h"
#include "vys_types.h"

namespace kit {

// Connects to Addr:Port over TCP; with AcceptBlock the 22-byte accept block
// (all zero but its length, 14) must come first. The descriptor, or -1 with *Why.
int ConnectAccepted(int Port, bool AcceptBlock, const std::string &Addr, std::string *Why);

class ZdxTerm {
public:
    using Clock = std::chrono::steady_clock;

    ~ZdxTerm() { Close(); }

    // Connects to Addr:Port; with AcceptBlock the 22-byte accept block must
    // come first. "" or what went wrong.
    std::string Connect(int Port, bool AcceptBlock = true, const std::string &Addr = "127.0.0.1");
    // Takes a session that the library opened; the library keeps owning it.
    void Adopt(VYS_SREF Ref);
    void Close();

    // Handles messages until Done() holds or the time is up. false on time-out.
    bool Pump(const std::function<bool()> &Done, int Ms);
    // Waits for Text after the mark.
    bool WaitScreen(const std::string &Text, int Ms = 15000);
    // The same, then the mark moves past the text.
    bool After(const std::string &Text, int Ms = 20000);
    bool WaitClosed(int Ms) { return Pump([&] { return closed_; }, Ms); }

    void Type(const std::string &Keys);
    // Sends a break, as the terminal does when its user presses the break key.
    void Break();
    // A message of the terminal's own making.
    void SendRaw(uint16_t Fn, const std::vector<unsigned char> &Q, const std::string &D = "");
    // Ends the outstanding read with a time-out (reason 2).
    void AnswerTimeout();
    size_t Count(uint16_t Fn) const;
    // Everything before this point is old screen text for WaitScreen.
    void Mark() { mark_ = screen_.size(); }

    bool confirmSync = true;
    std::string screen_;
    std::vector<uint16_t> functions;                 // every function received, in order
    std::vector<std::vector<unsigned char>> quals;   // and its qualifier
    size_t largestWrite = 0;                         // data bytes of the largest screen output message
    int syncRequests = 0;
    int aborts = 0;
    Clock::time_point lastSync, closedAt_;
    bool closed_ = false;

private:
    void Send(uint16_t Fn, const unsigned char *Q, int Ql, const unsigned char *D, int Dl);
    void Feed();
    void Handle(const mcb &M);

    VYS_SREF ref_ = 0;
    bool owned_ = false;   // the handle and its descriptor are ours
    bool readOut_ = false;
    std::string keys_;
    size_t mark_ = 0;
};

} // namespace kit
