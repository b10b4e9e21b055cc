// Catalog merge: containers that a new release of the app ships are added to
// the installed catalog; the user's own entries are never overwritten.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string_view>
#include <unordered_set>

#include "file_lock.h"
#include "holders.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"

extern "C" {

// Appends the shipped catalog's new sections to the installed catalog, then
// removes the shipped catalog. Non-negative on success. Running out of memory
// while merging is not a result: std::bad_alloc reaches the caller, with the
// lists freed and the lock released on the way.
int Merge_Cotainer_Config()
{
    RAIIful::Lock lock;
    if (lock.Get(GLOBAL_LOCK_NAME) < 0) return -ENOLCK;

    if (Is_Regular_File(1, SHIPPED_CATALOG_PATH) != 1) return 0;
    // A first install has no catalog of its own yet: the shipped one becomes it.
    if (Is_Regular_File(1, CATALOG_PATH) != 1 && rename(SHIPPED_CATALOG_PATH, CATALOG_PATH) != 0) return -errno;

    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(CATALOG_PATH, &raw);
    Sect_Ptr installed(raw);
    if (rc < 0) return -EINVAL;

    raw = nullptr;
    rc = Read_Conf_File(SHIPPED_CATALOG_PATH, &raw);
    Sect_Ptr shipped(raw);
    if (rc < 0) return -ENFILE;
    int result = rc;

    // Names as installed; the views point into the installed nodes, which stay
    // put while sections are appended after them.
    std::unordered_set<std::string_view> known;
    _T_STR_SECT_NODE_ *last = nullptr;
    for (_T_STR_SECT_NODE_ *s = installed.get(); s; s = s->next) {
        known.insert(s->name);
        last = s;
    }

    // Each shipped section is moved into the installed list or freed, never
    // copied; nothing below allocates.
    bool changed = false;
    while (shipped) {
        Sect_Ptr sect(shipped.release());
        shipped.reset(sect->next);
        sect->next = nullptr;
        if (known.count(sect->name)) continue;  // sect frees it
        _T_STR_SECT_NODE_ *moved = sect.release();
        if (last)
            last->next = moved;
        else
            installed.reset(moved);
        last = moved;
        changed = true;
    }

    if (changed) {
        result = Update_Conf_File(CATALOG_PATH, installed.get());
        // Kept after a failed write, so the next call merges again.
        if (result >= 0) unlink(SHIPPED_CATALOG_PATH);
    } else {
        unlink(SHIPPED_CATALOG_PATH);
    }
    return result;
}

}  // extern "C"
