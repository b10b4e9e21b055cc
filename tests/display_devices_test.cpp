// The NAS's display devices in a container that drives the HDMI output.
// This machine has no GPU: the test's own /dev (a tmpfs) holds stand-in
// nodes with the null device's numbers, owned by the NAS's groups as a real
// NAS has them, and a busybox container opens them as its root and as users
// of its own groups.
#include <fcntl.h>
#include <lxc/attach_options.h>
#include <lxc/lxccontainer.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

const std::string kFolder = std::string(kApp) + "/containers/disp";
const std::string kHostDev = "/tmp/pellucor-test/host-dev";

// The NAS's groups: the test's /etc has tty 5, audio 29 and video 44 from the
// machine; render and input get numbers the container does not use for them.
constexpr gid_t kNasRender = 4109, kNasInput = 4105;
// The container's own groups of the same names.
const char *const kContainerGroups = "root:x:0:\ntty:x:5:\naudio:x:29:\nvideo:x:44:\ninput:x:101:\nrender:x:102:\n";

struct Stand_In {
    const char *path;
    gid_t gid;
    unsigned mode;
};
const Stand_In kNodes[] = {
    {"/dev/dri/card0", 44, 0660},
    {"/dev/dri/renderD128", kNasRender, 0660},
    {"/dev/fb0", 44, 0660},
    {"/dev/input/event0", kNasInput, 0660},
    {"/dev/input/mice", kNasInput, 0660},
    {"/dev/snd/controlC0", 29, 0660},
    {"/dev/snd/pcmC0D0p", 29, 0660},
    {"/dev/tty7", 5, 0620},
    {"/dev/tty8", 5, 0620},  // not the display's terminal: never given
};

// Exit status of script run inside the container as uid:gid (container ids).
int Run_As(const std::string &script, uid_t uid, gid_t gid)
{
    lxc_container *c = lxc_container_new("disp", (std::string(kApp) + "/containers").c_str());
    if (!c) return -1;
    lxc_attach_options_t opts = LXC_ATTACH_OPTIONS_DEFAULT;
    opts.uid = uid;
    opts.gid = gid;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    opts.stdout_fd = null;
    opts.stderr_fd = null;
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    int status = c->attach_run_wait(c, &opts, argv[0], argv);
    close(null);
    lxc_container_put(c);
    return status;
}

// A character device there that opens for reading and writing (never a file
// made by the opening).
bool Opens(const std::string &path, uid_t uid, gid_t gid)
{
    return Run_As("[ -c " + path + " ] && exec 3<>" + path, uid, gid) == 0;
}

class Display_Devices : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Make_Test_Dev();
        std::string groups = Read_File("/etc/group");
        Write_File("/etc/group", groups + "render:x:" + std::to_string(kNasRender) +
                                     ":\ninput:x:" + std::to_string(kNasInput) + ":\n");
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Make_Busybox_Container("disp");
        Write_File(kFolder + "/rootfs/etc/group", kContainerGroups);
        Write_File(kFolder + "/rootfs/etc/passwd", "root:x:0:0:root:/:/bin/sh\n");
    }
    void TearDown() override { Stop_All_Container(); }

    // A /dev of the test's own: the machine's basic nodes bound in, and the
    // stand-ins beside them.
    static void Make_Test_Dev()
    {
        Make_Dirs(kHostDev);
        ASSERT_EQ(mount("/dev", kHostDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
        for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
            std::string path = std::string("/dev/") + n;
            Write_File(path, "");
            ASSERT_EQ(mount((kHostDev + "/" + n).c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << n;
        }
        Make_Dirs("/dev/pts");
        ASSERT_EQ(mount((kHostDev + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr), 0);
        ASSERT_EQ(symlink("pts/ptmx", "/dev/ptmx"), 0);
        for (const char *d : {"/dev/dri", "/dev/input/by-id", "/dev/snd"}) Make_Dirs(d);
        for (const Stand_In &n : kNodes) {
            ASSERT_EQ(mknod(n.path, S_IFCHR | n.mode, makedev(1, 3)), 0) << n.path;
            ASSERT_EQ(chown(n.path, 0, n.gid), 0);
            ASSERT_EQ(chmod(n.path, n.mode), 0);
        }
        // Links beside the nodes are not devices of their own.
        ASSERT_EQ(symlink("../event0", "/dev/input/by-id/usb-keyboard-event-kbd"), 0);
    }

    void Start(int hdmi, const char *support = "yes")
    {
        Write_Catalog({{"disp", "Display", "u", support}});
        Write_Settings("disp", "eth0", hdmi);
        Stop_All_Container();
        ASSERT_EQ(Start_Container("disp", 0), 0);
    }
};

}  // namespace

// Who may open what inside a container that drives the HDMI output: its
// root everything given, its users what their group allows.
TEST_F(Display_Devices, HdmiOnGivesTheDevicesToTheContainersGroups)
{
    Start(1);
    struct Case {
        const char *path;
        uid_t uid;
        gid_t gid;
        bool opens;
    };
    const Case cases[] = {
        {"/dev/dri/card0", 0, 0, true},
        {"/dev/dri/card0", 1000, 44, true},  // video
        {"/dev/dri/card0", 1000, 1000, false},
        {"/dev/dri/renderD128", 1000, 102, true},  // render, by name
        {"/dev/dri/renderD128", 1000, 44, false},
        {"/dev/fb0", 1000, 44, true},
        {"/dev/input/event0", 1000, 101, true},  // input, by name
        {"/dev/input/mice", 0, 0, true},
        {"/dev/input/mice", 1000, 1000, false},
        {"/dev/snd/controlC0", 1000, 29, true},  // audio
        {"/dev/snd/pcmC0D0p", 1000, 1000, false},
        {"/dev/tty7", 0, 0, true},
        {"/dev/tty8", 0, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Opens(c.path, c.uid, c.gid), c.opens) << c.path << " as " << c.uid << ":" << c.gid;
    EXPECT_EQ(Run_As("[ \"$(stat -c '%u:%g %a' /dev/dri/renderD128)\" = '0:102 660' ]", 0, 0), 0);
    EXPECT_EQ(Run_As("[ ! -e /dev/input/by-id ]", 0, 0), 0);
    // The NAS's own nodes are as they were.
    struct stat st = Lstat("/dev/dri/card0");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 44u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// With the setting off, or the container not allowed the HDMI output, none
// of them; a restart after the setting went off takes them away.
TEST_F(Display_Devices, NoneWithoutHdmi)
{
    struct Case {
        int hdmi;
        const char *support;
        bool given;
    };
    for (const Case &c : {Case{1, "yes", true}, Case{0, "yes", false}, Case{1, "no", false}}) {
        Start(c.hdmi, c.support);
        for (const Stand_In &n : kNodes) {
            bool given = c.given && std::string(n.path) != "/dev/tty8";
            EXPECT_EQ(Opens(n.path, 0, 0), given) << n.path << " hdmi " << c.hdmi << " support " << c.support;
        }
        EXPECT_EQ(Exists(kFolder + "/devices"), c.given);
    }
}

// The container's group file is the container's: a link out of its root
// filesystem is not followed, the copies then belong to its root group.
TEST_F(Display_Devices, GroupFileLinkIsNotFollowed)
{
    Write_File("/tmp/pellucor-test/group", "video:x:77:\n");
    std::string group = kFolder + "/rootfs/etc/group";
    ASSERT_EQ(unlink(group.c_str()), 0);
    ASSERT_EQ(symlink("/tmp/pellucor-test/group", group.c_str()), 0);
    Start(1);
    struct stat st = Lstat(kFolder + "/devices/dri/card0");
    EXPECT_EQ(st.st_uid, kIdBase);
    EXPECT_EQ(st.st_gid, kIdBase);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// The container's device rules allow LXC's defaults and, with HDMI on, the
// copied display devices, nothing else: a DRM node of a driver this machine
// lacks gets as far as the kernel's "no such device", while a node that turns
// up among the copies (not on the nodev root filesystem) with another
// device's numbers is refused by the rules.
TEST_F(Display_Devices, DeviceRulesAllowTheDisplayDevicesOnly)
{
    ASSERT_EQ(mknod("/dev/dri/card1", S_IFCHR | 0660, makedev(226, 1)), 0);
    Start(1);
    const std::string kmsg = kFolder + "/devices/dri/kmsg";
    ASSERT_EQ(mknod(kmsg.c_str(), S_IFCHR | 0666, makedev(1, 11)), 0);
    ASSERT_EQ(chmod(kmsg.c_str(), 0666), 0);
    ASSERT_EQ(lchown(kmsg.c_str(), kIdBase, kIdBase), 0);
    struct Case {
        const char *script, *says;
    } cases[] = {
        {"exec 3<> /dev/dri/card1", "No such device"},
        {"exec 3> /dev/dri/kmsg", "not permitted"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_NE(In_Container("disp", c.script, &out), 0) << c.script;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.script << ": " << out;
    }
    EXPECT_EQ(In_Container("disp", "exec 3> /dev/null"), 0);
}
