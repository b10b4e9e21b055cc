// The changes libnas_net.so hands over (netset.h); no exception passes.
#include "netset.h"
#include "netset_internal.h"

using namespace nas_net;

extern "C" {

int Nas_Netset_Nat(const _T_NAT_INFO_ *nat)
{
    return own::No_Throw([&] { return Apply_Nat(*nat); });
}

int Nas_Netset_Lan_Bridge(const char *interface, int on)
{
    return own::No_Throw([&] {
        std::string device;
        int rc = Resolve_Device(interface, device);
        if (rc < 0) return rc;
        return on ? Bridge_On(interface, device) : Bridge_Off(device);
    });
}

}  // extern "C"
