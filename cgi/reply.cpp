#include "reply.h"

#include <stdio.h>

#include "reply_codes.h"

void Reply_Success() { fputs("{ \"success\": true }\n", stdout); }

void Reply_Error(int code, const char *msg)
{
    printf("{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n", code, msg);
}

void Reply_No_Session() { printf("{ \"success\": false, \"error_code\": %d }\n", REPLY_NO_SESSION); }

void Reply_Unknown_Request() { printf("{ \"success\": false, \"error_code\": %d }\n", REPLY_UNKNOWN_ACT); }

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
