// Users file and outgoing mapping: tables of users files and announces.
#include "hub_users.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../common/samples.h"
#include "auth_ns.h"
#include "hub_scramble.h"
#include "stderr_capture.h"
#include "vys_codes.h"
#include "vys_event.h"
#include "vys_trace.h"

namespace {

struct Announce {
    const char *user, *group, *userid, *system;
    int cls, flags;
    std::string want;
    int rc;
};

class Users : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        users = dir / "USERS-FILE";
        shadow = dir / "shadow";
        ASSERT_TRUE(WriteFile(shadow, "root:$1$vys$abc:19000::::::\n"
                                      "vyslong:" + std::string(60, 'h') + ":19000::::::\n"));
        HubSetShadowPath(shadow.c_str());
        HubSetUsersFilePath(users.c_str());
        ASSERT_EQ(ScrSetParams(&ScrDefaultParams), VYS_OK);
    }
    void TearDown() override
    {
        HubSetUsersFilePath("/etc/USERS-FILE");
        HubSetShadowPath("/etc/shadow");
    }
    void Run(const std::string &File, const std::vector<Announce> &Cases)
    {
        ASSERT_TRUE(ReplaceFile(users, File));
        for (const Announce &a : Cases) {
            char netid[VYS_NETID_MAX + 1] = "junk";
            int rc = VysGetNetid(a.user, a.group, a.userid, a.system, a.cls, a.flags, netid, sizeof netid);
            EXPECT_EQ(rc, a.rc) << a.user << "/" << a.group << " '" << a.userid << "' " << a.system;
            EXPECT_EQ(netid, a.want) << a.user << "/" << a.group << " '" << a.userid << "' " << a.system;
        }
    }
    TempDir dir;
    std::string users, shadow;
};

const char *const General =
    "# users of this host\n"
    "alice:\n"
    "sysA:ra,+abc\n"
    "*:rstar,+\n"
    "sysA:second,+\n"
    "#\n"
    "\n"
    "   \n"
    "bob:\n"
    "sysB:bobB,+x\n"
    "#\n"
    "  # between records\n"
    "  .staff:   the rest of a header line is ignored\n"
    "sysA:staffA,+\n"
    "*:staffstar,+\n"
    "#\n"
    "dave:\n"
    "*:dstar,+\n"
    "sysD:dnamed,+\n"
    "#\n"
    "WEX:\n"
    "WEX:dest:acct:srv:alice,+\n"
    "#\n";

TEST_F(Users, LookupByUserThenGroup)
{
    Run(General, {
        {"alice", "staff", "", "sysA", 1, 0, "ra,+abc", VYS_OK},        // first of two sub-records
        {"alice", "staff", "", "sysZ", 1, 0, "rstar,+", VYS_OK},
        {"bob", "staff", "", "sysB", 2, 0, "bobB,+x", VYS_OK},
        {"bob", "staff", "", "sysA", 1, 0, "staffA,+", VYS_OK},         // neither sysA nor "*": the group
        {"carol", "staff", "", "sysQ", 2, 0, "staffstar,+", VYS_OK},
        {"carol", "other", "", "sysQ", 1, 0, "", VYS_OK},
        {"dave", "staff", "", "sysD", 1, 0, "dnamed,+", VYS_OK},        // named system before "*"
        {"WEX", "", "", "WEX", 1, 0, "dest:acct:srv:alice,+", VYS_OK},
        {"staff", "", "", "sysA", 1, 0, "", VYS_OK},                    // a group is not a user
    });
}

// The installed sample maps nobody; its example, put in force, maps as its comments say.
TEST_F(Users, TheSampleAndItsExample)
{
    const std::string sample = vys_fixture::Sample("USERS-FILE");
    ASSERT_FALSE(sample.empty());
    Run(sample, {
        {"alice", "staff", "", "HOSTB", 1, 0, "", VYS_OK},
        {"bob", "staff", "", "HOSTB", 1, 0, "", VYS_OK},
    });
    Run(vys_fixture::ExampleInForce(sample), {
        {"alice", "users", "", "HOSTB", 1, 0, "alice,+", VYS_OK},
        {"alice", "staff", "", "HOSTC", 1, 0, "guest,+", VYS_OK},   // the user's "*" before the group
        {"bob", "staff", "", "HOSTB", 1, 0, "staff,+", VYS_OK},
        {"bob", "staff", "", "HOSTC", 1, 0, "", VYS_OK},
        {"bob", "users", "", "HOSTB", 1, 0, "", VYS_OK},
    });
}

TEST_F(Users, SuppliedAndRelayedUserIds)
{
    // "secret" keyed by 'e': "+lg{zpl" (worked by hand in the scrambler tests).
    Run(General, {
        {"alice", "staff", "joe,secret", "sysA", 2, 0, "joe,+lg{zpl", VYS_OK},
        {"alice", "staff", "joe,", "sysA", 2, 0, "joe,+", VYS_OK},
        {"alice", "staff", "alice2", "sysA", 2, 0, "alice2", VYS_OK},
        {"alice", "staff", "x,+abc", "sysA", 2, VYS_CF_RELAYED, "x,+abc", VYS_OK},
        {"alice", "staff", "", "sysA", 2, VYS_CF_RELAYED, "", VYS_OK},
        {"alice", "staff", "", "sysA", 2, VYS_CF_ACCOUNTPW, "ra,+abc", VYS_OK},
    });
}

// A blank line or a line without ':' ends its record; the line after it is
// still read (here: the next record's header).
TEST_F(Users, RecordEndsDropNothing)
{
    Run("alice:\nsysA:one,+\n\nbob:\nsysA:two,+\n#\n", {
        {"alice", "", "", "sysA", 1, 0, "one,+", VYS_OK},
        {"bob", "", "", "sysA", 1, 0, "two,+", VYS_OK},
    });
    Run("alice:\nsysA:one,+\n \t \nbob:\nsysA:two,+\n#\n", {
        {"bob", "", "", "sysA", 1, 0, "two,+", VYS_OK},
    });
    Run("alice:\nsysA:one,+\nno colon here\nbob:\nsysA:two,+\n#\n", {
        {"alice", "", "", "sysA", 1, 0, "one,+", VYS_OK},
        {"bob", "", "", "sysA", 1, 0, "two,+", VYS_OK},
    });
    Run("alice:\nsysA:one,+", {   // no end line, no final line feed
        {"alice", "", "", "sysA", 1, 0, "one,+", VYS_OK},
    });
}

// A header without ':' gives a record that no lookup matches.
TEST_F(Users, HeaderWithoutColonMatchesNothing)
{
    Run("alice\nsysA:one,+\n#\nbob:\nsysA:two,+\n#\n", {
        {"alice", "", "", "sysA", 1, 0, "", VYS_OK},
        {"bob", "", "", "sysA", 1, 0, "two,+", VYS_OK},
    });
}

// Lines are read whole; a network id over 50 characters is refused, never cut.
TEST_F(Users, LongLines)
{
    const std::string sys90(90, 'S'), user85(85, 'u'), id50 = "r," + std::string(48, 'p'),
                      id51 = "r," + std::string(49, 'p');
    Run("u1:\n" + sys90 + ":lu,+\nok50:" + id50 + "\nbig51:" + id51 + "\n#\n" + user85 + ":\n*:longname,+\n#\n",
        {
            {"u1", "", "", sys90.c_str(), 1, 0, "lu,+", VYS_OK},
            {"u1", "", "", "ok50", 1, 0, id50, VYS_OK},
            {"u1", "", "", "big51", 1, 0, "", VYS_EUSERID},
            {user85.c_str(), "", "", "any", 1, 0, "longname,+", VYS_OK},
            {"u1", "", "", sys90.substr(0, 80).c_str(), 1, 0, "", VYS_OK},
        });
    // A supplied password grows by one character when scrambled.
    const std::string pw47(47, 'a'), pw48(48, 'a');
    const std::string ok = "u," + pw47, big = "u," + pw48;
    char netid[VYS_NETID_MAX + 1];
    EXPECT_EQ(VysGetNetid("x", "", ok.c_str(), "s", 2, 0, netid, sizeof netid), VYS_OK);
    EXPECT_EQ(strlen(netid), 50u);
    EXPECT_EQ(VysGetNetid("x", "", big.c_str(), "s", 2, 0, netid, sizeof netid), VYS_EUSERID);
    EXPECT_STREQ(netid, "");
    const std::string u51(51, 'u');
    EXPECT_EQ(VysGetNetid("x", "", u51.c_str(), "s", 2, 0, netid, sizeof netid), VYS_EUSERID);
    EXPECT_EQ(VysGetNetid("x", "", u51.c_str(), "s", 2, VYS_CF_RELAYED, netid, sizeof netid), VYS_EUSERID);
}

// A malformed header stops the load: that lookup maps nobody, later lookups
// use the records read before the fault until the file changes.
TEST_F(Users, MalformedHeaderKeepsEarlierRecords)
{
    Run("alice:\nsysA:a,+\n#\n:::\nbob:\nsysA:b,+\n#\n", {
        {"alice", "", "", "sysA", 1, 0, "", VYS_OK},
        {"alice", "", "", "sysA", 1, 0, "a,+", VYS_OK},
        {"bob", "", "", "sysA", 1, 0, "", VYS_OK},
    });
    EXPECT_EQ(ReadUsersFile(), VYS_OK);
    ASSERT_TRUE(ReplaceFile(users, ":x\n"));
    EXPECT_EQ(ReadUsersFile(), VYS_EUSERSFILE);
}

std::string Events;
void CollectEvent(const char *Line) { Events += Line; }

// Without an entry a client/server session is refused: nothing of the
// local account (its shadow hash least of all) stands in. A terminal
// session presents nothing.
TEST_F(Users, ClientServerWithoutEntryIsRefused)
{
    Events.clear();
    VysEventHook(CollectEvent);
    Run(General, {
        {"root", "root", "", "sysA", 2, 0, "", VYS_EUSERID},
        {"root", "root", "", "sysA", 1, 0, "", VYS_OK},
        {"nosuchuser-vys", "", "", "sysA", 2, 0, "", VYS_EUSERID},
        {"daemon", "", "", "sysA", 2, 0, "", VYS_EUSERID},
    });
    ASSERT_EQ(unlink(users.c_str()), 0);   // no users file maps nobody
    char netid[VYS_NETID_MAX + 1];
    EXPECT_EQ(ReadUsersFile(), VYS_EROUTEOPEN);
    EXPECT_EQ(VysGetNetid("root", "root", "", "sysA", 2, 0, netid, sizeof netid), VYS_EUSERID);
    EXPECT_STREQ(netid, "");
    EXPECT_EQ(VysGetNetid("alice", "staff", "", "sysA", 1, 0, netid, sizeof netid), VYS_OK);
    EXPECT_STREQ(netid, "");
    VysEventHook(nullptr);
    EXPECT_NE(Events.find("VysGetNetid: no users-file entry maps user root for sysA"), std::string::npos) << Events;
    EXPECT_EQ(Events.find("$1$"), std::string::npos) << Events;
}

TEST_F(Users, FallbackHashTooLongIsRefused)
{
    ASSERT_TRUE(ReplaceFile(shadow, "root:$6$" + std::string(90, 'h') + ":19000::::::\n"));
    Run(General, {{"root", "", "", "sysA", 2, 0, "", VYS_EUSERID}});
}

TEST_F(Users, ChangedFileIsSeen)
{
    Run("alice:\nsysA:one,+\n#\n", {{"alice", "", "", "sysA", 1, 0, "one,+", VYS_OK}});
    struct stat st;
    ASSERT_EQ(stat(users.c_str(), &st), 0);
    ASSERT_TRUE(ReplaceFile(users, "alice:\nsysA:two,+\n#\n"));   // same size
    timespec ts[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, users.c_str(), ts, 0), 0);      // and same time
    char netid[VYS_NETID_MAX + 1];
    EXPECT_EQ(VysGetNetid("alice", "", "", "sysA", 1, 0, netid, sizeof netid), VYS_OK);
    EXPECT_STREQ(netid, "two,+");
}

TEST_F(Users, OpenFileIsWarnedAbout)
{
    Events.clear();
    VysEventHook(CollectEvent);
    VysSetTrc(VYS_TRC_TXT);
    ASSERT_TRUE(ReplaceFile(users, General, 0644));
    StderrCapture cap;
    EXPECT_EQ(ReadUsersFile(), VYS_OK);
    std::string traced = cap.Take();
    std::string open = Events;
    Events.clear();
    ASSERT_TRUE(ReplaceFile(users, General, 0600));
    EXPECT_EQ(ReadUsersFile(), VYS_OK);
    VysSetTrc(0);
    VysEventHook(nullptr);
    EXPECT_NE(open.find("HD>"), std::string::npos) << open;
    EXPECT_NE(open.find("should be owned by root with mode 0600"), std::string::npos) << open;
    EXPECT_EQ(Events, "");
    EXPECT_NE(traced.find("Userid record"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("ra,+abc"), std::string::npos) << traced;   // network ids are never traced
}

TEST(AccountPassword, ScrambledBehindAccount)
{
    ASSERT_EQ(ScrSetParams(&ScrDefaultParams), VYS_OK);
    char out[VYS_NETID_MAX + 1];
    // 'v' (118 % 13 = 1): keys 1, 8; "pw" -> 'q', 0x7F -> 'd', 0x7F.
    EXPECT_EQ(EncAccPwd("acct", "pw", out, sizeof out, "srv,extra"), VYS_OK);
    EXPECT_STREQ(out, "acct,+d\x7f");
    // Empty server name: seed NUL, keys 0, 7; "ab" -> 'a', 'e' -> 'n', 'r'.
    EXPECT_EQ(EncAccPwd("acct", "ab", out, sizeof out, ""), VYS_OK);
    EXPECT_STREQ(out, "acct,+nr");
    EXPECT_EQ(EncAccPwd(std::string(40, 'a').c_str(), "0123456789", out, sizeof out, "s"), VYS_EUSERID);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(EncAccPwd(std::string(40, 'a').c_str(), "01234567", out, sizeof out, "s"), VYS_OK);
    EXPECT_EQ(strlen(out), 50u);
}

}  // namespace
