// Linked into every program that is installed set-user-id or set-group-id.
// Such a process cannot read its own environment under /proc nor be traced,
// so the sanitizer build's leak checker, which needs both, would turn every
// exit into a failure: it is off unless a readable environment asks for it.
// (Only the sanitizer runtime calls this; other builds never use it.)
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
