// Links, addresses and routes over netlink (libnl-route-3).
#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/route/nexthop.h>
#include <string.h>

#include "netset_internal.h"

namespace nas_net {

// Wraps libnl-route so that callers get owned objects and negative errno values in place of
// libnl's own codes. Copy_Ipv4 brings one link's IPv4 addresses and routes to another and notes in
// Ipv4_Move what it added, moved and found. The old addresses stay until Drop_Originals, so up to
// then Undo_Copy can return to the start from those notes, even after a copy that failed halfway.
int Errno_Of(int nl_err)
{
    switch (nl_err < 0 ? -nl_err : nl_err) {
    case NLE_EXIST: return -EEXIST;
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
    out = std::move(s);
    return 0;
}

// Index 0 makes the kernel look the link up by name. A missing link comes back as -ENODEV, and out
// is set only on success.
int Get_Link(nl_sock *sk, const std::string &name, Link_Ptr &out)
{
    rtnl_link *l = nullptr;
    int rc = rtnl_link_get_kernel(sk, 0, name.c_str(), &l);
    if (rc < 0) return Errno_Of(rc);
    out.reset(l);
    return 0;
}

bool Is_Bridge(rtnl_link *l)
{
    const char *kind = rtnl_link_get_type(l);
    return kind && strcmp(kind, "bridge") == 0;
}

int Ensure_Up(nl_sock *sk, rtnl_link *l)
{
    if (rtnl_link_get_flags(l) & IFF_UP) return 0;
    Link_Ptr change(rtnl_link_alloc());
    if (!change) return -ENOMEM;
    // The change object holds this one flag, so the link's other settings stay as they are.
    rtnl_link_set_flags(change.get(), IFF_UP);
    int rc = rtnl_link_change(sk, l, change.get(), 0);
    return rc < 0 ? Errno_Of(rc) : 0;
}

int Create_Bridge(nl_sock *sk, const std::string &name, rtnl_link *dev)
{
    Link_Ptr l(rtnl_link_alloc());
    if (!l) return -ENOMEM;
    rtnl_link_set_name(l.get(), name.c_str());
    int rc = rtnl_link_set_type(l.get(), "bridge");
    if (rc < 0) return Errno_Of(rc);
    // With dev's MAC set, the bridge shows the LAN the same hardware address as before, and the
    // kernel does not choose one from its ports.
    if (nl_addr *mac = rtnl_link_get_addr(dev)) rtnl_link_set_addr(l.get(), mac);
    // NLM_F_EXCL turns a name already in use into -EEXIST instead of altering that link.
    rc = rtnl_link_add(sk, l.get(), NLM_F_CREATE | NLM_F_EXCL);
    return rc < 0 ? Errno_Of(rc) : 0;
}

namespace {

bool Local_Is(rtnl_addr *a, const in_addr &addr, int prefix)
{
    nl_addr *local = rtnl_addr_get_local(a);
    return local && nl_addr_get_len(local) == 4 && memcmp(nl_addr_get_binary_addr(local), &addr, 4) == 0 &&
           (prefix < 0 || rtnl_addr_get_prefixlen(a) == prefix);
}

int Addr_Cache(nl_sock *sk, Cache_Ptr &out)
{
    nl_cache *c = nullptr;
    int rc = rtnl_addr_alloc_cache(sk, &c);
    if (rc < 0) return Errno_Of(rc);
    out.reset(c);
    return 0;
}

}  // namespace

int Make_Address(int ifindex, const in_addr &addr, int prefix, Rtaddr_Ptr &out)
{
    Rtaddr_Ptr a(rtnl_addr_alloc());
    Nladdr_Ptr local(nl_addr_build(AF_INET, &addr, 4));
    if (!a || !local) return -ENOMEM;
    rtnl_addr_set_ifindex(a.get(), ifindex);
    rtnl_addr_set_family(a.get(), AF_INET);
    int rc = rtnl_addr_set_local(a.get(), local.get());
    if (rc < 0) return Errno_Of(rc);
    rtnl_addr_set_prefixlen(a.get(), prefix);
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

// Returns 1 when the address was already there and 0 when this call added it; Copy_Ipv4 needs the
// difference to know what to undo.
int Add_Address(nl_sock *sk, rtnl_addr *a)
{
    int rc = rtnl_addr_add(sk, a, 0);
    if (rc == -NLE_EXIST) return 1;
    return rc < 0 ? Errno_Of(rc) : 0;
}

// An address or link that is already gone counts as deleted, so a repeated call succeeds.
int Delete_Address(nl_sock *sk, rtnl_addr *a)
{
    int rc = rtnl_addr_delete(sk, a, 0);
    if (rc == -NLE_NOADDR || rc == -NLE_OBJ_NOTFOUND || rc == -NLE_NODEV) return 0;
    return rc < 0 ? Errno_Of(rc) : 0;
}

namespace {

// Kernel routes are left out because the kernel makes them itself when an address is added. Routes
// with several next hops are left out too, as Point_Route changes only the first.
bool Movable_Route(rtnl_route *r, int ifindex)
{
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_protocol(r) == RTPROT_KERNEL ||
        rtnl_route_get_type(r) != RTN_UNICAST || rtnl_route_get_nnexthops(r) != 1)
        return false;
    rtnl_nexthop *nh = rtnl_route_nexthop_n(r, 0);
    return nh && rtnl_route_nh_get_ifindex(nh) == ifindex;
}

int Point_Route(nl_sock *sk, rtnl_route *r, int ifindex)
{
    rtnl_nexthop *nh = rtnl_route_nexthop_n(r, 0);
    rtnl_route_nh_set_ifindex(nh, ifindex);
    // State flags of the old link (dead, link down) are refused on add.
    rtnl_route_nh_unset_flags(nh, RTNH_F_DEAD | RTNH_F_LINKDOWN);
    rtnl_route_unset_flags(r, RTNH_F_DEAD | RTNH_F_LINKDOWN);
    // NLM_F_REPLACE swaps the route in one step, so a default route is not missing in between, and
    // the same call can point it back.
    int rc = rtnl_route_add(sk, r, NLM_F_REPLACE);
    return rc < 0 ? Errno_Of(rc) : 0;
}

}  // namespace

int Copy_Ipv4(Ipv4_Move &m, const in_addr *skip)
{
    Cache_Ptr addrs;
    int rc = Addr_Cache(m.sk, addrs);
    if (rc < 0) return rc;
    for (nl_object *o = nl_cache_get_first(addrs.get()); o; o = nl_cache_get_next(o)) {
        auto *a = reinterpret_cast<rtnl_addr *>(o);
        if (rtnl_addr_get_family(a) != AF_INET || rtnl_addr_get_ifindex(a) != m.from) continue;
        nl_addr *local = rtnl_addr_get_local(a);
        if (!local || nl_addr_get_len(local) != 4) continue;
        // A skipped address is neither copied nor listed in originals, so it stays on the old
        // link.
        if (skip && Local_Is(a, *skip, -1)) continue;
        in_addr in;
        memcpy(&in, nl_addr_get_binary_addr(local), 4);
        Rtaddr_Ptr copy;
        if ((rc = Make_Address(m.to, in, rtnl_addr_get_prefixlen(a), copy)) < 0) return rc;
        nl_addr *peer = rtnl_addr_get_peer(a);
        if (peer && nl_addr_cmp(peer, local) != 0 && (rc = rtnl_addr_set_peer(copy.get(), peer)) < 0)
            return Errno_Of(rc);
        rtnl_addr_set_scope(copy.get(), rtnl_addr_get_scope(a));
        if ((rc = Add_Address(m.sk, copy.get())) < 0) return rc;
        // An address the target already had is not noted, so Undo_Copy leaves it there.
        if (rc == 0) m.added.push_back(std::move(copy));
        // The cache drops its references when it goes out of scope; this extra one keeps the
        // address alive for originals, which takes it over.
        nl_object_get(o);
        m.originals.emplace_back(a);
    }

    nl_cache *raw = nullptr;
    rc = rtnl_route_alloc_cache(m.sk, AF_INET, 0, &raw);
    if (rc < 0) return Errno_Of(rc);
    Cache_Ptr routes(raw);
    // Routes follow the addresses because the kernel refuses a gateway that it cannot reach
    // through the new link.
    for (nl_object *o = nl_cache_get_first(routes.get()); o; o = nl_cache_get_next(o)) {
        auto *r = reinterpret_cast<rtnl_route *>(o);
        if (!Movable_Route(r, m.from)) continue;
        Route_Ptr clone(reinterpret_cast<rtnl_route *>(nl_object_clone(o)));
        if (!clone) return -ENOMEM;
        if ((rc = Point_Route(m.sk, clone.get(), m.to)) < 0) return rc;
        m.moved.push_back(std::move(clone));
    }
    return 0;
}

void Undo_Copy(Ipv4_Move &m)
{
    // Routes go back before the added addresses are deleted, since deleting an address can take
    // routes that depend on it along.
    for (auto &r : m.moved) Point_Route(m.sk, r.get(), m.from);
    for (auto &a : m.added) Delete_Address(m.sk, a.get());
}

// Call it only after Copy_Ipv4 returned 0, when each address listed here is also on the other
// link.
void Drop_Originals(Ipv4_Move &m)
{
    for (auto &a : m.originals) Delete_Address(m.sk, a.get());
}

}  // namespace nas_net
