// A scripted outside party over TCP in a test host (the program kit_peer):
// it listens or connects, then sends and expects lines and bytes, each read
// bounded by a time limit, and reports every step.
//
//   kit::Script s;
//   s.ExpectLine("HELO hosta").SendLine("250 hello").Silence(200).Eof();
//   kit::Peer p = kit::Peer::Listen(host, "10.77.1.3", 0, s);   // port 0: any
//   ASSERT_TRUE(p.Valid()) << p.Error();
//   ... the program under test talks to p.Port() ...
//   EXPECT_TRUE(p.Done());          // every step held; else the transcript
//   EXPECT_EQ(p.Received(), "HELO hosta\r\n");
//
// A kind of party of its own (a database login, a Kvl host, a printer, an
// LPR server) adds its steps as rows of kit_peer's table and methods here.
//
// Over a TLI device (the TLI layer's calls; a framed device keeps units):
//   kit::Peer k = kit::Peer::TliListen(host, "/dev/vys/tp4-lb0", 7, "0D0E0F", s);
//   ... EXPECT_EQ(k.CallUserData(), "\x01\x02"); EXPECT_EQ(k.Units()[0], "hello");
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit.h"

namespace kit {

class Script {
public:
    Script &Send(const std::string &Bytes) { return Add("send", Hex(Bytes)); }
    Script &SendLine(const std::string &Text) { return Send(Text + "\r\n"); }
    // The next bytes are exactly these.
    Script &Expect(const std::string &Bytes) { return Add("expect", Hex(Bytes)); }
    // The next line (up to a line feed; a carriage return before it is dropped) is Text.
    Script &ExpectLine(const std::string &Text) { return Add("line", Hex(Text)); }
    // Reads until Bytes have come; what came before them is taken.
    Script &Until(const std::string &Bytes) { return Add("until", Hex(Bytes)); }
    // One whole message of the system's framing (header, qualifier, data),
    // whatever it holds; Received() has its bytes.
    Script &Message() { return Add("msg", ""); }
    // The next N bytes, whatever they are.
    Script &Take(int N) { return Add("take", std::to_string(N)); }
    // Everything up to the other side's close (a sink); the time limit
    // counts from the last bytes that came.
    Script &Rest() { return Add("rest", ""); }
    // Reports the other side's address and port (PeerPort()).
    Script &ReportPeer() { return Add("peer", ""); }
    // Time limit of the reads that follow (10 s unless set).
    Script &Timeout(int Ms) { return Add("timeout", std::to_string(Ms)); }
    // Nothing may arrive for Ms.
    Script &Silence(int Ms) { return Add("silence", std::to_string(Ms)); }
    // The other side closes.
    Script &Eof() { return Add("eof", ""); }
    Script &Shut() { return Add("shut", ""); }
    Script &Close() { return Add("close", ""); }
    // Listening: the next connection.
    Script &Accept() { return Add("accept", ""); }
    Script &Pause(int Ms) { return Add("pause", std::to_string(Ms)); }
    // Kvl hosts: a piece of a unit that the next piece continues (T_MORE
    // over TLI; a plain send over TCP), and the next whole unit (TLI only).
    Script &More(const std::string &Bytes) { return Add("more", Hex(Bytes)); }
    Script &Unit(const std::string &Bytes) { return Add("unit", Hex(Bytes)); }

    const std::string &Text() const { return text_; }

private:
    Script &Add(const char *Kind, const std::string &Arg);
    static std::string Hex(const std::string &Bytes);
    std::string text_;
};

class Peer {
public:
    // Listens on Addr:Port inside H (Port 0: any free port) and waits until
    // it does; the script starts with the first connection.
    static Peer Listen(const hostkit::Host &H, const std::string &Addr, int Port, const Script &S);
    // Connects to Addr:Port from inside H (retried for ten seconds), then runs the script.
    static Peer Connect(const hostkit::Host &H, const std::string &Addr, int Port, const Script &S);
    // The same over the TLI device Device, with addresses in the route-file
    // form of the address module HwType. TliListen waits until it listens;
    // TliConnect calls from Calling ("": any address) with user data Cud.
    static Peer TliListen(const hostkit::Host &H, const std::string &Device, int HwType, const std::string &Addr,
                          const Script &S);
    static Peer TliConnect(const hostkit::Host &H, const std::string &Device, int HwType, const std::string &Addr,
                           const Script &S, const std::string &Calling = "", const std::string &Cud = "");

    bool Valid() const { return proc_.Valid() && error_.empty(); }
    const std::string &Error() const { return error_; }
    int Port() const { return port_; }
    // Waits up to Ms for the script's end: success when every step held,
    // else the transcript.
    ::testing::AssertionResult Done(int Ms = 30000);
    // What the peer reported so far, and every byte it received.
    std::string Transcript() const;
    std::string Received() const;
    // The other side's port as a ReportPeer step saw it; -1 before that.
    int PeerPort() const;
    // Waits up to Ms until step N (from 1) is done.
    bool WaitStep(int N, int Ms = 10000);
    // Over TLI: the units received whole, in order; the last caller's
    // address (binary) and user data as the listener took them.
    std::vector<std::string> Units() const;
    std::string CallingAddress() const { return Reported("call addr "); }
    std::string CallUserData() const { return Reported("call udata "); }

    hostkit::Proc &Proc() { return proc_; }

private:
    static Peer Run(const hostkit::Host &H, const std::vector<std::string> &Args, const Script &S,
                    const std::vector<std::string> &After = {});
    static Peer Listening(Peer P);
    // The bytes of the last report line that begins with Lead.
    std::string Reported(const std::string &Lead) const;
    hostkit::Proc proc_;
    std::string error_;
    int port_ = 0;
};

} // namespace kit
