// outprint's character maps and prologs: an inline -m or -c text, or a
// section file (lines of at most 79 characters, "#" lines, headers with
// ":"). Byte 0 picks the form; for the files the first line of the input is
// the section sought and the rest is the file. The map must end within its
// table, every entry within ten bytes, and the mapped and prolog bytes
// within the send buffer.
#include "fuzz_common.h"

#include "op_state.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void CheckMap(const Map *Tab)
{
    int n = 0;
    while (n <= OP_MAPTAB && Tab[n].Length != -1) {
        FUZZ_CHECK(Tab[n].Length >= 0 && Tab[n].Length <= OP_MAPOUT);
        ++n;
    }
    FUZZ_CHECK(n <= OP_MAPTAB);   // the end marker is always there
}

// A file of the given bytes, named by a path that begins with "/".
std::string FileOf(const std::string &Bytes, int *Fd)
{
    *Fd = memfd_create("opsection", 0);
    FUZZ_CHECK(*Fd >= 0);
    FUZZ_CHECK(write(*Fd, Bytes.data(), Bytes.size()) == static_cast<ssize_t>(Bytes.size()));
    return "/proc/self/fd/" + std::to_string(*Fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1) return 0;
    const int form = Data[0] % 4;
    std::string rest(reinterpret_cast<const char *>(Data + 1), Size - 1);
    std::string section, file;
    const size_t nl = rest.find('\n');
    section = rest.substr(0, nl == std::string::npos ? rest.size() : nl).substr(0, 40);
    section = section.substr(0, section.find('\0'));
    file = nl == std::string::npos ? "" : rest.substr(nl + 1);

    OutprintReset();
    Tpi = &StdOut;
    Prot = &OutprintFuncs[form & 1 ? OPT_TNET : OPT_GENERIC];   // Telnet doubles 0xFF
    int fd = -1;
    if (form < 2) {
        // A map: inline, or a section of a file.
        std::string arg = form == 0 ? rest.substr(0, rest.find('\0')) : FileOf(file, &fd) + ":" + section;
        snprintf(Outprint.MapFile, sizeof Outprint.MapFile, "%s", arg.c_str());
        Outprint.Flags |= OPF_MAP;
        int rc = PreConnect();
        FUZZ_CHECK(rc == 0 || rc == -1);
        CheckMap(MappingTab);
        if (rc == 0) {
            // Every byte through the map into a block at its limit.
            for (int b = 0; b < 256; ++b) {
                int len = OP_BLOCK - 1;
                CharMapper(static_cast<uchar>(b), &len, Prot->OutprintCharMap);
                FUZZ_CHECK(len >= OP_BLOCK - 1 && len <= OP_BLOCK - 1 + 2 * OP_MAPOUT);
            }
        }
    } else {
        // A prolog, inline or a section of a file, then a short banner.
        std::string arg = form == 2 ? rest.substr(0, rest.find('\0')) : FileOf(file, &fd) + ":" + section;
        snprintf(Outprint.ProlFile, sizeof Outprint.ProlFile, "%s", arg.c_str());
        snprintf(Outprint.BannerInfo, sizeof Outprint.BannerInfo, "xdxp");
        Outprint.Flags |= OPF_PROLOG | OPF_BANNER;
        for (int calls = 0;; ++calls) {
            FUZZ_CHECK(calls < 10000);
            int len = 0, flags = 0;
            int rc = PostConnect(&len, OP_BLOCK, Prot->OutprintCharMap, &flags);
            FUZZ_CHECK(rc == 0 || rc == -1);
            FUZZ_CHECK(len >= 0 && len <= OP_BLOCK + 2 * (OP_SEC_LINEMAX / 2 + 1));
            if (rc != 0 || (static_cast<unsigned>(flags) & OP_ENDMARK)) break;
            FUZZ_CHECK(len > 0);   // a block that does not end the phase holds bytes
        }
    }
    OpPhaseReset();
    if (fd >= 0) close(fd);
    return 0;
}
