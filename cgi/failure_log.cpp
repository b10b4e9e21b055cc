#include "failure_log.h"

#include <stdio.h>
#include <syslog.h>

#include "failure_reason.h"
#include "runtime/clean_stop.h"

void Log_Failure(const char *act, const char *name, const char *what, int rc)
{
    char result[32] = "";
    if (rc != 0) snprintf(result, sizeof result, " (result %d)", rc);
    const char *reason = Get_Failure_Reason();
    const char *sep = reason[0] ? ": " : "";
    if (name)
        syslog(LOG_ERR, "%s %s: %s%s%s%s", act, name, what, result, sep, reason);
    else
        syslog(LOG_ERR, "%s: %s%s%s%s", act, what, result, sep, reason);
    Clear_Failure_Reason();
}

void Log_Stop_Notices(const char *act)
{
    const char *notices = Get_Stop_Notices();
    if (notices[0]) syslog(LOG_WARNING, "%s: %s", act, notices);
    Clear_Stop_Notices();
}
