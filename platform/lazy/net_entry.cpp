// Entry points of the network layer (nas_net.h). The layer itself, with
// libnl and libnftables, is the service libnas_net.so, loaded by the first
// call: most requests never touch the network.
#include <errno.h>

#include "nas_net.h"
#include "service_loader.h"

namespace {

// The service's function of the same name, called with the same arguments;
// -ELIBACC when the service can't be loaded.
template <typename F, typename... Args>
int Forward(const char *symbol, Args... args)
{
    F *f = Service_Function<F>(NAS_NET_SERVICE, symbol);
    return f ? f(args...) : -ELIBACC;
}

}  // namespace

extern "C" {

int Get_Lan_Bridge(const char *interface) { return Forward<decltype(Get_Lan_Bridge)>("Get_Lan_Bridge", interface); }

int Set_Lan_Bridge(const char *interface, int on)
{
    return Forward<decltype(Set_Lan_Bridge)>("Set_Lan_Bridge", interface, on);
}

int Get_Nat(_T_NAT_INFO_ *nat) { return Forward<decltype(Get_Nat)>("Get_Nat", nat); }

int Set_Nat(_T_NAT_INFO_ *nat) { return Forward<decltype(Set_Nat)>("Set_Nat", nat); }

int Set_Nat_Dhcp_Host(const char *id, const char *mac)
{
    return Forward<decltype(Set_Nat_Dhcp_Host)>("Set_Nat_Dhcp_Host", id, mac);
}

int Get_Net_Info(_T_SYS_NET_INFO_ *info, _T_SYS_NETIF_INFO_ **interfaces)
{
    return Forward<decltype(Get_Net_Info)>("Get_Net_Info", info, interfaces);
}

int Get_If_Section(const char *interface, _T_NETIF_INFO_ *record)
{
    return Forward<decltype(Get_If_Section)>("Get_If_Section", interface, record);
}

int Get_Avail_If_Name_List(int selector, _T_IFNAME_NODE_ **list)
{
    return Forward<decltype(Get_Avail_If_Name_List)>("Get_Avail_If_Name_List", selector, list);
}

int Release_If_Name_List(_T_IFNAME_NODE_ *list)
{
    return Forward<decltype(Release_If_Name_List)>("Release_If_Name_List", list);
}

}  // extern "C"
