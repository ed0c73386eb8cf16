// hubd's error lines: traced and written to the event log.
#include <cstdio>

#include "hub_pass.h"
#include "vys_event.h"
#include "vys_trace.h"

void LogError(const char *Name, int Code, const char *Format, const char *Arg)
{
    char text[300];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(text, sizeof text, Format, Arg);
#pragma GCC diagnostic pop
    VysTxtTrc(Name, text);
    char line[400];
    snprintf(line, sizeof line, "%s: %s", Name, text);
    VysLogEvent("HD", Code, line);
}
