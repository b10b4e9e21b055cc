// Made anew at each start: a socket or anything else the container left there
// goes, and a folder the container replaced by a link can't lead the bind
// (or the console service) elsewhere. The container's root owns its inside
// and hands it to whichever of its users runs the VNC server.
#include "runtime/desktop_folder.h"

#include <errno.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nas_utils.h"
#include "own.h"
#include "runtime/id_map.h"

int Apply_Desktop_Folder(lxc_container *handle, const char *name, int remote, const Id_Map &map)
{
    return own::No_Throw([&]() -> int {
        char folder[PATH_BUFFER_SIZE];
        snprintf(folder, sizeof folder, DESKTOP_FOLDER_FMT, name);
        int rc = Remove_Folder_Tree(folder, 0, nullptr);
        if (rc < 0 && rc != -ENOENT) return rc;
        if (!remote) return 0;
        if (mkdir(folder, 0700) != 0) return -errno;
        if (lchown(folder, Host_Uid(map, 0), Host_Gid(map, 0)) != 0) return -errno;
        const std::string entry =
            std::string(folder) + " " + (kDesktopMountPoint + 1) + " none bind,create=dir,nosuid,nodev,noexec 0 0";
        if (!handle->set_config_item(handle, "lxc.mount.entry", entry.c_str())) return -EINVAL;
        return 0;
    });
}
