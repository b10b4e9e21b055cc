// Starting, stopping, restarting and hiding real containers.
#include <dirent.h>
#include <lxc/lxccontainer.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "file_lock.h"
#include "harness.h"
#include "korvane_linux.h"
#include "nas_net.h"
#include "paths.h"

using namespace pt;

namespace {

// Runs the container calls against busybox containers on a NAS set up with two interfaces, and
// checks the return codes together with what the system shows afterwards: running state, bridge
// ports, mounts, files and the catalog. The fixture prepares the catalog, the settings and two
// containers on eth0's bridge, and each test then rewrites settings to steer the next start or
// restart. Containers outlive the calls that start them, so teardown stops whatever a test left
// running.
const std::string kNas = "[Network]\nInterfaces = eth0 eth1\nDefault_Interface = eth0\n";

class Lifecycle : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf(kNas);
        Make_Nas_Interface("eth0", false);
        Make_Nas_Interface("eth1", false);
        // "nodef" gets a catalog entry and settings but no container, which is the case the -61
        // results below depend on.
        Write_Catalog({{"a", "A", "u", "no"}, {"b", "B", "u", "no"}, {"nodef", "N", "u", "no"}});
        Make_Busybox_Container("a", "eth0-br", "10.172.5.2/24");
        Make_Busybox_Container("b", "eth0-br", "10.172.5.3/24");
        Write_Settings("a", "eth0", 0, 0, 0, 0);
        // The last value turns the share on: b's start must copy share-enable, while a 0 there
        // makes it use share-disable.
        Write_Settings("b", "eth0", 0, 0, 0, 1);
        Write_Settings("nodef", "eth0", 0, 0, 0, 0);
    }
    // Also runs when an ASSERT ends a test early, so a half-finished test does not leave its
    // container to the next one.
    void TearDown() override { Stop_All_Container(); }
};

// An init that leaves a note in its root filesystem when the halt signal
// (LXC's default, SIGPWR) ends it: a clean stop shows after the container
// is gone, a kill leaves no note.
void Init_Noting_Halts(const std::string &name)
{
    Write_File(std::string(kApp) + "/containers/" + name + "/rootfs/init",
               "#!/bin/sh\ntrap 'echo halted > /halted; exit 0' PWR\nwhile true; do sleep 1 & wait $!; done\n", 0755);
}

}  // namespace

// Whatever stops a container gives its init the halt signal and the time to
// end: a stop, the start of another, a restart, a stop of all, hiding it.
TEST_F(Lifecycle, EveryStopHaltsTheContainer)
{
    struct Case {
        const char *what;
        std::function<void()> stop;
        bool runs_after;
    } cases[] = {
        {"a stop", [] { EXPECT_EQ(Stop_Container("a"), 0); }, false},
        {"the start of another", [] { EXPECT_EQ(Start_Container("b", 2), 0); }, false},
        {"a restart", [] { EXPECT_EQ(Restart_Container("a"), 0); }, true},
        {"a stop of all", [] { Stop_All_Container(); }, false},
        {"hiding it", [] { EXPECT_EQ(Hide_Container("a", false), 0); }, false},
    };
    const std::string note = std::string(kApp) + "/containers/a/rootfs/halted";
    Init_Noting_Halts("a");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Stop_All_Container();
        unlink(note.c_str());
        ASSERT_EQ(Start_Container("a", 2), 0);
        c.stop();
        EXPECT_EQ(Read_File(note), "halted\n") << "killed, not halted";
        EXPECT_EQ(Running("a"), c.runs_after);
    }
}

// A running container can always be stopped, also when its folder (its
// configuration with it) was deleted from under it.
TEST_F(Lifecycle, ARunningContainerWhoseFolderIsGoneIsStopped)
{
    ASSERT_EQ(Start_Container("a", 2), 0);
    pt::Run({"rm", "-rf", std::string(kApp) + "/containers/a"});
    ASSERT_TRUE(Runs_Undefined("a"));
    EXPECT_EQ(Stop_Container("a"), 0);
    EXPECT_FALSE(Runs_Undefined("a"));
    EXPECT_EQ(Stop_Container("a"), -61);
}

TEST_F(Lifecycle, StartResults)
{
    EXPECT_EQ(Start_Container("a", -1), -1);
    EXPECT_FALSE(Running("a"));
    EXPECT_EQ(Start_Container("nodef", 2), -61);
    EXPECT_EQ(Start_Container("unlisted", 2), -230);  // no settings file

    ASSERT_EQ(Start_Container("a", 0), 0);
    EXPECT_TRUE(Running("a"));
    EXPECT_EQ(Start_Container("a", 2), -114);
    EXPECT_TRUE(Running("a"));  // refusing a running container stops nothing

    // One at a time; the share setting was written from its template.
    ASSERT_EQ(Start_Container("b", 2), 0);
    EXPECT_FALSE(Running("a"));
    EXPECT_TRUE(Running("b"));
    EXPECT_EQ(Read_File(std::string(kApp) + "/containers/b/share"),
              Read_File(std::string(kApp) + "/etc/default/share-enable"));
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 1);
}

TEST_F(Lifecycle, FailedNetworkLeavesOthersStopped)
{
    ASSERT_EQ(Start_Container("a", 2), 0);
    Write_Settings("b", "eth7", 0, 0, 0, 0);  // an interface the NAS does not have
    EXPECT_EQ(Start_Container("b", 2), -64);
    // The running container is stopped before the new one's network is tried, so a failed start
    // ends with neither running.
    EXPECT_FALSE(Running("a"));
    EXPECT_FALSE(Running("b"));
    // A missing share template: -19.
    Write_Settings("b", "eth0", 0, 0, 0, 0);
    unlink((std::string(kApp) + "/etc/default/share-disable").c_str());
    EXPECT_EQ(Start_Container("b", 2), -19);
}

// Ports of a bridge other than the NAS interface itself: the containers' veths.
int Container_Ports(const std::string &bridge)
{
    int n = 0;
    std::string dir = "/sys/class/net/" + bridge + "/brif";
    // A bridge that does not exist has no brif folder and counts as 0 ports, the same as an empty
    // one.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "veth", 4) == 0) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(Lifecycle, RestartTakesTheNewNetworkAndShare)
{
    ASSERT_EQ(Start_Container("a", 2), 0);
    EXPECT_EQ(Container_Ports("eth0-br"), 1);
    ASSERT_EQ(Set_Network("a", "eth1", "eth0"), 0);
    Write_Settings("a", "eth1", 0, 0, 0, 1);
    ASSERT_EQ(Restart_Container("a"), 0);
    EXPECT_EQ(Container_Ports("eth1-br"), 1);
    EXPECT_EQ(Container_Ports("eth0-br"), 0);
    lxc_container *c = nullptr;
    ASSERT_EQ(Get_Container("a", &c), 0);
    // Read through the container's init process, because its mounts are in its own namespace and
    // the test's own list would not show them.
    std::string mounts = Read_File("/proc/" + std::to_string(c->init_pid(c)) + "/mounts");
    lxc_container_put(c);
    EXPECT_NE(mounts.find("/mnt/share"), std::string::npos) << mounts;
}

TEST_F(Lifecycle, StopAndRestart)
{
    EXPECT_EQ(Stop_Container("nodef"), -61);
    EXPECT_EQ(Stop_Container("a"), -114);
    EXPECT_EQ(Restart_Container("a"), 0);
    EXPECT_FALSE(Running("a"));  // a stopped container stays stopped
    ASSERT_EQ(Start_Container("a", 2), 0);
    lxc_container *c = nullptr;
    ASSERT_EQ(Get_Container("a", &c), 0);
    pid_t before = c->init_pid(c);
    lxc_container_put(c);
    EXPECT_EQ(Restart_Container("a"), 0);
    ASSERT_EQ(Get_Container("a", &c), 0);
    EXPECT_TRUE(c->is_running(c));
    // A new init pid proves a real restart; is_running alone would also pass if the call had done
    // nothing.
    EXPECT_NE(c->init_pid(c), before);
    lxc_container_put(c);
    EXPECT_EQ(Stop_Container("a"), 0);
    EXPECT_FALSE(Running("a"));
}

TEST_F(Lifecycle, StartAutoStartsTheMarkedContainer)
{
    Write_Settings("a", "eth0", 0, 0, 1, 0);
    Write_Settings("b", "eth0", 0, 0, 2, 0);  // only exactly 1 counts
    Start_Auto_Container();
    EXPECT_TRUE(Running("a"));
    EXPECT_FALSE(Running("b"));
}

TEST_F(Lifecycle, HideContainer)
{
    EXPECT_EQ(Hide_Container("unlisted", false), -22);
    EXPECT_EQ(Hide_Container("nodef", false), -61);
    EXPECT_EQ(Is_Name_Correct("nodef"), 1);  // catalog unchanged

    ASSERT_EQ(Start_Container("a", 2), 0);
    EXPECT_EQ(Hide_Container("a", false), 0);
    EXPECT_FALSE(Running("a"));
    EXPECT_EQ(Is_Name_Correct("a"), 0);
    EXPECT_TRUE(Exists(std::string(kApp) + "/containers/a/rootfs"));

    // Two records, so that removing b can be seen to take its own and leave "other".
    _T_PROGRESS_DATA_ rec{};
    rec.status = 3;
    ASSERT_EQ(Set_Install_Progress("b", &rec), 0);
    ASSERT_EQ(Set_Install_Progress("other", &rec), 0);
    ASSERT_EQ(Start_Container("b", 2), 0);
    // Checked while b runs, so that the absence asserted after hiding means the file was removed,
    // not that it never existed.
    EXPECT_TRUE(Exists("/var/lib/nas/dnsmasq-hosts/b"));
    EXPECT_EQ(Hide_Container("b", true), 0);
    EXPECT_FALSE(Exists(std::string(kApp) + "/containers/b"));
    EXPECT_FALSE(Exists("/var/lib/nas/dnsmasq-hosts/b")) << "its DHCP host record goes too";
    EXPECT_EQ(Get_Install_Progress("b", &rec), -61);
    EXPECT_EQ(Get_Install_Progress("other", &rec), 0);
    EXPECT_EQ(Is_Name_Correct("b"), 0);
    EXPECT_EQ(Is_Name_Correct("nodef"), 1);
}

// A removal while an install holds the progress file is refused before
// anything changes: the catalog entry, the folder and the progress entry stay.
TEST_F(Lifecycle, HideRefusedDuringAnInstallChangesNothing)
{
    _T_PROGRESS_DATA_ rec{};
    rec.status = 3;
    ASSERT_EQ(Set_Install_Progress("a", &rec), 0);
    pid_t installer = Hold_Lock_Elsewhere(PROGRESS_LOCK_NAME);
    ASSERT_GT(installer, 0);
    EXPECT_EQ(Hide_Container("a", true), -37);
    EXPECT_EQ(Is_Name_Correct("a"), 1);
    EXPECT_TRUE(Exists(std::string(kApp) + "/containers/a/rootfs/init"));
    EXPECT_EQ(Get_Install_Progress("a", &rec), 0);
    kill(installer, SIGKILL);
    waitpid(installer, nullptr, 0);
    // Once the install is over, the removal goes through whole.
    EXPECT_EQ(Hide_Container("a", true), 0);
    EXPECT_EQ(Is_Name_Correct("a"), 0);
    EXPECT_FALSE(Exists(std::string(kApp) + "/containers/a"));
    EXPECT_EQ(Get_Install_Progress("a", &rec), -61);
}

TEST_F(Lifecycle, HideWaitsForTheGlobalLock)
{
    pid_t holder = Hold_Lock_Elsewhere("korvane_linux_lxc");
    // Must stop the test here on failure: kill() with 0 or -1 would signal the whole process group
    // or every process it may reach.
    ASSERT_GT(holder, 0);
    EXPECT_EQ(Hide_Container("a", false), -37);
    EXPECT_EQ(Is_Name_Correct("a"), 1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}
