// get-share: which NAS folder the shared folder is and where a container
// sees it, and whose the container's files there are on the NAS.
#include <stddef.h>

#include <string>
#include <vector>

#include "failure_log.h"
#include "handlers.h"
#include "json_doc.h"
#include "paths.h"
#include "reply.h"
#include "reply_codes.h"
#include "runtime/share_mount.h"
#include "runtime/share_seal.h"

void Cgi_Get_Share(O_CGI_AGENT *)
{
    std::vector<Shared_Folder> folders;
    if (int rc = own::No_Throw([&] { return Read_Shared_Folders(SHARE_ENABLE_PATH, folders); }); rc != 0) {
        Log_Failure("get-share", nullptr, "the share template could not be read", rc);
        return Reply_Error(REPLY_NOT_READ, "read conf fail");
    }
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    // The template binds one folder; a template without one shares nothing.
    if (!folders.empty()) {
        const Shared_Folder &f = folders.front();
        Json_Dict_Add_Str(reply.Get(), "folder", f.source.c_str());
        Json_Dict_Add_Str(reply.Get(), "inside", ("/" + f.target).c_str());
        Json_Dict_Add_Str(reply.Get(), "account", kShareAccount);
    }
    Reply_Data(reply.Get(), true);
}
