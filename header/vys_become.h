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

// Supplementary groups of the user (initgroups) and, unless ExtraGroup is
// VYS_NO_GROUP, that group beside them (hubd keeps the installation group,
// so that the servers it starts reach its queue); then setgid to the user's
// group, then setuid to the user. Every result is checked and the real,
// effective and saved ids are verified afterwards. 0, or 11014 with *Step
// naming the failed step (Step may be null). errno holds the failure's cause.
[[nodiscard]] int VysBecomeUser(const passwd *Pw, int *Step = nullptr, gid_t ExtraGroup = VYS_NO_GROUP);

// The name of a step for event texts: "initgroups", "setgroups", "setgid",
// "setuid", "check".
const char *VysBecomeStepName(int Step);
