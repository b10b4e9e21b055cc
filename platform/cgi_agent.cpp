/*
 * Turns a CGI request into lists of decoded parameters and raw cookies, and answers lookups from
 * them. The O_APP_CGI_AGENT constructor does all the decoding, taking the query string and cookies
 * from the environment and a form body from standard input, which can be consumed only once.
 * Lookups scan the lists in order and return pointers into them. Revive_Session then passes the
 * session cookie and the CSRF header to the session store for the verdict.
 */
#include "cgi_agent.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <new>

#include "session_store.h"

namespace {

int Hex_Value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a broken escape is kept as it stands. False when the
// result holds a NUL, which no C caller could see whole.
bool Unescape(const char *b, const char *e, std::string &out)
{
    out.clear();
    for (const char *p = b; p < e; ++p) {
        if (*p == '+') {
            // An escape needs two hex digits before e: "%41" gives 4 * 16 + 1 = 65, "A", while
            // "%4" at the end is copied as it stands.
            out += ' ';
        } else if (*p == '%' && e - p >= 3 && Hex_Value(p[1]) >= 0 && Hex_Value(p[2]) >= 0) {
            out += static_cast<char>(Hex_Value(p[1]) * 16 + Hex_Value(p[2]));
            p += 2;
        } else {
            out += *p;
        }
    }
    return out.find('\0') == std::string::npos;
}

// Splits at ";" and then at the first "=", so a value may itself contain "=". Pieces without "="
// or with an empty name are skipped, and an oversized header yields no cookies. Values are not
// percent-decoded.
void Parse_Cookies(const char *header, std::vector<std::pair<std::string, std::string>> &out)
{
    if (!header || strlen(header) > CGI_MAX_REQUEST_SIZE) return;
    const char *p = header;
    while (*p) {
        while (*p == ' ' || *p == ';') ++p;
        const char *end = strchr(p, ';');
        if (!end) end = p + strlen(p);
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(end - p)));
        if (eq && eq > p) {
            const char *ve = end;
            while (ve > eq + 1 && ve[-1] == ' ') --ve;
            out.emplace_back(std::string(p, eq), std::string(eq + 1, ve));
        }
        p = end;
    }
}

}  // namespace

O_CGI_AGENT::~O_CGI_AGENT() = default;

void O_CGI_AGENT::Decode_Urlencoded(const char *text, size_t size,
                                    std::vector<std::pair<std::string, std::string>> &params)
{
    const char *p = text, *end = text + size;
    std::string key, value;
    // "a=1&b&=x&c=2=3" gives a "1", b an empty value and c "2=3"; "=x" has no key and is dropped.
    // A pair that decodes to a NUL is dropped alone, and the rest still counts.
    while (p < end) {
        const char *amp = static_cast<const char *>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char *fe = amp ? amp : end;
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(fe - p)));
        const char *ke = eq ? eq : fe;
        if (ke > p && Unescape(p, ke, key) && Unescape(eq ? eq + 1 : fe, fe, value)) {
            params.emplace_back(key, value);
        }
        p = amp ? amp + 1 : end;
    }
}

namespace {

// The urlencoded body of a POST request. 0: none (another method or another
// content type); 1: read whole into body; -1: a body that is refused (too
// large, or shorter than its CONTENT_LENGTH).
int Read_Form_Body(std::string &body)
{
    const char *method = getenv("REQUEST_METHOD");
    const char *type = getenv("CONTENT_TYPE");
    static const char kForm[] = "application/x-www-form-urlencoded";
    if (!method || strcmp(method, "POST") != 0 || !type || strncasecmp(type, kForm, sizeof kForm - 1) != 0) return 0;
    // The comparison above covers only a prefix, so the type must end here or go on with
    // parameters such as "; charset=utf-8".
    char after = type[sizeof kForm - 1];
    if (after != '\0' && after != ';' && after != ' ') return 0;
    const char *length = getenv("CONTENT_LENGTH");
    if (!length || !*length) return 0;
    // strtoul would accept leading blanks and a sign, and turn "-1" into a huge number, so the
    // first character must be a digit.
    if (*length < '0' || *length > '9') return -1;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(length, &end, 10);
    if (errno != 0 || *end != '\0' || n > CGI_MAX_REQUEST_SIZE) return -1;
    body.assign(n, '\0');
    size_t got = 0;
    // A pipe can deliver the body in pieces. Reading stops at n bytes, as the server may leave the
    // input open; an earlier end makes the body short and refused.
    while (got < n) {
        ssize_t r = read(0, &body[got], n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got == n ? 1 : -1;
}

}  // namespace

// A request part that is refused drops the whole request: acting on the query
// string alone could run an action without the parameters that came with it.
void O_CGI_AGENT::Decode_Request()
{
    const char *query = getenv("QUERY_STRING");
    size_t query_len = query ? strlen(query) : 0;
    std::string body;
    int has_body = Read_Form_Body(body);
    if (query_len <= CGI_MAX_REQUEST_SIZE && has_body >= 0) {
        // The query goes in first, so for a key present in both, Get_Param finds the query's value
        // and not the body's.
        if (query) Decode_Urlencoded(query, query_len, params_);
        if (has_body > 0) Decode_Urlencoded(body.data(), body.size(), params_);
    }
    // Cookies are parsed even when the parameters were refused.
    Parse_Cookies(getenv("HTTP_COOKIE"), cookies_);
}

const char *O_CGI_AGENT::Get_Param(const char *name)
{
    if (!name) return nullptr;
    for (const auto &kv : params_)
        if (kv.first == name) return kv.second.c_str();
    return nullptr;
}

// A parameter that is absent or not one of the listed words gives -1 and leaves value untouched,
// so a caller can set its default beforehand.
int O_CGI_AGENT::Get_Boolean_Param(const char *name, int &value)
{
    const char *v = Get_Param(name);
    if (!v) return -1;
    static const char *const kTrue[] = {"1", "true", "yes", "on"};
    static const char *const kFalse[] = {"0", "false", "no", "off"};
    for (const char *t : kTrue)
        if (strcasecmp(v, t) == 0) return value = 1, 0;
    for (const char *f : kFalse)
        if (strcasecmp(v, f) == 0) return value = 0, 0;
    return -1;
}

void O_CGI_AGENT::Print_Content_Type_Header()
{
    // The empty line ends the header block, so this must be printed before any of the JSON.
    fputs("Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n\r\n", stdout);
}

const char *O_CGI_AGENT::Get_Cookie(const char *name)
{
    if (!name) return nullptr;
    for (const auto &kv : cookies_)
        if (kv.first == name) return kv.second.c_str();
    return nullptr;
}

O_APP_CGI_AGENT::O_APP_CGI_AGENT(int, int)
{
    // Out of memory half way: the request is decoded as having nothing.
    try {
        Decode_Request();
    } catch (const std::bad_alloc &) {
        params_.clear();
        cookies_.clear();
    }
}

// Pushes out what stdio still buffers, so the answer is handed on when the agent goes, not only at
// process exit.
O_APP_CGI_AGENT::~O_APP_CGI_AGENT() { fflush(stdout); }

int O_APP_CGI_AGENT::Revive_Session(int, const char *app_id)
{
    const char *token = Get_Cookie(SESSION_COOKIE_NAME);
    return Session_Check_Request(token, getenv(SESSION_CSRF_HEADER_VAR), app_id) == 0 ? 0 : -1;
}
