// nas-netif: the NAS's network interfaces for a logged-in page, as
//   { "success": true, "interfaces": [ "eth0", ... ], "default": "eth0" }
// The session (and its anti-forgery header) is checked as for the app's own
// requests; a refused one gets 403 and { "success": false, "error_code": 5000 }.
#include <stdio.h>
#include <stdlib.h>

#include <json-c/json.h>

#include "cgi_agent.h"
#include "json_doc.h"
#include "nas_net.h"
#include "own.h"

namespace {

using If_Name_List = own::Ptr<_T_IFNAME_NODE_, Release_If_Name_List>;

void Header(const char *status)
{
    if (status) printf("Status: %s\r\n", status);
    fputs("Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n\r\n", stdout);
}

// json-c directly: the platform's document service has no list of strings.
int Answer()
{
    _T_IFNAME_NODE_ *raw = nullptr;
    if (Get_Avail_If_Name_List(1, &raw) != 0) return -1;
    If_Name_List names(raw);
    _T_SYS_NET_INFO_ info{};
    // No default interface is not a failure: the page then preselects none.
    if (Get_Net_Info(&info, nullptr) != 0) info.default_interface[0] = '\0';

    Json_Doc_Ptr reply(json_object_new_object());
    if (!reply) return -1;
    json_object *list = json_object_new_array();
    if (!list || json_object_object_add(reply.get(), "interfaces", list) != 0) {
        json_object_put(list);
        return -1;
    }
    for (_T_IFNAME_NODE_ *n = names.get(); n; n = n->next) {
        json_object *one = json_object_new_string(n->name);
        if (!one || json_object_array_add(list, one) != 0) {
            json_object_put(one);
            return -1;
        }
    }
    json_object *def = json_object_new_string(info.default_interface);
    if (!def || json_object_object_add(reply.get(), "default", def) != 0) {
        json_object_put(def);
        return -1;
    }
    json_object *ok = json_object_new_boolean(1);
    if (!ok || json_object_object_add(reply.get(), "success", ok) != 0) {
        json_object_put(ok);
        return -1;
    }
    const char *text = json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_PLAIN);
    if (!text) return -1;
    Header(nullptr);
    fputs(text, stdout);
    fputc('\n', stdout);
    return 0;
}

}  // namespace

int main()
{
    O_APP_CGI_AGENT agent(0, 0);
    if (agent.Revive_Session(0, "pellucor") != 0) {
        Header("403 Forbidden");
        fputs("{ \"success\": false, \"error_code\": 5000 }\n", stdout);
        return 0;
    }
    if (Answer() != 0) {
        Header("500 Internal Server Error");
        fputs("{ \"success\": false, \"error\": \"no-interfaces\" }\n", stdout);
    }
    return 0;
}
