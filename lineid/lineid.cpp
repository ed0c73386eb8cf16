// lineid: prints the line id of the calling process (the one behind
// QUANLINEID, else built from this system's serial number and the terminal).
// Arguments are ignored. Exit status 0, or 1 on failure.
#include <cstdio>

#include "vys_errors.h"
#include "vys_utils.h"

int main()
{
    char lineid[100];
    int length = sizeof lineid;
    int rc = VysGetLineid(lineid, &length, VYS_LINEID_BUILD);
    if (rc != 0) {
        char text[VYS_RECORD_LEN + 1] = "";
        (void)VycError(rc, text);
        fprintf(stderr, "ERROR: %s\n", text);
        return 1;
    }
    printf("%s\n", lineid);
    return 0;
}
