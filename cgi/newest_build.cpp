#include "newest_build.h"

#include <syslog.h>

#include "failure_reason.h"
#include "image_servers.h"

namespace {

// As long as the kept settings' wait: a set-settings holds the global lock
// across a container's restart.
constexpr int kCatalogLockMs = 120000;

}  // namespace

void Reset_To_Newest_Build(const char *name)
{
    Clear_Failure_Reason();
    int rc = Take_Newest_Build(name, kCatalogLockMs);
    if (rc == 1) syslog(LOG_INFO, "reset %s: the entry moves on to its image server's newest build", name);
    if (rc < 0)
        syslog(LOG_WARNING, "reset %s: goes on with the entry as it is: its newest build was not taken (result %d): %s",
               name, rc, Get_Failure_Reason());
    const char *notices = Take_Image_Index_Notices();
    if (notices[0]) syslog(LOG_WARNING, "reset %s: %s", name, notices);
    Clear_Failure_Reason();
}
