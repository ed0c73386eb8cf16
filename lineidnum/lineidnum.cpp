// lineidnum: prints the line-id number, terminal type and ZDX flags of the
// session that a process group belongs to, as hubd knows them.
//   lineidnum [-g GROUPID]      default: this process's group; then PPID
// Output "%i%.1d %02x" without a line feed (its first part has the form of
// QUANLINEID). Exit status 0, or 1 after a usage or when hubd knows neither.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_ipc.h"
#include "vys_settings.h"
#include "vys_utils.h"

namespace {

// The request goes out as 32 bytes, the layout's 24 and zeros.
enum { LINEIDNUM_SEND_SIZE = 32 };
static_assert(LINEIDNUM_SEND_SIZE >= static_cast<int>(sizeof(ipc_get_lineidnum)));

const char *Program = "lineidnum";

[[noreturn]] void LineidnumUsage()
{
    fprintf(stderr, "Usage: %s [ -g <groupid> ]\n", Program);
    exit(1);
}

// GET LINEIDNUM for GroupId; the answer into *Answer. A queue failure, 11039
// for an answer of another type, else the answer's RetCode.
int DoRequest(int GroupId, ipc_get_lineidnum_ack *Answer)
{
    ipc_msgs m;
    memset(&m, 0, sizeof m);
    m.GetLineidnum.MsgType = IPC_GET_LINEIDNUM;
    m.GetLineidnum.GroupId = GroupId;
    ipc_msgs a;
    memset(&a, 0, sizeof a);
    int rc = VysHubdRequest(&m, LINEIDNUM_SEND_SIZE, &a);
    if (rc != VYS_OK) return rc;
    if (a.Hdr.MsgType != IPC_GET_LINEIDNUM_ACK) return VYS_EIPCTYPE;
    *Answer = a.GetLineidnumAck;
    return Answer->RetCode;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 0 && argv[0] != nullptr) Program = argv[0];
    int group = static_cast<int>(getpgrp());
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "+g:?")) != -1) {
        if (c != 'g' || !VysParseInt(optarg, 0, 0x7fffffff, &group)) LineidnumUsage();
    }
    ipc_get_lineidnum_ack ack;
    memset(&ack, 0, sizeof ack);
    int rc = DoRequest(group, &ack);
    const int parent = VysEnvInt("PPID", 0, 0x7fffffff, -1);
    if (rc != VYS_OK && parent >= 0) rc = DoRequest(parent, &ack);
    if (rc != VYS_OK) {
        char text[VYS_RECORD_LEN + 1] = "";
        (void)VycError(rc, text);
        fprintf(stderr, "RetCode - %d: %s\n", rc, text);
        return 1;
    }
    printf("%i%.1d %02x", ack.Lineidnum, static_cast<int>(ack.TermType), static_cast<unsigned>(ack.ZdxFlags));
    return 0;
}
