// CGI request agent: decodes the request's parameters (query string and an
// application/x-www-form-urlencoded body) and revives the login session.
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

// Requests larger than this are not decoded (the request then has no parameters).
#define CGI_MAX_REQUEST_SIZE (64 * 1024)

class O_CGI_AGENT {
public:
    O_CGI_AGENT() = default;
    O_CGI_AGENT(const O_CGI_AGENT &) = delete;
    O_CGI_AGENT &operator=(const O_CGI_AGENT &) = delete;
    virtual ~O_CGI_AGENT();

    // The parameter's text, or null when absent. For a repeated key the
    // first occurrence counts. Valid until the agent is destroyed.
    const char *Get_Param(const char *name);
    // 0 when present and a boolean (1/0, true/false, yes/no, on/off, any
    // case): the value, 0 or 1, stored in value. Non-zero otherwise.
    int Get_Boolean_Param(const char *name, int &value);
    // Writes the response header block to standard output.
    void Print_Content_Type_Header();
    // The raw value of a request cookie, or null.
    const char *Get_Cookie(const char *name);

    // Decodes one urlencoded text into params (exposed for tests and fuzzing).
    static void Decode_Urlencoded(const char *text, size_t size,
                                  std::vector<std::pair<std::string, std::string>> &params);

protected:
    void Decode_Request();

    std::vector<std::pair<std::string, std::string>> params_;
    std::vector<std::pair<std::string, std::string>> cookies_;
};

class O_APP_CGI_AGENT : public O_CGI_AGENT {
public:
    // Decodes the request from the CGI environment and standard input.
    O_APP_CGI_AGENT(int flags, int options);
    ~O_APP_CGI_AGENT() override;
    // 0 when the request carries a live login session valid for app_id.
    int Revive_Session(int flags, const char *app_id);
};
