// start-container, stop-container, force-stop-container, get-ip on real
// containers, with the display handover through the app manager.
#include <json-c/json.h>
#include <lxc/lxccontainer.h>

#include <string.h>
#include <time.h>

#include <algorithm>

#include "app_manager.h"
#include "harness.h"
#include "korvane_linux.h"
#include "nas_net.h"

using namespace pt;

namespace {

// Ends in a newline because DisplayHandover appends kApps, whose first section header must start a
// line of its own.
const std::string kNet = "[Network]\nInterfaces = eth0 eth1\nDefault_Interface = eth0\n";
// kodi depends on xorg, so a handover that reaches xorg has to switch both, and the test can check
// them together.
const std::string kApps = "[App:xorg]\nEnabled = yes\n[App:kodi]\nDepends = xorg\nEnabled = yes\n";


// Reads the flag back from the settings on disk, so it shows what a request really wrote. Returns
// -1 when they can't be read, which can't be mistaken for 0 or 1. The settings struct comes from
// Read_Container_Conf and is freed here by the caller.
int Auto_Start(const char *name)
{
    _T_SETTINGS_ *s = nullptr;
    if (Read_Container_Conf(name, &s) != 0) return -1;
    int v = s->auto_start;
    free(s);
    return v;
}

// An init that heeds no signal at all, as systemd ignores SIGTERM: only a
// kill ends it.
void Init_Heeding_Nothing(const std::string &name)
{
    Write_File(std::string(kApp) + "/containers/" + name + "/rootfs/init", "#!/bin/sh\nwhile true; do sleep 1; done\n",
               0755);
}

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Containers here are real and would outlive a test that left one running, hence the stop in
// TearDown.
class Power : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf(kNet);
        Make_Nas_Interface("eth0", false);
        Make_Nas_Interface("eth1", false);
        // ghost gets a catalog entry but no container and no settings below, so its name is
        // accepted and the request fails at a later step.
        Write_Catalog({{"box", "Box", "u", "yes"}, {"other", "Other", "u", "no"}, {"ghost", "Ghost", "u", "no"}});
        Make_Busybox_Container("box");
        // Given an address of its own because box answers get-ip with 10.172.5.2.
        Make_Busybox_Container("other", "eth0-br", "10.172.5.3/24");
        // The numbers are hdmi, remote, autostart and share_folder. box wants the display and has
        // autostart 0; other is the reverse.
        Write_Settings("box", "eth0", 1, 0, 0, 0);
        Write_Settings("other", "eth0", 0, 0, 1, 0);
        cookie = Login();
    }
    void TearDown() override { Stop_All_Container(); }
    std::string cookie;
};

}  // namespace

TEST_F(Power, StartStopAndOneContainerAtATime)
{
    EXPECT_EQ(Cgi("act=start-container&name=other", cookie).out, kOk);
    EXPECT_TRUE(Running("other"));
    EXPECT_EQ(Cgi("act=start-container&name=box", cookie).out, kOk);
    EXPECT_TRUE(Running("box"));
    EXPECT_FALSE(Running("other"));  // starting one stops the others
    // The bridge and the NAT of the container's interface are in force.
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 1);

    // Already running: refused, nothing stopped.
    EXPECT_EQ(Cgi("act=start-container&name=box", cookie).out, Err(5401, "Failed to start the container"));
    EXPECT_TRUE(Running("box"));

    Cgi_Result ip = Cgi("act=get-ip&name=box", cookie);
    EXPECT_EQ(ip.out, std::string(kHeader) + "{ \"ip\": \"10.172.5.2\", \"success\": true }\n");

    EXPECT_EQ(Cgi("act=stop-container&name=box", cookie).out, kOk);
    EXPECT_FALSE(Running("box"));
    EXPECT_EQ(Cgi("act=stop-container&name=box", cookie).out, Err(5401, "Failed to stop the container"));
    EXPECT_EQ(Cgi("act=get-ip&name=box", cookie).out, Err(5009, "not running"));
}

TEST_F(Power, NamesAndMissingContainers)
{
    for (const char *act : {"start-container", "stop-container", "get-ip"}) {
        EXPECT_EQ(Cgi(std::string("act=") + act + "&name=nope", cookie).out, Err(3202, "name")) << act;
        // A request without the parameter has its own code, 5303, apart from the 3202 for a name
        // outside the catalog.
        EXPECT_EQ(Cgi(std::string("act=") + act, cookie).out, Err(5303, "name")) << act;
    }
    // Spelled out in full, without Err(), to pin the exact text of an error reply.
    EXPECT_EQ(Cgi("act=force-stop-container&name=nope", cookie).out,
              std::string(kHeader) + "{ \"success\": false, \"error_code\": 3202, \"error_msg\": \"name\" }\n");
    EXPECT_EQ(Cgi("act=get-ip&name=ghost", cookie).out, Err(5005, "name"));
    EXPECT_EQ(Cgi("act=force-stop-container&name=ghost", cookie).out, Err(5005, "container not exist"));
    // No settings file: start refuses, the stop actions go on without it.
    EXPECT_EQ(Cgi("act=start-container&name=ghost", cookie).out, Err(5006, "read conf fail"));
}

// The start-at-boot mark is the owner's: no power action sets or clears
// it. Only one container starts with the NAS, so the start of one the owner
// marked takes the others' marks.
TEST_F(Power, PowerActionsLeaveTheBootMark)
{
    struct Case {
        int mark;
        const char *act;
        int box_after, other_after;
    } cases[] = {
        {0, "start-container", 0, 1}, {0, "stop-container", 0, 1}, {0, "force-stop-container", 0, 1},
        {1, "start-container", 1, 0}, {1, "stop-container", 1, 1}, {1, "force-stop-container", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.act) + " with the mark " + std::to_string(c.mark));
        Stop_All_Container();
        Write_Settings("box", "eth0", 1, 0, c.mark, 0);
        Write_Settings("other", "eth0", 0, 0, 1, 0);
        if (strcmp(c.act, "start-container") != 0) {
            ASSERT_EQ(Start_Container("box", 2), 0);
        }
        EXPECT_EQ(Cgi(std::string("act=") + c.act + "&name=box", cookie).out, kOk);
        EXPECT_EQ(Auto_Start("box"), c.box_after);
        EXPECT_EQ(Auto_Start("other"), c.other_after);
    }
    // Refused power actions leave the marks alone too.
    Stop_All_Container();
    EXPECT_EQ(Cgi("act=force-stop-container&name=box", cookie).out, Err(5008, "already stop"));
    EXPECT_EQ(Cgi("act=stop-container&name=box", cookie).out, Err(5401, "Failed to stop the container"));
    EXPECT_EQ(Auto_Start("box"), 1);
    EXPECT_EQ(Auto_Start("other"), 1);
}

// Force stop kills at once: an init that heeds no signal is gone when the
// reply comes.
TEST_F(Power, ForceStopKillsAtOnce)
{
    Init_Heeding_Nothing("box");
    ASSERT_EQ(Start_Container("box", 2), 0);
    EXPECT_EQ(Cgi("act=force-stop-container&name=box", cookie).out, kOk);
    EXPECT_FALSE(Running("box"));
}

// A running container can always be stopped, also when its folder (its
// configuration and settings with it) was deleted from under it.
TEST_F(Power, ARunningContainerWhoseFolderIsGoneStops)
{
    for (const char *act : {"stop-container", "force-stop-container"}) {
        SCOPED_TRACE(act);
        Make_Busybox_Container("other", "eth0-br", "10.172.5.3/24");
        Write_Settings("other", "eth0", 0, 0, 1, 0);
        ASSERT_EQ(Start_Container("other", 2), 0);
        pt::Run({"rm", "-rf", std::string(kApp) + "/containers/other"});
        ASSERT_TRUE(Runs_Undefined("other"));
        EXPECT_EQ(Cgi(std::string("act=") + act + "&name=other", cookie).out, kOk);
        EXPECT_FALSE(Runs_Undefined("other"));
    }
}

// A stop of a container that does not halt ends it with a kill once the
// wait is over, and the log names the container and the wait.
TEST_F(Power, AContainerThatDoesNotHaltIsKilledAfterTheWait)
{
    Init_Heeding_Nothing("box");
    ASSERT_EQ(Start_Container("box", 2), 0);
    System_Log log;
    double start = Now();
    EXPECT_EQ(Cgi("act=stop-container&name=box", cookie).out, kOk);
    double waited = Now() - start;
    EXPECT_FALSE(Running("box"));
    EXPECT_GE(waited, 29.0) << "killed before its wait was over";
    const std::string logged = log.Take();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(
        logged.find("stop-container: container \"box\" did not halt within 30 s of its halt signal and was killed"),
        std::string::npos)
        << logged;
}

TEST_F(Power, DisplayHandover)
{
    Write_Nas_Conf(kNet + kApps);
    // hdmi 1: the X server and its dependants stay off after the start.
    EXPECT_EQ(Cgi("act=start-container&name=box", cookie).out, kOk);
    EXPECT_EQ(App_Status_Get("xorg"), 0);
    EXPECT_EQ(App_Status_Get("kodi"), 0);
    // The stop gives them back.
    EXPECT_EQ(Cgi("act=stop-container&name=box", cookie).out, kOk);
    EXPECT_EQ(App_Status_Get("xorg"), 1);
    EXPECT_EQ(App_Status_Get("kodi"), 1);
    // A failed stop leaves them off.
    EXPECT_EQ(Cgi("act=stop-container&name=box", cookie).out, Err(5401, "Failed to stop the container"));
    // xorg was at 1 just before, so 0 shows that the display is released even for a stop that then
    // fails.
    EXPECT_EQ(App_Status_Get("xorg"), 0);
    // hdmi 0: restored after the start (following the wait).
    App_Status_Set("xorg", 1);
    // Both are switched on by hand because the failed stop left xorg off; the checks after the
    // start then begin from a known state.
    App_Status_Set("kodi", 1);
    EXPECT_EQ(Cgi("act=start-container&name=other", cookie).out, kOk);
    EXPECT_EQ(App_Status_Get("xorg"), 1);
    EXPECT_EQ(App_Status_Get("kodi"), 1);
}

// Each failed action leaves one line in the system log that names the
// container and what failed; the session's token never goes there.
TEST_F(Power, FailuresAreLoggedWithTheContainer)
{
    // With box running and other stopped, the first two cases below must fail. Neither changes
    // that state, so the cases don't depend on each other.
    ASSERT_EQ(Start_Container("box", 2), 0);
    System_Log log;
    struct Case {
        const char *params;
        std::string reply;
        const char *line;
    } cases[] = {
        {"act=start-container&name=box", Err(5401, "Failed to start the container"),
         "start box: the container did not start"},
        {"act=stop-container&name=other", Err(5401, "Failed to stop the container"),
         "stop other: the container did not stop"},
        {"act=start-container&name=ghost", Err(5006, "read conf fail"), "start ghost: the settings could not be read"},
        {"act=get-ip&name=ghost", Err(5005, "name"), "get-ip ghost: no container of that name is defined"},
        {"act=force-stop-container&name=ghost", Err(5005, "container not exist"),
         "force-stop ghost: no container of that name is defined"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Cgi(c.params, cookie).out, c.reply);
        const std::string logged = log.Take();
        // Counting newlines catches a failure logged twice as well as one not logged, which the
        // search below would miss for the duplicate.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
        EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
        // The token is what follows the '=' in the cookie: for "k=abc" the search is for "abc".
        // Without an '=', npos + 1 wraps to 0 and the whole cookie is searched for.
        EXPECT_EQ(logged.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << logged;
    }
}
