#include "install/tree_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <linux/fs.h>

#include <vector>

#include "runtime/id_map.h"

namespace {

// No check for links on the way to each entry: the writing thread's root is
// the tree itself, which is what makes links harmless.
constexpr int kWriteOptions = ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                              ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

// What an archive may not set on a file: flags that even root must clear
// before a file can go, so a reset would leave the file behind.
constexpr unsigned long kRefusedFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Moves the ids named in an entry's ACL into the container's block, type by
// type (an entry holds POSIX.1e or NFSv4 entries, not both).
void Shift_Acl(archive_entry *entry, const Id_Map &map)
{
    struct Acl_Line {
        int type, permset, tag, qual;
    };
    for (int want : {ARCHIVE_ENTRY_ACL_TYPE_POSIX1E, ARCHIVE_ENTRY_ACL_TYPE_NFS4}) {
        if (archive_entry_acl_reset(entry, want) <= 0) continue;
        std::vector<Acl_Line> lines;
        Acl_Line l{};
        const char *who = nullptr;
        while (archive_entry_acl_next(entry, want, &l.type, &l.permset, &l.tag, &l.qual, &who) == ARCHIVE_OK)
            lines.push_back(l);
        archive_entry_acl_clear(entry);
        for (Acl_Line &a : lines) {
            if (a.tag == ARCHIVE_ENTRY_ACL_USER) a.qual = static_cast<int>(Host_Uid(map, a.qual));
            if (a.tag == ARCHIVE_ENTRY_ACL_GROUP) a.qual = static_cast<int>(Host_Gid(map, a.qual));
            archive_entry_acl_add_entry(entry, a.type, a.permset, a.tag, a.qual, nullptr);
        }
        return;
    }
}

}  // namespace

archive *New_Tree_Writer(int extra_options)
{
    archive *writer = archive_write_disk_new();
    // No lookup of names: ids are numbers in the container's own block.
    if (writer && archive_write_disk_set_options(writer, kWriteOptions | extra_options) != ARCHIVE_OK) {
        archive_write_free(writer);
        return nullptr;
    }
    return writer;
}

void Own_Entry(archive_entry *entry, const Id_Map &map)
{
    archive_entry_set_uid(entry, Host_Uid(map, archive_entry_uid(entry)));
    archive_entry_set_gid(entry, Host_Gid(map, archive_entry_gid(entry)));
    archive_entry_set_uname(entry, nullptr);
    archive_entry_set_gname(entry, nullptr);
    unsigned long set = 0, clear = 0;
    archive_entry_fflags(entry, &set, &clear);
    if (set & kRefusedFlags) archive_entry_set_fflags(entry, set & ~kRefusedFlags, clear);
    Shift_Acl(entry, map);
}
