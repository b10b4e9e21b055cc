// Restore_Backup_Archive on real container folders: a crafted tree comes
// back whole into its container and as a new one in another id block; a
// refused archive, a cancel, a kill in the middle and a full disk leave the
// old container as it was; the Debian container restored boots.
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_archive.h"
#include "backup_members.h"
#include "conf_file.h"
#include "failure_reason.h"
#include "harness.h"
#include "korvane_linux.h"
#include "runtime/device_rules.h"
#include "runtime/id_map.h"

using namespace backup_members;

namespace {

const std::string kContainers = std::string(pt::kApp) + "/containers";
const std::string kOut = "/tmp/pellucor-test/backups";
const std::string kArchive = kOut + "/c1.tar.zst";

std::string Folder(const std::string &name) { return kContainers + "/" + name; }

unsigned Relative(unsigned id, unsigned base) { return id >= base && id - base < kIdMapWidth ? id - base : 65534; }

// Every xattr of path, the ids in capabilities and ACLs made relative.
std::string Xattrs(const std::string &path, const Id_Map &map)
{
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    std::map<std::string, std::string> all;
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
        char value[4096];
        ssize_t size = lgetxattr(path.c_str(), names + i, value, sizeof value);
        std::string v(value, size > 0 ? static_cast<size_t>(size) : 0);
        const std::string name = names + i;
        if (name == "security.capability" && v.size() == 24) {
            uint32_t root;
            memcpy(&root, &v[20], 4);
            v = v.substr(0, 20) + " root " + std::to_string(Relative(root, map.uid_base));
        } else if (name.compare(0, 16, "system.posix_acl") == 0) {
            std::string text;
            for (size_t at = 4; at + 8 <= v.size(); at += 8) {
                uint16_t tag, perm;
                uint32_t id;
                memcpy(&tag, &v[at], 2);
                memcpy(&perm, &v[at + 2], 2);
                memcpy(&id, &v[at + 4], 4);
                unsigned base = tag == 0x08 ? map.gid_base : map.uid_base;
                text += std::to_string(tag) + ":" + std::to_string(perm) + ":" +
                        (tag == 0x02 || tag == 0x08 ? std::to_string(Relative(id, base)) : "-") + ",";
            }
            v = text;
        }
        all[name] = v;
    }
    std::string out;
    for (const auto &[k, v] : all) out += " x " + k + "=" + v;
    return out;
}

// The tree below path as the container sees it: type, mode, owner in the
// block, size, times, link target, content, xattrs; a hard link as the first
// name of its file.
void Describe(const std::string &root, const std::string &rel, const Id_Map &map, std::map<ino_t, std::string> &first,
              std::map<std::string, std::string> &out)
{
    const std::string path = root + rel;
    struct stat st = pt::Lstat(path);
    std::string d = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_mode & 07777) + " " +
                    std::to_string(Relative(st.st_uid, map.uid_base)) + ":" +
                    std::to_string(Relative(st.st_gid, map.gid_base));
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        auto [at, fresh] = first.emplace(st.st_ino, rel);
        if (!fresh) d += " same as " + at->second;
    }
    if (!S_ISDIR(st.st_mode)) d += " " + std::to_string(st.st_size);
    d += " t " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
        char t[4096] = {};
        ssize_t n = readlink(path.c_str(), t, sizeof t - 1);
        d += " -> " + std::string(t, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISREG(st.st_mode)) d += " " + Hex_Sha(pt::Read_File(path));
    if (S_ISCHR(st.st_mode)) d += " dev " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    if (!S_ISLNK(st.st_mode)) d += Xattrs(path, map);
    out[rel.empty() ? "." : rel] = d;
    if (S_ISDIR(st.st_mode))
        for (const std::string &n : pt::List_Dir(path)) Describe(root, rel + "/" + n, map, first, out);
}

std::map<std::string, std::string> Tree(const std::string &root, const Id_Map &map)
{
    std::map<std::string, std::string> out;
    std::map<ino_t, std::string> first;
    Describe(root, "", map, first, out);
    return out;
}

// The container as a whole: its folder (settings, tree, id map) and the
// catalog.
std::map<std::string, std::string> Snapshot(const std::string &name, const Id_Map &map)
{
    auto out = Tree(Folder(name), map);
    // The folder's own time changes with a staging folder made and removed.
    out.erase(".");
    out["catalog"] = pt::Read_File(std::string(pt::kApp) + "/etc/containers.conf");
    return out;
}

void Own(const std::string &path, const Id_Map &map, unsigned uid, unsigned gid)
{
    ASSERT_EQ(lchown(path.c_str(), map.uid_base + uid, map.gid_base + gid), 0) << path;
}

void Stamp(const std::string &path, time_t sec, long nsec)
{
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string Random_Bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t at = 0; at < n;) {
        ssize_t got = getrandom(&s[at], n - at, 0);
        if (got > 0) at += static_cast<size_t>(got);
    }
    return s;
}

// Beside busybox's own tree, whatever a tree may hold that a restore must
// bring back: hard and symbolic links, holes, long names, empty folders,
// set-id bits, kept xattrs (a user's and a file capability of the block's
// root), an ACL naming a user, owners across the block, a pipe and an
// overlay whiteout.
void Make_Crafted(const std::string &rootfs, const Id_Map &map)
{
    const std::string c = rootfs + "/crafted";
    const std::string deep = c + "/" + std::string(120, 'd');
    for (const std::string &d : {c, c + "/empty", c + "/shared", deep}) pt::Make_Dirs(d);
    pt::Write_File(c + "/data", std::string(100000, 'x') + "end", 0644);
    ASSERT_EQ(link((c + "/data").c_str(), (c + "/data-link").c_str()), 0);
    ASSERT_EQ(symlink("data", (c + "/rel").c_str()), 0);
    ASSERT_EQ(symlink("/bin/busybox", (c + "/abs").c_str()), 0);
    Make_Sparse(c + "/sparse");
    pt::Write_File(deep + "/" + std::string(200, 'n'), "long\n");
    pt::Write_File(c + "/su", "#!/bin/sh\n", 0755);
    pt::Write_File(c + "/noted", "with xattrs\n");
    pt::Write_File(c + "/capable", "ping\n", 0755);
    ASSERT_EQ(mkfifo((c + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(mknod((c + "/whiteout").c_str(), S_IFCHR | 0, makedev(0, 0)), 0);
    for (const std::string &p : {c, c + "/empty", c + "/shared", deep, c + "/data", c + "/rel", c + "/abs",
                                 c + "/sparse", c + "/su", c + "/capable", c + "/pipe", c + "/whiteout"})
        Own(p, map, 0, 0);
    Own(deep + "/" + std::string(200, 'n'), map, 1000, 1000);
    Own(c + "/noted", map, 65534, 100);
    ASSERT_EQ(chmod((c + "/su").c_str(), 04755), 0);
    ASSERT_EQ(chmod((c + "/shared").c_str(), 02775), 0);
    ASSERT_EQ(setxattr((c + "/noted").c_str(), "user.note", "kept", 4, 0), 0);
    const std::string acl = Acl_Naming(map.uid_base + 1000);
    ASSERT_EQ(setxattr((c + "/noted").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    // cap_net_raw, as the container's root gives it (revision 3: the
    // namespace's root id at its end).
    uint32_t cap[6] = {htole32(0x03000000 | 1), htole32(1u << 13), 0, 0, 0, htole32(map.uid_base)};
    ASSERT_EQ(setxattr((c + "/capable").c_str(), "security.capability", cap, sizeof cap, 0), 0) << strerror(errno);
    Stamp(c + "/data", 1600000000, 123456789);
    Stamp(c + "/rel", 1500000000, 5);
    Stamp(c + "/empty", 1400000000, 7);
    Stamp(c, 1300000000, 9);
}

// The busybox container c1 with the crafted tree, to start at boot, and its
// backup at kArchive.
void Make_Backed_Up(Id_Map &map, const std::string &extra = "")
{
    pt::Write_Catalog({{"c1", "Busy Box", "http://127.0.0.1/none.tar.xz", "no"}});
    pt::Make_Busybox_Container("c1");
    pt::Write_Settings("c1", "eth0", 0, 0, 1, 0);
    ASSERT_EQ(Claim_Id_Map("c1", map), 0);
    ASSERT_EQ(Prepare_Owners("c1", map), 0);
    Make_Crafted(Folder("c1") + "/rootfs", map);
    if (!extra.empty()) pt::Write_File(Folder("c1") + "/rootfs/crafted/big", extra);
    pt::Make_Dirs(kOut);
    ASSERT_EQ(Write_Backup_Archive("c1", kArchive.c_str(), nullptr), 0) << Get_Failure_Reason();
}

// What the owner did after the backup: a restore must undo it.
void Change_After_Backup()
{
    const std::string c = Folder("c1") + "/rootfs/crafted";
    pt::Write_File(c + "/after", "written after the backup\n");
    ASSERT_EQ(unlink((c + "/data").c_str()), 0);
    pt::Write_File(Folder("c1") + "/share", "# changed after the backup\n");
}

std::string Config_Value(const std::string &text, const std::string &key)
{
    std::string value;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.compare(0, key.size(), key) == 0 && line.find('=') != std::string::npos)
            value = line.substr(line.find('=') + 2);
    }
    return value;
}

class Restore : public Sandboxed {};

TEST_F(Restore, TheTreeComesBackIntoItsContainerAndAsANewOne)
{
    Id_Map map;
    Make_Backed_Up(map);
    const auto tree = Tree(Folder("c1") + "/rootfs", map);
    const std::string settings = pt::Read_File(Folder("c1") + "/container.conf");
    const std::string share = pt::Read_File(Folder("c1") + "/share");
    const std::string idmap = pt::Read_File(Folder("c1") + "/idmap");
    Change_After_Backup();
    uint64_t last_done = 0, last_total = 0;
    _T_RESTORE_OPTIONS_ options{};
    options.progress = [](uint64_t done, uint64_t total, void *arg) {
        auto *seen = static_cast<uint64_t *>(arg);
        seen[0] = done;
        seen[1] = total;
        return 0;
    };
    uint64_t seen[2] = {};
    options.progress_arg = seen;

    ASSERT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", &options), 0) << Get_Failure_Reason();
    last_done = seen[0];
    last_total = seen[1];
    _T_BACKUP_MANIFEST_ manifest{};
    ASSERT_EQ(Read_Backup_Manifest(kArchive.c_str(), &manifest), 0);
    EXPECT_EQ(last_total, manifest.size);
    EXPECT_EQ(last_done, manifest.size) << "the last report is the whole";
    EXPECT_EQ(Tree(Folder("c1") + "/rootfs", map), tree);
    EXPECT_EQ(pt::Read_File(Folder("c1") + "/share"), share) << "the settings come back too";
    EXPECT_EQ(pt::Read_File(Folder("c1") + "/container.conf"), settings);
    EXPECT_EQ(pt::Read_File(Folder("c1") + "/idmap"), idmap) << "the container keeps its block";
    EXPECT_EQ(pt::List_Dir(Folder("c1")),
              (std::vector<std::string>{"config", "container.conf", "idmap", "net", "rootfs", "share"}));

    // As a new container: another block, the owners relative to it.
    options.new_name = "c2";
    options.new_display = "Busy Copy";
    ASSERT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", &options), 0) << Get_Failure_Reason();
    Id_Map map2;
    ASSERT_EQ(Find_Id_Map("c2", map2), 0);
    EXPECT_NE(map2.uid_base, map.uid_base);
    EXPECT_EQ(Tree(Folder("c2") + "/rootfs", map2), tree);
    EXPECT_EQ(Is_Name_Correct("c2"), 1);
    int length = 0;
    char *text = nullptr;
    ASSERT_EQ(Get_Conf_File_String_Value((std::string(pt::kApp) + "/etc/containers.conf").c_str(), "c2", "Display",
                                         &length, &text),
              0);
    EXPECT_STREQ(text, "Busy Copy");
    free(text);
    const std::string config1 = pt::Read_File(Folder("c1") + "/config");
    const std::string config2 = pt::Read_File(Folder("c2") + "/config");
    EXPECT_EQ(Config_Value(config2, "lxc.uts.name"), "c2");
    EXPECT_EQ(Config_Value(config2, "lxc.rootfs.path"), "dir:" + Folder("c2") + "/rootfs");
    const std::string mac = Config_Value(config2, "lxc.net.0.hwaddr");
    ASSERT_EQ(mac.size(), 17u) << config2;
    EXPECT_NE(mac, Config_Value(config1, "lxc.net.0.hwaddr"));
    EXPECT_EQ(strtoul(mac.substr(0, 2).c_str(), nullptr, 16) & 3, 2u) << "locally administered, unicast: " << mac;
    EXPECT_EQ(pt::Read_File(Folder("c2") + "/share"), share);
    _T_SETTINGS_ *raw = nullptr;
    ASSERT_EQ(Read_Container_Conf("c2", &raw), 0);
    EXPECT_EQ(raw->auto_start, 0) << "a copy does not start at boot";
    free(raw);
    EXPECT_FALSE(pt::Exists(Folder("c2") + "/.restoring"));
    EXPECT_FALSE(pt::Exists(Folder("c2") + "/.unpack"));

    // A name taken, by a container or by another's files, or no name at all.
    const auto before = Snapshot("c2", map2);
    EXPECT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", &options), -EEXIST);
    options.new_name = "c1";
    EXPECT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", &options), -EEXIST);
    pt::Make_Dirs(Folder("hidden"));
    options.new_name = "hidden";
    EXPECT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", &options), -EEXIST);
    options.new_name = "../c3";
    EXPECT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", &options), -EINVAL);
    EXPECT_EQ(Snapshot("c2", map2), before);
    EXPECT_EQ(pt::List_Dir(Folder("hidden")), std::vector<std::string>{});
}

// An archive made to be refused from the good one.
struct Refusal {
    const char *what;
    int rc;
    void (*make)(const std::string &from, const std::string &to);
};

void Truncate_Half(const std::string &from, const std::string &to)
{
    const std::string data = pt::Read_File(from);
    pt::Write_File(to, data.substr(0, data.size() / 2));
}

void Change_A_Byte(const std::string &from, const std::string &to)
{
    Rewrite(
        from, to, [](Members &ms) { Find(ms, "rootfs/crafted/big")->data[3 << 20] ^= 1; }, false);
}

void Link_Out(const std::string &from, const std::string &to)
{
    Rewrite(
        from, to,
        [](Members &ms) {
            Member m = New_Member("rootfs/crafted/out", AE_IFLNK);
            archive_entry_set_symlink(m.entry, "../../../../../../etc");
            Add_Before_Listing(ms, m);
        },
        true);
}

void Hard_Link_Out(const std::string &from, const std::string &to)
{
    Rewrite(
        from, to,
        [](Members &ms) {
            Member m = New_Member("rootfs/crafted/catalog", AE_IFREG);
            archive_entry_set_hardlink(m.entry, "catalog.conf");
            Add_Before_Listing(ms, m);
        },
        true);
}

void Device(const std::string &from, const std::string &to)
{
    Rewrite(
        from, to,
        [](Members &ms) {
            Member m = New_Member("rootfs/crafted/disk", AE_IFBLK);
            archive_entry_set_rdev(m.entry, makedev(8, 0));
            Add_Before_Listing(ms, m);
        },
        true);
}

void Absolute(const std::string &from, const std::string &to)
{
    Rewrite(
        from, to, [](Members &ms) { Add_Before_Listing(ms, New_Member("/rootfs/etc/passwd", AE_IFREG, "x\n")); }, true);
}

void Of_Another(const std::string &from, const std::string &to)
{
    Rewrite(
        from, to,
        [](Members &ms) {
            Member &manifest = ms.list.front();
            const size_t at = manifest.data.find("\"c1\"");
            manifest.data.replace(at, 4, "\"c9\"");
        },
        true);
}

// Made on a NAS of another kind: its programs would not run here.
void Of_Another_Architecture(const std::string &from, const std::string &to)
{
    Rewrite(
        from, to,
        [](Members &ms) {
            Member &manifest = ms.list.front();
            struct utsname u;
            uname(&u);
            const std::string here = std::string("\"architecture\":\"") + u.machine + "\"";
            size_t at = manifest.data.find(here);
            if (at == std::string::npos) {
                // json-c may put a space after the colon.
                at = manifest.data.find(std::string("\"architecture\": \"") + u.machine + "\"");
                ASSERT_NE(at, std::string::npos) << manifest.data;
                manifest.data.replace(at, here.size() + 1, "\"architecture\": \"riscv64\"");
            } else {
                manifest.data.replace(at, here.size(), "\"architecture\":\"riscv64\"");
            }
        },
        true);
}

TEST_F(Restore, RefusedArchivesLeaveTheContainerAsItWas)
{
    Id_Map map;
    // A member large enough that a refusal at its end comes after much of
    // the tree was written.
    Make_Backed_Up(map, Random_Bytes(4 << 20));
    Change_After_Backup();
    const auto before = Snapshot("c1", map);
    const Refusal cases[] = {
        {"truncated", -EBADMSG, Truncate_Half},
        {"a byte changed", -EBADMSG, Change_A_Byte},
        {"a link out", -EBADMSG, Link_Out},
        {"a hard link out", -EBADMSG, Hard_Link_Out},
        {"a disk", -EBADMSG, Device},
        {"an absolute name", -EBADMSG, Absolute},
        {"of another container", -EINVAL, Of_Another},
        {"of another architecture", -EBADMSG, Of_Another_Architecture},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bad = kOut + "/bad.tar.zst";
        c.make(kArchive, bad);
        EXPECT_EQ(Restore_Backup_Archive(bad.c_str(), "c1", nullptr), c.rc) << Get_Failure_Reason();
        EXPECT_NE(Get_Failure_Reason()[0], '\0');
        EXPECT_EQ(Snapshot("c1", map), before);
        _T_RESTORE_OPTIONS_ as_new{};
        as_new.new_name = "c2";
        EXPECT_EQ(Restore_Backup_Archive(bad.c_str(), "c1", &as_new), c.rc) << Get_Failure_Reason();
        EXPECT_FALSE(pt::Exists(Folder("c2"))) << "no new container either";
        EXPECT_EQ(Is_Name_Correct("c2"), 0);
    }
}

// Settings files an attacker who may write the backup folder would carry:
// LXC runs as root on the NAS, so a hook or a mount entry in them would run
// a program or reach the NAS's files at the next start.
TEST_F(Restore, CarriedSettingsGiveNoHookNorMount)
{
    Id_Map map;
    Make_Backed_Up(map);
    const std::string config = pt::Read_File(Folder("c1") + "/config");
    const std::string hostile = kOut + "/hostile.tar.zst";
    const std::string hook =
        "lxc.hook.pre-start = /bin/sh -c 'touch /tmp/pellucor-test/owned'\n"
        "lxc.mount.entry = / mnt/nas none bind 0 0\n";
    Rewrite(
        kArchive, hostile,
        [&](Members &ms) {
            for (const char *file : {"settings/config", "settings/net", "settings/share"}) {
                Member *m = Find(ms, file);
                ASSERT_NE(m, nullptr) << file;
                m->data += hook;
                archive_entry_set_size(m->entry, static_cast<la_int64_t>(m->data.size()));
            }
        },
        true);
    _T_RESTORE_OPTIONS_ options{};
    for (const char *new_name : {"", "c2"}) {
        SCOPED_TRACE(new_name);
        options.new_name = new_name;
        ASSERT_EQ(Restore_Backup_Archive(hostile.c_str(), "c1", &options), 0) << Get_Failure_Reason();
        const std::string name = *new_name ? new_name : "c1";
        for (const char *file : {"config", "net", "share"}) {
            const std::string text = pt::Read_File(Folder(name) + "/" + file);
            EXPECT_EQ(text.find("lxc.hook"), std::string::npos) << file << ":\n" << text;
            EXPECT_EQ(text.find("lxc.mount.entry"), std::string::npos) << file << ":\n" << text;
        }
    }
    EXPECT_EQ(pt::Read_File(Folder("c1") + "/config"), config) << "the container's own configuration stays";
}

// Feeds the archive to a restore through a pipe in its place, up to a
// part of it (by default all but its last 64 KiB: the listing and a bit of
// the file before it), so the restore waits there until the feed ends (the
// pipe then closes).

class Feed {
public:
    explicit Feed(const std::string &fifo) : fifo_(fifo) { EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0); }
    // Writes on a thread of its own; the open waits for the reader. part:
    // the share of the archive given; 0 for the default.
    void Start(const std::string &archive, double part = 0)
    {
        data_ = pt::Read_File(archive);
        writer_ = std::thread([this, part] {
            int fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            const size_t stop =
                part > 0 ? static_cast<size_t>(static_cast<double>(data_.size()) * part) : data_.size() - 65536;
            for (size_t at = 0; at < stop;) {
                ssize_t n = write(fd, data_.data() + at, stop - at);
                if (n <= 0) break;  // the reader went
                at += static_cast<size_t>(n);
            }
            let_go_.get_future().wait();
            close(fd);
        });
    }
    // Ends the feed: the restore reads to the end of what it was given.
    void Let_Go()
    {
        if (!let_go_done_.exchange(true)) let_go_.set_value();
    }
    ~Feed()
    {
        Let_Go();
        if (writer_.joinable()) writer_.join();
        unlink(fifo_.c_str());
    }

private:
    std::string fifo_, data_;
    std::promise<void> let_go_;
    std::atomic<bool> let_go_done_{false};
    std::thread writer_;
};

TEST_F(Restore, ACancelInTheMiddleLeavesTheContainerAsItWas)
{
    signal(SIGPIPE, SIG_IGN);
    Id_Map map;
    Make_Backed_Up(map, Random_Bytes(16 << 20));
    Change_After_Backup();
    const auto before = Snapshot("c1", map);
    const std::string fifo = kOut + "/feed";
    for (const char *new_name : {"", "c2"}) {
        SCOPED_TRACE(new_name);
        Feed feed(fifo);
        feed.Start(kArchive);
        _T_RESTORE_OPTIONS_ options{};
        options.new_name = new_name;
        // Past half the tree: the staging tree holds most of it by then.
        options.progress_arg = &feed;
        options.progress = [](uint64_t done, uint64_t total, void *arg) {
            if (total == 0 || done * 2 < total) return 0;
            static_cast<Feed *>(arg)->Let_Go();
            return 1;
        };
        EXPECT_EQ(Restore_Backup_Archive(fifo.c_str(), "c1", &options), -ECANCELED) << Get_Failure_Reason();
        EXPECT_EQ(Snapshot("c1", map), before);
        EXPECT_FALSE(pt::Exists(Folder("c2")));
    }
}

TEST_F(Restore, AKillAtAnyPointOfTheUnpackLeavesTheContainerAsItWas)
{
    signal(SIGPIPE, SIG_IGN);
    Id_Map map;
    Make_Backed_Up(map, Random_Bytes(16 << 20));
    const auto tree = Tree(Folder("c1") + "/rootfs", map);
    Change_After_Backup();
    auto before = Snapshot("c1", map);
    const std::string fifo = kOut + "/feed";
    // Killed while it waits for the archive's next bytes after a tenth of
    // them, half, nine tenths, and all but the listing; each kill's leftover
    // is cleared by the restore after it.
    for (double part : {0.1, 0.5, 0.9, 0.0}) {
        SCOPED_TRACE(part);
        Feed feed(fifo);
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(reports[0]);
            _T_RESTORE_OPTIONS_ options{};
            options.progress_arg = &reports[1];
            options.progress = [](uint64_t done, uint64_t total, void *arg) {
                uint64_t report[2] = {done, total};
                return write(*static_cast<int *>(arg), report, sizeof report) == sizeof report ? 0 : 1;
            };
            _exit(Restore_Backup_Archive(fifo.c_str(), "c1", &options) == 0 ? 0 : 1);
        }
        close(reports[1]);
        feed.Start(kArchive, part);
        // Its first report comes while it waits: the kill lands there.
        uint64_t report[2] = {};
        ASSERT_EQ(read(reports[0], report, sizeof report), static_cast<ssize_t>(sizeof report)) << "it ended";
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(reports[0]);
        EXPECT_TRUE(WIFSIGNALED(status));
        // The old container whole; the staging tree is the kill's leftover.
        auto after = Snapshot("c1", map);
        EXPECT_TRUE(after.count("/.unpack/rootfs/bin")) << "killed with part of the tree written";
        for (auto it = after.begin(); it != after.end();)
            it = it->first.compare(0, 8, "/.unpack") == 0 ? after.erase(it) : std::next(it);
        EXPECT_EQ(after, before);
    }
    ASSERT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", nullptr), 0) << Get_Failure_Reason();
    EXPECT_EQ(Tree(Folder("c1") + "/rootfs", map), tree);
    EXPECT_FALSE(pt::Exists(Folder("c1") + "/.unpack"));
}

TEST_F(Restore, AFullDiskLeavesTheContainerAsItWas)
{
    // The containers on a small disk of their own: the old tree fits, a
    // second beside it does not.
    ASSERT_EQ(mount("tmpfs", kContainers.c_str(), "tmpfs", 0, "size=12m,mode=0755"), 0);
    Id_Map map;
    Make_Backed_Up(map, Random_Bytes(6 << 20));
    Change_After_Backup();
    const auto before = Snapshot("c1", map);
    for (const char *new_name : {"", "c2"}) {
        SCOPED_TRACE(new_name);
        _T_RESTORE_OPTIONS_ options{};
        options.new_name = new_name;
        EXPECT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", &options), -ENOSPC) << Get_Failure_Reason();
        EXPECT_EQ(Snapshot("c1", map), before);
        EXPECT_FALSE(pt::Exists(Folder("c2")));
    }
}

TEST_F(Restore, ARunningContainerIsNotReplaced)
{
    Id_Map map;
    Make_Backed_Up(map);
    pt::Make_Nas_Interface("eth0", false);
    pt::Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
    ASSERT_EQ(Start_Container("c1", 0), 0) << Get_Failure_Reason();
    const auto before = Snapshot("c1", map);
    EXPECT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", nullptr), -EBUSY);
    EXPECT_EQ(Snapshot("c1", map), before);
    // As a new one it may go while the old one runs, and starts in its place.
    _T_RESTORE_OPTIONS_ options{};
    options.new_name = "c2";
    ASSERT_EQ(Restore_Backup_Archive(kArchive.c_str(), "c1", &options), 0) << Get_Failure_Reason();
    ASSERT_EQ(Start_Container("c2", 0), 0) << Get_Failure_Reason();
    std::string out;
    EXPECT_EQ(pt::In_Container("c2", "cat /crafted/noted", &out), 0);
    EXPECT_EQ(out, "with xattrs\n");
    Stop_All_Container();
}

// The Debian image of tools/build-image, when given (PELLUCOR_DEBIAN_IMAGE):
// backed up, restored into itself and as a new container, each of which
// boots with systemd and keeps the file written before the backup.
class Restore_Debian : public Sandboxed {
protected:
    void SetUp() override
    {
        const char *image = getenv("PELLUCOR_DEBIAN_IMAGE");
        if (!image || !*image) GTEST_SKIP() << "PELLUCOR_DEBIAN_IMAGE names no image";
        image_ = image;
        Sandboxed::SetUp();
        ASSERT_EQ(mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0);
        pt::Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        pt::Make_Nas_Interface("eth0", false);
        pt::Write_Catalog({{"debian", "Debian", "path:" + image_, "no"}});
        pt::Write_Settings("debian", "eth0", 0, 0, 0, 0);
        const std::string folder = Folder("debian");
        pt::Write_File(folder + "/config",
                       "lxc.include = /usr/share/lxc/config/common.conf\n"
                       "lxc.uts.name = debian\nlxc.arch = x86_64\n"
                       "lxc.rootfs.path = dir:" +
                           folder +
                           "/rootfs\nlxc.init.cmd = /sbin/init\nlxc.signal.halt = SIGRTMIN+3\n"
                           "lxc.autodev = 1\nlxc.apparmor.profile = unconfined\n"
                           "lxc.net.0.type = veth\nlxc.net.0.name = eth0\n"
                           "lxc.net.0.flags = up\nlxc.net.0.hwaddr = 00:16:3e:5e:00:02\n"
                           "lxc.include = " +
                           folder + "/net\nlxc.include = " + folder + "/share\n");
        pt::Write_File(folder + "/net", "");
        pt::Write_File(folder + "/share", "");
        pt::Write_Share_Templates();
    }
    void TearDown() override { Stop_All_Container(); }

    // Starts name and waits (at most two minutes) for systemd to be up.
    void Boot(const std::string &name)
    {
        ASSERT_EQ(Start_Container(name.c_str(), 0), 0) << Get_Failure_Reason();
        const std::string up = "systemctl is-system-running | grep -Eqx 'running|degraded'";
        std::string state;
        for (time_t end = time(nullptr) + 120; pt::In_Container(name, up, &state) != 0;) {
            ASSERT_LT(time(nullptr), end) << name << " did not come up: " << state;
            usleep(250000);
        }
    }
    std::string image_;
};

TEST_F(Restore_Debian, TheRestoredContainerBootsWithItsFiles)
{
    ASSERT_EQ(Install_Container(image_.c_str(), "debian"), 0) << Get_Failure_Reason();
    Boot("debian");
    ASSERT_EQ(pt::In_Container("debian", "echo before > /root/marker && chown 1000:1000 /root/marker"), 0);
    ASSERT_EQ(Stop_Container("debian"), 0);
    pt::Make_Dirs(kOut);
    const std::string archive = kOut + "/debian.tar.zst";
    ASSERT_EQ(Write_Backup_Archive("debian", archive.c_str(), nullptr), 0) << Get_Failure_Reason();
    Id_Map map;
    ASSERT_EQ(Find_Id_Map("debian", map), 0);
    const auto tree = Tree(Folder("debian") + "/rootfs", map);

    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_EQ(Restore_Backup_Archive(archive.c_str(), "debian", nullptr), 0) << Get_Failure_Reason();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    _T_BACKUP_MANIFEST_ manifest{};
    ASSERT_EQ(Read_Backup_Manifest(archive.c_str(), &manifest), 0);
    // For the record only (speed goals live in bench/).
    RecordProperty("restore_ms", std::to_string((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000));
    RecordProperty("tree_bytes", std::to_string(manifest.size));
    RecordProperty("archive_bytes", std::to_string(pt::Lstat(archive).st_size));
    EXPECT_EQ(Tree(Folder("debian") + "/rootfs", map), tree);
    Boot("debian");
    std::string out;
    EXPECT_EQ(pt::In_Container("debian", "stat -c '%u %n' /root/marker && cat /root/marker", &out), 0);
    EXPECT_EQ(out, "1000 /root/marker\nbefore\n");
    ASSERT_EQ(Stop_Container("debian"), 0);

    _T_RESTORE_OPTIONS_ options{};
    options.new_name = "debian2";
    ASSERT_EQ(Restore_Backup_Archive(archive.c_str(), "debian", &options), 0) << Get_Failure_Reason();
    Id_Map map2;
    ASSERT_EQ(Find_Id_Map("debian2", map2), 0);
    EXPECT_EQ(Tree(Folder("debian2") + "/rootfs", map2), tree);
    Boot("debian2");
    EXPECT_EQ(pt::In_Container("debian2", "stat -c '%u %n' /root/marker && cat /root/marker", &out), 0);
    EXPECT_EQ(out, "1000 /root/marker\nbefore\n");
    // Its own MAC address (the tree, /etc/hostname too, is the copy's as it was).
    EXPECT_EQ(pt::In_Container("debian2", "cat /sys/class/net/eth0/address", &out), 0);
    EXPECT_EQ(out, Config_Value(pt::Read_File(Folder("debian2") + "/config"), "lxc.net.0.hwaddr") + "\n");
    EXPECT_NE(out, "00:16:3e:5e:00:02\n");
}

}  // namespace
