// pellucor-cgi: one request, one JSON reply.
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "cgi_agent.h"
#include "failure_log.h"
#include "handlers.h"
#include "reply.h"

namespace {

struct Action {
    const char *act;
    bool header_first;  // the dispatcher writes the header before the handler
    void (*run)(O_CGI_AGENT *);
};

void Install(O_CGI_AGENT *a) { Cgi_Install_Container(a, 0); }
void Reset(O_CGI_AGENT *a) { Cgi_Install_Container(a, 1); }

// Matched in this order, exactly and case-sensitively.
const Action kActions[] = {
    {"list-containers", true, Cgi_List_Containers},
    {"stop-container", false, Cgi_Stop_Container},
    {"force-stop-container", true, Cgi_Force_Stop_Container},
    {"start-container", false, Cgi_Start_Container},
    {"get-progress", true, Cgi_Get_Progress},
    {"install", false, Install},
    {"reset", false, Reset},
    {"get-settings", true, Cgi_Get_Settings},
    {"set-settings", false, Cgi_Set_Settings},
    {"get-ip", false, Cgi_Get_Ip},
    {"stop-install", true, Cgi_Stop_Install},
    {"get-install-detail", true, Cgi_Get_Install_Detail},
    {"remove-container", true, Cgi_Remove_Container},
    {"get-usage", true, Cgi_Get_Usage},
    {"get-share", true, Cgi_Get_Share},
    {"get-display", true, Cgi_Get_Display},
    {"list-images", true, Cgi_List_Images},
    {"add-distribution", true, Cgi_Add_Distribution},
    {"remove-distribution", true, Cgi_Remove_Distribution},
    {"get-sources", true, Cgi_Get_Sources},
    {"list-backups", true, Cgi_List_Backups},
    {"backup-container", true, Cgi_Backup_Container},
    {"get-backup-progress", true, Cgi_Get_Backup_Progress},
    {"cancel-backup", true, Cgi_Cancel_Backup},
    {"get-backup-info", true, Cgi_Get_Backup_Info},
    {"restore-backup", true, Cgi_Restore_Backup},
    {"delete-backup", true, Cgi_Delete_Backup},
    {"set-backup-schedule", true, Cgi_Set_Backup_Schedule},
    {"set-backup-folder", true, Cgi_Set_Backup_Folder},
    {"prepare-download", true, Cgi_Prepare_Download},
};

void Dispatch(O_APP_CGI_AGENT &agent)
{
    const char *first = agent.Get_Param("act");
    if (first && strcmp(first, "download-backup") == 0) return Serve_Backup_Download(&agent);
    if (agent.Revive_Session(0, "pellucor") != 0) {
        Reply_No_Session();
        return;
    }
    const char *act = agent.Get_Param("act");
    if (act) {
        for (const Action &a : kActions) {
            if (strcmp(act, a.act) != 0) continue;
            if (a.header_first) agent.Print_Content_Type_Header();
            a.run(&agent);
            Log_Stop_Notices(a.act);
            return;
        }
    }
    Reply_Unknown_Request();
}

}  // namespace

int main()
{
    openlog("pellucor-cgi", LOG_PID, LOG_USER);
    {
        O_APP_CGI_AGENT agent(0, 0);
        Dispatch(agent);
    }
    // The reply is out and every lock and file of the request is closed:
    // what is left is the loaded libraries' clean-up at exit (liblxc, libnl
    // and the rest free their tables, about a millisecond), which the process's
    // end makes moot. The sanitizer build ends normally, for its leak check.
    fflush(stdout);
#ifndef __SANITIZE_ADDRESS__
    _exit(0);
#endif
    return 0;
}
