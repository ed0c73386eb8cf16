// Become a user: initgroups, setgid, setuid, each checked.
#include "vys_become.h"

#include "vys_codes.h"
#include "vys_trace.h"

#include <cerrno>
#include <climits>
#include <grp.h>
#include <unistd.h>

// Turns the calling process into a given user: supplementary groups, then group ids, then user
// ids, after which the ids are read back and a return to root is tried. Failures go through Fail,
// which records the step for the caller and traces it by name. Changes made before a failure are
// not undone, so the caller must not carry on as if the process were unchanged.
const char *VysBecomeStepName(int Step)
{
    switch (Step) {
    case VYS_BECOME_INITGROUPS: return "initgroups";
    case VYS_BECOME_SETGID: return "setgid";
    case VYS_BECOME_SETUID: return "setuid";
    case VYS_BECOME_CHECK: return "check";
    case VYS_BECOME_SETGROUPS: return "setgroups";
    default: return "";
    }
}

// Reads errno for the trace, so it must still hold the cause when this is called.
static int Fail(int *Step, int Which)
{
    if (Step != nullptr) *Step = Which;
    VysTxtTrcF("VysBecomeUser", "%s failed, errno %d", VysBecomeStepName(Which), errno);
    return VYS_EUSERID;
}

// Adds Group to the supplementary groups unless it is there already.
static int AddGroup(gid_t Group)
{
    // The extra slot leaves room to append Group to a full list.
    gid_t groups[NGROUPS_MAX + 1];
    int n = getgroups(NGROUPS_MAX, groups);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i)
        if (groups[i] == Group) return 0;
    groups[n++] = Group;
    return setgroups(static_cast<size_t>(n), groups);
}

int VysBecomeUser(const passwd *Pw, int *Step, gid_t ExtraGroup, int Where)
{
    static const char Name[] = "VysBecomeUser";
    VysTraceScope trace(Name);
    if (Step != nullptr) *Step = VYS_BECOME_OK;
    if (Pw == nullptr || Pw->pw_name == nullptr) {
        errno = EINVAL;
        return Fail(Step, VYS_BECOME_INITGROUPS);
    }
    // Groups first: once the user id is the user's, the groups cannot change.
    if (initgroups(Pw->pw_name, Pw->pw_gid) != 0) return Fail(Step, VYS_BECOME_INITGROUPS);
    const bool asSetgid = ExtraGroup != VYS_NO_GROUP && Where == VYS_EXTRA_SETGID;
    if (ExtraGroup != VYS_NO_GROUP && !asSetgid && AddGroup(ExtraGroup) != 0) return Fail(Step, VYS_BECOME_SETGROUPS);
    // With user group 100 and extra group 200 in set-gid mode, the real id becomes 100 and the
    // effective and saved ids 200. Otherwise all three are 100.
    const gid_t effective = asSetgid ? ExtraGroup : Pw->pw_gid;
    if (setresgid(Pw->pw_gid, effective, effective) != 0) return Fail(Step, VYS_BECOME_SETGID);
    // Sets all three user ids only when privileged; the read-back below catches the other case.
    if (setuid(Pw->pw_uid) != 0) return Fail(Step, VYS_BECOME_SETUID);
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) return Fail(Step, VYS_BECOME_CHECK);
    if (ru != Pw->pw_uid || eu != Pw->pw_uid || su != Pw->pw_uid || rg != Pw->pw_gid || eg != effective ||
        sg != effective) {
        errno = EPERM;
        return Fail(Step, VYS_BECOME_CHECK);
    }
    // A user other than root must not be able to get root back.
    if (Pw->pw_uid != 0 && setuid(0) == 0) {
        errno = EPERM;
        return Fail(Step, VYS_BECOME_CHECK);
    }
    return VYS_OK;
}
