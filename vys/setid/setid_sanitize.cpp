// Linked into the set-id programs of a sanitized build only. A set-id
// program run by a user other than root cannot be traced by that user and
// cannot read its own environment from /proc: the leak check, which stops
// the process at its exit by tracing it, fails there and ends the program
// with status 1, and no sanitizer setting from the environment reaches it.
// Such a run goes without the leak check; every other run keeps it.
#include <sys/auxv.h>
#include <unistd.h>

extern "C" const char *__asan_default_options()
{
    return getauxval(AT_SECURE) != 0 && getuid() != 0 ? "detect_leaks=0" : "";
}
