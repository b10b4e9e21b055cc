// The NAT setting as stored in the network service's state file.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "nas_paths.h"
#include "net_internal.h"

namespace nas_net {

// Carries the NAT record between its fixed-size text fields and the NAT section of the state file,
// and derives the numeric network from that text. A state file that does not exist reads as an
// all-zero record, which Same_Nat can compare like any other. The string calls here need every
// field to end in a NUL inside its size, which Is_Field_Text tests and Copy_Text provides.
bool Is_Field_Text(const char *field, size_t size)
{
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
    uint32_t host = ntohl(a.s_addr) & ~mask;
    if (host == 0 || host == ~mask) return -EINVAL;  // the network's own or broadcast address
    out.address = a;
    out.network.s_addr = a.s_addr & m.s_addr;
    out.prefix = prefix;
    return 0;
}

void Copy_Text(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src ? src : ""); }

int Read_Stored_Nat(_T_NAT_INFO_ &out)
{
    // Cleared first, so a key absent from the section leaves its field empty or off.
    memset(&out, 0, sizeof out);
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(NAS_NET_STATE_PATH, &raw);
    Sect_List_Ptr s(raw);
    if (rc == -ENOENT) return 0;  // never set: off
    if (rc < 0) return rc;
    char *v = nullptr;
    if (Get_Sect_String_Pointer(raw, "NAT", "Enable", &v) == 0) out.enable = strcmp(v, "1") == 0 ? 1 : 0;
    if (Get_Sect_String_Pointer(raw, "NAT", "Interface", &v) == 0) Copy_Text(out.interface, sizeof out.interface, v);
    if (Get_Sect_String_Pointer(raw, "NAT", "Address", &v) == 0) Copy_Text(out.address, sizeof out.address, v);
    if (Get_Sect_String_Pointer(raw, "NAT", "Netmask", &v) == 0) Copy_Text(out.netmask, sizeof out.netmask, v);
    return 0;
}

int Store_Nat(const _T_NAT_INFO_ &n)
{
    if (mkdir(NAS_STATE_DIR, 0755) != 0 && errno != EEXIST) return -errno;
    _T_STR_PAIR_NODE_ *raw = nullptr;
    int rc = Create_Pair_Node(&raw, "Enable", n.enable ? "1" : "0");
    Pair_List_Ptr pairs(raw);
    if (rc == 0) rc = Create_Pair_Node(&raw, "Interface", n.interface);
    if (rc == 0) rc = Create_Pair_Node(&raw, "Address", n.address);
    if (rc == 0) rc = Create_Pair_Node(&raw, "Netmask", n.netmask);
    if (rc != 0) return rc;
    return Set_Conf_File_Pair_Values(NAS_NET_STATE_PATH, "NAT", pairs.get());
}

// Any two nonzero enable values are equal. The texts count even when both records are off, so a
// changed address is still a difference.
bool Same_Nat(const _T_NAT_INFO_ &a, const _T_NAT_INFO_ &b)
{
    return !a.enable == !b.enable && strcmp(a.interface, b.interface) == 0 && strcmp(a.address, b.address) == 0 &&
           strcmp(a.netmask, b.netmask) == 0;
}

}  // namespace nas_net
