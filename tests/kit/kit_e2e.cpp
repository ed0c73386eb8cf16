// Linked into every end-to-end test program: when a host stops, its event
// logs are scanned for unexpected error lines, and the standard error of its
// background processes for sanitizer reports.
#include "hubd_host.h"

namespace {

void AtStop(const hostkit::Host &H)
{
    kit::CheckEventLogs(H);
    kit::CheckSanitizerReports(H);
}

const bool Installed = (hostkit::Host::SetStopHook(AtStop), true);

} // namespace
