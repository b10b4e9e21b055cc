// Getting a verified image: from the image folder (the cache), from the
// catalog's URL, or from a local path the catalog names.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "conf_file.h"
#include "failure_reason.h"
#include "holders.h"
#include "http_transfer.h"
#include "install_internal.h"
#include "install_status.h"
#include "korvane_linux.h"
#include "md5_check.h"
#include "nas_utils.h"
#include "paths.h"
#include "result_codes.h"

namespace {

constexpr char kLocalPrefix[] = "path:";
constexpr char kMd5Suffix[] = ".md5sum";
// An image being fetched lies under a name of its own, so that the cache
// never takes it for a whole one, with the record of where it came from.
constexpr char kPartialSuffix[] = ".partial";
constexpr char kRecordSuffix[] = ".resume";
// A transfer that broke off is tried again this many times, after waits of
// kFirstWaitMsec, twice that, four times that: a flaky link gets a moment to
// come back, a dead one does not hold the install up for long.
constexpr int kRetries = 3;
constexpr unsigned kFirstWaitMsec = 500;
// Less free than this where a write failed: the volume is full.
constexpr uint64_t kNoRoomBytes = 1u << 20;
// The first line of an md5 file: a sum, a file name, a line end.
constexpr int kSumLineSize = 128;
// A server image's metadata (LXC's configuration and templates): small,
// and never more than this is fetched.
constexpr char kMetaSuffix[] = ".meta.tar.xz";
constexpr char kMetaName[] = "meta.tar.xz";
constexpr long long kMetaMaxBytes = 16ll << 20;

// What the catalog says of where an entry's image comes from and how it is
// believed.
struct Image_Source {
    std::string url;     // Download_Url
    std::string sha256;  // Sha256, as written
    bool has_sha256 = false;
    bool server = false;  // Image_Server: an image server's layout (no md5 file, a meta beside)
};

// The catalog's entry name into *source. -ENOENT (a reason recorded) when
// the catalog has no such entry or need_url and it has no Download_Url; a
// missing catalog is no entry. Else the read's negative errno.
int Read_Image_Source(const char *name, bool need_url, Image_Source *source)
{
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(CATALOG_PATH, &raw);
    Sect_List_Ptr sections(raw);
    if (rc != 0 && rc != -ENOENT) {
        Set_Failure_Reason("%s: can't read the catalog: %s", name, strerror(-rc));
        return rc;
    }
    char *value = nullptr;
    if (Get_Sect_String_Pointer(sections.get(), name, "Download_Url", &value) == 0) {
        source->url = value;
    } else if (need_url) {
        Set_Failure_Reason("%s has no download URL in the catalog (result %d)", name, -ENOENT);
        return -ENOENT;
    }
    source->has_sha256 = Get_Sect_String_Pointer(sections.get(), name, "Sha256", &value) == 0;
    if (source->has_sha256) source->sha256 = value;
    source->server = Get_Sect_String_Pointer(sections.get(), name, "Image_Server", &value) == 0;
    return 0;
}

// 0 when the entry's Sha256, if it has one, can be checked against; a
// value that is not 64 hex digits fails (DOWNLOAD_BAD_CHECKSUM), never
// stands for "no check". A server image has nothing else to be believed
// on, so it must have one.
int Check_Sha256_Value(const char *name, const Image_Source &source)
{
    // Compared with itself, a value fails only when it is not a digest.
    if (source.has_sha256 && Compare_SHA256(source.sha256.c_str(), source.sha256.c_str()) != 0) {
        Set_Failure_Reason("%s: the catalog's SHA-256 \"%s\" is not 64 hex digits", name, source.sha256.c_str());
        return DOWNLOAD_BAD_CHECKSUM;
    }
    if (source.server && !source.has_sha256) {
        Set_Failure_Reason("%s: the catalog gives no SHA-256 for the image server's image", name);
        return DOWNLOAD_BAD_CHECKSUM;
    }
    return 0;
}

// 0 when the image file's SHA-256 (sha256_hex) is the catalog's.
int Check_Sha256(const char *file, const Image_Source &source, const std::string &sha256_hex)
{
    if (Compare_SHA256(source.sha256.c_str(), sha256_hex.c_str()) == 0) return 0;
    Set_Failure_Reason("the SHA-256 of %s is %s; the catalog expects %s", file,
                       sha256_hex.empty() ? "unknown" : sha256_hex.c_str(), source.sha256.c_str());
    return DOWNLOAD_BAD_CHECKSUM;
}

// The first line of md5_file into line; DOWNLOAD_NO_CHECKSUM (and why) when
// it gives none.
int Read_Sum_Line(const char *file, const char *md5_file, char (&line)[kSumLineSize])
{
    // Read directly: no shell, and no limit on the path's length.
    File_Ptr f(fopen(md5_file, "re"));
    if (!f) {
        Set_Failure_Reason("no checksum for %s: %s: %s", file, md5_file, strerror(errno));
        return DOWNLOAD_NO_CHECKSUM;
    }
    if (!fgets(line, sizeof line, f.get())) {
        Set_Failure_Reason("no checksum for %s: %s is empty", file, md5_file);
        return DOWNLOAD_NO_CHECKSUM;
    }
    return 0;
}

// Records why the MD5 check of file against md5_file gave rc (non-zero).
int Md5_Failure(const char *file, const char *md5_file, int rc)
{
    switch (rc) {
    case -EBADMSG: Set_Failure_Reason("the checksum of %s does not match %s", file, md5_file); break;
    case -EINVAL: Set_Failure_Reason("no checksum for %s: %s holds none", file, md5_file); break;
    case -ELIBACC: Set_Failure_Reason("checksum of %s: the MD5 service can't be loaded", file); break;
    default: Set_Failure_Reason("checksum of %s: can't read it: %s", file, strerror(-rc)); break;
    }
    return rc;
}

// file against its md5 file and, when the catalog gives one, its SHA-256,
// from one read of it. 0, or Check_MD5sum's results (a SHA-256 that differs:
// DOWNLOAD_BAD_CHECKSUM). With md5_file null only the SHA-256 is checked.
int Verify_File(const char *file, const char *md5_file, const Image_Source &source)
{
    char line[kSumLineSize];
    int rc = md5_file ? Read_Sum_Line(file, md5_file, line) : 0;
    if (rc != 0) return rc;
    char md5_hex[33], sha256_hex[65];
    rc = File_Digests_Hex(file, md5_file ? md5_hex : nullptr, source.has_sha256 ? sha256_hex : nullptr);
    if (rc != 0) return Md5_Failure(file, md5_file ? md5_file : "the catalog", rc);
    if (md5_file && (rc = Compare_MD5sum(line, md5_hex)) != 0) return Md5_Failure(file, md5_file, rc);
    return source.has_sha256 ? Check_Sha256(file, source, sha256_hex) : 0;
}

// The image, md5 file and meta paths of a container's image folder. A path
// that would not fit is refused rather than cut: a cut path names another
// file.
int Image_Paths(const char *name, char (&image)[PATH_BUFFER_SIZE], char (&md5)[PATH_BUFFER_SIZE],
                char (&meta)[PATH_BUFFER_SIZE])
{
    int n = snprintf(image, sizeof image, IMAGE_PATH_FMT, name, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof image) return -EOVERFLOW;
    n = snprintf(md5, sizeof md5, "%s%s", image, kMd5Suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof md5) return -EOVERFLOW;
    n = snprintf(meta, sizeof meta, IMAGE_FOLDER_FMT "/%s%s", name, name, kMetaSuffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof meta) return -EOVERFLOW;
    return 0;
}

// The files of a download into the image folder.
struct Download_Files {
    char image[PATH_BUFFER_SIZE];
    char md5[PATH_BUFFER_SIZE];
    char meta[PATH_BUFFER_SIZE];
    char partial[PATH_BUFFER_SIZE];       // the image while it comes in
    char record[PATH_BUFFER_SIZE];        // what the partial image's bytes came with
    char meta_partial[PATH_BUFFER_SIZE];  // the meta while it comes in
};

int Download_Files_Of(const char *name, Download_Files *f)
{
    if (Image_Paths(name, f->image, f->md5, f->meta) != 0) return -EOVERFLOW;
    int n = snprintf(f->partial, sizeof f->partial, "%s%s", f->image, kPartialSuffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof f->partial) return -EOVERFLOW;
    n = snprintf(f->record, sizeof f->record, "%s%s", f->partial, kRecordSuffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof f->record) return -EOVERFLOW;
    n = snprintf(f->meta_partial, sizeof f->meta_partial, "%s%s", f->meta, kPartialSuffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof f->meta_partial) return -EOVERFLOW;
    return 0;
}

// The URL of the meta beside the image at url: the same folder.
std::string Meta_Url_Of(const std::string &url)
{
    size_t scheme = url.find("://");
    size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    size_t end = url.find_first_of("?#");
    size_t slash = url.rfind('/', end == std::string::npos ? std::string::npos : end - 1);
    if (path == std::string::npos || slash == std::string::npos || slash < path) return url + "/" + kMetaName;
    return url.substr(0, slash + 1) + kMetaName;
}

// 0 when path and its NUL fit out_len bytes.
int Fits(const char *path, unsigned long out_len) { return strlen(path) + 1 <= out_len ? 0 : -EOVERFLOW; }

// The user and password part of a URL's authority ("user:pass@"), or "".
std::string Credentials_Of(const std::string &url)
{
    size_t scheme = url.find("://");
    size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", from);
    size_t at = url.rfind('@', end == std::string::npos || end == 0 ? std::string::npos : end - 1);
    if (at == std::string::npos || at < from || (end != std::string::npos && at > end)) return std::string();
    return url.substr(from, at + 1 - from);
}

// text with every copy of the URL's credentials taken out: what a reason may
// tell of a transfer.
std::string Without_Credentials(std::string text, const std::string &credentials)
{
    if (credentials.empty()) return text;
    for (size_t at; (at = text.find(credentials)) != std::string::npos;) text.erase(at, credentials.size());
    return text;
}

// A transfer of url into path, whole, without progress figures, of at most
// max_bytes (0: any size): -313 when it does not complete, -310 when the
// server's answer is not 200.
int Fetch(const char *name, const char *url, const char *path, long long max_bytes = 0)
{
    O_CURL transfer(url);
    transfer.Set_Write_Callback_Download(path, 0);
    transfer.max_bytes = max_bytes;
    const std::string credentials = Credentials_Of(url);
    if (transfer.Perform() != 0) {
        Set_Failure_Reason("%s: download of %s broke off: %s", name, Without_Credentials(url, credentials).c_str(),
                           Without_Credentials(transfer.Get_Error_Text(), credentials).c_str());
        return DOWNLOAD_BROKE_OFF;
    }
    if (long status = transfer.Get_Response_Code(); status != 200) {
        Set_Failure_Reason("%s: the server answered HTTP %ld for %s", name, status,
                           Without_Credentials(url, credentials).c_str());
        return DOWNLOAD_NOT_FOUND;
    }
    return 0;
}

// The download figures of one install. The first figure the transfer gives
// is what the partial file held (the HTTP service tells the kept bytes until
// the answer's body begins), and only what comes after it was fetched by
// this install; a figure below it means the file started over.
struct Download_Meter {
    const char *name;
    double held = -1;
};

int Meter_Download(void *key, double total, double now, double, double)
{
    Download_Meter *meter = static_cast<Download_Meter *>(key);
    if (meter->held < 0 || now < meter->held) meter->held = now;
    return Record_Download_Progress(meter->name, total, now, now - meter->held);
}

// True when the file system of path has (nearly) no room left: a write
// that failed there failed for want of space.
bool Out_Of_Room(const char *path)
{
    struct statvfs vfs;
    return statvfs(path, &vfs) == 0 && static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize < kNoRoomBytes;
}

// The image from url into the partial file, resuming what an earlier
// attempt (of this install or one before) left there when the server still
// has the same version. A transfer that breaks off is resumed up to kRetries
// times; a kept part the server can't resume from (a 416: longer than the
// image) is dropped and the image fetched whole in the same try. -313 when
// it never completes (*resumable: the part may be resumed by a later
// install), -28 (ENOSPC) when the volume filled up, -310 when the server's
// answer is not the image. The whole image's digests come back in md5_hex
// and sha256_hex.
int Fetch_Image(const char *name, const char *url, int digests, const Download_Files &f, bool *resumable,
                std::string *md5_hex, std::string *sha256_hex)
{
    const std::string credentials = Credentials_Of(url);
    Download_Meter meter{name};
    bool refetched = false;
    *resumable = false;
    for (int attempt = 0;; ++attempt) {
        O_CURL transfer(url);
        transfer.Set_Write_Callback_Download(f.partial, 0);
        transfer.Set_Resumable(f.record);
        transfer.Set_Progress_Callback_Custom(&meter, Meter_Download);
        // Hashed as it comes, so that the check needs no second read of it.
        transfer.digests = digests;
        if (transfer.Perform() == 0) {
            if (transfer.Has_Whole_Body()) {
                *md5_hex = transfer.Get_Md5_Hex();
                *sha256_hex = transfer.Get_Sha256_Hex();
                return 0;
            }
            if (transfer.Get_Response_Code() == 416 && !refetched) {
                // Without a record the next transfer starts the file anew.
                unlink(f.record);
                refetched = true;
                meter.held = -1;
                continue;
            }
            Set_Failure_Reason("%s: the server answered HTTP %ld for %s", name, transfer.Get_Response_Code(),
                               Without_Credentials(url, credentials).c_str());
            return DOWNLOAD_NOT_FOUND;
        }
        if (!transfer.Broke_Off() && Out_Of_Room(f.partial)) {
            Set_Failure_Reason("%s: no room left on the NAS for the image: %s", name,
                               Without_Credentials(transfer.Get_Error_Text(), credentials).c_str());
            return -ENOSPC;
        }
        if (!transfer.Broke_Off() || attempt == kRetries) {
            const std::string times = attempt > 0 ? " " + std::to_string(attempt + 1) + " times" : "";
            Set_Failure_Reason("%s: download of %s broke off%s: %s", name,
                               Without_Credentials(url, credentials).c_str(), times.c_str(),
                               Without_Credentials(transfer.Get_Error_Text(), credentials).c_str());
            *resumable = transfer.Broke_Off();
            return DOWNLOAD_BROKE_OFF;
        }
        Sleep_MSec(kFirstWaitMsec << attempt);
    }
}

// Records why an image's path could not be formed.
int Path_Too_Long(const char *name)
{
    Set_Failure_Reason("the image path of %s is too long", name);
    return -EOVERFLOW;
}

// Records that the caller's buffer can't take path.
int Too_Small(const char *path)
{
    Set_Failure_Reason("the image path %s does not fit the caller's buffer", path);
    return -EOVERFLOW;
}

// An image the catalog names by local path: checked where it lies, never
// deleted.
int Use_Local_Image(const char *local, const Image_Source &source, char *image_path, unsigned long image_path_len)
{
    char md5[PATH_BUFFER_SIZE];
    int n = snprintf(md5, sizeof md5, "%s%s", local, kMd5Suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof md5) {
        Set_Failure_Reason("the local image path of the catalog is too long");
        return -EOVERFLOW;
    }
    if (Fits(local, image_path_len) != 0) return Too_Small(local);
    memcpy(image_path, local, strlen(local) + 1);
    return Verify_File(local, md5, source) != 0 ? DOWNLOAD_BAD_CHECKSUM : 0;
}

// The meta, fetched whole into its temporary name, made durable and put in
// place: nothing checks it again, so a power cut must not leave it torn.
int Fetch_Meta(const char *name, const std::string &url, const Download_Files &f)
{
    const std::string meta_url = Meta_Url_Of(url);
    int rc = Fetch(name, meta_url.c_str(), f.meta_partial, kMetaMaxBytes);
    if (rc != 0) return rc;
    own::Fd fd(open(f.meta_partial, O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || fsync(fd.get()) != 0 || close(fd.release()) != 0 || rename(f.meta_partial, f.meta) != 0) {
        const int error = errno;
        Set_Failure_Reason("%s: can't put the image's meta in place: %s", name, strerror(error));
        return -error;
    }
    return 0;
}

// Image, then its md5 file (or, from an image server, its meta), into the
// image folder. The image is checked against the catalog's SHA-256 and its
// md5 file from the digests its transfer computed, and takes its own name
// only once it matches; everything is deleted again when the image can't be
// had verified. A partial image that a later install may resume is kept
// only when a transfer broke off; one that filled the volume goes at once,
// so that the failure can be recorded.
int Download_Image(const char *name, const Image_Source &source, char *image_path, unsigned long image_path_len)
{
    char folder[PATH_BUFFER_SIZE];
    int n = snprintf(folder, sizeof folder, IMAGE_FOLDER_FMT, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof folder) return Path_Too_Long(name);
    mkdir(folder, 0755);  // usually there from an earlier install

    Download_Files f;
    int rc = Download_Files_Of(name, &f);
    if (rc != 0) return Path_Too_Long(name);  // nothing at a cut path is ours to delete

    bool resumable = false;
    std::string md5_hex, sha256_hex;
    rc = Fits(f.image, image_path_len);
    if (rc != 0) Too_Small(f.image);
    if (rc == 0) {
        memcpy(image_path, f.image, strlen(f.image) + 1);
        // Only the digests to be checked: MD5 alone is slower than a fast link.
        const int digests = (source.server ? 0 : O_CURL::kMd5) | (source.has_sha256 ? O_CURL::kSha256 : 0);
        rc = Fetch_Image(name, source.url.c_str(), digests, f, &resumable, &md5_hex, &sha256_hex);
    }
    // A wrong image goes before anything else is fetched for it.
    if (rc == 0 && source.has_sha256) rc = Check_Sha256(f.partial, source, sha256_hex);
    const std::string md5_url = source.url + kMd5Suffix;
    if (rc == 0) {
        rc = source.server ? Fetch_Meta(name, source.url, f) : Fetch(name, md5_url.c_str(), f.md5);
        // The whole image stays for the next install, unless it filled the volume.
        resumable = rc == DOWNLOAD_BROKE_OFF && !Out_Of_Room(f.partial);
    }
    char line[kSumLineSize];
    if (rc == 0 && !source.server) {
        rc = Read_Sum_Line(f.partial, f.md5, line);
        if (rc == 0 && (rc = Compare_MD5sum(line, md5_hex.c_str())) != 0) Md5_Failure(f.partial, f.md5, rc);
        if (rc != 0) rc = DOWNLOAD_BAD_CHECKSUM;
    }
    // No fsync first: the cache is believed only after its sum is checked
    // again, so an image a power cut spoilt is fetched anew, never used.
    if (rc == 0 && rename(f.partial, f.image) != 0) {
        rc = -errno;
        Set_Failure_Reason("%s: can't put the image in place: %s", name, strerror(errno));
    }
    if (rc == 0) {
        unlink(f.record);
        return 0;
    }
    for (const char *path : {f.image, f.md5, f.meta, f.meta_partial}) unlink(path);
    if (!resumable || access(f.record, F_OK) != 0) {
        unlink(f.partial);
        unlink(f.record);
    }
    return rc;
}

}  // namespace

int Check_MD5sum(const char *file, const char *md5_file)
{
    if (!file || !md5_file) return -EINVAL;
    return Verify_File(file, md5_file, Image_Source());
}

extern "C" {

int Get_Download_Url(const char *name, char **url, char **md5_url)
{
    if (!name || !url || !md5_url) return -EINVAL;
    char *value = nullptr;
    int length = 0;
    int rc = Get_Conf_File_String_Value(CATALOG_PATH, name, "Download_Url", &length, &value);
    own::Mem<char> owned(value);
    if (rc != 0) {
        Set_Failure_Reason("%s has no download URL in the catalog (result %d)", name, rc);
        return rc;
    }
    size_t n = strlen(value);
    own::Mem<char> md5(static_cast<char *>(malloc(n + sizeof kMd5Suffix)));
    if (!md5) {
        Set_Failure_Reason("out of memory");
        return -ENOMEM;
    }
    memcpy(md5.get(), value, n);
    memcpy(md5.get() + n, kMd5Suffix, sizeof kMd5Suffix);
    *url = owned.release();
    *md5_url = md5.release();
    return 0;
}

int Download_Container(const char *name, const char *progress_name, char *image_path, unsigned long image_path_len)
{
    if (!name || !progress_name || !image_path) return -EINVAL;
    Clear_Failure_Reason();
    return own::No_Throw([&] {
        // The download's clock starts here; the transfer's figures are measured from it.
        _T_PROGRESS_DATA_ start{};
        start.status = INSTALL_DOWNLOADING;
        start.start_time = time(nullptr);
        Set_Install_Progress(progress_name, &start);

        Image_Source source;
        int rc = Read_Image_Source(name, true, &source);
        if (rc == 0) rc = Check_Sha256_Value(name, source);
        if (rc != 0) return rc;
        if (source.url.compare(0, sizeof kLocalPrefix - 1, kLocalPrefix) == 0)
            return Use_Local_Image(source.url.c_str() + sizeof kLocalPrefix - 1, source, image_path, image_path_len);
        return Download_Image(name, source, image_path, image_path_len);
    });
}

int Get_Container_Cache(const char *name, char *image_path, unsigned long image_path_len)
{
    if (!name || !image_path) return -EINVAL;
    Clear_Failure_Reason();
    return own::No_Throw([&] {
        char image[PATH_BUFFER_SIZE], md5[PATH_BUFFER_SIZE], meta[PATH_BUFFER_SIZE];
        int rc = Image_Paths(name, image, md5, meta);
        if (rc != 0) return Path_Too_Long(name);
        rc = Fits(image, image_path_len);
        if (rc != 0) return Too_Small(image);
        Image_Source source;
        rc = Read_Image_Source(name, false, &source);
        if (rc == 0) rc = Check_Sha256_Value(name, source);
        if (rc != 0) return rc;
        struct stat st;
        if (source.server && (stat(meta, &st) != 0 || !S_ISREG(st.st_mode))) {
            Set_Failure_Reason("no cached image for %s: its meta %s is missing", name, meta);
            return -ENOENT;
        }
        // Read again here: a power cut may have spoilt what was checked as it came.
        rc = Verify_File(image, source.server ? nullptr : md5, source);
        if (rc == 0) memcpy(image_path, image, strlen(image) + 1);
        return rc;
    });
}

}  // extern "C"
