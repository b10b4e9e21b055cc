// What root inside a running container can't do to the NAS: containers run
// in user namespaces of their own, with owners from their own block of ids.
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

const std::string kContainers = std::string(kApp) + "/containers";

class Confinement : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{"a", "A", "u", "no"}, {"b", "B", "u", "no"}});
        Make_Busybox_Container("a", "eth0-br", "10.172.5.2/24");
        Make_Busybox_Container("b", "eth0-br", "10.172.5.3/24");
        Write_Settings("a", "eth0", 0, 0, 0, 1);
        Write_Settings("b", "eth0", 0, 0, 0, 0);
    }
    void TearDown() override { Stop_All_Container(); }
};

}  // namespace

// Each route writes back the value it reads, so a test that fails here
// changes nothing on the NAS.
TEST_F(Confinement, ContainerRootHasNoPowerOverTheNas)
{
    ASSERT_EQ(Start_Container("a", 0), 0);
    std::string core_before = Read_File("/proc/sys/kernel/core_pattern");
    struct Route {
        const char *what, *script;
    } routes[] = {
        {"root of the NAS", "grep -q '^ *0 *0 ' /proc/self/uid_map"},
        {"a kernel setting",
         "cat /proc/sys/kernel/core_pattern > /tmp/v && cat /tmp/v > /proc/sys/kernel/core_pattern"},
        {"a fresh proc's kernel settings",
         "mkdir -p /tmp/p && mount -t proc proc /tmp/p && cat /tmp/p/sys/kernel/core_pattern > /tmp/v && "
         "cat /tmp/v > /tmp/p/sys/kernel/core_pattern"},
        {"a device node", "mknod /tmp/null c 1 3 && echo x > /tmp/null"},
    };
    for (const Route &r : routes) {
        SCOPED_TRACE(r.what);
        EXPECT_NE(In_Container("a", r.script), 0);
    }
    EXPECT_EQ(In_Container("a", "echo ok > /tmp/writable && id -u | grep -qx 0"), 0) << "root inside";
    EXPECT_EQ(Read_File("/proc/sys/kernel/core_pattern"), core_before);
}

// A container from before id maps: its owners move into its block once, at
// its next start, set-id bits kept; a second container gets a block of its own.
TEST_F(Confinement, OldContainerIsShiftedOnceAndBlocksAreDisjoint)
{
    std::string rootfs = kContainers + "/a/rootfs";
    Write_File(rootfs + "/bin/su-like", "x", 0755);
    ASSERT_EQ(chmod((rootfs + "/bin/su-like").c_str(), 04755), 0);
    Make_Dirs(rootfs + "/home/user");
    ASSERT_EQ(lchown((rootfs + "/home/user").c_str(), 1000, 1000), 0);
    ASSERT_EQ(symlink("busybox", (rootfs + "/bin/link").c_str()), 0);
    ASSERT_EQ(lchown((rootfs + "/bin/link").c_str(), 5, 7), 0);
    ASSERT_EQ(Lstat(rootfs).st_uid, 0u);

    ASSERT_EQ(Start_Container("a", 0), 0);

    struct Owner {
        const char *path;
        unsigned uid, gid, mode;
    } owners[] = {
        {"", kIdBase, kIdBase, 0755},
        {"/bin/busybox", kIdBase, kIdBase, 0},
        {"/bin/su-like", kIdBase, kIdBase, 04755},
        {"/home/user", kIdBase + 1000, kIdBase + 1000, 0755},
        {"/bin/link", kIdBase + 5, kIdBase + 7, 0},
    };
    for (const Owner &o : owners) {
        SCOPED_TRACE(o.path);
        struct stat st = Lstat(rootfs + o.path);
        EXPECT_EQ(st.st_uid, o.uid);
        EXPECT_EQ(st.st_gid, o.gid);
        if (o.mode) {
            EXPECT_EQ(st.st_mode & 07777, o.mode);
        }
    }
    // The container folder: root's, passable by the container's group only.
    struct stat folder = Lstat(kContainers + "/a");
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_gid, kIdBase);
    EXPECT_EQ(folder.st_mode & 07777, 0710u);
    EXPECT_EQ(In_Container("a", "test -u /bin/su-like && stat -c %u:%g /home/user | grep -qx 1000:1000"), 0);

    ASSERT_EQ(Start_Container("b", 0), 0);
    EXPECT_EQ(Lstat(kContainers + "/b/rootfs").st_uid, kIdBase + 65536);
    EXPECT_EQ(Lstat(kContainers + "/b").st_gid, kIdBase + 65536);
    // Later starts keep the block.
    ASSERT_EQ(Start_Container("a", 0), 0);
    EXPECT_EQ(Lstat(rootfs).st_uid, kIdBase);
    EXPECT_NE(Read_File(kContainers + "/a/idmap").find("lxc.idmap = u 0 1000000000 65536"), std::string::npos);
}
