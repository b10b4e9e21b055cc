// start-container, stop-container, force-stop-container, get-ip.
#include <lxc/lxccontainer.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>

#include <memory>

#include "display.h"
#include "handlers.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "reply.h"

namespace {

struct Lxc_Put {
    void operator()(lxc_container *c) const { lxc_container_put(c); }
};
using Lxc_Ptr = std::unique_ptr<lxc_container, Lxc_Put>;



// Marks the container to start at boot; the power action goes on whatever happens.
void Mark_Autostart(const char *name, Settings_Ptr &settings)
{
    _T_SETTINGS_ *s = nullptr;
    if (Read_Container_Conf(name, &s) != 0) return;
    settings.reset(s);
    settings->auto_start = 1;
    Set_Container_Conf(name, settings.get());
}

void Free_Strings(char **list)
{
    if (!list) return;
    for (char **p = list; *p; ++p) free(*p);
    free(list);
}

}  // namespace

void Cgi_Start_Container(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, 5303, "name");
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, 3202, "name");
    _T_SETTINGS_ *s = nullptr;
    if (Read_Container_Conf(name, &s) != 0) return Header_And_Error(agent, 5006, "read conf fail");
    Settings_Ptr settings(s);
    Display_Handover display;
    display.Release();
    Disable_All_Container_Autostart();
    settings->auto_start = 1;
    Set_Container_Conf(name, settings.get());
    int started = Start_Container(name, 2);
    if (started != 0) {
        syslog(LOG_ERR, "start %s: failed (%d)", name, started);
        return Header_And_Error(agent, 5401, "Failed to start the container");
    }
    if (settings->hdmi == 0) display.Restore(10000);
    Header_And_Success(agent);
}

void Cgi_Stop_Container(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, 5303, "name");
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, 3202, "name");
    Display_Handover display;
    display.Release();
    Settings_Ptr settings;
    Mark_Autostart(name, settings);
    if (Stop_Container(name) != 0) return Header_And_Error(agent, 5401, "Failed to stop the container");
    display.Restore(1000);
    Header_And_Success(agent);
}

void Cgi_Force_Stop_Container(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(5303, "name");
    if (Is_Name_Correct(name) == 0) return Reply_Error(3202, "name");
    Settings_Ptr settings;
    Mark_Autostart(name, settings);
    lxc_container *c = nullptr;
    if (Get_Container(name, &c) != 0) return Reply_Error(5005, "container not exist");
    Lxc_Ptr handle(c);
    // The pid is taken only from root's monitor: whoever else answers on
    // the container's command socket would pick what root signals.
    int32_t init = 0;
    if (!Is_Container_Running(handle.get(), &init)) return Reply_Error(5008, "already stop");
    // A pid of 0 or below would signal a whole process group.
    if (init > 0) kill(init, SIGTERM);
    Reply_Success();
}

void Cgi_Get_Ip(O_CGI_AGENT *agent)
{
    RAIIful_Json reply(Json_Dict_Init());
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, 5303, "name");
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, 3202, "name");
    lxc_container *c = nullptr;
    if (Get_Container(name, &c) != 0) return Header_And_Error(agent, 5005, "name");
    Lxc_Ptr handle(c);
    if (!Is_Container_Running(handle.get(), nullptr)) return Header_And_Error(agent, 5009, "not running");
    std::unique_ptr<char *, void (*)(char **)> ips(handle->get_ips(handle.get(), "eth0", nullptr, 0), Free_Strings);
    if (!ips || !ips.get()[0]) return Header_And_Error(agent, 5401, "get ip fail!");
    Json_Dict_Add_Str(reply.Get(), "ip", ips.get()[0]);
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    agent->Print_Content_Type_Header();
    Reply_Data(reply.Get(), true);
}
