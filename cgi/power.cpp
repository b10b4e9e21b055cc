// start-container, stop-container, force-stop-container, get-ip.
#include <errno.h>
#include <lxc/lxccontainer.h>
#include <stdlib.h>

#include "autostart.h"
#include "display.h"
#include "failure_log.h"
#include "failure_reason.h"
#include "handlers.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "own.h"
#include "reply.h"
#include "reply_codes.h"
#include "runtime/clean_stop.h"

namespace {

using Lxc_Ptr = own::Ptr<lxc_container, lxc_container_put>;

void Free_Strings(char **list)
{
    for (char **p = list; *p; ++p) free(*p);
    free(list);
}
using Strings_Ptr = own::Ptr<char *, Free_Strings>;

}  // namespace

void Cgi_Start_Container(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, REPLY_BAD_PARAM, "name");
    _T_SETTINGS_ *s = nullptr;
    int read = Read_Container_Conf(name, &s);
    if (read != 0) {
        Log_Failure("start", name, "the settings could not be read", read);
        return Header_And_Error(agent, REPLY_NOT_READ, "read conf fail");
    }
    Settings_Ptr settings(s);
    Display_Handover display;
    display.Release();
    // The mark is the owner's: a start leaves it as it is. Only one container
    // starts with the NAS, so one the owner marked takes the others' marks.
    if (settings->auto_start == 1) Disable_Other_Container_Autostart(name);
    Clear_Failure_Reason();
    int started = Start_Container(name, 2);
    if (started != 0) {
        Log_Failure("start", name, "the container did not start", started);
        return Header_And_Error(agent, REPLY_ACTION_FAILED, "Failed to start the container");
    }
    if (settings->hdmi == 0) display.Restore(10000);
    Header_And_Success(agent);
}

void Cgi_Stop_Container(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, REPLY_BAD_PARAM, "name");
    Display_Handover display;
    display.Release();
    Clear_Failure_Reason();
    int stopped = Stop_Container(name);
    if (stopped != 0) {
        Log_Failure("stop", name, "the container did not stop", stopped);
        return Header_And_Error(agent, REPLY_ACTION_FAILED, "Failed to stop the container");
    }
    display.Restore(1000);
    Header_And_Success(agent);
}

void Cgi_Force_Stop_Container(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Reply_Error(REPLY_BAD_PARAM, "name");
    lxc_container *c = nullptr;
    Clear_Failure_Reason();
    // Found also when its folder is gone, as long as root's monitor runs it.
    int got = Open_Container_To_Stop(name, &c);
    if (got != 0) {
        Log_Failure("force-stop", name, "no container of that name is defined", got);
        return Reply_Error(REPLY_NOT_DEFINED, "container not exist");
    }
    Lxc_Ptr handle(c);
    // Believed only from root's monitor: whoever else answers on the
    // container's command socket would say what root stops.
    if (!Is_Container_Running(handle.get(), nullptr)) return Reply_Error(REPLY_WRONG_STATE, "already stop");
    // Killed at once, without the halt signal: for a system that does not
    // halt (LXC's monitor kills its init, the reply waits for its end).
    if (!handle->stop(handle.get()) && Is_Container_Running(handle.get(), nullptr)) {
        Log_Failure("force-stop", name, "LXC could not kill the container", 0);
        return Reply_Error(REPLY_ACTION_FAILED, "Failed to stop the container");
    }
    Reply_Success();
}

void Cgi_Get_Ip(O_CGI_AGENT *agent)
{
    RAIIful_Json reply(Json_Dict_Init());
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, REPLY_BAD_PARAM, "name");
    lxc_container *c = nullptr;
    Clear_Failure_Reason();
    int got = Get_Container(name, &c);
    if (got != 0) {
        Log_Failure("get-ip", name, "no container of that name is defined", got);
        return Header_And_Error(agent, REPLY_NOT_DEFINED, "name");
    }
    Lxc_Ptr handle(c);
    if (!Is_Container_Running(handle.get(), nullptr)) return Header_And_Error(agent, REPLY_NOT_RUNNING, "not running");
    Strings_Ptr ips(handle->get_ips(handle.get(), "eth0", nullptr, 0));
    if (!ips || !ips.get()[0]) {
        Log_Failure("get-ip", name, "the container has no address on eth0", 0);
        return Header_And_Error(agent, REPLY_ACTION_FAILED, "get ip fail!");
    }
    Json_Dict_Add_Str(reply.Get(), "ip", ips.get()[0]);
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    agent->Print_Content_Type_Header();
    Reply_Data(reply.Get(), true);
}
