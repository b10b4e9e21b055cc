// The listing line of a backup member, made the same way by the writer (from
// the entry it writes) and by the reader (from the entry it reads), and the
// small rules both sides share.
#pragma once

#include <openssl/evp.h>
#include <stdint.h>

#include <string>

#include "own.h"

struct archive;
struct archive_entry;

namespace backup {

constexpr const char *kManifestName = "manifest.json";
constexpr const char *kCatalogName = "catalog.conf";
constexpr const char *kListName = "entries.sha256";
constexpr const char *kSettingsDir = "settings";
constexpr const char *kTreeName = "rootfs";
// The container folder's files a backup carries, when there.
constexpr const char *kSettingsFiles[] = {"container.conf", "config", "net", "share", "idmap", "image-config"};

using Digest_Ptr = own::Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;

// A SHA-256 taken in pieces.
class Sha256_Sum {
public:
    Sha256_Sum();
    bool Valid() const { return ctx_ != nullptr; }
    void Add(const void *data, size_t size);
    // Adds size zero bytes (a hole of a sparse file).
    void Add_Zeros(uint64_t size);
    // Lower-case hex; the sum can't take more afterwards.
    std::string Hex();

private:
    Digest_Ptr ctx_;
};

// Xattrs a backup keeps: the owner's own ("user.") and file capabilities.
// Others (trusted., security labels) mean nothing in another container.
bool Is_Kept_Xattr(const char *name);

// The member's line without its end: content digest (or "-"), type, mode,
// owner, size, modification time, kept xattrs' digest (or "-"), POSIX ACLs (or "-"), path and link
// target (or "-"). Names are %-escaped so a line is one line.
std::string Entry_Line(archive_entry *entry, const std::string &content_digest);

// The compressor of every backup, set on a new writer. ARCHIVE_OK or the
// writer's failure.
int Set_Compressor(archive *writer, int threads, int level);

}  // namespace backup
