// The reply forms of the CGI program.
#pragma once

#include "cgi_agent.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "own.h"

// A settings record handed out by Read_Container_Conf.
using Settings_Ptr = own::Mem<_T_SETTINGS_>;

// { "success": true }
void Reply_Success();
// { "success": false, "error_code": CODE, "error_msg": "MSG" }
void Reply_Error(int code, const char *msg);
// The same, each preceded by the response header (for handlers that write
// their own header).
void Header_And_Success(O_CGI_AGENT *agent);
void Header_And_Error(O_CGI_AGENT *agent, int code, const char *msg);
// Session refused / request not recognised (written without a header).
void Reply_No_Session();
void Reply_Unknown_Request();
// A data dictionary; with_newline 0 only for list-containers.
void Reply_Data(T_JSON *doc, bool with_newline);
