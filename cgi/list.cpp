// list-containers: the catalog with each container's state.
#include <stdio.h>
#include <stdlib.h>

#include "failure_log.h"
#include "handlers.h"
#include "holders.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"
#include "reply.h"
#include "reply_codes.h"

namespace {

const char *Status_Of(const _T_SIMPLE_INFO_ *node)
{
    char path[PATH_BUFFER_SIZE] = {0};
    snprintf(path, sizeof path, ROOTFS_PATH_FMT, node->name);
    if (Is_Folder(1, path) == 1) return node->running ? "running" : "shutdown";
    return "uninstall";
}

}  // namespace

void Cgi_List_Containers(O_CGI_AGENT *)
{
    RAIIful_Json reply(Json_Dict_Init());
    Json_Doc_Ptr list(Json_List_Init());
    _T_SIMPLE_INFO_ *head = nullptr;
    int rc = Get_Containers_List(&head);
    if (rc != 0) {
        Log_Failure("list-containers", nullptr, "the catalog could not be read", rc);
        return Reply_Error(REPLY_NOT_READ, "read conf fail");
    }
    Info_List_Ptr catalog(head);
    // Added while empty: the reply owns the list from here, and the entries
    // added later still show in it.
    T_JSON *entries = list.get();
    if (Json_Dict_Add_List(reply.Get(), "containers", entries) == 0) list.release();
    for (_T_SIMPLE_INFO_ *n = catalog.get(); n; n = n->next) {
        Json_Doc_Ptr entry(Json_Dict_Init());
        Json_Dict_Add_Str(entry.get(), "status", Status_Of(n));
        Json_Dict_Add_Str(entry.get(), "name", n->name);
        Json_Dict_Add_Str(entry.get(), "display_name", n->display);
        Json_Dict_Add_Bool(entry.get(), "support_hdmi", n->support_hdmi != 0);
        if (Json_List_Add_Dict(entries, entry.get()) == 0) entry.release();
    }
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    Reply_Data(reply.Get(), false);
}
