// jxkill's arguments (it runs set-user-id root): each NUL-separated text of
// the input read as a signal and as a process id.
#include "fuzz_common.h"

#include "jxkill_args.h"

#include <climits>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    std::string all(reinterpret_cast<const char *>(Data), Size);
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        const std::string arg = all.substr(at, end - at);
        int sig = jxkill::SignalOf(arg.c_str());
        FUZZ_CHECK(sig >= -1 && sig < NSIG);
        long pid = 0;
        if (jxkill::Number(arg.c_str(), -static_cast<long>(INT_MAX), INT_MAX, &pid)) {
            FUZZ_CHECK(pid >= -static_cast<long>(INT_MAX) && pid <= INT_MAX);
            FUZZ_CHECK(!arg.empty() && (arg[0] == '-' || (arg[0] >= '0' && arg[0] <= '9')));
        }
        at = end + 1;
    }
    return 0;
}
