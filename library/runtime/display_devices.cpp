// The display devices of a container that drives the HDMI output.
//
// Why copies and not the NAS's nodes: a bind of /dev/dri would show the
// container nodes owned by the NAS's root and groups, ids its user namespace
// does not map, so that neither its root nor its video users could open
// them; mapping the NAS's groups in would hand the container those groups
// everywhere on the NAS, and the NAS's root (owner of the virtual terminal)
// can never be mapped. A copy owned by the container's own ids gives its
// root and its groups exactly these devices and nothing else. The copies are
// made at every start from what the NAS has then; a device plugged in later
// reaches the container at its next start.
#include "runtime/display_devices.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "own.h"
#include "paths.h"
#include "runtime/device_rules.h"
#include "runtime/id_map.h"

namespace {

// Folders of /dev whose character devices the container gets, all of them.
constexpr const char *kDeviceFolders[] = {"dri", "input", "snd"};
// More than any group file; the container writes it, so it is bounded.
constexpr size_t kGroupFileMax = 1 << 20;

struct Nas_Node {
    std::string folder;  // "" for /dev itself
    std::string name;
    mode_t mode;
    dev_t rdev;
    gid_t gid;
};

using Group_Ids = std::map<std::string, long>;

own::Fd Open_Folder(int at, const char *path)
{
    return own::Fd(openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Group names and ids of the container's /etc/group. The file is the
// container's: no link is followed and only names and numbers are taken.
Group_Ids Read_Container_Groups(const char *name)
{
    Group_Ids ids;
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, ROOTFS_PATH_FMT, name);
    own::Fd root = Open_Folder(AT_FDCWD, path);
    if (!root.valid()) return ids;
    own::Fd etc = Open_Folder(root.get(), "etc");
    if (!etc.valid()) return ids;
    own::Fd file(openat(etc.get(), "group", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ids;
    std::string text;
    char buf[8192];
    ssize_t n;
    while (text.size() < kGroupFileMax && (n = read(file.get(), buf, sizeof buf)) > 0) text.append(buf, n);

    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // name:password:gid:members
        size_t c1 = line.find(':');
        size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        size_t c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
        if (c1 == 0 || c3 == std::string::npos) continue;
        const std::string gid = line.substr(c2 + 1, c3 - c2 - 1);
        if (gid.empty() || gid.size() > 5 || gid.find_first_not_of("0123456789") != std::string::npos) continue;
        long id = strtol(gid.c_str(), nullptr, 10);
        if (id >= static_cast<long>(kIdMapWidth)) continue;
        ids.emplace(line.substr(0, c1), id);  // the first line of a name counts, as for getgrnam
    }
    return ids;
}

// The NAS's name of a group; empty when it has none.
std::string Nas_Group_Name(gid_t gid)
{
    std::vector<char> buf(4096);
    for (;;) {
        struct group gr, *found = nullptr;
        int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found ? found->gr_name : "";
    }
}

bool Is_Framebuffer(const char *name)
{
    return strncmp(name, "fb", 2) == 0 && name[2] && strspn(name + 2, "0123456789") == strlen(name + 2);
}

// The character devices directly in the NAS's folder (no links, nothing
// deeper: by-id/ and by-path/ are links to the same nodes).
void List_Char_Devices(const std::string &folder, bool top, std::vector<Nas_Node> &out)
{
    std::string path = std::string(kNasDevDir) + (folder.empty() ? "" : "/" + folder);
    own::Fd fd = Open_Folder(AT_FDCWD, path.c_str());
    if (!fd.valid()) return;
    own::Ptr<DIR, closedir> dir(fdopendir(fd.get()));
    if (!dir) return;
    fd.release();
    while (dirent *e = readdir(dir.get())) {
        if (top && strcmp(e->d_name, kDisplayVt) != 0 && !Is_Framebuffer(e->d_name)) continue;
        struct stat st;
        if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISCHR(st.st_mode)) continue;
        out.push_back({folder, e->d_name, st.st_mode, st.st_rdev, st.st_gid});
    }
}

// A copy of node in folder_fd owned by the container's root and its group
// of the NAS group's name (else its root group), with the NAS's permissions.
int Copy_Node(int folder_fd, const Nas_Node &node, const Group_Ids &groups, const Id_Map &map)
{
    auto group = groups.find(Nas_Group_Name(node.gid));
    uint32_t gid = Host_Gid(map, group == groups.end() ? 0 : group->second);
    const char *name = node.name.c_str();
    if (mknodat(folder_fd, name, S_IFCHR | 0600, node.rdev) != 0) return -errno;
    if (fchownat(folder_fd, name, Host_Uid(map, 0), gid, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (fchmodat(folder_fd, name, node.mode & 0777, 0) != 0) return -errno;
    return 0;
}

int Write_Fragment(const char *name, const std::string &text)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, LXC_PATH "/%s/display", name);
    // Most starts find the same fragment there already.
    char *old = nullptr;
    size_t size = 0;
    bool same = Read_Whole_File(path, text.size() + 1, &old, &size) == 0 && size == text.size() &&
                (size == 0 || memcmp(old, text.data(), size) == 0);
    free(old);
    if (same) return 0;
    return Write_File_Atomic(path, text.data(), text.size(), 0644);
}

int Apply(lxc_container *handle, const char *name, int hdmi, const Id_Map &map)
{
    char devices[PATH_BUFFER_SIZE];
    snprintf(devices, sizeof devices, LXC_PATH "/%s/devices", name);
    // Made anew at every start: devices gone from the NAS go from the container.
    int rc = Remove_Folder_Tree(devices, 0, nullptr);
    if (rc < 0 && rc != -ENOENT) return rc;
    if (!hdmi || !Is_Support_HDMI(name))
        return Write_Fragment(name, "# No display devices: the container does not drive the HDMI output.\n");

    std::vector<Nas_Node> nodes;
    List_Char_Devices("", true, nodes);
    for (const char *folder : kDeviceFolders) List_Char_Devices(folder, false, nodes);

    const Group_Ids groups = Read_Container_Groups(name);
    if (mkdir(devices, 0755) != 0) return -errno;
    own::Fd top = Open_Folder(AT_FDCWD, devices);
    if (!top.valid()) return -errno;
    std::string fragment = "# The NAS's display, input and sound devices, copied for the container at its start.\n";
    std::vector<std::string> entries;
    for (const char *folder : kDeviceFolders) {
        bool any = false;
        for (const Nas_Node &n : nodes) any = any || n.folder == folder;
        if (!any) continue;
        if (mkdirat(top.get(), folder, 0755) != 0) return -errno;
        entries.push_back(std::string(devices) + "/" + folder + " dev/" + folder + " none bind,create=dir 0 0");
    }
    for (const Nas_Node &n : nodes) {
        own::Fd sub = n.folder.empty() ? own::Fd(dup(top.get())) : Open_Folder(top.get(), n.folder.c_str());
        if (!sub.valid()) return -errno;
        if ((rc = Copy_Node(sub.get(), n, groups, map)) != 0) return rc;
        // Beside LXC's default devices, these alone.
        if (Allow_Char_Device(handle, n.rdev) != 0) return -EINVAL;
        if (n.folder.empty())
            entries.push_back(std::string(devices) + "/" + n.name + " dev/" + n.name + " none bind,create=file 0 0");
    }
    for (const std::string &e : entries) fragment += "lxc.mount.entry = " + e + "\n";
    if ((rc = Write_Fragment(name, fragment)) != 0) return rc;
    for (const std::string &e : entries)
        if (!handle->set_config_item(handle, "lxc.mount.entry", e.c_str())) return -EINVAL;
    return 0;
}

}  // namespace

int Apply_Display_Devices(lxc_container *handle, const char *name, int hdmi, const Id_Map &map)
{
    return own::No_Throw([&] { return Apply(handle, name, hdmi, map); });
}
