// get-settings and set-settings.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "display.h"
#include "file_lock.h"
#include "handlers.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "reply.h"

namespace {


// Holds the global container lock for the whole request; released last.
struct Global_Lock {
    int handle = -1;
    ~Global_Lock()
    {
        if (handle != -1) Release_File_Lock(handle);
    }
};


}  // namespace

void Cgi_Get_Settings(O_CGI_AGENT *agent)
{
    RAIIful_Json reply(Json_Dict_Init());
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(5303, "name");
    if (Is_Name_Correct(name) == 0) return Reply_Error(3202, "name");
    _T_SETTINGS_ *s = nullptr;
    if (Read_Container_Conf(name, &s) != 0) return Reply_Error(5006, "read conf fail");
    Settings_Ptr settings(s);
    Json_Dict_Add_Str(reply.Get(), "net", String_To_Case(settings->net, 0));
    if (Is_Support_HDMI(name) != 0) {
        Json_Dict_Add_Bool(reply.Get(), "hdmi", settings->hdmi != 0);
        Json_Dict_Add_Bool(reply.Get(), "remote", settings->vnc_remote != 0);
    }
    Json_Dict_Add_Bool(reply.Get(), "autostart", settings->auto_start != 0);
    Json_Dict_Add_Bool(reply.Get(), "share_folder", settings->share_folder != 0);
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    Reply_Data(reply.Get(), true);
}

void Cgi_Set_Settings(O_CGI_AGENT *agent)
{
    // Declared first so that it is released after the app list and the record.
    Global_Lock lock;
    if (Get_File_Lock("korvane_linux_lxc", 15000, lock.handle) != 0)
        return Header_And_Error(agent, 5613, "can't get conf lock");
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, 5303, "name");
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, 3202, "name");
    _T_SETTINGS_ *s = nullptr;
    if (Read_Container_Conf(name, &s) != 0) return Header_And_Error(agent, 5006, "read conf fail");
    Settings_Ptr settings(s);
    Display_Handover display;
    bool restart = false;

    const char *net = agent->Get_Param("net");
    if (net) {
        // The record keeps at most 63 characters: a longer name could never
        // be stored as given, so it is refused before anything changes.
        if (strlen(net) >= sizeof settings->net) return Header_And_Error(agent, 5802, "read conf fail");
        if (Set_Network(name, net, settings->net) != 0) return Header_And_Error(agent, 5802, "read conf fail");
        memset(settings->net, 0, sizeof settings->net);
        memcpy(settings->net, net, strlen(net));
        restart = true;
    }
    int value = 0;
    if (agent->Get_Boolean_Param("remote", value) == 0) settings->vnc_remote = value;
    settings->auto_start = agent->Get_Boolean_Param("autostart", value) == 0 ? value : 0;
    if (agent->Get_Boolean_Param("share_folder", value) == 0) {
        settings->share_folder = value;
        restart = true;
    }
    if (agent->Get_Boolean_Param("hdmi", value) == 0) {
        if (value != settings->hdmi) display.Release();
        settings->hdmi = value;
        restart = true;
    }
    if (Set_Container_Conf(name, settings.get()) != 0) return Header_And_Error(agent, 5019, "fork process fail!");
    if (restart && Restart_Container(name) != 0) return Header_And_Error(agent, 5401, "fork process fail!");
    agent->Print_Content_Type_Header();
    Reply_Success();
}
