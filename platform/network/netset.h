// The operations of libnas_netset.so, which changes the network settings
// for libnas_net.so (found beside it, loaded by its first change).
#pragma once

#include "nas_net.h"

#define NAS_NETSET_SERVICE "libnas_netset.so"

extern "C" {

// Set_Nat once its record was checked.
int Nas_Netset_Nat(const _T_NAT_INFO_ *nat);
int Nas_Netset_Lan_Bridge(const char *interface, int on);

}  // extern "C"
