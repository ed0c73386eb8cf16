// Session-layer entry points of connect and accept: the layer is off.
#include "vyss.h"

int VyssSndConnectReq(VYS_SREF, VYS_PMCB) { return 0; }
int VyssRcv(VYS_SREF, VYS_PMCB) { return 0; }
int VyssRcvConnectFlags(VYS_SREF, int) { return 0; }
int VyssSndConnectRsp(VYS_SREF, VYS_PMCB) { return 0; }
int VyssConnectSucceeded(VYS_SREF) { return 0; }
