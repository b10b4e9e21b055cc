// Per-container settings file: network interface, HDMI, VNC, start at boot,
// shared folder.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "autostart.h"
#include "file_lock.h"
#include "holders.h"
#include "kept_settings.h"
#include "korvane_linux.h"
#include "paths.h"

namespace {

int Read_Settings_File(const char *name, Sect_List_Ptr &out)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, SETTINGS_PATH_FMT, name);
    Set_Pair_Format(1);
    _T_STR_SECT_NODE_ *s = nullptr;
    int rc = Read_Conf_File(path, &s);
    out.reset(s);
    if (rc < 0) return rc;
    // Every key lives in the first section; a file without one is unusable.
    return out ? 0 : -ENODATA;
}

// A section name that can stand for a container folder: the keys before the
// first header (section "") and names that would leave the containers
// folder are none.
bool Is_Container_Name(const char *name)
{
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

}  // namespace

extern "C" {

int Read_Container_Conf(const char *name, _T_SETTINGS_ **settings)
{
    if (!name || !settings) return -EINVAL;
    own::Mem<_T_SETTINGS_> rec(static_cast<_T_SETTINGS_ *>(malloc(sizeof(_T_SETTINGS_))));
    if (!rec) return -ENOMEM;
    Sect_List_Ptr file;
    int rc = Read_Settings_File(name, file);
    if (rc != 0) return rc;
    _T_STR_PAIR_NODE_ *pairs = file->pairs;
    if ((rc = Get_Pair_String_Value(pairs, "NET", sizeof rec->net, rec->net)) != 0) return rc;
    if ((rc = Get_Pair_Integer_Value(pairs, "HDMI", &rec->hdmi)) != 0) return rc;
    if ((rc = Get_Pair_Integer_Value(pairs, "VNC_REMOTE", &rec->vnc_remote)) != 0) return rc;
    if (Get_Pair_Integer_Value(pairs, "AUTO_START", &rec->auto_start) != 0) rec->auto_start = 0;
    if ((rc = Get_Pair_Integer_Value(pairs, "SHARE_FOLDER", &rec->share_folder)) != 0) return rc;
    *settings = rec.release();
    return 0;
}

int Set_Container_Conf(const char *name, _T_SETTINGS_ *settings)
{
    if (!name || !settings) return -EINVAL;
    Sect_List_Ptr file;
    int rc = Read_Settings_File(name, file);
    if (rc != 0) return rc;
    // The record's text may lack its terminator; never read past the field.
    char net[sizeof settings->net + 1];
    memcpy(net, settings->net, sizeof settings->net);
    net[sizeof settings->net] = '\0';
    _T_STR_PAIR_NODE_ **pairs = &file->pairs;
    if ((rc = Set_Pair_String_Value(pairs, "NET", net)) != 0) return rc;
    if ((rc = Set_Pair_Integer_Value(pairs, "HDMI", settings->hdmi ? 1 : 0)) != 0) return rc;
    if ((rc = Set_Pair_Integer_Value(pairs, "VNC_REMOTE", settings->vnc_remote ? 1 : 0)) != 0) return rc;
    if ((rc = Set_Pair_Integer_Value(pairs, "AUTO_START", settings->auto_start ? 1 : 0)) != 0) return rc;
    if ((rc = Set_Pair_Integer_Value(pairs, "SHARE_FOLDER", settings->share_folder ? 1 : 0)) != 0) return rc;
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, SETTINGS_PATH_FMT, name);
    rc = Update_Conf_File(path, file.get());
    return rc < 0 ? rc : 0;
}

void Disable_All_Container_Autostart() { Disable_Other_Container_Autostart(nullptr); }

}  // extern "C"

void Disable_Other_Container_Autostart(const char *keep)
{
    // The catalog's section names, not the container list: the list refuses
    // the whole catalog over one incomplete section, and a mark left behind
    // would give two containers the boot start.
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(CATALOG_PATH, &raw);
    Sect_List_Ptr catalog(raw);
    if (rc < 0) return;
    for (_T_STR_SECT_NODE_ *sect = catalog.get(); sect; sect = sect->next) {
        if (!Is_Container_Name(sect->name) || (keep && strcmp(sect->name, keep) == 0)) continue;
        _T_SETTINGS_ *s = nullptr;
        if (Read_Container_Conf(sect->name, &s) != 0) continue;
        own::Mem<_T_SETTINGS_> rec(s);
        if (rec->auto_start == 1) {
            rec->auto_start = 0;
            Set_Container_Conf(sect->name, rec.get());
        }
    }
}

int Restore_Kept_Settings(const char *name, const _T_SETTINGS_ *kept, int wait_ms)
{
    if (!name || !kept) return -EINVAL;
    // What set-settings writes under this lock is read and written back in
    // one piece.
    RAIIful::Lock global;
    if (global.Get(GLOBAL_LOCK_NAME, wait_ms) != 0) return -ENOLCK;
    _T_SETTINGS_ *raw = nullptr;
    int rc = Read_Container_Conf(name, &raw);
    if (rc != 0) return rc;
    own::Mem<_T_SETTINGS_> now(raw);
    memcpy(now->net, kept->net, sizeof now->net);
    now->hdmi = kept->hdmi;
    return Set_Container_Conf(name, now.get());
}
