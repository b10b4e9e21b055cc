// list-images, add-distribution, remove-distribution, get-sources: the
// distributions the configured image servers offer, and the catalog entries
// added from them.
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "failure_log.h"
#include "handlers.h"
#include "image_servers.h"
#include "json_doc.h"
#include "reply.h"
#include "reply_codes.h"

namespace {

// What the index reads met that is no failure of the request.
void Log_Index_Notices(const char *act)
{
    const char *notices = Take_Image_Index_Notices();
    if (notices[0]) syslog(LOG_WARNING, "%s: %s", act, notices);
}

// A server's index parses into hundreds of thousands of small objects that
// are all freed at once; without glibc's fast bins they go back without its
// consolidation passes, which cost as much as the parse itself.
void Without_Fast_Bins() { mallopt(M_MXFAST, 0); }

bool Is_Post() { return getenv("REQUEST_METHOD") && strcmp(getenv("REQUEST_METHOD"), "POST") == 0; }

struct Image_Failure {
    int result;
    int code;
    const char *msg;
};
const Image_Failure kImageFailures[] = {
    {IMAGE_NO_SERVER, REPLY_NO_SERVER, "no image server of that name"},
    {IMAGE_NOT_IN_INDEX, REPLY_NOT_IN_INDEX, "the server offers no such image for this NAS"},
    {IMAGE_SERVER_FAILED, REPLY_SERVER_FAILED, "the image server could not be reached or its index is unreadable"},
    {IMAGE_NOT_REMOVABLE, REPLY_NOT_REMOVABLE,
     "the entry was not added from an image server, or it is installed or being installed"},
    {-ENOLCK, REPLY_LOCK_TIMEOUT, "can't get conf lock"},
};

void Reply_Image_Failure(const char *act, const char *name, int rc)
{
    Log_Failure(act, name, "refused or failed", rc);
    for (const Image_Failure &f : kImageFailures)
        if (f.result == rc) return Reply_Error(f.code, f.msg);
    Reply_Error(REPLY_NOT_SAVED, "the catalog was not changed");
}

}  // namespace

void Cgi_List_Images(O_CGI_AGENT *agent)
{
    int refresh = 0;
    if (agent->Get_Param("refresh") && agent->Get_Boolean_Param("refresh", refresh) != 0)
        return Reply_Error(REPLY_BAD_PARAM, "refresh");
    Without_Fast_Bins();
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    int rc = List_Server_Images(refresh, reply.Get());
    Log_Index_Notices("list-images");
    if (rc != 0) {
        Log_Failure("list-images", nullptr, "the image servers setting could not be read", rc);
        return Reply_Error(REPLY_NOT_READ, "read conf fail");
    }
    Reply_Data(reply.Get(), true);
}

void Cgi_Add_Distribution(O_CGI_AGENT *agent)
{
    const char *server = agent->Get_Param("server");
    const char *product = agent->Get_Param("product");
    if (!Is_Post()) return Reply_Error(REPLY_BAD_PARAM, "method");
    if (!server || !server[0]) return Reply_Error(REPLY_BAD_PARAM, "server");
    if (!product || !product[0]) return Reply_Error(REPLY_BAD_PARAM, "product");
    int hdmi = 0;
    if (agent->Get_Param("hdmi") && agent->Get_Boolean_Param("hdmi", hdmi) != 0)
        return Reply_Error(REPLY_BAD_PARAM, "hdmi");
    char name[64] = {};
    Without_Fast_Bins();
    int rc = Add_Server_Distribution(server, product, hdmi, name, sizeof name);
    Log_Index_Notices("add-distribution");
    if (rc != 0) return Reply_Image_Failure("add-distribution", product, rc);
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    Json_Dict_Add_Str(reply.Get(), "name", name);
    Reply_Data(reply.Get(), true);
}

void Cgi_Remove_Distribution(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!Is_Post()) return Reply_Error(REPLY_BAD_PARAM, "method");
    if (!name) return Reply_Error(REPLY_NO_NAME, "name");
    int rc = Remove_Server_Distribution(name);
    if (rc == -EINVAL) return Reply_Error(REPLY_BAD_PARAM, "name");
    if (rc != 0) return Reply_Image_Failure("remove-distribution", name, rc);
    Reply_Success();
}

void Cgi_Get_Sources(O_CGI_AGENT *)
{
    Without_Fast_Bins();
    RAIIful_Json reply(Json_Dict_Init());
    Json_Doc_Ptr list(Json_List_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    T_JSON *sources = list.get();
    int rc = Json_Dict_Add_List(reply.Get(), "sources", sources);
    if (rc == 0) {
        list.release();
        rc = Get_Catalog_Sources(sources);
    }
    Log_Index_Notices("get-sources");
    if (rc != 0) {
        Log_Failure("get-sources", nullptr, "the catalog could not be read", rc);
        return Reply_Error(REPLY_NOT_READ, "read conf fail");
    }
    Reply_Data(reply.Get(), true);
}
