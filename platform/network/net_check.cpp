// Telling whether the network settings are in force: forwarding, our rules,
// the bridge and its NAT address, the DHCP server. Only reads; every start
// asks, so nothing here loads the library that makes changes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "net_internal.h"

namespace nas_net {

bool Forwarding_On()
{
    char c = 0;
    own::Fd fd(open(kForwardPath, O_RDONLY | O_CLOEXEC));
    return fd.valid() && read(fd.get(), &c, 1) == 1 && c == '1';
}

std::string Dotted(const in_addr &a)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string Rule_Tag(const std::string &device, const Nat_Net &net)
{
    return device + " " + Dotted(net.address) + "/" + std::to_string(net.prefix);
}

bool Nat_In_Force(const std::string &device, const Nat_Net &net)
{
    std::string tag = Rule_Tag(device, net);
    if (!Forwarding_On() || !Table_Holds_Tag(kNatTable, tag) || !Table_Holds_Tag(kBridgeTable, tag)) return false;
    Link_State br;
    int rc = Query_Link(device + "-br", br);
    if (rc == -ENODEV) return true;
    if (rc < 0) return false;
    if (!br.bridge) return true;
    return Query_Address(br.ifindex, net.address, net.prefix) == 1 && Dhcp_In_Force(device + "-br", Dhcp_Of(net));
}

bool Resolve_Stored_Nat(const _T_NAT_INFO_ &n, std::string &device, Nat_Net &net)
{
    return n.enable && Resolve_Device(n.interface, device) == 0 && Parse_Nat_Net(n, net) == 0;
}

int Bridge_State(const std::string &device)
{
    Link_State dev, br;
    int rc = Query_Link(device, dev);
    if (rc == 0) rc = Query_Link(device + "-br", br);
    if (rc == -ENODEV) return 0;
    if (rc < 0) return rc;
    return br.bridge && (br.flags & IFF_UP) && dev.master == br.ifindex ? 1 : 0;
}

}  // namespace nas_net
