// The folder through which a container offers its desktop. Not exported.
//
// With VNC remote access on, every start binds a folder of the container's
// own (in its container folder, which only root and the container's root
// pass) into the container at /mnt/desktop; the container's VNC server
// listens on the unix socket vnc.sock there, and the console service relays
// the browser's desktop to it. No TCP port is opened for it anywhere.
#pragma once

#include "paths.h"

struct lxc_container;
struct Id_Map;

#define DESKTOP_FOLDER_FMT LXC_PATH "/%s/desktop"
// Inside the container.
constexpr const char *kDesktopMountPoint = "/mnt/desktop";
constexpr const char *kDesktopSocketName = "vnc.sock";

// With remote non-zero: makes the container's desktop folder anew (empty,
// 0700, its root's) and puts its bind into the loaded handle. With remote 0
// the folder is removed. 0, or a negative errno.
int Apply_Desktop_Folder(lxc_container *handle, const char *name, int remote, const Id_Map &map);
