// rgc_calls: start-up calls and error texts of the record-file interface.
#include "iox.h"

#include "vys_errors.h"
#include "vys_trace.h"

int RgcStartUp()
{
    VysTraceScope t("RgcStartUp");
    return 0;
}

void RgcShutDownServices()
{
    VysTraceScope t("RgcShutDownServices");
}

char *RgcErrMsg(int Code)
{
    VysTraceScope t("RgcErrMsg");
    static char text[VYS_RECORD_LEN];
    (void)VycError(Code, text);   // on failure the text says why
    return text;
}
