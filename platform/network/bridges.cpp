// The LAN bridge of an interface: made and taken down.
#include <errno.h>
#include <string.h>

#include "netset_internal.h"

namespace nas_net {

int Bridge_On(const char *interface, const std::string &device)
{
    Sock_Ptr sk;
    int rc = Open_Route_Socket(sk);
    if (rc < 0) return rc;
    Link_Ptr dev, br;
    if ((rc = Get_Link(sk.get(), device, dev)) < 0) return rc;
    std::string br_name = device + "-br";
    rc = Get_Link(sk.get(), br_name, br);
    if (rc == -ENODEV) {
        if ((rc = Create_Bridge(sk.get(), br_name, dev.get())) < 0) return rc;
        rc = Get_Link(sk.get(), br_name, br);
    }
    if (rc < 0) return rc;
    if (!Is_Bridge(br.get())) return -EEXIST;  // the name is taken by a device that is not ours
    int br_idx = rtnl_link_get_ifindex(br.get());
    int dev_idx = rtnl_link_get_ifindex(dev.get());
    int master = rtnl_link_get_master(dev.get());
    if (master != 0 && master != br_idx) return -EBUSY;  // already a port elsewhere: not ours to take
    if ((rc = Ensure_Up(sk.get(), br.get())) < 0) return rc;
    if (master != br_idx) {
        Ipv4_Move move{sk.get(), dev_idx, br_idx, {}, {}, {}};
        rc = Copy_Ipv4(move, nullptr);
        if (rc == 0) {
            rc = rtnl_link_enslave_ifindex(sk.get(), br_idx, dev_idx);
            if (rc < 0) rc = Errno_Of(rc);
        }
        if (rc < 0) {
            Undo_Copy(move);
            return rc;
        }
        Drop_Originals(move);
    }
    _T_NAT_INFO_ nat;
    std::string nat_device;
    Nat_Net net;
    if (Read_Stored_Nat(nat) == 0 && strcmp(nat.interface, interface) == 0 && Resolve_Stored_Nat(nat, nat_device, net))
        return Put_Nat_Network(sk.get(), device, net);
    return 0;
}

int Bridge_Off(const std::string &device)
{
    Sock_Ptr sk;
    int rc = Open_Route_Socket(sk);
    if (rc < 0) return rc;
    Link_Ptr br, dev;
    rc = Get_Link(sk.get(), device + "-br", br);
    if (rc == -ENODEV) return Stop_Dhcp(device + "-br");  // gone under its server
    if (rc < 0) return rc;
    if (!Is_Bridge(br.get())) return 0;  // not a bridge, so not ours and not on
    int br_idx = rtnl_link_get_ifindex(br.get());
    rc = Get_Link(sk.get(), device, dev);
    if (rc < 0 && rc != -ENODEV) return rc;
    if (rc == 0) {
        // The NAT address belongs to the bridge and goes with it.
        _T_NAT_INFO_ nat;
        Nat_Net net;
        bool skip = Read_Stored_Nat(nat) == 0 && Parse_Nat_Net(nat, net) == 0;
        int dev_idx = rtnl_link_get_ifindex(dev.get());
        Ipv4_Move move{sk.get(), br_idx, dev_idx, {}, {}, {}};
        rc = Copy_Ipv4(move, skip ? &net.address : nullptr);
        if (rc == 0 && rtnl_link_get_master(dev.get()) == br_idx) {
            rc = rtnl_link_release_ifindex(sk.get(), dev_idx);
            if (rc < 0) rc = Errno_Of(rc);
        }
        if (rc < 0) {
            Undo_Copy(move);
            return rc;
        }
    }
    int stopped = Stop_Dhcp(device + "-br");
    rc = rtnl_link_delete(sk.get(), br.get());
    return rc < 0 ? Errno_Of(rc) : stopped;
}

}  // namespace nas_net
