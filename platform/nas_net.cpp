// The NAS's network settings: interfaces from /etc/nas.conf, LAN bridges over
// netlink (libnl-route-3), NAT in nftables tables of our own (libnftables)
// with DHCP and DNS for the NAT network from dnsmasq (nas_dhcp.cpp).
// Interface and device names reach netlink and nftables only after they were
// found in the settings and checked against the kernel's name rules.
#include "nas_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <nftables/libnftables.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conf_file.h"
#include "nas_dhcp.h"

namespace {

constexpr const char *kNasConf = "/etc/nas.conf";
constexpr const char *kStateDir = "/var/lib/nas";
constexpr const char *kStatePath = "/var/lib/nas/network.conf";
constexpr const char *kForwardPath = "/proc/sys/net/ipv4/ip_forward";
// Family and name in one string, because nft commands take both after "table", "chain" or "rule".
// The two tables share a name but live in different families.
constexpr const char *kNatTable = "ip pellucor_nat";
constexpr const char *kBridgeTable = "bridge pellucor_nat";
// The bit that says "came in through a bridge port other than the NAS's
// device", i.e. from a container. One bit, kept clear of the low bits that
// routing and VPN tools commonly use.
constexpr const char *kContainerMark = "0x10000000";
// The complement of kContainerMark, so the two must change together. Otherwise the rule for LAN
// frames would clear some other bit and leave the container bit standing.
constexpr const char *kContainerMarkClear = "0xefffffff";
// IFNAMSIZ counts the terminating NUL, so 16 - 1 leaves 15 characters.
constexpr size_t kMaxIfName = IFNAMSIZ - 1;
// 15 - 3 = 12 characters. A longer device name would give a bridge name that the kernel refuses.
constexpr size_t kMaxDevice = kMaxIfName - 3;  // room for "-br"

// These deleters let unique_ptr hold C objects, so every early return below releases what was
// acquired so far. unique_ptr does not call them on null.
struct Sect_Free {
    void operator()(_T_STR_SECT_NODE_ *s) const { Release_Sect_List(s); }
};
struct Pair_Free {
    void operator()(_T_STR_PAIR_NODE_ *p) const { Release_Pair_List(p); }
};
struct Sock_Free {
    void operator()(nl_sock *s) const { nl_socket_free(s); }
};
// A put drops one reference, and the object is freed with the last one. A Link_Ptr must therefore
// be given a reference of its own, not a pointer borrowed from elsewhere.
struct Link_Put {
    void operator()(rtnl_link *l) const { rtnl_link_put(l); }
};
struct Cache_Free {
    void operator()(nl_cache *c) const { nl_cache_free(c); }
};
struct Nladdr_Put {
    void operator()(nl_addr *a) const { nl_addr_put(a); }
};
struct Rtaddr_Put {
    void operator()(rtnl_addr *a) const { rtnl_addr_put(a); }
};
struct Route_Put {
    void operator()(rtnl_route *r) const { rtnl_route_put(r); }
};
struct Nft_Free {
    void operator()(nft_ctx *c) const { nft_ctx_free(c); }
};
struct Json_Put {
    void operator()(json_object *j) const { json_object_put(j); }
};

using Sect_Ptr = std::unique_ptr<_T_STR_SECT_NODE_, Sect_Free>;
using Pair_Ptr = std::unique_ptr<_T_STR_PAIR_NODE_, Pair_Free>;
using Sock_Ptr = std::unique_ptr<nl_sock, Sock_Free>;
using Link_Ptr = std::unique_ptr<rtnl_link, Link_Put>;
using Cache_Ptr = std::unique_ptr<nl_cache, Cache_Free>;
using Nladdr_Ptr = std::unique_ptr<nl_addr, Nladdr_Put>;
using Rtaddr_Ptr = std::unique_ptr<rtnl_addr, Rtaddr_Put>;
using Route_Ptr = std::unique_ptr<rtnl_route, Route_Put>;
using Nft_Ptr = std::unique_ptr<nft_ctx, Nft_Free>;
using Json_Ptr = std::unique_ptr<json_object, Json_Put>;

// ---- settings ----

// Kernel device name rules, narrowed to a charset that is also inert inside
// a quoted nftables string.
bool Valid_Name(const char *s, size_t max)
{
    if (!s) return false;
    // Looking one character past max is enough to tell a name that just fits from one that is too
    // long, without scanning the rest.
    size_t n = strnlen(s, max + 1);
    // Refusing a leading dot also covers "." and "..", which the kernel does not accept as device
    // names.
    if (n == 0 || n > max || s[0] == '.' || s[0] == '-') return false;
    for (size_t i = 0; i < n; ++i)
        if (!Is_Plain_Name_Char(s[i])) return false;
    return true;
}

// interfaces holds copies, but default_if is only a pointer into the section list, so it is valid
// no longer than sections is kept.
struct Nas_Settings {
    Sect_Ptr sections;
    std::vector<std::string> interfaces;
    const char *default_if = nullptr;  // lies in sections
};

int Read_Nas_Settings(Nas_Settings &s)
{
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(kNasConf, &raw);
    // Taken over before the return code is looked at, so a list handed back along with an error is
    // released too. A missing settings file is an error here, unlike a missing state file in
    // Read_Stored_Nat.
    s.sections.reset(raw);
    if (rc < 0) return rc;
    char *list = nullptr;
    if (Get_Sect_String_Pointer(raw, "Network", "Interfaces", &list) == 0) {
        std::string text(list);
        size_t i = 0;
        while (i < text.size()) {
            // Splits at each single separator, so two in a row give an empty name, which
            // Valid_Name then refuses: "eth0, eth1" yields "eth0", "" and "eth1", and two are
            // kept.
            size_t j = text.find_first_of(" \t,", i);
            if (j == std::string::npos) j = text.size();
            std::string name = text.substr(i, j - i);
            bool seen = false;
            for (const auto &n : s.interfaces) seen = seen || n == name;
            // Duplicates and invalid names are dropped silently, and the order of the settings is
            // kept.
            if (!seen && Valid_Name(name.c_str(), kMaxIfName)) s.interfaces.push_back(name);
            // After the last name j is text.size(), so j + 1 ends the loop.
            i = j + 1;
        }
    }
    char *def = nullptr;
    // Stored as it stands, without a check. Get_Net_Info tests it against the list before using
    // it.
    if (Get_Sect_String_Pointer(raw, "Network", "Default_Interface", &def) == 0) s.default_if = def;
    return 0;
}

bool Is_Listed(const Nas_Settings &s, const char *interface)
{
    // Matches whole names against entries that already passed Valid_Name, so a caller's name that
    // gets through here has passed those rules as well. Null is just not listed.
    if (!interface) return false;
    for (const auto &n : s.interfaces)
        if (n == interface) return true;
    return false;
}

// The kernel device of a listed interface.
int Device_Of(const Nas_Settings &s, const char *interface, std::string &device)
{
    // Has to come first, because the name is built into a section title below and nothing else
    // here checks it.
    if (!Is_Listed(s, interface)) return -ENODEV;
    std::string sect = std::string("Interface ") + interface;
    char *dev = nullptr;
    // Without a Device key the interface name serves as the device name too.
    const char *d = Get_Sect_String_Pointer(s.sections.get(), sect.c_str(), "Device", &dev) == 0 ? dev : interface;
    // The limit is 12 here, not the 15 allowed for interface names, since callers append "-br". An
    // interface name of 13 to 15 characters therefore needs a shorter Device entry.
    if (!Valid_Name(d, kMaxDevice)) return -EINVAL;
    device = d;
    return 0;
}

int Resolve_Device(const char *interface, std::string &device)
{
    // The settings are read anew on each call, so an edited file takes effect at once. device is
    // written only on success.
    Nas_Settings s;
    int rc = Read_Nas_Settings(s);
    if (rc < 0) return rc;
    return Device_Of(s, interface, device);
}

// ---- netlink ----

int Errno_Of(int nl_err)
{
    // libnl numbers its errors its own way, so a code must pass through here before it is returned
    // as an errno. The sign is dropped first so that either form works, and codes not listed
    // become -EIO.
    switch (nl_err < 0 ? -nl_err : nl_err) {
    case NLE_EXIST: return -EEXIST;
    // Both mean that the device is not there. Callers test for -ENODEV to treat a missing bridge
    // as a normal state, so these two must map to the same value.
    case NLE_NODEV:
    case NLE_OBJ_NOTFOUND: return -ENODEV;
    case NLE_NOADDR: return -EADDRNOTAVAIL;
    case NLE_NOMEM: return -ENOMEM;
    case NLE_BUSY: return -EBUSY;
    case NLE_PERM:
    case NLE_NOACCESS: return -EPERM;
    case NLE_INVAL: return -EINVAL;
    case NLE_RANGE: return -ERANGE;
    case NLE_OPNOTSUPP: return -EOPNOTSUPP;
    default: return -EIO;
    }
}

int Open_Route_Socket(Sock_Ptr &out)
{
    Sock_Ptr s(nl_socket_alloc());
    if (!s) return -ENOMEM;
    int rc = nl_connect(s.get(), NETLINK_ROUTE);
    if (rc < 0) return Errno_Of(rc);
    // Handed over only once connected. On a failed connect the local holder frees the socket and
    // out stays as it was.
    out = std::move(s);
    return 0;
}

// 0 with the link; -ENODEV when there is no such device.
int Get_Link(nl_sock *sk, const std::string &name, Link_Ptr &out)
{
    rtnl_link *l = nullptr;
    // Index 0 makes the kernel search by name. The result is a snapshot: flags and master in it do
    // not follow later changes, so a link must be fetched again to see them.
    int rc = rtnl_link_get_kernel(sk, 0, name.c_str(), &l);
    if (rc < 0) return Errno_Of(rc);
    out.reset(l);
    return 0;
}

bool Is_Bridge(rtnl_link *l)
{
    // Devices without a kind, such as physical network cards, give null here.
    const char *kind = rtnl_link_get_type(l);
    return kind && strcmp(kind, "bridge") == 0;
}

int Ensure_Up(nl_sock *sk, rtnl_link *l)
{
    if (rtnl_link_get_flags(l) & IFF_UP) return 0;
    Link_Ptr change(rtnl_link_alloc());
    if (!change) return -ENOMEM;
    // The change request is a blank link carrying only this flag, so the other properties of the
    // device are left alone.
    rtnl_link_set_flags(change.get(), IFF_UP);
    int rc = rtnl_link_change(sk, l, change.get(), 0);
    return rc < 0 ? Errno_Of(rc) : 0;
}

// The bridge keeps the device's MAC, so the NAS does not change its address
// on the LAN whenever a container's port with a lower MAC joins.
int Create_Bridge(nl_sock *sk, const std::string &name, rtnl_link *dev)
{
    Link_Ptr l(rtnl_link_alloc());
    if (!l) return -ENOMEM;
    rtnl_link_set_name(l.get(), name.c_str());
    int rc = rtnl_link_set_type(l.get(), "bridge");
    if (rc < 0) return Errno_Of(rc);
    // The address is borrowed from dev and so is not put here. If dev has none, the kernel chooses
    // one for the bridge.
    if (nl_addr *mac = rtnl_link_get_addr(dev)) rtnl_link_set_addr(l.get(), mac);
    // NLM_F_EXCL makes the kernel refuse a name that is already in use, rather than alter the
    // device that has it.
    rc = rtnl_link_add(sk, l.get(), NLM_F_CREATE | NLM_F_EXCL);
    return rc < 0 ? Errno_Of(rc) : 0;
}

bool Local_Is(rtnl_addr *a, const in_addr &addr, int prefix)
{
    // Compares raw bytes, both sides in network order. A negative prefix matches any length: an
    // entry with prefix 24 matches 24 and -1, but not 16.
    nl_addr *local = rtnl_addr_get_local(a);
    return local && nl_addr_get_len(local) == 4 && memcmp(nl_addr_get_binary_addr(local), &addr, 4) == 0 &&
           (prefix < 0 || rtnl_addr_get_prefixlen(a) == prefix);
}

int Addr_Cache(nl_sock *sk, Cache_Ptr &out)
{
    // The cache is a snapshot of the addresses of all devices and families, so users filter by
    // family and index themselves.
    nl_cache *c = nullptr;
    int rc = rtnl_addr_alloc_cache(sk, &c);
    if (rc < 0) return Errno_Of(rc);
    out.reset(c);
    return 0;
}

// 1 when the device carries addr/prefix, 0 when not, negative on failure.
int Has_Address(nl_sock *sk, int ifindex, const in_addr &addr, int prefix)
{
    Cache_Ptr cache;
    int rc = Addr_Cache(sk, cache);
    if (rc < 0) return rc;
    for (nl_object *o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
        // An address cache holds only rtnl_addr objects, which makes the cast valid. They belong
        // to the cache and must not be put here.
        auto *a = reinterpret_cast<rtnl_addr *>(o);
        if (rtnl_addr_get_family(a) == AF_INET && rtnl_addr_get_ifindex(a) == ifindex && Local_Is(a, addr, prefix))
            return 1;
    }
    return 0;
}

int Make_Address(int ifindex, const in_addr &addr, int prefix, Rtaddr_Ptr &out)
{
    Rtaddr_Ptr a(rtnl_addr_alloc());
    Nladdr_Ptr local(nl_addr_build(AF_INET, &addr, 4));
    if (!a || !local) return -ENOMEM;
    rtnl_addr_set_ifindex(a.get(), ifindex);
    rtnl_addr_set_family(a.get(), AF_INET);
    // libnl also takes the prefix length from the local address, and for one just built from four
    // bytes that is 32. The real prefix must therefore be set after this call.
    int rc = rtnl_addr_set_local(a.get(), local.get());
    if (rc < 0) return Errno_Of(rc);
    rtnl_addr_set_prefixlen(a.get(), prefix);
    // Prefixes 31 and 32 have no broadcast address. For the others all host bits are set: with
    // prefix 24, 0xffffffff >> 24 = 0xff, so the last byte becomes 255.
    if (prefix <= 30) {
        in_addr b;
        b.s_addr = addr.s_addr | htonl(prefix == 0 ? 0xffffffffu : (0xffffffffu >> prefix));
        Nladdr_Ptr bcast(nl_addr_build(AF_INET, &b, 4));
        if (!bcast) return -ENOMEM;
        rc = rtnl_addr_set_broadcast(a.get(), bcast.get());
        if (rc < 0) return Errno_Of(rc);
    }
    out = std::move(a);
    return 0;
}

// Adds; an address already there counts as added (1 tells the caller so).
int Add_Address(nl_sock *sk, rtnl_addr *a)
{
    int rc = rtnl_addr_add(sk, a, 0);
    // Compared as a libnl code, before Errno_Of translates it. The separate value 1 lets Copy_Ipv4
    // know that the address is not its own to undo.
    if (rc == -NLE_EXIST) return 1;
    return rc < 0 ? Errno_Of(rc) : 0;
}

int Delete_Address(nl_sock *sk, rtnl_addr *a)
{
    int rc = rtnl_addr_delete(sk, a, 0);
    // An address that is already gone, alone or with its device, is the state asked for, so this
    // counts as success.
    if (rc == -NLE_NOADDR || rc == -NLE_OBJ_NOTFOUND || rc == -NLE_NODEV) return 0;
    return rc < 0 ? Errno_Of(rc) : 0;
}

// Moving a device's IPv4 configuration to another device happens in two
// phases: Copy (addresses added on `to`, main-table routes re-pointed at
// `to`) while `from` still works, then the caller switches the port, then
// the originals go. A failed copy is undone so the NAS keeps what it had.
struct Ipv4_Move {
    // Borrowed: the caller's socket must outlive the move.
    nl_sock *sk;
    int from, to;
    std::vector<Rtaddr_Ptr> added;      // new on `to`
    std::vector<Rtaddr_Ptr> originals;  // still on `from`
    std::vector<Route_Ptr> moved;       // now through `to`
};

bool Movable_Route(rtnl_route *r, int ifindex)
{
    // Routes made by the kernel come and go with the addresses, so they need no move. Multipath
    // routes stay too, because their other hops may lead through devices that are not part of this
    // move.
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_protocol(r) == RTPROT_KERNEL ||
        rtnl_route_get_type(r) != RTN_UNICAST || rtnl_route_get_nnexthops(r) != 1)
        return false;
    rtnl_nexthop *nh = rtnl_route_nexthop_n(r, 0);
    return nh && rtnl_route_nh_get_ifindex(nh) == ifindex;
}

int Point_Route(nl_sock *sk, rtnl_route *r, int ifindex)
{
    // Edits the route in place. The same clone is pointed at `to` by the copy and back at `from`
    // by the undo.
    rtnl_nexthop *nh = rtnl_route_nexthop_n(r, 0);
    rtnl_route_nh_set_ifindex(nh, ifindex);
    // State flags of the old link (dead, link down) are refused on add.
    rtnl_route_nh_unset_flags(nh, RTNH_F_DEAD | RTNH_F_LINKDOWN);
    rtnl_route_unset_flags(r, RTNH_F_DEAD | RTNH_F_LINKDOWN);
    // NLM_F_REPLACE swaps the route for the same destination in one step, so a default route is
    // not missing in between.
    int rc = rtnl_route_add(sk, r, NLM_F_REPLACE);
    return rc < 0 ? Errno_Of(rc) : 0;
}

int Copy_Ipv4(Ipv4_Move &m, const in_addr *skip)
{
    // Addresses are copied before routes: a gateway must be reachable through the new device, and
    // the network route that comes with an added address makes it so.
    Cache_Ptr addrs;
    int rc = Addr_Cache(m.sk, addrs);
    if (rc < 0) return rc;
    for (nl_object *o = nl_cache_get_first(addrs.get()); o; o = nl_cache_get_next(o)) {
        auto *a = reinterpret_cast<rtnl_addr *>(o);
        if (rtnl_addr_get_family(a) != AF_INET || rtnl_addr_get_ifindex(a) != m.from) continue;
        nl_addr *local = rtnl_addr_get_local(a);
        if (!local || nl_addr_get_len(local) != 4) continue;
        // A skipped address is neither copied nor recorded as an original. Bridge_Off leaves the
        // NAT address behind this way, whatever its prefix.
        if (skip && Local_Is(a, *skip, -1)) continue;
        in_addr in;
        memcpy(&in, nl_addr_get_binary_addr(local), 4);
        Rtaddr_Ptr copy;
        if ((rc = Make_Address(m.to, in, rtnl_addr_get_prefixlen(a), copy)) < 0) return rc;
        nl_addr *peer = rtnl_addr_get_peer(a);
        // Only point-to-point addresses have a peer that differs from the local address. For the
        // others nothing needs to be carried over.
        if (peer && nl_addr_cmp(peer, local) != 0 && (rc = rtnl_addr_set_peer(copy.get(), peer)) < 0)
            return Errno_Of(rc);
        // Make_Address sets no scope, so it is carried over here. Otherwise a link-scoped address
        // would turn global on the new device.
        rtnl_addr_set_scope(copy.get(), rtnl_addr_get_scope(a));
        if ((rc = Add_Address(m.sk, copy.get())) < 0) return rc;
        // An address that `to` already had gives 1 and stays out of added, so Undo_Copy does not
        // delete something that was there before.
        if (rc == 0) m.added.push_back(std::move(copy));
        // The cache drops its objects when this function returns. The extra reference keeps this
        // one alive for Drop_Originals, and Rtaddr_Put gives it back.
        nl_object_get(o);
        m.originals.emplace_back(a);
    }

    nl_cache *raw = nullptr;
    rc = rtnl_route_alloc_cache(m.sk, AF_INET, 0, &raw);
    if (rc < 0) return Errno_Of(rc);
    Cache_Ptr routes(raw);
    for (nl_object *o = nl_cache_get_first(routes.get()); o; o = nl_cache_get_next(o)) {
        auto *r = reinterpret_cast<rtnl_route *>(o);
        if (!Movable_Route(r, m.from)) continue;
        // Point_Route changes its argument, so it gets a clone. The clone also outlives the cache,
        // which Undo_Copy relies on.
        Route_Ptr clone(reinterpret_cast<rtnl_route *>(nl_object_clone(o)));
        if (!clone) return -ENOMEM;
        if ((rc = Point_Route(m.sk, clone.get(), m.to)) < 0) return rc;
        // Recorded only after it really moved, so a failure halfway leaves a list that is exactly
        // what must be undone.
        m.moved.push_back(std::move(clone));
    }
    return 0;
}

void Undo_Copy(Ipv4_Move &m)
{
    // Routes go back while `to` still has its addresses, because the kernel may drop routes along
    // with an address they depend on. Results are ignored: the caller returns the error that led
    // here.
    for (auto &r : m.moved) Point_Route(m.sk, r.get(), m.from);
    for (auto &a : m.added) Delete_Address(m.sk, a.get());
}

// A leftover address on a port is harmless, so failures here are not fatal.
void Drop_Originals(Ipv4_Move &m)
{
    for (auto &a : m.originals) Delete_Address(m.sk, a.get());
}

// ---- NAT setting ----

struct Nat_Net {
    // Both addresses are in network byte order. Parse_Nat_Net fills the whole struct or, on
    // failure, leaves it untouched.
    in_addr address;
    in_addr network;
    int prefix;
};

// A text member that ends inside its field and stays on one line of the
// state file.
bool Is_Field_Text(const char *field, size_t size)
{
    // Set_Nat runs this before anything treats the members as C strings, since strcmp or inet_pton
    // would read on past a field without a NUL. The NUL found here also bounds the two searches
    // for line breaks.
    const char *end = static_cast<const char *>(memchr(field, '\0', size));
    return end && !memchr(field, '\n', static_cast<size_t>(end - field)) &&
           !memchr(field, '\r', static_cast<size_t>(end - field));
}

int Parse_Nat_Net(const _T_NAT_INFO_ &n, Nat_Net &out)
{
    in_addr a, m;
    if (inet_pton(AF_INET, n.address, &a) != 1 || inet_pton(AF_INET, n.netmask, &m) != 1) return -EINVAL;
    uint32_t mask = ntohl(m.s_addr);
    int prefix = __builtin_popcount(mask);
    if (prefix < 1 || prefix > 30 || mask != (0xffffffffu << (32 - prefix))) return -EINVAL;
    // With prefix 24, ~mask is 0xff, so host parts 1 to 254 are accepted and 0 and 255 are not.
    uint32_t host = ntohl(a.s_addr) & ~mask;
    if (host == 0 || host == ~mask) return -EINVAL;  // the network's own or broadcast address
    out.address = a;
    // Both operands are in network order, so the AND needs no conversion.
    out.network.s_addr = a.s_addr & m.s_addr;
    out.prefix = prefix;
    return 0;
}

// Cuts text that is too long instead of overflowing, and ends it with a NUL. Null copies as empty
// text.
void Copy_Text(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src ? src : ""); }

int Read_Stored_Nat(_T_NAT_INFO_ &out)
{
    // Cleared first, so keys that are missing from the file, or a missing file, leave a complete
    // record that is off and has empty texts.
    memset(&out, 0, sizeof out);
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(kStatePath, &raw);
    Sect_Ptr s(raw);
    if (rc == -ENOENT) return 0;  // never set: off
    if (rc < 0) return rc;
    char *v = nullptr;
    // Only the exact text "1", as Store_Nat writes it, means on.
    if (Get_Sect_String_Pointer(raw, "NAT", "Enable", &v) == 0) out.enable = strcmp(v, "1") == 0 ? 1 : 0;
    if (Get_Sect_String_Pointer(raw, "NAT", "Interface", &v) == 0) Copy_Text(out.interface, sizeof out.interface, v);
    if (Get_Sect_String_Pointer(raw, "NAT", "Address", &v) == 0) Copy_Text(out.address, sizeof out.address, v);
    if (Get_Sect_String_Pointer(raw, "NAT", "Netmask", &v) == 0) Copy_Text(out.netmask, sizeof out.netmask, v);
    return 0;
}

int Store_Nat(const _T_NAT_INFO_ &n)
{
    // Creates just the last directory of the path. One that already exists is fine.
    if (mkdir(kStateDir, 0755) != 0 && errno != EEXIST) return -errno;
    _T_STR_PAIR_NODE_ *raw = nullptr;
    int rc = Create_Pair_Node(&raw, "Enable", n.enable ? "1" : "0");
    Pair_Ptr pairs(raw);
    if (rc == 0) rc = Create_Pair_Node(&raw, "Interface", n.interface);
    if (rc == 0) rc = Create_Pair_Node(&raw, "Address", n.address);
    if (rc == 0) rc = Create_Pair_Node(&raw, "Netmask", n.netmask);
    if (rc != 0) return rc;
    return Set_Conf_File_Pair_Values(kStatePath, "NAT", pairs.get());
}

bool Same_Nat(const _T_NAT_INFO_ &a, const _T_NAT_INFO_ &b)
{
    // The negations compare enable as true or false, so 1 and 5 count as equal. The texts count
    // even when both are off, so changing an address while NAT is off is still stored.
    return !a.enable == !b.enable && strcmp(a.interface, b.interface) == 0 && strcmp(a.address, b.address) == 0 &&
           strcmp(a.netmask, b.netmask) == 0;
}

// ---- nftables ----

int Run_Nft(const std::string &cmd, std::string *json_out)
{
    // Each call gets its own context, so no output or flags carry over from an earlier command.
    Nft_Ptr ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx) return -ENOMEM;
    // Output and errors stay in memory: nothing of ours is printed.
    if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0) return -ENOMEM;
    if (json_out) nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
    // All commands in the buffer form one batch, so if one is refused none takes effect. The
    // message stays in the error buffer and goes with the context; callers see just -EIO.
    if (nft_run_cmd_from_buffer(ctx.get(), cmd.c_str()) != 0) return -EIO;
    // The text belongs to the context, so it is copied before the context is freed.
    if (json_out) *json_out = nft_ctx_get_output_buffer(ctx.get());
    return 0;
}

std::string Dotted(const in_addr &a)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Marks the rule with what it does, so a later look can tell whether this
// very setting is in force.
std::string Rule_Tag(const std::string &device, const Nat_Net &net)
{
    // The device name, a space, then the NAT address with its prefix. A change to any of the three
    // gives another tag, so rules of an older setting do not match.
    return device + " " + Dotted(net.address) + "/" + std::to_string(net.prefix);
}

// Nothing is escaped. That works because device names passed Valid_Name and the tags add only
// digits, dots, a slash and a space.
std::string Quoted(const std::string &name) { return "\"" + name + "\""; }

// Both tables are rebuilt as a whole in one transaction; "add" first so the
// delete never fails on a missing table.
std::string Nat_Rules(const std::string &device, const Nat_Net &net)
{
    std::string cidr = Dotted(net.network) + "/" + std::to_string(net.prefix);
    std::string nat = Dotted(net.address);
    std::string dev = Quoted(device), br = Quoted(device + "-br"), both = "{ " + dev + ", " + br + " }";
    // Put on one rule in each table, where Rule_In_Force looks for it. Taking it off either rule
    // would make Nat_In_Force fail for good.
    std::string tag = " comment " + Quoted(Rule_Tag(device, net));
    // Tests the one bit and ignores the others: a mark of 0x10000001 still matches.
    std::string marked = "meta mark & " + std::string(kContainerMark) + " == " + kContainerMark;
    std::string r;
    for (const char *t : {kBridgeTable, kNatTable})
        r += std::string("add table ") + t + "\ndelete table " + t + "\nadd table " + t + "\n";
    // The policy is accept, so a packet that matches no rule passes. Whatever is to be blocked
    // needs a drop rule.
    auto chain = [&r](const char *table, const char *name, const char *hook) {
        r += std::string("add chain ") + table + " " + name + " { type " + hook + "; policy accept; }\n";
    };
    // Rules are appended and nft tries them in order, so the order of the calls below is part of
    // the meaning.
    auto rule = [&r](const char *table, const char *chain_name, const std::string &text) {
        r += std::string("add rule ") + table + " " + chain_name + " " + text + "\n";
    };
    // Bridge level. The bridge's ports are the device (the LAN) and the
    // containers' veths; the mark tells the IP level which side a packet came
    // from. The kernel may lack a match on the bridge's name, so frames that
    // enter any bridge through a port other than the device get the mark;
    // the IP level trusts it only on our bridge.
    const char *b = kBridgeTable;
    chain(b, "prerouting", "filter hook prerouting priority filter");
    // The OR keeps the bits that others have put in the mark.
    rule(b, "prerouting", "iifname != " + dev + " meta mark set meta mark | " + kContainerMark + tag);
    // Clears the container bit on LAN frames, so a mark set earlier cannot make them look like
    // container traffic.
    rule(b, "prerouting", "iifname " + dev + " meta mark set meta mark & " + kContainerMarkClear);
    // The LAN's DHCP requests reach neither our server nor a container, no
    // DHCP reply leaves for the LAN, and the NAT address's services are the
    // containers' alone.
    rule(b, "prerouting", "iifname " + dev + " udp dport 67 drop");
    rule(b, "prerouting", "iifname " + dev + " ip daddr " + nat + " drop");
    chain(b, "forward", "filter hook forward priority filter");
    // This chain sees replies that a container sends towards the LAN; the output chain below sees
    // those from the NAS itself.
    rule(b, "forward", "oifname " + dev + " udp sport 67 drop");
    chain(b, "output", "filter hook output priority filter");
    rule(b, "output", "oifname " + dev + " udp sport 67 drop");

    // IP level: through the bridge or the device the NAS routes for the
    // containers, not for the LAN; replies and connections that the NAS's own
    // rules redirect (DNAT, e.g. published ports) still pass. What comes in
    // through its other interfaces is not ours to judge.
    const char *t = kNatTable;
    chain(t, "forward", "filter hook forward priority filter");
    // The first match decides within this chain. Traffic from other interfaces leaves here, then
    // replies, marked container traffic and redirected connections pass, so the final drop is left
    // with new LAN connections that want the NAS to route them.
    rule(t, "forward", "iifname != " + both + " accept");
    rule(t, "forward", "ct state established,related accept");
    rule(t, "forward", "iifname " + br + " " + marked + " accept");
    rule(t, "forward", "ct status dnat accept");
    rule(t, "forward", "drop");
    chain(t, "input", "filter hook input priority filter");
    // Must stand before the drop below, which would otherwise hit the containers as well. The
    // exception for "lo" lets the NAS reach its own NAT address.
    rule(t, "input", "ip daddr " + nat + " iifname " + br + " " + marked + " accept");
    rule(t, "input", "ip daddr " + nat + " iifname != \"lo\" drop");
    chain(t, "postrouting", "nat hook postrouting priority srcnat");
    // Rewrites the source only for packets that leave the NAT network. Traffic between two
    // containers has both ends inside the network and keeps its addresses.
    rule(t, "postrouting",
         marked + " ip saddr " + cidr + " ip daddr != " + cidr + " oifname " + both + " masquerade" + tag);
    return r;
}

std::string No_Nat_Rules()
{
    // As in Nat_Rules, the add lets the delete succeed whether or not the table was there. With no
    // second add, both tables are gone afterwards.
    std::string r;
    for (const char *t : {kBridgeTable, kNatTable})
        r += std::string("add table ") + t + "\ndelete table " + t + "\n";
    return r;
}

bool Tables_Exist()
{
    std::string out;
    // Listing fails for a table that is not there, so the result alone answers the question. One
    // leftover table is enough for Apply_Nat to run the removal again.
    return Run_Nft(std::string("list table ") + kNatTable, &out) == 0 ||
           Run_Nft(std::string("list table ") + kBridgeTable, &out) == 0;
}

bool Rule_In_Force(const char *table, const std::string &tag)
{
    std::string out;
    // A failed listing or unreadable JSON counts as not in force, which leads Apply_Nat to rebuild
    // the rules rather than rely on them.
    if (Run_Nft(std::string("list table ") + table, &out) != 0) return false;
    // doc owns the whole tree. items, rule and comment point into it and are not released on their
    // own.
    Json_Ptr doc(json_tokener_parse(out.c_str()));
    json_object *items = nullptr;
    if (!doc || !json_object_object_get_ex(doc.get(), "nftables", &items) || !json_object_is_type(items, json_type_array))
        return false;
    for (size_t i = 0; i < json_object_array_length(items); ++i) {
        json_object *rule = nullptr, *comment = nullptr;
        // Each array element wraps one item under its kind, so chains and the table itself have no
        // "rule" key and are passed over, as are rules without a comment.
        if (json_object_object_get_ex(json_object_array_get_idx(items, i), "rule", &rule) &&
            json_object_object_get_ex(rule, "comment", &comment) && tag == json_object_get_string(comment))
            return true;
    }
    return false;
}

bool Forwarding_On()
{
    char c = 0;
    int fd = open(kForwardPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The file holds "0" or "1" and a line end, so the first byte decides. A file that can't be
    // read counts as off.
    ssize_t n = read(fd, &c, 1);
    close(fd);
    return n == 1 && c == '1';
}

int Enable_Forwarding()
{
    // Writes only when needed. Apply_Nat does not switch forwarding off again when NAT goes off.
    if (Forwarding_On()) return 0;
    int fd = open(kForwardPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int rc = write(fd, "1", 1) == 1 ? 0 : -errno;
    // An error of close is reported only if the write went well, so the first error is the one
    // returned.
    if (close(fd) != 0 && rc == 0) rc = -errno;
    return rc;
}

Dhcp_Net Dhcp_Of(const Nat_Net &net) { return Dhcp_Net{net.address, net.prefix}; }

// Serves the NAT network on the device's bridge when that bridge exists: the
// NAT address first, then DHCP (dnsmasq answers only on an interface that
// carries the range's network). Without the bridge no DHCP server runs.
int Put_Nat_Network(nl_sock *sk, const std::string &device, const Nat_Net &net)
{
    Link_Ptr br;
    int rc = Get_Link(sk, device + "-br", br);
    if (rc == -ENODEV || (rc == 0 && !Is_Bridge(br.get()))) return Stop_Dhcp("");
    if (rc < 0) return rc;
    Rtaddr_Ptr a;
    if ((rc = Make_Address(rtnl_link_get_ifindex(br.get()), net.address, net.prefix, a)) < 0) return rc;
    // An address that is already there gives 1, which is not negative, so repeating the call does
    // no harm.
    if ((rc = Add_Address(sk, a.get())) < 0) return rc;
    return Serve_Dhcp(device + "-br", Dhcp_Of(net));
}

int Take_Nat_Address(nl_sock *sk, const std::string &device, const Nat_Net &net)
{
    // Takes back only the address; the DHCP server is left to the caller. If the bridge is gone,
    // its address went with it, so that counts as done.
    Link_Ptr br;
    int rc = Get_Link(sk, device + "-br", br);
    if (rc == -ENODEV) return 0;
    if (rc < 0) return rc;
    if (!Is_Bridge(br.get())) return 0;
    Rtaddr_Ptr a;
    if ((rc = Make_Address(rtnl_link_get_ifindex(br.get()), net.address, net.prefix, a)) < 0) return rc;
    return Delete_Address(sk, a.get());
}

bool Nat_In_Force(nl_sock *sk, const std::string &device, const Nat_Net &net)
{
    // Looks at live state, because the stored setting survives a reboot while forwarding, rules
    // and addresses in the kernel do not.
    std::string tag = Rule_Tag(device, net);
    if (!Forwarding_On() || !Rule_In_Force(kNatTable, tag) || !Rule_In_Force(kBridgeTable, tag)) return false;
    Link_Ptr br;
    int rc = Get_Link(sk, device + "-br", br);
    // Without a bridge there is nothing to carry the address, so forwarding and rules are enough.
    // Bridge_On adds the rest when the bridge appears.
    if (rc == -ENODEV) return true;
    if (rc < 0) return false;
    if (!Is_Bridge(br.get())) return true;
    // Compared with 1 because Has_Address returns a negative number on failure, which would pass
    // as true.
    return Has_Address(sk, rtnl_link_get_ifindex(br.get()), net.address, net.prefix) == 1 &&
           Dhcp_In_Force(device + "-br", Dhcp_Of(net));
}

// A stored setting that is on, with its device and network, when all of it
// still makes sense.
bool Resolve_Stored_Nat(const _T_NAT_INFO_ &n, std::string &device, Nat_Net &net)
{
    // Stops at the first part that fails, so device and net may be only partly filled when this
    // returns false. Use them only after true.
    return n.enable && Resolve_Device(n.interface, device) == 0 && Parse_Nat_Net(n, net) == 0;
}

// ---- bridges ----

int Bridge_State(const std::string &device)
{
    Sock_Ptr sk;
    int rc = Open_Route_Socket(sk);
    if (rc < 0) return rc;
    Link_Ptr dev, br;
    rc = Get_Link(sk.get(), device, dev);
    if (rc == 0) rc = Get_Link(sk.get(), device + "-br", br);
    // No device or no bridge is an ordinary "off", not an error.
    if (rc == -ENODEV) return 0;
    if (rc < 0) return rc;
    // On means all three: the name belongs to a bridge, it is up, and the device is its port. A
    // bridge left without the device counts as off, and Bridge_On then completes it.
    return Is_Bridge(br.get()) && (rtnl_link_get_flags(br.get()) & IFF_UP) &&
                   rtnl_link_get_master(dev.get()) == rtnl_link_get_ifindex(br.get())
               ? 1
               : 0;
}

int Bridge_On(const char *interface, const std::string &device)
{
    // Each step looks at the present state first, so a repeated call leaves a finished bridge as
    // it is, and a call after a failure takes up what is there.
    Sock_Ptr sk;
    int rc = Open_Route_Socket(sk);
    if (rc < 0) return rc;
    Link_Ptr dev, br;
    if ((rc = Get_Link(sk.get(), device, dev)) < 0) return rc;
    std::string br_name = device + "-br";
    rc = Get_Link(sk.get(), br_name, br);
    if (rc == -ENODEV) {
        if ((rc = Create_Bridge(sk.get(), br_name, dev.get())) < 0) return rc;
        // Fetched again because the kernel assigns the index on creation, and the index is needed
        // below.
        rc = Get_Link(sk.get(), br_name, br);
    }
    if (rc < 0) return rc;
    if (!Is_Bridge(br.get())) return -EEXIST;  // the name is taken by a device that is not ours
    int br_idx = rtnl_link_get_ifindex(br.get());
    int dev_idx = rtnl_link_get_ifindex(dev.get());
    int master = rtnl_link_get_master(dev.get());
    if (master != 0 && master != br_idx) return -EBUSY;  // already a port elsewhere: not ours to take
    // Comes before the copy because the kernel refuses routes through a device that is down.
    if ((rc = Ensure_Up(sk.get(), br.get())) < 0) return rc;
    // When the device is already a port of this bridge, there is nothing to move.
    if (master != br_idx) {
        Ipv4_Move move{sk.get(), dev_idx, br_idx, {}, {}, {}};
        rc = Copy_Ipv4(move, nullptr);
        if (rc == 0) {
            // As a port the device no longer receives IP traffic for itself; the bridge does, and
            // by now it has the addresses and routes for that.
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
    // NAT may have been set before the bridge existed. Its rules match by name and so are already
    // in place, and only the address and DHCP are still to come.
    if (Read_Stored_Nat(nat) == 0 && strcmp(nat.interface, interface) == 0 &&
        Resolve_Stored_Nat(nat, nat_device, net))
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
    // A missing device does not stop the removal: the bridge is still deleted, just with nothing
    // to move back.
    if (rc < 0 && rc != -ENODEV) return rc;
    if (rc == 0) {
        // The NAT address belongs to the bridge and goes with it.
        _T_NAT_INFO_ nat;
        Nat_Net net;
        // Looks at the stored address whether or not NAT is enabled. If the record can't be read
        // or parsed, all addresses are moved.
        bool skip = Read_Stored_Nat(nat) == 0 && Parse_Nat_Net(nat, net) == 0;
        int dev_idx = rtnl_link_get_ifindex(dev.get());
        // The same move as in Bridge_On with the ends swapped: from the bridge to the device.
        Ipv4_Move move{sk.get(), br_idx, dev_idx, {}, {}, {}};
        rc = Copy_Ipv4(move, skip ? &net.address : nullptr);
        // A device that has become a port of some other bridge is not released from it.
        if (rc == 0 && rtnl_link_get_master(dev.get()) == br_idx) {
            rc = rtnl_link_release_ifindex(sk.get(), dev_idx);
            if (rc < 0) rc = Errno_Of(rc);
        }
        if (rc < 0) {
            Undo_Copy(move);
            return rc;
        }
    }
    // A failed stop does not keep the bridge from going; its code is returned only if the deletion
    // works. The originals need no deletion here, because they vanish with the bridge.
    int stopped = Stop_Dhcp(device + "-br");
    rc = rtnl_link_delete(sk.get(), br.get());
    return rc < 0 ? Errno_Of(rc) : stopped;
}

// ---- NAT application ----

int Apply_Nat(const _T_NAT_INFO_ &rec)
{
    std::string device;
    Nat_Net net{};
    // The new setting is resolved in full before anything changes, so a bad one is refused while
    // the old one stays in force. When switching off, the other members are not checked.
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
    if (Same_Nat(old, rec)) {
        // An unchanged setting is done only if the kernel still shows it. Otherwise it is applied
        // again, which makes setting the same values a way to restore them.
        if (rec.enable && Nat_In_Force(sk.get(), device, net)) return 0;
        // Off stays off; a DHCP server left over (its stop failed) goes now.
        if (!rec.enable && !Tables_Exist()) return Stop_Dhcp("");
    }

    std::string old_device;
    Nat_Net old_net;
    // The old address is removed only when it no longer fits. A change from prefix 24 to 25
    // counts, even with the same address, because the kernel keeps the prefix as part of the
    // entry.
    if (Resolve_Stored_Nat(old, old_device, old_net) &&
        (!rec.enable || old_device != device || old_net.address.s_addr != net.address.s_addr ||
         old_net.prefix != net.prefix)) {
        // The old server stops before its address is taken away. If the device stays the same,
        // Put_Nat_Network deals with the server, and when NAT goes off the branch below stops it.
        if (rec.enable && old_device != device && (rc = Stop_Dhcp(old_device + "-br")) < 0) return rc;
        if ((rc = Take_Nat_Address(sk.get(), old_device, old_net)) < 0) return rc;
    }
    if (rec.enable) {
        if ((rc = Enable_Forwarding()) < 0) return rc;
        // The filters go in before the address and the DHCP server, so the LAN gets no answer from
        // either in the meantime.
        if ((rc = Run_Nft(Nat_Rules(device, net), nullptr)) < 0) return rc;
        if ((rc = Put_Nat_Network(sk.get(), device, net)) < 0) return rc;
    } else {
        if ((rc = Stop_Dhcp("")) < 0) return rc;
        if ((rc = Run_Nft(No_Nat_Rules(), nullptr)) < 0) return rc;
    }
    // Stored last: after a failure above, the file still holds the old record, so a retry differs
    // from it and is applied in full.
    return Same_Nat(old, rec) ? 0 : Store_Nat(rec);
}

}  // namespace

extern "C" {

int Get_Lan_Bridge(const char *interface)
{
    // An exception must not leave a C function, and strings and vectors throw this one when memory
    // runs out. The other entry points that build them do the same.
    try {
        std::string device;
        int rc = Resolve_Device(interface, device);
        return rc < 0 ? rc : Bridge_State(device);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int Set_Lan_Bridge(const char *interface, int on)
{
    try {
        std::string device;
        int rc = Resolve_Device(interface, device);
        if (rc < 0) return rc;
        return on ? Bridge_On(interface, device) : Bridge_Off(device);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int Get_Nat(_T_NAT_INFO_ *nat)
{
    if (!nat) return -EINVAL;
    try {
        _T_NAT_INFO_ rec;
        int rc = Read_Stored_Nat(rec);
        if (rc < 0) return rc;
        if (rec.enable) {
            std::string device;
            Nat_Net net;
            Sock_Ptr sk;
            // Reports what is in force, not just what was asked for. If a part is missing, enable
            // reads 0 while the other members come back as stored, and the state file is not
            // changed.
            if (!Resolve_Stored_Nat(rec, device, net) || Open_Route_Socket(sk) < 0 ||
                !Nat_In_Force(sk.get(), device, net))
                rec.enable = 0;
        }
        *nat = rec;
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int Set_Nat(_T_NAT_INFO_ *nat)
{
    if (!nat || !Is_Field_Text(nat->interface, sizeof nat->interface) ||
        !Is_Field_Text(nat->address, sizeof nat->address) || !Is_Field_Text(nat->netmask, sizeof nat->netmask))
        return -EINVAL;
    try {
        return Apply_Nat(*nat);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int Set_Nat_Dhcp_Host(const char *id, const char *mac)
{
    try {
        return Set_Dhcp_Host(id, mac);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int Get_Net_Info(_T_SYS_NET_INFO_ *info, _T_SYS_NETIF_INFO_ **interfaces)
{
    if (!info) return -EINVAL;
    try {
        Nas_Settings s;
        int rc = Read_Nas_Settings(s);
        if (rc < 0) return rc;
        // No default at all gives -ENOENT; a default that is not in the interface list gives
        // -ENODEV.
        if (!s.default_if) return -ENOENT;
        if (!Is_Listed(s, s.default_if)) return -ENODEV;
        std::unique_ptr<_T_SYS_NETIF_INFO_, void (*)(void *)> list(nullptr, free);
        if (interfaces && !s.interfaces.empty()) {
            // One zeroed block for the whole array, so it is released with a single free.
            // interface_count gives its length.
            list.reset(static_cast<_T_SYS_NETIF_INFO_ *>(calloc(s.interfaces.size(), sizeof(_T_SYS_NETIF_INFO_))));
            if (!list) return -ENOMEM;
            for (size_t i = 0; i < s.interfaces.size(); ++i) {
                std::string device;
                Copy_Text(list.get()[i].interface, sizeof list.get()[i].interface, s.interfaces[i].c_str());
                // An interface without a usable device keeps its entry with an empty device text,
                // so one bad section does not hide the others.
                if (Device_Of(s, s.interfaces[i].c_str(), device) == 0)
                    Copy_Text(list.get()[i].device, sizeof list.get()[i].device, device.c_str());
            }
        }
        memset(info, 0, sizeof *info);
        Copy_Text(info->default_interface, sizeof info->default_interface, s.default_if);
        info->interface_count = static_cast<int32_t>(s.interfaces.size());
        // Ownership passes to the caller here, after the last step that can fail.
        if (interfaces) *interfaces = list.release();
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int Get_If_Section(const char *interface, _T_NETIF_INFO_ *record)
{
    if (!interface || !record) return -EINVAL;
    try {
        std::string device;
        int rc = Resolve_Device(interface, device);
        if (rc < 0) return rc;
        memset(record, 0, sizeof *record);
        // name is the kernel's device and interface the name from the settings; the two differ
        // when the section has a Device entry.
        Copy_Text(record->name, sizeof record->name, device.c_str());
        Copy_Text(record->interface, sizeof record->interface, interface);
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int Get_Avail_If_Name_List(int selector, _T_IFNAME_NODE_ **list)
{
    if (selector != 1 || !list) return -EINVAL;
    try {
        Nas_Settings s;
        int rc = Read_Nas_Settings(s);
        if (rc < 0) return rc;
        struct List_Free {
            void operator()(_T_IFNAME_NODE_ *l) const { Release_If_Name_List(l); }
        };
        // Owns the list while it is built, so an early return frees the nodes made so far. With no
        // valid interface it stays null, and the caller gets an empty list and 0.
        std::unique_ptr<_T_IFNAME_NODE_, List_Free> head;
        _T_IFNAME_NODE_ **tail = nullptr;
        for (const auto &name : s.interfaces) {
            auto *node = static_cast<_T_IFNAME_NODE_ *>(calloc(1, sizeof(_T_IFNAME_NODE_)));
            if (!node) return -ENOMEM;
            if (!head) {
                head.reset(node);
            } else {
                *tail = node;
            }
            // tail is the address of the last node's next pointer, so appending needs no walk.
            // calloc left that pointer null, which ends the list at every stage.
            tail = &node->next;
            // The node is already linked in, so if this fails it is freed with the rest. Its name
            // is then null, which free accepts.
            if (!(node->name = strdup(name.c_str()))) return -ENOMEM;
        }
        *list = head.release();
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int Release_If_Name_List(_T_IFNAME_NODE_ *list)
{
    while (list) {
        // Read before the node is freed. A null list is fine and also gives 0.
        _T_IFNAME_NODE_ *next = list->next;
        free(list->name);
        free(list);
        list = next;
    }
    return 0;
}

}  // extern "C"
