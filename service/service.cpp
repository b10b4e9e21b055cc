// pellucor-service: what the NAS runs for the app at boot and at shutdown.
//
//   pellucor-service start   merge the shipped catalog, normalise the root
//                            filesystem mounts, start the container marked
//                            to start at boot
//   pellucor-service stop    stop every container
//
// Exit status as service managers read it: 0 done, 1 a step failed (each
// failure named on stderr), 2 bad usage.
#include <errno.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "holders.h"
#include "korvane_linux.h"
#include "paths.h"

namespace {

// rc: a negative errno-style result to name, or 1 when the text says it all.
int Fail(const char *what, int rc)
{
    if (rc < 0 && rc > -4096)
        fprintf(stderr, "pellucor-service: %s: %s\n", what, strerror(-rc));
    else
        fprintf(stderr, "pellucor-service: %s\n", what);
    return 1;
}

bool Is_Installed(const char *name)
{
    std::string rootfs = std::string(LXC_PATH "/") + name + "/rootfs";
    struct stat st;
    return lstat(rootfs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The container that carries the start-at-boot mark, if any ("" for none).
std::string Boot_Container()
{
    _T_SIMPLE_INFO_ *raw = nullptr;
    if (Get_Containers_List(&raw) != 0) return std::string();
    Info_List_Ptr list(raw);
    for (_T_SIMPLE_INFO_ *e = list.get(); e; e = e->next) {
        _T_SETTINGS_ *s = nullptr;
        if (Read_Container_Conf(e->name, &s) != 0) continue;
        Mem_Ptr<_T_SETTINGS_> settings(s);
        if (settings->auto_start == 1) return e->name;
    }
    return std::string();
}

bool Is_Running(const char *name)
{
    lxc_container *c = nullptr;
    if (Get_Container(name, &c) != 0) return false;
    Lxc_Ptr handle(c);
    return Is_Container_Running(handle.get(), nullptr) == 1;
}

// The merge's results in words; a first install's move of the shipped
// catalog into place is no failure.
int Merge(bool had_catalog)
{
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
    int failed = 0;
    struct stat st;
    failed |= Merge(stat(CATALOG_PATH, &st) == 0);
    int rc = Preprocess_Configs();
    if (rc < 0)
        failed |= Fail("cannot normalise the root filesystem mounts: check the catalog and each container's "
                       "lxc.rootfs.mount in " LXC_PATH "/NAME/config",
                       rc);

    Start_Auto_Container();
    // The library does not say whether the start worked: look.
    std::string boot = Boot_Container();
    if (!boot.empty() && !Is_Running(boot.c_str())) {
        std::string what = "container \"" + boot + "\" is marked to start at boot but did not start";
        if (!Is_Installed(boot.c_str())) what += " (it is not installed)";
        failed |= Fail(what.c_str(), 1);
    }
    if (!failed) {
        if (boot.empty())
            printf("pellucor-service: started; no container is marked to start at boot\n");
        else
            printf("pellucor-service: started; container \"%s\" is running\n", boot.c_str());
    }
    return failed;
}

int Stop()
{
    Stop_All_Container();
    lxc_container **handles = nullptr;
    char **names = nullptr;
    int n = list_active_containers(LXC_PATH, &names, &handles);
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        // A name held by anyone but root's monitor is no container left running.
        if (names && names[i] && handles && handles[i] && Is_Container_Running(handles[i], nullptr)) {
            std::string what = std::string("container \"") + names[i] + "\" is still running";
            failed |= Fail(what.c_str(), 1);
        }
        if (names) free(names[i]);
        if (handles && handles[i]) lxc_container_put(handles[i]);
    }
    free(names);
    free(handles);
    if (!failed) printf("pellucor-service: stopped; no container is running\n");
    return failed;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || (strcmp(argv[1], "start") != 0 && strcmp(argv[1], "stop") != 0)) {
        fputs("usage: pellucor-service start|stop\n", stderr);
        return 2;
    }
    try {
        return strcmp(argv[1], "start") == 0 ? Start() : Stop();
    } catch (const std::bad_alloc &) {
        fputs("pellucor-service: out of memory\n", stderr);
        return 1;
    }
}
