// Files marked immutable or append-only refuse even root's unlink. A tree
// holding them must still go whole, by Remove_Folder_Tree and by a reset
// through the real CGI, and nothing outside the tree may lose its marks.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "usage.h"

using namespace pt;

namespace {

constexpr int kImmutable = FS_IMMUTABLE_FL;
constexpr int kAppend = FS_APPEND_FL;

// The file's flags, or -1 when they cannot be read.
int Flags(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    int rc = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    close(fd);
    return rc == 0 ? flags : -1;
}

bool Set_Flags(const std::string &path, int add, int drop = 0)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = (flags | add) & ~drop;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// Makes dir on a file system that keeps the marks: the test's tmpfs where
// the kernel lets tmpfs keep them (6.0 on), else a small ext4 image.
void Make_Markable(const std::string &dir)
{
    Make_Dirs(dir);
    const std::string probe = dir + "/.probe";
    Write_File(probe, "");
    bool keeps = Set_Flags(probe, kAppend) && Set_Flags(probe, 0, kAppend);
    unlink(probe.c_str());
    if (keeps) return;
    const std::string image = "/tmp/pellucor-test/markable.img";
    Run({"truncate", "-s", "64M", image});
    Run({"mkfs.ext4", "-q", "-F", image});
    Run({"mount", "-o", "loop", image, dir});
}

enum class Kind { File, Dir, Fifo, Link };

struct Node {
    const char *path;  // below the tree
    Kind kind;
    int flags;
};

// A tree with every kind of mark, in order of creation: the marks go on
// last, deepest first, as a marked folder takes no new entries.
const std::vector<Node> kTree = {
    {"immutable-file", Kind::File, kImmutable},
    {"append-file", Kind::File, kAppend},
    {"both-file", Kind::File, kImmutable | kAppend},
    {"immutable-folder", Kind::Dir, kImmutable},
    {"immutable-folder/plain", Kind::File, 0},
    {"immutable-folder/fifo", Kind::Fifo, 0},
    {"immutable-folder/link", Kind::Link, 0},
    {"append-folder", Kind::Dir, kAppend},
    {"append-folder/immutable-file", Kind::File, kImmutable},
    {"append-folder/sub", Kind::Dir, kImmutable},
    {"append-folder/sub/deep", Kind::File, kAppend},
    {"empty-immutable-folder", Kind::Dir, kImmutable},
};

void Lay_Out(const std::string &root, const std::vector<Node> &nodes, int root_flags)
{
    Make_Dirs(root);
    for (const Node &n : nodes) {
        std::string p = root + "/" + n.path;
        switch (n.kind) {
        case Kind::File: Write_File(p, "data"); break;
        case Kind::Dir: Make_Dirs(p); break;
        case Kind::Fifo: ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << p; break;
        case Kind::Link: ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0) << p; break;
        }
    }
    for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) {
        if (n->flags) {
            ASSERT_TRUE(Set_Flags(root + "/" + n->path, n->flags)) << n->path;
        }
    }
    if (root_flags) {
        ASSERT_TRUE(Set_Flags(root, root_flags));
    }
}

// A chain of depth folders "d" below root, a file and a link out of the
// tree at its bottom: deeper than a path can name, made one level at a time.
void Make_Deep(const std::string &root, int depth, const std::string &outside)
{
    Make_Dirs(root);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << i;
        int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(sub, 0) << i;
        fd = sub;
    }
    int file = openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(write(file, "bottom", 6), 6);
    close(file);
    EXPECT_EQ(symlinkat(outside.c_str(), fd, "out"), 0);
    close(fd);
}

constexpr int kDeep = 4200;

using RemoveTree = Sandboxed;

}  // namespace

// Any depth is removed and measured, with a few descriptors (far fewer than
// levels), never following the link at the bottom.
TEST_F(RemoveTree, AnyDepthGoesWholeWithFewDescriptors)
{
    const std::string tree = "/tmp/pellucor-test/deep", outside = "/tmp/pellucor-test/outside";
    Make_Dirs(outside);
    Write_File(outside + "/keep", "keep");
    Make_Deep(tree, kDeep, outside);
    const uint64_t du = std::stoull(Capture({"du", "-s", "-x", "-B1", tree}));
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit few = {64, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    uint64_t bytes = 0;
    EXPECT_EQ(Measure_Tree(tree.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, du);
    EXPECT_EQ(Remove_Folder_Tree(tree.c_str(), 0, nullptr), 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(Read_File(outside + "/keep"), "keep");
}

TEST_F(RemoveTree, DropsTheMarksInsideTheTreeOnly)
{
    const std::string base = "/tmp/pellucor-test/markable";
    Make_Markable(base);
    const std::string tree = base + "/tree", outside = base + "/outside";
    Write_File(outside, "keep");
    ASSERT_TRUE(Set_Flags(outside, kImmutable));

    // The whole tree goes, the folder given included.
    Lay_Out(tree, kTree, kImmutable);
    EXPECT_EQ(Remove_Folder_Tree(tree.c_str(), 0, nullptr), 0);
    EXPECT_FALSE(Exists(tree)) << testing::PrintToString(List_Dir(tree));
    EXPECT_NE(Flags(outside) & kImmutable, 0);

    // A marked file given as the tree.
    const std::string single = base + "/single";
    Write_File(single, "x");
    ASSERT_TRUE(Set_Flags(single, kImmutable | kAppend));
    EXPECT_EQ(Remove_Folder_Tree(single.c_str(), 0, nullptr), 0);
    EXPECT_FALSE(Exists(single));

    // The folder above the tree is not the tree's: its mark stays, and the
    // removal says it could not finish.
    const std::string holder = base + "/holder";
    Lay_Out(holder + "/tree", kTree, 0);
    ASSERT_TRUE(Set_Flags(holder, kAppend));
    EXPECT_EQ(Remove_Folder_Tree((holder + "/tree").c_str(), 0, nullptr), -EPERM);
    EXPECT_TRUE(List_Dir(holder + "/tree").empty());
    EXPECT_NE(Flags(holder) & kAppend, 0);
    ASSERT_TRUE(Set_Flags(holder, 0, kAppend));

    // Nor is another file system mounted inside: its marked file stays marked.
    Lay_Out(tree, kTree, 0);
    Make_Dirs(tree + "/mnt");
    ASSERT_EQ(mount("tmpfs", (tree + "/mnt").c_str(), "tmpfs", 0, nullptr), 0);
    Write_File(tree + "/mnt/inside", "mounted");
    bool mount_keeps = Set_Flags(tree + "/mnt/inside", kImmutable);
    EXPECT_EQ(Remove_Folder_Tree(tree.c_str(), 0, nullptr), -EBUSY);
    EXPECT_EQ(List_Dir(tree), std::vector<std::string>{"mnt"});
    EXPECT_EQ(Read_File(tree + "/mnt/inside"), "mounted");
    if (mount_keeps) {
        EXPECT_NE(Flags(tree + "/mnt/inside") & kImmutable, 0);
    }
    ASSERT_EQ(umount2((tree + "/mnt").c_str(), MNT_DETACH), 0);
    EXPECT_EQ(Remove_Folder_Tree(tree.c_str(), 0, nullptr), 0);
    EXPECT_FALSE(Exists(tree));
}

// ---- A reset through the real CGI -------------------------------------------

namespace {

const std::string kRootfs = std::string(kApp) + "/containers/box/rootfs";

struct Leftover {
    const char *what;
    std::vector<Node> nodes;  // below the old root filesystem
    int depth = 0;            // of a chain of folders below it ("deep")
};

void PrintTo(const Leftover &l, std::ostream *os) { *os << l.what; }

class Reset : public Sandboxed, public ::testing::WithParamInterface<Leftover> {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{"box", "Box", "http://127.0.0.1:9/unused.tar.xz", "no"}});
        Make_Markable(std::string(kApp) + "/containers/box");
        Make_Busybox_Container("box");
        Write_Settings("box", "eth0", 0, 0, 0, 0);
        // The cached image: a reset unpacks it without a transfer.
        const std::string image = std::string(kApp) + "/box/box.tar.xz";
        Make_Dirs(std::string(kApp) + "/box");
        fx::Write_Archive(image, fx::Busybox_Rootfs("fresh"));
        Write_File(image + ".md5sum", fx::Md5_Hex(Read_File(image)) + "  box.tar.xz\n");
        cookie = Login();
    }
    void TearDown() override { Stop_All_Container(); }

    // get-progress until the install ends (or a bound passes).
    std::string Wait_End()
    {
        std::string last;
        for (int i = 0; i < 900; ++i) {
            last = Cgi("act=get-progress&name=box", cookie).out;
            if (last.find("\"status\": \"finish\"") != std::string::npos ||
                last.find("\"status\": \"error\"") != std::string::npos)
                break;
            usleep(100000);
        }
        return last;
    }

    std::string cookie;
};

}  // namespace

TEST_P(Reset, LeavesAFreshRootFilesystem)
{
    Lay_Out(kRootfs, GetParam().nodes, 0);
    if (GetParam().depth > 0) Make_Deep(kRootfs + "/deep", GetParam().depth, "/etc");
    EXPECT_EQ(Cgi("act=reset&name=box", cookie, "POST").out, std::string(kHeader) + "{ \"success\": true }\n");
    EXPECT_EQ(Wait_End(), std::string(kHeader) + "{ \"success\": true, \"status\": \"finish\" }\n");
    std::set<std::string> image;
    for (const fx::Item &item : fx::Busybox_Rootfs()) image.insert(item.path);
    for (const Node &n : GetParam().nodes) {
        struct stat st;
        bool from_image = image.count(std::string("rootfs/") + n.path) != 0;
        EXPECT_EQ(lstat((kRootfs + "/" + n.path).c_str(), &st) == 0, from_image) << n.path;
    }
    EXPECT_EQ(Read_File(kRootfs + "/etc/marker"), "fresh");
    EXPECT_EQ(Flags(kRootfs + "/etc/marker") & (kImmutable | kAppend), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Reset,
                         ::testing::Values(
                             // Nothing the image brings collides: before, the reset said "finish"
                             // over a root filesystem that still held them.
                             Leftover{"BesideTheImage", kTree},
                             // A marked file where the image puts one of its own.
                             Leftover{"WhereTheImageWrites",
                                      {{"etc", Kind::Dir, kAppend}, {"etc/marker", Kind::File, kImmutable}}},
                             // Deeper than the removal went before: the reset failed with 5401.
                             Leftover{"FourThousandTwoHundredDeep", {}, kDeep}),
                         [](const ::testing::TestParamInfo<Leftover> &info) { return std::string(info.param.what); });

// remove-container of a root filesystem nested deeper than a path can name.
TEST_F(Reset, RemoveTakesADeepTree)
{
    Make_Deep(kRootfs + "/deep", kDeep, "/etc");
    const std::string reply = Cgi("act=remove-container&name=box", cookie, "POST").out;
    EXPECT_EQ(reply.rfind(std::string(kHeader) + "{ \"success\": true, \"freed\": ", 0), 0u) << reply;
    EXPECT_FALSE(Exists(kRootfs));
    for (const std::string &entry : List_Dir(std::string(kApp) + "/containers/box"))
        EXPECT_NE(entry.rfind(".removing", 0), 0u) << entry;
}
