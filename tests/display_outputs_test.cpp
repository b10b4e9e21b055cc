// get-display: the NAS's HDMI outputs and how many have a display, as the
// kernel's display drivers show their connectors in /sys/class/drm.
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

using namespace pt;

namespace {

// A connector as sysfs shows it: a link in drm/ to its folder below the card.
struct Connector {
    const char *name;
    const char *status;  // nullptr: the folder has no status file
};

struct Case {
    const char *what;
    bool drm;  // is /sys/class/drm there at all
    std::vector<Connector> connectors;
    const char *reply;  // the body after the header
};

// A tmpfs over /sys/class (this test's own mount namespace) holding drm/ as
// the case describes it.
void Lay_Out(const Case &c)
{
    ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755"), 0);
    if (!c.drm) return;
    Make_Dirs("/sys/class/drm");
    Make_Dirs("/sys/class/devices/card0");
    Write_File("/sys/class/drm/version", "drm 1.1.0 20060810\n");
    for (const Connector &k : c.connectors) {
        const std::string folder = std::string("/sys/class/devices/card0/") + k.name;
        Make_Dirs(folder);
        if (k.status) Write_File(folder + "/status", std::string(k.status) + "\n");
        ASSERT_EQ(symlink(("../devices/card0/" + std::string(k.name)).c_str(),
                          ("/sys/class/drm/" + std::string(k.name)).c_str()),
                  0);
    }
}

}  // namespace

class Display : public Sandboxed {};

TEST_F(Display, GetDisplayCountsHdmiOutputsAndTheirDisplays)
{
    const std::vector<Case> cases = {
        {"no display driver at all", false, {}, "{ \"success\": true, \"outputs\": 0, \"connected\": 0 }\n"},
        {"a card without HDMI",
         true,
         {{"card0", nullptr}, {"renderD128", nullptr}, {"card0-DP-1", "connected"}},
         "{ \"success\": true, \"outputs\": 0, \"connected\": 0 }\n"},
        {"HDMI outputs, none connected (a display on DP does not count)",
         true,
         {{"card0", nullptr},
          {"card0-HDMI-A-1", "disconnected"},
          {"card1-HDMI-A-2", "disconnected"},
          {"card0-DP-1", "connected"}},
         "{ \"success\": true, \"outputs\": 2, \"connected\": 0 }\n"},
        {"one of two connected",
         true,
         {{"card0-HDMI-A-1", "disconnected"}, {"card0-HDMI-A-2", "connected"}},
         "{ \"success\": true, \"outputs\": 2, \"connected\": 1 }\n"},
        // A driver that can't tell, or a connector without status, may have
        // a display: not said to be without one.
        {"status unknown or missing",
         true,
         {{"card0-HDMI-B-1", "unknown"}, {"card2-HDMI-A-1", nullptr}},
         "{ \"success\": true, \"outputs\": 2, \"connected\": 2 }\n"},
    };
    const std::string cookie = Login();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Lay_Out(c);
        EXPECT_EQ(Cgi("act=get-display", cookie).out, std::string(kHeader) + c.reply);
        ASSERT_EQ(umount2("/sys/class", MNT_DETACH), 0);
    }
}

// A drm entry that is not a folder can't be read: the reply says so.
TEST_F(Display, GetDisplayUnreadableConnectorsFail)
{
    ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755"), 0);
    Write_File("/sys/class/drm", "not a folder\n");
    EXPECT_EQ(Cgi("act=get-display", Login()).out, std::string(kHeader) + Err(5006, "read conf fail", false));
}
