// The line-id hosts file of hubd -x: the input is the whole file; after the
// reading the lookups ask for the line ids the file itself holds (and their
// longer forms), each giving a host or a code of the reader.
#include "fuzz_common.h"

#include "hub_rhosts.h"
#include "vys_codes.h"

#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

static std::string Path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/fuzz-lineidhosts-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    Path = std::string(dir) + "/LINEIDHOSTS-FILE";
    atexit([] {
        unlink(Path.c_str());
        rmdir(Path.substr(0, Path.rfind('/')).c_str());
    });
    fuzz::QuietHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    // A fresh reading every time: the path is set anew, which drops what was read.
    fuzz::WriteWhole(Path.c_str(), Data, Size);
    HubSetLineidHostsPath(Path.c_str());
    std::vector<std::string> ids = {"", "UNIX", "UNIX-1", "UNIX-1-tty", std::string(51, 'x')};
    const std::string in(reinterpret_cast<const char *>(Data), Size);
    for (size_t at = 0; at < in.size() && ids.size() < 24;) {
        size_t end = in.find('\n', at);
        if (end == std::string::npos) end = in.size();
        std::string word = in.substr(at, end - at);
        word = word.substr(0, word.find_first_of(" \t"));
        if (word.find('\0') == std::string::npos) {
            ids.push_back(word);
            ids.push_back(word + "-a-b");
        }
        at = end + 1;
    }
    for (const std::string &id : ids) {
        const char *host = nullptr;
        int rc = GetHostByLineid(id.c_str(), &host);
        FUZZ_CHECK(rc == VYS_OK || rc == VYS_ENOTFOUND || rc == VYS_ELINEIDBUF || rc == VYS_EROUTECOPY ||
                   rc == VYS_EROUTEOPEN || rc == VYS_EROUTESTAT || rc == VYS_ENOMEM);
        FUZZ_CHECK((rc == VYS_OK) == (host != nullptr));
        if (host != nullptr) FUZZ_CHECK(strlen(host) <= 80);
        if (id.size() > 50) FUZZ_CHECK(rc == VYS_ELINEIDBUF);
    }
    return 0;
}
