// Tracing.
#include "vys_types.h"
