// The network service's operations (nas_net.h): the C interface, where no
// exception passes. What reads is done here; what changes a setting is done
// by libnas_netset.so, loaded by the first change.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "net_internal.h"
#include "netset.h"
#include "service_loader.h"

using namespace nas_net;

namespace {

// The change library's function of that name, called with the same
// arguments; -ELIBACC when it can't be loaded (from this library's folder).
template <typename F, typename... Args>
int Changes(const char *symbol, Args... args)
{
    // The address of a function in this library tells the loader which folder to search. F
    // supplies only the type for the cast, which nothing checks at run time, so callers must pass
    // the name and the decltype of the same function.
    auto *f = reinterpret_cast<F *>(
        Service_Symbol_Beside(reinterpret_cast<const void *>(&Get_Nat), NAS_NETSET_SERVICE, symbol));
    return f ? f(args...) : -ELIBACC;
}

}  // namespace

extern "C" {

int Get_Lan_Bridge(const char *interface)
{
    return own::No_Throw([&] {
        std::string device;
        // A failed lookup comes back as its negative code, so a caller can tell it from the state
        // that Bridge_State reports.
        int rc = Resolve_Device(interface, device);
        return rc < 0 ? rc : Bridge_State(device);
    });
}

int Set_Lan_Bridge(const char *interface, int on)
{
    // Nothing is checked on this side: both arguments go to the change library as they came.
    return Changes<decltype(Nas_Netset_Lan_Bridge)>("Nas_Netset_Lan_Bridge", interface, on);
}

int Get_Nat(_T_NAT_INFO_ *nat)
{
    if (!nat) return -EINVAL;
    return own::No_Throw([&] {
        _T_NAT_INFO_ rec;
        int rc = Read_Stored_Nat(rec);
        if (rc < 0) return rc;
        // Enabled means stored as on and also working now. When the record no longer resolves or
        // its network is not in force, the caller sees enable 0, while the stored setting stays as
        // it was. Resolving has to come first, because it fills the device and net that the second
        // test reads.
        if (rec.enable) {
            std::string device;
            Nat_Net net;
            if (!Resolve_Stored_Nat(rec, device, net) || !Nat_In_Force(device, net)) rec.enable = 0;
        }
        *nat = rec;
        return 0;
    });
}

int Set_Nat(_T_NAT_INFO_ *nat)
{
    // The text fields are checked against their own array sizes before the change library is
    // loaded, so a malformed record costs no load and ends in -EINVAL.
    if (!nat || !Is_Field_Text(nat->interface, sizeof nat->interface) ||
        !Is_Field_Text(nat->address, sizeof nat->address) || !Is_Field_Text(nat->netmask, sizeof nat->netmask))
        return -EINVAL;
    return Changes<decltype(Nas_Netset_Nat)>("Nas_Netset_Nat", nat);
}

int Set_Nat_Dhcp_Host(const char *id, const char *mac)
{
    // This change needs no change library. A null mac removes the host's file instead of writing
    // one.
    return own::No_Throw([&] { return Set_Dhcp_Host(id, mac); });
}

int Get_Net_Info(_T_SYS_NET_INFO_ *info, _T_SYS_NETIF_INFO_ **interfaces)
{
    if (!info) return -EINVAL;
    return own::No_Throw([&] {
        Nas_Settings s;
        int rc = Read_Nas_Settings(s);
        if (rc < 0) return rc;
        if (!s.default_if) return -ENOENT;
        if (!Is_Listed(s, s.default_if)) return -ENODEV;
        // Holds the array until everything has succeeded, so an early return frees it and the
        // caller's pointers are still untouched.
        own::Mem<_T_SYS_NETIF_INFO_> list;
        if (interfaces && !s.interfaces.empty()) {
            // Zeroed memory matters here: an interface whose device can't be found stays in the
            // list with an empty device text, and the call still succeeds.
            list.reset(static_cast<_T_SYS_NETIF_INFO_ *>(calloc(s.interfaces.size(), sizeof(_T_SYS_NETIF_INFO_))));
            if (!list) return -ENOMEM;
            for (size_t i = 0; i < s.interfaces.size(); ++i) {
                std::string device;
                Copy_Text(list.get()[i].interface, sizeof list.get()[i].interface, s.interfaces[i].c_str());
                if (Device_Of(s, s.interfaces[i].c_str(), device) == 0)
                    Copy_Text(list.get()[i].device, sizeof list.get()[i].device, device.c_str());
            }
        }
        memset(info, 0, sizeof *info);
        Copy_Text(info->default_interface, sizeof info->default_interface, s.default_if);
        info->interface_count = static_cast<int32_t>(s.interfaces.size());
        // From here the caller owns the array, which came from calloc. It is null when no
        // interface is configured.
        if (interfaces) *interfaces = list.release();
        return 0;
    });
}

int Get_If_Section(const char *interface, _T_NETIF_INFO_ *record)
{
    if (!interface || !record) return -EINVAL;
    return own::No_Throw([&] {
        std::string device;
        int rc = Resolve_Device(interface, device);
        if (rc < 0) return rc;
        // Only name and interface are filled, the first with the resolved device and the second
        // with the caller's own name; the other fields read as zero.
        memset(record, 0, sizeof *record);
        Copy_Text(record->name, sizeof record->name, device.c_str());
        Copy_Text(record->interface, sizeof record->interface, interface);
        return 0;
    });
}

int Get_Avail_If_Name_List(int selector, _T_IFNAME_NODE_ **list)
{
    if (selector != 1 || !list) return -EINVAL;
    return own::No_Throw([&] {
        Nas_Settings s;
        int rc = Read_Nas_Settings(s);
        if (rc < 0) return rc;
        // Owns the whole chain while it grows, so a failed allocation releases every node linked
        // so far.
        own::Ptr<_T_IFNAME_NODE_, Release_If_Name_List> head;
        _T_IFNAME_NODE_ **tail = nullptr;
        for (const auto &name : s.interfaces) {
            auto *node = static_cast<_T_IFNAME_NODE_ *>(calloc(1, sizeof(_T_IFNAME_NODE_)));
            if (!node) return -ENOMEM;
            // tail is null until the first node exists, so that node goes to head and later ones
            // through tail, which keeps the order of the settings.
            if (!head) {
                head.reset(node);
            } else {
                *tail = node;
            }
            tail = &node->next;
            // The node is linked before its name is copied. If strdup fails, head frees this node
            // too, and its null name is harmless to free.
            if (!(node->name = strdup(name.c_str()))) return -ENOMEM;
        }
        *list = head.release();
        return 0;
    });
}

int Release_If_Name_List(_T_IFNAME_NODE_ *list)
{
    while (list) {
        // Read before the node is freed, as it can't be read afterwards. A null list is simply an
        // empty one.
        _T_IFNAME_NODE_ *next = list->next;
        free(list->name);
        free(list);
        list = next;
    }
    return 0;
}

}  // extern "C"
