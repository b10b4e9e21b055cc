// Actions whose work is not in this build yet answer a plain error, never a
// pretended success.
#include "handlers.h"
#include "reply.h"

namespace {

void Not_Available(O_CGI_AGENT *agent, bool write_header)
{
    if (write_header) agent->Print_Content_Type_Header();
    Reply_Error(5401, "action not available");
}

}  // namespace

void Cgi_Start_Container(O_CGI_AGENT *a) { Not_Available(a, true); }
void Cgi_Stop_Container(O_CGI_AGENT *a) { Not_Available(a, true); }
void Cgi_Force_Stop_Container(O_CGI_AGENT *a) { Not_Available(a, false); }
void Cgi_Get_Ip(O_CGI_AGENT *a) { Not_Available(a, true); }
void Cgi_Get_Settings(O_CGI_AGENT *a) { Not_Available(a, false); }
void Cgi_Set_Settings(O_CGI_AGENT *a) { Not_Available(a, true); }
void Cgi_Install_Container(O_CGI_AGENT *a, int) { Not_Available(a, true); }
void Cgi_Get_Progress(O_CGI_AGENT *a) { Not_Available(a, false); }
void Cgi_Stop_Install(O_CGI_AGENT *a) { Not_Available(a, false); }
