// bytehost's network side over a transport row of the test's own: what the
// transport delivers reaches the pseudo-terminal (expedited data as the
// interrupt character), every receive is offered the whole buffer, and the
// end releases the transport (release type 1 for local circuits).
#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "bytehost.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_tpshared.h"

namespace {

struct unit {
    std::string data;
    int flags;
};
std::vector<unit> Script;
std::vector<int> Offered;   // *Length at each receive
int ReleasePipe = -1;

int Receive(int, uchar *Buffer, int *Length, int *Flags, disc_descriptor *)
{
    Offered.push_back(*Length);
    if (Script.empty()) {
        *Length = 0;
        return VYS_NODATA;
    }
    unit u = Script.front();
    Script.erase(Script.begin());
    memcpy(Buffer, u.data.data(), u.data.size());
    *Length = static_cast<int>(u.data.size());
    *Flags = u.flags;
    return VYS_OK;
}

int Disconnect(int, int, int, disc_descriptor *, int ReleaseType)
{
    char b = static_cast<char>('0' + ReleaseType);
    if (write(ReleasePipe, &b, 1) != 1) return VYS_ESEND;
    return VYS_OK;
}

transport_funcs Row()
{
    transport_funcs r = VysNotSupTpRow;
    r.Receive = Receive;
    r.Disconnect = Disconnect;
    return r;
}
const transport_funcs TestRow = Row();

class BhNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&Master, &slave, nullptr, nullptr, nullptr), 0);
        termios t;
        for (int fd : {Master, slave}) {
            ASSERT_EQ(tcgetattr(fd, &t), 0);
            cfmakeraw(&t);
            ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        }
        ASSERT_EQ(VysGetConnRef(&Ref), VYS_OK);
        ConTable[Ref].Tp = &TestRow;
        ConTable[Ref].ResourceNumber = 7;
        FileDesc = 1000;   // never touched by the row
        Offered.clear();
    }
    void TearDown() override
    {
        close(slave);
        close(Master);
    }
    std::string SlaveRead()
    {
        std::string got;
        char buf[2048];
        for (;;) {
            pollfd p = {slave, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) break;
            ssize_t n = read(slave, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    int slave = -1;
};

TEST_F(BhNet, ExpeditedDataBecomesTheInterruptCharacter)
{
    Script = {{"abc", 0}, {"URGENT", 2}, {"de", 0}, {"X", 2}, {std::string(1000, 'z'), 0}};
    CrrsFromNetwork();
    // The slave is raw: the interrupt character is NUL; expedited bytes never arrive.
    EXPECT_EQ(SlaveRead(), std::string("abc\0de\0", 7) + std::string(1000, 'z'));
    // Every receive is offered the whole buffer, after a short one too.
    EXPECT_EQ(Offered, std::vector<int>(6, BH_BUF));
}

TEST_F(BhNet, TheEndReleasesTheTransport)
{
    for (TERM_TYPE type : {Remote, LocalBEX}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            ReleasePipe = p[1];
            TermType = type;
            RrsCleanUp();   // FREE RESOURCE finds no hubd here: logged only
        }
        close(p[1]);
        char b = '?';
        EXPECT_EQ(read(p[0], &b, 1), 1);
        close(p[0]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(b, type == LocalBEX ? '1' : '0');
    }
}

} // namespace
