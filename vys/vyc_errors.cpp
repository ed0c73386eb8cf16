// Error texts for the wrapper interface and the programs' messages.
#include "vys_errors.h"

#include <cerrno>

int VycError(int ErrorNumber, char *String)
{
    int saved = errno;
    int length = 0;
    int result = VysError(ErrorNumber, String, &length);
    errno = saved;
    return result;
}
