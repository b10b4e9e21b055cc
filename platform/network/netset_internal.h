// What the files of libnas_netset.so share: the changes to links,
// addresses and rules, on libnl-route and libnftables. Loaded by
// libnas_net.so when a setting is to change.
#pragma once

#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include "net_internal.h"

namespace nas_net {

using Sock_Ptr = own::Ptr<nl_sock, nl_socket_free>;
using Link_Ptr = own::Ptr<rtnl_link, rtnl_link_put>;
using Cache_Ptr = own::Ptr<nl_cache, nl_cache_free>;
using Nladdr_Ptr = own::Ptr<nl_addr, nl_addr_put>;
using Rtaddr_Ptr = own::Ptr<rtnl_addr, rtnl_addr_put>;
using Route_Ptr = own::Ptr<rtnl_route, rtnl_route_put>;

// ---- netlink (netlink.cpp) ----

// The errno that a libnl error stands for, negative.
int Errno_Of(int nl_err);
int Open_Route_Socket(Sock_Ptr &out);
// 0 with the link; -ENODEV when there is no such device.
int Get_Link(nl_sock *sk, const std::string &name, Link_Ptr &out);
bool Is_Bridge(rtnl_link *l);
int Ensure_Up(nl_sock *sk, rtnl_link *l);
// The bridge keeps the device's MAC, so the NAS does not change its address
// on the LAN whenever a container's port with a lower MAC joins.
int Create_Bridge(nl_sock *sk, const std::string &name, rtnl_link *dev);
int Make_Address(int ifindex, const in_addr &addr, int prefix, Rtaddr_Ptr &out);
// Adds; an address already there counts as added (1 tells the caller so).
int Add_Address(nl_sock *sk, rtnl_addr *a);
// An address already gone counts as deleted.
int Delete_Address(nl_sock *sk, rtnl_addr *a);

// Moving a device's IPv4 configuration to another device happens in two
// phases: Copy (addresses added on `to`, main-table routes re-pointed at
// `to`) while `from` still works, then the caller switches the port, then
// the originals go. A failed copy is undone so the NAS keeps what it had.
struct Ipv4_Move {
    nl_sock *sk;
    int from, to;
    std::vector<Rtaddr_Ptr> added;      // new on `to`
    std::vector<Rtaddr_Ptr> originals;  // still on `from`
    std::vector<Route_Ptr> moved;       // now through `to`
};

// skip: an address of `from` that stays where it is.
int Copy_Ipv4(Ipv4_Move &m, const in_addr *skip);
void Undo_Copy(Ipv4_Move &m);
// A leftover address on a port is harmless, so failures here are not fatal.
void Drop_Originals(Ipv4_Move &m);

// ---- nftables (nft_rules.cpp) ----

// Runs an nftables script.
int Run_Nft(const std::string &cmd);
// Both tables as a whole, for NAT on through device.
std::string Nat_Rules(const std::string &device, const Nat_Net &net);
// Both tables gone.
std::string No_Nat_Rules();
bool Tables_Exist();

// ---- applying NAT (nat_apply.cpp) ----

// Serves the NAT network on the device's bridge when that bridge exists: the
// NAT address first, then DHCP (dnsmasq answers only on an interface that
// carries the range's network). Without the bridge no DHCP server runs.
int Put_Nat_Network(nl_sock *sk, const std::string &device, const Nat_Net &net);
int Apply_Nat(const _T_NAT_INFO_ &rec);

// ---- bridges (bridges.cpp) ----

int Bridge_On(const char *interface, const std::string &device);
int Bridge_Off(const std::string &device);

}  // namespace nas_net
