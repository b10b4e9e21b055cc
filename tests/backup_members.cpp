#include "backup_members.h"

#include <archive.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include "backup/entry_line.h"

namespace backup_members {

std::string Hex_Sha(const std::string &data)
{
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        out += two;
    }
    return out;
}

std::string Acl_Naming(uint32_t uid)
{
    std::string acl("\x02\0\0\0", 4);
    auto line = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        acl.append(reinterpret_cast<const char *>(&tag), 2);
        acl.append(reinterpret_cast<const char *>(&perm), 2);
        acl.append(reinterpret_cast<const char *>(&id), 4);
    };
    line(0x01, 6, 0xffffffff);
    line(0x02, 4, uid);
    line(0x04, 4, 0xffffffff);
    line(0x10, 4, 0xffffffff);
    line(0x20, 4, 0xffffffff);
    return acl;
}

void Make_Sparse(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, "head", 4, 0), 4);
    EXPECT_EQ(pwrite(fd, "middle", 6, 4 << 20), 6);
    EXPECT_EQ(ftruncate(fd, 8 << 20), 0);
    close(fd);
}

// Every member of the archive, as libarchive reads it.
void Read_Members(const std::string &path, Members &out)
{
    archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    ASSERT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK) << archive_error_string(a);
    archive_entry *e = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        Member m;
        m.entry = archive_entry_clone(e);
        const void *block;
        size_t n;
        la_int64_t offset;
        while (archive_read_data_block(a, &block, &n, &offset) == ARCHIVE_OK) {
            if (static_cast<size_t>(offset) > m.data.size()) m.data.resize(static_cast<size_t>(offset), '\0');
            m.data.append(static_cast<const char *>(block), n);
        }
        if (m.data.size() < static_cast<size_t>(archive_entry_size(e)))
            m.data.resize(static_cast<size_t>(archive_entry_size(e)), '\0');
        out.list.push_back(m);
    }
    EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
}

void Rewrite(const std::string &from, const std::string &to, const std::function<void(Members &)> &mutate, bool relist)
{
    Members members;
    Read_Members(from, members);
    mutate(members);
    if (relist) {
        uint64_t entries = 0, size = 0;
        for (Member &m : members.list) {
            std::string path = archive_entry_pathname(m.entry);
            if (path.compare(0, 6, "rootfs") != 0) continue;
            ++entries;
            if (archive_entry_filetype(m.entry) == AE_IFREG && !archive_entry_hardlink(m.entry)) size += m.data.size();
        }
        json_object *doc = json_tokener_parse(members.list.front().data.c_str());
        json_object_object_add(doc, "entries", json_object_new_int64(static_cast<int64_t>(entries)));
        json_object_object_add(doc, "size", json_object_new_int64(static_cast<int64_t>(size)));
        members.list.front().data = json_object_to_json_string(doc);
        json_object_put(doc);
        archive_entry_set_size(members.list.front().entry, static_cast<la_int64_t>(members.list.front().data.size()));
        std::string listing;
        for (Member &m : members.list) {
            std::string path = archive_entry_pathname(m.entry);
            if (path == "entries.sha256") continue;
            bool content = archive_entry_filetype(m.entry) == AE_IFREG && !archive_entry_hardlink(m.entry);
            listing += backup::Entry_Line(m.entry, content ? Hex_Sha(m.data) : "-") + "\n";
        }
        for (Member &m : members.list)
            if (std::string(archive_entry_pathname(m.entry)) == "entries.sha256") {
                m.data = listing;
                archive_entry_set_size(m.entry, static_cast<la_int64_t>(listing.size()));
            }
    }
    archive *a = archive_write_new();
    archive_write_set_format_pax(a);
    archive_write_add_filter_zstd(a);
    ASSERT_EQ(archive_write_open_filename(a, to.c_str()), ARCHIVE_OK);
    for (Member &m : members.list) {
        ASSERT_EQ(archive_write_header(a, m.entry), ARCHIVE_OK) << archive_error_string(a);
        if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    }
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

Member New_Member(const char *path, mode_t type, const std::string &data)
{
    Member m;
    m.entry = archive_entry_new();
    archive_entry_set_pathname(m.entry, path);
    archive_entry_set_filetype(m.entry, type);
    archive_entry_set_perm(m.entry, 0644);
    archive_entry_set_size(m.entry, static_cast<la_int64_t>(data.size()));
    m.data = data;
    return m;
}

void Add_Before_Listing(Members &ms, Member m) { ms.list.insert(ms.list.end() - 1, m); }

Member *Find(Members &ms, const char *path)
{
    for (Member &m : ms.list)
        if (std::string(archive_entry_pathname(m.entry)) == path) return &m;
    return nullptr;
}

}  // namespace backup_members
