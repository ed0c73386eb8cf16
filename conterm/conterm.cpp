// conterm: the terminal client. A local user logs in to a remote system
// through a terminal session and types into the remote login.
#include "ct_state.h"

#include <cstdio>
#include <cstdlib>

#include "con_screen.h"
#include "vys_codes.h"
#include "vys_utils.h"

int main(int argc, char **argv)
{
    char first[CT_CMDLEN];
    (void)VysJxRoot(argv[0]);
    CtResetRead();
    if (CtParseArgs(argc, argv, first, sizeof first) != 0) return 2;
    CtInitModes();
    if (SetupTerminfo() != 0) {
        char t[100];
        CtErrText(VYS_ETERMDESC, t);
        fprintf(stderr, "%s\n", t);
        CtLeave(19);
    }
    CtInstallSignals();
    CtSetKeyboardModes();
    CtReadSettings();
    CtConn = ct_conn{};
    CtCommandLoop(first);
}
