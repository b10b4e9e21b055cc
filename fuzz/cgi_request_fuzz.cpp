// The request decoder. The input up to its first line break is a query string
// (and, through the environment, the cookie header); the whole input is also
// decoded as a body. Checks: no parameter with an empty name or a NUL, and
// re-encoding what was decoded decodes to the same parameters; cookies have
// names and no ';'.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cgi_agent.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

std::string Encode(const std::string &s)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void Check_Params(const Params &params)
{
    for (const auto &kv : params)
        if (kv.first.empty() || kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos)
            abort();
}

struct Agent : O_APP_CGI_AGENT {
    Agent() : O_APP_CGI_AGENT(0, 0) {}
    const Params &Cookies() const { return cookies_; }
    const Params &Query() const { return params_; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    Params params;
    O_CGI_AGENT::Decode_Urlencoded(text, size, params);
    Check_Params(params);

    std::string again;
    for (const auto &kv : params) again += (again.empty() ? "" : "&") + Encode(kv.first) + "=" + Encode(kv.second);
    Params round;
    O_CGI_AGENT::Decode_Urlencoded(again.data(), again.size(), round);
    if (round != params) abort();

    // The environment holds C strings: the first line, up to any NUL.
    std::string line(text, strnlen(text, size));
    line = line.substr(0, line.find('\n'));
    // putenv with buffers that live as long as the environment points at
    // them (setenv would keep a copy of every value ever set).
    static char method[] = "REQUEST_METHOD=GET";
    static char query[CGI_MAX_REQUEST_SIZE + 64], cookie[CGI_MAX_REQUEST_SIZE + 64];
    snprintf(query, sizeof query, "QUERY_STRING=%s", line.c_str());
    snprintf(cookie, sizeof cookie, "HTTP_COOKIE=%s", line.c_str());
    putenv(method);
    putenv(query);
    putenv(cookie);
    Agent agent;
    Check_Params(agent.Query());
    for (const auto &kv : agent.Cookies())
        if (kv.first.empty() || kv.first.find(';') != std::string::npos || kv.second.find(';') != std::string::npos)
            abort();
    const char *first = agent.Get_Param(agent.Query().empty() ? "act" : agent.Query()[0].first.c_str());
    if (!agent.Query().empty() && (!first || agent.Query()[0].second != first)) abort();
    int value = 0;
    agent.Get_Boolean_Param("act", value);
    agent.Get_Cookie("nas_sid");
    return 0;
}
