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

namespace {

// Keys before a catalog's first section header belong to no container; the
// installed catalog would show them as a section without a name.
bool Is_Unnamed(const _T_STR_SECT_NODE_ *s) { return s->name[0] == '\0'; }

// Moves every section of from that has a name not in known to the end of
// to (last is its last node, or null); the others are freed. True when any
// moved. Moves, never copies: nothing here allocates beyond known's lookups.
bool Move_New_Sections(Sect_List_Ptr &from, Sect_List_Ptr &to, _T_STR_SECT_NODE_ *last,
                       const std::unordered_set<std::string_view> &known)
{
    bool moved_any = false;
    while (from) {
        Sect_List_Ptr sect(from.release());
        from.reset(sect->next);
        sect->next = nullptr;
        if (Is_Unnamed(sect.get()) || known.count(sect->name)) continue;  // sect frees it
        _T_STR_SECT_NODE_ *moved = sect.release();
        if (last)
            last->next = moved;
        else
            to.reset(moved);
        last = moved;
        moved_any = true;
    }
    return moved_any;
}

// A first install has no catalog of its own yet: the shipped one becomes it,
// without keys outside its sections.
int Take_Shipped_Catalog()
{
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(SHIPPED_CATALOG_PATH, &raw);
    Sect_List_Ptr shipped(raw);
    if (rc < 0) return -ENFILE;
    bool unnamed = false;
    for (_T_STR_SECT_NODE_ *s = shipped.get(); s; s = s->next) unnamed = unnamed || Is_Unnamed(s);
    if (!unnamed) return rename(SHIPPED_CATALOG_PATH, CATALOG_PATH) == 0 ? 0 : -errno;

    Sect_List_Ptr kept;
    Move_New_Sections(shipped, kept, nullptr, {});
    if ((rc = Update_Conf_File(CATALOG_PATH, kept.get())) < 0) return rc;
    unlink(SHIPPED_CATALOG_PATH);
    return 0;
}

}  // namespace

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
    if (Is_Regular_File(1, CATALOG_PATH) != 1) {
        int rc = Take_Shipped_Catalog();
        if (rc < 0) return rc;
    }

    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(CATALOG_PATH, &raw);
    Sect_List_Ptr installed(raw);
    if (rc < 0) return -EINVAL;

    raw = nullptr;
    rc = Read_Conf_File(SHIPPED_CATALOG_PATH, &raw);
    Sect_List_Ptr shipped(raw);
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
    bool changed = Move_New_Sections(shipped, installed, last, known);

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
