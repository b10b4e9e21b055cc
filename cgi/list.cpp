// list-containers: the catalog with each container's state.
#include <stdio.h>
#include <string.h>

#include "handlers.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "reply.h"

namespace {

const char *Status_Of(const _T_SIMPLE_INFO_ *node)
{
    char path[4096] = {0};
    snprintf(path, sizeof path, "/usr/local/Vantmere/pellucor/containers/%s/rootfs", node->name);
    if (Is_Folder(1, path) == 1) return node->running ? "running" : "shutdown";
    return "uninstall";
}

}  // namespace

void Cgi_List_Containers(O_CGI_AGENT *)
{
    RAIIful_Json reply(Json_Dict_Init());
    T_JSON *list = Json_List_Init();
    _T_SIMPLE_INFO_ *head = nullptr;
    if (Get_Containers_List(&head) != 0) {
        Json_Free(list);
        Reply_Error(5006, "read conf fail");
        return;
    }
    Json_Dict_Add_List(reply.Get(), "containers", list);
    for (_T_SIMPLE_INFO_ *n = head; n; n = n->next) {
        T_JSON *entry = Json_Dict_Init();
        Json_Dict_Add_Str(entry, "status", Status_Of(n));
        Json_Dict_Add_Str(entry, "name", n->name);
        Json_Dict_Add_Str(entry, "display_name", n->display);
        Json_Dict_Add_Bool(entry, "support_hdmi", n->support_hdmi != 0);
        Json_List_Add_Dict(list, entry);
    }
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    Reply_Data(reply.Get(), false);
    while (head) {
        _T_SIMPLE_INFO_ *next = head->next;
        free(head);
        head = next;
    }
}
