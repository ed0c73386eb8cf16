// outprint: the LPR handler's spool files.
#include "op_state.h"

// The spool-file slots of the Temp row come with the LPR handler.
int TempConnect(uchar *, uchar *, uchar *, int *, int *, int *, GETADDR, int, uchar *)
{
    VysDbgEnter(__FILE__, __LINE__, "TempConnect/Not Supported", '=');
    return VysDbgReturn(__FILE__, __LINE__, "TempConnect/Not Supported", '=', -1);
}
int TempDisconnect(int, int, int, disc_descriptor *, int)
{
    VysDbgEnter(__FILE__, __LINE__, "TempDisconnect/Not Supported", '=');
    return VysDbgReturn(__FILE__, __LINE__, "TempDisconnect/Not Supported", '=', -1);
}
int TempSend(int, uchar *, int, int, int, disc_descriptor *)
{
    VysDbgEnter(__FILE__, __LINE__, "TempSend/Not Supported", '=');
    return VysDbgReturn(__FILE__, __LINE__, "TempSend/Not Supported", '=', -1);
}
