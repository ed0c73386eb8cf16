// Become a user: the one way every program of the system drops root before it
// runs something as a session's user (hubd's server starts, the database and
// background logins of the terminal servers).
#pragma once

#include <pwd.h>
#include <sys/types.h>

// Which step of VysBecomeUser failed.
enum vys_become_step {
    VYS_BECOME_OK = 0,
    VYS_BECOME_INITGROUPS = 1,
    VYS_BECOME_SETGID = 2,
    VYS_BECOME_SETUID = 3,
    VYS_BECOME_CHECK = 4,   // ids not as asked after the calls, or root could be regained
    VYS_BECOME_SETGROUPS = 5,   // the extra group could not be added
};

// No extra group for VysBecomeUser.
inline constexpr gid_t VYS_NO_GROUP = static_cast<gid_t>(-1);

// Where VysBecomeUser puts its extra group.
enum vys_become_group {
    VYS_EXTRA_SUPPLEMENTARY = 0,   // beside the user's supplementary groups
    VYS_EXTRA_SETGID = 1,          // effective and saved group only, as a set-group-id program starts
};

// Supplementary groups of the user (initgroups) and, unless ExtraGroup is
// VYS_NO_GROUP, that group beside them (hubd keeps the installation group,
// so that the servers it starts reach its queue); then setgid to the user's
// group, then setuid to the user. With VYS_EXTRA_SETGID the extra group is
// not added to the supplementary groups but becomes the effective and saved
// group id (the real one is the user's). Every result is checked and the
// real, effective and saved ids are verified afterwards. 0, or 11014 with
// *Step naming the failed step (Step may be null). errno holds the failure's cause.
[[nodiscard]] int VysBecomeUser(const passwd *Pw, int *Step = nullptr, gid_t ExtraGroup = VYS_NO_GROUP,
                                int Where = VYS_EXTRA_SUPPLEMENTARY);

// The name of a step for event texts: "initgroups", "setgroups", "setgid",
// "setuid", "check".
const char *VysBecomeStepName(int Step);
