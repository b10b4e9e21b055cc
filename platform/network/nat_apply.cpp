// Putting the NAT setting in force: forwarding, rules, the NAT address on
// the bridge and the DHCP server (nas_dhcp.h) there.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "netset_internal.h"

namespace nas_net {

namespace {

// Moves the system from the stored NAT setting to a new one and stores the new one last. Apply_Nat
// checks the new record and reads the old before it changes anything, takes the old address off
// where it differs, then sets forwarding, rules, address and DHCP server in that order. A failure
// before the store leaves the old record in place, so the same request can be tried again.
int Enable_Forwarding()
{
    if (Forwarding_On()) return 0;
    int fd = open(kForwardPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int rc = write(fd, "1", 1) == 1 ? 0 : -errno;
    if (close(fd) != 0 && rc == 0) rc = -errno;
    return rc;
}

int Take_Nat_Address(nl_sock *sk, const std::string &device, const Nat_Net &net)
{
    Link_Ptr br;
    int rc = Get_Link(sk, device + "-br", br);
    if (rc == -ENODEV) return 0;
    if (rc < 0) return rc;
    if (!Is_Bridge(br.get())) return 0;
    Rtaddr_Ptr a;
    if ((rc = Make_Address(rtnl_link_get_ifindex(br.get()), net.address, net.prefix, a)) < 0) return rc;
    return Delete_Address(sk, a.get());
}

}  // namespace

// Without a bridge there is nothing to serve on, so the servers are stopped and that counts as
// success. The address goes on first because dnsmasq binds to it; Add_Address's 1 for an address
// already there passes the test.
int Put_Nat_Network(nl_sock *sk, const std::string &device, const Nat_Net &net)
{
    Link_Ptr br;
    int rc = Get_Link(sk, device + "-br", br);
    if (rc == -ENODEV || (rc == 0 && !Is_Bridge(br.get()))) return Stop_Dhcp("");
    if (rc < 0) return rc;
    Rtaddr_Ptr a;
    if ((rc = Make_Address(rtnl_link_get_ifindex(br.get()), net.address, net.prefix, a)) < 0) return rc;
    if ((rc = Add_Address(sk, a.get())) < 0) return rc;
    return Serve_Dhcp(device + "-br", Dhcp_Of(net));
}

int Apply_Nat(const _T_NAT_INFO_ &rec)
{
    std::string device;
    Nat_Net net{};
    if (rec.enable) {
        int rc = Resolve_Device(rec.interface, device);
        if (rc < 0) return rc;
        if ((rc = Parse_Nat_Net(rec, net)) < 0) return rc;
    }
    _T_NAT_INFO_ old;
    int rc = Read_Stored_Nat(old);
    if (rc < 0) return rc;
    Sock_Ptr sk;
    if ((rc = Open_Route_Socket(sk)) < 0) return rc;
    // An equal record alone does not end the call: if forwarding, a rule or the server is missing,
    // the steps below put it back.
    if (Same_Nat(old, rec)) {
        if (rec.enable && Nat_In_Force(device, net)) return 0;
        // Off stays off; a DHCP server left over (its stop failed) goes now.
        if (!rec.enable && !Tables_Exist()) return Stop_Dhcp("");
    }

    std::string old_device;
    Nat_Net old_net;
    if (Resolve_Stored_Nat(old, old_device, old_net) &&
        (!rec.enable || old_device != device || old_net.address.s_addr != net.address.s_addr ||
         old_net.prefix != net.prefix)) {
        if (rec.enable && old_device != device && (rc = Stop_Dhcp(old_device + "-br")) < 0) return rc;
        if ((rc = Take_Nat_Address(sk.get(), old_device, old_net)) < 0) return rc;
    }
    if (rec.enable) {
        if ((rc = Enable_Forwarding()) < 0) return rc;
        if ((rc = Run_Nft(Nat_Rules(device, net))) < 0) return rc;
        if ((rc = Put_Nat_Network(sk.get(), device, net)) < 0) return rc;
    } else {
        if ((rc = Stop_Dhcp("")) < 0) return rc;
        if ((rc = Run_Nft(No_Nat_Rules())) < 0) return rc;
    }
    return Same_Nat(old, rec) ? 0 : Store_Nat(rec);
}

}  // namespace nas_net
