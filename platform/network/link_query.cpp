// Asking the kernel about links and addresses over one small netlink
// socket (libmnl): what a check needs, without the route library that
// changing them takes.
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "net_internal.h"

namespace nas_net {

namespace {

using Mnl_Ptr = own::Ptr<mnl_socket, mnl_socket_close>;

// Runs for the attributes nested in IFLA_LINKINFO. The check for a terminating NUL must come
// before strcmp, which would otherwise read past the attribute.
int Kind_Seen(const nlattr *attr, void *data)
{
    if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
        static_cast<Link_State *>(data)->bridge = strcmp(mnl_attr_get_str(attr), "bridge") == 0;
    return MNL_CB_OK;
}

// A malformed attribute is passed over rather than failing the query, so its field keeps the value
// it started with. The same holds for a link without a master, for which the kernel sends no
// IFLA_MASTER.
int Link_Attr_Seen(const nlattr *attr, void *data)
{
    auto *out = static_cast<Link_State *>(data);
    switch (mnl_attr_get_type(attr)) {
    case IFLA_MASTER:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) out->master = static_cast<int>(mnl_attr_get_u32(attr));
        break;
    case IFLA_LINKINFO:
        if (mnl_attr_validate(attr, MNL_TYPE_NESTED) == 0) mnl_attr_parse_nested(attr, Kind_Seen, out);
        break;
    default: break;
    }
    return MNL_CB_OK;
}

int Link_Seen(const nlmsghdr *nlh, void *data)
{
    auto *out = static_cast<Link_State *>(data);
    if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
    const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    out->ifindex = ifi->ifi_index;
    out->flags = ifi->ifi_flags;
    return mnl_attr_parse(nlh, sizeof *ifi, Link_Attr_Seen, out);
}

// What Address_Seen and Local_Seen look for, and their shared result. A negative prefix matches
// any prefix length.
struct Address_Search {
    int ifindex;
    in_addr addr;
    int prefix;
    bool found;
};

int Local_Seen(const nlattr *attr, void *data)
{
    auto *search = static_cast<Address_Search *>(data);
    // IFA_LOCAL is the interface's own address; on a point-to-point link IFA_ADDRESS names the
    // peer instead. Both sides of the comparison are in network byte order.
    if (mnl_attr_get_type(attr) == IFA_LOCAL && mnl_attr_get_payload_len(attr) == sizeof(in_addr) &&
        memcmp(mnl_attr_get_payload(attr), &search->addr, sizeof(in_addr)) == 0)
        search->found = true;
    return MNL_CB_OK;
}

int Address_Seen(const nlmsghdr *nlh, void *data)
{
    auto *search = static_cast<Address_Search *>(data);
    const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
    // The request narrows the dump by family only, so index and prefix are sorted out here. With
    // prefix 24 wanted, the same address held as /16 does not count.
    if (nlh->nlmsg_type != RTM_NEWADDR || ifa->ifa_family != AF_INET ||
        static_cast<int>(ifa->ifa_index) != search->ifindex ||
        (search->prefix >= 0 && ifa->ifa_prefixlen != search->prefix))
        return MNL_CB_OK;
    mnl_attr_parse(nlh, sizeof *ifa, Local_Seen, search);
    return MNL_CB_OK;
}

}  // namespace

// Builds the header in the caller's buffer and returns a pointer into it, so buf must outlive the
// request and have room for what the caller appends.
nlmsghdr *Netlink_Request(char *buf, uint16_t type, uint16_t flags)
{
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    nlh->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
    return nlh;
}

// Sends one request on a socket of its own and hands the replies to cb until libmnl reports the
// end. That end is an acknowledgement or the close of a dump, so the request must carry NLM_F_ACK
// or NLM_F_DUMP; without either, the loop would wait for a message that never comes. seq must be
// the number in the request, since replies with another one are refused.
int Netlink_Ask(int protocol, nlmsghdr *nlh, uint32_t seq, mnl_cb_t cb, void *data)
{
    Mnl_Ptr nl(mnl_socket_open(protocol));
    if (!nl) return -errno;
    if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return -errno;
    if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return -errno;
    const unsigned portid = mnl_socket_get_portid(nl.get());
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        if (n < 0) return -errno;
        int rc = mnl_cb_run(buf.data(), n, seq, portid, cb, data);
        // libmnl puts the error code of a kernel refusal into errno, so it reaches the caller as a
        // negative errno.
        if (rc < 0) return -errno;
        if (rc == MNL_CB_STOP) return 0;
    }
}

int Query_Link(const std::string &name, Link_State &out)
{
    if (name.empty() || name.size() > kMaxIfName) return -ENODEV;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // A single link is answered by one message with no end mark, so the acknowledgement is what
    // ends Netlink_Ask.
    nlmsghdr *nlh = Netlink_Request(buf, RTM_GETLINK, NLM_F_ACK);
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
    // Filled in place of out, which therefore changes only when the query succeeds.
    Link_State found;
    int rc = Netlink_Ask(NETLINK_ROUTE, nlh, nlh->nlmsg_seq, Link_Seen, &found);
    if (rc < 0) return rc;
    if (found.ifindex <= 0) return -ENODEV;
    out = found;
    return 0;
}

// Gives 1 when the interface holds the address, 0 when it does not and negative errno when asking
// failed, so the result must not be used as a plain truth value.
int Query_Address(int ifindex, const in_addr &addr, int prefix)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = Netlink_Request(buf, RTM_GETADDR, NLM_F_DUMP);
    auto *ifa = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    Address_Search search{ifindex, addr, prefix, false};
    int rc = Netlink_Ask(NETLINK_ROUTE, nlh, nlh->nlmsg_seq, Address_Seen, &search);
    if (rc < 0) return rc;
    return search.found ? 1 : 0;
}

}  // namespace nas_net
