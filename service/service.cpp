// pellucor-service: what the NAS runs for the app at boot and at shutdown.
//
//   pellucor-service start   purge expired login sessions, merge the
//                            shipped catalog, normalise the root
//                            filesystem mounts, start the container marked
//                            to start at boot (the first in the catalog, when
//                            several are: the others are named, on stdout and
//                            in the system log, as not started)
//   pellucor-service backup-due
//                            back up each container whose backup schedule
//                            is due (the hourly timer runs it)
//   pellucor-service stop    cancel running installs (one already starting
//                            its container is waited for), then stop every
//                            container cleanly (its halt signal; killed
//                            after 30 s, and named)
//
// Exit status as service managers read it: 0 done, 1 a step failed (each
// failure named on stderr and in the system log, with the library's reason
// when it recorded one), 2 bad usage.
#include <errno.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <new>
#include <string>
#include <vector>

#include "backup_due.h"
#include "conf_file.h"
#include "failure_reason.h"
#include "file_lock.h"
#include "korvane_linux.h"
#include "own.h"
#include "paths.h"
#include "retire.h"
#include "runtime/clean_stop.h"
#include "session_store.h"
#include "usage.h"

namespace {

// A stop waits for an install that is starting its container this many
// times this long, cancelling again in between whatever install began since.
constexpr int kInstallRounds = 24;
constexpr int kInstallWaitMs = 5000;

using Lxc_Ptr = own::Ptr<lxc_container, lxc_container_put>;
using Sect_List_Ptr = own::Ptr<_T_STR_SECT_NODE_, Release_Sect_List>;

// rc: a negative errno-style result to name, or 1 when the text says it all.
// The reason of the failed step follows, when there is one: by default the
// one the library recorded last.
int Fail(const char *what, int rc, const char *reason = Get_Failure_Reason())
{
    char line[1024];
    if (rc < 0 && rc > -4096)
        snprintf(line, sizeof line, "%s: %s", what, strerror(-rc));
    else
        snprintf(line, sizeof line, "%s", what);
    const char *sep = reason[0] ? ": " : "";
    fprintf(stderr, "pellucor-service: %s%s%s\n", line, sep, reason);
    syslog(LOG_ERR, "%s%s%s", line, sep, reason);
    Clear_Failure_Reason();
    return 1;
}

// What the stops had to do by force (a container killed when it did not
// halt in time): no failure, as the container is stopped, but the owner
// hears of it.
void Tell_Stop_Notices()
{
    const char *notices = Get_Stop_Notices();
    if (notices[0]) {
        printf("pellucor-service: %s\n", notices);
        syslog(LOG_WARNING, "%s", notices);
    }
    Clear_Stop_Notices();
}

bool Is_Installed(const char *name)
{
    std::string rootfs = std::string(LXC_PATH "/") + name + "/rootfs";
    struct stat st;
    return lstat(rootfs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The catalog's section names that can stand for a container, in catalog
// order. Read directly: the container list refuses the whole catalog over one
// incomplete section.
std::vector<std::string> Catalog_Names()
{
    std::vector<std::string> names;
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(CATALOG_PATH, &raw);
    Sect_List_Ptr catalog(raw);
    if (rc < 0) return names;
    for (_T_STR_SECT_NODE_ *s = catalog.get(); s; s = s->next) {
        std::string name = s->name;
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
        names.push_back(name);
    }
    return names;
}

// The containers that carry the start-at-boot mark, in catalog order.
std::vector<std::string> Boot_Containers()
{
    std::vector<std::string> marked;
    for (const std::string &name : Catalog_Names()) {
        _T_SETTINGS_ *s = nullptr;
        if (Read_Container_Conf(name.c_str(), &s) != 0) continue;
        own::Mem<_T_SETTINGS_> settings(s);
        if (settings->auto_start == 1) marked.push_back(name);
    }
    return marked;
}

// The merge's results in words; a first install's move of the shipped
// catalog into place is no failure.
int Merge(bool had_catalog)
{
    Clear_Failure_Reason();
    int rc = Merge_Cotainer_Config();
    if (rc >= 0) return 0;
    struct stat st;
    bool shipped_left = stat(SHIPPED_CATALOG_PATH, &st) == 0;
    if (rc == -ENFILE && !had_catalog && !shipped_left && stat(CATALOG_PATH, &st) == 0) return 0;
    switch (rc) {
    case -ENOLCK: return Fail("cannot merge the shipped catalog: the container lock is held elsewhere", 1);
    case -EINVAL: return Fail("cannot merge the shipped catalog: " CATALOG_PATH " cannot be read", 1);
    case -ENFILE: return Fail("cannot merge the shipped catalog: " SHIPPED_CATALOG_PATH " cannot be read", 1);
    default: return Fail("cannot merge the shipped catalog into " CATALOG_PATH, rc);
    }
}

int Start()
{
    // Login sessions that ended while the NAS was off go now, unasked.
    Session_Purge_Expired();
    // What a removal cut short by the power left out of place goes too.
    int failed = 0;
    Clear_Failure_Reason();
    if (int left = Clear_All_Retired_Trees(); left > 0) {
        const std::string what =
            "cannot delete what " + std::to_string(left) + " cut-short removals left in the container folders";
        failed |= Fail(what.c_str(), 1);
    }
    struct stat st;
    failed |= Merge(stat(CATALOG_PATH, &st) == 0);
    Clear_Failure_Reason();
    int rc = Preprocess_Configs();
    if (rc < 0)
        failed |= Fail(
            "cannot normalise the root filesystem mounts: check the catalog and each container's "
            "lxc.rootfs.mount in " LXC_PATH "/NAME/config",
            rc);

    // One container runs at a time: the first marked one boots, and every
    // other mark is named so that the owner sees which did not.
    std::vector<std::string> marked = Boot_Containers();
    std::string boot = marked.empty() ? std::string() : marked.front();
    int started = 0;
    std::string start_reason;
    if (!boot.empty()) {
        Clear_Failure_Reason();
        started = Start_Container(boot.c_str(), 2);
        start_reason = Get_Failure_Reason();
        Tell_Stop_Notices();
    }
    // The start's result does not say whether the container still runs: look.
    if (!boot.empty() && !Is_Container_Name_Running(boot.c_str())) {
        std::string what = "container \"" + boot + "\" is marked to start at boot but did not start";
        if (!Is_Installed(boot.c_str())) what += " (it is not installed)";
        if (started != 0) what += " (result " + std::to_string(started) + ")";
        failed |= Fail(what.c_str(), 1, start_reason.c_str());
    }
    for (size_t i = 1; i < marked.size(); ++i) {
        std::string what = "container \"" + marked[i] +
                           "\" is also marked to start at boot but was not started: one container runs at a time, "
                           "and \"" +
                           boot + "\" comes first in the catalog";
        printf("pellucor-service: %s\n", what.c_str());
        syslog(LOG_WARNING, "%s", what.c_str());
    }
    if (!failed) {
        if (boot.empty())
            printf("pellucor-service: started; no container is marked to start at boot\n");
        else
            printf("pellucor-service: started; container \"%s\" is running\n", boot.c_str());
    }
    return failed;
}

// Cancels, as stop-install does, every install whose installer still runs
// and has not begun starting its container.
void Cancel_Installs()
{
    for (const std::string &name : Catalog_Names()) {
        _T_PROGRESS_DATA_ rec{};
        // A dead installer reads as status -1: only live ones are cancelled.
        if (Get_Install_Progress(name.c_str(), &rec) != 0 || rec.status < 0 || rec.status > 1) continue;
        if (Stop_Install_Progress(name.c_str(), false) == 0)
            printf("pellucor-service: cancelled the install of \"%s\"\n", name.c_str());
    }
}

int Stop()
{
    int failed = 0;
    // An installer holds the progress-file lock to its end, and an install
    // takes it before its installer exists: held here, no install runs on
    // to start a container behind this stop.
    RAIIful::Lock installs;
    for (int round = 0; round < kInstallRounds && !installs.Held(); ++round) {
        Cancel_Installs();
        installs.Get(PROGRESS_LOCK_NAME, kInstallWaitMs);
    }
    if (!installs.Held()) failed |= Fail("an install still runs: its container may start after this stop", 1);
    Clear_Failure_Reason();
    // Each container is halted cleanly, and killed only when it does not
    // end within the wait.
    Stop_All_Container();
    Tell_Stop_Notices();
    lxc_container **handles_raw = nullptr;
    char **names_raw = nullptr;
    int n = list_active_containers(LXC_PATH, &names_raw, &handles_raw);
    own::Mem<lxc_container *> handles(handles_raw);
    own::Mem<char *> names(names_raw);
    for (int i = 0; i < n; ++i) {
        own::Mem<char> name(names ? names.get()[i] : nullptr);
        Lxc_Ptr handle(handles ? handles.get()[i] : nullptr);
        // A name held by anyone but root's monitor is no container left running.
        if (name && handle && Is_Container_Running(handle.get(), nullptr)) {
            std::string what = std::string("container \"") + name.get() + "\" is still running";
            failed |= Fail(what.c_str(), 1);
        }
    }
    if (!failed) printf("pellucor-service: stopped; no container is running\n");
    return failed;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 ||
        (strcmp(argv[1], "start") != 0 && strcmp(argv[1], "stop") != 0 && strcmp(argv[1], "backup-due") != 0)) {
        fputs("usage: pellucor-service start|stop|backup-due\n", stderr);
        return 2;
    }
    openlog("pellucor-service", LOG_PID, LOG_DAEMON);
    try {
        if (strcmp(argv[1], "backup-due") == 0) return Back_Up_Due();
        return strcmp(argv[1], "start") == 0 ? Start() : Stop();
    } catch (const std::bad_alloc &) {
        fputs("pellucor-service: out of memory\n", stderr);
        return 1;
    }
}
