// The NAS's interfaces as its own settings file lists them.
#include <errno.h>
#include <string.h>

#include "nas_paths.h"
#include "net_internal.h"

namespace nas_net {

// The scan stops at max + 1 bytes, enough to tell a name that is too long without reading on to
// its end.
bool Valid_Name(const char *s, size_t max)
{
    if (!s) return false;
    size_t n = strnlen(s, max + 1);
    if (n == 0 || n > max || s[0] == '.' || s[0] == '-') return false;
    for (size_t i = 0; i < n; ++i)
        if (!Is_Plain_Name_Char(s[i])) return false;
    return true;
}

// The section list passes to s before rc is looked at, so whatever the reader handed out is
// released with s even on failure.
int Read_Nas_Settings(Nas_Settings &s)
{
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(NAS_CONF_PATH, &raw);
    s.sections.reset(raw);
    if (rc < 0) return rc;
    char *list = nullptr;
    if (Get_Sect_String_Pointer(raw, "Network", "Interfaces", &list) == 0) {
        std::string text(list);
        size_t i = 0;
        while (i < text.size()) {
            // With "eth0, eth1" the first name ends at 4, the search from 5 finds the space at
            // once and gives an empty name, which Valid_Name refuses, and the next starts at 6.
            size_t j = text.find_first_of(" \t,", i);
            if (j == std::string::npos) j = text.size();
            std::string name = text.substr(i, j - i);
            bool seen = false;
            for (const auto &n : s.interfaces) seen = seen || n == name;
            if (!seen && Valid_Name(name.c_str(), kMaxIfName)) s.interfaces.push_back(name);
            i = j + 1;
        }
    }
    char *def = nullptr;
    if (Get_Sect_String_Pointer(raw, "Network", "Default_Interface", &def) == 0) s.default_if = def;
    return 0;
}

bool Is_Listed(const Nas_Settings &s, const char *interface)
{
    if (!interface) return false;
    for (const auto &n : s.interfaces)
        if (n == interface) return true;
    return false;
}

// The listing check comes first: it turns away a null interface before the section name is built
// from it. Without a Device entry the interface's own name is the device; device is written only
// on success.
int Device_Of(const Nas_Settings &s, const char *interface, std::string &device)
{
    if (!Is_Listed(s, interface)) return -ENODEV;
    std::string sect = std::string("Interface ") + interface;
    char *dev = nullptr;
    const char *d = Get_Sect_String_Pointer(s.sections.get(), sect.c_str(), "Device", &dev) == 0 ? dev : interface;
    if (!Valid_Name(d, kMaxDevice)) return -EINVAL;
    device = d;
    return 0;
}

int Resolve_Device(const char *interface, std::string &device)
{
    Nas_Settings s;
    int rc = Read_Nas_Settings(s);
    if (rc < 0) return rc;
    return Device_Of(s, interface, device);
}

}  // namespace nas_net
