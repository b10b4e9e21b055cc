#include "failure_reason.h"

#include <stdarg.h>
#include <stdio.h>

namespace {
// One per thread: the unpack's decoder threads never overwrite the reason of
// the thread that reports the failure.
thread_local char reason[256];
}  // namespace

void Set_Failure_Reason(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(reason, sizeof reason, format, ap);
    va_end(ap);
}

const char *Get_Failure_Reason(void) { return reason; }

void Clear_Failure_Reason(void) { reason[0] = '\0'; }
