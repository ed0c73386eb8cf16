// conterm as installed, through the real hubd's announce and the library's
// terminal connect: on a test host with hubd and its route file, conterm
// runs under a pseudo-terminal and opens FAR; FAR's listening endpoint is a
// scripted called side that takes the session connect, accepts, and speaks
// the host side of ZDX.
#include "ct_pty.h"
#include "kit.h"
#include "session_helpers.h"

namespace {

class ContermHubd : public kit::HubdTest {};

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
    std::string out = kit::CallText(host, []() -> std::string {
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

namespace {

// Copies bytes both ways until either side ends; runs in a child of its own.
[[noreturn]] void Relay(int A, int B)
{
    char buf[4096];
    for (;;) {
        pollfd p[2] = {{A, POLLIN, 0}, {B, POLLIN, 0}};
        if (poll(p, 2, 60000) <= 0) _exit(1);
        for (int i = 0; i < 2; i++) {
            if (p[i].revents == 0) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) _exit(0);
            int to = i == 0 ? B : A;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) _exit(0);
                done += w;
            }
        }
    }
}

} // namespace

// The whole road but the called hubd's reading of the session connect, which
// the test does: conterm, hubd's announce, the library's connect, termhost
// with a Unix login of a test user, a command, the break key, the logout.
TEST_F(ContermHubd, UnixLoginThroughTermhost)
{
    const char user[] = "ctuser", password[] = "C0nt3rm-pw";
    ASSERT_EQ(host.AddUser(user, password, 2121), 0);
    ASSERT_EQ(host.WriteFile("/var/log/wtmp", "", 0664), 0);
    // th_hub hands termhost no queue key here: its group registration fails.
    host.ExpectErrors({", 11056, HUBDQ is not a valid queue key", ", 11056, RegisterGid:Failed to get HD Qid"});
    ASSERT_TRUE(StartHubd());
    kit::ThHub hub;
    ASSERT_TRUE(hub.Start(host, 41, "", "UNIX"));
    int thPort = hub.Port();

    std::string out = kit::CallText(host, [&]() -> std::string {
        int port = 7102;
        int lsn = Listener(&port, "127.0.0.2");
        if (lsn < 0) return "listen";
        mkdir("/tmp/ct", 0755);
        ct::Term t("/tmp/ct");
        t.Private = false;
        t.Program = "/usr/VYS/bin/conterm";
        t.Start({"FAR"}, -1, {"JXROOT=/usr/VYS"});
        int fd = AcceptOne(lsn, 20000);
        if (fd < 0) return "no connection from conterm: " + t.Screen;
        Bytes m;
        if (!ReadMessage(fd, &m)) return "no session connect";
        // From here on termhost's side: its accept block completes the connect.
        std::string cwhy;
        int th = kit::ConnectAccepted(thPort, false, "127.0.0.1", &cwhy);
        if (th < 0) return "connect to termhost: " + cwhy;
        pid_t relay = fork();
        if (relay == 0) Relay(fd, th);
        close(fd);
        close(th);
        std::string why;
        if (!t.After("login: ", std::string(user) + "\r")) why = "no login prompt";
        else if (!t.After("Password: ", std::string(password) + "\r")) why = "no password prompt";
        else if (!t.After("$ ", "PS1='ct''$ '\r")) why = "no shell";
        else if (!t.After("ct$ ", "echo out-$((6*7))\r")) why = "no prompt";
        else if (!t.After("out-42", "")) why = "no command output";
        else if (!t.After("ct$ ", "sleep 60; echo slept\r")) why = "no prompt for sleep";
        if (why.empty()) {
            // Wait for the sleep to run, then the break key.
            for (int i = 0; i < 500 && system("pgrep -x sleep >/dev/null") != 0; i++) usleep(20000);
            t.Type("\x03");
            if (!t.After("ct$ ", "exit\r", 10000)) why = "break did not bring the prompt back";
        }
        int st = why.empty() ? t.Wait(20000) : -1;
        int rst;
        kill(relay, SIGTERM);
        waitpid(relay, &rst, 0);
        if (!why.empty()) return why + "; screen: " + t.Screen;
        if (t.Screen.find("\nslept") != std::string::npos) return "the sleep ran to its end";
        if (st != 5) return "status " + std::to_string(st) + "; screen: " + t.Screen;
        if (t.Screen.find("Connection closed by the remote system") == std::string::npos) return "no end text";
        if (t.Screen.find(password) != std::string::npos) return "the password was echoed";
        return "";
    }, 90000);
    EXPECT_EQ(out, "");
    EXPECT_EQ(hub.Exit(), 0) << hub.proc.Out() << hub.proc.Err();
}
