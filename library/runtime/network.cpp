// Attaching a container to a NAS interface (NAT, LAN bridge, LXC link, and
// its MAC made known to the NAT network's DHCP) and writing its shared-folder
// fragment. Interface names are only passed on as data: the NAS's network
// layer refuses one it does not know before it changes anything.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "atomic_file.h"
#include "holders.h"
#include "korvane_linux.h"
#include "nas_net.h"
#include "nas_utils.h"
#include "paths.h"

namespace {

constexpr const char *kNatAddress = "10.172.5.1";
constexpr const char *kNatNetmask = "255.255.255.0";
constexpr const char *kHwaddrKey = "lxc.net.0.hwaddr";
constexpr const char *kLinkKey = "lxc.net.0.link";

using Pair_Ptr = own::Ptr<_T_STR_PAIR_NODE_, Release_Pair_List>;
using If_List_Ptr = own::Ptr<_T_IFNAME_NODE_, Release_If_Name_List>;

// Six hex pairs: a MAC that LXC takes as it is (a pattern with 'x' it fills
// in at random on every start).
bool Is_Fixed_Mac(const char *text)
{
    if (strlen(text) != 17) return false;
    for (int i = 0; i < 17; ++i) {
        char c = text[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (i % 3 == 2 ? c != ':' : !hex) return false;
    }
    return true;
}

// The last lxc.net.0.hwaddr of the file (the one LXC keeps); empty when it
// has none or the file is missing. link, when asked for, gets the last
// lxc.net.0.link the same way.
int Hwaddr_In(const char *path, std::string &mac, std::string *link = nullptr)
{
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(path, &raw);
    Sect_List_Ptr sections(raw);
    mac.clear();
    if (link) link->clear();
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    for (_T_STR_SECT_NODE_ *s = sections.get(); s; s = s->next)
        for (_T_STR_PAIR_NODE_ *p = s->pairs; p; p = p->next) {
            if (!p->key || !p->value) continue;
            if (strcmp(p->key, kHwaddrKey) == 0) mac = p->value;
            if (link && strcmp(p->key, kLinkKey) == 0) *link = p->value;
        }
    return 0;
}

// True when the files hold the same bytes; false when either can't be read.
bool Same_Content(const char *a, const char *b)
{
    char *x = nullptr, *y = nullptr;
    size_t nx = 0, ny = 0;
    constexpr size_t kMax = 1 << 20;
    bool same = Read_Whole_File(a, kMax, &x, &nx) == 0 && Read_Whole_File(b, kMax, &y, &ny) == 0 && nx == ny &&
                (nx == 0 || memcmp(x, y, nx) == 0);
    free(x);
    free(y);
    return same;
}

// A container whose config fixes no MAC gets one from its name: locally
// administered and unicast, and the same on every start, so the DHCP server
// knows it before it asks and keeps its address.
std::string Derived_Mac(const char *name)
{
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char *p = name; *p; ++p) {
        h ^= static_cast<unsigned char>(*p);
        h *= 1099511628211ull;
    }
    unsigned b[6];
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned>(h >> (8 * i)) & 0xff;
    b[0] = (b[0] & 0xfc) | 0x02;
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

}  // namespace

extern "C" {

int Set_Network(const char *name, const char *net, const char *old_net)
{
    int rc = Set_Nas_Net_NAT(net);
    if (rc != 0) return rc;
    rc = Set_Nas_Net_Bridge(net, old_net);
    if (rc != 0) return rc;
    return Set_Container_Bridge(name, net);
}

int Set_Nas_Net_NAT(const char *net)
{
    if (!net) return -EINVAL;
    _T_NAT_INFO_ nat;
    memset(&nat, 0, sizeof nat);
    if (Get_Nat(&nat) == 0 && nat.enable && strcmp(nat.interface, net) == 0) return 0;
    nat.enable = 1;
    snprintf(nat.interface, sizeof nat.interface, "%s", net);
    snprintf(nat.address, sizeof nat.address, "%s", kNatAddress);
    snprintf(nat.netmask, sizeof nat.netmask, "%s", kNatNetmask);
    return Set_Nat(&nat);
}

int Set_Nas_Net_Bridge(const char *net, const char *old_net)
{
    if (!net) return -EINVAL;
    // Without an old interface there is nothing to switch off.
    if (old_net && strcmp(net, old_net) != 0 && Get_Lan_Bridge(old_net) == 1) {
        int rc = Set_Lan_Bridge(old_net, 0);
        if (rc != 0) return rc;
    }
    if (Get_Lan_Bridge(net) == 1) return 0;
    return Set_Lan_Bridge(net, 1);
}

int Set_Container_Bridge(const char *name, const char *net)
{
    if (!net || !name) return -EINVAL;
    _T_NETIF_INFO_ record;
    memset(&record, 0, sizeof record);
    if (Get_If_Section(net, &record) < 0) return -EIO;
    char bridge[64];
    // The NAS's device names leave room for the suffix; the name is cut at 63
    // characters like every text of 64 bytes.
    if (snprintf(bridge, sizeof bridge, "%s-br", record.name) < 0) return -EINVAL;
    char config[PATH_BUFFER_SIZE], path[PATH_BUFFER_SIZE];
    snprintf(config, sizeof config, LXC_CONFIG_PATH_FMT, name);
    snprintf(path, sizeof path, NET_PATH_FMT, name);
    // The net file is included after the config's own MAC line, so a MAC in
    // it wins: it carries one only when the config fixes none, or, left over
    // from such a time, follows the config's.
    std::string fixed, in_net, link;
    int rc = Hwaddr_In(config, fixed);
    if (rc == 0) rc = Hwaddr_In(path, in_net, &link);
    if (rc < 0) return rc;
    std::string mac = Is_Fixed_Mac(fixed.c_str()) ? fixed : Derived_Mac(name);
    // Known before the container can ask; a MAC or name the DHCP server
    // refuses stops the attach before the net file changes.
    if ((rc = Set_Nat_Dhcp_Host(name, mac.c_str())) != 0) return rc;
    bool with_mac = mac != fixed || !in_net.empty();
    // What every start finds in place already is not written again.
    if (link == bridge && (!with_mac || in_net == mac)) return 0;
    _T_STR_PAIR_NODE_ *raw = nullptr;
    rc = Create_Pair_Node(&raw, kLinkKey, bridge);
    Pair_Ptr pairs(raw);
    if (rc == 0 && with_mac) rc = Create_Pair_Node(&raw, kHwaddrKey, mac.c_str());
    if (rc != 0) return rc;
    return Set_Conf_File_Pair_Values(path, "", pairs.get());
}

int Set_Default_Network(const char *name)
{
    _T_SETTINGS_ *raw = nullptr;
    int rc = Read_Container_Conf(name, &raw);
    if (rc != 0) return rc;
    own::Mem<_T_SETTINGS_> settings(raw);
    _T_SYS_NET_INFO_ info;
    memset(&info, 0, sizeof info);
    _T_SYS_NETIF_INFO_ *interfaces = nullptr;
    rc = Get_Net_Info(&info, &interfaces);
    own::Mem<_T_SYS_NETIF_INFO_> interfaces_owner(interfaces);
    if (rc < 0) return rc;
    rc = Set_Network(name, info.default_interface, info.default_interface);
    if (rc < 0) return rc;
    memset(settings->net, 0, sizeof settings->net);
    snprintf(settings->net, sizeof settings->net, "%s", info.default_interface);
    return Set_Container_Conf(name, settings.get());
}

int Disable_All_Bridge()
{
    _T_IFNAME_NODE_ *raw = nullptr;
    int rc = Get_Avail_If_Name_List(1, &raw);
    If_List_Ptr list(raw);
    if (rc < 0 || !list) return rc;
    for (_T_IFNAME_NODE_ *n = list.get(); n; n = n->next)
        if ((rc = Set_Lan_Bridge(n->name, 0)) != 0) break;
    return rc;
}

int Disable_All_Nat()
{
    _T_NAT_INFO_ nat;
    memset(&nat, 0, sizeof nat);
    int rc = Get_Nat(&nat);
    if (rc != 0) return rc;
    // Reads as off too when only part of it is in force (a firewall reload
    // took its tables): switching off still takes what is left, and the
    // stored switch, or the next bridge switch-on would bring it all back.
    nat.enable = 0;
    return Set_Nat(&nat);
}

int Set_Mount_Share_Folder(const char *name, int enable)
{
    if (!name) return -EINVAL;
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, SHARE_PATH_FMT, name);
    const char *from = enable ? SHARE_ENABLE_PATH : SHARE_DISABLE_PATH;
    // Usually the file is the template already.
    if (Same_Content(from, path)) return 0;
    return Copy_File(from, path, nullptr, nullptr);
}

}  // extern "C"
