// Writing a container's backup archive. A walk thread lists the tree in
// order and opens its files, a few reader threads read and hash their
// content ahead (read_ahead.h), and this thread writes the members through
// the compressor, while it counts the tree for the manifest that comes
// first. Only the listing of the entries goes aside (an unnamed file beside
// the archive) until its member, the last, is written. Owners go in
// relative to the container's id block.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "backup/backup_archive.h"
#include "backup/entry_line.h"
#include "backup/read_ahead.h"
#include "backup/zstd_output.h"
#include "conf_file.h"
#include "failure_reason.h"
#include "holders.h"
#include "korvane_linux.h"
#include "paths.h"
#include "runtime/id_map.h"

#ifndef PELLUCOR_APP_VERSION
#define PELLUCOR_APP_VERSION "0"
#endif

namespace {

using Writer_Ptr = own::Ptr<archive, archive_write_free>;
using backup::Entry_Ptr;
using Sections_Ptr = own::Ptr<_T_STR_SECT_NODE_, Release_Sect_List>;
using Json_Ptr = own::Ptr<json_object, json_object_put>;

constexpr size_t kBlock = 256 * 1024;
// Read ahead of the writer at most: bytes, open files, queued entries.
constexpr size_t kAheadBytes = 32 << 20;
constexpr size_t kAheadFiles = 128;
constexpr size_t kAheadEntries = 4096;
// The tar stream goes to the compressor in blocks of this size.
constexpr int kOutBlock = 1 << 20;
// File capabilities of a user namespace's root (VFS_CAP_REVISION_3): the
// owner id at their end is a NAS id and moves with the others.
constexpr uint32_t kCapRevision3 = 0x03000000;
constexpr size_t kCapV3Size = 24;

struct Tree_Count {
    uint64_t entries = 0;
    uint64_t size = 0;
};

// The walk's side: the tree's entries in order, onto ahead.
struct Walking {
    backup::Read_Ahead *ahead = nullptr;
    Id_Map map;
    Tree_Count count;
    // First name of each multiply linked file, by (device, inode).
    std::map<std::pair<dev_t, ino_t>, std::string> links;
    int passed_over = 0;
};

// The writer's side: every member in order into the archive.
struct Writing {
    archive *writer = nullptr;
    FILE *list = nullptr;
    std::vector<char> buffer;
    Backup_Progress_Fn progress = nullptr;
    void *progress_arg = nullptr;
    uint64_t done = 0, total = 0;
    struct timespec last {};
};


// Records why and gives the negative errno (at least -EIO).
int Fail(int err, const std::string &what)
{
    if (err <= 0) err = EIO;
    Set_Failure_Reason("backup: %s: %s", what.c_str(), strerror(err));
    return -err;
}

int Fail_Archive(archive *a, const std::string &what)
{
    int err = archive_errno(a);
    const char *why = archive_error_string(a);
    // The writer's words name no cause ("Write error"): the system's do.
    Set_Failure_Reason("backup: %s: %s%s%s%s", what.c_str(), why ? why : "archive error", err > 0 ? " (" : "",
                       err > 0 ? strerror(err) : "", err > 0 ? ")" : "");
    return err > 0 ? -err : -EIO;
}

int64_t Relative(int64_t id, uint32_t base)
{
    int64_t r = id - static_cast<int64_t>(base);
    return r >= 0 && r < kIdMapWidth ? r : kContainerNobody;
}

bool Is_Whiteout(const struct stat &st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0); }

// What a backup keeps of a tree: files, folders, links, pipes and overlay
// whiteouts; device nodes and sockets are not the container's to keep.
bool Is_Kept(const struct stat &st)
{
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || Is_Whiteout(st);
}

// A folder's entry: its name and the type readdir gives (DT_UNKNOWN when
// the file system does not say).
struct Name {
    std::string name;
    unsigned char type;
    bool operator<(const Name &o) const { return name < o.name; }
};

// The folder's names, sorted so that two backups of one tree list alike.
int Read_Names(int dir_fd, std::vector<Name> &names)
{
    int fd = dup(dir_fd);
    if (fd < 0) return -errno;
    Dir_Ptr dir(fdopendir(fd));
    if (!dir) {
        int err = errno;
        close(fd);
        return -err;
    }
    rewinddir(dir.get());
    errno = 0;
    while (struct dirent *d = readdir(dir.get())) {
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back({d->d_name, d->d_type});
        errno = 0;
    }
    if (errno != 0) return -errno;
    std::sort(names.begin(), names.end());
    return 0;
}

// Files with several names, by (device, inode), with their size: counted
// once.
using Linked = std::map<std::pair<dev_t, ino_t>, uint64_t>;

// Counts one entry of dir_fd (only files and character devices, an overlay
// whiteout being one, need a stat); folder: the walk goes below it.
int Count_Entry(int dir_fd, const Name &n, Tree_Count &count, Linked &linked, bool &folder)
{
    folder = n.type == DT_DIR;
    if (n.type == DT_BLK || n.type == DT_SOCK) return 0;
    if (n.type != DT_DIR && n.type != DT_LNK && n.type != DT_FIFO) {
        struct stat st;
        if (fstatat(dir_fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
        if (!Is_Kept(st)) return 0;
        if (S_ISREG(st.st_mode) && st.st_nlink > 1)
            linked.emplace(std::make_pair(st.st_dev, st.st_ino), static_cast<uint64_t>(st.st_size));
        else if (S_ISREG(st.st_mode))
            count.size += static_cast<uint64_t>(st.st_size);
        folder = S_ISDIR(st.st_mode);
    }
    ++count.entries;
    return 0;
}

int Open_Folder(int dir_fd, const std::string &name)
{
    return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Counts the tree below dir_fd.
int Count_Tree(int dir_fd, Tree_Count &count, Linked &linked)
{
    std::vector<Name> names;
    if (int rc = Read_Names(dir_fd, names); rc != 0) return rc;
    for (const Name &n : names) {
        bool folder = false;
        if (int rc = Count_Entry(dir_fd, n, count, linked, folder); rc != 0) return rc;
        if (!folder) continue;
        own::Fd sub(Open_Folder(dir_fd, n.name));
        if (!sub.valid()) return -errno;
        if (int rc = Count_Tree(sub.get(), count, linked); rc != 0) return rc;
    }
    return 0;
}

// Counts what the walk will write, for the manifest that comes first: the
// two levels below tree_fd here, the folders below those on a few threads
// (the writer waits for the count; most of a tree is that far down).
int Count_Whole_Tree(int tree_fd, Tree_Count &count)
{
    struct Task {
        int parent;
        std::string name;
    };
    Linked linked;
    std::vector<own::Fd> level;
    std::vector<Task> tasks;
    std::vector<Name> names;
    if (int rc = Read_Names(tree_fd, names); rc != 0) return rc;
    for (const Name &n : names) {
        bool folder = false;
        if (int rc = Count_Entry(tree_fd, n, count, linked, folder); rc != 0) return rc;
        if (!folder) continue;
        own::Fd sub(Open_Folder(tree_fd, n.name));
        if (!sub.valid()) return -errno;
        std::vector<Name> below;
        if (int rc = Read_Names(sub.get(), below); rc != 0) return rc;
        for (const Name &m : below) {
            bool deeper = false;
            if (int rc = Count_Entry(sub.get(), m, count, linked, deeper); rc != 0) return rc;
            if (deeper) tasks.push_back({sub.get(), m.name});
        }
        level.push_back(std::move(sub));
    }
    struct Part {
        Tree_Count count;
        Linked linked;
        int rc = 0;
    };
    const size_t workers = std::min<size_t>(tasks.size(), 4);
    std::vector<Part> parts(std::max<size_t>(workers, 1));
    std::atomic<size_t> next{0};
    auto work = [&](Part &part) {
        try {
            for (size_t i; part.rc == 0 && (i = next++) < tasks.size();) {
                own::Fd sub(Open_Folder(tasks[i].parent, tasks[i].name));
                part.rc = sub.valid() ? Count_Tree(sub.get(), part.count, part.linked) : -errno;
            }
        } catch (const std::bad_alloc &) {
            part.rc = -ENOMEM;
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(work, std::ref(parts[i]));
    work(parts[0]);
    for (std::thread &t : threads) t.join();
    for (Part &part : parts) {
        if (part.rc != 0) return part.rc;
        count.entries += part.count.entries;
        count.size += part.count.size;
        linked.insert(part.linked.begin(), part.linked.end());
    }
    for (const auto &[key, size] : linked) count.size += size;
    return 0;
}

// The kept xattrs of an open file into entry, capabilities' owner made
// relative; acls says whether the file has a POSIX ACL's xattr.
int Add_Xattrs(int fd, archive_entry *entry, const Id_Map &map, bool &acls)
{
    acls = false;
    // The size first: most files have none, and the kernel takes a buffer
    // of the size asked for the list.
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n <= 0) return n == 0 || errno == ENOTSUP ? 0 : -errno;
    char names[65536];
    n = flistxattr(fd, names, sizeof names);
    if (n < 0) return errno == ENOTSUP ? 0 : -errno;
    std::vector<unsigned char> value;
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
        const char *name = names + i;
        if (strncmp(name, "system.posix_acl_", 17) == 0) acls = true;
        if (!backup::Is_Kept_Xattr(name)) continue;
        if (value.empty()) value.resize(65536);
        ssize_t size = fgetxattr(fd, name, value.data(), value.size());
        if (size < 0) {
            if (errno == ENODATA) continue;
            return -errno;
        }
        if (strcmp(name, "security.capability") == 0 && static_cast<size_t>(size) == kCapV3Size) {
            uint32_t magic = 0, root = 0;
            memcpy(&magic, value.data(), 4);
            if ((le32toh(magic) & 0xff000000) == kCapRevision3) {
                memcpy(&root, value.data() + 20, 4);
                root = htole32(static_cast<uint32_t>(Relative(le32toh(root), map.uid_base)));
                memcpy(value.data() + 20, &root, 4);
            }
        }
        archive_entry_xattr_add_entry(entry, name, value.data(), static_cast<size_t>(size));
    }
    return 0;
}

// A POSIX ACL as the kernel keeps it in its xattr: a version, then a tag,
// permission bits and id per line (linux/posix_acl_xattr.h).
constexpr uint32_t kAclVersion = 2;

// The file's access (and, for a folder, default) ACL into entry, the ids
// of named users and groups made relative. An ACL of the mode bits alone
// has no xattr and adds nothing.
int Add_Acls(int fd, archive_entry *entry, const Id_Map &map, bool folder)
{
    struct Kind {
        const char *key;
        int type;
    };
    static const Kind kinds[] = {{"system.posix_acl_access", ARCHIVE_ENTRY_ACL_TYPE_ACCESS},
                                 {"system.posix_acl_default", ARCHIVE_ENTRY_ACL_TYPE_DEFAULT}};
    for (const Kind &k : kinds) {
        if (k.type == ARCHIVE_ENTRY_ACL_TYPE_DEFAULT && !folder) continue;
        unsigned char raw[4 + 8 * 1024];
        ssize_t n = fgetxattr(fd, k.key, raw, sizeof raw);
        if (n < 0) {
            if (errno == ENODATA || errno == ENOTSUP) continue;
            return -errno;
        }
        uint32_t version = 0;
        if (n < 4 || (n - 4) % 8 != 0) return -EINVAL;
        memcpy(&version, raw, 4);
        if (le32toh(version) != kAclVersion) return -EINVAL;
        for (ssize_t at = 4; at < n; at += 8) {
            uint16_t tag = 0, perm = 0;
            uint32_t id = 0;
            memcpy(&tag, raw + at, 2);
            memcpy(&perm, raw + at + 2, 2);
            memcpy(&id, raw + at + 4, 4);
            int qualifier = -1, archive_tag = 0;
            switch (le16toh(tag)) {
            case 0x01: archive_tag = ARCHIVE_ENTRY_ACL_USER_OBJ; break;
            case 0x02:
                archive_tag = ARCHIVE_ENTRY_ACL_USER;
                qualifier = static_cast<int>(Relative(le32toh(id), map.uid_base));
                break;
            case 0x04: archive_tag = ARCHIVE_ENTRY_ACL_GROUP_OBJ; break;
            case 0x08:
                archive_tag = ARCHIVE_ENTRY_ACL_GROUP;
                qualifier = static_cast<int>(Relative(le32toh(id), map.gid_base));
                break;
            case 0x10: archive_tag = ARCHIVE_ENTRY_ACL_MASK; break;
            case 0x20: archive_tag = ARCHIVE_ENTRY_ACL_OTHER; break;
            default: return -EINVAL;
            }
            // The kernel's read, write and execute bits are libarchive's.
            int bits = le16toh(perm) & (ARCHIVE_ENTRY_ACL_READ | ARCHIVE_ENTRY_ACL_WRITE | ARCHIVE_ENTRY_ACL_EXECUTE);
            if (archive_entry_acl_add_entry(entry, k.type, bits, archive_tag, qualifier, nullptr) != ARCHIVE_OK)
                return -EINVAL;
        }
    }
    return 0;
}

// The data regions of a file with holes into entry's sparse map; regions
// holds them for the copy. None when the file has no holes.
int Map_Holes(int fd, const struct stat &st, archive_entry *entry, std::vector<std::pair<off_t, off_t>> &regions)
{
    if (st.st_size == 0 || static_cast<uint64_t>(st.st_blocks) * 512 >= static_cast<uint64_t>(st.st_size)) return 0;
    off_t at = 0;
    while (at < st.st_size) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;
            if (errno == EINVAL || errno == ENOTSUP) return 0;
            return -errno;
        }
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return -errno;
        if (hole > st.st_size) hole = st.st_size;
        regions.emplace_back(data, hole - data);
        at = hole;
    }
    // A file of holes alone is written whole (zeros compress to nothing).
    if (regions.empty()) return 0;
    for (const auto &[offset, length] : regions) archive_entry_sparse_add_entry(entry, offset, length);
    return 0;
}

// Says how far the backup is, at its start, at most every 100 ms after and
// at its end; false when the caller cancels.
bool Tell_Progress(Writing &w, bool end)
{
    if (!w.progress) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t since = (now.tv_sec - w.last.tv_sec) * 1000 + (now.tv_nsec - w.last.tv_nsec) / 1000000;
    if (!end && w.last.tv_sec != 0 && since < 100) return true;
    w.last = now;
    return w.progress(end ? w.total : std::min(w.done, w.total), w.total, w.progress_arg) == 0;
}

int Cancelled()
{
    Set_Failure_Reason("backup: cancelled");
    return -ECANCELED;
}

// Feeds the listing's length bytes from its file to the archive.
int Copy_Listing(Writing &w, int fd, off_t length)
{
    off_t offset = 0;
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<off_t>(length, static_cast<off_t>(w.buffer.size())));
        ssize_t got = pread(fd, w.buffer.data(), want, offset);
        if (got < 0) return Fail(errno, "can't read the listing");
        if (got == 0) return Fail(EIO, "the listing shrank");
        if (archive_write_data(w.writer, w.buffer.data(), static_cast<size_t>(got)) < 0)
            return Fail_Archive(w.writer, "can't write the listing");
        offset += got;
        length -= got;
    }
    return 0;
}

// Writes the content of the entry being written, as the readers hand it on.
int Write_Content(Writing &w, backup::Read_Ahead &ahead, const std::string &path, std::string &digest)
{
    static const char zeros[64 * 1024] = {};
    for (;;) {
        backup::Piece piece;
        int rc = ahead.Next_Piece(piece, digest);
        if (rc <= 0) return rc;
        if (piece.data) {
            if (archive_write_data(w.writer, piece.data, piece.size) < 0)
                return Fail_Archive(w.writer, "can't write " + path);
        } else {
            for (size_t left = piece.size; left > 0;) {
                const size_t n = std::min(left, sizeof zeros);
                if (archive_write_data(w.writer, zeros, n) < 0) return Fail_Archive(w.writer, "can't write " + path);
                left -= n;
            }
        }
        w.done += piece.size;
        if (!Tell_Progress(w, false)) return Cancelled();
    }
}

// Writes the entry's header, then the listing line.
int Write_Header(Writing &w, archive_entry *entry, const std::string &path)
{
    if (archive_write_header(w.writer, entry) < ARCHIVE_OK) return Fail_Archive(w.writer, "can't write " + path);
    return 0;
}

int List_Entry(Writing &w, archive_entry *entry, const std::string &digest)
{
    const std::string line = backup::Entry_Line(entry, digest) + "\n";
    if (fwrite(line.data(), 1, line.size(), w.list) != line.size()) return Fail(errno, "can't keep the listing");
    return 0;
}

int Finish_Entry(Writing &w, const std::string &path)
{
    if (archive_write_finish_entry(w.writer) < ARCHIVE_OK) return Fail_Archive(w.writer, "can't finish " + path);
    return 0;
}

// One member from memory (manifest, catalog section, settings file).
int Write_Memory(Writing &w, const std::string &path, const std::string &data, time_t when)
{
    Entry_Ptr entry(archive_entry_new());
    if (!entry) return Fail(ENOMEM, "no entry");
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(entry.get(), when, 0);
    if (int rc = Write_Header(w, entry.get(), path); rc != 0) return rc;
    if (!data.empty() && archive_write_data(w.writer, data.data(), data.size()) < 0)
        return Fail_Archive(w.writer, "can't write " + path);
    backup::Sha256_Sum sum;
    sum.Add(data.data(), data.size());
    if (int rc = Finish_Entry(w, path); rc != 0) return rc;
    return List_Entry(w, entry.get(), sum.Hex());
}

int Walk(Walking &k, int dir_fd, const std::string &prefix);

// Opens a file or folder to read (never waiting on what a name turned into
// since it was listed, a fifo say). A file under a lease (a file server in
// the container holds them) is opened again, waiting: the holder is told to
// let go, and the kernel takes the lease after its break time
// (/proc/sys/fs/lease-break-time) when the holder is frozen.
int Open_Entry(int parent_fd, const char *leaf, bool folder)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME | O_NOCTTY | (folder ? O_DIRECTORY : 0);
    int fd = openat(parent_fd, leaf, flags | O_NONBLOCK);
    if (fd < 0 && errno == EWOULDBLOCK && !folder) {
        // Only a lease says so: the name is a regular file, which an open
        // waits on no longer than the lease's break.
        fd = openat(parent_fd, leaf, flags);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                close(fd);
                errno = EAGAIN;
                return -1;
            }
        }
    }
    return fd;
}

// One entry of the tree below parent_fd onto the queue, and below it when a
// folder. Files go with their open descriptor: a reader takes their
// content from there.

int Walk_Entry(Walking &k, int parent_fd, const char *leaf, unsigned char type, const std::string &path)
{
    struct stat st;
    own::Fd fd;
    if (type == DT_REG || type == DT_DIR) {
        // What the listing says is a file or folder is opened at once and
        // its stat taken from what was opened.
        fd.reset(Open_Entry(parent_fd, leaf, type == DT_DIR));
        if (!fd.valid()) {
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)
                return Fail(EAGAIN, path + " changed while it was backed up");
            return Fail(errno, "can't open " + path);
        }
        if (fstat(fd.get(), &st) != 0) return Fail(errno, "can't read " + path);
        if ((st.st_mode & S_IFMT) != (type == DT_DIR ? S_IFDIR : S_IFREG))
            return Fail(EAGAIN, path + " changed while it was backed up");
    } else {
        if (fstatat(parent_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno, "can't read " + path);
        if (!Is_Kept(st)) {
            ++k.passed_over;
            return 0;
        }
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            fd.reset(Open_Entry(parent_fd, leaf, S_ISDIR(st.st_mode)));
            if (!fd.valid()) return Fail(errno, "can't open " + path);
            struct stat now;
            if (fstat(fd.get(), &now) != 0) return Fail(errno, "can't read " + path);
            if (now.st_ino != st.st_ino || now.st_dev != st.st_dev)
                return Fail(EAGAIN, path + " changed while it was backed up");
        }
    }
    backup::Ahead_Entry item;
    item.entry.reset(archive_entry_new());
    archive_entry *entry = item.entry.get();
    if (!entry) return Fail(ENOMEM, "no entry");
    archive_entry_copy_stat(entry, &st);
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_uid(entry, Relative(st.st_uid, k.map.uid_base));
    archive_entry_set_gid(entry, Relative(st.st_gid, k.map.gid_base));
    // Only what a tar of the tree says for itself.
    archive_entry_set_ino(entry, 0);
    archive_entry_set_dev(entry, 0);
    archive_entry_set_nlink(entry, 1);
    archive_entry_unset_atime(entry);
    archive_entry_unset_ctime(entry);
    ++k.count.entries;
    backup::File_Source source;
    bool data = false;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX + 1];
        ssize_t n = readlinkat(parent_fd, leaf, target, PATH_MAX);
        if (n < 0) return Fail(errno, "can't read the link " + path);
        target[n] = 0;
        archive_entry_set_symlink(entry, target);
        archive_entry_set_size(entry, 0);
    } else if (S_ISREG(st.st_mode)) {
        auto key = std::make_pair(st.st_dev, st.st_ino);
        auto found = st.st_nlink > 1 ? k.links.find(key) : k.links.end();
        if (found != k.links.end()) {
            archive_entry_set_hardlink(entry, found->second.c_str());
            archive_entry_set_size(entry, 0);
        } else {
            if (st.st_nlink > 1) k.links.emplace(key, path);
            k.count.size += static_cast<uint64_t>(st.st_size);
            if (int rc = Map_Holes(fd.get(), st, entry, source.regions); rc != 0)
                return Fail(-rc, "can't map the holes of " + path);
            data = true;
        }
    } else {
        // Only a file's data has a size in a tar (a folder's is the file
        // system's own).
        archive_entry_set_size(entry, 0);
    }
    if (fd.valid()) {
        bool acls = false;
        if (int rc = Add_Xattrs(fd.get(), entry, k.map, acls); rc != 0)
            return Fail(-rc, "can't read the xattrs of " + path);
        if (int rc = acls ? Add_Acls(fd.get(), entry, k.map, S_ISDIR(st.st_mode)) : 0; rc != 0)
            return Fail(-rc, "can't read the ACL of " + path);
    }
    item.path = path;
    own::Fd folder;
    if (S_ISDIR(st.st_mode)) folder = std::move(fd);
    if (data) {
        source.fd = std::move(fd);
        source.size = static_cast<uint64_t>(st.st_size);
    }
    if (!k.ahead->Push(std::move(item), data ? &source : nullptr)) return -ECANCELED;
    if (folder.valid()) return Walk(k, folder.get(), path + "/");
    return 0;
}

int Walk(Walking &k, int dir_fd, const std::string &prefix)
{
    std::vector<Name> names;
    if (int rc = Read_Names(dir_fd, names); rc != 0) return Fail(-rc, "can't list " + prefix);
    for (const Name &n : names)
        if (int rc = Walk_Entry(k, dir_fd, n.name.c_str(), n.type, prefix + n.name); rc != 0) return rc;
    return 0;
}

// name's catalog section as its own text, and its display name.
int Catalog_Section(const char *name, std::string &text, std::string &display)
{
    _T_STR_SECT_NODE_ *raw = nullptr;
    if (Read_Conf_File(CATALOG_PATH, &raw) != 0) return Fail(ENOENT, "can't read the catalog");
    Sections_Ptr sections(raw);
    for (_T_STR_SECT_NODE_ *s = raw; s; s = s->next) {
        if (strcmp(s->name, name) != 0) continue;
        char buf[256] = "";
        if (Get_Pair_String_Value(s->pairs, "Display", sizeof buf, buf) == 0) display = buf;
        // The section alone: the list is cut after it for the moment.
        _T_STR_SECT_NODE_ *next = s->next;
        _T_STR_PAIR_NODE_ *lead = s->lead;
        s->next = nullptr;
        s->lead = nullptr;
        char *formatted = Format_Conf_Text(s);
        s->next = next;
        s->lead = lead;
        own::Mem<char> hold(formatted);
        if (!formatted) return Fail(ENOMEM, "can't copy the catalog section");
        text = formatted;
        return 0;
    }
    return Fail(ENOENT, std::string("no catalog section ") + name);
}

std::string Manifest_Text(const char *name, const std::string &display, time_t when, const Tree_Count &count,
                          bool scheduled)
{
    Json_Ptr doc(json_object_new_object());
    if (!doc) return std::string();
    struct utsname u;
    const char *arch = uname(&u) == 0 ? u.machine : "unknown";
    json_object_object_add(doc.get(), "app_version", json_object_new_string(PELLUCOR_APP_VERSION));
    json_object_object_add(doc.get(), "name", json_object_new_string(name));
    json_object_object_add(doc.get(), "display", json_object_new_string(display.c_str()));
    json_object_object_add(doc.get(), "date", json_object_new_int64(static_cast<int64_t>(when)));
    json_object_object_add(doc.get(), "architecture", json_object_new_string(arch));
    json_object_object_add(doc.get(), "entries", json_object_new_int64(static_cast<int64_t>(count.entries)));
    json_object_object_add(doc.get(), "size", json_object_new_int64(static_cast<int64_t>(count.size)));
    json_object_object_add(doc.get(), "scheduled", json_object_new_boolean(scheduled ? 1 : 0));
    return json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PRETTY) + std::string("\n");
}

// An unnamed file in dir_fd (nothing is left of it if we die).
int Open_Unnamed(int dir_fd, int flags) { return openat(dir_fd, ".", O_TMPFILE | flags | O_CLOEXEC, 0600); }

// Gives the unnamed file fd the name leaf in dir_fd, over whatever is there.
int Name_File(int dir_fd, int fd, const std::string &leaf)
{
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = "." + leaf + ".part" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        if (linkat(AT_FDCWD, proc, dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return -errno;
        }
        if (renameat(dir_fd, temp.c_str(), dir_fd, leaf.c_str()) != 0) {
            int err = errno;
            unlinkat(dir_fd, temp.c_str(), 0);
            return -err;
        }
        return fsync(dir_fd) == 0 ? 0 : -errno;
    }
    return -EEXIST;
}

// Ends the walk on every way out: stopped first, so that it never waits
// on a queue nobody takes from.
struct Walk_Thread {
    backup::Read_Ahead &ahead;
    std::thread thread;
    ~Walk_Thread()
    {
        ahead.Stop();
        if (thread.joinable()) thread.join();
    }
};

// Threads that read the tree's files ahead of the writer: a few, as one
// alone does not keep up with the compressor's threads.
int Reader_Threads()
{
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp<long>(cores / 2, 1, 4));
}

// The compressor's threads unless asked: one a core, at most 16 (each
// holds some 13 MB at level 3; more would pass the memory a backup may take).
int Compressor_Threads(int asked)
{
    if (asked > 0) return asked;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp<long>(cores, 1, 16));
}

int Write_Archive(const char *name, const char *out_path, const _T_BACKUP_OPTIONS_ &options)
{
    const time_t when = time(nullptr);
    std::string catalog, display;
    if (int rc = Catalog_Section(name, catalog, display); rc != 0) return rc;
    Walking k;
    if (int rc = Find_Id_Map(name, k.map); rc != 0) return Fail(-rc, std::string("no id map of ") + name);
    char folder[PATH_BUFFER_SIZE];
    snprintf(folder, sizeof folder, CONTAINER_PATH_FMT, name);
    own::Fd dir(open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return Fail(errno, std::string("can't open ") + folder);
    own::Fd tree(openat(dir.get(), backup::kTreeName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tree.valid()) return Fail(errno, std::string("no root filesystem in ") + folder);

    const std::string out(out_path);
    const size_t slash = out.rfind('/');
    const std::string out_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? out : out.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return Fail(EINVAL, "no file name in " + out);
    own::Fd target(open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.valid()) return Fail(errno, "can't open " + out_dir);
    own::Fd archive_fd(Open_Unnamed(target.get(), O_WRONLY));
    if (!archive_fd.valid()) return Fail(errno, "can't make a file in " + out_dir);
    own::Fd list_fd(Open_Unnamed(target.get(), O_RDWR));
    if (!list_fd.valid()) return Fail(errno, "can't make a file in " + out_dir);
    File_Ptr list(fdopen(list_fd.get(), "w+"));
    if (!list) return Fail(errno, "can't keep the listing");
    list_fd.release();
    // The compressor outlives the writer (a writer freed unclosed writes
    // its last block there) and the threads below: its memory is given back
    // quicker by one thread alone.
    backup::Zstd_Output output(archive_fd.get(), Compressor_Threads(options.threads), options.level);
    if (int rc = output.Ready(); rc != 0) return Fail(-rc, "no compressor");
    Writer_Ptr writer(archive_write_new());
    if (!writer) return Fail(ENOMEM, "no archive writer");
    Writing w;
    w.list = list.get();
    w.buffer.resize(kBlock);
    w.progress = options.progress;
    w.progress_arg = options.progress_arg;

    // The walk and the readers start on the tree while the count for the
    // manifest, which comes first, runs here.
    backup::Read_Ahead ahead(Reader_Threads(), kAheadBytes, kAheadFiles, kAheadEntries);
    k.ahead = &ahead;
    Walk_Thread walk{ahead, {}};
    walk.thread = std::thread([&] {
        int rc;
        try {
            rc = Walk_Entry(k, dir.get(), backup::kTreeName, DT_UNKNOWN, backup::kTreeName);
        } catch (const std::bad_alloc &) {
            rc = Fail(ENOMEM, "out of memory");
        }
        ahead.Finish(rc, rc != 0 ? Get_Failure_Reason() : nullptr);
    });
    Tree_Count counted;
    counted.entries = 1;  // "rootfs" itself
    if (int rc = Count_Whole_Tree(tree.get(), counted); rc != 0) return Fail(-rc, "can't read the root filesystem");
    w.total = counted.size;

    w.writer = writer.get();
    if (archive_write_set_format_pax(w.writer) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(w.writer, kOutBlock) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(w.writer, 1) != ARCHIVE_OK)
        return Fail_Archive(w.writer, "can't set up the archive");
    if (archive_write_open2(w.writer, &output, nullptr, backup::Zstd_Output::Write, nullptr, nullptr) != ARCHIVE_OK)
        return Fail_Archive(w.writer, "can't start the archive");
    if (!Tell_Progress(w, false)) return Cancelled();

    const std::string manifest = Manifest_Text(name, display, when, counted, options.scheduled != 0);
    if (manifest.empty()) return Fail(ENOMEM, "can't make the manifest");
    if (int rc = Write_Memory(w, backup::kManifestName, manifest, when); rc != 0) return rc;
    if (int rc = Write_Memory(w, backup::kCatalogName, catalog, when); rc != 0) return rc;
    for (const char *file : backup::kSettingsFiles) {
        const std::string path_text = std::string(folder) + "/" + file;
        const char *path = path_text.c_str();
        char *data = nullptr;
        size_t size = 0;
        int rc = Read_Whole_File(path, 1 << 20, &data, &size);
        own::Mem<char> hold(data);
        if (rc == -ENOENT) continue;
        if (rc != 0) return Fail(-rc, std::string("can't read ") + path);
        if (int w_rc = Write_Memory(w, std::string(backup::kSettingsDir) + "/" + file, std::string(data, size), when);
            w_rc != 0)
            return w_rc;
    }
    for (;;) {
        backup::Ahead_Entry item;
        int rc = ahead.Next(item);
        if (rc < 0) return rc;
        if (rc == 0) break;
        if (int h_rc = Write_Header(w, item.entry.get(), item.path); h_rc != 0) return h_rc;
        std::string digest = "-";
        if (item.has_data)
            if (int c_rc = Write_Content(w, ahead, item.path, digest); c_rc != 0) return c_rc;
        if (int f_rc = Finish_Entry(w, item.path); f_rc != 0) return f_rc;
        if (int l_rc = List_Entry(w, item.entry.get(), digest); l_rc != 0) return l_rc;
        if (!Tell_Progress(w, false)) return Cancelled();
    }
    walk.thread.join();
    if (k.count.entries != counted.entries || k.count.size != counted.size)
        return Fail(EAGAIN, "the root filesystem changed while it was backed up");

    // The listing, last: streamed back from its file.
    if (fflush(list.get()) != 0) return Fail(errno, "can't keep the listing");
    off_t list_size = lseek(fileno(list.get()), 0, SEEK_END);
    if (list_size < 0) return Fail(errno, "can't keep the listing");
    Entry_Ptr entry(archive_entry_new());
    if (!entry) return Fail(ENOMEM, "no entry");
    archive_entry_set_pathname(entry.get(), backup::kListName);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), list_size);
    archive_entry_set_mtime(entry.get(), when, 0);
    if (int rc = Write_Header(w, entry.get(), backup::kListName); rc != 0) return rc;
    if (int rc = Copy_Listing(w, fileno(list.get()), list_size); rc != 0) return rc;
    if (int rc = Finish_Entry(w, backup::kListName); rc != 0) return rc;
    if (archive_write_close(w.writer) != ARCHIVE_OK || output.Finish(w.writer) != 0)
        return Fail_Archive(w.writer, "can't finish the archive");
    if (fsync(archive_fd.get()) != 0) return Fail(errno, "can't write the archive to disk");
    if (!Tell_Progress(w, true)) return Cancelled();
    if (int rc = Name_File(target.get(), archive_fd.get(), leaf); rc != 0)
        return Fail(-rc, "can't put the archive in place at " + out);
    return 0;
}

}  // namespace

extern "C" int Write_Backup_Archive(const char *name, const char *out_path, const _T_BACKUP_OPTIONS_ *options)
{
    Clear_Failure_Reason();
    if (!name || !*name || strchr(name, '/') || strcmp(name, "..") == 0 || strcmp(name, ".") == 0 || !out_path ||
        !*out_path) {
        Set_Failure_Reason("backup: no container name or no target");
        return -EINVAL;
    }
    if (Is_Name_Correct(name) != 1) {
        Set_Failure_Reason("backup: %s is not in the catalog", name);
        return -ENOENT;
    }
    try {
        return Write_Archive(name, out_path, options ? *options : _T_BACKUP_OPTIONS_{});
    } catch (const std::bad_alloc &) {
        return Fail(ENOMEM, "out of memory");
    } catch (...) {
        return Fail(EIO, "failed");
    }
}
