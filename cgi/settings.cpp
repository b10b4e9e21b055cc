// get-settings and set-settings.
#include <stdlib.h>
#include <string.h>

#include "display.h"
#include "failure_log.h"
#include "failure_reason.h"
#include "file_lock.h"
#include "handlers.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"
#include "reply.h"
#include "reply_codes.h"

void Cgi_Get_Settings(O_CGI_AGENT *agent)
{
    RAIIful_Json reply(Json_Dict_Init());
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Reply_Error(REPLY_BAD_PARAM, "name");
    _T_SETTINGS_ *s = nullptr;
    int read = Read_Container_Conf(name, &s);
    if (read != 0) {
        Log_Failure("get-settings", name, "the settings could not be read", read);
        return Reply_Error(REPLY_NOT_READ, "read conf fail");
    }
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
    RAIIful::Lock lock;
    if (lock.Get(GLOBAL_LOCK_NAME, 15000) != 0) {
        Log_Failure("set-settings", nullptr, "the container lock was not obtained in time", 0);
        return Header_And_Error(agent, REPLY_LOCK_TIMEOUT, "can't get conf lock");
    }
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, REPLY_BAD_PARAM, "name");
    _T_SETTINGS_ *s = nullptr;
    int read = Read_Container_Conf(name, &s);
    if (read != 0) {
        Log_Failure("set-settings", name, "the settings could not be read", read);
        return Header_And_Error(agent, REPLY_NOT_READ, "read conf fail");
    }
    Settings_Ptr settings(s);
    Display_Handover display;
    bool restart = false;

    const char *net = agent->Get_Param("net");
    if (net) {
        // The record keeps at most 63 characters: a longer name could never
        // be stored as given, so it is refused before anything changes.
        if (strlen(net) >= sizeof settings->net) {
            Log_Failure("set-settings", name, "the interface name is too long", 0);
            return Header_And_Error(agent, REPLY_NETWORK_FAILED, "read conf fail");
        }
        Clear_Failure_Reason();
        int attached = Set_Network(name, net, settings->net);
        if (attached != 0) {
            Log_Failure("set-settings", name, "the container could not be attached to the interface", attached);
            return Header_And_Error(agent, REPLY_NETWORK_FAILED, "read conf fail");
        }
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
    Clear_Failure_Reason();
    int written = Set_Container_Conf(name, settings.get());
    if (written != 0) {
        Log_Failure("set-settings", name, "the settings file was not written", written);
        return Header_And_Error(agent, REPLY_NOT_SAVED, "fork process fail!");
    }
    if (restart) {
        Clear_Failure_Reason();
        int restarted = Restart_Container(name);
        if (restarted != 0) {
            Log_Failure("set-settings", name, "the container did not restart", restarted);
            return Header_And_Error(agent, REPLY_ACTION_FAILED, "fork process fail!");
        }
    }
    agent->Print_Content_Type_Header();
    Reply_Success();
}
