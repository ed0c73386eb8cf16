// hubd's channel table and the decoding of session-connect texts, without a
// daemon around them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "hub_daemon.h"
#include "hub_net.h"
#include "vys_codes.h"
#include "vys_event.h"

namespace {

// Channel c gets a descriptor in its poll slot, as AddChannel gives it.
int Open(int Fd)
{
    int c = -1;
    EXPECT_EQ(AllocChannel(&c), VYS_OK);
    ZDXPolls[Channels[c].PollIndex].Fd = Fd;
    Channels[c].AcceptFd = Fd;
    return c;
}

std::string EventLines;

TEST(HubChannels, FreedChannelsAndSlotsAreReused)
{
    VysEventHook([](const char *Line) { EventLines += Line; });
    // The dump of a freed entry goes to the event log: one of the test's own.
    char dir[] = "/tmp/hubdnet_unit_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    snprintf(VysEventLogFile, sizeof VysEventLogFile, "%s/VYS_EVENT_LOG", dir);
    VysSetLogOpenRetry(1, 0);
    ASSERT_EQ(NumberChannelsAllocated, 0);
    EXPECT_EQ(Open(10), 0);
    EXPECT_EQ(Open(11), 1);
    EXPECT_EQ(Open(12), 2);
    EXPECT_EQ(NFds, 3);
    RemoveChannel(1);
    EXPECT_EQ(ZDXPolls[1].Fd, -11);   // a released slot keeps the negated descriptor
    EXPECT_EQ(NFds, 3);
    EXPECT_EQ(Open(13), 1);
    EXPECT_EQ(Channels[Channels[1].PollIndex].PollChannel, 1);
    RemoveChannel(2);
    EXPECT_EQ(NFds, 2);
    RemoveChannel(1);
    EXPECT_EQ(NFds, 1);
    RemoveChannel(0);
    EXPECT_EQ(NFds, 0);
    EXPECT_EQ(NumberChannelsAllocated, 3);   // never shrunk
    RemoveChannel(0);                        // logged, nothing else
    RemoveChannel(7);
    EXPECT_NE(EventLines.find(", 0, OldChan not allocated"), std::string::npos) << EventLines;
    EXPECT_NE(EventLines.find(", 7, Old Channel out of range"), std::string::npos) << EventLines;
    // A handed-over channel has no slot: the next caller's slot is 0 but its channel is 1.
    int a = Open(20);
    DeAllocPoll(Channels[a].PollIndex);
    Channels[a].PollIndex = -1;
    int b = Open(21);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(Channels[b].PollIndex, 0);
    EXPECT_EQ(Channels[0].PollChannel, 1);
    RemoveChannel(a);
    RemoveChannel(b);
    EXPECT_EQ(NFds, 0);
    std::string log = std::string(dir) + "/VYS_EVENT_LOG";
    unlink(log.c_str());
    rmdir(dir);
}

std::string Data(const std::string &Texts) { return std::string("\x11\x00\x00", 3) + Texts; }

// The texts of D (from data byte 3) through the codec at a level, then as hubd takes them.
int Texts(const std::string &D, session_connect *Sc, int Level)
{
    memset(Sc, 0, sizeof *Sc);
    Sc->Protocol = static_cast<unsigned char>(Level);
    int rc = VysScDecodeTexts(reinterpret_cast<const unsigned char *>(D.data()) + 3, static_cast<int>(D.size()) - 3,
                              Level, Sc);
    return rc == VYS_OK ? HubAdoptSessionConnect(Sc) : rc;
}

int Rev1(const std::string &D, session_connect *Sc) { return Texts(D, Sc, 1); }
int Rev0(const std::string &D, session_connect *Sc) { return Texts(D, Sc, 0); }

TEST(HubSessionTexts, LevelOneTexts)
{
    snprintf(VysBinPath, sizeof VysBinPath, "%s", "/usr/VYS/bin/");
    session_connect sc;
    ASSERT_EQ(Rev1(Data("SYS\xFEusr\xFElid\xFE" "acc\xFE/usr/bin/FILEHOST\xFE" "client\xFF"), &sc), VYS_OK);
    EXPECT_STREQ(sc.System, "SYS");
    EXPECT_STREQ(sc.Userid, "usr");
    EXPECT_STREQ(sc.Lineid, "lid");
    EXPECT_STREQ(sc.Account, "acc");
    EXPECT_STREQ(sc.ServerName, "/usr/VYS/bin/FILEHOST");
    EXPECT_STREQ(sc.ClientId, "client");
    // Empty texts are just their marks.
    ASSERT_EQ(Rev1(Data("\xFE\xFE\xFE\xFE\xFE\xFF"), &sc), VYS_OK);
    EXPECT_STREQ(sc.ServerName, "");
    // The last text may end with the data, and is cut at 50.
    ASSERT_EQ(Rev1(Data("\xFE\xFE\xFE\xFE\xFE" + std::string(60, 'c')), &sc), VYS_OK);
    EXPECT_EQ(std::string(sc.ClientId), std::string(50, 'c'));
    // Any other text of 51 bytes, or one that runs past the data.
    EXPECT_EQ(Rev1(Data(std::string(51, 'u') + "\xFE\xFE\xFE\xFE\xFE\xFF"), &sc), VYS_EBADMSG);
    ASSERT_EQ(Rev1(Data("\xFE" + std::string(50, 'u') + "\xFE\xFE\xFE\xFE\xFF"), &sc), VYS_OK);
    EXPECT_EQ(std::string(sc.Userid), std::string(50, 'u'));
    EXPECT_EQ(Rev1(Data("SYS"), &sc), VYS_EBADMSG);
    EXPECT_EQ(Rev1(Data("SYS\xFEusr"), &sc), VYS_EBADMSG);
    EXPECT_EQ(Rev1(Data(""), &sc), VYS_EBADMSG);
}

TEST(HubSessionTexts, LevelZeroTakesTheSecondTextForTheUserId)
{
    snprintf(VysBinPath, sizeof VysBinPath, "%s", "/usr/VYS/bin/");
    session_connect sc;
    ASSERT_EQ(Rev0(Data("SYS\xFE" "acc\xFEsrv\xFE" "client\xFElid\xFE"), &sc), VYS_OK);
    EXPECT_STREQ(sc.Userid, "acc");
    EXPECT_STREQ(sc.Account, "");
    EXPECT_STREQ(sc.ServerName, "srv");
    EXPECT_STREQ(sc.ClientId, "client");
    EXPECT_STREQ(sc.Lineid, "lid");
}

TEST(HubSessionTexts, OldServerNames)
{
    struct row {
        const char *bin, *sent, *want;
        int rc;
    };
    const std::string deep = "/" + std::string(38, 'r') + "/bin/";   // 44 characters
    const row rows[] = {
        {"/usr/VYS/bin/", "/usr/bin/FILEHOST", "/usr/VYS/bin/FILEHOST", VYS_OK},
        {"/usr/VYS/bin/", "/usr/bin/keshserver", "/usr/VYS/bin/keshserver", VYS_OK},
        {"/usr/VYS/bin/", "/usr/bin/clocksync", "/usr/VYS/bin/clocksync", VYS_OK},
        {"/usr/VYS/bin/", "/usr/bin/other", "/usr/bin/other", VYS_OK},
        {"/usr/VYS/bin/", "/usr/bin/FILEHOSTX", "/usr/bin/FILEHOSTX", VYS_OK},
        {"/usr/VYS/bin/", "FILEHOST", "FILEHOST", VYS_OK},
        {deep.c_str(), "/usr/bin/keshserver", "", VYS_EBADMSG},   // 54 characters
        {deep.c_str(), "/usr/bin/FILEHOST", "", VYS_EBADMSG},     // 52
        {deep.c_str(), "/usr/bin/other", "/usr/bin/other", VYS_OK},
    };
    for (const row &r : rows) {
        snprintf(VysBinPath, sizeof VysBinPath, "%s", r.bin);
        session_connect sc;
        std::string d = Data(std::string("\xFE\xFE\xFE\xFE") + r.sent + "\xFE\xFF");
        int rc = Rev1(d, &sc);
        EXPECT_EQ(rc, r.rc) << r.sent;
        if (rc == VYS_OK) {
            EXPECT_STREQ(sc.ServerName, r.want) << r.sent;
        }
    }
}

} // namespace
