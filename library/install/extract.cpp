// Unpacking an image into the container folder, and the container's first
// configuration (default network, HDMI off).
//
// The installer runs as root and the image comes from the network, so the
// unpacking must never write outside the root filesystem. A staging folder
// inside the container folder is made the working folder, entry names (and hard-link targets) are
// made relative, only names under "rootfs/" are written (the folder's own
// files -- LXC configuration, settings, fragments -- are never touched), and
// the disk writer refuses "..", absolute names and any path that passes
// through a symbolic link. Only the entry names are checked for links, so a
// link above the app folder (usual on NAS volumes) does no harm.
//
// Owners are the container's own: each entry's numeric ids move into the
// container's block of NAS ids (names are not looked up on the NAS, whose
// accounts mean nothing inside the container), and the immutable and
// append-only flags are never restored, so a reset can always clear the tree.
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <lzma.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "holders.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"
#include "runtime/id_map.h"

namespace {

constexpr size_t kFileBlock = 10240;

constexpr int kWriteOptions = ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                              ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

// What an image may not set on a file: flags that even root must clear before
// a file can go, so a reset would leave the file behind.
constexpr unsigned long kRefusedFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// The xz decoder's memory, whatever the image's header asks for: an image of
// any standard preset (xz -9: a 64 MiB dictionary) fits with room to spare,
// and the worker threads share the same bound.
constexpr uint64_t kXzMemoryLimit = uint64_t{224} << 20;

// What the last unpack of this process met, for Get_Unpack_Report.
struct Unpack_Report {
    int skipped = 0;
    std::string reason;
};
Unpack_Report g_report;

struct Read_Free {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct Write_Free {
    void operator()(archive *a) const { archive_write_free(a); }
};
using Reader_Ptr = std::unique_ptr<archive, Read_Free>;
using Writer_Ptr = std::unique_ptr<archive, Write_Free>;

// Puts the process back into the folder it was in, whatever happens between.
struct Working_Folder {
    int saved = -1;
    Working_Folder() = default;
    Working_Folder(const Working_Folder &) = delete;
    Working_Folder &operator=(const Working_Folder &) = delete;
    ~Working_Folder()
    {
        if (saved < 0) return;
        int rc = fchdir(saved);
        (void)rc;
        close(saved);
    }
};

// Decodes an xz image on a thread of its own (and liblzma's worker threads
// for multi-block images) while the calling thread writes entries to disk.
// libarchive reads xz on one thread only, which makes xz decoding the limit
// of the whole install.
struct Xz_Feed {
    // The decoder starts new blocks only while it may write output, so it
    // needs room to run well ahead of the disk writer: up to 64 MiB, taken
    // as needed.
    static constexpr size_t kChunk = 1u << 20;
    static constexpr int kChunks = 64;
    // A one-block image decodes on one thread, which never runs far ahead:
    // a few chunks keep the writer fed, and the installer small.
    static constexpr int kOneBlockChunks = 4;
    // What the decoder's threads may hold together (liblzma runs fewer threads
    // past it): with the chunks, the installer stays under 400 MB whatever
    // block size the image was made with.
    static constexpr uint64_t kThreadsMemory = uint64_t{224} << 20;

    int fd = -1;
    lzma_stream stream = LZMA_STREAM_INIT;
    bool stream_ready = false;
    std::unique_ptr<uint8_t[]> chunks[kChunks];
    size_t lengths[kChunks] = {};
    int made = 0;  // chunks allocated so far
    int most = kChunks;  // chunks that may be allocated
    std::deque<int> empty, full;
    int lent = -1;  // the chunk libarchive is reading now
    bool ended = false, failed = false, stop = false;
    std::string error;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread worker;

    Xz_Feed() = default;
    Xz_Feed(const Xz_Feed &) = delete;
    Xz_Feed &operator=(const Xz_Feed &) = delete;
    ~Xz_Feed()
    {
        if (worker.joinable()) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                stop = true;
            }
            changed.notify_all();
            worker.join();
        }
        if (stream_ready) lzma_end(&stream);
        if (fd >= 0) close(fd);
    }
};

void Finish_Feed(Xz_Feed *feed, int chunk, size_t length, bool ended, const char *error)
{
    {
        std::lock_guard<std::mutex> hold(feed->mutex);
        if (chunk >= 0 && length > 0) {
            feed->lengths[chunk] = length;
            feed->full.push_back(chunk);
        } else if (chunk >= 0) {
            feed->empty.push_back(chunk);
        }
        if (error) {
            feed->failed = true;
            feed->error = error;
        }
        if (ended || error) feed->ended = true;
    }
    feed->changed.notify_all();
}

const char *Lzma_Error(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR: return "xz: out of memory";
    case LZMA_MEMLIMIT_ERROR: return "xz: memory limit reached";
    case LZMA_FORMAT_ERROR: return "xz: not an xz stream";
    case LZMA_OPTIONS_ERROR: return "xz: unsupported options";
    case LZMA_DATA_ERROR: return "xz: damaged data";
    case LZMA_BUF_ERROR: return "xz: unexpected end of the image";
    default: return "xz: decoder failure";
    }
}

void Decode_Xz(Xz_Feed *feed)
{
    std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[Xz_Feed::kChunk]);
    if (!input) return Finish_Feed(feed, -1, 0, true, "xz: out of memory");
    lzma_action action = LZMA_RUN;
    for (;;) {
        int chunk = -1;
        {
            std::unique_lock<std::mutex> hold(feed->mutex);
            feed->changed.wait(hold, [feed] {
                return feed->stop || !feed->empty.empty() || feed->made < feed->most;
            });
            if (feed->stop) return;
            if (!feed->empty.empty()) {
                chunk = feed->empty.front();
                feed->empty.pop_front();
            } else {
                chunk = feed->made;
                feed->chunks[chunk].reset(new (std::nothrow) uint8_t[Xz_Feed::kChunk]);
                if (!feed->chunks[chunk]) {
                    // Short of memory: go on with the chunks there are.
                    if (chunk > 0) {
                        feed->most = feed->made;
                        continue;
                    }
                    hold.unlock();
                    return Finish_Feed(feed, -1, 0, true, "xz: out of memory");
                }
                ++feed->made;
            }
        }
        feed->stream.next_out = feed->chunks[chunk].get();
        feed->stream.avail_out = Xz_Feed::kChunk;
        while (feed->stream.avail_out > 0) {
            if (feed->stream.avail_in == 0 && action == LZMA_RUN) {
                ssize_t n = read(feed->fd, input.get(), Xz_Feed::kChunk);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return Finish_Feed(feed, chunk, Xz_Feed::kChunk - feed->stream.avail_out, true,
                                              "xz: can't read the image");
                if (n == 0) action = LZMA_FINISH;
                feed->stream.next_in = input.get();
                feed->stream.avail_in = static_cast<size_t>(n);
            }
            lzma_ret ret = lzma_code(&feed->stream, action);
            size_t length = Xz_Feed::kChunk - feed->stream.avail_out;
            if (ret == LZMA_STREAM_END) return Finish_Feed(feed, chunk, length, true, nullptr);
            if (ret != LZMA_OK) return Finish_Feed(feed, chunk, length, true, Lzma_Error(ret));
        }
        Finish_Feed(feed, chunk, Xz_Feed::kChunk, false, nullptr);
    }
}

la_ssize_t Read_Xz_Feed(archive *reader, void *data, const void **buffer)
{
    Xz_Feed *feed = static_cast<Xz_Feed *>(data);
    std::unique_lock<std::mutex> hold(feed->mutex);
    if (feed->lent >= 0) {
        feed->empty.push_back(feed->lent);
        feed->lent = -1;
        feed->changed.notify_all();
    }
    feed->changed.wait(hold, [feed] { return !feed->full.empty() || feed->ended; });
    // Every decoded chunk is handed over before a failure is reported.
    if (!feed->full.empty()) {
        feed->lent = feed->full.front();
        feed->full.pop_front();
        *buffer = feed->chunks[feed->lent].get();
        return static_cast<la_ssize_t>(feed->lengths[feed->lent]);
    }
    if (feed->failed) {
        archive_set_error(reader, EIO, "%s", feed->error.c_str());
        return ARCHIVE_FATAL;
    }
    return 0;
}

bool Is_Xz_File(int fd)
{
    static const uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    uint8_t head[sizeof kMagic];
    ssize_t n = pread(fd, head, sizeof head, 0);
    return n == static_cast<ssize_t>(sizeof head) && memcmp(head, kMagic, sizeof head) == 0;
}

// The number of blocks in the index of the image's (last) xz stream; 0 when
// it can't be read.
uint64_t Xz_Block_Count(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    off_t end = st.st_size;
    // Stream padding: zero bytes, in fours, after the stream footer.
    uint8_t word[4];
    while (end >= 2 * LZMA_STREAM_HEADER_SIZE + 4 && pread(fd, word, 4, end - 4) == 4 &&
           (word[0] | word[1] | word[2] | word[3]) == 0)
        end -= 4;
    uint8_t footer[LZMA_STREAM_HEADER_SIZE];
    if (end < 2 * LZMA_STREAM_HEADER_SIZE ||
        pread(fd, footer, sizeof footer, end - LZMA_STREAM_HEADER_SIZE) != LZMA_STREAM_HEADER_SIZE)
        return 0;
    lzma_stream_flags flags;
    if (lzma_stream_footer_decode(&flags, footer) != LZMA_OK || flags.backward_size > (uint64_t{1} << 24) ||
        static_cast<uint64_t>(end) < 2 * LZMA_STREAM_HEADER_SIZE + flags.backward_size)
        return 0;
    std::unique_ptr<uint8_t[]> records(new (std::nothrow) uint8_t[flags.backward_size]);
    off_t at = end - LZMA_STREAM_HEADER_SIZE - static_cast<off_t>(flags.backward_size);
    if (!records || pread(fd, records.get(), flags.backward_size, at) != static_cast<ssize_t>(flags.backward_size))
        return 0;
    lzma_index *decoded = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = 0;
    if (lzma_index_buffer_decode(&decoded, &memlimit, nullptr, records.get(), &pos, flags.backward_size) != LZMA_OK)
        return 0;
    lzma_vli blocks = lzma_index_block_count(decoded);
    lzma_index_end(decoded, nullptr);
    return blocks;
}

// Prepares the threaded decoder for an xz image: 1 when it runs, 0 when the
// image is no xz file (libarchive then reads it itself), -1 when an xz image
// can't be decoded here. An xz image never goes to libarchive's own decoder,
// whose memory has no bound of ours.
int Start_Xz_Feed(const char *image_path, Xz_Feed *feed)
{
    feed->fd = open(image_path, O_RDONLY | O_CLOEXEC);
    if (feed->fd < 0 || !Is_Xz_File(feed->fd)) return 0;
    lzma_mt options{};
    uint32_t cores = lzma_cputhreads();
    options.threads = cores > 0 ? cores : 1;
    options.flags = LZMA_CONCATENATED;
    options.timeout = 0;
    // Worker threads only while they fit a quarter of the memory (as xz does)
    // and the installer's own bound; past that, fewer threads rather than a
    // failure. Past the hard bound, no decoding at all.
    uint64_t memory = lzma_physmem();
    uint64_t quarter = memory > 0 ? memory / 4 : Xz_Feed::kThreadsMemory;
    options.memlimit_threading = std::min(quarter, Xz_Feed::kThreadsMemory);
    options.memlimit_stop = kXzMemoryLimit;
    if (Xz_Block_Count(feed->fd) == 1) feed->most = Xz_Feed::kOneBlockChunks;
    if (lzma_stream_decoder_mt(&feed->stream, &options) != LZMA_OK) return -1;
    feed->stream_ready = true;
    feed->worker = std::thread(Decode_Xz, feed);
    return 1;
}

int Open_Image(archive *reader, const char *image_path, Xz_Feed *feed)
{
    int fed = 0;
    try {
        fed = Start_Xz_Feed(image_path, feed);
    } catch (...) {  // no thread to be had
        fed = -1;
    }
    if (fed < 0) {
        g_report.reason = "xz: the decoder could not be set up";
        return -3;
    }
    // Behind the xz decoder comes the archive itself: a second compression
    // layer would escape the decoder's bound.
    if ((fed == 0 && archive_read_support_filter_all(reader) != ARCHIVE_OK) ||
        archive_read_support_format_all(reader) != ARCHIVE_OK)
        return -3;
    int r = fed ? archive_read_open(reader, feed, nullptr, Read_Xz_Feed, nullptr)
                : archive_read_open_filename(reader, image_path, kFileBlock);
    if (r != ARCHIVE_OK) {
        const char *why = archive_error_string(reader);
        g_report.reason = why ? why : "the image is no archive";
        return -3;
    }
    return 0;
}

// Turns an entry name into one relative to the working folder: leading
// slashes and "./" go, so "/rootfs/x" and "./rootfs/x" land where
// "rootfs/x" does. Empty when the name can't be read.
std::string Relative_Name(const char *name)
{
    if (!name) return std::string();
    for (;;) {
        if (*name == '/')
            ++name;
        else if (name[0] == '.' && name[1] == '/')
            name += 2;
        else
            break;
    }
    return *name ? std::string(name) : std::string(".");
}

// The image brings the root filesystem and nothing else.
bool In_Rootfs(const std::string &path)
{
    return path.compare(0, 6, "rootfs") == 0 && (path.size() == 6 || path[6] == '/');
}

enum class Placed { Write, Skip, Fail };

Placed Relocate_Entry(archive_entry *entry)
{
    std::string path = Relative_Name(archive_entry_pathname(entry));
    if (path.empty()) return Placed::Fail;
    if (!In_Rootfs(path)) return Placed::Skip;
    archive_entry_set_pathname(entry, path.c_str());
    if (const char *target = archive_entry_hardlink(entry)) {
        std::string link = Relative_Name(target);
        if (link.empty()) return Placed::Fail;
        // A link to the folder's own files would hand them to the container.
        if (!In_Rootfs(link)) return Placed::Skip;
        archive_entry_set_hardlink(entry, link.c_str());
    }
    return Placed::Write;
}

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

// The entry as the container's block of ids sees it, without the flags a
// reset could not clear.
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

// Records why the unpack failed (libarchive's own words when there are any).
int Fail_With(archive *handle, const char *what)
{
    const char *why = handle ? archive_error_string(handle) : nullptr;
    g_report.reason = why ? std::string(what) + ": " + why : std::string(what);
    return -1;
}

// Copies one entry's data block by block, each block handed on at its offset.
int Copy_Data(archive *reader, archive *writer)
{
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return 0;
        // ARCHIVE_WARN too: data that could not be read whole is a damaged file.
        if (r < ARCHIVE_OK) return -1;
        if (r > ARCHIVE_OK) return 0;
        la_ssize_t w = archive_write_data_block(writer, block, size, offset);
        if (w < ARCHIVE_OK) return -1;
        if (w > ARCHIVE_OK) return 0;
    }
}

// Every grade below ARCHIVE_OK fails the extraction: ARCHIVE_WARN means an
// entry was not restored as asked (owner, mode, time, ACL, flags or a short
// write), ARCHIVE_FAILED that the writer refused it (a "..", a path through
// a symbolic link), ARCHIVE_FATAL that the handle is unusable. A root
// filesystem with any of these is not the image. Entries outside "rootfs/"
// are passed over (their data with them) and counted.
int Extract_Entries(archive *reader, archive *writer, const Id_Map &map)
{
    for (;;) {
        archive_entry *entry = nullptr;
        int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) return 0;
        if (r < ARCHIVE_OK) return Fail_With(reader, "can't read the image");
        Placed placed = Relocate_Entry(entry);
        if (placed == Placed::Fail) return Fail_With(nullptr, "an entry without a name");
        if (placed == Placed::Skip) {
            ++g_report.skipped;
            continue;
        }
        Own_Entry(entry, map);
        if (archive_write_header(writer, entry) < ARCHIVE_OK) return Fail_With(writer, "can't write an entry");
        if (archive_entry_size(entry) > 0 && Copy_Data(reader, writer) != 0)
            return Fail_With(nullptr, "can't copy an entry's data");
        if (archive_write_finish_entry(writer) < ARCHIVE_OK) return Fail_With(writer, "can't finish an entry");
    }
}

// A "rootfs" that is not a real folder (a link to "/", say) would send the
// container and every later write into it elsewhere.
bool Rootfs_Is_Sound(int folder_fd)
{
    struct stat st;
    if (fstatat(folder_fd, "rootfs", &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return S_ISDIR(st.st_mode);
}

// The tar ends before the xz stream does. What follows (padding, the last
// blocks' checks, the index) must decode cleanly too: the threaded decoder
// may report a damaged block only after its data went out.
int Drain_Xz_Feed(Xz_Feed *feed)
{
    if (!feed->stream_ready) return 0;
    std::unique_lock<std::mutex> hold(feed->mutex);
    for (;;) {
        if (feed->lent >= 0) {
            feed->empty.push_back(feed->lent);
            feed->lent = -1;
        }
        while (!feed->full.empty()) {
            feed->empty.push_back(feed->full.front());
            feed->full.pop_front();
        }
        feed->changed.notify_all();
        if (feed->ended) break;
        feed->changed.wait(hold, [feed] { return !feed->full.empty() || feed->ended; });
    }
    if (!feed->failed) return 0;
    g_report.reason = feed->error;
    return -1;
}

// The image unpacks into this folder beside the root filesystem, and its
// "rootfs" moves into place only once complete and on disk: a partial tree
// never reads as installed, and the next install clears it.
constexpr const char *kStaging = ".unpack";

int Remove_Staging(const char *name)
{
    char staging[PATH_BUFFER_SIZE];
    snprintf(staging, sizeof staging, LXC_PATH "/%s/%s", name, kStaging);
    int rc = Remove_Folder_Tree(staging, 0, nullptr);
    return rc >= 0 || rc == -ENOENT ? 0 : rc;
}

// Moves the finished tree into place: owners, one sync of the whole file
// system (cheaper than a sync per file), then the rename, made durable.
int Put_In_Place(int folder_fd, int staging_fd, const Id_Map &map)
{
    if (int rc = Give_Tree_Owners(staging_fd, "rootfs", map); rc != 0) {
        g_report.reason = std::string("can't give the root filesystem its owners: ") + strerror(-rc);
        return -1;
    }
    if (syncfs(staging_fd) != 0) return Fail_With(nullptr, "can't write the root filesystem to disk");
    struct stat st;
    if (fstatat(staging_fd, "rootfs", &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;  // an image without one
    if (renameat(staging_fd, "rootfs", folder_fd, "rootfs") != 0 || fsync(folder_fd) != 0)
        return Fail_With(nullptr, "can't move the root filesystem into place");
    return 0;
}

int Unpack(const char *image_path, const char *name)
{
    char folder[PATH_BUFFER_SIZE];
    snprintf(folder, sizeof folder, LXC_PATH "/%s", name);
    if (Is_Regular_File(1, image_path) != 1 || Is_Folder(1, folder) != 1) {
        g_report.reason = "no image file, or no container folder";
        return -22;
    }
    Fd_Holder dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return -22;
    Id_Map map;
    if (int rc = Claim_Id_Map(name, map); rc != 0) {
        g_report.reason = std::string("no ids for the container: ") + strerror(-rc);
        return -1;
    }
    if (int rc = Prepare_Owners(name, map); rc != 0) {
        g_report.reason = std::string("can't close the container folder: ") + strerror(-rc);
        return -1;
    }

    // Declared first, so it runs last: the writer's own closing (deferred
    // folder modes and times) works on names relative to the staging folder.
    Working_Folder back;
    Xz_Feed feed;
    Reader_Ptr reader(archive_read_new());
    if (!reader) return -3;
    if (Open_Image(reader.get(), image_path, &feed) != 0) return -3;

    if (mkdirat(dir.fd, kStaging, 0700) != 0) return Fail_With(nullptr, "can't make the staging folder");
    Fd_Holder staging(openat(dir.fd, kStaging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    back.saved = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (staging.fd < 0 || back.saved < 0 || fchdir(staging.fd) != 0)
        return Fail_With(nullptr, "can't enter the staging folder");
    Writer_Ptr writer(archive_write_disk_new());
    // No lookup of names: ids are numbers in the container's own block.
    if (!writer || archive_write_disk_set_options(writer.get(), kWriteOptions) != ARCHIVE_OK)
        return Fail_With(nullptr, "can't set up the disk writer");
    if (Extract_Entries(reader.get(), writer.get(), map) != 0) return -1;
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return Fail_With(writer.get(), "can't close the disk writer");
    if (Drain_Xz_Feed(&feed) != 0) return -1;
    if (!Rootfs_Is_Sound(staging.fd)) return Fail_With(nullptr, "the image's rootfs is not a folder");
    if (Put_In_Place(dir.fd, staging.fd, map) != 0) return -1;
    return Remove_Staging(name) == 0 ? 0 : Fail_With(nullptr, "can't remove the staging folder");
}

// 0 once no root filesystem is there; the removal's failure otherwise.
int Remove_Rootfs(const char *name)
{
    char rootfs[PATH_BUFFER_SIZE];
    snprintf(rootfs, sizeof rootfs, ROOTFS_PATH_FMT, name);
    int rc = Remove_Folder_Tree(rootfs, 0, nullptr);
    return rc >= 0 || rc == -ENOENT ? 0 : rc;
}

void Report_Extraction(const char *name)
{
    _T_PROGRESS_DATA_ record{};
    Get_Install_Progress(name, &record);
    record.status = 1;
    record.start_time = static_cast<int64_t>(time(nullptr));
    Set_Install_Progress(name, &record);
}

void First_Configuration(const char *name)
{
    Set_Default_Network(name);
    _T_SETTINGS_ *raw = nullptr;
    if (Read_Container_Conf(name, &raw) != 0) return;
    Mem_Ptr<_T_SETTINGS_> settings(raw);
    settings->hdmi = 0;
    Set_Container_Conf(name, settings.get());
}

}  // namespace

extern "C" {

int Install_Container(const char *image_path, const char *name)
{
    if (!name) return -22;
    int rc = -1;
    try {
        g_report = Unpack_Report();
        // Whatever the old tree held must not survive into the new one: a
        // reset that can't clear it fails rather than reporting success.
        int removed = Remove_Rootfs(name);
        if (removed == 0) removed = Remove_Staging(name);
        Report_Extraction(name);
        if (removed != 0) {
            g_report.reason = std::string("can't remove the old root filesystem: ") + strerror(-removed);
            rc = -1;
        } else {
            rc = image_path ? Unpack(image_path, name) : -22;
        }
    } catch (...) {
        rc = -1;
        g_report.reason = "out of memory";
    }
    try {
        // No partial root filesystem stays behind.
        if (rc != 0) {
            Remove_Staging(name);
            Remove_Rootfs(name);
        }
        First_Configuration(name);
    } catch (...) {
    }
    return rc;
}

int Get_Unpack_Report(int *skipped, const char **reason)
{
    if (skipped) *skipped = g_report.skipped;
    if (reason) *reason = g_report.reason.c_str();
    return 0;
}

}  // extern "C"
