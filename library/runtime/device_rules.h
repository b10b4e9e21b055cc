// Which devices a container may use. Not exported.
//
// A device node gives whoever opens it the device itself: a node with the
// numbers of the NAS's system disk, made mode 666, is that disk. A container
// gets its /dev from LXC (lxc.autodev), so it needs no node of its own, and
// three things keep it from any other: its cgroup's device rules allow only
// what LXC's defaults allow (plus the display devices with HDMI on), its
// root filesystem is mounted nodev, and its tree holds no device node (an
// image never brings one; one an older unpack made is removed at the next
// start). Its root can make none itself: the kernel refuses mknod in a user
// namespace.
#pragma once

#include <sys/types.h>

struct lxc_container;
struct Id_Map;

// The record, in the container folder, of the tree last cleared of device
// nodes; whoever replaces the tree removes it.
constexpr const char *kNodesClearedRecord = "nodes-cleared";

// Replaces the loaded handle's device rules (cgroup v1 and v2 alike) by
// deny-all and LXC's default allowlist, and gives it its root filesystem
// through a nodev bind of the NAS's own (in the lxc path's ".rootfs-nodev"),
// which stays nodev inside whatever the container's root does. 0, or -1 when
// LXC refuses an item or the bind can't be made.
int Apply_Device_Rules(lxc_container *handle, const Id_Map &map);
// Takes the nodev bind of name's root filesystem away again when it ends:
// once a start is over, the container has its own copy of the mount (or no
// need of one), and a bind left on the NAS would hold the tree after its
// removal and stand in the way of removing the app's folder.
class Nodev_Root_Bind {
public:
    explicit Nodev_Root_Bind(const char *name) : name_(name) {}
    ~Nodev_Root_Bind();
    Nodev_Root_Bind(const Nodev_Root_Bind &) = delete;
    Nodev_Root_Bind &operator=(const Nodev_Root_Bind &) = delete;

private:
    const char *name_;
};
// Allows the character device rdev (read, write, mknod) on top of those.
// 0, or -1 when LXC refuses the item.
int Allow_Char_Device(lxc_container *handle, dev_t rdev);
// Removes every block and character device node from the container's root
// filesystem (its own file system only, never through a link; overlay
// whiteouts, character 0:0, stay), once for each tree (kNodesClearedRecord). 0 when the tree is
// clear (or there is none), else a negative errno.
int Clear_Device_Nodes(const char *name);
