// Route-file reader: the input is the whole of /etc/ROUTE-FILE (in a private
// mount namespace); both kinds are read, then the lookups walk the result.
#include "fuzz_common.h"

#include "vys_codes.h"
#include "vys_route.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();
    fuzz::QuietHooks();
    return 0;
}

static void ForceReread(routefile *Rf)
{
    Rf->RfRead = 0;
    Rf->RfLstnRead = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    fuzz::WriteWhole(VYS_ROUTE_PATH, Data, Size);
    ForceReread(&RouteFile[0]);
    ForceReread(&RouteFile[1]);
    // The copy must come from this input, not from an earlier one that the
    // stream still held in its buffer.
    if (ReadRouteFile(0, VYS_RF_DESTS | VYS_RF_LSTNS) == VYS_OK)
        FUZZ_CHECK(RouteFile[0].RfId.Size == static_cast<off_t>(Size) && RouteFile[0].RfLstnRead);
    (void)ReadRouteFile(1, VYS_RF_LSTNS);

    routefile *rf = &RouteFile[0];
    int n = 0;
    for (generalptr *g = rf->ListenHead; g != nullptr; g = g->Next) {
        FUZZ_CHECK(strlen(g->Name) <= VYS_NAME_MAX);
        FUZZ_CHECK(memchr(g->C.Host->NetworkAddr, 0, sizeof g->C.Host->NetworkAddr) != nullptr);
        FUZZ_CHECK(memchr(g->C.Host->Device, 0, sizeof g->C.Host->Device) != nullptr);
        ++n;
    }
    FUZZ_CHECK(n == rf->EndPoints);

    // Names copied first, as a caller's names come from elsewhere: a lookup
    // may read the file again (a missing include is retried at every call)
    // and so free the lists.
    std::vector<std::string> names = {"", "NOSUCH"};
    generalptr *lists[] = {rf->DestHead, rf->QHead, rf->UHead, rf->HHead, rf->QuanHead, rf->SHead, rf->ListenHead};
    for (generalptr *l : lists)
        for (generalptr *g = l; g != nullptr && names.size() < 64; g = g->Next) names.emplace_back(g->Name);
    for (const std::string &nm : names) {
        generalptr *node = nullptr;
        host_descriptor def{};
        int used = 0;
        (void)FindDestName(nm.c_str(), rf, &node, &def, &used);
        char type[2];
        quandel_descriptor q{};
        (void)Vys2GetIncomingSysInfo(nm.c_str(), type, &q);
    }

    host_descriptor *h = nullptr;
    int idx = -1;
    do GetNextLstnEntry(&h, &idx);
    while (h != nullptr);
    char *name = nullptr;
    h = nullptr;
    while (VysGetNextDest(&h, &name) == VYS_OK && h != nullptr) {
    }
    char sys[VYS_NAME_MAX + 1] = "";
    VysThisSystemName(sys);
    FUZZ_CHECK(strlen(sys) <= VYS_NAME_MAX);
    return 0;
}
