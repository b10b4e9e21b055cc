// Attaching a container to a NAS interface (NAT, LAN bridge, LXC link) and
// writing its shared-folder fragment. Interface names are only passed on as
// data: the NAS's network layer refuses one it does not know before it
// changes anything.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "holders.h"
#include "korvane_linux.h"
#include "nas_net.h"
#include "nas_utils.h"
#include "paths.h"

namespace {

constexpr const char *kNatAddress = "10.172.5.1";
constexpr const char *kNatNetmask = "255.255.255.0";

struct Pair_Release {
    void operator()(_T_STR_PAIR_NODE_ *p) const { Release_Pair_List(p); }
};
using Pair_Ptr = std::unique_ptr<_T_STR_PAIR_NODE_, Pair_Release>;

struct If_List_Release {
    void operator()(_T_IFNAME_NODE_ *l) const { Release_If_Name_List(l); }
};
using If_List_Ptr = std::unique_ptr<_T_IFNAME_NODE_, If_List_Release>;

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
    _T_STR_PAIR_NODE_ *raw = nullptr;
    int rc = Create_Pair_Node(&raw, "lxc.net.0.link", bridge);
    Pair_Ptr pairs(raw);
    if (rc != 0) return rc;
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, NET_PATH_FMT, name);
    return Set_Conf_File_Pair_Values(path, "", pairs.get());
}

int Set_Default_Network(const char *name)
{
    _T_SETTINGS_ *raw = nullptr;
    int rc = Read_Container_Conf(name, &raw);
    if (rc != 0) return rc;
    Mem_Ptr<_T_SETTINGS_> settings(raw);
    _T_SYS_NET_INFO_ info;
    memset(&info, 0, sizeof info);
    _T_SYS_NETIF_INFO_ *interfaces = nullptr;
    rc = Get_Net_Info(&info, &interfaces);
    Mem_Ptr<_T_SYS_NETIF_INFO_> interfaces_owner(interfaces);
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
    if (!nat.enable) return 0;
    nat.enable = 0;
    return Set_Nat(&nat);
}

int Set_Mount_Share_Folder(const char *name, int enable)
{
    if (!name) return -EINVAL;
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, SHARE_PATH_FMT, name);
    return Copy_File(enable ? SHARE_ENABLE_PATH : SHARE_DISABLE_PATH, path, nullptr, nullptr);
}

}  // extern "C"
