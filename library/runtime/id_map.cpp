// Per-container user-namespace id maps: allocation from root's subordinate
// ids, the record in the container folder, and the owners on disk.
#include "id_map.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "atomic_file.h"
#include "file_lock.h"
#include "holders.h"
#include "line_reader.h"
#include "nas_utils.h"
#include "paths.h"
#include "runtime/device_rules.h"
#include "tree_walk.h"

namespace {

constexpr const char *kSubUid = "/etc/subuid";
constexpr const char *kSubGid = "/etc/subgid";
constexpr const char *kRecordName = "idmap";
constexpr const char *kLockName = "pellucor_idmap";

std::string Record_Path(const char *name) { return std::string(LXC_PATH "/") + name + "/" + kRecordName; }

// Blocks of root's subordinate ids, in file order. A block never reaches into
// the NAS's own first 65536 ids: a map onto those would make the container's
// root a NAS account.
std::vector<uint32_t> Root_Blocks(const char *file)
{
    std::vector<uint32_t> blocks;
    For_Each_Line(file, [&](const char *text) {
        std::string line(text);
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) return 0;
        std::string owner = line.substr(0, a);
        if (owner != "root" && owner != "0") return 0;
        char *end = nullptr;
        std::string s = line.substr(a + 1, b - a - 1), c = line.substr(b + 1);
        unsigned long long start = strtoull(s.c_str(), &end, 10);
        if (s.empty() || *end) return 0;
        unsigned long long count = strtoull(c.c_str(), &end, 10);
        if (c.empty() || *end) return 0;
        // Id 4294967295 is no id at all.
        if (start + count > 0xFFFFFFFFull) return 0;
        for (unsigned long long at = start; at + kIdMapWidth <= start + count; at += kIdMapWidth)
            if (at >= kIdMapWidth) blocks.push_back(static_cast<uint32_t>(at));
        return 0;
    });
    return blocks;
}

bool Overlaps(uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) < kIdMapWidth; }

uint32_t Free_Block(const std::vector<uint32_t> &blocks, const std::vector<uint32_t> &taken)
{
    for (uint32_t block : blocks) {
        bool used = false;
        for (uint32_t t : taken) used = used || Overlaps(block, t);
        if (!used) return block;
    }
    return 0;
}

int Write_Record(const char *name, const Id_Map &m)
{
    char text[256];
    int n = snprintf(text, sizeof text,
                     "# The container's own ids on the NAS, given by the app; they never change.\n"
                     "lxc.idmap = u 0 %u %u\nlxc.idmap = g 0 %u %u\n",
                     m.uid_base, kIdMapWidth, m.gid_base, kIdMapWidth);
    return Write_File_Atomic(Record_Path(name).c_str(), text, static_cast<size_t>(n), 0644);
}

// The host id for an id found on disk: ids of the container's own block stay,
// plain ids move into the block, anything else becomes the container's nobody.
uint32_t Shifted(uint32_t base, uint32_t id)
{
    if (id >= base && id - base < kIdMapWidth) return id;
    return base + (id < kIdMapWidth ? id : kContainerNobody);
}

int Shift_Entry(int dirfd, const char *entry, const struct stat &st, const Id_Map &m)
{
    uid_t uid = Shifted(m.uid_base, st.st_uid);
    gid_t gid = Shifted(m.gid_base, st.st_gid);
    if (uid == st.st_uid && gid == st.st_gid) return 0;
    if (fchownat(dirfd, entry, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    // A change of owner clears the set-id bits; they belong to the new owner now.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) &&
        fchmodat(dirfd, entry, st.st_mode & 07777, 0) != 0)
        return -errno;
    return 0;
}

// Everything below dirfd, on its file system only, never through a link, at
// any depth; each folder after what it holds.
int Shift_Below(int dirfd, dev_t dev, const Id_Map &m)
{
    own::Fd top(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!top.valid()) return -errno;
    auto shift = [dev, &m](int dfd, const char *name, const struct stat &st) {
        return st.st_dev == dev ? Shift_Entry(dfd, name, st, m) : 0;
    };
    Tree_Walk walk;
    walk.entry = shift;
    walk.left = shift;
    return Walk_Tree(top.release(), walk);
}

}  // namespace

int Find_Id_Map(const char *name, Id_Map &map)
{
    Id_Map found;
    bool u = false, g = false;
    int rc = For_Each_Line(Record_Path(name).c_str(), [&](const char *line) {
        char kind = 0;
        unsigned inside = 1, base = 0, width = 0;
        char tail = 0;
        if (sscanf(line, " lxc.idmap = %c %u %u %u %c", &kind, &inside, &base, &width, &tail) != 4) return 0;
        if (inside != 0 || width != kIdMapWidth || base < kIdMapWidth) return -EINVAL;
        if (kind == 'u') {
            found.uid_base = base;
            u = true;
        } else if (kind == 'g') {
            found.gid_base = base;
            g = true;
        }
        return 0;
    });
    if (rc == -EINVAL) return rc;
    if (rc != 0) return -ENOENT;
    if (!u || !g) return -EINVAL;
    map = found;
    return 0;
}

int Claim_Id_Map(const char *name, Id_Map &map)
{
    if (Find_Id_Map(name, map) == 0) return 0;
    RAIIful::Lock lock;
    if (lock.Get(kLockName) < 0) return -ENOLCK;
    if (Find_Id_Map(name, map) == 0) return 0;

    std::vector<uint32_t> uids = Root_Blocks(kSubUid), gids = Root_Blocks(kSubGid);
    if (uids.empty() || gids.empty()) return -ENOENT;
    std::vector<uint32_t> taken_u, taken_g;
    Dir_Ptr dir(opendir(LXC_PATH));
    if (!dir) return -errno;
    while (dirent *e = readdir(dir.get())) {
        if (e->d_name[0] == '.' || strcmp(e->d_name, name) == 0) continue;
        Id_Map other;
        if (Find_Id_Map(e->d_name, other) != 0) continue;
        taken_u.push_back(other.uid_base);
        taken_g.push_back(other.gid_base);
    }
    Id_Map fresh;
    fresh.uid_base = Free_Block(uids, taken_u);
    fresh.gid_base = Free_Block(gids, taken_g);
    if (fresh.uid_base == 0 || fresh.gid_base == 0) return -ENOSPC;
    int rc = Write_Record(name, fresh);
    if (rc != 0) return rc;
    map = fresh;
    return 0;
}

int Give_Tree_Owners(int parent_fd, const char *entry, const Id_Map &map)
{
    own::Fd root(openat(parent_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return errno == ENOENT ? 0 : -errno;
    struct stat st;
    if (fstat(root.get(), &st) != 0) return -errno;
    // The top folder is shifted last, so its owner tells a whole shift from
    // an interrupted one.
    if (st.st_uid == map.uid_base && st.st_gid == map.gid_base) return 0;
    int rc = Shift_Below(root.get(), st.st_dev, map);
    if (rc != 0) return rc;
    return Shift_Entry(parent_fd, entry, st, map);
}

int Prepare_Owners(const char *name, const Id_Map &map)
{
    std::string folder = std::string(LXC_PATH "/") + name;
    own::Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return -errno;
    // NAS users stop here; the container's root passes on its group.
    struct stat st;
    if (fstat(dir.get(), &st) != 0) return -errno;
    if ((st.st_uid != 0 || st.st_gid != map.gid_base) && fchown(dir.get(), 0, map.gid_base) != 0) return -errno;
    if ((st.st_mode & 07777) != 0710 && fchmod(dir.get(), 0710) != 0) return -errno;
    if (int rc = Give_Tree_Owners(dir.get(), "rootfs", map); rc != 0) return rc;
    return Clear_Device_Nodes(name);
}

int Apply_Id_Map(lxc_container *handle, const Id_Map &map)
{
    char u[64], g[64];
    snprintf(u, sizeof u, "u 0 %u %u", map.uid_base, kIdMapWidth);
    snprintf(g, sizeof g, "g 0 %u %u", map.gid_base, kIdMapWidth);
    // Unlike LXC's settings for user namespaces, the device rules stay
    // deny-all: LXC runs as root here and sets them up, and a node the tree
    // holds would otherwise open whatever device it names. The rest of the
    // configuration stays: sysfs read-only as before, so that an init such as
    // systemd does not wait for a device manager the container lacks.
    if (Apply_Device_Rules(handle, map) != 0) return -1;
    if (!handle->set_config_item(handle, "lxc.idmap", "")) return -1;
    if (!handle->set_config_item(handle, "lxc.idmap", u) || !handle->set_config_item(handle, "lxc.idmap", g)) return -1;
    return 0;
}
