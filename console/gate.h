// Who may open a console, checked before anything is attached: the front
// door's rules (a NAS host name, a page of the NAS's own site, a live login
// session for the app, its anti-forgery token) and a running container of
// the catalog.
#pragma once

#include <regex.h>

#include <string>

#include "websocket.h"

namespace console {

constexpr const char *kAppId = "pellucor";

// The names the NAS is known by, as the web server's pattern
// (nas-web-hosts --lighttpd): "(?i)^(name|...)(:[0-9]+)?$".
class Host_Names {
public:
    // An empty or unusable pattern lets no host in.
    explicit Host_Names(const char *pattern);
    ~Host_Names();
    Host_Names(const Host_Names &) = delete;
    Host_Names &operator=(const Host_Names &) = delete;
    bool Allows(const std::string &host) const;

private:
    regex_t re_;
    bool ok_ = false;
};

// The web server's pattern of the names the NAS is known by, from
// nas-web-hosts --lighttpd (run without a shell); "" when it can't be had.
std::string Read_Host_Pattern();

// What the upgrade request asks for, once it passed Check_Upgrade.
struct Console_Request {
    std::string session;  // the login session's token
    std::string name;     // the container
    std::string id;       // the page's own console id: reattaches within the linger time
};

// 0 and the request's fields when the upgrade may go on; otherwise the HTTP
// status to refuse with and the reason in words.
int Check_Upgrade(const Upgrade_Request &req, const Host_Names &hosts, Console_Request &out, std::string &reason);
// True when csrf is the anti-forgery token of the request's session (and the
// session still lives).
bool Check_Token(const Console_Request &req, const std::string &csrf);
// True when name is a container of the catalog that runs; reason otherwise.
bool Check_Container(const std::string &name, std::string &reason);
// True when the container no longer runs or its init has ended (a stop in
// progress: the kernel ends the rest of its processes with it).
bool Container_Gone(const std::string &name);

}  // namespace console
