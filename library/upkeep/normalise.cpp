// Root filesystem mount normalisation: every container's "lxc.rootfs.mount"
// is stored as the path the kernel would resolve it to, so comparisons of
// mount paths by text hold.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "file_lock.h"
#include "holders.h"
#include "korvane_linux.h"
#include "paths.h"

namespace {

constexpr const char *kMountKey = "lxc.rootfs.mount";

// A section name always fits, so the path is never cut short.
static_assert(sizeof(LXC_CONFIG_PATH_FMT) + CONF_SECT_NAME_SIZE <= PATH_BUFFER_SIZE, "config path buffer");

// Rewrites one container's mount value where its canonical form differs.
int Normalise_Container(const char *name)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, LXC_CONFIG_PATH_FMT, name);

    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(path, &raw);
    Sect_List_Ptr config(raw);
    if (rc < 0) return rc;

    char *value = nullptr;
    rc = Get_Sect_String_Pointer(config.get(), "", kMountKey, &value);
    if (rc < 0) return rc;

    char canonical[PATH_MAX];
    if (!realpath(value, canonical)) {
        if (errno == ENOMEM) throw std::bad_alloc();  // not a fault of the path
        return -errno;
    }
    if (strcmp(canonical, value) == 0) return 0;  // leave the file alone

    raw = config.release();
    rc = Set_Sect_String_Value(&raw, "", kMountKey, canonical);
    config.reset(raw);
    if (rc < 0) return rc;
    rc = Update_Conf_File(path, config.get());
    return rc < 0 ? rc : 0;
}

}  // namespace

extern "C" {

// Stores each catalogued container's root filesystem mount in canonical form,
// in catalog order; the first failure ends the run with its result. Running
// out of memory is not a result: std::bad_alloc reaches the caller, with the
// lists freed and the lock released on the way.
int Preprocess_Configs()
{
    RAIIful::Lock lock;
    if (lock.Get(GLOBAL_LOCK_NAME) < 0) return -ENOLCK;

    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(CATALOG_PATH, &raw);
    Sect_List_Ptr catalog(raw);
    if (rc < 0) return rc;

    for (_T_STR_SECT_NODE_ *s = catalog.get(); s; s = s->next) {
        rc = Normalise_Container(s->name);
        if (rc < 0) return rc;
    }
    return 0;
}

}  // extern "C"
