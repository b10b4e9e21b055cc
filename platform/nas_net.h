// The NAS's network settings: its interfaces, LAN bridges and NAT.
//
// Interfaces come from the NAS's own settings file /etc/nas.conf, which this
// layer only reads:
//
//   [Network]
//   Interfaces = eth0 eth1        ; the NAS interfaces, in order (blanks or commas between)
//   Default_Interface = eth0      ; the NAS's default interface, one of Interfaces
//
//   [Interface eth1]              ; optional, one per interface
//   Device = enp3s0               ; kernel device behind it; default: the interface's own name
//
// An interface name is 1 to 15 characters of A-Z a-z 0-9 _ . - (not starting
// with '.' or '-'); a device name follows the same rule with at most 12
// characters, so that its bridge "<device>-br" fits a kernel device name. A
// name in Interfaces that breaks the rule is not an interface; an interface
// whose Device breaks it is listed but every operation on it gives -EINVAL.
// An interface that the settings do not list gives -ENODEV. Nothing is
// guessed: without Default_Interface there is no default interface.
//
// LAN bridge of an interface: the bridge device "<device>-br", up, with the
// device as its port, its MAC fixed to the device's. When the device joins
// its bridge, the device's IPv4 addresses and the main table's IPv4 routes
// through it move to the bridge (and back when the bridge goes), so the NAS
// keeps its address and default route. The NAT address is never moved: it
// belongs to the bridge. IPv6 addresses are left to the kernel.
//
// NAT: one setting, stored in /var/lib/nas/network.conf (section [NAT]).
// While it is on for interface X (device D, bridge D-br), D-br carries
// address/netmask, IPv4 forwarding is on, and two nftables tables of ours
// keep the NAT network to the containers, the bridge's ports other than D:
//   "bridge pellucor_nat": frames in through any bridge port but D carry the
//     container mark (0x10000000), frames in through D never do; DHCP
//     requests in through D and DHCP replies out through D are dropped, and
//     so are frames from D to the NAT address.
//   "ip pellucor_nat": masquerades marked traffic from the NAT network that
//     leaves through D or D-br; of what comes in through D or D-br it
//     forwards only replies, marked traffic and connections that the NAS's
//     own rules redirected (DNAT), and drops the rest; the NAT address takes
//     traffic only from marked frames on D-br and from the NAS itself.
// Traffic through the NAS's other interfaces is left to the NAS's own rules.
// The address goes on the bridge whenever the bridge exists, so NAT may be
// switched on before the bridge is. With the address, dnsmasq serves the NAT
// network there (nas_dhcp.h): DNS on the NAT address, and DHCP to the
// registered containers (Set_Nat_Dhcp_Host) with addresses from host 100 to
// 199 of a /24 and the NAT address as router and name server. It stops when
// NAT goes off, moves to another interface or the bridge goes; NAT off
// removes both tables.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct _T_NAT_INFO_ {
    char enable;         // non-zero: NAT on
    char interface[64];  // interface the NAT network leaves through
    char address[16];    // NAT address on the bridge, dotted quad
    char netmask[16];    // dotted quad, contiguous, /1 to /30
} _T_NAT_INFO_;

typedef struct _T_NETIF_INFO_ {
    char name[64];       // kernel device; its bridge is "<name>-br"
    char interface[64];  // the interface's name in the settings
} _T_NETIF_INFO_;

typedef struct _T_SYS_NET_INFO_ {
    char default_interface[64];
    int32_t interface_count;  // entries handed out by Get_Net_Info
} _T_SYS_NET_INFO_;

typedef struct _T_SYS_NETIF_INFO_ {
    char interface[64];
    char device[64];  // empty when the interface's Device is not usable
} _T_SYS_NETIF_INFO_;

typedef struct _T_IFNAME_NODE_ {
    struct _T_IFNAME_NODE_ *next;
    char *name;
} _T_IFNAME_NODE_;

// 1 when the interface's bridge exists, is up and holds the device as a
// port; 0 otherwise; negative for an interface the settings refuse.
int Get_Lan_Bridge(const char *interface);
// on non-zero: make the bridge as above (moving the device's IPv4 addresses
// and routes to it, adding the NAT address when NAT is on for the
// interface); 0: move them back, release the port and delete the bridge.
// 0 on success; an interface the settings refuse changes nothing.
int Set_Lan_Bridge(const char *interface, int on);
// The stored NAT setting; the switch reads on only while that setting is
// really in force (rule, forwarding, address and DHCP server on an existing
// bridge). No stored setting: off with empty texts.
int Get_Nat(_T_NAT_INFO_ *nat);
// Applies and stores the record. Switching on needs an interface the settings
// accept and a valid address and netmask, checked before anything changes.
// Applying the setting already in force changes nothing.
int Set_Nat(_T_NAT_INFO_ *nat);
// Fills info; with interfaces not null also stores a malloc'd array of
// info->interface_count records (null when there is none), freed with free().
// Negative when the settings name no default interface or one not listed.
int Get_Net_Info(_T_SYS_NET_INFO_ *info, _T_SYS_NETIF_INFO_ **interfaces);
// Fills the record of a listed interface.
int Get_If_Section(const char *interface, _T_NETIF_INFO_ *record);
// Makes the container id a known host of the NAT network's DHCP server with
// the MAC address mac ("xx:xx:xx:xx:xx:xx" in hex digits of either case,
// unicast, not all zero), or forgets it when mac is null; only known hosts
// get a lease. The record outlives NAT going off and the server's restarts.
// id: 1 to 63 characters of A-Z a-z 0-9 . _ -, not starting with '.'.
// 0 on success, also when nothing changed; -EINVAL for text outside these rules.
int Set_Nat_Dhcp_Host(const char *id, const char *mac);
// selector 1: the NAS interfaces in settings order; *list null when there is
// none. 0 on success; the list is freed with Release_If_Name_List.
int Get_Avail_If_Name_List(int selector, _T_IFNAME_NODE_ **list);
int Release_If_Name_List(_T_IFNAME_NODE_ *list);
}
