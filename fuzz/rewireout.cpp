// The relay's session text (JX_REWIREOUT): the input as the whole text. A
// text that is taken is written again and reads back to the same record.
#include "fuzz_common.h"

#include "vys_codes.h"
#include "vys_rewire.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const std::string in(reinterpret_cast<const char *>(Data), Size);
    if (in.find('\0') != std::string::npos) return 0;   // an environment text has none
    vys_sconnect s;
    int items = -1;
    int rc = VysRewireOutParse(in.c_str(), &s, &items);
    FUZZ_CHECK(rc == VYS_OK || rc == VYS_EBADMSG);
    FUZZ_CHECK(items >= 1);
    if (rc != VYS_OK) return 0;
    FUZZ_CHECK(items == VYS_REWIREOUT_ITEMS);
    for (const char *t : {s.System, s.Userid, s.Lineid, s.Account, s.ServerName, s.ClientId})
        FUZZ_CHECK(strlen(t) <= VYS_SC_TEXT);
    FUZZ_CHECK(s.Flags >= 0 && s.Flags <= 0xFF && s.Timeout >= 0 && s.Timeout <= 0xFF);
    char text[VYS_REWIREOUT_MAX];
    FUZZ_CHECK(VysRewireOutFormat(&s, text, sizeof text) == VYS_OK);
    FUZZ_CHECK(strchr(text, '\n') == nullptr || in.find('\n') != std::string::npos);
    vys_sconnect back;
    FUZZ_CHECK(VysRewireOutParse(text, &back, nullptr) == VYS_OK);
    FUZZ_CHECK(memcmp(&s, &back, sizeof s) == 0);
    return 0;
}
