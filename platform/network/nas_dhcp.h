// DHCP and DNS for the NAT network, so that a container on it gets an
// address and a name server.
//
// While NAT is on and its interface's bridge exists, one dnsmasq serves the
// NAT network: bound to the NAT address alone (never to the NAS's LAN
// address on the same bridge, nor to other interfaces), it answers DNS there
// from the NAS's own /etc/resolv.conf and /etc/hosts and hands out addresses
// on the bridge that carries it, with the NAT address as router and name
// server. It leases only to known hosts, the containers that the app
// registered by MAC, and is not authoritative (the bridge also carries the
// LAN and its own server). It is a daemon of its own: it outlives the request
// that started it and runs until NAT goes off, moves to another interface or
// the bridge goes.
//
//   /run/pellucor/dnsmasq-<bridge>.pid      written by dnsmasq
//   /var/lib/nas/dnsmasq-<bridge>.leases    its leases, kept across restarts
//   /var/lib/nas/dnsmasq-hosts/<id>         one known host each ("<mac>"),
//                                           kept across restarts and NAT off
//
// A pid file is trusted only while it names a live /usr/sbin/dnsmasq whose
// command line carries that very pid file; anything else is stale and is
// never signalled. Starts, stops and host changes are serialised by the
// named lock "pellucor_dhcp", so two requests never start two servers on one
// bridge.
//
// These are the network service's own helpers (platform/network), not NAS
// operations; bridge names come from it already checked.
#pragma once

#include <netinet/in.h>

#include <string>

// Letters, digits, '_', '.' and '-': what a name may hold where it becomes a
// file name or a quoted nftables string (the checks of both layers).
inline bool Is_Plain_Name_Char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// The network that NAT serves: its address on the bridge and prefix length.
struct Dhcp_Net {
    in_addr address;
    int prefix;  // 1 to 30
};

// The addresses handed out: hosts 100 to 199 of the network where it holds
// them, else its upper half; never the network's own, broadcast or NAT
// address. 0 with first/last (network byte order); -EINVAL for a prefix
// outside 1 to 30.
int Dhcp_Range(const Dhcp_Net &net, in_addr &first, in_addr &last);

// Makes ours the only server and has it serve net on bridge: one already
// running with exactly this setting is kept (same process), one with another
// setting is replaced, servers on other bridges are stopped. The bridge must
// exist and carry the NAT address. 0 on success; -ENOENT when dnsmasq is not
// installed; negative on other failures.
int Serve_Dhcp(const std::string &bridge, const Dhcp_Net &net);

// Stops our server on bridge, or every server of ours when bridge is empty,
// and removes their pid files. 0 when none is left running.
int Stop_Dhcp(const std::string &bridge);

// true while our server on bridge runs with exactly the setting that
// Serve_Dhcp(bridge, net) would give it now.
bool Dhcp_In_Force(const std::string &bridge, const Dhcp_Net &net);

// Records mac as the known host id (Set_Nat_Dhcp_Host in nas_net.h holds
// the rules), or forgets id when mac is null; a running server is told of a
// changed or forgotten host. 0 also when nothing changed; -EINVAL for text
// outside the rules.
int Set_Dhcp_Host(const char *id, const char *mac);
