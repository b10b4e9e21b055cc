// get-settings and set-settings: reply forms, what a request changes, the
// network applied at once, restarts, the global lock.
#include <lxc/lxccontainer.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_manager.h"
#include "file_lock.h"
#include "harness.h"
#include "korvane_linux.h"
#include "nas_net.h"

using namespace pt;

namespace {

// xorg starts out enabled, so the hdmi test can see it being switched off.
const std::string kNas =
    "[Network]\nInterfaces = eth0 eth1\nDefault_Interface = eth0\n"
    "[App:xorg]\nEnabled = yes\n";
std::string Settings_File(const char *name)
{
    return Read_File(std::string(kApp) + "/containers/" + name + "/container.conf");
}

// Tells a restart from no restart: the same pid before and after means the container was left
// alone. Returns -1 both when the container can't be had and when it isn't running. The reference
// from Get_Container is dropped on either outcome once it was obtained.
pid_t Init_Pid(const char *name)
{
    lxc_container *c = nullptr;
    if (Get_Container(name, &c) != 0) return -1;
    pid_t p = c->is_running(c) ? c->init_pid(c) : -1;
    lxc_container_put(c);
    return p;
}

class SettingsCgi : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf(kNas);
        Make_Nas_Interface("eth0", false);
        Make_Nas_Interface("eth1", false);
        // plain has no container, only this entry and a settings file, which is enough for
        // get-settings.
        Write_Catalog({{"box", "Box", "u", "yes"}, {"plain", "Plain", "u", "no"}});
        Make_Busybox_Container("box");
        // hdmi 0, remote 1, autostart 1, share_folder 0: the tests below change these or check
        // that they stay.
        Write_Settings("box", "eth0", 0, 1, 1, 0);
        Write_Settings("plain", "ETH0", 0, 0, 0, 1);
        cookie = Login();
    }
    void TearDown() override { Stop_All_Container(); }
    std::string cookie;
};

}  // namespace

TEST_F(SettingsCgi, GetSettingsReplyForms)
{
    EXPECT_EQ(Cgi("act=get-settings&name=box", cookie).out,
              std::string(kHeader) +
                  "{ \"net\": \"eth0\", \"hdmi\": false, \"remote\": true, \"autostart\": true, "
                  "\"share_folder\": false, \"success\": true }\n");
    // Without display support in the catalog the reply leaves out hdmi and remote. The interface
    // stored as ETH0 comes back in lower case.
    EXPECT_EQ(Cgi("act=get-settings&name=plain", cookie).out,
              std::string(kHeader) +
                  "{ \"net\": \"eth0\", \"autostart\": false, \"share_folder\": true, "
                  "\"success\": true }\n");
    EXPECT_EQ(Cgi("act=get-settings&name=zzz", cookie).out,
              std::string(kHeader) + "{ \"success\": false, \"error_code\": 3202, \"error_msg\": \"name\" }\n");
}

TEST_F(SettingsCgi, NameAloneClearsAutostartAndRestartsNothing)
{
    ASSERT_EQ(Start_Container("box", 2), 0);
    pid_t before = Init_Pid("box");
    EXPECT_EQ(Cgi("act=set-settings&name=box", cookie).out, kOk);
    // The fixture stored 1, so a request that leaves autostart out is taken as turning it off, not
    // as keeping it.
    EXPECT_NE(Settings_File("box").find("AUTO_START=0"), std::string::npos);
    EXPECT_EQ(Init_Pid("box"), before);
    // remote and autostart alone restart nothing either.
    EXPECT_EQ(Cgi("act=set-settings&name=box&remote=0&autostart=true", cookie, "POST").out, kOk);
    EXPECT_EQ(Init_Pid("box"), before);
    EXPECT_NE(Settings_File("box").find("VNC_REMOTE=0"), std::string::npos);
    // The request sent the word true; the file holds it as 1.
    EXPECT_NE(Settings_File("box").find("AUTO_START=1"), std::string::npos);
}

TEST_F(SettingsCgi, NetworkChangeAppliesAtOnceAndRestarts)
{
    ASSERT_EQ(Start_Container("box", 2), 0);
    pid_t before = Init_Pid("box");
    EXPECT_EQ(Cgi("act=set-settings&name=box&net=eth1", cookie).out, kOk);
    EXPECT_NE(Settings_File("box").find("NET=eth1"), std::string::npos);
    // The container's own network file has to name the new bridge too, or it would come up on the
    // old one.
    EXPECT_NE(Read_File(std::string(kApp) + "/containers/box/net").find("eth1-br"), std::string::npos);
    EXPECT_EQ(Get_Lan_Bridge("eth1"), 1);
    EXPECT_NE(Get_Lan_Bridge("eth0"), 1);
    _T_NAT_INFO_ nat{};
    ASSERT_EQ(Get_Nat(&nat), 0);
    EXPECT_STREQ(nat.interface, "eth1");
    pid_t after = Init_Pid("box");
    // Checked first because Init_Pid gives -1 for a stopped container, which would also differ
    // from the old pid.
    EXPECT_GT(after, 0);
    EXPECT_NE(after, before);
}

TEST_F(SettingsCgi, RefusedNetworkChangesNothing)
{
    std::string before = Settings_File("box");
    std::string too_long(64, 'e');
    // An interface that isn't configured, a name of 64 characters, a shell separator and a path:
    // each gets the same refusal.
    for (const std::string &net : {std::string("eth9"), too_long, std::string("eth0;reboot"), std::string("../x")}) {
        // autostart=0 goes along because the file holds 1: if the request were applied in part,
        // the comparison of the whole file would show it.
        EXPECT_EQ(Cgi("act=set-settings&name=box&autostart=0&net=" + net, cookie).out, Err(5802, "read conf fail"))
            << net;
        EXPECT_EQ(Settings_File("box"), before) << net;
    }
    EXPECT_NE(Get_Lan_Bridge("eth9"), 1);
}

TEST_F(SettingsCgi, HdmiChangeReleasesDisplayOnlyWhenItDiffers)
{
    // The stored value is already 0, so this request changes nothing and xorg must stay on.
    EXPECT_EQ(Cgi("act=set-settings&name=box&hdmi=0", cookie).out, kOk);
    EXPECT_EQ(App_Status_Get("xorg"), 1);
    EXPECT_EQ(Cgi("act=set-settings&name=box&hdmi=1", cookie).out, kOk);
    EXPECT_EQ(App_Status_Get("xorg"), 0);  // and set-settings never gives it back
    EXPECT_NE(Settings_File("box").find("HDMI=1"), std::string::npos);
}

TEST_F(SettingsCgi, WaitsForTheGlobalLockThenGivesUp)
{
    // The lock is held by another process, so the request meets it as it would meet a second CGI
    // process.
    pid_t holder = Hold_Lock_Elsewhere("korvane_linux_lxc");
    ASSERT_GT(holder, 0);
    std::string before = Settings_File("box");
    EXPECT_EQ(Cgi("act=set-settings&name=box&remote=0", cookie).out, Err(5613, "can't get conf lock"));
    EXPECT_EQ(Settings_File("box"), before);
    // SIGKILL gives the holder no chance to unlock by itself. The waitpid makes sure it is gone
    // before the next request, which could otherwise still find the lock taken.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The kernel dropped the dead holder's lock: the next request goes through.
    EXPECT_EQ(Cgi("act=set-settings&name=box&remote=0", cookie).out, kOk);
}
