// The container's device rules, its root filesystem's nodev, and the removal
// of device nodes from trees unpacked before images were kept from bringing
// them.
#include "runtime/device_rules.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "atomic_file.h"
#include "failure_reason.h"
#include "holders.h"
#include "paths.h"
#include "runtime/id_map.h"
#include "tree_walk.h"

namespace {

// LXC's default allowlist (its common.conf): making any node (which the
// user namespace refuses anyway), and the nodes LXC's /dev holds.
constexpr const char *kAllowed[] = {
    "c *:* m",       // make any character node
    "b *:* m",       // make any block node
    "c 1:3 rwm",     // null
    "c 1:5 rwm",     // zero
    "c 1:7 rwm",     // full
    "c 5:0 rwm",     // tty
    "c 5:1 rwm",     // console
    "c 5:2 rwm",     // ptmx
    "c 1:8 rwm",     // random
    "c 1:9 rwm",     // urandom
    "c 136:* rwm",   // pts
    "c 10:229 rwm",  // fuse
};
// Both hierarchies: LXC applies the rules of the one the NAS runs (and with
// rules set, refuses to start a container it can't confine).
constexpr const char *kDeny[] = {"lxc.cgroup.devices.deny", "lxc.cgroup2.devices.deny"};
constexpr const char *kAllow[] = {"lxc.cgroup.devices.allow", "lxc.cgroup2.devices.allow"};

// Where each container's root filesystem is bound nodev for LXC to take
// from. A nodev that LXC sets itself is made inside the container's user
// namespace, and its root can lift it again; a mount copied into that
// namespace keeps its nodev locked.
constexpr const char *kViewDir = LXC_PATH "/.rootfs-nodev";

bool Set(lxc_container *handle, const char *key, const char *value)
{
    return handle->set_config_item(handle, key, value);
}

// True when the comma-separated options hold word.
bool Has_Option(const std::string &options, const char *word)
{
    size_t at = 0;
    while (at <= options.size()) {
        size_t end = options.find(',', at);
        if (end == std::string::npos) end = options.size();
        if (options.compare(at, end - at, word) == 0) return true;
        at = end + 1;
    }
    return false;
}

bool Is_Device(const struct stat &st)
{
    return S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev != makedev(0, 0));
}

// Every device node below dirfd, on its file system only, never through a
// link, at any depth (an image may nest folders without end).
int Clear_Below(int dirfd, dev_t dev)
{
    own::Fd top(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!top.valid()) return -errno;
    Tree_Walk walk;
    walk.entry = [dev](int dfd, const char *name, const struct stat &st) {
        if (st.st_dev != dev || !Is_Device(st)) return 0;
        return unlinkat(dfd, name, 0) == 0 || errno == ENOENT ? 0 : -errno;
    };
    return Walk_Tree(top.release(), walk);
}

// The mount flags of path that a bind's remount would otherwise drop.
unsigned long Kept_Flags(const char *path)
{
    struct statvfs vfs {};
    if (statvfs(path, &vfs) != 0) return 0;
    unsigned long flags = 0;
    if (vfs.f_flag & ST_RDONLY) flags |= MS_RDONLY;
    if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return flags;
}

// A folder at of name, made when missing, root's with the group and mode given.
own::Fd Own_Folder(int at, const char *name, gid_t gid, mode_t mode)
{
    if (mkdirat(at, name, mode) != 0 && errno != EEXIST) return own::Fd();
    own::Fd fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return own::Fd();
    if ((st.st_uid != 0 || st.st_gid != gid) && fchown(fd.get(), 0, gid) != 0) return own::Fd();
    if ((st.st_mode & 07777) != mode && fchmod(fd.get(), mode) != 0) return own::Fd();
    return fd;
}

// Binds the handle's root filesystem nodev at the container's place in the
// view (passable, like its folder, for its own group only; any older bind
// there goes) and points the handle at it. 0 or a negative errno.
int Bind_Nodev_Root(lxc_container *handle, const Id_Map &map)
{
    char path[PATH_BUFFER_SIZE];
    int n = handle->get_config_item(handle, "lxc.rootfs.path", path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return -EINVAL;
    std::string source(path, static_cast<size_t>(n));
    if (source.compare(0, 4, "dir:") == 0) source.erase(0, 4);
    if (source.empty() || source[0] != '/') return -EINVAL;
    own::Fd view = Own_Folder(AT_FDCWD, kViewDir, 0, 0711);
    if (!view.valid()) return -errno;
    own::Fd mine = Own_Folder(view.get(), handle->name, map.gid_base, 0710);
    if (!mine.valid()) return -errno;
    if (mkdirat(mine.get(), "rootfs", 0755) != 0 && errno != EEXIST) return -errno;
    const std::string point = std::string(kViewDir) + "/" + handle->name + "/rootfs";
    while (umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
    }
    if (errno != EINVAL) return -errno;
    if (mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) return -errno;
    // Private: nothing mounted there spreads to the NAS's other mounts.
    if (mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NODEV | Kept_Flags(point.c_str()), nullptr) !=
            0 ||
        mount(nullptr, point.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
        int err = errno;
        umount2(point.c_str(), MNT_DETACH);
        return -err;
    }
    return Set(handle, "lxc.rootfs.path", ("dir:" + point).c_str()) ? 0 : -EINVAL;
}

}  // namespace

Nodev_Root_Bind::~Nodev_Root_Bind()
{
    const std::string point = std::string(kViewDir) + "/" + name_ + "/rootfs";
    while (umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
    }
}

int Apply_Device_Rules(lxc_container *handle, const Id_Map &map)
{
    for (int v = 0; v < 2; ++v)
        if (!Set(handle, kDeny[v], "") || !Set(handle, kAllow[v], "") || !Set(handle, kDeny[v], "a")) return -1;
    for (const char *rule : kAllowed)
        for (const char *key : kAllow)
            if (!Set(handle, key, rule)) return -1;
    char options[1024] = "";
    int n = handle->get_config_item(handle, "lxc.rootfs.options", options, sizeof options);
    if (n < 0 || static_cast<size_t>(n) >= sizeof options) return -1;
    std::string now(options, static_cast<size_t>(n));
    if (!Has_Option(now, "nodev") &&
        !Set(handle, "lxc.rootfs.options", (now.empty() ? std::string("nodev") : now + ",nodev").c_str()))
        return -1;
    if (int rc = Bind_Nodev_Root(handle, map); rc != 0) {
        Set_Failure_Reason("can't bind its root filesystem nodev: %s", strerror(-rc));
        return -1;
    }
    return 0;
}

int Allow_Char_Device(lxc_container *handle, dev_t rdev)
{
    char rule[64];
    snprintf(rule, sizeof rule, "c %u:%u rwm", major(rdev), minor(rdev));
    for (const char *key : kAllow)
        if (!Set(handle, key, rule)) return -1;
    return 0;
}

int Clear_Device_Nodes(const char *name)
{
    const std::string folder = std::string(LXC_PATH "/") + name;
    own::Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return -errno;
    own::Fd root(openat(dir.get(), "rootfs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return errno == ENOENT ? 0 : -errno;
    struct stat st;
    if (fstat(root.get(), &st) != 0) return -errno;
    // A tree is cleared once: only the NAS's root can make a node in it
    // afterwards (and the device rules keep that one shut too).
    char text[64];
    int len = snprintf(text, sizeof text, "%llu %llu\n", static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino));
    const std::string record = folder + "/" + kNodesClearedRecord;
    char *old = nullptr;
    size_t size = 0;
    bool done = Read_Whole_File(record.c_str(), sizeof text, &old, &size) == 0 && size == static_cast<size_t>(len) &&
                memcmp(old, text, size) == 0;
    free(old);
    if (done) return 0;
    if (int rc = Clear_Below(root.get(), st.st_dev); rc != 0) return rc;
    return Write_File_Atomic(record.c_str(), text, static_cast<size_t>(len), 0644);
}
