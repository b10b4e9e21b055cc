#include "gate.h"

#include <errno.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "cgi_agent.h"
#include "korvane_linux.h"
#include "own.h"
#include "request_origin.h"
#include "session_store.h"

namespace console {

Host_Names::Host_Names(const char *pattern)
{
    if (!pattern || !*pattern) return;
    int flags = REG_EXTENDED | REG_NOSUB;
    if (strncmp(pattern, "(?i)", 4) == 0) {
        pattern += 4;
        flags |= REG_ICASE;
    }
    ok_ = regcomp(&re_, pattern, flags) == 0;
}

Host_Names::~Host_Names()
{
    if (ok_) regfree(&re_);
}

bool Host_Names::Allows(const std::string &host) const
{
    return ok_ && !host.empty() && regexec(&re_, host.c_str(), 0, nullptr, 0) == 0;
}

std::string Read_Host_Pattern()
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
    own::Fd out(pipe_fds[0]), in(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, in.get(), 1);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char arg0[] = "nas-web-hosts", arg1[] = "--lighttpd";
    char *argv[] = {arg0, arg1, nullptr};
    char *envp[] = {nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, NAS_WEB_HOSTS_PATH, &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    in.reset();
    if (rc != 0) {
        syslog(LOG_ERR, "host names unread: %s: %s", NAS_WEB_HOSTS_PATH, strerror(rc));
        return "";
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() < 256 * 1024) text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // var.nas_host_names = "PATTERN": the names hold no '"' (nas-web-hosts
    // escapes all but letters, digits, '-' and ':').
    const std::string key = "var.nas_host_names = \"";
    size_t at = text.find(key);
    size_t end = at == std::string::npos ? at : text.find('"', at + key.size());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || end == std::string::npos) {
        syslog(LOG_ERR, "host names unread: %s gave no pattern", NAS_WEB_HOSTS_PATH);
        return "";
    }
    return text.substr(at + key.size(), end - at - key.size());
}

namespace {

std::string Cookie_Value(const std::string &header, const char *name)
{
    size_t pos = 0, len = strlen(name);
    while (pos < header.size()) {
        while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        if (end - pos > len && header.compare(pos, len, name) == 0 && header[pos + len] == '=') {
            std::string value = header.substr(pos + len + 1, end - pos - len - 1);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            return value;
        }
        pos = end;
    }
    return "";
}

// A console id: what the page makes, 8 to 64 letters, digits, '-' or '_'.
bool Valid_Id(const std::string &id)
{
    if (id.size() < 8 || id.size() > 64) return false;
    return id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

}  // namespace

int Check_Upgrade(const Upgrade_Request &req, const Host_Names &hosts, Console_Request &out, std::string &reason)
{
    if (!req.websocket) return reason = "Only WebSocket connections are served here.", 400;
    if (!hosts.Allows(req.host)) return reason = "This host name is not one of the NAS's.", 403;
    // Browsers send Origin with every WebSocket handshake: one without is no page of ours.
    const char *scheme = req.forwarded_proto == "https" ? "https" : "http";
    if (req.origin.empty() || !Is_Same_Origin(req.origin.c_str(), nullptr, req.host.c_str(), scheme))
        return reason = "Consoles open only from the NAS's own page.", 403;
    std::string session = Cookie_Value(req.cookie, SESSION_COOKIE_NAME);
    if (session.empty() || Session_Check(session.c_str(), kAppId) != 0) return reason = "Log in first.", 403;
    std::vector<std::pair<std::string, std::string>> params;
    O_CGI_AGENT::Decode_Urlencoded(req.query.data(), req.query.size(), params);
    std::string name, id;
    for (const auto &kv : params) {
        if (kv.first == "name" && name.empty()) name = kv.second;
        if (kv.first == "id" && id.empty()) id = kv.second;
    }
    if (name.empty() || !Valid_Id(id)) return reason = "A console needs a container name and a console id.", 400;
    out.session = std::move(session);
    out.name = std::move(name);
    out.id = std::move(id);
    return 0;
}

bool Check_Token(const Console_Request &req, const std::string &csrf)
{
    return !csrf.empty() && Session_Check_Request(req.session.c_str(), csrf.c_str(), kAppId) == 0;
}

bool Check_Container(const std::string &name, std::string &reason)
{
    // Names go into LXC's paths: only the catalog's own.
    if (name.size() > 63 || Is_Name_Correct(name.c_str()) != 1) {
        reason = "There is no container of that name.";
        return false;
    }
    lxc_container *raw = nullptr;
    if (Get_Container(name.c_str(), &raw) != 0 || !raw) {
        reason = "The container " + name + " is not installed.";
        return false;
    }
    own::Ptr<lxc_container, lxc_container_put> c(raw);
    if (Is_Container_Running(c.get(), nullptr) != 1) {
        reason = "The container " + name + " is not running: start it first.";
        return false;
    }
    return true;
}

bool Container_Gone(const std::string &name)
{
    lxc_container *raw = nullptr;
    if (Get_Container(name.c_str(), &raw) != 0 || !raw) return true;
    own::Ptr<lxc_container, lxc_container_put> c(raw);
    int32_t init = 0;
    if (Is_Container_Running(c.get(), &init) != 1 || init <= 0) return true;
    // Field 3 of /proc/PID/stat: Z or X once the init has ended.
    FILE *f = fopen(("/proc/" + std::to_string(init) + "/stat").c_str(), "re");
    if (!f) return true;
    char line[512] = {};
    bool ended = !fgets(line, sizeof line, f);
    fclose(f);
    const char *paren = strrchr(line, ')');
    if (!ended && paren && paren[1] == ' ') ended = paren[2] == 'Z' || paren[2] == 'X';
    return ended;
}

}  // namespace console
