// Reading an image's meta archive into memory, bounded, and its excludes.
#include "install/image_meta.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <lzma.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "own.h"

namespace {

// A meta made with any standard xz preset decodes within this (xz -9: a
// 64 MiB dictionary); a header that asks for more is refused, not obeyed.
constexpr uint64_t kMetaXzMemory = uint64_t{72} << 20;
// Paths a list may name: each excluded pattern is matched against every
// entry of the image, each template is a file read and rewritten. A
// distribution's lists name a handful.
constexpr size_t kExcludesMax = 256;
constexpr size_t kTemplatesMax = 64;

using Reader_Ptr = own::Ptr<archive, archive_read_free>;

struct Lzma_End {
    lzma_stream *s;
    ~Lzma_End() { lzma_end(s); }
};

// The whole file, when it is a regular file of at most kMetaFileMax bytes.
int Read_Small_File(const char *path, std::string &data, std::string &why)
{
    own::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        why = std::string("can't open ") + path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::string(path) + " is not a file";
        return -1;
    }
    if (st.st_size > static_cast<off_t>(kMetaFileMax)) {
        why = std::string(path) + " is too big for an image's meta (" + std::to_string(st.st_size) + " bytes)";
        return -1;
    }
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd.get(), &data[got], data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("can't read ") + path + ": " + strerror(errno);
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // Grown since it was looked at: no longer the file that was measured.
        if (got == data.size()) {
            why = std::string(path) + " is too big for an image's meta";
            return -1;
        }
    }
    data.resize(got);
    return 0;
}

// Decodes xz data, at most kMetaDecodedMax bytes of it.
int Decode_Xz(const std::string &in, std::string &out, std::string &why)
{
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, kMetaXzMemory, 0) != LZMA_OK) {
        why = "the xz decoder could not be set up";
        return -1;
    }
    Lzma_End end{&s};
    out.resize(kMetaDecodedMax + 1);
    s.next_in = reinterpret_cast<const uint8_t *>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<uint8_t *>(&out[0]);
    s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    if (r == LZMA_OK && s.avail_out == 0) {
        why = "the meta decodes to more than " + std::to_string(kMetaDecodedMax >> 20) + " MiB";
        return -1;
    }
    if (r != LZMA_STREAM_END) {
        why = r == LZMA_MEMLIMIT_ERROR ? "the meta's xz asks for too much memory"
              : r == LZMA_FORMAT_ERROR ? "the meta is not an xz archive"
                                       : "the meta's xz data is damaged";
        return -1;
    }
    out.resize(out.size() - s.avail_out);
    return 0;
}

// The lines of a list, trimmed, without blanks and comments.
std::vector<std::string> Lines_Of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos || line[a] == '#') continue;
        line = line.substr(a, line.find_last_not_of(" \t\r") - a + 1);
        lines.push_back(line);
    }
    return lines;
}

// A name without its leading "/" and "./".
std::string Plain(std::string name)
{
    for (;;) {
        if (!name.empty() && name[0] == '/')
            name.erase(0, 1);
        else if (name.compare(0, 2, "./") == 0)
            name.erase(0, 2);
        else
            return name;
    }
}

}  // namespace

int Read_Image_Meta(const char *path, Image_Meta &meta, std::string &why)
{
    std::string packed, tar;
    if (Read_Small_File(path, packed, why) != 0 || Decode_Xz(packed, tar, why) != 0) return -1;
    packed.clear();
    Reader_Ptr reader(archive_read_new());
    // A tar and nothing else: no second compression inside, which would
    // escape the bounds above.
    if (!reader || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_memory(reader.get(), tar.data(), tar.size()) != ARCHIVE_OK) {
        const char *e = reader ? archive_error_string(reader.get()) : nullptr;
        why = std::string("the meta is no tar archive") + (e ? std::string(": ") + e : std::string());
        return -1;
    }
    Image_Meta found;
    std::string config, config_user, excludes, excludes_user, templates;
    bool has_config_user = false, has_excludes_user = false;
    for (int members = 0;; ++members) {
        archive_entry *entry = nullptr;
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            const char *e = archive_error_string(reader.get());
            why = std::string(members == 0 ? "the meta is no tar archive: " : "can't read the meta: ") +
                  (e ? e : "damaged");
            return -1;
        }
        if (members >= kMetaMembersMax) {
            why = "the meta has more than " + std::to_string(kMetaMembersMax) + " members";
            return -1;
        }
        const char *raw = archive_entry_pathname(entry);
        const std::string name = Plain(raw ? raw : "");
        std::string *into = nullptr;
        if (name == "config") into = &config;
        if (name == "config-user") into = &config_user, has_config_user = true;
        if (name == "excludes") into = &excludes;
        if (name == "excludes-user") into = &excludes_user, has_excludes_user = true;
        if (name == "templates") into = &templates;
        // Only plain files of those names; links, folders and the rest are
        // passed over with their data.
        if (!into || archive_entry_filetype(entry) != AE_IFREG) {
            if (into == &config_user) has_config_user = false;
            if (into == &excludes_user) has_excludes_user = false;
            continue;
        }
        if (archive_entry_size(entry) > static_cast<la_int64_t>(kMetaMemberMax)) {
            why = "the meta's " + name + " is too big";
            return -1;
        }
        into->resize(kMetaMemberMax + 1);
        la_ssize_t n = archive_read_data(reader.get(), &(*into)[0], into->size());
        if (n < 0 || static_cast<size_t>(n) > kMetaMemberMax) {
            why = "can't read the meta's " + name;
            return -1;
        }
        into->resize(static_cast<size_t>(n));
    }
    const char *excludes_name = has_excludes_user ? "excludes-user" : "excludes";
    std::vector<std::string> excluded = Lines_Of(has_excludes_user ? excludes_user : excludes);
    found.templates = Lines_Of(templates);
    if (excluded.size() > kExcludesMax || found.templates.size() > kTemplatesMax) {
        const bool many = excluded.size() > kExcludesMax;
        why = std::string("the meta's ") + (many ? excludes_name : "templates") + " names more than " +
              std::to_string(many ? kExcludesMax : kTemplatesMax) + " paths";
        return -1;
    }
    found.config_name = has_config_user ? "config-user" : "config";
    found.config = has_config_user ? config_user : config;
    for (const std::string &p : excluded) {
        std::string plain = Plain(p);
        if (!plain.empty()) found.excludes.push_back(plain);
    }
    meta = std::move(found);
    return 0;
}

bool Is_Excluded(const std::vector<std::string> &patterns, const std::string &name)
{
    for (const std::string &p : patterns)
        if (fnmatch(p.c_str(), name.c_str(), FNM_LEADING_DIR) == 0) return true;
    return false;
}
