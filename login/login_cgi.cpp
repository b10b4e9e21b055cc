// nas-login: the NAS's login endpoint. Checks a NAS user's password with PAM
// and hands the browser a login session (HttpOnly cookie) and its
// anti-forgery token (a cookie the page reads and echoes in a header). Only
// the NAS's administrators get in (nas_account.h).
//
//   POST act=login&user=U&password=P   -> session cookies, {"success":true,"user":U}
//        401 bad-credentials: wrong password, unknown user, or an account
//            that may not log in (told apart in the system log only)
//        429 too-many-attempts (Retry-After): too many failures of the name
//            or of the client address; the password was not tried
//        403 cross-site: sent from a page of another site
//   POST act=logout  (header X-NAS-CSRF) -> session revoked, cookies cleared
//   POST act=status&app=A              -> {"success":true,"session":bool}
#include <ctype.h>
#include <errno.h>
#include <security/pam_appl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>

#include <string>

#include "cgi_agent.h"
#include "login_guard.h"
#include "nas_account.h"
#include "nas_paths.h"
#include "request_origin.h"
#include "session_store.h"

namespace {

constexpr long long kSessionSeconds = 8 * 3600;
constexpr size_t kMaxUser = 32;
constexpr size_t kMaxPassword = 512;
constexpr const char *kCsrfCookie = SESSION_CSRF_COOKIE_NAME;

// headers: whole header lines (cookies, Retry-After), or empty.
void Reply(const char *status, const std::string &headers, const std::string &body)
{
    if (status) printf("Status: %s\r\n", status);
    fputs(headers.c_str(), stdout);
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
    unsigned delay_us = 0;  // the wait PAM asked for after a failure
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

// PAM calls this in place of its own wait after authenticating, success or
// not: the wait is kept, to be served on any refusal.
void Note_Delay(int, unsigned delay_us, void *data)
{
    if (data) static_cast<Conversation_Data *>(data)->delay_us = delay_us;
}

// 0 when PAM's "nas-login" service accepts the user's password and account.
// The account step runs whatever the password step said, and the wait PAM
// asks for is left to the caller: a refusal for a wrong password and one for
// an account that may not log in then cost the same.
int Check_Password(const char *user, const char *password, unsigned *delay_us)
{
    Conversation_Data data{password};
    struct pam_conv conv = {Converse, &data};
    pam_handle_t *pam = nullptr;
    if (pam_start("nas-login", user, &conv, &pam) != PAM_SUCCESS) return -1;
    void (*delay_fn)(int, unsigned, void *) = Note_Delay;
    int rc = pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void *>(delay_fn));
    if (rc == PAM_SUCCESS) rc = pam_set_item(pam, PAM_RHOST, getenv("REMOTE_ADDR") ? getenv("REMOTE_ADDR") : "");
    if (rc == PAM_SUCCESS) {
        rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        int account = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (rc == PAM_SUCCESS) rc = account;
    }
    pam_end(pam, rc);
    *delay_us = data.delay_us;
    return rc == PAM_SUCCESS ? 0 : -1;
}

// The client's address as the web server gave it, fit for the log.
std::string Client_Address()
{
    const char *addr = getenv("REMOTE_ADDR");
    if (!addr || !*addr || strlen(addr) > 64 || strspn(addr, "0123456789abcdefABCDEF.:%") != strlen(addr))
        return "unknown";
    return addr;
}

// Text the client chose, cut short and with nothing but printable ASCII, for
// the log.
std::string Printable(const char *text)
{
    std::string out;
    for (const char *p = text; p && *p && out.size() < 100; ++p)
        out += (*p >= 0x20 && *p < 0x7f && *p != '"') ? *p : '?';
    return out;
}

void Log_Refusal(const char *user, const std::string &why)
{
    if (user)
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "login refused: user \"%s\" from %s: %s", user, Client_Address().c_str(),
               why.c_str());
    else
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "login refused from %s: %s", Client_Address().c_str(), why.c_str());
}

const char *Request_Scheme()
{
    const char *scheme = getenv("REQUEST_SCHEME");
    if (scheme && *scheme) return scheme;
    const char *https = getenv("HTTPS");
    return https && strcasecmp(https, "on") == 0 ? "https" : "http";
}

void Sleep_Us(unsigned us)
{
    struct timespec t = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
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

// Why an account with the right password is still kept out, for the log.
std::string Account_Refusal(int rc)
{
    if (rc != -EPERM) return std::string("its account could not be checked: ") + strerror(-rc);
    return "the account may not log in (not an administrator, root, locked or expired; see [" NAS_LOGIN_SECTION
           "] in " NAS_CONF_PATH ")";
}

void Login(O_CGI_AGENT &agent)
{
    // A form of another site, posted with the visitor's browser, would log
    // the visitor in to an account of the attacker's choosing.
    const char *origin = getenv("HTTP_ORIGIN");
    if (!Is_Same_Origin(origin, getenv("HTTP_REFERER"), getenv("HTTP_HOST"), Request_Scheme())) {
        const char *from = origin ? origin : getenv("HTTP_REFERER");
        Log_Refusal(nullptr, "sent from a page of another site (" + Printable(from) + ")");
        return Reply_Error("403 Forbidden", "cross-site");
    }
    const char *user = agent.Get_Param("user");
    const char *password = agent.Get_Param("password");
    if (!user || !password || !Is_User_Name(user) || strlen(password) > kMaxPassword) {
        Log_Refusal(nullptr, "malformed request");
        return Reply_Error("400 Bad Request", "bad-request");
    }
    const std::string address = Login_Address_Key(getenv("REMOTE_ADDR"));
    int64_t wait = 0;
    bool crowded = false;
    int rc = Count_Login_Attempt(user, address, &wait, &crowded);
    if (rc != 0) {
        syslog(LOG_AUTHPRIV | LOG_ERR, "login: the failed logins could not be counted (%s): no login", strerror(-rc));
        return Reply_Error("500 Internal Server Error", "no-login");
    }
    if (wait > 0) {
        const char *why = crowded ? "the record of failed logins is full of waits" : "too many failed logins";
        Log_Refusal(user, std::string(why) + "; the next try in " + std::to_string(wait) + " s");
        std::string n = std::to_string(wait);
        return Reply("429 Too Many Requests", "Retry-After: " + n + "\r\n",
                     "{ \"success\": false, \"error\": \"too-many-attempts\", \"retry_after\": " + n + " }");
    }
    unsigned delay_us = 0;
    bool password_ok = Check_Password(user, password, &delay_us) == 0;
    // Asked whatever PAM said, so that every refusal does the same work.
    int account = Check_Admin_Account(user);
    if (!password_ok || account != 0) {
        Log_Refusal(user, !password_ok ? "wrong password or unknown user" : Account_Refusal(account));
        Sleep_Us(delay_us);
        return Reply_Error("401 Unauthorized", "bad-credentials");
    }
    Clear_Login_Failures(user, address);
    // Sessions long over go at each login: no operator has to ask for it.
    Session_Purge_Expired();
    char token[33], csrf[33];
    if (Session_Create_With_Csrf(user, "*", kSessionSeconds, token, csrf) != 0)
        return Reply_Error("500 Internal Server Error", "no-session");
    Reply(nullptr, Session_Cookies(token, csrf), std::string("{ \"success\": true, \"user\": \"") + user + "\" }");
}

// The anti-forgery header must match the token cookie: a page of another
// site can neither read the cookie nor send the header.
void Logout(O_CGI_AGENT &agent)
{
    const char *header = getenv(SESSION_CSRF_HEADER_VAR);
    const char *cookie = agent.Get_Cookie(kCsrfCookie);
    if (!header || !cookie || !*cookie || strcmp(header, cookie) != 0) return Reply_Error("403 Forbidden", "bad-csrf");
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
    openlog("nas-login", LOG_PID, LOG_AUTHPRIV);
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
