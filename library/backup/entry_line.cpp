#include "backup/entry_line.h"

#include <archive.h>
#include <archive_entry.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace backup {

Sha256_Sum::Sha256_Sum() : ctx_(EVP_MD_CTX_new())
{
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}

void Sha256_Sum::Add(const void *data, size_t size)
{
    if (ctx_ && size > 0) EVP_DigestUpdate(ctx_.get(), data, size);
}

void Sha256_Sum::Add_Zeros(uint64_t size)
{
    static const unsigned char zeros[65536] = {};
    while (size > 0) {
        size_t n = size < sizeof zeros ? static_cast<size_t>(size) : sizeof zeros;
        Add(zeros, n);
        size -= n;
    }
}

std::string Sha256_Sum::Hex()
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) return "?";
    ctx_.reset();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

bool Is_Kept_Xattr(const char *name)
{
    return strncmp(name, "user.", 5) == 0 || strcmp(name, "security.capability") == 0;
}

namespace {

std::string Escaped(const char *text)
{
    if (!text) return "-";
    if (strcmp(text, "-") == 0) return "%2d";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7f || *p == '%') {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

char Type_Letter(archive_entry *entry)
{
    if (archive_entry_hardlink(entry)) return 'h';
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return 'f';
    case AE_IFDIR: return 'd';
    case AE_IFLNK: return 'l';
    case AE_IFIFO: return 'p';
    case AE_IFCHR: return 'c';
    case AE_IFBLK: return 'b';
    default: return '?';
    }
}

// Every xattr of the entry, in name order, names and values with their
// lengths; "-" when it has none.
std::string Xattr_Digest(archive_entry *entry)
{
    std::vector<std::pair<std::string, std::string>> all;
    if (archive_entry_xattr_reset(entry) <= 0) return "-";
    const char *name = nullptr;
    const void *value = nullptr;
    size_t size = 0;
    while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK)
        all.emplace_back(name ? name : "", std::string(static_cast<const char *>(value), size));
    // A pax reader may hand one xattr over twice (its two header forms).
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    Sha256_Sum sum;
    for (const auto &[n, v] : all) {
        const std::string head = std::to_string(n.size()) + ":" + n + std::to_string(v.size()) + ":";
        sum.Add(head.data(), head.size());
        sum.Add(v.data(), v.size());
    }
    return sum.Hex();
}

// The entry's POSIX ACLs, access and default, by number only (a name a
// reader may see beside an id is not what a restore sets), in a fixed
// order; "-" when it has none beyond its mode.
std::string Acl_Text(archive_entry *entry)
{
    const int types = ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
    if (archive_entry_acl_reset(entry, types) <= 0) return "-";
    std::vector<std::string> lines;
    int type = 0, permset = 0, tag = 0, id = 0;
    const char *name = nullptr;
    while (archive_entry_acl_next(entry, types, &type, &permset, &tag, &id, &name) == ARCHIVE_OK) {
        const bool named = tag == ARCHIVE_ENTRY_ACL_USER || tag == ARCHIVE_ENTRY_ACL_GROUP;
        lines.push_back(std::to_string(type) + ":" + std::to_string(tag) + ":" + std::to_string(named ? id : -1) + ":" +
                        std::to_string(permset));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &l : lines) text += (text.empty() ? "" : ",") + l;
    return text.empty() ? "-" : text;
}

}  // namespace

std::string Entry_Line(archive_entry *entry, const std::string &content_digest)
{
    const char type = Type_Letter(entry);
    char fixed[160];
    std::string device = "-";
    if (type == 'c' || type == 'b')
        device = std::to_string(archive_entry_rdevmajor(entry)) + ":" + std::to_string(archive_entry_rdevminor(entry));
    snprintf(fixed, sizeof fixed, "%c %04o %lld %lld %lld %lld.%09ld %s", type,
             static_cast<unsigned>(archive_entry_perm(entry)), static_cast<long long>(archive_entry_uid(entry)),
             static_cast<long long>(archive_entry_gid(entry)), static_cast<long long>(archive_entry_size(entry)),
             static_cast<long long>(archive_entry_mtime(entry)), archive_entry_mtime_nsec(entry), device.c_str());
    const char *link = archive_entry_hardlink(entry);
    if (!link) link = archive_entry_symlink(entry);
    // A folder's name is listed without the slash a tar gives it.
    std::string path = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (type == 'd' && path.size() > 1 && path.back() == '/') path.pop_back();
    return content_digest + " " + fixed + " " + Xattr_Digest(entry) + " " + Acl_Text(entry) + " " +
           Escaped(path.c_str()) + " " + Escaped(link);
}

// zstd through libarchive, on its worker threads: fast at a good ratio.
int Set_Compressor(archive *writer, int threads, int level)
{
    if (threads <= 0) {
        long cores = sysconf(_SC_NPROCESSORS_ONLN);
        threads = cores > 0 ? static_cast<int>(cores) : 1;
    }
    int r = archive_write_add_filter_zstd(writer);
    if (r != ARCHIVE_OK) return r;
    if (level > 0) {
        r = archive_write_set_filter_option(writer, "zstd", "compression-level", std::to_string(level).c_str());
        if (r != ARCHIVE_OK) return r;
    }
    return archive_write_set_filter_option(writer, "zstd", "threads", std::to_string(threads).c_str());
}

}  // namespace backup
