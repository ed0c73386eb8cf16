// The server frame: what a program that hubd starts on an accepted
// connection does before its own work begins.
//
// hubd hands the accepted endpoint over by inheritance and names it in six
// decimal arguments, argv[1] to argv[6]: descriptor, TSDU size, service type,
// hubd's session number (resource number), SwType, HwType. rewire gets the
// same record as one environment text "fd sw hw tsdu service" (JX_REWIREIN).
// hubd's starters write them with VysEndpointFormat / VysEndpointLine, the
// started programs read them with VysEndpointParse / VysEndpointParseLine.
//
// A started server's start-up, in full (the signals are those it serves;
// the handlers only set flags, see vys_signal.h):
//
//   int main(int argc, char **argv)
//   {
//       ServName = "XX";                         // two letters of every event line
//       if (argc > 8) snprintf(VysEventLogFile, sizeof VysEventLogFile, "%.100s", argv[8]);
//       VysEnableHubLog();                       // event lines into the event log
//       Delay = VysEnvInt("XX_DELAY", 0, 60000, 40);
//       vys_endpoint ep;
//       int rc = VysEndpointParse(argc, argv, &ep);
//       if (rc != VYS_OK) VysFailedStart(ep.ResourceNumber, 0, rc, "Main,arguments not valid");
//       VYS_SREF ref = 0;
//       const char *failed = nullptr;
//       rc = VysAdoptEndpoint(&ep, &ref, &failed);
//       if (rc != VYS_OK) VysFailedStart(ep.ResourceNumber, ref, rc, failed);
//       rc = VysSendAcceptBlock(ref);
//       if (rc != VYS_OK) VysFailedStart(ep.ResourceNumber, ref, rc, "Main,Send Session Accept", VYS_START_DISCONNECT);
//       const sigset_t served = VysSigList({SIGIO, SIGCHLD});
//       VysSigHoldSet(served);
//       VysSigSet(SIGIO, OnInput);
//       VysSigSet(SIGCHLD, OnChild);
//       if (VysArmSigio(ConTable[ref].FileDesc, true, 0, VYS_SIGIO_ONLY) != VYS_OK)
//           VysFailedStart(ep.ResourceNumber, ref, VYS_ENOTFOUND, "Main,SIGIO", VYS_START_DISCONNECT);
//       const sigset_t wait = VysSigWaitMask(served);   // for the loop's ppoll
//       return Serve(ref, &wait);
//   }
//
// After VysFailedStart hubd frees the session at once (FREE RESOURCE); a
// server that ends normally disconnects (VysDisconnect sends it).
#pragma once

#include <cstddef>

#include "vys_types.h"

// The endpoint arguments.
struct vys_endpoint {
    int FileDesc;
    int TsduSize;
    int ServiceType;
    int ResourceNumber;   // hubd's session number; -1 where the program runs without one
    int SwType;           // transport provider row, 0..MaxTpProviders
    int HwType;           // address module row, 0..MaxHwProviders
};

enum {
    VYS_ENDPOINT_ARGS = 6,   // argv[1] .. argv[6]
    VYS_ENDPOINT_TEXT = 12,  // room for one "%d"
};

// The six argument texts, in argv order.
struct vys_endpoint_args {
    char Arg[VYS_ENDPOINT_ARGS][VYS_ENDPOINT_TEXT];
};

// The record of a connection block (hubd's side).
vys_endpoint VysEndpointOf(const conn_blk *Cb);

// The six argument texts of Ep ("%d" each).
void VysEndpointFormat(const vys_endpoint *Ep, vys_endpoint_args *Out);

// Reads argv[1] .. argv[6] of a started program. Each must be a whole
// decimal number: descriptor and TSDU size 0 or more, the rows within their
// tables. 0, or 11018 with Argc below 7 or a value that is not valid;
// *Ep->ResourceNumber is then still the session number when argv[4] could be
// read (else -1), so that the failure can be reported to hubd.
[[nodiscard]] int VysEndpointParse(int Argc, const char *const *Argv, vys_endpoint *Ep);
[[nodiscard]] inline int VysEndpointParse(int Argc, char **Argv, vys_endpoint *Ep)
{
    return VysEndpointParse(Argc, const_cast<const char *const *>(Argv), Ep);
}

// rewire's one-text form "fd sw hw tsdu service" (single blanks); the
// resource number is not part of it. Line: 0, or 11051 when Size is too small.
// ParseLine: 0, or 11018 for any other text (ResourceNumber becomes -1).
[[nodiscard]] int VysEndpointLine(const vys_endpoint *Ep, char *Out, size_t Size);
[[nodiscard]] int VysEndpointParseLine(const char *Text, vys_endpoint *Ep);

// Adopts the inherited endpoint into the connection table: a fresh session
// handle; the descriptor moved above 2 with close-on-exec (the inherited one
// closed); the connection block's descriptor, TSDU size, service type and
// resource number; the provider rows of SwType and HwType; the transport
// row's Sync. 0 with *Ref. Otherwise the code, with *FailText the event text
// of the failed step ("Main,VysGetConnRef()", *Ref 0; "Main,Sync Transport
// Endpoint", *Ref the handle, so that the endpoint can be disconnected). A
// failed move or close is logged and the inherited descriptor stays in use.
[[nodiscard]] int VysAdoptEndpoint(const vys_endpoint *Ep, VYS_SREF *Ref, const char **FailText);

// Sends the 22-byte accept block on the endpoint with the transport row's
// Send (terminal servers answer the caller's connect with it): 0 or its code.
[[nodiscard]] int VysSendAcceptBlock(VYS_SREF Ref);

// The endpoint also becomes descriptor 0 (standard input). 0, or 11024.
[[nodiscard]] int VysEndpointOnStdin(VYS_SREF Ref);

// Flags of VysFailedStart.
enum {
    VYS_START_DISCONNECT = 0x01,   // release the transport first (row's Disconnect)
    VYS_START_NOFREE = 0x02,       // no FREE RESOURCE message
};

// A start-up that cannot go on: the event line (Code, Text) under ServName;
// with VYS_START_DISCONNECT and a handle, the transport released; unless
// VYS_START_NOFREE or with a ResourceNumber below 0, FREE RESOURCE for it so
// that hubd frees the session at once (a failed send is logged with
// "Main,VysSendFreeMsg");
// then exit with Status.
[[noreturn]] void VysFailedStart(int ResourceNumber, VYS_SREF Ref, int Code, const char *Text, int Flags = 0,
                                 int Status = 1);
