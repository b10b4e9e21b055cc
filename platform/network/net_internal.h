// What the network service's files share (libnas_net.so; nas_net.h holds
// the operations). Interface and device names reach netlink and nftables
// only after they were found in the settings and checked against the
// kernel's name rules.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

// After the C library's own network headers, which it must not precede.
#include <linux/netfilter.h>

#include "conf_file.h"
#include "nas_dhcp.h"
#include "nas_net.h"
#include "own.h"

namespace nas_net {

constexpr size_t kMaxIfName = IFNAMSIZ - 1;
constexpr size_t kMaxDevice = kMaxIfName - 3;  // room for "-br"

using Sock_Ptr = own::Ptr<nl_sock, nl_socket_free>;
using Link_Ptr = own::Ptr<rtnl_link, rtnl_link_put>;
using Cache_Ptr = own::Ptr<nl_cache, nl_cache_free>;
using Nladdr_Ptr = own::Ptr<nl_addr, nl_addr_put>;
using Rtaddr_Ptr = own::Ptr<rtnl_addr, rtnl_addr_put>;
using Route_Ptr = own::Ptr<rtnl_route, rtnl_route_put>;

// ---- settings (settings.cpp) ----

// Kernel device name rules, narrowed to a charset that is also inert inside
// a quoted nftables string.
bool Valid_Name(const char *s, size_t max);

struct Nas_Settings {
    Sect_List_Ptr sections;
    std::vector<std::string> interfaces;
    const char *default_if = nullptr;  // lies in sections
};

int Read_Nas_Settings(Nas_Settings &s);
bool Is_Listed(const Nas_Settings &s, const char *interface);
// The kernel device of a listed interface.
int Device_Of(const Nas_Settings &s, const char *interface, std::string &device);
// Device_Of with the settings read afresh.
int Resolve_Device(const char *interface, std::string &device);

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
// 1 when the device carries addr/prefix, 0 when not, negative on failure.
int Has_Address(nl_sock *sk, int ifindex, const in_addr &addr, int prefix);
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

// ---- the stored NAT setting (nat_store.cpp) ----

struct Nat_Net {
    in_addr address;
    in_addr network;
    int prefix;
};

// A text member that ends inside its field and stays on one line of the
// state file.
bool Is_Field_Text(const char *field, size_t size);
int Parse_Nat_Net(const _T_NAT_INFO_ &n, Nat_Net &out);
// Copies src (null: empty) into a fixed-size field, cut to fit.
void Copy_Text(char *dst, size_t size, const char *src);
// Never set reads as off.
int Read_Stored_Nat(_T_NAT_INFO_ &out);
int Store_Nat(const _T_NAT_INFO_ &n);
bool Same_Nat(const _T_NAT_INFO_ &a, const _T_NAT_INFO_ &b);

// ---- nftables (nft_rules.cpp) ----

// Runs an nftables script.
int Run_Nft(const std::string &cmd);
// Marks the rule with what it does, so a later look can tell whether this
// very setting is in force.
std::string Rule_Tag(const std::string &device, const Nat_Net &net);
// Both tables as a whole, for NAT on through device.
std::string Nat_Rules(const std::string &device, const Nat_Net &net);
// Both tables gone.
std::string No_Nat_Rules();
bool Tables_Exist();

// An nftables table: its family and name, and both as a script names them.
struct Nft_Table {
    uint16_t family;
    const char *name;
    const char *spec;
};
// Our two tables: NAT at the IP level, the container mark at the bridge's.
constexpr Nft_Table kNatTable{NFPROTO_IPV4, "pellucor_nat", "ip pellucor_nat"};
constexpr Nft_Table kBridgeTable{NFPROTO_BRIDGE, "pellucor_nat", "bridge pellucor_nat"};

// ---- reading the tables (nft_query.cpp) ----

// The table holds a rule tagged tag.
bool Table_Holds_Tag(const Nft_Table &table, const std::string &tag);
bool Table_Exists(const Nft_Table &table);

// ---- applying NAT (nat_apply.cpp) ----

// Serves the NAT network on the device's bridge when that bridge exists: the
// NAT address first, then DHCP (dnsmasq answers only on an interface that
// carries the range's network). Without the bridge no DHCP server runs.
int Put_Nat_Network(nl_sock *sk, const std::string &device, const Nat_Net &net);
bool Nat_In_Force(nl_sock *sk, const std::string &device, const Nat_Net &net);
// A stored setting that is on, with its device and network, when all of it
// still makes sense.
bool Resolve_Stored_Nat(const _T_NAT_INFO_ &n, std::string &device, Nat_Net &net);
int Apply_Nat(const _T_NAT_INFO_ &rec);

// ---- bridges (bridges.cpp) ----

// 1 when the device's bridge is up and holds it as a port, else 0.
int Bridge_State(const std::string &device);
int Bridge_On(const char *interface, const std::string &device);
int Bridge_Off(const std::string &device);

}  // namespace nas_net
