// Install_Container against real images written by libarchive: placement,
// what is restored, every packing, hostile and broken images.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <lxc/lxccontainer.h>
#include <lzma.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "failure_reason.h"
#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"

using fx::Item;
using fx::Kind;
using pt::Lstat;

namespace {

// Each of these strings may build on the ones above it, as constants of one file are initialised
// in the order they are written. Moving one above a string it uses would make it read an object
// that is not yet constructed.
const std::string kName = "c1";
const std::string kFolder = std::string(pt::kApp) + "/containers/" + kName;
const std::string kRootfs = kFolder + "/rootfs";
const std::string kTest = "/tmp/pellucor-test";
const std::string kImage = kTest + "/img.tar.xz";
const std::string kOutside = kTest + "/outside";

// Everything below root (type, mode, links, size, times, link target),
// leaving out the subtrees in skip.
void Walk(const std::string &path, const std::vector<std::string> &skip, std::map<std::string, std::string> &out)
{
    // The check comes before the path is recorded or opened, so a skipped folder leaves no trace
    // in the map, and neither does what lies below it.
    for (const auto &s : skip)
        if (path == s) return;
    struct stat st {};
    // lstat describes a symlink itself, so the walk records links without entering their targets
    // and can't be led round in a circle. A path that does not exist adds no entry, which shows as
    // a difference when two maps are compared.
    if (lstat(path.c_str(), &st) != 0) return;
    // A folder's size and times change with its entries, which are listed
    // themselves (the progress file comes and goes beside the catalog).
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    // The link count shows a hard link made from inside the container folder to a file outside:
    // the outside file goes from 1 to 2 while its size and time stay the same.
    if (!S_ISDIR(st.st_mode))
        v += " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime);
    if (S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        // readlink does not end the text with a zero, so the string is built from the returned
        // length. A failure (-1) gives an empty target.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        v += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    out[path] = v;
    if (!S_ISDIR(st.st_mode)) return;
    DIR *d = opendir(path.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // Following "." would walk the same folder without end, and ".." would climb out of root.
        if (n != "." && n != "..") Walk(path + "/" + n, skip, out);
    }
    closedir(d);
}

// All that lies outside the container folder and may be written by an
// escaping entry: the app folder, the test's scratch folder (symlink
// targets point there) and the lxc path's parent.
std::map<std::string, std::string> Outside_Snapshot()
{
    std::map<std::string, std::string> out;
    // The two skipped paths may change during an install. The scratch folder is taken whole, image
    // file included, so a test has to write its image before it takes the snapshot it compares
    // with.
    Walk(pt::kApp, {kFolder, std::string(pt::kApp) + "/etc/download.json"}, out);
    Walk(kTest, {}, out);
    return out;
}

std::string Settings_Text() { return pt::Read_File(kFolder + "/container.conf"); }

class Extract : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        pt::Write_Catalog({{kName, "C1", "http://127.0.0.1:1/c1.tar.xz", "1"}});
        pt::Write_Settings(kName, "eth0", 1);
        pt::Make_Dirs(kOutside);
        pt::Write_File(kOutside + "/secret", "secret");
    }

    // An install puts the settings back to their first values, whether it succeeds or not: the
    // tests with refused and broken images call this as well.
    void Expect_First_Configuration()
    {
        EXPECT_NE(Settings_Text().find("HDMI=0"), std::string::npos) << Settings_Text();
    }

    // The caller takes the time just before the install. Both limits are inclusive because the
    // times are whole seconds, and a record left by a run that began in an earlier second falls
    // below the lower one.
    void Expect_Extraction_Reported(time_t before)
    {
        _T_PROGRESS_DATA_ rec{};
        // A failed ASSERT leaves this helper only, and the calling test goes on. The checks below
        // it would otherwise read a record that was not filled in.
        ASSERT_EQ(Get_Install_Progress(kName.c_str(), &rec), 0);
        EXPECT_EQ(rec.status, 1);
        EXPECT_GE(rec.start_time, before);
        EXPECT_LE(rec.start_time, time(nullptr));
    }
};

TEST_F(Extract, PlacesEveryEntryInsideTheContainerFolderAndRestoresIt)
{
    std::vector<Item> items = fx::Busybox_Rootfs();
    // The fields after the kind are path, content or link target, mode, user id, group id and
    // modification time. Order counts: rootfs/bin/a has to come before the hard links that name
    // it.
    std::vector<Item> more = {
        {Kind::Dir, "rootfs/srv", "", 0750, 0, 0, 123456789},
        {Kind::File, "rootfs/srv/owned", "o", 04755, 1234, 2345, 1000000000},
        {Kind::File, "rootfs/bin/a", "aaa", 0755},
        {Kind::Hardlink, "rootfs/bin/b", "rootfs/bin/a"},
        {Kind::Hardlink, "/rootfs/bin/c", "/rootfs/bin/a"},  // absolute: below the folder too
        {Kind::File, "/rootfs/abs-probe", "abs"},            // absolute: below the folder too
        {Kind::File, "./rootfs/etc/hostname", "c1\n"},
        {Kind::Symlink, "rootfs/etc/localtime", "/usr/share/zoneinfo/UTC"},  // targets unchanged
        {Kind::Dir, "rootfs/usr"},                                           // merged /usr
        {Kind::Dir, "rootfs/usr/lib"},
        {Kind::Symlink, "rootfs/lib", "usr/lib"},
        {Kind::File, "rootfs/usr/lib/libx.so", "x"},
    };
    items.insert(items.end(), more.begin(), more.end());
    fx::Write_Archive(kImage, items);
    // Taken once the image is written, since the image lies in the scratch folder that the
    // snapshot covers.
    auto before = Outside_Snapshot();
    // The working folder belongs to the whole process. Starting from a known one lets the test see
    // whether the install, which may change it while unpacking, goes back.
    ASSERT_EQ(chdir(kTest.c_str()), 0);
    time_t t0 = time(nullptr);

    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);

    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(std::string(cwd), kTest) << "working folder not restored";
    EXPECT_EQ(Outside_Snapshot(), before);
    EXPECT_EQ(pt::Read_File(kRootfs + "/etc/marker"), "from-image");
    EXPECT_EQ(pt::Read_File(kRootfs + "/etc/hostname"), "c1\n");
    EXPECT_EQ(pt::Read_File(kRootfs + "/abs-probe"), "abs");
    // The file was packed as rootfs/usr/lib/libx.so, so reading it by this path also shows that
    // the link rootfs/lib works. Its target is relative and therefore resolves inside the tree
    // even when seen from the host.
    EXPECT_EQ(pt::Read_File(kRootfs + "/lib/libx.so"), "x");

    // Ids are the container's: its block of the NAS's ids (the first block,
    // as the only container).
    struct stat owned = Lstat(kRootfs + "/srv/owned");
    EXPECT_EQ(owned.st_uid, pt::kIdBase + 1234u);
    EXPECT_EQ(owned.st_gid, pt::kIdBase + 2345u);
    // Linux clears the set-user-id bit of an executable when its owner changes, so 04755 would
    // come out as 0755 if the mode were set before the ids.
    EXPECT_EQ(owned.st_mode & 07777, 04755u);
    EXPECT_EQ(owned.st_mtime, 1000000000);
    // Folder modes and times are set when the writer closes: in the right folder.
    struct stat srv = Lstat(kRootfs + "/srv");
    EXPECT_EQ(srv.st_mode & 07777, 0750u);
    EXPECT_EQ(srv.st_mtime, 123456789);

    struct stat a = Lstat(kRootfs + "/bin/a"), b = Lstat(kRootfs + "/bin/b"), c = Lstat(kRootfs + "/bin/c");
    // Equal inode numbers tell real hard links from copies with the same content. The three names
    // a, b and c give the link count of 3 below.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_ino, c.st_ino);
    EXPECT_EQ(a.st_nlink, 3u);
    char target[256] = {};
    // The link is read and not followed: its absolute target would lead to the host's own file
    // here, while inside the container it leads below the root filesystem.
    ASSERT_GT(readlink((kRootfs + "/etc/localtime").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/usr/share/zoneinfo/UTC");
    EXPECT_TRUE(S_ISLNK(Lstat(kRootfs + "/bin/sh").st_mode));

    Expect_First_Configuration();
    Expect_Extraction_Reported(t0);
}

TEST_F(Extract, EveryPackingUnpacksByteForByte)
{
    // Enough pseudo-random data for several xz blocks of a -0 compression.
    std::string big(4 << 20, '\0');
    // A fixed seed gives the same data in every run. It must not be zero, because shifting and
    // xoring zero gives zero again and the data would be one repeated letter.
    uint32_t x = 2463534242u;
    for (char &ch : big) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // The low three bits pick one of eight letters, so 2 gives 'c'. Each byte then carries
        // about 3 bits of information, and 4 MiB can shrink to roughly 1.5 MiB: it compresses, but
        // stays large.
        ch = static_cast<char>("abcdefgh"[x & 7]);
    }
    const fx::Pack packs[] = {fx::Pack::Xz, fx::Pack::Xz_Blocks, fx::Pack::Gzip, fx::Pack::None};
    for (fx::Pack pack : packs) {
        SCOPED_TRACE(static_cast<int>(pack));
        // The file is called img.tar.xz whatever its packing, so the installer has to tell the
        // format from the bytes and not from the name.
        fx::Write_Archive(kImage, {{Kind::Dir, "rootfs"}, {Kind::File, "rootfs/big", big}}, pack);
        ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);
        // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 4
        // MiB, as EXPECT_EQ would.
        EXPECT_TRUE(pt::Read_File(kRootfs + "/big") == big);
    }
}

TEST_F(Extract, OldRootfsIsReplacedWithoutFollowingItsLinks)
{
    pt::Make_Dirs(kRootfs + "/sub");
    pt::Write_File(kRootfs + "/old", "old");
    // One link leads to a folder and the next, a level deeper, to a file. A removal that followed
    // either would delete or change something in the outside folder, and the snapshots would
    // differ.
    ASSERT_EQ(symlink(kOutside.c_str(), (kRootfs + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((kOutside + "/secret").c_str(), (kRootfs + "/sub/filelink").c_str()), 0);
    fx::Write_Archive(kImage, fx::Busybox_Rootfs());
    auto before = Outside_Snapshot();

    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);

    EXPECT_FALSE(pt::Exists(kRootfs + "/old"));
    EXPECT_FALSE(pt::Exists(kRootfs + "/sub"));
    EXPECT_EQ(pt::Read_File(kRootfs + "/etc/marker"), "from-image");
    EXPECT_EQ(Outside_Snapshot(), before);
}

TEST_F(Extract, ContainerFolderBehindASymlinkStillWorks)
{
    // NAS volumes are often reached through links; only entry names count.
    std::string real = kTest + "/volume/c1";
    pt::Make_Dirs(real);
    pt::Write_File(real + "/container.conf", Settings_Text());
    ASSERT_EQ(unlink((kFolder + "/container.conf").c_str()), 0);
    // rmdir takes an empty folder only, so the settings file has to be gone first, and the
    // folder's name has to be free before the symlink can take it.
    ASSERT_EQ(rmdir(kFolder.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), kFolder.c_str()), 0);
    fx::Write_Archive(kImage, fx::Busybox_Rootfs());

    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);
    EXPECT_EQ(pt::Read_File(real + "/rootfs/etc/marker"), "from-image");
}

// Skipped wants return code 0 with one entry left out, Refused wants -1 and no rootfs, and Inside
// wants 0 with the content found at lands. Either leaves the return code open. Whatever the
// outcome, the outside must be unchanged.
struct Hostile {
    const char *what;
    std::vector<Item> items;
    enum Outcome { Refused, Skipped, Either, Inside } outcome;  // Either: may succeed, but writes nothing outside
    const char *lands = nullptr;  // Inside: where, under the root filesystem, the entry is written
};

TEST_F(Extract, HostileImagesWriteNothingOutside)
{
    const std::string secret = kOutside + "/secret";
    // Read literally from the container folder, rootfs/../../../escape is a file in the app
    // folder, which the snapshot covers. With links resolved inside the tree, ".." at its root
    // stays at the root: rootfs/up, pointing to "../../..", is the root itself, so
    // rootfs/up/escape lands as escape. In the same way /etc means rootfs/etc, and
    // rootfs/conf/file lands as etc/file.
    const std::vector<Hostile> cases = {
        {"dot-dot entry", {{Kind::Dir, "rootfs"}, {Kind::File, "../escape", "x"}}, Hostile::Skipped},
        {"dot-dot inside", {{Kind::Dir, "rootfs"}, {Kind::File, "rootfs/../../../escape", "x"}}, Hostile::Refused},
        // Links resolve inside the tree, as the container sees them.
        {"file through symlink",
         {{Kind::Dir, "rootfs"}, {Kind::Symlink, "rootfs/evil", kOutside}, {Kind::File, "rootfs/evil/file", "x"}},
         Hostile::Either},
        {"file through relative symlink",
         {{Kind::Dir, "rootfs"}, {Kind::Symlink, "rootfs/up", "../../.."}, {Kind::File, "rootfs/up/escape", "x"}},
         Hostile::Inside,
         "escape"},
        {"file through absolute symlink",
         {{Kind::Dir, "rootfs"},
          {Kind::Dir, "rootfs/etc"},
          {Kind::Symlink, "rootfs/conf", "/etc"},
          {Kind::File, "rootfs/conf/file", "x"}},
         Hostile::Inside,
         "etc/file"},
        {"folder through symlink",
         {{Kind::Dir, "rootfs"}, {Kind::Symlink, "rootfs/evil", kOutside}, {Kind::Dir, "rootfs/evil/made"}},
         Hostile::Either},
        {"hard link to absolute target",
         {{Kind::Dir, "rootfs"}, {Kind::Hardlink, "rootfs/h", secret}},
         Hostile::Skipped},
        {"hard link through symlink",
         {{Kind::Dir, "rootfs"},
          {Kind::Symlink, "rootfs/evil", kOutside},
          {Kind::Hardlink, "rootfs/h", "rootfs/evil/secret"}},
         Hostile::Either},
        {"hard link with dot-dot",
         {{Kind::Dir, "rootfs"}, {Kind::Hardlink, "rootfs/h", "../../../../.." + secret}},
         Hostile::Skipped},
        {"hard link named through symlink",
         {{Kind::Dir, "rootfs"},
          {Kind::File, "rootfs/a", "a"},
          {Kind::Symlink, "rootfs/evil", kOutside},
          {Kind::Hardlink, "rootfs/evil/h", "rootfs/a"}},
         Hostile::Either},
        {"rootfs is a symlink", {{Kind::Symlink, "rootfs", kOutside}}, Hostile::Refused},
        {"rootfs symlink then entries",
         {{Kind::Symlink, "rootfs", kOutside}, {Kind::File, "rootfs/file", "x"}},
         Hostile::Refused},
        {"folder replaced by symlink before its mode is set",
         {{Kind::Dir, "rootfs"}, {Kind::Dir, "rootfs/d", "", 0700, 0, 0, 1}, {Kind::Symlink, "rootfs/d", kOutside}},
         Hostile::Either},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.what);
        // The install of the case before has changed the settings, so each case starts from
        // freshly written ones.
        pt::Write_Settings(kName, "eth0", 1);
        fx::Write_Archive(kImage, c.items);
        auto before = Outside_Snapshot();

        int rc = Install_Container(kImage.c_str(), kName.c_str());

        if (c.outcome == Hostile::Skipped) {
            EXPECT_EQ(rc, 0);
            int skipped = 0;
            Get_Unpack_Report(&skipped, nullptr);
            // The count belongs to the latest unpack: several cases in this loop skip one entry
            // each, and a running total would exceed 1 from the second of them on.
            EXPECT_EQ(skipped, 1);
        }
        if (c.outcome == Hostile::Refused) {
            EXPECT_EQ(rc, -1);
            EXPECT_FALSE(pt::Exists(kRootfs)) << "partial rootfs left";
            // lstat looks at the name itself, so a rootfs left behind as a symlink is noticed
            // wherever it points.
            struct stat st {};
            EXPECT_NE(lstat(kRootfs.c_str(), &st), 0);
        }
        if (c.outcome == Hostile::Inside) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(pt::Read_File(kRootfs + "/" + c.lands), "x");
        }
        EXPECT_EQ(Outside_Snapshot(), before);
        Expect_First_Configuration();
    }
}

// The image brings the root filesystem only: the container folder's own
// files (LXC configuration, settings, fragments) and the folder itself are
// never written, linked or re-moded by it.
TEST_F(Extract, ImageBringsTheRootFilesystemOnly)
{
    // The text "pwn" marks what came from the image. The checks below search for it instead of
    // comparing whole files, because the install may rewrite some of them itself, such as net and
    // the settings.
    const std::string hook = "lxc.hook.pre-start = /tmp/pellucor-test/pwn\n";
    struct Case {
        const char *what;
        std::vector<Item> extra;
    } cases[] = {
        {"config", {{Kind::File, "config", hook}}},
        {"net", {{Kind::File, "./net", hook}}},
        {"share", {{Kind::File, "/share", hook}}},
        {"container.conf", {{Kind::File, "container.conf", "[Setting]\nNET=pwn\n"}}},
        {"the folder itself", {{Kind::Dir, ".", "", 0777, 1234, 1234}}},
        {"hard link to config", {{Kind::Hardlink, "rootfs/etc/cfg", "config"}}},
        {"hard link to settings", {{Kind::Hardlink, "rootfs/etc/settings", "./container.conf"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pt::Write_Settings(kName, "eth0", 1);
        // The files exist before the install, so there is something to overwrite or to link to in
        // each case.
        for (const char *f : {"config", "net", "share"}) pt::Write_File(kFolder + "/" + f, "# mine\n");
        std::vector<Item> items = fx::Busybox_Rootfs();
        // The extra entry comes last, so no later entry of the image can cover up what it did.
        items.insert(items.end(), c.extra.begin(), c.extra.end());
        fx::Write_Archive(kImage, items);

        ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);

        int skipped = 0;
        Get_Unpack_Report(&skipped, nullptr);
        EXPECT_EQ(skipped, 1);
        EXPECT_EQ(pt::Read_File(kRootfs + "/etc/marker"), "from-image");
        for (const char *f : {"config", "net", "share", "container.conf"}) {
            std::string path = kFolder + "/" + f;
            EXPECT_EQ(pt::Read_File(path).find("pwn"), std::string::npos) << f;
            // The two hard link cases bring no text to search for. A link made to config or
            // container.conf would show here as a count of 2.
            EXPECT_EQ(Lstat(path).st_nlink, 1u) << f;
        }
        // Root's folder, passable by the container's own group alone.
        struct stat folder = Lstat(kFolder);
        EXPECT_EQ(folder.st_uid, 0u);
        EXPECT_EQ(folder.st_gid, pt::kIdBase);
        EXPECT_EQ(folder.st_mode & 07777, 0710u);
    }
}

// An image can't make a file that a reset could not remove.
TEST_F(Extract, ImmutableAndAppendOnlyFlagsAreNotRestored)
{
    std::vector<Item> items = fx::Busybox_Rootfs();
    items.push_back({Kind::File, "rootfs/etc/stuck", "old", 0644, 0, 0, 1600000000, FS_IMMUTABLE_FL});
    // The no-dump flag is harmless to a later removal. It is set next to append-only to show that
    // just the two blocking flags are dropped and not the whole set.
    items.push_back({Kind::File, "rootfs/var-log", "old", 0644, 0, 0, 1600000000, FS_APPEND_FL | FS_NODUMP_FL});
    fx::Write_Archive(kImage, items);

    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);

    for (const char *f : {"/etc/stuck", "/var-log"}) {
        int fd = open((kRootfs + f).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << f;
        int flags = 0;
        ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << f;
        close(fd);
        EXPECT_EQ(flags & (FS_IMMUTABLE_FL | FS_APPEND_FL), 0) << f;
        if (std::string(f) == "/var-log") {
            EXPECT_NE(flags & FS_NODUMP_FL, 0) << "other flags as before";
        }
    }
    // A reset leaves a clean slate.
    items = fx::Busybox_Rootfs("second");
    fx::Write_Archive(kImage, items);
    // Even root can't delete an immutable file while the flag is set, so this second install could
    // not clear the old tree if the flag had been restored.
    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);
    EXPECT_FALSE(pt::Exists(kRootfs + "/etc/stuck"));
    EXPECT_EQ(pt::Read_File(kRootfs + "/etc/marker"), "second");
}

// An xz file whose (single) block header asks for another LZMA2 dictionary:
// property byte prop means (2 | prop & 1) << (prop / 2 + 11) bytes. A
// larger dictionary than the data was made with decodes the same data.
std::string With_Dictionary(std::string xz, uint8_t prop)
{
    const size_t at = 12;  // the stream header's size
    // The first header byte holds the header's size in units of four bytes, less one: a byte of 2
    // means (2 + 1) * 4 = 12 bytes, checksum included.
    size_t size = (static_cast<uint8_t>(xz[at]) + 1) * 4;
    uint8_t flags = static_cast<uint8_t>(xz[at + 1]);
    size_t p = at + 2;
    // These numbers vary in length: a set top bit means another byte follows. The increment sits
    // in the condition, so p ends on the byte after the number and the loop needs no body.
    auto skip_vli = [&] {
        while (static_cast<uint8_t>(xz[p++]) & 0x80) {
        }
    };
    // The two flag bits tell whether the compressed and the uncompressed size are present, in that
    // order. The filter's id, the length of its properties and the property byte follow.
    if (flags & 0x40) skip_vli();
    if (flags & 0x80) skip_vli();
    EXPECT_EQ(static_cast<uint8_t>(xz[p]), 0x21) << "LZMA2 first";
    EXPECT_EQ(xz[p + 1], 1);
    // By the formula above, 28 gives 2 << 25, which is 64 MiB, and 37 gives 3 << 29, which is 1.5
    // GiB.
    xz[p + 2] = static_cast<char>(prop);
    // The header's last four bytes are a little-endian CRC32 of all the header bytes before them.
    // Without a new one the decoder would reject the header as damaged before it came to weigh the
    // dictionary's size.
    uint32_t crc = static_cast<uint32_t>(lzma_crc32(reinterpret_cast<const uint8_t *>(xz.data() + at), size - 4, 0));
    for (int i = 0; i < 4; ++i) xz[at + size - 4 + i] = static_cast<char>(crc >> (8 * i));
    return xz;
}

TEST_F(Extract, XzDecoderMemoryIsBounded)
{
    fx::Write_Archive(kImage, fx::Busybox_Rootfs(), fx::Pack::Xz);
    const std::string plain = pt::Read_File(kImage);
    struct Case {
        const char *what;
        uint8_t prop;
        bool installs;
    } cases[] = {
        {"the dictionary of xz -9 (64 MiB)", 28, true},
        {"a 1.5 GiB dictionary", 37, false},
        {"a 4 GiB dictionary", 40, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The change is made to a copy of plain, so the cases do not build on each other.
        pt::Write_File(kImage, With_Dictionary(plain, c.prop));
        int rc = Install_Container(kImage.c_str(), kName.c_str());
        if (c.installs) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(pt::Read_File(kRootfs + "/etc/marker"), "from-image");
            continue;
        }
        EXPECT_LT(rc, 0);
        // The first case left an installed tree, so this also shows that a failed install does not
        // keep the old one.
        EXPECT_FALSE(pt::Exists(kRootfs));
        const char *reason = nullptr;
        Get_Unpack_Report(nullptr, &reason);
        EXPECT_NE(std::string(reason).find("memory limit"), std::string::npos) << reason;
    }
}

// A one-stream xz file whose last block's check (CRC64, just before the
// index) no longer matches its data: every byte decodes, then the decoder
// says the data is damaged.
std::string Wrong_Last_Check(std::string xz)
{
    // The stream ends in a 12-byte footer: a checksum, then at offset 4 the index size,
    // little-endian and stored like the header size. A stored 1 means an index of (1 + 1) * 4 = 8
    // bytes. This counts from the end of the file, so nothing may follow the footer.
    const size_t footer = xz.size() - 12;
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(static_cast<uint8_t>(xz[footer + 4 + i])) << (8 * i);
    size_t index = (static_cast<size_t>(stored) + 1) * 4;
    // The byte just before the index is the last one of the block's check. Xor with a value other
    // than zero is sure to change it.
    xz[footer - index - 1] ^= 0x5a;
    return xz;
}

// An unpack cut short (the installer killed) leaves no "rootfs": the
// container does not read as installed, and the next install starts clean.
TEST_F(Extract, InterruptedUnpackIsNotInstalled)
{
    std::vector<Item> items = fx::Busybox_Rootfs();
    std::string noise(1 << 20, '\0');
    uint32_t x = 2463534242u;
    for (char &ch : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
    }
    // 200 files of 1 MiB, packed without compression, keep the unpack busy long enough to be
    // caught in the middle.
    for (int i = 0; i < 200; ++i) items.push_back({Kind::File, "rootfs/n" + std::to_string(i), noise});
    fx::Write_Archive(kImage, items, fx::Pack::None);

    pid_t installer = fork();
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test process.
    if (installer == 0) _exit(Install_Container(kImage.c_str(), kName.c_str()) == 0 ? 0 : 1);
    // Killed once part of the tree is written.
    bool partial = false;
    // Entries are unpacked in order, so n20 appears when 20 of the 200 files are already there.
    // The wait gives up after 20000 naps of 1 ms, at least 20 seconds. Both the staging folder and
    // the final place are watched.
    for (int i = 0; i < 20000 && !partial; ++i) {
        partial = pt::Exists(kFolder + "/.unpack/rootfs/n20") || pt::Exists(kRootfs + "/n20");
        if (!partial) usleep(1000);
    }
    // SIGKILL can't be caught, so the child gets no chance to tidy up. Waiting for it makes sure
    // that it has stopped writing before the folder is examined.
    kill(installer, SIGKILL);
    waitpid(installer, nullptr, 0);
    ASSERT_TRUE(partial) << "the unpack never got going";

    EXPECT_FALSE(pt::Exists(kRootfs)) << "a partial tree reads as installed";
    pt::Cgi_Result list = pt::Cgi("act=list-containers", pt::Login());
    EXPECT_EQ(list.out.find("\"shutdown\""), std::string::npos) << list.out;

    fx::Write_Archive(kImage, fx::Busybox_Rootfs("second"));
    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);
    EXPECT_EQ(pt::Read_File(kRootfs + "/etc/marker"), "second");
    EXPECT_FALSE(pt::Exists(kRootfs + "/n0"));
    EXPECT_FALSE(pt::Exists(kFolder + "/.unpack"));
}

// When Install_Container returns, the tree is on the disk, not only in the
// page cache: a snapshot of the disk taken then (a power cut) holds it whole.
TEST_F(Extract, FinishedTreeIsOnDiskWhenTheInstallReturns)
{
    const std::string disk = kTest + "/disk.img", cut = kTest + "/cut.img", look = kTest + "/look";
    pt::Run({"truncate", "-s", "64M", disk});
    pt::Run({"mkfs.ext4", "-q", "-F", disk});
    // Read before the mount, which hides the folder's own files. The text is then written again on
    // the new, empty filesystem.
    std::string settings = Settings_Text();
    ASSERT_EQ(pt::Run({"mount", "-o", "loop", disk, kFolder}), 0);
    pt::Write_File(kFolder + "/container.conf", settings);
    std::string big(8 << 20, 'b');
    std::vector<Item> items = fx::Busybox_Rootfs("on-disk");
    items.push_back({Kind::File, "rootfs/big", big});
    fx::Write_Archive(kImage, items);

    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);
    // The copy is made while the disk is still mounted. Unmounting first would flush all pending
    // data, and the test would pass even if the install had synced nothing.
    pt::Run({"cp", "--sparse=always", disk, cut});

    pt::Make_Dirs(look);
    ASSERT_EQ(pt::Run({"mount", "-o", "loop", cut, look}), 0);
    EXPECT_EQ(pt::Read_File(look + "/rootfs/etc/marker"), "on-disk");
    EXPECT_TRUE(pt::Read_File(look + "/rootfs/big") == big);
    pt::Run({"umount", look});
    pt::Run({"umount", kFolder});
}

TEST_F(Extract, BrokenImagesLeaveNoRootfs)
{
    // A real image large enough that a cut falls inside its data.
    std::string noise(256 << 10, '\0');
    uint32_t x = 88172645u;
    for (char &ch : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
    }
    std::vector<Item> good = {{Kind::Dir, "rootfs"}, {Kind::File, "rootfs/noise", noise}};
    std::string xz_image = kTest + "/good.tar.xz", tar_image = kTest + "/good.tar";
    fx::Write_Archive(xz_image, good);
    fx::Write_Archive(tar_image, good, fx::Pack::None);
    std::string xz_bytes = pt::Read_File(xz_image), tar_bytes = pt::Read_File(tar_image);
    std::string garbage(8192, '\0');
    for (char &ch : garbage) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
    }

    // Packing random bytes with the xz tool gives a stream that decodes without error but holds no
    // archive, which sets this case apart from a damaged stream.
    pt::Write_File(kTest + "/garbage", garbage);
    pt::Run({"xz", "-k", "-f", kTest + "/garbage"});
    std::string xz_garbage = pt::Read_File(kTest + "/garbage.xz");

    // The codes tell how far the install came: -22 when there is no image file to read, -3 when
    // the bytes are not recognised as an archive, and -1 when an archive was begun but broke off
    // or proved damaged.
    struct Broken {
        const char *what;
        std::string bytes;  // empty: no image file at all
        int rc;
    } cases[] = {
        {"missing image", "", -22},
        {"garbage", garbage, -3},
        {"xz of no archive", xz_garbage, -3},
        {"truncated xz", xz_bytes.substr(0, xz_bytes.size() / 2), -1},
        {"truncated tar", tar_bytes.substr(0, tar_bytes.size() / 2), -1},
        {"damaged xz data", xz_bytes.substr(0, 2000) + std::string(200, 'z') + xz_bytes.substr(2200), -1},
        // The damage is told after the last byte of data: the tar ended before.
        {"wrong check of the last block", Wrong_Last_Check(xz_bytes), -1},
    };
    for (const Broken &c : cases) {
        SCOPED_TRACE(c.what);
        pt::Write_Settings(kName, "eth0", 1);
        // An old tree is put in place for each case, so its absence afterwards shows that a failed
        // install removes it, even when the image is missing.
        pt::Make_Dirs(kRootfs + "/old");
        unlink(kImage.c_str());
        if (!c.bytes.empty()) pt::Write_File(kImage, c.bytes);
        time_t t0 = time(nullptr);

        EXPECT_EQ(Install_Container(kImage.c_str(), kName.c_str()), c.rc);

        EXPECT_FALSE(pt::Exists(kRootfs));
        EXPECT_TRUE(pt::Exists(kFolder + "/container.conf"));
        Expect_First_Configuration();
        Expect_Extraction_Reported(t0);
    }

    // An image that is a folder, and a container without a folder.
    EXPECT_EQ(Install_Container(kTest.c_str(), kName.c_str()), -22);
    // The image is a good one here, so the refusal comes from the missing folder of c2 alone. The
    // install must not create that folder either.
    fx::Write_Archive(kImage, good);
    EXPECT_EQ(Install_Container(kImage.c_str(), "c2"), -22);
    EXPECT_FALSE(pt::Exists(std::string(pt::kApp) + "/containers/c2"));
}

// A failed unpack says why, in the words of the part that failed: the xz
// decoder, libarchive, or the system's text for the errno, with the
// container's name.
TEST_F(Extract, FailuresRecordTheirReason)
{
    // Twice the 1 MiB of the small filesystem used below, so writing this file is certain to run
    // out of space there.
    std::string noise(2 << 20, '\0');
    uint32_t x = 2654435761u;
    for (char &ch : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
    }
    const std::vector<Item> good = {{Kind::Dir, "rootfs"}, {Kind::File, "rootfs/noise", noise}};
    const std::string xz_image = kTest + "/good.tar.xz", tar_image = kTest + "/good.tar";
    fx::Write_Archive(xz_image, good);
    fx::Write_Archive(tar_image, good, fx::Pack::None);
    const std::string xz_bytes = pt::Read_File(xz_image), tar_bytes = pt::Read_File(tar_image);

    enum class Folder { Plain, Small, Read_Only };
    struct Case {
        const char *what;
        std::string bytes;  // empty: no image file at all
        Folder folder;
        // A part of the expected text. "runcated" lacks its first letter so that it matches with a
        // capital or a small one.
        std::string says;
    } cases[] = {
        {"missing image", "", Folder::Plain, "no image file at " + kImage},
        {"truncated xz", xz_bytes.substr(0, xz_bytes.size() / 2), Folder::Plain, "xz: unexpected end of the image"},
        {"truncated tar", tar_bytes.substr(0, tar_bytes.size() / 2), Folder::Plain, "runcated"},
        {"no archive", std::string(4096, 'g'), Folder::Plain, "no archive"},
        {"no space left", xz_bytes, Folder::Small, strerror(ENOSPC)},
        {"read-only container folder", xz_bytes, Folder::Read_Only, strerror(EROFS)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kImage.c_str());
        if (!c.bytes.empty()) pt::Write_File(kImage, c.bytes);
        if (c.folder == Folder::Small) {
            ASSERT_EQ(pt::Run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", kFolder}), 0);
            // The fresh tmpfs hides the settings written earlier, so they are written again after
            // the mount. In the read-only case they have to be written before it.
            pt::Write_Settings(kName, "eth0", 1);
        } else if (c.folder == Folder::Read_Only) {
            pt::Write_Settings(kName, "eth0", 1);
            // A bind mount made in one step ignores the read-only option, so a second call
            // remounts it. With "bind" in that call only this mount becomes read-only and not the
            // filesystem beneath.
            ASSERT_EQ(pt::Run({"mount", "--bind", kFolder, kFolder}), 0);
            ASSERT_EQ(pt::Run({"mount", "-o", "remount,bind,ro", kFolder}), 0);
        }
        // An old text is planted first. A failure that recorded nothing would leave it there, and
        // it matches none of the expected reasons.
        Set_Failure_Reason("left from before");

        EXPECT_NE(Install_Container(kImage.c_str(), kName.c_str()), 0);
        const std::string reason = Get_Failure_Reason();
        EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
        EXPECT_NE(reason.find(kName), std::string::npos) << reason;

        // The mount has to go before the next case, which would otherwise still find the small or
        // read-only folder.
        if (c.folder != Folder::Plain) pt::Run({"umount", kFolder});
    }
}

TEST_F(Extract, InstalledImageBootsOnTheDefaultNetwork)
{
    pt::Write_File("/etc/nas.conf", "[Basic]\n[Network]\nInterfaces = eth0 eth1\nDefault_Interface = eth0\n");
    pt::Make_Nas_Interface("eth0", false);
    // Only the net file written by the first configuration names a bridge that exists.
    pt::Make_Busybox_Container(kName, "missing-br");
    std::string config = pt::Read_File(kFolder + "/config");
    pt::Write_File(kFolder + "/config", config + "lxc.include = " + kFolder + "/net\n");
    // The settings name eth1 while the NAS's default is eth0, so the NET=eth0 found after the
    // install can't be left over from here.
    pt::Write_Settings(kName, "eth1", 1);
    fx::Write_Archive(kImage, fx::Busybox_Rootfs("booted-from-image"));

    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);
    EXPECT_NE(Settings_Text().find("NET=eth0"), std::string::npos) << Settings_Text();
    Expect_First_Configuration();

    lxc_container *c = lxc_container_new(kName.c_str(), (std::string(pt::kApp) + "/containers").c_str());
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->start(c, 0, nullptr));
    lxc_attach_options_t opts = LXC_ATTACH_OPTIONS_DEFAULT;
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    opts.stdout_fd = quiet;
    // grep runs inside the started container and returns 0 only if the marker is found, which
    // proves that the tree it booted came from this image. The argument list must end in a null
    // pointer.
    const char *marker[] = {"/bin/busybox", "grep", "-q", "booted-from-image", "/etc/marker", nullptr};
    EXPECT_EQ(c->attach_run_wait(c, &opts, marker[0], marker), 0);
    const char *ping[] = {"/bin/busybox", "ping", "-c", "1", "-W", "5", "10.172.5.1", nullptr};
    int status = -1;
    // The network may need a moment after the start, so the ping gets up to three tries, each
    // waiting up to 5 seconds for an answer.
    for (int attempt = 0; attempt < 3 && status != 0; ++attempt) status = c->attach_run_wait(c, &opts, ping[0], ping);
    EXPECT_EQ(status, 0);
    // Releasing the handle does not stop a running container, so it is stopped first.
    c->stop(c);
    lxc_container_put(c);
    close(quiet);
}

}  // namespace
