// vys_print's reading of the printer server's answer to a packet.
#pragma once

#include "vys_types.h"

// Exit statuses.
enum {
    PR_OK = 0,
    PR_NOARGS = 1,
    PR_BADOPTION = 2,
    PR_NOLOG = 3,
    PR_NOSYSTEM = 4,
    PR_NOFILE = 5,
    PR_NOCONNECT = 6,
    PR_NODISCONNECT = 7,
    PR_NOSEND = 8,
    PR_NOWAIT = 9,
    PR_TIMEOUT = 10,
    PR_REFUSED = 11,
    PR_NOANSWER = 12,
    PR_HOSTGONE = 13,
    PR_RECEIVE = 14,
};

enum {
    PR_ANSWER_BUF = 200,        // qualifier and data buffers of an answer
};

// The answer to the last packet: Status PR_OK when it was accepted, else the
// exit status (PR_NOWAIT to PR_RECEIVE); Why and Code are the debug line,
// Reason asks for the code's text after it.
struct pr_answer {
    int Status;
    const char *Why;
    int Code;
    bool Reason;
};

// Waits up to WaitMs (0: not at all, below 0: without limit) for the answer
// on H and takes it. An accepted answer larger than the buffers is read to
// its end and dropped.
pr_answer PrGetAnswer(VYS_SREF H, int WaitMs);
