// Write_Backup_Archive and Verify_Backup_Archive on a crafted container
// tree: what the archive holds, read back with libarchive itself, and the
// archives a verify refuses.
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup_archive.h"
#include "backup/entry_line.h"
#include "backup_members.h"
#include "failure_reason.h"
#include "harness.h"
#include "runtime/id_map.h"

namespace {

using namespace backup_members;

const std::string kName = "c1";
const std::string kFolder = std::string(pt::kApp) + "/containers/" + kName;
const std::string kRootfs = kFolder + "/rootfs";
const std::string kOut = "/tmp/pellucor-test/backups";
const std::string kArchive = kOut + "/c1.tar.zst";

void Own(const std::string &path, const Id_Map &map, unsigned uid, unsigned gid)
{
    ASSERT_EQ(lchown(path.c_str(), map.uid_base + uid, map.gid_base + gid), 0) << path;
}

// The crafted tree, owners in the container's block unless said otherwise.
void Make_Tree(const Id_Map &map)
{
    for (const char *d : {"", "/bin", "/etc", "/srv/empty", "/usr/bin", "/var/shared", "/dev"})
        pt::Make_Dirs(kRootfs + d);
    pt::Write_File(kRootfs + "/etc/hostname", "c1\n");
    pt::Write_File(kRootfs + "/bin/a", std::string(100000, 'x') + "end", 0755);
    ASSERT_EQ(link((kRootfs + "/bin/a").c_str(), (kRootfs + "/bin/b").c_str()), 0);
    ASSERT_EQ(symlink("a", (kRootfs + "/bin/sh").c_str()), 0);
    ASSERT_EQ(symlink("/usr/lib", (kRootfs + "/lib").c_str()), 0);
    ASSERT_EQ(symlink("../../etc/hostname", (kRootfs + "/usr/bin/up").c_str()), 0);
    Make_Sparse(kRootfs + "/var/sparse");
    const std::string long_leaf(200, 'n');
    pt::Make_Dirs(kRootfs + "/srv/" + std::string(120, 'd'));
    pt::Write_File(kRootfs + "/srv/" + std::string(120, 'd') + "/" + long_leaf, "long\n");
    pt::Write_File(kRootfs + "/usr/bin/su", "#!/bin/sh\n", 0755);
    ASSERT_EQ(chmod((kRootfs + "/usr/bin/su").c_str(), 04755), 0);
    ASSERT_EQ(chmod((kRootfs + "/var/shared").c_str(), 02775), 0);
    pt::Write_File(kRootfs + "/etc/noted", "with xattrs\n");
    ASSERT_EQ(setxattr((kRootfs + "/etc/noted").c_str(), "user.note", "kept", 4, 0), 0);
    ASSERT_EQ(setxattr((kRootfs + "/etc/noted").c_str(), "trusted.secret", "dropped", 7, 0), 0);
    ASSERT_EQ(mkfifo((kRootfs + "/var/pipe").c_str(), 0600), 0);
    ASSERT_EQ(mknod((kRootfs + "/var/whiteout").c_str(), S_IFCHR | 0, makedev(0, 0)), 0);
    ASSERT_EQ(mknod((kRootfs + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    for (const char *p : {"",
                          "/bin",
                          "/etc",
                          "/srv",
                          "/srv/empty",
                          "/usr",
                          "/usr/bin",
                          "/var",
                          "/var/shared",
                          "/dev",
                          "/etc/hostname",
                          "/bin/a",
                          "/bin/sh",
                          "/lib",
                          "/usr/bin/up",
                          "/var/sparse",
                          "/usr/bin/su",
                          "/var/pipe",
                          "/var/whiteout",
                          "/dev/null"})
        Own(kRootfs + p, map, 0, 0);
    Own(kRootfs + "/srv/" + std::string(120, 'd'), map, 0, 0);
    // Owners across the block: a user, the container's nobody, and a NAS id
    // outside the block (which becomes the container's nobody).
    Own(kRootfs + "/srv/" + std::string(120, 'd') + "/" + long_leaf, map, 1000, 1000);
    Own(kRootfs + "/etc/noted", map, 65534, 100);
    ASSERT_EQ(chmod((kRootfs + "/usr/bin/su").c_str(), 04755), 0);  // chown cleared it
    ASSERT_EQ(lchown((kRootfs + "/var/shared").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((kRootfs + "/var/shared").c_str(), 02775), 0);
    // A POSIX ACL naming a user of the block, in the kernel's xattr form.
    const std::string acl = Acl_Naming(map.uid_base + 1000);
    ASSERT_EQ(setxattr((kRootfs + "/etc/noted").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << strerror(errno);
    struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (kRootfs + "/etc/hostname").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void Make_Container(Id_Map &map)
{
    pt::Write_Catalog({{kName, "Debian Box", "http://127.0.0.1/none.tar.xz", "0"}});
    pt::Make_Container_Folder(kName);
    pt::Write_Settings(kName);
    ASSERT_EQ(Claim_Id_Map(kName.c_str(), map), 0);
    Make_Tree(map);
    pt::Make_Dirs(kOut);
}

// One member, as the test describes it.
std::string Describe(archive_entry *e, const std::string &data)
{
    // A tar's hard link has no type of its own.
    std::string d = (archive_entry_hardlink(e) ? std::string("link") : std::to_string(archive_entry_filetype(e))) +
                    " " + std::to_string(archive_entry_perm(e)) + " " + std::to_string(archive_entry_uid(e)) + ":" +
                    std::to_string(archive_entry_gid(e)) + " " + std::to_string(archive_entry_size(e));
    if (const char *h = archive_entry_hardlink(e)) d += " hard " + std::string(h);
    if (const char *s = archive_entry_symlink(e)) d += " -> " + std::string(s);
    if (archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e)) d += " " + Hex_Sha(data);
    if (archive_entry_filetype(e) == AE_IFCHR)
        d += " dev " + std::to_string(archive_entry_rdevmajor(e)) + ":" + std::to_string(archive_entry_rdevminor(e));
    // libarchive's pax reader hands an xattr over once for each of the two
    // header forms its writer uses.
    std::map<std::string, std::string> xattrs;
    archive_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK)
        xattrs[name] = std::string(static_cast<const char *>(value), size);
    for (const auto &[n, v] : xattrs) d += " x " + n + "=" + v;
    return d;
}

// The same description from the tree on disk, owners made relative.
std::string Describe_Disk(const std::string &rel, const Id_Map &map, std::map<ino_t, std::string> &first)
{
    const std::string path = kFolder + "/" + rel;
    struct stat st = pt::Lstat(path);
    auto rel_id = [](unsigned id, unsigned base) {
        return id >= base && id - base < kIdMapWidth ? id - base : kContainerNobody;
    };
    const bool later_link = S_ISREG(st.st_mode) && st.st_nlink > 1 && first.count(st.st_ino);
    std::string d = (later_link ? std::string("link") : std::to_string(st.st_mode & S_IFMT)) + " " +
                    std::to_string(st.st_mode & 07777) + " " + std::to_string(rel_id(st.st_uid, map.uid_base)) + ":" +
                    std::to_string(rel_id(st.st_gid, map.gid_base)) + " ";
    if (later_link) return d + "0 hard " + first[st.st_ino];
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) first[st.st_ino] = rel;
    d += std::to_string(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? st.st_size : 0);
    if (S_ISLNK(st.st_mode)) {
        char t[4096] = {};
        ssize_t n = readlink(path.c_str(), t, sizeof t - 1);
        d += " -> " + std::string(t, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISREG(st.st_mode)) d += " " + Hex_Sha(pt::Read_File(path));
    if (S_ISCHR(st.st_mode)) d += " dev " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    char value[256];
    ssize_t n = lgetxattr(path.c_str(), "user.note", value, sizeof value);
    if (n >= 0) d += " x user.note=" + std::string(value, static_cast<size_t>(n));
    return d;
}

void Walk_Disk(const std::string &rel, const Id_Map &map, std::map<ino_t, std::string> &first,
               std::map<std::string, std::string> &out)
{
    out[rel] = Describe_Disk(rel, map, first);
    if (!S_ISDIR(pt::Lstat(kFolder + "/" + rel).st_mode)) return;
    for (const std::string &n : pt::List_Dir(kFolder + "/" + rel)) Walk_Disk(rel + "/" + n, map, first, out);
}

class Backup : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Make_Container(map_);
    }
    Id_Map map_;
};

TEST_F(Backup, RoundTripKeepsTheTreeWithOwnersRelativeToTheBlock)
{
    // Many files of many sizes (empty, small, and some past the size read
    // whole), so that content is handed on in many groups and pieces.
    pt::Make_Dirs(kRootfs + "/srv/many");
    for (int i = 0; i < 300; ++i) {
        const size_t size = i % 50 == 7 ? 70000 + static_cast<size_t>(i) : static_cast<size_t>(i * 37 % 5000);
        std::string text(size, '\0');
        for (size_t j = 0; j < size; ++j) text[j] = static_cast<char>('a' + (i + j * 7) % 26);
        pt::Write_File(kRootfs + "/srv/many/f" + std::to_string(i), text);
    }
    ASSERT_EQ(Write_Backup_Archive(kName.c_str(), kArchive.c_str(), nullptr), 0) << Get_Failure_Reason();
    // Nothing but the archive is left in the target folder.
    EXPECT_EQ(pt::List_Dir(kOut), std::vector<std::string>{"c1.tar.zst"});
    _T_BACKUP_MANIFEST_ manifest{};
    ASSERT_EQ(Verify_Backup_Archive(kArchive.c_str(), &manifest), 0) << Get_Failure_Reason();
    EXPECT_STREQ(manifest.name, "c1");
    EXPECT_STREQ(manifest.display, "Debian Box");
    EXPECT_STREQ(manifest.architecture, "x86_64");
    EXPECT_GT(manifest.date, 0);

    Members members;
    Read_Members(kArchive, members);
    ASSERT_GE(members.list.size(), 3u);
    EXPECT_STREQ(archive_entry_pathname(members.list.front().entry), "manifest.json");
    EXPECT_STREQ(archive_entry_pathname(members.list.back().entry), "entries.sha256");
    std::map<std::string, std::string> got;
    std::map<std::string, std::string> settings;
    uint64_t tree_size = 0;
    for (Member &m : members.list) {
        std::string path = archive_entry_pathname(m.entry);
        if (path.back() == '/') path.pop_back();
        if (path.compare(0, 6, "rootfs") == 0) {
            got[path] = Describe(m.entry, m.data);
            if (archive_entry_filetype(m.entry) == AE_IFREG && !archive_entry_hardlink(m.entry))
                tree_size += m.data.size();
        } else {
            settings[path] = m.data;
        }
        if (path == "rootfs/var/sparse") {
            EXPECT_GT(archive_entry_sparse_count(m.entry), 0) << "holes kept as holes";
        }
        if (path == "rootfs/etc/hostname") {
            EXPECT_EQ(archive_entry_mtime_nsec(m.entry), 123456789);
        }
    }
    std::map<std::string, std::string> want;
    std::map<ino_t, std::string> first;
    Walk_Disk("rootfs", map_, first, want);
    // A device node is not kept; the overlay whiteout is.
    want.erase("rootfs/dev/null");
    // Folders' sizes are the file system's own.
    for (auto *side : {&want, &got})
        for (auto &[path, d] : *side)
            if (d.compare(0, 5, std::to_string(AE_IFDIR)) == 0) d = d.substr(0, d.rfind(' '));
    EXPECT_EQ(got, want);
    EXPECT_EQ(manifest.entries, want.size());
    EXPECT_EQ(manifest.size, tree_size);
    EXPECT_EQ(got["rootfs/usr/bin/su"].find(std::to_string(04755)), got["rootfs/usr/bin/su"].find(' ') + 1);
    EXPECT_NE(got["rootfs/etc/noted"].find(" 65534:100 "), std::string::npos);
    EXPECT_EQ(got["rootfs/etc/noted"].find("trusted"), std::string::npos);
    for (Member &m : members.list)
        if (std::string(archive_entry_pathname(m.entry)) == "rootfs/etc/noted") {
            char *acl = archive_entry_acl_to_text(m.entry, nullptr, ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
            EXPECT_STREQ(acl, "user::rw-\ngroup::r--\nother::r--\nuser:1000:r--\nmask::r--") << "ids relative";
            free(acl);
        }
    EXPECT_NE(got["rootfs/var/shared"].find(" 65534:65534"), std::string::npos) << "a NAS owner outside the block";
    EXPECT_EQ(settings["settings/config"], pt::Read_File(kFolder + "/config"));
    EXPECT_EQ(settings["settings/idmap"], pt::Read_File(kFolder + "/idmap"));
    EXPECT_NE(settings["catalog.conf"].find("Debian Box"), std::string::npos);
    EXPECT_EQ(settings["catalog.conf"].find("[" + kName + "]"), 0u);
}

TEST_F(Backup, AFailedBackupLeavesNothingUnderItsName)
{
    // A target that fills up halfway through: data that does not compress,
    // bigger than the file system it goes to.
    std::string noise = pt::Capture({"head", "-c", "2000000", "/dev/urandom"});
    ASSERT_EQ(noise.size(), 2000000u);
    pt::Write_File(kRootfs + "/var/noise", noise);
    pt::Run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", kOut});
    EXPECT_EQ(Write_Backup_Archive(kName.c_str(), kArchive.c_str(), nullptr), -ENOSPC);
    EXPECT_NE(std::string(Get_Failure_Reason()).find("No space"), std::string::npos) << Get_Failure_Reason();
    EXPECT_EQ(pt::List_Dir(kOut), std::vector<std::string>{});
    // An old backup under the name stays as it was.
    pt::Write_File(kArchive, "the backup before");
    EXPECT_EQ(Write_Backup_Archive(kName.c_str(), kArchive.c_str(), nullptr), -ENOSPC);
    EXPECT_EQ(pt::Read_File(kArchive), "the backup before");
    EXPECT_EQ(pt::List_Dir(kOut), std::vector<std::string>{"c1.tar.zst"});

    // A container without its id map is not backed up: its owners mean
    // nothing without it.
    ASSERT_EQ(rename((kFolder + "/idmap").c_str(), (kFolder + "/idmap.away").c_str()), 0);
    EXPECT_EQ(Write_Backup_Archive(kName.c_str(), (kOut + "/other.tar.zst").c_str(), nullptr), -ENOENT);
    EXPECT_NE(std::string(Get_Failure_Reason()).find("id map"), std::string::npos) << Get_Failure_Reason();
    EXPECT_EQ(Write_Backup_Archive("not-listed", (kOut + "/other.tar.zst").c_str(), nullptr), -ENOENT);
    EXPECT_EQ(pt::List_Dir(kOut), std::vector<std::string>{"c1.tar.zst"});
}

// True once pid holds a file in kOut with data in it: a backup under way.
bool Writes_Unnamed(pid_t pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : pt::List_Dir(fds)) {
        char target[4096] = {};
        ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        struct stat st;
        if (n > 0 && std::string(target).rfind(kOut + "/", 0) == 0 && stat((fds + "/" + fd).c_str(), &st) == 0 &&
            st.st_size > 0)
            return true;
    }
    return false;
}

TEST_F(Backup, AKilledBackupLeavesNothingUnderItsName)
{
    pt::Write_File(kRootfs + "/var/noise", pt::Capture({"head", "-c", "64000000", "/dev/urandom"}));
    pt::Write_File(kArchive, "the backup before");
    // Killed once it has written part of the archive; a backup that ends
    // before it is seen at work is tried again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(Write_Backup_Archive(kName.c_str(), kArchive.c_str(), nullptr) == 0 ? 0 : 1);
        bool killed = false;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Writes_Unnamed(pid)) {
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
        }
        if (killed) {
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(pt::List_Dir(kOut), std::vector<std::string>{"c1.tar.zst"});
            EXPECT_EQ(pt::Read_File(kArchive), "the backup before");
            return;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pt::Write_File(kArchive, "the backup before");
    }
    FAIL() << "no backup was seen at work";
}

// Every progress call of a backup; with cancel_at_half, the first call at
// half the content or beyond (before its end) cancels.
struct Progress_Log {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    bool cancel_at_half = false;
};

int Log_Progress(uint64_t done, uint64_t total, void *arg)
{
    auto *log = static_cast<Progress_Log *>(arg);
    log->calls.emplace_back(done, total);
    if (!log->cancel_at_half) return 0;
    if (done * 2 >= total && done < total) return 1;
    // Longer than the backup waits between two calls: it calls again at its
    // next step, so a call comes inside the file that holds the half.
    usleep(110 * 1000);
    return 0;
}

TEST_F(Backup, ProgressGoesToTheWholeAndACancelAtHalfLeavesNothing)
{
    // Most of the content, first in the tree: its half falls inside it.
    pt::Write_File(kRootfs + "/a-noise", pt::Capture({"head", "-c", "12000000", "/dev/urandom"}));
    Progress_Log whole;
    _T_BACKUP_OPTIONS_ options{};
    options.scheduled = 1;
    options.progress = Log_Progress;
    options.progress_arg = &whole;
    ASSERT_EQ(Write_Backup_Archive(kName.c_str(), kArchive.c_str(), &options), 0) << Get_Failure_Reason();
    _T_BACKUP_MANIFEST_ manifest{};
    ASSERT_EQ(Verify_Backup_Archive(kArchive.c_str(), &manifest), 0) << Get_Failure_Reason();
    EXPECT_EQ(manifest.scheduled, 1);
    ASSERT_FALSE(whole.calls.empty());
    EXPECT_EQ(whole.calls.back(), std::make_pair(manifest.size, manifest.size));
    for (size_t i = 1; i < whole.calls.size(); ++i) {
        EXPECT_LE(whole.calls[i - 1].first, whole.calls[i].first);
        EXPECT_EQ(whole.calls[i].second, manifest.size);
    }

    ASSERT_EQ(unlink(kArchive.c_str()), 0);
    Progress_Log half;
    half.cancel_at_half = true;
    options.scheduled = 0;
    options.progress_arg = &half;
    EXPECT_EQ(Write_Backup_Archive(kName.c_str(), kArchive.c_str(), &options), -ECANCELED);
    ASSERT_FALSE(half.calls.empty());
    EXPECT_GE(half.calls.back().first * 2, manifest.size);
    EXPECT_LT(half.calls.back().first, manifest.size);
    EXPECT_EQ(pt::List_Dir(kOut), std::vector<std::string>{});
}

// A process of the container holding a lease on one of its files (a file
// server inside does) lets it go when the backup opens the file.
TEST_F(Backup, ALeasedFileIsBackedUpOnceItsLeaseIsLetGo)
{
    const std::string leased = kRootfs + "/leased";
    pt::Write_File(leased, "shared");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        static int fd = -1;
        fd = open(leased.c_str(), O_RDONLY | O_CLOEXEC);
        struct sigaction release {};
        release.sa_handler = [](int) { fcntl(fd, F_SETLEASE, F_UNLCK); };
        sigemptyset(&release.sa_mask);
        sigaction(SIGIO, &release, nullptr);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) _exit(2);
        char byte = 'k';
        if (write(ready[1], &byte, 1) != 1) _exit(3);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    int rc = Write_Backup_Archive(kName.c_str(), kArchive.c_str(), nullptr);
    std::string reason = Get_Failure_Reason();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(rc, 0) << reason;
    _T_BACKUP_MANIFEST_ manifest{};
    EXPECT_EQ(Verify_Backup_Archive(kArchive.c_str(), &manifest), 0) << Get_Failure_Reason();
}

TEST_F(Backup, VerifyRefusesDamagedTamperedAndHostileArchives)
{
    ASSERT_EQ(Write_Backup_Archive(kName.c_str(), kArchive.c_str(), nullptr), 0) << Get_Failure_Reason();
    struct Case {
        const char *what;
        std::function<void(Members &)> mutate;
        bool relist;
        const char *reason;  // in the recorded reason
    } cases[] = {
        {"a member changed after the digests", [](Members &ms) { Find(ms, "rootfs/etc/hostname")->data = "c2\n"; },
         false, "rootfs/etc/hostname differs from its listing"},
        {"an owner changed after the digests",
         [](Members &ms) { archive_entry_set_uid(Find(ms, "rootfs/usr/bin/su")->entry, 5); }, false,
         "rootfs/usr/bin/su differs"},
        {"an ACL changed after the digests",
         [](Members &ms) {
             archive_entry_acl_add_entry(Find(ms, "rootfs/etc/noted")->entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS,
                                         ARCHIVE_ENTRY_ACL_WRITE, ARCHIVE_ENTRY_ACL_USER, 0, nullptr);
         },
         false, "rootfs/etc/noted differs"},
        {"the listing missing",
         [](Members &ms) {
             archive_entry_free(ms.list.back().entry);
             ms.list.pop_back();
         },
         false, "ends before the listing"},
        {"a member added after the listing was made",
         [](Members &ms) { Add_Before_Listing(ms, New_Member("rootfs/etc/extra", AE_IFREG, "x")); }, false,
         "not in its listing"},
        {"a link out of the tree",
         [](Members &ms) {
             Member m = New_Member("rootfs/etc/evil", AE_IFLNK);
             archive_entry_set_symlink(m.entry, "../../../../etc/shadow");
             Add_Before_Listing(ms, m);
         },
         true, "rootfs/etc/evil is a link out of the tree"},
        {"an entry with ..", [](Members &ms) { Add_Before_Listing(ms, New_Member("rootfs/../escape", AE_IFREG, "x")); },
         true, "the name rootfs/../escape leaves the tree"},
        {"an absolute entry", [](Members &ms) { Add_Before_Listing(ms, New_Member("/rootfs/abs", AE_IFREG, "x")); },
         true, "the name /rootfs/abs leaves the tree"},
        {"a hard link to the folder's own files",
         [](Members &ms) {
             Member m = New_Member("rootfs/etc/catalog", AE_IFREG);
             archive_entry_set_hardlink(m.entry, "catalog.conf");
             Add_Before_Listing(ms, m);
         },
         true, "is a hard link to catalog.conf"},
        {"a device node",
         [](Members &ms) {
             Member m = New_Member("rootfs/dev/sda", AE_IFBLK);
             archive_entry_set_rdev(m.entry, makedev(8, 0));
             Add_Before_Listing(ms, m);
         },
         true, "rootfs/dev/sda is a device node"},
        {"an xattr the app does not keep",
         [](Members &ms) {
             archive_entry_xattr_add_entry(Find(ms, "rootfs/etc/hostname")->entry, "trusted.overlay.opaque", "y", 1);
         },
         true, "has the xattr trusted.overlay.opaque"},
    };
    const std::string bad = kOut + "/bad.tar.zst";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rewrite(kArchive, bad, c.mutate, c.relist);
        _T_BACKUP_MANIFEST_ manifest{};
        manifest.entries = 77;
        EXPECT_EQ(Verify_Backup_Archive(bad.c_str(), &manifest), -EBADMSG);
        EXPECT_NE(std::string(Get_Failure_Reason()).find(c.reason), std::string::npos) << Get_Failure_Reason();
        EXPECT_EQ(manifest.entries, 77u) << "no manifest handed out";
    }
    // The rewrite itself keeps a good archive good.
    Rewrite(
        kArchive, bad, [](Members &) {}, true);
    _T_BACKUP_MANIFEST_ manifest{};
    EXPECT_EQ(Verify_Backup_Archive(bad.c_str(), &manifest), 0) << Get_Failure_Reason();
}

TEST_F(Backup, VerifyRefusesATruncatedArchiveAtEveryCut)
{
    ASSERT_EQ(Write_Backup_Archive(kName.c_str(), kArchive.c_str(), nullptr), 0) << Get_Failure_Reason();
    const std::string whole = pt::Read_File(kArchive);
    const std::string cut = kOut + "/cut.tar.zst";
    for (size_t keep : {whole.size() - 1, whole.size() - 100, whole.size() * 3 / 4, whole.size() / 2, size_t{64}}) {
        SCOPED_TRACE(keep);
        pt::Write_File(cut, whole.substr(0, keep));
        _T_BACKUP_MANIFEST_ manifest{};
        EXPECT_EQ(Verify_Backup_Archive(cut.c_str(), &manifest), -EBADMSG) << Get_Failure_Reason();
    }
}

}  // namespace
