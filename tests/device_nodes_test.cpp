// No device of the NAS reaches a container through a device node: not one
// its image ships, not one an older unpack left in its tree, not one that
// turns up in its tree while it runs. The NAS's "disk" here is a loop device
// over a small file with a marker.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "failure_reason.h"
#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;
using fx::Item;
using fx::Kind;

namespace {

const std::string kName = "dev";
const std::string kFolder = std::string(kApp) + "/containers/" + kName;
const std::string kRootfs = kFolder + "/rootfs";
const std::string kBacking = "/tmp/pellucor-test/disk.img";
const std::string kImage = "/tmp/pellucor-test/dev.tar.xz";
const std::string kMarker = "NAS-DISK-MARKER";

// The device nodes below path (never through a link), as paths.
void Find_Nodes(const std::string &path, std::vector<std::string> &out)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) out.push_back(path);
    if (!S_ISDIR(st.st_mode)) return;
    for (const std::string &n : List_Dir(path)) Find_Nodes(path + "/" + n, out);
}

class Device_Nodes : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{kName, "Dev", "u", "no"}});
        Write_File(kBacking, kMarker + std::string(1 << 20, '\0'));
        loop = Capture({"losetup", "-f", "--show", kBacking});
        while (!loop.empty() && loop.back() == '\n') loop.pop_back();
        ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;
        disk = Lstat(loop).st_rdev;
    }
    void TearDown() override
    {
        Stop_All_Container();
        if (!loop.empty()) pt::Run({"losetup", "-d", loop}, false);
    }

    // What container root gets from the node at path inside: the marker
    // read, a write that lands, or neither.
    void Expect_Disk_Out_Of_Reach(const std::string &path)
    {
        SCOPED_TRACE(path);
        std::string out;
        EXPECT_NE(In_Container(kName, "head -c " + std::to_string(kMarker.size()) + " " + path, &out), 0) << out;
        EXPECT_EQ(out.find(kMarker), std::string::npos) << out;
        In_Container(kName, "[ -b " + path + " ] && printf pwned > " + path);
        EXPECT_EQ(Read_File(kBacking).compare(0, kMarker.size(), kMarker), 0) << "the container wrote the disk";
    }

    // A node of the disk's numbers that container root may open (mode 666, its own).
    void Make_Disk_Node(const std::string &path, unsigned owner)
    {
        ASSERT_EQ(mknod(path.c_str(), S_IFBLK | 0666, disk), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
    }

    std::string loop;
    dev_t disk = 0;
};

}  // namespace

// The image's device nodes are passed over and counted; its named pipe is
// kept. Inside, root finds no node of the disk and can make none.
TEST_F(Device_Nodes, ImageBringsNoDeviceNode)
{
    Make_Container_Folder(kName);
    Write_Settings(kName, "eth0", 0, 0, 0, 0);
    std::vector<Item> items = fx::Busybox_Rootfs();
    const std::vector<Item> nodes = {
        {Kind::Block, "rootfs/disk", "", 0666, 0, 0, 1600000000, 0, disk},
        {Kind::Block, "rootfs/dev/sda", "", 0666, 0, 0, 1600000000, 0, disk},
        {Kind::Char, "rootfs/mem", "", 0666, 0, 0, 1600000000, 0, makedev(1, 1)},
        {Kind::Hardlink, "rootfs/disk-again", "rootfs/disk"},
        {Kind::Fifo, "rootfs/pipe", "", 0600},
    };
    items.insert(items.end(), nodes.begin(), nodes.end());
    fx::Write_Archive(kImage, items);

    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0);

    int skipped = -1, devices = -1, no_space = -1;
    Get_Unpack_Report(&skipped, nullptr);
    Get_Unpack_Findings(&devices, &no_space);
    EXPECT_EQ(skipped, 4);
    EXPECT_EQ(devices, 4);
    EXPECT_EQ(no_space, 0);
    std::vector<std::string> found;
    Find_Nodes(kRootfs, found);
    EXPECT_TRUE(found.empty()) << found[0];
    EXPECT_TRUE(S_ISFIFO(Lstat(kRootfs + "/pipe").st_mode));
    EXPECT_EQ(Read_File(kRootfs + "/etc/marker"), "from-image");

    ASSERT_EQ(Start_Container(kName.c_str(), 0), 0);
    for (const char *path : {"/disk", "/disk-again", "/dev/sda"}) Expect_Disk_Out_Of_Reach(path);
    const std::string numbers = std::to_string(major(disk)) + " " + std::to_string(minor(disk));
    EXPECT_NE(In_Container(kName, "mknod /tmp/disk b " + numbers + " && head -c 4 /tmp/disk"), 0);
    EXPECT_NE(In_Container(kName, "mknod /dev/disk b " + numbers + " && head -c 4 /dev/disk"), 0);
    EXPECT_EQ(In_Container(kName, "echo x > /dev/null && head -c 1 /dev/urandom > /dev/null"), 0)
        << "LXC's own /dev works";
}

// A tree unpacked before images were kept from bringing nodes: the next start
// removes them (overlay whiteouts, 0:0, stay) and the disk stays out of reach.
TEST_F(Device_Nodes, StartClearsNodesOfAnOlderTree)
{
    Make_Busybox_Container(kName);
    Write_Settings(kName, "eth0", 0, 0, 0, 0);
    Make_Dirs(kRootfs + "/var/upper");
    Make_Disk_Node(kRootfs + "/disk", 0);
    Make_Disk_Node(kRootfs + "/var/upper/sda", 0);
    ASSERT_EQ(mknod((kRootfs + "/var/upper/.gone").c_str(), S_IFCHR | 0600, makedev(0, 0)), 0);

    ASSERT_EQ(Start_Container(kName.c_str(), 0), 0);

    std::vector<std::string> found;
    Find_Nodes(kRootfs, found);
    EXPECT_EQ(found, std::vector<std::string>{kRootfs + "/var/upper/.gone"});
    Expect_Disk_Out_Of_Reach("/disk");
    Expect_Disk_Out_Of_Reach("/var/upper/sda");

    // Once for a tree: a later start walks it no more (a node made there
    // since is out of reach all the same).
    EXPECT_TRUE(Exists(kFolder + "/nodes-cleared"));
    Stop_All_Container();
    Make_Disk_Node(kRootfs + "/later", kIdBase);
    ASSERT_EQ(Start_Container(kName.c_str(), 0), 0);
    EXPECT_TRUE(Exists(kRootfs + "/later"));
    Expect_Disk_Out_Of_Reach("/later");
}

// However deep an older tree hides a node, the start finds it, with few
// descriptors: a walk that held one a level failed the start.
TEST_F(Device_Nodes, StartClearsANodeAtAnyDepth)
{
    Make_Busybox_Container(kName);
    Write_Settings(kName, "eth0", 0, 0, 0, 0);
    constexpr int kDepth = 4200;
    auto descend = [](int depth) {
        int fd = open(kRootfs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < depth && fd >= 0; ++i) {
            mkdirat(fd, "d", 0755);
            int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        return fd;
    };
    int bottom = descend(kDepth);
    ASSERT_GE(bottom, 0);
    ASSERT_EQ(mknodat(bottom, "sda", S_IFBLK | 0666, makedev(7, 0)), 0);
    close(bottom);
    struct rlimit few = {256, 256}, old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const int started = Start_Container(kName.c_str(), 0);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(started, 0) << Get_Failure_Reason();
    bottom = descend(kDepth);
    ASSERT_GE(bottom, 0);
    EXPECT_NE(faccessat(bottom, "sda", F_OK, AT_SYMLINK_NOFOLLOW), 0);
    close(bottom);
}

// A node that turns up in the tree while the container runs (made by the
// NAS's root, owned by the container's root) opens nothing: the root
// filesystem is nodev, and its root can't lift that.
TEST_F(Device_Nodes, RunningContainerCantUseNodesInItsTree)
{
    Make_Busybox_Container(kName);
    Write_Settings(kName, "eth0", 0, 0, 0, 0);
    ASSERT_EQ(Start_Container(kName.c_str(), 0), 0);
    EXPECT_EQ(In_Container(kName, "grep '^[^ ]* / ' /proc/mounts | grep -q nodev"), 0) << "root filesystem nodev";
    // The NAS's nodev bind it is taken from: closed to NAS users as the
    // container's folder is.
    struct stat bound = Lstat(std::string(kApp) + "/containers/.rootfs-nodev/" + kName);
    EXPECT_EQ(bound.st_uid, 0u);
    EXPECT_EQ(bound.st_gid, kIdBase);
    EXPECT_EQ(bound.st_mode & 07777, 0710u);
    // The bind itself is gone from the NAS once the container has its copy:
    // left there, it would hold the tree after a removal.
    EXPECT_EQ(Read_File("/proc/self/mountinfo").find("/.rootfs-nodev/"), std::string::npos);
    Make_Disk_Node(kRootfs + "/disk", kIdBase);
    ASSERT_EQ(mknod((kRootfs + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chmod((kRootfs + "/null").c_str(), 0666), 0);
    ASSERT_EQ(lchown((kRootfs + "/null").c_str(), kIdBase, kIdBase), 0);

    struct Case {
        const char *what, *script;
        bool opens;
    } cases[] = {
        {"the disk on the nodev root", "head -c 4 /disk", false},
        {"null on the nodev root", "echo x > /null", false},
        {"lifting nodev", "mount -o remount,bind,dev /", false},
        {"the disk after trying to lift nodev", "mount -o remount,bind,dev / ; head -c 4 /disk", false},
        {"null after trying to lift nodev", "mount -o remount,bind,dev / ; echo x > /null", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(In_Container(kName, c.script, &out) == 0, c.opens) << out;
        EXPECT_EQ(out.find(kMarker), std::string::npos) << out;
    }
    Expect_Disk_Out_Of_Reach("/disk");
}
