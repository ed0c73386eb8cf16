// conterm against the real host side: a test host is the called machine with
// a test user, th_hub starts termhost on the accepted connection the way
// hubd does, and conterm runs under a pseudo-terminal on this machine with
// that connection as its session. A person's login, typed key by key.
#include "ct_pty.h"

#include "kit.h"
#include "../common/queue_host.h"

using ct::Term;
using hostkit::Host;
using hostkit::Proc;

namespace {

const std::string kBin = VYS_BINARY_DIR;
const char kUser[] = "ctuser";
const char kPassword[] = "C0nt3rm-pw";
const int kResource = 41;

class ContermTermhost : public ::testing::Test {
protected:
    Host host_;
    Proc queue_;
    kit::ThHub th_;
    std::string dir_;
    std::unique_ptr<Term> term_;
    int key_ = 0;

    void SetUp() override
    {
        if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
        hostkit::HostOptions o;
        o.network = false;   // the machine's loopback: conterm runs outside the host
        host_ = Host::Start("called", o);
        ASSERT_TRUE(host_.Ok()) << host_.Error();
        ASSERT_EQ(host_.AddUser(kUser, kPassword, 2111), 0);
        ASSERT_EQ(host_.WriteFile("/var/log/wtmp", "", 0664), 0);
        ASSERT_EQ(vys_fixture::StartQueueFixture(host_, kBin, &queue_, &key_), "");
        char tmpl[] = "/tmp/conterm-th-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        term_ = std::make_unique<Term>(dir_);
    }
    void TearDown() override
    {
        term_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // termhost on the host, conterm on its connection; conterm in remote mode.
    void StartLogin()
    {
        ASSERT_TRUE(th_.Start(host_, kResource, "", "UNIX", "", {"HUBDQ=" + std::to_string(key_)}));
        // The accept block (the connect's part) before the session is handed over.
        std::string why;
        int fd = kit::ConnectAccepted(th_.Port(), true, "127.0.0.1", &why);
        ASSERT_GE(fd, 0) << why;
        term_->Start({"called"}, fd);
        close(fd);
        ASSERT_TRUE(term_->WaitFor("Escape key is")) << term_->Screen;
    }
    // Types Keys once Text shows after the last mark.
    void After(const std::string &Text, const std::string &Keys, int Ms = 20000)
    {
        ASSERT_TRUE(term_->After(Text, Keys, Ms)) << term_->Screen;
    }
};

TEST_F(ContermTermhost, LoginCommandBreakLogout)
{
    StartLogin();
    After("login: ", std::string(kUser) + "\r");
    After("Password: ", std::string(kPassword) + "\r");
    // Keys typed ahead are flushed by the login's mode changes: wait for the shell.
    After("$ ", "PS1='ct''$ '\r");
    After("ct$ ", "echo out-$((6*7))\r");
    After("out-42", "");
    EXPECT_EQ(term_->Screen.find(kPassword), std::string::npos) << "the password was echoed";

    // The break key interrupts a running command: the prompt is back.
    After("ct$ ", "sleep 60; echo slept\r");
    long end = ct::NowMs() + 10000;
    while (!host_.Run({"pgrep", "-x", "sleep"}).Ok() && ct::NowMs() < end) usleep(20000);
    ASSERT_TRUE(host_.Run({"pgrep", "-x", "sleep"}).Ok());
    term_->Type("\x03");
    After("ct$ ", "", 10000);
    EXPECT_EQ(term_->Screen.find("\nslept"), std::string::npos) << term_->Screen;
    EXPECT_FALSE(host_.Run({"pgrep", "-x", "sleep"}).Ok());

    // Logging out ends the session from the host's side: status 5.
    term_->Type("exit\r");
    EXPECT_EQ(term_->Wait(20000), 5) << term_->Screen;
    EXPECT_NE(term_->Screen.find("Connection closed by the remote system"), std::string::npos) << term_->Screen;
    EXPECT_EQ(th_.Exit(), 0) << th_.proc.Out();
}

}   // namespace
