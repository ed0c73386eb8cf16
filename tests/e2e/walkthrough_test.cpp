// The README's walk-through, followed once inside two test hosts: the route
// entries appended to the installed samples with the README's own commands,
// hubd started with the commands of the README's boot unit, and a login with
// conterm from one host to the other.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kit.h"

namespace {

using hostkit::RunResult;
using kit::HubdHost;

const char kTag[] = "<!-- walk-through: ";

// The README's walk-through blocks by name: the indented code block that
// follows each "<!-- walk-through: NAME -->" line, its four-blank indent
// taken off (blank lines inside the block kept).
std::map<std::string, std::string> WalkBlocks(const std::string &Readme)
{
    std::map<std::string, std::string> blocks;
    std::istringstream in(Readme);
    std::string line, name, block;
    bool inBlock = false;
    auto finish = [&] {
        while (!block.empty() && block.back() == '\n' && block.size() > 1 && block[block.size() - 2] == '\n')
            block.pop_back();
        if (!name.empty()) blocks[name] = block;
        name.clear();
        block.clear();
        inBlock = false;
    };
    while (std::getline(in, line)) {
        if (line.rfind(kTag, 0) == 0) {
            finish();
            size_t end = line.find(" -->");
            name = line.substr(sizeof kTag - 1, end == std::string::npos ? std::string::npos : end - (sizeof kTag - 1));
            continue;
        }
        if (name.empty()) continue;
        if (line.rfind("    ", 0) == 0) {
            inBlock = true;
            block += line.substr(4) + "\n";
        } else if (line.empty()) {
            if (inBlock) block += "\n";
        } else {
            finish();
        }
    }
    finish();
    return blocks;
}

// The text of the first here-document of Block ("<<'EOF'" up to "EOF").
std::string HereDoc(const std::string &Block)
{
    size_t at = Block.find("<<'EOF'\n");
    if (at == std::string::npos) return "";
    at += 8;
    size_t end = Block.find("\nEOF\n", at - 1);
    return end == std::string::npos ? "" : Block.substr(at, end + 1 - at);
}

// The value of Key= in a unit's text.
std::string UnitValue(const std::string &Unit, const std::string &Key)
{
    std::istringstream in(Unit);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(Key + "=", 0) == 0) return line.substr(Key.size() + 1);
    return "";
}

std::vector<std::string> Words(const std::string &Text)
{
    std::istringstream in(Text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(ReadmeWalkThrough, TwoHostsFromTheSamplesHubdFromItsUnitAndALogin)
{
    if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
    std::map<std::string, std::string> blocks = WalkBlocks(kit::Slurp(VYS_SOURCE_DIR "/README.md"));
    for (const char *b : {"hosta", "hostb", "unit"}) ASSERT_EQ(blocks.count(b), 1u) << "README: no block " << b;

    // The walk-through's machines: hosta 192.0.2.1 and hostb 192.0.2.2 on
    // one switch; /bin/login on hostb with the machine's PAM configuration.
    kit::HubLan lan;
    ASSERT_TRUE(lan.Start({"hosta", "hostb"}, "192.0.2", ""));
    HubdHost &a = lan[0], &b = lan[1];
    ASSERT_EQ(lan.Addr(0), "192.0.2.1");

    // 1. The install put the commented samples into /etc, the users file root's alone.
    for (HubdHost *h : {&a, &b}) {
        for (const char *f : {"ROUTE-FILE", "USERS-FILE", "LINEIDHOSTS-FILE"}) {
            bool ok = false;
            std::string sample = h->ReadFile(std::string("/usr/VYS/etc/") + f, &ok);
            ASSERT_TRUE(ok) << h->Name() << ": no sample " << f;
            EXPECT_EQ(h->ReadFile(std::string("/etc/") + f), sample) << h->Name() << " " << f;
        }
        EXPECT_EQ(h->Run({"stat", "-c", "%U %a", "/etc/USERS-FILE"}).out, "root 600\n") << h->Name();
    }

    // 2. The route entries, with the README's commands.
    for (HubdHost *h : {&a, &b}) {
        RunResult r = h->Run({"sh", "-ec", blocks[h->Name()]});
        ASSERT_TRUE(r.Ok()) << h->Name() << ": " << r.Describe();
    }

    // 3. hubd as the boot unit starts it: the installation step again, then hubd.
    const std::string unit = HereDoc(blocks["unit"]);
    const std::string pre = UnitValue(unit, "ExecStartPre"), start = UnitValue(unit, "ExecStart");
    ASSERT_FALSE(pre.empty()) << unit;
    std::vector<std::string> argv = Words(start);
    ASSERT_GE(argv.size(), 2u) << unit;
    ASSERT_EQ(argv.front(), kit::kHubd) << unit;
    ASSERT_EQ(argv.back(), "-f") << "the kit runs hubd in the foreground, as the unit must:\n" << unit;
    for (HubdHost *h : {&a, &b}) {
        RunResult r = h->Run(Words(pre));
        ASSERT_TRUE(r.Ok()) << h->Name() << ": " << r.Describe();
        ASSERT_TRUE(h->StartHubd(std::vector<std::string>(argv.begin() + 1, argv.end() - 1)));
        ASSERT_TRUE(h->WaitListening()) << h->Events();
        // One listening entry: the route file's example parsed whole.
        EXPECT_NE(h->Events().find(", 1, = number listening"), std::string::npos) << h->Events();
    }

    // 4. A user on hostb; the login runs as a user of hosta in the installation group.
    const std::string password = "Walk-through-1";
    ASSERT_EQ(b.AddUser("alice", password, 2101), 0);
    ASSERT_EQ(a.AddUser("carol", "unused-here", 2102, true), 0);

    // 5. The login with conterm: the escape key, status, remote, logout.
    hostkit::RunOptions ro;
    ro.uid = 2102;
    ro.gid = 2102;
    ro.timeoutMs = 90000;
    RunResult login = a.Run({std::string(VYS_BINARY_DIR) + "/tests/e2e/e2e_login", "walk", "HOSTB", "alice", password},
                            ro);
    EXPECT_TRUE(login.Ok()) << login.Describe() << "\nB events:\n" << b.Events() << "\nA events:\n" << a.Events();
    EXPECT_NE(login.out.find("STEP walked"), std::string::npos) << login.out;
    EXPECT_TRUE(b.SessionsFreed()) << b.Sessions().text;
    EXPECT_TRUE(a.SessionsFreed()) << a.Sessions().text;
    EXPECT_NE(b.Events().find("VysStartTerminalServer"), std::string::npos) << b.Events();
}

} // namespace
