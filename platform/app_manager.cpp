/*
 * Switches the NAS's apps on and off and tells their state. The apps are the "App:" sections of
 * the registry, read afresh at each call; a separate state file records whether an app is on, with
 * the registry's Enabled as the starting value. App_Status_Set acts on one app only, so its
 * dependants must be switched off by the caller, in the order Get_App_Deactivate_List gives. That
 * list belongs to the caller and is released with Pkg_Free.
 */
#include "app_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conf_file.h"
#include "nas_utils.h"

namespace {

constexpr const char *kRegistry = NAS_CONF_PATH;
constexpr const char *kPrefix = "App:";

struct App {
    std::string id, start, stop;
    std::vector<std::string> depends;
    bool enabled = false;
};

std::string Value(_T_STR_PAIR_NODE_ *pairs, const char *key)
{
    char buf[1024];
    return Get_Pair_String_Value(pairs, key, sizeof buf, buf) == 0 ? buf : "";
}

// The separator added at the end flushes the last piece, and empty pieces are dropped: "a, b,,c"
// split at ',' gives a, b and c. There is no quoting, so an argument of a command can't contain a
// space.
std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text + sep) {
        if (c == sep || (sep == ' ' && c == '\t')) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else if (c != ' ' || sep == ' ') {
            cur += c;
        }
    }
    return out;
}

std::vector<App> Load_Registry()
{
    std::vector<App> apps;
    _T_STR_SECT_NODE_ *raw = nullptr;
    int saved = Get_Pair_Format();
    int rc = Read_Conf_File(kRegistry, &raw);
    Set_Pair_Format(saved);
    // Owned before rc is tested, so that the early return releases whatever was read.
    Sect_List_Ptr s(raw);
    if (rc < 0) return apps;
    for (_T_STR_SECT_NODE_ *n = s.get(); n; n = n->next) {
        if (strncmp(n->name, kPrefix, strlen(kPrefix)) != 0) continue;
        App a;
        a.id = n->name + strlen(kPrefix);
        a.start = Value(n->pairs, "Start");
        a.stop = Value(n->pairs, "Stop");
        a.depends = Split(Value(n->pairs, "Depends"), ',');
        int en = 0;
        a.enabled = Get_Pair_Boolean_Value(n->pairs, "Enabled", &en) == 0 && en;
        // An id must fit app_id together with its final zero; a longer one would be cut short in
        // the deactivate list and could name another app.
        if (!a.id.empty() && a.id.size() < sizeof(_T_PKG_{}.app_id)) apps.push_back(a);
    }
    return apps;
}

const App *Find(const std::vector<App> &apps, const std::string &id)
{
    for (const App &a : apps)
        if (a.id == id) return &a;
    return nullptr;
}

bool Is_On(const App &a)
{
    int on = a.enabled ? 1 : 0;
    std::string section = std::string(kPrefix) + a.id;
    Get_Conf_File_Boolean_Value(APP_STATE_PATH, section.c_str(), "On", &on);
    return on != 0;
}

// Runs the command without a shell; a command that hangs is killed so the
// request that switched the app never hangs with it.
int Run_Command(const std::string &command)
{
    std::vector<std::string> words = Split(command, ' ');
    if (words.empty()) return 0;  // an app without a command only changes state
    // execv doesn't search PATH, so the command has to be an absolute path.
    if (words[0][0] != '/') return -EINVAL;
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -errno;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // The new session puts the command in a process group numbered by its own pid, which lets
        // the timeout below kill its children too.
        setsid();
        execv(argv[0], argv.data());
        // Not exit, which would flush the output buffers copied from the parent a second time.
        _exit(127);
    }
    for (int waited = 0;; waited += 20) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -ECHILD;
        if (r < 0 && errno != EINTR) return -errno;
        if (waited >= APP_COMMAND_TIMEOUT_MS) {
            // The group exists only once the child has called setsid; the second kill reaches a
            // child that hasn't got that far. The waitpid then reaps it, so no zombie stays
            // behind.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -ETIMEDOUT;
        }
        Sleep_MSec(20);
    }
}

// Enabled dependants of id, deepest first.
void Collect(const std::vector<App> &apps, const std::string &id, std::set<std::string> &seen,
             std::vector<std::string> &order)
{
    for (const App &a : apps) {
        bool needs = false;
        for (const auto &d : a.depends) needs = needs || d == id;
        // seen prevents duplicates, and endless recursion when apps depend on each other in a
        // circle.
        if (!needs || seen.count(a.id)) continue;
        seen.insert(a.id);
        Collect(apps, a.id, seen, order);
        // Added after its own dependants: if b needs a and c needs b, the order for a is c, then
        // b. An app that isn't enabled is left out, but its dependants are still visited.
        if (a.enabled) order.push_back(a.id);
    }
}

}  // namespace

extern "C" {

int Get_App_Deactivate_List(const char *app_id, _T_PKG_ **list, int selector)
{
    if (!app_id || !list || selector != 1) return -EINVAL;
    return own::No_Throw([&] {
        std::vector<App> apps = Load_Registry();
        const App *target = Find(apps, app_id);
        if (!target) return -ENOENT;
        if (!target->enabled) return -EALREADY;
        std::set<std::string> seen{target->id};
        std::vector<std::string> order;
        Collect(apps, target->id, seen, order);
        order.push_back(target->id);
        _T_PKG_ *head = nullptr, **tail = &head;
        for (const auto &id : order) {
            auto *n = static_cast<_T_PKG_ *>(calloc(1, sizeof(_T_PKG_)));
            if (!n) {
                Pkg_Free(head);
                return -ENOMEM;
            }
            snprintf(n->app_id, sizeof n->app_id, "%s", id.c_str());
            n->on = 1;
            *tail = n;
            tail = &n->next;
        }
        *list = head;
        return 0;
    });
}

int App_Status_Set(const char *app_id, int on)
{
    if (!app_id) return -EINVAL;
    return own::No_Throw([&] {
        std::vector<App> apps = Load_Registry();
        const App *a = Find(apps, app_id);
        if (!a) return -ENOENT;
        mkdir(NAS_STATE_DIR, 0755);
        _T_STR_PAIR_NODE_ *raw = nullptr;
        int rc = Create_Pair_Node(&raw, "On", on ? "yes" : "no");
        Pair_List_Ptr pairs(raw);
        if (rc == 0) {
            std::string section = std::string(kPrefix) + a->id;
            int saved = Get_Pair_Format();
            Set_Pair_Format(0);
            rc = Set_Conf_File_Pair_Values(APP_STATE_PATH, section.c_str(), pairs.get());
            Set_Pair_Format(saved);
        }
        // The command runs even when the state could not be written, and the write's error is then
        // the one returned. A command that fails leaves the new state recorded.
        int run = Run_Command(on ? a->start : a->stop);
        return rc != 0 ? rc : run;
    });
}

// 1 for on, 0 for off, -ENOENT for an app the registry doesn't list.
int App_Status_Get(const char *app_id)
{
    if (!app_id) return -EINVAL;
    std::vector<App> apps = Load_Registry();
    const App *a = Find(apps, app_id);
    return a ? (Is_On(*a) ? 1 : 0) : -ENOENT;
}

void Pkg_Free(_T_PKG_ *list)
{
    while (list) {
        _T_PKG_ *next = list->next;
        free(list);
        list = next;
    }
}

}  // extern "C"
