// tabler's own reading of the two files it edits: its entry index, the
// skeleton matches and field maps behind the display, the route file's and
// the users file's checks. The first byte picks the file (even: the route
// file, odd: the users file), the rest is the file; a private /etc holds it.
#include "fuzz_common.h"

#include "tabler.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

// tabler's rights (its main is not part of the target).
void TbRaise() {}
void TbLower() {}
void TbDropRoot() {}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();
    fuzz::QuietHooks();
    // The reports go to standard output.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) abort();
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1) return 0;
    const bool users = Data[0] & 1;
    fuzz::WriteWhole(users ? users_path : route_file, Data + 1, Size - 1);
    if (users) {
        users_command("6");
    } else {
        route_verify();
        // Every entry as the list and the edit show it.
        for (size_t i = 0; i < sys_record.size(); ++i) {
            const sys_entry &e = sys_record[i];
            FUZZ_CHECK(e.Start < e.End && e.End <= file_buffer.size());
            display_system(file_buffer, e.Start, e.End);
            tb_fields m = map_entry(file_buffer, e.Start, e.End);
            for (const tb_field *f : {&m.Name, &m.Type, &m.Device, &m.Iface, &m.Provider, &m.Address, &m.Info, &m.Comment})
                FUZZ_CHECK(!f->Found || (f->B <= f->E && f->E <= e.End));
        }
    }
    fflush(stdout);
    return 0;
}
