// hubd's build of the TLI provider: the same source as the library's row,
// with the listening half, SIGALRM held inside every TLI call and hubd's
// event lines (HubTliTpRow).
#define VYS_TLI_HUBD 1
#include "../vys/vys_tli.cpp"
