// Starting, stopping and removing containers. One container runs at a time:
// every start stops all others first, and starts take turns under a lock of
// their own, so the last start wins whoever asks (page, installer, boot).
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "failure_reason.h"
#include "file_lock.h"
#include "holders.h"
#include "korvane_linux.h"
#include "monitor.h"
#include "nas_net.h"
#include "nas_utils.h"
#include "paths.h"
#include "result_codes.h"
#include "runtime/clean_stop.h"
#include "runtime/desktop_folder.h"
#include "runtime/device_rules.h"
#include "runtime/display_devices.h"
#include "runtime/id_map.h"
#include "runtime/image_config.h"
#include "runtime/share_mount.h"
#include "runtime/share_seal.h"

namespace {

// Held across a whole start (every attempt of it); the last of the app's
// locks in their order (paths.h): whoever holds it takes no other.
constexpr const char *kStartLockName = START_LOCK_NAME;
constexpr int kStartLockWaitMs = START_LOCK_WAIT_MS;

// Records why name did not start; gives rc.
__attribute__((format(printf, 3, 4))) int Start_Failed(int rc, const char *name, const char *format, ...)
{
    char what[200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(what, sizeof what, format, ap);
    va_end(ap);
    Set_Failure_Reason("can't start %s: %s", name, what);
    return rc;
}

// Which version of a file is on disk: an atomic rewrite makes a new inode.
struct File_Version {
    ino_t ino = 0;
    timespec mtime{};
    off_t size = -1;
    bool operator==(const File_Version &o) const
    {
        return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
    }
};

// The versions of the fragments the app rewrites before a start (net,
// share); a file that is not there reads as size -1.
std::pair<File_Version, File_Version> Fragment_Versions(const char *name)
{
    auto version = [](const char *format, const char *name) {
        char path[PATH_BUFFER_SIZE];
        snprintf(path, sizeof path, format, name);
        struct stat st;
        File_Version v;
        if (stat(path, &st) == 0) v = {st.st_ino, st.st_mtim, st.st_size};
        return v;
    };
    return {version(NET_PATH_FMT, name), version(SHARE_PATH_FMT, name)};
}

// LXC's own words about the handle's last failure, when it kept any.
const char *Lxc_Words(lxc_container *handle) { return handle->error_string ? handle->error_string : "no details"; }

int Attempt_Start(const char *name)
{
    _T_SETTINGS_ *raw = nullptr;
    if (int rc = Read_Container_Conf(name, &raw); rc != 0)
        return Start_Failed(START_NO_SETTINGS, name, "its settings can't be read (result %d)", rc);
    own::Mem<_T_SETTINGS_> settings(raw);
    // Taken before the handle reads them: unchanged after the preparation,
    // the handle's configuration is what is on disk.
    const auto fragments = Fragment_Versions(name);
    lxc_container *c = nullptr;
    if (Get_Container(name, &c) != 0) return Start_Failed(-ENODATA, name, "LXC has no such container");
    Lxc_Ptr handle(c);
    if (Is_Container_Running(handle.get(), nullptr)) return Start_Failed(-EALREADY, name, "it runs already");
    Stop_All_Container();
    if (int rc = Set_Network(name, settings->net, settings->net); rc != 0)
        return Start_Failed(-ENONET, name, "can't attach it to the network %s (result %d)", settings->net, rc);
    if (int rc = Set_Mount_Share_Folder(name, settings->share_folder); rc != 0)
        return Start_Failed(-ENODEV, name, "can't write its shared folder file (result %d)", rc);
    if (int rc = Seal_Shared_Folders(name); rc != 0)
        return Start_Failed(-ENODEV, name, "can't make its shared folders nosuid,nodev: %s", strerror(-rc));
    // Never privileged: a container from before id maps gets its block and
    // its owners now, once.
    Id_Map map;
    if (int rc = Claim_Id_Map(name, map); rc != 0) return Start_Failed(-1, name, "no ids for it: %s", strerror(-rc));
    if (int rc = Prepare_Owners(name, map); rc != 0)
        return Start_Failed(-1, name, "can't give its files their owners: %s", strerror(-rc));
    // The handle read the configuration when it was opened: when the net or
    // share fragment was rewritten since, start from what is on disk now.
    if (!(Fragment_Versions(name) == fragments)) {
        handle->clear_config(handle.get());
        if (!handle->load_config(handle.get(), nullptr))
            return Start_Failed(-1, name, "LXC can't load its configuration (%s)", Lxc_Words(handle.get()));
    }
    // The distribution's settings first, so the id map and device rules
    // below win over anything they say.
    Clear_Failure_Reason();
    if (Apply_Image_Config(handle.get(), name) != 0) return Start_Failed(-1, name, "%s", Get_Failure_Reason());
    Nodev_Root_Bind nodev_root(name);
    Clear_Failure_Reason();
    if (Apply_Id_Map(handle.get(), map) != 0) {
        // The nodev bind of its root says why itself; else LXC refused an item.
        const std::string why = Get_Failure_Reason();
        if (!why.empty()) return Start_Failed(-1, name, "%s", why.c_str());
        return Start_Failed(-1, name, "LXC refused its id map (%s)", Lxc_Words(handle.get()));
    }
    Shared_Views views(name);
    if (int rc = Mount_Shared_Folders(handle.get(), name, map); rc != 0)
        return Start_Failed(-ENODEV, name, "%s", Get_Failure_Reason());
    if (Apply_Display_Devices(handle.get(), name, settings->hdmi, map) != 0)
        return Start_Failed(-1, name, "the display devices could not be given to it");
    if (int rc = Apply_Desktop_Folder(handle.get(), name, settings->vnc_remote, map); rc != 0)
        return Start_Failed(-1, name, "can't make its desktop folder: %s", strerror(-rc));
    if (!handle->start(handle.get(), 0, nullptr)) {
        char holder[200];
        if (Describe_Foreign_Command_Socket(LXC_PATH, name, holder, sizeof holder) == 1)
            return Start_Failed(-1, name, "its LXC command socket %s", holder);
        return Start_Failed(-1, name, "LXC could not start it (%s)", Lxc_Words(handle.get()));
    }
    return 0;
}

// True when the container folder's entry is there with that type (not followed).
bool Has_Entry(const char *format, const char *name, mode_t type)
{
    char path[PATH_BUFFER_SIZE];
    struct stat st;
    snprintf(path, sizeof path, format, name);
    return lstat(path, &st) == 0 && (st.st_mode & S_IFMT) == type;
}
bool Has_Rootfs(const char *name) { return Has_Entry(ROOTFS_PATH_FMT, name, S_IFDIR); }
bool Has_File(const char *format, const char *name) { return Has_Entry(format, name, S_IFREG); }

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
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    Json_Dict_Remove(doc.get(), name);
    return Json_To_File(PROGRESS_PATH, doc.get());
}

}  // namespace

extern "C" {

int Start_Container(const char *name, int retries)
{
    if (retries < 0 || !name) return -1;
    Clear_Failure_Reason();
    RAIIful::Lock turn;
    if (turn.Get(kStartLockName, kStartLockWaitMs) < 0)
        return Start_Failed(-ENOLCK, name, "other starts held the start lock too long");
    // Checked under the lock that a removal, install or reset takes to move
    // the tree out of place: no container runs from a tree on its way out
    // or from none.
    if (!Has_Rootfs(name)) {
        // Refused for what a start would find wrong first.
        _T_SETTINGS_ *raw = nullptr;
        int read = Read_Container_Conf(name, &raw);
        own::Mem<_T_SETTINGS_> settings(raw);
        if (read != 0) return Start_Failed(START_NO_SETTINGS, name, "its settings can't be read (result %d)", read);
        if (!Has_File(LXC_CONFIG_PATH_FMT, name)) return Start_Failed(-ENODATA, name, "LXC has no such container");
        return Start_Failed(-1, name, "it is not installed");
    }
    int rc = -1;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        rc = Attempt_Start(name);
        if (rc == 0) break;
    }
    return rc;
}

int Stop_Container(const char *name)
{
    if (!name) return -ENODATA;
    // Without a monitor of root's it doesn't run: told without liblxc, which
    // would first load and read the whole configuration. Defined, for LXC,
    // is a config file that is there.
    if (Is_Monitor_Root(LXC_PATH, name) != 1) {
        char config[PATH_BUFFER_SIZE];
        struct stat st;
        snprintf(config, sizeof config, LXC_CONFIG_PATH_FMT, name);
        return stat(config, &st) == 0 ? -EALREADY : -ENODATA;
    }
    lxc_container *c = nullptr;
    if (Open_Container_To_Stop(name, &c) != 0) return -ENODATA;
    Lxc_Ptr handle(c);
    if (!Is_Container_Running(handle.get(), nullptr)) return -EALREADY;
    if (!Halt_Container(handle.get(), kHaltWaitSeconds)) return -1;
    Switch_Console();
    return 0;
}

int Restart_Container(const char *name)
{
    int rc = Stop_Container(name);
    if (rc == 0) return Start_Container(name, 2);
    if (rc == -EALREADY) return 0;
    return rc;
}

void Stop_All_Container()
{
    lxc_container **raw = nullptr;
    int n = list_active_containers(LXC_PATH, nullptr, &raw);
    own::Mem<lxc_container *> handles(raw);
    Halt_Containers(handles.get(), n, kHaltWaitSeconds);
    for (int i = 0; i < n; ++i) Lxc_Ptr put(handles.get()[i]);
}

void Start_Auto_Container()
{
    _T_SIMPLE_INFO_ *raw = nullptr;
    if (Get_Containers_List(&raw) != 0 || !raw) return;
    Info_List_Ptr list(raw);
    for (_T_SIMPLE_INFO_ *e = list.get(); e; e = e->next) {
        _T_SETTINGS_ *s = nullptr;
        if (Read_Container_Conf(e->name, &s) != 0) continue;
        own::Mem<_T_SETTINGS_> settings(s);
        if (settings->auto_start == 1) Start_Container(e->name, 2);
    }
}

int Hide_Container(const char *name, bool remove)
{
    RAIIful::Lock global;
    if (global.Get(GLOBAL_LOCK_NAME) < 0) return -ENOLCK;
    if (!name || Is_Name_Correct(name) == 0) return -EINVAL;
    // Both locks before anything changes: a removal that can't have the
    // progress file (an install still runs) is refused whole, instead of
    // failing once the catalog entry and the folder are gone.
    RAIIful::Lock progress;
    if (remove && progress.Get(PROGRESS_LOCK_NAME) < 0) return -ENOLCK;
    int rc = Stop_Container(name);
    if (rc != 0 && rc != -EALREADY) return rc;
    // Its install's entry goes first, so that a progress file that can't be
    // written leaves the container listed as it was.
    if (remove && (rc = Remove_Progress_Entry(name)) < 0) return rc;
    Set_Conf_File_Section(CATALOG_PATH, name, nullptr);
    if (!remove) return 0;

    {
        lxc_container *c = nullptr;
        if (Get_Container(name, &c) != 0) return -1;
        Lxc_Ptr handle(c);
        if (!handle->destroy(handle.get())) return -1;
    }
    // Its address on the NAT network goes with it.
    Set_Nat_Dhcp_Host(name, nullptr);
    char folder[PATH_BUFFER_SIZE];
    snprintf(folder, sizeof folder, CONTAINER_PATH_FMT, name);
    rc = Remove_Folder_Tree(folder, 0, nullptr);
    return (rc >= 0 || rc == -ENOENT) ? 0 : rc;
}

}  // extern "C"
