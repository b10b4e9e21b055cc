// The one reading of a backup archive that checks every member against its
// listing (and every name, type and link against what a restore may write),
// shared by the verify and the restore: a restore hands each checked member
// on to its sink while the check goes on, and keeps what it wrote only once
// the whole archive checked out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "backup/backup_archive.h"
#include "own.h"

struct archive;
struct archive_entry;

namespace backup {

using Reader_Ptr = own::Ptr<archive, archive_read_free>;

// Where a restore puts what the check lets through. Each call gives 0, or a
// negative errno that ends the reading with it (-ENOSPC, -ECANCELED, ...).
class Member_Sink {
public:
    virtual ~Member_Sink() = default;
    // The manifest, once read (the first member), before anything else.
    virtual int Manifest(const _T_BACKUP_MANIFEST_ &manifest) = 0;
    // A member of the tree ("rootfs" or below it) whose name, type, link and
    // xattrs passed, before its content. The entry is the check's: not to be
    // changed.
    virtual int Tree_Entry(archive_entry *entry, const std::string &path) = 0;
    // The entry's content, a block at its offset (holes between are left out).
    virtual int Tree_Data(const void *block, size_t size, int64_t offset) = 0;
    virtual int Tree_Entry_End() = 0;
    // The whole content of the catalog section or a settings file
    // ("catalog.conf", "settings/<file>").
    virtual int Small_Member(const std::string &path, std::string &&content) = 0;
};

// A reader of the archive at path: zstd, tar. 0; -ENOENT, -EIO, or -EBADMSG
// when it is no archive; the reason recorded.
int Open_Backup_Reader(const char *path, Reader_Ptr &reader);

// Reads the archive's manifest, its first member, from an opened reader.
int Read_Manifest_Member(archive *reader, _T_BACKUP_MANIFEST_ &manifest);

// Reads the whole archive from an opened reader and checks it, handing the
// members on to sink (may be null). 0 with manifest filled; -EBADMSG when the
// archive is refused; the sink's failure as it gave it.
int Check_Archive(archive *reader, _T_BACKUP_MANIFEST_ &manifest, Member_Sink *sink);

}  // namespace backup
