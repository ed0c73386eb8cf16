// Linked into every end-to-end test program: each host's event logs are
// scanned for unexpected error lines when it stops.
#include "hubd_host.h"

namespace {

void AtStop(const hostkit::Host &H) { kit::CheckEventLogs(H); }

const bool Installed = (hostkit::Host::SetStopHook(AtStop), true);

} // namespace
