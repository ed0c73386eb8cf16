// Replacements of the resolver calls for programs that never resolve host
// names: no name service is consulted, and no host is ever found.
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <unistd.h>

#include "vys_trace.h"

namespace {
void Say(const char *Text)
{
    size_t n = 0;
    while (Text[n]) ++n;
    ssize_t w;
    do {
        w = write(STDERR_FILENO, Text, n);
    } while (w < 0 && errno == EINTR);
}
} // namespace

extern "C" {

struct hostent *gethostbyname(const char *)
{
    VysEETrc("gethostbyname", VYS_ENTRY);
    VysTxtTrc("gethostbyname", "stub function called");
    h_errno = HOST_NOT_FOUND;
    VysEETrc("gethostbyname", VYS_EXIT);
    return nullptr;
}

in_addr_t inet_addr(const char *)
{
    Say("STUB inet_addr called\n");
    return 0;
}

struct hostent *gethostbyaddr(const void *, socklen_t, int)
{
    Say("STUB gethostbyaddr called\n");
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

} // extern "C"
