// Unpacking an image into the container folder, and the container's first
// configuration (default network, HDMI off).
//
// The installer runs as root and the image comes from the network, so the
// unpacking must never write outside the root filesystem. Entry names (and
// hard-link targets) are made relative, only names under "rootfs/" are
// written (the folder's own files -- LXC configuration, settings, fragments
// -- are never touched), and they are written by a thread confined to the new
// root filesystem (unpack_jail.h): whatever links the image holds, its names
// resolve inside the tree, as they will for the container. The disk writer
// still refuses ".." and absolute names. An image from an image server has
// its tree at the archive's top instead: every entry is the tree's, save the
// paths its meta excludes (image_meta.h); the rest is as for ours.
//
// An image never brings a device node (block or character): one would open
// the NAS's device of its numbers (the system disk, say) to whoever may open
// the node. Such entries are passed over and counted like those outside
// "rootfs/"; the container's /dev comes from LXC. Named pipes stay: they
// carry data between the container's own processes only.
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
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "atomic_file.h"
#include "conf_file.h"
#include "failure_reason.h"
#include "holders.h"
#include "install/image_meta.h"
#include "install/install_internal.h"
#include "install/server_layout.h"
#include "install/tree_writer.h"
#include "install/unpack_jail.h"
#include "install/xz_feed.h"
#include "install_status.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"
#include "result_codes.h"
#include "retire.h"
#include "runtime/device_rules.h"
#include "runtime/id_map.h"
#include "runtime/image_config.h"

namespace {

constexpr size_t kFileBlock = 10240;

// What the last unpack of this process met, for Get_Unpack_Report.
struct Unpack_Report {
    int skipped = 0;
    int devices = 0;  // of the skipped: device nodes
    int cause = 0;    // the errno behind the failure, when the system gave one
    std::string reason;
    int excluded = 0;  // entries the meta's excludes named, not unpacked
    // What was left out of a server image's meta and why, a line each.
    std::vector<std::string> notes;
    std::string notes_text;
};
Unpack_Report g_report;

using Reader_Ptr = own::Ptr<archive, archive_read_free>;
using Writer_Ptr = own::Ptr<archive, archive_write_free>;

// Records why the unpack failed, in libarchive's own words when there are
// any; with_errno adds the system's words for the handle's errno (the disk
// writer's messages name the file, not the cause). Gives -1.
int Fail_With(archive *handle, const std::string &what, bool with_errno = false)
{
    const char *why = handle ? archive_error_string(handle) : nullptr;
    g_report.reason = why ? what + ": " + why : what;
    int err = handle ? archive_errno(handle) : 0;
    if (err > 0) g_report.cause = err;
    if (with_errno && err > 0) g_report.reason += std::string(" (") + strerror(err) + ")";
    return -1;
}

// Records "what path: errno text", errno as the failed call left it. Gives rc.
int Fail_Errno(int rc, const char *what, const char *path)
{
    int err = errno;
    g_report.cause = err;
    g_report.reason = std::string(what) + " " + path + ": " + strerror(err);
    return rc;
}

// Opens the image for reader, through the xz feed when it is xz. read_count
// (when given) counts the image's bytes as the feed reads them; raw_count is
// set when libarchive reads the file itself and the caller must count.
int Open_Image(archive *reader, const char *image_path, Xz_Feed_Ptr &feed, std::atomic<uint64_t> *read_count,
               bool &raw_count)
{
    int fed = 0;
    std::string error;
    try {
        fed = Start_Xz_Feed(image_path, feed, error, read_count);
    } catch (...) {  // no thread to be had
        fed = -1;
        error = "xz: the decoder could not be set up: no thread";
    }
    if (fed < 0) {
        g_report.reason = error;
        return UNPACK_NOT_AN_ARCHIVE;
    }
    raw_count = fed == 0;
    // Behind the xz decoder comes the archive itself: a second compression
    // layer would escape the decoder's bound.
    if ((fed == 0 && archive_read_support_filter_all(reader) != ARCHIVE_OK) ||
        archive_read_support_format_all(reader) != ARCHIVE_OK) {
        Fail_With(reader, "libarchive can't be set up");
        return UNPACK_NOT_AN_ARCHIVE;
    }
    int r = fed ? archive_read_open(reader, feed.get(), nullptr, Read_Xz_Feed, nullptr)
                : archive_read_open_filename(reader, image_path, kFileBlock);
    if (r != ARCHIVE_OK) {
        const char *why = archive_error_string(reader);
        g_report.reason =
            std::string("the image is no archive: ") + (why ? why : "unknown format") + " (" + image_path + ")";
        return UNPACK_NOT_AN_ARCHIVE;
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

// How an image lays out its tree: ours below "rootfs/"; an image server's
// at the archive's top, less the paths its meta excludes.
struct Layout {
    bool at_top = false;
    std::vector<std::string> excludes;
};

// The image brings the root filesystem and nothing else.
bool In_Rootfs(const std::string &path)
{
    return path.compare(0, 6, "rootfs") == 0 && (path.size() == 6 || path[6] == '/');
}

// A name under "rootfs/" as the writing thread sees it, the tree being its
// root: "rootfs" itself is ".".
std::string Inside_Rootfs(const std::string &path)
{
    return path.size() == 6 ? std::string(".") : Relative_Name(path.c_str() + 7);
}

enum class Placed { Write, Skip, Exclude, Fail };

bool Is_Device_Entry(archive_entry *entry)
{
    const mode_t type = archive_entry_filetype(entry);
    return type == AE_IFBLK || type == AE_IFCHR;
}

// Moves the entry's name (and hard-link target) into the tree; shown is the
// name as the image gives it (under "rootfs/" for ours), for messages.
Placed Relocate_Entry(archive_entry *entry, std::string &shown, const Layout &layout)
{
    shown = Relative_Name(archive_entry_pathname(entry));
    if (shown.empty()) return Placed::Fail;
    if (layout.at_top) {
        // The whole archive is the tree: "./etc/x", "/etc/x" and "etc/x"
        // are one file of it (".." still refused by the writer).
        archive_entry_set_pathname(entry, shown.c_str());
        if (Is_Excluded(layout.excludes, shown)) return Placed::Exclude;
        if (const char *target = archive_entry_hardlink(entry)) {
            std::string link = Relative_Name(target);
            if (link.empty()) return Placed::Fail;
            // Its target was not unpacked.
            if (Is_Excluded(layout.excludes, link)) return Placed::Exclude;
            archive_entry_set_hardlink(entry, link.c_str());
        }
        return Placed::Write;
    }
    if (!In_Rootfs(shown)) return Placed::Skip;
    archive_entry_set_pathname(entry, Inside_Rootfs(shown).c_str());
    if (const char *target = archive_entry_hardlink(entry)) {
        std::string link = Relative_Name(target);
        if (link.empty()) return Placed::Fail;
        // A link to the folder's own files would hand them to the container.
        if (!In_Rootfs(link)) return Placed::Skip;
        archive_entry_set_hardlink(entry, Inside_Rootfs(link).c_str());
    }
    return Placed::Write;
}

// Copies one entry's data block by block, each block handed on at its offset.
int Copy_Data(archive *reader, archive *writer, const char *entry)
{
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return 0;
        // ARCHIVE_WARN too: data that could not be read whole is a damaged file.
        if (r < ARCHIVE_OK) return Fail_With(reader, std::string("can't read ") + entry + " from the image");
        if (r > ARCHIVE_OK) return 0;
        la_ssize_t w = archive_write_data_block(writer, block, size, offset);
        if (w < ARCHIVE_OK) return Fail_With(writer, std::string("can't write ") + entry, true);
        if (w > ARCHIVE_OK) return 0;
    }
}

// Every grade below ARCHIVE_OK fails the extraction: ARCHIVE_WARN means an
// entry was not restored as asked (owner, mode, time, ACL, flags or a short
// write), ARCHIVE_FAILED that the writer refused it (a "..", a path through
// a symbolic link), ARCHIVE_FATAL that the handle is unusable. A root
// filesystem with any of these is not the image. Entries outside "rootfs/"
// are passed over (their data with them) and counted.
// raw_count, when given, takes the image bytes libarchive has read, once a
// header. written counts the entries written.
int Extract_Entries(archive *reader, archive *writer, const Id_Map &map, const Layout &layout,
                    std::atomic<uint64_t> *raw_count, uint64_t &written)
{
    std::string shown;
    // Names of the device entries passed over: a hard link to one goes too.
    std::unordered_set<std::string> devices;
    for (;;) {
        archive_entry *entry = nullptr;
        int r = archive_read_next_header(reader, &entry);
        if (raw_count)
            raw_count->store(static_cast<uint64_t>(archive_filter_bytes(reader, -1)), std::memory_order_relaxed);
        if (r == ARCHIVE_EOF) return 0;
        if (r < ARCHIVE_OK) return Fail_With(reader, "can't read the image");
        Placed placed = Relocate_Entry(entry, shown, layout);
        if (placed == Placed::Fail) return Fail_With(nullptr, "an entry without a name");
        if (placed == Placed::Exclude) {
            ++g_report.excluded;
            continue;
        }
        const char *target = archive_entry_hardlink(entry);
        if (placed == Placed::Write && (Is_Device_Entry(entry) || (target && devices.count(target)))) {
            devices.insert(archive_entry_pathname(entry));
            ++g_report.devices;
            placed = Placed::Skip;
        }
        if (placed == Placed::Skip) {
            ++g_report.skipped;
            continue;
        }
        Own_Entry(entry, map);
        const char *path = shown.c_str();
        ++written;
        if (archive_write_header(writer, entry) < ARCHIVE_OK)
            return Fail_With(writer, std::string("can't write ") + path, true);
        if (archive_entry_size(entry) > 0 && Copy_Data(reader, writer, path) != 0) return -1;
        if (archive_write_finish_entry(writer) < ARCHIVE_OK)
            return Fail_With(writer, std::string("can't finish ") + path, true);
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

// Writes the image's entries into the tree of rootfs_fd, from the thread
// this runs on once it is confined there. The writer is made, closed (its
// deferred folder modes and times go by name) and freed inside.
int Write_Confined(archive *reader, int rootfs_fd, const Id_Map &map, const Layout &layout,
                   std::atomic<uint64_t> *raw_count, uint64_t &written)
{
    std::string why;
    if (Enter_Unpack_Jail(rootfs_fd, why) != 0) return Fail_With(nullptr, why);
    Writer_Ptr writer(New_Tree_Writer(0));
    if (!writer) return Fail_With(nullptr, "can't set up the disk writer");
    if (Extract_Entries(reader, writer.get(), map, layout, raw_count, written) != 0) return -1;
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return Fail_With(writer.get(), "can't finish writing the root filesystem", true);
    return 0;
}

// Write_Confined on a thread of its own, which ends with its confinement.
int Write_Tree(archive *reader, int rootfs_fd, const Id_Map &map, const Layout &layout,
               std::atomic<uint64_t> *raw_count, uint64_t &written)
{
    int rc = -1;
    std::thread writer;
    try {
        writer = std::thread([&] {
            try {
                rc = Write_Confined(reader, rootfs_fd, map, layout, raw_count, written);
            } catch (...) {
                rc = Fail_With(nullptr, "out of memory");
            }
        });
    } catch (...) {
        return Fail_With(nullptr, "no thread for the unpack");
    }
    writer.join();
    return rc;
}

// The image unpacks into STAGING_NAME beside the root filesystem, and its
// "rootfs" moves into place only once complete and on disk: a partial tree
// never reads as installed, and the next install clears it.
std::string Staging_Path(const char *name)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, STAGING_PATH_FMT, name);
    return path;
}

int Remove_Staging(const char *name)
{
    int rc = Remove_Folder_Tree(Staging_Path(name).c_str(), 0, nullptr);
    return rc >= 0 || rc == -ENOENT ? 0 : rc;
}

// Moves the finished tree into place: owners, one sync of the whole file
// system (cheaper than a sync per file), then the rename, made durable.
int Put_In_Place(int folder_fd, int staging_fd, const Id_Map &map, const char *folder)
{
    if (int rc = Give_Tree_Owners(staging_fd, "rootfs", map); rc != 0) {
        g_report.cause = -rc;
        g_report.reason = std::string("can't give the root filesystem its owners: ") + strerror(-rc);
        return -1;
    }
    if (syncfs(staging_fd) != 0) return Fail_Errno(-1, "can't write the root filesystem to disk in", folder);
    struct stat st;
    if (fstatat(staging_fd, "rootfs", &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;  // an image without one
    if (renameat(staging_fd, "rootfs", folder_fd, "rootfs") != 0 || fsync(folder_fd) != 0)
        return Fail_Errno(-1, "can't move the root filesystem into place in", folder);
    return 0;
}

// The unpack's progress goes into the entry from a thread of its own; an
// install that can't have one goes on without.
Unpack_Meter_Ptr Start_Meter(const char *name, const char *image_path)
{
    struct stat st;
    if (stat(image_path, &st) != 0 || st.st_size <= 0) return nullptr;
    try {
        return Start_Unpack_Meter(name, static_cast<int64_t>(st.st_size));
    } catch (...) {
        return nullptr;
    }
}

// True when the catalog says name's image comes from an image server.
bool From_Image_Server(const char *name)
{
    int length = 0;
    char *text = nullptr;
    int rc = Get_Conf_File_String_Value(CATALOG_PATH, name, "Image_Server", &length, &text);
    own::Mem<char> value(text);
    return rc == 0 && value && value.get()[0];
}

std::string Container_File(const char *name, const char *file)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, CONTAINER_PATH_FMT "/%s", name, file);
    return path;
}

// The meta beside a server image: its excludes into layout, its settings
// sifted into fragment, its templates; whatever is left out is noted. A meta
// that can't be read is left out whole: the container then has the app's
// own settings only.
void Take_Meta(const char *name, Layout &layout, std::string &fragment, std::vector<std::string> &templates)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, IMAGE_FOLDER_FMT "/%s.meta.tar.xz", name, name);
    Image_Meta meta;
    std::string why;
    if (Read_Image_Meta(path, meta, why) != 0) {
        g_report.notes.push_back("the image's meta is left out whole: " + why);
        return;
    }
    std::vector<std::string> left_out;
    Sift_Image_Config(meta.config, fragment, left_out);
    for (const std::string &line : left_out)
        g_report.notes.push_back("meta " + meta.config_name + ": left out " + line);
    layout.excludes = std::move(meta.excludes);
    templates = std::move(meta.templates);
}

// The files of a server image's tree that name the container, then the
// settings taken from its meta, beside the tree before it moves into place.
int Finish_Server_Tree(const char *name, int rootfs_fd, const Id_Map &map, const std::vector<std::string> &templates,
                       const std::string &fragment)
{
    if (g_report.excluded > 0)
        g_report.notes.push_back("left out " + std::to_string(g_report.excluded) +
                                 " entries of the image that its meta excludes");
    Apply_Templates(rootfs_fd, name, templates, g_report.notes);
    std::string why;
    if (Write_Hostname(rootfs_fd, name, map, why) != 0) return Fail_With(nullptr, why);
    const std::string text =
        "# The distribution's LXC settings taken from its image's meta (only those the app allows);\n"
        "# applied at every start, before the app's own.\n" +
        fragment;
    const std::string path = Container_File(name, kImageConfigName);
    if (int rc = Write_File_Atomic(path.c_str(), text.data(), text.size(), 0644); rc != 0) {
        errno = -rc;
        return Fail_Errno(-1, "can't write", path.c_str());
    }
    return 0;
}

int Unpack(const char *image_path, const char *name)
{
    char folder[PATH_BUFFER_SIZE];
    snprintf(folder, sizeof folder, CONTAINER_PATH_FMT, name);
    if (Is_Regular_File(1, image_path) != 1) {
        g_report.reason = std::string("no image file at ") + image_path;
        return -EINVAL;
    }
    if (Is_Folder(1, folder) != 1) {
        g_report.reason = std::string("no container folder ") + folder;
        return -EINVAL;
    }
    own::Fd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return Fail_Errno(-EINVAL, "can't open", folder);
    Layout layout;
    std::string fragment;
    std::vector<std::string> templates;
    layout.at_top = From_Image_Server(name);
    if (layout.at_top) {
        Take_Meta(name, layout, fragment, templates);
    } else if (unlinkat(dir.get(), kImageConfigName, 0) != 0 && errno != ENOENT) {
        // Settings of a server image kept for our own would reach its start.
        return Fail_Errno(-1, "can't remove the settings of the image before in", folder);
    }
    Id_Map map;
    if (int rc = Claim_Id_Map(name, map); rc != 0) {
        g_report.reason = std::string("no ids for the container: ") + strerror(-rc);
        return -1;
    }
    if (int rc = Prepare_Owners(name, map); rc != 0) {
        g_report.cause = -rc;
        g_report.reason = std::string("can't close the container folder ") + folder + ": " + strerror(-rc);
        return -1;
    }

    // Before the feed, which counts into it, and ended after it.
    Unpack_Meter_Ptr meter = Start_Meter(name, image_path);
    std::atomic<uint64_t> *count = meter ? &Unpack_Count(meter.get()) : nullptr;
    Xz_Feed_Ptr feed;
    Reader_Ptr reader(archive_read_new());
    if (!reader) {
        g_report.reason = "out of memory";
        return UNPACK_NOT_AN_ARCHIVE;
    }
    bool raw = false;
    if (int rc = Open_Image(reader.get(), image_path, feed, count, raw); rc != 0) return rc;

    const std::string staging_path = Staging_Path(name);
    if (mkdirat(dir.get(), STAGING_NAME, 0700) != 0)
        return Fail_Errno(-1, "can't make the staging folder", staging_path.c_str());
    own::Fd staging(openat(dir.get(), STAGING_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging.valid() || mkdirat(staging.get(), "rootfs", 0755) != 0)
        return Fail_Errno(-1, "can't make the root filesystem in", staging_path.c_str());
    own::Fd rootfs(openat(staging.get(), "rootfs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootfs.valid()) return Fail_Errno(-1, "can't open the root filesystem in", staging_path.c_str());
    uint64_t written = 0;
    if (Write_Tree(reader.get(), rootfs.get(), map, layout, raw ? count : nullptr, written) != 0) return -1;
    // An image with nothing under "rootfs/" installs no root filesystem.
    if (written == 0 && unlinkat(staging.get(), "rootfs", AT_REMOVEDIR) != 0)
        return Fail_Errno(-1, "can't remove the empty root filesystem in", staging_path.c_str());
    std::string error;
    if (Drain_Xz_Feed(feed.get(), error) != 0) {
        g_report.reason = "can't read the image: " + error;
        return -1;
    }
    if (!Rootfs_Is_Sound(staging.get())) return Fail_With(nullptr, "the image's rootfs is not a folder");
    if (layout.at_top && written > 0 && Finish_Server_Tree(name, rootfs.get(), map, templates, fragment) != 0)
        return -1;
    if (Put_In_Place(dir.get(), staging.get(), map, folder) != 0) return -1;
    if (int rc = Remove_Staging(name); rc != 0) {
        g_report.cause = -rc;
        g_report.reason = "can't remove the staging folder " + staging_path + ": " + strerror(-rc);
        return -1;
    }
    return 0;
}

// 0 once neither a root filesystem nor an unpacking folder is in place: each
// is moved out in one step (its container stopped first when it runs, so
// none runs without its tree), then deleted with whatever an interrupted
// removal left; the failure otherwise.
int Remove_Rootfs(const char *name)
{
    static const char *const kTrees[] = {"rootfs", STAGING_NAME};
    int rc = Retire_Trees(name, kTrees, 2);
    if (rc == 0) rc = Clear_Retired_Trees(name, nullptr);
    if (rc != 0) return rc;
    // The record of the tree cleared of device nodes goes with the tree.
    char record[PATH_BUFFER_SIZE];
    snprintf(record, sizeof record, CONTAINER_PATH_FMT "/%s", name, kNodesClearedRecord);
    return unlink(record) == 0 || errno == ENOENT ? 0 : -errno;
}

void Report_Extraction(const char *name)
{
    _T_PROGRESS_DATA_ record{};
    Get_Install_Progress(name, &record);
    record.status = INSTALL_UNPACKING;
    record.start_time = static_cast<int64_t>(time(nullptr));
    Set_Install_Progress(name, &record);
}

// The default network and HDMI off, each tried whatever became of the other.
// 0, or the first failure with why it happened in why.
int First_Configuration(const char *name, std::string &why)
{
    int network = Set_Default_Network(name);
    if (network != 0) why = "can't attach it to the NAS's default network (result " + std::to_string(network) + ")";
    _T_SETTINGS_ *raw = nullptr;
    int rc = Read_Container_Conf(name, &raw);
    own::Mem<_T_SETTINGS_> settings(raw);
    if (rc == 0) {
        settings->hdmi = 0;
        rc = Set_Container_Conf(name, settings.get());
    }
    if (network != 0) return network;
    if (rc != 0) why = std::string("can't write HDMI off into its settings: ") + strerror(-rc);
    return rc;
}

}  // namespace

extern "C" {

int Install_Container(const char *image_path, const char *name)
{
    if (!name) return -EINVAL;
    Clear_Failure_Reason();
    int rc = -1;
    try {
        g_report = Unpack_Report();
        // Whatever the old tree held must not survive into the new one: a
        // reset that can't clear it fails rather than reporting success.
        int removed = Remove_Rootfs(name);
        Report_Extraction(name);
        if (removed != 0) {
            g_report.cause = -removed;
            g_report.reason = std::string("can't remove the old root filesystem: ") +
                              (Get_Failure_Reason()[0] ? Get_Failure_Reason() : strerror(-removed));
            rc = -1;
        } else if (!image_path) {
            g_report.reason = "no image given";
            rc = -EINVAL;
        } else {
            rc = Unpack(image_path, name);
        }
    } catch (...) {
        rc = -1;
        g_report.reason = "out of memory";
    }
    // Told on the calling thread: the decoder's own threads only leave their
    // words in the feed.
    if (rc != 0) Set_Failure_Reason("can't unpack %s: %s", name, g_report.reason.c_str());
    try {
        // No partial root filesystem stays behind.
        if (rc != 0) Remove_Rootfs(name);
        // The unpack's failure is the one to tell; a first setting that can't
        // be made is told after a success too, for the start that follows.
        std::string why;
        if (First_Configuration(name, why) != 0 && rc == 0)
            Set_Failure_Reason("first settings of %s: %s", name, why.c_str());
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

int Get_Image_Notes(const char **notes)
{
    g_report.notes_text.clear();
    try {
        for (const std::string &line : g_report.notes) g_report.notes_text += line + "\n";
    } catch (...) {
        g_report.notes_text.clear();
    }
    if (notes) *notes = g_report.notes_text.c_str();
    return 0;
}

int Get_Unpack_Findings(int *device_nodes, int *no_space)
{
    if (device_nodes) *device_nodes = g_report.devices;
    if (no_space) *no_space = g_report.cause == ENOSPC || g_report.cause == EDQUOT;
    return 0;
}

}  // extern "C"
