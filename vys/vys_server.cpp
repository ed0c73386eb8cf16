// The server frame: the endpoint arguments, the adoption of an inherited
// endpoint, the accept block and the report of a failed start.
#include "vys_server.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_event.h"
#include "vys_session.h"
#include "vys_settings.h"
#include "vys_trace.h"
#include "vys_utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Carries an endpoint's numbers between a connection row, six argument texts and a one-line text,
// and puts an inherited endpoint to work. Both parsers check ranges on a local copy, so a caller
// gets either a complete endpoint or the NoEndpoint defaults, with at most the session number
// filled in. VysAdoptEndpoint must come first in a server: it fills the ConTable row that
// VysSendAcceptBlock and VysEndpointOnStdin then use. VysFailedStart undoes what was reached and
// ends the process.
vys_endpoint VysEndpointOf(const conn_blk *Cb)
{
    return vys_endpoint{.FileDesc = Cb->FileDesc, .TsduSize = Cb->TsduSize, .ServiceType = Cb->ServiceType,
                        .ResourceNumber = Cb->ResourceNumber, .SwType = Cb->SoftwareIndex,
                        .HwType = Cb->HardwareIndex};
}

void VysEndpointFormat(const vys_endpoint *Ep, vys_endpoint_args *Out)
{
    // This order is a contract with VysEndpointParse: placed after a program name, Arg[3] comes
    // back as Argv[4], the resource number.
    const int v[VYS_ENDPOINT_ARGS] = {Ep->FileDesc, Ep->TsduSize, Ep->ServiceType,
                                      Ep->ResourceNumber, Ep->SwType, Ep->HwType};
    for (int i = 0; i < VYS_ENDPOINT_ARGS; ++i) snprintf(Out->Arg[i], sizeof Out->Arg[i], "%d", v[i]);
}

namespace {

// The checks of every field but the resource number.
bool ReadFields(const char *Fd, const char *Tsdu, const char *Service, const char *Sw, const char *Hw,
                vys_endpoint *Ep)
{
    // Stops at the first bad field, so Ep can be partly filled on false; pass a scratch copy, as
    // both callers do.
    return VysParseInt(Fd, 0, INT_MAX, &Ep->FileDesc) && VysParseInt(Tsdu, 0, INT_MAX, &Ep->TsduSize) &&
           VysParseInt(Service, INT_MIN, INT_MAX, &Ep->ServiceType) &&
           VysParseInt(Sw, 0, MaxTpProviders, &Ep->SwType) && VysParseInt(Hw, 0, MaxHwProviders, &Ep->HwType);
}

// The -1 in ResourceNumber matters on failure: VysFailedStart sends no free message for a negative
// number.
constexpr vys_endpoint NoEndpoint = {.FileDesc = -1, .TsduSize = 0, .ServiceType = 0, .ResourceNumber = -1,
                                     .SwType = 0, .HwType = 0};

} // namespace

int VysEndpointParse(int Argc, const char *const *Argv, vys_endpoint *Ep)
{
    *Ep = NoEndpoint;
    if (Argc < 1 + VYS_ENDPOINT_ARGS || Argv == nullptr) return VYS_EBADVALUE;
    // The session number first: a failure must still be reported for it.
    bool resource = VysParseInt(Argv[4], INT_MIN, INT_MAX, &Ep->ResourceNumber);
    vys_endpoint e = *Ep;
    if (!ReadFields(Argv[1], Argv[2], Argv[3], Argv[5], Argv[6], &e) || !resource) {
        VysTxtTrc("VysEndpointParse", "endpoint arguments not valid");
        return VYS_EBADVALUE;
    }
    *Ep = e;
    return VYS_OK;
}

int VysEndpointLine(const vys_endpoint *Ep, char *Out, size_t Size)
{
    // Descriptor 5, providers 1 and 2, TSDU 4096 and service 3 give "5 1 2 4096 3". The resource
    // number is not in the line.
    int n = snprintf(Out, Size, "%d %d %d %d %d", Ep->FileDesc, Ep->SwType, Ep->HwType, Ep->TsduSize,
                     Ep->ServiceType);
    // snprintf returns the length it wanted, so the 12 characters of that example need a Size of
    // 13 or more.
    return n < 0 || static_cast<size_t>(n) >= Size ? VYS_EBADMSG : VYS_OK;
}

int VysEndpointParseLine(const char *Text, vys_endpoint *Ep)
{
    *Ep = NoEndpoint;
    if (Text == nullptr) return VYS_EBADVALUE;
    // Five items, one blank between each; an item is at most an int's digits.
    char item[5][VYS_ENDPOINT_TEXT];
    int n = 0;
    for (const char *p = Text;; ++n) {
        size_t len = strcspn(p, " ");
        // The test of n comes before the copy and keeps a sixth item out of the array. A length of
        // 0 catches a leading, doubled or trailing blank and an empty text.
        if (n == 5 || len == 0 || len >= sizeof item[0]) return VYS_EBADVALUE;
        memcpy(item[n], p, len);
        item[n][len] = '\0';
        p += len;
        if (*p == '\0') break;
        ++p;   // the one blank
    }
    // The break skips ++n, so five items leave the loop with n at 4.
    if (n != 4) return VYS_EBADVALUE;
    vys_endpoint e = NoEndpoint;
    // The line has the providers second and third, ReadFields takes them last, hence the index
    // order. ResourceNumber stays -1 and must come from elsewhere.
    if (!ReadFields(item[0], item[3], item[4], item[1], item[2], &e)) return VYS_EBADVALUE;
    *Ep = e;
    return VYS_OK;
}

int VysAdoptEndpoint(const vys_endpoint *Ep, VYS_SREF *Ref, const char **FailText)
{
    static const char Name[] = "VysAdoptEndpoint";
    VysTraceScope trace(Name);
    *Ref = 0;
    *FailText = "";
    VYS_SREF ref = 0;
    int rc = VysGetConnRef(&ref);
    if (rc != VYS_OK) {
        *FailText = "Main,VysGetConnRef()";
        return rc;
    }
    // Above descriptors 0 to 2, close-on-exec: nothing the server runs inherits it.
    int fd = Ep->FileDesc;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        // A failed move is not fatal: the inherited descriptor is kept where it is and only marked
        // close-on-exec.
        VysEventF(errno, "Main,DUP of Transport fd, see errno");
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) VysEventF(errno, "Main,close-on-exec of Transport fd");
    } else {
        if (close(fd) != 0) VysEventF(errno, "Main,close Transport fd, see errno");
        fd = moved;
    }
    conn_blk *cb = &ConTable[ref];
    cb->FileDesc = fd;
    cb->TsduSize = Ep->TsduSize;
    cb->ServiceType = Ep->ServiceType;
    cb->ResourceNumber = Ep->ResourceNumber;
    VysInitTransProvider(ref, Ep->SwType, Ep->HwType);
    VysTxtTrcF(Name, "fd %d (inherited %d) tsdu %d service %d resource %d", fd, Ep->FileDesc, Ep->TsduSize,
               Ep->ServiceType, Ep->ResourceNumber);
    *Ref = ref;
    // *Ref is set before this call, so that after a failed Sync the caller can still hand the row
    // to VysFailedStart for the disconnect.
    rc = cb->Tp->Sync(fd);
    if (rc != VYS_OK) {
        *FailText = "Main,Sync Transport Endpoint";
        return rc;
    }
    return VYS_OK;
}

int VysSendAcceptBlock(VYS_SREF Ref)
{
    conn_blk *cb = &ConTable[Ref];
    uchar block[VYS_ACCEPT_LEN];
    VysBuildAcceptBlock(block);
    return cb->Tp->Send(cb->FileDesc, block, sizeof block, 0, cb->TsduSize, &cb->DiscInfo);
}

int VysEndpointOnStdin(VYS_SREF Ref)
{
    // Closing 0 first makes it the lowest free number, which F_DUPFD then returns. The copy does
    // not carry close-on-exec, so it survives an exec.
    close(0);
    return fcntl(ConTable[Ref].FileDesc, F_DUPFD, 0) == 0 ? VYS_OK : VYS_EROUTESTAT;
}

void VysFailedStart(int ResourceNumber, VYS_SREF Ref, int Code, const char *Text, int Flags, int Status)
{
    VysEventF(Code, "%s", Text != nullptr ? Text : "");
    // Handle 0 stands for no row, as when VysAdoptEndpoint got none.
    if ((Flags & VYS_START_DISCONNECT) && Ref != 0 && ConTable[Ref].FileDesc >= 0) {
        conn_blk *cb = &ConTable[Ref];
        cb->Tp->Disconnect(cb->FileDesc, cb->ServiceType, 0, &cb->DiscInfo, 0);
        cb->FileDesc = -1;
    }
    if (!(Flags & VYS_START_NOFREE) && ResourceNumber >= 0) {
        int rc = VysSendFreeMsg(ResourceNumber);
        // A failed free message is only logged; the exit status stays the caller's.
        if (rc != VYS_OK) VysCreateLogEvent(rc, "Main,VysSendFreeMsg");
    }
    exit(Status);
}
