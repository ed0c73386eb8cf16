// Prints the file that libvys was loaded from, then exits 0.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <limits.h>

#include "vys_trace.h"

int main()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&VysGetTrc), &info) == 0 || info.dli_fname == nullptr) return 1;
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real) == nullptr) return 1;
    printf("%s\n", real);
    return VysGetTrc() >= 0 ? 0 : 1;
}
