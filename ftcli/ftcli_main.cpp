// ftcli [system [user[,password] [account[,password]]]]
// Start-up, the optional first connect and the command loop.
#include "ftcli.h"

#include "iox.h"

#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// The arguments of the first connect, copied; the originals are overwritten
// so that no password shows in the process list. -1 when there are more than
// three or one does not fit a word.
int TakeArguments(int Argc, char **Argv, ftcli_words *W)
{
    int bad = Argc - 1 > 3;
    FtSplit("", W, 0);
    for (int i = 1; i < Argc; i++) {
        size_t n = strlen(Argv[i]);
        if (n > FT_WORD_LEN - 1) bad = 1;
        if (!bad) FtCopy(W->w[i], n ? Argv[i] : FtcliEmptyWord);
        explicit_bzero(Argv[i], n);
    }
    if (bad) explicit_bzero(W, sizeof *W);
    return bad ? -1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    termios t;
    FtcliEcho = tcgetattr(STDIN_FILENO, &t) != 0;

    ftcli_words first;
    int args = argc > 1 ? TakeArguments(argc, argv, &first) : 1;

    ftcli_settings s = {};
    FtcliSetUp(&s);

    if (args < 0) FtNotice(MSG_ARGS);
    if (args == 0) {
        FtCopy(first.w[0], FtMsg(MSG_CONNECT));
        (void)FtcliConnect(&first, &s);
        explicit_bzero(&first, sizeof first);
    }

    int failed = 0;
    for (;;) {
        printf("%s", FtMsg(MSG_PROMPT));
        fflush(stdout);
        char line[FT_LINE_LEN];
        if (FtReadLine(line, FT_LINE_COMMAND) != 0) {
            printf("%s\n", FtMsg(MSG_END_OF_INPUT));
            break;
        }
        ftcli_words w;
        FtSplit(line, &w, 0);
        int rc = FtcliCommand(&w, line, &s);
        explicit_bzero(line, sizeof line);
        explicit_bzero(&w, sizeof w);
        if (rc == FT_EGET || rc == FT_EPUT) failed++;
        if (rc == FT_QUIT) break;
    }
    if (s.connected) {
        (void)RfcDisconnect();
        FtcliForget(&s);
    }
    if (failed == 0) return 0;
    printf("[%d %s]\n", failed, FtMsg(MSG_FAILED_XFERS));
    return 1;
}
