// Checking a backup archive before anything is restored from it. It comes
// from a folder other computers may write to, so it is outside input, like
// an image: read once, every member is checked against the listing at its
// end, and every name, type and link against what a restore may write:
// nothing absolute, no "..", no hard link to anything but an earlier file of
// the tree, no symbolic link that climbs out of the tree, no device node
// (the overlay whiteout, character 0:0, aside), no xattr the app does not
// keep. Any one of these refuses the whole archive.
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "backup/archive_check.h"
#include "backup/backup_archive.h"
#include "backup/entry_line.h"
#include "failure_reason.h"
#include "own.h"

namespace {

using backup::Reader_Ptr;
using Json_Ptr = own::Ptr<json_object, json_object_put>;

constexpr size_t kManifestMax = 64 * 1024;
constexpr size_t kLineMax = 64 * 1024;
// As much of a settings file as a backup takes.
constexpr size_t kSmallMax = 1 << 20;

int Refuse(const std::string &why)
{
    Set_Failure_Reason("backup archive refused: %s", why.c_str());
    return -EBADMSG;
}

// The rules of the install's unpack for a name: relative, and no ".." to
// climb with; empty parts are refused too.
bool Is_Sound_Name(const char *name)
{
    if (!name || !*name || name[0] == '/') return false;
    const char *p = name;
    for (;;) {
        const char *end = strchr(p, '/');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n == 0 || (n == 2 && p[0] == '.' && p[1] == '.') || (n == 1 && p[0] == '.')) return false;
        if (!end) return true;
        p = end + 1;
    }
}

bool In_Tree(const std::string &path) { return path == backup::kTreeName || path.compare(0, 7, "rootfs/") == 0; }

// A relative symbolic link target followed from the link's folder, by its
// names alone: false when it climbs above the tree's top. An absolute target
// resolves inside the container's own root, as the restore's confined
// writer and the container both see it.
bool Link_Stays_Inside(const std::string &path, const char *target)
{
    if (!target || !*target) return false;
    if (target[0] == '/') return true;
    // Depth of the link's folder below the tree's top ("rootfs/a/l": 1).
    long depth = 0;
    for (size_t i = 7; i < path.size(); ++i)
        if (path[i] == '/') ++depth;
    std::string t(target);
    size_t at = 0;
    while (at <= t.size()) {
        size_t end = t.find('/', at);
        if (end == std::string::npos) end = t.size();
        std::string part = t.substr(at, end - at);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        at = end + 1;
    }
    return true;
}

bool Is_Settings_Member(const std::string &path)
{
    for (const char *file : backup::kSettingsFiles)
        if (path == std::string(backup::kSettingsDir) + "/" + file) return true;
    return false;
}

struct Reading {
    archive *reader = nullptr;
    backup::Member_Sink *sink = nullptr;
    std::vector<std::array<unsigned char, 32>> lines;
    std::unordered_set<std::string> files;  // regular files of the tree, for hard links
    uint64_t tree_entries = 0, tree_size = 0;
    bool catalog = false, tree_top = false;
};

std::array<unsigned char, 32> Line_Key(const std::string &line)
{
    std::array<unsigned char, 32> key{};
    unsigned int n = 0;
    EVP_Digest(line.data(), line.size(), key.data(), &n, EVP_sha256(), nullptr);
    return key;
}

// The entry's content through sum, holes as zeros; into keep (when given,
// at most limit bytes) as well. The archive's own failure, or a member that
// ends short of its size, refuses it.
int Read_Content(Reading &r, archive_entry *entry, backup::Sha256_Sum &sum, std::string *keep, size_t limit,
                 const std::string &path, bool to_sink = false)
{
    const int64_t size = archive_entry_size(entry);
    int64_t at = 0;
    for (;;) {
        const void *block = nullptr;
        size_t n = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(r.reader, &block, &n, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) {
            const char *why = archive_error_string(r.reader);
            return Refuse("can't read " + path + ": " + (why ? why : "damaged"));
        }
        if (offset < at || offset + static_cast<int64_t>(n) > size) return Refuse(path + ": data out of place");
        if (keep && static_cast<size_t>(offset) + n > limit) return Refuse(path + " is too large");
        if (offset > at) {
            sum.Add_Zeros(static_cast<uint64_t>(offset - at));
            if (keep) keep->append(static_cast<size_t>(offset - at), '\0');
        }
        sum.Add(block, n);
        if (keep) keep->append(static_cast<const char *>(block), n);
        if (to_sink)
            if (int c = r.sink->Tree_Data(block, n, offset); c != 0) return c;
        at = offset + static_cast<int64_t>(n);
    }
    if (at < size) {
        sum.Add_Zeros(static_cast<uint64_t>(size - at));
        if (keep) keep->append(static_cast<size_t>(size - at), '\0');
    }
    return 0;
}

int Take_Manifest(const std::string &text, _T_BACKUP_MANIFEST_ &m)
{
    Json_Ptr doc(json_tokener_parse(text.c_str()));
    if (!doc || !json_object_is_type(doc.get(), json_type_object)) return Refuse("the manifest is no JSON object");
    auto text_of = [&](const char *key, char *out, size_t size) {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(doc.get(), key, &v) || !json_object_is_type(v, json_type_string)) return false;
        snprintf(out, size, "%s", json_object_get_string(v));
        return true;
    };
    auto number_of = [&](const char *key, int64_t &out) {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(doc.get(), key, &v) || !json_object_is_type(v, json_type_int)) return false;
        out = json_object_get_int64(v);
        return out >= 0;
    };
    int64_t date = 0, entries = 0, size = 0;
    if (!text_of("app_version", m.app_version, sizeof m.app_version) || !text_of("name", m.name, sizeof m.name) ||
        !text_of("display", m.display, sizeof m.display) ||
        !text_of("architecture", m.architecture, sizeof m.architecture) || !number_of("date", date) ||
        !number_of("entries", entries) || !number_of("size", size))
        return Refuse("the manifest lacks a field");
    m.date = date;
    m.entries = static_cast<uint64_t>(entries);
    m.size = static_cast<uint64_t>(size);
    json_object *scheduled = nullptr;
    m.scheduled = json_object_object_get_ex(doc.get(), "scheduled", &scheduled) && json_object_get_boolean(scheduled);
    return 0;
}

// Checks one tree entry's name, type, link and xattrs.
int Check_Tree_Entry(Reading &r, archive_entry *entry, const std::string &path)
{
    const mode_t type = archive_entry_filetype(entry);
    if (path == backup::kTreeName) {
        if (type != AE_IFDIR || r.tree_top) return Refuse("rootfs is not one folder");
        r.tree_top = true;
    } else if (!r.tree_top) {
        return Refuse(path + " comes before its tree");
    }
    if (const char *target = archive_entry_hardlink(entry)) {
        if (!Is_Sound_Name(target) || !In_Tree(target) || !r.files.count(target))
            return Refuse(path + " is a hard link to " + target + ", no earlier file of the tree");
        // A tar's hard link may carry data, which a disk writer puts into
        // the file it links to: a way to change an earlier file unseen.
        if (archive_entry_size(entry) != 0) return Refuse(path + " is a hard link with data of its own");
    } else if (type == AE_IFLNK) {
        if (!Link_Stays_Inside(path, archive_entry_symlink(entry))) return Refuse(path + " is a link out of the tree");
    } else if (type == AE_IFCHR || type == AE_IFBLK) {
        if (type == AE_IFBLK || archive_entry_rdevmajor(entry) != 0 || archive_entry_rdevminor(entry) != 0)
            return Refuse(path + " is a device node");
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFIFO) {
        return Refuse(path + " is of a type the app does not keep");
    }
    if (archive_entry_xattr_reset(entry) > 0) {
        const char *name = nullptr;
        const void *value = nullptr;
        size_t size = 0;
        while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK)
            if (!name || !backup::Is_Kept_Xattr(name)) return Refuse(path + " has the xattr " + (name ? name : "?"));
    }
    ++r.tree_entries;
    if (type == AE_IFREG && !archive_entry_hardlink(entry)) {
        r.files.insert(path);
        r.tree_size += static_cast<uint64_t>(archive_entry_size(entry));
    }
    return 0;
}

// The listing against the lines of the members read before it.
int Check_Listing(Reading &r)
{
    std::string line;
    size_t index = 0;
    auto check = [&]() -> int {
        if (index >= r.lines.size()) return Refuse("the listing names a member the archive lacks: " + line);
        if (Line_Key(line) != r.lines[index]) {
            // The path is the listed line's next to last field.
            size_t end = line.rfind(' ');
            size_t start = end == std::string::npos ? std::string::npos : line.rfind(' ', end - 1);
            std::string what = start == std::string::npos ? line : line.substr(start + 1, end - start - 1);
            return Refuse(what + " differs from its listing (content or metadata), or is missing");
        }
        ++index;
        line.clear();
        return 0;
    };
    for (;;) {
        const void *block = nullptr;
        size_t n = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(r.reader, &block, &n, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) {
            const char *why = archive_error_string(r.reader);
            return Refuse(std::string("can't read the listing: ") + (why ? why : "damaged"));
        }
        const char *p = static_cast<const char *>(block);
        for (size_t i = 0; i < n; ++i) {
            if (p[i] != '\n') {
                if (line.size() >= kLineMax) return Refuse("a line of the listing is too long");
                line += p[i];
                continue;
            }
            if (int c = check(); c != 0) return c;
        }
    }
    if (!line.empty()) return Refuse("the listing ends inside a line");
    if (index != r.lines.size())
        return Refuse(std::to_string(r.lines.size() - index) + " members of the archive are not in its listing");
    return 0;
}

// The first member, which must be the manifest, taken and listed.
int Take_Manifest_Member(Reading &r, archive_entry *entry, const std::string &name, _T_BACKUP_MANIFEST_ &manifest)
{
    if (name != backup::kManifestName || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry))
        return Refuse("the manifest is not its first member");
    std::string text;
    backup::Sha256_Sum sum;
    if (int c = Read_Content(r, entry, sum, &text, kManifestMax, name); c != 0) return c;
    if (int c = Take_Manifest(text, manifest); c != 0) return c;
    r.lines.push_back(Line_Key(backup::Entry_Line(entry, sum.Hex())));
    return 0;
}

}  // namespace

namespace backup {

int Read_Manifest_Member(archive *reader, _T_BACKUP_MANIFEST_ &manifest)
{
    Reading r;
    r.reader = reader;
    archive_entry *entry = nullptr;
    int rc = archive_read_next_header(reader, &entry);
    if (rc != ARCHIVE_OK) {
        const char *why = archive_error_string(reader);
        return Refuse(std::string("can't read its manifest: ") + (why ? why : "no member"));
    }
    const char *raw = archive_entry_pathname(entry);
    return Take_Manifest_Member(r, entry, raw ? raw : "", manifest);
}

int Open_Backup_Reader(const char *path, Reader_Ptr &reader)
{
    reader.reset(archive_read_new());
    if (!reader) return -ENOMEM;
    if (archive_read_support_filter_zstd(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
        Set_Failure_Reason("backup archive: can't set up the reader");
        return -EIO;
    }
    if (archive_read_open_filename(reader.get(), path, 256 * 1024) != ARCHIVE_OK) {
        int err = archive_errno(reader.get());
        const char *why = archive_error_string(reader.get());
        Set_Failure_Reason("backup archive %s: %s", path, why ? why : "unreadable");
        if (err == ENOENT) return -ENOENT;
        return err > 0 && err != EINVAL && err != EILSEQ ? -EIO : Refuse("not a backup archive");
    }
    return 0;
}

int Check_Archive(archive *reader, _T_BACKUP_MANIFEST_ &manifest, Member_Sink *sink)
{
    Reading r;
    r.reader = reader;
    r.sink = sink;
    bool have_manifest = false;
    for (;;) {
        archive_entry *entry = nullptr;
        int rc = archive_read_next_header(r.reader, &entry);
        if (rc == ARCHIVE_EOF) return Refuse("it ends before the listing (entries.sha256 missing or cut off)");
        if (rc != ARCHIVE_OK) {
            const char *why = archive_error_string(r.reader);
            return Refuse(std::string("can't read it: ") + (why ? why : "damaged"));
        }
        const char *raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        // A tar names a folder with a slash at its end.
        if (archive_entry_filetype(entry) == AE_IFDIR && name.size() > 1 && name.back() == '/') name.pop_back();
        if (!Is_Sound_Name(name.c_str())) return Refuse("the name " + (raw ? name : "(none)") + " leaves the tree");
        if (!have_manifest) {
            if (int c = Take_Manifest_Member(r, entry, name, manifest); c != 0) return c;
            if (sink)
                if (int c = sink->Manifest(manifest); c != 0) return c;
            have_manifest = true;
            continue;
        }
        if (name == backup::kListName) {
            if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry))
                return Refuse("the listing is not a file");
            if (int c = Check_Listing(r); c != 0) return c;
            archive_entry *more = nullptr;
            int next = archive_read_next_header(r.reader, &more);
            if (next == ARCHIVE_OK) return Refuse("members follow the listing");
            if (next != ARCHIVE_EOF) {
                const char *why = archive_error_string(r.reader);
                return Refuse(std::string("its end is damaged: ") + (why ? why : "cut off"));
            }
            break;
        }
        const bool tree = In_Tree(name);
        if (tree) {
            if (int c = Check_Tree_Entry(r, entry, name); c != 0) return c;
            if (sink)
                if (int c = sink->Tree_Entry(entry, name); c != 0) return c;
        } else if (name == backup::kCatalogName || Is_Settings_Member(name)) {
            if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || r.tree_top)
                return Refuse(name + " is out of place");
            if (name == backup::kCatalogName) r.catalog = true;
        } else {
            return Refuse("a member the app does not write: " + name);
        }
        std::string digest = "-";
        if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry)) {
            backup::Sha256_Sum sum;
            std::string small;
            const bool keep = sink && !tree;
            if (int c = Read_Content(r, entry, sum, keep ? &small : nullptr, kSmallMax, name, sink && tree); c != 0)
                return c;
            digest = sum.Hex();
            if (keep)
                if (int c = sink->Small_Member(name, std::move(small)); c != 0) return c;
        }
        if (tree && sink)
            if (int c = sink->Tree_Entry_End(); c != 0) return c;
        r.lines.push_back(Line_Key(backup::Entry_Line(entry, digest)));
    }
    if (!r.catalog || !r.tree_top) return Refuse("the catalog section or the tree is missing");
    if (r.tree_entries != manifest.entries || r.tree_size != manifest.size)
        return Refuse("the tree does not match the manifest's count and size");
    return 0;
}

}  // namespace backup

namespace {

int Verify(const char *path, _T_BACKUP_MANIFEST_ &manifest)
{
    Reader_Ptr reader;
    if (int rc = backup::Open_Backup_Reader(path, reader); rc != 0) return rc;
    return backup::Check_Archive(reader.get(), manifest, nullptr);
}

}  // namespace

extern "C" int Verify_Backup_Archive(const char *path, _T_BACKUP_MANIFEST_ *manifest)
{
    Clear_Failure_Reason();
    if (!path || !manifest) return -EINVAL;
    try {
        _T_BACKUP_MANIFEST_ m{};
        int rc = Verify(path, m);
        if (rc == 0) *manifest = m;
        return rc;
    } catch (const std::bad_alloc &) {
        Set_Failure_Reason("backup archive: out of memory");
        return -ENOMEM;
    } catch (...) {
        Set_Failure_Reason("backup archive: failed");
        return -EIO;
    }
}
