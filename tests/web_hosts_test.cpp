// nas-web-hosts, the web server's list of the NAS's own names: loopback
// names, the host name, the interfaces' addresses and [Web] Host_Names, each
// in the form the web server compares; entries that are no names left out
// with a note; the pattern for the web server escaped and anchored.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "harness.h"

using namespace pt;

namespace {

constexpr const char *kProgram = "platform/nas-web-hosts";

class Web_Hosts : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        // A host name of the test's own.
        ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
        ASSERT_EQ(sethostname("Nas-Box", 7), 0);
    }
};

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

const std::vector<std::string> kBase = {"localhost", "127.0.0.1", "[::1]", "nas-box"};

std::vector<std::string> Base_And(const std::vector<std::string> &more)
{
    std::vector<std::string> out = kBase;
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

TEST_F(Web_Hosts, SettingEntriesInTheFormTheWebServerCompares)
{
    struct Case {
        const char *setting;  // the value of Host_Names; null: no [Web] section
        std::vector<std::string> extra;
        const char *note;  // an entry named in a note on stderr, or null for none
    };
    const Case cases[] = {
        {nullptr, {}, nullptr},
        {"", {}, nullptr},
        {"nas.example.lan", {"nas.example.lan"}, nullptr},
        {"NAS.Example.LAN.", {"nas.example.lan"}, nullptr},
        {"a.lan,b.lan  c.lan\td.lan", {"a.lan", "b.lan", "c.lan", "d.lan"}, nullptr},
        {"a.lan, a.lan, A.LAN, localhost", {"a.lan"}, nullptr},
        {"192.0.2.9", {"192.0.2.9"}, nullptr},
        {"[2001:DB8:0:0::7]", {"[2001:db8::7]"}, nullptr},
        {"2001:db8::8", {"[2001:db8::8]"}, nullptr},
        {"nas.lan ; evil.example", {"nas.lan"}, nullptr},
        {"nas.lan # evil.example", {"nas.lan"}, nullptr},
        {"*.example", {}, "*.example"},
        {"evil.example/x", {}, "evil.example/x"},
        {"a|.*", {}, "a|.*"},
        {"x\"y", {}, "x\"y"},
        {"[nas.lan]", {}, "[nas.lan]"},
        {"10.0.0.256", {}, "10.0.0.256"},
        {"127.1", {}, "127.1"},
        {"2130706433", {}, "2130706433"},
        {"-a.lan", {}, "-a.lan"},
        {"a-.lan", {}, "a-.lan"},
        {"a..lan", {}, "a..lan"},
        {"under_score.lan", {}, "under_score.lan"},
        {"fe80::1%eth0", {}, "fe80::1%eth0"},
        {"a.lan,(,b.lan", {"a.lan", "b.lan"}, "("},
    };
    for (const Case &c : cases) {
        Write_Nas_Conf(c.setting
                           ? std::string("[Network]\nInterfaces = eth0\n\n[Web]\nHost_Names = ") + c.setting + "\n"
                           : "[Network]\nInterfaces = eth0\n");
        Program_Result r = Run_Program(kProgram, {});
        SCOPED_TRACE(c.setting ? c.setting : "(none)");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Lines(r.out), Base_And(c.extra));
        if (c.note)
            EXPECT_NE(r.err.find(std::string("\"") + c.note + "\" is not a host name"), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

TEST_F(Web_Hosts, LongNamesAndLabels)
{
    const std::string label63(63, 'a'), label64(64, 'a');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    Write_Nas_Conf("[Web]\nHost_Names = " + label63 + ".lan " + label64 + ".lan " + name253 + " " + name253 + "b\n");
    Program_Result r = Run_Program(kProgram, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Lines(r.out), Base_And({label63 + ".lan", name253}));
    EXPECT_NE(r.err.find(label64), std::string::npos);
}

// The interfaces' addresses, but not IPv6 link-local ones, which a browser
// can only name with a zone.
TEST_F(Web_Hosts, InterfaceAddresses)
{
    Make_Nas_Interface("eth0", false);
    pt::Run({"ip", "addr", "add", "192.0.2.44/24", "dev", "eth0"});
    pt::Run({"ip", "-6", "addr", "add", "2001:db8:1::44/64", "dev", "eth0", "nodad"});
    pt::Run({"ip", "-6", "addr", "add", "fe80::44/64", "dev", "eth0", "nodad"});
    Write_Nas_Conf("[Network]\nInterfaces = eth0\n");
    Program_Result r = Run_Program(kProgram, {});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = Lines(r.out);
    auto has = [&](const std::string &s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
    EXPECT_TRUE(has("192.0.2.44")) << r.out;
    EXPECT_TRUE(has("[2001:db8:1::44]")) << r.out;
    for (const std::string &l : lines) EXPECT_EQ(l.find("fe80"), std::string::npos) << l;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), kBase);
}

// The web server's variable: dots and brackets escaped, anchored, any port.
TEST_F(Web_Hosts, LighttpdPattern)
{
    Write_Nas_Conf("[Web]\nHost_Names = nas.example.lan [2001:db8::7] a|.* x\"y\n");
    Program_Result r = Run_Program(kProgram, {"--lighttpd"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "# The names this NAS is known by, from nas-web-hosts at the web server's start.\n"
              "var.nas_host_names = \"(?i)^(localhost|127\\.0\\.0\\.1|\\[::1\\]|nas-box|nas\\.example\\.lan|"
              "\\[2001:db8::7\\])(:[0-9]+)?$\"\n");
    EXPECT_EQ(Run_Program(kProgram, {"--other"}).status, 2);
    EXPECT_EQ(Run_Program(kProgram, {"--lighttpd", "x"}).status, 2);
}

}  // namespace
