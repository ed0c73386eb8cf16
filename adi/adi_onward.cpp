// adi_to_kvl's command line and its connection to the Kvl host.
#include "adi_xfer.h"

#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_dbg.h"
#include "vys_route.h"
#include "vys_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Reads the gateway's command line into global texts and opens the transport connection to the Kvl
// host. AdiGetArgs has to run first: it fills Destination, which main passes to AdiOnwardConnect
// as the system to look up. The connect resolves the route, checks the provider rows and decodes
// the call user data before it calls the provider's Connect, so an entry that fails a check opens
// nothing. Account and Server stay set for the later accept or refusal.
char Account[ADI_NAME_LEN + 1] = "";
char Server[ADI_NAME_LEN + 1] = "";
char Destination[ADI_NAME_LEN + 1] = "";
char DBaseName[ADI_NAME_LEN + 1] = "";
char Type[ADI_NAME_LEN + 1] = "T";

namespace {

// Cuts Text to N - 1 characters and always terminates it; a null Text gives an empty field.
template <size_t N> void Put(char (&Field)[N], const char *Text) { snprintf(Field, N, "%s", Text ? Text : ""); }

// A fixed route-file field as a C string.
template <class C, size_t N, size_t M> void Field(C (&Out)[M], const uchar (&In)[N])
{
    // A field filled to its last byte has no terminator, so the copy needs one byte more: N bytes
    // of text put the zero at Out[N].
    static_assert(M > N);
    size_t n = strnlen(reinterpret_cast<const char *>(In), N);
    memcpy(Out, In, n);
    Out[n] = '\0';
}

} // namespace

void AdiGetArgs(int Argc, char **Argv)
{
    VYS_DBG_ENTER('1');
    if (const char *acc = getenv("QUANACC"); acc != nullptr) Put(Account, acc);
    opterr = 0;   // other options are ignored
    optind = 1;
    for (int c; (c = getopt(Argc, Argv, "c:d:T:?")) != -1;) {
        switch (c) {
        case 'c':
            Put(Server, optarg);
            Put(Destination, optarg);
            break;
        case 'd': Put(DBaseName, optarg); break;
        case 'T': Put(Type, optarg); break;
        default: break;
        }
    }
    VYS_DBG_DTL2('1', "Dest = %s\n", Destination);
    VYS_DBG_DTL2('1', "DBase = %s\n", DBaseName);
    VYS_DBG_DTL2('1', "Type = %s\n", Type);
    VYS_DBG_RETURN_VOID('1');
}

int AdiOnwardConnect(const char *System, int *KvlFd, int *SwType, int *ServiceType, int *TiduSize)
{
    // Debug[0] alone: counter 0.
    VYS_DBG_ENTER(0);
    *KvlFd = -1;
    char system[VYS_NAME_MAX + 1];
    Put(system, System);
    host_descriptor dest{}, local{};
    ROUTE_FILE_TYPE entry = DEntry;
    int unum = 0;
    char thisSys[VYS_NAME_MAX + 1] = "";
    int rc = VysGetConnectInfo(system, &dest, &entry, &unum, &local, thisSys);
    // Here VYS_EBEXROUTE is the result that goes on. VYS_OK has to become an error, or the caller
    // would take it for an open connection.
    if (rc != VYS_EBEXROUTE) {
        // A route of the system's own: the gateway has nothing to connect.
        if (rc == VYS_OK) rc = VYS_ETOOLONG;
        VYS_DBG_ERR(0, "No BEX route to %s, RetCode = %d\n", system, rc);
        VYS_DBG_RETURN(0, rc);
    }
    // Both numbers index function tables below, so they are checked before either is used.
    if (dest.SwType < 0 || dest.SwType > MaxTpProviders || dest.HwType < 0 || dest.HwType > MaxHwProviders) {
        VYS_DBG_ERR(0, "Provider out of range: SwType %d HwType %d\n", dest.SwType, dest.HwType);
        VYS_DBG_RETURN(0, VYS_EBADVALUE);
    }
    *SwType = dest.SwType;
    // The call user data: the network information after "BEX".
    char info[sizeof dest.NetworkInfo + 1];
    Field(info, dest.NetworkInfo);
    uchar cud[81];
    // Goes in as the room in cud and is afterwards used as the length of the decoded data.
    int cudlen = static_cast<int>(sizeof cud);
    if (VysGetCud(info + 3, &cudlen, cud) != VYS_OK) {
        VYS_DBG_ERR(0, "Call user data not valid: %s\n", info + 3);
        VYS_DBG_RETURN(0, VYS_EBADVALUE);
    }
    uchar device[sizeof dest.Device + 1], called[sizeof dest.NetworkAddr + 1], calling[sizeof local.NetworkAddr + 1];
    Field(device, dest.Device);
    Field(called, dest.NetworkAddr);
    Field(calling, local.NetworkAddr);
    VYS_DBG_DTL2(0, "Device %s Called %s Calling %s CudLen %d\n", reinterpret_cast<char *>(device),
                 reinterpret_cast<char *>(called), reinterpret_cast<char *>(calling), cudlen);
    rc = TpFuncs[*SwType]->Connect(device, called, calling, KvlFd, TiduSize, ServiceType,
                                   HwFuncs[dest.HwType].GetAddr, cudlen, cudlen > 0 ? cud : nullptr);
    // The caller disconnects only after VYS_OK, so a failed connect leaves no descriptor behind in
    // *KvlFd.
    if (rc != VYS_OK) {
        *KvlFd = -1;
        VYS_DBG_ERR(0, "Connect failed, RetCode = %d\n", rc);
    }
    VYS_DBG_RETURN(0, rc);
}
