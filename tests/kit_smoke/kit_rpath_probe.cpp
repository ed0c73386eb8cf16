// Prints the path by which libvys was loaded (as the loader found it), then
// exits 0.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include "vys_trace.h"

int main()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&VysGetTrc), &info) == 0 || info.dli_fname == nullptr) return 1;
    printf("%s\n", info.dli_fname);
    return VysGetTrc() >= 0 ? 0 : 1;
}
