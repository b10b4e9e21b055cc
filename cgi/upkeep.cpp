// remove-container, get-usage: taking an installed container's files away
// again, and what the containers take on the NAS's volume.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "backup/job_record.h"
#include "display.h"
#include "failure_log.h"
#include "failure_reason.h"
#include "file_lock.h"
#include "handlers.h"
#include "holders.h"
#include "install/install_internal.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"
#include "reply.h"
#include "reply_codes.h"
#include "usage.h"

namespace {

bool Installed(const char *name)
{
    char rootfs[PATH_BUFFER_SIZE];
    int n = snprintf(rootfs, sizeof rootfs, ROOTFS_PATH_FMT, name);
    return n > 0 && static_cast<size_t>(n) < sizeof rootfs && Is_Folder(1, rootfs) == 1;
}

// A list of { "name": ..., "size": ... } under key of the reply; null when
// it could not be added.
T_JSON *Add_Size_List(T_JSON *reply, const char *key)
{
    Json_Doc_Ptr list(Json_List_Init());
    T_JSON *entries = list.get();
    if (!entries || Json_Dict_Add_List(reply, key, entries) != 0) return nullptr;
    list.release();
    return entries;
}

void Add_Size(T_JSON *list, const char *name, uint64_t bytes)
{
    Json_Doc_Ptr entry(Json_Dict_Init());
    Json_Dict_Add_Str(entry.get(), "name", name);
    Json_Dict_Add_Int64(entry.get(), "size", static_cast<int64_t>(bytes));
    if (Json_List_Add_Dict(list, entry.get()) == 0) entry.release();
}

void Add_Name(T_JSON *list, const char *name)
{
    Json_Doc_Ptr entry(Json_Dict_Init());
    Json_Dict_Add_Str(entry.get(), "name", name);
    if (Json_List_Add_Dict(list, entry.get()) == 0) entry.release();
}

bool Regular_File(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// An entry whose image the catalog names by local path, with that image or
// its md5 file not there: an install of it could only fail.
bool Local_Image_Missing(const char *download_url)
{
    static constexpr char kLocal[] = "path:";
    if (!download_url || strncmp(download_url, kLocal, sizeof kLocal - 1) != 0) return false;
    const char *image = download_url + sizeof kLocal - 1;
    char md5[PATH_BUFFER_SIZE];
    int n = snprintf(md5, sizeof md5, "%s.md5sum", image);
    return n < 0 || static_cast<size_t>(n) >= sizeof md5 || !Regular_File(image) || !Regular_File(md5);
}

}  // namespace

void Cgi_Remove_Container(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Reply_Error(REPLY_BAD_PARAM, "name");

    // The locks of set-settings and of install and reset, in the app's order
    // (paths.h): no restart, install or reset can work on the container
    // meanwhile; the removal takes the start lock last to move the tree out.
    RAIIful::Lock global, progress;
    if (global.Get(GLOBAL_LOCK_NAME, 15000) != 0 || progress.Get(PROGRESS_LOCK_NAME, 15000) != 0) {
        Log_Failure("remove-container", name, "a lock was not obtained in time", 0);
        return Reply_Error(REPLY_LOCK_TIMEOUT, "can't get conf lock");
    }
    Installer_Id id;
    if (Read_Installer_Id(name, &id) == 0 && Check_Installer(id) == 0)
        return Reply_Error(REPLY_WRONG_STATE, "is downloading");
    if (Backup_Job_Alive(name)) return Reply_Error(REPLY_JOB_RUNNING, "a backup or restore runs");

    // A running container is stopped as stop-container stops it, the display
    // handed back to the NAS afterwards.
    if (Is_Container_Name_Running(name)) {
        Display_Handover display;
        display.Release();
        Clear_Failure_Reason();
        int stopped = Stop_Container(name);
        if (stopped != 0 && stopped != -EALREADY) {
            Log_Failure("remove-container", name, "the container did not stop", stopped);
            return Reply_Error(REPLY_ACTION_FAILED, "Failed to stop the container");
        }
        Log_Stop_Notices("remove-container");
        display.Restore(1000);
    }
    uint64_t freed = 0;
    Clear_Failure_Reason();
    int rc = Remove_Container_Files(name, &freed);
    if (rc == -ENOENT) return Reply_Error(REPLY_NOT_DEFINED, "container not exist");
    if (rc != 0) {
        Log_Failure("remove-container", name, "the container's files could not be removed", rc);
        return Reply_Error(REPLY_ACTION_FAILED, "remove container fail!");
    }
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    Json_Dict_Add_Int64(reply.Get(), "freed", static_cast<int64_t>(freed));
    Reply_Data(reply.Get(), true);
}

// A kept size is measured again once it is this old: a running container's
// packages and files change what it takes.
constexpr long kUsageMaxAge = 5 * 60;

void Cgi_Get_Usage(O_CGI_AGENT *agent)
{
    // measure=NAME: that container's figure is measured now (the page asks
    // so after a stop and before a remove: its figure must be so then).
    const char *measure = agent->Get_Param("measure");
    _T_SIMPLE_INFO_ *head = nullptr;
    int rc = Get_Containers_List(&head);
    if (rc != 0) {
        Log_Failure("get-usage", nullptr, "the catalog could not be read", rc);
        return Reply_Error(REPLY_NOT_READ, "read conf fail");
    }
    Info_List_Ptr catalog(head);
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    // Placed now, filled below: the free figure goes before the lists.
    Json_Dict_Add_Int64(reply.Get(), "free", 0);
    T_JSON *sizes = Add_Size_List(reply.Get(), "containers");
    T_JSON *needed = Add_Size_List(reply.Get(), "needed");
    if (!sizes || !needed) return Reply_Error(REPLY_ACTION_FAILED, "get usage fail!");
    // Listed only when there are some: entries that can't be installed here.
    T_JSON *missing = nullptr;
    for (const _T_SIMPLE_INFO_ *n = catalog.get(); n; n = n->next) {
        uint64_t bytes = 0;
        if (!Installed(n->name) && Local_Image_Missing(n->download_url)) {
            if (!missing) missing = Add_Size_List(reply.Get(), "missing");
            if (!missing) return Reply_Error(REPLY_ACTION_FAILED, "get usage fail!");
            Add_Name(missing, n->name);
        } else if (Installed(n->name)) {
            // A size that can't be had leaves the container out rather
            // than showing a wrong one.
            long max_age = measure && strcmp(measure, n->name) == 0 ? 0 : kUsageMaxAge;
            if (int got = Get_Fresh_Container_Usage(n->name, max_age, &bytes); got == 0)
                Add_Size(sizes, n->name, bytes);
            else
                Log_Failure("get-usage", n->name, "the root filesystem could not be measured", got);
        } else if (Estimate_Container_Usage(n->name, n->download_url, &bytes) == 0) {
            Add_Size(needed, n->name, bytes);
        }
    }
    // Taken last: a figure kept on the way takes its room before it.
    long free_bytes = 0;
    rc = Get_Volume_Size_Information(1, nullptr, &free_bytes);
    if (rc != 0) {
        Log_Failure("get-usage", nullptr, "the free space of the volume could not be read", rc);
        return Reply_Error(REPLY_ACTION_FAILED, "get usage fail!");
    }
    Json_Dict_Add_Int64(reply.Get(), "free", free_bytes);
    Reply_Data(reply.Get(), true);
}
