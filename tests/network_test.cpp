// NAS network layer and container networking, checked against the kernel of
// the test's own network namespace (links, addresses, routes, nftables) and
// the files left behind. veth pairs stand for the NAS's interfaces.
#include <fcntl.h>
#include <json-c/json.h>
#include <lxc/lxccontainer.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "conf_file.h"
#include "harness.h"
#include "korvane_linux.h"
#include "nas_net.h"

using namespace pt;

namespace {

// Tests read the stored NAT switch from here, and compare the file's inode to tell "not written"
// from "written again with the same text".
const std::string kState = "/var/lib/nas/network.conf";

std::string Container_File(const std::string &name, const char *file)
{
    return std::string(kApp) + "/containers/" + name + "/" + file;
}

// Owns one parsed document. Only the root is released, so every pointer that Get hands out is
// borrowed and dies with this object. Copying is off because two owners would release the root
// twice.
struct Json {
    json_object *doc;
    // Text that is not JSON, such as the empty output of a failed command, leaves doc null; the
    // readers below test for that, and json_object_put accepts null.
    explicit Json(const std::string &text) : doc(json_tokener_parse(text.c_str())) {}
    ~Json() { json_object_put(doc); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
};

// A null or non-object parent, a missing key and a JSON null all give a null pointer, so lookups
// can be nested without checks, as in Get(Get(left, "meta"), "key").
json_object *Get(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return o && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// Numbers come back as text too, because json-c prints a non-string value: a prefixlen of 24 reads
// "24". A missing key reads as the empty string.
std::string Str(json_object *o, const char *key)
{
    json_object *v = Get(o, key);
    return v ? json_object_get_string(v) : "";
}

struct Link {
    // Stays false, with the other fields at their defaults, when ip reports no such device.
    bool exists = false;
    // The kernel's number for the device. A bridge that was deleted and made again gets another
    // one, so an equal index shows that the same bridge survived.
    int index = 0;
    // The administrative flag, which says nothing about carrier.
    bool up = false;
    std::string master, kind, mac;
};

Link Link_Of(const std::string &name)
{
    // The -d option adds the "linkinfo" object, the source of kind; without it every kind would
    // read empty.
    Json j(Capture({"ip", "-j", "-d", "link", "show", "dev", name}));
    Link l;
    json_object *o =
        j.doc && json_object_is_type(j.doc, json_type_array) ? json_object_array_get_idx(j.doc, 0) : nullptr;
    if (!o) return l;
    l.exists = true;
    l.index = json_object_get_int(Get(o, "ifindex"));
    json_object *flags = Get(o, "flags");
    // The flag is compared whole, so "LOWER_UP" does not count as "UP".
    for (size_t i = 0; flags && i < json_object_array_length(flags); ++i)
        l.up = l.up || std::string(json_object_get_string(json_object_array_get_idx(flags, i))) == "UP";
    l.master = Str(o, "master");
    l.kind = Str(Get(o, "linkinfo"), "info_kind");
    l.mac = Str(o, "address");
    return l;
}

// IPv4 addresses of a device as "a.b.c.d/p".
std::vector<std::string> Addresses(const std::string &dev)
{
    Json j(Capture({"ip", "-j", "-4", "addr", "show", "dev", dev}));
    std::vector<std::string> out;
    json_object *o =
        j.doc && json_object_is_type(j.doc, json_type_array) ? json_object_array_get_idx(j.doc, 0) : nullptr;
    // A missing device and a device without IPv4 both end as an empty list here; a test that cares
    // about the difference asks Link_Of.
    json_object *infos = Get(o, "addr_info");
    for (size_t i = 0; infos && i < json_object_array_length(infos); ++i) {
        json_object *a = json_object_array_get_idx(infos, i);
        out.push_back(Str(a, "local") + "/" + Str(a, "prefixlen"));
    }
    // Sorted so that callers can compare with a fixed list whatever order the kernel reports.
    std::sort(out.begin(), out.end());
    return out;
}

// Main-table IPv4 routes that are not the kernel's own, as "dst via gw dev d".
std::vector<std::string> Static_Routes()
{
    Json j(Capture({"ip", "-j", "-4", "route", "show"}));
    std::vector<std::string> out;
    for (size_t i = 0; j.doc && i < json_object_array_length(j.doc); ++i) {
        json_object *r = json_object_array_get_idx(j.doc, i);
        if (Str(r, "protocol") == "kernel") continue;
        out.push_back(Str(r, "dst") + " via " + Str(r, "gateway") + " dev " + Str(r, "dev"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One of our NAT tables ("ip" or "bridge" pellucor_nat) as the kernel holds
// it: handle, the "type hook" of each chain, and the masquerade rule as a line.
struct Nat_Table {
    bool exists = false;
    // The kernel numbers each table as it is created, so an unchanged handle shows that the table
    // was not deleted and rebuilt.
    int handle = 0;
    // In the order nft lists the chains; the tests compare that order as well.
    std::vector<std::string> hooks;
    // Empty when the table has no masquerade rule.
    std::string masquerade;
};

// A table that does not exist gives a default Nat_Table with exists false. Callers use that to
// check that NAT left nothing behind.
Nat_Table Nat_Table_Now(const char *family = "ip")
{
    Json j(Capture({"nft", "-j", "list", "table", family, "pellucor_nat"}));
    Nat_Table t;
    json_object *items = Get(j.doc, "nftables");
    // nft lists the table, its chains and its rules as separate entries of one flat array, so each
    // entry is tried for each kind and the result is gathered across the whole loop.
    for (size_t i = 0; items && i < json_object_array_length(items); ++i) {
        json_object *item = json_object_array_get_idx(items, i);
        if (json_object *table = Get(item, "table")) {
            t.exists = true;
            t.handle = json_object_get_int(Get(table, "handle"));
        }
        if (json_object *chain = Get(item, "chain")) t.hooks.push_back(Str(chain, "type") + " " + Str(chain, "hook"));
        json_object *rule = Get(item, "rule");
        // Null for entries that are not rules, which skips the loop below.
        json_object *expr = Get(rule, "expr");
        std::string line;
        for (size_t k = 0; expr && k < json_object_array_length(expr); ++k) {
            json_object *e = json_object_array_get_idx(expr, k);
            if (json_object *m = Get(e, "match")) {
                json_object *left = Get(m, "left"), *right = Get(m, "right");
                std::string what =
                    Get(left, "payload") ? Str(Get(left, "payload"), "field") : Str(Get(left, "meta"), "key");
                // A masked match holds its two operands in an array under "&": the meta key and
                // the mask. Key mark with mask 268435456 becomes "mark & 268435456".
                if (json_object *bits = Get(left, "&"))
                    what = Str(Get(json_object_array_get_idx(bits, 0), "meta"), "key") + " & " +
                           json_object_get_string(json_object_array_get_idx(bits, 1));
                std::string value;
                if (json_object *p = Get(right, "prefix"))
                    value = Str(p, "addr") + "/" + Str(p, "len");
                else if (json_object *set = Get(right, "set"))
                    for (size_t s = 0; s < json_object_array_length(set); ++s)
                        value +=
                            (s ? "," : "") + std::string(json_object_get_string(json_object_array_get_idx(set, s)));
                else
                    value = json_object_get_string(right);
                line += what + " " + Str(m, "op") + " " + value + "; ";
            } else if (json_object_object_get_ex(e, "masquerade", nullptr)) {  // its value is null
                // Get cannot tell a null value from a missing key, hence the direct presence test.
                // The line is kept only here, so rules without masquerade are dropped, and with
                // several masquerade rules the last one wins.
                line += "masquerade";
                t.masquerade = line;
            }
        }
    }
    return t;
}

// Only the containers' traffic (marked on the bridge) leaves masqueraded.
std::string Nat_Rule_For(const std::string &dev)
{
    return "mark & 268435456 == 268435456; saddr == 10.172.5.0/24; daddr != 10.172.5.0/24; oifname == " + dev + "," +
           dev + "-br; masquerade";
}

std::string Conf_Value(const std::string &path, const char *section, const char *key)
{
    char *text = nullptr;
    int len = 0;
    std::string v = Get_Conf_File_String_Value(path.c_str(), section, key, &len, &text) == 0 ? text : "<none>";
    // The getter hands over an allocated string, already copied into v by now. Starting from null
    // makes this harmless when a failed lookup set nothing.
    free(text);
    return v;
}

// The text keeps the newline that the kernel prints, so callers compare with "1\n" or "0\n".
std::string Forwarding() { return Read_File("/proc/sys/net/ipv4/ip_forward"); }

// The MAC that the NAT network's DHCP server knows for a container, with its
// newline; empty when it knows none.
std::string Known_Mac(const std::string &name) { return Read_File("/var/lib/nas/dnsmasq-hosts/" + name); }

// Identity of a file's current version: atomic rewrites make a new inode.
void Nas_Conf(const std::string &text) { Write_File("/etc/nas.conf", "[Basic]\nHdmiPort = 1\n" + text); }

// A NAS interface that carries the NAS's own address and default route.
void Give_Nas_Address(const std::string &dev)
{
    pt::Run({"ip", "addr", "add", "192.168.77.10/24", "dev", dev});
    pt::Run({"ip", "route", "add", "default", "via", "192.168.77.1", "dev", dev});
    pt::Run({"ip", "route", "add", "10.9.0.0/16", "via", "192.168.77.2", "dev", dev});
}

// What Static_Routes must give after Give_Nas_Address, once dev carries the routes. The order is
// the sorted one.
std::vector<std::string> Nas_Routes(const std::string &dev)
{
    return {"10.9.0.0/16 via 192.168.77.2 dev " + dev, "default via 192.168.77.1 dev " + dev};
}

}  // namespace

class Network : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        // The default interface is eth1 while the container's settings name eth0, so a test can
        // see which of the two was used.
        Nas_Conf("[Network]\nInterfaces = eth0, eth1\nDefault_Interface = eth1\n");
        Write_Settings("c", "eth0");
        Set_Pair_Format(1);  // as the settings read before every attach leaves it
    }
};

// ---- the platform layer ----

TEST_F(Network, SettingsListKnownInterfacesAndRefuseOthers)
{
    // Mixed commas and spaces, a name with a slash and a repeated name: three usable names remain,
    // in the order written. The interface eth1 is listed, but its device name is unusable.
    Nas_Conf(
        "[Network]\nInterfaces = eth0, bad/name eth1,eth1 lan2\nDefault_Interface = lan2\n"
        "[Interface lan2]\nDevice = enp3s0\n[Interface eth1]\nDevice = far-too-long0\n");
    _T_IFNAME_NODE_ *list = nullptr;
    ASSERT_EQ(Get_Avail_If_Name_List(1, &list), 0);
    std::vector<std::string> names;
    // The names are copied out first, because the nodes are gone after the release.
    for (_T_IFNAME_NODE_ *n = list; n; n = n->next) names.push_back(n->name);
    Release_If_Name_List(list);
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1", "lan2"}));

    struct {
        const char *interface;
        int rc;
        // Lookup goes by interface name, so enp3s0 is unknown although it is lan2's device. The
        // device far-too-long0 has 13 characters; with "-br" its bridge would need 16, one more
        // than Linux allows, and eth1 gives -EINVAL rather than -ENODEV.
        const char *device;
    } cases[] = {{"eth0", 0, "eth0"},   {"lan2", 0, "enp3s0"},     {"eth1", -EINVAL, ""},
                 {"eth9", -ENODEV, ""}, {"bad/name", -ENODEV, ""}, {"enp3s0", -ENODEV, ""}};
    for (const auto &c : cases) {
        _T_NETIF_INFO_ rec;
        // Cleared so that the name reads as empty when a failing call leaves the record untouched.
        memset(&rec, 0, sizeof rec);
        EXPECT_EQ(Get_If_Section(c.interface, &rec), c.rc) << c.interface;
        EXPECT_STREQ(rec.name, c.device) << c.interface;
        // The bridge query must fail for the same names as the section lookup. A valid interface
        // whose bridge is merely off is no error.
        EXPECT_EQ(Get_Lan_Bridge(c.interface) < 0, c.rc != 0) << c.interface;
    }

    _T_SYS_NET_INFO_ info;
    _T_SYS_NETIF_INFO_ *ifs = nullptr;
    ASSERT_EQ(Get_Net_Info(&info, &ifs), 0);
    EXPECT_STREQ(info.default_interface, "lan2");
    ASSERT_EQ(info.interface_count, 3);
    EXPECT_STREQ(ifs[2].device, "enp3s0");
    // An interface with an unusable device still counts among the three, with its device left
    // empty.
    EXPECT_STREQ(ifs[1].device, "");
    // The interface array is one allocation that belongs to the caller.
    free(ifs);

    // No default interface, or one that is not listed: no guess.
    for (const char *conf :
         {"[Network]\nInterfaces = eth0\n", "[Network]\nInterfaces = eth0\nDefault_Interface = eth1\n"}) {
        Nas_Conf(conf);
        // Reset because it still holds the freed pointer; the check below needs a null that a
        // failing call leaves alone.
        ifs = nullptr;
        EXPECT_LT(Get_Net_Info(&info, &ifs), 0) << conf;
        EXPECT_EQ(ifs, nullptr);
    }
    Nas_Conf("");
    list = nullptr;
    // No configured interfaces is a success with an empty list, unlike the missing default
    // interface above.
    EXPECT_EQ(Get_Avail_If_Name_List(1, &list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(Network, BridgeTakesTheNasAddressAndRoutesAndGivesThemBack)
{
    Make_Nas_Interface("eth0", false);
    Give_Nas_Address("eth0");
    // Taken before the bridge exists, to compare with the MAC the bridge ends up with.
    std::string mac = Link_Of("eth0").mac;

    ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
    Link br = Link_Of("eth0-br");
    EXPECT_EQ(br.kind, "bridge");
    EXPECT_TRUE(br.up);
    // The bridge takes over the interface's MAC along with its address, so the NAS keeps the same
    // pair of IP and MAC towards the LAN.
    EXPECT_EQ(br.mac, mac);
    EXPECT_EQ(Link_Of("eth0").master, "eth0-br");
    EXPECT_EQ(Addresses("eth0-br"), (std::vector<std::string>{"192.168.77.10/24"}));
    // The address has to move, not be copied: left on the port as well, it would exist twice.
    EXPECT_TRUE(Addresses("eth0").empty());
    EXPECT_EQ(Static_Routes(), Nas_Routes("eth0-br"));
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 1);

    // Switching on again keeps the very same bridge.
    ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
    EXPECT_EQ(Link_Of("eth0-br").index, br.index);

    ASSERT_EQ(Set_Lan_Bridge("eth0", 0), 0);
    EXPECT_FALSE(Link_Of("eth0-br").exists);
    EXPECT_EQ(Link_Of("eth0").master, "");
    EXPECT_EQ(Addresses("eth0"), (std::vector<std::string>{"192.168.77.10/24"}));
    EXPECT_EQ(Static_Routes(), Nas_Routes("eth0"));
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 0);
    EXPECT_EQ(Set_Lan_Bridge("eth0", 0), 0);  // already off
}

TEST_F(Network, BridgeReportsOnlyWhatIsInForce)
{
    Make_Nas_Interface("eth0", false);
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 0);
    // The pt:: prefix is needed in test bodies: there a plain Run would name GoogleTest's own
    // private Test::Run.
    pt::Run({"ip", "link", "add", "eth0-br", "type", "bridge"});
    pt::Run({"ip", "link", "set", "eth0-br", "up"});
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 0);  // no port
    pt::Run({"ip", "link", "set", "eth0", "master", "eth0-br"});
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 1);
    pt::Run({"ip", "link", "set", "eth0-br", "down"});
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 0);  // down

    // The interface already belongs to another bridge, or the name is taken
    // by a device that is no bridge: refused, nothing taken over.
    Make_Nas_Interface("eth1", false);
    pt::Run({"ip", "link", "add", "other", "type", "bridge"});
    pt::Run({"ip", "link", "set", "eth1", "master", "other"});
    EXPECT_EQ(Set_Lan_Bridge("eth1", 1), -EBUSY);
    EXPECT_EQ(Link_Of("eth1").master, "other");
    pt::Run({"ip", "link", "set", "eth1", "nomaster"});
    pt::Run({"ip", "link", "del", "eth1-br"}, false);
    pt::Run({"ip", "link", "add", "eth1-br", "type", "veth", "peer", "name", "x1"});
    EXPECT_EQ(Set_Lan_Bridge("eth1", 1), -EEXIST);
    EXPECT_EQ(Link_Of("eth1").master, "");
    // Switching off succeeds because no bridge of eth1 is on, and the veth that holds the name
    // eth1-br must survive it.
    EXPECT_EQ(Set_Lan_Bridge("eth1", 0), 0);
    EXPECT_TRUE(Link_Of("eth1-br").exists);

    // A listed interface without a device.
    Nas_Conf("[Network]\nInterfaces = eth5\n");
    EXPECT_EQ(Set_Lan_Bridge("eth5", 1), -ENODEV);
    // The failed call must not leave an empty bridge behind.
    EXPECT_FALSE(Link_Of("eth5-br").exists);
}

TEST_F(Network, NatIsAppliedStoredAndReappliedWithoutChange)
{
    Make_Nas_Interface("eth0", false);
    // NAT may come before the bridge: the address follows when the bridge does.
    _T_NAT_INFO_ on = Nat(true, "eth0");
    ASSERT_EQ(Set_Nat(&on), 0);
    // Both tables are remembered here; their handles are compared after the second Set_Nat.
    Nat_Table t = Nat_Table_Now(), b = Nat_Table_Now("bridge");
    ASSERT_TRUE(t.exists);
    ASSERT_TRUE(b.exists);
    EXPECT_EQ(t.hooks, (std::vector<std::string>{"filter forward", "filter input", "nat postrouting"}));
    EXPECT_EQ(b.hooks, (std::vector<std::string>{"filter prerouting", "filter forward", "filter output"}));
    EXPECT_EQ(t.masquerade, Nat_Rule_For("eth0"));
    EXPECT_EQ(Forwarding(), "1\n");
    EXPECT_EQ(Conf_Value(kState, "NAT", "Enable"), "1");
    EXPECT_EQ(Conf_Value(kState, "NAT", "Interface"), "eth0");

    ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
    EXPECT_EQ(Addresses("eth0-br"), (std::vector<std::string>{"10.172.5.1/24"}));

    _T_NAT_INFO_ got;
    ASSERT_EQ(Get_Nat(&got), 0);
    EXPECT_EQ(got.enable, 1);
    EXPECT_STREQ(got.interface, "eth0");
    EXPECT_STREQ(got.address, "10.172.5.1");
    EXPECT_STREQ(got.netmask, "255.255.255.0");

    // An inode that stays the same after the second call shows that an unchanged setting is not
    // even rewritten.
    ino_t state = Inode(kState);
    ASSERT_EQ(Set_Nat(&on), 0);
    EXPECT_EQ(Nat_Table_Now().handle, t.handle);
    EXPECT_EQ(Nat_Table_Now("bridge").handle, b.handle);
    EXPECT_EQ(Inode(kState), state);

    // The NAT address stays with the bridge when the bridge goes.
    ASSERT_EQ(Set_Lan_Bridge("eth0", 0), 0);
    // Unlike the NAS's own address, which goes back to the interface, the NAT address must not
    // land on eth0.
    EXPECT_TRUE(Addresses("eth0").empty());
    ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
    EXPECT_EQ(Addresses("eth0-br"), (std::vector<std::string>{"10.172.5.1/24"}));

    _T_NAT_INFO_ off = Nat(false, "eth0");
    ASSERT_EQ(Set_Nat(&off), 0);
    EXPECT_FALSE(Nat_Table_Now().exists);
    EXPECT_FALSE(Nat_Table_Now("bridge").exists);
    EXPECT_TRUE(Addresses("eth0-br").empty());
    // Switching off keeps the file and stores the switch as 0.
    EXPECT_EQ(Conf_Value(kState, "NAT", "Enable"), "0");
    ASSERT_EQ(Get_Nat(&got), 0);
    EXPECT_EQ(got.enable, 0);
}

TEST_F(Network, NatSettingThatIsNotInForceReadsOff)
{
    Make_Nas_Interface("eth0", true);
    ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
    // Each part gone, as after a reboot or another program's flush: NAT reads
    // off, and attaching puts it back.
    const std::vector<std::string> losses[] = {
        {"nft", "delete", "table", "ip", "pellucor_nat"},
        {"nft", "delete", "table", "bridge", "pellucor_nat"},
        // The tables stay, their rules go, or are another setting's.
        {"nft", "flush", "table", "ip", "pellucor_nat"},
        {"nft", "flush", "table", "bridge", "pellucor_nat"},
        {"nft",
         "flush table ip pellucor_nat; add rule ip pellucor_nat postrouting masquerade comment \"eth9 "
         "10.172.5.1/24\""},
        {"ip", "addr", "flush", "dev", "eth0-br"},
    };
    for (const auto &loss : losses) {
        // The entry that passes a whole nft script has only two elements, so the size is tested
        // before elements 2 and 3 are read.
        SCOPED_TRACE(loss[1] + (loss.size() > 3 ? " " + loss[2] + " " + loss[3] : ""));
        pt::Run(loss);
        _T_NAT_INFO_ got;
        ASSERT_EQ(Get_Nat(&got), 0);
        EXPECT_EQ(got.enable, 0);
        // The interface still comes from the stored setting; only enable reflects what the kernel
        // really has.
        EXPECT_STREQ(got.interface, "eth0");
        // Besides testing the repair, this restores the full NAT, so that each loss is tried on
        // its own. After the foreign eth9 rule the masquerade line must be eth0's again.
        ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
        EXPECT_EQ(Nat_Table_Now().masquerade, Nat_Rule_For("eth0"));
        EXPECT_TRUE(Nat_Table_Now("bridge").exists);
        EXPECT_EQ(Addresses("eth0-br"), (std::vector<std::string>{"10.172.5.1/24"}));
        ASSERT_EQ(Get_Nat(&got), 0);
        EXPECT_EQ(got.enable, 1);
    }
}

TEST_F(Network, NatRefusesBadRecordsBeforeAnyChange)
{
    // A new network namespace may start with the machine's forwarding on:
    // off here, so that any refused record that turned it on shows.
    Write_File("/proc/sys/net/ipv4/ip_forward", "0");
    ASSERT_EQ(Forwarding(), "0\n");
    Make_Nas_Interface("eth0", true);
    struct {
        _T_NAT_INFO_ rec;
        int rc;
    } cases[] = {
        {Nat(true, "eth9"), -ENODEV},
        {Nat(true, "eth0\"; flush ruleset"), -ENODEV},
        {Nat(true, "eth0", "10.172.5.1", "255.0.255.0"), -EINVAL},
        {Nat(true, "eth0", "10.172.5.0"), -EINVAL},
        {Nat(true, "eth0", "10.172.5.1", "255.255.255.255"), -EINVAL},
        {Nat(true, "eth0", "not an address"), -EINVAL},
        {Nat(false, "eth0\nEnable = 1"), -EINVAL},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Set_Nat(&c.rec), c.rc) << c.rec.interface << " " << c.rec.address;
        EXPECT_FALSE(Nat_Table_Now().exists);
        EXPECT_FALSE(Nat_Table_Now("bridge").exists);
        EXPECT_FALSE(Exists(kState));
        // The bridge is on in this test, so an address set too early would show here.
        EXPECT_TRUE(Addresses("eth0-br").empty());
    }
    _T_NAT_INFO_ unterminated = Nat(true, "eth0");
    // Fills the whole field, leaving no terminating zero; the record must be refused without
    // treating the field as a string.
    memset(unterminated.interface, 'e', sizeof unterminated.interface);
    EXPECT_EQ(Set_Nat(&unterminated), -EINVAL);
    EXPECT_EQ(Forwarding(), "0\n");
}

// ---- attaching containers ----

TEST_F(Network, SameInterfaceTwiceLeavesNatAndBridgeAlone)
{
    Make_Nas_Interface("eth0", true);  // bridge already on
    // Starts with a stale link and a comment line, to show what a rewrite changes and what it
    // keeps.
    Write_File(Container_File("c", "net"), "# link of c\nlxc.net.0.type = veth\nlxc.net.0.link = old-br\n");
    ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
    int table = Nat_Table_Now().handle, bridge_table = Nat_Table_Now("bridge").handle;
    ino_t state = Inode(kState);
    int bridge = Link_Of("eth0-br").index;

    // The second argument is the interface wanted, the third the one used so far. When they are
    // equal, NAT and bridge must stay as they are and only the container's net file is brought up
    // to date.
    ASSERT_EQ(Set_Network("c", "eth0", "eth0"), 0);
    EXPECT_EQ(Nat_Table_Now().handle, table);
    EXPECT_EQ(Nat_Table_Now("bridge").handle, bridge_table);
    EXPECT_EQ(Inode(kState), state);
    EXPECT_EQ(Link_Of("eth0-br").index, bridge);
    // c's config fixes no MAC: the net file gives it its own, known to DHCP.
    EXPECT_EQ(Read_File(Container_File("c", "net")),
              "# link of c\nlxc.net.0.type = veth\nlxc.net.0.link=eth0-br\nlxc.net.0.hwaddr=" + Known_Mac("c"));

    // NAT on for eth0 with another address counts as on: nothing changes.
    _T_NAT_INFO_ other = Nat(true, "eth0", "10.1.2.1");
    ASSERT_EQ(Set_Nat(&other), 0);
    // Read again because the new address made Set_Nat write the file.
    state = Inode(kState);
    ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
    EXPECT_EQ(Inode(kState), state);
    EXPECT_EQ(Conf_Value(kState, "NAT", "Address"), "10.1.2.1");
    EXPECT_EQ(Addresses("eth0-br"), (std::vector<std::string>{"10.1.2.1/24"}));
}

TEST_F(Network, SameInterfaceSwitchesItsBridgeOnWhenOff)
{
    Make_Nas_Interface("eth0", false);
    ASSERT_EQ(Set_Network("c", "eth0", "eth0"), 0);
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 1);
    EXPECT_EQ(Addresses("eth0-br"), (std::vector<std::string>{"10.172.5.1/24"}));
    EXPECT_EQ(Nat_Table_Now().masquerade, Nat_Rule_For("eth0"));
    EXPECT_EQ(Conf_Value(Container_File("c", "net"), "", "lxc.net.0.link"), "eth0-br");
}

TEST_F(Network, AnotherInterfaceMovesBridgeAndNat)
{
    Make_Nas_Interface("eth0", false);
    Make_Nas_Interface("eth1", false);
    // Only eth0 carries an address of the NAS, so after the move it must be back on eth0, and
    // eth1-br may have the NAT address alone.
    Give_Nas_Address("eth0");
    ASSERT_EQ(Set_Network("c", "eth0", "eth0"), 0);
    ASSERT_EQ(Get_Lan_Bridge("eth0"), 1);

    ASSERT_EQ(Set_Network("c", "eth1", "eth0"), 0);
    EXPECT_FALSE(Link_Of("eth0-br").exists);
    EXPECT_EQ(Addresses("eth0"), (std::vector<std::string>{"192.168.77.10/24"}));
    EXPECT_EQ(Static_Routes(), Nas_Routes("eth0"));
    EXPECT_EQ(Get_Lan_Bridge("eth1"), 1);
    EXPECT_EQ(Link_Of("eth1").master, "eth1-br");
    EXPECT_EQ(Addresses("eth1-br"), (std::vector<std::string>{"10.172.5.1/24"}));
    EXPECT_EQ(Nat_Table_Now().masquerade, Nat_Rule_For("eth1"));
    EXPECT_EQ(Conf_Value(kState, "NAT", "Interface"), "eth1");
    EXPECT_EQ(Conf_Value(kState, "NAT", "Address"), "10.172.5.1");
    EXPECT_EQ(Conf_Value(kState, "NAT", "Netmask"), "255.255.255.0");
    EXPECT_EQ(Conf_Value(Container_File("c", "net"), "", "lxc.net.0.link"), "eth1-br");
}

TEST_F(Network, UnknownOrMissingInterfaceChangesNothing)
{
    Make_Nas_Interface("eth0", false);
    // Sets up a working state first, so that each refused call below has something to damage.
    ASSERT_EQ(Set_Network("c", "eth0", "eth0"), 0);
    std::string net = Read_File(Container_File("c", "net"));
    ino_t state = Inode(kState);
    int table = Nat_Table_Now().handle;

    // The new interface has to be checked before the old bridge is taken down, or the container
    // would lose its network to a mistyped name.
    EXPECT_EQ(Set_Network("c", "eth9", "eth0"), -ENODEV);
    EXPECT_EQ(Get_Lan_Bridge("eth0"), 1);
    EXPECT_EQ(Inode(kState), state);
    EXPECT_EQ(Nat_Table_Now().handle, table);
    EXPECT_EQ(Read_File(Container_File("c", "net")), net);

    // Set_Container_Bridge answers an unknown name with -5, where Set_Network gives -ENODEV. It
    // expects the interface, so the name of an existing bridge is refused as well.
    EXPECT_EQ(Set_Container_Bridge("c", "eth9"), -5);
    EXPECT_EQ(Set_Container_Bridge("c", "eth0-br"), -5);
    EXPECT_EQ(Read_File(Container_File("c", "net")), net);

    Write_Settings("d");
    // The container c already has a net file and d has none; a null interface must neither change
    // the one nor create the other.
    for (const char *name : {"c", "d"}) {
        EXPECT_EQ(Set_Container_Bridge(name, nullptr), -22);
        EXPECT_EQ(Set_Network(name, nullptr, "eth0"), -22);
    }
    EXPECT_FALSE(Exists(Container_File("d", "net")));
    EXPECT_EQ(Read_File(Container_File("c", "net")), net);
    EXPECT_EQ(Inode(kState), state);
}

TEST_F(Network, ContainerMacComesFromItsConfigOrItsNameAndIsKnownToDhcp)
{
    const std::string config = Container_File("c", "config"), net = Container_File("c", "net");
    const char *kFresh = "lxc.net.0.link = old-br\n";
    // A placeholder, since the test does not compute the derived MAC. The first step learns the
    // real value, and later steps must repeat it.
    const std::string kOwn = "<derived>";  // the MAC c gets from its name
    // The steps build on each other: a kept net file, and what DHCP knows, carry over from the
    // step before. The refused last step therefore still shows 00:16:3e:5e:00:09 from its
    // predecessor.
    struct {
        const char *config;  // null: no config file
        bool fresh_net;      // the net file as an install lays it out, else as the last step left it
        int rc;
        std::string in_net;  // lxc.net.0.hwaddr of the net file; empty: none
        std::string known;   // what DHCP knows for c
    } steps[] = {
        {nullptr, true, 0, kOwn, kOwn},
        {nullptr, false, 0, kOwn, kOwn},                                  // the same on every attach
        {"lxc.net.0.hwaddr = 00:16:3e:xx:xx:xx\n", true, 0, kOwn, kOwn},  // random on each start: not fixed
        {"lxc.net.0.hwaddr = 00:16:3E:5E:00:01\n", true, 0, "", "00:16:3e:5e:00:01"},
        {"lxc.net.0.hwaddr = 00:16:3e:xx:xx:xx\n", true, 0, kOwn, kOwn},
        // Fixed later: the net file's MAC, which LXC reads last, follows the config's.
        {"lxc.net.0.hwaddr = 00:16:3E:5E:00:01\n", false, 0, "00:16:3E:5E:00:01", "00:16:3e:5e:00:01"},
        {"lxc.net.0.hwaddr = 00:16:3e:5e:00:01\nlxc.net.0.hwaddr = 00:16:3e:5e:00:09\n", true, 0, "",
         "00:16:3e:5e:00:09"},  // the last line is the one LXC keeps
        // No station's MAC: refused before the net file changes.
        {"lxc.net.0.hwaddr = 01:00:5e:00:00:01\n", true, -EINVAL, "", "00:16:3e:5e:00:09"},
    };
    std::string own;
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.config ? s.config : "(no config)") + (s.fresh_net ? " fresh" : " kept"));
        // Removed first so that a step without a config does not see the one from the step before.
        unlink(config.c_str());
        // The net file is included after the config's own hwaddr, so a MAC in it overrides the
        // config's. That is why a derived MAC left there has to be replaced once the config fixes
        // one.
        if (s.config) Write_File(config, "lxc.uts.name = c\n" + std::string(s.config) + "lxc.include = " + net + "\n");
        if (s.fresh_net) Write_File(net, kFresh);
        ASSERT_EQ(Set_Container_Bridge("c", "eth0"), s.rc);
        std::string mac = Conf_Value(net, "", "lxc.net.0.hwaddr");
        if (own.empty() && s.in_net == kOwn) own = mac;
        // Case matters here: the net file repeats the config's spelling, while the DHCP entry is
        // in lower case.
        EXPECT_EQ(mac, s.in_net.empty() ? "<none>" : s.in_net == kOwn ? own : s.in_net);
        EXPECT_EQ(Known_Mac("c"), (s.known == kOwn ? own : s.known) + "\n");
        // The old link after a refusal shows that the MAC was checked before the file was touched.
        EXPECT_EQ(Conf_Value(net, "", "lxc.net.0.link"), s.rc == 0 ? "eth0-br" : "old-br");
    }
    // Its own: locally administered, one station, and not another name's.
    ASSERT_EQ(own.size(), 17u) << own;
    // In the first byte, bit 0 marks a group address and bit 1 a locally administered one. A first
    // byte of 02 gives 2 and passes; 01 gives 1 and 00 gives 0, and both fail.
    EXPECT_EQ(strtoul(own.substr(0, 2).c_str(), nullptr, 16) & 3, 2u) << own;
    Write_Settings("d");
    ASSERT_EQ(Set_Container_Bridge("d", "eth0"), 0);
    EXPECT_NE(Known_Mac("d"), own + "\n");
    EXPECT_EQ(Known_Mac("d"), Conf_Value(Container_File("d", "net"), "", "lxc.net.0.hwaddr") + "\n");
}

TEST_F(Network, DefaultNetworkAttachesAndStoresTheDefaultInterface)
{
    Make_Nas_Interface("eth1", false);
    ASSERT_EQ(Set_Default_Network("c"), 0);
    _T_SETTINGS_ *s = nullptr;
    ASSERT_EQ(Read_Container_Conf("c", &s), 0);
    // The settings named eth0 before; the default interface must also be stored, not just
    // attached.
    EXPECT_STREQ(s->net, "eth1");
    free(s);
    EXPECT_EQ(Get_Lan_Bridge("eth1"), 1);
    EXPECT_EQ(Conf_Value(kState, "NAT", "Interface"), "eth1");
    EXPECT_EQ(Conf_Value(Container_File("c", "net"), "", "lxc.net.0.link"), "eth1-br");

    // No default interface: nothing attached, settings as they were.
    Write_Settings("d", "eth0");
    std::string before = Read_File(Container_File("d", "container.conf"));
    Nas_Conf("[Network]\nInterfaces = eth0, eth1\n");
    EXPECT_LT(Set_Default_Network("d"), 0);
    EXPECT_EQ(Read_File(Container_File("d", "container.conf")), before);
    EXPECT_FALSE(Exists(Container_File("d", "net")));
    EXPECT_NE(Set_Default_Network("absent"), 0);
}

TEST_F(Network, DisableAllBridgeStopsAtTheFirstFailure)
{
    Nas_Conf("[Network]\nInterfaces = eth0 eth1 eth2\n[Interface eth1]\nDevice = far-too-long0\n");
    for (const char *dev : {"eth0", "eth2"}) {
        Make_Nas_Interface(dev, false);
        ASSERT_EQ(Set_Lan_Bridge(dev, 1), 0);
    }
    // Interfaces are taken in the order listed: eth0 goes off, eth1 has an unusable device and
    // ends the run, and eth2 is never reached.
    EXPECT_EQ(Disable_All_Bridge(), -EINVAL);
    EXPECT_FALSE(Link_Of("eth0-br").exists);
    EXPECT_EQ(Get_Lan_Bridge("eth2"), 1);

    Nas_Conf("[Network]\nInterfaces = eth0 eth1 eth2\n");
    // The bridge of eth0 is already off and eth1 has none; both count as success, so the run gets
    // to eth2.
    EXPECT_EQ(Disable_All_Bridge(), 0);
    EXPECT_FALSE(Link_Of("eth2-br").exists);
    Nas_Conf("[Network]\n");
    EXPECT_EQ(Disable_All_Bridge(), 0);
}

TEST_F(Network, DisableAllNat)
{
    EXPECT_EQ(Disable_All_Nat(), 0);  // never on: nothing written
    EXPECT_FALSE(Exists(kState));

    Make_Nas_Interface("eth0", true);
    ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
    EXPECT_EQ(Disable_All_Nat(), 0);
    EXPECT_FALSE(Nat_Table_Now().exists);
    EXPECT_FALSE(Nat_Table_Now("bridge").exists);
    EXPECT_TRUE(Addresses("eth0-br").empty());
    EXPECT_EQ(Conf_Value(kState, "NAT", "Enable"), "0");
    // Only the switch changes; the interface and address stay stored.
    EXPECT_EQ(Conf_Value(kState, "NAT", "Interface"), "eth0");
    EXPECT_EQ(Conf_Value(kState, "NAT", "Address"), "10.172.5.1");
    ino_t state = Inode(kState);
    EXPECT_EQ(Disable_All_Nat(), 0);
    EXPECT_EQ(Inode(kState), state);
}

// NAT switched off while only part of it is in force (a firewall reload took
// the tables, forwarding went off): whatever part is left goes, the stored
// switch goes off, and the bridge coming back brings no NAT with it.
TEST_F(Network, NatOffClearsWhatIsLeftOfIt)
{
    Make_Nas_Interface("eth0", true);
    // Exists while the DHCP server for eth0-br runs, so it stands for that server in the checks
    // below.
    const std::string pid_file = "/run/pellucor/dnsmasq-eth0-br.pid";
    const std::pair<const char *, std::function<void()>> losses[] = {
        {"both tables gone",
         [] {
             pt::Run({"nft", "delete", "table", "ip", "pellucor_nat"});
             pt::Run({"nft", "delete", "table", "bridge", "pellucor_nat"});
         }},
        {"ip table gone",
         [] {
             pt::Run({"nft", "delete", "table", "ip", "pellucor_nat"});
         }},
        {"forwarding off", [] { Write_File("/proc/sys/net/ipv4/ip_forward", "0"); }},
    };
    const std::pair<const char *, std::function<int()>> offs[] = {
        {"switched off",
         [] {
             _T_NAT_INFO_ nat;
             // With a table gone, Get_Nat already reads enable as 0. Set_Nat must therefore not
             // take "off" as nothing to do, but clear the parts that are left.
             if (Get_Nat(&nat) != 0) return -1;
             nat.enable = 0;
             return Set_Nat(&nat);
         }},
        {"every NAT off", [] { return Disable_All_Nat(); }},
    };
    for (const auto &loss : losses) {
        for (const auto &off : offs) {
            SCOPED_TRACE(std::string(loss.first) + ", " + off.first);
            // Each of the six combinations starts from a complete NAT, put back after the round
            // before.
            ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
            ASSERT_TRUE(Exists(pid_file));
            loss.second();
            EXPECT_EQ(off.second(), 0);
            EXPECT_FALSE(Nat_Table_Now().exists);
            EXPECT_FALSE(Nat_Table_Now("bridge").exists);
            EXPECT_TRUE(Addresses("eth0-br").empty());
            EXPECT_FALSE(Exists(pid_file)) << "the DHCP server still runs";
            EXPECT_EQ(Conf_Value(kState, "NAT", "Enable"), "0");

            // A bridge that comes up takes on the stored NAT, address included. Taking it down and
            // up again shows that the stored switch is really off, not just the kernel state.
            ASSERT_EQ(Set_Lan_Bridge("eth0", 0), 0);
            ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
            EXPECT_TRUE(Addresses("eth0-br").empty());
            EXPECT_FALSE(Exists(pid_file));
            _T_NAT_INFO_ got;
            ASSERT_EQ(Get_Nat(&got), 0);
            EXPECT_EQ(got.enable, 0);
        }
    }
}

TEST_F(Network, ShareFileComesFromTheTemplateOfTheSetting)
{
    Write_File(std::string(kApp) + "/etc/default/share-enable", "lxc.mount.entry = /share share none bind 0 0\n");
    Write_File(std::string(kApp) + "/etc/default/share-disable", "# no share\n");
    struct {
        // Any of the nonzero values here picks the enable template; 7 and 1 must give the same
        // text.
        int enable;
        const char *text;
    } cases[] = {{7, "lxc.mount.entry = /share share none bind 0 0\n"},
                 {0, "# no share\n"},
                 {1, "lxc.mount.entry = /share share none bind 0 0\n"}};
    for (const auto &c : cases) {
        EXPECT_EQ(Set_Mount_Share_Folder("c", c.enable), 0);
        EXPECT_EQ(Read_File(Container_File("c", "share")), c.text) << c.enable;
    }
    EXPECT_NE(Set_Mount_Share_Folder("absent", 1), 0);
    // Without its template the call must fail and leave the share file alone. The last case wrote
    // the enable text, so a file that was emptied or replaced would differ.
    unlink((std::string(kApp) + "/etc/default/share-disable").c_str());
    EXPECT_NE(Set_Mount_Share_Folder("c", 0), 0);
    EXPECT_EQ(Read_File(Container_File("c", "share")), cases[2].text);
}

TEST_F(Network, ContainerLinkedThroughTheNetFileReachesTheNatAddress)
{
    Make_Nas_Interface("eth0", false);
    // The config's own link names no bridge that exists: only the net file can work.
    Make_Busybox_Container("c", "missing-br");
    std::string config = Read_File(Container_File("c", "config"));
    // Appended at the end, so the link in the net file is read after the config's missing-br and
    // replaces it.
    Write_File(Container_File("c", "config"), config + "lxc.include = " + Container_File("c", "net") + "\n");
    // Must come before lxc_container_new, which loads the config and with it the included net
    // file.
    ASSERT_EQ(Set_Network("c", "eth0", "eth0"), 0);

    lxc_container *c = lxc_container_new("c", (std::string(kApp) + "/containers").c_str());
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->start(c, 0, nullptr));
    lxc_attach_options_t opts = LXC_ATTACH_OPTIONS_DEFAULT;
    const char *argv[] = {"/bin/busybox", "ping", "-c", "1", "-W", "5", "10.172.5.1", nullptr};
    int status = -1;
    // The container's network may not be ready as soon as start returns, so the ping gets up to
    // three tries, each with one packet and a wait of at most five seconds. Starting at -1 keeps a
    // ping that never ran from counting as success.
    for (int attempt = 0; attempt < 3 && status != 0; ++attempt) status = c->attach_run_wait(c, &opts, argv[0], argv);
    EXPECT_EQ(status, 0);
    c->stop(c);
    // Drops the reference from lxc_container_new; the container itself was stopped by the line
    // above.
    lxc_container_put(c);
}
