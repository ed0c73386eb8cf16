// Users-file reader: the input is the whole file; after the load the
// lookups ask for the names that the file itself holds, and a few others.
#include "fuzz_common.h"

#include "hub_users.h"
#include "vys_codes.h"

#include <cstdint>
#include <string>
#include <vector>

static std::string Path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/fuzz-users-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    Path = std::string(dir) + "/USERS-FILE";
    atexit([] {
        unlink(Path.c_str());
        rmdir(Path.substr(0, Path.rfind('/')).c_str());
    });
    fuzz::QuietHooks();
    return 0;
}

// Header names and systems as the file writes them, at most a few of each.
static void Names(const uint8_t *Data, size_t Size, std::vector<std::string> *Heads, std::vector<std::string> *Systems)
{
    size_t i = 0;
    while (i < Size && Heads->size() + Systems->size() < 16) {
        size_t e = i;
        while (e < Size && Data[e] != '\n') ++e;
        std::string line(reinterpret_cast<const char *>(Data + i), e - i);
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0) {
            std::string head = line.substr(0, colon);
            if (head.find('\0') == std::string::npos) {
                if (colon + 1 == line.size())
                    Heads->push_back(head[0] == '.' ? head.substr(1) : head);
                else
                    Systems->push_back(head);
            }
        }
        i = e + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    fuzz::WriteWhole(Path.c_str(), Data, Size);
    HubSetUsersFilePath(Path.c_str());   // drops the records: the next lookup loads afresh

    std::vector<std::string> heads = {"root", "WEX"}, systems = {"*", "SYS"};
    Names(Data, Size, &heads, &systems);
    char netid[VYS_NETID_MAX + 1];
    for (const std::string &s : systems)
        for (const std::string &u : heads) {
            int rc = VysExtractNetid(s.c_str(), u.c_str(), u.c_str(), netid, sizeof netid);
            FUZZ_CHECK(rc == VYS_OK || rc == VYS_EUSERID);
            FUZZ_CHECK(strlen(netid) <= VYS_NETID_MAX);
        }
    // The records in memory hold what the file holds: names without a line feed.
    for (users_rec *r : {UsersFile.Users, UsersFile.Groups})
        for (; r != nullptr; r = r->Next) {
            FUZZ_CHECK(strchr(r->Name, '\n') == nullptr);
            for (users_sub *s = r->Subs; s != nullptr; s = s->Next)
                FUZZ_CHECK(strchr(s->System, '\n') == nullptr && strchr(s->Netid, '\n') == nullptr);
        }
    return 0;
}
