// get-display: how many HDMI outputs the NAS has and how many of them have
// a display, so the settings form can say when HDMI would show nowhere.
#include "display_outputs.h"
#include "failure_log.h"
#include "handlers.h"
#include "json_doc.h"
#include "reply.h"
#include "reply_codes.h"

void Cgi_Get_Display(O_CGI_AGENT *)
{
    Hdmi_Outputs hdmi{};
    if (int rc = Read_Hdmi_Outputs(DRM_CLASS_DIR, &hdmi); rc != 0) {
        Log_Failure("get-display", nullptr, "the display connectors could not be read", rc);
        return Reply_Error(REPLY_NOT_READ, "read conf fail");
    }
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    Json_Dict_Add_Int(reply.Get(), "outputs", hdmi.outputs);
    Json_Dict_Add_Int(reply.Get(), "connected", hdmi.connected);
    Reply_Data(reply.Get(), true);
}
