// What the network service's files share. Two libraries: libnas_net.so
// (nas_net.h's operations; reading the settings and the kernel's state,
// which every start asks) and libnas_netset.so (changing links, addresses and
// rules: libnl-route and libnftables, loaded only when something changes;
// netset_internal.h). Interface and device names reach netlink and nftables
// only after they were found in the settings and checked against the
// kernel's name rules.
#pragma once

#include <libmnl/libmnl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// After the C library's own network headers, which it must not precede.
#include <linux/netfilter.h>

#include "conf_file.h"
#include "nas_dhcp.h"
#include "nas_net.h"
#include "own.h"

namespace nas_net {

constexpr size_t kMaxIfName = IFNAMSIZ - 1;
constexpr size_t kMaxDevice = kMaxIfName - 3;  // room for "-br"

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

// ---- the kernel's state (link_query.cpp) ----

// A request header in buf (MNL_SOCKET_BUFFER_SIZE bytes) of the type, with
// NLM_F_REQUEST and flags.
nlmsghdr *Netlink_Request(char *buf, uint16_t type, uint16_t flags);
// Sends the request nlh over a new socket of protocol and hands each reply
// message to cb (none: only the acknowledgement is waited for); the kernel's
// error answers come back as their negative errno.
int Netlink_Ask(int protocol, nlmsghdr *nlh, uint32_t seq, mnl_cb_t cb, void *data);

struct Link_State {
    int ifindex = 0;
    unsigned flags = 0;
    int master = 0;  // the ifindex of the bridge it is a port of, or 0
    bool bridge = false;
};
// 0 with the link's state; -ENODEV when there is no such device.
int Query_Link(const std::string &name, Link_State &out);
// 1 when the device carries addr/prefix (any prefix when negative), 0 when
// not, negative on failure.
int Query_Address(int ifindex, const in_addr &addr, int prefix);

// ---- whether a setting is in force (net_check.cpp) ----

constexpr const char *kForwardPath = "/proc/sys/net/ipv4/ip_forward";
bool Forwarding_On();
// The DHCP server's network for the NAT network.
inline Dhcp_Net Dhcp_Of(const Nat_Net &net) { return Dhcp_Net{net.address, net.prefix}; }
// The address as a.b.c.d.
std::string Dotted(const in_addr &a);
// Marks the rule with what it does, so a later look can tell whether this
// very setting is in force.
std::string Rule_Tag(const std::string &device, const Nat_Net &net);
bool Nat_In_Force(const std::string &device, const Nat_Net &net);
// A stored setting that is on, with its device and network, when all of it
// still makes sense.
bool Resolve_Stored_Nat(const _T_NAT_INFO_ &n, std::string &device, Nat_Net &net);
// 1 when the device's bridge is up and holds it as a port, else 0.
int Bridge_State(const std::string &device);

}  // namespace nas_net
