// nas-login: the NAS's login endpoint. Checks a NAS user's password with PAM
// and hands the browser a login session (HttpOnly cookie) and its
// anti-forgery token (a cookie the page reads and echoes in a header).
//
//   POST act=login&user=U&password=P   -> session cookies, {"success":true,"user":U}
//   POST act=logout  (header X-NAS-CSRF) -> session revoked, cookies cleared
//   POST act=status&app=A              -> {"success":true,"session":bool}
#include <ctype.h>
#include <errno.h>
#include <security/pam_appl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cgi_agent.h"
#include "session_store.h"

namespace {

constexpr long long kSessionSeconds = 8 * 3600;
constexpr size_t kMaxUser = 32;
constexpr size_t kMaxPassword = 512;
constexpr const char *kCsrfCookie = SESSION_CSRF_COOKIE_NAME;

void Reply(const char *status, const std::string &cookies, const std::string &body)
{
    if (status) printf("Status: %s\r\n", status);
    fputs(cookies.c_str(), stdout);
    fputs("Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n\r\n", stdout);
    fputs(body.c_str(), stdout);
    fputc('\n', stdout);
}

void Reply_Error(const char *status, const char *error)
{
    Reply(status, "", std::string("{ \"success\": false, \"error\": \"") + error + "\" }");
}

// Names as the NAS's account tools accept them; nothing else reaches PAM or
// the reply.
bool Is_User_Name(const char *user)
{
    size_t n = strlen(user);
    if (n == 0 || n > kMaxUser || user[0] == '-' || user[0] == '.') return false;
    for (const char *p = user; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("._-", *p)) return false;
    return true;
}

struct Conversation_Data {
    const char *password;
};

// Answers PAM's hidden prompt with the password; any other prompt that wants
// an answer fails the login (no second factor here).
int Converse(int count, const struct pam_message **messages, struct pam_response **responses, void *data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto *answers = static_cast<pam_response *>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!answers) return PAM_BUF_ERR;
    const char *password = static_cast<Conversation_Data *>(data)->password;
    for (int i = 0; i < count; ++i) {
        int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF) {
            answers[i].resp = strdup(password);
            if (answers[i].resp) continue;
        } else if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) {
            continue;
        }
        for (int j = 0; j < i; ++j) free(answers[j].resp);
        free(answers);
        return PAM_CONV_ERR;
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// 0 when PAM's "nas-login" service accepts the user's password and account.
int Check_Password(const char *user, const char *password)
{
    Conversation_Data data{password};
    struct pam_conv conv = {Converse, &data};
    pam_handle_t *pam = nullptr;
    if (pam_start("nas-login", user, &conv, &pam) != PAM_SUCCESS) return -1;
    int rc = pam_set_item(pam, PAM_RHOST, getenv("REMOTE_ADDR") ? getenv("REMOTE_ADDR") : "");
    if (rc == PAM_SUCCESS) rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(pam, rc);
    return rc == PAM_SUCCESS ? 0 : -1;
}

std::string Session_Cookies(const char *token, const char *csrf)
{
    return std::string("Set-Cookie: " SESSION_COOKIE_NAME "=") + token + "; HttpOnly; SameSite=Strict; Path=/\r\n" +
           "Set-Cookie: " + kCsrfCookie + "=" + csrf + "; SameSite=Strict; Path=/\r\n";
}

std::string Cleared_Cookies()
{
    return std::string("Set-Cookie: " SESSION_COOKIE_NAME "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0\r\n") +
           "Set-Cookie: " + kCsrfCookie + "=; SameSite=Strict; Path=/; Max-Age=0\r\n";
}

void Login(O_CGI_AGENT &agent)
{
    const char *user = agent.Get_Param("user");
    const char *password = agent.Get_Param("password");
    if (!user || !password || !Is_User_Name(user) || strlen(password) > kMaxPassword)
        return Reply_Error("400 Bad Request", "bad-request");
    if (Check_Password(user, password) != 0) return Reply_Error("401 Unauthorized", "bad-credentials");
    char token[33], csrf[33];
    if (Session_Create_With_Csrf(user, "*", kSessionSeconds, token, csrf) != 0) return Reply_Error("500 Internal Server Error", "no-session");
    Reply(nullptr, Session_Cookies(token, csrf), std::string("{ \"success\": true, \"user\": \"") + user + "\" }");
}

// The anti-forgery header must match the token cookie: a page of another
// site can neither read the cookie nor send the header.
void Logout(O_CGI_AGENT &agent)
{
    const char *header = getenv(SESSION_CSRF_HEADER_VAR);
    const char *cookie = agent.Get_Cookie(kCsrfCookie);
    if (!header || !cookie || !*cookie || strcmp(header, cookie) != 0)
        return Reply_Error("403 Forbidden", "bad-csrf");
    const char *token = agent.Get_Cookie(SESSION_COOKIE_NAME);
    // A token that is no token names no session: nothing to end. Any other
    // failure leaves the session able to come back, so logout is not done.
    int rc = token ? Session_Revoke(token) : 0;
    if (rc != 0 && rc != -EINVAL) return Reply_Error("500 Internal Server Error", "no-logout");
    Reply(nullptr, Cleared_Cookies(), "{ \"success\": true }");
}

void Status(O_CGI_AGENT &agent)
{
    const char *app = agent.Get_Param("app");
    const char *token = agent.Get_Cookie(SESSION_COOKIE_NAME);
    bool live = token && Session_Check(token, app && *app ? app : "*") == 0;
    Reply(nullptr, "", std::string("{ \"success\": true, \"session\": ") + (live ? "true" : "false") + " }");
}

}  // namespace

int main()
{
    O_APP_CGI_AGENT agent(0, 0);
    const char *method = getenv("REQUEST_METHOD");
    // Only POST: a link or an image on another page must not log anyone in or out.
    if (!method || strcmp(method, "POST") != 0) {
        Reply_Error("405 Method Not Allowed", "post-only");
        return 0;
    }
    const char *act = agent.Get_Param("act");
    if (act && strcmp(act, "login") == 0)
        Login(agent);
    else if (act && strcmp(act, "logout") == 0)
        Logout(agent);
    else if (act && strcmp(act, "status") == 0)
        Status(agent);
    else
        Reply_Error("400 Bad Request", "bad-request");
    return 0;
}
