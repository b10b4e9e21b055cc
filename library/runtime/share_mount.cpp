// The shared folder as the container sees it: an id-mapped view per folder.
#include "runtime/share_mount.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <lxc/lxccontainer.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "failure_reason.h"
#include "holders.h"
#include "runtime/id_map.h"
#include "runtime/share_seal.h"

namespace {

// The kernel's POSIX ACL xattr format (linux/posix_acl_xattr.h).
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kUserObj = 0x01, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                   kOther = 0x20;  // ACL_USER (0x02) is not used
constexpr uint32_t kNoId = 0xFFFFFFFF;
constexpr uint16_t kRwx = 7;

struct Acl_Entry {
    uint16_t tag, perm;
    uint32_t id;
    bool operator<(const Acl_Entry &o) const { return tag != o.tag ? tag < o.tag : id < o.id; }
    bool operator==(const Acl_Entry &o) const { return tag == o.tag && perm == o.perm && id == o.id; }
};

struct Account {
    uid_t uid;
    gid_t gid;
};

int Find_Account(Account &out)
{
    char buf[4096];
    passwd pw, *found = nullptr;
    int rc = getpwnam_r(kShareAccount, &pw, buf, sizeof buf, &found);
    if (rc != 0) return -rc;
    if (!found) return -ENOENT;
    // Never the NAS's root; one of the NAS's own ids, below its nobody.
    if (pw.pw_uid == 0 || pw.pw_gid == 0 || pw.pw_uid >= kContainerNobody || pw.pw_gid >= kContainerNobody)
        return -EINVAL;
    out = {pw.pw_uid, pw.pw_gid};
    return 0;
}

// The entries of an ACL xattr; empty when the inode has none.
int Read_Acl(int fd, const char *key, std::vector<Acl_Entry> &out)
{
    unsigned char raw[4 + 8 * 512];
    ssize_t n = fgetxattr(fd, key, raw, sizeof raw);
    out.clear();
    if (n < 0) return errno == ENODATA ? 0 : -errno;
    uint32_t version;
    if (n < 4 || (n - 4) % 8 != 0) return -EINVAL;
    memcpy(&version, raw, 4);
    if (version != kAclVersion) return -EINVAL;
    for (ssize_t at = 4; at < n; at += 8) {
        Acl_Entry e;
        memcpy(&e.tag, raw + at, 2);
        memcpy(&e.perm, raw + at + 2, 2);
        memcpy(&e.id, raw + at + 4, 4);
        out.push_back(e);
    }
    return 0;
}

int Write_Acl(int fd, const char *key, std::vector<Acl_Entry> acl)
{
    std::sort(acl.begin(), acl.end());
    std::vector<unsigned char> raw(4 + 8 * acl.size());
    memcpy(raw.data(), &kAclVersion, 4);
    for (size_t i = 0; i < acl.size(); ++i) {
        memcpy(&raw[4 + 8 * i], &acl[i].tag, 2);
        memcpy(&raw[4 + 8 * i + 2], &acl[i].perm, 2);
        memcpy(&raw[4 + 8 * i + 4], &acl[i].id, 4);
    }
    return fsetxattr(fd, key, raw.data(), raw.size(), 0) == 0 ? 0 : -errno;
}

void Put(std::vector<Acl_Entry> &acl, uint16_t tag, uint32_t id, uint16_t perm)
{
    for (Acl_Entry &e : acl)
        if (e.tag == tag && e.id == id) {
            e.perm = perm;
            return;
        }
    acl.push_back({tag, perm, id});
}

// What the folder's ACL must hold: its owner, its group (the account's),
// the container's writers and the mask all rwx; what else the NAS's owner
// put there stays, others' rights included.
std::vector<Acl_Entry> Shared_Acl(std::vector<Acl_Entry> acl, mode_t mode, uint32_t writers)
{
    if (acl.empty()) {
        acl = {{kUserObj, static_cast<uint16_t>((mode >> 6) & 7), kNoId},
               {kGroupObj, static_cast<uint16_t>((mode >> 3) & 7), kNoId},
               {kOther, static_cast<uint16_t>(mode & 7), kNoId}};
    }
    Put(acl, kUserObj, kNoId, kRwx);
    Put(acl, kGroupObj, kNoId, kRwx);
    Put(acl, kGroup, writers, kRwx);
    Put(acl, kMask, kNoId, kRwx);
    std::sort(acl.begin(), acl.end());
    return acl;
}

// The NAS folder: the account's group, setgid (what is made below it is the
// group's too), never owned by the account itself (the container's root
// would own it), and ACLs that hand the group's rights on to what is made
// there, whatever the maker's umask.
int Prepare_Folder(const char *path, const Account &acc, uint32_t writers)
{
    own::Fd dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return -errno;
    struct stat st;
    if (fstat(dir.get(), &st) != 0) return -errno;
    uid_t uid = st.st_uid == acc.uid ? 0 : st.st_uid;
    if ((uid != st.st_uid || st.st_gid != acc.gid) && fchown(dir.get(), uid, acc.gid) != 0) return -errno;
    if (fstat(dir.get(), &st) != 0) return -errno;
    if (!(st.st_mode & S_ISGID) && fchmod(dir.get(), (st.st_mode & 07777) | S_ISGID) != 0) return -errno;
    for (const char *key : {"system.posix_acl_access", "system.posix_acl_default"}) {
        std::vector<Acl_Entry> now;
        if (int rc = Read_Acl(dir.get(), key, now); rc != 0) return rc;
        std::vector<Acl_Entry> want = Shared_Acl(now, st.st_mode, writers);
        std::sort(now.begin(), now.end());
        if (want != now)
            if (int rc = Write_Acl(dir.get(), key, want); rc != 0) return rc;
    }
    return 0;
}

int Write_Map(pid_t pid, const char *which, const std::string &lines)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), which);
    own::Fd f(open(path, O_WRONLY | O_CLOEXEC));
    if (!f.valid()) return -errno;
    ssize_t n = write(f.get(), lines.data(), lines.size());
    if (n < 0) return -errno;
    return n == static_cast<ssize_t>(lines.size()) ? 0 : -EIO;
}

// Ends and reaps the helper child on every path.
struct Child {
    pid_t pid = -1;
    ~Child()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

// Where the view parks the NAS's own ids (0 to 65534): ids no process on
// the NAS or in a container has. The kernel refuses every change through an
// id-mapped mount to a file whose owner it can't map, so the NAS's files
// need ids there; these make them writable by what their mode and ACLs
// allow, and nothing of the container can ever be one of them.
constexpr uint32_t kParkedIds = 0xFFFF0000u;

// The view's map of one kind of id, as /proc/PID/uid_map takes it: the
// folder's ids on the left, the NAS's kernel ids on the right. The
// container's root is the account, its other ids are themselves, the NAS's
// ids are parked.
std::string Map_Lines(uint32_t account, uint32_t base)
{
    char text[256];
    snprintf(text, sizeof text, "%u %u 1\n%u %u %u\n0 %u %u\n%u %u %u\n", account, base, base + 1, base + 1,
             kIdMapWidth - 1, kParkedIds, account, account + 1, kParkedIds + account + 1, kIdMapWidth - 2 - account);
    return text;
}

// A user namespace for the view, mapped as Map_Lines says. Held by a child
// that does nothing else and is gone when this returns; the descriptor
// keeps the namespace.
int Make_View_Namespace(const Id_Map &map, const Account &acc, own::Fd &out)
{
    const std::string uids = Map_Lines(acc.uid, map.uid_base), gids = Map_Lines(acc.gid, map.gid_base);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -errno;
    own::Fd ready_r(ready[0]), ready_w(ready[1]);
    Child child;
    child.pid = fork();
    if (child.pid < 0) return -errno;
    if (child.pid == 0) {
        char c = unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    ready_w.reset();
    char c = 0;
    if (read(ready_r.get(), &c, 1) != 1 || c != 1) return -EPERM;
    if (int rc = Write_Map(child.pid, "uid_map", uids); rc != 0) return rc;
    if (int rc = Write_Map(child.pid, "gid_map", gids); rc != 0) return rc;
    char ns[64];
    snprintf(ns, sizeof ns, "/proc/%d/ns/user", static_cast<int>(child.pid));
    own::Fd fd(open(ns, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return -errno;
    out = std::move(fd);
    return 0;
}

std::string View_Dir(const char *name)
{
    char dir[PATH_BUFFER_SIZE];
    snprintf(dir, sizeof dir, SHARE_VIEW_DIR_FMT, name);
    return dir;
}

// Lets go of every view mounted for the container, and of their folder.
void Release_Views(const std::string &dir)
{
    Dir_Ptr d(opendir(dir.c_str()));
    if (!d) return;
    while (dirent *e = readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        std::string view = dir + "/" + e->d_name;
        while (umount2(view.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
        }
        rmdir(view.c_str());
    }
    rmdir(dir.c_str());
}

// The views' folder, passable by the container's root alone (as the
// container folder is), for LXC to bind them from inside the container's
// user namespace.
int Make_View_Dir(const std::string &dir, const Id_Map &map)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
    own::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return -errno;
    if (fchown(fd.get(), 0, map.gid_base) != 0 || fchmod(fd.get(), 0710) != 0) return -errno;
    return 0;
}

// The folder's own mount, id-mapped for the container, nosuid and nodev,
// at view.
int Mount_View(const char *folder, int userns, const std::string &view)
{
    own::Fd tree(open_tree(AT_FDCWD, folder, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (!tree.valid()) return -errno;
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_IDMAP | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    attr.userns_fd = static_cast<uint64_t>(userns);
    if (mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) return -errno;
    if (mkdir(view.c_str(), 0700) != 0) return -errno;
    if (move_mount(tree.get(), "", AT_FDCWD, view.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) return -errno;
    return 0;
}

// The handle's mount entries, with each entry whose source is folders[i]
// bound from views[i] instead.
int Point_Entries(lxc_container *handle, const std::vector<std::string> &folders, const std::vector<std::string> &views)
{
    int len = handle->get_config_item(handle, "lxc.mount.entry", nullptr, 0);
    if (len < 0) return -EINVAL;
    std::string all(static_cast<size_t>(len) + 1, '\0');
    if (len > 0 && handle->get_config_item(handle, "lxc.mount.entry", &all[0], len + 1) != len) return -EINVAL;
    all.resize(static_cast<size_t>(len));
    std::vector<std::string> entries;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        if (end > at) entries.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    for (std::string &e : entries) {
        size_t cut = e.find_first_of(" \t");
        if (cut == std::string::npos) continue;
        for (size_t i = 0; i < folders.size(); ++i)
            if (e.compare(0, cut, folders[i]) == 0 && cut == folders[i].size()) {
                e = views[i] + e.substr(cut);
                break;
            }
    }
    if (!handle->set_config_item(handle, "lxc.mount.entry", "")) return -EINVAL;
    for (const std::string &e : entries)
        if (!handle->set_config_item(handle, "lxc.mount.entry", e.c_str())) return -EINVAL;
    return 0;
}

int Failed(int rc, const char *what, const std::string &where)
{
    Set_Failure_Reason("%s %s: %s", what, where.c_str(), strerror(-rc));
    return rc;
}

int Mount_All(lxc_container *handle, const char *name, const Id_Map &map)
{
    std::string dir = View_Dir(name);
    Release_Views(dir);
    std::vector<Shared_Folder> shared;
    if (int rc = Shared_Folders(name, shared); rc != 0) return Failed(rc, "can't read its share file for", name);
    if (shared.empty()) return 0;
    std::vector<std::string> folders;
    for (const Shared_Folder &f : shared) folders.push_back(f.source);
    Account acc;
    if (int rc = Find_Account(acc); rc != 0) return Failed(rc, "no usable account", kShareAccount);
    uint32_t writers = map.gid_base + kShareWritersGroup;
    own::Fd userns;
    if (int rc = Make_View_Namespace(map, acc, userns); rc != 0) return Failed(rc, "no user namespace for", name);
    if (int rc = Make_View_Dir(dir, map); rc != 0) return Failed(rc, "can't make", dir);
    std::vector<std::string> views;
    for (size_t i = 0; i < folders.size(); ++i) {
        if (int rc = Prepare_Folder(folders[i].c_str(), acc, writers); rc != 0)
            return Failed(rc, "can't give the shared folder its group and ACLs:", folders[i]);
        views.push_back(dir + "/" + std::to_string(i));
        if (int rc = Mount_View(folders[i].c_str(), userns.get(), views.back()); rc != 0)
            return Failed(rc, "can't mount the id-mapped view of", folders[i]);
    }
    if (int rc = Point_Entries(handle, folders, views); rc != 0)
        return Failed(rc, "LXC refused the mount entries of", name);
    return 0;
}

}  // namespace

int Mount_Shared_Folders(lxc_container *handle, const char *name, const Id_Map &map)
{
    return own::No_Throw([&] { return Mount_All(handle, name, map); });
}

Shared_Views::~Shared_Views()
{
    own::No_Throw([&] {
        Release_Views(View_Dir(name_));
        return 0;
    });
}
