// The reply forms of the CGI program.
#pragma once

#include "json_doc.h"

// { "success": true }
void Reply_Success();
// { "success": false, "error_code": CODE, "error_msg": "MSG" }
void Reply_Error(int code, const char *msg);
// Session refused / request not recognised (written without a header).
void Reply_No_Session();
void Reply_Unknown_Request();
// A data dictionary; with_newline 0 only for list-containers.
void Reply_Data(T_JSON *doc, bool with_newline);
