// Starting, stopping and removing containers. One container runs at a time:
// every start stops all others first, and starts take turns under a lock of
// their own, so the last start wins whoever asks (page, installer, boot).
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "file_lock.h"
#include "holders.h"
#include "runtime/display_devices.h"
#include "runtime/id_map.h"
#include "runtime/share_seal.h"
#include "korvane_linux.h"
#include "nas_net.h"
#include "nas_utils.h"
#include "paths.h"

namespace {

// Held across a whole start (every attempt of it). Taken while the global
// container lock or the progress-file lock may be held (a restart from the
// settings, the installer), so whoever holds it takes neither.
constexpr const char *kStartLockName = "korvane_linux_start";
// Long enough for a few other starts ahead of this one.
constexpr int kStartLockWaitMs = 120000;

int Attempt_Start(const char *name)
{
    _T_SETTINGS_ *raw = nullptr;
    if (Read_Container_Conf(name, &raw) != 0) return -230;
    Mem_Ptr<_T_SETTINGS_> settings(raw);
    lxc_container *c = nullptr;
    if (Get_Container(name, &c) != 0) return -61;
    Lxc_Ptr handle(c);
    if (Is_Container_Running(handle.get(), nullptr)) return -114;
    Stop_All_Container();
    if (Set_Network(name, settings->net, settings->net) != 0) return -64;
    if (Set_Mount_Share_Folder(name, settings->share_folder) != 0) return -19;
    if (Seal_Shared_Folders(name) != 0) return -19;
    // Never privileged: a container from before id maps gets its block and
    // its owners now, once.
    Id_Map map;
    if (Claim_Id_Map(name, map) != 0 || Prepare_Owners(name, map) != 0) return -1;
    // The handle read the configuration when it was opened, before the net
    // and share fragments were rewritten: start from what is on disk now.
    handle->clear_config(handle.get());
    if (!handle->load_config(handle.get(), nullptr)) return -1;
    if (Apply_Id_Map(handle.get(), map) != 0) return -1;
    if (Apply_Display_Devices(handle.get(), name, settings->hdmi, map) != 0) return -1;
    if (!handle->start(handle.get(), 0, nullptr)) return -1;
    return 0;
}

// Hands the console back to the NAS's own terminal; kbd may be absent.
void Switch_Console()
{
    static const char *const kChvt[] = {"/usr/bin/chvt", "/bin/chvt"};
    for (const char *path : kChvt) {
        if (Is_Regular_File(1, path) != 1) continue;
        const char *const argv[] = {path, "2", nullptr};
        Execute_Command(argv);
        return;
    }
}

int Remove_Progress_Entry(const char *name)
{
    RAIIful_Json doc(Json_From_File(PROGRESS_PATH));
    Json_Dict_Remove(doc.Get(), name);
    return Json_To_File(PROGRESS_PATH, doc.Get());
}

}  // namespace

extern "C" {

int Start_Container(const char *name, int retries)
{
    if (retries < 0 || !name) return -1;
    RAIIful::Lock turn;
    if (turn.Get(kStartLockName, kStartLockWaitMs) < 0) return -37;
    int rc = -1;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        rc = Attempt_Start(name);
        if (rc == 0) break;
    }
    return rc;
}

int Stop_Container(const char *name)
{
    lxc_container *c = nullptr;
    if (!name || Get_Container(name, &c) != 0) return -61;
    Lxc_Ptr handle(c);
    if (!Is_Container_Running(handle.get(), nullptr)) return -114;
    if (!handle->stop(handle.get())) return -1;
    Switch_Console();
    return 0;
}

int Restart_Container(const char *name)
{
    int rc = Stop_Container(name);
    if (rc == 0) return Start_Container(name, 2);
    if (rc == -114) return 0;
    return rc;
}

void Stop_All_Container()
{
    lxc_container **handles = nullptr;
    int n = list_active_containers(LXC_PATH, nullptr, &handles);
    if (n <= 0) {
        free(handles);
        return;
    }
    for (int i = 0; i < n; ++i)
        if (handles[i]) handles[i]->stop(handles[i]);
    for (int i = 0; i < n; ++i)
        if (handles[i]) lxc_container_put(handles[i]);
    free(handles);
}

void Start_Auto_Container()
{
    _T_SIMPLE_INFO_ *raw = nullptr;
    if (Get_Containers_List(&raw) != 0 || !raw) return;
    Info_List_Ptr list(raw);
    for (_T_SIMPLE_INFO_ *e = list.get(); e; e = e->next) {
        _T_SETTINGS_ *s = nullptr;
        if (Read_Container_Conf(e->name, &s) != 0) continue;
        Mem_Ptr<_T_SETTINGS_> settings(s);
        if (settings->auto_start == 1) Start_Container(e->name, 2);
    }
}

int Hide_Container(const char *name, bool remove)
{
    RAIIful::Lock global;
    if (global.Get(GLOBAL_LOCK_NAME) < 0) return -37;
    if (!name || Is_Name_Correct(name) == 0) return -22;
    int rc = Stop_Container(name);
    if (rc != 0 && rc != -114) return rc;
    Set_Conf_File_Section(CATALOG_PATH, name, nullptr);
    if (!remove) return 0;

    {
        lxc_container *c = nullptr;
        if (Get_Container(name, &c) != 0) return -1;
        Lxc_Ptr handle(c);
        if (!handle->destroy(handle.get())) return -1;
    }
    {
        RAIIful::Lock progress;
        if (progress.Get(PROGRESS_LOCK_NAME) < 0) return -37;
        rc = Remove_Progress_Entry(name);
        if (rc < 0) return rc;
    }
    // Its address on the NAT network goes with it.
    Set_Nat_Dhcp_Host(name, nullptr);
    char folder[PATH_BUFFER_SIZE];
    snprintf(folder, sizeof folder, LXC_PATH "/%s", name);
    rc = Remove_Folder_Tree(folder, 0, nullptr);
    return (rc >= 0 || rc == -ENOENT) ? 0 : rc;
}

}  // extern "C"
