// vys_print: the answer to a packet.
#include "pr_answer.h"

#include "vyc_servs.h"
#include "vys_codes.h"

pr_answer PrGetAnswer(VYS_SREF H, int WaitMs)
{
    int rc = VycWaitEvent(H, 1, WaitMs);
    if (rc == VYS_ETIMEOUT) return {PR_TIMEOUT, "Timeout reached waiting for event", rc, true};
    if (rc != VYS_OK) return {PR_NOWAIT, "Error waiting for event", rc, true};
    // Static, so the lambda below can name them without a capture; every call shares them.
    static uchar qual[PR_ANSWER_BUF], data[PR_ANSWER_BUF];
    auto block = [] {
        return mcb{.Function = 0, .Reference = 0, .QualLength = 0, .DataLength = 0, .QualBuffer = qual,
                   .DataBuffer = data, .MaxQualLength = PR_ANSWER_BUF, .MaxDataLength = PR_ANSWER_BUF};
    };
    mcb m = block();
    rc = VycReceiveMsg(H, &m);
    if (rc == VYS_OK || rc == VYS_EMOREDATA || rc == VYS_EQUALCUT || rc == VYS_EQUALCUTMORE) {
        // Code carries the answer's function number here, not a library code, so no reason text is
        // asked for.
        if (m.Function != 0) return {PR_REFUSED, "Not OK response", m.Function, false};
        // An answer larger than the buffers is accepted; its rest is dropped.
        while (rc == VYS_EMOREDATA || rc == VYS_EQUALCUTMORE) {
            // Later pieces reuse the same buffers and their Function is not looked at: the first
            // piece alone decides acceptance.
            m = block();
            rc = VycRecWaitMsg(H, &m);
        }
        // A failure while reading the rest falls through to the tests below, so an accepted first
        // piece can still end as PR_HOSTGONE.
        if (rc == VYS_OK || rc == VYS_EQUALCUT) return {PR_OK, "", 0, false};
    }
    if (rc == VYS_ENOMSG) return {PR_NOANSWER, "No data found", rc, false};
    if (rc == VYS_EPEERGONE) return {PR_HOSTGONE, "Host has disconnected", rc, false};
    return {PR_RECEIVE, "Received unknown event", rc, true};
}
