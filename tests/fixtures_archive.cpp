/*
 * Turns a list of items into a tar file through libarchive, supplies a busybox root filesystem as
 * such a list, and hashes strings to hex. Busybox_Rootfs only builds the list in memory;
 * Write_Archive puts a list on disk, and Publish_Image stores the result with its MD5 file below
 * the HTTP server's root. Errors are raised with gtest assertions, which leave just the function
 * they stand in, so callers carry on after a failed write.
 */
#include "fixtures_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "harness.h"

namespace fx {

namespace {

struct Write_Free {
    void operator()(archive *a) const { archive_write_free(a); }
};
struct Entry_Free {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};

// Has to run between archive_write_new and the open call, the span in which libarchive accepts
// filters. Pack::None adds no filter and leaves a plain tar.
void Add_Filter(archive *a, Pack pack)
{
    switch (pack) {
    case Pack::Xz: ASSERT_EQ(archive_write_add_filter_xz(a), ARCHIVE_OK); break;
    case Pack::Xz_Blocks:
        ASSERT_EQ(archive_write_add_filter_xz(a), ARCHIVE_OK);
        // With several threads liblzma sizes its blocks from the level's dictionary, so the lowest
        // level gives the smallest blocks and the most of them for a given body.
        ASSERT_EQ(archive_write_set_filter_option(a, "xz", "compression-level", "0"), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_filter_option(a, "xz", "threads", "4"), ARCHIVE_OK);
        break;
    case Pack::Gzip: ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK); break;
    case Pack::None: break;
    }
}

}  // namespace

void Write_Archive(const std::string &path, const std::vector<Item> &items, Pack pack)
{
    // Owned here because each ASSERT below returns early; the deleter then frees the half-written
    // archive.
    std::unique_ptr<archive, Write_Free> a(archive_write_new());
    ASSERT_TRUE(a);
    ASSERT_EQ(archive_write_set_format_pax_restricted(a.get()), ARCHIVE_OK);
    Add_Filter(a.get(), pack);
    ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK) << archive_error_string(a.get());
    for (const Item &item : items) {
        std::unique_ptr<archive_entry, Entry_Free> e(archive_entry_new());
        archive_entry_set_pathname(e.get(), item.path.c_str());
        archive_entry_set_uid(e.get(), item.uid);
        archive_entry_set_gid(e.get(), item.gid);
        archive_entry_set_mtime(e.get(), item.mtime, 0);
        if (item.fflags) archive_entry_set_fflags(e.get(), item.fflags, 0);
        bool data = false;
        switch (item.kind) {
        case Kind::File:
            archive_entry_set_filetype(e.get(), AE_IFREG);
            // Mode 0 stands for the default, so an item can't ask for a file with no permission
            // bits at all.
            archive_entry_set_perm(e.get(), item.mode ? item.mode : 0644);
            // The size goes into the tar header ahead of the data, so it must be known before
            // archive_write_header.
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.body.size()));
            data = true;
            break;
        case Kind::Dir:
            archive_entry_set_filetype(e.get(), AE_IFDIR);
            archive_entry_set_perm(e.get(), item.mode ? item.mode : 0755);
            break;
        case Kind::Symlink:
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_perm(e.get(), 0777);
            archive_entry_set_symlink(e.get(), item.body.c_str());
            break;
        case Kind::Block:
        case Kind::Char:
        case Kind::Fifo:
            archive_entry_set_filetype(e.get(), item.kind == Kind::Block  ? AE_IFBLK
                                                : item.kind == Kind::Char ? AE_IFCHR
                                                                          : AE_IFIFO);
            archive_entry_set_perm(e.get(), item.mode ? item.mode : 0644);
            archive_entry_set_rdev(e.get(), static_cast<dev_t>(item.rdev));
            break;
        case Kind::Hardlink:
            // A hard link is a regular-file entry that names its target and carries no data: body
            // holds the target's path here, so data stays false.
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_perm(e.get(), item.mode ? item.mode : 0644);
            archive_entry_set_hardlink(e.get(), item.body.c_str());
            archive_entry_set_size(e.get(), 0);
            break;
        }
        ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK)
            << item.path << ": " << archive_error_string(a.get());
        if (data && !item.body.empty()) {
            ASSERT_EQ(archive_write_data(a.get(), item.body.data(), item.body.size()),
                      static_cast<la_ssize_t>(item.body.size()));
        }
    }
    // Closing writes the end of the tar and flushes the encoder. Done explicitly so a late write
    // error fails the test; the deleter drops its result.
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
}

std::vector<Item> Busybox_Rootfs(const std::string &marker)
{
    // The machine's own binary. Read_File gives an empty string for a missing file, which the size
    // check below turns into a test failure. It must be static, as the list brings no libraries.
    std::string busybox = pt::Read_File("/bin/busybox");
    EXPECT_GT(busybox.size(), 100000u) << "busybox-static missing";
    // Folders come before what they contain, so unpacking in list order finds each parent in
    // place.
    std::vector<Item> items = {{Kind::Dir, "rootfs/"}};
    for (const char *dir : {"rootfs/bin", "rootfs/proc", "rootfs/sys", "rootfs/dev", "rootfs/tmp", "rootfs/etc"})
        items.push_back({Kind::Dir, dir});
    items.push_back({Kind::File, "rootfs/bin/busybox", busybox, 0755});
    items.push_back({Kind::Symlink, "rootfs/bin/sh", "busybox"});
    // Ends at once on SIGTERM and on LXC's default halt signal, as a real init would.
    items.push_back({Kind::File, "rootfs/init",
                     "#!/bin/sh\ntrap 'exit 0' TERM PWR\nwhile true; do sleep 1 & wait $!; done\n", 0755});
    items.push_back({Kind::File, "rootfs/etc/marker", marker});
    return items;
}

namespace {

// Each byte becomes two digits, high half first: 0x3f gives 3 from the shift and 15 from the mask,
// hence "3f".
std::string Digest_Hex(const std::string &data, const EVP_MD *md)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

}  // namespace

std::string Md5_Hex(const std::string &data) { return Digest_Hex(data, EVP_md5()); }

std::string Sha256_Hex(const std::string &data) { return Digest_Hex(data, EVP_sha256()); }

// The digest is taken from the file read back, so it covers the compressed bytes a client
// downloads. The line has the form md5sum prints: digest, two spaces, file name.
void Publish_Image(const std::string &dir, const std::string &file, const std::vector<Item> &items)
{
    std::string folder = std::string(pt::Http_Server::kRoot) + "/" + dir;
    pt::Make_Dirs(folder);
    Write_Archive(folder + "/" + file, items);
    pt::Write_File(folder + "/" + file + ".md5sum", Md5_Hex(pt::Read_File(folder + "/" + file)) + "  " + file + "\n");
}

}  // namespace fx
