// hubd -x: the line-id hosts file and the rhosts check. The reader runs on
// a file of the test's own; the check runs in a child with a private /etc
// and /tmp, with real hosts.equiv and .rhosts files read by the C library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../auth/auth_ns.h"
#include "hub_daemon.h"
#include "hub_rhosts.h"
#include "vys_codes.h"

namespace {

// Builds a peer as hubd would hold it for an IPv4 socket caller: the sockaddr_in is copied as raw
// bytes into Addr, with Length giving its size. Both structs start zeroed, so nothing
// indeterminate reaches the code under test.
hub_peer Peer4(const char *Addr)
{
    hub_peer p{};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40000);
    inet_pton(AF_INET, Addr, &sa.sin_addr);
    memcpy(p.Addr, &sa, sizeof sa);
    p.Length = sizeof sa;
    p.SwType = VYS_SW_SOCKET;
    return p;
}

// Runs one lookup and turns a null host into "", so a failed lookup and an entry without a host
// name look alike here. The code passed out through Rc tells them apart.
std::string Host(const char *Lineid, int *Rc)
{
    const char *h = nullptr;
    *Rc = GetHostByLineid(Lineid, &h);
    return h != nullptr ? h : "";
}

class LineidHosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The path is chosen but no file is written, so a lookup before Write meets a missing
        // file.
        path = dir / "LINEIDHOSTS-FILE";
        // path is a member, so the pointer handed over stays valid through the test. TearDown
        // takes it back before the fixture is destroyed.
        HubSetLineidHostsPath(path.c_str());
    }
    void TearDown() override { HubSetLineidHostsPath(nullptr); }
    bool Write(const std::string &Text) { return ReplaceFile(path, Text, 0644); }

    TempDir dir;
    std::string path;
};

TEST_F(LineidHosts, EntriesByTheirKind)
{
    // "LONG-1-x " takes 9 characters, so with 90 more the line is 99 long. Cut at 80, it leaves 80
    // - 9 = 71 letters of the host name.
    const std::string longHost(90, 'h');
    // The number of dashes sets the kind of entry: two for a full line id, one for a partial one,
    // none for a domain. The text also covers comment lines, blank lines, leading blanks, a tab as
    // separator and extra words after the host.
    ASSERT_TRUE(Write("# trusted line ids\n"
                      "\n"
                      "   \t\n"
                      "UNIX-12-tty3 hostfull\n"
                      "  UNIX-12\thostpartial more words\n"
                      "UNIX hostdomain\n"
                      "OTHER-5- hosttrailing\n"
                      "BARE\n"
                      "LONG-1-x " + longHost + "\n"));
    // The full entry wins over the partial one, and that over the domain. UNIX-12-tty3 has its own
    // line, UNIX-12-tty4 falls back to UNIX-12, and UNIX-99-tty1 falls back to UNIX. Letter case
    // counts.
    struct Case {
        const char *lineid;
        int rc;
        std::string host;
    } const cases[] = {
        {"UNIX-12-tty3", VYS_OK, "hostfull"},
        {"UNIX-12-tty4", VYS_OK, "hostpartial"},
        {"UNIX-12", VYS_OK, "hostpartial"},
        {"UNIX-99-tty1", VYS_OK, "hostdomain"},
        {"UNIX", VYS_OK, "hostdomain"},
        {"OTHER-5-tty1", VYS_OK, "hosttrailing"},   // "OTHER-5-" is the partial entry OTHER-5
        {"OTHER-6-tty1", VYS_ENOTFOUND, ""},
        {"BARE-1-2", VYS_OK, ""},                    // a line id alone: an empty host name
        {"LONG-1-x", VYS_OK, longHost.substr(0, 80 - 9)},   // lines are read up to 80 characters
        {"unix-12-tty3", VYS_ENOTFOUND, ""},
        {"", VYS_ENOTFOUND, ""},
        {"UNIX-12-tty3-and-more-dashes-are-fine-here-56789012", VYS_ELINEIDBUF, ""},   // 51 characters
        {"UNIX-12-tty3-and-more-dashes-are-fine-here-5678901", VYS_OK, "hostpartial"},   // 50
    };
    for (const Case &c : cases) {
        int rc = -1;
        // The lookup has to come before the check of the code, because Host fills rc.
        EXPECT_EQ(Host(c.lineid, &rc), c.host) << c.lineid;
        EXPECT_EQ(rc, c.rc) << c.lineid;
    }
}

// Three '-' stop the reading: the entries before stay, and the file is not
// read again until it changes.
TEST_F(LineidHosts, AMalformedLineStopsTheReading)
{
    int rc = -1;
    EXPECT_EQ(Host("A-1-x", &rc), "");
    EXPECT_EQ(rc, VYS_EROUTEOPEN);   // no file yet
    ASSERT_TRUE(Write("A-1-x host1\nB-1-2-3 bad\nC-1-y host3\n"));
    // A-1-x stands before the malformed line, yet the lookup that reads the file reports the bad
    // line instead of the host. The next lookup finds the entry that was kept.
    EXPECT_EQ(Host("A-1-x", &rc), "");
    EXPECT_EQ(rc, VYS_EROUTECOPY);
    EXPECT_EQ(Host("A-1-x", &rc), "host1");
    EXPECT_EQ(rc, VYS_OK);
    // This entry stands after the malformed line, so it was not loaded and is simply unknown.
    EXPECT_EQ(Host("C-1-y", &rc), "");
    EXPECT_EQ(rc, VYS_ENOTFOUND);
    ASSERT_TRUE(Write("A-1-x host1\nC-1-y host3\n"));
    // One call both notices the replaced file and answers from it, with no error left over from
    // the earlier reading.
    EXPECT_EQ(Host("C-1-y", &rc), "host3");
    EXPECT_EQ(rc, VYS_OK);
    // A file that goes away takes its trust with it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // C-1-y was found a moment ago, so this shows that loaded entries are not used once the file
    // is gone.
    EXPECT_EQ(Host("C-1-y", &rc), "");
    EXPECT_EQ(rc, VYS_EROUTEOPEN);
}

// The check itself, with the C library's rhosts rules on private files.
TEST(Rhosts, ValidateRhosts)
{
    // The function reports by its returned string, since gtest failures recorded in a child
    // process would not reach the parent. An empty string means success.
    EXPECT_EQ(RunWithPrivateEtc([]() -> std::string {
                  // The steps are chained with && because later ones build on earlier ones:
                  // /tmp/home must exist before the homes inside it. ruser is an ordinary user
                  // with uid 4301, while rootlike has uid 0 for the superuser rules.
                  bool ok = AppendFile("/etc/passwd", "ruser:x:4301:4301::/tmp/home/ruser:/bin/sh\n"
                                                      "rootlike:x:0:0::/tmp/home/rootlike:/bin/sh\n") &&
                            AppendFile("/etc/group", "ruser:x:4301:\n") &&
                            AppendFile("/etc/hosts", "127.0.0.3 otherhost\n") &&
                            WriteFile("/etc/hosts.equiv", "127.0.0.1\n", 0644) &&
                            mkdir("/tmp/home", 0755) == 0 && mkdir("/tmp/home/ruser", 0755) == 0 &&
                            chown("/tmp/home/ruser", 4301, 4301) == 0 && mkdir("/tmp/home/rootlike", 0755) == 0 &&
                            WriteFile("/tmp/LINEIDHOSTS-FILE",
                                      "UNIX-1 127.0.0.1\nUNIX-2 otherhost\nUNIX-3 localhost\n", 0644);
                  if (!ok) return "setup failed";
                  HubSetLineidHostsPath("/tmp/LINEIDHOSTS-FILE");
                  const hub_peer local = Peer4("127.0.0.1");
                  std::string r;
                  // Adds a line to r for a wrong result and goes on, so one run can report several
                  // failed cases.
                  auto check = [&](const char *What, const char *Lineid, const char *ClientId, const char *Userid,
                                   const hub_peer &P, int Relayed, int Want) {
                      int rc = ValidateRhosts(Lineid, ClientId, Userid, &P, Relayed);
                      if (rc != Want) r += std::string(What) + ": " + std::to_string(rc) + "\n";
                  };
                  // Off: nothing is read.
                  LineidHostsCheck = 0;
                  check("off", "UNIX-1-a", "SYS*ruser", "ruser", local, 0, VYS_ENOTALLOWED);
                  // This must come before any check with the option on, because a lookup would
                  // load the file and hide a read made while it was off.
                  if (LineidHostsFile.Loaded) r += "the file was read with the check off\n";
                  LineidHostsCheck = 1;
                  check("hosts.equiv", "UNIX-1-a", "SYS*ruser", "ruser", local, 0, VYS_OK);
                  check("password part", "UNIX-1-a", "SYS*ruser", "ruser,secret", local, 0, VYS_OK);
                  check("by name", "UNIX-3-a", "SYS*ruser", "ruser", local, 0, VYS_OK);
                  // hosts.equiv admits a host's users under their own names, so "other" may not
                  // become ruser. This has to run before ruser's .rhosts is written below, which
                  // allows just that.
                  check("other remote user", "UNIX-1-a", "SYS*other", "ruser", local, 0, VYS_EUSERID);
                  check("no star", "UNIX-1-a", "SYSruser", "ruser", local, 0, VYS_EROUTECOPY);
                  check("host is not the caller", "UNIX-2-a", "SYS*ruser", "ruser", local, 0, VYS_ENOTALLOWED);
                  check("unknown line id", "NONE-1-a", "SYS*ruser", "ruser", local, 0, VYS_ENOTALLOWED);
                  // The lookup has its own code for a line id that is too long, but the check
                  // answers with a plain refusal.
                  check("51 characters", "UNIX-1-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "SYS*ruser", "ruser",
                        local, 0, VYS_ENOTALLOWED);
                  check("relayed", "UNIX-1-a", "SYS*ruser", "ruser", local, 1, VYS_ENOTALLOWED);
                  check("unknown user", "UNIX-1-a", "SYS*nobody9", "nobody9", local, 0, VYS_EUSERID);
                  // A copy of the accepted peer with another switch type, so the refusal can come
                  // from nothing else.
                  hub_peer tli = local;
                  tli.SwType = VYS_SW_TLI;
                  check("no IP peer", "UNIX-1-a", "SYS*ruser", "ruser", tli, 0, VYS_ENOTALLOWED);
                  hub_peer none{};
                  check("no address", "UNIX-1-a", "SYS*ruser", "ruser", none, 0, VYS_ENOTALLOWED);
                  // An IPv4 caller on an IPv6 socket is the same caller.
                  hub_peer mapped{};
                  sockaddr_in6 s6{};
                  s6.sin6_family = AF_INET6;
                  inet_pton(AF_INET6, "::ffff:127.0.0.1", &s6.sin6_addr);
                  memcpy(mapped.Addr, &s6, sizeof s6);
                  mapped.Length = sizeof s6;
                  mapped.SwType = VYS_SW_SOCKET;
                  check("mapped", "UNIX-1-a", "SYS*ruser", "ruser", mapped, 0, VYS_OK);
                  // hosts.equiv never admits a user of uid 0; its own .rhosts does.
                  check("root by hosts.equiv", "UNIX-1-a", "SYS*rootlike", "rootlike", local, 0, VYS_EUSERID);
                  // Mode 0600 matters: the C library ignores a .rhosts file that others may write.
                  if (!WriteFile("/tmp/home/rootlike/.rhosts", "127.0.0.1 rootlike\n", 0600)) return "rhosts";
                  check("root by .rhosts", "UNIX-1-a", "SYS*rootlike", "rootlike", local, 0, VYS_OK);
                  // The user's .rhosts names another remote user.
                  if (!WriteFile("/tmp/home/ruser/.rhosts", "localhost other\n", 0600) ||
                      chown("/tmp/home/ruser/.rhosts", 4301, 4301) != 0)
                      return "rhosts";
                  check("user's .rhosts", "UNIX-1-a", "SYS*other", "ruser", local, 0, VYS_OK);
                  // The caller's text for its address.
                  char text[64];
                  int family = 0;
                  // The family must come back as AF_INET and the text without the "::ffff:"
                  // prefix, although the stored address is IPv6.
                  if (!HubPeerAddr(&mapped, &family, nullptr, text, sizeof text) || family != AF_INET ||
                      strcmp(text, "127.0.0.1") != 0)
                      r += std::string("peer text ") + text + "\n";
                  return r;
              }),
              "");
}

} // namespace
