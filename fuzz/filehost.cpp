// filehost's request decoding, fed through its own dispatch (Serve) over an
// in-memory row: setting bytes as in the framing target, then the requests.
// filehost acts on the paths it is sent, so the target runs in a read-only
// file tree with record files of its own under /tmp/rf (see
// EnterReadOnlySandbox).
#include "fuzz_memrow.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

// The program itself, its main renamed: the target calls its Serve.
#define main filehost_main
#include "../iox/filehost.cpp"
#undef main

static void Put(const char *Path, const char *Text)
{
    fuzz::WriteWhole(Path, reinterpret_cast<const uint8_t *>(Text), strlen(Text));
}

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv)
{
    fuzz::EnterReadOnlySandbox(*Argc, *Argv);
    fuzz::QuietHooks();
    setenv("JXROOT", "/tmp/rf/no-root", 1);   // no site program: items are text
    // Record files: a directory per file, a file per item.
    mkdir("/tmp/rf", 0755);
    mkdir("/tmp/rf/FILE", 0755);
    mkdir("/tmp/rf/EMPTY", 0755);
    Put("/tmp/rf/FILE/ITEM1", "first line\nsecond\n");
    Put("/tmp/rf/FILE/ITEM2", "x");
    Put("/tmp/rf/FILE/BIG", std::string(5000, 'b').c_str());
    // filehost reports on standard output.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) abort();
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 6) return 0;
    const fuzz::mem_setup set = fuzz::MemStart(Data, Size);
    VYS_SREF h = fuzz::MemSession(set.Tsdu);
    FileRef = 0;
    FlagDate = 0;
    Batch = 0;
    OpenPath[0] = '\0';
    Serve(h);   // until the stream ends (the peer is gone) or a request fails
    (void)DACloseFile();
    FileRef = 0;
    FUZZ_CHECK(fuzz::MemIn.Pos <= fuzz::MemIn.End);
    VysFreeConnRef(h);
    return 0;
}
