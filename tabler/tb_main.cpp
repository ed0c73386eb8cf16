// tabler's command line, its rights and the closing step.
#include "tabler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

uid_t RealUid = 0;
bool CanRaise = false;   // set-uid root, serving command "7": root is kept as saved id

[[noreturn]] void Refuse(const char *What)
{
    fprintf(stderr, "tabler: cannot %s\n", What);
    exit(1);
}

// Installed set-uid root, tabler runs with the caller's rights from here on.
// Only the users-file command "7" keeps root as its saved id, for the few
// steps that need it; every other command gives root up for good.
void TakeCallersRights(int Argc, char **Argv)
{
    RealUid = getuid();
    const uid_t effective = geteuid();
    if (effective == RealUid) return;
    const bool own = Argc >= 3 && strcmp(Argv[1], "usersfile") == 0 && strcmp(Argv[2], "7") == 0;
    if (own && effective == 0) {
        if (setresuid(RealUid, RealUid, 0) != 0) Refuse("take the caller's rights");
        CanRaise = true;
        return;
    }
    if (setresuid(RealUid, RealUid, RealUid) != 0 || geteuid() != RealUid) Refuse("take the caller's rights");
}

// "\n", then the route file read by the library's parser.
int ClosingStep()
{
    TbDropRoot();
    printf("\n");
    routefile rf{};
    if (TbParseRouteFile(&rf) != 0) printf("ROUTE-FILE format error detected\n");
    VysFreeRouteCopy(&rf);
    fflush(stdout);
    return 0;
}

} // namespace

void TbRaise()
{
    if (CanRaise && seteuid(0) != 0) Refuse("take root's rights");
}

void TbDropRoot()
{
    if (!CanRaise) return;
    if (setresuid(RealUid, RealUid, RealUid) != 0 || geteuid() != RealUid) Refuse("give root's rights up");
    CanRaise = false;
}

void TbLower()
{
    if (CanRaise && (seteuid(RealUid) != 0 || geteuid() != RealUid)) Refuse("give root's rights up");
}

int main(int argc, char **argv)
{
    TakeCallersRights(argc, argv);
    TbInstallSignals();
    if (argc < 2) return 0;
    if (strcmp(argv[1], "-v") == 0) {
        fprintf(stderr, "%s\n", Version);
        return 0;
    }
    if (argc < 3) return 0;
    const std::string word = argv[2];
    if (strcmp(argv[1], "usersfile") == 0) {
        const bool numbered = word.size() == 1 && word[0] >= '1' && word[0] <= '7';
        const bool admin = word == "3vordi" && getuid() == 0;
        if (!numbered && !admin) return 0;
        users_command(word);
        return ClosingStep();
    }
    if (word == "add") add_details();
    else if (word == "delete") route_delete();
    else if (word == "list") route_list(false);
    else if (word == "verify") route_verify();
    else if (word == "edit") route_edit();
    else if (word == "prtlist") {
        route_list(true);
        return 0;
    }
    return ClosingStep();
}
