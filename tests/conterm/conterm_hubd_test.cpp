// conterm as installed, through the real hubd's announce and the library's
// terminal connect: on a test host with hubd and its route file, conterm
// runs under a pseudo-terminal and opens FAR; FAR's listening endpoint is a
// scripted called side that takes the session connect, accepts, and speaks
// the host side of ZDX.
#include "ct_pty.h"
#include "hubd_env.h"
#include "session_helpers.h"

namespace {

class ContermHubd : public hubt::HubdTest {};

// The called side, inside the host: the session-connect message, the accept
// block, then ZDX. "" or what went wrong.
std::string CalledSide(int Lsn, std::string *Connect, ct::Term *T_)
{
    int fd = AcceptOne(Lsn, 20000);
    if (fd < 0) return "no connection from conterm";
    Bytes m;
    if (!ReadMessage(fd, &m)) return "no session connect";
    Connect->assign(m.begin(), m.end());
    if (send(fd, AcceptBlock.data(), AcceptBlock.size(), MSG_NOSIGNAL) != 22) return "accept block";
    ct::Host h;
    h.Adopt(fd);
    if (h.Send(ZDX_WRITE_DATA, {}, T("far-says-hello\r\n")) != 0) return "write data";
    if (h.Send(ZDX_LONG_READ, {0x04, 0x04, 0, 0, 0, 0, 0, 1}) != 0) return "long read";
    if (!T_->WaitFor("far-says-hello", 10000)) return "no screen output";
    T_->Type("q");
    ct::Msg r;
    if (h.Recv(&r, 10000) != 0) return "no read data";
    if (r.Function != ZDX_READ_DATA || r.Qual != Bytes{1} || r.Data != T("q")) return "wrong read data";
    h.Close();   // the login ends
    return "";
}

} // namespace

TEST_F(ContermHubd, OpenThroughHubdAndTheLibrarysConnect)
{
    ASSERT_TRUE(StartHubd());
    std::string out = hubt::CallText(host, []() -> std::string {
        int port = 7102;
        int lsn = Listener(&port, "127.0.0.2");
        if (lsn < 0) return "listen";
        mkdir("/tmp/ct", 0755);
        ct::Term t("/tmp/ct");
        t.Private = false;   // the host's own /etc, texts and hubd queue
        t.Program = "/usr/VYS/bin/conterm";
        t.Start({"FAR", "user1,"}, -1, {"JXROOT=/usr/VYS"});
        std::string connect;
        std::string why = CalledSide(lsn, &connect, &t);
        int st = t.Wait(10000);
        if (!why.empty()) return why + "; screen: " + t.Screen;
        if (st != 5) return "status " + std::to_string(st) + "; screen: " + t.Screen;
        if (t.Screen.find("far-says-hello") == std::string::npos) return "no screen output: " + t.Screen;
        // Class 1 (terminal) session connect with the user id as given.
        if (connect.size() < 11 || static_cast<uchar>(connect[0]) != 0x80 || static_cast<uchar>(connect[1]) != 0x01)
            return "not a session connect";
        if (connect.find("user1") == std::string::npos) return "user id missing";
        return "";
    }, 40000);
    EXPECT_EQ(out, "");
}
