// Restoring a container from its backup archive. The archive is outside
// input, like an image: one pass reads it, checks every member against its
// listing (the verify's own check) and hands each checked tree entry to the
// install's disk writer, confined to a staging tree beside the target
// (unpack_jail.h). Only once the whole archive checked out does the tree go
// into place, in one exchange of names under the start lock, and the
// settings after it. Until then the container is as it was; a kill leaves a
// staging folder the next restore or install clears.
#include <archive.h>
#include <archive_entry.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "atomic_file.h"
#include "backup/archive_check.h"
#include "backup/backup_archive.h"
#include "backup/entry_line.h"
#include "backup/restore_settings.h"
#include "failure_reason.h"
#include "file_lock.h"
#include "holders.h"
#include "install/tree_writer.h"
#include "install/unpack_jail.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"
#include "retire.h"
#include "runtime/device_rules.h"
#include "runtime/id_map.h"
#include "usage.h"

namespace {

using Writer_Ptr = own::Ptr<archive, archive_write_free>;
using Entry_Ptr = own::Ptr<archive_entry, archive_entry_free>;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// File capabilities of a user namespace's root: the owner id at their end
// is relative in the archive and a NAS id on disk.
constexpr uint32_t kCapRevision3 = 0x03000000;
constexpr size_t kCapV3Size = 24;

int Fail(int err, const std::string &what)
{
    if (err <= 0) err = EIO;
    Set_Failure_Reason("restore: %s: %s", what.c_str(), strerror(err));
    return -err;
}

// A name of the tree as the confined writer sees it, the tree being its
// root: "rootfs" is ".".
std::string Inside(const std::string &path) { return path.size() <= 7 ? std::string(".") : path.substr(7); }

// Writes what the check lets through into the staging tree, on the confined
// thread; the small members are kept for the settings.
class Tree_Sink : public backup::Member_Sink {
public:
    Tree_Sink(archive *writer, const Id_Map &map, const char *expected, std::atomic<uint64_t> &done,
              std::atomic<uint64_t> &total, const std::atomic<bool> &cancel)
        : writer_(writer), map_(map), expected_(expected), done_(done), total_(total), cancel_(cancel)
    {
        if (uname(&machine_) != 0) machine_ = {};
    }

    int Manifest(const _T_BACKUP_MANIFEST_ &manifest) override
    {
        if (expected_ && strcmp(manifest.name, expected_) != 0) {
            Set_Failure_Reason("restore: the archive is of %s, not of %s", manifest.name, expected_);
            return -EINVAL;
        }
        // A tree of another kind of machine would not run here.
        if (strcmp(manifest.architecture, machine_.machine) != 0) {
            Set_Failure_Reason("restore: the backup is of a %s system, and this NAS is %s", manifest.architecture,
                               machine_.machine);
            return -EBADMSG;
        }
        total_.store(manifest.size, std::memory_order_relaxed);
        return 0;
    }

    int Tree_Entry(archive_entry *entry, const std::string &path) override
    {
        if (cancel_.load(std::memory_order_relaxed)) return Cancelled();
        Entry_Ptr copy(archive_entry_clone(entry));
        if (!copy) return Fail(ENOMEM, "no entry");
        if (path == backup::kTreeName) {
            top_time_.tv_sec = archive_entry_mtime(entry);
            top_time_.tv_nsec = archive_entry_mtime_nsec(entry);
        }
        archive_entry_set_pathname(copy.get(), Inside(path).c_str());
        if (const char *target = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(copy.get(), Inside(target).c_str());
        Shift_Capabilities(copy.get());
        Own_Entry(copy.get(), map_);
        path_ = path;
        // A file's holes count as done with its data: the whole is the
        // files' sizes.
        base_ = done_.load(std::memory_order_relaxed);
        size_ = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry)
                    ? static_cast<uint64_t>(archive_entry_size(entry))
                    : 0;
        if (archive_write_header(writer_, copy.get()) < ARCHIVE_OK) return Write_Failure("can't write " + path);
        return 0;
    }

    int Tree_Data(const void *block, size_t size, int64_t offset) override
    {
        if (cancel_.load(std::memory_order_relaxed)) return Cancelled();
        if (archive_write_data_block(writer_, block, size, offset) < ARCHIVE_OK)
            return Write_Failure("can't write " + path_);
        done_.store(base_ + static_cast<uint64_t>(offset) + size, std::memory_order_relaxed);
        return 0;
    }

    int Tree_Entry_End() override
    {
        if (archive_write_finish_entry(writer_) < ARCHIVE_OK) return Write_Failure("can't finish " + path_);
        done_.store(base_ + size_, std::memory_order_relaxed);
        return 0;
    }

    int Small_Member(const std::string &path, std::string &&content) override
    {
        small_[path] = std::move(content);
        return 0;
    }

    // The disk writer's failure: its words and the system's; -ENOSPC for a
    // full disk (or quota), whichever way the system put it.
    int Write_Failure(const std::string &what)
    {
        int err = archive_errno(writer_);
        const char *why = archive_error_string(writer_);
        if (err == EDQUOT) err = ENOSPC;
        Set_Failure_Reason("restore: %s: %s%s%s%s", what.c_str(), why ? why : "write error", err > 0 ? " (" : "",
                           err > 0 ? strerror(err) : "", err > 0 ? ")" : "");
        return err > 0 ? -err : -EIO;
    }

    std::map<std::string, std::string> Take_Small() { return std::move(small_); }

    // The disk writer leaves the time of the tree's top (its working
    // folder) as the unpack made it.
    int Set_Top_Time(int rootfs_fd) const
    {
        const struct timespec times[2] = {top_time_, top_time_};
        return futimens(rootfs_fd, times) == 0 ? 0 : Fail(errno, "can't set the time of the tree");
    }

private:
    static int Cancelled()
    {
        Set_Failure_Reason("restore: cancelled");
        return -ECANCELED;
    }

    // A v3 capability's owner moves into the block, like the file's own.
    void Shift_Capabilities(archive_entry *entry)
    {
        if (archive_entry_xattr_reset(entry) <= 0) return;
        std::map<std::string, std::string> all;
        const char *name = nullptr;
        const void *value = nullptr;
        size_t size = 0;
        bool shifted = false;
        while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
            std::string v(static_cast<const char *>(value), size);
            uint32_t magic = 0, root = 0;
            if (name && strcmp(name, "security.capability") == 0 && size == kCapV3Size) {
                memcpy(&magic, v.data(), 4);
                if ((le32toh(magic) & 0xff000000) == kCapRevision3) {
                    memcpy(&root, v.data() + 20, 4);
                    root = htole32(Host_Uid(map_, le32toh(root)));
                    memcpy(&v[20], &root, 4);
                    shifted = true;
                }
            }
            all[name ? name : ""] = v;
        }
        if (!shifted) return;
        archive_entry_xattr_clear(entry);
        for (const auto &[n, v] : all) archive_entry_xattr_add_entry(entry, n.c_str(), v.data(), v.size());
    }

    archive *writer_;
    const Id_Map &map_;
    struct utsname machine_ {};
    const char *expected_;
    std::atomic<uint64_t> &done_;
    std::atomic<uint64_t> &total_;
    const std::atomic<bool> &cancel_;
    std::string path_;
    uint64_t base_ = 0, size_ = 0;  // done before the entry, and its size
    std::map<std::string, std::string> small_;
    struct timespec top_time_ = {0, UTIME_OMIT};
};

// Reads and checks the archive at path, in one pass, writing its tree below
// rootfs_fd from a thread confined there, while this thread tells the
// progress about every 100 ms and passes a cancel on. expected, when given,
// is the container the archive must be of. manifest and small (the settings
// members) are filled on success.
int Unpack_Checked(const char *path, int rootfs_fd, const Id_Map &map, const char *expected,
                   const _T_RESTORE_OPTIONS_ &options, _T_BACKUP_MANIFEST_ &manifest,
                   std::map<std::string, std::string> &small)
{
    backup::Reader_Ptr reader;
    if (int rc = backup::Open_Backup_Reader(path, reader); rc != 0) return rc;
    std::atomic<uint64_t> done{0}, total{0};
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    int rc = -EIO;
    std::string reason;
    std::thread worker;
    try {
        worker = std::thread([&] {
            int r = -EIO;
            try {
                std::string why;
                if (Enter_Unpack_Jail(rootfs_fd, why) != 0) {
                    r = Fail(EPERM, why);
                } else {
                    Writer_Ptr writer(New_Tree_Writer(ARCHIVE_EXTRACT_XATTR));
                    if (!writer) {
                        r = Fail(ENOMEM, "can't set up the disk writer");
                    } else {
                        Tree_Sink sink(writer.get(), map, expected, done, total, cancel);
                        r = backup::Check_Archive(reader.get(), manifest, &sink);
                        // The folders' deferred modes and times.
                        if (r == 0 && archive_write_close(writer.get()) != ARCHIVE_OK)
                            r = sink.Write_Failure("can't finish the tree");
                        if (r == 0) r = sink.Set_Top_Time(rootfs_fd);
                        if (r == 0) small = sink.Take_Small();
                    }
                }
            } catch (...) {
                r = Fail(ENOMEM, "out of memory");
            }
            std::string text = Get_Failure_Reason();
            std::lock_guard<std::mutex> hold(mutex);
            reason = std::move(text);
            rc = r;
            finished = true;
            changed.notify_all();
        });
    } catch (...) {
        return Fail(EAGAIN, "no thread for the unpack");
    }
    {
        std::unique_lock<std::mutex> hold(mutex);
        while (!changed.wait_for(hold, std::chrono::milliseconds(100), [&] { return finished; })) {
            if (!options.progress || cancel.load()) continue;
            hold.unlock();
            if (options.progress(done.load(std::memory_order_relaxed), total.load(std::memory_order_relaxed),
                                 options.progress_arg) != 0)
                cancel.store(true);
            hold.lock();
        }
    }
    worker.join();
    // Asked to stop, it stopped, whatever the reading met after.
    if (cancel.load()) return Fail(ECANCELED, "cancelled");
    if (rc != 0) Set_Failure_Reason("%s", reason.c_str());
    return rc;
}

// The folder name of the staging tree, cleared first of whatever a killed
// restore or install left.
int Make_Staging(int folder_fd, const std::string &folder, own::Fd &staging, own::Fd &rootfs)
{
    const std::string path = folder + "/" STAGING_NAME;
    int removed = Remove_Folder_Tree(path.c_str(), 0, nullptr);
    if (removed < 0 && removed != -ENOENT) return Fail(-removed, "can't clear " + path);
    if (mkdirat(folder_fd, STAGING_NAME, 0700) != 0) return Fail(errno, "can't make " + path);
    staging.reset(openat(folder_fd, STAGING_NAME, kOpenFolder));
    if (!staging.valid() || mkdirat(staging.get(), backup::kTreeName, 0755) != 0)
        return Fail(errno, "can't make the tree in " + path);
    rootfs.reset(openat(staging.get(), backup::kTreeName, kOpenFolder));
    if (!rootfs.valid()) return Fail(errno, "can't open the tree in " + path);
    return 0;
}

void Drop_Staging(const std::string &folder) { Remove_Folder_Tree((folder + "/" STAGING_NAME).c_str(), 0, nullptr); }

// The staging folder, the old tree in it after the exchange, moves out of
// place under the retired prefix (cleared later, by this or the next
// removal, install or boot).
int Retire_Staging(int folder_fd)
{
    struct stat st;
    if (fstatat(folder_fd, STAGING_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    const std::string retired = RETIRED_PREFIX + std::to_string(st.st_ino);
    if (renameat(folder_fd, STAGING_NAME, folder_fd, retired.c_str()) != 0) return -errno;
    return fsync(folder_fd) == 0 ? 0 : -errno;
}

// Into the same container: the new tree takes the old one's name in one
// exchange, under the start lock, only while the container is stopped; then
// the carried settings (its id block and catalog section stay its own).
int Restore_Same(const char *path, const char *name, const _T_RESTORE_OPTIONS_ &options, _T_BACKUP_MANIFEST_ &manifest)
{
    if (Is_Name_Correct(name) != 1) {
        Set_Failure_Reason("restore: %s is not in the catalog", name);
        return -ENOENT;
    }
    if (Is_Container_Name_Running(name)) {
        Set_Failure_Reason("restore: %s runs; stop it first", name);
        return -EBUSY;
    }
    const std::string folder = std::string(LXC_PATH "/") + name;
    own::Fd dir(open(folder.c_str(), kOpenFolder));
    if (!dir.valid()) return Fail(errno, "can't open " + folder);
    Id_Map map;
    if (int rc = Claim_Id_Map(name, map); rc != 0) return Fail(-rc, std::string("no ids for ") + name);
    if (int rc = Clear_Retired_Trees(name, nullptr); rc != 0) return Fail(-rc, "can't clear old trees of " + folder);
    own::Fd staging, rootfs;
    int rc = Make_Staging(dir.get(), folder, staging, rootfs);
    std::map<std::string, std::string> small;
    if (rc == 0) rc = Unpack_Checked(path, rootfs.get(), map, name, options, manifest, small);
    if (rc == 0 && syncfs(staging.get()) != 0) rc = Fail(errno, "can't write the tree to disk");
    if (rc != 0) {
        Drop_Staging(folder);
        return rc;
    }
    {
        RAIIful::Lock turn;
        if (turn.Get(START_LOCK_NAME, START_LOCK_WAIT_MS) != 0) {
            Drop_Staging(folder);
            Set_Failure_Reason("restore: other starts held the start lock too long");
            return -ENOLCK;
        }
        if (Is_Container_Name_Running(name)) {
            Drop_Staging(folder);
            Set_Failure_Reason("restore: %s was started meanwhile", name);
            return -EBUSY;
        }
        struct stat st;
        const bool had_tree = fstatat(dir.get(), backup::kTreeName, &st, AT_SYMLINK_NOFOLLOW) == 0;
        int moved = had_tree
                        ? renameat2(staging.get(), backup::kTreeName, dir.get(), backup::kTreeName, RENAME_EXCHANGE)
                        : renameat(staging.get(), backup::kTreeName, dir.get(), backup::kTreeName);
        if (moved != 0 || fsync(dir.get()) != 0) {
            rc = Fail(errno, "can't put the tree in place in " + folder);
            if (moved != 0) Drop_Staging(folder);
            return rc;
        }
        rc = Write_Carried_Settings(name, small, nullptr);
        // The tree whose devices were cleared is gone.
        unlinkat(dir.get(), kNodesClearedRecord, 0);
    }
    int retired = Retire_Staging(dir.get());
    if (retired == 0) Clear_Retired_Trees(name, nullptr);
    return rc;
}

// As a new container: its folder is made (marked as a restore's until the
// end, so a killed one is known and cleared), a new id block claimed, the
// tree unpacked and put in place, the settings written with a new MAC and no
// start at boot, and last the catalog section.
int Restore_New(const char *path, const char *source, const _T_RESTORE_OPTIONS_ &options, _T_BACKUP_MANIFEST_ &manifest)
{
    const char *name = options.new_name;
    if (!Is_Usable_Name(name)) {
        Set_Failure_Reason("restore: %s is no name for a container", name);
        return -EINVAL;
    }
    if (Is_Name_Correct(name) == 1) {
        Set_Failure_Reason("restore: a container %s exists", name);
        return -EEXIST;
    }
    const std::string folder = std::string(LXC_PATH "/") + name;
    if (int rc = Claim_New_Folder(name); rc != 0) return rc;
    own::Fd dir(open(folder.c_str(), kOpenFolder));
    if (!dir.valid()) return Fail(errno, "can't open " + folder);
    Id_Map map;
    int rc = Claim_Id_Map(name, map);
    if (rc != 0) rc = Fail(-rc, std::string("no ids for ") + name);
    if (rc == 0 && (rc = Prepare_Owners(name, map)) != 0) rc = Fail(-rc, "can't close " + folder);
    own::Fd staging, rootfs;
    if (rc == 0) rc = Make_Staging(dir.get(), folder, staging, rootfs);
    std::map<std::string, std::string> small;
    if (rc == 0) rc = Unpack_Checked(path, rootfs.get(), map, source, options, manifest, small);
    if (rc == 0 && syncfs(staging.get()) != 0) rc = Fail(errno, "can't write the tree to disk");
    if (rc == 0 &&
        (renameat(staging.get(), backup::kTreeName, dir.get(), backup::kTreeName) != 0 || fsync(dir.get()) != 0))
        rc = Fail(errno, "can't put the tree in place in " + folder);
    if (rc == 0 && unlinkat(dir.get(), STAGING_NAME, AT_REMOVEDIR) != 0)
        rc = Fail(errno, "can't remove the staging folder of " + folder);
    if (rc == 0) rc = Write_Carried_Settings(name, small, manifest.name);
    if (rc == 0) rc = Add_Catalog_Section(name, small, options.new_display);
    if (rc == 0) rc = Release_New_Folder(name);
    if (rc != 0) Remove_Folder_Tree(folder.c_str(), 0, nullptr);
    return rc;
}

}  // namespace

extern "C" int Read_Backup_Manifest(const char *path, _T_BACKUP_MANIFEST_ *manifest)
{
    Clear_Failure_Reason();
    if (!path || !manifest) return -EINVAL;
    try {
        backup::Reader_Ptr reader;
        if (int rc = backup::Open_Backup_Reader(path, reader); rc != 0) return rc;
        _T_BACKUP_MANIFEST_ m{};
        if (int rc = backup::Read_Manifest_Member(reader.get(), m); rc != 0) return rc;
        *manifest = m;
        return 0;
    } catch (...) {
        return Fail(ENOMEM, "out of memory");
    }
}

extern "C" int Restore_Backup_Archive(const char *path, const char *name, const _T_RESTORE_OPTIONS_ *options)
{
    Clear_Failure_Reason();
    if (!path || !*path || !name || !Is_Usable_Name(name)) {
        Set_Failure_Reason("restore: no archive or no container name");
        return -EINVAL;
    }
    const _T_RESTORE_OPTIONS_ o = options ? *options : _T_RESTORE_OPTIONS_{};
    try {
        _T_BACKUP_MANIFEST_ manifest{};
        int rc =
            o.new_name && *o.new_name ? Restore_New(path, name, o, manifest) : Restore_Same(path, name, o, manifest);
        if (rc == 0 && o.progress) o.progress(manifest.size, manifest.size, o.progress_arg);
        return rc;
    } catch (...) {
        return Fail(ENOMEM, "out of memory");
    }
}
