#include "reply.h"

#include <stdio.h>

void Reply_Success() { fputs("{ \"success\": true }\n", stdout); }

void Reply_Error(int code, const char *msg)
{
    printf("{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n", code, msg);
}

void Reply_No_Session() { fputs("{ \"success\": false, \"error_code\": 5000 }\n", stdout); }

void Reply_Unknown_Request() { fputs("{ \"success\": false, \"error_code\": 5301 }\n", stdout); }

void Reply_Data(T_JSON *doc, bool with_newline)
{
    fputs(Json_To_String(doc), stdout);
    if (with_newline) fputc('\n', stdout);
}

void Header_And_Success(O_CGI_AGENT *agent)
{
    agent->Print_Content_Type_Header();
    Reply_Success();
}

void Header_And_Error(O_CGI_AGENT *agent, int code, const char *msg)
{
    agent->Print_Content_Type_Header();
    Reply_Error(code, msg);
}
