// The endpoint arguments of a started program: argv[1..6] (the input split
// at NUL bytes into the argument vector) and rewire's one-text form (the
// whole input as one text). What is taken reads back the same.
#include "fuzz_common.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_server.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Compares field by field, so padding bytes in the struct cannot make two equal endpoints differ.
bool Same(const vys_endpoint &A, const vys_endpoint &B)
{
    return A.FileDesc == B.FileDesc && A.TsduSize == B.TsduSize && A.ServiceType == B.ServiceType &&
           A.ResourceNumber == B.ResourceNumber && A.SwType == B.SwType && A.HwType == B.HwType;
}

// Only for a successful parse: a refused one leaves FileDesc at -1, which the first check would
// reject.
void CheckRanges(const vys_endpoint &Ep)
{
    FUZZ_CHECK(Ep.FileDesc >= 0 && Ep.TsduSize >= 0);
    FUZZ_CHECK(Ep.SwType >= 0 && Ep.SwType <= MaxTpProviders);
    FUZZ_CHECK(Ep.HwType >= 0 && Ep.HwType <= MaxHwProviders);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const std::string in(reinterpret_cast<const char *>(Data), Size);

    std::vector<std::string> args = {"PROGRAM"};
    // The <= keeps an empty last piece: "a\0" gives "a" and "", and empty input gives one empty
    // argument. The limit of 12 counts the program name, so at most 11 pieces are taken.
    for (size_t at = 0; at <= in.size() && args.size() < 12;) {
        size_t end = in.find('\0', at);
        if (end == std::string::npos) end = in.size();
        args.push_back(in.substr(at, end - at));
        at = end + 1;
    }
    std::vector<const char *> argv;
    // These pointers borrow from args, which must not change until the parse is done.
    for (const std::string &a : args) argv.push_back(a.c_str());
    vys_endpoint ep;
    int rc = VysEndpointParse(static_cast<int>(argv.size()), argv.data(), &ep);
    if (rc == VYS_OK) {
        CheckRanges(ep);
        vys_endpoint_args a;
        VysEndpointFormat(&ep, &a);
        const char *again[] = {"P", a.Arg[0], a.Arg[1], a.Arg[2], a.Arg[3], a.Arg[4], a.Arg[5]};
        vys_endpoint back;
        FUZZ_CHECK(VysEndpointParse(7, again, &back) == VYS_OK && Same(back, ep));
    } else {
        FUZZ_CHECK(rc == VYS_EBADVALUE && ep.FileDesc == -1);
    }

    // Without a NUL, find gives npos and substr takes the whole input.
    const std::string line = in.substr(0, in.find('\0'));
    // ep still holds the first parse's result, so the -1 check below also shows that a refusal
    // resets FileDesc after an earlier success.
    rc = VysEndpointParseLine(line.c_str(), &ep);
    if (rc == VYS_OK) {
        CheckRanges(ep);
        FUZZ_CHECK(ep.ResourceNumber == -1);
        char text[5 * VYS_ENDPOINT_TEXT];
        FUZZ_CHECK(VysEndpointLine(&ep, text, sizeof text) == VYS_OK);
        vys_endpoint back;
        FUZZ_CHECK(VysEndpointParseLine(text, &back) == VYS_OK && Same(back, ep));
    } else {
        FUZZ_CHECK(rc == VYS_EBADVALUE && ep.FileDesc == -1);
    }
    return 0;
}
